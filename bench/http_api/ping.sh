#!/usr/bin/env bash
# Small requests over 64 keep-alive connections (wrk), side by side in one
# run: GET /ping and GET of a 200 kB preview, against Vantrel's server and
# nginx (which answers /ping with the same fixed body), and optionally
# against an earlier build of the server (--before PATH: a serve_folder
# binary). The servers take turns for 5 rounds of 10 s each; the medians are
# reported, with the server's CPU per request. Needs build/bench (bench/run.sh builds it).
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

source bench/scratch.sh
scratch_begin ping
chmod 755 "$work"  # nginx's unprivileged workers read the preview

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
server_pids=("$!" "$nginx_peer_pid")
if [[ -n $before_bin ]]; then
  names+=(before)
  ports+=(5194)
  "$before_bin" "$folder" 5194 > "$work/before.log" 2>&1 &
  pids+=("$!")
  server_pids+=("$!")
fi
wait_for_ping "${ports[@]}"

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# measure URL PID: requests per second, and the server's CPU (its process and
# children) per request in microseconds, which depends less on what else the
# machine runs than the rate does.
measure() {
  local before after out
  before=$(cpu_seconds "$2")
  out=$(wrk -t2 -c64 -d10s "$1")
  after=$(cpu_seconds "$2")
  awk -v cpu="$(echo "$after - $before" | bc -l)" \
    '/requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { printf "%s %.1f\n", r, cpu * 1000000 / n }' <<< "$out"
}

rounds=5
declare -A samples
for _ in $(seq "$rounds"); do
  for i in "${!names[@]}"; do
    for kind in ping preview; do
      path=/ping
      [[ $kind == preview ]] && path=/compressed/download/preview.jpg
      read -r rate cpu < <(measure "http://127.0.0.1:${ports[$i]}$path" "${server_pids[$i]}")
      samples[${names[$i]}_$kind]+="$rate "
      samples[${names[$i]}_${kind}_cpu]+="$cpu "
    done
  done
done
figure() { printf '%s\n' ${samples[$1]} | median; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
# row LABEL NAME KIND: the medians of NAME beside nginx's
row() {
  local rate cpu peer_rate peer_cpu
  rate=$(figure "$2_$3"); cpu=$(figure "$2_$3_cpu")
  peer_rate=$(figure "nginx_$3"); peer_cpu=$(figure "nginx_$3_cpu")
  echo "| $1 | $rate | nginx: $peer_rate | $(ratio "$rate" "$peer_rate") | $cpu | nginx: $peer_cpu | $(ratio "$cpu" "$peer_cpu") |"
}
rows="$(row "GET /ping" vantrel ping)
$(row "GET a 200 kB preview" vantrel preview)"
if [[ -n $before_bin ]]; then
  rows+="
$(row "GET /ping, earlier build (\`--before\`)" before ping)
$(row "GET a 200 kB preview, earlier build (\`--before\`)" before preview)"
fi
each="$(for name in "${names[@]}"; do
  echo "| $name | ${samples[${name}_ping]}| ${samples[${name}_ping_cpu]}| ${samples[${name}_preview]}| ${samples[${name}_preview_cpu]}|"
done)"

mkdir -p bench/results
cat > bench/results/http_api_ping.md <<EOF
## Small requests (loopback)

Made by \`bench/http_api/ping.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores: wrk with 2
threads and 64 keep-alive connections, 10 s per figure; the servers took
turns for $rounds rounds and the medians are shown. nginx runs one worker per
core and answers /ping with the same 35-byte body. The machine is shared
with other work: absolute figures vary between runs, the ratios are what
compare.

The goal is on the rate (requests/s, ≥ 0.8 × nginx's); the server's CPU
per request (its process and children over each 10 s run, divided by the
requests served) is shown beside it.

| Measure | Rate | Peer's rate | Ratio | CPU per request, µs | Peer's | Ratio |
| --- | --- | --- | --- | --- | --- | --- |
$rows

Each round (requests/s; CPU µs per request):

| Server | /ping | /ping CPU | preview | preview CPU |
| --- | --- | --- | --- | --- |
$each
EOF
cat bench/results/http_api_ping.md
