#!/usr/bin/env python3
"""The program started with the run marker of an instance that no longer runs
in its environment (from a terminal that an agent of a killed instance opened
and that outlived it) stays up and shows its page: its start ends what that
instance left, and never its own processes (the web engine's), which would
otherwise inherit the marker; nor does /proc show the program itself with that
marker for another instance's sweep. Runs itself in a private session, and in
a PID namespace of its own, so that the program's start sweeps only what the
check started. Processes are found through /proc, by parent links.

usage: inherited_marker_test.py PROGRAM FAKE_SERVICE"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

START_LIMIT = 180  # seconds for the agent and the board, under the sanitizers
STAY_UP = 20       # seconds the program must then keep working
OWN_NAMESPACE = "TAMBERLOWICK_CHECK_OWN_PID_NAMESPACE"


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (field 3 first),
    or None once the process is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            line = stat.read()
    except OSError:
        return None
    return line[line.rfind(")") + 2:].split()


def processes_below(ancestor):
    """Every process whose parent links lead to `ancestor`."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields:
                parents[int(name)] = int(fields[1])
    below = []
    for pid in parents:
        parent = parents.get(pid)
        while parent is not None and parent > 1 and parent != ancestor:
            parent = parents.get(parent)
        if parent == ancestor:
            below.append(pid)
    return below


def environment_of(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as environ:
            return environ.read().decode(errors="replace").split("\0")
    except OSError:
        return []


def check(program_path, service_path):
    """The failures found."""
    marker = "TAMBERLOWICK_RUN=" + session.ended_instance_marker()
    env = dict(os.environ)
    env["TAMBERLOWICK_RUN"] = marker.split("=", 1)[1]
    # What that instance left: a process in a session of its own.
    leftover = subprocess.Popen(["sleep", "600"], env=env, start_new_session=True)
    service = session.FakeService(service_path)
    program = session.Program(program_path, env=env)
    failures = []
    try:
        counts = lambda: service.counts()
        board_asks = lambda: (counts().get("map", 0), counts().get("board-reads", 0))
        if not session.wait_until(
                lambda: service.ask("await-activity idle 0")["seen"] and all(board_asks()),
                START_LIMIT, program.alive):
            failures.append("the agent did not start or the board did not open: %s" % counts())
        # The sweep ran before the agent started.
        if leftover.poll() is None and not session.wait_until(
                lambda: leftover.poll() is not None, 10):
            failures.append("what the ended instance left was not ended")
        asked = board_asks()
        if not failures and not session.wait_until(
                lambda: all(now > before for now, before in zip(board_asks(), asked)),
                STAY_UP, program.alive):
            failures.append("the board stopped asking")
        if program.alive():
            helpers = processes_below(program.pid)
            if not helpers:
                failures.append("the program has no processes of its own (the web engine's)")
            for pid in helpers:
                fields = stat_fields(pid)
                if fields and fields[0] in "tT":
                    failures.append("process %d of the program is stopped" % pid)
                if marker in environment_of(pid):
                    failures.append("process %d of the program carries the marker" % pid)
            if marker in environment_of(program.pid):
                failures.append("/proc shows the program with the marker")
        else:
            failures.append("the program ended with status %s" % program.process.poll())
    finally:
        status = program.stop()
        service.close()
        if leftover.poll() is None:
            leftover.kill()
        leftover.wait()
    if status != 0 and not failures:
        failures.append("the program ended with status %s" % status)
    program.add_report(failures)
    return failures


def main():
    program_path, service_path = sys.argv[1:3]
    status = session.in_private_session(__file__, sys.argv[1:])
    if status is not None:
        return status
    if os.environ.get(OWN_NAMESPACE) != "1":
        # The shell stays the namespace's init (a command follows), so the
        # check's orphans do not become its children.
        env = dict(os.environ, **{OWN_NAMESPACE: "1"})
        return subprocess.call(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
             "sh", "-c", '"$@"; exit $?', "sh", sys.executable] + sys.argv, env=env)
    failures = check(program_path, service_path)
    for text in failures:
        print("FAIL:", text, flush=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("the program stayed up with its page; only the leftover was ended")
    return 0


if __name__ == "__main__":
    sys.exit(main())
