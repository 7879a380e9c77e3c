# What the HTTP benches share (HttpKit/bench, HttpServer/Local/bench): sourced after
# `set -euo pipefail`, with `bench` naming the script in messages.
bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Settings most benches take from the environment: ROUNDS (3), SECONDS_PER_ROUND (5),
# CONNECTIONS (50, or bench_connections set before sourcing), TRACKS (50,000).
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_ROUND:-5}
connections=${CONNECTIONS:-${bench_connections:-50}}
tracks=${TRACKS:-50000}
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
  [[ -n ${baseline_pid:-} ]] && kill "$baseline_pid" 2>/dev/null || true
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# bench_server_bin PATH: $server_bin, PATH below the build folder $build; exit 2 unless built.
bench_server_bin() {
  server_bin="$build/$1"
  [[ -x $server_bin ]] || { echo "$bench: build $server_bin first" >&2; exit 2; }
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Cores: with taskset, the servers (ours, nginx, the UPnP anchors) run on SERVER_CPUS and
# the load tool on LOAD_CPUS (defaults 2,3 and 4,5; "" runs unpinned), so that neither takes
# the other's. Command prefixes, so that a server started in the background keeps its pid.
server_cpus=${SERVER_CPUS-2,3}
load_cpus=${LOAD_CPUS-4,5}
server_pin=() load_pin=()
if command -v taskset >/dev/null; then
  [[ -n $server_cpus ]] && server_pin=(taskset -c "$server_cpus")
  [[ -n $load_cpus ]] && load_pin=(taskset -c "$load_cpus")
fi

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
  "${server_pin[@]}" nginx -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 100); do [[ -f $work/nginx.pid ]] && break; sleep 0.05; done
}

