#!/usr/bin/env bash
# The background service as a person runs it: the build's user unit under a
# real `systemd --user` and its session bus, serving a folder on a
# loop-mounted ext4 disk outside the home folder through the drop-in that
# `vantrel-server --remember` writes; the disk absent at the unit's start,
# then another disk, then the right one; a kill -9 during uploads; a
# disable. The phone is background_phone.py. Private mount, cgroup, network
# and PID namespaces: every process started here ends with the script.
#   Usage: background_unit.sh VANTREL_SERVER BUILD_TREE_UNIT
set -euo pipefail

server=$(realpath "$1")
unit_file=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${VANTREL_IN_NS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare"; exit 1; }
  exec env VANTREL_IN_NS=1 unshare --mount --cgroup --net --pid --fork --mount-proc --propagation private \
    bash "$0" "$server" "$unit_file"
fi

source "$here/../support/lan_namespace.sh"
source "$here/../support/systemd_user.sh"
source "$here/../support/e2e_checks.sh"
lan_namespace_up

# The home folder where homes are: the unit's private /tmp would hide one
# below /tmp.
mount -t tmpfs tmpfs /home
work=/home/vtest
mkdir "$work"
loops=()
cleanup() {
  systemd_user_down
  for mount_point in /srv/disk; do
    while findmnt "$mount_point" > /dev/null; do umount "$mount_point" || break; done
  done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2> /dev/null || true; done
  umount /srv 2> /dev/null || true
  umount /home 2> /dev/null || true
}
trap cleanup EXIT

systemd_user_up "$work"
systemd_user_install_unit "$unit_file"
unit_dir=$(systemd_user_unit_dir)
ctl() { systemctl --user "$@"; }
main_pid() { ctl show -P MainPID vantrel-server.service; }
unit_property() { ctl show -P "$1" vantrel-server.service; }
settings=$XDG_CONFIG_HOME/vantrel/vantrel-server.conf
log=$HOME/.local/state/app.vantrel.backup/vantrel.log
serves() { curl -sf http://127.0.0.1:5100/ping -o /dev/null; }
logged() { [[ -f $log ]] && grep -qF -- "$1" "$log"; }
phone() { python3 "$here/background_phone.py" "$@"; }

# Disks outside the home folder, below a /srv of this namespace. Shared, as
# a system's mounts are, so that a disk mounted later reaches the unit's own
# mount namespace.
mount -t tmpfs tmpfs /srv
mount --make-shared /srv
mkdir -p /srv/disk
new_disk() {  # new_disk NAME: an empty ext4 image on a loop device; prints the device
  local image=$work/$1.img
  truncate -s 64M "$image"
  mkfs.ext4 -q -F -m 0 "$image"
  losetup --find --show "$image"
}
backup_disk=$(new_disk backup)
other_disk=$(new_disk other)
loops=("$backup_disk" "$other_disk")
mount "$backup_disk" /srv/disk
# A name a unit file must quote: spaces, quotes, a specifier's %.
folder='/srv/disk/Ann'\''s "Photos" 100%h'
mkdir "$folder"

# ---- the drop-in: what a real manager reads back -------------------------
# Its ReadWritePaths as the manager holds them: JSON strings from busctl.
read_write_paths() {
  busctl --user --json=short get-property org.freedesktop.systemd1 \
    /org/freedesktop/systemd1/unit/vantrel_2dserver_2eservice org.freedesktop.systemd1.Service ReadWritePaths |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["data"]))'
}
exec_start_pre() {
  busctl --user --json=short get-property org.freedesktop.systemd1 \
    /org/freedesktop/systemd1/unit/vantrel_2dserver_2eservice org.freedesktop.systemd1.Service ExecStartPre |
    python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))'
}
names=("/srv/names/My Photos" "/srv/names/a \"b\" 'c'" "/srv/names/100%h %%" '/srv/names/back\slash' "/srv/names/照片")
for name in "${names[@]}"; do
  mkdir -p "$name"
  "$server" --remember "$name" > /dev/null
  ctl daemon-reload
  expected=$(python3 -c 'import json,sys; print(json.dumps(["-" + sys.argv[1]]))' "$name")
  check "the manager reads back the folder $name" test "$(read_write_paths)" = "$expected"
done
# A newline in a name written as it is would add a directive of its own.
injected=$'/srv/names/a\nExecStartPre=/bin/touch /tmp/injected'
printf '[Service]\nReadWritePaths=-%s\n' "$injected" > "$unit_dir/vantrel-server.service.d/naive.conf"
ctl daemon-reload
check "a newline written as it is adds a directive" test "$(exec_start_pre)" = 1
rm "$unit_dir/vantrel-server.service.d/naive.conf"
refused() { ! "$server" --remember "$1" > "$work/refusal" 2>&1; }
before=$(cat "$settings")
check "--remember refuses a newline" refused "$injected"
check "--remember refuses a name that is not UTF-8" refused $'/srv/names/\xff'
ctl daemon-reload
check "a refused name adds no directive" test "$(exec_start_pre)" = 0
check "a refused name changes nothing remembered" test "$(cat "$settings")" = "$before"
check "the last folder remembered is still opened" test "$(read_write_paths)" = \
  "$(python3 -c 'import json,sys; print(json.dumps(["-" + sys.argv[1]]))' "${names[-1]}")"

