#!/usr/bin/env bash
# Our HTTP server against nginx (4 workers, sendfile on) in one run:
# - small: the same 4 KiB file, driven by wrk in alternating rounds, with and without
#   keep-alive;
# - large: a 100 MB ranged reply (bytes 1000000-100999999 of a 101 MB file) read by curl,
#   sent by our file reply, through our 32 KiB ring from a producer thread, and by nginx;
# - idle: our CPU while 200 keep-alive connections idle for 10 s.
# Usage: HttpKit/bench/http_bench.sh [BUILD_DIR]; PARTS="small large idle" picks parts.
# wrk and nginx (Debian nginx-light) are not project dependencies: install them to run this.
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-5}
connections=${CONNECTIONS:-50}
parts=${PARTS:-small large idle}
for tool in wrk nginx python3 curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "http_bench: $tool is missing (apt-get install wrk nginx-light)" >&2
    exit 2
  fi
done
server_bin="$build/HttpKit/KivHttpBenchServer"
[[ -x $server_bin ]] || { echo "http_bench: build $server_bin first" >&2; exit 2; }

work=$(mktemp -d)
ours_pid=""
cleanup() {
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
head -c 4096 /dev/urandom > "$work/file.bin"
head -c 101000000 /dev/urandom > "$work/big.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work;
  sendfile on;
  server { listen 127.0.0.1:$nginx_port; root $work; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

mkfifo "$work/stdin"
"$server_bin" "$work/file.bin" "$work/big.bin" < "$work/stdin" > "$work/port" &
ours_pid=$!
exec 3> "$work/stdin"
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
ours_port=$(head -1 "$work/port")
for _ in $(seq 100); do [[ -f $work/nginx.pid ]] && break; sleep 0.05; done

has_part() { [[ " $parts " == *" $1 "* ]]; }

run_wrk() {  # port, extra header args...
  local port=$1; shift
  wrk -t2 -c"$connections" -d"${seconds}s" "$@" "http://127.0.0.1:$port/file.bin" |
    awk '/Requests\/sec/ {print $2}'
}
if has_part small; then
declare -A total=([ours_keep]=0 [nginx_keep]=0 [ours_close]=0 [nginx_close]=0)
for round in $(seq "$rounds"); do
  for mode in keep close; do
    args=()
    [[ $mode == close ]] && args=(-H "Connection: close")
    for who in ours nginx; do
      port=$ours_port; [[ $who == nginx ]] && port=$nginx_port
      rate=$(run_wrk "$port" "${args[@]}")
      echo "round $round $mode $who: $rate requests/s"
      total[${who}_$mode]=$(awk -v a="${total[${who}_$mode]}" -v b="$rate" 'BEGIN {print a + b}')
    done
  done
done
for mode in keep close; do
  awk -v o="${total[ours_$mode]}" -v n="${total[nginx_$mode]}" -v r="$rounds" -v m="$mode" \
    'BEGIN {printf "%s: ours %.0f requests/s, nginx %.0f requests/s, ratio %.2f\n",
            m == "keep" ? "keep-alive" : "Connection: close", o / r, n / r, o / n}'
done
fi

if has_part large; then
  declare -A speed=([file]=0 [ring]=0 [nginx]=0)
  declare -A url=([file]="http://127.0.0.1:$ours_port/file/big.bin"
                  [ring]="http://127.0.0.1:$ours_port/ring/big.bin"
                  [nginx]="http://127.0.0.1:$nginx_port/big.bin")
  for round in $(seq "$rounds"); do
    for who in file ring nginx; do
      read -r rate got < <(curl -s -o /dev/null -r 1000000-100999999 \
                                -w '%{speed_download} %{size_download}\n' "${url[$who]}")
      if [[ $got != 100000000 ]]; then
        echo "http_bench: $who sent $got bytes instead of 100000000" >&2
        exit 1
      fi
      echo "round $round large $who: $(awk -v r="$rate" 'BEGIN {printf "%.0f", r / 1e6}') MB/s"
      speed[$who]=$(awk -v a="${speed[$who]}" -v b="$rate" 'BEGIN {print a + b}')
    done
  done
  for who in file ring; do
    awk -v o="${speed[$who]}" -v n="${speed[nginx]}" -v r="$rounds" -v w="$who" \
      'BEGIN {printf "100 MB range, %s: ours %.0f MB/s, nginx %.0f MB/s, ratio %.2f\n",
              w == "file" ? "file reply" : "ring from a producer", o / r / 1e6, n / r / 1e6, o / n}'
  done
fi

has_part idle || exit 0
# Idle: 200 keep-alive connections that made one request each, held for 10 s.
python3 - "$ours_port" "$ours_pid" <<'PY'
import os, socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
ticks = os.sysconf("SC_CLK_TCK")
def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks
socks = []
for _ in range(200):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /file.bin HTTP/1.1\r\nHost: h\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or len(got.split(b"\r\n\r\n", 1)[1]) < 4096:
        got += s.recv(65536)
    socks.append(s)
time.sleep(1)
start_cpu, start = cpu(), time.monotonic()
time.sleep(10)
used, elapsed = cpu() - start_cpu, time.monotonic() - start
print(f"idle: 200 keep-alive connections, {100 * used / elapsed:.2f} % of a core over {elapsed:.1f} s")
for s in socks:
    s.close()
PY
