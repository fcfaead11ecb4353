"""Times the window's library overview on a generated library of N items.

The library is the one the catalogue benchmark lays out (its generator is
reused): photos, videos and live photos with their previews in 72 month
folders, a byte per file, and their catalogue rows. Each row gets its own
backup time, a minute after the previous one, so that the newest items are
well defined. library_bench then serves the folder on loopback and measures,
in one run:

- get_library_overview through the command table, with its JSON text, per poll;
- the peer it replaces: the same figures read with three SQL queries per poll
  on a fresh connection (and on one held open), the same JSON text made;
- a stat of every stored file, which a per-poll total would add;
- count_library, the one-off count when a folder is served, and the memory
  its result takes once held;
- LibraryTally::record, a commit's cost on the figures.
"""

import argparse
import json
import os
import platform
import runpy
import shutil
import sqlite3
import subprocess
import time
import types
from datetime import datetime, timezone
from pathlib import Path


def catalogue_generator():
    """The catalogue benchmark's functions, whose generator lays out the library."""
    path = Path(__file__).resolve().parent.parent / "catalogue" / "measure.py"
    return types.SimpleNamespace(**runpy.run_path(str(path), run_name="catalogue_measure"))


CATALOGUE = catalogue_generator()

FIRST_BACKUP = 1_700_000_000  # 2023-11-14 22:13:20 UTC
BACKUP_SPACING = 60  # seconds between two items' backups


def make_catalogue(lib, sql_path):
    """Writes the generator's rows into lib/uploads.db, one backup time each."""
    CATALOGUE.remove_catalogue(lib)
    connection = sqlite3.connect(lib / "uploads.db")
    with open(sql_path, encoding="utf-8") as sql:
        connection.executescript(sql.read())
    connection.execute(
        "UPDATE files SET updated_at = datetime(? + rowid * ?, 'unixepoch')", (FIRST_BACKUP, BACKUP_SPACING)
    )
    connection.commit()
    connection.close()


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo", encoding="utf-8") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores ({model}), {platform.machine()}, Linux {platform.release()}"


def file_system(path):
    done = subprocess.run(["findmnt", "-T", str(path), "-n", "-o", "FSTYPE"], capture_output=True, text=True)
    return done.stdout.strip() or "unknown"


def commit_of_tree():
    def git(*args):
        return subprocess.run(["git", *args], capture_output=True, text=True).stdout.strip()

    commit = git("rev-parse", "--short", "HEAD") or "unknown"
    changed = git("status", "--porcelain", "--untracked-files=no", "--", "src", "bench/library")
    return commit + (" with local changes" if changed else "")


def poll_row(name, figures):
    return f"| {name} | {figures['median']:,.1f} | {figures['p99']:,.1f} | {figures['max']:,.0f} | {figures['samples']:,} |"


