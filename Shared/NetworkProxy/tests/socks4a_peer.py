#!/usr/bin/env python3
"""A SOCKS4A proxy for the tests: checks each request byte by byte, prints it in hex,
grants it, and relays to the destination it names (only 127.0.0.0/8 is ever reached).

usage: socks4a_peer.py PORT
"""
import ipaddress
import select
import socket
import sys
import threading


def read_until_nul(conn, limit=1024):
    data = b""
    while not data.endswith(b"\0"):
        byte = conn.recv(1)
        if not byte or len(data) > limit:
            raise ValueError("unterminated field")
        data += byte
    return data


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        piece = conn.recv(count - len(data))
        if not piece:
            raise ValueError("short request")
        data += piece
    return data


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def serve(conn):
    try:
        head = read_exactly(conn, 8)
        user = read_until_nul(conn)
        request = head + user
        if head[0] != 4 or head[1] != 1:
            raise ValueError("not a SOCKS4 CONNECT")
        port = int.from_bytes(head[2:4], "big")
        if head[4:7] == b"\0\0\0" and head[7] != 0:
            name = read_until_nul(conn)
            request += name
            host = socket.gethostbyname(name[:-1].decode())
        else:
            host = socket.inet_ntoa(head[4:8])
        print("request " + request.hex(), flush=True)
        if not ipaddress.ip_address(host).is_loopback:
            raise ValueError("destination outside loopback")
        upstream = socket.create_connection((host, port), timeout=5)
        conn.sendall(bytes([0, 90]) + head[2:8])
        relay(conn, upstream)
        upstream.close()
    except (OSError, ValueError) as error:
        print("refused " + str(error), flush=True)
        try:
            conn.sendall(bytes([0, 91, 0, 0, 0, 0, 0, 0]))
        except OSError:
            pass
    finally:
        conn.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(8)
    print("listening", flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
