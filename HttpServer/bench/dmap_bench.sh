#!/usr/bin/env bash
# The DMAP server base on a generated 50,000-track buddy, in one run:
# - throughput: wrk with "Connection: close" on each path of PATHS (default "/login" and a
#   first "/update"), against nginx (Debian nginx-light, 4 workers) serving the same bytes,
#   in alternating rounds; our rate as a share of nginx's;
# - holds: HOLDS (200) held "/update"s, then a revision bump (a real delta of the buddy):
#   largest and median delay until each held request is answered, and the server's thread
#   count after each of CYCLES (10) cycles.
# Usage: HttpServer/bench/dmap_bench.sh [BUILD_DIR]; PARTS="throughput holds" picks parts.
# wrk and nginx-light are in tools/deps.txt.
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-5}
connections=${CONNECTIONS:-50}
tracks=${TRACKS:-50000}
holds=${HOLDS:-200}
cycles=${CYCLES:-10}
parts=${PARTS:-throughput holds}
read -r -a paths <<< "${PATHS:-/login /update?revision-number=1}"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "dmap_bench: $tool is missing" >&2; exit 2; }
done
python=/usr/bin/python3
server_bin="$build/HttpServer/DmapBenchServer"
[[ -x $server_bin ]] || { echo "dmap_bench: build $server_bin first" >&2; exit 2; }

work=$(mktemp -d)
ours_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our server: commands through a FIFO, answers line by line from its output.
mkfifo "$work/stdin"
"$server_bin" "$work/db" "$tracks" $((cycles + 1)) < "$work/stdin" > "$work/out" 2> "$work/err" &
ours_pid=$!
exec 3> "$work/stdin"
answers=0
reply=""
answer() {  # waits for the next answer line of the server: its fields in $reply
  answers=$((answers + 1))
  for _ in $(seq 6000); do
    reply=$(grep -v "^PORT" "$work/out" | sed -n "${answers}p" || true)
    [[ -n $reply ]] && return
    kill -0 "$ours_pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
    sleep 0.05
  done
  echo "dmap_bench: no answer from the server" >&2
  exit 1
}
echo "dmap_bench: building a $tracks-track buddy..."
answer
revision=$(awk '{print $2}' <<< "$reply")
port=$(awk '/^PORT/ {print $2}' "$work/out")
echo "dmap_bench: server on port $port at revision $revision"

has_part() { [[ " $parts " == *" $1 "* ]]; }

if has_part throughput; then
  free_port() { "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
  nginx_port=$(free_port)
  mkdir -p "$work/root"
  for path in "${paths[@]}"; do
    name=$(echo "${path%%\?*}" | tr -c 'a-zA-Z0-9\n' '_')
    curl -sf -o "$work/root/$name" "http://127.0.0.1:$port$path"
  done
  cat > "$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work;
  default_type application/x-dmap-tagged;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location / { rewrite ^/(.*)\$ /\$1 break; }
  }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 100); do [[ -f $work/nginx.pid ]] && break; sleep 0.05; done
  rate() {  # url
    wrk -t2 -c"$connections" -d"${seconds}s" -H "Connection: close" "$1" | awk '/Requests\/sec/ {print $2}'
  }
  for path in "${paths[@]}"; do
    name=$(echo "${path%%\?*}" | tr -c 'a-zA-Z0-9\n' '_')
    ours_total=0
    nginx_total=0
    for round in $(seq "$rounds"); do
      ours=$(rate "http://127.0.0.1:$port$path")
      theirs=$(rate "http://127.0.0.1:$nginx_port/$name")
      echo "throughput $path round $round: ours $ours/s, nginx $theirs/s"
      ours_total=$(awk -v a="$ours_total" -v b="$ours" 'BEGIN {print a + b}')
      nginx_total=$(awk -v a="$nginx_total" -v b="$theirs" 'BEGIN {print a + b}')
    done
    awk -v p="$path" -v o="$ours_total" -v n="$nginx_total" -v r="$rounds" \
      'BEGIN {printf "throughput %s: ours %.0f/s, nginx %.0f/s, share %.2f (goal >= 0.30)\n", p, o / r, n / r, o / n}'
  done
fi

if has_part holds; then
  for cycle in $(seq "$cycles"); do
    # Level with the buddy: every request is held until the bump.
    "$python" - "$port" "$revision" "$holds" "$work" > "$work/result" <<'PY' &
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
    "$python" -c 'import time; print(time.time())' > "$work/bumped.tmp"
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
