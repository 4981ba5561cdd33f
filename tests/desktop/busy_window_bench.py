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

A mention not answered within 90 s stays watched to the end of the run: the
end tells those answered late from those never answered, each with what its
agent's log said meanwhile, as the program's control endpoint gives it
("registro", the agent's last 300 lines, asked while the mention waits and
once it is answered).

--board=quiet (the default) shows a conversation of the 10 agents that
holds 40 notes nobody adds to, so the thread keeps its length while the map
shows the agents at work; --board=busy shows "c-0", whose thread grows by
every message of its agent and of the person, as the board's thread keeps
every message it was shown (the "thread" column counts them);
--board=off leaves the computer unlinked, so the window shows no board.

--faults=SHARE (0 to 1) spoils another share of the requests than one in 20,
so that the rare ways of a mention show within a run.

usage: busy_window_bench.py BUILD_FOLDER [--minutes=N] [--board=quiet|busy|off]
                            [--faults=SHARE]
(a build folder made with TAMBERLOWICK_BENCH; N: 4 by default, 60 for the
long run)"""

import datetime
import json
import os
import re
import signal
import statistics
import sys
import time
import urllib.request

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


LOG_LINES = 300           # what "registro" gives at most
LOG_ASK_EVERY = 30        # seconds between two asks for a waiting mention's agent
LOG_BEFORE = 5            # seconds of log shown before a mention was said
LOG_WITHOUT_ANSWER = 150  # seconds of log shown after a mention never answered
LOG_MOST_LINES = 120


def registro(alias):
    """The agent's last log lines through the program's control endpoint,
    each "HH:MM:SSZ text"; None when the endpoint did not answer."""
    try:
        with open(os.path.join(session.settings_folder(), "control.json")) as descriptor_file:
            descriptor = json.load(descriptor_file)
        request = urllib.request.Request(
            f"http://127.0.0.1:{descriptor['port']}/",
            data=json.dumps({"action": "registro", "alias": alias, "lineas": LOG_LINES}).encode(),
            headers={"Authorization": "Bearer " + descriptor["token"],
                     "Content-Type": "application/json"}, method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as answer:
            return json.loads(answer.read())["lineas"]
    except (OSError, ValueError, KeyError) as failure:
        print(f"registro of {alias} failed: {failure}", flush=True)
        return None


class AgentLogs:
    """The log lines of the agents whose mentions went overdue, gathered from
    "registro" while the mentions wait: each answer is joined to what was
    kept where the two overlap."""

    def __init__(self):
        self.lines = {}   # alias -> lines, oldest first
        self.asked = {}   # alias -> time.monotonic() of the last ask

    def gather(self, alias):
        fresh = registro(alias)
        if fresh is None:
            return
        self.asked[alias] = time.monotonic()
        kept = self.lines.setdefault(alias, [])
        overlap = 0
        for k in range(min(len(kept), len(fresh)), 0, -1):
            if kept[-k:] == fresh[:k]:
                overlap = k
                break
        if kept and overlap == 0:
            kept.append("… (lines missed between two asks)")
        kept.extend(fresh[overlap:])

    def due(self, alias):
        return time.monotonic() - self.asked.get(alias, -LOG_ASK_EVERY) >= LOG_ASK_EVERY


def day_seconds(wall):
    """Seconds since midnight UTC of a time since 1970."""
    return wall % 86400


def line_offset(line, said):
    """Seconds from `said` (since 1970) to a "HH:MM:SSZ ..." line's time, the
    nearest day's; None for a line without a time."""
    found = re.match(r"(\d\d):(\d\d):(\d\d)Z ", line)
    if not found:
        return None
    hours, minutes, seconds = map(int, found.groups())
    offset = (hours * 3600 + minutes * 60 + seconds - int(day_seconds(said))) % 86400
    return offset - 86400 if offset > 43200 else offset


def utc_text(wall):
    return datetime.datetime.fromtimestamp(wall, datetime.timezone.utc).strftime("%H:%M:%SZ")


def run_text(wall, started):
    secs = wall - started
    return f"{int(secs // 60)}:{secs % 60:04.1f}"


def read_at(lines, mention):
    """Seconds from when `mention` was said to the log line that echoed it
    (the pass that read it: "[c-3] #12 ana: ..."), or None. The lines' times
    are whole seconds."""
    echo = re.compile(rf"\d\d:\d\d:\d\dZ \[{re.escape(mention['conversation'])}\] "
                      rf"#{mention['seq']} ")
    for line in lines:
        offset = line_offset(line, mention["said"])
        if offset is not None and offset >= -1 and echo.match(line):
            return max(0, offset)
    return None


