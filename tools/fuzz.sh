#!/usr/bin/env bash
# Runs every libFuzzer target of a build (<build>/fuzz/*Fuzzer) for a bounded time, several at
# a time. Each target keeps, inside the build folder:
#   fuzz/corpus/<Name>/     the corpus it grew, reused by the next run (seeds: fuzz/corpus/<Name>/)
#   fuzz/artifacts/<Name>/  what it found (crash-*, leak-*, timeout-*, oom-*)
#   fuzz/logs/<Name>.log    the log of its last run
# A target that fails prints the end of its log, then each input it wrote: path and bytes in hex.
# Usage: tools/fuzz.sh <build folder> [seconds per target, 30] [targets at a time, nproc]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: tools/fuzz.sh <build folder> [seconds per target] [targets at a time]}
seconds=${2:-30}
jobs=${3:-$(nproc)}
hex_limit=4096

run_fuzzer() {  # fuzzer binary; prints its verdict, returns non-zero on a finding
  local fuzzer=$1 name out corpus artifacts log
  local seeds=()
  name=$(basename "$fuzzer")
  out=$(dirname "$fuzzer")
  corpus=$out/corpus/$name
  artifacts=$out/artifacts/$name
  log=$out/logs/$name.log
  mkdir -p "$corpus" "$artifacts" "$out/logs"
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  # libFuzzer stops once more than max_total_time whole seconds have passed: one less runs
  # the target for the seconds asked, not one more.
  if "$fuzzer" -max_total_time="$((seconds > 1 ? seconds - 1 : 1))" -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    echo "--- $name: clean ($(find "$corpus" -type f | wc -l) inputs in $corpus)"
    return 0
  fi
  # One write per report, so that targets failing side by side do not interleave.
  echo "$(report_failure "$name" "$log")"
  return 1
}

report_failure() {  # name, log
  local input size found=0
  tail -50 "$2"
  echo "FUZZ FAILURE: $1 (log: $2)"
  while IFS= read -r input; do
    [[ -f $input ]] || continue
    found=1
    size=$(stat -c %s "$input")
    echo "input: $input ($size bytes)"
    head -c "$hex_limit" "$input" | od -An -tx1 -v
    ((size <= hex_limit)) || echo "  ... (first $hex_limit bytes shown)"
  done < <(sed -n 's/.*Test unit written to //p' "$2")
  ((found)) || echo "no input was written (see the log)"
}
export -f run_fuzzer report_failure
export seconds hex_limit

fuzzers=("$build"/fuzz/*Fuzzer)
[[ -x ${fuzzers[0]} ]] || { echo "no fuzz targets in $build/fuzz"; exit 1; }
echo "${fuzzers[@]}" | tr ' ' '\n' | xargs -n 1 -P "$jobs" bash -c 'run_fuzzer "$0"'
