#!/usr/bin/env bash
# Browse round trip: Browse of 100 songs at a generated buddy's device and at minidlna on the same 100 MP3s.
# Usage: UPnPKit/bench/soap_bench.sh [BUILD_DIR]; settings as in HttpServer/Local/bench/upnp_bench.sh.
exec "$(dirname "$0")/../../HttpServer/Local/bench/upnp_bench.sh" soap "${1:-build}"
