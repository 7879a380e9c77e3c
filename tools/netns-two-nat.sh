#!/usr/bin/env bash
# Builds or removes two private hosts, each behind its own NAT router, the routers joined by
# one public segment, out of network namespaces (needs root):
#
#   tools/netns-two-nat.sh up PREFIX [masquerade|random|range]
#   tools/netns-two-nat.sh down PREFIX
#
#   PREFIX-a   eth0 10.0.1.2/24, default route through PREFIX-ra
#   PREFIX-ra  lan0 10.0.1.1/24, wan0 203.0.113.1/24
#   PREFIX-b   eth0 10.0.2.2/24, default route through PREFIX-rb
#   PREFIX-rb  lan0 10.0.2.1/24, wan0 203.0.113.2/24
#
# The two wan0 are the two ends of one veth: the public segment. Each router forwards and
# NATs what leaves wan0 and lets in from wan0 only replies (also to itself):
#   masquerade  both "masquerade" (keeps the source port when it can)
#   random      both "masquerade random" (a new port for every new destination)
#   range       PREFIX-ra "masquerade", PREFIX-rb "snat to 203.0.113.2:40000-40049"
#
# Interfaces are created inside their namespaces, so several topologies (other prefixes)
# can stand side by side. "down" removes every namespace of the prefix and never fails.
set -euo pipefail

usage() {
  echo "usage: $0 up PREFIX [masquerade|random|range] | down PREFIX" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
action=$1
prefix=$2
[[ $prefix =~ ^[A-Za-z0-9_-]{1,40}$ ]] || usage
namespaces=("$prefix-a" "$prefix-ra" "$prefix-b" "$prefix-rb")

down() {
  local ns
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

in_ns() {  # namespace, command...
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

router() {  # namespace, NAT rules (each line one rule for what leaves wan0)
  in_ns "$1" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$1" nft -f - <<NFT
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

up() {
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
  for ns in "${namespaces[@]}"; do
    ip netns add "$ns"
  done
  ip link add lan0 netns "$prefix-ra" type veth peer eth0 netns "$prefix-a"
  ip link add lan0 netns "$prefix-rb" type veth peer eth0 netns "$prefix-b"
  ip link add wan0 netns "$prefix-ra" type veth peer wan0 netns "$prefix-rb"
  in_ns "$prefix-a" ip addr add 10.0.1.2/24 dev eth0
  in_ns "$prefix-ra" ip addr add 10.0.1.1/24 dev lan0
  in_ns "$prefix-ra" ip addr add 203.0.113.1/24 dev wan0
  in_ns "$prefix-b" ip addr add 10.0.2.2/24 dev eth0
  in_ns "$prefix-rb" ip addr add 10.0.2.1/24 dev lan0
  in_ns "$prefix-rb" ip addr add 203.0.113.2/24 dev wan0
  local link
  for ns in "${namespaces[@]}"; do
    in_ns "$ns" ip link set lo up
    for link in eth0 lan0 wan0; do
      in_ns "$ns" ip link set "$link" up 2>/dev/null || true
    done
  done
  in_ns "$prefix-a" ip route add default via 10.0.1.1
  in_ns "$prefix-b" ip route add default via 10.0.2.1
  router "$prefix-ra" "$natA"
  router "$prefix-rb" "$natB"
  trap - ERR
}

case $action in
  up) up "${3:-masquerade}" ;;
  down) down ;;
  *) usage ;;
esac
