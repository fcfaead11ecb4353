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

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import full_disk as phone  # noqa: E402  (the phone's requests and the namespaces)

DEADLINE = 60  # seconds for a reply; generous, so that a busy machine passes too
failures = []


def check(name, condition):
    print(("ok: " if condition else "FAILED: ") + name, flush=True)
    if not condition:
        failures.append(name)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def post(item_id, kind, name, content):
    """POST /upload: (status, reply), status 0 when the server closed first."""
    content_type, body = phone.multipart(item_id, kind, name, content)
    try:
        with socket.create_connection(("127.0.0.1", phone.PORT), timeout=DEADLINE) as s:
            s.sendall((f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
                       f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
    except OSError:
        return 0, {}
    head, _, payload = reply.partition(b"\r\n\r\n")
    if not head:
        return 0, {}
    return int(head.split()[1]), json.loads(payload or b"{}")


def listing():
    try:
        with urllib.request.urlopen(f"{phone.BASE}/data", timeout=DEADLINE) as reply:
            return json.load(reply)
    except (OSError, urllib.error.URLError):
        return {}


class Server:
    def __init__(self, binary, folder, work, env_extra=None):
        self.log_path = os.path.join(work, f"server-{time.monotonic_ns()}.out")
        self.log = open(self.log_path, "w+")
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"), **(env_extra or {}))
        self.process = subprocess.Popen([binary, "--folder", folder], stdout=self.log, stderr=subprocess.STDOUT,
                                        env=env)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_serving(self):
        phone.wait_for(lambda: self.process.poll() is not None or
                   subprocess.run(["curl", "-sf", f"{phone.BASE}/ping"], stdout=subprocess.DEVNULL).returncode == 0,
                   "the server")
        if self.process.poll() is not None:
            raise AssertionError("the server ended:\n" + self.text())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=DEADLINE)
        if failures:
            print(self.text()[-4000:])


def make_disk(work, name):
    image = os.path.join(work, f"{name}.img")
    with open(image, "wb") as f:
        f.truncate(64 * 1024 * 1024)
    run("mkfs.ext4", "-q", "-F", "-m", "0", image)
    device = subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                            text=True).stdout.strip()
    return device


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
    code = server.process.wait(timeout=DEADLINE)
    check("a start on the empty mount point exits non-zero", code != 0)
    check("it says the disk is not mounted", "备份磁盘未挂载：" + mount_point in server.text())
    check("nothing is written onto the disk underneath", os.listdir(mount_point) == [])

    run("mount", device, mount_point)
    server = Server(binary, mount_point, work, env)
    try:
        server.wait_serving()
        check("mounted, the same start serves", server.process.poll() is None)
        check("the folder is prepared on the disk", os.path.isdir(os.path.join(mount_point, "origin")))
    finally:
        server.stop()
        run("umount", mount_point)
        check("the mount point underneath stayed empty", os.listdir(mount_point) == [])
        run("losetup", "-d", device)


def disk_lost_while_serving(binary, work):
    device = make_disk(work, "lost")
    mount_point = os.path.join(work, "lost")
    os.mkdir(mount_point)
    run("mount", device, mount_point)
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
            status, reply = post(item, "image", f"{item}.JPG", b"photo " * 2000)
            if reply.get("code") == 1:
                status, reply = post(item, "preview", f"{item}.JPG", b"preview " * 100)
                if reply.get("code") == 1:
                    with lock:
                        acknowledged.append((item, was_away and away.is_set()))
            sent += 1

    try:
        server.wait_serving()
        clients = [threading.Thread(target=client, args=(n,)) for n in range(4)]
        for thread in clients:
            thread.start()
        phone.wait_for(lambda: len(acknowledged) >= 8, "uploads before the loss")
        run("umount", "-l", mount_point)
        away.set()
        phone.wait_for(lambda: "备份磁盘已断开，暂停接收上传" in server.text(), "the log line of the loss")
        before_return = len(acknowledged)
        phone.wait_for(lambda: "上传被拒：备份磁盘已断开" in server.text(), "uploads refused while the disk is away")
        check("no upload is acknowledged while the disk is away",
              not any(during for _, during in acknowledged))
        check("nothing is written onto the disk underneath", files_below(mount_point) == [])
        check("the listing is refused meanwhile", listing().get("code") == 1007)

        run("mount", device, mount_point)
        away.clear()
        phone.wait_for(lambda: "备份磁盘已重新连接，继续备份" in server.text(), "the log line of the return")
        phone.wait_for(lambda: len(acknowledged) >= before_return + 8, "uploads after the return")
        stop.set()
        for thread in clients:
            thread.join(timeout=DEADLINE)
        listed = {item["Id"] for item in listing().get("fileList", [])}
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
    run("mount", device, folder)
    server = Server(binary, folder, work)
    try:
        server.wait_serving()
        for item, name in (("photo", "IMG_1.JPG"), ("heif", "IMG_2.HEIF")):
            post(item, "image", name, b"full size " * 100)
            post(item, "preview", name, b"preview " * 10)
        ids = sorted(item["Id"] for item in listing().get("fileList", []))
        check("two items stored", ids == ["heif", "photo"])
    finally:
        server.stop()

    run("mount", "-o", "remount,ro", folder)
    server = Server(binary, folder, work)
    try:
        server.wait_serving()
        text = server.text()
        check("the read-only start says it skips the writing checks", "备份目录只读，跳过会写入的启动检查" in text)
        ids = sorted(item["Id"] for item in listing().get("fileList", []))
        check("the listing works on the read-only disk", ids == ["heif", "photo"])
        check("a download works", phone.download("origin", "IMG_2.HEIF") == b"full size " * 100)
        status, reply, _ = phone.send_head_only("multipart/form-data; boundary=x", 1000)
        check("an upload gets the failed write's reply",
              status == 500 and reply == {"code": 1006, "error": "Database update failed"})
        phone.wait_for(lambda: "上传被拒：备份目录只读，仅可恢复" in server.text(), "the refusal's log line")
    finally:
        server.stop()

    run("mount", "-o", "remount,rw", folder)
    with open(os.path.join(folder, "uploads.db"), "w"):
        pass  # cut to zero bytes
    server = Server(binary, folder, work)
    try:
        server.wait_serving()
        ids = sorted(item["Id"] for item in listing().get("fileList", []))
        check("an emptied catalogue is rebuilt, the .heif item with it", ids == ["IMG_1", "IMG_2"])
    finally:
        server.stop()
        run("umount", folder)
        run("losetup", "-d", device)


def main():
    phone.enter_namespaces()
    phone.set_up_network()
    binary = os.path.realpath(sys.argv[1])
    with tempfile.TemporaryDirectory() as work:
        for scenario in (start_on_an_unmounted_disk, disk_lost_while_serving, read_only_and_empty_catalogue):
            print(f"-- {scenario.__name__}", flush=True)
            try:
                scenario(binary, work)
            except AssertionError as error:
                check(f"{scenario.__name__}: {error}", False)
    print(f"backup disk: {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
