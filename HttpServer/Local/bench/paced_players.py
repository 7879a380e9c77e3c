#!/usr/bin/env python3
"""Players that really read at a fixed rate: each GETs one URL and takes at most RATE bytes
a second from its socket (a pacer over the elapsed time, 50 ms steps), with a small
receive buffer so that the kernel does not read ahead for it. A player that gets no byte
for STALL seconds while it is behind its pace has stalled.

Usage: paced_players.py HOST PORT SECONDS RATE STALL PATH...
Prints one line per player, then "stalls N"; also checks that the pace held (each
player's rate over the run within 5 % of RATE unless its body ended).
"""
import selectors
import socket
import sys
import time

RECV_BUFFER = 8192
STEP = 0.05


class Player:
    def __init__(self, host, port, path, rate, start):
        self.path = path
        self.rate = rate
        self.start = start
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECV_BUFFER)
        self.sock.connect((host, port))
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        self.sock.setblocking(False)
        self.head = b""
        self.body = 0
        self.length = None
        self.status = None
        self.ended = False
        self.failed = None
        self.last_byte = start
        self.longest_gap = 0.0
        self.first_byte = None

    def allowance(self, now):
        # Head bytes are free; the body is paced from the player's start.
        return int(self.rate * (now - self.start)) - self.body

    def take(self, now):
        want = self.allowance(now) if self.status is not None else 4096
        if want <= 0 or self.ended:
            return
        try:
            data = self.sock.recv(min(want, 65536))
        except BlockingIOError:
            return
        except OSError as error:
            self.failed = f"recv: {error}"
            self.ended = True
            return
        if not data:
            self.ended = True
            return
        self.longest_gap = max(self.longest_gap, now - self.last_byte)
        self.last_byte = now
        if self.first_byte is None:
            self.first_byte = now - self.start
        if self.status is None:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return
            lines = self.head[:end].decode("latin-1").split("\r\n")
            self.status = int(lines[0].split()[1])
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    self.length = int(value.strip())
            data = self.head[end + 4:]
        self.body += len(data)
        if self.length is not None and self.body >= self.length:
            self.ended = True

    def stalled(self, now, stall):
        if self.ended:
            return False
        behind = self.allowance(now) > 0
        return behind and now - self.last_byte >= stall


def main():
    host, port, seconds, rate, stall = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), \
        float(sys.argv[4]), float(sys.argv[5])
    paths = sys.argv[6:]
    start = time.monotonic()
    players = [Player(host, port, path, rate, start) for path in paths]
    stalls = 0
    stalled = set()
    while True:
        now = time.monotonic()
        if now - start >= seconds:
            break
        for player in players:
            player.take(now)
            if player not in stalled and player.stalled(now, stall):
                stalled.add(player)
                player.failed = player.failed or f"no byte for {stall:.0f} s at {player.body} bytes"
        if all(player.ended for player in players):
            break
        time.sleep(STEP)
    now = time.monotonic()
    pace_broken = 0
    for player in players:
        elapsed = now - player.start
        got_rate = player.body / elapsed if elapsed > 0 else 0
        complete = player.length is not None and player.body >= player.length
        if player.failed or (player.ended and not complete):
            stalls += 1
        # A player that finished early may read below its pace; none may read above it.
        if got_rate > rate * 1.05 or (not player.ended and got_rate < rate * 0.95):
            pace_broken += 1
        print(f"player {player.path}: status {player.status}, {player.body} bytes, "
              f"{got_rate / 1000:.1f} kB/s, first byte {player.first_byte or 0:.3f} s, "
              f"longest gap {player.longest_gap:.2f} s{', ' + player.failed if player.failed else ''}")
        player.sock.close()
    print(f"pace {'held' if pace_broken == 0 else f'broken for {pace_broken}'}")
    print(f"stalls {stalls}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
