"""tools/run-local.sh end to end, everything started once: alice and bob log in to prosody
and become buddies by invitation, each copy of the other's catalogue completes, and the
script prints bob's entry points; then, on that running set-up, the ways a user reaches
alice's library from bob's side, and the account's restart. SIGINT stops everything the
script started and removes its folder. Screenshots go to BUILD_DIR/e2e-artifacts/.
Usage: run_local_test.py BUILD_DIR"""

import hashlib
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

import two_peer_test

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"


class Failure(Exception):
    pass


def processes_matching(texts):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if any(t in args for t in texts):
            found.append((pid, args))
    return found


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(what, seconds, condition):
    """Polls a condition on files other processes write (their lines are the events);
    raises with what was awaited when the bound passes."""
    try:
        return two_peer_test.wait_for(condition, seconds, what)
    except AssertionError as error:
        raise Failure(str(error)) from None


def stop_group(process, first_signal, seconds):
    """Stops a process and its group: first_signal, then SIGKILL after the bound; false
    when it took the kill."""
    os.killpg(process.pid, first_signal)
    try:
        process.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        return False


def get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.read(), reply.headers


def check_stylesheet(web):
    body, headers = get(web + "/Styles/Lumivast.css")
    with open(os.path.join(ROOT, "HttpServer/web/Styles/Lumivast.css"), "rb") as f:
        if body != f.read() or headers.get("Content-Type") != "text/css":
            raise Failure("bob's web application sent %d bytes of %s as its stylesheet"
                          % (len(body), headers.get("Content-Type")))


def alice_songs(folder):
    """(title, artist, sha256) of each song of alice's catalogue, from her own database and
    files."""
    out = subprocess.run(["sqlite3", "-readonly", "-separator", "\t",
                          os.path.join(folder, "alice", "ServerDatabase.db"),
                          "select X.Id, X.Name from XFILES X where X.IsFolder = 0 and "
                          "coalesce(X.RevisionDeleted, 0) = 0 and X.FileType between 1 and 99"],
                         capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def check_browser(web, folder, shots):
    """Chromium walks buddies -> alice -> All Artists -> an artist; the song link's bytes
    are one of alice's files."""
    artist = "Alice Quartet"
    files = {}
    for name in os.listdir(os.path.join(folder, "alice-music")):
        with open(os.path.join(folder, "alice-music", name), "rb") as f:
            files[hashlib.sha256(f.read()).hexdigest()] = name
    # The first song of the artist's page: its id is the link's last path part.
    walk = subprocess.run([PYTHON, "-B", os.path.join(ROOT, "HttpServer/tests/browse_walk.py"), "walk", web,
                           "alice", artist, "", shots], capture_output=True, text=True, timeout=120)
    if walk.returncode != 0:
        raise Failure("browser walk failed: %s" % walk.stderr[-2000:])
    result = json.loads(walk.stdout.strip().splitlines()[-1])
    if result.get("sha256") not in files:
        raise Failure("the browser's song is none of alice's files: %r" % result)
    if result.get("dialogs") or result.get("exceptions"):
        raise Failure("the pages raised dialogs or exceptions: %r" % result)
    return files[result["sha256"]]


def check_photos(web, folder, work):
    """alice's photo page on bob's side lists her photos with their dates and places, and
    each thumbnail is an image identify reads."""
    peers, _ = get(web + "/Browse")
    peer_id = re.search(rb"<Id>(\d+)</Id>\s*<ScreenName>alice</ScreenName>", peers).group(1).decode()
    page, _ = get("%s/Browse/Container/All%%20Photos?peerId=%s" % (web, peer_id))
    page = page.decode()
    names = sorted(re.findall(r"<DisplayName>([^<]*)</DisplayName>", page))
    expected = sorted(os.listdir(os.path.join(folder, "alice-photos")))
    if names != expected:
        raise Failure("alice's photo page lists %r, her folder holds %r" % (names, expected))
    if len(re.findall(r"<Latitude>-?[1-9]\d*</Latitude>", page)) != len(expected) or \
            len(re.findall(r"<DateTaken>[1-9]\d*</DateTaken>", page)) != len(expected):
        raise Failure("alice's photos lack their places or dates: %s" % page[:2000])
    for number, url in enumerate(re.findall(r"<SmallImageURL>([^<]*)</SmallImageURL>", page)):
        body, _ = get(url.replace("&amp;", "&"), timeout=60)
        target = os.path.join(work, "thumbnail-%d.jpg" % number)
        with open(target, "wb") as out:
            out.write(body)
        size = subprocess.run(["identify", "-format", "%m %w %h", target], capture_output=True, text=True).stdout
        kind, width, height = (size.split() + ["", "", ""])[:3]
        if kind != "JPEG" or not width.isdigit() or not 0 < int(width) < 800 or not 0 < int(height) < 600:
            raise Failure("thumbnail %s reads as %r" % (url, size))


def dmap_items(data):
    """DMAP bytes into (tag, value) pairs, containers as lists."""
    containers = {b"msrv", b"mlog", b"avdb", b"mlcl", b"mlit", b"adbs", b"aply", b"mupd"}
    items, at = [], 0
    while at + 8 <= len(data):
        tag, length = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + length]
        items.append((tag, dmap_items(body) if tag in containers else body))
        at += 8 + length
    return items


