#!/usr/bin/env bash
# Retakes the window's screenshots in docs/screenshots on purpose: builds the
# test tree, then runs the real-window end-to-end test with that folder as its
# output (the test run by scripts/test.sh writes into the build tree instead).
# Needs root, like the test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_WERROR=ON > /dev/null
cmake --build "$build" --parallel "$(nproc)" --target vantrel vantrel-server
bash tests/e2e/desktop_window.sh "$build/apps/vantrel" docs/screenshots
bash tests/e2e/reach_window.sh "$build/apps/vantrel" docs/screenshots
bash tests/e2e/condition_window.sh "$build/apps/vantrel" "$build/apps/vantrel-server" docs/screenshots
# The window beside the background unit (the unit waiting for its disk among them).
bash tests/e2e/background_window.sh "$build/apps/vantrel" "$build/apps/vantrel-server" \
  "$build/packaging/build-tree/vantrel-server.service" docs/screenshots
