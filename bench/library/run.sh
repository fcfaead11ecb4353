#!/usr/bin/env bash
# Times the window's library overview on a generated library of 100,000 items
# beside its peer (the same figures read with SQL on every poll), with the
# one-off count when a folder is served, the tally's memory and a commit's
# cost on it; writes bench/results/library.md. Local files and loopback only.
set -euo pipefail
cd "$(dirname "$0")/../.."

# python3 runs the generator (the catalogue benchmark's) and writes the results.
source bench/peers.sh
install_peers python3

# Built (or brought up to date) here, so that the figures are of these sources.
build=build/bench
# Configured each time: the benchmark folders are found when cmake runs.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON >/dev/null
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake --build "$build" --parallel 2 --target library_bench

mkdir -p bench/results
python3 bench/library/measure.py \
  --program "$build/bench/library/library_bench" \
  --work bench/work/library \
  --items 100000 \
  --polls 2000 \
  --peer-polls 300 \
  --counts 5 \
  --out bench/results/library.md \
  "$@"
