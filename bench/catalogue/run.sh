#!/usr/bin/env bash
# Times the start-up catalogue checks on a generated library of 100,000 items
# beside the raw limits of the same work measured with the sqlite3 tool and
# find, and writes bench/results/catalogue.md. Local files only.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The peers: the sqlite3 tool, find, and python3 for the generator and timer.
need=()
command -v sqlite3 >/dev/null || need+=(sqlite3)
command -v find >/dev/null || need+=(findutils)
command -v python3 >/dev/null || need+=(python3)
if ((${#need[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

build=build/bench
if [[ ! -x $build/bench/catalogue/catalogue_bench ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON
  cmake --build "$build" --parallel 2 --target catalogue_bench
fi

mkdir -p bench/results
python3 bench/catalogue/measure.py \
  --program "$build/bench/catalogue/catalogue_bench" \
  --work bench/work/catalogue \
  --items 100000 \
  --runs 5 \
  --out bench/results/catalogue.md
