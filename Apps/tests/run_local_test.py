"""tools/run-local.sh end to end, everything started once: alice and bob log in to prosody
and become buddies by invitation, each copy of the other's catalogue completes, and the
script prints bob's entry points (alice's DAAP share announced by DNS-SD); then, on that
running set-up, the ways a user reaches alice's library from bob's side, the account's
restart, and alice going offline (a grace of 1 s for her DAAP share; the peers' periods
shortened, so that no step waits out protocol time). SIGINT stops everything the script
started and removes its folder. Screenshots go to BUILD_DIR/e2e-artifacts/; each step's time
is printed.
Runs in network, mount and pid namespaces of its own (tests/support/kiv-mdns-ns.sh), where
SSDP and DNS-SD stay on lo.
Usage: run_local_test.py BUILD_DIR"""

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

import two_peer_test

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"
# The peers' periods shortened, so that no step waits out protocol time: a new revision is
# registered within 5 s and listed within 2 s, bob asks for it within 1 s, and a connection
# to alice keeps her online for 6 s after she left (not 30).
QUICK = {"LUMIVAST_PEER_MAINTENANCE_S": "1", "LUMIVAST_REGISTRATION_WAIT_S": "5",
         "LUMIVAST_PEER_LIST_INTERVAL_S": "2"}


class Failure(Exception):
    pass


def processes_matching(texts):
    return [(pid, args) for pid, _, args in two_peer_test.processes() if any(t in args for t in texts)]


def group_state(pgid):
    """The processes of a group: state, kernel wait and signal masks (hex: pending, blocked,
    ignored, caught), with their command lines."""
    lines = []
    for pid, fields, args in two_peer_test.processes():
        if int(fields[2]) != pgid:
            continue
        try:
            with open("/proc/%s/status" % pid) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open("/proc/%s/wchan" % pid) as f:
                wchan = f.read()
        except OSError:
            continue
        lines.append("%s %s %s %s pnd=%s blk=%s ign=%s cgt=%s %s" % (
            pid, fields[1], fields[0], wchan, status.get("SigPnd", "").strip(), status.get("SigBlk", "").strip(),
            status.get("SigIgn", "").strip(), status.get("SigCgt", "").strip(), args[:200]))
    return "\n".join(lines)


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
    with open(os.path.join(ROOT, "HttpServer/App/web/Styles/Lumivast.css"), "rb") as f:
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
    walk = subprocess.run([PYTHON, "-B", os.path.join(ROOT, "HttpServer/App/tests/browse_walk.py"), "walk", web,
                           "alice", artist, "", shots], capture_output=True, text=True, timeout=120)
    if walk.returncode != 0:
        raise Failure("browser walk failed: %s" % walk.stderr[-2000:])
    result = json.loads(walk.stdout.strip().splitlines()[-1])
    if result.get("sha256") not in files:
        raise Failure("the browser's song is none of alice's files: %r" % result)
    if result.get("dialogs") or result.get("exceptions") or result.get("banners"):
        raise Failure("the pages raised dialogs, exceptions or XSLT banners: %r" % result)
    return result["play"], result["sha256"]


def fetch(url, headers=None, timeout=60):
    """Status, headers and body of a GET; a body shorter than its Content-Length raises."""
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, b""
    except http.client.HTTPException as error:
        raise Failure("%s: %r" % (url, error)) from None


def identify(body, work, name):
    """(format, width, height) of an image as ImageMagick reads it; format "" when it reads none."""
    target = os.path.join(work, name)
    with open(target, "wb") as out:
        out.write(body)
    shown = subprocess.run(["identify", "-format", "%m %w %h", target], capture_output=True, text=True)
    fields = shown.stdout.split() if shown.returncode == 0 else []
    return tuple(fields) if len(fields) == 3 else ("", "", "")


