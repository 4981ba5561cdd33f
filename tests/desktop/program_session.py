"""The real program in a session of its own, for the checks that run it as a
user would: a throw-away home, a private session bus with an unlocked test
keyring (so the program's single-instance guard and keyring never meet those
of other tests running beside it), the fake orchestration service as a
process (tests/desktop/fake_service_process.cpp) and the program's window on
the display the test runs under, seen through x_window_tool."""

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# What the sanitizers write when they find something.
SANITIZER_LINE = re.compile(
    r"runtime error:|AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|"
    r"ThreadSanitizer|MemorySanitizer|^SUMMARY: ", re.MULTILINE)
INSIDE = "TAMBERLOWICK_PRIVATE_SESSION"
# Seconds a program may take to end once told to. Its own close gives up on
# its agents and threads after about ten seconds; the rest is room for a
# machine whose every core is busy, so that only a program that does not
# end fails.
STOP_LIMIT = 120
# The PID namespace a check that asked for one of its own was started from.
OUTER_PID_NAMESPACE = "TAMBERLOWICK_TEST_OUTER_PID_NAMESPACE"


def ended_instance_marker():
    """A run marker's value naming an instance of this PID namespace and boot
    that no longer runs: a process seen running, then killed and reaped."""
    gone = subprocess.Popen(["sleep", "600"])
    with open("/proc/%d/stat" % gone.pid) as stat:
        line = stat.read()
    start = line[line.rfind(")") + 2:].split()[19]  # field 22: the start time
    gone.kill()
    gone.wait()
    namespace = os.stat("/proc/self/ns/pid").st_ino
    with open("/proc/sys/kernel/random/boot_id") as boot:
        boot_id = boot.read().strip().replace("-", "")
    return "%d-%s-%d-%s-%s" % (namespace, boot_id, gone.pid, start, secrets.token_hex(16))


