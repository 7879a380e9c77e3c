#!/usr/bin/env bash
# The local servers beside what a user would run instead, on a generated 50,000-track buddy:
# runs the benches of HttpServer/Local/bench one after another at low priority, keeps each one's
# output, and prints one table: our figure, the anchor's, the ratio and the goal of each
# work ("—" where there is no anchor). Each figure is the best of the bench's three
# alternating rounds where it has rounds. A bench that cannot run (a tool or program
# missing) leaves its rows saying why; the others still run.
# Usage: tools/local-servers-bench.sh [BUILD_DIR]
# Settings: BENCHES (which to run of "upnp browse dmap xml media idle slowloris"; default all),
#   LOGS (where each bench's output is kept; default BUILD_DIR/local-servers-bench),
#   REUSE=1 (a bench not run now is read from its log of an earlier run, marked "earlier").
# Each bench's own settings (ROUNDS, SECONDS_PER_ROUND, ...) pass through to it.
# Anchors and load tools are Debian packages: wrk and nginx-light (tools/deps.txt),
# minidlna and gerbera (tools/bench-deps.txt: LUMIVAST_DEPS_FILE=tools/bench-deps.txt
# tools/install-deps.sh).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd) || exit 2
logs=${LOGS:-$build/local-servers-bench}
mkdir -p "$logs"
benches=${BENCHES:-upnp browse dmap xml media idle slowloris}

# The benches: name, script (below the source tree), the settings it runs with ("," stands
# for a space inside a value).
bench_table="
upnp   HttpServer/Local/bench/upnp_browse_bench.sh  -
browse HttpServer/Local/bench/browse_bench.sh       -
dmap   HttpServer/Local/bench/dmap_bench.sh         PARTS=listing,holds
xml    HttpServer/Local/bench/xml_bench.sh          PARTS=status,holds
media  HttpServer/Local/bench/media_bench.sh        STALL_SECONDS=1
idle   HttpServer/Local/bench/idle_bench.sh         -
slowloris HttpServer/Local/bench/slowloris_bench.sh -
"

load() { cut -d' ' -f1-3 /proc/loadavg; }

while read -r name script settings; do
  [[ -n $name && " $benches " == *" $name "* ]] || continue
  vars=()
  [[ $settings == - ]] || for setting in $settings; do vars+=("${setting//,/ }"); done
  echo "local-servers-bench: $name started $(date +%T) (load $(load))" >&2
  env "${vars[@]}" nice -n 10 "$root/$script" "$build" > "$logs/$name.log" 2>&1
  echo $? > "$logs/$name.status"
  echo "local-servers-bench: $name ended $(date +%T) with $(cat "$logs/$name.status") (load $(load))" >&2
done <<< "$bench_table"

# source NAME: the bench's log when it has one to read (run now, or earlier with REUSE=1),
# else empty with $why saying why.
declare -A ran_now
for name in $benches; do ran_now[$name]=1; done
source_log() {
  local name=$1 log="$logs/$1.log"
  why="" note=""
  if [[ -z ${ran_now[$name]:-} ]]; then
    if [[ -z ${REUSE:-} || ! -f $log ]]; then
      why="not run (BENCHES)"
      return 1
    fi
    note=" (earlier)"
  fi
  if [[ ! -f $log ]]; then
    why="no output"
    return 1
  fi
  if [[ $(cat "$logs/$name.status" 2>/dev/null) != 0 ]]; then
    # The bench's own last words say why (a missing tool, a program to build).
    why="not measured: $(grep -v '^\s*$' "$log" | tail -1 | tr '|' '/')"
    return 1
  fi
  return 0
}

# row WORK OURS ANCHOR RATIO GOAL
row() { printf '| %s | %s | %s | %s | %s |\n' "$@"; }
missing() { row "$1" "$why" "—" "—" "$2"; }
best_max() { sort -g | tail -1; }
best_min() { sort -g | head -1; }

echo
echo "Local servers against their anchors, $(date -u '+%F %H:%M') UTC, $(nproc) cores, load $(load)"
echo
row "work" "ours" "anchor" "ratio" "goal"
row "---" "---" "---" "---" "---"

