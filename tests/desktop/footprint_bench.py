#!/usr/bin/env python3
"""Footprint of the idle window: the program at its first start (fresh
settings, not linked) against a bare WebKitGTK window on an empty page. Each
is measured as memory summed over the process and its WebKit children: PSS
(what the goal is judged on), USS (the pages private to these processes:
unlike PSS it does not fall when other programs on the machine share the
same libraries) and RSS, with the PSS of each process.
The first sample is taken once the page is drawn: screenshots of the window
are polled until the page shows (the shell page: text under its header as
well as in it; the bare window's empty page: its colour). The
second is taken 25 s later. Median of three runs each; the goal is at most
1.25 times the bare window's PSS, at both samples. Runs itself under a
virtual display and a private session.

usage: footprint_bench.py BUILD_FOLDER (one built with TAMBERLOWICK_BENCH)"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

RUNS = 3
LATER_SECONDS = 25
DRAW_LIMIT = 120
GOAL = 1.25
HEADER_HEIGHT = 52  # the shell page's header, in pixels from the top
SHOWN_COLOURS = 64  # distinct colours of drawn text in a region, at least


def role_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            name = comm.read().strip()
    except OSError:
        return "gone"
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "window"


def memory_kib(pid):
    """(PSS, RSS, {role: PSS}, USS) of pid and its descendants, in KiB."""
    pss = rss = uss = 0
    roles = {}
    for each in [pid] + session.children(pid):
        try:
            with open(f"/proc/{each}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        value = int(line.split()[1])
                        pss += value
                        role = role_of(each)
                        roles[role] = roles.get(role, 0) + value
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        uss += int(line.split()[1])
        except OSError:
            continue
    return pss, rss, roles, uss


def read_ppm(path):
    with open(path, "rb") as image:
        data = image.read()
    magic, size, _, pixels = data.split(b"\n", 3)
    width, height = map(int, size.split())
    return width, height, pixels


def colours(width, pixels, top, bottom):
    """Distinct colours of a band of rows, every other pixel."""
    seen = set()
    for y in range(top, bottom, 2):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        for x in range(0, len(row), 6):
            seen.add(row[x:x + 3])
    return len(seen)


def bare_page_shows(path):
    """The bare window's empty page is drawn in one colour of its own."""
    width, height, pixels = read_ppm(path)
    middle = ((height // 2) * width + width // 2) * 3
    return pixels[middle:middle + 3] == bytes((0x12, 0x34, 0x56))


def shell_page_shows(path):
    width, height, pixels = read_ppm(path)
    return (colours(width, pixels, 0, HEADER_HEIGHT) >= SHOWN_COLOURS and
            colours(width, pixels, HEADER_HEIGHT + 8, height) >= SHOWN_COLOURS)


def measure(tool, command, title, drawn):
    """(first sample, later sample, seconds until drawn), or None."""
    scratch = tempfile.mkdtemp(prefix="tamberlowick-footprint-")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               XDG_CACHE_HOME=os.path.join(scratch, "cache"))
    begin = time.monotonic()
    process = subprocess.Popen([command], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    alive = lambda: process.poll() is None  # noqa: E731
    try:
        window = session.XWindow.find(tool, process.pid, title, alive, DRAW_LIMIT)
        shot = os.path.join(scratch, "shot.ppm")
        if window is None or not session.wait_until(
                lambda: window.shot(shot) and drawn(shot), DRAW_LIMIT, alive):
            return None
        shown = time.monotonic() - begin
        first = memory_kib(process.pid)
        time.sleep(LATER_SECONDS)
        if not alive():
            return None
        return first, memory_kib(process.pid), shown
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def mib(kib):
    return kib / 1024


def main():
    build = os.path.abspath(sys.argv[1])
    status = session.in_private_session(__file__, [build], own_display=True)
    if status is not None:
        return status
    tool = os.path.join(build, "x_window_tool")
    subjects = (
        ("bare WebKitGTK window", os.path.join(build, "desktop_bare_window"),
         "Bare WebKitGTK window", bare_page_shows),
        ("Tamberlowick, idle", os.path.join(build, "tamberlowick"), "Tamberlowick",
         shell_page_shows),
    )
    pss, uss = {}, {}
    for name, command, title, drawn in subjects:
        samples = [measure(tool, command, title, drawn) for _ in range(RUNS)]
        if None in samples:
            # Said plainly, without stopping the other benchmarks.
            print(f"{name}: not measured, its window did not show its page")
            return 0
        pss[name] = [statistics.median(s[i][0] for s in samples) for i in (0, 1)]
        uss[name] = [statistics.median(s[i][3] for s in samples) for i in (0, 1)]
        rss = [statistics.median(s[i][1] for s in samples) for i in (0, 1)]
        shown = statistics.median(s[2] for s in samples)
        print(f"{name} (median of {RUNS}), drawn after {shown:.1f} s")
        for index, moment in ((0, "when drawn"), (1, f"{LATER_SECONDS} s later")):
            print(f"  {moment:12s} PSS {mib(pss[name][index]):6.1f} MiB   "
                  f"USS {mib(uss[name][index]):6.1f} MiB   RSS {mib(rss[index]):6.1f} MiB")
        roles = {}
        for sample in samples:
            for role, value in sample[1][2].items():
                roles.setdefault(role, []).append(value)
        print(f"  PSS {LATER_SECONDS} s later by process: " + ", ".join(
            f"{role} {mib(statistics.median(values)):.1f} MiB"
            for role, values in sorted(roles.items())))
    program, bare = "Tamberlowick, idle", "bare WebKitGTK window"
    for index, moment in ((0, "when drawn"), (1, f"{LATER_SECONDS} s later")):
        ratio = pss[program][index] / pss[bare][index]
        verdict = "within" if ratio <= GOAL else "OVER"
        print(f"ratio {moment}: {ratio:.2f} ({verdict} the goal of {GOAL:.2f}); "
              f"by USS {uss[program][index] / uss[bare][index]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
