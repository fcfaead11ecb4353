#!/usr/bin/env python3
"""A full disk while an item completes: the real vantrel-server keeps its
backup folder on a small ext4 image, loop-mounted in a private mount and
network namespace. While the last part of an item is on its way, the file
system's inodes are used up from outside, so the item's month folder cannot
be made. The upload must not be acknowledged; once room is made, the same
part sent again stores the item. An upload whose declared length cannot fit
in the room left is refused from its head alone, before any of its body is
sent. Needs root (unshare, mount)."""

import os
import subprocess
import sys

sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402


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
    e2e.enter_namespaces("the full-disk test needs root for unshare and mount", mount=True)
    e2e.lan_namespace_up()
    check = e2e.Checks()

    with e2e.served_disk(sys.argv[1], 32, check, mkfs=(*e2e.EXT4, "-N", "64")) as (folder, server):
        image, preview = b"full-size photo " * 1000, b"preview " * 100

        status, reply = e2e.upload("full", "image", "IMG_0001.JPG", image)
        check("the first part is staged", status == 200 and reply.get("code") == 1)

        filler = []

        def fill_while_uploading():
            e2e.wait_for(lambda: any(n.startswith(".upload_tmp_") for n in os.listdir(folder)),
                         "the temporary file")
            filler.append(use_up_inodes(folder))

        status, reply = e2e.upload("full", "preview", "IMG_0001.JPG", preview, fill_while_uploading)
        check("the part that completes the item on a full disk is not acknowledged",
              status == 500 and reply.get("code") != 1)
        check("the item is not listed", "full" not in e2e.listed_ids())
        check("the log says why", "No space left on device" in server.log_text())

        subprocess.run(["rm", "-rf", filler[0]], check=True)
        status, reply = e2e.upload("full", "preview", "IMG_0001.JPG", preview)
        check("sent again with room made, the part is acknowledged", status == 200 and reply.get("code") == 1)
        check("the item is listed", "full" in e2e.listed_ids())
        check("both files come back", e2e.download("origin", "IMG_0001.JPG") == image
              and e2e.download("compressed", "IMG_0001.JPG") == preview)

        check("the server printed the library's figures at start", "library: empty" in server.log_text())
        e2e.wait_for(lambda: "backed up 1 item (latest full); library: 1 item (1 photo" in server.log_text(),
                     "the summary of the commit")

        # 40 MiB cannot fit on a 32 MiB disk: refused with the reply of a
        # failed write, from the head alone, and the connection closed.
        too_big = 40 * 1024 * 1024
        status, reply, closed = e2e.send_head_only("multipart/form-data; boundary=x", too_big)
        check("an upload too large for the room left gets the failed write's reply",
              status == 500 and reply == {"code": 1006, "error": "Database update failed"})
        check("the connection is closed after that reply, with no body sent", closed)
        check("the log says how much room was needed and how much is free",
              f"上传被拒：磁盘空间不足，需要 {too_big} 字节，可用 " in server.log_text())
        check("nothing stored changed", e2e.listed_ids() == ["full"]
              and not any(n.startswith(".upload_tmp_") for n in os.listdir(folder)))

    check.exit("full disk")


if __name__ == "__main__":
    main()
