#!/usr/bin/env bash
# Builds the release binaries and runs the backup service without a window
# on a backup folder (default ~/VantrelBackup, created if missing) until
# Ctrl-C. The first argument, if given, is the folder.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

folder=${1:-$HOME/VantrelBackup}
mkdir -p "$folder"
exec "$build/apps/vantrel-server" --folder "$folder"
