#!/usr/bin/python3
"""What upnp_bench.sh asks of python: the anchors' copy of the library, the control URLs of
a device, the ids of the measured containers (by a walk over titles), one checked request,
and the wrk scripts.

  upnp_bench.py tree MANIFEST DIR           the manifest's songs as 1 s MP3s tagged with
                                             mutagen, its photos as small JPEGs dated by
                                             exiftool (kept when DIR already holds them)
  upnp_bench.py pick MANIFEST               "ARTIST=.. ALBUM=.. WORD=..": the artist and the
                                             album with the most songs, of one spelling in
                                             plain letters (every server finds them by
                                             title), and a common title word to search for
  upnp_bench.py resolve URL DESCRIPTION WHO OBJECT...
                                             "<object> <control path> <SOAPACTION> <body>"
                                             per OBJECT (kind:name:start:count; kind browse
                                             or search); "<object> - - -" for one not found
  upnp_bench.py wait URL DESCRIPTION WHO OBJECT TOTAL SECONDS
                                             until OBJECT holds TOTAL children (an indexing
                                             anchor)
  upnp_bench.py check URL SOAPACTION BODY   one request: "<status> <returned> <total>", or
                                             "slow <1 item s> <10 items s> <estimate s>"
                                             when pages of 1 and 10 show that the page
                                             asked for would take over SLOW_SECONDS
  upnp_bench.py lua SOAPACTION BODY FILE    a wrk script that POSTs BODY
"""
import hashlib
import html
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

CD = "urn:schemas-upnp-org:service:ContentDirectory:1"
REGISTRAR = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1"

# Where each server keeps the containers measured: a walk from "0" over titles. "@folder"
# stands for the names of the photo folder given on the command line, "@artist" and "@album"
# for the picked artist and album ("=Artist/@artist": an id with the name in it); "?name" is
# a level taken only when present (how a server shows its media folders varies). A search
# starts from the container its walk ends at.
WALKS = {
    "ours": {"root": "=0", "all-music": "=4", "all-pictures": "=B", "folder": "=@folder-id",
             "artist": "=Artist/@artist", "album": "=Album/@album", "genres": "=5", "music": "=0"},
    "minidlna": {
        "root": "=0",
        "all-music": "Music/All Music",
        "all-pictures": "Pictures/All Pictures",
        "folder": "Pictures/Folders/?photos/@folder",
        "artist": "Music/Artist/@artist",
        "album": "Music/Album/@album",
        "genres": "Music/Genre",
        "music": "=0",
    },
    "gerbera": {
        "root": "=0",
        "all-music": "Audio/All Audio",
        "all-pictures": "Photos/All Photos",
        "folder": "PC Directory/@tree/photos/@folder",
        "artist": "Audio/Artists/@artist",
        "album": "Audio/Albums/@album",
        "genres": "Audio/Genres",
        "music": "=0",
    },
}


def fetch(url, data=None, headers=None, timeout=60):
    request = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def local(tag):
    return tag.rsplit("}", 1)[-1]


def services(base, description):
    """{service type: (control path, scpd path)} of the device's description."""
    status, body = fetch(base + description)
    if status != 200:
        sys.exit("upnp_bench: %s%s answered %d" % (base, description, status))
    found = {}
    for service in ET.fromstring(body).iter():
        if local(service.tag) != "service":
            continue
        fields = {local(child.tag): (child.text or "").strip() for child in service}
        control = fields.get("controlURL", "")
        scpd = fields.get("SCPDURL", "")
        found[fields.get("serviceType", "")] = tuple(
            p if p.startswith("/") else "/" + p for p in (control, scpd))
    return found


def browse_body(object_id, flag, start, count):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope '
            'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Browse xmlns:u="%s"><ObjectID>%s</ObjectID><BrowseFlag>%s</BrowseFlag>'
            '<Filter>*</Filter><StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % (CD, html.escape(object_id), flag, start, count))


def search_body(object_id, criteria, start, count):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope '
            'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Search xmlns:u="%s"><ContainerID>%s</ContainerID><SearchCriteria>%s</SearchCriteria>'
            '<Filter>*</Filter><StartingIndex>%d</StartingIndex><RequestedCount>%d</RequestedCount>'
            '<SortCriteria></SortCriteria></u:Search></s:Body></s:Envelope>'
            % (CD, html.escape(object_id), html.escape(criteria), start, count))


