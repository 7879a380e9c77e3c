#!/bin/bash
# Runs what two friends' peers need besides themselves, on a machine both reach: STUN (stund,
# on two addresses of this machine), the connection-server double (tests/support/cs_double,
# with a CA and a certificate for the address) and prosody (XMPP) with an account for each
# friend. It makes one folder per friend holding the program and every file it needs
# (config.xml naming these services, the CA file, the web application's files, the players'
# profiles, install-packages.sh naming the Debian packages the program needs), prints for
# each friend the folder to copy and the command to run, and keeps the services running
# until Ctrl-C (or SIGTERM), which stops them.
#
#   tools/run-services.sh [--name NAME] [--address IP] [--address2 IP] [--folder DIR] [--fresh]
#                         [--build DIR] [--no-deps] [--no-build] [FRIEND1 FRIEND2]
# NAME (default: hostname -f) is the name by which both friends' computers find this machine
# (DNS, or a line "<address> <name>" in their /etc/hosts): the XMPP server's certificate
# holds it.
# The friends are "alice" and "bob" unless named (account names: 2 to 32 of a-z, 0-9, ".").
# The addresses default to this machine's first two IPv4 addresses (hostname -I); STUN needs
# two. The folder (default ~/.local/state/lumivast-services, outside the clone) keeps the
# services' state: the CA and certificates, the ports, the accounts with their buddy lists,
# the passwords. Started again it reuses all of it, so the friends' copies stay valid and
# they stay buddies; --fresh starts over (new copies, new invitations). --no-build takes the
# programs as they are in the build folder.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build" folder="${XDG_STATE_HOME:-$HOME/.local/state}/lumivast-services" name="" address="" address2=""
deps=1 make=1 fresh=0
friends=()
usage() {
  echo "usage: $0 [--name NAME] [--address IP] [--address2 IP] [--folder DIR] [--fresh] [--build DIR] [--no-deps]" \
       "[--no-build] [FRIEND1 FRIEND2]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --name) [ $# -ge 2 ] || usage; name=$2; shift ;;
    --address) [ $# -ge 2 ] || usage; address=$2; shift ;;
    --address2) [ $# -ge 2 ] || usage; address2=$2; shift ;;
    --folder) [ $# -ge 2 ] || usage; folder=$2; shift ;;
    --fresh) fresh=1 ;;
    --build) [ $# -ge 2 ] || usage; build=$2; shift ;;
    --no-deps) deps=0 ;;
    --no-build) make=0 ;;
    -*) usage ;;
    *) friends+=("$1") ;;
  esac
  shift
done
say() { echo "run-services: $*"; }
fail() { say "$*" >&2; exit 1; }
state="$folder/services.state"
if [ "$fresh" = 0 ] && [ -f "$state" ]; then
  # The set-up of the last start: what was given now must be what it was made for.
  # shellcheck source=/dev/null
  . "$state" || fail "cannot read $state; start over with --fresh"
  given_friends=("${friends[@]}")
  for pair in "name:$name:$saved_name" "address:$address:$saved_address" "address2:$address2:$saved_address2" \
              "friends:${given_friends[*]}:${saved_friends[*]}"; do
    IFS=: read -r what now was <<< "$pair"
    [ -z "$now" ] || [ "$now" = "$was" ] ||
      fail "$folder was made for $what $was, not $now: leave it out to reuse it, or give --fresh to start over" \
           "(then each friend copies their folder again and they invite each other again)"
  done
  name=$saved_name address=$saved_address address2=$saved_address2 friends=("${saved_friends[@]}")
  reuse=1
else
  reuse=0
