#!/usr/bin/env python3
"""A bit flipped on the backup disk, found and healed as a person meets it:
the service (window_commands plays the window's page) serves a folder on a
loop-mounted ext4 image in private mount and network namespaces; the phone
backs up two photos; one byte of a stored picture is changed in the disk
image beneath the file system, at the file's extent (filefrag), with its
pages still in the cache and its times unchanged. The service's own
verification reads it back from the disk and finds it; the damaged bytes are
copied to ".damaged", the item stays listed and downloadable; the person
chooses "让手机重新发送"; the phone's next session finds the item missing
and sends it; the item is whole again, and the damaged copy is kept. Needs
root (unshare, mount)."""

import json
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

# The service's first look at the disk comes a minute after its start.
VERIFY_DEADLINE = 240


class Window:
    """window_commands: one command a line in, one reply a line out."""

    def __init__(self, binary, work):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, XDG_STATE_HOME=os.path.join(work, "state")))

    def call(self, name, arguments=None):
        line = name if arguments is None else f"{name} {json.dumps(arguments)}"
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().rstrip("\n")
        kind, _, value = reply.partition(" ")
        if kind != "ok":
            raise AssertionError(f"{name}: {reply}")
        return json.loads(value)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def physical_offset(path):
    """The byte offset on the disk of the file's first block (filefrag -v, in
    512-byte units, which every block size is a multiple of)."""
    out = subprocess.run(["filefrag", "-v", "-b512", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.replace(":", " ").replace("..", " ").split()
        if fields and fields[0] == "0" and len(fields) >= 5:
            return int(fields[3]) * 512
    raise AssertionError("no extent: " + out)


def flip_beneath(image, path, at):
    """Changes one byte of `path` in the disk image itself, not through the
    file system: the file's pages and times stay as they were."""
    offset = physical_offset(path) + at
    with open(image, "r+b") as disk:
        disk.seek(offset)
        byte = disk.read(1)
        disk.seek(offset)
        disk.write(bytes([byte[0] ^ 0x01]))
        disk.flush()
        os.fsync(disk.fileno())


def back_up(item_id, image_bytes):
    preview = f"preview of {item_id}".encode()
    name = f"{item_id}.JPG"
    return (e2e.upload(item_id, "preview", name, preview)[1].get("code") == 1
            and e2e.upload(item_id, "image", name, image_bytes)[1].get("code") == 1)


def damaged_items(window):
    return window.call("get_damaged_items")["items"]


def main():
    e2e.enter_namespaces("the damage test needs root for unshare and mount", mount=True)
    e2e.lan_namespace_up()
    check = e2e.Checks()
    rotten_bytes = os.urandom(300 * 1024)
    whole_bytes = os.urandom(200 * 1024)

    with tempfile.TemporaryDirectory() as work:
        image = e2e.disk_image(work, "disk", 64)
        folder = os.path.join(work, "backup")
        os.mkdir(folder)
        e2e.run("mount", "-o", "loop", image, folder)
        window = Window(os.path.realpath(sys.argv[1]), work)
        try:
            window.call("set_folder", {"path": folder})
            window.call("start_service")
            e2e.wait_for(e2e.answers_ping, "the service")
            check("the phone backs up two photos", back_up("ROTTEN", rotten_bytes) and back_up("WHOLE", whole_bytes))
            stored = os.path.join(folder, "origin", "2023-11", "ROTTEN.JPG")
            times = os.stat(stored)
            flip_beneath(image, stored, 1234)
            check("the stored file still reads whole from the cache, its times unchanged",
                  open(stored, "rb").read() == rotten_bytes and os.stat(stored).st_mtime_ns == times.st_mtime_ns)

            found = e2e.poll(lambda: [i for i in damaged_items(window) if i["id"] == "ROTTEN"], VERIFY_DEADLINE,
                             interval=1)
            check("the service's verification finds the flipped byte", bool(found) and found[0]["state"] == "damaged",
                  json.dumps(found, ensure_ascii=False))
            check("no other item is called damaged", [i["id"] for i in damaged_items(window)] == ["ROTTEN"])
            copy = os.path.join(folder, ".damaged", "origin", "2023-11", "ROTTEN.JPG")
            expected = bytearray(rotten_bytes)
            expected[1234] ^= 0x01
            check("the damaged bytes are kept in .damaged", os.path.exists(copy)
                  and open(copy, "rb").read() == bytes(expected))
            check("until the person chooses, the item stays listed and downloadable",
                  "ROTTEN" in e2e.listed_ids() and len(e2e.download("origin", "ROTTEN.JPG")) == len(rotten_bytes))

            window.call("resend_damaged_item", {"id": "ROTTEN"})
            check("once chosen, the phone no longer finds the item", "ROTTEN" not in e2e.listed_ids())
            # The phone's next session sends what the computer does not list.
            missing = [i for i in ("ROTTEN", "WHOLE") if i not in e2e.listed_ids()]
            check("the phone's next session sends only that item", missing == ["ROTTEN"])
            check("the phone sends it again", back_up("ROTTEN", rotten_bytes))
            check("the item is whole again", sorted(e2e.listed_ids()) == ["ROTTEN", "WHOLE"]
                  and e2e.download("origin", "ROTTEN.JPG") == rotten_bytes
                  and e2e.download("origin", "WHOLE.JPG") == whole_bytes)
            states = {i["id"]: i["state"] for i in damaged_items(window)}
            check("the window shows it whole", states == {"ROTTEN": "whole"}, json.dumps(states))
            check("the damaged copy is kept", open(copy, "rb").read() == bytes(expected))
        finally:
            window.close()
            subprocess.run(["umount", folder])

    check.exit("damage healed")


if __name__ == "__main__":
    main()
