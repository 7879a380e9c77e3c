#!/usr/bin/env python3
"""A plain HTTP/1.0 file server with byte ranges, for tests of ranged fetches.

Serves the files of --root on 127.0.0.1; a "Range: bytes=N-" gets a 206 from byte N.
Each request is logged as one JSON line {"line": ..., "range": ...} to --log. Switches
make it misbehave: ignore ranges, answer a fixed status, throttle, stall or close early,
lie about Content-Length or Content-Range, or send more than announced.
Prints "READY <port>" once it listens.
"""
import argparse
import json
import os
import re
import socket
import sys
import threading
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", required=True)
    p.add_argument("--ignore-range", action="store_true", help="answer 200 with the whole file")
    p.add_argument("--status", type=int, default=0, help="answer this status with a short body")
    p.add_argument("--location", default="", help="a Location header with --status")
    p.add_argument("--throttle", type=int, default=0, help="bytes per second")
    p.add_argument("--stall-after", type=int, default=-1, help="send this many body bytes, then wait")
    p.add_argument("--close-after", type=int, default=-1, help="send this many body bytes, then close")
    p.add_argument("--length", default="", help="Content-Length: none, or a number to announce")
    p.add_argument("--range-start", type=int, default=-1, help="announce this first byte in Content-Range")
    p.add_argument("--no-content-range", action="store_true", help="a 206 without Content-Range")
    p.add_argument("--extra", type=int, default=0, help="bytes sent beyond the announced length")
    return p.parse_args()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def send_body(conn, body, args):
    limit = len(body)
    if args.close_after >= 0:
        limit = min(limit, args.close_after)
    stall = args.stall_after
    sent = 0
    step = 8192
    if args.throttle:
        step = max(1, args.throttle // 20)
    while sent < limit:
        if stall >= 0 and sent >= stall:
            time.sleep(3600)
        end = min(limit, sent + step)
        if stall >= 0:
            end = min(end, max(stall, sent + 1))
        conn.sendall(body[sent:end])
        sent = end
        if args.throttle:
            time.sleep(step / args.throttle)


def serve(conn, args, log_lock):
    try:
        head = read_head(conn)
        lines = head.split("\r\n")
        request_line = lines[0] if lines else ""
        range_header = None
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "range":
                range_header = value.strip()
        with log_lock, open(args.log, "a") as log:
            log.write(json.dumps({"line": request_line, "range": range_header}) + "\n")
        if args.status:
            body = b"no\n"
            extra = "Location: %s\r\n" % args.location if args.location else ""
            conn.sendall(("HTTP/1.0 %d Test\r\nContent-Length: %d\r\n%s\r\n" % (args.status, len(body), extra))
                         .encode() + body)
            return
        parts = request_line.split(" ")
        name = os.path.basename(parts[1]) if len(parts) > 1 else ""
        path = os.path.join(args.root, name)
        if not name or not os.path.isfile(path):
            conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        with open(path, "rb") as f:
            data = f.read()
        start = 0
        match = re.fullmatch(r"bytes=(\d+)-", range_header or "")
        if match and not args.ignore_range:
            start = int(match.group(1))
            if start >= len(data):
                conn.sendall(("HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                              "Content-Length: 0\r\n\r\n" % len(data)).encode())
                return
            first = start if args.range_start < 0 else args.range_start
            status = "206 Partial Content"
            headers = "Content-Range: bytes %d-%d/%d\r\n" % (first, len(data) - 1, len(data))
            if args.no_content_range:
                headers = ""
        else:
            status = "200 OK"
            headers = ""
        body = data[start:]
        if args.length == "none":
            pass
        elif args.length:
            headers += "Content-Length: %s\r\n" % args.length
        else:
            headers += "Content-Length: %d\r\n" % len(body)
        if args.extra:
            body += b"\xEE" * args.extra
        conn.sendall(("HTTP/1.0 %s\r\nContent-Type: audio/mpeg\r\n%s\r\n" % (status, headers)).encode())
        send_body(conn, body, args)
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


def main():
    args = parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(16)
    print("READY %d" % server.getsockname()[1], flush=True)
    log_lock = threading.Lock()
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args, log_lock), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
