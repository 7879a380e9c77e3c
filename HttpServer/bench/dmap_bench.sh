#!/usr/bin/env bash
# The DMAP server base on a generated 50,000-track buddy, in one run:
# - throughput: wrk on each path of PATHS (default "/login" and a first "/update"), with
#   "Connection: close" and with keep-alive, against nginx (Debian nginx-light, 4 workers)
#   serving the same bytes, in alternating rounds; our rate as a share of nginx's;
# - holds: HOLDS (200) held "/update"s, then a revision bump (a real delta of the buddy):
#   largest and median delay until each held request is answered, and the server's thread
#   count after each of CYCLES (10) cycles.
# Usage: HttpServer/bench/dmap_bench.sh [BUILD_DIR]; PARTS="throughput holds" picks parts.
# wrk and nginx-light are in tools/deps.txt.
set -euo pipefail
bench=dmap_bench
source "$(dirname "$0")/../../HttpKit/bench/bench_common.sh"
build=${1:-build}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-5}
connections=${CONNECTIONS:-50}
tracks=${TRACKS:-50000}
holds=${HOLDS:-200}
cycles=${CYCLES:-10}
parts=${PARTS:-throughput holds}
read -r -a paths <<< "${PATHS:-/login /update?revision-number=1}"
bench_require wrk nginx curl python3
server_bin="$build/HttpServer/DmapBenchServer"
[[ -x $server_bin ]] || { echo "$bench: build $server_bin first" >&2; exit 2; }

# Our server prints its port, then one line per command (the first: its revision).
bench_start_ours "$server_bin" "$work/db" "$tracks" $((cycles + 1))
answer() { bench_answer; }
echo "$bench: building a $tracks-track buddy..."
answer
revision=$(awk '{print $2}' <<< "$reply")
port=$ours_port
echo "$bench: server on port $port at revision $revision"

has_part() { [[ " $parts " == *" $1 "* ]]; }

if has_part throughput; then
  mkdir -p "$work/root"
  for path in "${paths[@]}"; do
    # nginx serves the same bytes as a file named by the path without its query.
    file="$work/root${path%%\?*}"
    mkdir -p "$(dirname "$file")"
    curl -sf -o "$file" "http://127.0.0.1:$port$path"
  done
  bench_start_nginx "$work/root"
  for path in "${paths[@]}"; do
    bench_compare "$path" "${path%%\?*}" "$path "
  done
fi

if has_part holds; then
  for cycle in $(seq "$cycles"); do
    # Level with the buddy: every request is held until the bump.
    python3 - "$port" "$revision" "$holds" "$work" > "$work/result" <<'PY' &
import socket, sys, time, os
port, revision, count, work = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
sockets = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /update?session-id=1&revision-number=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Connection: close\r\n\r\n" % revision).encode())
    sockets.append(s)
open(os.path.join(work, "sent"), "w").close()
while not os.path.exists(os.path.join(work, "bumped")):
    time.sleep(0.001)
start = float(open(os.path.join(work, "bumped")).read())
import selectors
selector = selectors.DefaultSelector()
for s in sockets:
    selector.register(s, selectors.EVENT_READ)
delays, left = [], len(sockets)
while left:
    for key, _ in selector.select(timeout=30):
        data = key.fileobj.recv(65536)
        if b"musr" in data or not data:
            delays.append(time.time() - start)
            selector.unregister(key.fileobj)
            key.fileobj.close()
            left -= 1
    if time.time() - start > 60:
        break
delays.sort()
print("%.3f %.3f %d" % (delays[-1], delays[len(delays) // 2], len(delays)))
PY
    client=$!
    while [[ ! -f $work/sent ]]; do sleep 0.01; done
    for _ in $(seq 600); do
      echo state >&3
      answer
      held=$(awk '{print $4}' <<< "$reply")
      [[ $held -ge $holds ]] && break
      sleep 0.05
    done
    python3 -c 'import time; print(time.time())' > "$work/bumped.tmp"
    mv "$work/bumped.tmp" "$work/bumped"
    echo bump >&3
    answer
    revision=$(awk '{print $2}' <<< "$reply")
    wait "$client"
    read -r largest median answered < "$work/result"
    rm -f "$work/sent" "$work/bumped"
    echo state >&3
    answer
    threads=$(awk '{print $2}' <<< "$reply")
    echo "holds cycle $cycle: $answered of $holds answered at revision $revision, largest ${largest}s, median ${median}s (goal <= 5 s), threads $threads"
  done
fi