def check_photos(web, folder, work):
    """alice's photo page on bob's side lists her photos with their dates and places, and
    each thumbnail is an image identify reads. Each full-size image is her file itself
    (none is above the large size), as curl and chromium read it; a device's profile or a
    link's clientProfile sizes a photo; a second request on the connection is answered."""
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
    stored = {}
    for name in os.listdir(os.path.join(folder, "alice-photos")):
        with open(os.path.join(folder, "alice-photos", name), "rb") as f:
            stored[hashlib.sha256(f.read()).hexdigest()] = name
    large = [url.replace("&amp;", "&") for url in re.findall(r"<LargeImageURL>([^<]*)</LargeImageURL>", page)]
    for url in large:
        status, headers, body = fetch(url)
        if status != 200 or hashlib.sha256(body).hexdigest() not in stored or \
                headers.get("Content-Length") != str(len(body)):
            raise Failure("%s: status %d, %d bytes announced as %s, none of alice's photos"
                          % (url, status, len(body), headers.get("Content-Length")))
    walk = subprocess.run([PYTHON, "-B", os.path.join(ROOT, "HttpServer/App/tests/browse_walk.py"), "fullsize", work]
                          + large, capture_output=True, text=True, timeout=180)
    if walk.returncode != 0:
        raise Failure("chromium on the full-size photos: %s" % walk.stderr[-2000:])
    for shown in json.loads(walk.stdout.strip().splitlines()[-1])["pages"]:
        if not shown["loaded"] or shown["failed"] or shown["size"] != "800x600":
            raise Failure("chromium on a full-size photo: %r" % shown)
    # Sizes of the medium image: the Xbox's own profile (640x480) by its User-Agent or by the
    # link's clientProfile; the default profile (600 pixels) for a player no list names.
    medium = large[0].replace("imageSize=largeImage", "imageSize=mediumImage")
    plain = re.sub(r"clientProfile=[^&]*&", "", medium)
    for url, agent, expected in [(plain, "Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0", "640 480"),
                                 (plain.replace("?", "?clientProfile=Xbox&"), "Wget/1.21", "640 480"),
                                 (plain, "Wget/1.21", "600 450")]:
        status, headers, body = fetch(url, {"User-Agent": agent})
        kind, width, height = identify(body, work, "medium.jpg")
        if status != 200 or "%s %s" % (width, height) != expected or headers.get("Content-Length") != str(len(body)):
            raise Failure("%s for %s: status %d, %s %sx%s of %d bytes (announced %s), %s expected"
                          % (url, agent, status, kind, width, height, len(body), headers.get("Content-Length"),
                             expected))
    check_keep_alive(web)


def check_keep_alive(web):
    """Two requests on one connection of bob's web application: both answered."""
    host, port = web.split("//")[1].split(":")
    with socket.create_connection((host, int(port)), timeout=10) as connection:
        stream = connection.makefile("rb")
        for number in (1, 2):
            connection.sendall(b"GET /Styles/Lumivast.css HTTP/1.1\r\nHost: %s:%s\r\n\r\n"
                               % (host.encode(), port.encode()))
            status = stream.readline()
            length = None
            while True:
                line = stream.readline()
                if line in (b"\r\n", b""):
                    break
                name, _, value = line.decode().partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            if not status.startswith(b"HTTP/1.1 200") or length is None or len(stream.read(length)) != length:
                raise Failure("request %d on one connection: %r" % (number, status))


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


def song_tags(folder):
    """{album: sorted titles} of the songs in a folder, as ffprobe reads their tags."""
    albums = {}
    for name in sorted(os.listdir(folder)):
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=album,title", "-of", "json",
                              os.path.join(folder, name)], capture_output=True, text=True).stdout
        tags = {k.lower(): v for k, v in json.loads(out or "{}").get("format", {}).get("tags", {}).items()}
        albums.setdefault(tags.get("album"), []).append(tags.get("title"))
    return {album: sorted(titles) for album, titles in albums.items()}


