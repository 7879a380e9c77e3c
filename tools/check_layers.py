#!/usr/bin/env python3
"""Fails when a file includes a header of a layer it must not reach.

    check_layers.py SOURCE_ROOT    check the tree; prints each offending include
    check_layers.py --self-test    checks that every rule catches what it is for

The order of the libraries is the top CMakeLists.txt's LUMIVAST_DIRS, lowest first: a file of a
folder includes only its own folder and folders listed before it. The folders under tests/ are
test support: they stand beside the order (they may include any library) and only tests,
benches, fuzzers and tools reach them. A file under a tests/, bench/, fuzz/ or tools/ folder
of a library is that library's test code: it may include its own library, anything below and
test support; library code includes no test code. Rules finer than the order follow in RULES.
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
ORDER_LIST = re.compile(r"set\(LUMIVAST_DIRS\s+([^)]*)\)")
TEST_CODE_FOLDERS = ("tests", "bench", "fuzz", "tools")
# Build helpers outside the order (the precompiled headers' sources): no header of ours.
BUILD_FOLDERS = ("cmake",)
HTTP_STREAMS = ("KivStream.h", "KivRingBufferStream.h", "KivFileStream.h", "PlatinumOutputStreamWrapper.h")

# Finer than the order: (folder, what it must not include although it stands below, why,
# whom it holds). Whom: "all" its files, or "library" its library code in it and in the
# folders below it (their tests, benches and fuzzers may).
RULES = [
    ("Shared/KivOpt", lambda inc: os.path.basename(inc) in HTTP_STREAMS,
     "the HTTP body streams live in HttpKit", "all"),
    ("Xml", lambda inc: inc == "sqlite3.h" or inc.startswith("Shared/KivThread/")
     or re.match(r"Shared/KivOpt/(Sqlite|Database)", inc) is not None,
     "records hold no SQL and no threads", "all"),
    ("HttpServer", lambda inc: inc == "Core/Client/ClientCache.h",
     "the local servers read the catalogue through Core/Client/CatalogueView.h", "library"),
]

# Includes the order refuses that the tree keeps for now: (file, include, why). Empty: every
# include runs downward.
EXCEPTIONS = []


def read_order(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as cmake:
        match = ORDER_LIST.search(cmake.read())
    if match is None:
        return None
    return [line.split("#")[0].strip() for line in match.group(1).splitlines()
            if line.split("#")[0].strip()]


def owner(path, order):
    """The listed folder a path lies in (the longest: Core/Client before Core), or None."""
    best = None
    for folder in order:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def is_test_code(path, folder):
    inner = path[len(folder) + 1:].split("/")[:-1]
    return any(part in TEST_CODE_FOLDERS for part in inner)


def offence(path, include, order):
    """Why the include of path runs against the layers, or None."""
    rank = {folder: index for index, folder in enumerate(order)}
    source = owner(path, order)
    target = owner(include, order)
    if source is None:
        return "build helpers include no header of ours" if target is not None else None
    source_is_support = source.startswith("tests/")
    source_is_test = source_is_support or is_test_code(path, source)
    if target is not None:
        if target.startswith("tests/"):
            if not source_is_test:
                return "only tests, benches, fuzzers and tools reach test support"
        elif not source_is_support and rank[target] > rank[source]:
            return "%s stands above %s (LUMIVAST_DIRS)" % (target, source)
        elif not source_is_test and is_test_code(include, target):
            return "library code includes no test code"
    for folder, forbidden, why, whom in RULES:
        if whom == "all":
            held = source == folder
        else:
            held = (source == folder or source.startswith(folder + "/")) and not source_is_test
        if held and forbidden(include):
            return why
    return None


def source_files(root):
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if not d.startswith(("build", ".")))
        relative_dir = os.path.relpath(directory, root).replace(os.sep, "/")
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) and relative_dir != ".":
                yield relative_dir + "/" + name


def violations(root):
    order = read_order(root)
    if not order:
        return ["CMakeLists.txt: no LUMIVAST_DIRS list to check against"]
    found = []
    for path in source_files(root):
        if owner(path, order) is None and path.split("/")[0] not in BUILD_FOLDERS:
            found.append("%s: lies in no folder of LUMIVAST_DIRS" % path)
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                include = match.group(1)
                why = offence(path, include, order)
                if why and not any(path == e[0] and include == e[1] for e in EXCEPTIONS):
                    found.append("%s:%d: includes %s (%s)" % (path, number, include, why))
    return found


def self_test():
    real_order = read_order(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
    order_text = "set(LUMIVAST_DIRS\n  %s)\n" % "\n  ".join(real_order)
    cases = [  # (file, include, offends)
        # the order, with nested folders
        ("Core/PeerMain.cpp", "Core/Client/ClientProcessorManager.h", True),
        ("Core/tests/Host.cpp", "ServerCore/ServerSide.h", True),
        ("Core/Client/ClientCache.cpp", "Core/Client/ClientCache.h", False),
        ("Core/Client/ClientCache.cpp", "ServerCore/ServerSide.h", False),
        ("Core/Client/ClientCache.cpp", "Core/PeerCounters.h", False),
        ("Core/Client/tests/ManagerTest.cpp", "HttpServer/HttpAppServer.h", True),
        ("HttpKit/PlatinumOutputStreamWrapper.h", "Core/Client/CacheOutputStream.h", True),
        ("HttpKit/KivStream.h", "Shared/KivBase/KivMutex.h", False),
        ("UPnPKit/KivUpnpEngine.cpp", "HttpKit/KivHttpServer.h", False),
        ("UPnPKit/KivUpnpEngine.cpp", "Config/ConfigManager.h", True),
        ("Shared/KivBase/KivTrace.cpp", "Shared/KivEncoding/KivString.h", True),
        ("Xml/XFile.h", "Shared/ZepProtocol/Zep.h", True),
        ("XmppClient/KivXmppAccount.cpp", "HttpServer/HttpServerBase.h", True),
        ("HttpServer/HttpAppServer.h", "Core/Client/ClientContentCache.h", False),
        ("Apps/PeerMain.cpp", "HttpServer/Local/HttpLocalServers.h", False),
        # the local servers: the base below its servers, a server only below its listed ones
        ("HttpServer/HttpServerBase.cpp", "HttpServer/Daap/HttpDaapServer.h", True),
        ("HttpServer/Daap/HttpDaapServer.cpp", "HttpServer/UPnP/HttpUPnPServer.h", True),
        ("HttpServer/UPnP/HttpUPnPServer.cpp", "HttpServer/App/HttpAppServer.h", True),
        ("HttpServer/App/HttpAppServer.cpp", "HttpServer/Local/HttpPeerServerManager.h", True),
        ("HttpServer/Daap/tests/DaapTest.cpp", "HttpServer/Local/HttpPeerServerManager.h", True),
        ("HttpServer/UPnP/HttpUPnPServer.cpp", "HttpServer/HttpServerBase.h", False),
        ("HttpServer/Local/HttpPeerServerManager.cpp", "HttpServer/Daap/HttpDaapServer.h", False),
        # test code: its own library, below and test support; library code no test code
        ("HttpKit/bench/Server.cpp", "HttpServer/HttpServerBase.h", True),
        ("HttpKit/fuzz/Fuzzer.cpp", "tests/support/KivTestSupport.h", False),
        ("HttpServer/tests/UPnPTest.cpp", "UPnPKit/tests/UpnpTestSupport.h", False),
        ("HttpServer/HttpUPnPServer.cpp", "UPnPKit/tests/UpnpTestSupport.h", True),
        ("HttpServer/HttpUPnPServer.cpp", "tests/support/KivTestSupport.h", True),
        ("ServerTranscoding/tools/Command.cpp", "ServerTranscoding/tests/Recording.h", False),
        ("tests/support/CatalogueGenerator.cpp", "Xml/XFileSetDelta.h", False),
        # nothing outside the order, build helpers include nothing of ours
        ("Stray/Thing.cpp", "Shared/KivBase/KivTrace.h", True),
        ("cmake/KivLibPch.cpp", "Shared/KivBase/KivTrace.h", True),
        ("cmake/KivLibPch.cpp", "vector", False),
        # finer than the order
        ("Shared/KivOpt/Pool.h", "HttpKit/KivStream.h", True),
        ("Shared/KivOpt/Pool.h", "Shared/KivOpt/KivRingBufferStream.h", True),
        ("Shared/KivOpt/Pool.h", "Shared/KivOpt/CircularBuffer.h", False),
        ("Xml/Record.cpp", "sqlite3.h", True),
        ("Xml/Record.h", "Shared/KivOpt/DatabaseHandle.h", True),
        ("Xml/Record.h", "Shared/KivOpt/SqliteDatabase.h", True),
        ("Xml/tests/RecordTest.cpp", "Shared/KivThread/Signal1.h", True),
        ("Xml/Record.h", "Shared/KivOpt/KivCanonicalize.h", False),
        ("HttpServer/HttpServerBase.h", "Core/Client/ClientCache.h", True),
        ("HttpServer/UPnP/HttpUPnPServer.cpp", "Core/Client/ClientCache.h", True),
        ("HttpServer/Local/HttpPeerServerManager.cpp", "Core/Client/ClientCache.h", True),
        ("HttpServer/App/HttpBrowsePage.cpp", "Core/Client/CatalogueView.h", False),
        ("HttpServer/Daap/tests/DaapTest.cpp", "Core/Client/ClientCache.h", False),
        ("HttpServer/Local/bench/BenchBuddy.h", "Core/Client/ClientCache.h", False),
        ("HttpServer/App/fuzz/AppFuzzSupport.h", "Core/Client/ClientCache.h", False),
        ("Apps/PeerMain.cpp", "Core/Client/ClientCache.h", False),
    ]
    failures = 0
    for path, include, offends in cases:
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "CMakeLists.txt"), "w") as cmake:
                cmake.write(order_text)
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full))
            with open(full, "w") as source:
                source.write('// x\n#include "%s"\n' % include)
            found = violations(root)
            if bool(found) != offends or (found and not found[0].startswith(path + ":")):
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
