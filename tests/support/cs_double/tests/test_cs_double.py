"""The connection-server double against scripted peers."""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from cs_client import (CN, Client, DoubleFixture, accept, connect, ip_number, list_request,
                       run_async, udp_response)
import cs_certs
import cs_wire
import cs_xml

HERE = os.path.dirname(os.path.abspath(__file__))
DOUBLE = os.path.dirname(HERE)
_certs = None


def setUpModule():
    global _certs
    _certs = tempfile.TemporaryDirectory(prefix="cs_double_test-")
    cs_certs.make_certs(os.path.join(_certs.name, "good"), CN)
    cs_certs.make_certs(os.path.join(_certs.name, "foreign"), CN)


def tearDownModule():
    _certs.cleanup()


def cert_dir(name="good"):
    return os.path.join(_certs.name, name)


class DoubleTest(unittest.TestCase):
    tls = None
    use_tls = True

    def setUp(self):
        self.fx = DoubleFixture(cert_dir(), tls=self.tls, use_tls=self.use_tls)
        self.addCleanup(self.fx.stop)

    def client(self, **args):
        client = self.fx.client(**args)
        self.addCleanup(client.close)
        return client

    def register(self, name="bob", location="work", **args):
        server = self.client()
        after = self.fx.last_seq()
        server.send(accept(name, location, **args))
        self.fx.wait("registration", kind="accept", peer="%s - %s" % (name, location),
                     after=after)
        return server

    def pair(self, connection_id=7, **policy):
        if policy:
            self.assertIsNone(self.fx.double.set_policy(policy))
        server = self.register()
        client = self.client()
        client.send(connect(("alice", "home"), ("bob", "work"), connection_id,
                            ip="10.0.0.2", port=5000))
        return server, client

    def assert_still_serving(self):
        probe = self.client()
        probe.send(list_request("zed", []))
        cls, answer = probe.read()
        self.assertEqual(cls, "XmlCommandListResponse")


class FramingTest(unittest.TestCase):
    """Frames over a plain socket pair."""

    def setUp(self):
        self.left, self.right = socket.socketpair()
        self.addCleanup(self.left.close)
        self.addCleanup(self.right.close)
        self.channel = cs_wire.Channel(self.right)

    def test_sizes_at_the_bounds(self):
        for size in (0, 1, 4096):
            self.left.sendall(size.to_bytes(2, "big") + b"x" * size)
            self.assertEqual(self.channel.read_frame(2), b"x" * size)

    def test_oversized_frame_refused(self):
        self.left.sendall((4097).to_bytes(2, "big") + b"x" * 10)
        with self.assertRaisesRegex(cs_wire.WireError, "4097"):
            self.channel.read_frame(2)

    def test_byte_by_byte(self):
        data = (5).to_bytes(2, "big") + b"hello" + (0).to_bytes(2, "big")
        join = run_async(lambda: [self.channel.read_frame(5), self.channel.read_frame(5)])
        for byte in data:
            self.left.send(bytes([byte]))
            time.sleep(0.002)
        self.assertEqual(join(), [b"hello", b""])

    def test_close_inside_a_message_is_an_error(self):
        self.left.sendall(b"\x00\x09abc")
        self.left.close()
        with self.assertRaisesRegex(cs_wire.WireError, "middle"):
            self.channel.read_frame(2)

    def test_close_between_messages(self):
        self.left.close()
        with self.assertRaises(cs_wire.Probe):
            self.channel.read_frame(2)

    def test_outgoing_frame_bounded(self):
        with self.assertRaises(cs_wire.WireError):
            self.channel.write_frame(b"x" * 4097)


