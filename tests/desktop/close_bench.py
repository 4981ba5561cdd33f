#!/usr/bin/env python3
"""How long the program takes to close: the real program (the release build,
as users run it) in its window under a virtual display and a private
session, linked to the fake service (busy_window_service) with 10 echo
agents started at start and answering, and the board open, is sent SIGTERM
once its agents have answered and its board has read, a few seconds into
its work; the time from the signal to the program's exit is measured.
Several runs, each a fresh start in the same session (as a user starts it
again); the median and the worst are printed.

The checks give a program two minutes to end once told to, only to catch
a hang; this tells a close that slows down long before that. The program's
own close gives up on its agents after about three seconds, and on its
threads after two more each: a close of several seconds is one that waited
for something.

usage: close_bench.py BUILD_FOLDER [--runs=N] (a build folder made with
TAMBERLOWICK_BENCH; 5 runs unless told)"""

import os
import select
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

RUNS = 5
START_LIMIT = 120  # seconds until the window shows, the agents answer and the board reads
AT_WORK = 5        # seconds of the agents' work before the signal


def close_once(build):
    """Seconds from SIGTERM to the program's exit, or a text saying why
    there is no such time."""
    service = session.FakeService(os.path.join(build, "desktop_busy_service"), "quiet", "0")
    program = session.Program(os.path.join(build, "tamberlowick"))
    try:
        window = session.XWindow.find(os.path.join(build, "x_window_tool"), program.pid,
                                      "Tamberlowick", program.alive, START_LIMIT)
        working = window is not None and session.wait_until(
            lambda: (service.ask("tally")["answered"] > 0 and
                     service.ask("tally")["boardReads"] > 0),
            START_LIMIT, program.alive, step=0.5)
        if not working:
            return ("the window, the agents' answers or the board's reads did not come within "
                    f"{START_LIMIT} s; the service says {service.ask('tally')}")
        time.sleep(AT_WORK)
        if not program.alive():
            return f"the program ended by itself with status {program.process.poll()}"
        # The process's descriptor turns readable the moment it exits.
        exited = os.pidfd_open(program.pid)
        try:
            begin = time.monotonic()
            program.process.send_signal(signal.SIGTERM)
            ended = select.select([exited], [], [], session.STOP_LIMIT)[0]
            taken = time.monotonic() - begin
        finally:
            os.close(exited)
        if not ended:
            return f"the program did not end within {session.STOP_LIMIT} s"
        status = program.stop(how=None)
        if status != 0:
            return f"the program ended with status {status} after {taken:.2f} s"
        return taken
    finally:
        if program.alive():
            program.stop(signal.SIGKILL)
        service.close()


def main():
    runs = RUNS
    build = None
    for arg in sys.argv[1:]:
        if arg.startswith("--runs="):
            runs = max(1, int(arg.split("=", 1)[1]))
        else:
            build = os.path.abspath(arg)
    if build is None:
        sys.exit(__doc__)
    status = session.in_private_session(__file__, sys.argv[1:], own_display=True)
    if status is not None:
        return status
    times = []
    for run in range(1, runs + 1):
        taken = close_once(build)
        if isinstance(taken, str):
            # Said plainly, without stopping the other benchmarks.
            print(f"close after SIGTERM: run {run} not measured: {taken}")
            return 0
        print(f"  run {run}: {taken:.2f} s", flush=True)
        times.append(taken)
    print(f"close after SIGTERM, 10 agents at work and the board open ({runs} runs): "
          f"median {statistics.median(times):.2f} s, worst {max(times):.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
