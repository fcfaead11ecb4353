"""Measures the background service beside its peers (run by
bench/desktop/background.sh, which sets up the namespaces, the display, the
window manager and a real systemd --user with the build's unit).

In turn, on one folder whose catalogue each start rebuilds from 10,000
stored pictures: the window serving in-process, the plain
`vantrel-server --folder`, then the unit; each one's tree PSS after the
count, one GET /data and 60 s with no transfer. Then, against the running
unit, a window opened and closed with Alt+F4, and a soak of uploads with no
window open."""

import argparse
import hashlib
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # the imports below leave no cache in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "..", "tests", "e2e")
sys.path.insert(0, os.path.join(E2E, "..", "support"))
sys.path.insert(0, E2E)
sys.path.insert(0, HERE)
import background_phone as phone  # noqa: E402
import background_window as beside  # noqa: E402
import desktop_window as window  # noqa: E402
import e2e  # noqa: E402
import measure  # noqa: E402

UNIT = "vantrel-server.service"
LIBRARY_ITEMS = 10_000
QUIET_SECONDS = int(os.environ.get("QUIET_SECONDS", "60"))  # shortened only for a trial
SOAK_SECONDS = int(os.environ.get("SOAK_SECONDS", "300"))
# The first and last stretch of the soak compared (a minute, or a fifth of a
# shortened trial).
SOAK_WINDOW = min(60, SOAK_SECONDS / 5)
MIB = 1024  # KiB


def systemctl(*arguments):
    return beside.systemctl(*arguments)


def unit_pids():
    """The processes of the unit's cgroup."""
    group = systemctl("show", "-P", "ControlGroup", UNIT)
    if not group:
        return []
    try:
        with open(f"/sys/fs/cgroup{group}/cgroup.procs") as f:
            return [int(pid) for pid in f.read().split()]
    except OSError:
        return []


def process_names(pids):
    names = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return ", ".join(sorted(names))


def unit_cpu_seconds():
    """User and system time of the unit's processes so far."""
    ticks = 0
    for pid in unit_pids():
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except OSError:
            continue
    return ticks / os.sysconf("SC_CLK_TCK")


def dirty_kib():
    """The machine's page cache waiting to be written (Dirty + Writeback)."""
    with open("/proc/meminfo") as f:
        return sum(int(m) for m in re.findall(r"^(?:Dirty|Writeback):\s+(\d+) kB", f.read(), re.M))


def unit_pss():
    return measure.memory_kib(unit_pids(), "Pss")


def tree_pss(pid):
    return measure.memory_kib(measure.process_tree(pid), "Pss")


def make_library(folder, items):
    """`items` photos as small stored files, each picture with its preview
    (an item without a preview is dropped from the catalogue at the start),
    and no catalogue yet."""
    for kind in ("origin", "compressed"):
        month = os.path.join(folder, kind, phone.MONTH)
        os.makedirs(month)
        for i in range(items):
            with open(os.path.join(month, f"IMG_{i:06d}.JPG"), "wb") as f:
                f.write(b"\xff\xd8\xff")


def soak_parts(item_id):
    """An item's photo and preview, of the phone helper's sizes and as
    different for each id, made in C: the helper's own (hashed 32 bytes at a
    time in Python) would make the client, not the service, the pace."""
    seed = item_id.encode()
    return (("image", hashlib.shake_256(seed + b"/image").digest(400_000)),
            ("preview", hashlib.shake_256(seed + b"/preview").digest(20_000)))


def fresh_catalogue(folder):
    """The catalogue of `folder` made unreadable again, so that the next
    start rebuilds it from the stored files (as make_library leaves it)."""
    for name in os.listdir(folder):
        if name.startswith("uploads.db"):
            os.remove(os.path.join(folder, name))
    with open(os.path.join(folder, "uploads.db"), "wb") as f:
        f.write(b"this is not a catalogue " * 64)