def find(items, tag):
    for key, value in items:
        if key == tag:
            yield value
        if isinstance(value, list):
            yield from find(value, tag)


def check_daap(daap, folder, work):
    """A DAAP client's requests to alice's share: her songs' titles are her folder's, and
    ffprobe decodes one song fetched from it. (libdmapsharing's client needs a record class
    of the library's exact properties for a share with songs: its Python binding crashes.)"""
    host, port = daap.split(":")
    expected = sorted(os.path.splitext(n)[0].split(" ", 1)[1] for n in os.listdir(os.path.join(folder, "alice-music")))
    base = "http://%s:%s" % (host, port)
    headers = {"Client-DAAP-Version": "3.0"}

    def dmap(path):
        request = urllib.request.Request(base + path, headers=headers)
        with urllib.request.urlopen(request, timeout=10) as reply:
            return dmap_items(reply.read())

    session = struct.unpack(">I", next(find(dmap("/login"), b"mlid")))[0]
    items = dmap("/databases/1/items?session-id=%d&meta=dmap.itemid,dmap.itemname,daap.songformat" % session)
    titles = sorted(v.decode() for v in find(items, b"minm"))
    if titles != expected:
        raise Failure("alice's share lists %r, her folder holds %r" % (titles, expected))
    song = next(find(items, b"mlit"))
    song_id = struct.unpack(">I", next(find(song, b"miid")))[0]
    target = os.path.join(work, "daap-song.mp3")
    request = urllib.request.Request("%s/databases/1/items/%d.mp3?session-id=%d" % (base, song_id, session),
                                     headers=headers)
    with urllib.request.urlopen(request, timeout=60) as reply, open(target, "wb") as out:
        shutil.copyfileobj(reply, out)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", target],
                           capture_output=True, text=True)
    if probe.returncode != 0 or float(probe.stdout.strip() or 0) < 2.5:
        raise Failure("ffprobe on the song from alice's share: %r %r" % (probe.stdout, probe.stderr))


def count(path, pattern):
    return len(re.findall(pattern, read(path), re.M))


def check_account_restart(folder, servers):
    """prosody stops: both peers keep running and log in again once it is back, buddies
    again. The prosody started again goes into servers (stopped by the caller)."""
    config = os.path.join(folder, "prosody", "prosody.cfg.lua")
    running = processes_matching([config])
    if len(running) != 1:
        raise Failure("prosody of the set-up: %r" % running)
    pid = int(running[0][0])
    logs = {n: os.path.join(folder, n + ".log") for n in ("alice", "bob")}
    logins = {n: count(p, r"^loggedin$") for n, p in logs.items()}
    buddies = {"alice": r"^roster .*bob:0:1", "bob": r"^roster .*alice:0:1"}
    rosters = {n: count(p, buddies[n]) for n, p in logs.items()}
    os.kill(pid, signal.SIGTERM)
    for name, path in logs.items():
        wait_for("disconnection of %s" % name, 30, lambda: re.search(r"^disconnected [127]$", read(path), re.M))
    # The old one's pid file goes with it: the new one starts on the same port.
    wait_for("the end of prosody", 20, lambda: not os.path.exists("/proc/%d" % pid))
    servers.append(subprocess.Popen(["prosody", "-F", "--config", config], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True))
    for name, path in logs.items():
        wait_for("second login of %s" % name, 60, lambda: count(path, r"^loggedin$") > logins[name])
        wait_for("roster of %s with the buddy again" % name, 30, lambda: count(path, buddies[name]) > rosters[name])
    for name in logs:
        if not processes_matching([os.path.join(folder, name, "kiv-peer-host")]):
            raise Failure("%s ended while prosody was away" % name)


