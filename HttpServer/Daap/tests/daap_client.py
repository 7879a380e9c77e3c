#!/usr/bin/python3
"""daap_client.py HOST PORT [SECONDS [TITLES]] [--follow] [--play ID OUT]: libdmapsharing's
DAAP client connects to a share (listing its songs and playlists), reports what it found, and
disconnects (which logs out). Prints one line per event:
  connected <0|1> <reason>   songs <n>   playlists <n> items <n>   seconds <connect>
  disconnected <0|1>
TITLES, when given, receives each song's title, one a line, in id order (after the change
with --follow).
--follow: the library's connection has no call of its own that follows a share, so its
generic request (dmap_connection_get: its headers, its DMAP parser) sends what a following
player sends: an "/update" at the connected revision, which the server holds until the
share changes ("following <revision>", then "update <status> <revision> seconds <wait>"),
then the delta from the old revision to the new; its songs and removed ids are applied to
the listed songs: "delta <status> muty <m> added <n> removed <n> songs <n> seconds <s>",
"added <id> <title>" and "removed <id>" per song.
--play ID OUT: fetches song ID at the location the library gave its record (daap:// read as
http://, with the library's own request headers) into OUT: "played <status> <bytes> <type>".
The typelib has no DAAPConnection, no DAAPRecord and no dmap_connection_connect: ctypes
calls them. The database is written here as a GObject; the records come from the library's
own record factory (a factory that makes none would leave the connection a NULL record to
fill)."""
import argparse
import ctypes
import re
import sys
import time
import urllib.error
import urllib.request

import gi

gi.require_version("DMAP", "3.0")
gi.require_version("GLib", "2.0")
from gi.repository import DMAP, GLib, GObject  # noqa: E402


ITEM_ID = re.compile(r"/databases/\d+/items/(\d+)(?:\.|\?|$)")


def share_item_id(record):
    """The share's own item id, read from the record's location; None when it has none."""
    found = ITEM_ID.search(record.get_property("location") or "")
    return int(found.group(1)) if found else None


class Db(GObject.Object, DMAP.Db):
    """The songs the connection lists, kept by the share's item id: the library adds them in
    listing order, which is not id order, and a delta, "mudl" and --play name share ids."""

    def __init__(self):
        super().__init__()
        self.records = {}

    def do_add(self, record):
        new_id = share_item_id(record)
        if new_id is None or new_id in self.records:
            new_id = max(self.records, default=0) + 1
        self.records[new_id] = record
        return new_id

    def do_add_with_id(self, record, new_id):
        self.records[new_id] = record
        return new_id

    def do_add_path(self, path):
        return 0

    def do_count(self):
        return len(self.records)

    def do_lookup_by_id(self, record_id):
        return self.records.get(record_id)

    def do_lookup_id_by_location(self, location):
        return 0

    def do_foreach(self, func, *data):
        for record_id, record in list(self.records.items()):
            func(record_id, record, *data)


class Playlist(ctypes.Structure):
    """DMAPPlaylist: a list's name, id and its songs' locations (a GList)."""
    _fields_ = [("name", ctypes.c_char_p), ("id", ctypes.c_int), ("uris", ctypes.c_void_p)]


class GList(ctypes.Structure):
    pass


GList._fields_ = [("data", ctypes.c_void_p), ("next", ctypes.POINTER(GList)), ("prev", ctypes.POINTER(GList))]


def list_length(head):
    count = 0
    node = ctypes.cast(head, ctypes.POINTER(GList)) if head else None
    while node:
        count += 1
        node = node.contents.next
    return count


def pointer(gobject):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(gobject.__gpointer__, None)


class GNode(ctypes.Structure):
    pass


GNode._fields_ = [("data", ctypes.c_void_p), ("next", ctypes.POINTER(GNode)), ("prev", ctypes.POINTER(GNode)),
                  ("parent", ctypes.POINTER(GNode)), ("children", ctypes.POINTER(GNode))]

# DMAPStructureItem: the content code (an enum), then its GValue.
GVALUE_OFFSET = 8
G_TYPE_STRING = 16 << 2


