#!/usr/bin/env bash
# The idle cost of the local servers: BUDDIES (30) generated buddies of TRACKS (500) tracks
# online, each with its DAAP server and UPnP media server device beside the web application
# server, as the peer runs them (IdleBenchServer). Once all are up: the server's CPU over
# IDLE_SECONDS (60) s (goal < 2 % of a core) and its thread count (goal: at most 60 for 30
# buddies; the peer's own threads and none per idle buddy).
# Run as root it runs in a network namespace of its own with one veth interface, where the
# devices announce themselves by SSDP as on a LAN; otherwise the UPnP engine stays on
# loopback without multicast, and the result says so.
# Usage: HttpServer/Local/bench/idle_bench.sh [BUILD_DIR]
set -euo pipefail
if [[ $(id -u) == 0 && -z ${IDLE_BENCH_NETNS:-} ]] && command -v unshare >/dev/null; then
  exec unshare --net env IDLE_BENCH_NETNS=1 bash -c 'ip link set lo up &&
    ip link add ibv0 type veth peer name ibv1 && ip addr add 10.89.0.1/24 dev ibv0 &&
    ip link set ibv1 up && ip link set ibv0 up && exec "$0" "$@"' "$0" "$@"
fi
bench=idle_bench
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
build=${1:-build}
buddies=${BUDDIES:-30}
tracks=${TRACKS:-500}
idle_seconds=${IDLE_SECONDS:-60}
bench_server_bin HttpServer/Local/IdleBenchServer

interface=- ssdp="UPnP on loopback without multicast (not root)"
[[ -n ${IDLE_BENCH_NETNS:-} ]] && interface=ibv0 ssdp="SSDP on a veth interface"
echo "$bench: $buddies buddies of $tracks tracks..."
bench_start_ours "$server_bin" "$work/db" "$buddies" "$tracks" "$interface"
# The port comes once the catalogues are in, maybe after bench_start_ours stopped looking.
bench_answers=0
bench_answer 12000
bench_answer 2400
read -r _ daap upnp <<< "$reply"
echo "$bench: app server on port $(head -1 "$work/port"), $daap DAAP servers, $upnp UPnP devices"

ticks() { awk '{print $14 + $15}' "/proc/$ours_pid/stat"; }
before=$(ticks)
sleep "$idle_seconds"
after=$(ticks)
bench_ask state
threads=$(awk '{print $2}' <<< "$reply")
awk -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" -v n="$buddies" -v d="$daap" \
    -v u="$upnp" -v t="$threads" -v how="$ssdp" 'BEGIN {
  cpu = 100 * (a - b) / hz / s; miss = "  (misses the goal)"; busy = ""; many = "";
  if (cpu >= 2) busy = miss; if (t > 60) many = miss;
  printf "idle: %d buddies online, %d DAAP servers, %d UPnP devices and the app server (%s)\n", n, d, u, how;
  printf "idle CPU: %.2f %% of a core over %d s (goal: under 2 %%)%s\n", cpu, s, busy;
  printf "threads: %d (goal: at most 60 for 30 buddies)%s\n", t, many }'