def check_wrong_password(folder):
    """A peer whose password prosody refuses ends with a clear message."""
    peer = tempfile.mkdtemp(prefix="kiv-wrong-")
    try:
        for name in ("config.xml", "LumivastMediaRootCA.pem"):
            shutil.copy(os.path.join(folder, "bob", name), peer)
        os.symlink(os.path.realpath(os.path.join(folder, "bob", "kiv-peer-host")), os.path.join(peer, "kiv-peer-host"))
        err_path = os.path.join(peer, "stderr")
        # Its stdin stays open: the end of input would stop it too.
        with open(err_path, "w") as err_file:
            child = subprocess.Popen([os.path.join(peer, "kiv-peer-host"), "--account", "-n", "bob", "-l", "elsewhere",
                                      "-p", "not-his-password"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=err_file, start_new_session=True)
        try:
            child.wait(timeout=90)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            raise Failure("a peer with a wrong password did not end: %s" % read(err_path)[-500:])
        finally:
            child.stdin.close()
        err = read(err_path)
        if child.returncode != 3 or "refused this account's name or password" not in err:
            raise Failure("status %d, %r" % (child.returncode, err[-500:]))
    finally:
        shutil.rmtree(peer, ignore_errors=True)


def main():
    build = sys.argv[1]
    log_path = os.path.join(build, "run-local-test.log")
    shots = os.path.join(build, "e2e-artifacts")
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    log = open(log_path, "w+")
    # A session of its own, with SIGINT at its default even when our parent ignores it.
    child = subprocess.Popen(
        [os.path.join(ROOT, "tools/run-local.sh"), "--no-deps", "--build", build],
        stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
        env=dict(os.environ, LUMIVAST_XMPP_RETRY_MS="500"),
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    failures = []
    folder = ports = None
    steps = []
    servers = []

    def text():
        return read(log_path)

    def line(pattern, what, seconds):
        def seen():
            if child.poll() is not None:
                raise Failure("run-local.sh ended (status %s) before %s" % (child.returncode, what))
            return re.search(pattern, text(), re.M)
        return wait_for(what, seconds, seen)

    started = time.monotonic()
    try:
        m = line(r"run-local: folder (\S+); .* stund on (\d+)/(\d+)", "the folder line", 120)
        folder, ports = m.group(1), (m.group(2), m.group(3))
        line(r"run-local: alice and bob are buddies", "buddies", 60)
        line(r"run-local: bob holds alice's \d+ files", "bob's copy of alice's catalogue", 150)
        line(r"run-local: alice holds bob's \d+ files", "alice's copy of bob's catalogue", 150)
        web = line(r"run-local: browse alice's library in bob's web application: (http://\S+)/Browse",
                   "bob's web address", 30).group(1)
        daap = line(r"run-local: alice's DAAP share on bob's side: (\S+:\d+)", "alice's DAAP share", 60).group(1)
        steps.append("set-up %.0f s" % (time.monotonic() - started))
        for name, check in [("stylesheet", lambda: check_stylesheet(web)),
                            ("browser", lambda: check_browser(web, folder, shots)),
                            ("photos", lambda: check_photos(web, folder, shots)),
                            ("DAAP", lambda: check_daap(daap, folder, shots)),
                            ("account restart", lambda: check_account_restart(folder, servers)),
                            ("wrong password", lambda: check_wrong_password(folder))]:
            begun = time.monotonic()
            try:
                check()
            except (Failure, OSError, ValueError, StopIteration, AttributeError, subprocess.SubprocessError) as error:
                failures.append("%s: %s" % (name, error))
            steps.append("%s %.1f s" % (name, time.monotonic() - begun))
    except Failure as error:
        failures.append(str(error))
    for server in servers:
        stop_group(server, signal.SIGTERM, 20)
    if child.poll() is None and not stop_group(child, signal.SIGINT, 30):
        failures.append("run-local.sh did not stop on SIGINT")
    output = text()
    if "EVENT " in output:
        failures.append("the double's events reached the terminal")
    if len(output.splitlines()) > 24:
        failures.append("more than one screen of output")
    if "run-local: stopped every program it started and removed " not in output:
        failures.append("no closing line")
    if folder is None:
        failures.append("no folder line")
    else:
        if os.path.exists(folder):
            failures.append("folder %s left" % folder)
        left = processes_matching([folder, "-p %s " % ports[0]])
        if left:
            failures.append("processes left: %r" % left)
    print("; ".join(steps))
    if failures:
        print(output)
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
