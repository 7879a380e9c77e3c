#!/usr/bin/env bash
# Installs every Debian package listed in tools/deps.txt; quick when all are present.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' tools/deps.txt | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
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
  if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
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