def search_criteria():
    return 'upnp:class derivedfrom "object.item.audioItem" and dc:title contains "%s"' % os.environ.get("WORD", "")


def authorized_body():
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope '
            'xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:IsAuthorized xmlns:u="%s"><DeviceID></DeviceID></u:IsAuthorized></s:Body></s:Envelope>'
            % REGISTRAR)


def soap(url, action, body):
    return fetch(url, body.encode(), {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s"' % action})


def read_result(body):
    """(returned, total, [(id, title, is container)]) of a Browse reply."""
    outputs = {}
    for element in ET.fromstring(body).iter():
        outputs[local(element.tag)] = element.text or ""
    objects = []
    if outputs.get("Result"):
        for element in ET.fromstring(outputs["Result"]):
            title = next((c.text or "" for c in element if local(c.tag) == "title"), "")
            objects.append((element.get("id"), title, local(element.tag) == "container"))
    return int(outputs.get("NumberReturned", -1)), int(outputs.get("TotalMatches", -1)), objects


def children(control, object_id):
    status, body = soap(control, CD + "#Browse", browse_body(object_id, "BrowseDirectChildren", 0, 0))
    if status != 200:
        return []
    return read_result(body)[2]


def walk(control, path, folder, folder_id, tree, quiet=False):
    """The id at the end of a title path, or None (with the titles seen on stderr)."""
    picked = {"@artist": os.environ.get("ARTIST", ""), "@album": os.environ.get("ALBUM", "")}
    if path.startswith("="):
        if path == "=@folder-id":
            return folder_id
        for name, value in picked.items():
            path = path.replace(name, value)
        return path[1:]
    steps = []
    for step in path.split("/"):
        if step == "@folder":
            steps += folder.split("/")
        elif step == "@tree":
            steps += [part for part in tree.split("/") if part]
        elif step in picked:
            steps.append(picked[step])
        else:
            steps.append(step)
    current = "0"
    for step in steps:
        optional = step.startswith("?")
        title = step[1:] if optional else step
        listed = children(control, current)
        match = next((object_id for object_id, name, _ in listed if name == title), None)
        if match is None and optional:
            continue
        if match is None:
            if quiet:
                return None
            print("upnp_bench: no %r under %r; titles: %s" % (title, current, [n for _, n, _ in listed][:20]),
                  file=sys.stderr)
            return None
        current = match
    return current


def resolve(base, description, who, objects, folder, folder_id, tree):
    found = services(base, description)
    lines = []
    for spec in objects:
        kind, name, start, count = (spec.split(":") + ["0", "0"])[:4]
        if kind == "get":
            path = {"description": description, "scpd": found.get(CD, ("", ""))[1]}[name]
            lines.append("%s %s - -" % (spec, path))
            continue
        if kind == "authorized":
            if REGISTRAR not in found:
                print("upnp_bench: %s has no registrar" % who, file=sys.stderr)
                return None
            lines.append("%s %s %s#IsAuthorized %s" % (spec, found[REGISTRAR][0], REGISTRAR, authorized_body()))
            continue
        control = found[CD][0]
        try:
            object_id = walk(base + control, WALKS[who][name], folder, folder_id, tree)
        except OSError as error:  # a level too long to list (a time-out)
            print("upnp_bench: %s: %s of %s not found: %s" % (who, name, WALKS[who][name], error), file=sys.stderr)
            object_id = None
        if object_id is None:
            # Left out of this request only: "<spec> - - -".
            lines.append("%s - - -" % spec)
            continue
        if kind == "search":
            lines.append("%s %s %s#Search %s" % (spec, control, CD,
                                                search_body(object_id, search_criteria(), int(start), int(count))))
            continue
        lines.append("%s %s %s#Browse %s" % (spec, control, CD,
                                            browse_body(object_id, "BrowseDirectChildren", int(start), int(count))))
    return lines


# A page that would take longer than this is no request a load tool can measure: it is
# estimated from pages of 1 and 10 instead of waited for.
SLOW_SECONDS = 10


def check(url, action, body):
    try:
        return too_slow(url, action, body) or check_once(url, action, body)
    except (OSError, ET.ParseError, ValueError) as error:  # a time-out among them
        return "%s -1 -1" % type(error).__name__


def too_slow(url, action, body):
    """ "slow ..." when the page's time, from the times of pages of 1 and 10, is over
    SLOW_SECONDS; None otherwise (or for other requests)."""
    count = re.search(r"<RequestedCount>(\d+)</RequestedCount>", body)
    if not action.endswith(("#Browse", "#Search")) or not count or int(count.group(1)) <= 10:
        return None
    times = []
    for small in (1, 10):
        started = time.monotonic()
        status, _ = soap(url, action, body.replace(count.group(0), "<RequestedCount>%d</RequestedCount>" % small))
        if status != 200:
            return None  # the whole request's check tells what fails
        times.append(time.monotonic() - started)
    estimate = times[0] + max(0.0, times[1] - times[0]) * (int(count.group(1)) - 1) / 9
    if estimate <= SLOW_SECONDS:
        return None
    return "slow %.2f %.2f %.0f" % (times[0], times[1], estimate)


def check_once(url, action, body):
    if action == "-":
        status, reply = fetch(url)
        return "%d %d %d" % (status, len(reply), len(reply))
    status, reply = soap(url, action, body)
    if status != 200:
        return "%d -1 -1" % status
    if action.endswith(("#Browse", "#Search")):
        returned, total, _ = read_result(reply)
        return "%d %d %d" % (status, returned, total)
    return "%d 1 1" % status


def lua(action, body, path):
    with open(path, "w") as out:
        out.write('wrk.method = "POST"\n')
        out.write('wrk.headers["Content-Type"] = \'text/xml; charset="utf-8"\'\n')
        out.write('wrk.headers["SOAPACTION"] = \'"%s"\'\n' % action)
        out.write("wrk.body = [==[%s]==]\n" % body)


def pick(manifest):
    """The artist and album with the most songs among names of plain letters, digits and spaces
    spelt one way (servers differ in how they fold case), and the commonest title word."""
    spellings, songs, words = {}, {}, {}
    for line in open(manifest, encoding="utf-8", errors="replace"):
        fields = line.rstrip("\n").split("\t")
        if fields[0] != "song" or len(fields) < 5:
            continue
        for key, name in (("artist", fields[3]), ("album", fields[4])):
            spellings.setdefault((key, name.casefold()), set()).add(name)
            songs[(key, name)] = songs.get((key, name), 0) + 1
        for word in set(fields[2].split()):
            if len(word) >= 4 and word.isascii() and word.isalpha():
                words[word] = words.get(word, 0) + 1
    chosen = {}
    for (key, name), count in sorted(songs.items(), key=lambda item: (-item[1], item[0])):
        if key not in chosen and re.fullmatch(r"[A-Za-z0-9 ]+", name) and \
                len(spellings[(key, name.casefold())]) == 1:
            chosen[key] = name
    word = min(words.items(), key=lambda item: (-item[1], item[0]))[0] if words else ""
    return chosen.get("artist", ""), chosen.get("album", ""), word


def make_song(job):
    path, base, tags = job
    from mutagen.id3 import ID3, TIT2, TPE1, TALB, TCON, TCOM, TRCK, TDRC
    shutil.copyfile(base, path)
    title, artist, album, genre, composer, track, year = tags
    tag = ID3()
    for frame, text in ((TIT2, title), (TPE1, artist), (TALB, album), (TCON, genre), (TCOM, composer),
                        (TRCK, track if track != "0" else ""), (TDRC, year if year != "0" else "")):
        if text:
            tag.add(frame(encoding=3, text=text))
    tag.save(path)


def tree(manifest, folder):
    stamp = hashlib.sha256(open(manifest, "rb").read()).hexdigest()
    stamp_file = os.path.join(folder, ".stamp")
    if os.path.exists(stamp_file) and open(stamp_file).read() == stamp:
        print("upnp_bench: the media tree in %s is up to date" % folder)
        return
    for stale in (folder, folder + ".minidlna", folder + ".gerbera"):
        shutil.rmtree(stale, ignore_errors=True)
    os.makedirs(os.path.join(folder, "music"))
    os.makedirs(os.path.join(folder, "photos"))
    scratch = tempfile.mkdtemp()
    silence, base_mp3, base_jpg = (os.path.join(scratch, n) for n in ("s.wav", "s.mp3", "s.jpg"))
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", silence, "trim", "0", "1"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", silence, base_mp3], check=True)
    subprocess.run(["convert", "-size", "160x120", "xc:gray", "-quality", "70", base_jpg], check=True)
    songs, dates = [], []
    for line in open(manifest, encoding="utf-8", errors="replace"):
        fields = line.rstrip("\n").split("\t")
        if fields[0] == "song":
            directory = os.path.join(folder, "music", str(int(fields[1]) // 1000))
            os.makedirs(directory, exist_ok=True)
            songs.append((os.path.join(directory, fields[1] + ".mp3"), base_mp3, tuple(fields[2:9])))
        elif fields[0] == "photo":
            directory = os.path.join(folder, "photos", *[p for p in fields[2].split("/") if p])
            os.makedirs(directory, exist_ok=True)
            name = fields[3] if fields[3].lower().endswith((".jpg", ".jpeg")) else fields[3] + ".jpg"
            path = os.path.join(directory, name)
            if os.path.exists(path):
                path = os.path.join(directory, fields[1] + "-" + name)
            shutil.copyfile(base_jpg, path)
            taken = time.strftime("%Y:%m:%d %H:%M:%S", time.gmtime(int(fields[5])))
            dates.append((path, taken))
    with multiprocessing.Pool(2) as pool:
        pool.map(make_song, songs, chunksize=500)
    if dates:
        csv = os.path.join(scratch, "dates.csv")
        with open(csv, "w") as out:
            out.write("SourceFile,DateTimeOriginal\n")
            for path, taken in dates:
                out.write('"%s",%s\n' % (path.replace('"', '""'), taken))
        subprocess.run(["exiftool", "-q", "-q", "-overwrite_original", "-csv=" + csv, "-r",
                        os.path.join(folder, "photos")], check=True)
    shutil.rmtree(scratch)
    with open(stamp_file, "w") as out:
        out.write(stamp)
    print("upnp_bench: %d songs and %d photos written to %s" % (len(songs), len(dates), folder))


def main(argv):
    command = argv[1]
    if command == "tree":
        tree(argv[2], argv[3])
    elif command == "pick":
        artist, album, word = pick(argv[2])
        print("ARTIST=%s\nALBUM=%s\nWORD=%s" % (artist, album, word))
    elif command == "resolve":
        base, description, who = argv[2], argv[3], argv[4]
        folder, folder_id, tree_dir = os.environ.get("FOLDERPATH", ""), os.environ.get("FOLDER", ""), \
            os.environ.get("TREE", "")
        lines = resolve(base, description, who, argv[5:], folder, folder_id, tree_dir)
        if lines is None:
            return 1
        print("\n".join(lines))
    elif command == "wait":
        base, description, who, name, total, seconds = argv[2:8]
        deadline = time.monotonic() + float(seconds)
        seen = -1
        while time.monotonic() < deadline:
            try:
                control = services(base, description)[CD][0]
                object_id = walk(base + control, WALKS[who][name], "", "", "", True) if who != "ours" else None
                if object_id is not None:
                    status, body = soap(base + control, CD + "#Browse",
                                        browse_body(object_id, "BrowseDirectChildren", 0, 1))
                    seen = read_result(body)[1] if status == 200 else -1
                    if seen >= int(total):
                        print(seen)
                        return 0
            except (OSError, ET.ParseError, KeyError, ValueError, SystemExit):
                pass
            time.sleep(2)
        print("upnp_bench: %s holds %d of %s in %s after %s s" % (who, seen, total, name, seconds), file=sys.stderr)
        return 1
    elif command == "check":
        print(check(argv[2], argv[3], argv[4]))
    elif command == "lua":
        lua(argv[2], argv[3], argv[4])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
