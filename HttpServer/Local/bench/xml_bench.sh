#!/usr/bin/env bash
# /Status and the XML interface on a generated buddy (TRACKS 50,000, PHOTOS 10,000), online,
# in one run:
# - status: wrk on /Status (XML) and /Status?format=json against nginx (Debian nginx-light)
#   serving the same bytes; then the mean time of one request (curl, sequential) against a
#   bare ComputeStats with the preference reads /Status makes (the floor; goal <= 1.5x);
# - holds: HOLDS (50) held /xml/getpeers polls, then a revision change (a real delta): the
#   largest and median release delay (goal <= 5 s), and the thread count after each of
#   CYCLES (10) cycles (goal: no growth);
# - photos: the "All" list and one month through /xml/getphotos against a bare
#   GetXFilesByDisplayPath of the same photos.
# Usage: HttpServer/Local/bench/xml_bench.sh [BUILD_DIR]; PARTS="status holds photos" picks parts;
# BASELINE_BIN=<an earlier XmlBenchServer> adds its /Status rounds ("before").
set -euo pipefail
bench=xml_bench
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
build=${1:-build}
photos=${PHOTOS:-10000}
holds=${HOLDS:-50}
cycles=${CYCLES:-10}
samples=${SAMPLES:-200}
parts=${PARTS:-status holds photos}
bench_require wrk nginx curl python3
bench_server_bin HttpServer/Local/XmlBenchServer

bench_start_ours "$server_bin" "$work/db" "$tracks" "$photos" $((cycles + 1))
answer() { bench_answer 12000; }
ask() { bench_ask "$*" 12000; }
echo "$bench: building a $tracks-track, $photos-photo buddy..."
answer
revision=$(awk '{print $2}' <<< "$reply")
peer=$(awk '{print $4}' <<< "$reply")
port=$ours_port
echo "$bench: server on port $port at revision $revision, peer $peer"
bench_start_baseline 2 "$work/db-before" "$tracks" "$photos" $((cycles + 1))
has_part() { [[ " $parts " == *" $1 "* ]]; }

# Mean seconds of one sequential request of URL over SAMPLES requests (one curl process).
mean_request() {
  local config="$work/curl.cfg" i
  : > "$config"
  for i in $(seq "$samples"); do printf 'url = "%s"\noutput = /dev/null\n' "$1" >> "$config"; done
  curl -s -K "$config" -w '%{time_total}\n' | awk '{s += $1} END {printf "%.6f", s / NR}'
}

if has_part status; then
  mkdir -p "$work/root"
  curl -sf -o "$work/root/Status" "http://127.0.0.1:$port/Status"
  curl -sf -o "$work/root/StatusJson" "http://127.0.0.1:$port/Status?format=json"
  bench_start_nginx "$work/root"
  bench_compare "/Status" "/Status" "/Status xml, "
  bench_compare "/Status?format=json" "/StatusJson" "/Status json, "
  for form in "" "?format=json"; do
    ours=$(mean_request "http://127.0.0.1:$port/Status$form")
    ask floor "$samples"
    floor=$(awk '{print $2}' <<< "$reply")
    awk -v o="$ours" -v f="$floor" -v form="${form:-xml}" 'BEGIN {
      printf "status %s: %.0f us a request, floor %.0f us, ratio %.2f (goal <= 1.5)\n", form, o * 1e6, f, o * 1e6 / f }'
  done
fi

if has_part holds; then
  # Polls holding the current signature wait for the next change; each cycle's reply gives
  # the next one.
  hold_found=$(curl -sf "http://127.0.0.1:$port/xml/getpeers" | sed -n 's/.*PeerArraySignature="\([^"]*\)".*/\1/p' | head -1)
  bench_hold_target() { echo "/xml/getpeers?peerArraySignature=$hold_found"; }
  bench_hold_cycles PeerArraySignature 'PeerArraySignature="([^"]*)"'
fi

if has_part photos; then
  url="http://127.0.0.1:$port/xml/getphotos?peerId=$peer"
  month=$(curl -sf "http://127.0.0.1:$port/xml/getfolders?peerId=$peer&mediaType=PHOTO" |
            sed -n 's/.*<YearMonth Name="\([^"]*\)".*/\1/p' | head -1)
  count=$(curl -sf "$url" | grep -c '<Photo ' || true)
  n=$((samples / 10 > 0 ? samples / 10 : 1))
  saved=$samples samples=$n
  all=$(mean_request "$url")
  one=$(mean_request "$url&yearMonth=$month")
  samples=$saved
  ask photos "$n"
  floor=$(awk '{print $2}' <<< "$reply")
  awk -v a="$all" -v m="$one" -v f="$floor" -v c="$count" -v month="$month" 'BEGIN {
    printf "photos All (%d photos): %.1f ms, bare GetXFilesByDisplayPath %.1f ms, ratio %.2f\n", c, a * 1e3, f / 1e3, a * 1e6 / f
    printf "photos month %s: %.1f ms\n", month, m * 1e3 }'
fi
