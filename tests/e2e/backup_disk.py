#!/usr/bin/env python3
"""The backup disk comes and goes: the real vantrel-server with its folder on
a loop-mounted ext4 image in a private mount and network namespace.

1. A start on the disk's mount point while the disk is not mounted (a test
   fstab names the mount point) is refused, exits non-zero and writes
   nothing; mounted, the same start succeeds.
2. The disk lazily unmounted while 4 clients upload into a folder one level
   below its mount point: no upload is acknowledged meanwhile, nothing is
   written onto the disk underneath, the log says the disk is gone; the same
   disk mounted again, serving resumes by itself and every acknowledged item
   is listed.
3. The disk remounted read-only: a start serves the listing and downloads,
   refuses uploads with the failed write's reply and says why.
4. The catalogue cut to zero bytes: the next start rebuilds it from the
   stored files, a .heif item included.

Needs root (unshare, mount, losetup)."""

import os
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

check = e2e.Checks()


class Server(e2e.Server):
    def stop(self):
        """Stopped, and its log's end shown once any check has failed."""
        super().stop(e2e.DEADLINE)
        if check.failures:
            print(self.log_text()[-4000:])


def make_disk(work, name):
    return e2e.loop_device(e2e.disk_image(work, name, 64))


def files_below(path):
    found = []
    for root, _, names in os.walk(path):
        found += [os.path.join(root, n) for n in names]
    return found


def start_on_an_unmounted_disk(binary, work):
    device = make_disk(work, "late")
    mount_point = os.path.join(work, "late")
    os.mkdir(mount_point)
    fstab = os.path.join(work, "fstab")
    with open(fstab, "w") as f:
        f.write(f"{device} {mount_point} ext4 noauto,nofail 0 2\n")
    env = {"LIBMOUNT_FSTAB": fstab}

    server = Server(binary, mount_point, work, env)
    code = server.process.wait(timeout=e2e.DEADLINE)
    check("a start on the empty mount point exits non-zero", code != 0)
    check("it says the disk is not mounted", "备份磁盘未挂载：" + mount_point in server.log_text())
    check("nothing is written onto the disk underneath", os.listdir(mount_point) == [])

    e2e.run("mount", device, mount_point)
    server = Server(binary, mount_point, work, env)
    try:
        server.wait_serving()
        check("mounted, the same start serves", server.process.poll() is None)
        check("the folder is prepared on the disk", os.path.isdir(os.path.join(mount_point, "origin")))
    finally:
        server.stop()
        e2e.run("umount", mount_point)
        check("the mount point underneath stayed empty", os.listdir(mount_point) == [])
        e2e.run("losetup", "-d", device)


def disk_lost_while_serving(binary, work):
    device = make_disk(work, "lost")
    mount_point = os.path.join(work, "lost")
    os.mkdir(mount_point)
    e2e.run("mount", device, mount_point)
    folder = os.path.join(mount_point, "backup")  # one level below the mount point
    os.mkdir(folder)
    server = Server(binary, folder, work)
    acknowledged = []  # (id, acknowledged while the disk was away)
    away = threading.Event()
    stop = threading.Event()
    lock = threading.Lock()

    def client(number):
        sent = 0
        while not stop.is_set():
            item = f"c{number}-{sent}"
            was_away = away.is_set()
            status, reply = e2e.upload(item, "image", f"{item}.JPG", b"photo " * 2000, timeout=e2e.DEADLINE)
            if reply.get("code") == 1:
                status, reply = e2e.upload(item, "preview", f"{item}.JPG", b"preview " * 100, timeout=e2e.DEADLINE)
                if reply.get("code") == 1:
                    with lock:
                        acknowledged.append((item, was_away and away.is_set()))
            sent += 1

    try:
        server.wait_serving()
        clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in clients:
            thread.start()
        e2e.wait_for(lambda: len(acknowledged) >= 8, "uploads before the loss")
        e2e.run("umount", "-l", mount_point)
        away.set()
        e2e.wait_for(lambda: "备份磁盘已断开，暂停接收上传" in server.log_text(), "the log line of the loss")
        before_return = len(acknowledged)
        e2e.wait_for(lambda: "上传被拒：备份磁盘已断开" in server.log_text(), "uploads refused while the disk is away")
        check("no upload is acknowledged while the disk is away",
              not any(during for _, during in acknowledged))
        check("nothing is written onto the disk underneath", files_below(mount_point) == [])
        check("the listing is refused meanwhile", e2e.listing().get("code") == 1007)

        e2e.run("mount", device, mount_point)
        away.clear()
        e2e.wait_for(lambda: "备份磁盘已重新连接，继续备份" in server.log_text(), "the log line of the return")
        e2e.wait_for(lambda: len(acknowledged) >= before_return + 8, "uploads after the return")
        stop.set()
        for thread in clients:
            thread.join(timeout=e2e.DEADLINE)
        listed = {item["Id"] for item in e2e.listing().get("fileList", [])}
        check("every acknowledged item is listed", all(item in listed for item, _ in acknowledged))
    finally:
        stop.set()
        server.stop()
        subprocess.run(["umount", "-l", mount_point])
        check("after all, nothing lies underneath the mount point", files_below(mount_point) == [])
        subprocess.run(["losetup", "-d", device])


