"""The two-peer test stopped by SIGTERM (as timeout and ctest stop it) leaves nothing behind:
it is started with a temporary folder of its own, stopped once its connection-server double
is ready, and afterwards no process it started (this script adopts orphans as a subreaper)
and no folder of its is left.
Usage: two_peer_sigterm_test.py BUILD_DIR   (exit 77: skipped)"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import two_peer_test

HERE = os.path.dirname(os.path.abspath(__file__))
PR_SET_CHILD_SUBREAPER = 36


def children():
    """The processes whose parent is this one, once those that ended are reaped: (pid, command line)."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass
    except ChildProcessError:
        pass
    # The fields after the command's name: state, then the parent's pid.
    return [(int(pid), args.strip()) for pid, fields, args in two_peer_test.processes()
            if int(fields[1]) == os.getpid()]


def main():
    if shutil.which("stund") is None:
        print("skipped: stund missing")
        return 77
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("skipped: cannot adopt orphans (prctl)")
        return 77
    own = tempfile.mkdtemp(prefix="two-peer-sigterm.")
    try:
        test = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "two_peer_test.py"), sys.argv[1]],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, TMPDIR=own))
        said = []
        for line in test.stdout:
            said.append(line)
            if "double ready" in line:
                break
        else:
            test.wait()
            print("".join(said))
            if test.returncode == 77:
                return 77
            print("FAILED: the test ended (%d) before its double was ready" % test.returncode)
            return 1
        test.send_signal(signal.SIGTERM)
        # Not read to its end: a helper left running would hold the pipe open.
        status = test.wait(timeout=60)
        # What it left: orphans are ours now; give their own ends a moment.
        deadline = time.monotonic() + 5
        while children() and time.monotonic() < deadline:
            time.sleep(0.1)
        left = children()
        folders = os.listdir(own)
        failures = []
        if left:
            failures.append("processes left: %s" % left)
        if folders:
            failures.append("folders left in %s: %s" % (own, folders))
        if status == 0:
            failures.append("the stopped test passed")
        if failures:
            print("".join(said))
            print("FAILED: " + "; ".join(failures))
            return 1
        print("stopped with SIGTERM at the double's start (status %d): no process and no folder left" % status)
        return 0
    finally:
        # Whatever is left, and what its end hands to us in turn.
        deadline = time.monotonic() + 10
        while children() and time.monotonic() < deadline:
            for pid, _ in children():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)
        shutil.rmtree(own, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
