#!/usr/bin/env bash
# Crash benchmark: several phones upload photos, videos and live photos to the
# real vantrel-server while it is killed with SIGKILL at random moments and
# started again on the same folder. Afterwards it counts acknowledged items,
# items lost, corrupt files, files without a catalogue row and leftovers
# (goal: 0, 0, 0, 0) and writes bench/results/crash.md.
#
#   bench/crash/run.sh [--kills N] [--clients N] [--seed N] [--long]
#                      [--server PATH] [--out FILE] [--keep]
#
# Default: 20 kills, 6 phones, about 2-3 minutes; --long makes 100 kills.
# Runs as root (through sudo otherwise): the server needs a LAN address, so everything runs in a
# private network namespace (loopback plus a veth pair holding 10.77.1.1) and
# a temporary folder; no traffic leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

kills=20 clients=6 seed=1 out=bench/results/crash.md keep=0 server=
while (($#)); do
  case $1 in
    --kills) kills=$2; shift ;;
    --clients) clients=$2; shift ;;
    --seed) seed=$2; shift ;;
    --long) kills=100 ;;
    --server) server=$2; shift ;;
    --out) out=$2; shift ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $1 (see the top of $0)" >&2; exit 2 ;;
  esac
  shift
done

find_server() {  # the benchmark build first, then the plain release build
  local candidate
  for candidate in build/bench/apps/vantrel-server build/release/apps/vantrel-server; do
    [[ -x $candidate ]] && { echo "$candidate"; return; }
  done
  echo "no vantrel-server found: run bench/run.sh or build build/release (see bench/README.md)" >&2
  exit 1
}
server=$(realpath "${server:-$(find_server)}")

if [[ ${VANTREL_IN_NETNS:-} != 1 ]]; then
  sudo_cmd=()  # unshare --net needs root, as the end-to-end sessions do
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  flags=(--kills "$kills" --clients "$clients" --seed "$seed" --server "$server" --out "$out")
  ((keep)) && flags+=(--keep)
  exec "${sudo_cmd[@]}" env VANTREL_IN_NETNS=1 unshare --net bash "$0" "${flags[@]}"
fi

source tests/support/lan_namespace.sh
lan_namespace_up 10.77.1.1/24

work=$(mktemp -d /tmp/vantrel-bench-crash.XXXXXX)
if ((keep)); then
  echo "work folder kept: $work"
else
  trap 'rm -rf "$work"' EXIT
fi
export XDG_STATE_HOME=$work/state
export PYTHONDONTWRITEBYTECODE=1  # keep the source folder clean

python3 bench/crash/crash_bench.py --server "$server" --work "$work/run" --kills "$kills" \
  --clients "$clients" --seed "$seed" --figures "$work/figures.json"

label="\`vantrel-server\` built from the sources of $(git log -1 --format=%h -- src apps)"
mkdir -p "$(dirname "$out")"
python3 bench/crash/report.py "$work/figures.json" "$label" > "$out"
cat "$out"
