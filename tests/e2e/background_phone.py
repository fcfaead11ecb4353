"""The phone of the background unit's test (background_unit.sh): uploads
items and checks that every acknowledged one is there, byte for byte.

  background_phone.py upload PREFIX COUNT ACKS   uploads COUNT items, each
      photo and preview, trying a part again while the service is away (for
      up to a minute a part); appends each item's id to ACKS once both parts
      are acknowledged.
  background_phone.py check ACKS FOLDER          every item in ACKS is listed,
      downloads as sent, and lies in FOLDER's month folder as sent.
"""

import hashlib
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.dont_write_bytecode = True  # the import below leaves no cache in the source tree
import e2e  # noqa: E402

MONTH = "2023-11"  # e2e.FILE_DATE's month


def content(item_id, kind, size):
    """Bytes of each part, the same every time for an id, different for each."""
    seed = f"{item_id}/{kind}".encode()
    blocks = []
    counter = 0
    while sum(map(len, blocks)) < size:
        blocks.append(hashlib.sha256(seed + counter.to_bytes(8, "big")).digest())
        counter += 1
    return b"".join(blocks)[:size]


def parts(item_id):
    return (("image", content(item_id, "image", 400_000)), ("preview", content(item_id, "preview", 20_000)))


def upload_until_acknowledged(item_id, kind, data):
    deadline = time.monotonic() + e2e.DEADLINE
    while True:
        status, reply = e2e.upload(item_id, kind, f"{item_id}.JPG", data, timeout=e2e.DEADLINE)
        if status == 200 and reply.get("code") == 1:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{item_id} {kind}: not acknowledged: {status} {reply}")
        time.sleep(0.2)


def upload(prefix, count, acks):
    for n in range(count):
        item_id = f"{prefix}{n:03}"
        for kind, data in parts(item_id):
            upload_until_acknowledged(item_id, kind, data)
        with open(acks, "a") as f:
            f.write(item_id + "\n")


def check(acks, folder):
    with open(acks) as f:
        acknowledged = f.read().split()
    listed = set(e2e.listed_ids())
    failures = []
    for item_id in acknowledged:
        (_, image), (_, preview) = parts(item_id)
        name = f"{item_id}.JPG"
        if item_id not in listed:
            failures.append(f"{item_id}: not listed")
        elif e2e.download("origin", name) != image or e2e.download("compressed", name) != preview:
            failures.append(f"{item_id}: downloads differ")
        else:
            with open(os.path.join(folder, "origin", MONTH, name), "rb") as f:
                if f.read() != image:
                    failures.append(f"{item_id}: the stored file differs")
    print(f"{len(acknowledged)} acknowledged items checked, {len(failures)} wrong")
    for failure in failures:
        print(failure)
    return not failures and acknowledged


if __name__ == "__main__":
    if sys.argv[1] == "upload":
        upload(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "check":
        sys.exit(0 if check(sys.argv[2], sys.argv[3]) else 1)
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