fi
[ ${#friends[@]} = 0 ] && friends=(alice bob)
[ ${#friends[@]} = 2 ] || usage
for friend in "${friends[@]}"; do
  [[ $friend =~ ^[a-z0-9.]{2,32}$ ]] || fail "$friend is no account name: 2 to 32 of a-z, 0-9 and \".\""
done
[ "${friends[0]}" != "${friends[1]}" ] || fail "the two friends need two account names"

# This machine's addresses, the first two unless given.
read -r -a own <<< "$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+(\.[0-9]+){3}$' | tr '\n' ' ')"
[ -n "$address" ] || address=${own[0]:-}
if [ -z "$address2" ]; then
  for candidate in "${own[@]}"; do
    [ "$candidate" != "$address" ] && { address2=$candidate; break; }
  done
fi
[ -n "$name" ] || name=$(hostname -f 2>/dev/null || hostname)
[[ $name =~ ^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$ ]] || fail "$name is no host name; give one with --name"
[ -n "$address" ] || fail "no IPv4 address found on this machine; give one with --address"
[ -n "$address2" ] && [ "$address2" != "$address" ] ||
  fail "STUN needs a second IPv4 address on this machine (it has ${own[*]:-none}): add one, e.g." \
       "\"sudo ip addr add <a free address of the network>/24 dev <its interface>\", and give it with --address2"

if [ "$deps" = 1 ]; then
  say "checking the Debian packages it needs (tools/deps.txt)..."
  "$root/tools/install-deps.sh" || exit 1
fi
if [ "$make" = 1 ]; then
  mkdir -p "$build" || exit 1
  if [ ! -f "$build/build.ninja" ]; then
    say "building the peer in $build (several minutes the first time)..."
    command -v clang++ >/dev/null && export CC=${CC:-clang} CXX=${CXX:-clang++}
    cmake -S "$root" -B "$build" -G Ninja -DLUMIVAST_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
      -DLUMIVAST_BENCHMARKS=OFF > "$build/run-services-build.log" 2>&1 ||
      { tail -n 30 "$build/run-services-build.log"; fail "configuring failed; see $build/run-services-build.log"; }
  fi
  cmake --build "$build" -j "$(nproc)" --target LumivastPeer >> "$build/run-services-build.log" 2>&1 ||
    { tail -n 30 "$build/run-services-build.log"; fail "the build failed; see $build/run-services-build.log"; }
fi
program="$build/Apps/LumivastPeer"
[ -x "$program" ] || fail "no program $program: build it first (or leave out --no-build)"

if [ "$reuse" = 0 ]; then
  rm -rf "$folder" && mkdir -p "$folder" || exit 1
fi
folder=$(cd "$folder" && pwd)
pids=()
cleanup() {
  trap - INT TERM EXIT
  local pid
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  echo "run-services: stopped the services; the friends' folders stay in $folder"
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap cleanup EXIT
# Each in its own process group, so that stopping it stops its children too.
start() { setsid "$@" & pids+=("$!"); }
# Waits up to $1 tenths of a second for a line matching $3 in file $2.
wait_line() {
  for _ in $(seq "$1"); do grep -q -- "$3" "$2" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
. "$root/tools/services-common.sh"

if [ "$reuse" = 0 ]; then
  stun1=$(free_port udp "$address") stun2=$(free_port udp "$address")
  tcp=$(free_port tcp "$address") udp=$(free_port udp "$address") xmpp_port=$(free_port tcp "$address")
else
  stun1=$saved_stun1 stun2=$saved_stun2 tcp=$saved_tcp udp=$saved_udp xmpp_port=$saved_xmpp_port
  say "reusing the set-up in $folder (its CA, ports, accounts and passwords; --fresh starts over)"
fi
start stund -v -h "$address" -a "$address2" -p "$stun1" -o "$stun2" > "$folder/stund.log" 2>&1

double="$root/tests/support/cs_double"
xmpp="$folder/prosody"
# The peers check the name they connect to: the connection server's certificate names the
# address, prosody's the machine's name. Both CAs go into each friend's CA file.
if [ "$reuse" = 0 ]; then
  python3 -B "$double" --make-certs "$folder/certs" --cn "$address" > /dev/null &
  certs=$!
  python3 -B "$double" --make-certs "$xmpp/certs" --cn "$name" > /dev/null || fail "could not make prosody's certificate"
  wait "$certs" || fail "could not make the connection server's certificate"
fi
start python3 -B -u "$double" --certs "$folder/certs" --address "$address" --tcp-port "$tcp" --udp-port "$udp" \
  --control "$folder/control" > "$folder/double.log" 2>&1
wait_line 100 "$folder/double.log" '^READY' || { cat "$folder/double.log" >&2; fail "the connection-server double did not start" \
  "(is its port $tcp or $udp taken? --fresh starts over with new ones)"; }

# prosody: the XMPP domain "localhost", reached at the address; its data (the accounts and
# their buddy lists) stays in the folder.
write_prosody_config "$xmpp" "$address" "$xmpp_port" || exit 1
start prosody -F --config "$xmpp/prosody.cfg.lua" >> "$folder/prosody.log" 2>&1
declare -A passwords
if [ "$reuse" = 0 ]; then
  for friend in "${friends[@]}"; do
    passwords[$friend]=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    prosodyctl --config "$xmpp/prosody.cfg.lua" register "$friend" localhost "${passwords[$friend]}" \
      >> "$folder/prosody.log" 2>&1 || fail "prosodyctl could not register $friend; see $folder/prosody.log"
  done
else
  for friend in "${friends[@]}"; do passwords[$friend]=${saved_passwords[$friend]}; done
fi
wait_listening 100 "$address" "$xmpp_port" ||
  fail "prosody does not answer (is its port $xmpp_port taken? --fresh starts over with new ones); see $folder/prosody.log"
if [ "$reuse" = 0 ]; then
  # Written once all runs: a start that failed half-way is not taken up again.
  {
    declare -p name address address2 stun1 stun2 tcp udp xmpp_port friends passwords |
      sed -e 's/^declare -[-aA]* \([a-z_0-9]*\)=/saved_\1=/' -e 's/^saved_passwords=/declare -A saved_passwords=/'
  } > "$state.new" && chmod 600 "$state.new" && mv "$state.new" "$state" || fail "cannot write $state"
fi

# LUMIVAST_PEER_LIST_INTERVAL_S: the peers' list period in seconds (tests shorten it).
list=""
[ -z "${LUMIVAST_PEER_LIST_INTERVAL_S:-}" ] ||
  list="<ClientConfig><PeerListUpdateInterval>$LUMIVAST_PEER_LIST_INTERVAL_S</PeerListUpdateInterval></ClientConfig>"
for friend in "${friends[@]}"; do
  peer="$folder/$friend"
  mkdir -p "$peer"
  cp "$program" "$peer/" || exit 1
  # Copies: the web server refuses a link out of its folders.
  cp -r "$build/Apps/Styles" "$build/Apps/Images" "$build/Apps/Scripts" \
    "$build/Apps/MusicClients.xml" "$build/Apps/PhotoClients.xml" "$peer/" || exit 1
  cat "$folder/certs/LumivastMediaRootCA.pem" "$xmpp/certs/LumivastMediaRootCA.pem" > "$peer/LumivastMediaRootCA.pem"
  write_install_packages "$program" "$peer/install-packages.sh" || fail "cannot name the packages the program needs"
  cat > "$peer/config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<ConfigXml><CommonConfig>
<StunServer><Name1>$address</Name1><Name2>$address2</Name2><Port1>$stun1</Port1><Port2>$stun2</Port2></StunServer>
<ConnectionServer><Name>$address</Name><UdpPort>$udp</UdpPort><TcpPort>$tcp</TcpPort></ConnectionServer>
<XmppServer><Name>$name</Name><Port>$xmpp_port</Port><Domain>localhost</Domain></XmppServer>
</CommonConfig>$list</ConfigXml>
XML
done

say "services on $address ($name): STUN on $stun1/$stun2 (and $address2), connection server on $tcp (TCP) and $udp (UDP)," \
    "XMPP on $xmpp_port; logs in $folder"
first=${friends[0]} second=${friends[1]}
for friend in "${friends[@]}"; do
  say "$friend: make sure your computer finds $name at $address (DNS, or the line \"$address $name\" in /etc/hosts)"
  say "$friend: copy the folder $folder/$friend to your computer, then run in that folder:"
  say "$friend:   ./LumivastPeer --account -n $friend -l home -p ${passwords[$friend]} -s ~/Music -o ~/Pictures"
done
say "then $first types \"invite $second Music,Photo\" and $second \"accept $first\" (and \"groups $first Music,Photo\" to" \
    "share photos too); each then browses the other's library at the web address the program prints"
say "the services keep running; Ctrl-C stops them"
wait -n "${pids[@]}"
say "a service ended (see $folder/*.log); stopping the others"
exit 1
