#!/usr/bin/env bash
# The web application server (HttpAppServer with its route table) against nginx (4 workers,
# sendfile on) serving the same bytes, driven by wrk in alternating rounds of one run, with
# keep-alive and with "Connection: close":
# - static: a 4 KiB file under /Styles;
# - daapservers: /daapservers (nginx serves a copy of its exact bytes).
# Prints requests/s and our ratio to nginx for each.
# Usage: HttpKit/bench/app_bench.sh [BUILD_DIR] (configured with LUMIVAST_BENCHMARKS on).
# wrk and nginx (Debian nginx-light) are not project dependencies: install them to run this.
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-5}
connections=${CONNECTIONS:-50}
for tool in wrk nginx python3 curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "app_bench: $tool is missing (apt-get install wrk nginx-light)" >&2
    exit 2
  fi
done
server_bin="$build/HttpServer/KivAppBenchServer"
[[ -x $server_bin ]] || { echo "app_bench: build $server_bin first" >&2; exit 2; }

work=$(mktemp -d)
ours_pid=""
cleanup() {
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www/Styles" "$work/www/Images" "$work/www/Scripts"
head -c 4096 /dev/urandom > "$work/www/Styles/bench.css"

mkfifo "$work/stdin"
"$server_bin" "$work/www" < "$work/stdin" > "$work/port" &
ours_pid=$!
exec 3> "$work/stdin"
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
ours_port=$(head -1 "$work/port")
curl -s -o "$work/www/daapservers" "http://127.0.0.1:$ours_port/daapservers"
[[ $(tail -c 1 "$work/www/daapservers" | od -An -tx1 | tr -d ' ') == 00 ]] ||
  { echo "app_bench: /daapservers does not end in NUL" >&2; exit 1; }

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
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do [[ -f $work/nginx.pid ]] && break; sleep 0.05; done

run_wrk() {  # port, path, extra header args...
  local port=$1 path=$2; shift 2
  wrk -t2 -c"$connections" -d"${seconds}s" "$@" "http://127.0.0.1:$port$path" |
    awk '/Requests\/sec/ {print $2}'
}
for target in /Styles/bench.css /daapservers; do
  declare -A total=([ours_keep]=0 [nginx_keep]=0 [ours_close]=0 [nginx_close]=0)
  for round in $(seq "$rounds"); do
    for mode in keep close; do
      args=()
      [[ $mode == close ]] && args=(-H "Connection: close")
      for who in ours nginx; do
        port=$ours_port; [[ $who == nginx ]] && port=$nginx_port
        rate=$(run_wrk "$port" "$target" "${args[@]}")
        echo "round $round $target $mode $who: $rate requests/s"
        total[${who}_$mode]=$(awk -v a="${total[${who}_$mode]}" -v b="$rate" 'BEGIN {print a + b}')
      done
    done
  done
  for mode in keep close; do
    awk -v o="${total[ours_$mode]}" -v n="${total[nginx_$mode]}" -v r="$rounds" -v m="$mode" \
      -v t="$target" \
      'BEGIN {printf "%s %s: ours %.0f requests/s, nginx %.0f requests/s, ratio %.2f\n",
              t, m == "keep" ? "keep-alive" : "Connection: close", o / r, n / r, o / n}'
  done
  unset total
done
