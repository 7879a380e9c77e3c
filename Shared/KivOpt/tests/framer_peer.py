"""An independent framer for the length-prefixed messages: listens on 127.0.0.1:PORT,
accepts one connection, sends frames of 0, 1 and 4096 bytes, expects the same frames back
followed by a frame "end", then announces 4097 bytes. Prints "frames ok" on success."""
import socket
import struct
import sys

LENGTHS = [0, 1, 4096]


def payload(n):
    return bytes((i * 31 + n) & 0xFF for i in range(n))


def read_exact(conn, n):
    data = b''
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit('connection closed after %d of %d bytes' % (len(data), n))
        data += chunk
    return data


def read_frame(conn):
    (n,) = struct.unpack('>H', read_exact(conn, 2))
    return read_exact(conn, n)


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(('127.0.0.1', int(sys.argv[1])))
    server.listen(1)
    print('listening', flush=True)
    conn, _ = server.accept()
    for n in LENGTHS:
        conn.sendall(struct.pack('>H', n) + payload(n))
    for n in LENGTHS:
        got = read_frame(conn)
        if got != payload(n):
            sys.exit('frame of %d bytes differs: got %d bytes' % (n, len(got)))
    end = read_frame(conn)
    if end != b'end':
        sys.exit('expected the frame "end", got %r' % end[:20])
    conn.sendall(struct.pack('>H', 4097) + payload(4097))
    print('frames ok', flush=True)
    try:
        conn.recv(1)  # until the peer closes
    except ConnectionError:
        pass


main()
