#!/usr/bin/env bash
# Slow and idle clients against each kind of local server, as the peer runs them
# (IdleBenchServer: the web application server, a DAAP server and a UPnP media server device
# per buddy): SOCKETS (1200) connections, half silent and half dripping a head one byte every
# 1.5 s, each reopened once closed, for SECONDS (25) s at one server while a legitimate client
# asks it every 0.25 s (slowloris.py). Per server: the requests answered and their p99 (goal:
# all, < 1 s), the process's threads before and at most during the attack (goal: < 64 + the
# requests under way), and its resident memory before and 10 s after. Then KEEPALIVE (200)
# idle connections to the web application and as many kept alive to a DAAP server: the
# threads before and with them.
# Usage: HttpServer/Local/bench/slowloris_bench.sh [BUILD_DIR]
set -euo pipefail
bench=slowloris_bench
source "$(dirname "$0")/../../../HttpKit/bench/bench_common.sh"
build=${1:-build}
buddies=${BUDDIES:-2}
sockets=${SOCKETS:-1200}
seconds=${SECONDS_PER_ATTACK:-25}
keepalive=${KEEPALIVE:-200}
bench_server_bin HttpServer/Local/IdleBenchServer
here=$(cd "$(dirname "$0")" && pwd)

bench_start_ours "$server_bin" "$work/db" "$buddies" 300 -
bench_answers=0
bench_answer 12000
bench_answer 2400
app=$ours_port
# The DAAP servers answer /server-info; the UPnP devices do not know it.
daap="" upnp=""
for port in $(ss -ltnpH | grep "pid=$ours_pid," | awk '{sub(/.*:/, "", $4); print $4}' | sort -u); do
  [[ $port == "$app" ]] && continue
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/server-info" || true)
  if [[ $code == 200 && -z $daap ]]; then daap=$port; elif [[ $code == 404 && -z $upnp ]]; then upnp=$port; fi
done
echo "$bench: app server on port $app, a DAAP server on ${daap:-none}, a UPnP device on ${upnp:-none}"

# In $threads and $rss (not in a subshell: bench_ask counts the server's answers).
threads() { bench_ask state; threads=$(awk '{print $2}' <<< "$reply"); }
rss() { bench_ask memory; rss=$(awk '{print $2}' <<< "$reply"); }
for target in "app $app /Status" "daap $daap /server-info" "upnp $upnp /"; do
  read -r name port path <<< "$target"
  [[ -n $port ]] || { echo "slowloris $name: no such server found"; continue; }
  threads; before=$threads
  rss; rss_before=$rss most=0
  python3 "$here/slowloris.py" "$port" "$path" "$sockets" "$seconds" > "$work/result" &
  client=$!
  while kill -0 "$client" 2>/dev/null; do
    threads
    (( threads > most )) && most=$threads
    sleep 1
  done
  wait "$client" || true
  sleep 10
  rss
  echo "slowloris $name ($sockets sockets, $seconds s): $(sed 's/^slowloris: //' "$work/result");" \
    "threads $before, at most $most during; RSS $rss_before kB, $rss kB 10 s after" \
    "(goals: all answered, p99 < 1 s, threads < 64 + requests under way)"
done

threads; before=$threads
python3 - "$app" "${daap:-0}" "$keepalive" <<'PY' &
import socket, sys, time
app, daap, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = []
# A browser's idle connections to the web application (it closes after each reply), and a
# player's kept-alive connections to a DAAP server after a request each.
for _ in range(count):
    held.append(socket.create_connection(("127.0.0.1", app)))
    if daap:
        s = socket.create_connection(("127.0.0.1", daap))
        s.sendall(b"GET /server-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.recv(65536)
        held.append(s)
time.sleep(8)
PY
keeper=$!
sleep 5  # the workers of the requests end after 3 s idle
threads
echo "keepalive: $keepalive idle connections to the web application and $keepalive kept alive" \
  "to a DAAP server: threads $before, $threads with them (goal: no growth)"
wait "$keeper"
