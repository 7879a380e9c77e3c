#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: a normal build, a build under
# AddressSanitizer and UndefinedBehaviorSanitizer, the thread tests under ThreadSanitizer,
# and each fuzz target for a bounded time (built with the sanitizer build, by clang; run by
# tools/fuzz.sh, which keeps corpus, findings and logs in build-asan/fuzz/).
#
# What a run costs (.ci/run: limit 40 minutes pinned to two cores, goal 25). Last measured on a
# fresh clone on cores 0 and 1 while another CI run used the other six: 29m15s (normal build
# 6m41s, normal tests 5m08s, sanitizer tests 5m10s once built, thread tests 1m25s, fuzzing
# 1m13s). Both cores stay busy except in the thread tests, so only less work shortens the run;
# this machine's speed moves with its neighbours, so compare only quiet runs of one day. What
# keeps it cheap: clang, test sources at -O0, the shared precompiled headers, lld, unity
# builds, real clients started once per binary, no protocol time waited out, temporary files
# on a tmpfs, long suites started first (cmake/KivTestCosts.cmake). The slowest left: the
# browse-index and hostile-name catalogue tests (SQLite under ASan) and the XMPP flood cases.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# Whatever ends the run early (a failed install, configure or build under set -e) still ends
# with the failure line, as a failed test does.
reported=0 scratch=""
on_exit() {
  local rc=$?
  [ -z "$scratch" ] || rm -rf "$scratch"
  if ((rc != 0 && !reported)); then echo "SOME TESTS FAILED"; fi
  exit $rc
}
trap on_exit EXIT
tools/install-deps.sh

# Tests write SQLite files and logs and sync them: in a memory file system those syncs cost
# nothing (a third of the test stages' time on this tree's disk). Used when /dev/shm is one
# with room to spare; TMPDIR set by the caller wins.
# (findmnt lists every mount stacked on /dev/shm; statfs names the one in use.) The folder
# is open to all as /tmp is: tests hand files to players they run as nobody.
if [[ -z ${TMPDIR:-} ]] && [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]] &&
   (($(df --output=avail -k /dev/shm | tail -1) > 8 * 1024 * 1024)); then
  TMPDIR=$(mktemp -d /dev/shm/lumivast-tests.XXXXXX)
  chmod 1777 "$TMPDIR"
  export TMPDIR
  scratch=$TMPDIR
fi

jobs=$(nproc)
# On a machine of fewer than four cores the run is cut to stay within CI's time on two cores:
# each fuzz target runs 3 s instead of 30 (its seeds and thousands of new inputs, guided by
# the coverage of every library), the normal build leaves out the benchmark programs, which
# no test runs (a tenth of that build), and one thread test more than there are cores runs
# at a time (alone they keep two cores a third idle, waiting on sockets and peers). Longer
# fuzzing: tools/fuzz.sh by hand.
if [ "$jobs" -ge 4 ]; then
  default_fuzz_seconds=30 benchmarks=ON thread_jobs=$jobs
else
  default_fuzz_seconds=3 benchmarks=OFF thread_jobs=$((jobs + 1))
fi
fuzz_seconds=${LUMIVAST_FUZZ_SECONDS:-$default_fuzz_seconds}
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
  (cd "$dir" && ctest --output-on-failure -j "${ctest_jobs:-$jobs}" "$@") || status=1
}

# Lean debug information keeps the four builds within CI's time on a two-core machine.
# They reuse the normal build's generated media files rather than making them again.
san_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DLUMIVAST_BENCHMARKS=OFF
           "-DLUMIVAST_FIXTURES_ROOT=$root/build")

# Each stage's heading says how long CI has run so far.
stage() { echo "=== $1 (at $((SECONDS / 60))m$((SECONDS % 60))s) ==="; }

# The normal and sanitizer test stages leave a quarter to a third of the processor idle
# (tests wait on sockets and the real clients they drive), so the next build runs beside each
# at idle priority: it takes only the time the tests leave. Its output is printed once it ends.
background_pid="" background_name="" background_log=""
in_background() {  # name, log, command...
  background_name=$1 background_log=$2
  shift 2
  echo "--- started beside the tests: $background_name"
  (chrt --idle --pid 0 "$BASHPID" >/dev/null && "$@") >"$background_log" 2>&1 &
  background_pid=$!
}
wait_background() {  # returns the background step's status
  local rc=0
  wait "$background_pid" || rc=$?
  cat "$background_log"
  echo "--- ended with status $rc (at $((SECONDS / 60))m$((SECONDS % 60))s): $background_name"
  return $rc
}

asan_build() {
  CC=clang CXX=clang++ configure build-asan -DLUMIVAST_SANITIZE=address,undefined -DLUMIVAST_FUZZ=ON \
    "${san_flags[@]}" && cmake --build build-asan -j "$jobs"
}
tsan_build() {
  CC=clang CXX=clang++ configure build-tsan -DLUMIVAST_SANITIZE=thread "${san_flags[@]}" &&
    cmake --build build-tsan -j "$jobs" --target thread_tests
}
mkdir -p build-asan build-tsan

# Every build is clang's: it compiles this tree a quarter faster than gcc, and every library
# and program shares its one precompiled header under clang (the thread tests' build took 12
# minutes of CPU under gcc, 7.5 under clang). tools/run-local.sh builds with clang too.
stage "normal build (clang)"
CC=clang CXX=clang++ configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DLUMIVAST_BENCHMARKS=$benchmarks

stage "normal tests"
in_background "AddressSanitizer + UndefinedBehaviorSanitizer build (clang, with the fuzz targets)" \
  build-asan/ci-build.log asan_build
run_ctest build
stage "AddressSanitizer + UndefinedBehaviorSanitizer tests"
wait_background
in_background "ThreadSanitizer build (thread tests)" build-tsan/ci-build.log tsan_build
# A 64 MiB quarantine per process (256 by default): a use of memory freed within the last
# 64 MiB of frees is still caught; allocation-heavy tests fault in fewer fresh pages.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build-asan

stage "ThreadSanitizer (thread tests)"
wait_background
# Without a build or fuzzer beside them: beside anything, even at idle priority, the slowest
# thread tests lost their timing.
ctest_jobs=$thread_jobs TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp" \
  run_ctest build-tsan -L thread

stage "fuzz targets (${fuzz_seconds}s each, ${jobs} at a time)"
tools/fuzz.sh build-asan "$fuzz_seconds" "$jobs" || status=1

stage "end"
reported=1
if ((status)); then
  echo "SOME TESTS FAILED"
else
  echo "ALL TESTS PASSED"
fi
exit $status
