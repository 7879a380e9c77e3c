"""README's "Use it with a friend", step by step, on two network namespaces joined by a
link: tools/run-services.sh runs on the first (the machine both reach, with two addresses);
each friend copies the folder it names and runs the command it prints, alice on the first
machine and bob on the second, each sharing one song. alice invites bob, bob accepts, and
each lists the other's song through its own web application. Then the services are started
again with the same folder: the same commands, and the two peers, started again, log in and
are still buddies without a new invitation. Then alice removes bob: within 10 s neither web
application lists the other, their DAAP shares and UPnP servers are gone, and a request for
the other's song gets an error status.
Needs root (exits 77 otherwise).
Usage: run_services_test.py BUILD_DIR"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Failure(Exception):
    pass


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Lines:
    """A child's standard output read line by line on a thread of its own."""

    def __init__(self, process):
        self.process = process
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def expect(self, pattern, seconds):
        """The first match of pattern in a line, waiting up to seconds for it."""
        end = time.monotonic() + seconds
        with self.cond:
            while True:
                for line in self.lines:
                    found = line is not None and re.search(pattern, line)
                    if found:
                        return found
                if self.lines and self.lines[-1] is None:
                    raise Failure("ended without %r:\n%s" % (pattern, self.text()))
                left = end - time.monotonic()
                if left <= 0:
                    raise Failure("no %r within %d s:\n%s" % (pattern, seconds, self.text()))
                self.cond.wait(left)

    def text(self):
        return "\n".join(line for line in self.lines if line is not None)


def make_song(folder, title):
    os.makedirs(folder)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                    "-c:a", "libmp3lame", "-b:a", "64k", "-metadata", "title=" + title, "-metadata",
                    "artist=" + title + " Band", os.path.join(folder, title + ".mp3")], check=True)


def get(namespace, url, status=False):
    """The body (or with status, the HTTP status) of url from inside namespace."""
    args = ["ip", "netns", "exec", namespace, "curl", "-s", "--max-time", "10", url]
    if status:
        args[5:5] = ["-o", "/dev/null", "-w", "%{http_code}"]
    return subprocess.run(args, capture_output=True, text=True, errors="replace").stdout


def buddy_page(namespace, web, buddy):
    """The All Songs page of buddy and its peer id; None while the web application lists no buddy."""
    peers = get(namespace, web + "/Browse")
    found = re.search(r"<Id>(\d+)</Id>\s*<ScreenName>%s</ScreenName>" % re.escape(buddy), peers)
    if not found:
        return None
    return found.group(1), get(namespace, "%s/Browse/Container/All%%20Songs?peerId=%s" % (web, found.group(1)))


def buddy_songs(namespace, web, buddy):
    """The titles the web application lists for buddy's songs; None while it lists no buddy."""
    page = buddy_page(namespace, web, buddy)
    if page is None:
        return None
    return [urllib.parse.unquote(title) for title in re.findall(r"<Title>([^<]*)</Title>", page[1])]


