#!/bin/bash
# Runs two peers locally: installs the packages, builds kiv-peer-host, and in a temporary
# folder starts stund, the connection-server double (a fresh CA, name 127.0.0.1), prosody
# (XMPP on a free loopback port, host "localhost") and two peers, "alice - home" and
# "bob - home", each sharing a small generated library (songs with tags and album art,
# photos with dates and positions). They log in to prosody; alice invites bob, bob accepts,
# and once each holds the other's catalogue it prints where to browse and play alice's
# library from bob's side. Every program's output goes to a log in the folder.
# Ctrl-C (or SIGTERM) stops every process it started and removes the folder.
#
#   tools/run-local.sh [--no-deps] [--build DIR] [--music DIR] [--photos DIR]
# --music and --photos give alice the user's own folders instead of the generated ones.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
deps=1
alice_music="" alice_photos=""
usage() { echo "usage: $0 [--no-deps] [--build DIR] [--music DIR] [--photos DIR]" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --no-deps) deps=0 ;;
    --build) [ $# -ge 2 ] || usage; build="$2"; shift ;;
    --music) [ $# -ge 2 ] || usage; alice_music="$2"; shift ;;
    --photos) [ $# -ge 2 ] || usage; alice_photos="$2"; shift ;;
    *) usage ;;
  esac
  shift
done

say() { echo "run-local: $*"; }

for folder in "$alice_music" "$alice_photos"; do
  if [ -n "$folder" ] && [ ! -d "$folder" ]; then
    say "$folder is not a folder" >&2; exit 2
  fi
done
# LUMIVAST_PEER_LIST_INTERVAL_S: the peers' list period (config.xml PeerListUpdateInterval).
list_interval=${LUMIVAST_PEER_LIST_INTERVAL_S:-10}
case "$list_interval" in
  ''|*[!0-9]*|0) say "LUMIVAST_PEER_LIST_INTERVAL_S takes a positive number of seconds" >&2; exit 2 ;;
esac
[ -z "$alice_music" ] || alice_music=$(cd "$alice_music" && pwd)
[ -z "$alice_photos" ] || alice_photos=$(cd "$alice_photos" && pwd)

if [ "$deps" = 1 ]; then
  say "checking the Debian packages it needs (tools/deps.txt)..."
  "$root/tools/install-deps.sh" || exit 1
fi
mkdir -p "$build" || exit 1
build=$(cd "$build" && pwd)  # the peers' folders link to its programs
build_log="$build/run-local-build.log"
if [ ! -f "$build/build.ninja" ]; then
  say "building the peer in $build; the first build takes several minutes (around ten on a" \
      "two-core machine)..."
  # clang, as CI builds and checks it (tools/install-deps.sh installs it); CC/CXX win.
  if command -v clang++ >/dev/null; then
    export CC=${CC:-clang} CXX=${CXX:-clang++}
  fi
  # tools/test.sh's normal build has these flags too: switching between the two rebuilds
  # nothing.
  cmake -S "$root" -B "$build" -G Ninja -DLUMIVAST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DLUMIVAST_BENCHMARKS=$([ "$(nproc)" -ge 4 ] && echo ON || echo OFF) > "$build_log" 2>&1 || {
    tail -n 30 "$build_log"; say "configuring failed; the whole output is in $build_log"; exit 1; }
else
  say "bringing the peer in $build up to date..."
fi
# A terminal sees ninja's one-line progress; anything else gets the log.
if [ -t 1 ]; then
  cmake --build "$build" -j "$(nproc)" --target LumivastPeer kiv-peer-host
else
  cmake --build "$build" -j "$(nproc)" --target LumivastPeer kiv-peer-host >> "$build_log" 2>&1
fi
status=$?
if [ "$status" != 0 ]; then
  [ -t 1 ] || tail -n 30 "$build_log"
  say "the build failed${build_log:+; see $build_log}"; exit 1
fi