class ControlPoint:
    """UPnPKit/tests/upnp_probe.py on lo: its JSON lines, awaited by predicate."""

    def __init__(self):
        self.errors = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(
            [PYTHON, "-B", "-W", "ignore::DeprecationWarning", os.path.join(ROOT, "UPnPKit/tests/upnp_probe.py"),
             "--interface", "lo"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
            text=True, start_new_session=True)
        self.events = []
        self.tag = 0
        self.condition = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for text in self.process.stdout:
            try:
                event = json.loads(text)
            except ValueError:  # GLib writes its info lines to stdout too
                event = {"event": "text", "text": text}
            with self.condition:
                self.events.append(event)
                self.condition.notify_all()
        with self.condition:
            self.events.append({"event": "end"})
            self.condition.notify_all()

    def expect(self, what, seconds, predicate, start=0):
        """The first event from index start on that predicate accepts, with its index."""
        deadline = time.monotonic() + seconds
        with self.condition:
            while True:
                for index in range(start, len(self.events)):
                    event = self.events[index]
                    if event.get("event") == "end":
                        self.errors.seek(0)
                        raise Failure("the control point ended before %s: %s" % (what, self.errors.read()[-1000:]))
                    if predicate(event):
                        return index, event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("the control point saw no %s in %d s" % (what, seconds))
                self.condition.wait(left)

    def command(self, what, **request):
        """One JSON command of the probe; its answer, or Failure when it did not succeed."""
        with self.condition:
            start = len(self.events)
            self.tag += 1
            tag = str(self.tag)
        self.process.stdin.write(json.dumps(dict(request, tag=tag)) + "\n")
        self.process.stdin.flush()
        _, answer = self.expect(what, 30, lambda e: e.get("tag") == tag, start)
        if not answer.get("ok"):
            raise Failure("%s: %s" % (what, answer.get("message")))
        return answer

    def browse(self, udn, object_id):
        return self.command("Browse of %r" % object_id, do="browse", device=udn, id=object_id)

    def close(self):
        if self.process.poll() is None:
            stop_group(self.process, signal.SIGTERM, 10)


def child_titled(objects, title, where):
    for record in objects:
        if record["title"] == title:
            return record
    raise Failure("%s has no %r: %r" % (where, title, [o["title"] for o in objects]))


def add_song(folder, title):
    """A new tagged song in the folder, made beside it and moved in whole."""
    made = os.path.join(tempfile.mkdtemp(prefix="kiv-song-"), "song.mp3")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=900:duration=3",
                    "-c:a", "libmp3lame", "-q:a", "7", "-metadata", "title=" + title, "-metadata",
                    "artist=Alice Quartet", "-metadata", "album=First Light", made], check=True,
                   stdin=subprocess.DEVNULL)
    shutil.move(made, os.path.join(folder, "99 %s.mp3" % title))
    shutil.rmtree(os.path.dirname(made), ignore_errors=True)


class Announcements:
    """avahi-browse of "_daap._tcp" on the namespace's lo: its "+" (new) and "-" (gone)
    lines, awaited by service name."""

    def __init__(self):
        self.process = subprocess.Popen(["avahi-browse", "-pk", "_daap._tcp"], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.lines = []
        self.condition = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for text in self.process.stdout:
            fields = text.rstrip("\n").split(";")
            if len(fields) >= 4:
                # A space is written as \032 (a decimal escape).
                name = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), fields[3])
                with self.condition:
                    self.lines.append((fields[0], name))
                    self.condition.notify_all()

    def count(self):
        with self.condition:
            return len(self.lines)

    def expect(self, kind, name, seconds, start=0):
        """Waits for the line among those from the start-th on."""
        deadline = time.monotonic() + seconds
        with self.condition:
            while (kind, name) not in self.lines[start:]:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("avahi-browse saw no %r line for %r in %d s: %r" % (kind, name, seconds, self.lines))
                self.condition.wait(left)

    def close(self):
        if self.process.poll() is None:
            stop_group(self.process, signal.SIGTERM, 10)


