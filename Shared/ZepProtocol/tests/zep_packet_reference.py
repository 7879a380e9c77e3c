#!/usr/bin/env python3
"""Independent reading of Zep UDP datagrams, used by the tests to cross-check the C++ one.

Input lines: "<expected version> <datagram as hex, or ->".
Output lines: "<accepted> <checksum> <acks> <rdv>":
  accepted  1 when the datagram is whole (12 + payload size bytes, at most 1440) and valid
            for the expected version (signature 0xCE, that version, payload size <= 1428,
            checksum, packet number <= 1023), else 0;
  checksum  the CRC-16/X.25 the expected version computes over the datagram with the
            checksum field zeroed (version 1: the 12 header bytes; version 2: header and
            payload), 4 hex digits, or - when the datagram is not whole;
  acks      for an accepted ACK packet (type 4): the records of its payload that name a
            transmission (packet number <= 1023, counter <= 63) as
            "stream.counter.number" joined by ",", or - otherwise (also when empty);
  rdv       for an accepted RDV_PING or RDV_ACK (16, 17): "id.location-hex.name-hex" when
            the payload parses, "bad" when not; - for other packets.
"""
import sys


def crc16_x25(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def checksum(datagram, version):
    header = bytearray(datagram[:12])
    header[10] = header[11] = 0
    if version == 1:
        return crc16_x25(header)
    size = (datagram[8] << 8) | datagram[9]
    body = bytes(header) + bytes(datagram[12:12 + size])
    return crc16_x25(body)


def accepted(datagram, version):
    if len(datagram) < 12 or len(datagram) > 1440:
        return False
    size = (datagram[8] << 8) | datagram[9]
    if len(datagram) != 12 + size:
        return False
    if datagram[0] != 0xCE or datagram[1] != version or size > 1428:
        return False
    if ((datagram[10] << 8) | datagram[11]) != checksum(datagram, version):
        return False
    return ((datagram[4] << 8) | datagram[5]) <= 1023


def acks(payload):
    out = []
    for i in range(0, len(payload) - len(payload) % 4, 4):
        stream, counter, number = payload[i], payload[i + 1], (payload[i + 2] << 8) | payload[i + 3]
        if number <= 1023 and counter <= 63:
            out.append("%d.%d.%d" % (stream, counter, number))
    return ",".join(out) if out else "-"


def rdv(payload):
    if len(payload) < 4:
        return "bad"
    texts = payload[4:]
    end = texts.find(b"\0")
    if end < 0:
        return "bad"
    name = texts[end + 1:]
    if len(name) == 0 or name.find(b"\0") != len(name) - 1:
        return "bad"
    ident = int.from_bytes(payload[:4], "big")
    return "%d.%s.%s" % (ident, texts[:end].hex() or "-", name[:-1].hex() or "-")


for line in sys.stdin:
    fields = line.split()
    if not fields:
        continue
    version = int(fields[0])
    datagram = bytes.fromhex(fields[1]) if fields[1] != "-" else b""
    ok = accepted(datagram, version)
    whole = 12 <= len(datagram) <= 1440 and len(datagram) == 12 + ((datagram[8] << 8) | datagram[9])
    crc = "%04x" % checksum(datagram, version) if whole else "-"
    kind = datagram[2] if len(datagram) > 2 else -1
    payload = datagram[12:]
    ack_text = acks(payload) if ok and kind == 4 else "-"
    rdv_text = rdv(payload) if ok and kind in (16, 17) else "-"
    print(int(ok), crc, ack_text, rdv_text)