def counted_and_quiet(read_pss):
    """One GET /data, then the quiet minute; the PSS then (KiB) and the items listed."""
    listed = len(e2e.listing().get("fileList", []))
    time.sleep(QUIET_SECONDS)
    return read_pss(), listed


START_SCRIPT = """
const done = arguments[arguments.length - 1];
(async () => {
  await window.vantrel.invoke('set_folder', { path: arguments[0] });
  done(await window.vantrel.invoke('start_service').then(r => 'started', e => 'error: ' + e));
})();
"""


def window_in_process(arguments, folder):
    """The window serving the folder itself: its whole tree (vantrel and its
    WebKit processes)."""
    fresh_catalogue(folder)
    with window.automated_window(arguments.vantrel, arguments.work) as driver:
        window.wait_for(lambda: driver.execute_script("return !!window.vantrel"), timeout=60)
        driver.set_script_timeout(600)
        outcome = driver.execute_async_script(START_SCRIPT.replace("arguments[0]", repr(folder)))
        e2e.wait_for(e2e.answers_ping, "the window's service")
        owner = window.listener_pid()
        print(f"window: {outcome}, serving from {owner}", flush=True)
        pss, listed = counted_and_quiet(lambda: tree_pss(owner))
        processes = process_names(measure.process_tree(owner))
    if not window.wait_for(window.port_5100_bindable, timeout=60) and owner:
        os.kill(owner, signal.SIGTERM)  # the window's program serving on: end it for the next peer
        e2e.wait_for(window.port_5100_bindable, "the port freed")
    return {"pss": pss, "listed": listed, "processes": processes}


def plain_server(arguments, folder):
    fresh_catalogue(folder)
    server = e2e.Server(arguments.server, folder, arguments.work)
    try:
        server.wait_serving()
        pss, listed = counted_and_quiet(lambda: tree_pss(server.process.pid))
        processes = process_names(measure.process_tree(server.process.pid))
    finally:
        server.stop()
    window.wait_for(window.port_5100_bindable, timeout=60)
    return {"pss": pss, "listed": listed, "processes": processes}


def unit_started(arguments, folder):
    fresh_catalogue(folder)
    subprocess.run([arguments.server, "--remember", folder], check=True, stdout=subprocess.DEVNULL)
    systemctl("daemon-reload")
    systemctl("enable", "--now", UNIT)
    e2e.wait_for(e2e.answers_ping, "the unit's service")
    pss, listed = counted_and_quiet(unit_pss)
    return {"pss": pss, "listed": listed, "processes": process_names(unit_pids())}


def window_beside_the_unit(arguments):
    """Opens the window, which attaches to the unit's service by itself,
    reads the service's PSS, closes the window with Alt+F4 (the switch on)
    and reads what is left."""
    results = {}
    with window.automated_window(arguments.vantrel, arguments.work) as driver:
        running = window.wait_for(lambda: beside.status_title(driver) == "服务运行中", timeout=60)
        switch_on = window.wait_for(lambda: driver.find_element(window.By.CSS_SELECTOR, beside.SWITCH).is_selected(),
                                    timeout=30)
        if not (running and switch_on):
            raise AssertionError(f"the window does not show the unit running: {beside.status_title(driver)}")
        window.wait_for(lambda: window.text_of(driver, ".library-figures"), timeout=30)
        time.sleep(5)
        results["open"] = unit_pss()
        if not beside.close_with_keys(driver):
            raise AssertionError("no window to close")
        if not window.wait_for(lambda: not window.visible_windows("^Vantrel$"), timeout=30):
            raise AssertionError("the window did not close")
    # Counted once the window's own process has ended (its children go with
    # it), or after 30 s.
    window.wait_for(lambda: not window.run("pgrep", "-x", "vantrel").stdout, timeout=30)
    window.wait_for(lambda: not beside.webkit_processes(), timeout=30)
    results["webkit_left"] = len(beside.webkit_processes())
    time.sleep(5)
    results["closed"] = unit_pss()
    results["serving"] = e2e.answers_ping()
    return results


