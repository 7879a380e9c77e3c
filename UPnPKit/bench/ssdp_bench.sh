#!/usr/bin/env bash
# SSDP of the device host (kiv-upnp-host, 30 dummy MediaServers) against minidlna, in
# alternating rounds, each server alone in network namespace A, the searcher in B (veth).
# Prints per server: idle CPU over IDLE seconds (% of one core), the last reply of a unicast
# ssdp:all (ms), the 95th percentile of the last reply of multicast searches at MX 1 (ms);
# then the ratios host/minidlna. A time of -1 means no reply came (minidlna answers no unicast
# search: its SSDP socket is bound to the group address). Needs root; minidlnad must be installed (not a dependency).
# Usage: UPnPKit/bench/ssdp_bench.sh <build folder> [rounds 2] [idle seconds 60] [searches 20]
set -euo pipefail
build=${1:?usage: ssdp_bench.sh <build folder> [rounds] [idle seconds] [searches]}
rounds=${2:-2}
idle=${3:-60}
searches=${4:-20}
host=$build/UPnPKit/kiv-upnp-host
command -v minidlnad >/dev/null || { echo "ssdp_bench: minidlnad is not installed" >&2; exit 2; }
[[ -x $host ]] || { echo "ssdp_bench: build $host first" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "ssdp_bench: needs root (network namespaces)" >&2; exit 2; }

ns=kivbench$$
work=$(mktemp -d)
cleanup() {
  [[ -n ${server_pid:-} ]] && kill "$server_pid" 2>/dev/null || true
  ip netns del "$ns-a" 2>/dev/null || true
  ip netns del "$ns-b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns-a"
ip netns add "$ns-b"
ip link add kA netns "$ns-a" type veth peer name kB netns "$ns-b"
ip netns exec "$ns-a" sh -c 'ip link set lo up; ip addr add 10.77.0.1/24 dev kA; ip link set kA up'
ip netns exec "$ns-b" sh -c 'ip link set lo up; ip addr add 10.77.0.2/24 dev kB; ip link set kB up'

mkdir -p "$work/media" "$work/db"
cat >"$work/minidlna.conf" <<CONF
media_dir=$work/media
db_dir=$work/db
log_dir=$work/db
network_interface=kA
port=8200
friendly_name=bench
inotify=no
notify_interval=895
CONF

# The searcher: prints "unicast <ms>" or "multicast <p95 ms>".
cat >"$work/search.py" <<'PY'
import socket, sys, time
mode, count = sys.argv[1], int(sys.argv[2])
def search(to, mx):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.77.0.2"))
    s.bind(("10.77.0.2", 0))
    msg = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
           "MX: %d\r\nST: ssdp:all\r\n\r\n" % mx).encode()
    start = time.monotonic()
    s.sendto(msg, (to, 1900))
    last, quiet = None, 1.5
    s.settimeout(quiet)
    while True:
        try:
            s.recv(9000)
            last = time.monotonic() - start
        except socket.timeout:
            break
    s.close()
    return None if last is None else last * 1000
# -1: no reply at all (minidlna's SSDP socket is bound to the group: no unicast searches).
if mode == "unicast":
    last = search("10.77.0.1", 1)
    print("unicast %.1f" % (-1 if last is None else last))
else:
    lasts = sorted(x for x in (search("239.255.255.250", 1) for _ in range(count)) if x is not None)
    print("multicast %.1f" % (lasts[min(len(lasts) - 1, int(0.95 * len(lasts)))] if lasts else -1))
PY

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

run_round() {  # name → "cpu% unicast_ms multicast_p95_ms"
  local name=$1 pid
  if [[ $name == host ]]; then
    mkfifo "$work/in"
    ip netns exec "$ns-a" "$host" --devices 30 --interface kA <"$work/in" >"$work/host.out" 2>&1 &
    server_pid=$!
    exec 7>"$work/in"
    for _ in $(seq 100); do grep -q READY "$work/host.out" && break; sleep 0.1; done
    pid=$server_pid
  else
    rm -f "$work/db/files.db"
    ip netns exec "$ns-a" minidlnad -S -f "$work/minidlna.conf" -P "$work/db/pid" >/dev/null 2>&1 &
    server_pid=$!
    sleep 2
    pid=$server_pid
  fi
  local t0 t1
  t0=$(cpu_ticks "$pid")
  sleep "$idle"
  t1=$(cpu_ticks "$pid")
  local cpu unicast multicast
  cpu=$(awk -v a="$t0" -v b="$t1" -v s="$idle" -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%.3f", (b - a) * 100 / hz / s}')
  unicast=$(ip netns exec "$ns-b" /usr/bin/python3 "$work/search.py" unicast 1 | awk '{print $2}')
  multicast=$(ip netns exec "$ns-b" /usr/bin/python3 "$work/search.py" multicast "$searches" | awk '{print $2}')
  if [[ $name == host ]]; then exec 7>&-; rm -f "$work/in"; fi
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  echo "$cpu $unicast $multicast"
}

declare -A sum
for r in $(seq "$rounds"); do
  for name in host minidlna; do
    read -r cpu uni multi < <(run_round "$name")
    echo "round $r $name: idle CPU ${cpu}% unicast ssdp:all last reply ${uni} ms multicast MX 1 p95 ${multi} ms"
    sum[$name.cpu]=$(awk -v a="${sum[$name.cpu]:-0}" -v b="$cpu" 'BEGIN {print a + b}')
    sum[$name.uni]=$(awk -v a="${sum[$name.uni]:-0}" -v b="$uni" 'BEGIN {print a + b}')
    sum[$name.multi]=$(awk -v a="${sum[$name.multi]:-0}" -v b="$multi" 'BEGIN {print a + b}')
  done
done
for name in host minidlna; do
  awk -v n="$name" -v r="$rounds" -v c="${sum[$name.cpu]}" -v u="${sum[$name.uni]}" -v m="${sum[$name.multi]}" \
    'BEGIN {printf "%-9s idle CPU %.3f%%  unicast %.1f ms  multicast p95 %.1f ms\n", n, c / r, u / r, m / r}'
done
awk -v hc="${sum[host.cpu]}" -v mc="${sum[minidlna.cpu]}" -v hu="${sum[host.uni]}" -v mu="${sum[minidlna.uni]}" \
  -v hm="${sum[host.multi]}" -v mm="${sum[minidlna.multi]}" \
  'function ratio(a, b) { return (a > 0 && b > 0) ? sprintf("%.2f", a / b) : "n/a" }
   BEGIN {printf "ratios host/minidlna: idle CPU %s  unicast %s  multicast p95 %s\n", ratio(hc, mc), ratio(hu, mu), ratio(hm, mm)}'