class XmlTest(unittest.TestCase):
    def test_round_trip_of_every_message(self):
        for cls in cs_xml.MESSAGES:
            record = cs_xml.new(cls)
            for compressed in (True, False):
                self.assertEqual(cs_xml.parse(cs_xml.to_bytes(cls, record, compressed)),
                                 (cls, record))

    def test_refused_documents(self):
        cases = [
            (b"\x1f\x8b\x08\x00garbage", "gzip"),
            (b"<XmlCommand><commandType>", "unparsable"),
            (b"<Other/>", "unknown root"),
            (b"<XmlCommand><connectionId>x</connectionId></XmlCommand>", "not a number"),
            (b"<XmlCommand><commandType>NOPE</commandType></XmlCommand>", "unknown value"),
            (b"", "unparsable"),
        ]
        for data, reason in cases:
            with self.subTest(data=data):
                with self.assertRaisesRegex(cs_xml.XmlError, reason):
                    cs_xml.parse(data)

    def test_gzip_bomb_bounded(self):
        data = __import__("gzip").compress(b"<XmlCommand>" + b" " * (2 << 20))
        with self.assertRaisesRegex(cs_xml.XmlError, "inflates"):
            cs_xml.parse(data)

    def test_undeclared_prefix_and_nul(self):
        text = b'<XmlCommand xsi:type="XmlCommand"><connectionId>5</connectionId></XmlCommand>\0'
        self.assertEqual(cs_xml.parse(text)[1]["connectionId"], 5)


class ConnectionTest(DoubleTest):
    def test_probe_is_dropped_quietly(self):
        socket.create_connection(("127.0.0.1", self.fx.double.tcp_port)).close()
        reset = socket.create_connection(("127.0.0.1", self.fx.double.tcp_port))
        reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        reset.close()  # ends with a reset
        self.assert_still_serving()
        self.assertEqual(self.fx.count("conn-error"), 0)

    def test_foreign_ca_fails(self):
        with self.assertRaises(cs_wire.WireError):
            Client(self.fx.double.tcp_port, os.path.join(cert_dir("foreign"), cs_certs.CA_FILE))
        self.fx.wait("conn-error")
        self.assert_still_serving()

    def test_frames_of_4096_and_byte_by_byte_tls(self):
        client = self.client()
        message = list_request("zed", [])
        padded = cs_xml.decode_bytes(message)
        padded = padded.rstrip(b"\0") + b" " * (4096 - len(padded.rstrip(b"\0")))
        client.send(padded)
        self.assertEqual(client.read()[0], "XmlCommandListResponse")
        # every byte of the TLS records in its own segment
        client.channel._tls.write(len(message).to_bytes(2, "big") + message)
        data = client.channel._out.read()
        for byte in data:
            client.sock.send(bytes([byte]))
        self.assertEqual(client.read()[0], "XmlCommandListResponse")

    def test_hostile_input_closes_only_that_connection(self):
        cases = [
            ("oversized", (4097).to_bytes(2, "big") + b"x" * 4097, "4097"),
            ("bad gzip", b"\x00\x06\x1f\x8b\x08\x00\x00\x00", "gzip"),
            ("unparsable", b"\x00\x05<a><b", "unparsable"),
            ("unknown root", b"\x00\x08<Other/>", "unknown root"),
            ("command type", _frame(b"<XmlCommand><commandType>XML-COMMAND-PING</commandType>"
                                    b"</XmlCommand>"), "command type 2"),
            ("vanishing", b"\x00\x40<XmlCommand>", "middle"),
        ]
        for name, data, reason in cases:
            with self.subTest(name):
                after = len(self.fx.events.all())
                client = self.client()
                client.channel._tls.write(data)
                client.channel._flush()
                if name == "vanishing":
                    client.sock.shutdown(socket.SHUT_WR)
                event = self.fx.events.wait("conn-error", after=after, timeout=10)
                self.assertIsNotNone(event)
                self.assertIn(reason, event["reason"])
                self.assertLessEqual(len(event["reason"]), 210)
        self.assert_still_serving()


def _frame(data):
    return len(data).to_bytes(2, "big") + data


