"""Checks a backup folder after the crash run against what the phones were
told was stored: acknowledged items, items lost, files corrupt, files without
a catalogue row, and leftovers. Reads the catalogue with sqlite3 only after
the server has stopped."""

import glob
import json
import os
import re
import sqlite3

import items

KIND_DIRS = {"img": "origin", "vid": "origin", "cmp": "compressed"}
COLUMNS = {"img": "image_path", "vid": "video_path", "cmp": "compressed"}
# What a stopped server may leave in the folder root besides the three folders.
EXPECTED_ROOT = {"origin", "compressed", "staging", "uploads.db", "uploads.db-wal", "uploads.db-shm"}


def read_journals(paths):
    events = []
    for path in paths:
        with open(path, encoding="utf-8") as file:
            events.extend(json.loads(line) for line in file if line.strip())
    return events


def read_rows(folder):
    connection = sqlite3.connect(f"file:{os.path.join(folder, 'uploads.db')}?mode=ro", uri=True)
    try:
        connection.row_factory = sqlite3.Row
        rows = {row["id"]: row for row in connection.execute(
            "SELECT id, origin_type, image_path, video_path, compressed, subdir FROM files")}
        staging_rows = connection.execute(
            "SELECT id, image_name, video_name, compressed_name FROM staging").fetchall()
        return rows, staging_rows
    finally:
        connection.close()


def stored_path(folder, row, tag):
    name = row[COLUMNS[tag]]
    if not name:
        return None
    return os.path.join(folder, KIND_DIRS[tag], row["subdir"] or "", name)


def tags_required(origin_type):
    return {"1": ["img", "cmp"], "2": ["vid", "cmp"], "3": ["img", "vid", "cmp"]}.get(origin_type, ["cmp"])


def lost_reason(folder, row, item):
    """Why an acknowledged item cannot be restored, or None when it can."""
    if row is None:
        return "no catalogue row"
    for tag in tags_required(item.origin_type):
        path = stored_path(folder, row, tag)
        if path is None:
            return f"row names no {tag} file"
        if not os.path.isfile(path):
            return f"missing {os.path.relpath(path, folder)}"
    return None


def file_matches(path, expected):
    if os.path.getsize(path) != len(expected):
        return False
    with open(path, "rb") as file:
        return file.read() == expected


def is_phone_item(id_):
    # Rows with other ids (a rebuild names items by file stem) were not made
    # by an upload of this run.
    return re.fullmatch(r"C\d+-\d{6}", id_) is not None


def corrupt_files(folder, seed, rows):
    """Stored files of the phones' items whose bytes differ from that item's part."""
    corrupt = []
    for id_, row in rows.items():
        if not is_phone_item(id_):
            continue
        item = items.plan_item(seed, id_)
        for tag in COLUMNS:
            path = stored_path(folder, row, tag)
            part = items.part_of(item, tag)
            if path is None or not os.path.isfile(path):
                continue
            if part is None or not file_matches(path, items.part_bytes(seed, id_, part)):
                corrupt.append(os.path.relpath(path, folder))
    return corrupt


def files_without_row(folder, rows):
    named = {os.path.normpath(stored_path(folder, row, tag))
             for row in rows.values() for tag in COLUMNS if stored_path(folder, row, tag)}
    orphans = []
    for kind in ("origin", "compressed"):
        for root, _, names in os.walk(os.path.join(folder, kind)):
            orphans.extend(os.path.relpath(os.path.join(root, name), folder)
                           for name in names if os.path.normpath(os.path.join(root, name)) not in named)
    return sorted(orphans)


def item_staging_dir(id_):
    """The server's folder for an item's waiting parts (ids of this run are short)."""
    return "x" + id_.encode().hex()


def waiting_parts(staging_rows):
    """The staging files that the staging rows name: parts of items that wait
    for their others, which a start keeps."""
    named = set()
    for id_, *names in staging_rows:
        named.update(os.path.join("staging", item_staging_dir(id_), name) for name in names if name)
    return named


def leftovers(folder, staging_rows):
    """Debris: staging files no staging row names, staging rows naming a file
    that is gone, upload temporary files and anything else in the root."""
    named = waiting_parts(staging_rows)
    found = []
    for root, dirs, names in os.walk(os.path.join(folder, "staging")):
        found.extend(path for path in (os.path.relpath(os.path.join(root, name), folder) for name in names)
                     if path not in named)
        found.extend(os.path.relpath(os.path.join(root, name), folder) + "/" for name in dirs
                     if not any(path.startswith(os.path.join("staging", name) + "/") for path in named))
    found.extend(f"{path} (named, missing)" for path in named if not os.path.isfile(os.path.join(folder, path)))
    for entry in sorted(os.listdir(folder)):
        if entry not in EXPECTED_ROOT:
            found.append(entry)  # upload temporary files, set-aside catalogues, anything else
    return sorted(found)


def read_kills(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as file:
        return [tuple(float(value) for value in line.split()) for line in file if line.strip()]


def answered_by_two_runs(event, kills):
    # The first part was sent before a kill began, the last one after the
    # killed process had ended: two runs answered.
    return any(event["first_sent"] < before and event["last_sent"] > ended for before, ended in kills)


def classify_lost(folder, rows, acknowledged, seed, kills):
    """Lost items, split by whether two server runs answered the item's parts
    (its early parts were staged before a kill) or one run answered them
    all."""
    lost = {"across_restart": [], "same_run": []}
    for id_, event in sorted(acknowledged.items()):
        reason = lost_reason(folder, rows.get(id_), items.plan_item(seed, id_))
        if reason is None:
            continue
        spans = answered_by_two_runs(event, kills) and id_ not in rows
        lost["across_restart" if spans else "same_run"].append(f"{id_}: {reason}")
    return lost


def check(folder, seed, work):
    """work holds the phones' journals (journal-*.jsonl) and the kill times (kills.txt)."""
    events = read_journals(sorted(glob.glob(os.path.join(work, "journal-*.jsonl"))))
    acknowledged = {event["id"]: event for event in events if event["event"] == "ack"}
    rows, staging_rows = read_rows(folder)
    lost = classify_lost(folder, rows, acknowledged, seed, read_kills(os.path.join(work, "kills.txt")))
    return {
        "acknowledged": len(acknowledged),
        "rows": len(rows),
        "unknown_rows": sorted(id_ for id_ in rows if not is_phone_item(id_)),
        "lost_across_restart": lost["across_restart"],
        "lost_same_run": lost["same_run"],
        "corrupt": corrupt_files(folder, seed, rows),
        "without_row": files_without_row(folder, rows),
        "leftovers": leftovers(folder, staging_rows),
        "waiting": len(staging_rows),
        "refused": [event for event in events if event["event"] == "refused"],
        "server_errors": [event for event in events if event["event"] == "server_error"],
        "no_reply_in_time": [event for event in events if event["event"] == "no_reply_in_time"],
        "abandoned": sum(1 for event in events if event["event"] == "abandoned"),
        "cut_off": sum(1 for event in events if event["event"] == "cut_off"),
    }

