#!/usr/bin/env bash
# Builds everything and runs every test.
#   BUILD_DIR  build folder (default: build)
#   SANITIZE=1 builds with Clang, AddressSanitizer + UndefinedBehaviorSanitizer
#   TSAN=1     builds with ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
args=(-G Ninja -DBREVANTO_WERROR=ON)
compiler=()
if [ "${SANITIZE:-0}" = 1 ]; then
  # Clang builds the sanitizers' checks in half the time GCC takes, and its
  # UndefinedBehaviorSanitizer checks more (float casts out of range among
  # them); GCC's warnings stay checked by the plain build. Given through the
  # environment, it is the compiler of a new build folder only: named to
  # CMake for a folder configured with GCC, it would make CMake drop that
  # folder's cache, and with it the options below.
  compiler=(CC=clang CXX=clang++)
  # Benchmarks mean nothing under the sanitizers; the tests are what matter.
  args+=(-DBREVANTO_SANITIZE=ON -DBREVANTO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
if [ "${TSAN:-0}" = 1 ]; then
  args+=(-DBREVANTO_TSAN=ON -DBREVANTO_BENCH=OFF -DBREVANTO_FUZZ=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  # The API tests start the service as a child whose output the test reads;
  # every process writes its reports to files here, so a race in the service
  # fails the run even when the test itself passes.
  tsan_reports="$(realpath -m "$build_dir")/tsan-reports"
  rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$(realpath scripts/tsan.supp):log_path=$tsan_reports/report"
fi
env "${compiler[@]}" cmake -S . -B "$build_dir" "${args[@]}"
cmake --build "$build_dir" -j "$(nproc)"
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300) || status=$?
if [ -n "${tsan_reports:-}" ] && [ -n "$(ls -A "$tsan_reports")" ]; then
  cat "$tsan_reports"/*
  echo "ThreadSanitizer reports in $tsan_reports" >&2
  status=1
fi
exit "$status"
