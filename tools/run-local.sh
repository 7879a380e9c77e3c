#!/bin/bash
# Runs two peers locally: installs the packages, builds LumivastPeer and kiv-peer-host, and
# in a temporary folder starts stund, the connection-server double (a fresh CA, name
# 127.0.0.1), the peer "alice - home" sharing a small music and photo folder and the peer
# "bob - home" taking alice's music and photos; it says what alice shares and when bob's
# copy of her catalogue is complete. Every program's output goes to a log in the folder.
# Ctrl-C (or SIGTERM) stops every process it started and removes the folder.
#
#   tools/run-local.sh [--no-deps] [--build DIR]
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
deps=1
while [ $# -gt 0 ]; do
  case "$1" in
    --no-deps) deps=0 ;;
    --build) build="$2"; shift ;;
    *) echo "usage: $0 [--no-deps] [--build DIR]" >&2; exit 2 ;;
  esac
  shift
done

say() { echo "run-local: $*"; }

if [ "$deps" = 1 ]; then
  say "checking the Debian packages it needs (tools/deps.txt)..."
  "$root/tools/install-deps.sh" || exit 1
fi
mkdir -p "$build" || exit 1
build=$(cd "$build" && pwd)  # the peers' folders link to its programs
build_log="$build/run-local-build.log"
if [ ! -f "$build/build.ninja" ]; then
  say "building LumivastPeer and kiv-peer-host in $build; the first build takes several" \
      "minutes (around ten on a two-core machine)..."
  cmake -S "$root" -B "$build" -G Ninja -DLUMIVAST_BENCHMARKS=OFF > "$build_log" 2>&1 || {
    tail -n 30 "$build_log"; say "configuring failed; the whole output is in $build_log"; exit 1; }
