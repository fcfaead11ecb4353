#!/usr/bin/env bash
# One folder, one service: real vantrel-server processes (and the window's
# commands through window_commands) on one backup folder, from the same and
# from another network namespace, a start beside an upload in flight, owner
# records left by a killed process and by an earlier boot, and a read-only
# folder. Private network and mount namespaces; port 5100 in each.
#   Usage: one_folder.sh VANTREL_SERVER WINDOW_COMMANDS
set -euo pipefail

server=$(realpath "$1")
window_commands=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare"; exit 1; }
  exec env VANTREL_IN_NETNS=1 unshare --net --mount bash "$0" "$server" "$window_commands"
fi
mount --make-rprivate /

source "$here/../support/lan_namespace.sh"
lan_namespace_up

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; umount "$work/ro" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state
folder=$work/backup
mkdir -p "$folder" "$work/phone" "$work/other" "$work/ro"
base=http://127.0.0.1:5100
held_status=4
held_text="备份文件夹正被另一个 Vantrel 服务使用"

source "$here/../support/e2e_checks.sh"

server_pid=
start_server() {  # start_server FOLDER
  "$server" --folder "$1" > "$work/server.out" 2>&1 &
  server_pid=$!
  if ! wait_for 60 curl -sf "$base/ping" -o /dev/null; then
    echo "server did not come up:"; cat "$work/server.out"; exit 1
  fi
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
}

# A second start on FOLDER; prints its exit status. Never waits long: on a
# folder it should have refused, it would serve until stopped.
second_start() {  # second_start OUT FOLDER [COMMAND PREFIX...]
  local out=$1 target=$2; shift 2
  local status=0
  timeout 60 "$@" "$server" --folder "$target" > "$out" 2>&1 || status=$?
  echo "$status"
}

upload() {  # upload ID TYPE FILE NAME [curl args...]
  local id=$1 type=$2 file=$3 name=$4; shift 4
  curl -s -F "Id=$id" -F "type=$type" -F "mediaType=1" -F "originType=1" -F "fileDate=1700000000" \
       -F "videoTime=0" "$@" -F "file=@$file;filename=$name" "$base/upload"
}

accepted() {  # accepted REPLY NAME
  [[ $1 == "{\"code\":1,\"filename\":\"$2\",\"message\":\"File uploaded successfully\"}" ]]
}

list_ids() {
  curl -s "$base/data" | python3 -c 'import json,sys; print(" ".join(sorted(f["Id"] for f in json.load(sys.stdin)["fileList"])))'
}

download_same() {  # download_same ROUTE NAME LOCAL
  curl -s "$base/$1/download/$2" -o "$work/got" && cmp -s "$work/got" "$3"
}

temporary_file_present() { compgen -G "$folder/.upload_tmp_*" > /dev/null; }

head -c 300000 /dev/urandom > "$work/phone/one.jpg"
head -c 30000 /dev/urandom > "$work/phone/one_c.jpg"
head -c 8000000 /dev/urandom > "$work/phone/two.jpg"
head -c 30000 /dev/urandom > "$work/phone/two_c.jpg"

# ---- a second start beside an upload in flight and an acknowledged part ----
start_server "$folder"
check "a part is acknowledged and waits for its preview" \
  accepted "$(upload one 1 "$work/phone/one.jpg" ONE.JPG)" ONE.JPG
upload two 1 "$work/phone/two.jpg" TWO.JPG --limit-rate 400K > "$work/in_flight.reply" &
in_flight=$!
check "an upload is in flight" wait_for 30 temporary_file_present

status=$(second_start "$work/second.out" "$folder")
check "a second start on the served folder exits $held_status" test "$status" -eq "$held_status"
check "and says who holds the folder" grep -qF "$held_text：vantrel-server（进程 $server_pid，" "$work/second.out"
check "the upload's temporary file is still there" temporary_file_present
check "the acknowledged part is still there" test -n "$(find "$folder/staging" -type f -name 'img_ONE.JPG')"

