#!/usr/bin/env python3
"""A full disk while an item completes: the real vantrel-server keeps its
backup folder on a small ext4 image, loop-mounted in a private mount and
network namespace. While the last part of an item is on its way, the file
system's inodes are used up from outside, so the item's month folder cannot
be made. The upload must not be acknowledged; once room is made, the same
part sent again stores the item. An upload whose declared length cannot fit
in the room left is refused from its head alone, before any of its body is
sent. Needs root (unshare, mount)."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

PORT = 5100
BASE = f"http://127.0.0.1:{PORT}"
FILE_DATE = "1700000000"  # 2023-11: a month folder that does not exist yet


def enter_namespaces():
    if os.environ.get("VANTREL_IN_NS") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("the full-disk test needs root for unshare and mount")
    env = dict(os.environ, VANTREL_IN_NS="1")
    os.execvpe("unshare", ["unshare", "--mount", "--net", sys.executable, *sys.argv], env)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def set_up_network():
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", "vt0", "type", "veth", "peer", "name", "vt1")
    run("ip", "addr", "add", "10.77.0.1/24", "dev", "vt0")
    run("ip", "link", "set", "vt0", "up")
    run("ip", "link", "set", "vt1", "up")


def mount_small_disk(work):
    image = os.path.join(work, "disk.img")
    folder = os.path.join(work, "backup")
    os.mkdir(folder)
    with open(image, "wb") as f:
        f.truncate(32 * 1024 * 1024)
    run("mkfs.ext4", "-q", "-F", "-N", "64", "-m", "0", image)
    run("mount", "-o", "loop", image, folder)
    return folder


def multipart(item_id, kind, name, content):
    """The body of one part upload as the phone sends it."""
    boundary = "vantrelfulldisk"
    type_, media = {"image": ("1", "1"), "preview": ("2", "1")}[kind]
    fields = {"Id": item_id, "type": type_, "mediaType": media, "originType": "1",
              "videoTime": "-1", "fileDate": FILE_DATE}
    body = b""
    for key, value in fields.items():
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{key}\"\r\n\r\n{value}\r\n").encode()
    body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n").encode() + content
    body += f"\r\n--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


def send(body_parts, content_type, length, between=None):
    """POST /upload in pieces; `between` runs after the first piece."""
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall((f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
                   f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode())
        for index, piece in enumerate(body_parts):
            s.sendall(piece)
            if index == 0 and between:
                between()
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body)


def upload(item_id, kind, name, content, between=None):
    content_type, body = multipart(item_id, kind, name, content)
    cut = len(body) - 64  # the end of the file part and the closing boundary
    return send([body[:cut], body[cut:]], content_type, len(body), between)


def send_head_only(content_type, length):
    """POST /upload that declares `length` bytes and sends none of them:
    the status, the reply and whether the server then closed the connection."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as s:
        s.sendall((f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
                   f"Content-Length: {length}\r\n\r\n").encode())
        reply = b""
        try:
            while chunk := s.recv(65536):
                reply += chunk
            closed = True
        except socket.timeout:
            closed = False
    head, _, body = reply.partition(b"\r\n\r\n")
    if not head:
        return 0, {}, closed
    return int(head.split()[1]), json.loads(body), closed


def listed_ids():
    with urllib.request.urlopen(f"{BASE}/data") as reply:
        return [item["Id"] for item in json.load(reply)["fileList"]]


def download(kind_dir, name):
    with urllib.request.urlopen(f"{BASE}/{kind_dir}/download/{name}") as reply:
        return reply.read()


def wait_for(predicate, what, deadline=60):
    """Polls until `predicate` holds; the deadline is generous, so that a busy
    machine passes too."""
    until = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > until:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def use_up_inodes(folder):
    filler = os.path.join(folder, "filler")
    os.mkdir(filler)
    count = 0
    try:
        while True:
            open(os.path.join(filler, f"f{count}"), "w").close()
            count += 1
    except OSError:
        pass
    return filler


def main():
    enter_namespaces()
    set_up_network()
    server_binary = os.path.realpath(sys.argv[1])
    failures = []

    def check(name, condition):
        print(("ok: " if condition else "FAILED: ") + name)
        if not condition:
            failures.append(name)

    with tempfile.TemporaryDirectory() as work:
        folder = mount_small_disk(work)
        env = dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"))
        log = open(os.path.join(work, "server.out"), "w+")
        server = subprocess.Popen([server_binary, "--folder", folder], stdout=log, stderr=subprocess.STDOUT, env=env)
        try:
            wait_for(lambda: subprocess.run(["curl", "-sf", f"{BASE}/ping"], stdout=subprocess.DEVNULL).returncode == 0,
                     "the server")
            image, preview = b"full-size photo " * 1000, b"preview " * 100

            status, reply = upload("full", "image", "IMG_0001.JPG", image)
            check("the first part is staged", status == 200 and reply.get("code") == 1)

            filler = []

            def fill_while_uploading():
                wait_for(lambda: any(n.startswith(".upload_tmp_") for n in os.listdir(folder)), "the temporary file")
                filler.append(use_up_inodes(folder))

            status, reply = upload("full", "preview", "IMG_0001.JPG", preview, fill_while_uploading)
            check("the part that completes the item on a full disk is not acknowledged",
                  status == 500 and reply.get("code") != 1)
            check("the item is not listed", "full" not in listed_ids())
            log.seek(0)
            check("the log says why", "No space left on device" in log.read())

            subprocess.run(["rm", "-rf", filler[0]], check=True)
            status, reply = upload("full", "preview", "IMG_0001.JPG", preview)
            check("sent again with room made, the part is acknowledged", status == 200 and reply.get("code") == 1)
            check("the item is listed", "full" in listed_ids())
            check("both files come back", download("origin", "IMG_0001.JPG") == image
                  and download("compressed", "IMG_0001.JPG") == preview)

            def log_text():
                log.seek(0)
                return log.read()

            check("the server printed the library's figures at start", "library: empty" in log_text())
            wait_for(lambda: "backed up 1 item (latest full); library: 1 item (1 photo" in log_text(),
                     "the summary of the commit")

            # 40 MiB cannot fit on a 32 MiB disk: refused with the reply of a
            # failed write, from the head alone, and the connection closed.
            too_big = 40 * 1024 * 1024
            status, reply, closed = send_head_only("multipart/form-data; boundary=x", too_big)
            check("an upload too large for the room left gets the failed write's reply",
                  status == 500 and reply == {"code": 1006, "error": "Database update failed"})
            check("the connection is closed after that reply, with no body sent", closed)
            check("the log says how much room was needed and how much is free",
                  f"上传被拒：磁盘空间不足，需要 {too_big} 字节，可用 " in log_text())
            check("nothing stored changed", listed_ids() == ["full"]
                  and not any(n.startswith(".upload_tmp_") for n in os.listdir(folder)))
        finally:
            server.terminate()
            server.wait(timeout=30)
            subprocess.run(["umount", folder])
            if failures:
                log.seek(0)
                print(log.read())

    print(f"full disk: {len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
