#!/usr/bin/env bash
# The media senders in one run:
# - single stream: a cached 100 MB song (128 KiB segments) read by curl from "/Play",
#   beside nginx serving the same bytes from a file and the content cache's own serving
#   rate and bare SQLite reads of the same segments, also by row id (ContentCacheServeBench;
#   the cache serves a chunk a pass with no pause between segments, so nothing caps it below
#   its own rate): MB/s, first byte and the ratios (goals: >= 0.8 x the cache's own rate and
#   >= 0.8 x the SQLite floor);
# - 32 players: cached songs at 320 kbit/s read at 40 kB/s for PLAYER_SECONDS (60) s by
#   paced_players.py (curl's --limit-rate reads in bursts and then sleeps, which its own
#   --speed-limit takes for a stall), each failing on a stall (no byte for STALL_SECONDS (3)
#   s while behind its pace); the server's sockets keep 64 KiB send buffers (SEND_BUFFER),
#   else the kernel takes each whole song at once and nothing waits on the players; the
#   server's CPU every second (goals: no stall, under 10 % of a core, the last 10 s within
#   1.5x of the first).
# Usage: HttpServer/Local/bench/media_bench.sh [BUILD_DIR]; PARTS="single players" picks parts;
# BASELINE_BIN=<an earlier MediaSendersBenchServer> adds its single-stream rounds ("before").
set -euo pipefail
build=${1:-build}
player_seconds=${PLAYER_SECONDS:-60}
stall_seconds=${STALL_SECONDS:-3}
parts=${PARTS:-single players}
bench=media_bench
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
bench_require nginx curl
server_bin="$build/HttpServer/Local/MediaSendersBenchServer"
serve_bench="$build/Core/Client/ContentCacheServeBench"
[[ -x $server_bin && -x $serve_bench ]] || { echo "media_bench: build $server_bin and $serve_bench first" >&2; exit 2; }

bench_start_nginx "$work"
bench_start_ours "$server_bin" "$work/big.bin" "${SEND_BUFFER:-65536}"
has_part() { [[ " $parts " == *" $1 "* ]]; }

