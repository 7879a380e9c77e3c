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
# Interfaces are created inside their namespaces, so several topologies (other prefixes)
# can stand side by side. "down" removes every namespace of the prefix and never fails.
set -euo pipefail

usage() {
  echo "usage: $0 up PREFIX [masquerade|random] | down PREFIX" >&2
  exit 2
}

[[ $# -ge 2 ]] || usage
action=$1
prefix=$2
[[ $prefix =~ ^[A-Za-z0-9_-]{1,40}$ ]] || usage
priv=$prefix-priv
rtr=$prefix-rtr
pub=$prefix-pub

down() {
  local ns
  for ns in "$priv" "$rtr" "$pub"; do
    ip netns del "$ns" 2>/dev/null || true
  done
}

in_ns() {  # namespace, command...
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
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

  in_ns "$priv" ip addr add 10.0.0.2/24 dev eth0
  in_ns "$rtr" ip addr add 10.0.0.1/24 dev lan0
  in_ns "$rtr" ip addr add 203.0.113.1/24 dev wan0
  in_ns "$pub" ip addr add 203.0.113.10/24 dev eth0
  in_ns "$pub" ip addr add 203.0.113.11/24 dev eth0
  local ns link
  for ns in "$priv" "$rtr" "$pub"; do
    in_ns "$ns" ip link set lo up
    for link in eth0 lan0 wan0; do
      in_ns "$ns" ip link set "$link" up 2>/dev/null || true
    done
  done
  in_ns "$priv" ip route add default via 10.0.0.1
  in_ns "$rtr" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$rtr" nft -f - <<EOF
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

case $action in
  up) up "${3:-masquerade}" ;;
  down) down ;;
  *) usage ;;
esac
