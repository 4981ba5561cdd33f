#!/usr/bin/env python3
"""What the program's memory does when it is busy: the real program (the
release build, as users run it) in its window under a virtual display and a
private session, linked to the fake service (busy_window_service), with 10
echo agents started at start, each checking its conversations every 2 s and
asked again in its own a few seconds after each answer, their logs flowing
to the page, and the board open; the service keeps each conversation at its
newest 40 messages and spoils about one request in 20.
Every few seconds the resident memory (RSS) of the program and of its
WebKit web process is sampled; each minute's mean is printed, with the
answers, the board's reads and the messages the board's thread holds.

Goal: from minute 10 (half the run when it is shorter) to the end, each of
the two grows by at most 5 MB (the mean of the last minute against the mean
of that minute). A missed goal is reported, not failed.

--board=quiet (the default) shows a conversation of the 10 agents that
holds 40 notes nobody adds to, so the thread keeps its length while the map
shows the agents at work; --board=busy shows "c-0", whose thread grows by
every message of its agent and of the person, as the board's thread keeps
every message it was shown (the "thread" column counts them);
--board=off leaves the computer unlinked, so the window shows no board.

usage: busy_window_bench.py BUILD_FOLDER [--minutes=N] [--board=quiet|busy|off]
(a build folder made with TAMBERLOWICK_BENCH; N: 4 by default, 60 for the
long run)"""

import os
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

SAMPLE_SECONDS = 5
START_LIMIT = 120     # seconds until the window shows, the agents answer and the board reads
LONGEST_WARM_UP = 10  # minutes
GOAL_MB = 5.0


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def rss_mb(pid):
    """(VmRSS, RssAnon) of pid in MB (10^6 bytes), or None when it is gone.
    The rest of the resident memory is mostly pages of the libraries'
    files, which the system shares and can drop."""
    found = {}
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(("VmRSS:", "RssAnon:")):
                    found[line.split(":")[0]] = int(line.split()[1]) * 1024 / 1e6
    except OSError:
        return None
    if "VmRSS" not in found:
        return None
    return found["VmRSS"], found.get("RssAnon", 0.0)


def web_processes(pid):
    return [child for child in session.children(pid) if name_of(child).startswith("WebKitWebProces")]


def sample(pid):
    """((program RSS, anon), (web processes' RSS, anon) summed, how many web
    processes), in MB."""
    web = [rss_mb(each) for each in web_processes(pid)]
    web = [value for value in web if value is not None]
    return rss_mb(pid), (sum(w[0] for w in web), sum(w[1] for w in web)), len(web)


def arguments():
    minutes, board, build = 4, "quiet", None
    for arg in sys.argv[1:]:
        if arg.startswith("--minutes="):
            minutes = max(1, int(arg.split("=", 1)[1]))
        elif arg.startswith("--board="):
            board = arg.split("=", 1)[1]
        else:
            build = os.path.abspath(arg)
    if build is None or board not in ("busy", "quiet", "off"):
        sys.exit(__doc__)
    return build, minutes, board


def main():
    build, minutes, board = arguments()
    status = session.in_private_session(__file__, sys.argv[1:], own_display=True)
    if status is not None:
        return status
    service = session.FakeService(os.path.join(build, "desktop_busy_service"), board)
    program = session.Program(os.path.join(build, "tamberlowick"))
    warm_up = min(LONGEST_WARM_UP, minutes / 2)
    try:
        window = session.XWindow.find(os.path.join(build, "x_window_tool"), program.pid,
                                      "Tamberlowick", program.alive, START_LIMIT)
        working = window is not None and session.wait_until(
            lambda: (service.ask("tally")["answered"] > 0 and
                     (board == "off" or service.ask("tally")["boardReads"] > 0) and
                     web_processes(program.pid)),
            START_LIMIT, program.alive, step=1)
        if not working:
            print("not measured: the window, the agents' answers or the board's reads did not "
                  f"come within {START_LIMIT} s; the service says {service.ask('tally')}")
            print(program.output()[-4000:])
            return 0
        print(f"busy window: 10 echo agents checking every 2 s, board {board}, for {minutes} min; "
              "conversations kept at 40 messages, 5% of requests faulty; "
              f"program pid {program.pid}, web process pid "
              f"{', '.join(map(str, web_processes(program.pid)))}", flush=True)
        print(f"{'':6} {'program MB':>16} {'web MB':>16}", flush=True)
        print(f"{'time':>6} {'RSS':>7} {'anon':>8} {'RSS':>7} {'anon':>8} {'answers':>8} "
              f"{'unanswered':>10} {'board reads':>11} {'thread':>7}", flush=True)
        begin = time.monotonic()
        means = {}  # minute -> (program, web)
        bucket = []
        minute = 1
        taken = 0
        while minute <= minutes:
            taken += 1
            time.sleep(max(0.0, begin + taken * SAMPLE_SECONDS - time.monotonic()))
            if not program.alive():
                print(f"the program ended after {(time.monotonic() - begin) / 60:.1f} min "
                      f"with status {program.process.poll()}")
                print(program.output()[-4000:])
                return 0
            own, web, count = sample(program.pid)
            if own is not None and count > 0:
                bucket.append((own[0], web[0], own[1], web[1]))
            if taken * SAMPLE_SECONDS < minute * 60:
                continue
            if bucket:
                # program RSS, web RSS, program anon, web anon
                means[minute] = [statistics.mean(b[i] for b in bucket) for i in range(4)]
                tally = service.ask("tally")
                thread = {"off": "-", "quiet": 40}.get(board, tally["shownMessages"])
                m = means[minute]
                print(f"{minute:4d}:00 {m[0]:7.1f} {m[2]:8.1f} {m[1]:7.1f} {m[3]:8.1f} "
                      f"{tally['answered']:8d} {tally['unanswered']:10d} "
                      f"{tally['boardReads']:11d} {thread!s:>7}", flush=True)
            bucket = []
            minute += 1
        tally = service.ask("tally")
        print(f"mentions: {tally['asked']} asked, {tally['answered']} answered (slowest "
              f"{tally['slowestMs'] / 1000:.1f} s), {tally['unanswered']} unanswered after 90 s; "
              f"{tally['faults']} faults sent")
        start_minute = max(1, int(round(warm_up)))
        if start_minute in means and minutes in means:
            for index, name in ((0, "program"), (1, "web process")):
                growth = means[minutes][index] - means[start_minute][index]
                anon = means[minutes][index + 2] - means[start_minute][index + 2]
                verdict = "within" if growth <= GOAL_MB else "OVER"
                print(f"{name} RSS from minute {start_minute} to {minutes}: "
                      f"{means[start_minute][index]:.1f} -> {means[minutes][index]:.1f} MB, "
                      f"{growth:+.2f} MB ({growth / max(1, minutes - start_minute):+.3f} MB/min; "
                      f"{verdict} the goal of +{GOAL_MB:g} MB); anon {anon:+.2f} MB")
        return 0
    finally:
        stopped = program.stop(signal.SIGTERM)
        service.close()
        if stopped not in (0, None) or program.sanitizer_report():
            print(f"the program ended with status {stopped}")


if __name__ == "__main__":
    sys.exit(main())
