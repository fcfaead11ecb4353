#!/usr/bin/env bash
# Runs backup sessions against the real vantrel-server on port 5100 inside a
# private network namespace (loopback plus a veth pair holding a 10.x address,
# so the LAN rule finds a private address and no traffic leaves the machine).
set -euo pipefail

server=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "the end-to-end tests need root for unshare --net"; exit 1; }
  exec env VANTREL_IN_NETNS=1 unshare --net bash "$0" "$server"
fi

source "$here/../support/lan_namespace.sh"
lan_namespace_up

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state
folder=$work/backup
mkdir -p "$folder" "$work/phone"
base=http://127.0.0.1:5100
server_pid=

source "$here/../support/e2e_checks.sh"

serving() {  # the server answers, or it has exited
  curl -sf "$base/ping" > /dev/null || ! kill -0 "$server_pid" 2>/dev/null
}

start_server() {
  "$server" --folder "$folder" > "$work/server.out" 2>&1 &
  server_pid=$!
  wait_for 60 serving && curl -sf "$base/ping" > /dev/null && return 0
  echo "server did not come up:"; cat "$work/server.out"; exit 1
}

# The server's output and log are written by its own threads: read them
# until the line is there, not once.
printed() { wait_for 30 grep -qF -- "$1" "$2"; }

stop_server() {
  kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  check "server exits 0 on SIGTERM" test "$status" -eq 0
}

# upload ID TYPE MEDIATYPE ORIGINTYPE FILE NAME [extra curl args...]
upload() {
  local id=$1 type=$2 media=$3 origin=$4 file=$5 name=$6; shift 6
  curl -s -F "Id=$id" -F "type=$type" -F "mediaType=$media" -F "originType=$origin" \
       -F "fileDate=1700000000" -F "videoTime=12" "$@" -F "file=@$file;filename=$name" "$base/upload"
}

accepted() {  # accepted REPLY NAME
  [[ $1 == "{\"code\":1,\"filename\":\"$2\",\"message\":\"File uploaded successfully\"}" ]]
}

make_file() { head -c "$2" /dev/urandom > "$work/phone/$1"; }

# ---- first session -------------------------------------------------------
start_server
check "status and QR payload are printed" printed "QR payload: {\"IP\":\"10.77.0.1\",\"path\":\"$folder\"}" "$work/server.out"
check "the log file is written" printed "备份服务启动成功: folder=$folder, ip=10.77.0.1:5100" "$XDG_STATE_HOME/app.vantrel.backup/vantrel.log"

make_file photo.jpg 300000;  make_file photo_c.jpg 20000
make_file clip.mov 2000000;  make_file clip_c.jpg 20000
make_file live.heic 400000;  make_file live.mov 900000;  make_file live_c.jpg 20000

# A photo, preview first.
check "photo preview staged" accepted "$(upload p1 2 0 1 "$work/phone/photo_c.jpg" IMG_0001.JPG)" IMG_0001.JPG
check "photo committed" accepted "$(upload p1 1 1 1 "$work/phone/photo.jpg" IMG_0001.JPG)" IMG_0001.JPG
# A video, video first; a live photo with its three parts sent at once.
check "video staged" accepted "$(upload v1 1 2 2 "$work/phone/clip.mov" IMG_0002.MOV)" IMG_0002.MOV
uploads=()
upload l1 1 2 3 "$work/phone/live.mov" IMG_0003.MOV > "$work/r1" & uploads+=($!)
upload l1 2 0 3 "$work/phone/live_c.jpg" IMG_0003.JPG > "$work/r2" & uploads+=($!)
upload l1 1 1 3 "$work/phone/live.heic" IMG_0003.HEIC > "$work/r3" & uploads+=($!)
check "video committed" accepted "$(upload v1 2 0 2 "$work/phone/clip_c.jpg" IMG_0002.JPG)" IMG_0002.JPG
wait "${uploads[@]}"
check "live photo parts accepted" accepted "$(cat "$work/r1")" IMG_0003.MOV
check "live preview accepted" accepted "$(cat "$work/r2")" IMG_0003.JPG
check "live image accepted" accepted "$(cat "$work/r3")" IMG_0003.HEIC

# A refused upload: no type field.
refused=$(curl -s -F "Id=x1" -F "mediaType=1" -F "file=@$work/phone/photo.jpg;filename=x.jpg" "$base/upload")
check "upload without type is refused" test "$refused" = '{"code":1004,"error":"type not allowed temp"}'

listing() { curl -s "$base/data"; }
list_ids() { listing | python3 -c 'import json,sys; print(" ".join(sorted(f["Id"] for f in json.load(sys.stdin)["fileList"])))'; }
check "listing holds the three items" test "$(list_ids)" = "l1 p1 v1"