class PairingTest(DoubleTest):
    def test_both_peers_get_the_same_rdv(self):
        server, client = self.pair(connection_id=4242)
        rdv_server, rdv_client = server.command(), client.command()
        self.assertEqual(rdv_server, rdv_client)
        self.assertEqual(rdv_server["commandType"], cs_xml.RDV)
        self.assertEqual(rdv_server["aPeer"], {"screenName": "bob", "location": "work"})
        self.assertEqual(rdv_server["me"], {"screenName": "alice", "location": "home"})
        self.assertEqual(rdv_server["connectionId"], 4242)
        self.assertRegex(rdv_server["sessionKey"], r"^[0-9A-F]{16}$")
        self.assertEqual(rdv_server["peerServerSockAddr"],
                         {"ip": ip_number("192.168.1.5"), "port": 4001})
        self.assertEqual(rdv_server["peerClientSockAddr"],
                         {"ip": ip_number("10.0.0.2"), "port": 5001})
        self.assertEqual(cs_xml.parse_profile(rdv_server["peerClientProfile"])
                         ["peerLocalSockAddr"]["port"], 5000)
        self.assertEqual((rdv_server["transportType"], rdv_server["traversalBehavior"]), (1, 1))
        pair = self.fx.wait("pair")
        self.assertNotIn(rdv_server["sessionKey"], json.dumps(self.fx.events.all()))
        self.assertEqual(pair["keyBytes"], 8)

    def test_keys_differ_between_pairings(self):
        keys = set()
        for _ in range(2):
            server, client = self.pair()
            keys.add(server.command()["sessionKey"])
            client.command()
        self.assertEqual(len(keys), 2)

    def test_identity_matching(self):
        other = self.register("bob", "home")
        wanted = self.register("bob", "work")
        client = self.client()
        client.send(connect(("alice", "home"), ("bob", "work")))
        self.assertEqual(wanted.command()["aPeer"]["location"], "work")
        client.command()
        self.assertEqual(self.fx.wait("pair")["server"], "bob - work")
        second = self.client()  # the other location still waits for its partner
        second.send(connect(("alice", "home"), ("bob", "home")))
        self.assertEqual(other.command()["aPeer"]["location"], "home")

    def test_connect_waits_for_its_accept(self):
        client = self.client()
        client.send(connect(("alice", "home"), ("bob", "work")))
        self.fx.wait("registration", kind="connect")
        time.sleep(0.3)
        server = self.register()
        self.assertEqual(client.command()["commandType"], cs_xml.RDV)
        self.assertEqual(server.command()["commandType"], cs_xml.RDV)

    def test_connect_gives_up_after_its_wait(self):
        self.fx.double.set_policy({"connectWait": 0.2})
        client = self.client()
        client.send(connect(("alice", "home"), ("nobody", "x")))
        self.fx.wait("connect-unpaired")

    def test_closed_registration_is_skipped(self):
        gone = self.register()
        gone.close()
        self.fx.wait("unregistered")
        server, client = self.pair()
        self.assertEqual(server.command(), client.command())

    def test_request_udp_mappings(self):
        server, client = self.pair(requestUdp=True)
        sockets = []
        for side, peer in (("server", server), ("client", client)):
            request = peer.command()
            self.assertEqual(request["commandType"], cs_xml.REQUEST_UDP)
            self.assertRegex(request["udpToken"], r"^[0-9a-f]{16}$")
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(udp.close)
            udp.bind(("127.0.0.1", 0))
            for _ in range(3):
                udp.sendto(udp_response(request["udpToken"], side == "server"),
                           ("127.0.0.1", self.fx.double.udp_port))
            sockets.append(udp.getsockname()[1])
        rdv = server.command()
        self.assertEqual(rdv, client.command())
        for side in (True, False):  # each datagram counted under its token
            self.fx.wait("udp", server=side, count=3)
        self.assertEqual(rdv["peerServerSockAddr"], {"ip": ip_number("127.0.0.1"), "port": sockets[0]})
        self.assertEqual(rdv["peerClientSockAddr"], {"ip": ip_number("127.0.0.1"), "port": sockets[1]})

    def test_request_udp_without_datagrams_falls_back_to_profiles(self):
        server, client = self.pair(requestUdp=True, udpWait=0.3)
        server.command(), client.command()
        rdv = server.command()
        self.assertEqual(rdv["peerServerSockAddr"]["port"], 4001)
        self.assertEqual(self.fx.wait("udp-mappings")["server"], "none")

    def test_bad_datagram_is_reported(self):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.sendto(b"<nope", ("127.0.0.1", self.fx.double.udp_port))
        self.fx.wait("udp-error")


