#!/usr/bin/python3
"""daap_client.py HOST PORT [SECONDS [TITLES]]: libdmapsharing's DAAP client connects to a
share (listing its songs and playlists), reports what it found, and disconnects (which logs
out). Prints one line per event:
  connected <0|1> <reason>   songs <n>   playlists <n> items <n>   seconds <connect>
  disconnected <0|1>
TITLES, when given, receives each song's title, one a line, in id order.
The typelib has no DAAPConnection, no DAAPRecord and no dmap_connection_connect: ctypes
calls them. The database is written here as a GObject; the records come from the library's
own record factory (a factory that makes none would leave the connection a NULL record to
fill)."""
import ctypes
import sys
import time

import gi

gi.require_version("DMAP", "3.0")
gi.require_version("GLib", "2.0")
from gi.repository import DMAP, GLib, GObject  # noqa: E402


class Db(GObject.Object, DMAP.Db):
    """The songs the connection lists, kept by id."""

    def __init__(self):
        super().__init__()
        self.records = {}

    def do_add(self, record):
        new_id = len(self.records) + 1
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


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    lib = ctypes.CDLL("libdmapsharing-3.0.so.2")
    lib.daap_connection_new.restype = ctypes.c_void_p
    lib.daap_connection_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint,
                                        ctypes.c_void_p, ctypes.c_void_p]
    callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                     ctypes.c_char_p, ctypes.c_void_p)
    lib.dmap_connection_connect.argtypes = [ctypes.c_void_p, callback_type, ctypes.c_void_p]
    lib.dmap_connection_disconnect.argtypes = [ctypes.c_void_p, callback_type, ctypes.c_void_p]
    lib.dmap_connection_get_playlists.restype = ctypes.c_void_p
    lib.dmap_connection_get_playlists.argtypes = [ctypes.c_void_p]
    lib.test_daap_record_factory_new.restype = ctypes.c_void_p

    db = Db()
    factory = lib.test_daap_record_factory_new()
    connection = lib.daap_connection_new(b"kiv test", host.encode(), port, pointer(db), factory)
    started = time.monotonic()
    loop = GLib.MainLoop()
    status = {"connected": False, "disconnected": False}

    def on_disconnected(_connection, result, _reason, _data):
        print("disconnected %d" % (1 if result else 0), flush=True)
        status["disconnected"] = True
        loop.quit()
        return 0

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
        if len(sys.argv) > 4:
            with open(sys.argv[4], "w", encoding="utf-8", errors="surrogateescape") as out:
                for record_id in sorted(db.records):
                    out.write("%s\n" % db.records[record_id].get_property("title"))
        status["connected"] = bool(result)
        lib.dmap_connection_disconnect(connection, disconnected_callback, None)
        return 0

    connected_callback = callback_type(on_connected)
    disconnected_callback = callback_type(on_disconnected)
    lib.dmap_connection_connect(connection, connected_callback, None)

    def give_up():
        print("timed out", flush=True)
        loop.quit()
        return False

    GLib.timeout_add_seconds(int(sys.argv[3]) if len(sys.argv) > 3 else 20, give_up)
    loop.run()
    return 0 if status["connected"] and status["disconnected"] else 1


if __name__ == "__main__":
    sys.exit(main())
