#!/usr/bin/env python3
"""Peer ids computed apart from the C++ code: Bob Jenkins' lookup3 hashlittle, written
from its published description, over each key given in hexadecimal on the command line,
with the initial value 0x811c9dc5, printed as a signed 32-bit number, one per line."""
import sys

MASK = 0xFFFFFFFF


def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & MASK


def mix(a, b, c):
    a = (a - c) & MASK; a ^= rot(c, 4);  c = (c + b) & MASK
    b = (b - a) & MASK; b ^= rot(a, 6);  a = (a + c) & MASK
    c = (c - b) & MASK; c ^= rot(b, 8);  b = (b + a) & MASK
    a = (a - c) & MASK; a ^= rot(c, 16); c = (c + b) & MASK
    b = (b - a) & MASK; b ^= rot(a, 19); a = (a + c) & MASK
    c = (c - b) & MASK; c ^= rot(b, 4);  b = (b + a) & MASK
    return a, b, c


def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & MASK
    a ^= c; a = (a - rot(c, 11)) & MASK
    b ^= a; b = (b - rot(a, 25)) & MASK
    c ^= b; c = (c - rot(b, 16)) & MASK
    a ^= c; a = (a - rot(c, 4)) & MASK
    b ^= a; b = (b - rot(a, 14)) & MASK
    c ^= b; c = (c - rot(b, 24)) & MASK
    return a, b, c


def word(data, offset):
    # Little-endian, zero past the end (the tail of the last block).
    chunk = data[offset:offset + 4] + b"\0" * 4
    return int.from_bytes(chunk[:4], "little")


def hashlittle(data, initval):
    length = len(data)
    a = b = c = (0xDEADBEEF + length + initval) & MASK
    offset = 0
    while length > 12:
        a = (a + word(data, offset)) & MASK
        b = (b + word(data, offset + 4)) & MASK
        c = (c + word(data, offset + 8)) & MASK
        a, b, c = mix(a, b, c)
        offset += 12
        length -= 12
    if length == 0:
        return c
    tail = data[offset:]
    a = (a + word(tail, 0)) & MASK
    if length > 4:
        b = (b + word(tail, 4)) & MASK
    if length > 8:
        c = (c + word(tail, 8)) & MASK
    a, b, c = final(a, b, c)
    return c


for key in sys.argv[1:]:
    value = hashlittle(bytes.fromhex(key), 0x811C9DC5)
    print(value - (1 << 32) if value >= 1 << 31 else value)
