#!/usr/bin/env bash
# Upload benchmarks (loopback only, bounded): the multipart reader alone, the
# cost of a catalogue connection per operation, one 2 GiB upload beside the
# raw limit and beside express + multer, and 2,000 photo items from 8
# concurrent clients. Writes bench/results/upload.md.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=build/bench/bench/upload
work=bench/work/upload
mkdir -p "$work" bench/results
items=${VANTREL_BENCH_PHOTO_ITEMS:-2000}
big_mib=${VANTREL_BENCH_BIG_MIB:-2048}

# ---- micro benchmarks ------------------------------------------------------
"$bin/upload_reader_bench" --benchmark_format=json --benchmark_min_time=1 > "$work/reader.json"
VANTREL_BENCH_DIR=$work "$bin/upload_catalogue_bench" --benchmark_format=json > "$work/catalogue.json"

# ---- the peer: express + multer, installed here, not committed -------------
node_dir=bench/work/node
if [[ ! -d $node_dir/node_modules/multer || ! -d $node_dir/node_modules/express ]]; then
  mkdir -p "$node_dir"
  npm install --prefix "$node_dir" --no-audit --no-fund --silent express@5 multer@2 > /dev/null
fi

# ---- helpers ---------------------------------------------------------------
source bench/upload/server_control.sh
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss_kib() { awk '/^VmHWM/{print $2}' "/proc/$1/status"; }

# ---- one big upload --------------------------------------------------------
boundary=vantrel-big-upload-9c2e
body=$work/big_body.bin
if [[ ! -f $body || $(stat -c %s "$body") -lt $((big_mib * 1048576)) ]]; then
  {
    printf -- '--%s\r\nContent-Disposition: form-data; name="Id"\r\n\r\nbig-1\r\n' "$boundary"
    printf -- '--%s\r\nContent-Disposition: form-data; name="type"\r\n\r\n1\r\n' "$boundary"
    printf -- '--%s\r\nContent-Disposition: form-data; name="mediaType"\r\n\r\n2\r\n' "$boundary"
    printf -- '--%s\r\nContent-Disposition: form-data; name="originType"\r\n\r\n2\r\n' "$boundary"
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="IMG_9001.MOV"\r\nContent-Type: video/quicktime\r\n\r\n' "$boundary"
    head -c $((big_mib * 1048576)) /dev/urandom
    printf -- '\r\n--%s--\r\n' "$boundary"
  } > "$body"
fi
body_bytes=$(stat -c %s "$body")
ticks=$(getconf CLK_TCK)

measure_big() {  # measure_big NAME: one upload of $body to the running server
  local before after seconds
  before=$(cpu_ticks "$server_pid")
  seconds=$(curl -s -o "$work/reply" -w '%{time_total}' -X POST -T "$body" -H 'Expect:' \
    -H "content-type: multipart/form-data; boundary=$boundary" "http://127.0.0.1:$port/upload")
  after=$(cpu_ticks "$server_pid")
  echo "$1 $seconds $(( after - before )) $(peak_rss_kib "$server_pid")" >> "$work/big.txt"
}

: > "$work/big.txt"
for round in 1 2 3; do
  rm -rf "$work/sink" "$work/ours" "$work/multer"; mkdir -p "$work/sink" "$work/multer"
  start "$work/sink.out" "$bin/upload_raw_sink" "$work/sink/body.bin"
  measure_big raw; stop
  start "$work/ours.out" "$bin/upload_bench_server" "$work/ours"
  measure_big vantrel; stop
  grep -q '"code":1,' "$work/reply" || { echo "the upload was not accepted: $(cat "$work/reply")"; exit 1; }
  awk '/^last_data_sync_us/{print "vantrel_last_sync_us", $2}' "$work/ours.out" >> "$work/big.txt"
  start "$work/multer.out" env NODE_PATH="$node_dir/node_modules" node bench/upload/multer_server.js "$work/multer"
  measure_big multer; stop
done
rm -rf "$work/sink" "$work/ours" "$work/multer"

# ---- 2,000 photo items from 8 clients ---------------------------------------
rm -rf "$work/photos"
start "$work/photos.out" "$bin/upload_bench_server" "$work/photos"
"$bin/upload_photo_clients" "$port" "$items" 8 > "$work/photos.json"
stop
rm -rf "$work/photos"

python3 - "$work" "$body_bytes" "$ticks" "$items" > bench/results/upload.md <<'PY'
import json, sys
work, body_bytes, ticks, items = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def load(name):
    # Names without the "/min_time:..." that Google Benchmark appends.
    return {b["name"].split("/min_time")[0]: b for b in json.load(open(f"{work}/{name}.json"))["benchmarks"]}
