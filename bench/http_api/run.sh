#!/usr/bin/env bash
# Loopback benchmarks of the HTTP API, each beside its peer in the same run:
#   - download of a 2 GiB file (MB/s, server CPU s/GiB) beside nginx with sendfile;
#   - GET /data over 100,000 catalogue rows beside the sqlite3 shell writing JSON
#     (the catalogue is changed before every timed round, so that each
#     listing is encoded afresh);
#   - the server's memory while 30 clients that never read hold a listing of
#     60,000 rows (goal: less than 64 MiB added);
#   - GET /ping requests per second with 64 connections (wrk) beside nginx;
#   - a 200 kB preview downloaded over and over by 64 connections (wrk)
#     beside nginx, and one download resumed from the middle with Range.
# Needs build/bench (bench/run.sh builds it). Writes bench/results/http_api.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source bench/http_api/nginx_peer.sh

# The peers, installed through apt like everything else.
source bench/peers.sh
install_peers nginx-light wrk curl sqlite3 bc procps python3 time

server_bin=$root/build/bench/bench/http_api/serve_folder
[[ -x $server_bin ]] || { echo "missing $server_bin: run bench/run.sh" >&2; exit 1; }

source bench/scratch.sh
scratch_begin http
# nginx started as root serves from unprivileged workers: they must read the files.
chmod 755 "$work"

vantrel_port=5180
nginx_port=5181
folder=$work/folder
mkdir -p "$folder/origin" "$folder/compressed"

# ---- data ----
big_size=$((2 * 1024 * 1024 * 1024))
head -c "$big_size" /dev/urandom > "$folder/origin/big.bin"
head -c 204800 /dev/urandom > "$folder/compressed/preview.jpg"

rows=100000
stalled_rows=60000
stalled_readers=30
# make_catalogue <file> <rows>
make_catalogue() {
  sqlite3 "$1" > /dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE files (
    id          TEXT PRIMARY KEY,
    origin_type TEXT,
    image_path  TEXT,
    video_path  TEXT,
    video_time  TEXT,
    compressed  TEXT,
    created_at  TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at  TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    file_date   TEXT,
    subdir      TEXT
);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, created_at, file_date, subdir)
SELECT printf('8F3C2A1E-%04X-4B6D-9E21-%012d', i % 65536, i),
       CASE i % 3 WHEN 0 THEN '3' WHEN 1 THEN '1' ELSE '2' END,
       CASE WHEN i % 3 = 2 THEN NULL ELSE printf('IMG_%06d.HEIC', i) END,
       CASE WHEN i % 3 = 1 THEN NULL ELSE printf('IMG_%06d.MOV', i) END,
       CASE WHEN i % 3 = 1 THEN '-1' ELSE printf('%d.%d', i % 60, i % 10) END,
       printf('IMG_%06d_cmp.jpg', i),
       datetime(1700000000 + i * 37, 'unixepoch'),
       printf('%d', 1700000000 + i * 37),
       strftime('%Y-%m', 1700000000 + i * 37, 'unixepoch')
FROM n;
-- The name indexes, as a start of the service creates them.
CREATE INDEX IF NOT EXISTS files_image_path ON files (image_path);
CREATE INDEX IF NOT EXISTS files_video_path ON files (video_path);
CREATE INDEX IF NOT EXISTS files_compressed ON files (compressed);
SQL
}
make_catalogue "$folder/uploads.db" "$rows"
stalled_folder=$work/stalled
mkdir -p "$stalled_folder"
make_catalogue "$stalled_folder/uploads.db" "$stalled_rows"

# ---- servers ----
nginx_peer_start "$work" "$nginx_port" "$folder"
nginx_pid=$nginx_peer_pid
pids+=("$nginx_pid")
"$server_bin" "$folder" "$vantrel_port" > "$work/vantrel.log" 2>&1 &
vantrel_pid=$!
pids+=("$vantrel_pid")

