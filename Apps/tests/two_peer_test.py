"""Two real peers end to end: stund, the connection-server double, A (the peer sharing a
music and a photo folder, with B as buddy) and B (kiv-peer-host taking music and photos from A). B's
catalogue copy converges to A's; a raw song arrives with the bytes of A's file, and again
from B's cache once A is stopped; a transcoded request is MP3 at 128 kbit/s of the
source's duration; a scaled photo is a readable image; a table of photos around the boxes of
the default sizes and of a device's profile comes through B's web application, XML interface
and UPnP device as A's file or scaled into the box, each with its own length (loopback run
only); songs whose titles are far longer than one catalogue message could carry reach B, each
title cut as A indexes it; every album-art address B's UPnP device lists for a player, named in
the players' profiles or not, answers that player with an image, and a 16-bit grey photo comes
to a player taking JPEG alone as a JPEG of its box (loopback run only).

With --netns, A and B each sit behind their own NAT (tools/netns-nat.sh up-public), the
double and stund on the public segment between them. Without it, everything runs on the
loopback interface of a network namespace of its own when it can (root), else on the host's.
Each step's time is printed.

Usage: two_peer_test.py BUILD_DIR [--netns]   (exit 77: skipped)"""

import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import queue
import re
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import xml.etree.ElementTree

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOUBLE = os.path.join(ROOT, "tests", "support", "cs_double")
PROBE = os.path.join(ROOT, "UPnPKit", "tests", "upnp_probe.py")
SONG_SECONDS = 125  # at 320 kbit/s: a raw song of about 5 MB
PIECE_SECONDS = 5
STARTED = time.monotonic()


def mark(step):
    """Each step's time since the start, so that a slow run shows where it waited."""
    print("%6.1f s: %s" % (time.monotonic() - STARTED, step), flush=True)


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


def processes():
    """Each running process: its pid (text), the fields of its stat after the command's name
    (state, parent, process group, ...) and its command line (arguments joined by spaces)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, IndexError):
            continue
        yield entry, fields, args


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


def control(path, request):
    """One request to the double's control socket; its answer line."""
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(10)
    client.connect(path)
    client.sendall((json.dumps(request) + "\n").encode())
    answer = b""
    while not answer.endswith(b"\n"):
        part = client.recv(4096)
        if not part:
            break
        answer += part
    client.close()
    return answer.decode()


class Network:
    """Loopback, or the two NATs of tools/netns-nat.sh with a public segment between."""

    def __init__(self, use_netns):
        self.prefix = "kiv%dx0" % os.getpid() if use_netns else None
        self.public = ("203.0.113.10", "203.0.113.11") if use_netns else ("127.0.0.1", "127.0.0.2")
        self.local = {"alice": "10.0.1.2", "bob": "10.0.2.2"} if use_netns else {}
        self.places = {"public": "net", "alice": "a", "bob": "b"}

    def up(self):
        if not self.prefix:
            return True
        out = subprocess.run([os.path.join(ROOT, "tools", "netns-nat.sh"), "up-public", self.prefix, "masquerade"],
                             capture_output=True, text=True)
        if out.returncode != 0:
            print(out.stdout + out.stderr)
        return out.returncode == 0

    def down(self):
        if self.prefix:
            subprocess.run([os.path.join(ROOT, "tools", "netns-nat.sh"), "down", self.prefix],
                           capture_output=True)

    def wrap(self, place, args):
        if not self.prefix:
            return args
        return ["ip", "netns", "exec", "%s-%s" % (self.prefix, self.places[place])] + args

    def stun_ports(self):
        return (3478, 3479) if self.prefix else (free_port("udp"), free_port("udp"))


# Songs whose titles are 20,000 characters of "&<" (each escaped in a catalogue message) and
# one whose title is 1,000,000 characters: A keeps the first 16 KiB of each.
LONG_TITLES = {"long%03d.mp3" % i: ("%03d" % i + "&<" * 10000)[:20000] for i in range(300)}
LONG_TITLES["longest.mp3"] = "x" * 1000000
TITLE_BOUND = 16 * 1024


# Set by the clean-up: the fixture maker stops before its next tool, so that the work
# folder is not filled again while it is being removed.
STOPPING = threading.Event()


def tool(args):
    if STOPPING.is_set():
        raise Stopped("fixtures abandoned")
    subprocess.run(args, check=True)