def print_overdue(overdue, logs, started, ended):
    """The overdue mentions, the late and the never answered apart, each with
    its agent's log from a little before it was said to its answer (or for
    150 s), then any later line that names its seq. A mention never answered
    is told by when the agent read it: only together with a later one, whose
    answer answers both, or before she asked again."""
    for late in (True, False):
        chosen = [m for m in overdue if (m["answered"] is not None) == late]
        print(f"{'answered late' if late else 'never answered'}: {len(chosen)}")
        for m in chosen:
            head = (f"  {m['alias']} in {m['conversation']}, #{m['seq']} said at "
                    f"{run_text(m['said'], started)} ({utc_text(m['said'])})")
            if late:
                head += (f", answered by #{m['answerSeq']} at {run_text(m['answered'], started)} "
                         f"({utc_text(m['answered'])}, after {m['answered'] - m['said']:.1f} s)")
                until = m["answered"] - m["said"] + 1
            else:
                head += f", not answered by the end ({run_text(ended, started)})"
                read = read_at(logs.lines.get(m["alias"], []), m)
                if read is None:
                    head += "; not read by the agent in the log kept"
                elif (m["askedAgain"] is not None
                      and read >= m["askedAgain"] - m["said"] - 1):  # whole seconds
                    head += (f"; read only {read:.0f} s after it was said, with the mention asked "
                             f"again at {run_text(m['askedAgain'], started)}")
                else:
                    head += f"; read {read:.0f} s after it was said, before she asked again"
                if m["nextAnswerAt"] is not None:
                    head += (f"; the agent next answered #{m['nextAnswered']}, at "
                             f"{run_text(m['nextAnswerAt'], started)}")
                until = LOG_WITHOUT_ANSWER
            print(head)
            named = re.compile(rf"#{m['seq']}\b")
            shown = 0
            for line in logs.lines.get(m["alias"], []):
                offset = line_offset(line, m["said"])
                if offset is not None and offset < -LOG_BEFORE:
                    continue
                if (offset is None or offset > until) and not named.search(line):
                    continue
                shown += 1
                if shown > LOG_MOST_LINES:
                    print("    …")
                    break
                print(f"    {line}")
        sys.stdout.flush()


def follow_overdue(service, logs, answered_seen):
    """Asks for the log of each agent with a mention overdue: every
    LOG_ASK_EVERY seconds while the mention waits, and once when its answer
    came. Answers the service's "mentions"."""
    mentions = service.ask("mentions")
    for m in mentions["overdue"]:
        key = (m["conversation"], m["seq"])
        if m["answered"] is None:
            if logs.due(m["alias"]):
                logs.gather(m["alias"])
        elif key not in answered_seen:
            answered_seen.add(key)
            logs.gather(m["alias"])
    return mentions


def arguments():
    minutes, board, build, faults = 4, "quiet", None, 0.05
    for arg in sys.argv[1:]:
        if arg.startswith("--minutes="):
            minutes = max(1, int(arg.split("=", 1)[1]))
        elif arg.startswith("--board="):
            board = arg.split("=", 1)[1]
        elif arg.startswith("--faults="):
            faults = min(1.0, max(0.0, float(arg.split("=", 1)[1])))
        else:
            build = os.path.abspath(arg)
    if build is None or board not in ("busy", "quiet", "off"):
        sys.exit(__doc__)
    return build, minutes, board, faults


def main():
    build, minutes, board, faults = arguments()
    status = session.in_private_session(__file__, sys.argv[1:], own_display=True)
    if status is not None:
        return status
    service = session.FakeService(os.path.join(build, "desktop_busy_service"), board,
                                  str(faults))
    program = session.Program(os.path.join(build, "tamberlowick"))
    started = time.time()
    logs = AgentLogs()
    answered_seen = set()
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
              f"conversations kept at 40 messages, {faults * 100:g}% of requests faulty; "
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
            follow_overdue(service, logs, answered_seen)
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
        ended = time.time()
        mentions = follow_overdue(service, logs, answered_seen)
        for alias in {m["alias"] for m in mentions["overdue"] if m["answered"] is None}:
            logs.gather(alias)
        late = sum(1 for m in mentions["overdue"] if m["answered"] is not None)
        print(f"mentions: {tally['asked']} asked, {tally['answered']} answered (slowest "
              f"{tally['slowestMs'] / 1000:.1f} s), {tally['unanswered']} unanswered after 90 s: "
              f"{late} answered late, {len(mentions['overdue']) - late} never answered; "
              f"{mentions['inFlight']} in flight at the end; {tally['faults']} faults sent")
        print("answered in time, by delay: " + ", ".join(
            f"<= {bound} s: {count}" for bound, count in zip((10, 30, 60, 90), tally["byDelay"])))
        if mentions["overdue"]:
            print_overdue(mentions["overdue"], logs, started, ended)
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
