# What http_bench.sh and app_bench.sh share: sourced after `set -euo pipefail`, with
# `bench` naming the script in messages.
# bench_require TOOL...: every tool is installed, else exit 2.
bench_require() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$bench: $tool is missing (apt-get install wrk nginx-light)" >&2
      exit 2
    fi
  done
}

# A work folder ($work) removed at exit, with our server ($ours_pid, once set) and nginx
# stopped.
work=$(mktemp -d)
ours_pid=""
bench_cleanup() {
  [[ -n $ours_pid ]] && kill "$ours_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_start_nginx ROOT: nginx (4 workers, sendfile on) serving ROOT on $nginx_port.
bench_start_nginx() {
  nginx_port=$(bench_free_port)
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
  server { listen 127.0.0.1:$nginx_port; root $1; }
}
CONF
  nginx -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 100); do [[ -f $work/nginx.pid ]] && break; sleep 0.05; done
}

# bench_start_ours COMMAND...: our server, kept until its standard input closes, on the port
# it prints first ($ours_port).
bench_start_ours() {
  mkfifo "$work/stdin"
  "$@" < "$work/stdin" > "$work/port" &
  ours_pid=$!
  exec 3> "$work/stdin"
  for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
  ours_port=$(head -1 "$work/port")
}

# bench_answer [TRIES]: the next line our server prints after its port, in $reply; waits
# TRIES times 50 ms (default 6000) and ends the bench when the server ends or stays silent.
bench_answers=1
reply=""
bench_answer() {
  local tries=${1:-6000}
  bench_answers=$((bench_answers + 1))
  for _ in $(seq "$tries"); do
    reply=$(sed -n "${bench_answers}p" "$work/port")
    [[ -n $reply ]] && return
    kill -0 "$ours_pid" 2>/dev/null || { echo "$bench: the server ended" >&2; exit 1; }
    sleep 0.05
  done
  echo "$bench: no answer from the server" >&2
  exit 1
}

# bench_compare OURS_PATH NGINX_PATH LABEL: wrk on both servers in alternating rounds
# ($rounds of $seconds s, $connections connections), with keep-alive and with
# "Connection: close"; prints each round, then the means and our ratio to nginx.
bench_compare() {
  local ours_path=$1 nginx_path=$2 label=$3 round mode who port path rate
  declare -A total=([ours_keep]=0 [nginx_keep]=0 [ours_close]=0 [nginx_close]=0)
  for round in $(seq "$rounds"); do
    for mode in keep close; do
      local args=()
      [[ $mode == close ]] && args=(-H "Connection: close")
      for who in ours nginx; do
        port=$ours_port path=$ours_path
        [[ $who == nginx ]] && port=$nginx_port path=$nginx_path
        rate=$(wrk -t2 -c"$connections" -d"${seconds}s" "${args[@]}" "http://127.0.0.1:$port$path" |
                 awk '/Requests\/sec/ {print $2}')
        echo "round $round $label $mode $who: $rate requests/s"
        total[${who}_$mode]=$(awk -v a="${total[${who}_$mode]}" -v b="$rate" 'BEGIN {print a + b}')
      done
    done
  done
  for mode in keep close; do
    awk -v o="${total[ours_$mode]}" -v n="${total[nginx_$mode]}" -v r="$rounds" -v m="$mode" \
      -v l="$label" \
      'BEGIN {printf "%s%s: ours %.0f requests/s, nginx %.0f requests/s, ratio %.2f\n",
              l, m == "keep" ? "keep-alive" : "Connection: close", o / r, n / r, o / n}'
  done
}
