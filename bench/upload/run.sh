#!/usr/bin/env bash
# Upload benchmarks: the multipart reader alone and the cost of a catalogue
# connection per operation. Writes bench/results/upload.md.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=build/bench/bench/upload
work=bench/work/upload
mkdir -p "$work" bench/results

"$bin/upload_reader_bench" --benchmark_format=json --benchmark_min_time=1 > "$work/reader.json"
VANTREL_BENCH_DIR=$work "$bin/upload_catalogue_bench" --benchmark_format=json > "$work/catalogue.json"

python3 - "$work" > bench/results/upload.md <<'PY'
import json, sys
work = sys.argv[1]
def load(name):
    # Names without the "/min_time:..." that Google Benchmark appends.
    return {b["name"].split("/min_time")[0]: b for b in json.load(open(f"{work}/{name}.json"))["benchmarks"]}
reader = load("reader")
catalogue = load("catalogue")
def gbps(b): return b["bytes_per_second"] / 1e9
print("## Upload pipeline")
print()
print("### Multipart reader alone (in-memory body, one 64 MiB file part of random bytes)")
print()
print("| Feeding | Reader GB/s | memcpy of the same bytes GB/s |")
print("| --- | --- | --- |")
ref = gbps(reader["memcpy_reference"])
print(f"| 64 KiB pieces | {gbps(reader['read_in_pieces/65536']):.2f} | {ref:.2f} |")
print(f"| 1-byte pieces (4 MiB part) | {gbps(reader['read_in_pieces/1']):.3f} | {ref:.2f} |")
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
print(f"Decision: a connection per operation costs {alone/1000:.1f} ms when it is the last one to close, "
      f"{held/1000:.1f} ms otherwise; a photo item takes two such operations, so the upload module keeps one "
      "idle connection to the current catalogue open while uploads run (operations unchanged).")
PY
cat bench/results/upload.md
