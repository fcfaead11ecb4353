#!/usr/bin/env bash
# The desktop program beside the headless server, in one run:
#   - time from launch to the first painted page (through WebKitWebDriver);
#   - resident memory idle and during a 2 GiB upload, vantrel (with its WebKit
#     processes) beside vantrel-server;
#   - the page bundle's size, raw and compressed;
#   - the longest main-loop stall while a start rebuilds a 100,000-item
#     catalogue (goal: under 50 ms).
# The window of an earlier commit (BEFORE, by default where this branch left
# main) is measured beside it in the same run: its tree is laid out in
# build/bench-before and built there in release.
# Inside a private network namespace (the start needs a private address) with
# Xvfb, openbox and a private session bus. Needs root and build/bench
# (bench/run.sh builds it; another build folder may be given as the first
# argument). Writes bench/results/desktop.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(realpath "${1:-$root/build/bench}")
for binary in apps/vantrel apps/vantrel-server; do
  [[ -x $build/$binary ]] || { echo "missing $build/$binary: run bench/run.sh" >&2; exit 1; }
done

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the desktop benchmark needs root for unshare --net"; exit 1; }
  # The earlier tree is laid out like this one (its build folder at the same
  # place below its root), so that ccache finds the unchanged files compiled.
  before=${BEFORE:-$(git merge-base HEAD main)}
  before_root=$root/build/bench-before
  source bench/earlier_tree.sh
  earlier_tree "$before" "$before_root"
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=true
  cmake -S "$before_root" -B "$before_root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF \
    -DVANTREL_BENCH=ON > /dev/null
  cmake --build "$before_root/build/bench" --target vantrel --parallel "$(nproc)"
  exec env VANTREL_IN_NETNS=1 unshare --net bash "$0" "$build"
fi
before_build=$root/build/bench-before/build/bench
before_label=$(git rev-parse --short "$(cat "$root/build/bench-before/.commit")")
source tests/support/lan_namespace.sh
lan_namespace_up

work=$(mktemp -d /tmp/vantrel-bench-desktop.XXXXXX)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/runtime XDG_CACHE_HOME=$work/cache
export GTK_USE_PORTAL=0
# Only matters for a sanitized build given as the argument.
export ASAN_OPTIONS=detect_leaks=0

Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(tr -d '[:space:]' < "$work/display")

dbus-run-session -- bash -c '
  openbox > /dev/null 2>&1 &
  sleep 0.5
  /usr/bin/python3 "$1/bench/desktop/measure.py" --build "$2" --ui-dist "$2/src/shell/gtk/ui-dist" \
    --before-build "$4" --before-label "$5" --work "$3" --out "$1/bench/results/desktop.md"
' _ "$root" "$build" "$work" "$before_build" "$before_label"