# UPnP: per round "round R LABEL WHO: RATE requests/s, p99 P ms, ...".
upnp_figures() {  # LABEL WHO: "<best rate> <best p99>", empty when absent
  local rate p99
  rate=$(awk -v l="$1" -v w="$2:" '$1 == "round" && $3 == l && $4 == w {print $5}' "$logs/upnp.log" | best_max)
  p99=$(awk -v l="$1" -v w="$2:" '$1 == "round" && $3 == l && $4 == w {print $8}' "$logs/upnp.log" | best_min)
  [[ -n $rate ]] && echo "$rate $p99"
}
for offset in 0 49900; do
  work="UPnP Browse All Music, 100 at $offset"
  goal="≥ 1× both in req/s"
  [[ $offset == 49900 ]] && goal+="; p99 < 150 ms"
  if ! source_log upnp; then missing "$work" "$goal"; continue; fi
  read -r ours_rate ours_p99 < <(upnp_figures "all-music-$offset" ours)
  if [[ -z ${ours_rate:-} ]]; then why="no figure in $logs/upnp.log"; missing "$work" "$goal"; continue; fi
  anchors="" ratios=""
  for who in minidlna gerbera; do
    if read -r rate p99 < <(upnp_figures "all-music-$offset" "$who"); then
      anchors+="$who $(printf '%.0f' "$rate") req/s, p99 $p99 ms; "
      ratios+="$(awk -v o="$ours_rate" -v a="$rate" 'BEGIN {printf "%.2f", o / a}')× $who; "
    else
      # Left out: its check of the request failed (or took over a minute), or it did not run.
      reason=$(awk -v l="all-music-$offset" -v w="$who:" '$1 == "check" && $2 == l && $3 == w {
                 if ($4 != "HTTP") {sub(/^[^:]*: /, ""); print $0 " (left out)"}
                 else {sub(/,$/, "", $5); print "its check answered HTTP " $5 " (left out)"}}' "$logs/upnp.log")
      [[ -n $reason ]] || reason=$(grep -m1 "^upnp_bench: $who .*skipped" "$logs/upnp.log" | sed 's/^upnp_bench: //')
      anchors+="$who: ${reason:-not measured}; "
    fi
  done
  row "$work$note" "$(printf '%.0f' "$ours_rate") req/s, p99 $ours_p99 ms" "${anchors%; }" "${ratios%; }" "$goal"
done

# Browse: "B1 All Songs ...: R requests/s and p99 P ms with C connections ...; alone M ms a
# page, floor F ms, ratio X".
work="Browse page of 50 songs at a random start (8 connections)"
goal="≥ 100 req/s, p99 < 100 ms"
if source_log browse && line=$(grep -m1 '^B1 All Songs' "$logs/browse.log"); then
  read -r rate p99 alone floor ratio < <(sed -E 's/.*: ([0-9.]+) requests\/s and p99 ([0-9.]+) ms.*alone ([0-9.]+) ms a page, floor ([0-9.]+) ms, ratio ([0-9.]+).*/\1 \2 \3 \4 \5/' <<< "$line")
  row "$work$note" "$rate req/s, p99 $p99 ms; alone $alone ms a page" "the bare catalogue query: $floor ms a page" \
    "$ratio (time)" "$goal"
else
  [[ -n $why ]] || why="no figure in $logs/browse.log"
  missing "$work" "$goal"
fi

# DAAP: "DAAP listing, 15 fields: S s best of N for B MB, peak resident growth G MB ..." and
# "DAAP delta A to B: M ms for N bytes, X songs added and Y removed".
work="DAAP full items listing, 15 meta fields"
goal="< 2 s, peak RSS growth < 100 MB; delta < 100 ms"
if source_log dmap && listing=$(grep -m1 '^DAAP listing' "$logs/dmap.log") &&
   delta=$(grep -m1 '^DAAP delta' "$logs/dmap.log"); then
  read -r seconds megabytes growth < <(sed -E 's/.*: ([0-9.]+) s best of [0-9]+ for ([0-9.]+) MB, peak resident growth (-?[0-9.]+) MB.*/\1 \2 \3/' <<< "$listing")
  read -r delta_ms changes < <(sed -E 's/.*: ([0-9.]+) ms for [0-9]+ bytes, ([0-9]+) songs added and ([0-9]+) removed.*/\1 \2+\3/' <<< "$delta")
  row "$work$note" "$seconds s for $megabytes MB, peak RSS +$growth MB; delta of $((changes)) changes $delta_ms ms" \
    "—" "—" "$goal"
else
  [[ -n $why ]] || why="no figure in $logs/dmap.log"
  missing "$work" "$goal"
fi

# /Status: per round "round R /Status xml,  MODE WHO: RATE requests/s".
status_rate() {  # MODE WHO
  awk -v m="$1" -v w="$2:" '$1 == "round" && $3 == "/Status" && $4 == "xml," && $5 == m && $6 == w {print $7}' \
    "$logs/xml.log" | best_max
}
work="/Status (XML)"
goal="≥ 0.8× keep-alive, ≥ 0.5× close"
if source_log xml && [[ -n $(status_rate keep ours) ]]; then
  ours="" anchor="" ratio=""
  for mode in keep close; do
    o=$(status_rate "$mode" ours) n=$(status_rate "$mode" nginx)
    label=$([[ $mode == keep ]] && echo keep-alive || echo close)
    ours+="$(printf '%.0f' "$o") req/s $label; "
    anchor+="nginx $(printf '%.0f' "$n") req/s $label; "
    ratio+="$(awk -v o="$o" -v n="$n" 'BEGIN {printf "%.2f", o / n}') $label; "
  done
  row "$work$note" "${ours%; }" "${anchor%; } (same bytes)" "${ratio%; }" "$goal"
else
  [[ -n $why ]] || why="no figure in $logs/xml.log"
  missing "$work" "$goal"
fi

