#!/usr/bin/env bash
# Runs every benchmark area (bench/<area>/run.sh) in a release build and
# gathers their figures into bench/RESULTS.md. With --collect it only
# gathers the figures already in bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

collect() {
  {
    echo "# Benchmark results"
    echo
    echo "Gathered by \`bench/run.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -m)."
    echo "Each area's figures stand beside their peers measured in the same run."
    for result in bench/results/*.md; do
      echo
      cat "$result"
    done
  } > bench/RESULTS.md
  echo "wrote bench/RESULTS.md"
}

if [[ ${1:-} == --collect ]]; then
  collect
  exit 0
fi

scripts/setup.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON
cmake --build build/bench --parallel "$(nproc)"

# Each area's run.sh, and the areas' further comparisons.
for area_script in bench/*/run.sh bench/upload/slow_disk.sh bench/http_api/ping.sh bench/desktop/background.sh; do
  echo "== ${area_script}"
  bash "$area_script"
done

collect
