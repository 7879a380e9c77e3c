#!/usr/bin/env bash
# The file scanner benchmark in one go: builds the generated tree (cached), installs
# minidlnad for the comparison when it is missing (benchmark only: Debian "minidlna"
# 1.3.0, not a project dependency), runs FileScannerBench, then counts the system calls of
# one first scan of ours with strace.
#   MediaLibrary/bench/scan-bench.sh BUILD_DIR [TREE_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
tree=${2:-$build/scan-tree}
rounds=${3:-3}
bench=$build/MediaLibrary/FileScannerBench
[[ -x $bench ]] || { echo "build the FileScannerBench target in $build first" >&2; exit 1; }
if ! command -v minidlnad >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends minidlna >/dev/null
fi
python3 "$here/make-scan-tree.py" "$tree"
# Both scanners read the tree from the page cache.
find "$tree" -type f -exec cat {} + >/dev/null
"$bench" "$tree" "$rounds"
if command -v strace >/dev/null; then
  counts=$(mktemp)
  strace -c -f -o "$counts" "$bench" --once "$tree"
  files=$(find "$tree" -type f \( -name '*.mp3' -o -name '*.flac' -o -name '*.jpg' \) | wc -l)
  awk -v files="$files" '
    /^-+/ { next }
    $NF == "total" { printf "system calls: %d for %d files = %.1f a file\n", $(NF-2), files, $(NF-2) / files; next }
    $1 ~ /^[0-9.]+$/ && NF >= 5 { calls = ($NF ~ /^[a-z_0-9]+$/) ? $4 : 0; if (calls / files >= 0.1)
      printf "  %-12s %9d  %.2f a file\n", $NF, calls, calls / files }' "$counts"
  rm -f "$counts"
fi
