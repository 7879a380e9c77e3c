#!/usr/bin/env python3
"""Slow readers of the largest catalogue listings against IdleBenchServer (one buddy of
TRACKS songs, default 30,000, with its DAAP server and UPnP device), on real sockets.

Part 1: SLOW (50) readers, half DAAP song listings and half UPnP All Music whole
(RequestedCount 0), each reading RATE (2048) bytes a second for SECONDS (40) s, while a
legitimate client asks a DAAP database list and a UPnP page of 10 songs every 0.25 s and the
buddy's library changes (a delta every 3 s while the buddy has some held back): the
legitimate requests answered and their p99, the write-ahead log's peak and final size, the
deltas' apply times against those before the readers came.
Part 2: CROWD (150) readers of the same listings at 1 byte a second for 20 s: the peak
resident memory, the resident memory 30 s after they leave against the start, and the
catalogue's connections then.
Part 3: the web application's unpaged All Songs, WEB_READERS ("20 150") readers at a time at
1 byte a second for 20 s, half asking for the XML and half for HTML as a browser does (a
library over 20,000 songs is shown to a browser from its first page: TRACKS=16000 makes the
server transform the whole list), while another address asks a page of 10 songs every
0.5 s: the peak and after resident memory (and of it the process's own, RssAnon: each catalogue
connection maps the file, whose pages count once per mapping), the replies' statuses. WEB_FORMS ("xml html") the
forms the readers ask in turn.
Every reader has an address of its own (127.0.0.2, 127.0.0.3, ...; the legitimate client 127.0.0.253): one address holds only a
share of the listings. PARTS ("1 2 3") chooses the parts.
Usage: slow_listings_bench.py BUILD_DIR
"""
import collections
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upnp_bench  # noqa: E402

DAAP_META = ("dmap.itemid,dmap.itemname,dmap.persistentid,daap.songalbum,daap.songartist,daap.songgenre,"
             "daap.songtime,daap.songtracknumber,daap.songformat,daap.songsize,daap.songbitrate")


