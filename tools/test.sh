#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the thread tests under ThreadSanitizer,
# and each fuzz target for a bounded time (built with the sanitizer build, by clang).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
tools/install-deps.sh

jobs=$(nproc)
fuzz_seconds=${LUMIVAST_FUZZ_SECONDS:-30}
status=0

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DLUMIVAST_WERROR=ON "$@" >/dev/null
}

configure_and_build() {  # dir, extra cmake args...
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

run_ctest() {  # dir, extra ctest args...
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=1
}

# Lean debug information keeps the four builds within CI's time on a two-core machine.
san_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DLUMIVAST_BENCHMARKS=OFF)

echo "=== normal build ==="
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
run_ctest build

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer (clang, with the fuzz targets) ==="
CC=clang CXX=clang++ configure build-asan -DLUMIVAST_SANITIZE=address,undefined -DLUMIVAST_FUZZ=ON \
  "${san_flags[@]}"
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan

echo "=== ThreadSanitizer (thread tests) ==="
configure build-tsan -DLUMIVAST_SANITIZE=thread "${san_flags[@]}"
cmake --build build-tsan -j "$jobs" --target thread_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L thread

echo "=== fuzz targets (${fuzz_seconds}s each, ${jobs} at a time) ==="
run_fuzzer() {  # fuzzer binary; prints its verdict, returns non-zero on a finding
  local fuzzer=$1 name corpus seeds
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  seeds="fuzz/corpus/$name"
  [[ -d $seeds ]] || seeds=""
  if "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" $seeds >"$corpus.log" 2>&1; then
    echo "--- $name: clean"
    rm -rf "$corpus" "$corpus.log"
  else
    tail -50 "$corpus.log"
    echo "FUZZ FAILURE: $name"
    rm -rf "$corpus" "$corpus.log"
    return 1
  fi
}
export -f run_fuzzer
export fuzz_seconds
ls build-asan/fuzz/*Fuzzer >/dev/null 2>&1 || { echo "no fuzz targets built"; status=1; }
if ! ls build-asan/fuzz/*Fuzzer 2>/dev/null | xargs -r -n 1 -P "$jobs" bash -c 'run_fuzzer "$0"'; then
  status=1
fi

if ((status)); then
  echo "SOME TESTS FAILED"
else
  echo "ALL TESTS PASSED"
fi
exit $status