class Dmap:
    """The library's parsed DMAP documents (a GNode tree of DMAPStructureItems), read by code."""

    def __init__(self, lib):
        self.lib = lib
        self.gobject = ctypes.CDLL("libgobject-2.0.so.0")
        lib.dmap_content_code_read_from_buffer.restype = ctypes.c_int
        lib.dmap_content_code_read_from_buffer.argtypes = [ctypes.c_char_p]
        lib.dmap_structure_find_node.restype = ctypes.c_void_p
        lib.dmap_structure_find_node.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.gobject.g_value_get_string.restype = ctypes.c_char_p
        self.gobject.g_value_get_string.argtypes = [ctypes.c_void_p]
        self.gobject.g_strdup_value_contents.restype = ctypes.c_void_p
        self.gobject.g_strdup_value_contents.argtypes = [ctypes.c_void_p]
        self.glib = ctypes.CDLL("libglib-2.0.so.0")
        self.glib.g_free.argtypes = [ctypes.c_void_p]
        self.codes = {}

    def code(self, name):
        if name not in self.codes:
            self.codes[name] = self.lib.dmap_content_code_read_from_buffer(name.encode())
        return self.codes[name]

    def find(self, node, name):
        """The first node of that code at or below node, or None."""
        found = self.lib.dmap_structure_find_node(node, self.code(name)) if node else None
        return ctypes.cast(found, ctypes.POINTER(GNode)) if found else None

    def children(self, node):
        child = node.contents.children if node else None
        while child:
            yield child
            child = child.contents.next

    def value(self, node):
        """A string element's bytes, or a number element's value."""
        item = node.contents.data
        gvalue = item + GVALUE_OFFSET
        if ctypes.c_size_t.from_address(gvalue).value == G_TYPE_STRING:
            return self.gobject.g_value_get_string(gvalue) or b""
        text = self.gobject.g_strdup_value_contents(gvalue)
        number = int(ctypes.string_at(text))
        self.glib.g_free(text)
        return number

    def child_value(self, node, name, default=None):
        found = self.find(node, name)
        return self.value(found) if found else default


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("seconds", type=int, nargs="?", default=20)
    parser.add_argument("titles", nargs="?")
    parser.add_argument("--follow", action="store_true")
    parser.add_argument("--play", nargs=2, metavar=("ID", "OUT"))
    args = parser.parse_args()

    lib = ctypes.CDLL("libdmapsharing-3.0.so.2")
    lib.daap_connection_new.restype = ctypes.c_void_p
    lib.daap_connection_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint,
                                        ctypes.c_void_p, ctypes.c_void_p]
    callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                     ctypes.c_char_p, ctypes.c_void_p)
    response_type = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p, ctypes.c_void_p)
    lib.dmap_connection_connect.argtypes = [ctypes.c_void_p, callback_type, ctypes.c_void_p]
    lib.dmap_connection_disconnect.argtypes = [ctypes.c_void_p, callback_type, ctypes.c_void_p]
    lib.dmap_connection_get_playlists.restype = ctypes.c_void_p
    lib.dmap_connection_get_playlists.argtypes = [ctypes.c_void_p]
    lib.dmap_connection_get.restype = ctypes.c_int
    lib.dmap_connection_get.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, response_type,
                                        ctypes.c_void_p]
    lib.dmap_connection_get_headers.restype = ctypes.c_void_p
    lib.dmap_connection_get_headers.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.test_daap_record_factory_new.restype = ctypes.c_void_p
    soup = ctypes.CDLL("libsoup-2.4.so.1")
    header_type = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p)
    soup.soup_message_headers_foreach.argtypes = [ctypes.c_void_p, header_type, ctypes.c_void_p]
    gobject = ctypes.CDLL("libgobject-2.0.so.0")
    gobject.g_object_get.restype = None
    dmap = Dmap(lib)

    db = Db()
    factory = lib.test_daap_record_factory_new()
    connection = lib.daap_connection_new(b"kiv test", args.host.encode(), args.port, pointer(db), factory)
    started = time.monotonic()
    loop = GLib.MainLoop()
    status = {"connected": False, "disconnected": False, "followed": not args.follow,
              "played": not args.play}
    titles = {}
    keep = []  # callbacks the library still holds

    def connection_int(name):
        value = ctypes.c_int(0)
        gobject.g_object_get(ctypes.c_void_p(connection), name, ctypes.byref(value), None)
        return value.value

    def write_titles():
        if args.titles:
            with open(args.titles, "w", encoding="utf-8", errors="surrogateescape") as out:
                for record_id in sorted(titles):
                    out.write("%s\n" % titles[record_id])

    def disconnect():
        lib.dmap_connection_disconnect(connection, disconnected_callback, None)

    def on_disconnected(_connection, result, _reason, _data):
        print("disconnected %d" % (1 if result else 0), flush=True)
        status["disconnected"] = True
        loop.quit()
        return 0

    def play():
        record = db.records.get(int(args.play[0]))
        if record is None:
            print("played 0 no such song", flush=True)
            return disconnect()
        location = record.get_property("location")
        headers = {}

        def add_header(name, value, _data):
            headers[name.decode()] = value.decode()

        header_callback = header_type(add_header)
        soup.soup_message_headers_foreach(lib.dmap_connection_get_headers(connection, location.encode()),
                                          header_callback, None)
        url = "http://" + location[len("daap://"):] if location.startswith("daap://") else location
        try:
            with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=20) as reply:
                body = reply.read()
                with open(args.play[1], "wb") as out:
                    out.write(body)
                print("played %d %d %s" % (reply.status, len(body), reply.headers.get("Content-Type")), flush=True)
                status["played"] = reply.status == 200
        except urllib.error.HTTPError as error:
            print("played %d 0 %s" % (error.code, error.reason), flush=True)
        except OSError as error:
            print("played 0 0 %s" % error, flush=True)
        disconnect()

    def after_listing():
        if args.play:
            play()
        else:
            disconnect()

    def follow():
        session = connection_int(b"session-id")
        revision = connection_int(b"revision-number")
        asked = time.monotonic()
        print("following %d" % revision, flush=True)

        def on_delta(_connection, code, structure, _data):
            if not structure:
                print("delta %d" % code, flush=True)
                return disconnect()
            listing = dmap.find(structure, "mlcl")
            added = [(dmap.child_value(item, "miid"), dmap.child_value(item, "minm", b""))
                     for item in dmap.children(listing)]
            removed = [dmap.value(item) for item in dmap.children(dmap.find(structure, "mudl"))]
            for record_id in removed:
                titles.pop(record_id, None)
            for record_id, title in added:
                titles[record_id] = title.decode(errors="surrogateescape")
            print("delta %d muty %d added %d removed %d songs %d seconds %.2f" %
                  (code, dmap.child_value(structure, "muty", -1), len(added), len(removed), len(titles),
                   time.monotonic() - asked), flush=True)
            for record_id, title in added:
                print("added %d %s" % (record_id, titles[record_id]), flush=True)
            for record_id in removed:
                print("removed %d" % record_id, flush=True)
            write_titles()
            status["followed"] = code == 200
            after_listing()

        def on_update(_connection, code, structure, _data):
            current = dmap.child_value(structure, "musr", 0) if structure else 0
            print("update %d %d seconds %.2f" % (code, current, time.monotonic() - asked), flush=True)
            if code != 200 or current <= revision:
                return disconnect()
            path = ("/databases/1/items?session-id=%d&revision-number=%d&delta=%d"
                    "&meta=dmap.itemid,dmap.itemname,daap.songartist,daap.songalbum,daap.songformat"
                    % (session, current, revision))
            keep.append(response_type(on_delta))
            lib.dmap_connection_get(connection, path.encode(), 0, keep[-1], None)

        keep.append(response_type(on_update))
        path = "/update?session-id=%d&revision-number=%d&delta=0" % (session, revision)
        lib.dmap_connection_get(connection, path.encode(), 0, keep[-1], None)

    def on_connected(_connection, result, reason, _data):
        print("connected %d %s" % (1 if result else 0, (reason or b"").decode(errors="replace")),
              flush=True)
        print("songs %d" % len(db.records), flush=True)
        lists = items = 0
        node = ctypes.cast(lib.dmap_connection_get_playlists(connection), ctypes.POINTER(GList))
        while node:
            lists += 1
            items += list_length(ctypes.cast(node.contents.data, ctypes.POINTER(Playlist)).contents.uris)
            node = node.contents.next
        print("playlists %d items %d" % (lists, items), flush=True)
        print("seconds %.2f" % (time.monotonic() - started), flush=True)
        for record_id, record in db.records.items():
            titles[record_id] = record.get_property("title")
        status["connected"] = bool(result)
        if not result:
            disconnect()
        elif args.follow:
            follow()
        else:
            write_titles()
            after_listing()
        return 0

    connected_callback = callback_type(on_connected)
    disconnected_callback = callback_type(on_disconnected)
    lib.dmap_connection_connect(connection, connected_callback, None)

    def give_up():
        print("timed out", flush=True)
        loop.quit()
        return False

    GLib.timeout_add_seconds(args.seconds, give_up)
    loop.run()
    done = all(status[k] for k in ("connected", "disconnected", "followed", "played"))
    return 0 if done else 1


if __name__ == "__main__":
    sys.exit(main())
