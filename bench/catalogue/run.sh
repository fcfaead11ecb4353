#!/usr/bin/env bash
# Times the start-up catalogue checks, the rebuild and the library count on
# generated libraries (100,000 items; CATALOGUE_SIZES=100000,1000000 adds the
# million, 2,250,000 files and some minutes) beside the raw limits of the same
# work measured with the sqlite3 tool and find, and writes
# bench/results/catalogue.md. Local files only; the libraries are kept in
# bench/work/catalogue/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The peers: the sqlite3 tool, find, and python3 for the generator and timer.
source bench/peers.sh
install_peers sqlite3 findutils python3

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON > /dev/null
cmake --build "$build" --parallel 2 --target catalogue_bench

mkdir -p bench/results
python3 bench/catalogue/measure.py \
  --program "$build/bench/catalogue/catalogue_bench" \
  --work bench/work/catalogue \
  --items "${CATALOGUE_SIZES:-100000}" \
  --runs "${CATALOGUE_RUNS:-3}" \
  --commit "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src bench || echo ' with local changes')" \
  --out bench/results/catalogue.md
