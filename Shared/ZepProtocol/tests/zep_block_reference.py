#!/usr/bin/env python3
"""Independent reading of a file block on a Zep stream.

Input (stdin): the session key in hex on the first line, the captured stream bytes in hex
on the second. The block is a 4-byte big-endian length and a 4-byte big-endian file
offset, then the data, where data byte i was XOR-ed with key byte (offset + i) mod the key
length. Prints the length, the offset and the data in the clear as hex.
"""
import struct
import sys


def main():
    lines = sys.stdin.read().split()
    key = bytes.fromhex(lines[0]) if lines[0] != "-" else b""
    stream = bytes.fromhex(lines[1])
    length, offset = struct.unpack(">II", stream[:8])
    data = stream[8:]
    if key:
        data = bytes(b ^ key[(offset + i) % len(key)] for i, b in enumerate(data))
    print(length, offset, data.hex())


if __name__ == "__main__":
    main()
