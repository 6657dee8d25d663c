#!/usr/bin/env bash
# Builds everything and runs every test.
#   BUILD_DIR  build folder (default: build)
#   SANITIZE=1 builds with AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
args=(-G Ninja -DBREVANTO_WERROR=ON)
if [ "${SANITIZE:-0}" = 1 ]; then
  # Benchmarks mean nothing under the sanitizers; the tests are what matter.
  args+=(-DBREVANTO_SANITIZE=ON -DBREVANTO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
cmake -S . -B "$build_dir" "${args[@]}"
cmake --build "$build_dir" -j "$(nproc)"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