def soak():
    """Uploads complete items (photo and preview, as the phone helper sends
    them) one after another for SOAK_SECONDS while the unit's PSS is read
    every second."""
    acknowledged, samples, failures = [], [], []
    stop = threading.Event()

    def client():
        n = 0
        while not stop.is_set():
            item_id = f"soak{n:06}"
            for kind, data in soak_parts(item_id):
                status, reply = e2e.upload(item_id, kind, f"{item_id}.JPG", data, timeout=e2e.DEADLINE)
                if status != 200 or reply.get("code") != 1:
                    failures.append(f"{item_id} {kind}: {status} {reply}")
                    break
            else:
                acknowledged.append(time.monotonic())
            n += 1

    started = time.monotonic()
    uploader = threading.Thread(target=client, daemon=True)
    uploader.start()
    next_sample = started
    while time.monotonic() - started < SOAK_SECONDS:
        samples.append((time.monotonic(), unit_pss(), unit_cpu_seconds(), dirty_kib()))
        next_sample += 1
        time.sleep(max(0.0, next_sample - time.monotonic()))
    ended = time.monotonic()
    stop.set()
    uploader.join(timeout=120)

    def stretch(first):
        low, high = (started, started + SOAK_WINDOW) if first else (ended - SOAK_WINDOW, ended)
        inside = [sample for sample in samples if low <= sample[0] < high]
        items = sum(1 for at in acknowledged if low <= at < high)
        cpu = inside[-1][2] - inside[0][2]
        return {"pss": statistics.mean(sample[1] for sample in inside), "rate": items / SOAK_WINDOW,
                "cpu_ms": 1000 * cpu / items if items else 0, "cpu_share": cpu / (inside[-1][0] - inside[0][0]),
                "dirty": statistics.mean(sample[3] for sample in inside)}

    # Items/s in each tenth of the soak, to tell a steady slide from a step.
    tenth = SOAK_SECONDS / 10
    rates = [sum(1 for at in acknowledged if started + k * tenth <= at < started + (k + 1) * tenth) / tenth
             for k in range(10)]
    return {"first": stretch(True), "last": stretch(False), "items": len(acknowledged), "failures": failures,
            "peak": max(sample[1] for sample in samples), "samples": len(samples), "rates": rates}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--out", required=True)
    arguments = parser.parse_args()
    arguments.vantrel = os.path.join(arguments.build, "apps", "vantrel")
    arguments.server = os.path.join(arguments.build, "apps", "vantrel-server")
    load_before = os.getloadavg()
    folder = os.path.join(os.environ["HOME"], "照片备份")
    make_library(folder, LIBRARY_ITEMS)

    results = {"window": window_in_process(arguments, folder)}
    print(f"window in-process: {results['window']}", flush=True)
    results["server"] = plain_server(arguments, folder)
    print(f"vantrel-server --folder: {results['server']}", flush=True)
    results["unit"] = unit_started(arguments, folder)
    print(f"unit: {results['unit']}", flush=True)
    results["beside"] = window_beside_the_unit(arguments)
    print(f"window beside the unit: {results['beside']}", flush=True)
    results["soak"] = soak()
    print(f"soak: {results['soak']}", flush=True)
    systemctl("disable", "--now", UNIT)
    load_after = os.getloadavg()
    write_results(arguments, results, load_before, load_after)
    return 1 if results["soak"]["failures"] else 0


