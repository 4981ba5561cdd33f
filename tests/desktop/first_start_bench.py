#!/usr/bin/env python3
"""From a clean clone to the window on screen, as a newcomer gets there: the
checkout's last commit cloned into a temporary folder, then `bash
scripts/run` there on two cores (taskset -c 0,1), with the packages already
present and no compiler cache, until the program's window is on screen.
Goal: 5 minutes. Also prints the processor time spent, which does not grow
with other work on the same cores as the elapsed time does. Runs itself
under a virtual display and a private session.

usage: first_start_bench.py X_WINDOW_TOOL"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

GOAL_SECONDS = 300
LIMIT_SECONDS = 3600
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    tool = os.path.abspath(sys.argv[1])
    status = session.in_private_session(__file__, [tool], own_display=True)
    if status is not None:
        return status

    clone = tempfile.mkdtemp(prefix="tamberlowick-clone-")
    try:
        subprocess.run(["git", "clone", "-q", "--no-local", SOURCE, clone], check=True)
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("CCACHE_") and not name.endswith("_COMPILER_LAUNCHER")}
        env["CCACHE_DISABLE"] = "1"
        program = os.path.join(clone, "build", "run", "tamberlowick")
        load = os.getloadavg()[0]
        used_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        log = open(os.path.join(clone, "run.log"), "w")
        begin = time.monotonic()
        run = subprocess.Popen(["taskset", "-c", "0,1", "bash", "scripts/run"], cwd=clone, env=env,
                               stdout=log, stderr=subprocess.STDOUT)
        built = None

        def alive():
            nonlocal built
            if built is None and os.path.exists(program):
                built = time.monotonic() - begin
            return run.poll() is None

        # scripts/run ends by becoming the program: the window is its process's.
        window = session.XWindow.find(tool, run.pid, "Tamberlowick", alive, LIMIT_SECONDS)
        shown = time.monotonic() - begin
        run.send_signal(signal.SIGTERM)
        try:
            run.wait(30)
        except subprocess.TimeoutExpired:
            run.kill()
            run.wait()
        log.close()
        used = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (used.ru_utime - used_before.ru_utime) + (used.ru_stime - used_before.ru_stime)
        if window is None:
            with open(os.path.join(clone, "run.log"), errors="replace") as text:
                print(text.read()[-4000:])
            print("clean clone to window: no window came (%.0f s)" % shown)
            return 1
        verdict = "within" if shown <= GOAL_SECONDS else "OVER"
        print("clean clone to window on screen: %.0f s on 2 cores (%s the goal of %d s); "
              "the build took %.0f s; load average %.1f at the start" %
              (shown, verdict, GOAL_SECONDS, built or 0, load))
        # Other work on the same cores stretches the time above; the processor
        # time does not depend on it.
        print("processor time of scripts/run and the program: %.0f s (%.0f s on two free cores)" %
              (cpu, cpu / 2))
        return 0
    finally:
        shutil.rmtree(clone, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
