#!/usr/bin/env bash
# The window and the background service together, as a family meets them:
# the real `vantrel` under Xvfb and openbox, on the session bus of a real
# `systemd --user` that has the build's unit. background_window.py drives
# it: a close during an upload asks first; the switch hands the service to
# the unit; the window closes and the phone backs up with no window open;
# a new window shows that service; the switch off frees the port and the
# folder. Private mount, cgroup, network and PID namespaces: every process
# started here ends with the script.
#   Usage: background_window.sh VANTREL VANTREL_SERVER BUILD_TREE_UNIT [SCREENSHOT_DIR]
set -euo pipefail

binary=$(realpath "$1")
server=$(realpath "$2")
unit_file=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
shots=$(realpath -m "${4:-$here/../../docs/screenshots}")

if [[ ${VANTREL_IN_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare"; exit 1; }
  for tool in Xvfb openbox WebKitWebDriver xdotool curl; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
  done
  exec env VANTREL_IN_NS=1 unshare --mount --cgroup --net --pid --fork --mount-proc --propagation private \
    bash "$0" "$binary" "$server" "$unit_file" "$shots"
fi

source "$here/../support/lan_namespace.sh"
source "$here/../support/systemd_user.sh"
source "$here/../support/window_session.sh"
lan_namespace_up

# The home folder where homes are: the unit's private /tmp would hide one below /tmp.
mount -t tmpfs tmpfs /home
work=/home/vtest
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
# GTK, fontconfig and WebKit keep caches for the life of the process, which
# LeakSanitizer reports at exit; the window's own code is leak-checked by the
# shell tests instead.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
window_session_display "$work"
window_session_manager "$work"

mkdir -p "$shots"
status=0
/usr/bin/python3 "$here/background_window.py" --binary "$binary" --work "$work" --shots "$shots" || status=1
if [[ $status -ne 0 ]]; then
  echo "-- the unit's journal of its output"
  journalctl --user -u vantrel-server --no-pager 2> /dev/null | tail -n 40 || true
  tail -n 40 "$HOME/.local/state/app.vantrel.backup/vantrel.log" 2> /dev/null || true
fi
exit "$status"
