#!/usr/bin/env python3
"""Builds the file scanner benchmark's tree: 14,000 tagged MP3s, 1,000 FLACs and 5,000
JPEG photos. Music comes in albums of nine tracks, a folder each; every second album has
its cover embedded in each of its tracks (48 different covers).

A few audio streams and pictures come from sox, lame, flac and ImageMagick; every file's
tags are written here around them, so each file has its own titles and the tree is made
quickly. Half the files lie under "half0" of each root, half under "half1" (the no-change
rescan shares the "half0" folders only); three levels of folders.

  make-scan-tree.py OUT_DIR        (skipped while OUT_DIR/.stamp holds this script's hash)
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

MP3S, FLACS, PHOTOS = 14000, 1000, 5000
FILES = MP3S + FLACS + PHOTOS
PER_FOLDER, GROUPS = 12, 10
COVERS = 48
GENRES = ["Rock", "Jazz", "Blues", "Classical", "Pop", "Electronic", "Folk", "(17)", "(13)Pop"]
WORDS = ["river", "night", "glass", "ember", "north", "paper", "signal", "harbor", "velvet",
         "orbit", "cinder", "meadow", "static", "lantern", "Ångström", "Café", "Zoë", "Déjà"]


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def text_v23(text):
    try:
        return b"\x00" + text.encode("latin-1")
    except UnicodeEncodeError:
        return b"\x01" + text.encode("utf-16")  # with a byte-order mark


def id3v2(version, frames, padding):
    body = b""
    for fid, data in frames:
        size = syncsafe(len(data)) if version == 4 else struct.pack(">I", len(data))
        body += fid.encode() + size + b"\x00\x00" + data
    body += b"\x00" * padding
    return b"ID3" + bytes([version, 0, 0]) + syncsafe(len(body)) + body


def mp3_tag(version, tags, art):
    if version == 4:
        enc = lambda t: b"\x03" + t.encode("utf-8")
    else:
        enc = text_v23
    frames = [("TIT2", enc(tags["title"])), ("TPE1", enc(tags["artist"])),
              ("TALB", enc(tags["album"])), ("TRCK", enc("%d/%d" % (tags["track"], 12))),
              ("TCON", enc(tags["genre"])),
              ("TDRC" if version == 4 else "TYER", enc(str(tags["year"])))]
    if tags["track"] % 3 == 0:
        frames.append(("TPE2", enc(tags["artist"] + " Band")))
    if tags["track"] % 4 == 0:
        encoding = b"\x03" if version == 4 else b"\x00"
        frames.append(("COMM", encoding + b"engCOMM\x00" + ("comment %d" % tags["track"]).encode()))
    if art:
        mime, data = art
        frames.append(("APIC", b"\x00" + mime + b"\x00\x03" + b"Cover\x00" + data))
    return id3v2(version, frames, padding=[0, 512, 2048][tags["track"] % 3])


def id3v1(tags):
    field = lambda t, n: t.encode("latin-1", "replace")[:n].ljust(n, b"\x00")
    return (b"TAG" + field(tags["title"], 30) + field(tags["artist"], 30) + field(tags["album"], 30) +
            field(str(tags["year"]), 4) + field("v1 comment", 28) + bytes([0, tags["track"], 17]))


def flac_blocks(path):
    """STREAMINFO and the audio frames of a FLAC file made by flac."""
    data = open(path, "rb").read()
    assert data[:4] == b"fLaC"
    at, streaminfo = 4, None
    while True:
        header = data[at]
        size = int.from_bytes(data[at + 1:at + 4], "big")
        if header & 0x7F == 0:
            streaminfo = data[at + 4:at + 4 + size]
        at += 4 + size
        if header & 0x80:
            return streaminfo, data[at:]


def flac_file(streaminfo, frames, tags, art):
    def block(kind, body, last):
        return bytes([kind | (0x80 if last else 0)]) + len(body).to_bytes(3, "big") + body
    comments = ["TITLE=" + tags["title"], "ARTIST=" + tags["artist"], "ALBUM=" + tags["album"],
                "DATE=%d" % tags["year"], "TRACKNUMBER=%d" % tags["track"], "GENRE=" + tags["genre"]]
    vendor = b"reference libFLAC 1.4.2"
    vc = struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", len(comments))
    for c in comments:
        c = c.encode("utf-8")
        vc += struct.pack("<I", len(c)) + c
    blocks = [block(0, streaminfo, False), block(4, vc, False)]
    if art:
        mime, data = art
        pic = (struct.pack(">II", 3, len(mime)) + mime + struct.pack(">I", 0) +
               struct.pack(">IIIII", 500, 500, 24, 0, len(data)) + data)
        blocks.append(block(6, pic, False))
    blocks.append(block(1, b"\x00" * 1024, True))
    return b"fLaC" + b"".join(blocks) + frames


def tags_for(i):
    w = WORDS
    return {"title": "%s %s %d" % (w[i % len(w)].title(), w[(i // 7) % len(w)], i),
            "artist": "%s %s" % (w[(i // 24) % len(w)].title(), w[(i // 97) % len(w)].title()),
            "album": "%s of %s %d" % (w[(i // 12) % len(w)].title(), w[(i // 29) % len(w)], i // PER_FOLDER),
            "track": i % 12 + 1, "year": 1960 + i % 60, "genre": GENRES[i % len(GENRES)]}


def main():
    out = os.path.abspath(sys.argv[1])
    stamp = hashlib.sha256(open(__file__, "rb").read()).hexdigest()
    stamp_file = os.path.join(out, ".stamp")
    if os.path.exists(stamp_file) and open(stamp_file).read() == stamp:
        print("scan tree up to date in", out)
        return
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    kit = tempfile.mkdtemp(dir=out, prefix=".kit")
    k = lambda name: os.path.join(kit, name)
    # Audio: a few streams of 2 to 4 s, constant and variable bit rates (LAME's Xing/Info
    # header in each), written without tags.
    audio = []
    for n, (seconds, freq, args) in enumerate([(2, 440, ["-b", "128"]), (3, 330, ["-b", "192"]),
                                               (4, 550, ["-V", "2"]), (3, 262, ["-b", "160"])]):
        run("sox", "-n", "-r", "44100", "-c", "2", k("t%d.wav" % n), "synth", str(seconds), "sine", str(freq))
        run("lame", "--quiet", "--noreplaygain", *args, k("t%d.wav" % n), k("t%d.mp3" % n))
        audio.append(open(k("t%d.mp3" % n), "rb").read())
    run("sox", k("t0.wav"), "-e", "signed-integer", "-b", "16", k("t0-16.wav"))
    run("flac", "--silent", "-f", "-o", k("t0.flac"), k("t0-16.wav"))
    streaminfo, flac_frames = flac_blocks(k("t0.flac"))
    # Album art as players embed it: JPEG covers of 500 and 1000 pixels, one PNG.
    arts = []
    for n in range(COVERS):
        if n % 12 == 5:
            name, shape = "c%d.png" % n, ["-size", "300x300", "plasma:fractal", "-blur", "0x6", "-colors", "32"]
        else:
            side = 1000 if n % 4 == 3 else 500
            name, shape = "c%d.jpg" % n, ["-size", "%dx%d" % (side, side), "plasma:fractal", "-blur", "0x1",
                                          "-quality", "92"]
        run("convert", "-seed", str(n + 1), *shape, k(name))
        arts.append((b"image/png" if name.endswith(".png") else b"image/jpeg", open(k(name), "rb").read()))
    # Photos: a few camera-like JPEGs with Exif, hard-linked under many names.
    photos = []
    for n in range(10):
        run("convert", "-seed", str(n + 11), "-size", "1600x1200", "plasma:fractal", "-blur", "0x1",
            "-quality", "88", k("p%d.jpg" % n))
        run("exiftool", "-q", "-q", "-overwrite_original", "-EXIF:Make=Kiv Camera Co", "-EXIF:Model=KC-%d" % n,
            "-EXIF:DateTimeOriginal=2011:0%d:1%d 10:20:30" % (n % 9 + 1, n), "-EXIF:Artist=Ann Artist",
            k("p%d.jpg" % n))
        photos.append(k("p%d.jpg" % n))

    music_dir, photo_dir = os.path.join(out, "music"), os.path.join(out, "photos")
    for i in range(FILES):
        photo = i % 4 == 3
        half = i * 2 // FILES
        folder = os.path.join(photo_dir if photo else music_dir, "half%d" % half, "g%d" % (i // PER_FOLDER % GROUPS),
                              "f%d" % (i // PER_FOLDER))
        os.makedirs(folder, exist_ok=True)
        if photo:
            os.link(photos[i % len(photos)], os.path.join(folder, "%05d-photo.jpg" % i))
            continue
        tags = tags_for(i)
        album = i // PER_FOLDER
        art = arts[album // 2 % len(arts)] if album % 2 == 0 else None
        name = os.path.join(folder, "%05d %s" % (i, tags["title"]))
        if i % 15 == 2:
            data = flac_file(streaminfo, flac_frames, tags, art)
            name += ".flac"
        else:
            version = 4 if i % 10 < 3 else 3
            data = mp3_tag(version, tags, art) + audio[i % len(audio)]
            if i % 5 == 1:
                data += id3v1(tags)
            name += ".mp3"
        with open(name, "wb") as f:
            f.write(data)
    shutil.rmtree(kit)
    counts = {}
    for root, _, files in os.walk(out):
        for f in files:
            ext = f.rsplit(".", 1)[-1]
            counts[ext] = counts.get(ext, 0) + 1
    open(os.path.join(out, ".stamp"), "w").write(stamp)
    print("scan tree in", out, counts)


if __name__ == "__main__":
    main()
