#!/usr/bin/env bash
# Builds or removes a small NAT network out of network namespaces (needs root):
#
#   tools/netns-nat.sh up PREFIX [masquerade|random]
#   tools/netns-nat.sh down PREFIX
#
#   PREFIX-priv  eth0 10.0.0.2/24 (02:00:00:ab:cd:02), default route through the router
#   PREFIX-rtr   lan0 10.0.0.1/24 (02:00:00:ab:cd:01) and wan0 203.0.113.1/24; forwards and
#                NATs what leaves wan0 with nftables "masquerade" (keeps ports) or
#                "masquerade random" (a random port for every new destination); from wan0
#                it lets in only replies
#   PREFIX-pub   eth0 203.0.113.10/24 and 203.0.113.11/24, the two addresses a STUN server
#                needs
#
#   tools/netns-nat.sh up-two PREFIX [masquerade|random|range]
#
# Two private hosts, each behind its own NAT router, the routers' wan0 the two ends of one
# veth (the public segment):
#   PREFIX-a   eth0 10.0.1.2/24, default route through PREFIX-ra
#   PREFIX-ra  lan0 10.0.1.1/24, wan0 203.0.113.1/24
#   PREFIX-b   eth0 10.0.2.2/24, default route through PREFIX-rb
#   PREFIX-rb  lan0 10.0.2.1/24, wan0 203.0.113.2/24
# Each router forwards and NATs what leaves wan0 and lets in from wan0 only replies (also
# to itself):
#   masquerade  both "masquerade" (keeps the source port when it can)
#   random      both "masquerade random" (a new port for every new destination)
#   range       PREFIX-ra "masquerade", PREFIX-rb "snat to 203.0.113.2:40000-40049"
#
#   tools/netns-nat.sh up-public PREFIX [masquerade|random|range]
#
# The same two NATs with a public host between them: the routers' wan0 are veths to
# PREFIX-net, bridged there (br0) with its own 203.0.113.10/24 and 203.0.113.11/24, where a
# connection server and a STUN server listen. Neither private network is routed anywhere.
#
# Interfaces are created inside their namespaces, so several topologies (other prefixes)
# can stand side by side. "down" removes every namespace of the prefix and never fails.
set -euo pipefail

usage() {
  echo "usage: $0 up PREFIX [masquerade|random] | up-two|up-public PREFIX [masquerade|random|range] | down PREFIX" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
action=$1
prefix=$2
[[ $prefix =~ ^[A-Za-z0-9_-]{1,40}$ ]] || usage
priv=$prefix-priv
rtr=$prefix-rtr
pub=$prefix-pub
two=("$prefix-a" "$prefix-ra" "$prefix-b" "$prefix-rb")
net=$prefix-net

down() {
  local ns
  for ns in "$priv" "$rtr" "$pub" "${two[@]}" "$net"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

# A command inside a namespace; ip commands take "ip -n" instead (no mount namespace to set
# up: a whole topology in a few seconds less on a loaded machine).
in_ns() {  # namespace, command...
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

links_up() {  # namespaces...
  local ns
  for ns in "$@"; do
    ip -n "$ns" link set lo up
    # One ip for the links each namespace may have (-force: an absent one is skipped).
    printf 'link set %s up\n' eth0 lan0 wan0 | ip -n "$ns" -force -batch - 2>/dev/null || true
  done
}

up() {
  local mode=$1 masq
  case $mode in
    masquerade) masq="masquerade" ;;
    random) masq="masquerade random" ;;
    *) usage ;;
  esac
  down
  trap down ERR
  ip netns add "$priv"
  ip netns add "$rtr"
  ip netns add "$pub"
  ip link add lan0 netns "$rtr" address 02:00:00:ab:cd:01 type veth \
    peer eth0 netns "$priv" address 02:00:00:ab:cd:02
  ip link add wan0 netns "$rtr" address 02:00:00:00:01:01 type veth \
    peer eth0 netns "$pub" address 02:00:00:00:01:10

  ip -n "$priv" addr add 10.0.0.2/24 dev eth0
  ip -n "$rtr" addr add 10.0.0.1/24 dev lan0
  ip -n "$rtr" addr add 203.0.113.1/24 dev wan0
  ip -n "$pub" addr add 203.0.113.10/24 dev eth0
  ip -n "$pub" addr add 203.0.113.11/24 dev eth0
  links_up "$priv" "$rtr" "$pub"
  ip -n "$priv" route add default via 10.0.0.1
  in_ns "$rtr" sh -c 'sysctl -qw net.ipv4.ip_forward=1 && nft -f -' <<EOF
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" $masq
  }
}
table ip filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
}
EOF
  trap - ERR
}

router() {  # namespace, NAT rules (each line one rule for what leaves wan0)
  in_ns "$1" sh -c 'sysctl -qw net.ipv4.ip_forward=1 && nft -f -' <<NFT
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
$(sed 's/^/    oifname "wan0" /' <<<"$2")
  }
}
table ip filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
  }
  # Dropped before its connection entry is confirmed: a peer's first packet, arriving
  # before our host has sent to it, must not take the mapping our host's packets need.
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan0" ct state new drop
  }
}
NFT
}

up_two() {  # mode, "public" for a public host between the routers
  local natA natB
  case $1 in
    masquerade) natA="masquerade" natB="masquerade" ;;
    random) natA="masquerade random" natB="masquerade random" ;;
    range) natA="masquerade"
      natB=$'meta l4proto { tcp, udp } snat to 203.0.113.2:40000-40049\nsnat to 203.0.113.2' ;;
    *) usage ;;
  esac
  down
  trap down ERR
  local ns
  for ns in "${two[@]}"; do
    ip netns add "$ns"
  done
  ip link add lan0 netns "$prefix-ra" type veth peer eth0 netns "$prefix-a"
  ip link add lan0 netns "$prefix-rb" type veth peer eth0 netns "$prefix-b"
  if [[ ${2:-} == public ]]; then
    ip netns add "$net"
    ip -n "$net" link add br0 type bridge
    ip link add wan0 netns "$prefix-ra" type veth peer pa netns "$net"
    ip link add wan0 netns "$prefix-rb" type veth peer pb netns "$net"
    ip -n "$net" addr add 203.0.113.10/24 dev br0
    ip -n "$net" addr add 203.0.113.11/24 dev br0
    ip -n "$net" -batch - <<EOF
link set lo up
link set br0 up
link set pa up
link set pb up
link set pa master br0
link set pb master br0
EOF
  else
    ip link add wan0 netns "$prefix-ra" type veth peer wan0 netns "$prefix-rb"
  fi
  ip -n "$prefix-a" addr add 10.0.1.2/24 dev eth0
  ip -n "$prefix-ra" addr add 10.0.1.1/24 dev lan0
  ip -n "$prefix-ra" addr add 203.0.113.1/24 dev wan0
  ip -n "$prefix-b" addr add 10.0.2.2/24 dev eth0
  ip -n "$prefix-rb" addr add 10.0.2.1/24 dev lan0
  ip -n "$prefix-rb" addr add 203.0.113.2/24 dev wan0
  links_up "${two[@]}"
  ip -n "$prefix-a" route add default via 10.0.1.1
  ip -n "$prefix-b" route add default via 10.0.2.1
  router "$prefix-ra" "$natA"
  router "$prefix-rb" "$natB"
  trap - ERR
}

case $action in
  up) up "${3:-masquerade}" ;;
  up-two) up_two "${3:-masquerade}" ;;
  up-public) up_two "${3:-masquerade}" public ;;
  down) down ;;
  *) usage ;;
esac