class ResumptionTest(DoubleTest):
    tls = "1.2"

    def test_registration_tells_a_resumed_session(self):
        first = self.client()
        first.send(accept("bob", "work"))
        seen = self.fx.wait("registration", tlsResumed=False)
        second = self.client(context=first.context, session=first.channel.session)
        second.send(accept("bob", "work"))
        self.fx.wait("registration", after=seen["seq"], tlsResumed=True)


class PolicyTest(DoubleTest):
    def test_rdv_policies(self):
        cases = [
            ({"transport": 1, "traversal": 2}, lambda r: (r["transportType"], r["traversalBehavior"]), (1, 2)),
            ({"portShift": 3}, lambda r: (r["peerServerSockAddr"]["port"], r["peerClientSockAddr"]["port"]), (4004, 5004)),
            ({"keySize": 16}, lambda r: len(r["sessionKey"]), 32),
            ({"keySize": 32}, lambda r: len(r["sessionKey"]), 64),
            ({"discoveryId": 99}, lambda r: [cs_xml.parse_profile(r[p])["peerLocalUdpDiscoveryId"]
                                             for p in ("peerServerProfile", "peerClientProfile")], [99, 99]),
        ]
        for policy, read, expected in cases:
            with self.subTest(policy=policy):
                server, client = self.pair(**dict(dict(transport=1, portShift=0, keySize=8,
                                                       discoveryId=None), **policy))
                rdv = server.command()
                self.assertEqual(read(rdv), expected)
                self.assertEqual(rdv, client.command())

    def test_next_registration_answers(self):
        cases = [("error", cs_xml.ERROR), ("wrong-type", cs_xml.ACK), ("foreign-rdv", cs_xml.RDV)]
        for special, command_type in cases:
            with self.subTest(special):
                self.fx.double.set_policy({"nextRegistration": special})
                peer = self.client()
                peer.send(accept("bob", "work"))
                answer = peer.command()
                self.assertEqual(answer["commandType"], command_type)
                if special == "foreign-rdv":
                    self.assertEqual(answer["aPeer"]["screenName"], "someone-else")
                # once only: the same connection registers normally next
                after = self.fx.last_seq()
                peer.send(accept("bob", "work"))
                self.fx.wait("registration", kind="accept", after=after)
                self.assertIsNone(self.fx.double.policy()["nextRegistration"])

    def test_made_to_measure_answers(self):
        self.fx.double.set_policy({"nextRegistration": "rdv",
                                   "rdvOverrides": {"transportType": 7, "sessionKey": "XYZ"}})
        peer = self.client()
        peer.send(accept("bob", "work"))
        answer = peer.command()
        self.assertEqual((answer["commandType"], answer["transportType"], answer["sessionKey"]),
                         (cs_xml.RDV, 7, "XYZ"))
        self.assertEqual(answer["aPeer"], {"screenName": "bob", "location": "work"})
        self.assertEqual(answer["peerClientProfile"], answer["peerServerProfile"])
        self.assertTrue(answer["peerServerProfile"])
        self.fx.double.set_policy({"nextRegistration": "raw", "rawAnswer": "1f8b0800ff"})
        peer.send(accept("bob", "work"))
        self.assertEqual(peer.channel.read_frame(10.0), bytes.fromhex("1f8b0800ff"))

    def test_special_answer_after_a_udp_request(self):
        self.fx.double.set_policy({"nextRegistration": "wrong-type", "requestUdp": True,
                                   "udpWait": 5.0})
        peer = self.register()
        request = peer.command()
        self.assertEqual(request["commandType"], cs_xml.REQUEST_UDP)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.sendto(udp_response(request["udpToken"], True), ("127.0.0.1", self.fx.double.udp_port))
        self.assertEqual(peer.command()["commandType"], cs_xml.ACK)
        self.assertNotEqual(self.fx.wait("udp-mappings")["server"], "none")

    def test_bad_policies_refused(self):
        for policy in ({"transport": 3}, {"keySize": 12}, {"listError": 5}, {"nope": 1},
                       {"nextRegistration": "later"}, {"rdvOverrides": {"nope": 1}},
                       {"rawAnswer": "xyz"}):
            with self.subTest(policy=policy):
                self.assertIsNotNone(self.fx.double.set_policy(policy))


