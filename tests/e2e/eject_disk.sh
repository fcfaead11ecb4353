#!/usr/bin/env bash
# Safe removal of the backup disk while the service runs, on a loop-mounted
# ext4 image: the window's eject_backup_disk (window_commands plays the page)
# lets go of every file of the disk while the service still runs; an upload
# in flight is not acknowledged; every acknowledged item is on the disk when
# it is mounted again, and the service then locks the folder and takes
# uploads again.
#   Without udisks2 (no system bus in here): the eject leaves the unmount to
#   the person, and a plain umount succeeds.
#   With "udisks": the real udisksd and systemd-udevd on a system bus of the
#   test's own (tests/support/udisks_namespace.sh): udisks2 refuses to unmount
#   the served disk, busy; the eject unmounts it through udisks2 and deletes
#   its loop device.
#   With "desktop": the same, and a file manager's unmount instead of the
#   eject: gio mount -u through gvfs's udisks2 volume monitor on a session
#   bus of the test's own, of the disk mounted under /run/media/root;
#   it succeeds once the service, told before the unmount, lets go.
#   Both skipped when udisks2 (and for the desktop gvfs) is not installed.
# Private network and mount namespaces; port 5100 in each.
#   Usage: eject_disk.sh WINDOW_COMMANDS [udisks|desktop]
set -euo pipefail

window_commands=$(realpath "$1")
mode=${2:-plain}
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare"; exit 1; }
  if [[ $mode != plain && ! -x /usr/libexec/udisks2/udisksd ]]; then
    echo "SKIPPED: udisks2 is not installed (scripts/setup.sh installs it)"; exit 77
  fi
  if [[ $mode == desktop && ! -x /usr/libexec/gvfs-udisks2-volume-monitor ]]; then
    echo "SKIPPED: gvfs's udisks2 volume monitor is not installed (scripts/setup.sh installs it)"; exit 77
  fi
  exec env VANTREL_IN_NETNS=1 unshare --net --mount bash "$0" "$window_commands" "$mode"
fi
mount --make-rprivate /

source "$here/../support/lan_namespace.sh"
source "$here/../support/e2e_checks.sh"
source "$here/../support/udisks_namespace.sh"
lan_namespace_up

