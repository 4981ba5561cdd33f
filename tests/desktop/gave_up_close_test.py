#!/usr/bin/env python3
"""The window's web process keeps ending: the program, linked to the fake
service with its echo agent running, has its web process killed as the system
would until the window stops loading its page again and shows, in its place,
the message with its button that closes the program. Return pressed on the
window, as the keyboard gives it through the X server, reaches that button
(it holds the focus) and ends the program as its close does: the agent
reported offline, status 0, "control.json" removed, and nothing the program
started left running. Runs itself in a private session, in a PID namespace of
its own (so that the program's start sweeps only what the check started) and
on a display of its own (the keyboard's focus is the display's).

usage: gave_up_close_test.py PROGRAM FAKE_SERVICE X_WINDOW_TOOL"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

START_LIMIT = 180  # seconds for the window and the agent, under the sanitizers
STEP_LIMIT = 60    # seconds for any later step
# A killed web process not replaced within this many seconds: the window gave
# up (a reload starts the new one at once, a busy machine aside).
NO_RELOAD = 10
# The window gives up after three ends within a minute, never before the
# third: until then a new web process is waited for as long as any step, as
# a busy machine can be slow to start one. A machine so busy that the ends
# spread wider than a minute gets more of them.
GIVES_UP_AFTER = 3
MOST_KILLS = 8


def web_processes(program):
    """The live web processes of the program."""
    found = []
    for pid in session.children(program.pid):
        try:
            with open("/proc/%d/stat" % pid) as stat:
                line = stat.read()
        except OSError:
            continue
        name = line[line.find("(") + 1:line.rfind(")")]
        state = line[line.rfind(")") + 2:].split()[0]
        # The kernel keeps 15 characters of the name.
        if name.startswith("WebKitWebProces") and state not in ("Z", "X"):
            found.append(pid)
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def new_web_processes(program, known, limit):
    """The program's web processes not in `known`, once there are some, or
    none within `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        new = [pid for pid in web_processes(program) if pid not in known]
        if new or time.monotonic() >= deadline or not program.alive():
            return new
        time.sleep(0.2)


def board_asks(service):
    """How many times a board asked the service for the map of who is
    present: the board asks as it starts, then every few seconds."""
    return service.counts().get("map", 0)


def kill_until_it_gives_up(program, service):
    """Kills each web process the window starts, once its page runs (a crash
    comes to a page that runs; and a web process killed before it has told
    the engine who it is ends the whole program, the engine's own limit);
    the number of kills once no new one comes, None when the window never
    gave up, or a text when the page never ran in a new web process."""
    killed = set()
    asked = 0  # the board's questions counted when the last kill came
    while len(killed) < MOST_KILLS:
        if not killed:
            limit = START_LIMIT
        elif len(killed) < GIVES_UP_AFTER:
            limit = STEP_LIMIT
        else:
            limit = NO_RELOAD
        new = new_web_processes(program, killed, limit)
        if not new:
            return len(killed) if killed else None
        # The board asks one question at a time, so the dead page can have
        # had at most one still on its way to the service (a busy machine
        # can take seconds to send it): two more than were counted at the
        # kill, and the page in the new process has asked.
        if not session.wait_until(lambda: board_asks(service) > asked + 1, limit, program.alive):
            return "the page did not run in web process %s: %s" % (new, service.counts())
        asked = board_asks(service)
        for pid in new:
            os.kill(pid, signal.SIGKILL)
            killed.add(pid)
        session.wait_until(lambda: not any(alive(pid) for pid in new), STEP_LIMIT)
    return None


def steps(program, service, tool):
    """The failures of the check."""
    window = session.XWindow.find(tool, program.pid, "Tamberlowick", program.alive,
                                   START_LIMIT)
    if window is None:
        return ["the program showed no window"]
    if not service.ask("await-activity idle %d" % START_LIMIT)["seen"]:
        return ["the agent did not start"]
    kills = kill_until_it_gives_up(program, service)
    if isinstance(kills, str):
        return [kills]
    if kills is None:
        return ["the window kept loading its page again"]
    if kills < GIVES_UP_AFTER:
        return ["after %d ends of its web process the window neither loaded its page again "
                "within %d s nor can have given up" % (kills, STEP_LIMIT)]
    print("the window gave up after %d ends of its web process" % kills, flush=True)
    if not program.alive():
        return ["the program ended with its web process"]
    started = session.children(program.pid)

    if subprocess.run([tool, "key", window.id, "Return"]).returncode != 0:
        return ["Return could not be pressed on the window"]
    failures = []
    if not service.ask("await-activity offline %d" % STEP_LIMIT)["seen"]:
        failures.append("the agent was not stopped")
    status = program.stop(how=None)
    if status is None:
        failures.append("the program did not end after Return on its message")
    elif status != 0:
        failures.append("the program ended with status %s" % status)
    if os.path.exists(os.path.join(session.settings_folder(), "control.json")):
        failures.append("control.json is still there")
    # The web engine's helpers end by themselves once the program is gone,
    # a moment after it (a busy machine's moment can be long).
    session.wait_until(lambda: not any(alive(pid) for pid in started), STEP_LIMIT)
    left = [pid for pid in started if alive(pid)]
    if left:
        failures.append("processes the program started still run %d s after it ended: %s" %
                        (STEP_LIMIT, left))
    return failures


def main():
    program_path, service_path, tool = sys.argv[1:4]
    status = session.in_private_session(__file__, sys.argv[1:], own_display=True,
                                         own_pid_namespace=True)
    if status is not None:
        return status
    failures = session.failures_of_run(
        program_path, service_path, lambda program, service: steps(program, service, tool))
    for text in failures:
        print("FAIL:", text, flush=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("Return on the message ended the program and everything it started")
    return 0


if __name__ == "__main__":
    sys.exit(main())
