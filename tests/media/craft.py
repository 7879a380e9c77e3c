#!/usr/bin/env python3
"""Byte rewrites of the media fixture kit: truncations, garbage and images whose headers
declare more than they hold. Called by make-fixtures.sh: craft.py photos|music DIR."""
import os
import random
import re
import struct
import sys
import zlib


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def png_chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png_declaring(width, height):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    idat = zlib.compress(b"\0" * 16)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", idat) +
            png_chunk(b"IEND", b""))


def gif_declaring(width, height):
    screen = struct.pack("<HHBBB", width, height, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    image = b"\x2c" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    return b"GIF89a" + screen + image + b"\x02\x02\x44\x01\x00\x3b"


def bmp_declaring(width, height):
    pixels = b"\0" * 64
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(pixels), 0, 0, 14 + 40)
    return header + info + pixels


def jpeg_declaring(data, width, height):
    """Rewrites the first start-of-frame segment's size."""
    at = 2
    while at + 4 <= len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            return (data[:at + 5] + struct.pack(">HH", height, width) + data[at + 9:])
        at += 2 + length
    raise SystemExit("no start of frame")


def iptc_short_date(data):
    """Cuts the IPTC DateCreated dataset (2:55) to its first 7 characters. The Photoshop
    resource that holds it gets an odd size and one pad byte, so no segment length moves."""
    dataset = re.search(rb"\x1c\x02\x37\x00\x08(\d{8})", data)
    resource = data.rfind(b"8BIM\x04\x04", 0, dataset.start())
    size_at = resource + 8
    size = struct.unpack(">I", data[size_at:size_at + 4])[0]
    if size % 2:
        raise SystemExit("IPTC resource of odd size")
    end = size_at + 4 + size
    cut = (data[:dataset.start()] + b"\x1c\x02\x37\x00\x07" + dataset.group(1)[:7] +
           data[dataset.end():end] + b"\x00" + data[end:])
    return cut[:size_at] + struct.pack(">I", size - 1) + cut[size_at + 4:]


def broken_xmp(data):
    """Makes the XMP packet unreadable XML without moving a byte."""
    at = data.index(b"</rdf:RDF>")
    return data[:at] + b"</rdf:RDX>" + data[at + 10:]


def exif_directory_overrun(data):
    """Gives the first Exif directory far more entries than its segment holds."""
    at = data.index(b"Exif\0\0") + 6
    order = ">" if data[at:at + 2] == b"MM" else "<"
    first = at + struct.unpack(order + "I", data[at + 4:at + 8])[0]
    return data[:first] + struct.pack(order + "H", 0x92) + data[first + 2:]


def exif_directory_loop(data):
    """Points the Exif sub-directory back at the first directory."""
    at = data.index(b"Exif\0\0") + 6
    order = ">" if data[at:at + 2] == b"MM" else "<"
    first = struct.unpack(order + "I", data[at + 4:at + 8])[0]
    count = struct.unpack(order + "H", data[at + first:at + first + 2])[0]
    for entry in range(at + first + 2, at + first + 2 + 12 * count, 12):
        if struct.unpack(order + "H", data[entry:entry + 2])[0] == 0x8769:
            return data[:entry + 8] + struct.pack(order + "I", first) + data[entry + 12:]
    raise SystemExit("no Exif sub-directory")


def png_chunk_past_end(data):
    """Declares a text chunk of about 2 GB just before the end."""
    at = data.rindex(b"IEND") - 4
    return data[:at] + struct.pack(">I", 0x7A000000) + b"tEXt" + b"date" * 4 + data[at:]


def png_text_bomb(data):
    """A zTXt chunk that inflates to 64 MiB."""
    text = b"Comment\0\0" + zlib.compress(b"\0" * (64 << 20), 9)
    at = data.rindex(b"IEND") - 4
    return data[:at] + png_chunk(b"zTXt", text) + data[at:]


def sgi_declaring(data, width, height):
    return data[:6] + struct.pack(">HH", width, height) + data[10:]