class ListAndReportTest(DoubleTest):
    def test_list_names_registered_buddies_with_state(self):
        self.register("bob", "work", state={"databaseRevision": 9, "musicFiles": 12})
        self.register("dave", "attic")
        asker = self.client()
        asker.send(list_request("alice", ["bob"]))
        cls, answer = asker.read()
        self.assertEqual(answer["errorCode"], 0)
        self.assertEqual([p["peer"]["screenName"] for p in answer["activePeers"]], ["bob"])
        state = answer["activePeers"][0]["peerState"]
        self.assertEqual((state["databaseRevision"], state["musicFiles"]), (9, 12))
        self.assertEqual(state["connectionServerTCPPort"], self.fx.double.tcp_port)
        self.assertEqual(state["connectionServerUDPPort"], self.fx.double.udp_port)
        self.assertEqual(state["connectionServerIP"], ip_number("127.0.0.1"))
        asker.send(list_request("alice", []))  # the connection stays open
        self.assertEqual(len(asker.read()[1]["activePeers"]), 2)

    def test_list_names_the_askers_own_computers_beside_its_buddies(self):
        servers = [self.register(name, location)
                   for name, location in (("alice", "home"), ("alice", "office"), ("bob", "work"), ("dave", "attic"))]
        asker = self.client()
        asker.send(list_request("alice", ["bob"]))
        listed = [(p["peer"]["screenName"], p["peer"]["location"]) for p in asker.read()[1]["activePeers"]]
        self.assertEqual(listed, [("alice", "home"), ("alice", "office"), ("bob", "work")])
        for server in servers:
            server.close()

    def test_list_keeps_the_latest_state(self):
        for revision in (3, 4):
            self.register("bob", "work", state={"databaseRevision": revision}).close()
        asker = self.client()
        asker.send(list_request("alice", ["bob"]))
        peers = asker.read()[1]["activePeers"]
        self.assertEqual([p["peerState"]["databaseRevision"] for p in peers], [4])

    def test_outside_text_cannot_forge_an_event_line(self):
        peer = self.client()
        peer.send(accept("bob\nEVENT pair forged", "work"))
        self.fx.wait("registration")
        lines = self.fx.events._out.getvalue().splitlines()
        self.assertFalse(any(line.startswith("EVENT pair") for line in lines), lines)
        self.assertIn("bob\\nEVENT pair forged", lines[0])

    def test_list_errors(self):
        self.register()
        for code in (1, 2):
            with self.subTest(code=code):
                self.fx.double.set_policy({"listError": code})
                asker = self.client()
                asker.send(list_request("alice", ["bob"]))
                answer = asker.read()[1]
                self.assertEqual((answer["errorCode"], answer["activePeers"]), (code, None))

    def test_list_answers_made_to_measure(self):
        self.fx.double.set_policy({"listPeers": [{"screenName": "carol", "location": "home",
                                                  "databaseRevision": 9}],
                                   "listPadding": 40, "listCompress": False})
        asker = self.client()
        asker.send(list_request("alice", []))
        data = asker.channel.read_frame(10.0, limit=0xFFFF)
        self.assertGreater(len(data), 16000)
        self.assertEqual(data[-1:], b"\0")
        peers = cs_xml.parse(data)[1]["activePeers"]
        self.assertEqual(len(peers), 41)
        self.assertEqual((peers[0]["peer"]["screenName"], peers[0]["peerState"]["databaseRevision"]),
                         ("carol", 9))
        for mode in ("bomb", "deep"):
            with self.subTest(mode=mode):
                self.fx.double.set_policy({"listMode": mode})
                asker.send(list_request("alice", []))
                data = asker.channel.read_frame(10.0, limit=0xFFFF)
                with self.assertRaises(cs_xml.XmlError):
                    cs_xml.parse(data)
        self.fx.double.set_policy({"listMode": "stall"})
        asker.send(list_request("alice", []))
        with self.assertRaises(cs_wire.WireError):
            asker.channel.read_frame(0.3)
        self.fx.double.set_policy({"listMode": "close-mid-frame"})
        cut = self.client()
        cut.send(list_request("alice", []))
        with self.assertRaises(cs_wire.WireError):
            cut.channel.read_frame(10.0, limit=0xFFFF)

    def test_report_is_read_and_not_answered(self):
        report = cs_xml.new("XmlCommandReport")
        report.update(peer={"screenName": "alice", "location": "home"}, password="hunter2",
                      metrics=[{"name": "os_name", "str-value": "Linux", "num-value": 0, "type": 0},
                               {"name": "last_played_time", "str-value": "", "num-value": 5, "type": 1}])
        peer = self.client()
        peer.send(cs_xml.to_bytes("XmlCommandReport", report))
        event = self.fx.wait("report")
        self.assertEqual(event["metrics"], {"os_name": "Linux", "last_played_time": 5})
        self.assertNotIn("hunter2", json.dumps(self.fx.events.all()))
        self.assertIn("len=7", event["password"])
        with self.assertRaises(cs_wire.WireError):
            peer.channel.read_frame(0.3)  # nothing comes back
        peer.close()
        self.fx.wait("closed")


