#!/usr/bin/env bash
# Builds the release binaries and runs the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"
exec "$build/apps/vantrel" "$@"
