#!/usr/bin/env bash
# Builds the release binaries and starts Vantrel. With a display ($DISPLAY or
# $WAYLAND_DISPLAY) and the desktop program built, it opens the window
# (`vantrel`), where the backup folder is chosen. Without one it runs the
# backup service without a window (`vantrel-server`) on a backup folder
# (default ~/VantrelBackup, created if missing; the first argument, if given,
# is the folder) until Ctrl-C. It says which one it starts and why.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)"

if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
  if [[ -x $build/apps/vantrel ]]; then
    echo "A display is available (${WAYLAND_DISPLAY:+WAYLAND_DISPLAY=$WAYLAND_DISPLAY}${DISPLAY:+ DISPLAY=$DISPLAY}): starting the desktop window, vantrel."
    exec "$build/apps/vantrel"
  fi
  echo "A display is available, but the desktop program was not built (GTK 3 / WebKitGTK 4.1 missing): starting vantrel-server instead."
else
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): starting the service without a window, vantrel-server."
fi

folder=${1:-$HOME/VantrelBackup}
mkdir -p "$folder"
exec "$build/apps/vantrel-server" --folder "$folder"
