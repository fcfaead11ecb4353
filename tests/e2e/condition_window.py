"""Drives the real vantrel window through WebKitWebDriver while its backup
disk comes and goes, and checks that the status card, the big button and the
QR panel say what happens: paused when the disk is pulled or another disk
takes its place, restore only on a read-only disk, failed when it is
full or when another program holds the port or another service the folder;
running again once the disk is back. A disk that is read-only when the service starts serves restores only. Each
state is checked by its words and by its colour on a screenshot. Run by condition_window.sh (display, window
manager, session bus, network and mount namespaces set up)."""

import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import zlib

from selenium.webdriver.common.by import By

sys.dont_write_bytecode = True  # the imports below leave no cache in the source tree
from desktop_window import (automated_window, check, pick_folder_in_dialog, run, screenshot, text_of,  # noqa: E402
                            wait_for)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402

# The condition colours of the page (styles.css), as (r, g, b).
PAUSED = (0x8A, 0x53, 0x00)
RESTORE = (0x00, 0x62, 0xC4)
FAILED = (0xC4, 0x1E, 0x16)
OK = (0x1D, 0x7A, 0x3A)


def png_pixels(path):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, as a
    WebDriver screenshot is."""
    with open(path, "rb") as f:
        data = f.read()
    position, idat, width, height, channels = 8, b"", 0, 0, 0
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour in (2, 6), f"PNG depth {depth}, colour type {colour}"
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def colour_in(path, rect, colour, tolerance=40):
    """How many pixels of `rect` ({x, y, width, height}) on the screenshot are
    within `tolerance` of `colour`: text drawn in that colour."""
    _, _, rows = png_pixels(path)
    count = 0
    for y in range(int(rect["y"]), int(rect["y"] + rect["height"])):
        for x in range(int(rect["x"]), int(rect["x"] + rect["width"])):
            if sum(abs(a - b) for a, b in zip(rows[y][x], colour)) <= tolerance:
                count += 1
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--shots", required=True)
    arguments = parser.parse_args()
    work = arguments.work

    def shows(title, seconds=20):
        return wait_for(lambda: text_of(driver, ".status-title") == title, timeout=seconds)

    def state_shown(name, title, next_step, colour, button):
        """The status card, the QR panel and the button in one condition, and
        its colour on the screenshot `name`."""
        reached = shows(title)
        check(f"{name}: the status card says \"{title}\"", reached, text_of(driver, ".status-title"))
        if next_step:
            check(f"{name}: with the next step", wait_for(
                lambda: next_step in text_of(driver, ".status-next") + text_of(driver, ".status-subtitle"),
                timeout=5), text_of(driver, ".status-card"))
        check(f"{name}: the button says \"{button}\"", text_of(driver, ".btn-start") == button,
              text_of(driver, ".btn-start"))
        path = screenshot(driver, arguments.shots, name)
        title_rect = driver.find_element(By.CSS_SELECTOR, ".status-title").rect
        check(f"{name}: the title is drawn in its colour", colour_in(path, title_rect, colour) > 20)
        return path

    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    backup_image = e2e.disk_image(work, "backup", 64)
    other_image = e2e.disk_image(work, "other", 64)
    backup_loop = e2e.loop_device(backup_image)
    other_loop = e2e.loop_device(other_image)
    run("mount", backup_loop, disk)
    folder = os.path.join(disk, "photos")
    os.mkdir(folder)

    with automated_window(arguments.binary, work) as driver:
        check("the page loads", wait_for(lambda: "等待启动" in text_of(driver, ".empty-state"), timeout=30))
        check("the folder on the disk is chosen in the dialog", pick_folder_in_dialog(driver, folder, work, "dialog.png"))
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        running = state_shown("condition-1-running.png", "服务运行中", "", OK, "服务运行中")
        check("running: no condition beside the QR code", not driver.find_elements(By.CSS_SELECTOR, ".qr-condition"))
        title_rect = driver.find_element(By.CSS_SELECTOR, ".status-title").rect
        check("running: no paused colour in the title", colour_in(running, title_rect, PAUSED) == 0)

        # ---- a phone backs up: its session is shown while it runs
        stored = [e2e.upload("p1", kind, "IMG_0001.JPG", content)[0] for kind, content in
                  (("preview", b"preview " * 10), ("image", b"full size " * 1000))]
        check("a phone's photo is stored", stored == [200, 200], stored)
        check("its session is shown, with the item", wait_for(
            lambda: "设备 127.0.0.1" in text_of(driver, ".session-current")
            and "1 项" in text_of(driver, ".session-current"), timeout=10), text_of(driver, ".sessions-panel"))

        # ---- the disk pulled (a lazy unmount: the cable out while files are open)
        run("umount", "-l", disk)
        refused, reply = e2e.upload("p2", "preview", "IMG_0002.JPG", b"preview " * 10)
        check("the phone's next part gets its usual refusal", refused == 500 and reply.get("code") == 1006, reply)
        # Refused before its body was read: the reason is the folder's, the name unknown.
        check("the session lists the refused upload with the real reason", wait_for(
            lambda: text_of(driver, ".session-failures") == "一次上传：备份文件夹不能写入", timeout=10),
            text_of(driver, ".sessions-panel"))
        state_shown("condition-2-paused-disk-gone.png", "已暂停：备份磁盘已断开", "接回备份磁盘后自动继续", PAUSED, "已暂停")
        check("disk gone: the QR code stays, with the state beside it",
              driver.find_elements(By.CSS_SELECTOR, ".qr-image")
              and text_of(driver, ".qr-condition-title") == "已暂停：备份磁盘已断开"
              and text_of(driver, ".qr-condition-next") == "接回备份磁盘后自动继续",
              text_of(driver, ".qr-condition"))
        check("disk gone: /ping still answers as before", e2e.answers_ping())

        # ---- the same disk back
        run("mount", backup_loop, disk)
        check("the disk back: running again", shows("服务运行中", 30), text_of(driver, ".status-title"))

        # ---- another disk in its place, holding another backup of the same name
        run("umount", "-l", disk)
        run("mount", other_loop, disk)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, ".vantrel-id"), "w") as id_file:
            id_file.write("ffeeddccbbaa99887766554433221100\n")
        state_shown("condition-3-paused-not-backup-disk.png", "已暂停：这不是原来的备份磁盘",
                    "接回原来的备份磁盘后自动继续", PAUSED, "已暂停")
        run("umount", "-l", disk)
        run("mount", backup_loop, disk)
        check("the backup disk back: running again", shows("服务运行中", 30), text_of(driver, ".status-title"))

        # ---- read-only: a disk that comes read-only (a file system with
        # errors); a running service's open files keep an ext4 remount off
        driver.find_element(By.CSS_SELECTOR, ".btn-stop").click()
        check("stopped for the remount", shows("未启动"), text_of(driver, ".status-title"))
        run("mount", "-o", "remount,ro", disk)
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        state_shown("condition-4-restore-only.png", "仅可恢复：备份磁盘只读", "磁盘可写后才能继续备份", RESTORE, "仅可恢复")
        driver.find_element(By.CSS_SELECTOR, ".btn-stop").click()
        shows("未启动")
        run("mount", "-o", "remount,rw", disk)
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        check("writable again: running again", shows("服务运行中", 30), text_of(driver, ".status-title"))

        # ---- full: what is left is less than the room kept for the catalogue
        filler = os.path.join(disk, "filler")
        free = shutil.disk_usage(disk).free
        run("fallocate", "-l", str(max(free - 512 * 1024, 1)), filler)
        state_shown("condition-5-failed-no-room.png", "备份失败：备份磁盘已满", "清理备份磁盘", FAILED, "备份失败")
        os.remove(filler)
        check("room again: running again", shows("服务运行中", 30), text_of(driver, ".status-title"))

        # ---- stopped, then the port held by another program
        driver.find_element(By.CSS_SELECTOR, ".btn-stop").click()
        check("stopped", shows("未启动"), text_of(driver, ".status-title"))
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("0.0.0.0", 5100))
        holder.listen(1)
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        state_shown("condition-6-failed-port-held.png", "启动失败：端口已被占用", "关闭占用端口的程序", FAILED, "重新启动")
        holder.close()

        # ---- the folder served by another service: from a network namespace of
        # its own (its port is not this one's) and off this session's bus (the
        # window would attach to it there)
        other_log = os.path.join(work, "other-server.log")
        with open(other_log, "w") as log:
            lan = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "lan_namespace.sh")
            other = subprocess.Popen(["unshare", "--net", "bash", "-c",
                                      'source "$1"; lan_namespace_up 10.78.0.1/24; shift; exec "$@"', "_", lan,
                                      arguments.server, "--folder", folder], stdout=log,
                                     stderr=subprocess.STDOUT,
                                     env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
        try:
            check("another service serves the folder",
                  e2e.poll(lambda: "status: " in open(other_log, encoding="utf-8").read(), 60),
                  open(other_log, encoding="utf-8").read()[-500:])
            driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
            state_shown("condition-7-failed-folder-held.png", "启动失败：备份文件夹正被使用",
                        "先停止正在使用这个文件夹的另一个备份服务", FAILED, "重新启动")
        finally:
            other.terminate()
            other.wait(timeout=30)
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        check("the folder free again: a start serves it", shows("服务运行中", 30), text_of(driver, ".status-title"))
        driver.find_element(By.CSS_SELECTOR, ".btn-stop").click()
        shows("未启动")

    run("umount", disk)
    for loop in (backup_loop, other_loop):
        run("losetup", "-d", loop)
    print(f"{len(check.failures)} failed" if check.failures else "all checks passed", flush=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