# bench_start_ours COMMAND...: our server, kept until its standard input closes, on the port
# it prints first ($ours_port).
bench_start_ours() {
  mkfifo "$work/stdin"
  "${server_pin[@]}" "$@" < "$work/stdin" > "$work/port" &
  ours_pid=$!
  exec 3> "$work/stdin"
  # Seeding a large store takes a while on a loaded machine: up to a minute, unless the
  # server ends first.
  for _ in $(seq 1200); do
    [[ -s $work/port ]] && break
    kill -0 "$ours_pid" 2>/dev/null || break
    sleep 0.05
  done
  ours_port=$(head -1 "$work/port")
  [[ -n $ours_port ]] || { echo "$bench: our server gave no port" >&2; exit 1; }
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

# bench_ask COMMAND [TRIES]: a command to our server; its answer line in $reply.
bench_ask() {
  echo "$1" >&3
  bench_answer "${2:-}"
}

# bench_hold_cycles MARKER [PATTERN]: $cycles cycles, each: $holds requests of the target
# that the caller's function bench_hold_target prints, held by our server (its "state"
# answer counts them), then a "bump" (a real delta of the buddy) that releases them. Prints
# per cycle the largest and median delay until each reply shows MARKER (or its connection
# closes) and the server's thread count after it. After each cycle $hold_revision is the
# bump's revision and $hold_found PATTERN's first group in the last reply ("-" for none).
bench_hold_cycles() {
  local marker=$1 pattern=${2:-} cycle client largest median answered
  for cycle in $(seq "$cycles"); do
    rm -f "$work/sent" "$work/bumped"
    python3 "$bench_dir/hold_clients.py" "$ours_port" "$(bench_hold_target)" "$holds" "$work" "$marker" \
      "$pattern" > "$work/result" &
    client=$!
    for _ in $(seq 3000); do [[ -f $work/sent ]] && break; sleep 0.01; done
    for _ in $(seq 600); do
      bench_ask state
      [[ $(awk '{print $4}' <<< "$reply") -ge $holds ]] && break
      sleep 0.05
    done
    python3 -c 'import time; print(time.time())' > "$work/bumped.tmp"
    mv "$work/bumped.tmp" "$work/bumped"
    bench_ask bump
    hold_revision=$(awk '{print $2}' <<< "$reply")
    wait "$client"
    read -r largest median answered hold_found < "$work/result"
    bench_ask state
    echo "holds cycle $cycle: $answered of $holds answered at revision $hold_revision," \
      "largest ${largest}s, median ${median}s (goal <= 5 s), threads $(awk '{print $2}' <<< "$reply")"
  done
}

# bench_start_baseline LINES ARG...: with BASELINE_BIN set (an earlier build of our server),
# that build started with ARG... (files of its own) on $baseline_port, once it has printed
# LINES lines (its port first), for "before" rounds beside ours.
baseline_port=""
bench_start_baseline() {
  [[ -n ${BASELINE_BIN:-} ]] || return 0
  local lines=$1
  shift
  mkfifo "$work/baseline.stdin"
  "${server_pin[@]}" "$BASELINE_BIN" "$@" < "$work/baseline.stdin" > "$work/baseline.port" &
  baseline_pid=$!
  exec 4> "$work/baseline.stdin"
  for _ in $(seq 2400); do
    [[ $(wc -l < "$work/baseline.port") -ge $lines ]] && break
    kill -0 "$baseline_pid" 2>/dev/null || break
    sleep 0.05
  done
  baseline_port=$(head -1 "$work/baseline.port")
  [[ -n $baseline_port ]] || { echo "$bench: the baseline server gave no port" >&2; exit 1; }
}

# bench_cpu_ticks PID...: the CPU clock ticks (user and system) the processes used so far.
bench_cpu_ticks() {
  local pid ticks=0
  for pid in "$@"; do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$ticks"
}

# bench_compare OURS_PATH NGINX_PATH LABEL: wrk (on LOAD_CPUS) on both servers in
# alternating rounds ($rounds of $seconds s, $connections connections), with keep-alive and
# with "Connection: close"; prints each round with the server's CPU a request (less
# dependent on a shared machine's load than the rate), then the means, our ratio to nginx
# and the load average. With a baseline started, its rounds alternate too ("before"). Each
# round starts with the next server.
bench_compare() {
  local ours_path=$1 nginx_path=$2 label=$3 round mode who port path rate whos="ours nginx"
  local out requests ticks pids tick_us
  tick_us=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN {print 1e6 / t}')
  [[ -n $baseline_port ]] && whos="before ours nginx"
  declare -A total=([ours_keep]=0 [nginx_keep]=0 [ours_close]=0 [nginx_close]=0
                    [before_keep]=0 [before_close]=0) cpu=() served=()
  for round in $(seq "$rounds"); do
    for mode in keep close; do
      local args=()
      [[ $mode == close ]] && args=(-H "Connection: close")
      # Each round starts with the next server: none is always the first (or last) measured.
      local order=($whos)
      order=("${order[@]:$(( (round - 1) % ${#order[@]} ))}" "${order[@]:0:$(( (round - 1) % ${#order[@]} ))}")
      for who in "${order[@]}"; do
        port=$ours_port path=$ours_path pids=$ours_pid
        [[ $who == nginx ]] && port=$nginx_port path=$nginx_path \
          pids="$(cat "$work/nginx.pid") $(pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' ')"
        [[ $who == before ]] && port=$baseline_port pids=$baseline_pid
        ticks=$(bench_cpu_ticks $pids)
        out=$("${load_pin[@]}" wrk -t2 -c"$connections" -d"${seconds}s" "${args[@]}" \
                "http://127.0.0.1:$port$path")
        ticks=$(( $(bench_cpu_ticks $pids) - ticks ))
        rate=$(awk '/Requests\/sec/ {print $2}' <<< "$out")
        requests=$(awk '/ requests in / {print $1}' <<< "$out")
        echo "round $round $label $mode $who: $rate requests/s, server CPU" \
          "$(awk -v t="$ticks" -v u="$tick_us" -v n="$requests" 'BEGIN {printf "%.1f", t * u / n}') us a request" \
          "(load $(cut -d' ' -f1 /proc/loadavg))"
        total[${who}_$mode]=$(awk -v a="${total[${who}_$mode]}" -v b="$rate" 'BEGIN {print a + b}')
        cpu[${who}_$mode]=$(( ${cpu[${who}_$mode]:-0} + ticks ))
        served[${who}_$mode]=$(( ${served[${who}_$mode]:-0} + requests ))
      done
    done
  done
  for mode in keep close; do
    awk -v o="${total[ours_$mode]}" -v n="${total[nginx_$mode]}" -v b="${total[before_$mode]}" \
      -v r="$rounds" -v m="$mode" -v l="$label" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v u="$tick_us" \
      -v co="${cpu[ours_$mode]}" -v so="${served[ours_$mode]}" -v cn="${cpu[nginx_$mode]}" \
      -v sn="${served[nginx_$mode]}" -v cb="${cpu[before_$mode]:-0}" -v sb="${served[before_$mode]:-1}" \
      'BEGIN {printf "%s%s: ours %.0f requests/s, nginx %.0f requests/s, ratio %.2f",
              l, m == "keep" ? "keep-alive" : "Connection: close", o / r, n / r, o / n
              if (b > 0) printf " (before %.0f requests/s, ratio %.2f)", b / r, b / n
              printf "; server CPU a request: ours %.1f us, nginx %.1f us", co * u / so, cn * u / sn
              if (b > 0) printf ", before %.1f us", cb * u / sb
              printf "; load %s\n", load}'
  done
}
