#!/usr/bin/env bash
# The buddy's DAAP share (the DMAP server base and its DAAP paths) on a generated
# 50,000-track buddy, in one run:
# - throughput: wrk on each path of PATHS (default "/login", a first "/update",
#   "/content-codes" (goal >= 0.5 x nginx) and "/server-info" (goal >= 0.3 x)), with
#   "Connection: close" and with keep-alive, against nginx (Debian nginx-light, 4 workers)
#   serving the same bytes, in alternating rounds; our rate as a share of nginx's;
# - holds: HOLDS (200) held "/update"s, then a revision bump (a real delta of the buddy):
#   largest and median delay until each held request is answered, and the server's thread
#   count after each of CYCLES (10) cycles;
# - clients: Debian's DAAP clients list the share (every song, the playlists and their
#   items) within CLIENT_SECONDS (300) each: libdmapsharing (HttpServer/tests/daap_client.py)
#   and Net::DAAP::DMAP over HTTP::Tiny (HttpServer/tests/daap_perl_client.pl).
# Usage: HttpServer/bench/dmap_bench.sh [BUILD_DIR]; PARTS="throughput holds clients" picks
# parts.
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
parts=${PARTS:-throughput holds clients}
client_seconds=${CLIENT_SECONDS:-300}
read -r -a paths <<< "${PATHS:-/login /update?revision-number=1 /content-codes /server-info}"
bench_require wrk nginx curl python3 perl
bench_server_bin HttpServer/DmapBenchServer

# Our server prints its port, then one line per command (the first: its revision).
bench_start_ours "$server_bin" "$work/db" "$tracks" $((cycles + 1)) daap
echo "$bench: building a $tracks-track buddy..."
bench_answer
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
  # Level with the buddy: every request is held until the bump.
  hold_revision=$revision
  bench_hold_target() { echo "/update?session-id=1&revision-number=$hold_revision"; }
  bench_hold_cycles musr
fi

if has_part clients; then
  tests="$bench_dir/../../HttpServer/tests"
  start=$(date +%s.%N)
  if output=$(timeout "$client_seconds" /usr/bin/python3 "$tests/daap_client.py" 127.0.0.1 "$port" \
                "$client_seconds" 2>/dev/null); then
    echo "libdmapsharing: $(tr '\n' ' ' <<< "$output")(whole run $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}') s)"
  else
    echo "libdmapsharing: failed ($?): $(tr '\n' ' ' <<< "$output")"
  fi
  if output=$(timeout "$client_seconds" perl "$tests/daap_perl_client.pl" 127.0.0.1 "$port" 2>&1); then
    echo "Net::DAAP::DMAP: $output"
  else
    echo "Net::DAAP::DMAP: failed ($?): $output"
  fi
fi
