"""Two real peers end to end: stund, the connection-server double, A (the peer sharing a
music and a photo folder, with B as buddy) and B (kiv-peer-host taking music and photos from A). B's
catalogue copy converges to A's; a raw song arrives with the bytes of A's file, and again
from B's cache once A is stopped; a transcoded request is MP3 at 128 kbit/s of the
source's duration; a scaled photo is a readable image.

Usage: two_peer_test.py BUILD_DIR [--netns]   (exit 77: skipped)"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import queue
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOUBLE = os.path.join(ROOT, "tests", "support", "cs_double")
SONG_SECONDS = 125  # at 320 kbit/s: a raw song of about 5 MB


def free_port(kind):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sqlite(path, sql):
    out = subprocess.run(["sqlite3", "-readonly", path, sql], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else None


class Processes:
    def __init__(self):
        self.children = []

    def start(self, args, log, **kw):
        child = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, start_new_session=True, **kw)
        self.children.append(child)
        return child

    def stop(self, child):
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGTERM)
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()

    def stop_all(self):
        for child in reversed(self.children):
            self.stop(child)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.25)
    raise AssertionError("timed out waiting for " + what)


def make_fixtures(work):
    music = os.path.join(work, "music")
    photos = os.path.join(work, "photos")
    os.makedirs(music)
    os.makedirs(photos)
    song = os.path.join(music, "tone.mp3")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=44100:duration=%d" % SONG_SECONDS,
                    "-ac", "2", "-b:a", "320k", song], check=True)
    photo = os.path.join(photos, "test.jpg")
    subprocess.run(["convert", "-size", "1024x768", "gradient:red-blue", photo], check=True)
    return music, photos, song, photo


def peer_folder(work, name, certs, stun, tcp, udp, program):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    shutil.copy(os.path.join(certs, "LumivastMediaRootCA.pem"), folder)
    with open(os.path.join(folder, "config.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<ConfigXml><CommonConfig>\n'
                "<StunServer><Name1>127.0.0.1</Name1><Name2>127.0.0.2</Name2><Port1>%d</Port1>"
                "<Port2>%d</Port2></StunServer>\n"
                "<ConnectionServer><Name>127.0.0.1</Name><UdpPort>%d</UdpPort><TcpPort>%d</TcpPort>"
                "</ConnectionServer>\n</CommonConfig></ConfigXml>\n" % (stun[0], stun[1], udp, tcp))
    link = os.path.join(folder, os.path.basename(program))
    os.symlink(program, link)
    return folder, link


class Host:
    """kiv-peer-host: a line on stdin, its answer line on stdout."""

    def __init__(self, child):
        self.child = child
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.child.stdout:
            self.lines.put(line.strip())

    def answer(self, prefix, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no '%s' line from kiv-peer-host" % prefix)
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line.startswith(prefix):
                return line

    def play(self, args, seconds=180):
        self.child.stdin.write("play " + args + "\n")
        self.child.stdin.flush()
        line = self.answer("play ", seconds)
        print(line)
        return dict(part.split("=") for part in line.split()[2:] if "=" in part), line.split()[1]


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,bit_rate:format=duration",
                          "-of", "json", path], capture_output=True, text=True)
    return json.loads(out.stdout) if out.returncode == 0 else None


def live_files(database, id_column):
    return sqlite(database, "select %s, DisplayName, Size from XFILES where RevisionDeleted is null and "
                            "IsFolder = 0 order by %s;" % (id_column, id_column))


def main():
    build = os.path.abspath(sys.argv[1])
    for tool in ("stund", "ffmpeg", "ffprobe", "identify", "convert", "sqlite3"):
        if shutil.which(tool) is None:
            print("skipped: %s missing" % tool)
            return 77
    work = tempfile.mkdtemp(prefix="lumivast-two-peers.")
    procs = Processes()
    log = open(os.path.join(work, "processes.log"), "w+")
    failures = []
    try:
        music, photos, song, photo = make_fixtures(work)
        stun = (free_port("udp"), free_port("udp"))
        procs.start(["stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", str(stun[0]), "-o", str(stun[1])],
                    subprocess.DEVNULL)
        certs = os.path.join(work, "certs")
        subprocess.run([sys.executable, "-B", DOUBLE, "--make-certs", certs, "--cn", "127.0.0.1"], check=True,
                       stdout=subprocess.DEVNULL)
        double_log = open(os.path.join(work, "double.log"), "w+")
        procs.start([sys.executable, "-B", "-u", DOUBLE, "--certs", certs, "--control", os.path.join(work, "control")],
                    double_log)

        def double_ready():
            with open(double_log.name) as f:
                for line in f:
                    if line.startswith("READY"):
                        return dict(part.split("=") for part in line.split()[1:] if "=" in part)
            return None
        ports = wait_for(double_ready, 20, "the double")
        tcp, udp = int(ports["tcp"]), int(ports["udp"])

        # A runs the same peer as LumivastPeer, through the embedding interface, because only
        # a host can give the peer its buddy list.
        a_folder, a_program = peer_folder(work, "alice", certs, stun, tcp, udp,
                                          os.path.join(build, "Core", "kiv-peer-host"))
        b_folder, b_program = peer_folder(work, "bob", certs, stun, tcp, udp,
                                          os.path.join(build, "Core", "kiv-peer-host"))
        alice = procs.start([a_program, "--buddy", "bob", "Music,Photo", "-n", "alice", "-l", "home", "-p",
                             "alice-password", "-s", music, "-o", photos], log, stdin=subprocess.PIPE)
        bob_child = subprocess.Popen([b_program, "--buddy", "alice", "Music,Photo", "-n", "bob", "-l", "home",
                                      "-p", "bob-password"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                     text=True, start_new_session=True)
        procs.children.append(bob_child)
        bob = Host(bob_child)
        bob.answer("READY", 30)

        a_db = os.path.join(a_folder, "ServerDatabase.db")
        b_db = os.path.join(b_folder, "ClientDatabase.db")

        def converged():
            a = live_files(a_db, "Id")
            b = live_files(b_db, "RemoteId")
            return a if a and a.count("\n") >= 2 and a == b else None
        started = time.monotonic()
        catalogue = wait_for(converged, 180, "B's copy of A's catalogue")
        print("catalogue converged in %.1f s:\n%s" % (time.monotonic() - started, catalogue))
        ids = {}
        for row in catalogue.strip().split("\n"):
            remote_id, name, _ = row.split("|")
            ids[name] = remote_id
        key = "alice - home"
        song_id = ids["tone.mp3"]
        photo_id = ids["test.jpg"]
        out = lambda name: os.path.join(work, name)

        fields, result = bob.play("%s %s raw %s" % (key, song_id, out("raw1.mp3")))
        if result != "ok" or sha256(out("raw1.mp3")) != sha256(song):
            failures.append("raw song differs from A's file")
        print("B4 remote raw song of %d bytes: first byte %s ms, last byte %s ms"
              % (os.path.getsize(song), fields.get("first_ms"), fields.get("last_ms")))

        fields, result = bob.play("%s %s mp3 128 %s" % (key, song_id, out("song128.mp3")))
        info = probe(out("song128.mp3")) if result == "ok" else None
        source = probe(song)
        if not info or not source:
            failures.append("transcoded song unreadable: " + result)
        else:
            stream = info["streams"][0]
            duration = float(info["format"]["duration"])
            if stream["codec_name"] != "mp3" or abs(int(stream.get("bit_rate", 0)) - 128000) > 1000 or \
                    abs(duration - float(source["format"]["duration"])) > 1:
                failures.append("transcoded song is %r" % info)

        fields, result = bob.play("%s %s photo 320 240 %s" % (key, photo_id, out("photo.jpg")))
        shown = subprocess.run(["identify", out("photo.jpg")], capture_output=True, text=True)
        if result != "ok" or shown.returncode != 0:
            failures.append("scaled photo unreadable: %s %s" % (result, shown.stderr))
        else:
            print(shown.stdout.strip())

        procs.stop(alice)
        fields, result = bob.play("%s %s raw %s" % (key, song_id, out("raw2.mp3")))
        if result != "ok" or sha256(out("raw2.mp3")) != sha256(song):
            failures.append("raw song not served from B's cache with A stopped: " + result)
    except (AssertionError, OSError, subprocess.CalledProcessError) as e:
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        procs.stop_all()
        if failures:
            log.seek(0)
            print(log.read()[-20000:])
            print("\n".join(failures))
        if failures and os.environ.get("KIV_KEEP_WORK"):
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
