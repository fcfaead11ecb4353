"""Drives the real vantrel window through WebKitWebDriver, as a person would:
picks the folder in the real file dialog, starts the service, reads the QR
code off the screen, uploads files and watches the rates, the transfers and
the library panel with its previews, starts a second
copy, tries to shrink the window, closes it. Screenshots of each state of the
page go to --shots. Run by desktop_window.sh (display, window manager, session
bus and network namespace already set up)."""

import argparse
import contextlib
import json
import os
import re
import socket
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

sys.dont_write_bytecode = True  # the imports below leave no cache in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
import xshot  # noqa: E402

LAN_IP = "10.77.0.1"
# Its marks line up with those of desktop_window.sh, which prints after it.
check = e2e.Checks(ok="ok      ", failed="FAILED  ", detail="  ({})")


def wait_for(what, timeout=20.0, interval=0.1):
    """Polls `what` until it returns something true; returns it, or None on
    timeout. An element not there yet raises, which counts as not yet."""
    return e2e.poll(what, timeout, interval, ignore=Exception)


def text_of(driver, selector):
    elements = driver.find_elements(By.CSS_SELECTOR, selector)
    return elements[0].text if elements else ""


def screenshot(driver, shots_dir, name):
    """Saves the page as it shows now to shots_dir/name, once it has painted
    two frames (a shot taken at once may show an older frame): the path."""
    driver.execute_script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    time.sleep(0.4)
    path = os.path.join(shots_dir, name)
    driver.save_screenshot(path)
    return path


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run(*command, timeout=20):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=False)


def visible_windows(name):
    # xdotool gives up with an X error when a window vanishes while it walks
    # the tree; such an answer says nothing, so ask again.
    for _ in range(10):
        result = run("xdotool", "search", "--onlyvisible", "--name", name)
        if "X Error" not in result.stderr:
            return result.stdout.split()
        time.sleep(0.2)
    return []


def window_geometry(window):
    out = run("xdotool", "getwindowgeometry", "--shell", window).stdout
    return {key: int(value) for key, value in re.findall(r"(\w+)=(\d+)", out)}


def port_5100_bindable():
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", 5100))
            return True
        except OSError:
            return False


def listener_pid():
    out = run("ss", "-Hltnp", "sport = :5100").stdout
    match = re.search(r"pid=(\d+)", out)
    return int(match.group(1)) if match else None


def make_slow_folder(folder, files):
    """A folder whose catalogue must be rebuilt from `files` stored pictures,
    so that the start takes long enough to be seen."""
    month = os.path.join(folder, "origin", "2023-11")
    os.makedirs(month)
    for i in range(files):
        with open(os.path.join(month, f"IMG_{i:06d}.JPG"), "wb") as f:
            f.write(b"\xff\xd8\xff")
    with open(os.path.join(folder, "uploads.db"), "wb") as f:
        f.write(b"this is not a catalogue " * 64)


def phone_upload(fields, path, filename, limit_rate=None):
    """One part upload as the phone sends it, in the background; the process
    (its output is the reply)."""
    command = ["curl", "-s"] + (["--limit-rate", limit_rate] if limit_rate else [])
    for key, value in {**fields, "fileDate": "1700000000"}.items():
        command += ["-F", f"{key}={value}"]
    command += ["-F", f"file=@{path};filename={filename}", f"http://{LAN_IP}:5100/upload"]
    return subprocess.Popen(command, stdout=subprocess.PIPE, text=True)


def glyph_width_ratio(driver, selector):
    """The rendered width of the element's text per character, in ems."""
    return driver.execute_script(
        """
        const element = document.querySelector(arguments[0]);
        const range = document.createRange();
        range.selectNodeContents(element);
        const width = range.getBoundingClientRect().width;
        const size = parseFloat(getComputedStyle(element).fontSize);
        return width / size / [...element.textContent.trim()].length;
        """,
        selector,
    )


