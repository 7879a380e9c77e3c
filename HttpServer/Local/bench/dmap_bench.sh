#!/usr/bin/env bash
# The buddy's DAAP share (the DMAP server base and its DAAP paths) on a generated
# 50,000-track buddy, in one run:
# - throughput: wrk on each path of PATHS (default "/login", a first "/update",
#   "/content-codes" (goal >= 0.5 x nginx) and "/server-info" (goal >= 0.3 x)), with
#   "Connection: close" and with keep-alive, against nginx (Debian nginx-light, 4 workers)
#   serving the same bytes, in alternating rounds; our rate as a share of nginx's;
# - listing: the full song listing with the 15 fields a DAAP client asks for (best of
#   LISTINGS (3); goal < 2 s), the growth of the server's peak resident size over them (goal
#   < 100 MB), then the delta listing (best of three; goal < 100 ms) from before the next
#   revisions until at least 100 songs changed (a revision closes at 256 changes);
# - holds: HOLDS (200) held "/update"s, then a revision bump (a real delta of the buddy):
#   largest and median delay until each held request is answered, and the server's thread
#   count after each of CYCLES (10) cycles;
# - clients: Debian's DAAP clients list the share (every song, the playlists and their
#   items) within CLIENT_SECONDS (600) each: libdmapsharing (HttpServer/Daap/tests/daap_client.py),
#   which then follows one change (the next delta, applied once its "/update" is held) and
#   plays a song put whole in the content cache (bytes compared, ffprobe decodes them), and
#   Net::DAAP::DMAP over HTTP::Tiny (HttpServer/Daap/tests/daap_perl_client.pl); before them curl
#   fetches that song as a player would.
# Usage: HttpServer/Local/bench/dmap_bench.sh [BUILD_DIR]; PARTS="throughput listing holds clients"
# picks parts.
# wrk, nginx-light, sox, lame, ffmpeg and sqlite3 are in tools/deps.txt.
set -euo pipefail
bench=dmap_bench
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
build=${1:-build}
holds=${HOLDS:-200}
cycles=${CYCLES:-10}
parts=${PARTS:-throughput listing holds clients}
listings=${LISTINGS:-3}
client_seconds=${CLIENT_SECONDS:-600}
read -r -a paths <<< "${PATHS:-/login /update?revision-number=1 /content-codes /server-info}"
bench_require wrk nginx curl python3 perl sox lame ffprobe sqlite3
bench_server_bin HttpServer/Local/DmapBenchServer

# Our server prints its port, then one line per command (the first: its revision). Deltas
# held back: one per hold cycle, then room for the listing's 100 changes and the clients'
# change.
bench_start_ours "$server_bin" "$work/db" "$tracks" $((cycles + 12)) daap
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

# The songs a delta document adds and the ids it removes: "<added> <removed>".
delta_counts() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
counts = {"mlcl": 0, "mudl": 0}
def walk(at, end, parent):
    while at + 8 <= end:
        code, size = data[at:at + 4].decode("latin-1"), struct.unpack(">I", data[at + 4:at + 8])[0]
        if parent in counts:
            counts[parent] += 1
        if code in ("adbs", "mlcl", "mudl"):
            walk(at + 8, at + 8 + size, code)
        at += 8 + size
walk(0, len(data), "")
print(counts["mlcl"], counts["mudl"])
PY
}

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
  changed=0 added=0 removed=0
  while [[ $changed -lt 100 ]]; do
    bench_ask bump
    [[ $(awk '{print $2}' <<< "$reply") == "$revision" ]] && break  # no delta left
    revision=$(awk '{print $2}' <<< "$reply")
    curl -sf -o "$work/delta" "$items&revision-number=$revision&delta=$previous"
    read -r added removed <<< "$(delta_counts "$work/delta")"
    changed=$((added + removed))
  done
  delta_taken=""
  for _ in 1 2 3; do
    read -r taken delta_bytes < <(curl -s -o /dev/null -w '%{time_total} %{size_download}\n' \
                                   "$items&revision-number=$revision&delta=$previous")
    delta_taken=$(awk -v a="${delta_taken:-$taken}" -v b="$taken" 'BEGIN {print (b < a) ? b : a}')
  done
  awk -v s="$best" -v b="$bytes" -v p="$peak" -v r="$rss_before" -v n="$listings" 'BEGIN {
    printf "DAAP listing, 15 fields: %.3f s best of %d for %.1f MB, peak resident growth %.1f MB (goals < 2 s, < 100 MB)\n",
           s, n, b / 1e6, (p - r) / 1024 }'
  awk -v s="$delta_taken" -v b="$delta_bytes" -v f="$previous" -v t="$revision" -v a="$added" -v r="$removed" 'BEGIN {
    printf "DAAP delta %d to %d: %.1f ms for %d bytes, %d songs added and %d removed (goal < 100 ms)\n",
           f, t, s * 1000, b, a, r }'