wait "$in_flight"
check "the upload in flight completes" accepted "$(cat "$work/in_flight.reply")" TWO.JPG
check "the waiting item completes" accepted "$(upload one 2 "$work/phone/one_c.jpg" ONE.JPG)" ONE.JPG
check "the other item completes" accepted "$(upload two 2 "$work/phone/two_c.jpg" TWO.JPG)" TWO.JPG
check "both are listed" test "$(list_ids)" = "one two"
check "the first downloads byte for byte" download_same origin ONE.JPG "$work/phone/one.jpg"
check "the second downloads byte for byte" download_same origin TWO.JPG "$work/phone/two.jpg"

# ---- the same folder from another network namespace --------------------------
status=$(second_start "$work/netns.out" "$folder" \
  unshare --net bash -c 'source "$1"; lan_namespace_up 10.78.0.1/24; shift; exec "$@"' _ \
  "$here/../support/lan_namespace.sh")
check "a service in another network namespace is refused with $held_status" test "$status" -eq "$held_status"
check "and says who holds the folder" grep -qF "$held_text" "$work/netns.out"

# ---- a running window switched onto the served folder -----------------------
printf '%s\n' "set_folder {\"path\":\"$work/other\"}" start_service "set_folder {\"path\":\"$folder\"}" get_status |
  unshare --net bash -c 'source "$1"; lan_namespace_up 10.79.0.1/24; exec "$2"' _ \
  "$here/../support/lan_namespace.sh" "$window_commands" > "$work/window.out" 2> "$work/window.err" || true
check "the window starts on its own folder" grep -q '^ok {"folder":"'"$work/other"'","running":true' "$work/window.out"
check "its switch onto the served folder is refused" \
  bash -c '[[ $(sed -n 3p "$1") == "error $2"* ]]' _ "$work/window.out" "$held_text"
check "and it keeps its own folder" bash -c '[[ $(sed -n 4p "$1") == "ok {\"folder\":\"$2\""* ]]' _ \
  "$work/window.out" "$work/other"
check "the served folder still serves its items" test "$(list_ids)" = "one two"

# ---- owner records left behind ------------------------------------------------
kill -KILL "$server_pid"
wait "$server_pid" || true
check "a killed service leaves its record" grep -q "^pid=$server_pid$" "$folder/.vantrel-lock"
start_server "$folder"
check "which does not hold the folder" test "$(list_ids)" = "one two"
stop_server
check "a stopped service leaves no record" test ! -s "$folder/.vantrel-lock"

# A record of a process that lives (pid 1 with its start time): it holds the
# folder in this boot, and not in an earlier one.
record_of_pid_1() {  # record_of_pid_1 BOOT_ID
  local start_time
  start_time=$(sed 's/.*) //' /proc/1/stat | cut -d' ' -f20)
  printf 'machine-id=%s\nboot-id=%s\npid=1\nstart-time=%s\nprogram=vantrel\nuser=someone\nhost=here\n' \
    "$(cat /etc/machine-id)" "$1" "$start_time"
}
record_of_pid_1 "$(cat /proc/sys/kernel/random/boot_id)" > "$folder/.vantrel-lock"
status=$(second_start "$work/live.out" "$folder")
check "a record of a live process of this boot holds the folder" test "$status" -eq "$held_status"
check "naming it" grep -qF "$held_text：vantrel（进程 1，用户 someone，主机 here）" "$work/live.out"
record_of_pid_1 "00000000-0000-0000-0000-000000000000" > "$folder/.vantrel-lock"
start_server "$folder"
check "the same record of an earlier boot does not" test "$(list_ids)" = "one two"
stop_server

# ---- a read-only folder ------------------------------------------------------
mount --bind "$folder" "$work/ro"
mount -o remount,bind,ro "$work/ro"
start_server "$work/ro"
check "a read-only folder with a lock file is served" test "$(list_ids)" = "one two"
status=$(second_start "$work/ro.out" "$work/ro")
check "and locked through a read-only descriptor" test "$status" -eq "$held_status"
stop_server
umount "$work/ro"

fresh=$work/fresh
mkdir -p "$fresh"
mount --bind "$fresh" "$work/ro"
mount -o remount,bind,ro "$work/ro"
start_server "$work/ro"
check "a read-only folder without a lock file is served" curl -sf "$base/ping" -o /dev/null
check "without a lock file" test ! -e "$fresh/.vantrel-lock"
stop_server
umount "$work/ro"

echo "e2e: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