if has_part single; then
  declare -A speed=([ours]=0 [nginx]=0 [before]=0) first=([ours]=0 [nginx]=0 [before]=0)
  declare -A url=([ours]="http://127.0.0.1:$ours_port/Play/1" [nginx]="http://127.0.0.1:$nginx_port/big.bin")
  whos=(ours nginx)
  bench_start_baseline 1 "$work/big-before.bin" "${SEND_BUFFER:-65536}"
  if [[ -n $baseline_port ]]; then
    url[before]="http://127.0.0.1:$baseline_port/Play/1"
    whos=(before ours nginx)
  fi
  for round in $(seq "$rounds"); do
    # Each round starts with the next server.
    shift_by=$(( (round - 1) % ${#whos[@]} ))
    for who in "${whos[@]:$shift_by}" "${whos[@]:0:$shift_by}"; do
      read -r rate start got < <(curl -s -o /dev/null -w '%{speed_download} %{time_starttransfer} %{size_download}\n' \
                                   "${url[$who]}")
      if [[ $got != 100000000 ]]; then
        echo "media_bench: $who sent $got bytes instead of 100000000" >&2
        exit 1
      fi
      echo "round $round single $who: $(awk -v r="$rate" -v s="$start" 'BEGIN {printf "%.0f MB/s, first byte %.1f ms", r / 1e6, s * 1000}')"
      speed[$who]=$(awk -v a="${speed[$who]}" -v b="$rate" 'BEGIN {print a + b}')
      first[$who]=$(awk -v a="${first[$who]}" -v b="$start" 'BEGIN {print a + b}')
    done
  done
  read -r cache_rate sqlite_rate by_id_rate < <("$serve_bench" | awk '/serving 50 MiB/ {
    for (i = 1; i < NF; ++i) { if ($i == "cache") c = $(i + 1); if ($i == "reads") q = $(i + 1) } }
    /by row id/ { for (i = 1; i < NF; ++i) if ($i == "once)") b = $(i + 1) }
    END { print c, q, b }')
  if [[ -n $baseline_port ]]; then
    awk -v b="${speed[before]}" -v fb="${first[before]}" -v n="${speed[nginx]}" -v r="$rounds" \
        -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
      printf "single stream before: %.0f MB/s (first byte %.1f ms), ratio to nginx %.2f, load %s\n",
             b / r / 1e6, fb / r * 1000, b / n, load }'
  fi
  awk -v o="${speed[ours]}" -v n="${speed[nginx]}" -v fo="${first[ours]}" -v fn="${first[nginx]}" \
      -v c="$cache_rate" -v q="$sqlite_rate" -v b="${by_id_rate:-0}" -v r="$rounds" 'BEGIN {
    ours = o / r / 1e6; nginx = n / r / 1e6;
    miss = "  (misses the goal)";
    printf "single stream of 100 MB: ours %.0f MB/s (first byte %.1f ms), nginx %.0f MB/s (first byte %.1f ms), ratio to nginx %.2f\n",
           ours, fo / r * 1000, nginx, fn / r * 1000, ours / nginx;
    printf "content cache serving (ContentCacheServeBench) %.0f MB/s: ours / it = %.2f (goal >= 0.8)%s\n",
           c, ours / c, ours / c < 0.8 ? miss : "";
    printf "bare SQLite reads of the segments (ContentCacheServeBench) %.0f MB/s: ours / SQLite = %.2f (goal >= 0.8)%s\n",
           q, ours / q, ours / q < 0.8 ? miss : "";
    if (b > 0) printf "tighter floor: bare SQLite reads by row id, rows listed once (ContentCacheServeBench) %.0f MB/s: ours / it = %.2f\n",
                      b, ours / b }'
fi

has_part players || exit 0
# Server CPU each second from /proc (in % of a core).
sample_cpu() {
  local ticks previous now
  ticks=$(getconf CLK_TCK)
  previous=$(awk '{print $14 + $15}' "/proc/$ours_pid/stat")
  for _ in $(seq "$player_seconds"); do
    sleep 1
    now=$(awk '{print $14 + $15}' "/proc/$ours_pid/stat")
    awk -v a="$previous" -v b="$now" -v t="$ticks" 'BEGIN {printf "%.2f\n", 100 * (b - a) / t}'
    previous=$now
  done
}
sample_cpu > "$work/cpu.log" &
sampler=$!
paths=()
for id in $(seq 2 33); do paths+=("/Play/$id"); done
python3 "$(dirname "$0")/paced_players.py" 127.0.0.1 "$ours_port" "$player_seconds" 40000 "$stall_seconds" "${paths[@]}" \
  > "$work/players.log"
wait "$sampler"
stalls=$(awk '/^stalls/ {print $2}' "$work/players.log")
grep '^pace' "$work/players.log"
[[ -z ${VERBOSE:-} ]] || cat "$work/players.log"
awk -v s="$stalls" -v n="$player_seconds" -v g="$stall_seconds" '
  { cpu[++count] = $1 }
  END {
    for (i = 1; i <= count; ++i) total += cpu[i];
    for (i = 1; i <= 10 && i <= count; ++i) first += cpu[i];
    for (i = count - 9; i <= count; ++i) if (i > 0) last += cpu[i];
    # mawk reads a ">" in the arguments of printf as a redirection, even in parentheses.
    ratio = 0; if (first > 0) ratio = last / first
    miss = "  (misses the goal)"; stalled = ""; busy = ""; grew = "";
    if (s > 0) stalled = miss; if (total / count >= 10) busy = miss; if (ratio > 1.5) grew = miss;
    printf "32 players at 40 kB/s for %d s: %d stalled (no byte for %d s; goal: none)%s\n", n, s, g, stalled;
    printf "server CPU %.1f %% of a core on average (goal: under 10 %%)%s\n", total / count, busy;
    printf "server CPU first 10 s %.1f %%, last 10 s %.1f %%: ratio %.2f (goal: at most 1.5)%s\n", first / 10, last / 10,
           ratio, grew }' "$work/cpu.log"
