#!/usr/bin/env bash
# All Pictures at 0 and 9,900 and a folder's first page against minidlna and gerbera on the library's 10,000 photos.
# Usage: HttpServer/Local/bench/upnp_photo_bench.sh [BUILD_DIR]; settings as in HttpServer/Local/bench/upnp_bench.sh.
exec "$(dirname "$0")/upnp_bench.sh" photo "${1:-build}"
