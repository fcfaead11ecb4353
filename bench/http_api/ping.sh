#!/usr/bin/env bash
# Small requests over 64 keep-alive connections (wrk), side by side in one
# run: GET /ping and GET of a 200 kB preview, against Vantrel's server and
# nginx (which answers /ping with the same fixed body), and optionally
# against an earlier build of the server (--before PATH: a serve_folder
# binary). The servers take turns for 5 rounds of 10 s each; the medians are
# reported. Needs build/bench (bench/run.sh builds it).
# Writes bench/results/http_api_ping.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source bench/http_api/nginx_peer.sh

before_bin=""
if [[ ${1:-} == --before ]]; then before_bin=$(realpath "$2"); fi
server_bin=$root/build/bench/bench/http_api/serve_folder
[[ -x $server_bin ]] || { echo "missing $server_bin: run bench/run.sh" >&2; exit 1; }
for tool in nginx wrk curl; do command -v "$tool" > /dev/null || { echo "missing $tool (scripts/setup.sh --bench)" >&2; exit 1; }; done

work=$(mktemp -d /tmp/vantrel-bench-ping.XXXXXX)
chmod 755 "$work"  # nginx's unprivileged workers read the preview
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

folder=$work/folder
mkdir -p "$folder/origin" "$folder/compressed"
head -c 204800 /dev/urandom > "$folder/compressed/preview.jpg"

nginx_port=5193
nginx_peer_start "$work" "$nginx_port" "$folder"
pids+=("$nginx_peer_pid")

names=(vantrel nginx)
ports=(5192 "$nginx_port")
"$server_bin" "$folder" 5192 > "$work/vantrel.log" 2>&1 &
pids+=("$!")
if [[ -n $before_bin ]]; then
  names+=(before)
  ports+=(5194)
  "$before_bin" "$folder" 5194 > "$work/before.log" 2>&1 &
  pids+=("$!")
fi
wait_for_ping "${ports[@]}"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
rps() { wrk -t2 -c64 -d10s "$1" | awk '/Requests\/sec/ { print $2 }'; }

rounds=5
declare -A samples
for _ in $(seq "$rounds"); do
  for i in "${!names[@]}"; do
    samples[${names[$i]}_ping]+="$(rps "http://127.0.0.1:${ports[$i]}/ping") "
    samples[${names[$i]}_preview]+="$(rps "http://127.0.0.1:${ports[$i]}/compressed/download/preview.jpg") "
  done
done
figure() { printf '%s\n' ${samples[$1]} | median; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

ping_v=$(figure vantrel_ping); ping_n=$(figure nginx_ping)
preview_v=$(figure vantrel_preview); preview_n=$(figure nginx_preview)
before_rows=""
if [[ -n $before_bin ]]; then
  ping_b=$(figure before_ping); preview_b=$(figure before_preview)
  before_rows="| GET /ping, earlier build (\`--before\`) | $ping_b | nginx: $ping_n | $(ratio "$ping_b" "$ping_n") | |
| GET a 200 kB preview, earlier build (\`--before\`) | $preview_b | nginx: $preview_n | $(ratio "$preview_b" "$preview_n") | |"
fi

mkdir -p bench/results
cat > bench/results/http_api_ping.md <<EOF
## Small requests (loopback)

Made by \`bench/http_api/ping.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores: wrk with 2
threads and 64 keep-alive connections, 10 s per figure; the servers took
turns for $rounds rounds and the medians are shown. nginx runs one worker per
core and answers /ping with the same 35-byte body. The machine is shared
with other work: absolute figures vary between runs, the ratios are what
compare.

| Requests/s | Vantrel | Peer | Ratio | Goal |
| --- | --- | --- | --- | --- |
| GET /ping | $ping_v | nginx: $ping_n | $(ratio "$ping_v" "$ping_n") | ≥ 0.8 |
| GET a 200 kB preview | $preview_v | nginx: $preview_n | $(ratio "$preview_v" "$preview_n") | |
$before_rows
EOF
cat bench/results/http_api_ping.md