def tag_songs(work, music):
    """The long-titled songs and one with a front cover, each a copy of a second of tone
    tagged by mutagen (a title this long does not fit a command line)."""
    from mutagen.id3 import ID3, TIT2, TPE1, TALB, APIC
    tiny = os.path.join(work, "tiny.mp3")
    tool(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=1",
          "-b:a", "64k", tiny])
    long_folder = os.path.join(music, "long")
    os.makedirs(long_folder)
    for name, title in LONG_TITLES.items():
        path = os.path.join(long_folder, name)
        shutil.copy(tiny, path)
        tags = ID3()
        tags.add(TIT2(encoding=3, text=title))
        tags.save(path)
    cover = os.path.join(work, "cover.jpg")
    tool(["convert", "-size", "200x200", "gradient:orange-purple", cover])
    art = os.path.join(music, "art.mp3")
    shutil.copy(tiny, art)
    tags = ID3()
    tags.add(TIT2(encoding=3, text="Covered"))
    tags.add(TPE1(encoding=3, text="Painter"))
    tags.add(TALB(encoding=3, text="Pictures"))
    with open(cover, "rb") as f:
        tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="front", data=f.read()))
    tags.save(art)


def make_fixtures(work):
    music = os.path.join(work, "music")
    photos = os.path.join(work, "photos")
    os.makedirs(music)
    os.makedirs(photos)
    tag_songs(work, music)
    song = os.path.join(music, "tone.mp3")
    # Five seconds encoded, their frames repeated: a long song without encoding it all.
    piece = os.path.join(work, "piece.mp3")
    tool(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=%d" % PIECE_SECONDS,
          "-ac", "2", "-b:a", "320k", piece])
    tool(["ffmpeg", "-loglevel", "error", "-stream_loop", str(SONG_SECONDS // PIECE_SECONDS - 1), "-i",
          piece, "-c", "copy", song])
    os.remove(piece)
    photo = os.path.join(photos, "test.jpg")
    tool(["convert", "-size", "1024x768", "gradient:red-blue", photo])
    for width, height, extension in PHOTO_TABLE:
        tool(["convert", "-size", "%dx%d" % (width, height), "gradient:green-yellow",
              os.path.join(photos, "p%dx%d.%s" % (width, height, extension))])
    # 16 bits of grey a pixel: what a player taking JPEG alone gets converted.
    tool(["convert", "-size", "700x500", "gradient:", "-colorspace", "Gray", "-depth", "16", "-define",
          "png:color-type=0", os.path.join(photos, DEEP_PHOTO)])
    return music, photos, song, photo


# Photos around the boxes of the default profiles (120, 600 and 1024 pixels square) and of
# the Xbox's medium size (640x480, by its User-Agent): smaller, equal, one pixel larger; JPEG
# and PNG. Each is asked at the size of its box.
PHOTO_CHECKS = [("smallImage", None, 120, 120, ((119, 80), (120, 80), (121, 80))),
                ("mediumImage", None, 600, 600, ((599, 400), (600, 400), (601, 400))),
                ("largeImage", None, 1024, 1024, ((700, 1023), (700, 1024), (700, 1025))),
                ("mediumImage", "Xbox/2.0.4548.0 UPnP/1.0 Xbox/2.0.4548.0", 640, 480,
                 ((639, 479), (640, 480), (641, 480)))]
PHOTO_TABLE = [(w, h, e) for _, _, _, _, sizes in PHOTO_CHECKS for w, h in sizes for e in ("jpg", "png")]
DEEP_PHOTO = "grey16.png"


def fitted(width, height, box_width, box_height):
    """The size a photo is delivered at: itself when it fits the box; else in a square box the
    longer side the box's and the other rounded, in any other the proportions kept with both
    sides truncated."""
    if width <= box_width and height <= box_height:
        return width, height
    if box_width == box_height:
        if width > height:
            return box_width, max(1, int(height * (box_width / width) + 0.5))
        return max(1, int(width * (box_width / height) + 0.5)), box_width
    ratio = max(width / box_width, height / box_height)
    return max(1, int(width / ratio)), max(1, int(height / ratio))


def fetch(url, data=None, headers=None):
    """Status, headers and body; a body shorter than its Content-Length raises."""
    request = urllib.request.Request(url, data=data, headers=headers or {})
    with urllib.request.urlopen(request, timeout=60) as reply:
        return reply.status, reply.headers, reply.read()


def image_size(body, work):
    target = os.path.join(work, "image")
    with open(target, "wb") as out:
        out.write(body)
    shown = subprocess.run(["identify", "-format", "%wx%h", target], capture_output=True, text=True)
    return shown.stdout.strip() if shown.returncode == 0 else "unreadable"


def check_photo_table(b_folder, photos, ids, work):
    """Every photo of the table through bob's web application (/View) and its XML interface
    (/xml/getcontent) at the size of its box, and through the UPnP device for alice
    (each res against what its URL sends): a photo that fits is alice's file, byte for byte;
    a larger one is scaled into the box; every length is the length sent."""
    failures = []
    peer = sqlite(os.path.join(b_folder, "ClientDatabase.db"),
                  "select Id from PEERS where Name = 'alice' and Location = 'home';").strip()
    peer_id = int(peer) & 0xffffffff
    with open(os.path.join(b_folder, "LumivastMedia.ini")) as f:
        web = "http://127.0.0.1:%s" % re.search(r"^HTTP Port=(\d+)", f.read(), re.M).group(1)
    for size, agent, box_width, box_height, sizes in PHOTO_CHECKS:
        for (width, height), extension in [(wh, e) for wh in sizes for e in ("jpg", "png")]:
            name = "p%dx%d.%s" % (width, height, extension)
            with open(os.path.join(photos, name), "rb") as f:
                stored = f.read()
            expected = "%dx%d" % fitted(width, height, box_width, box_height)
            urls = ["%s/View/%d/%s.%s?imageSize=%s" % (web, peer_id, ids[name], extension, size)]
            if agent is None:
                # The XML interface is always its own client: the default profiles.
                urls.append("%s/xml/getcontent?imageSize=%s&peerId=%d&id=%s" % (web, size, peer_id, ids[name]))
            for url in urls:
                try:
                    status, headers, body = fetch(url, headers={"User-Agent": agent} if agent else None)
                except (OSError, http.client.HTTPException) as error:
                    failures.append("%s: %s" % (url, error))
                    continue
                shown = image_size(body, work)
                unscaled = expected == "%dx%d" % (width, height)
                if status != 200 or headers.get("Content-Length") != str(len(body)) or shown != expected or \
                        (unscaled and body != stored):
                    failures.append("%s (%s): status %d, %s of %d bytes (announced %s); %s expected, %s"
                                    % (url, agent, status, shown, len(body), headers.get("Content-Length"),
                                       expected, "the stored file" if unscaled else "scaled"))
    # The 16-bit grey photo to a PlayStation 3's thumbnails: JPEG alone, in a 160-pixel box.
    agent = "PLAYSTATION 3"
    url = "%s/View/%d/%s.png?imageSize=smallImage" % (web, peer_id, ids[DEEP_PHOTO])
    try:
        status, headers, body = fetch(url, headers={"User-Agent": agent})
        shown = subprocess.run(["identify", "-format", "%m %wx%h", "-"], input=body, capture_output=True).stdout
        if status != 200 or headers.get("Content-Length") != str(len(body)) or \
                headers.get("Content-Type") != "image/jpeg" or \
                shown.decode() != "JPEG %dx%d" % fitted(700, 500, 160, 160):
            failures.append("%s (%s): status %d, %r of %d bytes" % (url, agent, status, shown, len(body)))
    except (OSError, http.client.HTTPException) as error:
        failures.append("%s: %s" % (url, error))
    def upnp_port():
        port = (sqlite(os.path.join(b_folder, "ClientDatabase.db"),
                       "select UPnPPort from PEERS where Name = 'alice' and Location = 'home';") or "").strip()
        return port if port not in ("", "0") else None
    port = wait_for(upnp_port, 30, "alice's UPnP device on bob's side")
    device = "http://127.0.0.1:%s" % port
    objects, output = read_didl(soap_browse(device, "B"), work)
    items = [i for i in objects if not i["container"]]
    if len(items) < len(PHOTO_TABLE):
        failures.append("All Pictures lists %d photos: %s" % (len(items), output))
    for item in items:
        res = item["res"][0]
        try:
            status, headers, body = fetch(res["uri"])
        except (OSError, http.client.HTTPException) as error:
            failures.append("UPnP photo %r: res %r; its URL: %s" % (item["title"], res, error))
            continue
        shown = image_size(body, work)
        if shown != "%sx%s" % (res["width"], res["height"]) or res["size"] not in (-1, len(body)) or \
                headers.get("Content-Length") != str(len(body)):
            failures.append("UPnP photo %r: res %r; its URL sent %s of %d bytes (announced %s)"
                            % (item["title"], res, shown, len(body), headers.get("Content-Length")))
    return failures


def check_long_titles(b_db):
    """Every long-titled song in B's copy, its title the first 16 KiB of the one tagged."""
    rows = sqlite(b_db, "select f.DisplayName, m.MusicName from XFILES f join XFILESMUSIC m on m.Id = f.Id "
                        "where f.DisplayName like 'long%';") or ""
    titles = dict(row.split("|", 1) for row in rows.splitlines() if "|" in row)
    failures = []
    for name, title in LONG_TITLES.items():
        expected = title[:TITLE_BOUND]
        if titles.get(name) != expected:
            got = titles.get(name)
            failures.append("%s: title of %s characters in B's copy, %d expected"
                            % (name, "no" if got is None else len(got), len(expected)))
    return failures[:10]


def soap_browse(device, object_id, agent=None):
    """A Browse of the object's children on a device of B, all at once; the DIDL text."""
    _, _, description = fetch(device + "/description.xml")
    control = re.search(rb"ContentDirectory:1</serviceType>.*?<controlURL>([^<]*)</controlURL>", description, re.S)
    envelope = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                '<u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
                '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
                '<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
                % object_id)
    headers = {"Content-Type": 'text/xml; charset="utf-8"',
               "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'}
    if agent:
        headers["User-Agent"] = agent
    _, _, answer = fetch(urllib.parse.urljoin(device + "/", control.group(1).decode()), envelope.encode(), headers)
    return xml.etree.ElementTree.fromstring(answer).find(".//Result").text


def read_didl(didl_text, work):
    """GUPnP-AV's reading of a DIDL-Lite document: its objects."""
    didl = os.path.join(work, "listing.didl")
    with open(didl, "w") as out:
        out.write(didl_text)
    read = subprocess.run([sys.executable, "-B", "-W", "ignore::DeprecationWarning", PROBE, "--didl", didl],
                          capture_output=True, text=True)
    objects = [json.loads(line) for line in read.stdout.splitlines() if line.startswith("{")]
    return [o for o in objects if o.get("event") == "object"], read.stdout[-1000:] + read.stderr[-1000:]


def check_album_art(device, work):
    """All Music as a player named in the profiles (art up to 256 KiB) and one named nowhere
    see it: every albumArtURI offered answers that player 200 with an image; the named one is
    offered the covered song's art."""
    failures = []
    for agent, offered in (("PLAYSTATION 3", True), ("SomePlayer/1.0 UPnP/1.0", False)):
        songs, output = read_didl(soap_browse(device, "4", agent), work)
        if not songs:
            failures.append("All Music for %s lists nothing: %s" % (agent, output))
        art = [s for s in songs if s.get("albumArtURI")]
        if offered and not any(s["title"] == "Covered" for s in art):
            failures.append("%s is offered no art for the covered song" % agent)
        for song in art:
            try:
                status, headers, body = fetch(song["albumArtURI"], headers={"User-Agent": agent})
            except (OSError, http.client.HTTPException) as error:
                failures.append("art of %r offered to %s: %s" % (song["title"], agent, error))
                continue
            shown = image_size(body, work)
            if status != 200 or shown == "unreadable":
                failures.append("art of %r offered to %s: status %d, %s" % (song["title"], agent, status, shown))
    return failures


def peer_folder(work, name, certs, net, stun, tcp, udp, program):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    shutil.copy(os.path.join(certs, "LumivastMediaRootCA.pem"), folder)
    with open(os.path.join(folder, "config.xml"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<ConfigXml><CommonConfig>\n'
                "<StunServer><Name1>%s</Name1><Name2>%s</Name2><Port1>%d</Port1>"
                "<Port2>%d</Port2></StunServer>\n"
                "<ConnectionServer><Name>%s</Name><UdpPort>%d</UdpPort><TcpPort>%d</TcpPort>"
                "</ConnectionServer>\n</CommonConfig></ConfigXml>\n"
                % (net.public[0], net.public[1], stun[0], stun[1], net.public[0], udp, tcp))
    link = os.path.join(folder, os.path.basename(program))
    os.symlink(program, link)
    # The players' profiles, which the build puts beside the program.
    for name in ("MusicClients.xml", "PhotoClients.xml"):
        shutil.copy(os.path.join(os.path.dirname(program), name), folder)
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


class Stopped(Exception):
    """SIGTERM (as timeout and ctest send it): the test ends through its clean-up."""


def on_sigterm(signum, _frame):
    raise Stopped("stopped by signal %d" % signum)


def main():
    signal.signal(signal.SIGTERM, on_sigterm)
    build = os.path.abspath(sys.argv[1])
    net = Network("--netns" in sys.argv[2:])
    for tool in ("stund", "ffmpeg", "ffprobe", "identify", "convert", "sqlite3"):
        if shutil.which(tool) is None:
            print("skipped: %s missing" % tool)
            return 77
    try:
        import mutagen  # noqa: F401  (tags the long-titled songs)
    except ImportError:
        print("skipped: python3-mutagen missing")
        return 77
    if net.prefix and (os.geteuid() != 0 or shutil.which("ip") is None or shutil.which("nft") is None):
        print("skipped: network namespaces need root, ip and nft")
        return 77
    if not net.prefix and not os.environ.get("KIV_TWO_PEER_OWN_NETWORK") and os.geteuid() == 0 and \
            shutil.which("unshare") and shutil.which("ip") and \
            subprocess.call(["unshare", "-n", "true"], stderr=subprocess.DEVNULL) == 0:
        # A network of its own (lo alone): the peers' announcements and ports stay theirs, so
        # that the test runs beside others.
        child = subprocess.Popen(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                                  sys.executable, "-B", os.path.abspath(__file__)] + sys.argv[1:],
                                 env=dict(os.environ, KIV_TWO_PEER_OWN_NETWORK="1"))
        # The signal goes on to the test itself, whose clean-up stops its helpers.
        signal.signal(signal.SIGTERM, lambda signum, _frame: child.send_signal(signum))
        return child.wait()
    failures = []
    work = log = fixtures_done = None
    procs = Processes()
    try:
        if not net.up():
            net.down()
            print("network namespaces could not be built")
            return 1
        mark("network up")
        work = tempfile.mkdtemp(prefix="lumivast-two-peers.")
        log = open(os.path.join(work, "processes.log"), "w+")
        # The song is made while the servers start.
        made = {}
        # An event rather than join: a join cut short by the signal marks the thread ended while
        # it still runs.
        fixtures_done = threading.Event()

        def make():
            try:
                made["files"] = make_fixtures(work)
            except (Stopped, OSError, subprocess.CalledProcessError) as e:
                made["error"] = "%s: %s" % (type(e).__name__, e)
            finally:
                fixtures_done.set()
        threading.Thread(target=make, daemon=True).start()
        stun = net.stun_ports()
        procs.start(net.wrap("public", ["stund", "-h", net.public[0], "-a", net.public[1], "-p", str(stun[0]), "-o",
                                        str(stun[1])]), subprocess.DEVNULL)
        certs = os.path.join(work, "certs")
        subprocess.run([sys.executable, "-B", DOUBLE, "--make-certs", certs, "--cn", net.public[0]], check=True,
                       stdout=subprocess.DEVNULL)
        double_log = open(os.path.join(work, "double.log"), "w+")
        procs.start(net.wrap("public", [sys.executable, "-B", "-u", DOUBLE, "--certs", certs, "--address",
                                        net.public[0], "--control", os.path.join(work, "control")]), double_log)

        def double_ready():
            with open(double_log.name) as f:
                for line in f:
                    if line.startswith("READY"):
                        return dict(part.split("=") for part in line.split()[1:] if "=" in part)
            return None
        ports = wait_for(double_ready, 20, "the double")
        tcp, udp = int(ports["tcp"]), int(ports["udp"])
        mark("double ready")
        if net.prefix:
            # Behind NATs the double learns both public mappings before the rendezvous.
            answer = control(os.path.join(work, "control"), {"cmd": "policy", "requestUdp": True, "udpWait": 10})
            if '"ok": true' not in answer.replace("'", '"').lower():
                raise AssertionError("policy refused: " + answer)

        fixtures_done.wait()
        if "files" not in made:
            raise AssertionError("the song and photo were not made: " + made.get("error", "no reason given"))
        music, photos, song, photo = made["files"]
        mark("song and photo made")
        # A runs the same peer as LumivastPeer, through the embedding interface, because only
        # a host can give the peer its buddy list.
        a_folder, a_program = peer_folder(work, "alice", certs, net, stun, tcp, udp,
                                          os.path.join(build, "Apps", "kiv-peer-host"))
        b_folder, b_program = peer_folder(work, "bob", certs, net, stun, tcp, udp,
                                          os.path.join(build, "Apps", "kiv-peer-host"))
        local = lambda name: ["-i", net.local[name]] if name in net.local else []
        # Each client cache's pass at 1 s (5 s by default): B asks for A's catalogue as soon
        # as its list holds A.
        quick = ["--peer-maintenance-s", "1"]
        alice = procs.start(net.wrap("alice", [a_program] + quick +
                                     ["--buddy", "bob", "Music,Photo", "-n", "alice", "-l", "home", "-p",
                                      "alice-password", "-s", music, "-o", photos] + local("alice")),
                            log, stdin=subprocess.PIPE)
        # B's first peer list then already holds A: no wait for its next refresh.
        def alice_registered():
            with open(double_log.name) as f:
                return any('kind=accept peer="alice - home"' in line for line in f)
        wait_for(alice_registered, 60, "A's registration")
        mark("A registered")
        bob_child = subprocess.Popen(net.wrap("bob", [b_program] + quick +
                                              ["--buddy", "alice", "Music,Photo", "-n", "bob", "-l", "home", "-p",
                                               "bob-password"] + local("bob")),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True,
                                     start_new_session=True)
        procs.children.append(bob_child)
        bob = Host(bob_child)
        bob.answer("READY", 30)
        mark("B ready")

        a_db = os.path.join(a_folder, "ServerDatabase.db")
        b_db = os.path.join(b_folder, "ClientDatabase.db")

        def converged():
            a = live_files(a_db, "Id")
            b = live_files(b_db, "RemoteId")
            return a if a and a.count("\n") >= 3 + len(LONG_TITLES) + len(PHOTO_TABLE) and a == b else None
        started = time.monotonic()
        catalogue = wait_for(converged, 180, "B's copy of A's catalogue")
        mark("catalogue converged in %.1f s:\n%s" % (time.monotonic() - started,
                                                      "\n".join(l for l in catalogue.split("\n") if "|long" not in l)))
        failures += check_long_titles(b_db)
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

        mark("raw song")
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

        mark("transcoded song")
        fields, result = bob.play("%s %s photo 320 240 %s" % (key, photo_id, out("photo.jpg")))
        shown = subprocess.run(["identify", out("photo.jpg")], capture_output=True, text=True)
        if result != "ok" or shown.returncode != 0:
            failures.append("scaled photo unreadable: %s %s" % (result, shown.stderr))
        else:
            print(shown.stdout.strip())

        mark("scaled photo")
        if not net.prefix:
            # bob's local servers answer his own network only: from here, the loopback run's.
            failures += check_photo_table(b_folder, photos, ids, work)
            mark("photo table")
            port = (sqlite(b_db, "select UPnPPort from PEERS where Name = 'alice' and Location = 'home';") or "").strip()
            failures += check_album_art("http://127.0.0.1:%s" % port, work)
            mark("album art")
        procs.stop(alice)
        mark("A stopped")
        fields, result = bob.play("%s %s raw %s" % (key, song_id, out("raw2.mp3")))
        if result != "ok" or sha256(out("raw2.mp3")) != sha256(song):
            failures.append("raw song not served from B's cache with A stopped: " + result)
        mark("cached song")
    except (AssertionError, OSError, subprocess.CalledProcessError, Stopped) as e:
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        # A second signal does not cut the clean-up short.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        STOPPING.set()
        if fixtures_done is not None:
            fixtures_done.wait()
        procs.stop_all()
        net.down()
        mark("stopped")
        if failures and log is not None:
            log.seek(0)
            print(log.read()[-20000:])
        if failures:
            print("\n".join(failures))
        if failures and os.environ.get("KIV_KEEP_WORK") and work is not None:
            print("kept " + work)
        elif work is not None:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
