#!/usr/bin/env python3
"""What the board costs, in the real WebKitGTK window and in Chromium.

WebKitGTK: desktop_board_cost (in the build folder) runs
the program's window over the fake service under a virtual display and a
private session bus, and measures its web processes' CPU time.
Chromium: tests/ui/bench/board_cost.mjs drives the page harness (ui_harness,
also in the build folder) and measures the renderer's main-thread time.

Goals, each against about:blank in the same engine: a board at rest at most
5 % of a core above it; 5 agents thinking at most 25 %; messengers to 20 cards
at 20 frames per second or more; the first read of 5,000 messages at most 1 s
of work. A missed goal is reported, not failed.

usage: board_cost_bench.py BUILD_FOLDER [--seconds=N] (a build folder made
with TAMBERLOWICK_BENCH; N: each measuring span, 10 s by default)"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHROMIUM_SCRIPT = os.path.join(SOURCE, "tests", "ui", "bench", "board_cost.mjs")

REST_GOAL = 5.0
THINKING_GOAL = 25.0
FPS_GOAL = 20.0
FIRST_READ_GOAL = 1.0


def scratch_env(scratch, seconds, build):
    return dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                XDG_CACHE_HOME=os.path.join(scratch, "cache"),
                XDG_DATA_HOME=os.path.join(scratch, "data"), NO_AT_BRIDGE="1", GTK_A11Y="none",
                TAMBERLOWICK_BENCH_SECONDS=str(seconds),
                TAMBERLOWICK_UI_HARNESS=os.path.join(build, "ui_harness"),
                TAMBERLOWICK_UI_SHOTS=os.path.join(build, "ui-screenshots"))


def run(name, command, env):
    """Runs one engine's measure; its lines are shown, its figures returned."""
    print(f"-- {name}", flush=True)
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True)
    figures = None
    for line in done.stdout.splitlines():
        if line.startswith("figures "):
            figures = json.loads(line[len("figures "):])
        else:
            print("   " + line)
    if done.returncode != 0 or figures is None:
        print(f"   not measured (exit {done.returncode})")
        return None
    return figures


def verdicts(figures):
    if figures is None:
        return
    checks = (
        ("at rest", figures["rest"] - figures["blank"] <= REST_GOAL, f"<= {REST_GOAL:g} % above about:blank"),
        ("5 thinking", figures["thinking"] - figures["blank"] <= THINKING_GOAL,
         f"<= {THINKING_GOAL:g} % above about:blank"),
        ("trips", figures["fps"] >= FPS_GOAL, f">= {FPS_GOAL:g} frames/s"),
        ("first read", figures["firstRead"] <= FIRST_READ_GOAL, f"<= {FIRST_READ_GOAL:g} s"),
    )
    print("   goals: " + ", ".join(f"{name} {'within' if ok else 'OVER'} ({goal})"
                                    for name, ok, goal in checks))
    if figures.get("faults"):
        print(f"   the pages reported {figures['faults']} faults")


def main():
    seconds = 10
    build = None
    for arg in sys.argv[1:]:
        if arg.startswith("--seconds="):
            seconds = max(1, int(arg.split("=", 1)[1]))
        else:
            build = os.path.abspath(arg)
    if build is None:
        sys.exit(__doc__)
    scratch = tempfile.mkdtemp(prefix="tamberlowick-board-bench-")
    try:
        env = scratch_env(scratch, seconds, build)
        webkit = run("WebKitGTK (web processes' CPU time)",
                     ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--",
                      os.path.join(build, "desktop_board_cost"), f"--seconds={seconds}"], env)
        verdicts(webkit)
        chromium = run("Chromium (renderer main thread)", ["node", CHROMIUM_SCRIPT], env)
        verdicts(chromium)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
