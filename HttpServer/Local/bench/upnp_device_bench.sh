#!/usr/bin/env bash
# The device on the 50,000-track library against minidlna: Browse "0", IsAuthorized, the description and SCPD GETs.
# Usage: HttpServer/Local/bench/upnp_device_bench.sh [BUILD_DIR]; settings as in HttpServer/Local/bench/upnp_bench.sh.
exec "$(dirname "$0")/upnp_bench.sh" device "${1:-build}"