def start_services(machine, build, name, work, children):
    """The README's command on the machine both reach (the build is the test's), and its lines."""
    services = subprocess.Popen(
        ["ip", "netns", "exec", machine, os.path.join(ROOT, "tools", "run-services.sh"), "--no-deps",
         "--no-build", "--build", build, "--name", name, "--address", "10.77.0.1", "--address2", "10.77.0.3",
         "--folder", os.path.join(work, "services")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True,
        env=dict(os.environ, LUMIVAST_PEER_LIST_INTERVAL_S="2"))
    children.append(services)
    said = Lines(services)
    said.expect(r"Ctrl-C stops them", 120)
    return services, said


def stop(child):
    """Stops a child's process group as Ctrl-C does (SIGTERM for the peers) and waits for it."""
    if child.poll() is None:
        os.killpg(child.pid, signal.SIGINT)
    return child.wait(timeout=30)


def start_peer(machine, command, computer, home, children):
    peer = subprocess.Popen(["ip", "netns", "exec", machine, "bash", "-c", command], cwd=computer,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True, env=dict(os.environ, HOME=home))
    children.append(peer)
    return peer, Lines(peer), machine


def wait_songs(peers, webs, began):
    for name, buddy in (("alice", "bob"), ("bob", "alice")):
        want = [buddy.capitalize() + " Tune"]
        end = time.monotonic() + 120
        while True:
            titles = buddy_songs(peers[name][2], webs[name], buddy)
            if titles == want:
                break
            if time.monotonic() > end:
                raise Failure("%s's web application lists %r for %s, not %r\n%s" %
                              (name, titles, buddy, want, peers[name][1].text()))
            time.sleep(0.5)
        print("%s lists %s's song over its web application (at %.0f s)" % (name, buddy, time.monotonic() - began))


def end_peers(peers):
    for peer, _, _ in peers.values():
        peer.stdin.close()
    for peer, _, _ in peers.values():
        if peer.wait(timeout=60) != 0:
            raise Failure("a peer ended with %d" % peer.returncode)


def main():
    build = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("run_services_test: needs root and ip(8)")
        return 77
    tag = "%d" % os.getpid()
    machines = ["kivsvc%sa" % tag, "kivsvc%sb" % tag]
    link = ["ksa%s" % tag, "ksb%s" % tag]
    work = tempfile.mkdtemp(prefix="run-services-test.")
    began = time.monotonic()
    children = []
    try:
        try:
            for machine in machines:
                run("ip", "netns", "add", machine)
                run("ip", "-n", machine, "link", "set", "lo", "up")
            run("ip", "link", "add", link[0], "netns", machines[0], "type", "veth", "peer", "name", link[1],
                "netns", machines[1])
        except subprocess.CalledProcessError as error:
            print("run_services_test: cannot make the namespaces: %s" % error.stderr)
            return 77
        # Both machines find the services' machine by its name, as the script asks.
        service_name = "lumivast-services-%s.test" % tag
        for machine in machines:
            os.makedirs("/etc/netns/" + machine, exist_ok=True)
            with open("/etc/netns/%s/hosts" % machine, "w") as hosts:
                hosts.write("127.0.0.1 localhost\n10.77.0.1 %s\n" % service_name)
        for machine, device, addresses in ((machines[0], link[0], ["10.77.0.1/24", "10.77.0.3/24"]),
                                           (machines[1], link[1], ["10.77.0.2/24"])):
            for address in addresses:
                run("ip", "-n", machine, "addr", "add", address, "dev", device)
            run("ip", "-n", machine, "link", "set", device, "up")

        services, said = start_services(machines[0], build, service_name, work, children)
        peers = {}
        commands = {}
        for name, machine in (("alice", machines[0]), ("bob", machines[1])):
            folder = said.expect(r"^run-services: %s: copy the folder (\S+) to your computer" % name, 1).group(1)
            commands[name] = said.expect(r"^run-services: %s:   (\./LumivastPeer .*)$" % name, 1).group(1)
            # The friend's computer: the copied folder and a home with Music and Pictures.
            computer = os.path.join(work, name + "-computer")
            shutil.copytree(folder, computer, symlinks=True)
            if not os.access(os.path.join(computer, "install-packages.sh"), os.X_OK):
                raise Failure("%s's folder has no install-packages.sh" % name)
            home = os.path.join(work, name + "-home")
            make_song(os.path.join(home, "Music"), name.capitalize() + " Tune")
            os.makedirs(os.path.join(home, "Pictures"))
            peers[name] = start_peer(machine, commands[name], computer, home, children)
        alice, bob = peers["alice"], peers["bob"]
        webs = {}
        for name, (_, lines, _) in peers.items():
            webs[name] = lines.expect(r"^web application: (http://127\.0\.0\.1:\d+)/Browse$", 60).group(1)
            lines.expect(r"^logged in$", 60)
        alice[0].stdin.write("invite bob Music\n")
        alice[0].stdin.flush()
        bob[1].expect(r"^invitation from alice ", 60)
        bob[0].stdin.write("accept alice\n")
        bob[0].stdin.flush()
        alice[1].expect(r"^buddies: bob \(buddy, online", 60)
        wait_songs(peers, webs, began)
        end_peers(peers)

        # Started again with the same folder: the same commands; the copies and the buddies stay.
        if stop(services) != 130:
            raise Failure("run-services ended with %d on Ctrl-C" % services.returncode)
        services, said = start_services(machines[0], build, service_name, work, children)
        said.expect(r"^run-services: reusing the set-up in ", 1)
        for name, machine in (("alice", machines[0]), ("bob", machines[1])):
            again = said.expect(r"^run-services: %s:   (\./LumivastPeer .*)$" % name, 1).group(1)
            if again != commands[name]:
                raise Failure("the command for %s changed: %r, then %r" % (name, commands[name], again))
            peers[name] = start_peer(machine, again, os.path.join(work, name + "-computer"),
                                     os.path.join(work, name + "-home"), children)
        alice, bob = peers["alice"], peers["bob"]
        for name, (_, lines, _) in peers.items():
            webs[name] = lines.expect(r"^web application: (http://127\.0\.0\.1:\d+)/Browse$", 60).group(1)
            lines.expect(r"^logged in$", 60)
        alice[1].expect(r"^buddies: bob \(buddy, ", 60)
        bob[1].expect(r"^buddies: alice \(buddy, ", 60)
        wait_songs(peers, webs, began)
        servers = {}
        for name, buddy in (("alice", "bob"), ("bob", "alice")):
            lines = peers[name][1]
            daap = lines.expect(r"^%s - home: DAAP share at (127\.0\.0\.1:\d+)$" % buddy, 60).group(1)
            upnp = lines.expect(r"^%s - home: UPnP/DLNA media server .* at (http://127\.0\.0\.1:\d+/description\.xml)$"
                                % buddy, 60).group(1)
            peer_id, page = buddy_page(peers[name][2], webs[name], buddy)
            songs = re.findall(r"<Id>(\d+)</Id>", page)
            if not songs:
                raise Failure("no song id in %s's page of %s:\n%s" % (name, buddy, page))
            song = "%s/Play/%s/%s" % (webs[name], peer_id, songs[0])
            servers[name] = (daap, upnp, song)

        # alice removes bob: gone on both sides within 10 s, whatever the peer list says.
        alice[0].stdin.write("remove bob\n")
        alice[0].stdin.flush()
        alice[1].expect(r"^done: remove bob$", 30)
        removed = time.monotonic()
        for name, buddy in (("alice", "bob"), ("bob", "alice")):
            daap, upnp, song = servers[name]
            lines, machine = peers[name][1], peers[name][2]
            lines.expect(r"^%s - home: DAAP share at %s stopped$" % (buddy, re.escape(daap)),
                         max(0.1, removed + 10 - time.monotonic()))
            lines.expect(r"^%s - home: UPnP/DLNA media server .* at %s stopped$" % (buddy, re.escape(upnp)),
                         max(0.1, removed + 10 - time.monotonic()))
            while buddy_songs(machine, webs[name], buddy) is not None:
                if time.monotonic() > removed + 10:
                    raise Failure("%s's web application still lists %s 10 s after the removal" % (name, buddy))
                time.sleep(0.2)
            status = get(machine, song, status=True)
            if not re.match(r"^[45]\d\d$", status):
                raise Failure("%s's request for %s's song answered %r, not an error status" % (name, buddy, status))
            for url in ("http://%s/server-info" % daap, upnp):
                if get(machine, url, status=True) not in ("000", "404"):
                    raise Failure("%s still answers at %s" % (name, url))
            print("%s no longer lists %s, its servers gone, its song refused (%s) at %.1f s after the removal" %
                  (name, buddy, status, time.monotonic() - removed))
        end_peers(peers)
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        for log in ("services/double.log", "services/prosody.log", "alice-computer/LumivastPeer.log",
                    "bob-computer/LumivastPeer.log"):
            path = os.path.join(work, log)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    # The peers' lines of buddies and their servers, not the list loop's.
                    text = "".join(line for line in f if "LumivastPeer" not in log or
                                   re.search(r"[Bb]uddy|buddies|Daap|UPnP|offline", line))
                    print("--- %s ---\n%s" % (log, text[-6000:]))
        return 1
    finally:
        for child in reversed(children):
            if child.poll() is None:
                try:
                    os.killpg(child.pid, signal.SIGINT if child.args[4].endswith("run-services.sh") else signal.SIGTERM)
                    child.wait(timeout=20)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    os.killpg(child.pid, signal.SIGKILL)
                    child.wait()
        for machine in machines:
            subprocess.run(["ip", "netns", "del", machine], stderr=subprocess.DEVNULL)
            shutil.rmtree("/etc/netns/" + machine, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