# /Play: per round "round R single WHO: RATE MB/s, first byte F ms", and the floor line
# "bare SQLite reads of the segments (...) Q MB/s: ...".
play_rate() { awk -v w="$1:" '$1 == "round" && $3 == "single" && $4 == w {print $5}' "$logs/media.log" | best_max; }
work="One cached 100 MB song through /Play"
goal="≥ 0.8× the SQLite floor"
if source_log media && [[ -n $(play_rate ours) ]] &&
   sqlite=$(grep -m1 '^bare SQLite reads' "$logs/media.log" | sed -E 's/.*\) ([0-9.]+) MB\/s.*/\1/'); then
  o=$(play_rate ours) n=$(play_rate nginx)
  row "$work$note" "$o MB/s" "nginx $n MB/s; bare SQLite read of the segments $sqlite MB/s" \
    "$(awk -v o="$o" -v n="$n" -v q="$sqlite" 'BEGIN {printf "%.2f nginx; %.2f SQLite", o / n, o / q}')" "$goal"
else
  [[ -n $why ]] || why="no figure in $logs/media.log"
  missing "$work" "$goal"
fi

# Players: "32 players at 40 kB/s for S s: N stalled (no byte for G s); server CPU C % of a
# core on average, ...".
work="32 players at 320 kbit/s for 60 s"
goal="no gap > 1 s, server CPU < 10 % of a core"
if source_log media && line=$(grep -m1 '^32 players' "$logs/media.log"); then
  read -r stalled gap cpu < <(sed -E 's/.*: ([0-9]+) stalled \(no byte for ([0-9]+) s\); server CPU ([0-9.]+) %.*/\1 \2 \3/' <<< "$line")
  row "$work$note" "$stalled with a gap > $gap s; server CPU $cpu % of a core" "—" "—" "$goal"
else
  [[ -n $why ]] || why="no figure in $logs/media.log"
  missing "$work" "$goal"
fi

# Holds: per cycle "holds cycle N: A of H answered at revision R, largest Ls, median Ms
# (goal <= 5 s), threads T".
holds_figures() {  # LOG: "<held a cycle> <answered of all held> <largest s> <first threads> <last threads> <cycles>"
  awk '$1 == "holds" {
         n++; answered += $4; held += $6; each = $6
         l = $12; sub(/s,$/, "", l); if (l + 0 > largest) largest = l + 0
         t = $NF; if (n == 1) first = t; last = t }
       END {if (n) printf "%d %d/%d %.2f %d %d %d\n", each, answered, held, largest, first, last, n}' "$1"
}
work="Held /update (200) and /xml/getpeers (50), then a new revision"
goal="all released ≤ 5 s; no thread growth over 10 cycles"
ours=""
for pair in "dmap:held /update" "xml:held getpeers"; do
  name=${pair%%:*} label=${pair#*:}
  if source_log "$name" && read -r each answered largest first last cycles < <(holds_figures "$logs/$name.log"); then
    ours+="$each $label: $answered answered, largest $largest s, threads $first → $last over $cycles cycles$note; "
  else
    ours+="$label: ${why:-no figure in $logs/$name.log}; "
  fi
done
row "$work" "${ours%; }" "—" "—" "$goal"

# Idle: "idle: B buddies online, D DAAP servers, U UPnP devices and the app server: C % of a
# core over S s, T threads".
work="Idle: 30 buddies online (30 DAAP + 30 UPnP + app server)"
goal="< 2 % of a core, < 300 threads"
if source_log idle && line=$(grep -m1 '^idle:' "$logs/idle.log"); then
  line=${line#idle: }
  row "$work$note" "${line% (goals*}" "—" "—" "$goal"
else
  [[ -n $why ]] || why="no figure in $logs/idle.log"
  missing "$work" "$goal"
fi
# Slow clients: "slowloris NAME (S sockets, T s): A of N answered, p50 .., p99 P ms, ...;
# threads B, at most M during; RSS R kB, Q kB 10 s after (goals: ...)", then "keepalive: ...".
goal="all answered, p99 < 1 s; threads < 64 + requests under way; RSS back within 10 s"
for name in app daap upnp; do
  work="Slow and idle clients (1200) at the $name server"
  if source_log slowloris && line=$(grep -m1 "^slowloris $name " "$logs/slowloris.log"); then
    line=${line#*: }
    row "$work$note" "${line% (goals*}" "—" "—" "$goal"
  else
    [[ -n $why ]] || why="no figure in $logs/slowloris.log"
    missing "$work" "$goal"
  fi
done
work="Idle connections: 200 to the app server, 200 kept alive to a DAAP server"
if source_log slowloris && line=$(grep -m1 '^keepalive:' "$logs/slowloris.log"); then
  line=${line#*: threads }
  row "$work$note" "threads ${line% (goal*}" "—" "—" "no thread growth"
else
  [[ -n $why ]] || why="no figure in $logs/slowloris.log"
  missing "$work" "no thread growth"
fi
echo
echo "Each bench's whole output: $logs/<bench>.log"
