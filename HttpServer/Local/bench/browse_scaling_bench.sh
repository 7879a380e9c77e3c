#!/usr/bin/env bash
# How one browse page scales with connections: the largest genre's first 100 songs (the
# genre page of browse_bench.sh) under wrk at 1, 2, 4 and 8 connections (LEVELS), ROUNDS
# rounds of SECONDS_PER_ROUND s; per level the requests/s, its ratio to one connection, the
# p99 and the server's CPU a request (user + system), which grows with the connections only
# when something contends. With BASELINE_BIN (an earlier build's BrowseBenchServer) its
# rounds alternate with ours ("before"). The server runs on SERVER_CPUS (default 0-5), wrk
# on LOAD_CPUS (default 6,7); nproc of the server's set is printed beside the figures.
# Usage: HttpServer/Local/bench/browse_scaling_bench.sh [BUILD_DIR].
set -euo pipefail
bench=browse_scaling_bench
SERVER_CPUS=${SERVER_CPUS-0-5}
LOAD_CPUS=${LOAD_CPUS-6,7}
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
build=${1:-build}
seconds=${SECONDS_PER_ROUND:-5}
rounds=${ROUNDS:-3}
levels=${LEVELS:-1 2 4 8}
tracks=${TRACKS:-50000}
bench_require wrk curl python3
bench_server_bin HttpServer/Local/BrowseBenchServer

echo "$bench: building a buddy of $tracks tracks..."
bench_start_ours "$server_bin" "$work/db" "$tracks" 2000 4000 100
bench_answer 36000
read -r _ peer _ _ _ _ _ _ _ genre <<< "$reply"
bench_start_baseline 2 "$work/baseline.db" "$tracks" 2000 4000 100
if [[ -n $baseline_port ]]; then
  for _ in $(seq 36000); do
    [[ $(wc -l < "$work/baseline.port") -ge 2 ]] && break
    sleep 0.05
  done
fi
path="/Browse/Genre/$genre?peerId=$peer&count=100&start=0"
whos="ours"
[[ -n $baseline_port ]] && whos="before ours"
server_cores=$("${server_pin[@]}" nproc)
echo "$bench: server on CPUs ${SERVER_CPUS:-any} ($server_cores cores), wrk on ${LOAD_CPUS:-any}; page $path"
# The same bytes from both builds.
if [[ -n $baseline_port ]]; then
  cmp <(curl -s "http://127.0.0.1:$ours_port$path") <(curl -s "http://127.0.0.1:$baseline_port$path") ||
    { echo "$bench: the builds answer different bytes" >&2; exit 1; }
fi
tick_us=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN {print 1e6 / t}')
declare -A rate_sum=() p99_sum=() ticks_sum=() served_sum=()
for round in $(seq "$rounds"); do
  for c in $levels; do
    order=($whos)
    (( round % 2 == 0 )) && order=($(printf '%s\n' "${order[@]}" | tac))
    for who in "${order[@]}"; do
      port=$ours_port pid=$ours_pid
      [[ $who == before ]] && port=$baseline_port pid=$baseline_pid
      ticks=$(bench_cpu_ticks "$pid")
      out=$("${load_pin[@]}" wrk -t"$(( c < 2 ? 1 : 2 ))" -c"$c" -d"${seconds}s" --latency \
              "http://127.0.0.1:$port$path")
      ticks=$(( $(bench_cpu_ticks "$pid") - ticks ))
      grep -q "Non-2xx" <<< "$out" && { echo "$bench: non-2xx answers: $out" >&2; exit 1; }
      rate=$(awk '/Requests\/sec/ {print $2}' <<< "$out")
      requests=$(awk '/ requests in / {print $1}' <<< "$out")
      p99=$(awk '$1 == "99%" {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                              printf "%.2f", u == "us" ? v / 1000 : u == "s" ? v * 1000 : v}' <<< "$out")
      printf 'round %d %-6s %d connections: %8.1f requests/s, p99 %7.2f ms, CPU %6.0f us a request (load %s)\n' \
        "$round" "$who" "$c" "$rate" "$p99" "$(awk -v t="$ticks" -v u="$tick_us" -v n="$requests" \
        'BEGIN {print t * u / n}')" "$(cut -d' ' -f1 /proc/loadavg)"
      key="$who $c"
      rate_sum[$key]=$(awk -v a="${rate_sum[$key]:-0}" -v b="$rate" 'BEGIN {print a + b}')
      p99_sum[$key]=$(awk -v a="${p99_sum[$key]:-0}" -v b="$p99" 'BEGIN {print a + b}')
      ticks_sum[$key]=$(( ${ticks_sum[$key]:-0} + ticks ))
      served_sum[$key]=$(( ${served_sum[$key]:-0} + requests ))
    done
  done
done
for who in $whos; do
  first=$(awk -v a="${rate_sum[$who ${levels%% *}]}" -v r="$rounds" 'BEGIN {print a / r}')
  for c in $levels; do
    key="$who $c"
    awk -v w="$who" -v c="$c" -v s="${rate_sum[$key]}" -v p="${p99_sum[$key]}" -v r="$rounds" -v f="$first" \
      -v t="${ticks_sum[$key]}" -v n="${served_sum[$key]}" -v u="$tick_us" -v cores="$server_cores" 'BEGIN {
        printf "%s genre page, %d connections: %.0f requests/s (%.2fx one connection; %d server cores), mean p99 %.1f ms, CPU %.0f us a request\n",
               w, c, s / r, s / r / f, cores, p / r, t * u / n }'
  done
done
echo "$bench: load $(cut -d' ' -f1-3 /proc/loadavg)"
