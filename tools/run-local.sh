#!/bin/bash
# Runs two peers locally: installs the packages, builds LumivastPeer and kiv-peer-host, and
# in a temporary folder starts stund, the connection-server double (a fresh CA, name
# 127.0.0.1), the peer "alice - home" sharing a small music folder and the peer "bob - home"
# taking alice's music and photos; it prints when bob's copy of alice's catalogue reaches
# alice's revision. Ctrl-C (or SIGTERM) stops every process it started and removes the
# folder.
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

if [ "$deps" = 1 ]; then
  "$root/tools/install-deps.sh" || exit 1
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DLUMIVAST_BENCHMARKS=OFF || exit 1
fi
cmake --build "$build" -j4 --target LumivastPeer kiv-peer-host || exit 1
build=$(cd "$build" && pwd)  # the peers' folders link to its programs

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
  echo "run-local: stopped, $work removed"
}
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
  echo "run-local: the connection-server double did not start" >&2
  cat "$work/double.log" >&2
  exit 1
fi

peer="$work/peer"
mkdir -p "$peer" "$work/music"
cp "$work/certs/LumivastMediaRootCA.pem" "$peer/" || exit 1
cat > "$peer/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ConfigXml><CommonConfig>
<StunServer><Name1>127.0.0.1</Name1><Name2>127.0.0.2</Name2><Port1>$stun1</Port1><Port2>$stun2</Port2></StunServer>
<ConnectionServer><Name>127.0.0.1</Name><UdpPort>$udp</UdpPort><TcpPort>$tcp</TcpPort></ConnectionServer>
</CommonConfig></ConfigXml>
XML
# A small music folder: one second of silence as MP3 when ffmpeg is there.
ffmpeg -loglevel error -f lavfi -i anullsrc=r=44100:cl=mono -t 1 -q:a 9 "$work/music/silence.mp3" 2>/dev/null || true
ln -s "$build/Apps/LumivastPeer" "$peer/LumivastPeer"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

bob="$work/bob"
mkdir -p "$bob"
cp "$peer/config.xml" "$peer/LumivastMediaRootCA.pem" "$bob/" || exit 1
ln -s "$build/Apps/kiv-peer-host" "$bob/kiv-peer-host"
# bob reads commands from a pipe this script keeps open, so it runs until stopped.
mkfifo "$work/bob.in"
exec 3<> "$work/bob.in"

echo "run-local: folder $work; double on 127.0.0.1:$tcp, stund on $stun1/$stun2; Ctrl-C stops"
start "$peer/LumivastPeer" -n alice -l home -p "$password" -s "$work/music"
alice_pid=$!
# bob once alice is registered, so that his first peer list holds her.
for _ in $(seq 300); do
  grep -q 'kind=accept peer="alice - home"' "$work/double.log" && break
  sleep 0.2
done
# Not through start: a background command's own redirection is the only way past /dev/null.
setsid "$bob/kiv-peer-host" --buddy alice Music,Photo -n bob -l home -p "$password" < "$work/bob.in" \
  > "$work/bob.log" 2>&1 &
pids+=("$!")
tail -n +1 -f "$work/double.log" &
pids+=("$!")
# bob's copy against alice's catalogue, until it reaches her revision.
(
  while sleep 1; do
    theirs=$(sqlite3 -readonly "$peer/ServerDatabase.db" "select max(Revision) from REVISIONS;" 2>/dev/null)
    ours=$(sqlite3 -readonly "$bob/ClientDatabase.db" \
      "select DatabaseRevision from PEERS where Name = 'alice' and Location = 'home';" 2>/dev/null)
    if [ -n "$theirs" ] && [ "$theirs" -gt 1 ] && [ "$ours" = "$theirs" ]; then
      echo "run-local: bob's copy reached alice's revision $theirs"
      break
    fi
  done
) &
pids+=("$!")
wait "$alice_pid"
echo "run-local: LumivastPeer ended with $?"
