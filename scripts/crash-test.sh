#!/usr/bin/env bash
# Builds the service and the crash test and runs the crash test: the service
# is killed with SIGKILL at random moments while clients ring up receipts,
# cash deposits and withdrawals, X reports and shift closes on four
# registers (every third kill just after the operator lost the answer to a
# sale or a close, or held back the answer to a close or to the withdrawal
# before it), and after every kill the database, the journal, the register
# counters, the closing reports and the operator's side are checked. A second run does the same with power
# cuts: after each kill, every database write that no flush had made durable
# is taken back.
#   scripts/crash-test.sh [KILLS]    KILLS defaults to 30 (BREVANTO_CRASH_KILLS)
#   BUILD_DIR                  build folder (default: build)
#   BREVANTO_CRASH_POWER_CUTS  number of power cuts (default half of KILLS)
#   BREVANTO_CRASH_SECONDS     time limit of each run's kills (default 60 + 8 per kill)
#   BREVANTO_CRASH_SEED        repeats the kill moments of an earlier run
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DBREVANTO_WERROR=ON
fi
cmake --build "$build_dir" -j "$(nproc)" --target brevanto crash_test
BREVANTO_CRASH_KILLS=${1:-${BREVANTO_CRASH_KILLS:-30}} "$build_dir/tests/crash_test"
