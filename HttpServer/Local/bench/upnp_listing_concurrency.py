#!/usr/bin/python3
"""Whether whole listings make other requests wait: a generated buddy's UPnP device
(UPnPBenchServer) lists All Music whole (RequestedCount 0) on LISTINGS clients at once,
over and over, while one more client sends a trivial request (the first song of All Music,
which reads the catalogue: its count and one row) every 50 ms; prints the trivial request's p50, p99 and worst, and the listings finished.

  upnp_listing_concurrency.py SERVER_BINARY TRACKS [SECONDS] [LISTINGS]

SERVER_BINARY is a build's HttpServer/Local/UPnPBenchServer (two builds compare as two runs).
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upnp_bench  # noqa: E402


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))] if ordered else float("nan")


def main(argv):
    binary, tracks = argv[1], int(argv[2])
    seconds = float(argv[3]) if len(argv) > 3 else 20.0
    listings = int(argv[4]) if len(argv) > 4 else 2
    work = tempfile.mkdtemp(prefix="upnp-concurrency-")
    server = subprocess.Popen([binary, work, str(tracks), "0", os.path.join(work, "manifest")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        base = "http://127.0.0.1:%d" % port
        control = base + upnp_bench.services(base, "/description.xml")[upnp_bench.CD][0]
        all_music = upnp_bench.walk(control, upnp_bench.WALKS["ours"]["all-music"], None, None, None, quiet=True)
        whole = upnp_bench.browse_body(all_music, "BrowseDirectChildren", 0, 0)
        trivial = upnp_bench.browse_body(all_music, "BrowseDirectChildren", 0, 1)
        action = upnp_bench.CD + "#Browse"
        returned = upnp_bench.read_result(upnp_bench.soap(control, action, whole)[1])[0]
        stop = time.monotonic() + seconds
        finished = [0]
        lock = threading.Lock()

        def lister():
            while time.monotonic() < stop:
                status, _ = upnp_bench.soap(control, action, whole)
                if status == 200:
                    with lock:
                        finished[0] += 1

        threads = [threading.Thread(target=lister) for _ in range(listings)]
        for thread in threads:
            thread.start()
        waits = []
        next_at = time.monotonic()
        while time.monotonic() < stop:
            start = time.monotonic()
            upnp_bench.soap(control, action, trivial)
            waits.append((time.monotonic() - start) * 1000)
            next_at += 0.05
            time.sleep(max(0.0, next_at - time.monotonic()))
        for thread in threads:
            thread.join()
        print("%d songs a listing, %d listings at once: %d listings finished in %.0f s; trivial request "
              "(%d): p50 %.1f ms, p99 %.1f ms, worst %.1f ms"
              % (returned, listings, finished[0], seconds, len(waits), percentile(waits, 0.5),
                 percentile(waits, 0.99), max(waits)))
    finally:
        server.stdin.close()
        server.wait(timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
