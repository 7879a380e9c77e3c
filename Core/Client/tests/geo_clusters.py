#!/usr/bin/env python3
"""Photo map clusters computed independently of SQLite.

stdin: one "latitude|longitude|remoteId" line per current photo of the buddy.
argv: step swLatitude swLongitude neLatitude neLongitude.
stdout: "clusterLat|clusterLon|count|oneRemoteId|avgLat|avgLon" per cluster, sorted.
Integer arithmetic as SQLite does it: division truncates toward zero and the remainder
takes the sign of the dividend.
"""
import sys


def cdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def cmod(a, b):
    return a - cdiv(a, b) * b


def grid(value, d, half):
    return cmod(cdiv(value + cdiv(d, 2) + half, d) * d, 2 * half) - half


def inside(value, low, high):
    return low <= value <= high if low < high else (value >= low or value <= high)


def main():
    d, sw_lat, sw_lon, ne_lat, ne_lon = (int(v) for v in sys.argv[1:6])
    groups = {}
    rows = []
    for line in sys.stdin:
        if not line.strip():
            continue
        lat, lon, rid = (int(v) for v in line.strip().split("|"))
        if lat == -1 or lon == -1 or abs(lat) > 90000000 or abs(lon) > 180000000:
            continue
        if not inside(lat, sw_lat, ne_lat) or not inside(lon, sw_lon, ne_lon):
            continue
        if d == 0:
            rows.append((lat, lon, 1, rid, lat, lon))
            continue
        key = (grid(lat, d, 90000000), grid(lon, d, 180000000))
        groups.setdefault(key, []).append((lat, lon, rid))
    for (clat, clon), members in groups.items():
        n = len(members)
        rows.append((clat, clon, n, min(m[2] for m in members),
                     int(sum(m[0] for m in members) / n), int(sum(m[1] for m in members) / n)))
    for row in sorted(rows):
        print("|".join(str(v) for v in row))


main()
