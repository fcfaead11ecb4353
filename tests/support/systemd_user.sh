# Sourced by the tests that need a real systemd user manager and its session
# bus. Call them as root inside a private mount namespace that also has its
# own cgroup namespace (unshare -m -C --propagation private): the manager is
# given its own /run/systemd, a fresh cgroup2 tree and a runtime folder, so
# that nothing of the host's managers is seen or touched.
#
#   systemd_user_up WORK   starts `systemd --user` with HOME=WORK/home and
#                          XDG_RUNTIME_DIR=WORK/runtime (a tmpfs), waits until
#                          it is running (60 s at most) and exports HOME,
#                          XDG_RUNTIME_DIR, XDG_CONFIG_HOME and
#                          DBUS_SESSION_BUS_ADDRESS; the manager's output goes
#                          to WORK/manager.log and its PID to
#                          SYSTEMD_USER_PID. /tmp and /var/tmp become the
#                          namespace's own, so that no unit's PrivateTmp=
#                          folder outlives the test on the host. Returns 1
#                          when it does not come up.
#                          WORK must not lie below /tmp when a unit has
#                          PrivateTmp=: the unit would not see its home.
#   systemd_user_down      `systemctl --user exit`, the manager's end waited
#                          for (killed after 30 s), the runtime tmpfs unmounted.
#   systemd_user_unit_dir  where the person's own units go
#                          ($XDG_CONFIG_HOME/systemd/user).
#   systemd_user_install_unit FILE
#                          copies the unit FILE there and reloads the manager.

SYSTEMD_USER_PID=
SYSTEMD_USER_RUNTIME=

systemd_user_up() {
  local work=$1
  export HOME=$work/home
  export XDG_CONFIG_HOME=$HOME/.config
  export XDG_RUNTIME_DIR=$work/runtime
  unset XDG_STATE_HOME XDG_DATA_HOME
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  mount -t tmpfs -o mode=700 none "$XDG_RUNTIME_DIR"
  SYSTEMD_USER_RUNTIME=$XDG_RUNTIME_DIR
  mount -t tmpfs tmpfs /tmp
  mount -t tmpfs tmpfs /var/tmp
  # The manager refuses to run unless the system was booted with systemd.
  mkdir -p /run/systemd
  mount -t tmpfs none /run/systemd
  mkdir -p /run/systemd/system
  # A cgroup tree of this namespace's own, with this shell in a user slice,
  # for the manager to delegate from.
  mount -t tmpfs none /sys/fs/cgroup
  mount -t cgroup2 none /sys/fs/cgroup
  mkdir -p /sys/fs/cgroup/user.slice/vtest
  echo $$ > /sys/fs/cgroup/user.slice/vtest/cgroup.procs
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  /lib/systemd/systemd --user > "$work/manager.log" 2>&1 &
  SYSTEMD_USER_PID=$!
  local state
  for _ in $(seq 1 600); do
    state=$(systemctl --user is-system-running 2> /dev/null) || true
    [[ $state == running || $state == degraded ]] && return 0
    kill -0 "$SYSTEMD_USER_PID" 2> /dev/null || break
    sleep 0.1
  done
  echo "systemd --user did not come up (state: ${state:-none}):"
  cat "$work/manager.log"
  return 1
}

systemd_user_down() {
  [[ -n $SYSTEMD_USER_PID ]] || return 0
  systemctl --user exit 2> /dev/null || true
  for _ in $(seq 1 300); do
    kill -0 "$SYSTEMD_USER_PID" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$SYSTEMD_USER_PID" 2> /dev/null || true
  wait "$SYSTEMD_USER_PID" 2> /dev/null || true
  SYSTEMD_USER_PID=
  if [[ -n $SYSTEMD_USER_RUNTIME ]]; then umount "$SYSTEMD_USER_RUNTIME" 2> /dev/null || true; fi
}

systemd_user_unit_dir() { echo "$XDG_CONFIG_HOME/systemd/user"; }

systemd_user_install_unit() {
  local unit_dir
  unit_dir=$(systemd_user_unit_dir)
  mkdir -p "$unit_dir"
  cp "$1" "$unit_dir/$(basename "$1")"
  systemctl --user daemon-reload
}
