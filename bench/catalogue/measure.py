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
  in one transaction and indexing their names.
"""

import argparse
import os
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
    made = set()
    with open(sql_path, "w", encoding="utf-8") as sql:
        sql.write("PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n")
        sql.write(SCHEMA)
        sql.write("BEGIN;\n")
        for n in range(items):
            stem, picture, video = item_names(n)
            month = month_of(n, items)
            for kind in ("origin", "compressed"):
                if (kind, month) not in made:
                    (lib / kind / month).mkdir()
                    made.add((kind, month))
            for name in (picture, video):
                if name:
                    (lib / "origin" / month / name).write_bytes(b"x")
            # Previews are JPEG files named after their item, as the rebuild records them.
            (lib / "compressed" / month / (stem + ".JPG")).write_bytes(b"p")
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


def timed(command, **kwargs):
    start = time.perf_counter()
    done = subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)
    return time.perf_counter() - start, done.stdout


def remove_catalogue(lib):
    for suffix in ("", "-wal", "-shm", "-journal"):
        path = Path(str(lib / "uploads.db") + suffix)
        if path.exists():
            path.unlink()
    for leftover in lib.glob("uploads.db.corrupt.*"):
        leftover.unlink()


def expect_records(stdout, items):
    if f"records={items}" not in stdout:
        raise SystemExit(f"unexpected outcome: {stdout[-2000:]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--items", type=int, default=100000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    lib = work / "lib"
    sql_path = work / "rows.sql"
    start = time.perf_counter()
    generate(lib, args.items, sql_path)
    print(f"generated {args.items} items in {time.perf_counter() - start:.1f} s")
    files = sum(1 for _ in lib.rglob("*") if _.is_file())
    folders = [str(lib / "origin"), str(lib / "compressed")]

    rebuild, insert_peer, startup, check_peer = [], [], [], []
    for run in range(args.runs + 1):  # the first run warms the caches and is not counted
        remove_catalogue(lib)
        seconds, out = timed([args.program, "rebuild", str(lib)])
        expect_records(out, args.items)
        if run:
            rebuild.append(seconds)

        peer_db = work / "peer.db"
        for suffix in ("", "-wal", "-shm"):
            Path(str(peer_db) + suffix).unlink(missing_ok=True)
        with open(sql_path, encoding="utf-8") as sql:
            seconds, _ = timed(["sqlite3", str(peer_db)], stdin=sql)
        if run:
            insert_peer.append(seconds)

        seconds, out = timed([args.program, "startup", str(lib)])
        expect_records(out, args.items)
        if run:
            startup.append(seconds)

        start = time.perf_counter()
        _, integrity = timed(["sqlite3", str(lib / "uploads.db"), "PRAGMA integrity_check"])
        timed(["find", *folders, "-type", "f"])
        if integrity.strip() != "ok":
            raise SystemExit(f"integrity_check: {integrity}")
        if run:
            check_peer.append(time.perf_counter() - start)

    def ms(values):
        return statistics.median(values) * 1000

    rows = [
        ("Start-up checks on a healthy catalogue (`init_storage` + `migrate_from_json` + `check_file_list`)",
         ms(startup), "`sqlite3` `PRAGMA integrity_check` + `find` over origin and compressed", ms(check_peer)),
        ("Rebuild from the files (`rebuild_from_filesystem`)", ms(rebuild),
         "`sqlite3` inserting the same rows in one transaction, then the name indexes", ms(insert_peer)),
    ]
    sqlite_version = subprocess.run(["sqlite3", "--version"], capture_output=True, text=True).stdout.split()[0]
    with open(args.out, "w", encoding="utf-8") as out:
        out.write("## Catalogue start-up checks\n\n")
        out.write(f"A generated library of {args.items:,} items ({files:,} files: photos, videos, live photos and "
                  "their previews in 72 month folders, a byte each), on the local disk. Median of "
                  f"{args.runs} runs after one warm-up run, whole processes timed. Peer: sqlite3 {sqlite_version} "
                  "and find. Goal: within 1.5x the peer.\n\n")
        out.write("| Work | Vantrel (ms) | Raw limit | Limit (ms) | Ratio |\n")
        out.write("| --- | ---: | --- | ---: | ---: |\n")
        for work_name, ours, peer_name, peer in rows:
            out.write(f"| {work_name} | {ours:.0f} | {peer_name} | {peer:.0f} | {ours / peer:.2f}x |\n")
    print(open(args.out, encoding="utf-8").read())


if __name__ == "__main__":
    main()
