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

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2> /dev/null || true
  # VANTREL_E2E_KEEP=1 keeps the logs (program, driver, window manager) for a look.
  if [[ ${VANTREL_E2E_KEEP:-} == 1 ]]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/runtime" "$shots"
chmod 700 "$work/runtime"
export HOME=$work/home XDG_STATE_HOME=$work/state XDG_RUNTIME_DIR=$work/runtime
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
# No desktop portal here: the file dialog is GTK's own.
export GTK_USE_PORTAL=0 NO_AT_BRIDGE=1
# GTK, fontconfig and WebKit keep caches for the life of the process, which
# LeakSanitizer reports at exit; the window's own code is leak-checked by the
# shell tests instead.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The X server's local socket is abstract, so it lives in this namespace too.
# Xvfb picks a free display number itself and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(tr -d '[:space:]' < "$work/display")
for _ in $(seq 1 50); do xdotool getdisplaygeometry > /dev/null 2>&1 && break; sleep 0.1; done

status=0
dbus-run-session -- bash -c '
  openbox > "$1/openbox.log" 2>&1 &
  sleep 0.5
  /usr/bin/python3 "$2/desktop_window.py" --binary "$3" --work "$1" --shots "$4"
' _ "$work" "$here" "$binary" "$shots" || status=1

# Without a session bus, one copy per user still: a socket in $XDG_RUNTIME_DIR.
echo "-- without a session bus"
fail() { echo "FAILED  $1"; status=1; }
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
"$binary" > "$work/nobus-first.log" 2>&1 &
first=$!
timeout 30 xdotool search --sync --onlyvisible --name '^Vantrel$' > /dev/null || fail "the window opens without a session bus"
[[ -S $XDG_RUNTIME_DIR/app.vantrel.backup.sock ]] || fail "the first copy listens in the runtime folder"
second=0
timeout 60 "$binary" > "$work/nobus-second.log" 2>&1 || second=$?
[[ $second -eq 0 ]] || fail "a second launch without a bus exits 0 (got $second)"
sleep 1
windows=$(xdotool search --onlyvisible --name '^Vantrel$' | wc -l)
[[ $windows -eq 1 ]] || fail "still one window without a bus (got $windows)"
kill -TERM "$first"
first_status=0
wait "$first" || first_status=$?
[[ $first_status -eq 0 ]] || fail "the first copy ends with status 0 on SIGTERM (got $first_status)"
[[ ! -e $XDG_RUNTIME_DIR/app.vantrel.backup.sock ]] || fail "the socket is removed when the first copy ends"
[[ $status -eq 0 ]] && echo "ok      one copy per user without a session bus"
exit "$status"