def check_upnp_images(control_point, udn, timelines, song, work):
    """Each photo's res tells what its URL returns (size, resolution), as ImageMagick reads
    it; a song's album art is not offered to a player the music profile list does not name."""
    for month in control_point.browse(udn, timelines["id"])["objects"]:
        for photo in control_point.browse(udn, month["id"])["objects"]:
            res = photo["res"][0]
            status, headers, body = fetch(res["uri"])
            kind, width, height = identify(body, work, "res.jpg")
            if status != 200 or (width, height) != (str(res["width"]), str(res["height"])) or \
                    res["size"] not in (-1, len(body)) or headers.get("Content-Length") != str(len(body)):
                raise Failure("photo %r: res %r, the URL sent %s %sx%s of %d bytes (announced %s)"
                              % (photo["title"], res, kind, width, height, len(body),
                                 headers.get("Content-Length")))
    # This control point is no player the music profile list names: it is offered no album
    # art, whose address would answer it 404 (named players' art: the two-peer test).
    if song["albumArtURI"]:
        raise Failure("song %r: album art offered to a player the music profile list does not name: %s"
                      % (song["title"], song["albumArtURI"]))


def check_upnp(upnp, folder, control_point, found, work):
    """A GUPnP control point finds the media server for alice that run-local named, browses
    Music -> Albums -> each album -> its songs (titles as alice's tags say), plays one with
    mpv and reads its bytes (one of alice's files), browses Pictures -> Timelines, and hears
    SystemUpdateID move once alice adds a song."""
    name, location = upnp
    music = os.path.join(folder, "alice-music")
    _, device = control_point.expect("device at %s" % location, 30,
                                     lambda e: e["event"] == "device" and e["location"] == location)
    if device["name"] != name:
        raise Failure("the device at %s is named %r, run-local said %r" % (location, device["name"], name))
    udn = device["udn"]
    found["udn"] = udn
    # Subscribed first; the root's UpdateID read after it is the value the event must pass.
    # (GUPnP may drop an initial event that overtakes its SUBSCRIBE reply: not waited for.)
    control_point.command("subscription", do="subscribe", device=udn)
    reply = control_point.browse(udn, "0")
    root, before = reply["objects"], int(reply["update"])
    children = control_point.browse(udn, child_titled(root, "Music", "Root")["id"])["objects"]
    albums = control_point.browse(udn, child_titled(children, "Albums", "Music")["id"])["objects"]
    tags = song_tags(music)
    if sorted(a["title"] for a in albums) != sorted(tags):
        raise Failure("Albums lists %r, alice's songs are of %r" % ([a["title"] for a in albums], sorted(tags)))
    files = {}
    for entry in os.listdir(music):
        with open(os.path.join(music, entry), "rb") as f:
            files[hashlib.sha256(f.read()).hexdigest()] = entry
    song = None
    for album in albums:
        songs = control_point.browse(udn, album["id"])["objects"]
        if sorted(s["title"] for s in songs) != tags[album["title"]] or any(s["container"] for s in songs):
            raise Failure("album %r holds %r, alice's tags say %r"
                          % (album["title"], [s["title"] for s in songs], tags[album["title"]]))
        song = song or songs[0]
    if not song["res"]:
        raise Failure("song %r has no res" % song)
    url = song["res"][0]["uri"]
    body, _ = get(url, timeout=60)
    if hashlib.sha256(body).hexdigest() not in files:
        raise Failure("the res %s of %r sent %d bytes, none of alice's files" % (url, song["title"], len(body)))
    player = subprocess.run(["mpv", "--no-config", "--no-video", "--ao=null", "--length=1", url],
                            capture_output=True, text=True, timeout=60)
    if player.returncode != 0:
        raise Failure("mpv on %s: status %d %s" % (url, player.returncode, player.stderr[-500:]))
    pictures = child_titled(root, "Pictures", "Root")
    timelines = child_titled(control_point.browse(udn, pictures["id"])["objects"], "Timelines", "Pictures")
    months = sorted(t["title"] for t in control_point.browse(udn, timelines["id"])["objects"])
    photos = os.path.join(folder, "alice-photos")
    taken = subprocess.run(["exiftool", "-q", "-q", "-s3", "-d", "%Y-%m", "-DateTimeOriginal"] +
                           [os.path.join(photos, n) for n in sorted(os.listdir(photos))],
                           capture_output=True, text=True).stdout.split()
    if not taken or months != sorted(set(taken)):
        raise Failure("Timelines lists %r; alice's photos were taken in %r" % (months, taken))
    check_upnp_images(control_point, udn, timelines, song, work)
    add_song(music, "Harbour Dawn")

    def moved_on(event):
        return (event["event"] == "notify" and event.get("device") == udn and
                event["variable"] == "SystemUpdateID" and int(event["value"]) > before)
    # bob learns of her new revision from his next peer list once her registration carries it.
    try:
        control_point.expect("SystemUpdateID above %d after alice's new song" % before, 60, moved_on)
    except Failure as missed:
        now = int(control_point.browse(udn, "0")["update"])
        stored = subprocess.run(["sqlite3", "-readonly", os.path.join(folder, "bob", "ClientDatabase.db"),
                                 "select max(DatabaseRevision) from PEERS"],
                                capture_output=True, text=True).stdout.strip()
        if now <= before:
            raise Failure("%s; Browse still says %d, bob's copy is at revision %s" % (missed, now, stored))
        # The device has the new revision, yet GUPnP passed on no event of it (it now and then
        # drops an event, then counts the next one as a gap). A new subscription's initial
        # event must carry it.
        with control_point.condition:
            start = len(control_point.events)
        control_point.command("unsubscribe", do="unsubscribe", device=udn)
        control_point.command("subscription", do="subscribe", device=udn)
        control_point.expect("SystemUpdateID above %d in a new subscription's first event" % before,
                             30, moved_on, start)
        print("UPnP: %s; Browse said %d and a new subscription's first event carried it" % (missed, now),
              file=sys.stderr)