# ---- without the drop-in the folder is read-only to the unit --------------
rm -f "$unit_dir/vantrel-server.service.d/vantrel-folder.conf"
printf 'folder=%s\nbackground=on\n' "$folder" > "$settings"
ctl daemon-reload
ctl start vantrel-server.service
check "without the drop-in the service waits: the folder is read-only to it" \
  wait_for 60 logged "等待备份磁盘: 备份文件夹只读: $folder"
check "and the unit is active, not failed" test "$(unit_property ActiveState)" = active
check "and nothing was written" test -z "$(ls -A "$folder")"
ctl stop vantrel-server.service
check "a stop while it waits ends it with status 0" \
  test "$(unit_property Result)/$(unit_property ExecMainStatus)" = success/0

# ---- with the drop-in: the folder on the disk is served --------------------
check "--remember opens the folder" "$server" --remember "$folder"
ctl daemon-reload
ctl start vantrel-server.service
check "the unit serves" wait_for 60 serves
check "uploads land, byte for byte" phone upload first 5 "$work/acks"
check "the acknowledged items are there" phone check "$work/acks" "$folder"
check "the disk's identity is remembered at the first start" wait_for 30 \
  grep -qx "disk_id=$(cat "$folder/.vantrel-id")" "$settings"
check "the folder is writable to the unit" nsenter -t "$(main_pid)" -m test -w "$folder"
check "the rest of /srv is not" bash -c '! nsenter -t "$1" -m test -w /srv' _ "$(main_pid)"

# ---- the disk absent at the unit's start ----------------------------------
ctl stop vantrel-server.service
umount /srv/disk
: > "$log"
# An address the person picked, not the one the service would prefer.
ip addr add 10.77.0.2/24 dev vt0
echo "address=10.77.0.2" >> "$settings"
ctl start vantrel-server.service
check "with the disk away the service waits" wait_for 60 logged "等待备份磁盘: 备份文件夹不存在: $folder"
check "the unit is active, not failed" test "$(unit_property ActiveState)" = active
check "it does not listen meanwhile" bash -c '! curl -sf http://127.0.0.1:5100/ping -o /dev/null'
check "no folder is made at the mount point" test -z "$(ls -A /srv/disk)"
# Another disk at its place, with a folder of the same name: not the backup disk.
mount "$other_disk" /srv/disk
mkdir "$folder"
check "another disk is waited past" wait_for 60 logged "等待备份磁盘: 磁盘上没有备份磁盘的标识 .vantrel-id"
check "nothing is written to the other disk" test -z "$(ls -A "$folder")"
umount /srv/disk
check "each reason is said once" test "$(grep -c "等待备份磁盘: 备份文件夹不存在" "$log")" = 1
check "the unit was never restarted" test "$(unit_property NRestarts)" = 0
mount "$backup_disk" /srv/disk
check "the backup disk back, the service serves" wait_for 60 serves
check "the picked address is shown to the phone" wait_for 30 logged "使用记住的局域网地址: 10.77.0.2"
check "uploads land again" phone upload second 5 "$work/acks"
check "every acknowledged item is there" phone check "$work/acks" "$folder"

# ---- kill -9 during uploads: the unit restarts the service ----------------
phone upload third 30 "$work/acks" > "$work/phone.out" 2>&1 &
phone_pid=$!
acknowledged() { [[ $(wc -l < "$work/acks") -ge $1 ]]; }
wait_for 60 acknowledged 13 || true
killed=$(main_pid)
kill -KILL "$killed"
check "the unit starts the service again" wait_for 60 bash -c \
  '[[ $(systemctl --user show -P MainPID vantrel-server.service) != 0 &&
      $(systemctl --user show -P MainPID vantrel-server.service) != "$1" ]]' _ "$killed"
phone_status=0
wait "$phone_pid" || phone_status=$?
check "the phone's uploads all went through" test "$phone_status" = 0
[[ $phone_status = 0 ]] || cat "$work/phone.out"
check "every acknowledged item is there after the restart" phone check "$work/acks" "$folder"
check "the restart counted once" test "$(unit_property NRestarts)" = 1

# ---- disable --now: the port and the folder are free -----------------------
ctl disable --now vantrel-server.service
check "the unit is disabled" test "$(ctl is-enabled vantrel-server.service || true)" = disabled
check "the unit stopped cleanly" test "$(unit_property Result)" = success
# As a new service binds it: closed connections may linger in TIME_WAIT.
port_free() {
  python3 -c 'import socket; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5100)); s.listen()'
}
check "the port is free" port_free
check "the folder lock is free" flock -n "$folder/.vantrel-lock" true

if ((failed)); then
  ctl status --no-pager vantrel-server.service || true
  tail -n 40 "$log" || true
fi
echo "background unit: $passed passed, $failed failed"
((failed == 0))