fi

if has_part holds; then
  # Level with the buddy: every request is held until the bump.
  hold_revision=$revision
  bench_hold_target() { echo "/update?session-id=1&revision-number=$hold_revision"; }
  bench_hold_cycles musr
fi

if has_part clients; then
  tests="$bench_dir/../../HttpServer/Daap/tests"
  # A song of the buddy becomes a real MP3, whole in the content cache.
  sox -q -n -r 44100 -c 2 "$work/tone.wav" synth 2 sine 440
  lame --quiet -b 128 "$work/tone.wav" "$work/tone.mp3"
  size=$(stat -c %s "$work/tone.mp3")
  # The first song the share lists (a song the catalogue holds may be left out for a
  # player's profile).
  curl -sf -o "$work/listed" "http://127.0.0.1:$port/databases/1/items?type=music&meta=dmap.itemid"
  song=$(python3 - "$work/listed" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
def first(at, end):
    while at + 8 <= end:
        code, size = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
        if code == b"miid":
            return struct.unpack(">I", data[at + 8:at + 12])[0]
        if code in (b"adbs", b"mlcl", b"mlit"):
            found = first(at + 8, at + 8 + size)
            if found is not None:
                return found
        at += 8 + size
    return None
print(first(0, len(data)) or "")
PY
)
  [[ -n $song ]] || { echo "$bench: the share lists no song" >&2; exit 1; }
  peer=$(sqlite3 "$work/db/ClientDatabase.db" "select PeerId from XFILES where RemoteId = $song;")
  sqlite3 "$work/db/ClientDatabase.db" "update XFILES set Size = $size where RemoteId = $song;"
  sqlite3 "$work/db/ClientContent.db" "insert into SEGMENTS (PeerId, RemoteId, DateAdded, DateUsed, \
    FileSize, Offset, Size, Data) values ($peer, $song, strftime('%s', 'now'), strftime('%s', 'now'), \
    $size, 0, $size, readfile('$work/tone.mp3'));"
  # The song as a player fetches it, at once (libdmapsharing first lists every song, which
  # takes it minutes on 50,000).
  read -r status fetched < <(curl -s -o "$work/fetched" -w '%{http_code} %{time_total}\n' \
                               "http://127.0.0.1:$port/databases/1/items/$song.mp3")
  fetch="curl: song $song answered HTTP $status in $fetched s"
  if [[ $status == 200 ]] && cmp -s "$work/fetched" "$work/tone.mp3" &&
     [[ $(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 \
            "$work/fetched") == mp3 ]]; then
    fetch+=", bytes equal, ffprobe decodes mp3"
  fi
  echo "$fetch"
  start=$(date +%s.%N)
  /usr/bin/python3 "$tests/daap_client.py" 127.0.0.1 "$port" "$client_seconds" --follow \
    --play "$song" "$work/played" > "$work/client" 2>/dev/null &
  client=$!
  # The change once the client's update is held.
  for _ in $(seq $((client_seconds * 20))); do
    grep -q '^following' "$work/client" && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.05
  done
  for _ in $(seq 600); do
    kill -0 "$client" 2>/dev/null || break
    bench_ask state
    [[ $(awk '{print $4}' <<< "$reply") -ge 1 ]] && break
    sleep 0.05
  done
  bench_ask bump
  status=0
  wait "$client" || status=$?
  played="not played"
  if cmp -s "$work/played" "$work/tone.mp3" &&
     [[ $(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 \
            "$work/played") == mp3 ]]; then
    played="song $song played: bytes equal, ffprobe decodes mp3"
  fi
  echo "libdmapsharing ($status): $(grep -v '^added\|^removed' "$work/client" | tr '\n' ' ')($played;" \
    "whole run $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.1f", e - s}') s)"
  if output=$(timeout "$client_seconds" perl "$tests/daap_perl_client.pl" 127.0.0.1 "$port" 2>&1); then
    echo "Net::DAAP::DMAP: $output"
  else
    echo "Net::DAAP::DMAP: failed ($?): $output"
  fi
fi
