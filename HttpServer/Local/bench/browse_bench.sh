#!/usr/bin/env bash
# The browse pages and playlists on a generated buddy (TRACKS 50,000 tracks by ARTISTS 2,000
# artists on ALBUMS 4,000 albums in GENRES 100 genres), online, in one run. Each page under
# wrk with CONNECTIONS (8) connections and a random start from lua (requests/s, p99), then
# with one connection (its mean time a page) beside its floor, the bare catalogue calls it
# makes (the server runs them in process):
# - B1: /Browse/Container/All Songs?count=50&start=<random> (goals >= 100 requests/s, p99
#   < 100 ms) against GetXFiles of the same pages;
# - B2: All Artists against GetMusicGroups (artists);
# - the genre pages: All Genres against GetMusicGroups (genres), the largest genre's first 100 songs
#   against GetXFiles of them;
# - B3: the unpaged All Songs (about 22 MB of XML): seconds and the growth of the peak
#   resident size (VmHWM; goals < 3 s, < 200 MB);
# - playlist: the M3U of All Songs against GetXFiles of every song.
# The server runs on SERVER_CPUS (bench_common.sh: two cores unless set), so a page under 8
# connections reaches at most about twice its rate alone; browse_scaling_bench.sh measures
# the genre page's scaling on six.
# Usage: HttpServer/Local/bench/browse_bench.sh [BUILD_DIR]. wrk is in tools/deps.txt.
set -euo pipefail
bench=browse_bench
bench_connections=8
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
build=${1:-build}
artists=${ARTISTS:-2000}
albums=${ALBUMS:-4000}
genres=${GENRES:-100}
floor_calls=${FLOOR_CALLS:-200}
bench_require wrk curl python3
bench_server_bin HttpServer/Local/BrowseBenchServer

echo "$bench: building a buddy of $tracks tracks, $artists artists, $albums albums, $genres genres..."
bench_start_ours "$server_bin" "$work/db" "$tracks" "$artists" "$albums" "$genres"
bench_answer 36000
ours_port=$(head -1 "$work/port")
read -r _ peer _ songs _ listed_artists _ listed_genres _ genre <<< "$reply"
echo "$bench: server on port $ours_port, buddy $peer: $songs songs, $listed_artists artists," \
  "$listed_genres genres, largest genre $genre"
base="http://127.0.0.1:$ours_port"

# floor COMMAND CALLS: mean milliseconds of the bare calls, in $floor_ms.
floor() {
  bench_ask "$1 $2" 36000
  floor_ms=$(awk '{print $2}' <<< "$reply")
}

# wrk_page CONNECTIONS LUA_PATH_EXPRESSION: wrk output in $wrk_out, requests/s in $rate,
# mean and p99 latency in ms in $mean_ms and $p99_ms.
wrk_page() {
  cat > "$work/page.lua" <<LUA
math.randomseed(64)
request = function() return wrk.format("GET", $2) end
LUA
  wrk_out=$(wrk -t"$(( $1 < 2 ? 1 : 2 ))" -c"$1" -d"${seconds}s" --latency -s "$work/page.lua" "$base/")
  rate=$(awk '/Requests\/sec/ {print $2}' <<< "$wrk_out")
  mean_ms=$(awk '/^    Latency/ {print $2}' <<< "$wrk_out" | to_ms)
  p99_ms=$(awk '$1 == "99%" {print $2}' <<< "$wrk_out" | to_ms)
  grep -q "Non-2xx" <<< "$wrk_out" && { echo "$bench: non-2xx answers: $wrk_out" >&2; exit 1; }
  return 0
}
to_ms() {
  awk '{v = $1; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
        printf "%.3f\n", u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v}'
}

# page LABEL FLOOR_COMMAND LUA_PATH_EXPRESSION [GOALS]: the page under load and alone.
page() {
  local label=$1 command=$2 expression=$3 goals=${4:-}
  wrk_page "$connections" "$expression"
  local loaded_rate=$rate loaded_p99=$p99_ms
  wrk_page 1 "$expression"
  floor "$command" "$floor_calls"
  awk -v l="$label" -v r="$loaded_rate" -v p="$loaded_p99" -v c="$connections" -v m="$mean_ms" -v f="$floor_ms" \
    -v g="$goals" 'BEGIN {
      printf "%s: %.0f requests/s and p99 %.1f ms with %d connections%s; alone %.2f ms a page, floor %.2f ms, ratio %.2f\n",
             l, r, p, c, g, m, f, m / f }'
}

page "B1 All Songs count=50 start=<random>" songs \
  "\"/Browse/Container/All%20Songs?peerId=$peer&count=50&start=\" .. math.random(0, $songs - 1)" \
  " (goals >= 100 requests/s, p99 < 100 ms)"
page "B2 All Artists" artists "\"/Browse/Container/All%20Artists?peerId=$peer\""
page "All Genres" genres "\"/Browse/Container/All%20Genres?peerId=$peer\""
page "genre $genre count=100" genre "\"/Browse/Genre/$genre?peerId=$peer&count=100&start=0\""

# B3: one request each, the peak set back before it.
floor all 3
all_floor=$floor_ms
bench_ask peakreset
rss_before=$(awk '{print $2}' <<< "$reply")
read -r seconds_taken bytes < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' \
  "$base/Browse/Container/All%20Songs?peerId=$peer")
bench_ask memory
peak=$(awk '{print $4}' <<< "$reply")
awk -v s="$seconds_taken" -v b="$bytes" -v p="$peak" -v r="$rss_before" -v f="$all_floor" 'BEGIN {
  printf "B3 unpaged All Songs: %.2f s for %.1f MB, peak resident growth %.1f MB (goals < 3 s, < 200 MB); bare GetXFiles of every song %.2f s\n",
         s, b / 1e6, (p - r) / 1024, f / 1000 }'

read -r seconds_taken bytes < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' \
  "$base/Playlist/Container/All%20Songs?peerId=$peer&format=m3u")
awk -v s="$seconds_taken" -v b="$bytes" -v f="$all_floor" 'BEGIN {
  printf "playlist M3U of All Songs: %.2f s for %.1f MB, bare GetXFiles of every song %.2f s, ratio %.2f\n",
         s, b / 1e6, f / 1000, s * 1000 / f }'