def write_results(arguments, results, load_before, load_after):
    mib = lambda kib: f"{kib / MIB:.1f}"  # noqa: E731
    cache = open(os.path.join(arguments.build, "CMakeCache.txt")).read()
    build_type = "Release" if "CMAKE_BUILD_TYPE:STRING=Release" in cache else "not Release"
    if "VANTREL_SANITIZE:BOOL=ON" in cache:
        build_type += " with sanitizers"
    load = lambda l: " / ".join(f"{x:.2f}" for x in l)  # noqa: E731
    window_, server, unit, beside_, soak_ = (results[k] for k in ("window", "server", "unit", "beside", "soak"))
    moved = beside_["closed"] - beside_["open"]
    pss_drift = soak_["last"]["pss"] - soak_["first"]["pss"]
    rate_ratio = soak_["last"]["rate"] / soak_["first"]["rate"] if soak_["first"]["rate"] else 0
    minute = "minute" if SOAK_WINDOW == 60 else f"{SOAK_WINDOW:.0f} s"
    lines = f"""## Background service

Made by `bench/desktop/background.sh` on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit
`{arguments.commit}`, {os.cpu_count()} cores (shared with other work), {build_type} build; load average
(1 / 5 / 15 min) {load(load_before)} before and {load(load_after)} after. One run, in private mount, cgroup,
network and PID namespaces, with a real `systemd --user` running the build's unit, Xvfb and openbox.
The library: {LIBRARY_ITEMS:,} photos as small stored files (a 3-byte picture in `origin/2023-11/` and its
preview in `compressed/2023-11/`) in a folder on disk, with an unreadable `uploads.db`, so that each start rebuilds the catalogue and counts them (made afresh before
each of the three). PSS sums `Pss` of `/proc/PID/smaps_rollup` over the unit's cgroup
(`cgroup.procs`) or over a process and its descendants.

| After the count, one GET /data and {QUIET_SECONDS} s with no transfer | Background unit | Window serving in-process | `vantrel-server --folder` | Goal |
| --- | ---: | ---: | ---: | --- |
| Tree PSS, MiB | {mib(unit['pss'])} | {mib(window_['pss'])} | {mib(server['pss'])} | unit ≤ 30 |
| Processes counted (their names) | {unit['processes']} | {window_['processes']} | {server['processes']} | |
| Items GET /data listed | {unit['listed']:,} | {window_['listed']:,} | {server['listed']:,} | {LIBRARY_ITEMS:,} |

| The window opened beside the running unit, then closed with Alt+F4 (switch on) | Figure | Goal |
| --- | ---: | --- |
| Unit's PSS with the window open, MiB | {mib(beside_['open'])} | |
| Unit's PSS 5 s after the window closed, MiB | {mib(beside_['closed'])} | |
| Moved by, MiB | {moved / MIB:+.1f} | less than 5 |
| WebKit processes left | {beside_['webkit_left']} | 0 |
| The unit still answers /ping | {'yes' if beside_['serving'] else 'no'} | yes |

| Upload soak against the unit, no window open, {SOAK_SECONDS} s | First {minute} | Last {minute} | Goal |
| --- | ---: | ---: | --- |
| Mean tree PSS (sampled every second), MiB | {mib(soak_['first']['pss'])} | {mib(soak_['last']['pss'])} | within 5 ({pss_drift / MIB:+.1f}) |
| Items/s (photo 400 kB + preview 20 kB, both acknowledged) | {soak_['first']['rate']:.1f} | {soak_['last']['rate']:.1f} | last ≥ 0.9× first ({rate_ratio:.2f}×) |
| The unit's CPU time per item (user + system), ms | {soak_['first']['cpu_ms']:.2f} | {soak_['last']['cpu_ms']:.2f} | |
| The unit's CPU use, cores | {soak_['first']['cpu_share']:.2f} | {soak_['last']['cpu_share']:.2f} | |
| The machine's dirty and writeback pages (mean), MiB | {mib(soak_['first']['dirty'])} | {mib(soak_['last']['dirty'])} | |

Items/s in each tenth of the soak ({SOAK_SECONDS / 10:.0f} s each): {", ".join(f"{r:.1f}" for r in soak_['rates'])}.

{soak_['items']:,} items acknowledged in all, {len(soak_['failures'])} refused; peak PSS
{mib(soak_['peak'])} MiB over {soak_['samples']} samples. One client on 127.0.0.1 uploads item after item
(`e2e.upload`, with contents of `background_phone.py`'s sizes, different for each item); the client
shares the 2 cores with the service.
"""
    with open(arguments.out, "w") as f:
        f.write(lines)
    print(lines, flush=True)


if __name__ == "__main__":
    sys.exit(main())
