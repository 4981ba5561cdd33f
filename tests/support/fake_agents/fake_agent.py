"""A stand-in for the command-line agents (claude, codex, opencode) in tests.

It reads what to do from "$FAKE_AGENT_DIR/behavior.json" (all keys optional)
and appends one JSON line per run to "$FAKE_AGENT_DIR/record.jsonl" holding its
arguments (empty ones included), working folder, PWD, which of the program's
own token variables it saw, and the exact bytes of its standard input.

Behavior keys:
  stdout, stderr          texts written to the streams (after reading stdin)
  stdout_hex, stderr_hex  the same as hexadecimal bytes (for non-UTF-8)
  exit                    exit code (0)
  last_message            written to the --output-last-message file when given
  last_message_hex        the same as hexadecimal bytes
  flood_stdout            bytes written to stdout before stdin is read
  skip_stdin              exit without reading stdin
  fail_times, fail_stderr the first fail_times runs (counted in the record)
                          print fail_stderr ("{n}" replaced by the run's
                          number, from 1) and exit 1
  grandchild              start a child that keeps the pipes open and sleeps;
                          its pid is recorded
  escape                  leave a process behind that holds the pipes in a
                          session of its own, its pid recorded as "escaped":
                          "setsid"       runs "setsid sleep 100000 &" in a shell
                          "double_fork"  forks twice; the grandchild calls
                                         setsid() and sleeps, its parent exits
                          "hidden"       as "double_fork", but the pipes stay
                                         open only as descriptors in flight on
                                         a socket and the process runs with an
                                         empty environment: nothing in /proc
                                         ties it to the run
  sleep_after             after writing, sleep for ever (the run must kill us)
"""

import json
import os
import socket
import subprocess
import sys
import time

HIDDEN = ["TAMBERLOWICK_TOKEN", "TAMBERLOWICK_URL", "KWO_BUS_TOKEN", "KWO_BUS_URL"]


def load_behavior(folder):
    try:
        with open(os.path.join(folder, "behavior.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def previous_runs(record_path):
    try:
        with open(record_path, encoding="utf-8") as f:
            return sum(1 for line in f if line.strip())
    except FileNotFoundError:
        return 0


def append_record(record_path, record):
    with open(record_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")
        f.flush()


def last_message_path(argv):
    if "--output-last-message" in argv:
        index = argv.index("--output-last-message")
        if index + 1 < len(argv):
            return argv[index + 1]
    return None


def write(stream, text=None, hex_bytes=None):
    if text is not None:
        stream.buffer.write(text.encode("utf-8"))
    if hex_bytes is not None:
        stream.buffer.write(bytes.fromhex(hex_bytes))
    stream.buffer.flush()


def start_escapee(kind):
    """Leaves a process behind in a session of its own; gives its pid once
    that process is in place (the pipe that brings the pid back closes only
    then)."""
    read_end, write_end = os.pipe()
    if kind == "setsid":
        # The sleeper keeps the agent's output streams, not the pid pipe.
        script = "setsid sleep 100000 %d>&- & echo $! >&%d" % (write_end, write_end)
        subprocess.run(["/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                       pass_fds=[write_end], check=True)
    else:
        middle = os.fork()
        if middle == 0:
            if os.fork() == 0:
                os.setsid()
                os.close(read_end)
                os.write(write_end, b"%d\n" % os.getpid())
                if kind == "hidden":
                    holder, keeper = socket.socketpair()
                    # The run's pipes ride unread in the socket's queue, so no
                    # process shows them among its descriptors.
                    socket.send_fds(holder, [b"x"], [1, 2])
                    null = os.open(os.devnull, os.O_RDWR)
                    for fd in (0, 1, 2):
                        os.dup2(null, fd)
                    keeper.set_inheritable(True)
                    holder.set_inheritable(True)
                    # The pid pipe closes with the exec.
                    os.execve("/bin/sleep", ["sleep", "100000"], {})
                os.close(write_end)
                time.sleep(100000)
            os._exit(0)
        os.waitpid(middle, 0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        return int(f.read().split()[0])


def main(name):
    folder = os.environ["FAKE_AGENT_DIR"]
    behavior = load_behavior(folder)
    record_path = os.path.join(folder, "record.jsonl")
    argv = sys.argv[1:]
    message_path = last_message_path(argv)
    record = {
        "name": name,
        "argv": argv,
        "cwd": os.getcwd(),
        "pwd": os.environ.get("PWD"),
        "hidden_seen": [v for v in HIDDEN if v in os.environ],
        "pid": os.getpid(),
        "last_message_existed": bool(message_path) and os.path.lexists(message_path),
    }
    runs_before = previous_runs(record_path)

    if behavior.get("grandchild"):
        pid = os.fork()
        if pid == 0:
            time.sleep(100000)
            os._exit(0)
        record["grandchild"] = pid

    if behavior.get("escape"):
        record["escaped"] = start_escapee(behavior["escape"])

    if behavior.get("flood_stdout"):
        write(sys.stdout, "x" * behavior["flood_stdout"])

    if behavior.get("skip_stdin"):
        record["stdin_hex"] = None
    else:
        record["stdin_hex"] = sys.stdin.buffer.read().hex()
    append_record(record_path, record)

    if runs_before < behavior.get("fail_times", 0):
        message = behavior.get("fail_stderr", "").replace("{n}", str(runs_before + 1))
        write(sys.stderr, message + "\n")
        sys.exit(1)

    if message_path and ("last_message" in behavior or "last_message_hex" in behavior):
        with open(message_path, "wb") as f:
            if "last_message" in behavior:
                f.write(behavior["last_message"].encode("utf-8"))
            else:
                f.write(bytes.fromhex(behavior["last_message_hex"]))

    write(sys.stdout, behavior.get("stdout"), behavior.get("stdout_hex"))
    write(sys.stderr, behavior.get("stderr"), behavior.get("stderr_hex"))

    if behavior.get("sleep_after"):
        while True:
            time.sleep(1000)
    sys.exit(behavior.get("exit", 0))
