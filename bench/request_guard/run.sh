#!/usr/bin/env bash
# What refusing costs: GET /ping requests per second (wrk, 64 connections)
# against the API server as it is, beside the same server built from the tree
# before requests were screened (Host, Origin, framing), in the same run.
# The two servers take turns, eight rounds each, and the medians compare.
# Needs serve_folder built (bench/run.sh builds build/bench); builds the
# earlier tree itself into build/bench-before. Writes
# bench/results/request_guard.md.
#   BEFORE=<commit>  the earlier tree (default: where this branch left main)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

command -v wrk > /dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 1; }
# BUILD=build/test compares the sanitizer builds instead, when a release
# build is out of reach (the same flags for both; the ratio is what counts).
build=${BUILD:-build/bench}
case $build in
  build/bench) flags=(-DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON) ;;
  build/test) flags=(-DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_WERROR=ON -DVANTREL_TESTS=OFF
                     -DVANTREL_BENCH=ON) ;;
  *) echo "BUILD is build/bench or build/test" >&2; exit 2 ;;
esac
server_bin=$root/$build/bench/http_api/serve_folder
[[ -x $server_bin ]] || { echo "missing $server_bin: build the target serve_folder in $build" >&2; exit 1; }

# The earlier tree is laid out like this one (its build folder at the same
# place below its root), so that ccache finds the unchanged files compiled.
before=${BEFORE:-$(git merge-base HEAD main)}
before_root=$root/build/bench-before
source bench/earlier_tree.sh
earlier_tree "$before" "$before_root"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=true
cmake -S "$before_root" -B "$before_root/$build" -G Ninja "${flags[@]}" > /dev/null
cmake --build "$before_root/$build" --target serve_folder --parallel "$(nproc)"
before_bin=$before_root/$build/bench/http_api/serve_folder

source bench/scratch.sh
scratch_begin guard

now_port=5190
before_port=5191
mkdir -p "$work/now" "$work/before"
"$server_bin" "$work/now" "$now_port" > "$work/now.log" 2>&1 &
pids+=($!)
"$before_bin" "$work/before" "$before_port" > "$work/before.log" 2>&1 &
pids+=($!)
for port in "$now_port" "$before_port"; do
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/ping" && break
    sleep 0.1
  done
done

rps() { wrk -t2 -c64 -d5s "$1" | awk '/Requests\/sec/ { print $2 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_runs=()
before_runs=()
# Turns in the order ABBA..., so that neither side always runs first.
for round in 1 2 3 4 5 6 7 8; do
  if ((round % 2)); then
    before_runs+=("$(rps "http://127.0.0.1:$before_port/ping")")
    now_runs+=("$(rps "http://127.0.0.1:$now_port/ping")")
  else
    now_runs+=("$(rps "http://127.0.0.1:$now_port/ping")")
    before_runs+=("$(rps "http://127.0.0.1:$before_port/ping")")
  fi
done
now_median=$(printf '%s\n' "${now_runs[@]}" | median)
before_median=$(printf '%s\n' "${before_runs[@]}" | median)
ratio=$(echo "scale=3; $now_median / $before_median" | bc)
load=$(cut -d' ' -f1-3 /proc/loadavg)

mkdir -p bench/results
cat > bench/results/request_guard.md <<MD
## Screening requests (Host, Origin, framing) on GET /ping

Made by \`bench/request_guard/run.sh\` on $(date -u +%Y-%m-%d), $(nproc) cores,
load average $load at the end. The server as it is and the same server
built from the tree before requests were screened ($(git rev-parse --short "$before")),
both $build builds ($( [[ $build == build/bench ]] && echo release || echo "debug with sanitizers")) on loopback, took turns (ABBA order): eight rounds of wrk, 2 threads,
64 connections, 5 s each. The machine is shared with other work: the
rounds vary; the medians side by side are what compare.

| Measure | Screened | Before | Ratio | Goal |
| --- | --- | --- | --- | --- |
| GET /ping requests/s, median of 8 | $now_median | $before_median | $ratio | within noise of 1 |
| Each round, screened | ${now_runs[*]} | | | |
| Each round, before | | ${before_runs[*]} | | |
MD
echo "wrote bench/results/request_guard.md"
cat bench/results/request_guard.md
