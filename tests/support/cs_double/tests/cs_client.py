"""Scripted peers for the double's tests: the commands a peer sends, over TLS or plain TCP."""

import io
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import cs_certs  # noqa: E402
import cs_server  # noqa: E402
import cs_wire  # noqa: E402
import cs_xml  # noqa: E402
from cs_events import Events  # noqa: E402

CN = "cs.test"


def ip_number(text):
    return int.from_bytes(socket.inet_aton(text), "big")


def profile(ip="192.168.1.5", port=4000, discovery_id=77, mac="00:11:22:33:44:55", nat=0x1011):
    record = cs_xml.new("PeerProfile")
    for index, name in enumerate(("peerLocalSockAddr", "peerLocalUdpAddr",
                                  "peerLocalUdpDiscoveryAddr")):
        record[name] = {"ip": ip_number(ip), "port": port + index}
    record.update(peerLocalUdpDiscoveryId=discovery_id, peerLocalMacAddr=mac,
                  peerLocalNatCategory=nat, peerBuildNumber=1601, zepUdpVersion=2,
                  zepTcpVersion=2)
    return cs_xml.to_text("PeerProfile", record)


def accept(name, location, state=None, **profile_args):
    command = cs_xml.new("XmlCommand")
    command.update(commandType=cs_xml.ACCEPT, password="secret-pw", timeout=90,
                   buddies=["carol"], peerServerProfile=profile(**profile_args))
    command["aPeer"] = command["me"] = {"screenName": name, "location": location}
    if state:
        command["peerServerState"].update(state)
    return cs_xml.to_bytes("XmlCommand", command)


def connect(me, buddy, connection_id=7, **profile_args):
    command = cs_xml.new("XmlCommand")
    command.update(commandType=cs_xml.CONNECT, password="secret-pw", timeout=90,
                   connectionId=connection_id, peerClientProfile=profile(**profile_args))
    command["me"] = {"screenName": me[0], "location": me[1]}
    command["aPeer"] = {"screenName": buddy[0], "location": buddy[1]}
    return cs_xml.to_bytes("XmlCommand", command)


def list_request(name, buddies):
    request = cs_xml.new("XmlCommandListRequest")
    request.update(peer={"screenName": name, "location": "home"}, password="pw",
                   buddies=buddies, peerBuildNumber=1601)
    return cs_xml.to_bytes("XmlCommandListRequest", request)


def udp_response(token, server):
    record = {"udpToken": token, "server": server, "profile": profile()}
    return cs_xml.to_bytes("UdpResponse", record)


class Client:
    """One peer connection: TLS through memory BIOs, so the raw bytes after the RDV are
    seen exactly as they arrive."""

    def __init__(self, port, ca_file=None, tls_version=None, hostname=CN, context=None,
                 session=None):
        """context and session: those of an earlier client, to resume its TLS session."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.settimeout(None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ca_file and context is None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(ca_file)
            if tls_version == "1.2":
                context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.context = context
        self.channel = cs_wire.Channel(self.sock, context, server_hostname=hostname,
                                       session=session)
        if ca_file:
            self.channel.handshake(10)

    def send(self, message):
        self.channel.write_frame(message)

    def read(self, timeout=10.0):
        return cs_xml.parse(self.channel.read_frame(timeout))

    def command(self, timeout=10.0):
        cls, record = self.read(timeout)
        assert cls == "XmlCommand", cls
        return record

    def close(self):
        self.channel.close()


class DoubleFixture:
    """A double on free loopback ports in this process, its events in memory."""

    def __init__(self, cert_dir, tls=None, use_tls=True):
        self.events = Events(out=io.StringIO())
        context = cs_server.make_context(cert_dir, tls) if use_tls else None
        self.double = cs_server.ConnectionServerDouble(self.events, context=context)
        self.double.start()
        self.ca_file = os.path.join(cert_dir, cs_certs.CA_FILE) if use_tls else None

    def client(self, **args):
        return Client(self.double.tcp_port, self.ca_file, **args)

    def wait(self, name, timeout=10.0, after=0, **match):
        event = self.events.wait(name, match, after=after, timeout=timeout)
        assert event is not None, "no %s event %r; saw %r" % (name, match, self.events.all())
        return event

    def last_seq(self):
        events = self.events.all()
        return events[-1]["seq"] if events else 0

    def count(self, name):
        return sum(1 for e in self.events.all() if e["event"] == name)

    def stop(self):
        self.double.stop()
        if not self.double.join():
            raise AssertionError("a thread of the double still runs after its stop")


def run_async(function, *args):
    result = {}

    def body():
        try:
            result["value"] = function(*args)
        except Exception as error:  # handed to the test thread
            result["error"] = error

    thread = threading.Thread(target=body, daemon=True)
    thread.start()

    def join(timeout=30):
        thread.join(timeout)
        if "error" in result:
            raise result["error"]
        return result.get("value")
    return join