def write_results(out_path, figures, generated_at, files, fs_type):
    memory = figures["memory"]
    tally_rss = memory["rss_after_adopt_mib"] - memory["rss_without_tally_mib"]
    tally_heap = memory["heap_after_adopt_mib"] - memory["heap_without_tally_mib"]
    overview = figures["overview_us"]
    fresh = figures["peer_fresh_us"]
    held = figures["peer_held_us"]
    stat_ms = figures["stat_all_ms"]
    queries = figures["peer_query_us"]
    count_ms = figures["count_library_ms"]
    lines = [
        "## Library overview",
        "",
        f"Made by `bench/library/run.sh` on {generated_at} against `library_bench` built (Release) from the "
        f"sources of {commit_of_tree()} ([results/library.md](results/library.md)). Machine: {machine()}, "
        f"shared with other work; the library on the local disk ({fs_type}), page cache warm. "
        f"Library: {figures['items']:,} items ({files:,} files in 72 month folders, a byte each, "
        f"the catalogue benchmark's generator) with one backup time per item a minute apart. "
        f"SQLite {figures['sqlite_version']}. The overview and its peer ran side by side in the same process; "
        f"the load average was {figures['load_before']:.2f} before and {figures['load_after']:.2f} after.",
        "",
        "| Per poll of the window, µs | Median | p99 | Largest | Polls |",
        "| --- | ---: | ---: | ---: | ---: |",
        poll_row("Vantrel: `get_library_overview` through `dispatch_command`, then `dump()`", overview),
        poll_row("Peer: three SQL queries on a fresh connection, then the same JSON text", fresh),
        poll_row("Peer on one connection held open", held),
        f"| Peer (fresh connection) / Vantrel | {fresh['median'] / overview['median']:,.0f}x | "
        f"{fresh['p99'] / overview['p99']:,.0f}x | | |",
        "",
        "| One-off or per commit | Median | p99 (largest of 5 or fewer runs) | Runs |",
        "| --- | ---: | ---: | ---: |",
        f"| `count_library` when a folder is served (warm cache), ms | {count_ms['median']:.0f} | "
        f"{count_ms['max']:.0f} | {count_ms['samples']} |",
        f"| A stat of every stored file ({figures['stat_files']:,}), what a per-poll total would add, ms | "
        f"{stat_ms['median']:.0f} | {stat_ms['max']:.0f} | {stat_ms['samples']} |",
        f"| `LibraryTally::record` of a new item, µs | {figures['record_new_us']['median']:.2f} | "
        f"{figures['record_new_us']['p99']:.2f} | {figures['record_new_us']['samples']:,} |",
        f"| `LibraryTally::record` replacing an item, µs | {figures['record_replace_us']['median']:.2f} | "
        f"{figures['record_replace_us']['p99']:.2f} | {figures['record_replace_us']['samples']:,} |",
        "",
        f"- Memory of the tally for {figures['items']:,} items: {tally_heap:.1f} MiB of heap in use "
        f"({tally_heap * 1024 * 1024 / figures['items']:.0f} bytes an item; glibc's count, every arena), "
        f"{tally_rss:.1f} MiB of resident memory "
        f"(RSS {memory['rss_without_tally_mib']:.1f} MiB after clearing it, "
        f"{memory['rss_after_adopt_mib']:.1f} MiB after adopting a fresh count; freed pages trimmed before each reading).",
        f"- The overview answer is {figures['overview_bytes']:,} bytes of JSON; the peer's figures matched "
        f"the tally's (counts by kind, latest backup, the 8 newest with previews): "
        f"{'yes' if figures['peer_agrees'] else 'NO'}. The peer has no total: SQL cannot give the bytes "
        f"without a stat of each file (the stat pass summed the tally's total: "
        f"{'yes' if figures['stat_bytes_agree'] else 'NO'}).",
        "- Vantrel's poll is the whole command as the window's bridge calls it: the command table, the running "
        "flag, the tally's figures copied under its lock, `to_json` and `dump()`. The peer's two variants were "
        "polled alternately, after the Vantrel polls.",
        "- The peer's queries, with the median of each alone on the held connection "
        f"({queries['kinds']['samples']} runs each): "
        f"`SELECT origin_type, COUNT(*) FROM files GROUP BY origin_type` {queries['kinds']['median'] / 1000:.1f} ms; "
        "`SELECT id, origin_type, compressed, subdir, updated_at FROM files ORDER BY updated_at DESC LIMIT 8` "
        f"{queries['newest']['median'] / 1000:.1f} ms; "
        f"`SELECT MAX(updated_at) FROM files` {queries['latest']['median'] / 1000:.1f} ms. "
        "They run on the catalogue's own schema (no index on `updated_at` or `origin_type`: each is a full "
        "scan) on a connection opened with `catalogue::open_conn`; the newest items' times are read as seconds "
        "with `strftime('%s', ...)`, as the tally reads them, and the answer goes through the same `to_json`.",
        f"- Serving the folder (`set_folder` + `start_service`: start-up checks, the count, the listener) "
        f"took {figures['start_service_s']:.2f} s once.",
        f"- `record` timed per call ({figures['record_new_us']['samples']:,} new items with the newest "
        f"list changing each time, then the same items again); the tally held "
        f"{figures['items_after_records']:,} items afterwards.",
    ]
    Path(out_path).write_text("\n".join(lines) + "\n", encoding="utf-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--items", type=int, default=100000)
    parser.add_argument("--polls", type=int, default=2000)
    parser.add_argument("--peer-polls", type=int, default=300)
    parser.add_argument("--counts", type=int, default=5)
    parser.add_argument("--records", type=int, default=20000)
    parser.add_argument("--out", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the generated library in the work folder")
    args = parser.parse_args()

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    lib = work / "lib"
    sql_path = work / "rows.sql"
    start = time.perf_counter()
    CATALOGUE.generate(lib, args.items, sql_path)
    make_catalogue(lib, sql_path)
    files = sum(1 for path in lib.rglob("*") if path.is_file() and path.parent != lib)
    print(f"generated {args.items} items ({files} files) in {time.perf_counter() - start:.1f} s", flush=True)

    generated_at = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    done = subprocess.run(
        [args.program, str(lib), str(args.polls), str(args.peer_polls), str(args.counts), str(args.records)],
        check=True,
        capture_output=True,
        text=True,
    )
    figures = json.loads(done.stdout)
    print(json.dumps(figures, indent=2))
    if figures["items"] != args.items:
        raise SystemExit(f"the tally counted {figures['items']} items, not {args.items}")
    write_results(args.out, figures, generated_at, files, file_system(lib))
    print(Path(args.out).read_text(encoding="utf-8"))
    if not args.keep:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
