#!/usr/bin/env bash
# Builds the service and runs it in the foreground from the current folder
# (which holds Brevanto.conf). Extra arguments are passed to the service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DBREVANTO_TESTS=OFF -DBREVANTO_BENCH=OFF
cmake --build "$root/build" -j "$(nproc)" --target brevanto
exec "$root/build/brevanto" "$@"
