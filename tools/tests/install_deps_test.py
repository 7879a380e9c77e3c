"""tools/install-deps.sh with the package manager locked by another program: it says who
holds the lock, waits, then installs; and it gives up with a clear message after its bound.
apt-get is a stand-in on PATH and the lock is a file of the test's own, so the machine's
package manager is never touched. It asks dpkg-query once for the whole list."""

import fcntl
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "tools", "install-deps.sh")


class InstallDepsLockTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.lock = os.path.join(d, "lock-frontend")
        open(self.lock, "w").close()
        deps = os.path.join(d, "deps.txt")
        with open(deps, "w") as f:
            f.write("# a package no system has\nkiv-no-such-package\n")
        bin_dir = os.path.join(d, "bin")
        os.mkdir(bin_dir)
        self.calls = os.path.join(d, "calls")
        with open(os.path.join(bin_dir, "apt-get"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >> "%s"\n' % self.calls)
        os.chmod(os.path.join(bin_dir, "apt-get"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
                        LUMIVAST_DEPS_FILE=deps, LUMIVAST_APT_LOCKS=self.lock + " " + os.path.join(d, "absent"))

    def tearDown(self):
        self.dir.cleanup()

    def start(self, wait_seconds):
        env = dict(self.env, LUMIVAST_APT_LOCK_WAIT=str(wait_seconds))
        return subprocess.Popen(["bash", SCRIPT], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    def test_waits_for_the_holder_then_installs(self):
        holder = open(self.lock, "w")
        fcntl.lockf(holder, fcntl.LOCK_EX)
        child = self.start(300)
        lines = []
        for line in child.stdout:
            lines.append(line)
            if line.startswith("Waiting for the package manager"):
                break
        self.assertIn("Installing 1 Debian package(s): kiv-no-such-package\n", lines)
        self.assertIn("held by process %d" % os.getpid(), lines[-1])
        self.assertFalse(os.path.exists(self.calls), "apt-get ran while the lock was held")
        holder.close()  # releases the lock
        rest = child.stdout.read()
        self.assertEqual(0, child.wait(), rest)
        self.assertIn("The package manager is free again", rest)
        with open(self.calls) as f:
            calls = f.read().splitlines()
        self.assertEqual(2, len(calls), calls)
        self.assertTrue(calls[0].endswith("update -q"), calls)
        self.assertIn("install -y -q --no-install-recommends kiv-no-such-package", calls[1])
        self.assertTrue(all("DPkg::Lock::Timeout=300" in c for c in calls), calls)

    def test_gives_up_after_its_bound(self):
        holder = open(self.lock, "w")
        fcntl.lockf(holder, fcntl.LOCK_EX)
        child = self.start(0)
        output = child.stdout.read()
        self.assertEqual(1, child.wait(), output)
        holder.close()
        self.assertIn("stayed locked by process %d for 0 s" % os.getpid(), output)
        self.assertFalse(os.path.exists(self.calls))

    def test_nothing_missing_needs_no_lock(self):
        with open(self.env["LUMIVAST_DEPS_FILE"], "w") as f:
            f.write("bash\n")
        holder = open(self.lock, "w")
        fcntl.lockf(holder, fcntl.LOCK_EX)
        child = self.start(0)
        output = child.stdout.read()
        self.assertEqual(0, child.wait(), output)
        holder.close()
        self.assertEqual("", output)

    def test_one_package_query_for_the_whole_list(self):
        # A stand-in dpkg-query counts its calls and hands each to the real one.
        real = subprocess.run(["sh", "-c", "command -v dpkg-query"], capture_output=True,
                              text=True).stdout.strip()
        bin_dir = os.path.join(self.dir.name, "bin")
        queries = os.path.join(self.dir.name, "queries")
        with open(os.path.join(bin_dir, "dpkg-query"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\nexec %s "$@"\n' % (queries, real))
        os.chmod(os.path.join(bin_dir, "dpkg-query"), 0o755)
        with open(self.env["LUMIVAST_DEPS_FILE"], "w") as f:
            f.write("bash\nkiv-no-such-package  # missing\ncoreutils\n\nkiv-second-missing\n")
        child = self.start(0)
        output = child.stdout.read()
        self.assertEqual(0, child.wait(), output)
        self.assertIn("Installing 2 Debian package(s): kiv-no-such-package kiv-second-missing\n",
                      output)
        with open(queries) as f:
            calls = f.read().splitlines()
        self.assertEqual(1, len(calls), calls)


if __name__ == "__main__":
    unittest.main()