else
  say "bringing LumivastPeer and kiv-peer-host in $build up to date..."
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
cleanup() {
  trap - INT TERM EXIT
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

# A free port of the kind (tcp or udp) on the loopback address.
free_port() {
  python3 -c 'import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
# Each child in its own process group, so that stopping it stops its children too.
start() { setsid "$@" & pids+=("$!"); }

stun1=$(free_port udp)
stun2=$(free_port udp)
start stund -v -h 127.0.0.1 -a 127.0.0.2 -p "$stun1" -o "$stun2" > "$work/stund.log" 2>&1

double="$root/tests/support/cs_double"
python3 -B "$double" --make-certs "$work/certs" --cn 127.0.0.1 > /dev/null || exit 1
start python3 -B -u "$double" --certs "$work/certs" --control "$work/control" > "$work/double.log" 2>&1
tcp="" udp=""
for _ in $(seq 100); do
  line=$(grep -m1 '^READY' "$work/double.log" 2>/dev/null)
  if [ -n "$line" ]; then
    tcp=$(sed -n 's/.*tcp=\([0-9]*\).*/\1/p' <<< "$line")
    udp=$(sed -n 's/.*udp=\([0-9]*\).*/\1/p' <<< "$line")
    break
  fi
  sleep 0.1
done
if [ -z "$tcp" ]; then
  say "the connection-server double did not start:" >&2
  cat "$work/double.log" >&2
  exit 1
fi

peer="$work/peer"
mkdir -p "$peer" "$work/music" "$work/photos"
cp "$work/certs/LumivastMediaRootCA.pem" "$peer/" || exit 1
cat > "$peer/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ConfigXml><CommonConfig>
<StunServer><Name1>127.0.0.1</Name1><Name2>127.0.0.2</Name2><Port1>$stun1</Port1><Port2>$stun2</Port2></StunServer>
<ConnectionServer><Name>127.0.0.1</Name><UdpPort>$udp</UdpPort><TcpPort>$tcp</TcpPort></ConnectionServer>
</CommonConfig></ConfigXml>
XML
# Small folders to share: three tagged one-second songs and two photos.
for n in 1 2 3; do
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=$((220 * n)):duration=1" -q:a 9 \
    -metadata title="Tone $n" -metadata artist="Alice" -metadata album="Local run" \
    -metadata track="$n" "$work/music/tone-$n.mp3" 2>/dev/null || true
done
for colour in red blue; do
  convert -size 640x480 "gradient:$colour-white" "$work/photos/$colour.jpg" 2>/dev/null || true
done
ln -s "$build/Apps/LumivastPeer" "$peer/LumivastPeer"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

bob="$work/bob"
mkdir -p "$bob"
cp "$peer/config.xml" "$peer/LumivastMediaRootCA.pem" "$bob/" || exit 1
ln -s "$build/Apps/kiv-peer-host" "$bob/kiv-peer-host"
# The web application's files beside each program: copies, as the server refuses a link
# out of its folders.
for folder in Styles Images Scripts; do
  cp -r "$build/Apps/$folder" "$peer/" && cp -r "$build/Apps/$folder" "$bob/" || exit 1
done
# bob reads commands from a pipe this script keeps open, so it runs until stopped.
mkfifo "$work/bob.in"
exec 3<> "$work/bob.in"

say "folder $work; double on 127.0.0.1:$tcp, stund on $stun1/$stun2"
say "logs: $work/double.log (connection-server events), $peer/LumivastPeer.log (alice)," \
    "$work/bob.log (bob)"
say "starting alice (LumivastPeer \"alice - home\") sharing $work/music and $work/photos..."
start "$peer/LumivastPeer" -n alice -l home -p "$password" -s "$work/music" -o "$work/photos" \
  > "$work/alice.out" 2>&1
alice_pid=$!
# bob once alice is registered, so that his first peer list holds her.
for _ in $(seq 300); do
  grep -q 'kind=accept peer="alice - home"' "$work/double.log" && break
  kill -0 "$alice_pid" 2>/dev/null || break
  sleep 0.2
done
# Not through start: a background command's own redirection is the only way past /dev/null.
setsid "$bob/kiv-peer-host" --buddy alice Music,Photo -n bob -l home -p "$password" < "$work/bob.in" \
  > "$work/bob.log" 2>&1 &
pids+=("$!")
say "starting bob (\"bob - home\", alice's buddy for music and photos); Ctrl-C stops both"

# Counts of a catalogue's live songs and photos (the tables scanned, whatever their indexes).
shared_counts() {
  sqlite3 -readonly -separator ' ' "$peer/ServerDatabase.db" "select
    coalesce(sum(FileType between 1 and 99), 0), coalesce(sum(FileType between 101 and 199), 0),
    (select max(Revision) from REVISIONS) from XFILES not indexed
    where IsFolder = 0 and coalesce(RevisionDeleted, 0) = 0;" 2>/dev/null
}
copied_counts() {
  sqlite3 -readonly -separator ' ' "$bob/ClientDatabase.db" "select
    coalesce(sum(X.FileType between 1 and 99), 0), coalesce(sum(X.FileType between 101 and 199), 0),
    P.DatabaseRevision from PEERS P not indexed left join XFILES X not indexed on X.PeerId = P.Id
      and X.IsFolder = 0 and coalesce(X.RevisionDeleted, 0) = 0
    where P.Name = 'alice' and P.Location = 'home' group by P.Id;" 2>/dev/null
}
# What alice shares once her first scan is recorded, then bob's copy until it holds it all.
(
  told=""
  while sleep 1; do
    read -r songs photos theirs <<< "$(shared_counts)"
    [ -n "$theirs" ] && [ "$theirs" -gt 1 ] || continue
    if [ "$told" != "$theirs" ]; then
      say "alice shares $songs songs and $photos photos (catalogue revision $theirs)"
      told=$theirs
    fi
    read -r bob_songs bob_photos ours <<< "$(copied_counts)"
    if [ "$ours" = "$theirs" ]; then
      if [ "$bob_songs $bob_photos" = "$songs $photos" ]; then
        say "bob's copy of alice's catalogue is complete: $bob_songs songs and $bob_photos" \
            "photos (revision $ours)."
      else
        # LumivastPeer takes a buddy list only from the account layer, not built yet.
        say "bob's copy of alice's catalogue is up to date (revision $ours) and holds" \
            "$bob_songs songs and $bob_photos photos: without a buddy list alice shares only" \
            "with her own account."
      fi
      say "both keep running; Ctrl-C stops them."
      break
    fi
  done
) &
pids+=("$!")
wait "$alice_pid"
status=$?
say "LumivastPeer (alice) ended with status $status; its output: $work/alice.out"