def in_private_session(script, arguments, own_display=False, own_pid_namespace=False):
    """Runs `script arguments` again inside a private session (scratch home,
    session bus, unlocked keyring, and with `own_display` a virtual display of
    its own) unless this process already is inside one; answers the exit
    status to return, or None when already inside.

    With `own_pid_namespace` the script runs in a PID namespace of its own,
    with its own /proc, so that the start of the program it runs sweeps only
    what the script started, never what ended instances left on the machine
    that runs the tests. Inside, the script is refused unless its namespace
    is not the one it was started from."""
    if os.environ.get(INSIDE) == "1":
        started_from = os.environ.get(OUTER_PID_NAMESPACE)
        if started_from and started_from == str(os.stat("/proc/self/ns/pid").st_ino):
            raise SystemExit("FAIL: the check runs in the PID namespace it was started from, "
                             "where the program's start would sweep the machine's leftovers")
        return None
    scratch = tempfile.mkdtemp(prefix="tamberlowick-session-")
    env = dict(os.environ)
    env.update({
        INSIDE: "1",
        "HOME": scratch,
        "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
        "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
        "XDG_DATA_HOME": os.path.join(scratch, "data"),
        "XDG_RUNTIME_DIR": os.path.join(scratch, "runtime"),
        "NO_AT_BRIDGE": "1",
        # The program leaves through _exit past GTK's and WebKit's process-wide
        # caches: no leak report is due. Every other report ends it.
        "ASAN_OPTIONS": "detect_leaks=0:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    display = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"] if own_display else []
    # The shell stays the namespace's init (a command follows), so the
    # script's orphans do not become its children.
    namespace = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                 "sh", "-c", '"$@"; exit $?', "sh"] if own_pid_namespace else []
    if own_pid_namespace:
        env[OUTER_PID_NAMESPACE] = str(os.stat("/proc/self/ns/pid").st_ino)
    try:
        return subprocess.call(
            display + ["dbus-run-session", "--", "sh", "-c",
             'echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && '
             'exec "$@"', "_"] + namespace + [sys.executable, script] + list(arguments),
            env=env)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def children(pid):
    """Every descendant of pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def settings_folder():
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "app.tamberlowick.desktop")


class FakeService:
    """The fake service process, given the settings folder and then
    `arguments`; one command per call, one JSON answer."""

    def __init__(self, program, *arguments):
        self.process = subprocess.Popen([program, settings_folder(), *arguments],
                                        stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.server = self._answer()["server"]

    def _answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("the fake service ended")
        return json.loads(line)

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self._answer()

    def counts(self):
        return self.ask("counts")

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def thread_stacks(pid):
    """What every thread of process `pid` is doing, as the debugger tells it,
    for a check to show where a program that does not end waits; empty
    when there is no debugger."""
    if shutil.which("gdb") is None:
        return ""
    try:
        found = subprocess.run(
            ["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
             "-ex", "thread apply all bt 30"],
            capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return ""
    return found.stdout


class Program:
    """The program with its standard output and error kept in a file; `env`,
    when given, is its whole environment."""

    def __init__(self, program, env=None):
        self.stacks = ""  # its threads' stacks when it did not end in time
        self.log_path = os.path.join(os.environ["HOME"], "program.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([program], stdout=self.log, stderr=subprocess.STDOUT,
                                        env=env)

    @property
    def pid(self):
        return self.process.pid

    def alive(self):
        return self.process.poll() is None

    def output(self):
        with open(self.log_path, errors="replace") as log:
            return log.read()

    def add_report(self, failures):
        """Adds to `failures` what the program's output tells of them: its
        sanitizer report, or when something failed its last output."""
        report = self.sanitizer_report()
        if report:
            failures.append("a sanitizer reported:\n" + report)
        elif failures and self.output().strip():
            failures.append("the program wrote:\n" + self.output()[-4000:])

    def sanitizer_report(self):
        """The output from the first sanitizer line on, or None."""
        text = self.output()
        found = SANITIZER_LINE.search(text)
        if not found:
            return None
        start = text.rfind("\n", 0, found.start()) + 1
        return text[start:start + 6000]

    def stop(self, how=signal.SIGTERM, limit=STOP_LIMIT):
        """Sends `how` (None: nothing) and waits; the exit status, or None
        when it did not end within `limit` seconds (it is then killed, and
        `stacks` tells where its threads waited)."""
        if how is not None and self.alive():
            self.process.send_signal(how)
        try:
            return self.process.wait(limit)
        except subprocess.TimeoutExpired:
            self.stacks = thread_stacks(self.process.pid)
            self.process.kill()
            self.process.wait()
            return None
        finally:
            self.log.close()


class XWindow:
    """The program's top-level window as the X server sees it."""

    def __init__(self, tool, window_id):
        self.tool = tool
        self.id = window_id

    @staticmethod
    def find(tool, pid, title, alive, limit):
        """Waits until process `pid` shows a window titled `title` on screen
        (the toolkit may make and drop a window of that title before), while
        `alive()` holds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and alive():
            found = subprocess.run([tool, "find", str(pid), title], capture_output=True, text=True)
            if found.returncode == 0:
                window = XWindow(tool, found.stdout.strip())
                if window.state() == "viewable":
                    return window
            time.sleep(0.2)
        return None

    def state(self):
        return subprocess.run([self.tool, "state", self.id], capture_output=True,
                              text=True).stdout.strip()

    def close(self):
        return subprocess.run([self.tool, "close", self.id]).returncode == 0

    def shot(self, path):
        return subprocess.run([self.tool, "shot", self.id, path]).returncode == 0


def failures_of_run(program_path, service_path, steps):
    """Starts the fake service and the program, runs `steps(program,
    service)` (the failures it finds), then ends both: the failures, with the
    program's own report of them added."""
    service = FakeService(service_path)
    program = Program(program_path)
    try:
        failures = steps(program, service)
    finally:
        if program.alive():
            program.stop(signal.SIGKILL)
        service.close()
    program.add_report(failures)
    return failures


def wait_until(condition, limit, alive=lambda: True, step=0.2):
    """Polls `condition` until it holds, `limit` seconds pass or `alive` fails."""
    deadline = time.monotonic() + limit
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline or not alive():
            return condition()
        time.sleep(step)
