#!/usr/bin/env python3
"""The password prompt of the command line, answered through a pseudo-terminal.

Runs the configuration driver (argument 1) as "<temporary folder>/lumivast" on a
pseudo-terminal, answers "Enter Pasword:" and checks the exit status, the output, the
log and the store. The password never appears in any output, in the log or in the
store file, and a password given with -p is gone from the running process's command
line.
"""
import os
import pty
import select
import shutil
import sqlite3
import sys
import tempfile
import time

DRIVER = sys.argv[1]
PROMPT = b"Enter Pasword:"
USAGE_START = b"\r\nUsage:  -n <screen name> -l <location> [-p <password>]"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def read_until(fd, wanted, deadline):
    """Reads the terminal until wanted appears (or, with None, until it closes)."""
    seen = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        seen += chunk
        if wanted is not None and wanted in seen:
            break
    return seen


def run(folder, args, answer=None, hold=False, while_held=None):
    """Runs the driver on a terminal; returns (exit status, everything it printed)."""
    argv = [os.path.join(folder, "lumivast")] + args
    env = dict(os.environ)
    if hold:
        env["LUMIVAST_DRIVER_HOLD"] = "1"
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(DRIVER, argv, env)
    deadline = time.monotonic() + 60
    output = b""
    if answer is not None:
        output += read_until(fd, PROMPT, deadline)
        os.write(fd, answer)
    if hold:
        output += read_until(fd, b"initialized", deadline)
        if while_held is not None:
            while_held(pid)
        os.write(fd, b"\n")
    output += read_until(fd, None, deadline)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), output


def stored(folder):
    with sqlite3.connect(os.path.join(folder, "LumivastMedia.db")) as db:
        return dict(db.execute("select Name, Value from CONFIG"))


def never_shown(folder, output, password):
    secret = password.encode()
    log = open(os.path.join(folder, "driver.log"), "rb").read()
    store = open(os.path.join(folder, "LumivastMedia.db"), "rb").read()
    check(secret not in output, "password in the output: %r" % output)
    check(secret not in log, "password in the log")
    check(secret not in store, "password in the store file")


def case(name, args, answer, status, texts, password, hold=False, while_held=None):
    print("case:", name)
    folder = tempfile.mkdtemp(prefix="lumivast-prompt-")
    try:
        code, output = run(folder, args, answer, hold, while_held)
        check(code == status, "%s: exit status %d, not %d; output %r" % (name, code, status, output))
        for text in texts:
            check(text in output, "%s: %r missing from %r" % (name, text, output))
        if password is not None:
            never_shown(folder, output, password)
        return stored(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def error(message):
    return b"Command line error: " + message + USAGE_START


identity = ["-n", "alice", "-l", "home"]
case("five bytes", identity, b"abcde\n", 255,
     [PROMPT, error(b"Passwords must be between 6 and 32 characters")], "abcde")
case("no answer", identity, b"\n", 255, [PROMPT, error(b"Missing Password")], None)
case("end of input", identity, b"\x04", 255, [PROMPT, error(b"Missing Password")], None)
rows = case("good answer", identity, b"goodpass1\n", 0, [PROMPT], "goodpass1")
check(rows.get("Account Settings", "").startswith("{AES-256-GCM}"), "answer stored sealed: %r" % rows)
check(rows.get("Account Autologon") is None, "no autologon without a password on the command line")


def cmdline_without_password(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        cmdline = f.read()
    check(b"-n\0alice\0" in cmdline, "command line readable: %r" % cmdline)
    check(b"Pw-given9" not in cmdline, "password left in the command line: %r" % cmdline)


rows = case("password given with -p", identity + ["-p", "Pw-given9"], None, 0, [b"initialized"],
            "Pw-given9", hold=True, while_held=cmdline_without_password)
check(rows.get("Account Autologon") == "1", "autologon with name and password given: %r" % rows)

if failures:
    print("%d failure(s)" % len(failures))
    sys.exit(1)
print("all cases passed")
