#!/usr/bin/env bash
# kiv-mdns-ns.sh CMD [ARG...]: runs CMD beside an mDNS responder of its own. New network,
# mount and pid namespaces (so nothing leaks to the host's network or its daemons); a
# private /run; lo up with multicast; a system D-Bus and avahi-daemon on lo only. Exits 77
# (CTest's "skipped") when the namespaces cannot be made; otherwise CMD's status.
set -euo pipefail

if [[ ${KIV_MDNS_NS_INSIDE:-} != 1 ]]; then
  if ! command -v avahi-daemon >/dev/null || ! command -v dbus-daemon >/dev/null; then
    echo "kiv-mdns-ns: avahi-daemon or dbus-daemon missing" >&2
    exit 77
  fi
  if ! unshare -n -m -p --fork --kill-child true 2>/dev/null; then
    echo "kiv-mdns-ns: cannot create namespaces (needs root)" >&2
    exit 77
  fi
  exec unshare -n -m -p --fork --kill-child --mount-proc \
    env KIV_MDNS_NS_INSIDE=1 "$0" "$@"
fi

mount --make-rprivate /
mount -t tmpfs -o mode=0755 kiv-mdns-run /run
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up
ip link set lo multicast on

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
dbus-daemon --system --fork --nopidfile
cat > "$work/avahi-daemon.conf" <<CONF
[server]
host-name=kiv-mdns
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon --no-drop-root --no-chroot --no-rlimits -f "$work/avahi-daemon.conf" \
  > "$work/avahi.log" 2>&1 &
# Ready once its host name is established on lo.
for _ in $(seq 1 200); do
  if grep -q "Server startup complete" "$work/avahi.log"; then break; fi
  sleep 0.05
done
if ! grep -q "Server startup complete" "$work/avahi.log"; then
  echo "kiv-mdns-ns: avahi-daemon did not start:" >&2
  cat "$work/avahi.log" >&2
  exit 1
fi
export AVAHI_COMPAT_NOWARN=1
"$@"
