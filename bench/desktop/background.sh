#!/usr/bin/env bash
# The background service (the build's user unit under a real `systemd
# --user`) beside the window serving in-process and the plain
# `vantrel-server --folder`, in one run:
#   - each one's process tree PSS once a 10,000-item library is counted, one
#     GET /data served and 60 s passed with no transfer;
#   - the window opened beside the running unit, then closed with Alt+F4 and
#     the switch on: WebKit processes left and the service's PSS before and
#     after;
#   - a 5-minute upload soak against the unit with no window open: the first
#     and last minute's mean PSS and items/s (SOAK_SECONDS shortens it for a
#     trial; committed figures come from the full 300 s).
# In private mount, cgroup, network and PID namespaces with Xvfb and
# openbox, as tests/e2e/background_window.sh runs the same programs; every
# process started here ends with the script. The home folder (the library
# and the soak's uploads, some GiB) lies in bench/work/background, removed
# afterwards. Needs root and build/bench (bench/run.sh builds it; another
# build folder may be given as the first argument). Writes
# bench/results/background.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=$(realpath "${1:-$root/build/bench}")
unit_file=$build/packaging/build-tree/vantrel-server.service
for file in apps/vantrel apps/vantrel-server packaging/build-tree/vantrel-server.service; do
  [[ -e $build/$file ]] || { echo "missing $build/$file: run bench/run.sh" >&2; exit 1; }
done
home_store=$root/bench/work/background

if [[ ${VANTREL_IN_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the background benchmark needs root for unshare"; exit 1; }
  for tool in Xvfb openbox WebKitWebDriver xdotool; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
  done
  # The mounts are the namespace's own: none is left on the folder once
  # unshare has returned; checked before it is removed all the same.
  remove_store() {
    if findmnt -rn -o TARGET | grep -qF "$home_store"; then
      echo "$home_store still holds a mount: left in place" >&2
    else
      rm -rf "$home_store"
    fi
  }
  remove_store
  mkdir -p "$home_store"
  status=0
  env VANTREL_IN_NS=1 unshare --mount --cgroup --net --pid --fork --mount-proc --propagation private \
    bash "$0" "$build" || status=$?
  remove_store
  exit "$status"
fi

source tests/support/lan_namespace.sh
source tests/support/systemd_user.sh
source tests/support/window_session.sh
lan_namespace_up

# The home folder where homes are (the unit's private /tmp would hide one
# below /tmp), on disk: the soak writes more than memory should hold.
mount --bind "$home_store" /home
work=/home/vbench
mkdir "$work"
cleanup() {
  window_session_down
  systemd_user_down
  umount /home 2> /dev/null || true
}
trap cleanup EXIT

systemd_user_up "$work"
systemd_user_install_unit "$unit_file"

export GTK_USE_PORTAL=0 NO_AT_BRIDGE=1
# Only matters for a sanitized build given as the argument.
export ASAN_OPTIONS=detect_leaks=0
window_session_display "$work"
window_session_manager "$work"

/usr/bin/python3 "$root/bench/desktop/background.py" --build "$build" --work "$work" \
  --commit "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src apps packaging || echo ' (changed)')" \
  --out "$root/bench/results/background.md"
