#!/usr/bin/env bash
# Checks the layout and names of the code (scripts/check_style.py; clang-tidy
# runs at the lowest priority beside everything else), builds
# meshgather and runs every test twice: a normal build (build-check/) and a
# build with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# both with warnings as errors; the bundle tests run a third time under
# ThreadSanitizer (build-tsan/).
# Exits non-zero when any step fails; the last line sums up.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/steps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# The builds use Ninja; a build directory an older test command made with
# another generator is made afresh (CMake refuses to switch in place).
configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -G Ninja -S . -B "$dir" "$@"
}

step "install dependencies" scripts/install-deps.sh || { echo "test.sh: FAILED (install dependencies)"; exit 1; }

tidy_pid=
step "configure" configure build-check -DCMAKE_BUILD_TYPE=Check -DMESHGATHER_WERROR=ON &&
  {
    # The layout (clang-format) before anything is built.
    step "style (format)" scripts/check_style.py --format-only
    # The names and the fault checks (clang-tidy) parse every file once more,
    # which costs about as much as a build. They need only the configured
    # build directory, and run from here to the end at the lowest priority:
    # on what the builds leave idle and beside the tests, which spend part
    # of their time waiting for servers and child processes. Their result is
    # shown last.
    tidy_log=build-check/clang-tidy.log
    nice -n 19 scripts/check_style.py --tidy-only build-check >"$tidy_log" 2>&1 &
    tidy_pid=$!
    step "build" cmake --build build-check -j"$jobs" &&
      step "tests" ctest --test-dir build-check --output-on-failure -j2
  }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step "configure (sanitizers)" configure build-asan -DCMAKE_BUILD_TYPE=Check \
    -DMESHGATHER_SANITIZE=ON -DMESHGATHER_BUILD_BENCH=OFF -DMESHGATHER_WERROR=ON &&
  step "build (sanitizers)" cmake --build build-asan -j"$jobs" &&
  step "tests (sanitizers)" ctest --test-dir build-asan --output-on-failure -j2

# The bundle writer compresses on several threads and the status line draws
# from a thread of its own: their tests once more under ThreadSanitizer
# (build-tsan/), building only what they need.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
step "configure (thread sanitizer)" configure build-tsan -DCMAKE_BUILD_TYPE=Check \
    -DMESHGATHER_TSAN=ON -DMESHGATHER_BUILD_BENCH=OFF -DMESHGATHER_WERROR=ON &&
  step "build (thread sanitizer)" cmake --build build-tsan -j"$jobs" --target bundle_tests logging_tests &&
  step "tests (thread sanitizer)" build-tsan/tests/bundle_tests &&
  step "status line (thread sanitizer)" build-tsan/tests/logging_tests --gtest_filter='StatusLine.*'

if [ -n "$tidy_pid" ]; then
  tidy_result() {
    local rc=0
    wait "$tidy_pid" || rc=$?
    cat "$tidy_log"
    return $rc
  }
  step "style (clang-tidy)" tidy_result
fi

steps_done test.sh "all builds and tests passed"
