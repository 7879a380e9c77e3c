#!/usr/bin/env python3
"""Fails when a library includes a header of a layer it must not reach.

    check_layers.py SOURCE_ROOT    check the tree; prints each offending include
    check_layers.py --self-test    checks that every rule catches what it is for
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
HTTP_STREAMS = ("KivStream.h", "KivRingBufferStream.h", "KivFileStream.h", "PlatinumOutputStreamWrapper.h")

# (folder, folders inside it the rule leaves out, what it must not include, why)
RULES = [
    ("Core", ("Core/Client",), lambda inc: inc.startswith(("Core/Client/", "ServerCore/")),
     "the peer runtime stands below the client and server sides"),
    ("Core/Client", (), lambda inc: inc.startswith("HttpServer/"),
     "the local servers stand above the client side (installed factory)"),
    ("Shared/KivOpt", (), lambda inc: inc.startswith("HttpKit/") or os.path.basename(inc) in HTTP_STREAMS,
     "the HTTP body streams live in HttpKit"),
    ("Xml", (), lambda inc: inc == "sqlite3.h" or inc.startswith("Shared/KivThread/")
     or re.match(r"Shared/KivOpt/(Sqlite|Database)", inc) is not None,
     "records hold no SQL and no threads"),
]


def violations(root):
    found = []
    for folder, excluded, forbidden, why in RULES:
        top = os.path.join(root, folder)
        for directory, subdirs, files in os.walk(top):
            relative_dir = os.path.relpath(directory, root).replace(os.sep, "/")
            subdirs[:] = sorted(d for d in subdirs
                                if relative_dir + "/" + d not in excluded and not d.startswith("build"))
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match and forbidden(match.group(1)):
                            found.append("%s/%s:%d: includes %s (%s)"
                                         % (relative_dir, name, number, match.group(1), why))
    return found


def self_test():
    cases = [  # (file, include, offends)
        ("Core/PeerMain.cpp", "Core/Client/ClientProcessorManager.h", True),
        ("Core/tests/Host.cpp", "ServerCore/ServerSide.h", True),
        ("Core/Client/ClientCache.cpp", "Core/Client/ClientCache.h", False),
        ("Core/Client/ClientCache.cpp", "ServerCore/ServerSide.h", False),
        ("Core/Client/tests/ManagerTest.cpp", "HttpServer/HttpAppServer.h", True),
        ("Shared/KivOpt/Pool.h", "HttpKit/KivStream.h", True),
        ("Shared/KivOpt/Pool.h", "Shared/KivOpt/KivRingBufferStream.h", True),
        ("Shared/KivOpt/Pool.h", "Shared/KivOpt/CircularBuffer.h", False),
        ("Xml/Record.cpp", "sqlite3.h", True),
        ("Xml/Record.h", "Shared/KivOpt/DatabaseHandle.h", True),
        ("Xml/Record.h", "Shared/KivOpt/SqliteDatabase.h", True),
        ("Xml/tests/RecordTest.cpp", "Shared/KivThread/Signal1.h", True),
        ("Xml/Record.h", "Shared/KivOpt/KivCanonicalize.h", False),
        ("HttpServer/HttpAppServer.h", "Core/Client/ClientCache.h", False),
    ]
    failures = 0
    for path, include, offends in cases:
        with tempfile.TemporaryDirectory() as root:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full))
            with open(full, "w") as source:
                source.write('// x\n#include "%s"\n' % include)
            found = violations(root)
            if bool(found) != offends or (found and not found[0].startswith(path + ":2: ")):
                print("self-test: %s including %s: expected %s, got %s" % (path, include, offends, found))
                failures += 1
    print("self-test: %d cases, %d failures" % (len(cases), failures))
    return 1 if failures else 0


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip())
        return 2
    if sys.argv[1] == "--self-test":
        return self_test()
    found = violations(sys.argv[1])
    for line in found:
        print(line)
    print("check_layers: %d offending includes" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
