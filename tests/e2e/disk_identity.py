#!/usr/bin/env python3
"""Another disk at the backup disk's mount point is never taken for it: the
real vantrel-server in a private mount and network namespace, its folder the
mount point of FUSE disks (exFAT through exfat-fuse, NTFS through ntfs-3g) on
loop devices. These report a file system id of 0 and repeat the folder's
inode from disk to disk, so only the disk's own id tells them apart.

For each kind, twice (the second disk empty, then holding another backup):
the first disk served and uploaded to; it is unmounted and the second disk
mounted at the same place: uploads are refused, nothing is written onto the
second disk, the log says "这不是原来的备份磁盘"; the first disk back, it is
served again and the uploads go on, every acknowledged item listed.

Needs root (unshare, mount, losetup, /dev/fuse)."""

import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the imports below leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import backup_disk as disk  # noqa: E402  (the server and the checks)
import e2e  # noqa: E402

FOREIGN = "这不是原来的备份磁盘"
STAGING = "staging/"  # the staging area at the folder's root
KINDS = {
    "exfat": (["mkfs.exfat"], ["mount.exfat-fuse"]),
    "ntfs": (["mkntfs", "-F", "-Q", "-q"], ["ntfs-3g"]),
}


def make_disk(work, kind, name):
    return e2e.loop_device(e2e.disk_image(work, f"{kind}-{name}", 64, KINDS[kind][0]))


def mount(kind, device, place):
    subprocess.run(KINDS[kind][1] + [device, place], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def unmount(place):
    # Lazily: the server may still hold a file of the disk open.
    subprocess.run(["umount", "-l", place], check=True)


def tree(place):
    """Every file below `place` with its size and modification time."""
    found = {}
    for root, _, names in os.walk(place):
        for name in names:
            path = os.path.join(root, name)
            info = os.lstat(path)
            found[os.path.relpath(path, place)] = (info.st_size, info.st_mtime_ns)
    return found


def upload(item):
    """Whether the server acknowledged the item (its picture and preview)."""
    _, reply = e2e.upload(item, "image", f"{item}.JPG", b"photo " * 2000, timeout=e2e.DEADLINE)
    if reply.get("code") != 1:
        return False
    _, reply = e2e.upload(item, "preview", f"{item}.JPG", b"preview " * 100, timeout=e2e.DEADLINE)
    return reply.get("code") == 1


def serve_once(binary, work, kind, device, place, item):
    """Makes the disk a backup of its own: served once, one item uploaded."""
    mount(kind, device, place)
    server = disk.Server(binary, place, work)
    try:
        server.wait_serving()
        disk.check(f"{kind}: the other backup takes its item", upload(item))
    finally:
        server.stop()
        subprocess.run(["umount", place], check=True)


def swap_disks(binary, work, kind, second_holds_a_backup):
    place = os.path.join(work, f"{kind}-place")
    os.makedirs(place, exist_ok=True)
    first = make_disk(work, kind, "first")
    second = make_disk(work, kind, "second")
    what = f"{kind}, the second disk {'holding another backup' if second_holds_a_backup else 'empty'}"
    if second_holds_a_backup:
        serve_once(binary, work, kind, second, place, "other-backup")
    mount(kind, second, place)
    second_before = tree(place)
    subprocess.run(["umount", place], check=True)

    mount(kind, first, place)
    server = disk.Server(binary, place, work)
    acknowledged = []
    try:
        server.wait_serving()
        for n in range(3):
            if upload(f"before-{n}"):
                acknowledged.append(f"before-{n}")
        disk.check(f"{what}: the first disk takes uploads", len(acknowledged) == 3)

        unmount(place)
        mount(kind, second, place)
        onto_second = [n for n in range(3) if upload(f"onto-second-{n}")]
        disk.check(f"{what}: no upload is acknowledged onto the second disk", onto_second == [])
        # The watch's own line: it has seen the other disk, so the first one
        # coming back is news to it.
        e2e.wait_for(lambda: "[vantrel_lib] " + FOREIGN in server.log_text(), "the watch's line of another disk")
        e2e.wait_for(lambda: "上传被拒：" + FOREIGN in server.log_text(), "the refusal's log line")
        disk.check(f"{what}: the listing is refused", e2e.listing().get("code") == 1007)
        after = tree(place)
        disk.check(f"{what}: nothing is written onto the second disk", after == second_before)
        new = set(after) - set(second_before)
        disk.check(f"{what}: no catalogue, staged parts or temporary files there",
                   not any(name.startswith(("uploads.db", STAGING, ".upload_tmp_")) for name in new))

        unmount(place)
        mount(kind, first, place)
        e2e.wait_for(lambda: "备份磁盘已重新连接，继续备份" in server.log_text(), "the log line of the return")
        for n in range(3):
            if upload(f"after-{n}"):
                acknowledged.append(f"after-{n}")
        disk.check(f"{what}: the first disk back takes uploads again", len(acknowledged) == 6)
        listed = {item["Id"] for item in e2e.listing().get("fileList", [])}
        disk.check(f"{what}: every acknowledged item is listed, and only those",
                   listed == set(acknowledged))
    finally:
        server.stop()
        subprocess.run(["umount", "-l", place])
        subprocess.run(["losetup", "-d", first, second])


def main():
    e2e.enter_namespaces("the full-disk test needs root for unshare and mount", mount=True)
    e2e.lan_namespace_up()
    binary = os.path.realpath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        for kind in KINDS:
            for second_holds_a_backup in (False, True):
                print(f"-- {kind}, second disk {'with a backup' if second_holds_a_backup else 'empty'}", flush=True)
                try:
                    swap_disks(binary, work, kind, second_holds_a_backup)
                except (AssertionError, subprocess.CalledProcessError) as error:
                    disk.check(f"{kind}: {error}", False)
    disk.check.exit("disk identity")


if __name__ == "__main__":
    main()
