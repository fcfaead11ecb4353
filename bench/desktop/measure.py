"""Measures the desktop program beside the headless server (run by
bench/desktop/run.sh, which sets up the namespace, display and session bus)."""

import argparse
import gzip
import os
import re
import socket
import statistics
import subprocess
import threading
import time

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.remote.remote_connection import RemoteConnection
from selenium.webdriver.webkitgtk.options import Options

LAN_IP = "10.77.0.1"
UPLOAD_BYTES = 2 * 1024 ** 3
CATALOGUE_ITEMS = 100_000


def wait_for(what, timeout=30.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = what()
        except Exception:  # noqa: BLE001 - not there yet
            value = None
        if value:
            return value
        time.sleep(interval)
    return None


def process_tree(root):
    """root and all its descendants (the WebKit web and network processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(children.get(pid, []))
    return found


def memory_kib(pids, field):
    """Sum of a field (VmRSS from status, Pss from smaps_rollup) over pids."""
    total = 0
    for pid in pids:
        path = f"/proc/{pid}/smaps_rollup" if field == "Pss" else f"/proc/{pid}/status"
        try:
            with open(path) as f:
                match = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)
            total += int(match.group(1)) if match else 0
        except OSError:
            continue
    return total


def listener_pid():
    out = subprocess.run(["ss", "-Hltnp", "sport = :5100"], capture_output=True, text=True).stdout
    match = re.search(r"pid=(\d+)", out)
    return int(match.group(1)) if match else None


def upload_with_peak(root_pid, payload):
    """Uploads the payload and samples memory meanwhile; (seconds, peak RSS of root, peak PSS of tree)."""
    peaks = {"rss": 0, "pss": 0}
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            tree = process_tree(root_pid)
            peaks["rss"] = max(peaks["rss"], memory_kib([root_pid], "VmRSS"))
            peaks["pss"] = max(peaks["pss"], memory_kib(tree, "Pss"))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    reply = subprocess.run(
        ["curl", "-s", "-F", "Id=bench-big", "-F", "type=1", "-F", "mediaType=2", "-F", "originType=2",
         "-F", "fileDate=1700000000", "-F", "videoTime=3", "-F", f"file=@{payload};filename=BIG.MOV",
         f"http://{LAN_IP}:5100/upload"], capture_output=True, text=True).stdout
    seconds = time.monotonic() - started
    stop.set()
    sampler.join()
    if '"code":1' not in reply:
        raise RuntimeError(f"upload refused: {reply}")
    return seconds, peaks["rss"], peaks["pss"]


def make_catalogue_folder(folder, items):
    """A folder whose catalogue must be rebuilt from `items` stored pictures."""
    month = os.path.join(folder, "origin", "2023-11")
    os.makedirs(month)
    for i in range(items):
        with open(os.path.join(month, f"IMG_{i:06d}.JPG"), "wb") as f:
            f.write(b"\xff")
    with open(os.path.join(folder, "uploads.db"), "wb") as f:
        f.write(b"this is not a catalogue " * 64)


def new_session(port, binary):
    options = Options()
    options.binary_location = binary
    options.add_argument("--automation")
    options.set_capability("browserName", "vantrel")
    return webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)


def close_window(driver):
    pid = listener_pid()
    try:
        driver.quit()
    except Exception:  # noqa: BLE001 - already closed
        pass
    if pid:
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=20)


STALL_SCRIPT = """
const done = arguments[arguments.length - 1];
const bridge = window.vantrel;
const ping = async () => { const t = performance.now(); await bridge.invoke('bench.ping').catch(() => {}); return performance.now() - t; };
(async () => {
  const idle = [];
  const idleEnd = performance.now() + 2000;
  while (performance.now() < idleEnd) { idle.push(await ping()); await new Promise(r => setTimeout(r, 5)); }
  await bridge.invoke('set_folder', { path: arguments[0] });
  let finished = false, outcome = null;
  const started = performance.now();
  bridge.invoke('start_service').then(r => { outcome = r; }, e => { outcome = 'error: ' + e; }).finally(() => { finished = true; });
  const during = [];
  while (!finished) { during.push(await ping()); await new Promise(r => setTimeout(r, 5)); }
  done({ idle, during, seconds: (performance.now() - started) / 1000, outcome });
})();
"""


def measure_window(port, binary, folder, payload):
    """Stall during a start on `folder`, then idle memory and memory during an upload."""
    results = {}
    driver = new_session(port, binary)
    wait_for(lambda: driver.execute_script("return !!window.vantrel"), timeout=60)
    driver.set_script_timeout(600)
    stall = driver.execute_async_script(STALL_SCRIPT.replace("arguments[0]", repr(folder)))
    results["stall"] = stall
    print(f"{binary}: start {stall['seconds']:.1f} s, {len(stall['during'])} pings, longest "
          f"{max(stall['during']):.1f} ms; outcome {stall['outcome']}", flush=True)
    time.sleep(3)
    app_pid = listener_pid()
    results["idle"] = (memory_kib([app_pid], "VmRSS"), memory_kib(process_tree(app_pid), "Pss"))
    results["upload"] = upload_with_peak(app_pid, payload)
    close_window(driver)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--before-build", help="the build of the earlier commit, measured in the same run")
    parser.add_argument("--before-label", default="before")
    parser.add_argument("--ui-dist", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()
    vantrel = os.path.join(arguments.build, "apps", "vantrel")
    server = os.path.join(arguments.build, "apps", "vantrel-server")
    variants = [("now", vantrel)]
    if arguments.before_build:
        variants.insert(0, ("before", os.path.join(arguments.before_build, "apps", "vantrel")))
    RemoteConnection.set_timeout(300)

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    driver_process = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
    wait_for(lambda: socket.create_connection(("127.0.0.1", port), timeout=1).close() or True, timeout=10)
    results = {name: {} for name, _ in variants}
    try:
        # ---- launch to first painted page, the variants taking turns
        launches = {name: [] for name, _ in variants}
        paints = {name: [] for name, _ in variants}
        for _ in range(5):
            for name, binary in variants:
                started = time.monotonic()
                driver = new_session(port, binary)
                wait_for(lambda: "等待启动" in driver.find_element(By.CSS_SELECTOR, ".empty-title").text, timeout=60)
                launches[name].append(time.monotonic() - started)
                paint = driver.execute_script(
                    "const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
                    "return p ? p.startTime : null")
                if paint is not None:
                    paints[name].append(paint)
                close_window(driver)
        for name, _ in variants:
            results[name]["launch"] = statistics.median(launches[name])
            results[name]["paint"] = statistics.median(paints[name]) if paints[name] else None
            print(f"{name}: launch to painted page: {launches[name]}", flush=True)

        # ---- per variant: the main-loop stall while a start rebuilds 100,000
        # items (each on a folder of its own), then memory idle and during a
        # 2 GiB upload
        payload = os.path.join(arguments.work, "big.mov")
        with open(payload, "wb") as f:
            block = os.urandom(16 * 1024 * 1024)
            for _ in range(UPLOAD_BYTES // len(block)):
                f.write(block)
        for name, binary in variants:
            folder = os.path.join(arguments.work, f"library-{name}")
            make_catalogue_folder(folder, CATALOGUE_ITEMS)
            results[name].update(measure_window(port, binary, folder, payload))

        # ---- the headless server on the last folder
        headless = subprocess.Popen([server, "--folder", folder], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        wait_for(listener_pid, timeout=120)
        time.sleep(3)
        server_results = {"idle": (memory_kib([headless.pid], "VmRSS"), memory_kib([headless.pid], "Pss"))}
        server_results["upload"] = upload_with_peak(headless.pid, payload)
        headless.terminate()
        headless.wait(timeout=30)
        os.remove(payload)
    finally:
        driver_process.terminate()
        driver_process.wait(timeout=10)

    # ---- the bundle
    raw = compressed = 0
    for directory, _, files in os.walk(arguments.ui_dist):
        for name in files:
            data = open(os.path.join(directory, name), "rb").read()
            raw += len(data)
            compressed += len(gzip.compress(data, 9))
    resource_object = os.path.join(arguments.build, "src/shell/gtk/CMakeFiles/vantrel_shell_gtk.dir/ui_resources.c.o")
    size_out = subprocess.run(["size", "-A", resource_object], capture_output=True, text=True).stdout
    embedded = sum(int(m) for m in re.findall(r"^\.(?:rodata|data|gresource)\S*\s+(\d+)", size_out, re.M))
    binary_size = os.path.getsize(vantrel)
    cache = open(os.path.join(arguments.build, "CMakeCache.txt")).read()
    build_type = re.search(r"^CMAKE_BUILD_TYPE:\w+=(\w*)", cache, re.M).group(1)
    if re.search(r"^VANTREL_SANITIZE:BOOL=ON", cache, re.M):
        build_type += " with sanitizers"
    write_results(arguments.out, results, server_results, arguments.before_label, raw, compressed, embedded,
                  binary_size, build_type)


def write_results(path, results, server, before_label, raw, compressed, embedded, binary_size, build_type):
    mib = lambda kib: f"{kib / 1024:.0f}"  # noqa: E731
    names = [name for name in ("before", "now") if name in results]

    def cells(value):
        return " | ".join(value(results[name]) for name in names)

    def paint(r):
        return f"{r['paint']:.0f} ms" if r["paint"] is not None else "not reported"

    heads = " | ".join({"before": f"vantrel before ({before_label})", "now": "vantrel (window)"}[n] for n in names)
    rule = " | ".join("---:" for _ in names)

    def now_only(text):  # figures of the current build alone
        return " | ".join(text if name == "now" else "" for name in names)
    lines = f"""## Desktop window

Made by `bench/desktop/run.sh` on {time.strftime('%Y-%m-%d', time.gmtime())}, {os.cpu_count()} cores, {build_type} build,
Xvfb + openbox, in a private network namespace; the window before and after
the change (`{before_label}`, built from its own tree) and the headless server,
measured one after the other in the same run.

| Measure | {heads} | vantrel-server | Goal |
| --- | {rule} | ---: | --- |
| Launch to the first painted page (WebDriver session start included; median of 5, taking turns), s | {cells(lambda r: f"{r['launch']:.2f}")} | | < 0.8 |
| of which first contentful paint after the page's navigation start | {cells(paint)} | | |
| Resident memory idle with the service running: own process RSS, MiB | {cells(lambda r: mib(r['idle'][0]))} | {mib(server['idle'][0])} | |
| Idle, whole process tree PSS (WebKit web and network processes included), MiB | {cells(lambda r: mib(r['idle'][1]))} | {mib(server['idle'][1])} | < 200 |
| During a 2 GiB upload: peak own RSS, MiB | {cells(lambda r: mib(r['upload'][1]))} | {mib(server['upload'][1])} | |
| During a 2 GiB upload: peak tree PSS, MiB | {cells(lambda r: mib(r['upload'][2]))} | {mib(server['upload'][2])} | |
| 2 GiB upload time (curl, 10.77.0.1), s | {cells(lambda r: f"{r['upload'][0]:.1f}")} | {server['upload'][0]:.1f} | |
| Longest main-loop wait while a start rebuilds {CATALOGUE_ITEMS:,} items, ms | {cells(lambda r: f"{max(r['stall']['during']):.1f}")} | | < 50 |
| Main-loop round trips during that start (median / count) | {cells(lambda r: f"{statistics.median(r['stall']['during']):.1f} ms / {len(r['stall']['during'])}")} | | |
| Same round trip idle (longest / median), ms | {cells(lambda r: f"{max(r['stall']['idle']):.1f} / {statistics.median(r['stall']['idle']):.1f}")} | | |
| The start itself (rebuild included), s | {cells(lambda r: f"{r['stall']['seconds']:.1f}")} | | |
| Page bundle (ui/ built by Vite): raw / gzip -9, KiB | {now_only(f"{raw / 1024:.1f} / {compressed / 1024:.1f}")} | | |
| Page as embedded (compressed GResource data in the program), KiB | {now_only(f"{embedded / 1024:.1f}")} | | |
| Program size (release, not stripped), MiB | {now_only(f"{binary_size / 1024 / 1024:.1f}")} | | |

The main-loop wait is measured from the page: a call the bridge answers on the
main loop (an unknown name, answered with the bridge's error) is sent every
5 ms while `start_service` runs on the worker; each answer needs the main
loop free, so the longest round trip bounds the longest stall.
"""
    with open(path, "w") as f:
        f.write(lines)
    print(lines, flush=True)


if __name__ == "__main__":
    main()
