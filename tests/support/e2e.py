"""Helpers of the Python end-to-end scripts, written once: the private
namespaces and their LAN, named checks, waits with a deadline, the real
vantrel-server run on a folder, the phone's uploads and reads, and disk
images. The shell scripts have the same in e2e_checks.sh and
lan_namespace.sh. A script finds this module beside its own folder:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""

import contextlib
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

PORT = 5100
BASE = f"http://127.0.0.1:{PORT}"
# Every upload's date: 2023-11, a month folder that does not exist yet.
FILE_DATE = "1700000000"
# Seconds for a server's reply or start; generous, so that a busy machine passes too.
DEADLINE = 60
EXT4 = ("mkfs.ext4", "-q", "-F", "-m", "0")


def enter_namespaces(refusal, mount=False, python=None):
    """Runs this script again inside a private network namespace (and mount
    namespace, with `mount`), under `python` if given; exits with `refusal`
    when not root. Returns at once inside."""
    if os.environ.get("VANTREL_IN_NS") == "1":
        return
    if os.geteuid() != 0:
        sys.exit(refusal)
    env = dict(os.environ, VANTREL_IN_NS="1")
    flags = ["--mount", "--net"] if mount else ["--net"]
    os.execvpe("unshare", ["unshare", *flags, python or sys.executable, *sys.argv], env)


def run(*command):
    """Runs a set-up command; its failure ends the test."""
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def lan_namespace_up(address="10.77.0.1/24", interface="vt0", peer="vt1"):
    """Loopback up and a veth pair holding a private address, so that the
    service's LAN rule finds an address and no traffic leaves the machine
    (lan_namespace_up of lan_namespace.sh)."""
    run("ip", "link", "set", "lo", "up")
    run("ip", "link", "add", interface, "type", "veth", "peer", "name", peer)
    run("ip", "addr", "add", address, "dev", interface)
    run("ip", "link", "set", interface, "up")
    run("ip", "link", "set", peer, "up")


class Checks:
    """Named checks, printed as they pass or fail and counted, so that a test
    goes on after a failure and names each one at the end (check of
    e2e_checks.sh). The marks and the detail's form are each script's own."""

    def __init__(self, ok="ok: ", failed="FAILED: ", detail=" ({})"):
        self.marks = (ok, failed, detail)
        self.passed = 0
        self.failures = []

    def exit(self, title):
        """Ends the test with "<title>: N failed", and a failure's status after any."""
        print(f"{title}: {len(self.failures)} failed")
        sys.exit(1 if self.failures else 0)

    def __call__(self, name, condition, detail=""):
        ok, failed, form = self.marks
        print((ok if condition else failed) + name + (form.format(detail) if detail and not condition else ""),
              flush=True)
        if condition:
            self.passed += 1
        else:
            self.failures.append(name)
        return condition


def poll(condition, seconds, interval=0.05, ignore=()):
    """The first true value of `condition()` within `seconds`, or None: a
    condition waited for, never sampled once. Exceptions of the `ignore`
    types count as "not yet"."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = condition()
        except ignore:
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


def wait_for(condition, what, seconds=DEADLINE):
    """Like poll, but a timeout is an error naming `what` (wait_for of
    e2e_checks.sh)."""
    value = poll(condition, seconds)
    if not value:
        raise AssertionError(f"timed out waiting for {what}")
    return value


def answers_ping(host="127.0.0.1"):
    """Whether GET /ping on `host` gets 200: a raw request, untouched by any
    proxy settings."""
    try:
        with socket.create_connection((host, PORT), timeout=1) as s:
            s.sendall(f"GET /ping HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


class Server:
    """The real vantrel-server on `folder`: its state under work/state, its
    output in a log file of its own under `work`, read back with log_text()."""

    def __init__(self, binary, folder, work, env=None):
        binary = os.path.realpath(binary)
        self.log_path = os.path.join(work, f"server-{time.monotonic_ns()}.out")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen([binary, "--folder", folder], stdout=log, stderr=subprocess.STDOUT,
                                            env=dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state"),
                                                     **(env or {})))

    def log_text(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_serving(self, seconds=DEADLINE, host="127.0.0.1"):
        """Until /ping answers on `host`; a server that ended meanwhile is an
        error with its log, not a wait to the deadline."""
        wait_for(lambda: self.process.poll() is not None or answers_ping(host), "the server", seconds)
        if self.process.poll() is not None:
            raise AssertionError("the server ended:\n" + self.log_text())

    def stop(self, seconds=30):
        """SIGTERM, and the end waited for up to `seconds`."""
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=seconds)


def multipart(item_id, kind, name, content):
    """The body of one part upload ("image" or "preview") as the phone sends
    it: (content type, body)."""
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


def upload(item_id, kind, name, content, between=None, timeout=None):
    """POST /upload of one part: (status, reply), status 0 when the server
    closed first. `between` runs before the last 64 bytes (the end of the
    file part and the closing boundary) are sent."""
    content_type, body = multipart(item_id, kind, name, content)
    cut = len(body) - 64
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
            s.sendall((f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
                       f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body[:cut])
            if between:
                between()
            s.sendall(body[cut:])
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
    except OSError:
        return 0, {}
    head, _, payload = reply.partition(b"\r\n\r\n")
    if not head:
        return 0, {}
    return int(head.split()[1]), json.loads(payload or b"{}")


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


def listing():
    """GET /data: the reply, or {} when none came (a disk away may cut it)."""
    try:
        with urllib.request.urlopen(f"{BASE}/data", timeout=DEADLINE) as reply:
            return json.load(reply)
    except (OSError, urllib.error.URLError):
        return {}


def listed_ids():
    """The ids GET /data lists; no listing is an error, never read as an
    empty one."""
    reply = listing()
    if "fileList" not in reply:
        raise AssertionError(f"no listing: {reply}")
    return [item["Id"] for item in reply["fileList"]]


def download(kind_dir, name):
    with urllib.request.urlopen(f"{BASE}/{kind_dir}/download/{name}") as reply:
        return reply.read()


def disk_image(work, name, mib, mkfs=EXT4):
    """An empty file system of `mib` MiB in work/<name>.img, made by the
    `mkfs` command (the image's path goes last): the image's path."""
    image = os.path.join(work, f"{name}.img")
    with open(image, "wb") as f:
        f.truncate(mib * 1024 * 1024)
    made = subprocess.run([*mkfs, image], capture_output=True, text=True)
    if made.returncode != 0:
        raise AssertionError(f"{' '.join(mkfs)} failed: {made.stdout}{made.stderr}")
    return image


def loop_device(image):
    """The image attached to a free loop device: the device's path."""
    return subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()


def mounted_disk(work, mib, mkfs=EXT4):
    """A disk image mounted (through a loop device) on work/backup: that folder."""
    image = disk_image(work, "disk", mib, mkfs)
    folder = os.path.join(work, "backup")
    os.mkdir(folder)
    run("mount", "-o", "loop", image, folder)
    return folder


@contextlib.contextmanager
def served_disk(binary, mib, check, mkfs=EXT4):
    """The server serving a new disk image of `mib` MiB, mounted in a
    temporary folder: yields (folder, server). On the way out the server
    stops, the disk is unmounted and the folder removed; the server's log
    is shown if a check failed."""
    with tempfile.TemporaryDirectory() as work:
        folder = mounted_disk(work, mib, mkfs)
        server = Server(binary, folder, work)
        try:
            server.wait_serving()
            yield folder, server
        finally:
            server.stop()
            subprocess.run(["umount", folder])
            if check.failures:
                print(server.log_text())