def read_only_and_empty_catalogue(binary, work):
    device = make_disk(work, "kept")
    folder = os.path.join(work, "kept")
    os.mkdir(folder)
    e2e.run("mount", device, folder)
    server = Server(binary, folder, work)
    try:
        server.wait_serving()
        for item, name in (("photo", "IMG_1.JPG"), ("heif", "IMG_2.HEIF")):
            e2e.upload(item, "image", name, b"full size " * 100, timeout=e2e.DEADLINE)
            e2e.upload(item, "preview", name, b"preview " * 10, timeout=e2e.DEADLINE)
        ids = sorted(item["Id"] for item in e2e.listing().get("fileList", []))
        check("two items stored", ids == ["heif", "photo"])
    finally:
        server.stop()

    e2e.run("mount", "-o", "remount,ro", folder)
    server = Server(binary, folder, work)
    try:
        server.wait_serving()
        text = server.log_text()
        check("the read-only start says it skips the writing checks", "备份目录只读，跳过会写入的启动检查" in text)
        ids = sorted(item["Id"] for item in e2e.listing().get("fileList", []))
        check("the listing works on the read-only disk", ids == ["heif", "photo"])
        check("a download works", e2e.download("origin", "IMG_2.HEIF") == b"full size " * 100)
        status, reply, _ = e2e.send_head_only("multipart/form-data; boundary=x", 1000)
        check("an upload gets the failed write's reply",
              status == 500 and reply == {"code": 1006, "error": "Database update failed"})
        e2e.wait_for(lambda: "上传被拒：备份目录只读，仅可恢复" in server.log_text(), "the refusal's log line")
    finally:
        server.stop()

    e2e.run("mount", "-o", "remount,rw", folder)
    with open(os.path.join(folder, "uploads.db"), "w"):
        pass  # cut to zero bytes
    server = Server(binary, folder, work)
    try:
        server.wait_serving()
        ids = sorted(item["Id"] for item in e2e.listing().get("fileList", []))
        check("an emptied catalogue is rebuilt with the phone's Ids, the .heif item with it",
              ids == ["heif", "photo"], ids)
    finally:
        server.stop()
        e2e.run("umount", folder)
        e2e.run("losetup", "-d", device)


def main():
    e2e.enter_namespaces("the full-disk test needs root for unshare and mount", mount=True)
    e2e.lan_namespace_up()
    binary = os.path.realpath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        for scenario in (start_on_an_unmounted_disk, disk_lost_while_serving, read_only_and_empty_catalogue):
            print(f"-- {scenario.__name__}", flush=True)
            try:
                scenario(binary, work)
            except AssertionError as error:
                check(f"{scenario.__name__}: {error}", False)
    check.exit("backup disk")


if __name__ == "__main__":
    main()
