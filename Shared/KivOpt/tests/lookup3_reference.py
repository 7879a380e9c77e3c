#!/usr/bin/env python3
"""Straight transcription of lookup3's hashlittle, hashlittle2 and hashbig (byte-at-a-time
form), used by the tests as an implementation independent of the C++ one.

Input lines: "<hex bytes or -> <initval> <secondary seed>" (decimal numbers).
Output lines: "<hashlittle> <hashlittle2 c> <hashlittle2 b> <hashbig>" in decimal.
"""
import sys

M = 0xFFFFFFFF


def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def mix(a, b, c):
    a = (a - c) & M; a ^= rot(c, 4);  c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 6);  a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 8);  b = (b + a) & M
    a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
    b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
    c = (c - b) & M; c ^= rot(b, 4);  b = (b + a) & M
    return a, b, c


def final(a, b, c):
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return a, b, c


def little(k, length, pc, pb):
    a = b = c = (0xdeadbeef + length + pc) & M
    c = (c + pb) & M
    i = 0
    while length > 12:
        a = (a + k[i] + (k[i+1] << 8) + (k[i+2] << 16) + (k[i+3] << 24)) & M
        b = (b + k[i+4] + (k[i+5] << 8) + (k[i+6] << 16) + (k[i+7] << 24)) & M
        c = (c + k[i+8] + (k[i+9] << 8) + (k[i+10] << 16) + (k[i+11] << 24)) & M
        a, b, c = mix(a, b, c)
        length -= 12
        i += 12
    if length == 0:
        return c, b
    # The switch with fall-through of the reference, case by case.
    if length >= 12: c += k[i+11] << 24
    if length >= 11: c += k[i+10] << 16
    if length >= 10: c += k[i+9] << 8
    if length >= 9:  c += k[i+8]
    if length >= 8:  b += k[i+7] << 24
    if length >= 7:  b += k[i+6] << 16
    if length >= 6:  b += k[i+5] << 8
    if length >= 5:  b += k[i+4]
    if length >= 4:  a += k[i+3] << 24
    if length >= 3:  a += k[i+2] << 16
    if length >= 2:  a += k[i+1] << 8
    a += k[i]
    a, b, c = final(a & M, b & M, c & M)
    return c, b


def big(k, length, initval):
    a = b = c = (0xdeadbeef + length + initval) & M
    i = 0
    while length > 12:
        a = (a + (k[i] << 24) + (k[i+1] << 16) + (k[i+2] << 8) + k[i+3]) & M
        b = (b + (k[i+4] << 24) + (k[i+5] << 16) + (k[i+6] << 8) + k[i+7]) & M
        c = (c + (k[i+8] << 24) + (k[i+9] << 16) + (k[i+10] << 8) + k[i+11]) & M
        a, b, c = mix(a, b, c)
        length -= 12
        i += 12
    if length == 0:
        return c
    if length >= 12: c += k[i+11]
    if length >= 11: c += k[i+10] << 8
    if length >= 10: c += k[i+9] << 16
    if length >= 9:  c += k[i+8] << 24
    if length >= 8:  b += k[i+7]
    if length >= 7:  b += k[i+6] << 8
    if length >= 6:  b += k[i+5] << 16
    if length >= 5:  b += k[i+4] << 24
    if length >= 4:  a += k[i+3]
    if length >= 3:  a += k[i+2] << 8
    if length >= 2:  a += k[i+1] << 16
    a += k[i] << 24
    a, b, c = final(a & M, b & M, c & M)
    return c


for line in sys.stdin:
    fields = line.split()
    if len(fields) != 3:
        continue
    key = b"" if fields[0] == "-" else bytes.fromhex(fields[0])
    initval, seed = int(fields[1]), int(fields[2])
    h = little(key, len(key), initval, 0)[0]
    c2, b2 = little(key, len(key), initval, seed)
    print(h, c2, b2, big(key, len(key), initval))
