#!/usr/bin/env bash
# A buddy's UPnP media server (UPnPBenchServer: a generated buddy in a real catalogue store)
# against minidlna and gerbera indexing the same library as files, under wrk in alternating
# rounds (ours, then each anchor, per request). Prints per round and request the rate, the
# 99th percentile and the load average; then per request the means, each ratio to an anchor
# and the goal beside it.
# Usage: HttpServer/Local/bench/upnp_bench.sh "SUITE..." [BUILD_DIR]; suites (the table below):
#   soap    Browse of 100 songs on a 100-song library (anchor minidlna)
#   device  Browse "0", IsAuthorized, the description and the content directory's SCPD
#           (minidlna)
#   music   All Music at offsets 0 and 49,900 (minidlna, gerbera)
#   photo   All Pictures at 0 and 9,900 and the first page of a folder with subfolders
#           (minidlna, gerbera)
#   groups  the first 100 of an artist, of an album, of the genres and of a title search
#           from the root (minidlna, gerbera; the artist and album with the most songs)
# Settings: ROUNDS (3), SECONDS_PER_ROUND (5), CONNECTIONS (8), ANCHORS (to leave one out),
# TREE (where the anchors' library and their indexes are kept between runs; default in
# BUILD_DIR), SERVER (another build of UPnPBenchServer, to compare two).
# Run as root it runs in a network namespace of its own (the anchors' SSDP stays there).
# wrk, minidlna and gerbera are Debian packages; a missing anchor is skipped with a note.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ $(id -u) == 0 && -z ${UPNP_BENCH_NETNS:-} ]] && command -v unshare >/dev/null; then
  # gerbera's UPnP library binds no loopback interface: a veth pair inside, without IPv6
  # (its bind fails while an address is tentative).
  exec unshare --net env UPNP_BENCH_NETNS=1 bash -c 'ip link set lo up &&
    sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 &&
    ip link add ubv0 type veth peer name ubv1 && ip addr add 10.88.0.1/24 dev ubv0 &&
    ip link set ubv1 up && ip link set ubv0 up && exec "$0" "$@"' "$0" "$@"
fi
bench=upnp_bench
bench_connections=8
source "$here/../../../HttpKit/bench/bench_common.sh"
suites=${1:?usage: upnp_bench.sh "soap|device|music|photo ..." [BUILD_DIR]}
build=$(cd "${2:-build}" && pwd)
tool() { /usr/bin/python3 "$here/upnp_bench.py" "$@"; }
bench_require wrk curl python3 sox lame convert exiftool
server_bin=${SERVER:-$build/HttpServer/Local/UPnPBenchServer}
[[ -x $server_bin ]] || { echo "$bench: build $server_bin first" >&2; exit 2; }

# Suites: library (tracks, photos) and anchors.
declare -A suite_tracks=([soap]=100 [device]=50000 [music]=50000 [photo]=50000 [groups]=50000)
declare -A suite_photos=([soap]=0 [device]=10000 [music]=10000 [photo]=10000 [groups]=10000)
declare -A suite_anchors=([soap]="minidlna" [device]="minidlna" [music]="minidlna gerbera"
                          [photo]="minidlna gerbera" [groups]="minidlna gerbera")
# The requests: suite, label, request (kind:object:StartingIndex:RequestedCount; objects
# as upnp_bench.py walks them), the p99 goal in ms ("-": none). Every ratio's goal is >= 1.
requests_table="
soap   browse-100          browse:all-music:0:100
device browse-root         browse:root:0:100             -
device is-authorized       authorized:registrar          -
device description         get:description               -
device scpd                get:scpd                      -
music  all-music-0         browse:all-music:0:100        -
music  all-music-49900     browse:all-music:49900:100    150
photo  all-pictures-0      browse:all-pictures:0:100     -
photo  all-pictures-9900   browse:all-pictures:9900:100  150
photo  folder-page-0       browse:folder:0:100           -
groups artist-0            browse:artist:0:100           -
groups album-0             browse:album:0:100            -
groups genres-0            browse:genres:0:100           -
groups search-0            search:music:0:100            -
"

tracks="" photos="" anchors=""
labels=() specs=()
declare -A goal_p99
for suite in $suites; do
  [[ -n ${suite_tracks[$suite]:-} ]] || { echo "$bench: no suite $suite" >&2; exit 2; }
  if [[ -n $tracks && ( $tracks != "${suite_tracks[$suite]}" || $photos != "${suite_photos[$suite]}" ) ]]; then
    echo "$bench: $suite needs another library; run it alone" >&2
    exit 2
  fi
  tracks=${suite_tracks[$suite]} photos=${suite_photos[$suite]}
  for anchor in ${suite_anchors[$suite]}; do [[ " $anchors " == *" $anchor "* ]] || anchors+=" $anchor"; done
  while read -r s label spec p99; do
    [[ $s == "$suite" ]] || continue
    labels+=("$label") specs+=("$spec")
    goal_p99[$label]=${p99:--}
  done <<< "$requests_table"