def pick_folder_in_dialog(driver, folder, shots_dir, shot_name="2a-folder-dialog.png", until=None):
    """Clicks the folder button and types the path into GTK's own file dialog;
    true once `until` holds (by default: the page shows the folder chosen)."""
    until = until or (lambda: text_of(driver, ".folder-path") == folder)
    driver.find_element(By.CSS_SELECTOR, ".btn-folder").click()
    dialog = wait_for(lambda: visible_windows("选择备份文件夹"), timeout=15)
    if not check("the folder button opens the native folder dialog", dialog):
        return False
    window = dialog[0]
    # Real key presses (XTEST) to the focused dialog: events sent to a window
    # directly are marked as synthetic and GTK may ignore them.
    run("xdotool", "windowactivate", "--sync", window)
    time.sleep(0.5)
    run("xdotool", "key", "--clearmodifiers", "ctrl+l")
    time.sleep(0.5)
    run("xdotool", "type", "--clearmodifiers", "--delay", "30", folder)
    time.sleep(0.5)
    xshot.capture(os.path.join(shots_dir, shot_name))  # the whole screen: the dialog over the window
    # Return opens the typed folder in the dialog; the accept button (alt+O,
    # "_Open") then chooses the folder being shown.
    for keys in ("Return", "alt+o", "Return", "alt+o"):
        run("xdotool", "key", "--clearmodifiers", keys)
        if wait_for(until, timeout=2):
            return True
        if not visible_windows("选择备份文件夹"):
            break
    return bool(wait_for(until, timeout=5))


