#!/usr/bin/env bash
# The headless server and the ways the phone may fail to reach it, in a
# private network and mount namespace: port 5100 held by another program, a
# folder inside a backup folder, the address chosen among several interfaces
# (a container bridge listed first) and followed while addresses change.
# Needs root (unshare --net --mount).
#   reach_server.sh VANTREL_SERVER_BINARY
set -euo pipefail

server=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare --net"; exit 1; }
  exec env VANTREL_IN_NETNS=1 unshare --net --mount bash "$0" "$server"
fi

# This namespace's interfaces under /sys/class/net, where their kind is read.
mount -t sysfs sysfs /sys
# The container bridge first in the system's order, then the LAN.
source "$here/../support/lan_namespace.sh"
container_bridge_up
lan_namespace_up 10.77.0.1/24

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state
# No firewalld here: a system bus that does not exist.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-system-bus
folder=$work/backup
mkdir -p "$folder"

passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
# waits up to 30 s for a line of the file that holds TEXT
shows() {  # shows FILE TEXT
  for _ in $(seq 1 300); do
    grep -qF -- "$2" "$1" && return 0
    sleep 0.1
  done
  echo "--- $1:"; cat "$1"; return 1
}

# ---- port 5100 held by another program: refused, exit 1, nothing listening of ours
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 5100)); s.listen(1); print("held", flush=True); time.sleep(600)' > "$work/holder.out" &
holder=$!
shows "$work/holder.out" held > /dev/null
status=0
timeout 120 "$server" --folder "$folder" > "$work/taken.out" 2> "$work/taken.err" || status=$?
check "port taken: exit status 4" test "$status" -eq 4
check "port taken: the bind error is printed" grep -qF "无法绑定 0.0.0.0:5100（端口可能被占用）: " "$work/taken.err"
check "port taken: no status, no QR code" bash -c "! grep -q 'QR payload' '$work/taken.out'"
kill "$holder"; wait "$holder" 2> /dev/null || true

# ---- the address: the LAN adapter, not the bridge listed first; every private address listed
"$server" --folder "$folder" > "$work/server.out" 2>&1 &
server_pid=$!
check "starts once the port is free" shows "$work/server.out" 'QR payload: {"IP":"10.77.0.1","path":"'"$folder"'"}'
check "the status carries the adapter's address" grep -qF '"lan_ip":"10.77.0.1"' "$work/server.out"
check "the adapter is listed first" grep -qF "address: 10.77.0.1 (vt0, other)" "$work/server.out"
check "the container bridge is listed as virtual" grep -qF "address: 172.17.0.1 (docker0, virtual)" "$work/server.out"

# ---- addresses change while it runs: the new address and QR code are printed
ip addr del 10.77.0.1/24 dev vt0
check "an address removed: the one left is printed" shows "$work/server.out" "LAN address changed: 172.17.0.1"
check "an address removed: with its QR payload" shows "$work/server.out" 'QR payload: {"IP":"172.17.0.1","path":"'"$folder"'"}'
ip addr add 192.168.50.2/24 dev vt0
check "an address added: it is printed" shows "$work/server.out" "LAN address changed: 192.168.50.2"
check "an address added: with its QR payload" shows "$work/server.out" 'QR payload: {"IP":"192.168.50.2","path":"'"$folder"'"}'
check "the log holds the change" shows "$work/state/app.vantrel.backup/vantrel.log" "局域网地址已变为: 192.168.50.2"
kill -TERM "$server_pid"
wait "$server_pid" || true

# ---- a folder inside the backup folder is refused with the backup folder offered
for inside in origin compressed staging origin/2023-11; do
  mkdir -p "$folder/$inside"
  status=0
  "$server" --folder "$folder/$inside" > "$work/nested.out" 2> "$work/nested.err" || status=$?
  check "nested $inside: exit status 1" test "$status" -eq 1
  check "nested $inside: the refusal names the backup folder" \
    grep -qxF "所选文件夹位于备份文件夹 $folder 之内，不能作为备份文件夹。请选择备份文件夹本身：$folder" "$work/nested.err"
done
check "nothing was stored a level down" test ! -e "$folder/origin/uploads.db"

echo "reach_server: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
