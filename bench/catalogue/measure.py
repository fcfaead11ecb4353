"""Generates a backup folder of N items and times the start-up checks.

The library holds photos (HEIC and JPEG), videos (MOV and MP4) and live
photos (HEIC with its MOV) spread over month folders, each with its JPEG
preview, a few bytes per file. Each figure is the median of several runs,
taken after a warm-up, with the raw limit of the same work measured in the
same run:

- start-up checks on a healthy catalogue (integrity check, migration,
  consistency check) beside the sqlite3 tool's own PRAGMA integrity_check
  plus a find over the folders;
- a rebuild from the files beside the sqlite3 tool inserting the same rows
  in one transaction and indexing their names;
- the library count beside find reading every stored file's size.

Each peer also comes in the form that does the same work as ours (see
PEER_NOTES). A generated library is kept in the work folder and reused by
the next run of the same size.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import time
from pathlib import Path

SCHEMA = """CREATE TABLE IF NOT EXISTS files (
            id          TEXT PRIMARY KEY,
            origin_type TEXT,
            image_path  TEXT,
            video_path  TEXT,
            video_time  TEXT,
            compressed  TEXT,
            created_at  TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
            updated_at  TIMESTAMP DEFAULT CURRENT_TIMESTAMP
        , file_date TEXT, subdir TEXT);