work=$(mktemp -d /tmp/lumivast-local.XXXXXX)
pids=()
# Background work that writes into the folder: the library makers (shells, each with its
# tools as children) and the CA makers. Each list is emptied once its jobs were waited for
# (their ids may then name other processes).
makers=()
helpers=()
cleanup() {
  trap - INT TERM EXIT
  # Stopped first, and waited for, so that none reports the failure of a tool stopped here
  # or writes into the folder once it is removed.
  local job tools=()
  for job in "${makers[@]}" "${helpers[@]}"; do tools+=($(pgrep -P "$job")); done
  tools=("${makers[@]}" "${helpers[@]}" "${tools[@]}")  # the makers first: they report
  if ((${#tools[@]})); then
    kill -TERM "${tools[@]}" 2>/dev/null
    for job in "${tools[@]}"; do
      for _ in $(seq 50); do kill -0 "$job" 2>/dev/null || break; sleep 0.1; done
    done
  fi
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
  # A reader of our output (| tee) may have gone with the same Ctrl-C: the terminal still
  # hears it through standard error.
  local message="run-local: stopped every program it started and removed $work"
  echo "$message" 2>/dev/null
  if [ -t 2 ] && [ ! -t 1 ]; then echo "$message" >&2; fi
}
trap '' PIPE
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT

fail() {
  say "$*" >&2
  exit 1
}

. "$root/tools/services-common.sh"
# Each child in its own process group, so that stopping it stops its children too.
start() { setsid "$@" & pids+=("$!"); }

# Waits up to $1 tenths of a second for a line matching $3 in file $2; false on time-out.
wait_line() {
  local tenths=$1 file=$2 pattern=$3
  for _ in $(seq "$tenths"); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A library tool in a session of its own: a Ctrl-C reaches the script, which stops the tools
# itself (a tool stopped by the terminal had its maker report a failure that was none).
detached() { setsid -w "$@"; }

# A small library: tagged songs with a cover of their album, photos with a date and a place,
# made (the first time) while the servers start and awaited before the peers need them.
# Arguments: folder, then "artist|album|genre|year|title1,title2,..." per album. The songs
# are made side by side (each ffmpeg mostly waits on its own start).
make_music() {
  local folder=$1; shift
  mkdir -p "$folder"
  local n=0 album_number=0 spec artist album genre year titles title track jobs=()
  for spec in "$@"; do
    IFS='|' read -r artist album genre year titles <<< "$spec"
    album_number=$((album_number + 1))
    local cover="$folder/.cover-$album_number.jpg"
    detached convert -size 300x300 "plasma:" -seed "$album_number" "$cover" 2>/dev/null ||
      detached convert -size 300x300 xc:steelblue "$cover"
    track=0
    IFS=',' read -r -a title_list <<< "$titles"
    for title in "${title_list[@]}"; do
      track=$((track + 1)); n=$((n + 1))
      detached ffmpeg -loglevel error -f lavfi -i "sine=frequency=$((180 + 40 * n)):duration=3" -i "$cover" \
        -map 0:a -map 1:v -c:a libmp3lame -q:a 7 -c:v copy -id3v2_version 3 \
        -disposition:v attached_pic -metadata:s:v comment="Cover (front)" \
        -metadata title="$title" -metadata artist="$artist" -metadata album="$album" \
        -metadata genre="$genre" -metadata date="$year" -metadata track="$track/${#title_list[@]}" \
        "$folder/$(printf '%02d' "$n") $title.mp3" < /dev/null 2>/dev/null &
      jobs+=("$!")
    done
  done
  local made=0
  for job in "${jobs[@]}"; do
    wait "$job" || { say "could not make one of the songs in $folder (ffmpeg)" >&2; made=1; }
  done
  rm -f "$folder"/.cover-*.jpg
  return $made
}
# Arguments: folder, then "name|colour|date|latitude|longitude" per photo; one exiftool run
# writes every photo's date and place.
make_photos() {
  local folder=$1; shift
  mkdir -p "$folder"
  local spec name colour date lat lon args=()
  for spec in "$@"; do
    IFS='|' read -r name colour date lat lon <<< "$spec"
    detached convert -size 800x600 "gradient:$colour-white" "$folder/$name.jpg" 2>/dev/null || continue
    args+=(-DateTimeOriginal="$date" -CreateDate="$date"
      -GPSLatitude="${lat#-}" -GPSLatitudeRef="$([ "${lat#-}" = "$lat" ] && echo N || echo S)"
      -GPSLongitude="${lon#-}" -GPSLongitudeRef="$([ "${lon#-}" = "$lon" ] && echo E || echo W)"
      "$folder/$name.jpg" -execute)
  done
  [ ${#args[@]} = 0 ] || detached exiftool "${args[@]}" -common_args -q -overwrite_original > /dev/null 2>&1 || {
    say "could not write the photos' dates and places in $folder (exiftool)" >&2; return 1; }
}
# The sample library is made once per build folder (the same files each run) and copied in.
media="$build/run-local-media"
sample() {  # name, maker, the maker's arguments...
  local name=$1 maker=$2
  shift 2
  if [ ! -f "$media/$name.made" ]; then
    rm -rf "$media/$name" && mkdir -p "$media" || return 1
    "$maker" "$media/$name" "$@" || return 1
    touch "$media/$name.made"
  fi
  cp -r "$media/$name" "$work/$name"
}
if [ -f "$media/bob-photos.made" ]; then
  say "copying the peers' songs and photos in $work... (made once, in $media)"
else
  say "making the peers' songs and photos in $work... (kept in $media for the next runs)"
fi
if [ -z "$alice_music" ]; then
  alice_music="$work/alice-music"
  sample alice-music make_music \
    "Alice Quartet|First Light|Jazz|2019|Morning Tide,Blue Harbour,Late Lanterns" \
    "Northern Tones|Harbour Songs|Folk|2021|Salt Wind,Grey Gulls" &
  makers+=("$!")
fi
if [ -z "$alice_photos" ]; then
  alice_photos="$work/alice-photos"
  sample alice-photos make_photos "harbour|steelblue|2023:06:14 09:30:00|48.3904|-4.4861" \
    "market|orange|2023:06:15 11:05:00|48.8566|2.3522" "summit|green|2024:02:03 15:45:00|45.8326|6.8652" &
  makers+=("$!")
fi
bob_music="$work/bob-music"
bob_photos="$work/bob-photos"
sample bob-music make_music "Bob Trio|Evening Set|Blues|2020|Slow Train,Night Owl" &
makers+=("$!")
sample bob-photos make_photos "garden|purple|2022:08:01 18:20:00|51.5074|-0.1278" &
makers+=("$!")

stun1=$(free_port udp)
stun2=$(free_port udp)
start stund -v -h 127.0.0.1 -a 127.0.0.2 -p "$stun1" -o "$stun2" > "$work/stund.log" 2>&1

double="$root/tests/support/cs_double"
xmpp="$work/prosody"
# Both CAs side by side (key generation is most of their time).
python3 -B "$double" --make-certs "$work/certs" --cn 127.0.0.1 > /dev/null &
certs=$!
helpers+=("$certs")
python3 -B "$double" --make-certs "$xmpp/certs" --cn localhost > /dev/null &
xmpp_certs=$!
helpers+=("$xmpp_certs")
wait "$certs" || exit 1
wait "$xmpp_certs" || exit 1
helpers=()
start python3 -B -u "$double" --certs "$work/certs" --control "$work/control" > "$work/double.log" 2>&1
wait_line 100 "$work/double.log" '^READY' || {
  cat "$work/double.log" >&2; fail "the connection-server double did not start"; }
line=$(grep -m1 '^READY' "$work/double.log")
tcp=$(sed -n 's/.*tcp=\([0-9]*\).*/\1/p' <<< "$line")
udp=$(sed -n 's/.*udp=\([0-9]*\).*/\1/p' <<< "$line")

# prosody: host "localhost" with a certificate of its own CA, accounts for both peers.
xmpp_port=$(free_port tcp)
write_prosody_config "$xmpp" 127.0.0.1 "$xmpp_port" || exit 1
start prosody -F --config "$xmpp/prosody.cfg.lua" > "$work/prosody.log" 2>&1
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
for user in alice bob; do
  prosodyctl --config "$xmpp/prosody.cfg.lua" register "$user" localhost "$password" \
    >> "$work/prosody.log" 2>&1 || fail "prosodyctl could not register $user; see $work/prosody.log"
done
wait_listening 100 127.0.0.1 "$xmpp_port"

wait "${makers[@]}"
makers=()  # their ids may name other processes from now on

# The peers' folders: config.xml, both CAs in one file, the web application's files and
# the players' profiles.
for name in alice bob; do
  peer="$work/$name"
  mkdir -p "$peer"
  cat "$work/certs/LumivastMediaRootCA.pem" "$xmpp/certs/LumivastMediaRootCA.pem" \
    > "$peer/LumivastMediaRootCA.pem" || exit 1
  cat > "$peer/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ConfigXml><CommonConfig>
<StunServer><Name1>127.0.0.1</Name1><Name2>127.0.0.2</Name2><Port1>$stun1</Port1><Port2>$stun2</Port2></StunServer>
<ConnectionServer><Name>127.0.0.1</Name><UdpPort>$udp</UdpPort><TcpPort>$tcp</TcpPort></ConnectionServer>
<XmppServer><Name>localhost</Name><Port>$xmpp_port</Port><Domain>localhost</Domain></XmppServer>
</CommonConfig><ClientConfig><PeerListUpdateInterval>$list_interval</PeerListUpdateInterval></ClientConfig></ConfigXml>
XML
  ln -s "$build/Apps/kiv-peer-host" "$peer/kiv-peer-host"
  # Copies, as the server refuses a link out of its folders.
  for folder in Styles Images Scripts; do
    cp -r "$build/Apps/$folder" "$peer/" || exit 1
  done
  # The players' delivery profiles (album art, photo sizes, formats by device).
  cp "$build/Apps/MusicClients.xml" "$build/Apps/PhotoClients.xml" "$peer/" || exit 1
  # Commands go through a pipe this script keeps open, so the peer runs until stopped.
  mkfifo "$work/$name.in"
done
exec 3<> "$work/alice.in"
exec 4<> "$work/bob.in"

say "folder $work; double on 127.0.0.1:$tcp, stund on $stun1/$stun2, prosody on 127.0.0.1:$xmpp_port"
say "logs: $work/alice.log, $work/bob.log (the peers' lines), $work/alice/kiv-peer-host.log" \
    "and $work/bob/kiv-peer-host.log (their traces), $work/double.log, $work/prosody.log"
say "alice shares $alice_music and $alice_photos"
# LUMIVAST_XMPP_RETRY_MS: the wait before logging in again after the server went (tests).
account=(--account)
[ -z "${LUMIVAST_XMPP_RETRY_MS:-}" ] || account+=(--xmpp-retry-ms "$LUMIVAST_XMPP_RETRY_MS")
# LUMIVAST_UPNP_INTERFACES: the only interfaces SSDP uses, e.g. "lo" (tests in a namespace of
# their own); by default every up multicast interface but the loopback.
for interface in ${LUMIVAST_UPNP_INTERFACES:-}; do account+=(--upnp-interface "$interface"); done
# LUMIVAST_OFFLINE_GRACE_MS: how long a buddy's DAAP server outlives the buddy (15000 by
# default; tests shorten it).
[ -z "${LUMIVAST_OFFLINE_GRACE_MS:-}" ] || account+=(--offline-grace-ms "$LUMIVAST_OFFLINE_GRACE_MS")
# Tests shorten these too: LUMIVAST_PEER_MAINTENANCE_S, the client cache's pass (5 s; a
# connection alive within six passes keeps a buddy online after she left);
# LUMIVAST_REGISTRATION_WAIT_S, how long a library's registration waits before it is sent
# again with a new revision (60 s).
[ -z "${LUMIVAST_PEER_MAINTENANCE_S:-}" ] || account+=(--peer-maintenance-s "$LUMIVAST_PEER_MAINTENANCE_S")
[ -z "${LUMIVAST_REGISTRATION_WAIT_S:-}" ] || account+=(--registration-wait-s "$LUMIVAST_REGISTRATION_WAIT_S")
# LUMIVAST_ANNOUNCE=1: the DAAP shares are announced by DNS-SD (the preference "Bonjour
# Broadcast", which holds only with "UPnP Local Only"); "/daapservers" then lists none.
announce=0
if [ "${LUMIVAST_ANNOUNCE:-0}" = 1 ]; then
  announce=1
  account+=(--preference "UPnP Local Only=1" --preference "Bonjour Broadcast=1")
  # The announcement goes through the avahi daemon: without one running nothing is announced.
  if ! command -v avahi-daemon > /dev/null || ! avahi-daemon --check 2> /dev/null; then
    announce=nodaemon
    say "LUMIVAST_ANNOUNCE=1, but no avahi daemon runs, so the DAAP share cannot be announced: start it" \
        "(\"sudo systemctl start avahi-daemon\", or \"avahi-daemon -D\" as root) and run this again"
  fi
fi
# Not through start: a background command's own redirection is the only way past /dev/null.
# bob first: the first web application to bind port 8087 keeps it (the other takes a free
# port), and bob's is the one shown. alice starts once his answers.
setsid "$work/bob/kiv-peer-host" "${account[@]}" -n bob -l home -p "$password" -s "$bob_music" \
  -o "$bob_photos" < "$work/bob.in" > "$work/bob.log" 2>&1 &
pids+=("$!")
bob_pid=$!
for _ in $(seq 300); do
  web_port=$(sed -n 's/^HTTP Port=\([0-9]*\).*/\1/p' "$work/bob/LumivastMedia.ini" 2>/dev/null)
  [ -n "$web_port" ] && (exec 9<> "/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && break
  kill -0 "$bob_pid" 2>/dev/null || break
  sleep 0.1
done
setsid "$work/alice/kiv-peer-host" "${account[@]}" -n alice -l home -p "$password" -s "$alice_music" \
  -o "$alice_photos" < "$work/alice.in" > "$work/alice.log" 2>&1 &
pids+=("$!")
peers=("$!" "$bob_pid")

for name in alice bob; do
  wait_line 600 "$work/$name.log" '^logged in' || {
    tail -n 20 "$work/$name.log" >&2; fail "$name did not log in to prosody; see $work/$name.log"; }
done
say "alice and bob are logged in to prosody; alice invites bob (music and photos)"
echo "invite bob Music,Photo" >&3
wait_line 300 "$work/bob.log" '^invitation from alice' || fail "bob got no invitation from alice"
echo "accept alice" >&4
echo "groups alice Music,Photo" >&4
wait_line 300 "$work/alice.log" '^buddies:.* bob (buddy, online' || fail "alice and bob did not become buddies"
say "alice and bob are buddies"

# Counts of a catalogue's live files, and of a copy's files of the other peer.
shared_files() {
  sqlite3 -readonly "$work/$1/ServerDatabase.db" "select count(*), (select max(Revision) from
    REVISIONS) from XFILES not indexed where IsFolder = 0 and coalesce(RevisionDeleted, 0) = 0
    and (FileType between 1 and 99 or FileType between 101 and 199);" 2>/dev/null | tr '|' ' '
}
copied_files() {
  sqlite3 -readonly "$work/$1/ClientDatabase.db" "select count(X.Id), P.DatabaseRevision from
    PEERS P not indexed left join XFILES X not indexed on X.PeerId = P.Id and X.IsFolder = 0
    and coalesce(X.RevisionDeleted, 0) = 0 and (X.FileType between 1 and 99 or X.FileType
    between 101 and 199) where P.Name = '$2' and P.Location = 'home' group by P.Id;" \
    2>/dev/null | tr '|' ' '
}
# Waits until $1's copy of $2's catalogue is $2's whole catalogue, then says so.
holds() {
  local reader=$1 owner=$2 files revision copied copy_revision
  for _ in $(seq 900); do
    read -r files revision <<< "$(shared_files "$owner")"
    read -r copied copy_revision <<< "$(copied_files "$reader" "$owner")"
    if [ -n "${revision:-}" ] && [ "${revision:-0}" -gt 1 ] && [ "${copy_revision:-}" = "$revision" ] &&
       [ "${copied:-}" = "$files" ]; then
      say "$reader holds $owner's $files files"
      return 0
    fi
    sleep 0.2
  done
  fail "$reader's copy of $owner's catalogue is not complete after three minutes" \
       "(it holds ${copied:-0} of ${files:-?} files)"
}
holds bob alice
holds alice bob
# What each scan found and does not share, from the line its trace writes after a scan.
for name in alice bob; do
  trace="$work/$name/kiv-peer-host.log"
  wait_line 300 "$trace" 'Files not shared: ' || continue
  skipped=$(grep -m1 'Files not shared: ' "$trace" | sed -e 's/.*Files not shared: //' -e 's/ \[[^]]*\]$//')
  case "$skipped" in
    none*) say "$name shares every song and photo found in the shared folders" ;;
    *) say "$name does not share some files (see README.md, \"What it shares\"): $skipped; each is named on a line \"File not shared:\" of $trace" ;;
  esac
done

# The entry points on bob's side.
web_port=$(sed -n 's/^HTTP Port=\([0-9]*\).*/\1/p' "$work/bob/LumivastMedia.ini" 2>/dev/null)
say "browse alice's library in bob's web application: http://127.0.0.1:$web_port/Browse" \
    "(buddies, then alice, All Artists, an artist, a song)"
# Alice runs a share of her own library under the name bob's share of it has ("alice -
# home"), and DNS-SD numbers whichever registers second ("alice - home (2)"): the port in
# bob's trace tells his apart. Without announcements, bob's web application lists it.
daap=""
for _ in $(seq 150); do
  if [ "$announce" = 1 ]; then
    port=$(sed -n 's/.*HttpDaapServer <alice - home> created on port \([0-9]*\).*/\1/p' "$work/bob/kiv-peer-host.log" |
      tail -1)
    [ -z "$port" ] || daap="127.0.0.1:$port"
  else
    # One <servers> record per buddy; its attribute names are not declared, so no XML reader.
    daap=$(curl -s --max-time 5 "http://127.0.0.1:$web_port/daapservers" | tr -d '\0' |
      sed -n 's|.*<servers><name>alice - home</name><host>\([^<]*\)</host><port>\([0-9]*\)</port>.*|\1:\2|p')
  fi
  [ -n "$daap" ] && break
  sleep 0.2
done
if [ -n "$daap" ] && [ "$announce" = 1 ]; then
  # One browser, read until bob's announcement resolves (at most 30 s):
  # "=;lo;IPv4;alice\032-\032home;_daap._tcp;local;host;address;port;txt" (avahi-browse writes
  # a space as \032).
  announced=""
  exec {browse}< <(exec timeout 30 avahi-browse -rpk _daap._tcp 2>/dev/null)
  browser=$!
  while IFS=';' read -r -u "$browse" event _ family name _ _ _ address port _; do
    if [ "$event" = "=" ] && [ "$family" = IPv4 ] && [[ $name == 'alice\032-\032home'* ]] &&
       [ "$port" = "${daap##*:}" ]; then
      daap="$address:$port" announced_name=$name announced=1
      break
    fi
  done
  kill "$browser" 2>/dev/null
  exec {browse}<&-
  [ -n "$announced" ] || announce=unseen
fi
if [ -n "$daap" ] && [ "$announce" = 1 ]; then
  # avahi-browse writes every character outside letters and digits as a decimal escape (\032 a
  # space, \040 and \041 the brackets of the number a second share of one name is given).
  announced_name=$(perl -pe 's/\\(\d{3})/chr($1)/ge' <<<"$announced_name")
  say "alice's DAAP share on bob's side: $daap (announced by DNS-SD as \"$announced_name\", _daap._tcp)"
elif [ -n "$daap" ] && [ "$announce" = nodaemon ]; then
  say "alice's DAAP share on bob's side: $daap (not announced: no avahi daemon runs)"
elif [ -n "$daap" ] && [ "$announce" = unseen ]; then
  say "alice's DAAP share on bob's side: $daap (its DNS-SD announcement is not seen yet:" \
      "avahi-browse -r _daap._tcp shows it as \"alice - home\")"
elif [ -n "$daap" ]; then
  say "alice's DAAP share on bob's side: $daap (not announced on the network: the preference" \
      "\"Bonjour Broadcast\" turns the announcement on)"
else
  say "alice's DAAP share on bob's side is not up yet: http://127.0.0.1:$web_port/daapservers lists it"
fi
# The media server device for alice on bob's side: its port is in bob's copy of the peer
# list once it runs, its name in its description.
upnp_name=""
for _ in $(seq 150); do
  upnp_port=$(sqlite3 -readonly "$work/bob/ClientDatabase.db" "select UPnPPort from PEERS
    where Name = 'alice' and Location = 'home';" 2>/dev/null)
  if [ -n "$upnp_port" ] && [ "$upnp_port" != 0 ]; then
    upnp_name=$(curl -s --max-time 5 "http://127.0.0.1:$upnp_port/description.xml" |
      sed -n 's|.*<friendlyName>\([^<]*\)</friendlyName>.*|\1|p' | head -n 1)
  fi
  [ -n "$upnp_name" ] && break
  sleep 0.2
done
if [ -n "$upnp_name" ]; then
  say "alice's UPnP/DLNA media server on bob's side: \"$upnp_name\" (http://127.0.0.1:$upnp_port/description.xml)"
else
  say "alice's UPnP/DLNA media server on bob's side is not up yet (preference \"UPnP Enabled\")"
fi
say "everything keeps running; Ctrl-C stops all of it and removes $work" \
    "(\"echo quit > $work/alice.in\" stops alice alone: bob shows her going offline)"
# The servers may come and go (a peer logs in again once prosody is back). alice may be
# stopped alone; bob ending ends it all.
wait -n "${peers[@]}"
status=$?
if kill -0 "${peers[1]}" 2>/dev/null; then
  say "alice ended (status $status); bob keeps running"
  wait "${peers[1]}"
  status=$?
fi
say "bob ended (status $status); see $work/alice.log and $work/bob.log. Stopping the rest."