reader, catalogue = load("reader"), load("catalogue")
gib = body_bytes / 2**30
runs, last_sync, all_runs = {}, [], {}
for line in open(f"{work}/big.txt"):
    parts = line.split()
    if parts[0] == "vantrel_last_sync_us":
        last_sync.append(int(parts[1])); continue
    name, seconds, cpu, rss = parts[0], float(parts[1]), int(parts[2]) / ticks, int(parts[3])
    all_runs.setdefault(name, []).append(seconds)
    best = runs.get(name)
    if best is None or seconds < best[0]:
        runs[name] = (seconds, cpu, rss)
def mbps(name): return body_bytes / runs[name][0] / 1e6
print("## Upload pipeline")
print()
print(f"### One {gib:g} GiB upload over loopback (curl, best of 3 runs)")
print()
print("| Receiver | MB/s | share of raw limit | CPU s per GiB | peak RSS MiB |")
print("| --- | --- | --- | --- | --- |")
labels = {"raw": "raw limit: plain sink writing the body to a file, then fdatasync",
          "vantrel": "vantrel: HTTP server + multipart reader + temp file + fdatasync + staging",
          "multer": "express + multer disk storage (no sync)"}
for name in ["raw", "vantrel", "multer"]:
    seconds, cpu, rss = runs[name]
    print(f"| {labels[name]} | {mbps(name):.0f} | {mbps(name) / mbps('raw'):.2f} | {cpu / gib:.2f} | {rss / 1024:.1f} |")
print()
print("Seconds of every run (the disk is shared, so runs vary): "
      + "; ".join(f"{name} " + ", ".join(f"{t:.2f}" for t in all_runs[name]) for name in ["raw", "vantrel", "multer"]) + ".")
print()
print(f"Last sync before the reply to the {gib:g} GiB upload (dirty data handed to the disk every 16 MiB while it arrives, the stretch before waited for): "
      + ", ".join(f"{us / 1000:.1f} ms" for us in last_sync) + ".")
print()
photos = json.load(open(f"{work}/photos.json"))
stats = dict(line.split() for line in open(f"{work}/photos.out") if line.split()[0].endswith(("_syncs",)))
syncs = sum(int(v) for v in stats.values())
print(f"### {items} photo items (preview 100-300 kB + full image 1-3 MB, repeated names) from 8 concurrent clients")
print()
print("| Items committed per second | p50 upload latency | p99 upload latency | pipeline syncs per item (file data, moved files, folders) |")
print("| --- | --- | --- | --- |")
print(f"| {photos['items_per_second']:.1f} | {photos['p50_ms']:.0f} ms | {photos['p99_ms']:.0f} ms | {syncs / items:.1f} "
      f"({int(stats['data_syncs']) / items:.0f} + {int(stats['file_syncs']) / items:.0f} + {int(stats['directory_syncs']) / items:.0f}); SQLite's own WAL syncs not counted |")
print()
print("### Multipart reader alone (in-memory body, one 64 MiB file part of random bytes)")
print()
print("| Feeding | Reader GB/s | memcpy of the same bytes GB/s |")
print("| --- | --- | --- |")
ref = reader["memcpy_reference"]["bytes_per_second"] / 1e9
print(f"| 64 KiB pieces | {reader['read_in_pieces/65536']['bytes_per_second'] / 1e9:.2f} | {ref:.2f} |")
print(f"| 1-byte pieces (4 MiB part) | {reader['read_in_pieces/1']['bytes_per_second'] / 1e9:.3f} | {ref:.2f} |")
print()
print("### One catalogue connection per operation, WAL mode")
print()
print("| Set-up | µs per open + upsert + close |")
print("| --- | --- |")
alone = catalogue["one_operation_per_connection/idle_connection_held:0"]["real_time"]
held = catalogue["one_operation_per_connection/idle_connection_held:1"]["real_time"]
print(f"| no other connection open (each close checkpoints and removes the WAL) | {alone:.0f} |")
print(f"| one idle connection held open | {held:.0f} |")
print()
print(f"Decision: a connection per operation costs {alone / 1000:.1f} ms when it is the last one to close and "
      f"{held / 1000:.1f} ms otherwise; a photo item takes two such operations, so the upload module keeps one idle "
      "connection to the current catalogue open while uploads run (what each operation does is unchanged).")
PY
cat bench/results/upload.md
