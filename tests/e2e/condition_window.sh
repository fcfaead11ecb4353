#!/usr/bin/env bash
# The service's condition in the real window while its disk comes and goes:
# the disk pulled and put back, another disk in its place, a read-only
# remount, a full disk, the port and the folder held by other programs.
# condition_window.py drives the page and checks each state by its text and
# by the colour on a screenshot; screenshots go to SCREENSHOT_DIR.
# Needs root (unshare --net --mount, loop devices).
#   condition_window.sh VANTREL_BINARY VANTREL_SERVER_BINARY [SCREENSHOT_DIR]
set -euo pipefail

binary=$(realpath "$1")
server=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
shots=$(realpath -m "${3:-$here/../../docs/screenshots}")

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare --net --mount"; exit 1; }
  for tool in Xvfb openbox dbus-run-session WebKitWebDriver xdotool losetup mkfs.ext4; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
  done
  exec env VANTREL_IN_NETNS=1 unshare --net --mount --propagation private bash "$0" "$binary" "$server" "$shots"
fi

source "$here/../support/lan_namespace.sh"
lan_namespace_up
source "$here/../support/window_session.sh"

work=$(mktemp -d)
cleanup() {
  window_session_down
  # The disks first: the work folder holds their mount point and images.
  umount -l "$work/disk" 2> /dev/null || true
  losetup -j "$work/backup.img" -O NAME -n 2> /dev/null | xargs -r -n1 losetup -d 2> /dev/null || true
  losetup -j "$work/other.img" -O NAME -n 2> /dev/null | xargs -r -n1 losetup -d 2> /dev/null || true
  if [[ ${VANTREL_E2E_KEEP:-} == 1 ]]; then
    echo "kept: $work"
  elif findmnt -rn -o TARGET | grep -q "^$work"; then
    echo "still mounted below $work: left in place"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
mkdir -p "$shots"
window_session_up "$work"
window_session_run "$work" "$here/condition_window.py" --binary "$binary" --server "$server" --work "$work" \
  --shots "$shots"