@contextlib.contextmanager
def automated_window(binary, work):
    """The program's window under WebKitWebDriver: yields the driver; on the
    way out the session ends (closing the window) and the driver stops."""
    port = free_port()
    webdriver_log = open(os.path.join(work, "webdriver.log"), "w")
    driver_process = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=webdriver_log,
                                      stderr=subprocess.STDOUT)
    RemoteConnection.set_timeout(60)  # a program that never allows automation would hang new-session
    driver = None
    try:
        wait_for(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True, timeout=10)
        options = Options()
        options.binary_location = binary
        options.add_argument("--automation")
        options.set_capability("browserName", "vantrel")
        driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        yield driver
    finally:
        if driver is not None:
            try:
                driver.quit()
            except Exception:  # noqa: BLE001 - the window is already closed
                pass
        driver_process.terminate()
        driver_process.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--catalogue-files", type=int, default=int(os.environ.get("VANTREL_E2E_FILES", "30000")))
    arguments = parser.parse_args()
    shots = arguments.shots

    def shot(name, where=shots):
        # Let the page paint what it shows now: a shot taken at once may show an older frame.
        driver.execute_script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        time.sleep(0.4)
        path = os.path.join(where, name)
        driver.save_screenshot(path)
        return path

    # Quotes and a backslash, which the QR payload must escape. (xdotool
    # cannot type CJK text into the dialog, so the name stays ASCII.)
    folder = os.path.join(arguments.work, 'backup "quoted" \\ slash')
    os.makedirs(folder)
    make_slow_folder(folder, arguments.catalogue_files)

    launched = time.monotonic()
    with automated_window(arguments.binary, arguments.work) as driver:
        check("the page loads in the window",
              wait_for(lambda: "等待启动" in text_of(driver, ".empty-state"), timeout=30),
              driver.page_source[:300])
        print(f"        window and page ready after {time.monotonic() - launched:.1f} s", flush=True)

        # ---- the window
        check("the document title is Vantrel", driver.title == "Vantrel", driver.title)
        inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
        check("the window opens at 1200 x 820", inner == [1200, 820], inner)
        windows = visible_windows("^Vantrel$")
        check("one window titled Vantrel", len(windows) == 1, windows)
        main_window = windows[0] if windows else None
        if main_window:
            geometry = window_geometry(main_window)
            screen = dict(zip(("WIDTH", "HEIGHT"), map(int, run("xdotool", "getdisplaygeometry").stdout.split())))
            centre_x = geometry["X"] + geometry["WIDTH"] / 2
            centre_y = geometry["Y"] + geometry["HEIGHT"] / 2
            check("the window is centred on the screen",
                  abs(centre_x - screen["WIDTH"] / 2) <= 30 and abs(centre_y - screen["HEIGHT"] / 2) <= 40,
                  f"{geometry} on {screen}")

        # ---- no folder
        path = shot("1-no-folder.png")
        check("no folder: the path box says none is chosen", text_of(driver, ".folder-path") == "尚未选择文件夹")
        check("no folder: the status says not started", text_of(driver, ".status-title") == "未启动")
        check("no folder: the start button is enabled",
              driver.find_element(By.CSS_SELECTOR, ".btn-start").is_enabled())
        ratio = glyph_width_ratio(driver, ".empty-title")
        check("the Chinese title is drawn with real CJK glyphs (1 em each)", ratio and 0.95 <= ratio <= 1.05, ratio)

        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        check("starting without a folder shows the error",
              wait_for(lambda: text_of(driver, ".error-box") == "未选择备份文件夹，不能启动备份服务！", timeout=5))
        shot("1b-no-folder-start-refused.png")

        # ---- folder chosen, stopped
        check("the folder is picked in the real file dialog", pick_folder_in_dialog(driver, folder, shots),
              text_of(driver, ".folder-path"))
        check("folder chosen: the error box is cleared", not driver.find_elements(By.CSS_SELECTOR, ".error-box"))
        check("folder chosen: the path is shown in blue",
              "set" in driver.find_element(By.CSS_SELECTOR, ".folder-path").get_attribute("class"))
        shot("2-folder-chosen.png")

        # ---- starting: the catalogue of many files is rebuilt on the worker, the window keeps painting
        driver.find_element(By.CSS_SELECTOR, ".btn-start").click()
        starting = wait_for(lambda: text_of(driver, ".btn-start") == "启动中…", timeout=5, interval=0.02)
        check("starting: the button says 启动中… and is disabled",
              starting and not driver.find_element(By.CSS_SELECTOR, ".btn-start").is_enabled())
        if starting:
            shot("3-starting.png")
            painted = driver.execute_script(
                "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))")
            still = text_of(driver, ".btn-start") == "启动中…"
            check("starting: the page keeps painting while the start runs", painted and still)

        # ---- running
        check("running: the status says the service runs",
              wait_for(lambda: text_of(driver, ".status-title") == "服务运行中", timeout=180), text_of(driver, ".btn-start"))
        check("running: the QR image is shown",
              wait_for(lambda: driver.execute_script(
                  "const i = document.querySelector('.qr-image'); return i && i.complete && i.naturalWidth > 0"),
                  timeout=10))
        check("running: the address is shown", text_of(driver, ".addr-text") == f"http://{LAN_IP}:5100",
              text_of(driver, ".addr-text"))
        check("running: the start button is green and disabled",
              text_of(driver, ".btn-start") == "服务运行中"
              and not driver.find_element(By.CSS_SELECTOR, ".btn-start").is_enabled())
        time.sleep(0.5)
        path = shot("4-running.png")
        decoded = run("zbarimg", "--quiet", "--raw", "-Sbinary", path).stdout
        expected = json.dumps({"IP": LAN_IP, "path": folder}, ensure_ascii=False, separators=(",", ":"))
        check("the QR code on screen decodes to the payload", decoded.strip("\n") == expected,
              f"{decoded!r} != {expected!r}")

        # ---- rates and transfers: a slowed upload by the phone shows as a progress bar under the
        # rate row, and moves the downward rate on the next poll
        check("running: the room left is shown", text_of(driver, ".disk-space").startswith("剩余空间"),
              text_of(driver, ".disk-space"))
        payload = os.path.join(arguments.work, "clip.mov")
        with open(payload, "wb") as f:
            f.write(os.urandom(24 * 1024 * 1024))
        wait_for(lambda: text_of(driver, ".speed-item.download .speed-value") == "0 KB/s", timeout=6)
        clip = phone_upload({"Id": "e2e1", "type": "1", "mediaType": "2", "originType": "2", "videoTime": "3"},
                            payload, "CLIP.MOV", limit_rate="2M")
        transfer_text = "const e = document.querySelector('.transfer-list'); return e ? e.textContent : ''"
        # The upload takes about 12 s: room for a poll on a busy machine.
        in_flight = wait_for(lambda: re.search(r"CLIP\.MOV.*MB / 24\.0 MB", driver.execute_script(transfer_text)),
                             timeout=20, interval=0.05)
        check("the upload in flight is shown with its name and progress", in_flight,
              driver.execute_script(transfer_text))
        moved = wait_for(lambda: re.fullmatch(r"[1-9][0-9.]* (KB|MB)/s|0\.[1-9] MB/s|[0-9.]+ MB/s",
                                              text_of(driver, ".speed-item.download .speed-value")),
                         timeout=20, interval=0.05)
        check("the downward rate moves on the next poll", moved,
              text_of(driver, ".speed-item.download .speed-value"))
        if moved and in_flight:
            shot("5-running-rates.png")
        reply = clip.communicate(timeout=60)[0]
        check("the upload is accepted", '"code":1' in reply, reply)
        check("a finished upload leaves the list",
              wait_for(lambda: not driver.find_elements(By.CSS_SELECTOR, ".transfer"), timeout=20))

        # ---- the library panel: items the phone completes appear with their previews, which
        # come through the window's scheme from "compressed" and from nowhere else
        icon = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "public", "icon.png")
        uploads = [
            ({"Id": "e2e1", "type": "2", "mediaType": "1", "originType": "2"}, "CLIP.PNG"),
            ({"Id": "e2e2", "type": "1", "mediaType": "1", "originType": "1"}, "PHOTO2.PNG"),
            ({"Id": "e2e2", "type": "2", "mediaType": "1", "originType": "1"}, "PHOTO2_small.PNG"),
        ]
        for fields, name in uploads:
            reply = phone_upload(fields, icon, name).communicate(timeout=60)[0]
            check(f"the part {name} is accepted", '"code":1' in reply, reply)
        listed = wait_for(lambda: "视频" in text_of(driver, ".library-panel")
                          and len(driver.find_elements(By.CSS_SELECTOR, ".library-panel img")) >= 2, timeout=6)
        check("the library panel shows the new items", listed, text_of(driver, ".library-panel"))
        figures = [e.text for e in driver.find_elements(By.CSS_SELECTOR, ".library-panel .library-figure-value")]
        # The rebuilt records had no previews, so the start's consistency check dropped them.
        check("the panel counts the new items: photos, videos, live photos", figures[:3] == ["1", "1", "0"], figures)
        check("the newest previews are drawn", wait_for(lambda: driver.execute_script(
            "const images = [...document.querySelectorAll('.library-panel img')];"
            "return images.length >= 2 && images.every(i => i.complete && i.naturalWidth > 0)"), timeout=6))
        outcomes = driver.execute_script(
            "const load = u => new Promise(r => { const i = new Image();"
            "  i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = u; });"
            "return Promise.all(['vantrel://preview/2023-11/PHOTO2_small.PNG',"
            "  'vantrel://preview/..%2Forigin%2F2023-11%2FPHOTO2.PNG',"
            "  'vantrel://preview/%2e%2e/origin/2023-11/PHOTO2.PNG',"
            "  'vantrel://preview/2023-11/..%2F..%2Forigin%2F2023-11%2FPHOTO2.PNG'].map(load))")
        check("a preview loads through the window's scheme", outcomes[:1] == ["loaded"], outcomes)
        check("a picture outside the previews folder is refused, however the path is spelled",
              outcomes[1:] == ["refused"] * 3, outcomes)
        shot("5b-library.png")

        # ---- an item sent again with other bytes: the earlier original is kept, and the
        # panel counts it (the preview, sent with the same bytes, keeps nothing)
        svg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "art", "icon.svg")
        for fields, name, path in [({"Id": "e2e2", "type": "2", "mediaType": "1", "originType": "1"},
                                    "PHOTO2_small.PNG", icon),
                                   ({"Id": "e2e2", "type": "1", "mediaType": "1", "originType": "1"},
                                    "PHOTO2.PNG", svg)]:
            reply = phone_upload(fields, path, name).communicate(timeout=60)[0]
            check(f"the part {name} sent again is accepted", '"code":1' in reply, reply)
        kept = wait_for(lambda: text_of(driver, ".library-replaced .library-replaced-count") == "1", timeout=6)
        check("the panel counts the one replaced original kept", kept, text_of(driver, ".library-replaced"))
        check("the panel offers to show the kept originals in their folder",
              text_of(driver, ".library-replaced-reveal") == "在文件夹中显示", text_of(driver, ".library-replaced"))
        shot("5c-replaced-kept.png")

        # ---- another folder chosen while the service runs: it serves that folder, and the
        # QR code, read off the screen, follows it
        second_folder = os.path.join(arguments.work, "second backup")
        os.makedirs(second_folder)
        asked = pick_folder_in_dialog(driver, second_folder, arguments.work, "folder-dialog-running.png",
                                      until=lambda: second_folder in text_of(driver, ".folder-confirm"))
        check("a folder chosen while the service runs is asked about first",
              asked and text_of(driver, ".folder-path") == folder, text_of(driver, ".folder-confirm"))
        shot("folder-confirm.png", arguments.work)
        driver.find_element(By.CSS_SELECTOR, ".btn-confirm-folder").click()
        check("after the yes the service serves the other folder",
              wait_for(lambda: text_of(driver, ".folder-path") == second_folder, timeout=30),
              text_of(driver, ".folder-path"))
        expected = json.dumps({"IP": LAN_IP, "path": second_folder}, ensure_ascii=False, separators=(",", ":"))
        decoded = [""]

        def code_names_second_folder():
            path = shot("folder-changed.png", arguments.work)
            decoded[0] = run("zbarimg", "--quiet", "--raw", "-Sbinary", path).stdout.strip("\n")
            return decoded[0] == expected

        check("the QR code follows the folder now served", wait_for(code_names_second_folder, timeout=20),
              f"{decoded[0]!r} != {expected!r}")

        # ---- a second copy hands over and exits 0; still one window
        second = run(arguments.binary, timeout=60)
        check("a second launch exits with status 0", second.returncode == 0, second.stderr[-500:])
        time.sleep(1)
        check("still one window after the second launch", len(visible_windows("^Vantrel$")) == 1,
              visible_windows("^Vantrel$"))
        check("still one page after the second launch", len(driver.window_handles) == 1)

        # ---- the window cannot be shrunk below 800 x 600
        if main_window:
            run("xdotool", "windowsize", "--sync", main_window, "400", "300", timeout=5)
            time.sleep(1)
            inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
            check("the window cannot be made smaller than 800 x 600", inner[0] >= 800 and inner[1] >= 600, inner)
            check("the start button can be brought into view at the minimum size", driver.execute_script(
                "const b = document.querySelector('.btn-start'); b.scrollIntoView({block: 'nearest'});"
                "const r = b.getBoundingClientRect();"
                "return r.top >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth"))
            shot("6-minimum-size.png")

        # ---- closing the window ends the service and frees port 5100
        pid = listener_pid()
        check("the service listens on port 5100", pid is not None)
        if main_window:
            run("xdotool", "windowactivate", "--sync", main_window)
            run("xdotool", "key", "--clearmodifiers", "alt+F4")
        closed_at = time.monotonic()
        gone = wait_for(lambda: pid is not None and not os.path.exists(f"/proc/{pid}"), timeout=15)
        check("closing the window ends the process within seconds", gone,
              f"still running after {time.monotonic() - closed_at:.1f} s")
        check("closing the window frees port 5100", wait_for(port_5100_bindable, timeout=5))
        log = open(os.path.join(arguments.work, "state", "app.vantrel.backup", "vantrel.log"), encoding="utf-8").read()
        check("the log file holds the start and the page's own line",
              f"备份服务启动成功: folder={folder}, ip={LAN_IP}:5100" in log and "[vantrel_lib::page]" in log)

    print(f"{len(check.failures)} failed" if check.failures else "all checks passed", flush=True)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
