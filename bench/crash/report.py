"""Turns the crash run's figures (JSON from crash_bench.py) into the Markdown
section of bench/results/crash.md. Usage: report.py FIGURES.json SERVER_LABEL"""

import json
import statistics
import sys

SAMPLES = 5  # names shown for each kind of fault


def samples(entries):
    if not entries:
        return ""
    shown = ", ".join(f"`{entry}`" for entry in entries[:SAMPLES])
    more = f" and {len(entries) - SAMPLES} more" if len(entries) > SAMPLES else ""
    return shown + more


def table(figures):
    lost = figures["lost_across_restart"] + figures["lost_same_run"]
    rows = [
        ("Items acknowledged (every part answered code 1)", figures["acknowledged"], "", ""),
        ("Items lost (acknowledged, but no row, or a file of the row missing)", len(lost), 0, samples(lost)),
        ("&nbsp;&nbsp;of which two server runs answered the item's parts", len(figures["lost_across_restart"]), "",
         samples(figures["lost_across_restart"])),
        ("&nbsp;&nbsp;of which one server run answered every part", len(figures["lost_same_run"]), "",
         samples(figures["lost_same_run"])),
        ("Files corrupt (stored bytes differ from the item's part)", len(figures["corrupt"]), 0, samples(figures["corrupt"])),
        ("Files without a row (in origin/ or compressed/, named by no row)", len(figures["without_row"]), 0,
         samples(figures["without_row"])),
        ("Leftovers after the final start (staging files no staging row names, upload temporary files, other debris)",
         len(figures["leftovers"]), 0, samples(figures["leftovers"])),
    ]
    lines = ["| Measure | Count | Goal | Examples |", "| --- | ---: | ---: | --- |"]
    lines += [f"| {name} | {count} | {goal} | {example} |" for name, count, goal, example in rows]
    return lines


def notes(figures):
    lost_split = ("An item is counted as answered by two runs when the answered request of its first part was "
                  "sent before a kill and that of its last part after the killed process had ended: its early parts "
                  "must outlive the restart for the item to become complete. Items still waiting for parts when "
                  f"the phones stopped (their staged parts are kept, not leftovers): {figures['waiting']}.")
    restarts = figures["restart_seconds"]
    lines = [
        f"Requests cut off by a kill (no reply, sent again): {figures['cut_off']}; upload temporary files "
        f"found in the folder right after the kills (for the next start to remove): {figures['temporary_files_after_kills']}.",
        f"Catalogue rows after the final start: {figures['rows']} ({len(figures['unknown_rows'])} of them not made by "
        f"an upload of this run{': ' + samples(figures['unknown_rows']) if figures['unknown_rows'] else ''}); "
        f"items listed by `GET /data`: {figures['listed']}.",
        lost_split,
        f"Replies other than success: {len(figures['server_errors'])} server errors (sent again), "
        f"{len(figures['refused'])} refusals; requests without a reply within 60 s while the server ran: "
        f"{len(figures['no_reply_in_time'])}; items given up when the phones stopped: {figures['abandoned']}.",
    ]
    if restarts:
        lines.append(f"Restart to first `/ping`: median {statistics.median(restarts):.2f} s, longest {max(restarts):.2f} s.")
    lines.append("Server behaviour: " + ("; ".join(figures["server_odd"]) if figures["server_odd"]
                                         else "no exit of its own, every start answered, every clean stop exited 0."))
    return lines


def render(figures, server_label):
    lines = [
        "## Crash safety (kill -9 during uploads)",
        "",
        f"Made by `bench/crash/run.sh` on {figures['date']} against {server_label} "
        f"([results/crash.md](results/crash.md)). {figures['clients']} phones uploaded photos, videos and live photos "
        f"(parts in varying order, 6 months, reused names, parts up to 8 MiB) for {figures['upload_seconds']:.0f} s "
        f"while the server was killed with SIGKILL {figures['kills']} times, {figures['gaps'][0]:g}-{figures['gaps'][1]:g} s "
        f"after each start (seed {figures['seed']}); then it was started once more and stopped cleanly, and the folder "
        "was checked. Goal: 0 lost, 0 corrupt, 0 without a row, 0 leftovers.",
        "",
    ]
    lines += table(figures)
    lines.append("")
    lines += [f"- {note}" for note in notes(figures)]
    return "\n".join(lines) + "\n"


def main():
    with open(sys.argv[1], encoding="utf-8") as file:
        figures = json.load(file)
    sys.stdout.write(render(figures, sys.argv[2]))


if __name__ == "__main__":
    main()
