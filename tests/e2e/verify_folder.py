#!/usr/bin/env python3
"""`vantrel-server --verify` and `--export-sums` on backup folders built here:
the exit status of --verify for whole, damaged, braked and unreadable
folders (0, 3, 1), that it writes nothing at all (the tree, sizes, modes and
modification times the same, no "-wal" or "-shm" beside a WAL catalogue),
that it finds the remembered folder without one given, and that the real
`sha256sum -c` accepts what --export-sums prints, names with a line break or
a backslash among them, and refuses it once a stored byte changed. Needs no
root: plain folders under the temporary folder."""

import hashlib
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

SERVER = sys.argv[1]

# The catalogue's tables as a service makes them (the columns the verifier reads).
SCHEMA = """
CREATE TABLE files (id TEXT PRIMARY KEY, origin_type TEXT, image_path TEXT, video_path TEXT, video_time TEXT,
                    compressed TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, file_date TEXT, subdir TEXT);
CREATE TABLE staging (id TEXT PRIMARY KEY, origin_type TEXT, image_name TEXT, video_name TEXT, compressed_name TEXT,
                      video_time TEXT, file_date TEXT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE file_hashes (place TEXT PRIMARY KEY, sha256 TEXT NOT NULL, size INTEGER NOT NULL, item_id TEXT,
                          checked TEXT NOT NULL DEFAULT 'recorded', checked_at INTEGER);
"""

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def make_folder(items, recorded=True):
    """A backup folder in WAL mode with the items {name: bytes} stored as
    pictures of the month 2024-03, their hashes recorded unless not."""
    folder = tempfile.mkdtemp(prefix="vantrel-verify-")
    os.makedirs(os.path.join(folder, "origin", "2024-03"))
    os.makedirs(os.path.join(folder, "compressed"))
    os.makedirs(os.path.join(folder, "staging"))
    with open(os.path.join(folder, ".vantrel-id"), "w") as f:
        f.write("0123456789abcdef0123456789abcdef\n")
    db = sqlite3.connect(os.path.join(folder, "uploads.db"))
    db.execute("PRAGMA journal_mode=WAL")
    db.executescript(SCHEMA)
    for name, data in items.items():
        with open(os.path.join(folder, "origin", "2024-03", name), "wb") as f:
            f.write(data)
        db.execute("INSERT INTO files (id, origin_type, image_path, subdir) VALUES (?, '1', ?, '2024-03')", (name, name))
        if recorded:
            db.execute("INSERT INTO file_hashes (place, sha256, size, item_id) VALUES (?, ?, ?, ?)",
                       (f"origin/2024-03/{name}", hashlib.sha256(data).hexdigest(), len(data), name))
    db.commit()
    db.close()  # the last connection: SQLite removes -wal and -shm
    return folder


def flip(folder, name):
    path = os.path.join(folder, "origin", "2024-03", name)
    with open(path, "r+b") as f:
        first = f.read(1)
        f.seek(0)
        f.write(bytes([first[0] ^ 1]))