wait_for_ping "$vantrel_port" "$nginx_port"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ---- download ----
# The two servers take turns (ABBA), so that a change in the machine's load
# during the run weighs on both alike.
download_runs=4
# On loopback the receiving side's TCP work is done by whichever process the
# kernel is running when a segment arrives, so the client's CPU is measured
# too: the sum is what a download costs the machine.
measure_download() {  # name url pid: prints MB/s, server CPU s per GiB, client CPU s per GiB
  local url=$2 pid=$3 before after seconds client
  before=$(cpu_seconds "$pid")
  read -r code got seconds client < <({ /usr/bin/time -f '%U %S' curl -s -o /dev/null \
    -w '%{http_code} %{size_download} %{time_total} ' "$url"; } 2>&1 | tr '\n' ' ' | awk '{ print $1, $2, $3, $4 + $5 }')
  [[ $code == 200 && $got == "$big_size" ]] || { echo "$1: status $code, $got bytes" >&2; exit 1; }
  after=$(cpu_seconds "$pid")
  echo "$(echo "scale=1; $big_size / 1000000 / $seconds" | bc -l) $(echo "scale=3; ($after - $before) * 1073741824 / $big_size" | bc -l) $(echo "scale=3; $client * 1073741824 / $big_size" | bc -l)"
}
vantrel_url="http://127.0.0.1:$vantrel_port/origin/download/big.bin"
nginx_url="http://127.0.0.1:$nginx_port/origin/download/big.bin"
curl -s -o /dev/null "$vantrel_url"  # warm the page cache
vantrel_speeds=() vantrel_cpus=() vantrel_clients=() nginx_speeds=() nginx_cpus=() nginx_clients=()
for round in $(seq "$download_runs"); do
  order=(vantrel nginx)
  ((round % 2 == 0)) && order=(nginx vantrel)
  for server in "${order[@]}"; do
    if [[ $server == vantrel ]]; then
      read -r speed cpu client < <(measure_download vantrel "$vantrel_url" "$vantrel_pid")
      vantrel_speeds+=("$speed") vantrel_cpus+=("$cpu") vantrel_clients+=("$client")
    else
      read -r speed cpu client < <(measure_download nginx "$nginx_url" "$nginx_pid")
      nginx_speeds+=("$speed") nginx_cpus+=("$cpu") nginx_clients+=("$client")
    fi
  done
done
vantrel_mbs=$(printf '%s\n' "${vantrel_speeds[@]}" | median)
vantrel_cpu=$(printf '%s\n' "${vantrel_cpus[@]}" | median)
nginx_mbs=$(printf '%s\n' "${nginx_speeds[@]}" | median)
nginx_cpu=$(printf '%s\n' "${nginx_cpus[@]}" | median)
vantrel_client=$(printf '%s\n' "${vantrel_clients[@]}" | median)
nginx_client=$(printf '%s\n' "${nginx_clients[@]}" | median)
vantrel_both=$(echo "$vantrel_cpu + $vantrel_client" | bc -l)
nginx_both=$(echo "$nginx_cpu + $nginx_client" | bc -l)
both_ratio=$(echo "scale=2; $vantrel_both / $nginx_both" | bc -l)
download_ratio=$(echo "scale=2; $vantrel_mbs / $nginx_mbs" | bc -l)
cpu_ratio=$(echo "scale=2; $vantrel_cpu / $nginx_cpu" | bc -l)
# The second half of the file, as a resumed download asks for it.
resume_from=$((big_size / 2))
read -r resume_code resume_got < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' \
  -H "Range: bytes=$resume_from-" "http://127.0.0.1:$vantrel_port/origin/download/big.bin")
[[ $resume_code == 206 && $resume_got == $((big_size - resume_from)) ]] || {
  echo "resumed download: status $resume_code, $resume_got bytes" >&2; exit 1; }
rm -f "$folder/origin/big.bin"

