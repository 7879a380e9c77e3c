#!/usr/bin/env bash
# Installs every Debian package listed in tools/deps.txt; quick when all are present.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${LUMIVAST_DEPS_FILE:-tools/deps.txt}" | grep -v '^$')
# One dpkg-query for all of them (one a package cost a run five seconds); it names only the
# packages it knows, and fails when one is unknown.
declare -A installed=()
while IFS=$'\t' read -r pkg status; do
  [[ $status == "install ok installed" ]] && installed[$pkg]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for pkg in "${wanted[@]}"; do
  [[ -n ${installed[$pkg]:-} ]] || missing+=("$pkg")
done
# The package manager's locks, and how long to wait for another program (an unattended
# upgrade, a second apt) that holds one.
locks=${LUMIVAST_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}
lock_wait=${LUMIVAST_APT_LOCK_WAIT:-600}

# The pid holding one of the locks (F_GETLK: asking takes no lock), empty when none is held.
lock_holder() {
  python3 - $locks <<'PY'
import fcntl, os, struct, sys
for path in sys.argv[1:]:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        continue
    try:
        query = struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0)
        kind, _, _, _, pid = struct.unpack("hhqqi", fcntl.fcntl(fd, fcntl.F_GETLK, query))
        if kind != fcntl.F_UNLCK:
            print(pid)
            break
    finally:
        os.close(fd)
PY
}

wait_for_package_locks() {
  local start=$SECONDS said="" holder
  while holder=$(lock_holder) && [[ -n $holder ]]; do
    if [[ -z $said ]]; then
      local name
      name=$(tr '\0\n' '  ' < "/proc/$holder/cmdline" 2>/dev/null | cut -c1-80)
      echo "Waiting for the package manager: its lock is held by process $holder${name:+ ($name)}" \
           "(up to $lock_wait s)..."
      said=1
    fi
    if ((SECONDS - start >= lock_wait)); then
      echo "The package manager stayed locked by process $holder for $lock_wait s; let it finish" \
           "(or stop it), then run this again." >&2
      exit 1
    fi
    sleep 1
  done
  [[ -z $said ]] || echo "The package manager is free again after $((SECONDS - start)) s."
}

if ((${#missing[@]})); then
  echo "Installing ${#missing[@]} Debian package(s): ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  wait_for_package_locks
  # apt waits too, should another program take a lock between our look and its start.
  apt_wait=(-o "DPkg::Lock::Timeout=$lock_wait")
  $SUDO apt-get "${apt_wait[@]}" update -q
  # Servers among the packages (proxies...) must not start their system services: the tests
  # start their own on free ports. A policy that forbids starting services is put in place
  # for the install when the system has none, and a service that fails to start anyway
  # (no init system, a taken port) does not fail the install.
  policy=/usr/sbin/policy-rc.d
  own_policy=""
  if [[ ! -e $policy ]]; then
    own_policy=$policy
    trap '$SUDO rm -f "$own_policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  if ! $SUDO apt-get "${apt_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"; then
    # A package whose service failed in its configure step stays half-configured: finish
    # configuring, then check that everything wanted is installed.
    $SUDO dpkg --configure -a || true
    for pkg in "${missing[@]}"; do
      if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok"; then
        echo "Could not install $pkg" >&2
        exit 1
      fi
    done
  fi
  if [[ -n $own_policy ]]; then
    $SUDO rm -f "$own_policy"
    trap - EXIT
  fi
fi
