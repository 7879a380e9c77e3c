#!/usr/bin/env bash
# The photo pages and the search on a generated buddy (TRACKS 50,000 tracks, PHOTOS 10,000
# photos in folders two levels below each event), each page under wrk (one connection, so
# its mean latency is a request's time) beside its floor, the bare catalogue calls it makes
# (the server runs them in process):
# - /Search?artist=<3 random letters>&count=50 against GetXFiles with that filter;
# - All Photos?count=100&start=<random>, without and with LastMonth, against
#   GetXFilesByDisplayPath;
# - the deepest folder page against its two calls;
# - one search whose value is 4 KiB of "%_": seconds, and as a multiple of a plain search.
# Goals: each page at most 1.5 x its floor; the wildcard search under 1 s.
# Usage: HttpServer/Local/bench/photo_search_bench.sh [BUILD_DIR]. wrk is in tools/deps.txt.
set -euo pipefail
bench=photo_search_bench
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
build=${1:-build}
photos=${PHOTOS:-10000}
floor_calls=${FLOOR_CALLS:-200}
bench_require wrk curl python3
bench_server_bin HttpServer/Local/PhotoSearchBenchServer

echo "$bench: building a buddy of $tracks tracks and $photos photos..."
bench_start_ours "$server_bin" "$work/db" "$tracks" "$photos"
answer() { bench_answer 36000; }
answer
# The port line comes only once the buddy is built, after bench_start_ours stopped looking.
ours_port=$(head -1 "$work/port")
peer=$(awk '{print $2}' <<< "$reply")
deep=$(awk '{print $4}' <<< "$reply")
listed=$(awk '{print $6}' <<< "$reply")
echo "$bench: server on port $ours_port, buddy $peer, $listed photos, deepest folder $deep"

# floor COMMAND: mean milliseconds of the bare calls, in $floor_ms (not a subshell: the
# answers are counted here).
floor() {
  echo "$1" >&3
  answer
  floor_ms=$(awk '{print $2}' <<< "$reply")
}

# page LABEL LUA_PATH_EXPRESSION FLOOR_MS: wrk with one connection; mean ms and the ratio.
page() {
  local label=$1 expression=$2 floor_ms=$3
  cat > "$work/page.lua" <<LUA
math.randomseed(65)
local letters = "abcdefghijklmnopqrstuvwxyz"
function letter() local i = math.random(1, 26) return letters:sub(i, i) end
request = function() return wrk.format("GET", $expression) end
LUA
  local output mean unit rate
  output=$(wrk -t1 -c1 -d"${seconds}s" --latency -s "$work/page.lua" "http://127.0.0.1:$ours_port/")
  read -r mean unit < <(awk '/^    Latency/ {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v); print v, u}' <<< "$output")
  rate=$(awk '/Requests\/sec/ {print $2}' <<< "$output")
  case $unit in us) mean=$(awk -v m="$mean" 'BEGIN {print m / 1000}') ;; s) mean=$(awk -v m="$mean" 'BEGIN {print m * 1000}') ;; esac
  awk -v l="$label" -v m="$mean" -v f="$floor_ms" -v r="$rate" \
    'BEGIN {printf "%s: %.2f ms a page (%.0f pages/s), floor %.2f ms, ratio %.2f (goal <= 1.5)\n", l, m, r, f, m / f}'
}

floor "search $floor_calls"
search_floor=$floor_ms
page "search artist=<3 letters> count=50" \
  "\"/Search?peerId=$peer&artist=\" .. letter() .. letter() .. letter() .. \"&count=50&format=xml\"" "$search_floor"
floor "photos $floor_calls 0"
photos_floor=$floor_ms
page "All Photos count=100 start=<random>" \
  "\"/Browse/Container/All%20Photos?peerId=$peer&count=100&format=xml&start=\" .. math.random(0, $listed)" \
  "$photos_floor"
floor "photos $floor_calls 1"
month_floor=$floor_ms
page "All Photos LastMonth=1 count=100 start=<random>" \
  "\"/Browse/Container/All%20Photos?peerId=$peer&LastMonth=1&count=100&format=xml&start=\" .. math.random(0, $listed)" \
  "$month_floor"
floor "folder $floor_calls"
folder_floor=$floor_ms
page "deep folder page" "\"/Browse/Photos$deep?peerId=$peer&format=xml\"" "$folder_floor"

wild=$(python3 -c 'print("%_" * 2048)')  # "%" before no hex digits stays as it is
plain=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$ours_port/Search?peerId=$peer&artist=abc&format=xml")
wildcard=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$ours_port/Search?peerId=$peer&artist=$wild&format=xml")
awk -v w="$wildcard" -v p="$plain" \
  'BEGIN {printf "4 KiB of %%_ in one search: %.3f s (goal < 1 s), %.1f x a plain search (%.3f s)\n", w, w / p, p}'
