#!/usr/bin/env python3
"""Soak check of the program as a user runs it: the program (the sanitizer
build in the test set) in its real window, linked to the fake service, with
the board open on a seeded conversation whose echo agent answers every
mention, for a given time (120 s unless told). The board's data loop keeps
sending commands and getting replies the whole time; for a stretch in the
middle nobody writes and the service is slow to answer the board, as a
loaded service is, so the pages also go quiet for longer than the web engine
keeps the script context of their replies (it then lets it go, with
whatever still refers to it). Fails on any sanitizer line, an early exit, a mention left
unanswered, or a board that stopped asking. Runs itself in a private
session, and in a PID namespace of its own, so that the program's start
sweeps only what the check started.

usage: soak_test.py PROGRAM FAKE_SERVICE [SECONDS]"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program_session as session  # noqa: E402

ANSWER_LIMIT = 90       # seconds for one mention's answer, under the sanitizers
START_LIMIT = 180       # seconds until the agent works and the board asks
BOARD_SILENCE_LIMIT = 60  # the board polls every few seconds; this long silent is a stop
SLOW_ANSWER_MS = 20000    # the slow service's answers to the board (the client waits 25 s)
QUIET_STRETCH = (0.25, 0.65)  # where the quiet stretch lies, as parts of the run


def main():
    program_path, service_path = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 120
    status = session.in_private_session(__file__, sys.argv[1:], own_pid_namespace=True)
    if status is not None:
        return status

    service = session.FakeService(service_path)
    program = session.Program(program_path)
    failures = []

    def fail(text):
        failures.append(text)
        print("FAIL:", text, flush=True)

    def board_asks():
        counts = service.counts()
        return counts.get("map", 0), counts.get("board-reads", 0)

    try:
        started = session.wait_until(
            lambda: service.ask("await-activity idle 0")["seen"] and all(board_asks()),
            START_LIMIT, program.alive)
        if not started:
            fail("the agent did not start or the board did not open: %s" % service.counts())
        begin = time.monotonic()
        last_asks, last_change = board_asks(), time.monotonic()
        mentions = answered_count = 0
        quiet = False
        while started and not failures and program.alive() and time.monotonic() - begin < seconds:
            part = (time.monotonic() - begin) / seconds
            if not quiet and QUIET_STRETCH[0] <= part < QUIET_STRETCH[1]:
                service.ask("slow map %d" % SLOW_ANSWER_MS)
                quiet = True
            elif quiet and part >= QUIET_STRETCH[1]:
                service.ask("release")
                quiet = False
            if quiet:
                time.sleep(1)
            else:
                mentions += 1
                seq = service.ask("mention ¿sigues ahí? vuelta %d" % mentions)["seq"]
                if session.wait_until(lambda: service.ask("answered %d" % seq)["answered"],
                                      ANSWER_LIMIT, program.alive):
                    answered_count += 1
                elif program.alive():
                    fail("mention %d was not answered within %d s" % (mentions, ANSWER_LIMIT))
                # A few of the board's polls between mentions.
                time.sleep(3)
            asks = board_asks()
            if asks[0] > last_asks[0] and asks[1] > last_asks[1]:
                last_asks, last_change = asks, time.monotonic()
            elif time.monotonic() - last_change > BOARD_SILENCE_LIMIT:
                fail("the board sent no command for %d s" % BOARD_SILENCE_LIMIT)
        elapsed = time.monotonic() - begin
        if not program.alive():
            fail("the program ended after %.0f s with status %s" % (elapsed, program.process.poll()))
        print("ran %.0f s: %d of %d mentions answered, the service was asked %s" %
              (elapsed, answered_count, mentions, service.counts()), flush=True)
    finally:
        stop_began = time.monotonic()
        status = program.stop()
        print("the program took %.1f s to end after SIGTERM" % (time.monotonic() - stop_began),
              flush=True)
        service.close()
    if status is None:
        fail("the program did not end within %d s of SIGTERM; its threads:\n%s" %
             (session.STOP_LIMIT, program.stacks))
    elif status != 0 and not failures:
        fail("the program ended with status %s" % status)
    report = program.sanitizer_report()
    if report:
        fail("a sanitizer reported:\n" + report)
    if failures:
        if not report:
            print(program.output()[-8000:])
        print("%d failure(s)" % len(failures))
        return 1
    print("soak passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
