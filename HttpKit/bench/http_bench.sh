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
parts=${PARTS:-small large idle}
bench=http_bench
source "$(dirname "$0")/bench_common.sh"
bench_require wrk nginx python3 curl
bench_server_bin HttpKit/KivHttpBenchServer

head -c 4096 /dev/urandom > "$work/file.bin"
head -c 101000000 /dev/urandom > "$work/big.bin"
bench_start_nginx "$work"
bench_start_ours "$server_bin" "$work/file.bin" "$work/big.bin"

has_part() { [[ " $parts " == *" $1 "* ]]; }

if has_part small; then
  bench_compare /file.bin /file.bin ""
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
