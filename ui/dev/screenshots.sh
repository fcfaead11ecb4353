#!/usr/bin/env bash
# One screenshot of the built page per scene, at the window's size, into
# shots/. Needs chromium (for viewing only; not part of the project's set-up).
# SIZE=800,600 takes them at the window's minimum instead.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${PORT:-4173}
out=${1:-shots}
size=${SIZE:-1200,820}
mkdir -p "$out"
node dev/preview.mjs "$port" > /dev/null &
server=$!
trap 'kill "$server"' EXIT
sleep 1
for scene in no-folder no-folder-error folder starting running start-error library low-disk empty-library damaged; do
  chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size="$size" \
    --virtual-time-budget=3000 --screenshot="$out/$scene.png" \
    "http://127.0.0.1:$port/?scene=$scene" 2> /dev/null
done
ls "$out"
