"""The crash benchmark's controller: runs the real server on a backup folder,
lets several phones upload, kills the server with SIGKILL at random moments
and starts it again on the same folder, then starts it once more, stops it
cleanly and checks what is on disk (check.py). Writes the figures as a
Markdown section. Run by run.sh inside a private network namespace."""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import time
import urllib.request
from datetime import datetime, timezone

import check

HERE = os.path.dirname(os.path.abspath(__file__))
BASE = "http://127.0.0.1:5100"
START_TIMEOUT_S = 30
STOP_TIMEOUT_S = 30


class Server:
    """The server process; every start appends its output to one log."""

    def __init__(self, binary, folder, log_path):
        self.binary, self.folder, self.log_path = binary, folder, log_path
        self.process = None
        self.odd = []  # what the server did that it should not have

    def start(self):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([self.binary, "--folder", self.folder],
                                            stdout=log, stderr=subprocess.STDOUT)
        started = time.monotonic()
        while time.monotonic() - started < START_TIMEOUT_S:
            if self.process.poll() is not None:
                raise RuntimeError(f"the server exited with {self.process.returncode} while starting")
            if ping():
                return time.monotonic() - started
            time.sleep(0.05)
        raise RuntimeError(f"the server did not answer /ping within {START_TIMEOUT_S} s")

    def kill(self):
        if self.process.poll() is not None:
            self.odd.append(f"the server had exited by itself with {self.process.returncode} before a kill")
            return
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.odd.append(f"the server did not stop within {STOP_TIMEOUT_S} s of SIGTERM")
            self.process.kill()
            status = self.process.wait()
        if status != 0:
            self.odd.append(f"a clean stop ended with status {status}")


def ping():
    try:
        with urllib.request.urlopen(BASE + "/ping", timeout=1) as reply:
            return reply.status == 200
    except OSError:
        return False


def listed_ids():
    with urllib.request.urlopen(BASE + "/data", timeout=60) as reply:
        listing = json.load(reply)
    return {entry["Id"] for entry in listing.get("fileList", [])}


def start_phones(args, work):
    phones = []
    for client in range(args.clients):
        command = [sys.executable, os.path.join(HERE, "phone.py"), "--client", str(client),
                   "--seed", str(args.seed), "--journal", os.path.join(work, f"journal-{client}.jsonl"),
                   "--stop", os.path.join(work, "stop")]
        phones.append(subprocess.Popen(command))
    return phones


def stop_phones(phones, work):
    open(os.path.join(work, "stop"), "w").close()
    for phone in phones:
        phone.wait()


def upload_temporary_files(folder):
    return sum(1 for name in os.listdir(folder) if name.startswith(".upload_tmp_"))


def kill_and_restart(server, args, kills_path):
    """The kills: each at a random moment after the server came up. Notes
    the monotonic time just before each kill and just after the process
    ended, so the checker can tell which items two server runs answered, and
    counts the upload temporary files each kill left for the start to clear."""
    rng = random.Random(f"kills/{args.seed}")
    restart_seconds, temporary_files = [], 0
    for kill in range(1, args.kills + 1):
        time.sleep(rng.uniform(args.min_gap, args.max_gap))
        before = time.monotonic()
        server.kill()
        with open(kills_path, "a", encoding="utf-8") as file:
            file.write(f"{before} {time.monotonic()}\n")
        temporary_files += upload_temporary_files(server.folder)
        restart_seconds.append(server.start())
        print(f"kill {kill}/{args.kills}: back after {restart_seconds[-1]:.2f} s", flush=True)
    return restart_seconds, temporary_files


def run(args):
    work, folder = args.work, os.path.join(args.work, "backup")
    os.makedirs(folder)
    server = Server(args.server, folder, os.path.join(work, "server.log"))
    server.start()
    began = time.monotonic()
    phones = start_phones(args, work)
    try:
        restart_seconds, temporary_files = kill_and_restart(server, args, os.path.join(work, "kills.txt"))
        time.sleep(args.min_gap)  # the last run uploads for a while before the phones stop
        stop_phones(phones, work)
    except BaseException:  # a start failed or the run was interrupted: leave nothing running
        for phone in phones:
            phone.terminate()
        server.process.kill()
        raise
    upload_seconds = time.monotonic() - began
    server.stop()
    server.start()  # the final start: what it repairs or clears counts
    listed = listed_ids()
    server.stop()
    figures = check.check(folder, args.seed, work)
    figures.update(listed=len(listed), upload_seconds=upload_seconds, restart_seconds=restart_seconds,
                   temporary_files_after_kills=temporary_files, server_odd=server.odd)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--server", required=True)
    parser.add_argument("--work", required=True, help="an empty temporary folder")
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--clients", type=int, default=6)
    parser.add_argument("--min-gap", type=float, default=2.0, help="least seconds between a start and the next kill")
    parser.add_argument("--max-gap", type=float, default=7.0, help="most seconds between a start and the next kill")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--figures", required=True, help="where the figures go, as JSON")
    args = parser.parse_args()
    try:
        figures = run(args)
    except RuntimeError as error:  # a start failed: show why
        print(f"crash run stopped: {error}; the server's last output:", file=sys.stderr)
        with open(os.path.join(args.work, "server.log"), encoding="utf-8", errors="replace") as log:
            sys.stderr.write("".join(log.readlines()[-20:]))
        sys.exit(1)
    figures.update(kills=args.kills, clients=args.clients, seed=args.seed,
                   gaps=[args.min_gap, args.max_gap], date=datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC"))
    with open(args.figures, "w", encoding="utf-8") as file:
        json.dump(figures, file, indent=1)


if __name__ == "__main__":
    main()