def wbmp_declaring(width, height):
    def multibyte(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.insert(0, 0x80 | (value & 0x7F))
            value >>= 7
        return bytes(out)
    return b"\0\0" + multibyte(width) + multibyte(height) + b"\0" * 16


def dds_declaring(data, width, height):
    return data[:12] + struct.pack("<II", height, width) + data[20:]


def mng_declaring(data, width, height):
    """Rewrites the embedded image's IHDR, which FreeImage decodes (the CRC is not checked)."""
    at = data.index(b"IHDR") + 4
    return data[:at] + struct.pack(">II", width, height) + data[at + 8:]


def photos(out):
    small = lambda name: read(os.path.join(out, name))
    write(os.path.join(out, "huge.sgi"), sgi_declaring(small("small.sgi"), 65000, 65000))
    write(os.path.join(out, "huge.wbmp"), wbmp_declaring(50000, 50000))
    write(os.path.join(out, "huge.xbm"),
          small("small.xbm").replace(b"_width 20", b"_width 50000").replace(b"_height 10", b"_height 50000"))
    write(os.path.join(out, "huge.dds"), dds_declaring(small("small.dds"), 50000, 50000))
    write(os.path.join(out, "huge.mng"), mng_declaring(small("small.mng"), 50000, 50000))
    jpeg = read(os.path.join(out, "exif.jpg"))
    write(os.path.join(out, "exif-overrun.jpg"), exif_directory_overrun(jpeg))
    write(os.path.join(out, "exif-loop.jpg"), exif_directory_loop(jpeg))
    png = read(os.path.join(out, "comment.png"))
    write(os.path.join(out, "chunk-overrun.png"), png_chunk_past_end(png))
    write(os.path.join(out, "text-bomb.png"), png_text_bomb(png))
    write(os.path.join(out, "xmp-broken.jpg"), broken_xmp(read(os.path.join(out, "xmp-date.jpg"))))
    write(os.path.join(out, "iptc-date7.jpg"),
          iptc_short_date(read(os.path.join(out, "iptc-date.jpg"))))
    jpeg = read(os.path.join(out, "exif.jpg"))
    write(os.path.join(out, "truncated.jpg"), jpeg[:len(jpeg) // 2])
    png = read(os.path.join(out, "comment.png"))
    write(os.path.join(out, "truncated.png"), png[:len(png) // 2])
    rng = random.Random(31)
    write(os.path.join(out, "garbage.jpg"), bytes(rng.randrange(256) for _ in range(2048)))
    write(os.path.join(out, "png-named.jpg"), png)
    write(os.path.join(out, "huge.png"), png_declaring(50000, 50000))
    write(os.path.join(out, "huge.gif"), gif_declaring(50000, 50000))
    write(os.path.join(out, "huge.bmp"), bmp_declaring(50000, 50000))
    write(os.path.join(out, "huge.jpg"),
          jpeg_declaring(read(os.path.join(out, "base.jpg")), 50000, 50000))
    # A sound JPEG header over the pixel limit (108 megapixels), as a large panorama's.
    write(os.path.join(out, "over-limit.jpg"),
          jpeg_declaring(read(os.path.join(out, "base.jpg")), 12000, 9000))


# --- music -------------------------------------------------------------------------------

def syncsafe(value):
    return bytes([(value >> 21) & 0x7F, (value >> 14) & 0x7F, (value >> 7) & 0x7F, value & 0x7F])


def id3v23(frames, flags=0, size=None, extra=b""):
    """An ID3v2.3 tag of (id, body, frame flags) frames; size overrides the declared size."""
    body = extra + b"".join(kind + struct.pack(">I", len(data)) + struct.pack(">H", fflags) + data
                            for kind, data, fflags in frames)
    return b"ID3\x03\x00" + bytes([flags]) + syncsafe(len(body) if size is None else size) + body


def text_frame(kind, text, encoding=0, fflags=0):
    if encoding == 0:
        return (kind, b"\x00" + text.encode("latin-1"), fflags)
    return (kind, b"\x01\xfe\xff" + text.encode("utf-16-be") + b"\x00\x00", fflags)


def vbri_from_xing(data):
    """LAME's Xing header (after an ID3v2 tag, in an MPEG-1 stereo frame: offset 36) turned
    into a VBRI header of the same counts."""
    start = 10 + (data[6] << 21 | data[7] << 14 | data[8] << 7 | data[9]) if data[:3] == b"ID3" else 0
    xing = start + 36
    assert data[xing:xing + 4] == b"Xing" and data[xing + 7] & 3 == 3, "no Xing frame and byte counts"
    frames, size = data[xing + 8:xing + 12], data[xing + 12:xing + 16]
    vbri = b"VBRI" + struct.pack(">HHH", 1, 576, 75) + size + frames + struct.pack(">HHHH", 0, 1, 2, 1)
    return data[:xing] + vbri + b"\0" * (120 - len(vbri)) + data[xing + 120:]


def music(out):
    path = lambda name: os.path.join(out, name)
    audio = read(path("plain.mp3"))
    write(path("utf16be.mp3"), id3v23([text_frame(b"TIT2", "Tïtle ☃", 1),
                                      text_frame(b"TPE1", "Ärtist 𝄞", 1)]) + audio)
    write(path("empty-tpe1.mp3"), id3v23([text_frame(b"TPE1", ""), text_frame(b"TPE2", "Band")]) + audio)
    flac = read(path("bad-utf8.flac"))
    write(path("bad-utf8.flac"), flac.replace(b"Bad__x", b"Bad\xff\xfex"))
    # Refused before the tag library reads them.
    tagged = read(path("lame-tags.mp3"))
    write(path("tag-cut.mp3"), tagged[:len(tagged) // 8])
    write(path("tag-past-file.mp3"), id3v23([text_frame(b"TIT2", "Short")], size=1 << 20) + audio[:512])
    write(path("frame-overrun.mp3"), b"ID3\x03\x00\x00" + syncsafe(16) + b"TIT2" +
          struct.pack(">I", 0x7FFF0000) + b"\x00\x00\x00Title" + audio)
    write(path("inflate-bomb.mp3"),
          id3v23([(b"TIT2", struct.pack(">I", 0x7FFFFFF0) + zlib.compress(b"\x00Title"), 0x0080)]) + audio)
    write(path("extended-overrun.mp3"),
          id3v23([text_frame(b"TIT2", "Title")], flags=0x40, extra=struct.pack(">I", 0x10000)) + audio)
    write(path("second-tag-bad.mp3"), id3v23([text_frame(b"TIT2", "First")]) +
          id3v23([(b"TIT2", struct.pack(">I", 64) + b"not zlib", 0x0080)]) + audio)
    write(path("bad-frame-id.mp3"), id3v23([(b"T\x01T2", b"\x00Title", 0)]) + audio)
    v1 = read(path("form-v1-fills.mp3"))
    write(path("form-v1-fills.mp3"), id3v23([text_frame(b"TIT2", "Ørsted Über (v2)", 1)]) + v1)
    # Two tags one after the other (a tool that added its own): the first one counts.
    write(path("two-tags.mp3"), id3v23([text_frame(b"TIT2", "Fïrst", 1), text_frame(b"TPE1", "First Artist")]) +
          id3v23([text_frame(b"TIT2", "Second"), text_frame(b"TALB", "Second Album")]) + audio)
    # One frame that does not inflate between two good ones: the good ones are read.
    write(path("damaged-frame.mp3"), id3v23([text_frame(b"TIT2", "Kept Tïtle", 1),
                                             (b"TPE1", struct.pack(">I", 64) + b"not zlib", 0x0080),
                                             text_frame(b"TALB", "Kept Album")]) + audio)
    write(path("vbri.mp3"), vbri_from_xing(read(path("vbr-art.mp3"))))
    rng = random.Random(32)
    garbage = bytes(rng.randrange(256) for _ in range(4096))
    flac = read(path("stereo.flac"))
    mp3 = read(path("cbr.mp3"))
    for name, data in (("zeros.mp3", b"\0" * 4096), ("garbage.mp3", garbage),
                       ("flac-named.mp3", flac), ("empty.mp3", b""),
                       ("zeros.flac", b"\0" * 4096), ("garbage.flac", garbage),
                       ("mp3-named.flac", mp3), ("truncated.flac", flac[:60]),
                       ("empty.flac", b"")):
        write(path(name), data)


# --- MPEG-4 --------------------------------------------------------------------------------

# Boxes whose payload holds boxes, and the bytes of fields before them.
MP4_CONTAINERS = {b"moov": 0, b"trak": 0, b"mdia": 0, b"minf": 0, b"stbl": 0, b"udta": 0,
                  b"ilst": 0, b"edts": 0, b"dinf": 0, b"meta": 4, b"stsd": 8, b"mp4a": 28,
                  b"alac": 28}


def mp4_boxes(data, start, end):
    """(type, offset, size, header bytes) of the boxes in [start, end)."""
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", data[at + 8:at + 16])[0], 16
        elif size == 0:
            size = end - at
        yield kind, at, size, header
        at += size


def mp4_all_boxes(data, start=0, end=None, parents=()):
    """Every box, depth first, with the offsets of its ancestors."""
    end = len(data) if end is None else end
    for kind, at, size, header in mp4_boxes(data, start, end):
        yield kind, at, size, header, parents
        if kind in MP4_CONTAINERS and not (kind == b"alac" and parents and parents[-1][0] == b"alac"):
            skip = MP4_CONTAINERS[kind]
            yield from mp4_all_boxes(data, at + header + skip, at + size, parents + ((kind, at),))


def mp4_find(data, kind):
    return next(box for box in mp4_all_boxes(data) if box[0] == kind)


def mp4_replace(data, kind, new_box):
    """Replaces the first box of kind, growing the 32-bit sizes of its ancestors."""
    _, at, size, _, parents = mp4_find(data, kind)
    delta = len(new_box) - size
    out = bytearray(data[:at] + new_box + data[at + size:])
    for _, parent in parents:
        old = struct.unpack(">I", out[parent:parent + 4])[0]
        out[parent:parent + 4] = struct.pack(">I", old + delta)
    return bytes(out)


def mp4_chunk_offsets(data):
    _, at, size, header, _ = mp4_find(data, b"stco")
    count = struct.unpack(">I", data[at + header + 4:at + header + 8])[0]
    return at, size, header, list(struct.unpack(">%dI" % count, data[at + header + 8:at + header + 8 + 4 * count]))


def mp4_co64(data):
    """stco rewritten as co64 (moov must follow mdat, so no sample moves)."""
    _, _, _, offsets = mp4_chunk_offsets(data)
    body = b"\0\0\0\0" + struct.pack(">I", len(offsets)) + b"".join(struct.pack(">Q", o) for o in offsets)
    return mp4_replace(data, b"stco", struct.pack(">I", 8 + len(body)) + b"co64" + body)


def mp4_large_size(data):
    """mdat written with a 64-bit size (moov must follow it); chunk offsets move by 8."""
    _, at, size, header, _ = mp4_find(data, b"mdat")
    data = data[:at] + struct.pack(">I4sQ", 1, b"mdat", size + 8) + data[at + 8:]
    stco, _, header, offsets = mp4_chunk_offsets(data)
    table = b"".join(struct.pack(">I", o + 8) for o in offsets)
    start = stco + header + 8
    return data[:start] + table + data[start + len(table):]


def mp4_boundaries(data):
    """Every offset where a box starts or ends, but the file's own end."""
    cuts = set()
    for _, at, size, _, _ in mp4_all_boxes(data):
        cuts.update((at, at + size))
    return sorted(cut for cut in cuts if cut < len(data))


def mp4(out):
    path = lambda name: os.path.join(out, name)
    aac = read(path("aac.m4a"))
    write(path("co64.m4a"), mp4_co64(aac))
    write(path("large-size.m4a"), mp4_large_size(aac))
    # The sync extension of ffmpeg's configuration with its SBR flag set.
    mp42 = read(path("aac-mp42.m4a"))
    if mp42.count(b"\x12\x10\x56\xe5\x00") != 1:
        raise SystemExit("no sync extension in aac-mp42.m4a")
    write(path("sbr-mp42.m4a"), mp42.replace(b"\x12\x10\x56\xe5\x00", b"\x12\x10\x56\xe5\x80"))
    bad = read(path("bad-utf8.m4a"))
    write(path("bad-utf8.m4a"), bad.replace(b"Bad__x", b"Bad\xff\xfex"))
    os.makedirs(path("cuts"), exist_ok=True)
    for name in ("tags.m4a", "aac.m4a", "alac.m4a"):
        data = read(path(name))
        for cut in mp4_boundaries(data):
            write(path("cuts/%s-%d.m4a" % (name[:-4], cut)), data[:cut])
    rng = random.Random(33)
    write(path("garbage.m4a"), bytes(rng.randrange(256) for _ in range(4096)))
    write(path("mp3-named.m4a"), read(path("cbr.mp3")))
    write(path("empty.m4a"), b"")
    # A table whose count claims far more entries than its box holds.
    _, at, _, header, _ = mp4_find(aac, b"stsz")
    write(path("stsz-overrun.m4a"), aac[:at + header + 8] + struct.pack(">I", 0x40000000) + aac[at + header + 12:])
    # A chunk offset past the end of the file.
    stco, _, header, offsets = mp4_chunk_offsets(aac)
    start = stco + header + 8 + 4 * (len(offsets) - 1)
    write(path("chunk-past-end.m4a"), aac[:start] + struct.pack(">I", 0x7FFFFFF0) + aac[start + 4:])
    seeds = path("seeds")
    write(os.path.join(seeds, "co64.m4a"), mp4_co64(read(os.path.join(seeds, "aac.m4a"))))
    write(os.path.join(seeds, "large-size.m4a"), mp4_large_size(read(os.path.join(seeds, "aac.m4a"))))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("photos", "music", "mp4"):
        raise SystemExit("usage: craft.py photos|music|mp4 DIR")
    {"photos": photos, "music": music, "mp4": mp4}[sys.argv[1]](sys.argv[2])
