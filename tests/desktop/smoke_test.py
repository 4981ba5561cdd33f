#!/usr/bin/env python3
"""Smoke test of the desktop window: runs the smoke host (the real host and
program with a fixture page) in a private settings folder and checks what the
page reports, the control descriptor, a second launch, the close by SIGTERM
and that local storage survives a restart. Needs a display and a session bus
(scripts/test runs it under xvfb-run and dbus-run-session)."""

import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HOST = sys.argv[1]
PAGE_CHECKS = [
    "policy", "utf8", "secure-context", "frame-reaches-parent", "sync-invoke",
    "async-invoke", "rejection", "unknown-command", "event", "opener-refuses-file",
    "dialogs-do-not-block", "local-storage", "navigating", "foreign-navigation-refused",
    "top-frame-returns",
]
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, flush=True)


class Host:
    def __init__(self, env):
        # Standard error goes to the test's own output, for the log of a failure.
        self.process = subprocess.Popen([HOST], env=env, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.reports = {}

    def read_reports(self, names, limit=180):
        deadline = time.monotonic() + limit
        while not all(n in self.reports for n in names) and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if not ready:
                if self.process.poll() is not None:
                    break
                continue
            line = self.process.stdout.readline()
            if not line:
                break
            print("  host:", line.rstrip(), flush=True)
            parts = line.rstrip("\n").split(" ", 3)
            if len(parts) >= 3 and parts[0] == "SMOKE":
                self.reports[parts[1]] = (parts[2] == "ok", parts[3] if len(parts) > 3 else "")
        for name in names:
            if name not in self.reports:
                fail(f"no report '{name}'")
            elif not self.reports[name][0]:
                fail(f"check '{name}' failed: {self.reports[name][1]}")

    def stop(self, limit=120):
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            fail("the host did not end within %d s of SIGTERM" % limit)
            return None
        return status


def control_estado(descriptor):
    port = descriptor["port"]
    request = urllib.request.Request(
        f"http://127.0.0.1:{port}/", data=json.dumps({"action": "estado"}).encode(),
        headers={"Authorization": "Bearer " + descriptor["token"],
                 "Content-Type": "application/json"}, method="POST")
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as answer:
        return answer.status, json.loads(answer.read())


def main():
    scratch = tempfile.mkdtemp(prefix="tamberlowick-smoke-")
    env = dict(os.environ)
    env.update({
        "HOME": scratch,
        "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
        "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
        "XDG_DATA_HOME": os.path.join(scratch, "data"),
        "NO_AT_BRIDGE": "1",
        # GTK and WebKit keep process-wide caches for the life of the
        # process; the host leaves through _exit, so no leak report is due.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
    })
    descriptor_path = os.path.join(scratch, "config", "app.tamberlowick.desktop", "control.json")

    first = Host(env)
    first.read_reports(PAGE_CHECKS)
    if first.reports.get("local-storage", (True, ""))[1] != "(none)":
        fail("local storage was not empty at the first start")

    # The descriptor: written by the control server shortly after setup.
    deadline = time.monotonic() + 60
    while not os.path.exists(descriptor_path) and time.monotonic() < deadline:
        time.sleep(0.1)
    if not os.path.exists(descriptor_path):
        fail("control.json was not written")
    else:
        mode = os.stat(descriptor_path).st_mode & 0o777
        if mode != 0o600:
            fail("control.json has mode %o" % mode)
        descriptor = json.load(open(descriptor_path))
        if descriptor.get("pid") != first.process.pid:
            fail("control.json names pid %s" % descriptor.get("pid"))
        try:
            status, answer = control_estado(descriptor)
            if status != 200:
                fail("estado answered %s" % status)
            print("  estado:", json.dumps(answer)[:200], flush=True)
        except Exception as error:  # noqa: BLE001 - any failure is the test's failure
            fail("estado failed: %s" % error)

    # A second launch hands over to the first and exits 0 without a window.
    second = subprocess.run([HOST], env=env, capture_output=True, text=True, timeout=120)
    if second.returncode != 0:
        fail("the second launch exited %d: %s" % (second.returncode, second.stderr[-500:]))
    if "SMOKE" in second.stdout:
        fail("the second launch showed a page of its own")
    if first.process.poll() is not None:
        fail("the first instance ended after the second launch")

    status = first.stop()
    if status is not None and status != 0:
        fail("SIGTERM ended the host with status %s" % status)
    if os.path.exists(descriptor_path):
        fail("control.json is still there after the close")

    # Local storage survives a restart.
    again = Host(env)
    again.read_reports(["local-storage"])
    if again.reports.get("local-storage", (True, ""))[1] != "sí":
        fail("local storage was lost: %r" % (again.reports.get("local-storage"),))
    status = again.stop()
    if status is not None and status != 0:
        fail("the restarted host ended with status %s" % status)

    subprocess.run(["rm", "-rf", scratch])
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
