#!/usr/bin/env bash
# The real desktop window, end to end: the real `vantrel` under Xvfb with the
# openbox window manager and a private session bus, inside a private network
# namespace (loopback plus a veth pair holding 10.77.0.1, so the LAN rule finds
# a private address and nothing leaves the machine). desktop_window.py drives
# the page through WebKitWebDriver. Needs root (unshare --net).
#   desktop_window.sh VANTREL_BINARY [SCREENSHOT_DIR]
set -euo pipefail

binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
shots=$(realpath -m "${2:-$here/../../docs/screenshots}")

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare --net"; exit 1; }
  for tool in Xvfb openbox dbus-run-session WebKitWebDriver zbarimg xdotool; do
    command -v "$tool" > /dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
  done
  exec env VANTREL_IN_NETNS=1 unshare --net bash "$0" "$binary" "$shots"
fi

source "$here/../support/lan_namespace.sh"
lan_namespace_up

source "$here/../support/window_session.sh"

work=$(mktemp -d)
cleanup() {
  window_session_down
  # VANTREL_E2E_KEEP=1 keeps the logs (program, driver, window manager) for a look.
  if [[ ${VANTREL_E2E_KEEP:-} == 1 ]]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$shots"
window_session_up "$work"

status=0
window_session_run "$work" "$here/desktop_window.py" --binary "$binary" --work "$work" --shots "$shots" || status=1

# Without a session bus, one copy per user still: a socket in $XDG_RUNTIME_DIR.
echo "-- without a session bus"
fail() { echo "FAILED  $1"; status=1; }
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
"$binary" > "$work/nobus-first.log" 2>&1 &
first=$!
window_session_wait Vantrel 30 || fail "the window opens without a session bus"
[[ -S $XDG_RUNTIME_DIR/app.vantrel.backup.sock ]] || fail "the first copy listens in the runtime folder"
second=0
timeout 60 "$binary" > "$work/nobus-second.log" 2>&1 || second=$?
[[ $second -eq 0 ]] || fail "a second launch without a bus exits 0 (got $second)"
sleep 1
windows=$(window_session_count Vantrel)
[[ $windows -eq 1 ]] || fail "still one window without a bus (got $windows)"
kill -TERM "$first"
first_status=0
wait "$first" || first_status=$?
[[ $first_status -eq 0 ]] || fail "the first copy ends with status 0 on SIGTERM (got $first_status)"
[[ ! -e $XDG_RUNTIME_DIR/app.vantrel.backup.sock ]] || fail "the socket is removed when the first copy ends"
[[ $status -eq 0 ]] && echo "ok      one copy per user without a session bus"
exit "$status"