def check_status(web, folder, xmpp_port):
    """bob's /Status, as XML and as the JSON script, names his XMPP server, knows bob as its
    logged-in user (and no one else), says the scan is done and counts the files of his
    catalogue copy."""
    copy = subprocess.run(["sqlite3", "-readonly", os.path.join(folder, "bob", "ClientDatabase.db"),
                           "select count(*) from XFILES where IsFolder = 0 and coalesce(RevisionDeleted, 0) = 0"],
                          capture_output=True, text=True).stdout.strip()
    for user, enabled in (("bob", True), ("alice", False), ("", False)):
        body, headers = get("%s/Status?user=%s" % (web, user))
        page = body.decode()
        wanted = [r'<client version="1601" root="%s/"' % re.escape(web),
                  r'<service name="localhost" port="%s"' % xmpp_port,
                  r'<user id="%s" enabled="%s"%s' % (user, "true" if enabled else "false",
                                                   ' loggedIn="true"' if enabled else ">"),
                  r'<scan status="6"', r'<clientdb received="%s"' % copy]
        missing = [w for w in wanted if not re.search(w, page)]
        if missing or not headers.get("Content-Type", "").startswith("text/xml"):
            raise Failure("/Status for %r lacks %r: %s" % (user, missing, page))
        body, headers = get("%s/Status?format=json&user=%s" % (web, user))
        script = body.decode()
        m = re.fullmatch(r"var agentStatus = (.*)\n;", script, re.S)
        if not m:
            raise Failure("/Status as JSON is no script: %r" % script)
        status = json.loads(m.group(1))
        expected = {"client": {"root": web + "/", "version": "1601"}, "clientdb": {"received": copy},
                    "scan": {"status": "6"}, "service": {"name": "localhost", "port": xmpp_port},
                    "user": dict({"enabled": enabled, "id": user}, **({"loggedIn": True} if enabled else {}))}
        if status != expected:
            raise Failure("/Status as JSON for %r: %r, expected %r" % (user, status, expected))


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
    logins = {n: count(p, r"^logged in$") for n, p in logs.items()}
    buddies = {"alice": r"^buddies: .*bob \(buddy, online", "bob": r"^buddies: .*alice \(buddy, online"}
    rosters = {n: count(p, buddies[n]) for n, p in logs.items()}
    os.kill(pid, signal.SIGTERM)
    for name, path in logs.items():
        wait_for("disconnection of %s" % name, 30, lambda: re.search(r"^disconnected \(reason [127]: ", read(path), re.M))
    # The old one's pid file goes with it: the new one starts on the same port.
    wait_for("the end of prosody", 20, lambda: not os.path.exists("/proc/%d" % pid))
    servers.append(subprocess.Popen(["prosody", "-F", "--config", config], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True))
    for name, path in logs.items():
        wait_for("second login of %s" % name, 60, lambda: count(path, r"^logged in$") > logins[name])
        wait_for("roster of %s with the buddy again" % name, 30, lambda: count(path, buddies[name]) > rosters[name])
    for name in logs:
        if not processes_matching([os.path.join(folder, name, "kiv-peer-host")]):
            raise Failure("%s ended while prosody was away" % name)


