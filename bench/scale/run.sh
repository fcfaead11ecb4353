#!/usr/bin/env bash
# Times the commit, the download lookup, the listing, the start's index
# creation, the start-up checks and the rebuild at 1,000, 100,000 and
# 1,000,000 catalogue rows, each beside its peer, and writes
# bench/results/scale.md. Loopback and local files only; the catalogues of
# the request figures are removed afterwards, the libraries of stored files
# are kept in bench/work/catalogue/ and shared with the catalogue benchmark.
# Takes some minutes: the million-item library has 2,250,000 files.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The peers: the sqlite3 tool, curl, and python3 for the generator and timer.
source bench/peers.sh
install_peers sqlite3 curl python3

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON > /dev/null
cmake --build "$build" --parallel 2 --target serve_folder catalogue_bench

mkdir -p bench/results
python3 bench/scale/measure.py \
  --serve-folder "$build/bench/http_api/serve_folder" \
  --catalogue-bench "$build/bench/catalogue/catalogue_bench" \
  --work bench/work/scale \
  --sizes "${SCALE_SIZES:-1000,100000,1000000}" \
  --startup-sizes "${SCALE_STARTUP_SIZES:-100000,1000000}" \
  --commit "$(git rev-parse --short HEAD)" \
  --out bench/results/scale.md