work=$(mktemp -d)
disk=$work/disk
device=
cleanup() {
  kill $(jobs -p) 2>/dev/null || true
  [[ $mode == plain ]] || udisks_namespace_down
  wait 2>/dev/null || true
  umount "$disk" 2>/dev/null || true
  # Every loop device on the image, also one left by a failed eject.
  local attached
  for attached in $(losetup -n -O NAME -j "$work/disk.img" 2>/dev/null); do
    losetup -d "$attached" 2>/dev/null || losetup -d "${udisks_host_dev:-/dev}/${attached#/dev/}" 2>/dev/null || true
  done
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
export XDG_STATE_HOME=$work/state
mkdir -p "$disk" "$work/phone"
truncate -s 64M "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
if [[ $mode != plain ]]; then
  udisks_namespace_up "$work" || { echo "udisks2 did not come up on the private bus"; exit 1; }
  device=$(udisks_loop_attach "$work/disk.img") || { echo "udisks2 never knew the loop device"; exit 1; }
  if [[ $mode == desktop ]]; then
    desktop_session_up "$work" || { echo "no session bus"; exit 1; }
    disk=/run/media/root/VBACKUP  # where the desktop shows a disk
    mkdir -p "$disk"
  fi
else
  mount -t tmpfs tmpfs /run/dbus  # no system bus: udisks2 is unavailable
  device=$(losetup -f --show "$work/disk.img")
fi
mount "$device" "$disk"
folder=$disk/backup
mkdir "$folder"
base=http://127.0.0.1:5100

coproc WINDOW { exec "$window_commands" 2> "$work/window.err"; }
window_pid=$WINDOW_PID
window() {  # window LINE: prints the window's one-line reply
  local reply=""
  echo "$1" >&"${WINDOW[1]}"
  read -r -t 300 reply <&"${WINDOW[0]}" || true
  echo "$reply"
}

upload() {  # upload ID TYPE FILE NAME [curl args...]
  local id=$1 type=$2 file=$3 name=$4; shift 4
  curl -s -F "Id=$id" -F "type=$type" -F "mediaType=1" -F "originType=1" -F "fileDate=1700000000" \
       -F "videoTime=0" "$@" -F "file=@$file;filename=$name" "$base/upload"
}

accepted() {  # accepted REPLY NAME
  [[ $1 == "{\"code\":1,\"filename\":\"$2\",\"message\":\"File uploaded successfully\"}" ]]
}

backed_up() {  # backed_up ID NAME: both parts acknowledged
  accepted "$(upload "$1" 1 "$work/phone/$1.jpg" "$2")" "$2" &&
    accepted "$(upload "$1" 2 "$work/phone/$1_c.jpg" "$2")" "$2"
}

list_ids() {
  curl -s "$base/data" | python3 -c 'import json,sys; print(" ".join(sorted(f["Id"] for f in json.load(sys.stdin)["fileList"])))'
}

on_disk() {  # on_disk ID NAME: the original, byte for byte, under the folder
  local stored
  stored=$(find "$folder" -path '*/origin/*' -type f -name "$2" | head -n 1)
  [[ -n $stored ]] && cmp -s "$stored" "$work/phone/$1.jpg"
}

refused() { ! accepted "$(upload "$1" 1 "$work/phone/$1.jpg" "$2")" "$2"; }
storage_is() { [[ $(window get_disk_space) == *"\"storage\":\"$1\""* ]]; }
temporary_file_present() { compgen -G "$folder/.upload_tmp_*" > /dev/null; }
files_open_on_disk() { ls -l "/proc/$window_pid/fd" | grep -qF -- "$disk/"; }
nothing_open_on_disk() { ! files_open_on_disk; }
umount_succeeds() { umount "$disk" 2> "$work/umount.err"; }
unmount_refused_busy() {  # the person's unmount, through udisks2 where it runs
  if [[ $mode != plain ]]; then
    ! udisksctl unmount -b "$device" 2> "$work/busy.err" && grep -q "busy" "$work/busy.err"
  else
    ! umount "$disk" 2> "$work/busy.err" && grep -q "busy" "$work/busy.err"
  fi
}
udisks_sees_mounted() { udisksctl info -b "$device" | grep -q "MountPoints: *$disk$"; }
desktop_lists_disk() { gio mount -l | grep -qF "file://$disk"; }
desktop_unmount() { gio mount -u "$disk" 2> "$work/desktop_unmount.err"; }
off_the_machine() { ! mountpoint -q "$disk" && ! losetup "$device" > /dev/null 2>&1; }

for id in one two three four; do
  head -c 200000 /dev/urandom > "$work/phone/$id.jpg"
  head -c 20000 /dev/urandom > "$work/phone/${id}_c.jpg"
done
head -c 1500000 /dev/urandom > "$work/phone/slow.jpg"

# ---- served, items backed up, an upload in flight ----------------------------
check "the window chooses the folder on the disk" test "$(window "set_folder {\"path\":\"$folder\"}")" = "ok null"
check "and starts the service" bash -c '[[ $1 == "ok {\"folder\":"*"\"running\":true"* ]]' _ "$(window start_service)"
check "the service answers" wait_for 60 curl -sf "$base/ping" -o /dev/null
check "an item is backed up" backed_up one ONE.JPG
check "another item is backed up" backed_up two TWO.JPG
upload slow 1 "$work/phone/slow.jpg" SLOW.JPG --limit-rate 100K > "$work/in_flight.reply" &
in_flight=$!
check "an upload is in flight" wait_for 30 temporary_file_present
check "the service holds files of the disk" files_open_on_disk
[[ $mode == plain ]] || wait_for 30 udisks_sees_mounted || echo "udisks2 did not see the disk mounted"
[[ $mode != desktop ]] || wait_for 60 desktop_lists_disk || echo "the desktop does not show the disk"
check "so the disk cannot be unmounted ($mode)" unmount_refused_busy

# ---- ejected while the service runs -------------------------------------------
if [[ $mode == desktop ]]; then
  check "the desktop's unmount succeeds once the service lets go of the disk" wait_for 60 desktop_unmount
else
  reply=$(window eject_backup_disk)
fi
if [[ $mode == udisks ]]; then
  check "the window's eject unmounts the disk through udisks2 and deletes its loop device" \
    test "$reply" = 'ok {"unmounted":true,"drive":"loop_deleted"}'
  check "the disk is neither mounted nor attached" off_the_machine
elif [[ $mode == plain ]]; then
  check "the window's eject lets go of the disk for the person to unmount" \
    test "$reply" = 'ok {"unmounted":false,"drive":"left_on"}'
fi
check "the service holds no file of the disk" nothing_open_on_disk
check "the window shows the disk gone" storage_is disconnected
check "uploads are refused" refused four FOUR.JPG
[[ $mode != plain ]] || check "the disk unmounts while the service runs" umount_succeeds
check "the service still runs" curl -sf "$base/ping" -o /dev/null
wait "$in_flight" || true
in_flight_reply=$(cat "$work/in_flight.reply")
check "the upload in flight fails with a reply, unacknowledged" \
  bash -c '[[ -n $1 && $1 != *"File uploaded successfully"* ]]' _ "$in_flight_reply"

# ---- the same disk back ----------------------------------------------------------
if [[ -z $(losetup -n -O NAME -j "$work/disk.img") ]]; then
  device=$(udisks_loop_attach "$work/disk.img") || echo "the image could not be attached again"
fi
check "the disk mounts again where it was" mount "$device" "$disk"
check "every acknowledged item is on the disk" on_disk one ONE.JPG
check "both of them" on_disk two TWO.JPG
check "no temporary file of the upload in flight is left" bash -c '! compgen -G "$1/.upload_tmp_*" > /dev/null' _ \
  "$folder"
check "the service serves the disk again" wait_for 60 storage_is writable
check "and locks the folder again" wait_for 30 grep -q "^pid=$window_pid$" "$folder/.vantrel-lock"
check "it takes uploads again" backed_up three THREE.JPG
check "and lists every item" test "$(list_ids)" = "one three two"

echo "eject_disk ($mode): $passed passed, $failed failed"
[[ $failed -eq 0 ]]
