#!/usr/bin/env bash
# Uploads on a slow disk: every sync of the upload pipeline takes 10 ms more
# (through the FileOps seam), like the cache flush of a USB hard disk. Photo
# items from 1 and from 8 concurrent phones, the code of a base revision
# (built in a tree of its own, by default the point where this branch left
# main) beside this tree, in one run, with the syncs each item cost. Writes
# bench/results/slow_disk.md. Loopback only; a few minutes.
#
#   bench/upload/slow_disk.sh [--base REV]... [--delay-ms N] [--items-1 N] [--items-8 N] [--test-build]
#
# --base may be given more than once (an earlier revision beside today's
# main); each base gets a tree of its own.
#
# --test-build configures both trees like the test build (Debug with
# sanitizers), which shares compiled objects with it through ccache; the
# figures are bound by the syncs, not by the CPU.
set -euo pipefail
cd "$(dirname "$0")/../.."

bases=()
delay=10
items_one=150
items_eight=400
flags=(-DCMAKE_BUILD_TYPE=Release)
build_name=slow_disk
while (($#)); do
  case $1 in
    --base) bases+=("$2"); shift 2 ;;
    --delay-ms) delay=$2; shift 2 ;;
    --items-1) items_one=$2; shift 2 ;;
    --items-8) items_eight=$2; shift 2 ;;
    --test-build) flags=(-DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_WERROR=ON); build_name=slow_disk_debug; shift ;;
    *) echo "unknown argument: $1"; exit 2 ;;
  esac
done

((${#bases[@]})) || bases=("$(git merge-base HEAD main)")

work=bench/work/slow_disk
mkdir -p "$work" bench/results
build() {  # build TREE
  cmake -S "$1" -B "$1/build/$build_name" -G Ninja "${flags[@]}" -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON > /dev/null
  cmake --build "$1/build/$build_name" --target upload_bench_server upload_photo_clients --parallel 2 > /dev/null
}
base_revs=()
base_trees=()
for base in "${bases[@]}"; do
  base_rev=$(git rev-parse --short "$base")
  base_tree=$work/base-$base_rev
  if [[ ! -d $base_tree ]] || [[ $(git -C "$base_tree" rev-parse HEAD) != $(git rev-parse "$base") ]]; then
    git worktree remove --force "$base_tree" 2> /dev/null || rm -rf "$base_tree"
    git worktree prune
    git worktree add --detach "$base_tree" "$base" > /dev/null
  fi
  # The same benchmark programs in every tree: they build against either.
  cp bench/upload/upload_server.cpp bench/upload/photo_clients.cpp "$base_tree/bench/upload/"
  build "$base_tree"
  base_revs+=("$base_rev")
  base_trees+=("$base_tree")
done
build .

source bench/upload/server_control.sh

run() {  # run LABEL TREE CLIENTS ITEMS
  local label=$1 tree=$2 clients=$3 items=$4 bin=$2/build/$build_name/bench/upload
  rm -rf "$work/folder"
  start "$work/$label-$clients.out" "$bin/upload_bench_server" "$work/folder" --sync-delay-ms "$delay"
  "$bin/upload_photo_clients" "$port" "$items" "$clients" > "$work/$label-$clients.json"
  stop
}
for clients in 1 8; do
  items=$items_one
  ((clients == 8)) && items=$items_eight
  for i in "${!base_trees[@]}"; do
    run "base-${base_revs[$i]}" "${base_trees[$i]}" "$clients" "$items"
  done
  run new . "$clients" "$items"
done
rm -rf "$work/folder"

load=$(cut -d' ' -f1-3 /proc/loadavg)
python3 - "$work" "$delay" "$(git rev-parse --short HEAD)" "${flags[*]}" "$load" "${base_revs[@]}" > bench/results/slow_disk.md <<'PY'
import json, sys
work, delay, head_rev, flags, load = sys.argv[1:6]
base_revs = sys.argv[6:]
def figures(label, clients):
    run = json.load(open(f"{work}/{label}-{clients}.json"))
    stats = {k: int(v) for k, v in (line.split() for line in open(f"{work}/{label}-{clients}.out")
                                     if line.split() and line.split()[0].endswith("_syncs"))}
    return run, stats
print("## Uploads on a slow disk")
print()
print(f"Every sync of the upload pipeline takes {delay} ms more (the `FileOps` seam of `bench/upload/upload_server.cpp`), "
      "as the cache flush of a USB hard disk does; photo items (a 100-300 kB preview and a 1-3 MB image each) from "
      f"1 and from 8 concurrent phones over loopback. Base revisions {', '.join(base_revs)} beside {head_rev}, "
      f"all built with `{flags}` and run one after the other in this run. "
      "Syncs per item count the pipeline's own (file data, files, folders); syncs made at once count one each. "
      "SQLite's WAL syncs come on top and are not slowed "
      "(see the sync table in `docs/architecture.md`).")
print()
print("| Phones | Code | Items per second | p50 upload | p99 upload | Syncs per item (data + file + folder) | Failures |")
print("| --- | --- | --- | --- | --- | --- | --- |")
speedups = []
for clients in (1, 8):
    rates = {}
    labels = [(f"base-{rev}", rev) for rev in base_revs] + [("new", f"new ({head_rev})")]
    for label, name in labels:
        run, stats = figures(label, clients)
        items = run["items"]
        total = sum(stats.values())
        rates[label] = run["items_per_second"]
        print(f"| {clients} | {name} | {run['items_per_second']:.1f} | {run['p50_ms']:.0f} ms | {run['p99_ms']:.0f} ms | "
              f"{total / items:.1f} ({stats['data_syncs'] / items:.1f} + {stats['file_syncs'] / items:.1f} + "
              f"{stats['directory_syncs'] / items:.1f}) | {run['failures']} |")
    ratios = ", ".join(f"{rates['new'] / rates[f'base-{rev}']:.2f}× {rev}" for rev in base_revs)
    speedups.append(f"{clients} phone{'s' if clients > 1 else ''}: {ratios}")
print()
print("New beside each base, items per second: " + "; ".join(speedups) + f". Load average at the end: {load}.")
PY
cat bench/results/slow_disk.md
