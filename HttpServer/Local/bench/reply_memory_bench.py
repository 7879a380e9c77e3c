#!/usr/bin/python3
"""Peak memory and time of the large replies: the growth of a server's peak resident size (VmHWM,
set back to the resident size first through /proc/PID/clear_refs) over one reply, beside
the reply's size, for a generated buddy of TRACKS songs:
  upnp   Browse of All Music ("4") whole (RequestedCount 0) on UPnPBenchServer
  daap   the song listing with the 15 fields a DAAP client asks for on DmapBenchServer
  songs  the unpaged All Songs page on BrowseBenchServer
Goal: growth <= 1.2 x the reply. "first": the first reply of a fresh server, above its
resident size before it (idle); "again": the median of the next ROUNDS (3), above the
resident size before each. Two builds compare in one run, their rounds alternating.

  [KINDS="upnp daap songs"] reply_memory_bench.py BUILD [BUILD2] [TRACKS] [ROUNDS]

BUILD is a build tree holding HttpServer/Local/{UPnP,Dmap,Browse}BenchServer.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upnp_bench  # noqa: E402

DAAP_META = ("dmap.itemkind,dmap.itemid,dmap.itemname,daap.songalbum,daap.songartist,daap.songalbumartist,"
             "daap.songgenre,daap.songformat,daap.songsize,daap.songtime,daap.songtracknumber,"
             "daap.songtrackcount,daap.songdiscnumber,daap.songyear,daap.songbitrate")


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def read_all(request):
    """The reply's size, read a block at a time (this process holds none of it)."""
    total = 0
    with urllib.request.urlopen(request, timeout=600) as reply:
        if reply.status != 200:
            sys.exit("reply_memory_bench: HTTP %d" % reply.status)
        while True:
            block = reply.read(1 << 16)
            if not block:
                return total
            total += len(block)


class Server:
    def __init__(self, build, kind, tracks):
        self.kind = kind
        self.work = tempfile.mkdtemp(prefix="reply-memory-")
        binary = os.path.join(build, "HttpServer/Local",
                              {"upnp": "UPnPBenchServer", "daap": "DmapBenchServer", "songs": "BrowseBenchServer"}[kind])
        args = {"upnp": [self.work, str(tracks), "0", os.path.join(self.work, "manifest")],
                "daap": [self.work, str(tracks), "0", "daap"],
                "songs": [self.work, str(tracks), "2000", "4000", "40"]}[kind]
        self.process = subprocess.Popen([binary] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base = "http://127.0.0.1:%d" % int(self.process.stdout.readline())
        if kind == "upnp":
            control = self.base + upnp_bench.services(self.base, "/description.xml")[upnp_bench.CD][0]
            body = upnp_bench.browse_body("4", "BrowseDirectChildren", 0, 0).encode()
            self.request = lambda: urllib.request.Request(
                control, data=body, headers={"Content-Type": 'text/xml; charset="utf-8"',
                                             "SOAPACTION": '"%s#Browse"' % upnp_bench.CD})
        elif kind == "daap":
            revision = self.process.stdout.readline().split()[1]
            url = "%s/databases/1/items?type=music&meta=%s&revision-number=%s" % (self.base, DAAP_META, revision)
            self.request = lambda: urllib.request.Request(url)
        else:
            peer = self.process.stdout.readline().split()[1]
            url = "%s/Browse/Container/All%%20Songs?peerId=%s" % (self.base, peer)
            self.request = lambda: urllib.request.Request(url)

    def measure(self):
        """(reply bytes, peak growth in bytes, seconds) of one reply."""
        with open("/proc/%d/clear_refs" % self.process.pid, "w") as refs:
            refs.write("5")
        idle = status_kb(self.process.pid, "VmRSS")
        start = time.monotonic()
        size = read_all(self.request())
        seconds = time.monotonic() - start
        return size, (status_kb(self.process.pid, "VmHWM") - idle) * 1024, seconds

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        shutil.rmtree(self.work, ignore_errors=True)


def main(argv):
    builds = [a for a in argv[1:] if not a.isdigit()]
    numbers = [int(a) for a in argv[1:] if a.isdigit()]
    tracks = numbers[0] if numbers else 50000
    rounds = numbers[1] if len(numbers) > 1 else 3
    if not builds:
        sys.exit(__doc__)
    kinds = os.environ.get("KINDS", "upnp daap songs").split()
    results = {(b, k): [] for b in builds for k in kinds}
    for kind in kinds:
        servers = {b: Server(b, kind, tracks) for b in builds}
        try:
            for round_ in range(rounds + 1):
                # Alternating: each build goes first in every other round.
                order = builds if round_ % 2 == 0 else builds[::-1]
                for build in order:
                    size, growth, seconds = servers[build].measure()
                    results[(build, kind)].append((size, growth, seconds))
                    print("%s %s round %d: reply %.1f MB in %.2f s, peak growth %.1f MB (%.2f x)"
                          % (build, kind, round_ + 1, size / 1e6, seconds, growth / 1e6, growth / size), flush=True)
        finally:
            for server in servers.values():
                server.stop()
    print("\n%-32s %-6s %7s %22s %22s %9s" % ("build", "reply", "MB", "first: growth, ratio", "again: growth, ratio",
                                               "seconds"))
    for kind in kinds:
        for build in builds:
            first, again = results[(build, kind)][0], results[(build, kind)][1:]
            size = first[0]
            growth = sorted(g for _, g, _ in again)[len(again) // 2]
            seconds = sorted(t for _, _, t in again)[len(again) // 2]
            print("%-32s %-6s %7.1f %12.1f MB %6.2fx %12.1f MB %6.2fx %8.2fs"
                  % (build, kind, size / 1e6, first[1] / 1e6, first[1] / size, growth / 1e6, growth / size, seconds))


if __name__ == "__main__":
    main(sys.argv)