class RelayTest(DoubleTest):
    tls = "1.3"

    def test_relay_one_mib_each_way(self):
        server, client = self.pair(transport=2, traversal=3)
        size = 1 << 20
        payload = {"server": os.urandom(size), "client": os.urandom(size)}

        def peer_side(peer, mine, theirs):
            self.assertEqual(peer.command()["transportType"], 2)
            self.assertEqual(peer.channel.tls_version, "TLSv1.3" if self.tls == "1.3" else "TLSv1.2")
            leftover = peer.channel.detach()
            received = bytearray(leftover)
            sender = run_async(peer.sock.sendall, payload[mine])
            while len(received) < size:
                data = peer.sock.recv(65536)
                if not data:
                    break
                received += data
            sender()
            return bytes(received)

        joins = [run_async(peer_side, server, "server", "client"),
                 run_async(peer_side, client, "client", "server")]
        got_server, got_client = joins[0](60), joins[1](60)
        # byte-exact: a TLS record after the RDV would show here
        self.assertEqual(got_server, payload["client"])
        self.assertEqual(got_client, payload["server"])
        client.sock.shutdown(socket.SHUT_WR)
        server.sock.settimeout(10)
        self.assertEqual(server.sock.recv(10), b"")  # the close propagates
        event = self.fx.wait("relay-close")
        self.assertEqual((event["toServer"], event["toClient"]), (size, size))
        self.assertEqual(event["closedBy"], "client")