def tree(folder):
    """Every entry below the folder with its kind, size, mode and times."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            seen[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return seen


def run(*args, env=None, cwd=None):
    done = subprocess.run([SERVER, *args], capture_output=True, text=True, env=env, cwd=cwd, timeout=120)
    return done.returncode, done.stdout + done.stderr


def items(count, prefix="f"):
    return {f"{prefix}{i:03}.jpg": f"picture {i} ".encode() * 50 for i in range(count)}


# ---- --verify's exit status ----

def whole():
    folder = make_folder(items(3))
    # A file stored before hashes were kept, and a kept version: whole, read for the first time.
    db = sqlite3.connect(os.path.join(folder, "uploads.db"))
    db.execute("INSERT INTO files (id, origin_type, image_path, subdir) VALUES ('old', '1', 'old.jpg', '2024-03')")
    db.commit()
    db.close()
    with open(os.path.join(folder, "origin", "2024-03", "old.jpg"), "wb") as f:
        f.write(b"stored before hashes")
    os.makedirs(os.path.join(folder, ".replaced", "origin", "2024-03"))
    with open(os.path.join(folder, ".replaced", "origin", "2024-03", "f000.replaced-20240301T000000Z.jpg"), "wb") as f:
        f.write(b"kept")
    return folder, []


def damaged():
    folder = make_folder(items(5))
    flip(folder, "f002.jpg")
    return folder, ["DAMAGED origin/2024-03/f002.jpg"]


def braked():
    folder = make_folder(items(20))
    for i in range(11):
        flip(folder, f"f{i:03}.jpg")
    return folder, ["Many files do not match"]


def missing_file():
    folder = make_folder(items(3))
    os.remove(os.path.join(folder, "origin", "2024-03", "f001.jpg"))
    return folder, ["NOT READ origin/2024-03/f001.jpg"]


def no_catalogue():
    folder = make_folder(items(1))
    os.remove(os.path.join(folder, "uploads.db"))
    return folder, ["the catalogue cannot be read"]


def no_folder():
    folder = make_folder({})
    shutil.rmtree(folder)
    return folder, ["not a folder"]


CASES = [
    ("whole", whole, 0),
    ("damaged", damaged, 3),
    ("braked", braked, 3),
    ("missing file", missing_file, 1),
    ("no catalogue", no_catalogue, 1),
    ("no folder", no_folder, 1),
]

for name, build, status in CASES:
    folder, said = build()
    before = tree(folder) if os.path.isdir(folder) else None
    code, output = run("--verify", folder)
    check(code == status, f"{name}: --verify exits {code}, not {status}:\n{output}")
    for words in said:
        check(words in output, f"{name}: the output lacks {words!r}:\n{output}")
    if before is not None:
        after = tree(folder)
        check(after == before, f"{name}: --verify changed the folder: {sorted(set(after.items()) ^ set(before.items()))}")
        check(not any(n.endswith(("-wal", "-shm")) for n in after), f"{name}: -wal or -shm left beside the catalogue")
        shutil.rmtree(folder)

# Without a folder: the one the background service remembers.
folder = make_folder(items(2))
flip(folder, "f001.jpg")
config = tempfile.mkdtemp(prefix="vantrel-verify-config-")
os.makedirs(os.path.join(config, "vantrel"))
with open(os.path.join(config, "vantrel", "vantrel-server.conf"), "w") as f:
    f.write(f"folder={folder}\n")
code, output = run("--verify", env={**os.environ, "XDG_CONFIG_HOME": config})
check(code == 3 and "DAMAGED origin/2024-03/f001.jpg" in output, f"remembered folder: {code}\n{output}")
shutil.rmtree(folder)
shutil.rmtree(config)

# ---- --export-sums and sha256sum -c ----

folder = make_folder({"plain.jpg": b"plain", "line\nbreak.jpg": b"two lines", "back\\slash.jpg": b"slash",
                      "space name.jpg": b"spaced"})
db = sqlite3.connect(os.path.join(folder, "uploads.db"))
# A waiting part's hash is no stored file's; a row whose file is gone is left out.
db.execute("INSERT INTO file_hashes (place, sha256, size) VALUES ('staging/x/img_a.jpg', ?, 1)", ("0" * 64,))
db.execute("INSERT INTO file_hashes (place, sha256, size) VALUES ('origin/2024-03/gone.jpg', ?, 1)", ("0" * 64,))
db.commit()
db.close()
done = subprocess.run([SERVER, "--export-sums"], capture_output=True, cwd=folder,
                      env={**os.environ, "XDG_CONFIG_HOME": "/nonexistent"})
check(done.returncode == 1, "--export-sums without a folder and nothing remembered must fail")
done = subprocess.run([SERVER, "--export-sums", folder], capture_output=True)
check(done.returncode == 0, f"--export-sums exits {done.returncode}: {done.stderr}")
sums = done.stdout
check(sums.count(b"\n") == 4, f"four lines expected:\n{sums!r}")
check(b"staging/" not in sums and b"gone.jpg" not in sums, f"only stored files:\n{sums!r}")
with open(os.path.join(folder, "..", os.path.basename(folder) + ".sums"), "wb") as f:
    f.write(sums)
sums_file = os.path.join(os.path.dirname(folder), os.path.basename(folder) + ".sums")
checked = subprocess.run(["sha256sum", "-c", sums_file], capture_output=True, text=True, cwd=folder)
check(checked.returncode == 0, f"sha256sum -c refused the sums:\n{checked.stdout}{checked.stderr}")
check(checked.stdout.count(": OK") == 4, f"sha256sum -c checked {checked.stdout.count(': OK')} files:\n{checked.stdout}")
with open(os.path.join(folder, "origin", "2024-03", "line\nbreak.jpg"), "r+b") as f:
    f.write(b"T")
checked = subprocess.run(["sha256sum", "-c", sums_file], capture_output=True, text=True, cwd=folder)
check(checked.returncode != 0 and "FAILED" in checked.stdout, f"sha256sum -c missed the change:\n{checked.stdout}")
os.remove(sums_file)
shutil.rmtree(folder)

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("verify_folder: all checks passed")