download_same() {  # download_same ROUTE NAME LOCAL
  curl -s "$base/$1/download/$2" -o "$work/got" && cmp -s "$work/got" "$3"
}
check "photo downloads byte for byte" download_same origin IMG_0001.JPG "$work/phone/photo.jpg"
check "photo preview downloads" download_same compressed IMG_0001.JPG "$work/phone/photo_c.jpg"
check "video downloads" download_same origin IMG_0002.MOV "$work/phone/clip.mov"
check "live video downloads" download_same origin IMG_0003.MOV "$work/phone/live.mov"
check "live image downloads" download_same origin IMG_0003.HEIC "$work/phone/live.heic"
check "files sit in the month folder" test -f "$folder/origin/2023-11/IMG_0003.HEIC"
check "the session's start is printed" printed "备份会话开始: 设备 127.0.0.1 (curl/" "$work/server.out"
# The headless server's refusals, while the first one holds port 5100.
mkdir -p "$work/other"
second_status=0
"$server" --folder "$work/other" > "$work/second.out" 2>&1 || second_status=$?
check "a second server exits 4 when the port is taken" test "$second_status" -eq 4
check "and says why" grep -q "无法绑定 0.0.0.0:5100（端口可能被占用）" "$work/second.out"
missing_status=0
"$server" --folder "$work/missing" > "$work/missing.out" 2>&1 || missing_status=$?
check "a folder that is not a directory is refused" test "$missing_status" -eq 1
check "with the window's text" grep -q "所选路径不是有效目录" "$work/missing.out"
check "--help explains the options" bash -c '"$1" --help | grep -q -- "--folder DIR"' _ "$server"
check "missing file is 404" test "$(curl -s -o /dev/null -w '%{http_code}' "$base/origin/download/nothing.jpg")" = 404
# A stored file replaced by a symbolic link to a file outside the folder is
# never served through it: the download answers as for a missing file.
echo "not a photo of this library" > "$work/secret.txt"
mv "$folder/origin/2023-11/IMG_0001.JPG" "$work/IMG_0001.kept"
ln -s "$work/secret.txt" "$folder/origin/2023-11/IMG_0001.JPG"
check "a stored file that is a link is 404" \
  test "$(curl -s -o "$work/got" -w '%{http_code}' "$base/origin/download/IMG_0001.JPG")" = 404
check "and nothing of its target is sent" test "$(cat "$work/got")" = '{"error":"File not found"}'
check "the link is logged with its target" \
  printed "存储文件是符号链接，按缺失处理: $folder/origin/2023-11/IMG_0001.JPG -> $work/secret.txt" "$work/server.out"
rm "$folder/origin/2023-11/IMG_0001.JPG"
mv "$work/IMG_0001.kept" "$folder/origin/2023-11/IMG_0001.JPG"
stop_server
# The stop ended the session: its line, and its record in the history.
check "the session's end is printed" \
  printed "备份会话结束: 设备 127.0.0.1, 3 项, 3.7 MB, 用时 " "$work/server.out"
check "with its one refusal" grep -qE "备份会话结束: 设备 127\.0\.0\.1, 3 项, 3\.7 MB, 用时 [0-9]+ (秒|分 [0-9]+ 秒), 失败 1 项$" "$work/server.out"
session_record() {
  python3 - "$XDG_STATE_HOME/app.vantrel.backup/sessions.json" <<'PY'
import json, sys
sessions = json.load(open(sys.argv[1]))["sessions"]
assert len(sessions) == 1, sessions
s = sessions[0]
assert s["address"] == "127.0.0.1" and s["user_agent"].startswith("curl/"), s
assert (s["items"], s["bytes"], s["replaced"], s["failure_count"]) == (3, 3660000, 0, 1), s
assert s["failures"][0]["name"] == "x.jpg" and s["failures"][0]["reason"] == "缺少 type 字段", s
PY
}
check "the history holds the session" session_record

# ---- second session on the same folder -----------------------------------
start_server
check "items survive a restart" test "$(list_ids)" = "l1 p1 v1"
make_file later.jpg 100000; make_file later_c.jpg 10000
upload p2 1 1 1 "$work/phone/later.jpg" IMG_0004.JPG > /dev/null
check "second session commits" accepted "$(upload p2 2 0 1 "$work/phone/later_c.jpg" IMG_0004.JPG)" IMG_0004.JPG
check "second session lists four items" test "$(list_ids)" = "l1 p1 p2 v1"
stop_server

# ---- restart after the catalogue was damaged -----------------------------
head -c 8192 /dev/urandom > "$folder/uploads.db"
rm -f "$folder/uploads.db-wal" "$folder/uploads.db-shm"
# Links planted in the month folders, to a file and as a whole month folder,
# become no items of the rebuilt catalogue.
mkdir -p "$work/elsewhere" && cp "$work/secret.txt" "$work/elsewhere/IMG_0010.JPG"
ln -s "$work/secret.txt" "$folder/origin/2023-11/IMG_0009.JPG"
ln -s "$work/elsewhere" "$folder/origin/2023-12"
start_server
check "the damaged catalogue is set aside" compgen -G "$folder/uploads.db.corrupt.*" > /dev/null
# A rebuilt catalogue keeps the phone's Ids: each stored file carries its
# item's note, whose size and hash match it.
check "items are rebuilt from the files, with their Ids" test "$(list_ids)" = "l1 p1 p2 v1"
check "downloads work after the rebuild" download_same origin IMG_0003.MOV "$work/phone/live.mov"
check "a planted link is 404 after the rebuild" \
  test "$(curl -s -o /dev/null -w '%{http_code}' "$base/origin/download/IMG_0009.JPG")" = 404
check "the rebuild counts the links" printed "文件系统重建：符号链接 2 个，按缺失处理" "$work/server.out"
stop_server

echo "e2e: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
