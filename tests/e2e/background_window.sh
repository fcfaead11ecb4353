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
lan_namespace_up
# The units' private /tmp and /var/tmp folders are made below these: a
# test's own, so that none outlives it on the host.
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/tmp

# The home folder where homes are: the unit's private /tmp would hide one below /tmp.
mount -t tmpfs tmpfs /home
work=/home/vtest
mkdir "$work"
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null || true
  systemd_user_down
  umount /home 2> /dev/null || true
}
trap cleanup EXIT

systemd_user_up "$work"
unit_dir=$(systemd_user_unit_dir)
mkdir -p "$unit_dir"
cp "$unit_file" "$unit_dir/vantrel-server.service"
systemctl --user daemon-reload

export GTK_USE_PORTAL=0 NO_AT_BRIDGE=1
# GTK, fontconfig and WebKit keep caches for the life of the process, which
# LeakSanitizer reports at exit; the window's own code is leak-checked by the
# shell tests instead.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(tr -d '[:space:]' < "$work/display")
for _ in $(seq 1 50); do xdotool getdisplaygeometry > /dev/null 2>&1 && break; sleep 0.1; done
openbox > "$work/openbox.log" 2>&1 &
sleep 0.5

mkdir -p "$shots"
status=0
/usr/bin/python3 "$here/background_window.py" --binary "$binary" --work "$work" --shots "$shots" || status=1
if [[ $status -ne 0 ]]; then
  echo "-- the unit's journal of its output"
  journalctl --user -u vantrel-server --no-pager 2> /dev/null | tail -n 40 || true
  tail -n 40 "$HOME/.local/state/app.vantrel.backup/vantrel.log" 2> /dev/null || true
fi
exit "$status"