def check_files_not_shared(folder):
    """Songs of formats alice does not share, added to her folder: her next scan's line
    sums them up by format and reason."""
    music = os.path.join(folder, "alice-music")
    made = tempfile.mkdtemp(prefix="kiv-unshared-")
    try:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", "-ac", "1",
                        os.path.join(made, "mono.flac")], check=True, stdin=subprocess.DEVNULL)
        with open(os.path.join(made, "tune.ogg"), "wb") as f:
            f.write(b"OggS" + bytes(300))
        for name in ("mono.flac", "tune.ogg"):
            shutil.move(os.path.join(made, name), os.path.join(music, "98 " + name))
    finally:
        shutil.rmtree(made, ignore_errors=True)
    wanted = ("Files not shared: 1 FLAC file: only 16-bit stereo FLAC is shared; "
              "1 Ogg Vorbis file: this format is not shared")
    wait_for("alice's line of the files she does not share", 60,
             lambda: wanted in read(os.path.join(folder, "alice", "kiv-peer-host.log")))


def check_interrupted_start(build):
    """Ctrl-C while the libraries are made: the script stops everything, removes its folder
    and reports no failure of a tool it stopped."""
    log_path = os.path.join(build, "run-local-interrupted.log")
    with open(log_path, "w") as output:
        child = subprocess.Popen([os.path.join(ROOT, "tools/run-local.sh"), "--no-deps", "--build", build],
                                 stdout=output, stderr=subprocess.STDOUT, start_new_session=True,
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    pattern = r"run-local: (?:making|copying) the peers' songs and photos in (\S+)\.\.\."
    work = wait_for("the line of the libraries being made", 60, lambda: re.search(pattern, read(log_path))).group(1)
    # The whole group, as a terminal's Ctrl-C.
    os.killpg(child.pid, signal.SIGINT)
    try:
        child.wait(timeout=30)
    except subprocess.TimeoutExpired:
        # What the script and its group were doing tells where the signal went.
        state = group_state(child.pid)
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        for pid, _ in processes_matching([work]):
            try:
                os.kill(int(pid), signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)
        raise Failure("run-local.sh did not stop on SIGINT during its start; its output:\n%s\nits group:\n%s"
                      % (read(log_path), state))
    text = read(log_path)
    if "could not" in text or "run-local: stopped every program it started" not in text:
        raise Failure("output of an interrupted start: %r" % text)
    if os.path.exists(work):
        raise Failure("folder %s left after an interrupted start" % work)


def console_line(folder, line, seconds):
    """Waits for bob's console to print line (the whole line)."""
    wait_for("bob's line %r" % line, seconds,
             lambda: line in read(os.path.join(folder, "bob.log")).splitlines())


def check_console_lines(folder, daap, upnp):
    """bob's console prints the entry points run-local found for alice's library."""
    name, url = upnp
    console_line(folder, "alice - home: DAAP share at 127.0.0.1:%s" % daap.split(":")[1], 10)
    console_line(folder, 'alice - home: UPnP/DLNA media server "%s" at %s' % (name, url), 10)


def check_going_offline(folder, web, daap, daap_name, song, udn, control_point, announcements):
    """alice stops: bob's buddies page drops her, the control point hears her device's
    byebye, her DAAP share's announcement goes after the grace and its port closes, and a
    song bob already played still plays from his content cache."""
    play, digest = song
    with control_point.condition:
        start = len(control_point.events)
    announced = announcements.count()
    with open(os.path.join(folder, "alice.in"), "w") as commands:
        commands.write("quit\n")
    wait_for("alice's end", 30, lambda: not processes_matching([os.path.join(folder, "alice", "kiv-peer-host")]))
    # Her presence says she left; a connection alive in the last six passes may hold her a while.
    wait_for("alice gone from bob's buddies page", 30,
             lambda: b"<ScreenName>alice</ScreenName>" not in get(web + "/Browse")[0])
    control_point.expect("byebye of alice's device", 30,
                         lambda e: e["event"] == "unavailable" and udn in e.get("usn", ""), start)
    announcements.expect("-", daap_name, 30, announced)
    host, port = daap.split(":")
    console_line(folder, "alice - home: DAAP share at 127.0.0.1:%s stopped" % port, 10)
    try:
        get("http://%s:%s/server-info" % (host, port), timeout=5)
        raise Failure("alice's DAAP share still answers after its announcement went")
    except OSError:
        pass
    body, _ = get(web + play, timeout=60)
    if hashlib.sha256(body).hexdigest() != digest:
        raise Failure("the cached song %s sent %d other bytes with alice offline" % (play, len(body)))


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


def keep_logs(folder, target):
    """The set-up's logs and databases, copied before SIGINT removes its folder, and the
    tails of the peers' traces printed: a failure's cause is then in CI's output."""
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    for name in ("alice.log", "bob.log", "double.log", "prosody.log", "alice/kiv-peer-host.log",
                 "bob/kiv-peer-host.log", "alice/ServerDatabase.db", "alice/ClientDatabase.db",
                 "bob/ServerDatabase.db", "bob/ClientDatabase.db"):
        source = os.path.join(folder, name)
        if os.path.exists(source):
            shutil.copy(source, os.path.join(target, name.replace("/", "-")))
    for name in ("alice/kiv-peer-host.log", "bob/kiv-peer-host.log"):
        lines = read(os.path.join(folder, name)).splitlines()
        print("--- the last %d of %d lines of %s (all in %s)" % (min(60, len(lines)), len(lines), name, target))
        print("\n".join(lines[-60:]), flush=True)


class Beside:
    """A check on a thread of its own beside the next ones; finish() raises its failure."""

    def __init__(self, check):
        self.error = None
        self.thread = threading.Thread(target=self.run, args=(check,), daemon=True)
        self.thread.start()

    def run(self, check):
        try:
            check()
        except Exception as error:  # raised again by finish()
            self.error = error

    def finish(self):
        self.thread.join()
        if self.error is not None:
            raise self.error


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
        env=dict(os.environ, LUMIVAST_XMPP_RETRY_MS="500", LUMIVAST_UPNP_INTERFACES="lo",
                 LUMIVAST_OFFLINE_GRACE_MS="1000", LUMIVAST_ANNOUNCE="1", **QUICK),
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    failures = []
    folder = ports = None
    steps = []
    servers = []
    # Started at once: it runs its search while the set-up comes up.
    control_point = ControlPoint()
    announcements = Announcements()
    song = None
    found = {}
    beside = []

    def text():
        return read(log_path)

    def line(pattern, what, seconds):
        def seen():
            if child.poll() is not None:
                raise Failure("run-local.sh ended (status %s) before %s" % (child.returncode, what))
            return re.search(pattern, text(), re.M)
        found = wait_for(what, seconds, seen)
        steps.append("%s at %.1f s" % (what, time.monotonic() - started))
        print(steps[-1], flush=True)
        return found

    started = time.monotonic()
    try:
        m = line(r"run-local: folder (\S+); .* stund on (\d+)/(\d+), prosody on 127.0.0.1:(\d+)",
                 "the folder line", 120)
        folder, ports, xmpp_port = m.group(1), (m.group(2), m.group(3)), m.group(4)
        line(r"run-local: alice and bob are buddies", "buddies", 60)
        line(r"run-local: bob holds alice's \d+ files", "bob's copy of alice's catalogue", 150)
        line(r"run-local: alice holds bob's \d+ files", "alice's copy of bob's catalogue", 150)
        web = line(r"run-local: browse alice's library in bob's web application: (http://\S+)/Browse",
                   "bob's web address", 30).group(1)
        # Alice's own peer announces her library under the same name: avahi numbers the later
        # one, so bob's share is known by the name run-local read off the announcement of its port.
        m = line(r"run-local: alice's DAAP share on bob's side: (\S+:\d+) \(announced by DNS-SD as \"([^\"]+)\"",
                 "alice's announced DAAP share", 60)
        daap, daap_name = m.group(1), m.group(2)
        m = line(r'run-local: alice\'s UPnP/DLNA media server on bob\'s side: "([^"]+)" \((http://\S+)\)',
                 "alice's UPnP media server", 60)
        upnp = (m.group(1), m.group(2))
        if "run-local: alice shares every song and photo found in the shared folders" not in text():
            failures.append("no line of the files alice does not share")
        if not web.endswith(":8087"):
            failures.append("bob's web application is at %s, not on port 8087" % web)
        def browser():
            nonlocal song
            song = check_browser(web, folder, shots)

        def going_offline():
            if song is None or "udn" not in found:
                raise Failure("no song played or no device found before")
            announcements.expect("+", daap_name, 10)
            check_going_offline(folder, web, daap, daap_name, song, found["udn"], control_point, announcements)

        for name, check in [("stylesheet", lambda: check_stylesheet(web)),
                            ("browser", browser),
                            ("photos", lambda: check_photos(web, folder, shots)),
                            ("DAAP", lambda: check_daap(daap, folder, shots)),
                            ("status", lambda: check_status(web, folder, xmpp_port)),
                            ("UPnP", lambda: check_upnp(upnp, folder, control_point, found, shots)),
                            ("console lines", lambda: check_console_lines(folder, daap, upnp)),
                            ("files not shared", lambda: check_files_not_shared(folder)),
                            ("account restart", lambda: check_account_restart(folder, servers)),
                            # Its peer mostly waits on prosody: it runs while alice goes.
                            ("wrong password started",
                             lambda: beside.append(Beside(lambda: check_wrong_password(folder)))),
                            ("going offline", going_offline),
                            ("wrong password", lambda: beside.pop().finish())]:
            begun = time.monotonic()
            try:
                check()
            except (Failure, OSError, ValueError, StopIteration, AttributeError, IndexError,
                    subprocess.SubprocessError) as error:
                failures.append("%s: %s" % (name, error))
            steps.append("%s %.1f s" % (name, time.monotonic() - begun))
            print("%6.1f s: %s" % (time.monotonic() - started, steps[-1]), flush=True)
    except Failure as error:
        failures.append(str(error))
    control_point.close()
    announcements.close()
    if failures:
        # First, so that a cut excerpt of CI's output still shows what failed.
        print("FAILED: " + "\nFAILED: ".join(failures), flush=True)
    if (failures or os.environ.get("LUMIVAST_KEEP_E2E_LOGS")) and folder is not None:
        keep_logs(folder, os.path.join(shots, "failure" if failures else "logs"))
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
    steps.append("stopped at %.1f s" % (time.monotonic() - started))
    begun = time.monotonic()
    try:
        check_interrupted_start(build)
    except Failure as error:
        failures.append("interrupted start: %s" % error)
    steps.append("interrupted start %.1f s" % (time.monotonic() - begun))
    print("; ".join(steps))
    if failures:
        print(output)
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