class Server:
    def __init__(self, build, work, tracks):
        binary = os.path.join(build, "HttpServer/Local/IdleBenchServer")
        # The web pages' stylesheets, for the pages made HTML on the server.
        web = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../App/web")
        for folder in ("Styles", "Scripts"):
            os.symlink(os.path.realpath(os.path.join(web, folder)), os.path.join(work, folder))
        env = dict(os.environ, HELD_BACK=os.environ.get("HELD_BACK", "40"))
        self.process = subprocess.Popen(["nice", "-n", "5", binary, work, "1", str(tracks), "-"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.app = int(self.process.stdout.readline())
        self.process.stdout.readline()  # SERVERS
        self.peer = None
        self.lock = threading.Lock()
        self.daap = self.upnp = None
        out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        ports = sorted({int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines()
                        if "pid=%d," % self.process.pid in line})
        for port in ports:
            if port == self.app:
                continue
            try:
                code = urllib.request.urlopen("http://127.0.0.1:%d/server-info" % port, timeout=5).status
            except urllib.error.HTTPError as error:
                code = error.code
            except OSError:
                continue
            if code == 200 and self.daap is None:
                self.daap = port
            elif code == 404 and self.upnp is None:
                self.upnp = port
        base = "http://127.0.0.1:%d" % self.upnp
        self.control = upnp_bench.services(base, "/description.xml")[upnp_bench.CD][0]

    def ask(self, command):
        with self.lock:
            self.process.stdin.write(command + "\n")
            self.process.stdin.flush()
            return self.process.stdout.readline().split()

    def rss_kb(self):
        return int(self.ask("memory")[1])

    def anon_kb(self):
        """The resident memory of the process's own (RssAnon): not the catalogue file's pages
        mapped by each of its connections, which the kernel shares and may drop."""
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
        return 0


def daap_request(meta):
    return ("GET /databases/1/items?type=music&meta=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Connection: close\r\n\r\n" % meta).encode()


def upnp_request(server, count):
    body = upnp_bench.browse_body("4", "BrowseDirectChildren", 0, count)
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "SOAPACTION: \"%s#Browse\"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
            % (server.control, upnp_bench.CD, len(body.encode()), body)).encode()


def client_address(index):
    """The address of reader index: one of its own up to 250 readers (the web application
    answers 127.0.0.x only as this machine)."""
    return "127.0.0.%d" % (2 + index % 250)


def slow_reader(port, request, rate, stop, stats, source="127.0.0.1"):
    """Reads rate bytes a second until stop or the end; counts bytes, statuses and how it ended."""
    try:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        s.settimeout(0.5)
        got = 0
        first = b""
        while not stop.is_set():
            try:
                data = s.recv(rate if len(first) >= 12 else 64)
            except socket.timeout:
                continue
            if not data:
                stats["closed"] += 1
                break
            if len(first) < 12:
                first += data
                if len(first) >= 12:
                    stats.setdefault("statuses", collections.Counter())[first[9:12].decode(errors="replace")] += 1
            got += len(data)
            stop.wait(1.0)
        stats["bytes"] += got
        s.close()
    except OSError:
        stats["errors"] += 1


def ask_once(port, request, timeout=5.0, source="127.0.0.1"):
    """Seconds until the whole reply came, or None."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        s.sendall(request)
        head = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            head += data
        s.close()
        if not head.startswith(b"HTTP/1.1 200"):
            return None
        return time.monotonic() - start
    except OSError:
        return None


def media_listing(server, i):
    return ((server.daap, daap_request(DAAP_META)) if i % 2 == 0 else (server.upnp, upnp_request(server, 0)))


BROWSER_ACCEPT = ("text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
                  "application/signed-exchange;v=b3;q=0.7")


def web_request(server, query="", html=False):
    return ("GET /Browse/Container/All%%20Songs?peerId=%s%s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s"
            "Connection: close\r\n\r\n" % (server.peer, query, "Accept: %s\r\n" % BROWSER_ACCEPT if html else "")
            ).encode()


def web_listing(server, i):
    forms = os.environ.get("WEB_FORMS", "xml html").split()
    return server.app, web_request(server, html=forms[i % len(forms)] == "html")


def crowd(server, count, rate, seconds, on_tick=None, listing=media_listing):
    stop = threading.Event()
    stats = {"bytes": 0, "closed": 0, "errors": 0}
    threads = []
    for i in range(count):
        port, request = listing(server, i)
        thread = threading.Thread(target=slow_reader, args=(port, request, rate, stop, stats, client_address(i)),
                                  daemon=True)
        thread.start()
        threads.append(thread)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if on_tick:
            on_tick()
        time.sleep(0.5)
    stop.set()
    for thread in threads:
        thread.join(5)
    return stats


def web_crowd(server, readers):
    """Part 3: readers of the web All Songs at 1 byte a second for 20 s, half XML and half HTML."""
    time.sleep(2)
    start_rss = server.rss_kb()
    start_anon = server.anon_kb()
    peak = [start_rss]
    peak_anon = [start_anon]
    answered, failed = [], [0]
    stop = threading.Event()

    def legitimate():
        while not stop.is_set():
            took = ask_once(server.app, web_request(server, "&count=10&start=0"), 10.0, source="127.0.0.253")
            if took is None:
                failed[0] += 1
            else:
                answered.append(took)
            stop.wait(0.5)

    legit = threading.Thread(target=legitimate, daemon=True)
    legit.start()
    def sample():
        peak[0] = max(peak[0], server.rss_kb())
        peak_anon[0] = max(peak_anon[0], server.anon_kb())

    stats = crowd(server, readers, 1, 20, sample, web_listing)
    stop.set()
    legit.join(15)
    peak[0] = max(peak[0], int(server.ask("memory")[3]))
    time.sleep(30)
    after = server.rss_kb()
    after_anon = server.anon_kb()
    print("part 3: %d web readers (half XML, half HTML) at 1 B/s for 20 s: RSS start %.1f MB, peak %.1f MB (%+.1f MB), "
          "30 s after they left %.1f MB (%+.1f MB)" % (readers, start_rss / 1024, peak[0] / 1024,
                                                      (peak[0] - start_rss) / 1024, after / 1024,
                                                      (after - start_rss) / 1024))
    print("  of it the process's own (RssAnon): start %.1f MB, peak %.1f MB (%+.1f MB), after %.1f MB (%+.1f MB)"
          % (start_anon / 1024, peak_anon[0] / 1024, (peak_anon[0] - start_anon) / 1024, after_anon / 1024,
             (after_anon - start_anon) / 1024))
    print("  replies: %s; %d errors; a page of 10 songs from another address: %d answered (median %.3f s), %d not"
          % (dict(stats.get("statuses", {})), stats["errors"], len(answered),
             statistics.median(answered) if answered else float("nan"), failed[0]))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tracks = int(os.environ.get("TRACKS", "30000"))
    slow = int(os.environ.get("SLOW", "50"))
    rate = int(os.environ.get("RATE", "2048"))
    seconds = float(os.environ.get("SECONDS", "40"))
    crowd_count = int(os.environ.get("CROWD", "150"))
    work = tempfile.mkdtemp(prefix="slow_listings_", dir=os.environ.get("TMPDIR"))
    print("load before: %s" % open("/proc/loadavg").read().strip())
    server = Server(build, work, tracks)
    wal = os.path.join(work, "ClientDatabase.db-wal")
    wal_size = lambda: os.path.getsize(wal) if os.path.exists(wal) else 0
    server.peer = server.ask("peer")[1]
    parts = os.environ.get("PARTS", "1 2 3").split()
    print("DAAP %d, UPnP %d, web %d (peer %s), %d songs" % (server.daap, server.upnp, server.app, server.peer, tracks))

    def bump():
        start = time.monotonic()
        revision = server.ask("bump")[1]
        return revision, time.monotonic() - start

    quiet = [bump() for _ in range(2)]
    print("deltas before the readers: %s" % ", ".join("r%s %.0f ms" % (r, t * 1000) for r, t in quiet))

    if "1" in parts:
        # Part 1.
        latencies, failures = [], [0]
        deltas, wal_peak = [], [wal_size()]
        legit_stop = threading.Event()

        def legitimate():
            requests = [(server.daap, b"GET /databases HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"),
                        (server.upnp, upnp_request(server, 10))]
            i = 0
            while not legit_stop.is_set():
                port, request = requests[i % 2]
                took = ask_once(port, request)
                if took is None:
                    failures[0] += 1
                else:
                    latencies.append(took)
                i += 1
                legit_stop.wait(0.25)

        legit = threading.Thread(target=legitimate, daemon=True)
        legit.start()
        last_bump = [time.monotonic()]

        def tick():
            wal_peak[0] = max(wal_peak[0], wal_size())
            if time.monotonic() - last_bump[0] >= 3:
                last_bump[0] = time.monotonic()
                deltas.append(bump())

        stats = crowd(server, slow, rate, seconds, tick)
        legit_stop.set()
        legit.join(10)
        pool = server.ask("pool")
        time.sleep(6)
        deltas.append(bump())
        wal_final = wal_size()
        pool_after = server.ask("pool")
        p99 = statistics.quantiles(latencies, n=100)[98] if len(latencies) >= 2 else float("nan")
        print("part 1: %d slow readers at %d B/s for %.0f s: %d bytes read, %d replies ended by the server, %d errors"
              % (slow, rate, seconds, stats["bytes"], stats["closed"], stats["errors"]))
        print("  legitimate requests: %d answered, %d not; p99 %.3f s, median %.3f s"
              % (len(latencies), failures[0], p99, statistics.median(latencies) if latencies else float("nan")))
        print("  deltas during: %s" % (", ".join("r%s %.0f ms" % (r, t * 1000) for r, t in deltas) or "none"))
        print("  WAL peak %.1f MB, final %.1f MB" % (wal_peak[0] / 1e6, wal_final / 1e6))
        print("  at the end: %s; 6 s later: %s" % (" ".join(pool), " ".join(pool_after)))

    if "2" in parts:
        # Part 2.
        time.sleep(2)
        start_rss = server.rss_kb()
        peak = [start_rss]
        stats = crowd(server, crowd_count, 1, 20, lambda: peak.__setitem__(0, max(peak[0], server.rss_kb())))
        left = time.monotonic()
        peak[0] = max(peak[0], int(server.ask("memory")[3]))
        pool_left = server.ask("pool")
        series = []
        while time.monotonic() - left < 30:
            time.sleep(5)
            series.append(server.ask("pool")[1])
        after = server.rss_kb()
        pool_30 = server.ask("pool")
        print("part 2: %d readers at 1 B/s for 20 s: RSS start %.1f MB, peak %.1f MB, 30 s after they left %.1f MB "
              "(%+.1f %%)" % (crowd_count, start_rss / 1024, peak[0] / 1024, after / 1024,
                              100.0 * (after - start_rss) / start_rss))
        print("  as they left: %s; 30 s later: %s (connections every 5 s: %s)"
              % (" ".join(pool_left), " ".join(pool_30), " ".join(series)))
    # Part 3.
    if "3" in parts:
        for readers in [int(n) for n in os.environ.get("WEB_READERS", "20 150").split()]:
            web_crowd(server, readers)
    print("load after: %s" % open("/proc/loadavg").read().strip())
    server.process.stdin.close()
    server.process.wait(30)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