done
anchors=${ANCHORS:-$anchors}
tree=${TREE:-$build/upnp-bench-tree-$tracks-$photos}

declare -A anchor_pid
upnp_cleanup() {
  local pid
  for pid in "${anchor_pid[@]}"; do kill "$pid" 2>/dev/null || true; done
  bench_cleanup
}
trap upnp_cleanup EXIT

echo "$bench: building a buddy of $tracks tracks and $photos photos..."
bench_start_ours "$server_bin" "$work/db" "$tracks" "$photos" "$work/manifest.tsv"
bench_answer 36000
ours_port=$(head -1 "$work/port")
export FOLDER=${reply#FOLDER }
bench_answer
export FOLDERPATH=${reply#FOLDERPATH } TREE=$tree
echo "$bench: ours on port $ours_port; photo folder $FOLDERPATH"
declare -A base=([ours]="http://127.0.0.1:$ours_port") description=([ours]=/description.xml)

tool tree "$work/manifest.tsv" "$tree"
while IFS== read -r name value; do export "$name=$value"; done < <(tool pick "$work/manifest.tsv")
echo "$bench: artist \"$ARTIST\", album \"$ALBUM\", search word \"$WORD\""
songs=$(grep -c '^song' "$work/manifest.tsv" || true)
pictures=$(grep -c '^photo' "$work/manifest.tsv" || true)

# The anchors keep their indexes beside the tree: a later run starts from a whole one
# (marked "complete" once waited for).
start_minidlna() {
  local port rebuild=()
  port=$(bench_free_port)
  mkdir -p "$work/minidlna" "$tree.minidlna"
  [[ -f $tree.minidlna/complete ]] || rebuild=(-R)
  cat > "$work/minidlna/minidlna.conf" <<CONF
media_dir=A,$tree/music
media_dir=P,$tree/photos
db_dir=$tree.minidlna
log_dir=$work/minidlna
port=$port
listening_ip=127.0.0.1
friendly_name=minidlna bench
inotify=no
notify_interval=900
CONF
  "${server_pin[@]}" minidlnad -S "${rebuild[@]}" -f "$work/minidlna/minidlna.conf" -P "$work/minidlna/pid" > "$work/minidlna/out" 2>&1 &
  anchor_pid[minidlna]=$!
  base[minidlna]="http://127.0.0.1:$port" description[minidlna]=/rootDesc.xml
}

# gerbera 1.1.0 (Debian's) as installed, with its own first configuration: its import is
# complete when measured (All Audio holds every song, its database no longer grows). Each
# Browse of a container sorts all its children with their referenced rows ("ORDER BY
# (object_type=1) DESC, dc_title", which its parent_id index cannot give): 0.8 s for All
# Audio's 50,000; then for each item its container-art search (cover.jpg, folder.jpg ... by
# "lower(dc_title) LIKE") walks every folder of the container's songs: 0.2-1 s an item. Its
# configuration has no setting for either, so its 100-item pages are estimated, not measured
# (check's "too slow").
start_gerbera() {
  local port=$((49152 + RANDOM % 10000)) add=()  # its UPnP library takes no port below 49152
  mkdir -p "$work/gerbera" "$tree.gerbera"
  [[ -f $tree.gerbera/complete ]] || { rm -f "$tree.gerbera/gerbera.db"; add=(--add "$tree/music" --add "$tree/photos"); }
  "${server_pin[@]}" gerbera --home "$tree.gerbera" -e ubv0 --port "$port" "${add[@]}" > "$work/gerbera/out" 2>&1 &
  anchor_pid[gerbera]=$!
  base[gerbera]="http://10.88.0.1:$port" description[gerbera]=/description.xml
}

# Each anchor indexes the whole library (all at once) before it is measured.
for anchor in $anchors; do
  if [[ $anchor == gerbera && -z ${UPNP_BENCH_NETNS:-} ]]; then
    echo "$bench: gerbera needs the bench's own network namespace (run as root); skipped"
    anchors=${anchors/$anchor/}
    continue
  fi
  if ! command -v "${anchor/minidlna/minidlnad}" >/dev/null; then
    echo "$bench: $anchor is not installed; skipped (apt-get install $anchor)"
    anchors=${anchors/$anchor/}
    continue
  fi
  "start_$anchor"
done
for anchor in $anchors; do
  echo "$bench: $anchor indexing..."
  tool wait "${base[$anchor]}" "${description[$anchor]}" "$anchor" all-music "$songs" 2400 >/dev/null
  [[ $pictures == 0 ]] ||
    tool wait "${base[$anchor]}" "${description[$anchor]}" "$anchor" all-pictures "$pictures" 2400 >/dev/null
  touch "$tree.$anchor/complete"
  echo "$bench: $anchor has indexed the library"
done
servers=(ours $anchors)

# One wrk script (or URL) per request and server, each checked once.
declare -A url lua failed
for who in "${servers[@]}"; do
  tool resolve "${base[$who]}" "${description[$who]}" "$who" "${specs[@]}" > "$work/$who.requests"
  i=0
  while read -r spec path action body; do
    label=${labels[$i]}
    if [[ $path == - ]]; then
      echo "check $label $who: not found (its walk above says why)"
      [[ $who == ours ]] && { echo "$bench: ours has no $label" >&2; exit 1; }
      failed[$who.$label]="not found"
      i=$((i + 1))
      continue
    fi
    url[$who.$label]="${base[$who]}$path"
    lua[$who.$label]=""
    if [[ $action != - ]]; then
      lua[$who.$label]="$work/$who.$label.lua"
      tool lua "$action" "$body" "${lua[$who.$label]}"
    fi
    read -r status returned total estimate < <(tool check "${url[$who.$label]}" "$action" "$body")
    if [[ $status == slow ]]; then
      echo "check $label $who: too slow, 1 item in $returned s and 10 in $total s: about $estimate s for the page"
    else
      echo "check $label $who: HTTP $status, $returned returned of $total"
    fi
    if [[ $status != 200 || $returned == 0 ]]; then
      [[ $who == ours ]] && { echo "$bench: ours fails $label" >&2; exit 1; }
      # An anchor that fails a request (or takes over a minute) is left out of it.
      failed[$who.$label]="$status"
    fi
    i=$((i + 1))
  done < "$work/$who.requests"
done

declare -A server_pid=([ours]=$ours_pid)
for anchor in $anchors; do server_pid[$anchor]=${anchor_pid[$anchor]}; done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# wrk_run WHO LABEL: "<requests/s> <p99 ms> <server CPU ms a request>" (the CPU a request
# costs the server process, less dependent on the machine's load than the rate).
wrk_run() {
  local args=(-t2 -c"$connections" -d"${seconds}s" --latency) before after
  [[ -n ${lua[$1.$2]} ]] && args+=(-s "${lua[$1.$2]}")
  before=$(cpu_ticks "${server_pid[$1]}")
  "${load_pin[@]}" wrk "${args[@]}" "${url[$1.$2]}" > "$work/wrk.out"
  after=$(cpu_ticks "${server_pid[$1]}")
  # A server still working through requests wrk gave up on (minidlna's searches take
  # seconds each) would start the next measurement behind them: wait until it answers.
  curl -s -o /dev/null -m 600 "${base[$1]}${description[$1]}" || true
  awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {count = $1}
    /Requests\/sec/ {rate = $2}
    /^ +99%/ {v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
              p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v}
    END {printf "%s %.2f %.3f\n", rate, p99, (count > 0) ? ticks * 1000 / hz / count : 0}' "$work/wrk.out"
}

declare -A rate_sum p99_sum cpu_sum
for round in $(seq "$rounds"); do
  for label in "${labels[@]}"; do
    for who in "${servers[@]}"; do
      [[ -z ${failed[$who.$label]:-} ]] || continue
      read -r rate p99 cpu < <(wrk_run "$who" "$label")
      echo "round $round $label $who: $rate requests/s, p99 $p99 ms, CPU $cpu ms a request (load $(cut -d' ' -f1-3 /proc/loadavg))"
      cpu_sum[$who.$label]=$(awk -v a="${cpu_sum[$who.$label]:-0}" -v b="$cpu" 'BEGIN {print a + b}')
      rate_sum[$who.$label]=$(awk -v a="${rate_sum[$who.$label]:-0}" -v b="$rate" 'BEGIN {print a + b}')
      p99_sum[$who.$label]=$(awk -v a="${p99_sum[$who.$label]:-0}" -v b="$p99" 'BEGIN {print a + b}')
    done
  done
done

echo "means of $rounds rounds of ${seconds}s, $connections connections, $tracks tracks, $photos photos (load $(cut -d' ' -f1-3 /proc/loadavg)):"
for label in "${labels[@]}"; do
  line=$(awk -v r="${rate_sum[ours.$label]}" -v p="${p99_sum[ours.$label]}" -v n="$rounds" -v l="$label" \
    -v g="${goal_p99[$label]}" -v c="${cpu_sum[ours.$label]}" \
    'BEGIN {printf "%-18s ours %.0f requests/s, p99 %.2f ms, CPU %.3f ms a request", l, r / n, p / n, c / n
            if (g != "-") printf " (goal < %s ms: %s)", g, ((p / n) < (g + 0)) ? "met" : "MISSED"}')
  for who in $anchors; do
    if [[ -n ${failed[$who.$label]:-} ]]; then
      line+="; $who failed its check (${failed[$who.$label]})"
      continue
    fi
    line+=$(awk -v r="${rate_sum[$who.$label]}" -v p="${p99_sum[$who.$label]}" -v o="${rate_sum[ours.$label]}" \
      -v n="$rounds" -v w="$who" -v c="${cpu_sum[$who.$label]}" -v oc="${cpu_sum[ours.$label]}" \
      'BEGIN {printf "; %s %.0f requests/s, p99 %.2f ms, CPU %.3f ms a request; ratio %.2f (goal >= 1: %s), CPU ratio %.2f",
              w, r / n, p / n, c / n, o / r, (o >= r) ? "met" : "MISSED", (c > 0) ? oc / c : 0}')
  done
  echo "$line"
done
