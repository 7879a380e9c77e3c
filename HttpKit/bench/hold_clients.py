#!/usr/bin/python3
"""hold_clients.py PORT TARGET COUNT WORK MARKER [PATTERN]: COUNT connections each send
"GET TARGET" (Connection: close) to a server that holds them; then WORK/sent is made. Once
WORK/bumped holds the time of the change that releases them, each reply is timed until it
shows MARKER or the connection closes. Prints one line:
  <largest delay s> <median delay s> <replies> <PATTERN's first group in the last reply, or ->
"""
import os
import re
import selectors
import socket
import sys
import time


def main():
    port, target, count, work, marker = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                          sys.argv[5].encode())
    pattern = re.compile(sys.argv[6].encode()) if len(sys.argv) > 6 and sys.argv[6] else None
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % target).encode())
        sockets.append(s)
    open(os.path.join(work, "sent"), "w").close()
    bumped = os.path.join(work, "bumped")
    while not os.path.exists(bumped):
        time.sleep(0.001)
    with open(bumped) as f:
        start = float(f.read())
    selector = selectors.DefaultSelector()
    for s in sockets:
        selector.register(s, selectors.EVENT_READ)
    delays, left, last = [], len(sockets), b""
    while left and time.time() - start < 60:
        for key, _ in selector.select(timeout=30):
            data = key.fileobj.recv(65536)
            if marker in data or not data:
                delays.append(time.time() - start)
                last = data or last
                selector.unregister(key.fileobj)
                key.fileobj.close()
                left -= 1
    delays.sort()
    found = pattern.search(last) if pattern else None
    if not delays:
        print("-1 -1 0 -")
        return
    print("%.3f %.3f %d %s" % (delays[-1], delays[len(delays) // 2], len(delays),
                               found.group(1).decode("utf-8", "replace") if found else "-"))


if __name__ == "__main__":
    main()