# ---- listing ----
listing_runs=9
listing_sql="SELECT id AS Id, compressed, file_date AS fileDate, image_path AS imagePath, origin_type AS originType, video_path AS videoPath, video_time AS videoTime FROM files ORDER BY created_at DESC"
vantrel_times=()
sqlite_times=()
# One untimed round each, so that both read a warm catalogue.
curl -s -o /dev/null "http://127.0.0.1:$vantrel_port/data"
sqlite3 -json "$folder/uploads.db" "$listing_sql" > /dev/null
# A change committed by another process: the server must encode anew.
touch_catalogue() { sqlite3 "$folder/uploads.db" "UPDATE files SET updated_at = CURRENT_TIMESTAMP WHERE rowid = 1"; }
for _ in $(seq "$listing_runs"); do
  touch_catalogue
  vantrel_times+=("$(curl -s -o "$work/data.json" -w '%{time_total}' "http://127.0.0.1:$vantrel_port/data")")
  touch_catalogue
  start=$(date +%s.%N)
  sqlite3 -json "$folder/uploads.db" "$listing_sql" > "$work/sqlite.json"
  end=$(date +%s.%N)
  sqlite_times+=("$(echo "$end - $start" | bc -l)")
done
vantrel_list=$(printf '%s\n' "${vantrel_times[@]}" | median)
sqlite_list=$(printf '%s\n' "${sqlite_times[@]}" | median)
vantrel_bytes=$(wc -c < "$work/data.json")
sqlite_bytes=$(wc -c < "$work/sqlite.json")
listed=$(grep -o '"Id"' "$work/data.json" | wc -l)
[[ $listed -eq $rows ]] || { echo "listing returned $listed rows, expected $rows" >&2; exit 1; }
listing_ratio=$(echo "scale=2; $vantrel_list / $sqlite_list" | bc -l)

# ---- stalled readers of the listing ----
# A server of its own on the 60,000-row catalogue; its resident memory when
# idle after one listing, then while the readers hold their replies unread.
stalled_port=5182
"$server_bin" "$stalled_folder" "$stalled_port" > "$work/stalled.log" 2>&1 &
stalled_pid=$!
pids+=("$stalled_pid")
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$stalled_port/ping" && break
  sleep 0.1
done
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
curl -s -o "$work/stalled.json" "http://127.0.0.1:$stalled_port/data"
stalled_bytes=$(wc -c < "$work/stalled.json")
sleep 1
idle_rss=$(rss_mib "$stalled_pid")
python3 - "$stalled_port" "$stalled_readers" > "$work/readers.out" <<'PY' &
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
readers = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # takes almost nothing
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    readers.append(s)
print("holding", flush=True)
time.sleep(12)
PY
readers_pid=$!
pids+=("$readers_pid")
sleep 8  # every reply encoded and stalled
stalled_rss=$(rss_mib "$stalled_pid")
wait "$readers_pid" || true
stalled_added=$(echo "scale=1; $stalled_rss - $idle_rss" | bc -l)

# ---- ping ----
rps() { wrk -t2 -c64 -d10s "$1" | awk '/Requests\/sec/ { print $2 }'; }
vantrel_rps=$(rps "http://127.0.0.1:$vantrel_port/ping")
nginx_rps=$(rps "http://127.0.0.1:$nginx_port/ping")
ping_ratio=$(echo "scale=2; $vantrel_rps / $nginx_rps" | bc -l)
vantrel_preview_rps=$(rps "http://127.0.0.1:$vantrel_port/compressed/download/preview.jpg")
nginx_preview_rps=$(rps "http://127.0.0.1:$nginx_port/compressed/download/preview.jpg")
preview_ratio=$(echo "scale=2; $vantrel_preview_rps / $nginx_preview_rps" | bc -l)

mkdir -p bench/results
cat > bench/results/http_api.md <<EOF
## HTTP API (loopback)

Made by \`bench/http_api/run.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores; the server and
its peer ran side by side in the same run on the same files. Median of
$download_runs downloads each (the two servers taking turns), $listing_runs listings. The catalogue is changed before each
timed listing, so every one is encoded afresh. The machine is shared with
other work (load average $(cut -d' ' -f1-3 /proc/loadavg) at the end): absolute figures vary between runs, the ratios are what compare.

| Measure | Vantrel | Peer | Ratio | Goal |
| --- | --- | --- | --- | --- |
| Download of 2 GiB (curl to /dev/null), MB/s | $vantrel_mbs | nginx (sendfile): $nginx_mbs | $download_ratio | ≥ 1.0 |
| Server CPU per GiB sent, s | $vantrel_cpu | nginx: $nginx_cpu | $cpu_ratio | ≤ 1.0 |
| Client (curl) CPU per GiB received, s | $vantrel_client | nginx's client: $nginx_client | | |
| Server and client CPU per GiB, s | $vantrel_both | nginx and its client: $nginx_both | $both_ratio | |
| Second half of the 2 GiB file resumed with Range | 206, $resume_got bytes | | | |
| Each download, Vantrel: MB/s; server CPU s/GiB; client CPU s/GiB | ${vantrel_speeds[*]}; ${vantrel_cpus[*]}; ${vantrel_clients[*]} | | | |
| Each download, nginx: MB/s; server CPU s/GiB; client CPU s/GiB | | ${nginx_speeds[*]}; ${nginx_cpus[*]}; ${nginx_clients[*]} | | |
| GET /data, $rows rows, s | $vantrel_list | sqlite3 -json: $sqlite_list | $listing_ratio | ≤ 1.0 |
| GET /data, bytes | $vantrel_bytes | sqlite3 -json: $sqlite_bytes | | |
| Server memory added by $stalled_readers readers that never read a $stalled_rows-row listing ($stalled_bytes bytes each), MiB | $stalled_added (idle $idle_rss, with readers $stalled_rss) | | | < 64 |
| GET /ping, 64 connections (wrk, 10 s), requests/s | $vantrel_rps | nginx fixed body: $nginx_rps | $ping_ratio | ≥ 0.8 |
| GET a 200 kB preview, 64 connections (wrk, 10 s), requests/s | $vantrel_preview_rps | nginx: $nginx_preview_rps | $preview_ratio | |
EOF
cat bench/results/http_api.md
