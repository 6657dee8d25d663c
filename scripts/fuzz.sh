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
cmake --build "$build_dir" -j "$(nproc)"

seconds=${FUZZ_SECONDS:-60}
max_len=${FUZZ_MAX_LEN:-1048576}
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
"$build_dir"/fuzz/seed_corpus "$seeds"

shopt -s nullglob
targets=("$build_dir"/fuzz/fuzz_*)
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  # New inputs go to the first folder; the seeds are only read.
  corpus=$(mktemp -d)
  mkdir -p "$seeds/${name#fuzz_}"
  echo "== $name for ${seconds}s, inputs up to $max_len bytes, $(ls "$seeds/${name#fuzz_}" | wc -l) seeds"
  "$t" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 "$corpus" "$seeds/${name#fuzz_}"
  rm -rf "$corpus"
done
echo "fuzz: ${#targets[@]} targets ran"
