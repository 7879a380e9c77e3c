#!/usr/bin/env bash
# All Music at StartingIndex 0 and 49,900 (100 songs) against minidlna and gerbera on the 50,000-track library.
# Usage: HttpServer/Local/bench/upnp_browse_bench.sh [BUILD_DIR]; settings as in HttpServer/Local/bench/upnp_bench.sh.
exec "$(dirname "$0")/upnp_bench.sh" music "${1:-build}"
