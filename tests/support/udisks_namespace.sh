# Sourced by the end-to-end scripts that run the real udisks2 inside their
# private mount and network namespaces (unshare --net --mount, / made
# rprivate first). The daemons get a /dev, /run and /var/lib of their own, so
# that nothing they write reaches the machine's and they never see its other
# block devices: a system bus of the test's own at the usual socket
# (/run/dbus/system_bus_socket, where sd-bus and udisksctl look), and
# systemd-udevd, without which udisksd knows no block device at all, then
# udisksd. The daemons are background jobs of the calling shell, so that its
# cleanup ends them with `kill $(jobs -p)`. Needs e2e_checks.sh (wait_for).
#
#   udisks_namespace_up WORK      the daemons, with their files under WORK
#   udisks_loop_attach IMAGE      prints the loop device now holding IMAGE,
#                                 once udisks2 knows its file system
#   udisks_namespace_down         ends the daemons that D-Bus started

udisks_daemon=/usr/libexec/udisks2/udisksd
udev_daemon=/lib/systemd/systemd-udevd

udisks_namespace_up() {
  local work=$1
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir /run/dbus
  mount -t tmpfs tmpfs /var/lib  # udisksd keeps its state in /var/lib/udisks2
  # The machine's /dev stays reachable for the loop devices to come, on the
  # private /run: nothing that cleans up the test's files reaches it.
  udisks_host_dev=/run/host-dev
  mkdir "$udisks_host_dev"
  mount --bind /dev "$udisks_host_dev"
  mount -t tmpfs -o mode=755 tmpfs /dev
  cp -a "$udisks_host_dev"/{null,zero,full,random,urandom,tty,loop-control} /dev/
  ln -s /proc/self/fd /dev/fd
  mkdir /dev/pts /dev/shm
  mount --bind "$udisks_host_dev/pts" /dev/pts
  mount -t tmpfs tmpfs /dev/shm

  cat > "$work/system-bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --config-file="$work/system-bus.conf" --nofork --nopidfile 2> "$work/system-bus.err" &
  wait_for 30 test -S /run/dbus/system_bus_socket || return 1
  "$udev_daemon" 2> "$work/udevd.err" &
  wait_for 30 test -S /run/udev/control || return 1
  "$udisks_daemon" --no-sigint > "$work/udisksd.log" 2>&1 &
  wait_for 60 busctl --system status org.freedesktop.UDisks2 > /dev/null 2>&1
}

udisks_loop_attach() {
  local image=$1 device name
  # losetup opens the node that devtmpfs makes, so it runs on the machine's /dev.
  device=$(unshare --mount bash -c 'mount --bind "$1" /dev && losetup -f --show "$2"' _ "$udisks_host_dev" "$image") ||
    return 1
  name=${device#/dev/}
  [[ -e $device ]] || cp -a "$udisks_host_dev/$name" /dev/
  # The kernel's own event may have come before the node: udev looks again.
  udevadm trigger --action=add --settle "/sys/class/block/$name" || return 1
  wait_for 60 bash -c 'udisksctl info -b "$1" 2> /dev/null | grep -q "IdUsage: *filesystem"' _ "$device" || return 1
  echo "$device"
}

# The desktop's side: a session bus of the test's own, on which GIO starts
# gvfs's udisks2 volume monitor when first asked (D-Bus activation); the
# monitor shows the mounts under /run/media/USER and unmounts through
# udisks2, as a file manager does. Exports the bus for the programs started
# after it.
#   desktop_session_up WORK
desktop_session_up() {
  local work=$1
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$XDG_RUNTIME_DIR/bus" 2> "$work/session-bus.err" &
  wait_for 30 test -S "$XDG_RUNTIME_DIR/bus" || return 1
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
}

# The daemons that a bus started on demand are no jobs of the test's shell;
# no process outside the test is in its private mount namespace, so each
# other process found there is one of them.
udisks_namespace_down() {
  local own process
  own=$(readlink /proc/$$/ns/mnt)
  for process in /proc/[0-9]*; do
    [[ ${process#/proc/} != "$$" && $(readlink "$process/ns/mnt" 2> /dev/null) == "$own" ]] &&
      kill "${process#/proc/}" 2> /dev/null
  done
  return 0
}
