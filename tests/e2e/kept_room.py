#!/usr/bin/env python3
"""Kept versions make room for new backups, never the young ones: the real
vantrel-server keeps its backup folder on a small ext4 image, loop-mounted
in a private mount and network namespace. Items are sent, then sent again
with other bytes, so that their earlier files are kept in ".replaced"; the
kept versions' replaced times are then set back (in their names, where the
server records them) to 20, 15, 10, 8, 3 and 1 days ago, and the rest of the
disk is filled. New items are then taken only as far as the versions older
than 7 days can make room for them, oldest first, and refused, from the
request head alone and with the reply of a failed write, once only young
versions are left. The old versions are gone, the young ones kept, every
stored file and the other data on the disk untouched. Needs root (unshare,
mount)."""

import datetime
import hashlib
import os
import re
import sys

sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

MIB = 1024 * 1024
# Every item's month folder (e2e.upload sends this date).
MONTH = "2023-11"
# The kept versions' ages in days, one item each, in the order they are sent.
AGES = [20, 15, 10, 8, 3, 1]
VERSION_NAME = re.compile(r"^(?P<stem>.+)\.replaced-(?P<stamp>\d{8}T\d{6}Z)(?P<rest>(-\d+)?(\..*)?)$")


def content(tag, size):
    """`size` bytes that differ for each tag."""
    seed = hashlib.sha256(tag.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def send_item(item_id, image):
    """An item whole, its picture then its preview; the two replies' codes."""
    codes = []
    for kind, data in (("image", image), ("preview", b"preview of " + item_id.encode())):
        status, reply = e2e.upload(item_id, kind, f"{item_id}.JPG", data)
        codes.append(reply.get("code") if status == 200 else status)
    return codes


def kept_versions(folder):
    """The kept versions' names below the pictures' month folder of the versions area."""
    area = os.path.join(folder, ".replaced", "origin", MONTH)
    return sorted(os.listdir(area)) if os.path.isdir(area) else []


def set_back(folder, item_id, days):
    """Renames the kept version of `item_id` as if it had been replaced `days` ago."""
    area = os.path.join(folder, ".replaced", "origin", MONTH)
    (name,) = [n for n in os.listdir(area) if n.startswith(f"{item_id}.replaced-")]
    parts = VERSION_NAME.match(name)
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=days)
    new_name = f"{parts['stem']}.replaced-{when.strftime('%Y%m%dT%H%M%SZ')}{parts['rest']}"
    os.rename(os.path.join(area, name), os.path.join(area, new_name))
    return new_name


def room_above_margin(folder):
    """Free bytes beyond the margin that the server keeps free (5 % of the disk)."""
    info = os.statvfs(folder)
    total, free = info.f_blocks * info.f_frsize, info.f_bavail * info.f_frsize
    return free - min(64 * MIB, total // 20)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    e2e.enter_namespaces("the full-disk test needs root for unshare and mount", mount=True)
    e2e.lan_namespace_up()
    check = e2e.Checks()

    with e2e.served_disk(sys.argv[1], 64, check) as (folder, server):
        # Six items of 4 MiB, each sent again with other bytes: six kept
        # versions of 4 MiB, each made as old as its place in AGES says.
        kept_ids = [f"kept{age}d" for age in AGES]
        for item_id in kept_ids:
            check(f"{item_id} is stored", send_item(item_id, content(item_id + "-first", 4 * MIB)) == [1, 1])
        for item_id in kept_ids:
            again = content(item_id + "-again", 4 * MIB)
            check(f"{item_id} sent again is stored", send_item(item_id, again) == [1, 1])
        check("six versions are kept", len(kept_versions(folder)) == 6, kept_versions(folder))
        named = {item_id: set_back(folder, item_id, age) for item_id, age in zip(kept_ids, AGES)}

        # Other data fills the disk up to 1 MiB beyond the margin.
        filler = os.path.join(folder, "other-data.bin")
        with open(filler, "wb") as f:
            f.write(b"\xa5" * (room_above_margin(folder) - MIB))
            f.flush()
            os.fsync(f.fileno())
        filler_sha = sha(filler)
        room = room_above_margin(folder)
        check("the disk is full up to about 1 MiB beyond the margin", 0.5 * MIB < room < 1.5 * MIB, room)
        stored = {item_id: content(item_id + "-again", 4 * MIB) for item_id in kept_ids}

        # 6 MiB with 1 MiB of room: the two oldest versions yield (one is not enough).
        def step(item_id, size, gone, left):
            image = content(item_id, size)
            check(f"{item_id} ({size // MIB} MiB) is stored", send_item(item_id, image) == [1, 1])
            stored[item_id] = image
            versions = kept_versions(folder)
            check(f"after {item_id}: {', '.join(gone)} gone", not any(named[i] in versions for i in gone), versions)
            check(f"after {item_id}: {', '.join(left)} kept", all(named[i] in versions for i in left), versions)

        step("new1", 6 * MIB, ["kept20d", "kept15d"], ["kept10d", "kept8d", "kept3d", "kept1d"])
        # About 3 MiB of room left: the next oldest alone makes the rest.
        step("new2", 6 * MIB, ["kept10d"], ["kept8d", "kept3d", "kept1d"])
        # About 1 MiB left: the last version older than 7 days.
        step("new3", 3 * MIB, ["kept8d"], ["kept3d", "kept1d"])
        yielded = server.log_text().count("已让出保留的旧版本以腾出空间: ")
        check("each version that yielded is logged", yielded == 4, yielded)

        # Only versions of 3 and 1 days are left: the next item is refused
        # from its head, before any of its body is sent, with the reply
        # of a failed write, and they stay.
        status, reply, closed = e2e.send_head_only("multipart/form-data; boundary=x", 3 * MIB)
        check("with only young versions left, an upload is refused with the failed write's reply",
              status == 500 and reply == {"code": 1006, "error": "Database update failed"}, (status, reply))
        check("the connection is closed after that reply, with no body sent", closed)
        check("the young versions are kept",
              kept_versions(folder) == sorted([named["kept3d"], named["kept1d"]]), kept_versions(folder))
        check("the log says the room was short", "上传被拒：磁盘空间不足，需要 " in server.log_text())
        check("the log says what holds the room and when the next version may yield",
              re.search(r"空间被保留的旧版本占用：2 个旧版本共占 \d+ 字节，可让出 0 字节，下一个可让出于 ", server.log_text())
              is not None)

        # Every stored file and the other data are untouched.
        check("every item stored is listed", sorted(e2e.listed_ids()) == sorted(stored), e2e.listed_ids())
        for item_id, image in stored.items():
            check(f"{item_id} comes back whole", e2e.download("origin", f"{item_id}.JPG") == image)
        check("the other data on the disk is untouched", sha(filler) == filler_sha)

    check.exit("kept room")


if __name__ == "__main__":
    main()
