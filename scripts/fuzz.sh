#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time,
# starting from the seed corpus that seed_corpus writes with the codec.
#   FUZZ_SECONDS  time per target (default 60)
#   FUZZ_MAX_LEN  longest input tried (default 1 MiB: the API's body limit,
#                 and well past the answer size where the link's decoding
#                 budget starts refusing lists of tiny elements)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

build_dir=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DBREVANTO_FUZZ=ON \
  -DBREVANTO_TESTS=OFF -DBREVANTO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target fuzzing

seconds=${FUZZ_SECONDS:-60}
max_len=${FUZZ_MAX_LEN:-1048576}
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$build_dir"/fuzz/seed_corpus "$seeds"

shopt -s nullglob
targets=("$build_dir"/fuzz/fuzz_*)
# Each target runs on a processor of its own, as many at once as there are
# processors; each one's output is shown whole when it ends.
logs=$(mktemp -d)
trap 'rm -rf "$seeds" "$logs"' EXIT
declare -A name_of
running=0
failed=0
collect() {
  local pid rc=0
  wait -n -p pid || rc=$?
  running=$((running - 1))
  cat "$logs/${name_of[$pid]}.log"
  if [ "$rc" -ne 0 ]; then
    echo "== ${name_of[$pid]} failed with status $rc"
    failed=$((failed + 1))
  fi
}
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  mkdir -p "$seeds/${name#fuzz_}"
  [ "$running" -lt "$(nproc)" ] || collect
  (
    # New inputs go to the first folder; the seeds are only read.
    corpus=$(mktemp -d)
    trap 'rm -rf "$corpus"' EXIT
    echo "== $name for ${seconds}s, inputs up to $max_len bytes, $(ls "$seeds/${name#fuzz_}" | wc -l) seeds"
    "$t" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
      -print_final_stats=1 "$corpus" "$seeds/${name#fuzz_}"
  ) > "$logs/$name.log" 2>&1 &
  name_of[$!]=$name
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do collect; done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: $failed of ${#targets[@]} targets failed"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran"
