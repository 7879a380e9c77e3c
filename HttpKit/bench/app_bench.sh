#!/usr/bin/env bash
# The web application server (HttpAppServer with its route table) against nginx (4 workers,
# sendfile on) serving the same bytes, driven by wrk in alternating rounds of one run, with
# keep-alive and with "Connection: close":
# - static: a 4 KiB file under /Styles;
# - daapservers: /daapservers (nginx serves a copy of its exact bytes).
# Prints requests/s and our ratio to nginx for each.
# Usage: HttpKit/bench/app_bench.sh [BUILD_DIR] (configured with LUMIVAST_BENCHMARKS on).
# wrk and nginx (Debian nginx-light) are not project dependencies: install them to run this.
set -euo pipefail
build=${1:-build}
bench=app_bench
source "$(dirname "$0")/bench_common.sh"
bench_require wrk nginx python3 curl
bench_server_bin HttpServer/Local/KivAppBenchServer

mkdir -p "$work/www/Styles" "$work/www/Images" "$work/www/Scripts"
head -c 4096 /dev/urandom > "$work/www/Styles/bench.css"
bench_start_ours "$server_bin" "$work/www"
curl -s -o "$work/www/daapservers" "http://127.0.0.1:$ours_port/daapservers"
[[ $(tail -c 1 "$work/www/daapservers" | od -An -tx1 | tr -d ' ') == 00 ]] ||
  { echo "app_bench: /daapservers does not end in NUL" >&2; exit 1; }
bench_start_nginx "$work/www"

bench_compare /Styles/bench.css /Styles/bench.css "static 4 KiB file, "
bench_compare /daapservers /daapservers "/daapservers, "
