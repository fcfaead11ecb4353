# Sourced by the scripts that drive the real window: a private X display
# (Xvfb), a private home and runtime folder, and a run of a Python driver
# under the openbox window manager on a private session bus.
#
#   window_session_up WORK        exports the folders and DISPLAY; starts Xvfb
#   window_session_display WORK   only starts Xvfb and exports DISPLAY (for
#                                 callers with folders of their own)
#   window_session_manager WORK   starts openbox on that display
#   window_session_down           stops Xvfb
#   window_session_run WORK SCRIPT ARGS...
#                                 runs /usr/bin/python3 SCRIPT ARGS... under
#                                 openbox and dbus-run-session; its status
#   window_session_count NAME     how many visible windows carry the title NAME
#   window_session_wait NAME SECS waits until such a window shows

window_session_xvfb_pid=

window_session_up() {
  local work=$1
  mkdir -p "$work/home" "$work/runtime"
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

  window_session_display "$work"
}

window_session_display() {
  local work=$1
  # The X server's local socket is abstract, so it lives in this namespace too.
  # Xvfb picks a free display number itself and writes it to fd 3.
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
  window_session_xvfb_pid=$!
  for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  export DISPLAY=:$(tr -d '[:space:]' < "$work/display")
  for _ in $(seq 1 50); do xdotool getdisplaygeometry > /dev/null 2>&1 && break; sleep 0.1; done
}

window_session_manager() {
  local work=$1
  openbox > "$work/openbox.log" 2>&1 &
  sleep 0.5
}

window_session_down() {
  [[ -n $window_session_xvfb_pid ]] && kill "$window_session_xvfb_pid" 2> /dev/null || true
}

window_session_run() {
  local work=$1
  shift
  dbus-run-session -- bash -c '
    work=$1
    shift
    openbox > "$work/openbox.log" 2>&1 &
    sleep 0.5
    /usr/bin/python3 "$@"
  ' _ "$work" "$@"
}

# xdotool walks the whole window tree and gives up with an X error when a
# window vanishes under it (WebKit and the window manager make short-lived
# ones), so a query is retried instead of trusted once.
window_session_count() {
  local name=$1 found errors
  errors=$(mktemp)
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    found=$(xdotool search --onlyvisible --name "^$name\$" 2> "$errors") || true
    if ! grep -q "X Error" "$errors"; then
      rm -f "$errors"
      [[ -n $found ]] && wc -l <<< "$found" || echo 0
      return 0
    fi
    sleep 0.2
  done
  echo "xdotool kept failing: $(cat "$errors")" >&2
  rm -f "$errors"
  echo 0
}

window_session_wait() {
  local name=$1 deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    (($(window_session_count "$name") > 0)) && return 0
    sleep 0.2
  done
  return 1
}