class RelayTls12Test(RelayTest):
    tls = "1.2"


class CommandLineTest(unittest.TestCase):
    def run_double(self, *args):
        return subprocess.Popen([sys.executable, DOUBLE] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def test_make_certs_start_control_and_ctrl_c(self):
        with tempfile.TemporaryDirectory() as folder:
            made = subprocess.run([sys.executable, DOUBLE, "--make-certs", folder, "--cn", "cs.example"],
                                  capture_output=True, text=True)
            self.assertEqual(made.returncode, 0, made.stderr)
            self.assertTrue(os.path.exists(os.path.join(folder, "LumivastMediaRootCA.pem")))
            subject = subprocess.run(["openssl", "x509", "-in", os.path.join(folder, "server.pem"),
                                      "-noout", "-subject"], capture_output=True, text=True).stdout
            self.assertIn("CN = cs.example", subject)
            control = os.path.join(folder, "control")
            process = self.run_double("--certs", folder, "--control", control, "--json", "--tls", "1.3")
            self.addCleanup(process.kill)
            ready = process.stdout.readline()
            self.assertRegex(ready, r"^READY tcp=\d+ udp=\d+ control=%s$" % re.escape(control))
            with socket.socket(socket.AF_UNIX) as sock:
                sock.connect(control)
                stream = sock.makefile("rw")
                for request, ok in (({"cmd": "policy", "transport": 2}, True),
                                    ({"cmd": "policy", "transport": 9}, False),
                                    ({"cmd": "wait", "event": "pair", "timeout": 0.1}, False),
                                    ({"cmd": "bogus"}, False)):
                    stream.write(json.dumps(request) + "\n")
                    stream.flush()
                    self.assertEqual(json.loads(stream.readline())["ok"], ok, request)
            tcp_port = int(re.search(r"tcp=(\d+)", ready).group(1))
            peer = Client(tcp_port, os.path.join(folder, cs_certs.CA_FILE), hostname="cs.example")
            self.assertEqual(peer.channel.tls_version, "TLSv1.3")
            peer.send(list_request("alice", []))
            self.assertEqual(peer.read()[0], "XmlCommandListResponse")
            peer.close()
            event = json.loads(process.stdout.readline())
            self.assertEqual((event["event"], event["peer"], event["errorCode"]),
                             ("list", "alice - home", 0))
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=10)
            self.assertNotIn("Traceback", err)
            self.assertFalse(os.path.exists(control))

    def test_stop_through_control(self):
        process = self.run_double("--no-tls")
        self.addCleanup(process.kill)
        control = process.stdout.readline().split("control=")[1].strip()
        with socket.socket(socket.AF_UNIX) as sock:
            sock.connect(control)
            sock.sendall(b'{"cmd": "stop"}\n')
            self.assertIn(b'"ok": true', sock.recv(100))
        self.assertEqual(process.wait(10), 0)
        self.assertNotIn("Traceback", process.stderr.read())
        process.stdout.close()
        process.stderr.close()
        # Its temporary folder went with it (the socket was still in it 85 times in 100).
        self.assertFalse(os.path.exists(os.path.dirname(control)))

    def test_parse_prints_leaves(self):
        data = accept("bob", "work", state={"musicFiles": 4})
        result = subprocess.run([sys.executable, DOUBLE, "parse"], input=data, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        leaves = json.loads(result.stdout)["leaves"]
        self.assertEqual(leaves["commandType"], cs_xml.ACCEPT)
        self.assertEqual(leaves["peerServerState/musicFiles"], 4)
        self.assertEqual(leaves["peerServerProfile#peerLocalUdpAddr/port"], 4001)
        bad = subprocess.run([sys.executable, DOUBLE, "parse"], input=b"<x", capture_output=True)
        self.assertEqual(bad.returncode, 1)


if __name__ == "__main__":
    unittest.main()
