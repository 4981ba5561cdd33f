#!/usr/bin/env python3
"""Footprint of the idle window: the program with no agents (fresh settings,
not linked, settled) against a bare WebKitGTK window on an empty page. Each is
measured as resident memory summed over the process and its WebKit children:
PSS (what the goal is judged on) and RSS (shown). Median of three runs each;
the goal is at most 1.25 times the bare window's PSS. Runs itself under a
virtual display and a private session bus."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "tamberlowick")
BARE = os.path.join(HERE, "desktop_bare_window")
RUNS = 3
SETTLE_SECONDS = 8
GOAL = 1.25


def children(pid):
    """Every descendant of pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def memory_kib(pid):
    pss = rss = 0
    for each in [pid] + children(pid):
        try:
            with open(f"/proc/{each}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            continue
    return pss, rss


def measure(command):
    scratch = tempfile.mkdtemp(prefix="tamberlowick-footprint-")
    env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               XDG_CACHE_HOME=os.path.join(scratch, "cache"),
               XDG_DATA_HOME=os.path.join(scratch, "data"), NO_AT_BRIDGE="1")
    process = subprocess.Popen([command], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(SETTLE_SECONDS)
        if process.poll() is not None:
            raise SystemExit(f"{command} ended early with status {process.returncode}")
        return memory_kib(process.pid)
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    if os.environ.get("TAMBERLOWICK_FOOTPRINT_SESSION") != "1":
        os.environ["TAMBERLOWICK_FOOTPRINT_SESSION"] = "1"
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                "dbus-run-session", "--", sys.executable, __file__])
    results = {}
    for name, command in (("bare WebKitGTK window", BARE), ("Tamberlowick, idle", PROGRAM)):
        samples = [measure(command) for _ in range(RUNS)]
        pss = statistics.median(s[0] for s in samples)
        rss = statistics.median(s[1] for s in samples)
        results[name] = pss
        print(f"{name:24s} PSS {pss / 1024:7.1f} MiB   RSS {rss / 1024:7.1f} MiB   "
              f"(median of {RUNS})")
    ratio = results["Tamberlowick, idle"] / results["bare WebKitGTK window"]
    verdict = "within" if ratio <= GOAL else "OVER"
    print(f"ratio {ratio:.2f} ({verdict} the goal of {GOAL:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
