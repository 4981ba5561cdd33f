#!/usr/bin/env python3
"""The window goes at once when the program is closed, before the program
waits for its agents: the program, linked to the fake service with its echo
agent running, is closed (by SIGTERM, then by the window's close as a window
manager asks for it) while the service holds its answer to the agent's
"offline" report. The service answers only after the test, asking the X
server from a client of its own, has seen the window unmapped; the program
must still be there then (its window existing, unmapped) and end with status
0 once the answer came. Runs itself in a private session, and in a PID
namespace of its own, so that the program's start sweeps only what the
check started; and on a display of its own, as the window is found by its
process id, which a program of another check in a namespace of its own may
share.

usage: close_order_test.py PROGRAM FAKE_SERVICE X_WINDOW_TOOL"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

START_LIMIT = 180  # seconds for the window and the agent, under the sanitizers
STEP_LIMIT = 60    # seconds for any later step


def close_steps(how, service, program, tool):
    """The failures of one close, `how` being "SIGTERM" or "window"."""
    window = session.XWindow.find(tool, program.pid, "Tamberlowick", program.alive,
                                   START_LIMIT)
    if window is None:
        return ["the program showed no window"]
    if not service.ask("await-activity idle %d" % START_LIMIT)["seen"]:
        return ["the agent did not start"]

    service.ask("hold-activity")
    if how == "SIGTERM":
        program.process.send_signal(signal.SIGTERM)
    elif not window.close():
        return ["the window could not be asked to close"]
    if not service.ask("await-activity offline %d" % STEP_LIMIT)["seen"]:
        return ["the agent was not stopped"]
    # The program now waits for the held answer: the window must already be
    # off the screen, not merely about to go when the program ends.
    session.wait_until(lambda: window.state() != "viewable", STEP_LIMIT, program.alive)
    failures = []
    seen = window.state()
    if seen != "unmapped":
        failures.append("while the program waited for its agent the window was %s" % (
            "on screen until the program ended" if seen == "gone" else seen))
    service.ask("release")
    status = program.stop(how=None)
    if status != 0:
        failures.append("the program ended with status %s" % status)
    if os.path.exists(os.path.join(session.settings_folder(), "control.json")):
        failures.append("control.json is still there")
    return failures


def close_once(how, program_path, service_path, tool):
    return session.failures_of_run(
        program_path, service_path,
        lambda program, service: close_steps(how, service, program, tool))


def main():
    program_path, service_path, tool = sys.argv[1:4]
    status = session.in_private_session(__file__, sys.argv[1:], own_display=True,
                                         own_pid_namespace=True)
    if status is not None:
        return status
    failures = []
    for how in ("SIGTERM", "window"):
        found = close_once(how, program_path, service_path, tool)
        for text in found:
            print("FAIL (close by %s): %s" % (how, text), flush=True)
        if not found:
            print("close by %s: the window went first" % how, flush=True)
        failures += found
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
