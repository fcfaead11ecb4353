#!/usr/bin/env python3
"""A lost catalogue keeps the phone's Ids on real disks: the catalogue tests'
table of damage kinds (garbage page, truncated, garbage header, zero length,
deleted) with and without notes and snapshots, run on an ext4 loop disk,
which keeps the notes on the files, and on an exFAT loop disk (the kernel's
driver, or exfat-fuse where it has none), which keeps none, so that there
only the snapshot gives the Ids back, for the items older than it.

Needs root (unshare, mount, losetup). Usage: recovered_ids_disks.py CATALOGUE_TESTS"""

import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # the imports below leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

FILTER = "Cases/DamagedCatalogue.*:RecoveredIds.*"


def mount_exfat(device, place):
    """The kernel's exFAT where it has one, exfat-fuse otherwise."""
    if subprocess.run(["mount", "-t", "exfat", device, place], stderr=subprocess.DEVNULL).returncode == 0:
        return "exfat (kernel)"
    subprocess.run(["mount.exfat-fuse", device, place], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return "exfat (fuse)"


def mount_ext4(device, place):
    subprocess.run(["mount", device, place], check=True)
    return "ext4"


DISKS = [
    ("ext4", e2e.EXT4, mount_ext4, "1"),
    ("exfat", ("mkfs.exfat",), mount_exfat, "0"),
]


def run_on(tests, work, name, mkfs, mount, keeps_notes):
    device = e2e.loop_device(e2e.disk_image(work, name, 128, mkfs))
    place = os.path.join(work, name)
    os.mkdir(place)
    try:
        kind = mount(device, place)
        try:
            env = dict(os.environ, VANTREL_TEST_DISK_DIR=place, VANTREL_TEST_DISK_XATTRS=keeps_notes)
            done = subprocess.run([tests, f"--gtest_filter={FILTER}", "--gtest_brief=1"], env=env)
            return kind, done.returncode == 0
        finally:
            subprocess.run(["umount", place], check=True)
    finally:
        subprocess.run(["losetup", "-d", device])


def main():
    e2e.enter_namespaces(77, mount=True)
    # Nothing mounted here reaches the host's namespace.
    e2e.run("mount", "--make-rprivate", "/")
    tests = os.path.abspath(sys.argv[1])
    check = e2e.Checks()
    with tempfile.TemporaryDirectory() as work:
        for name, mkfs, mount, keeps_notes in DISKS:
            kind, passed = run_on(tests, work, name, mkfs, mount, keeps_notes)
            check(f"the damage table on {kind}", passed)
    check.exit("recovered Ids on loop disks")


if __name__ == "__main__":
    main()
