"""Command line of the connection-server double."""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile

import cs_certs
import cs_server
import cs_xml
from cs_events import Events


def _parse_command(argv):
    parser = argparse.ArgumentParser(prog="cs_double parse",
                                     description="Print a message as JSON leaves.")
    parser.add_argument("file", nargs="?", default="-", help="message bytes; - for stdin")
    args = parser.parse_args(argv)
    if args.file == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(args.file, "rb") as stream:
            data = stream.read()
    try:
        cls, record = cs_xml.parse(data)
        leaves = cs_xml.flatten(record)
        for name in ("peerServerProfile", "peerClientProfile", "profile"):
            if leaves.get(name):
                cs_xml.flatten(cs_xml.parse_profile(leaves[name]), name + "#", leaves)
    except cs_xml.XmlError as error:
        print(json.dumps({"error": str(error)}))
        return 1
    print(json.dumps({"root": cls, "leaves": leaves}, indent=1, sort_keys=True))
    return 0


def _serve_command(argv):
    parser = argparse.ArgumentParser(prog="cs_double",
                                     description="Connection-server double for tests.")
    parser.add_argument("--make-certs", metavar="DIR",
                        help="make a test CA and a server certificate in DIR, then exit")
    parser.add_argument("--cn", default="cs.test", help="common name of the server certificate")
    parser.add_argument("--certs", metavar="DIR", help="folder of server.pem and server.key")
    parser.add_argument("--no-tls", action="store_true", help="plain TCP")
    parser.add_argument("--tls", choices=("1.2", "1.3"), help="force one TLS version")
    parser.add_argument("--tls-tickets", type=int, default=0, choices=range(0, 5),
                        help="TLS 1.3 session tickets sent after each handshake")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--tcp-port", type=int, default=0)
    parser.add_argument("--udp-port", type=int, default=0)
    parser.add_argument("--control", metavar="PATH", help="control socket (default: temporary)")
    parser.add_argument("--json", action="store_true", help="events as JSON lines")
    args = parser.parse_args(argv)

    if args.make_certs:
        try:
            print(cs_certs.make_certs(args.make_certs, args.cn))
        except (RuntimeError, OSError) as error:
            print("cs_double: %s" % error, file=sys.stderr)
            return 1
        return 0
    context = None
    if not args.no_tls:
        if not args.certs:
            parser.error("--certs DIR is needed unless --no-tls")
        try:
            context = cs_server.make_context(args.certs, args.tls, args.tls_tickets)
        except (OSError, ValueError) as error:
            print("cs_double: cannot load the certificate: %s" % error, file=sys.stderr)
            return 1
    temp = None
    control = args.control
    if not control:
        temp = tempfile.mkdtemp(prefix="cs_double-")
        control = os.path.join(temp, "control")
    try:
        double = cs_server.ConnectionServerDouble(
            Events(as_json=args.json), args.address, args.tcp_port, args.udp_port, context,
            control)
    except OSError as error:
        print("cs_double: cannot listen: %s" % error, file=sys.stderr)
        if temp:
            shutil.rmtree(temp, ignore_errors=True)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: double.stop())
    double.start()
    print("READY tcp=%d udp=%d control=%s" % (double.tcp_port, double.udp_port, control),
          flush=True)
    try:
        while not double.wait_stopped(0.5):
            pass
    except KeyboardInterrupt:
        pass
    finally:
        double.stop()
        if temp:
            # Whole: a stop asked through the control socket returns here before the
            # control thread has unlinked the socket.
            shutil.rmtree(temp, ignore_errors=True)
    return 0


def main(argv):
    if argv[:1] == ["parse"]:
        return _parse_command(argv[1:])
    return _serve_command(argv)