"""


def item_names(n):
    """(stem, picture or None, video or None) of item n, in a realistic mix."""
    kind = n % 20
    if kind < 9:
        stem = f"IMG_{n:06d}"
        return stem, stem + ".HEIC", None
    if kind < 12:
        stem = f"PXL_2023{(n % 12) + 1:02d}{(n % 28) + 1:02d}_{n:09d}"
        return stem, stem + ".jpg", None
    if kind < 17:
        stem = f"IMG_{n:06d}"
        return stem, stem + ".HEIC", stem + ".MOV"
    if kind < 19:
        stem = f"IMG_{n:06d}"
        return stem, None, stem + ".MOV"
    stem = f"VID_{n:09d}"
    return stem, None, stem + ".mp4"


def month_of(n, items):
    month = n * 72 // items  # six years of months
    return f"{2019 + month // 12}-{month % 12 + 1:02d}"


def generate(lib, items, sql_path):
    """Lays out the library and writes the rows a rebuild makes, as SQL."""
    if lib.exists():
        shutil.rmtree(lib)
    for name in ("origin", "compressed", "staging"):
        (lib / name).mkdir(parents=True)
    folders = {}  # (kind, month) -> descriptor: files are made relative to it

    def folder(kind, month):
        if (kind, month) not in folders:
            (lib / kind / month).mkdir()
            folders[(kind, month)] = os.open(lib / kind / month, os.O_RDONLY | os.O_DIRECTORY)
        return folders[(kind, month)]

    def write_file(kind, month, name, content):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=folder(kind, month))
        os.write(fd, content)
        os.close(fd)

    with open(sql_path, "w", encoding="utf-8") as sql:
        sql.write("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n")
        sql.write(SCHEMA)
        sql.write("BEGIN;\n")
        for n in range(items):
            stem, picture, video = item_names(n)
            month = month_of(n, items)
            for name in (picture, video):
                if name:
                    write_file("origin", month, name, b"x")
            # Previews are JPEG files named after their item, as the rebuild records them.
            write_file("compressed", month, stem + ".JPG", b"p")
            origin_type = "3" if picture and video else "1" if picture else "2"

            def text(value):
                return f"'{value}'" if value else "NULL"

            sql.write(
                "INSERT INTO files (id, origin_type, image_path, video_path, video_time, compressed, file_date, "
                f"subdir) VALUES ('{stem}', '{origin_type}', {text(picture)}, {text(video)}, '-1', "
                f"'{stem}.JPG', '1700000000', '{month}');\n"
            )
        sql.write("COMMIT;\n")
        # The name indexes, made after the rows as the rebuild makes them.
        for column in ("image_path", "video_path", "compressed"):
            sql.write(f"CREATE INDEX IF NOT EXISTS files_{column} ON files ({column});\n")
    for fd in folders.values():
        os.close(fd)


class Clock:
    """Wall time and the CPU time of the processes run, summed over the steps of one figure."""

    def __init__(self):
        self.wall = 0.0
        self.cpu = 0.0

    def run(self, command, **kwargs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(command, check=True, capture_output="stdout" not in kwargs, text=True, **kwargs)
        self.wall += time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.cpu += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return done.stdout or ""


def remove_catalogue(lib):
    for suffix in ("", "-wal", "-shm", "-journal"):
        path = Path(str(lib / "uploads.db") + suffix)
        if path.exists():
            path.unlink()
    for leftover in lib.glob("uploads.db.corrupt.*"):
        leftover.unlink()


def expect(stdout, text):
    if text not in stdout:
        raise SystemExit(f"unexpected outcome (wanted {text}): {stdout[-2000:]}")


def library(work, items):
    """The generated library of `items` items, made once and reused while its marker says it is whole."""
    lib = work / "lib"
    sql_path = work / "rows.sql"
    marker = work / "generated"
    if marker.exists() and marker.read_text() == str(items):
        return lib, sql_path
    marker.unlink(missing_ok=True)
    work.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    generate(lib, items, sql_path)
    marker.write_text(str(items))
    print(f"generated {items} items in {time.perf_counter() - start:.1f} s", flush=True)
    return lib, sql_path


# Each figure names the work it times; the peers do the raw form of the same
# work with the sqlite3 tool and find, each in a process of its own.
FIGURES = [
    ("startup", "Start-up checks on a healthy catalogue (`init_storage` + `migrate_from_json` + `check_file_list`)"),
    ("check_peer", "peer: `sqlite3` `PRAGMA integrity_check` + `find` over origin and compressed"),
    ("check_peer_fair", "peer of the same work: the above + `sqlite3` reading every record's names"),
    ("rebuild", "Rebuild from the files (`rebuild_from_filesystem`, indexes included)"),
    ("insert_peer", "peer: `sqlite3` inserting the same rows in one transaction, then the name indexes"),
    ("insert_peer_fair", "peer of the same work: the above + `find` listing both folders with each original's time"),
    ("count", "Library count when a folder is served (`count_library`)"),
    ("count_peer", "peer: `find` with the size of every stored file + `sqlite3` reading every record"),
]

RATIOS = [
    ("startup", "check_peer", "startup / peer"),
    ("startup", "check_peer_fair", "startup / peer of the same work"),
    ("rebuild", "insert_peer", "rebuild / peer"),
    ("rebuild", "insert_peer_fair", "rebuild / peer of the same work"),
    ("count", "count_peer", "count / peer"),
]


def measure_size(args, items):
    work = Path(args.work) / str(items)
    lib, sql_path = library(work, items)
    files = sum(len(names) for _, _, names in os.walk(lib))
    origin, compressed = str(lib / "origin"), str(lib / "compressed")
    catalogue = str(lib / "uploads.db")
    peer_db = work / "peer.db"
    quiet = {"stdout": subprocess.DEVNULL}
    samples = {key: [] for key, _ in FIGURES}

    for run in range(args.runs + 1):  # the first run warms the caches and is not counted
        clocks = {key: Clock() for key, _ in FIGURES}
        remove_catalogue(lib)
        expect(clocks["rebuild"].run([args.program, "rebuild", str(lib)]), f"records={items}")

        for suffix in ("", "-wal", "-shm"):
            Path(str(peer_db) + suffix).unlink(missing_ok=True)
        for key in ("insert_peer", "insert_peer_fair"):
            if key == "insert_peer_fair":
                for suffix in ("", "-wal", "-shm"):
                    Path(str(peer_db) + suffix).unlink(missing_ok=True)
                clocks[key].run(["find", origin, "-type", "f", "-printf", "%f %T@\n"], **quiet)
                clocks[key].run(["find", compressed, "-type", "f"], **quiet)
            with open(sql_path, encoding="utf-8") as sql:
                clocks[key].run(["sqlite3", str(peer_db)], stdin=sql, **quiet)

        expect(clocks["startup"].run([args.program, "startup", str(lib)]), f"records={items}")

        for key in ("check_peer", "check_peer_fair"):
            expect(clocks[key].run(["sqlite3", catalogue, "PRAGMA integrity_check"]), "ok")
            clocks[key].run(["find", origin, compressed, "-type", "f"], **quiet)
            if key == "check_peer_fair":
                clocks[key].run(["sqlite3", "-readonly", catalogue,
                                 "SELECT id, image_path, video_path, compressed, subdir FROM files"], **quiet)

        expect(clocks["count"].run([args.program, "count", str(lib)]), f"items={items}")
        clocks["count_peer"].run(["find", origin, compressed, "-type", "f", "-printf", "%s\n"], **quiet)
        clocks["count_peer"].run(["sqlite3", "-readonly", catalogue,
                                  "SELECT id, origin_type, image_path, video_path, compressed, subdir, "
                                  "CAST(strftime('%s', updated_at) AS INTEGER) FROM files ORDER BY rowid"], **quiet)
        print(f"{items} items, run {run}: " + ", ".join(f"{k} {c.wall:.2f}" for k, c in clocks.items()), flush=True)
        if run:
            for key, clock in clocks.items():
                samples[key].append((clock.wall, clock.cpu))

    figures = {key: (statistics.median(w for w, _ in values), statistics.median(c for _, c in values))
               for key, values in samples.items()}
    return {"items": items, "files": files, "figures": figures}


def write_results(args, sizes, load):
    sqlite_version = subprocess.run(["sqlite3", "--version"], capture_output=True, text=True).stdout.split()[0]
    with open(args.out, "w", encoding="utf-8") as out:
        out.write("## Catalogue start-up checks\n\n")
        out.write(f"Made by `bench/catalogue/run.sh` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} "
                  f"against `catalogue_bench` built (Release) from the sources of {args.commit}. "
                  f"Generated libraries: photos, videos, live photos and their previews in 72 month folders, a "
                  f"byte per file, on the local disk. Median of {args.runs} runs after one warm-up run, whole "
                  f"processes timed, each figure beside its peers in the same run; sqlite3 {sqlite_version} and "
                  f"find. 2 cores shared with other work (load average {load[0]:.1f} before, {load[1]:.1f} "
                  "after): wall times are noisy, so the CPU time of the processes (user + system) is given "
                  "beside each. Goal: at most 1.0x the peer at 100,000 and 1,000,000 items.\n\n")
        out.write("| Work, wall s (CPU s) | " + " | ".join(f"{s['items']:,} items ({s['files']:,} files)"
                                                         for s in sizes) + " |\n")
        out.write("|---|" + "---:|" * len(sizes) + "\n")
        for key, label in FIGURES:
            cells = [f"{s['figures'][key][0]:.2f} ({s['figures'][key][1]:.2f})" for s in sizes]
            out.write(f"| {label} | " + " | ".join(cells) + " |\n")
        for ours, peer, label in RATIOS:
            cells = [f"{s['figures'][ours][0] / s['figures'][peer][0]:.2f}x "
                     f"({s['figures'][ours][1] / s['figures'][peer][1]:.2f}x)" for s in sizes]
            out.write(f"| ratio {label}, wall (CPU) | " + " | ".join(cells) + " |\n")
        out.write(PEER_NOTES)
    print(open(args.out, encoding="utf-8").read())


PEER_NOTES = """
The peers. The start-up checks read every record's names and look each up among the stored files, besides
the integrity check and a listing of both folders; `PRAGMA integrity_check` + `find` alone leave out the
reading of the records, so the peer of the same work adds `sqlite3` reading the names of every record. A
rebuild lists both folders and reads each original's modification time (the item's date) before it
inserts; the sqlite3 tool inserting ready-made rows leaves that out, so the peer of the same work adds
`find` listing both folders with each original's time. The library count reads every record and the size
of each stored file; its peer is `find` printing every stored file's size plus `sqlite3` reading the
records the count reads. Both kinds of ratio are shown; the goal is met against the plain peers and the
peers of the same work alike only where both are at most 1.0x.
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--items", default="100000", help="comma-separated library sizes")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--commit", default="")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    load_before = os.getloadavg()[0]
    sizes = [measure_size(args, int(items)) for items in args.items.split(",") if items]
    write_results(args, sizes, (load_before, os.getloadavg()[0]))


if __name__ == "__main__":
    main()
