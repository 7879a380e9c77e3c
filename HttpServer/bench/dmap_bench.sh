#!/usr/bin/env bash
# The buddy's DAAP share (the DMAP server base and its DAAP paths) on a generated
# 50,000-track buddy, in one run:
# - throughput: wrk on each path of PATHS (default "/login", a first "/update",
#   "/content-codes" (goal >= 0.5 x nginx) and "/server-info" (goal >= 0.3 x)), with
#   "Connection: close" and with keep-alive, against nginx (Debian nginx-light, 4 workers)
#   serving the same bytes, in alternating rounds; our rate as a share of nginx's;
# - listing: the full song listing with the 15 fields a DAAP client asks for (best of
#   LISTINGS (3); goal < 2 s), the growth of the server's peak resident size over them (goal
#   < 100 MB), then the delta listing of one new revision (a revision closes at 256
#   changes; goal < 100 ms);
# - holds: HOLDS (200) held "/update"s, then a revision bump (a real delta of the buddy):
#   largest and median delay until each held request is answered, and the server's thread
#   count after each of CYCLES (10) cycles;
# - clients: Debian's DAAP clients list the share (every song, the playlists and their
#   items) within CLIENT_SECONDS (300) each: libdmapsharing (HttpServer/tests/daap_client.py)
#   and Net::DAAP::DMAP over HTTP::Tiny (HttpServer/tests/daap_perl_client.pl).
# Usage: HttpServer/bench/dmap_bench.sh [BUILD_DIR]; PARTS="throughput listing holds clients"
# picks parts.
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
parts=${PARTS:-throughput listing holds clients}
listings=${LISTINGS:-3}
client_seconds=${CLIENT_SECONDS:-300}
read -r -a paths <<< "${PATHS:-/login /update?revision-number=1 /content-codes /server-info}"
bench_require wrk nginx curl python3 perl
bench_server_bin HttpServer/DmapBenchServer

# Our server prints its port, then one line per command (the first: its revision).
bench_start_ours "$server_bin" "$work/db" "$tracks" $((cycles + 2)) daap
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

if has_part listing; then
  meta=dmap.itemkind,dmap.itemid,dmap.itemname,daap.songalbum,daap.songartist,daap.songalbumartist
  meta+=,daap.songgenre,daap.songformat,daap.songsize,daap.songtime,daap.songtracknumber
  meta+=,daap.songtrackcount,daap.songdiscnumber,daap.songyear,daap.songbitrate
  items="http://127.0.0.1:$port/databases/1/items?type=music&meta=$meta"
  bench_ask peakreset
  rss_before=$(awk '{print $2}' <<< "$reply")
  best=""
  for round in $(seq "$listings"); do
    read -r taken bytes status < <(curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' \
                                     "$items&revision-number=$revision")
    [[ $status == 200 ]] || { echo "$bench: the listing answered HTTP $status" >&2; exit 1; }
    echo "listing round $round: $taken s for $bytes bytes"
    best=$(awk -v a="${best:-$taken}" -v b="$taken" 'BEGIN {print (b < a) ? b : a}')
  done
  bench_ask memory
  peak=$(awk '{print $4}' <<< "$reply")
  previous=$revision
  bench_ask bump
  revision=$(awk '{print $2}' <<< "$reply")
  read -r delta_taken delta_bytes < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' \
                                        "$items&revision-number=$revision&delta=$previous")
  awk -v s="$best" -v b="$bytes" -v p="$peak" -v r="$rss_before" -v n="$listings" 'BEGIN {
    printf "DAAP listing, 15 fields: %.3f s best of %d for %.1f MB, peak resident growth %.1f MB (goals < 2 s, < 100 MB)\n",
           s, n, b / 1e6, (p - r) / 1024 }'
  awk -v s="$delta_taken" -v b="$delta_bytes" -v f="$previous" -v t="$revision" 'BEGIN {
    printf "DAAP delta %d to %d: %.1f ms for %d bytes (goal < 100 ms)\n", f, t, s * 1000, b }'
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
