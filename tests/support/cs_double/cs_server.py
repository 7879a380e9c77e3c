"""The connection-server double: registrations, pairing, UDP mappings, relay, lists,
reports, and the control socket that sets policies and waits for events.

Control socket (a Unix stream socket), one JSON object a line, one answer line each:
  {"cmd": "policy", "transport": 2, ...}   members of DEFAULT_POLICY; answers the policy
  {"cmd": "wait", "event": "pair", "match": {...}, "atLeast": {...}, "after": seq,
   "timeout": s}                           the first matching event, or ok false
  {"cmd": "events"} / {"cmd": "ports"} / {"cmd": "stop"}
Events: registration, answered, unregistered, connect-unpaired, udp, udp-error,
udp-mappings, pair, pair-failed, relay-start, relay-bytes, relay-close, list, report,
closed, conn-error. Outside text in them is escaped and bounded; passwords and keys
appear only as length and fingerprint.
"""

import gzip
import ipaddress
import json
import os
import re
import secrets
import socket
import ssl
import threading
import time
from collections import deque

import cs_wire
import cs_xml
from cs_events import escape, fingerprint

# The policy of a fresh double; the control socket changes members for the next pairings.
DEFAULT_POLICY = {
    "transport": 1,         # 1 Zep over UDP, 2 Zep over TCP through this relay
    "traversal": 1,
    "requestUdp": False,    # ask both peers for a UDP datagram before the RDV
    "portShift": 0,         # added to both announced ports
    "keySize": 8,           # bytes of the session key: 8, 16 or 32
    "discoveryId": None,    # replaces peerLocalUdpDiscoveryId in the forwarded profiles
    "nextRegistration": None,  # "error", "wrong-type", "foreign-rdv", "rdv" or "raw", once
    "rdvOverrides": {},     # "rdv": members that replace those of the registrant's own RDV
    "rawAnswer": "",        # "raw": the frame's bytes in hex
    "wrongType": cs_xml.ACK,
    "foreignName": "someone-else",
    "listError": 0,
    "listPeers": [],        # entries added to every list: screenName, location and state members
    "listPadding": 0,       # unrelated peers added to every list, with random names
    "listCompress": True,   # the list answer as one gzip member, else as text
    "listMode": "normal",   # "stall", "close-mid-frame", "raw" (rawAnswer), "bomb", "deep"
    "connectWait": 180.0,   # seconds a CONNECT waits for its ACCEPT
    "udpWait": 30.0,        # seconds the pairing waits for the datagrams
}
_POLICY_CHECKS = {
    "transport": lambda v: v in (1, 2), "traversal": lambda v: isinstance(v, int),
    "requestUdp": lambda v: isinstance(v, bool), "portShift": lambda v: isinstance(v, int),
    "keySize": lambda v: v in (8, 16, 32),
    "discoveryId": lambda v: v is None or isinstance(v, int),
    "nextRegistration": lambda v: v in (None, "error", "wrong-type", "foreign-rdv", "rdv", "raw"),
    "rdvOverrides": lambda v: isinstance(v, dict) and all(
        k in dict(cs_xml.SCHEMA["XmlCommand"]) for k in v),
    "rawAnswer": lambda v: isinstance(v, str) and _is_hex(v),
    "wrongType": lambda v: isinstance(v, int), "foreignName": lambda v: isinstance(v, str),
    "listError": lambda v: v in (0, 1, 2),
    "listPeers": lambda v: isinstance(v, list) and all(_is_list_peer(p) for p in v),
    "listPadding": lambda v: isinstance(v, int) and 0 <= v <= 1000,
    "listCompress": lambda v: isinstance(v, bool),
    "listMode": lambda v: v in ("normal", "stall", "close-mid-frame", "raw", "bomb", "deep"),
    "connectWait": lambda v: isinstance(v, (int, float)) and v >= 0,
    "udpWait": lambda v: isinstance(v, (int, float)) and v >= 0,
}
LIST_MEMORY = 120.0  # seconds a peer stays listed after its last registration
_PEER_STATE_MEMBERS = [name for name, _ in cs_xml.SCHEMA["PeerState"]]


def _is_list_peer(entry):
    return (isinstance(entry, dict) and isinstance(entry.get("screenName"), str)
            and isinstance(entry.get("location"), str)
            and all(k in ("screenName", "location") or
                    (k in _PEER_STATE_MEMBERS and isinstance(v, int)) for k, v in entry.items()))


def _scripted_peer(entry):
    record = cs_xml.new("PeerWithState")
    record["peer"] = {"screenName": entry["screenName"], "location": entry["location"]}
    for key, value in entry.items():
        if key in _PEER_STATE_MEMBERS:
            record["peerState"][key] = value
    return record


def _hostile_list_answer(mode, policy):
    """The bytes of a list answer that no peer should accept, or None."""
    head = ('<?xml version="1.0" encoding="UTF-8"?>\n<XmlCommandListResponse '
            'xsi:type="XmlCommandListResponse"><xml-message-name>XmlCommandListResponse'
            '</xml-message-name>')
    if mode == "raw":
        return bytes.fromhex(policy["rawAnswer"])
    if mode == "bomb":  # inflates far beyond any message bound
        body = head + "<activePeers><peer><screenName>" + "a" * (40 << 20)
        return gzip.compress(body.encode(), compresslevel=9, mtime=0)
    if mode == "deep":
        return gzip.compress((head + "<activePeers>" * 200000).encode(), mtime=0)
    return None


def identity(peer):
    return "%s - %s" % (peer["screenName"], peer["location"])


class Registration:
    """A pending ACCEPT: its connection waits until a CONNECT claims it."""

    def __init__(self, channel, command):
        self.channel = channel
        self.command = command
        self.identity = identity(command["aPeer"])
        self.lock = threading.Lock()
        self.claimed = False
        self.dead = False
        self.done = threading.Event()


class ConnectionServerDouble:
    def __init__(self, events, address="127.0.0.1", tcp_port=0, udp_port=0,
                 context=None, control_path=None):
        self.events = events
        self.context = context
        self.address = address
        self._stop = threading.Event()
        self._lock = threading.Condition()
        self._policy = dict(DEFAULT_POLICY)
        self._queues = {}      # identity -> deque of Registration
        self._states = {}      # identity -> (Peer, PeerState, time of the last ACCEPT)
        self._udp = {}         # token -> (ip, port) or None while awaited
        self._udp_counts = {}  # token -> datagrams seen (bounded)
        self._next_conn = 0
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.tcp = socket.socket(family, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((address, tcp_port))
        self.tcp.listen(64)
        self.udp = socket.socket(family, socket.SOCK_DGRAM)
        self.udp.bind((address, udp_port))
        self.tcp_port = self.tcp.getsockname()[1]
        self.udp_port = self.udp.getsockname()[1]
        self.control_path = control_path
        self.control = None
        if control_path:
            if os.path.exists(control_path):
                os.unlink(control_path)
            self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.control.bind(control_path)
            self.control.listen(8)
        self._threads = []  # started and perhaps still running
        self._live = set()  # accepted TCP sockets not yet closed

    # ----------------------------------------------------------------- life
    def start(self):
        for target in (self._accept_loop, self._udp_loop, self._control_loop):
            self._spawn(target)

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        return thread

    def join(self, timeout=10):
        """After stop, when the double runs inside a test's process: ends the connections still
        served and waits for every thread, so that none is inside OpenSSL while the interpreter
        ends. False if one is still running at the bound."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                live = list(self._live)
                threads = [t for t in self._threads if t.is_alive() and t is not threading.current_thread()]
            for sock in live:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            if not threads:
                return True
            for thread in threads:
                thread.join(max(0.0, deadline - time.monotonic()))
            if time.monotonic() >= deadline:
                return not any(t.is_alive() for t in threads)

    def stop(self):
        """Idempotent: the control socket and a signal may both ask."""
        with self._lock:
            if self._stop.is_set():
                return
            self._stop.set()
            self._lock.notify_all()
        for sock in (self.tcp, self.udp, self.control):
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
        if self.control_path:
            try:
                os.unlink(self.control_path)
            except FileNotFoundError:
                pass

    def wait_stopped(self, timeout=None):
        return self._stop.wait(timeout)

    @property
    def stopped(self):
        return self._stop.is_set()

    # ----------------------------------------------------------------- policies
    def set_policy(self, changes):
        for key, value in changes.items():
            if key not in _POLICY_CHECKS or not _POLICY_CHECKS[key](value):
                return "bad policy %s=%s" % (escape(key, 40), escape(json.dumps(value), 40))
        with self._lock:
            self._policy.update(changes)
        return None

    def policy(self):
        with self._lock:
            return dict(self._policy)

    def _take_next_registration(self):
        with self._lock:
            answer = self._policy["nextRegistration"]
            self._policy["nextRegistration"] = None
            return answer, dict(self._policy)

    # ----------------------------------------------------------------- TCP
    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, source = self.tcp.accept()
            except OSError:
                return
            with self._lock:
                self._next_conn += 1
                number = self._next_conn
                self._live = {s for s in self._live if s.fileno() != -1}
                self._live.add(sock)
            self._spawn(self._serve, sock, source, number)

    def _serve(self, sock, source, number):
        channel = cs_wire.Channel(sock, self.context)
        keep = False
        try:
            channel.handshake()
            keep = self._messages(channel, number)
        except cs_wire.Probe:
            pass  # a reachability test: connected and closed at once
        except cs_wire.Closed:
            self.events.emit("closed", conn=number)
        except (cs_wire.WireError, cs_xml.XmlError) as error:
            self.events.emit("conn-error", conn=number, source=escape(source[0], 60),
                             reason=escape(str(error)))
        except OSError as error:
            self.events.emit("conn-error", conn=number, reason=escape(str(error)))
        finally:
            if not keep:
                channel.close()

    def _messages(self, channel, number):
        """Serves the messages of one connection; True when another owner closes it."""
        while not self._stop.is_set():
            cls, record = cs_xml.parse(channel.read_frame())
            if cls == "XmlCommandListRequest":
                self._answer_list(channel, number, record)
            elif cls == "XmlCommandReport":
                self._note_report(number, record)
            elif cls == "XmlCommand" and record["commandType"] in (cs_xml.ACCEPT, cs_xml.CONNECT):
                if self._rendezvous(channel, number, record):
                    return True
            elif cls == "XmlCommand":
                raise cs_xml.XmlError("unexpected command type %d" % record["commandType"])
            else:
                raise cs_xml.XmlError("unexpected document %s" % cls)
        return False

    def _note_report(self, number, record):
        metrics = {}
        for prop in record["metrics"] or []:
            value = prop["num-value"] if prop["type"] == 1 else escape(prop["str-value"])
            metrics[escape(prop["name"], 60)] = value
        self.events.emit("report", conn=number, peer=escape(identity(record["peer"])),
                         password=fingerprint(record["password"]), metrics=metrics)

    def _answer_list(self, channel, number, record):
        with self._lock:
            policy = dict(self._policy)
            error = policy["listError"]
            now = time.monotonic()
            # The asker's buddies and its own account's computers (itself included).
            buddies = set(record["buddies"])
            own = record["peer"]["screenName"]
            listed = []
            for key in sorted(self._states):
                peer, state, seen = self._states[key]
                live = any(not r.dead for r in self._queues.get(key, ()))
                if (live or now - seen < LIST_MEMORY) and \
                        (not buddies or peer["screenName"] in buddies or peer["screenName"] == own):
                    listed.append({"peer": peer, "peerState": state})
        listed += [_scripted_peer(entry) for entry in policy["listPeers"]]
        for _ in range(policy["listPadding"]):
            listed.append(_scripted_peer({"screenName": secrets.token_hex(24),
                                          "location": secrets.token_hex(24),
                                          "databaseSignature": secrets.randbits(31)}))
        mode = policy["listMode"]
        message = _hostile_list_answer(mode, policy)
        if message is None:
            answer = cs_xml.new("XmlCommandListResponse")
            answer["errorCode"] = error
            if error == 0 and listed:
                answer["activePeers"] = listed
            message = cs_xml.to_bytes("XmlCommandListResponse", answer,
                                      compressed=policy["listCompress"])
        self.events.emit("list", conn=number, peer=escape(identity(record["peer"])),
                         password=fingerprint(record["password"]),
                         peers=[escape(identity(p["peer"])) for p in listed] if not error else [],
                         errorCode=error, mode=mode, size=len(message),
                         buddies=len(record["buddies"]), tlsResumed=channel.session_reused)
        if mode == "stall":
            return
        if mode == "close-mid-frame":
            channel.write_raw(len(message).to_bytes(2, "big") + message[:len(message) // 2])
            raise cs_wire.Closed()
        channel.write_frame(message, limit=0xFFFF)

    def _public_state(self, state):
        state = dict(state)
        state["connectionServerIP"] = _signed32(_ipv4_number(self.address))
        state["connectionServerTCPPort"] = self.tcp_port
        state["connectionServerUDPPort"] = self.udp_port
        return state

    # ----------------------------------------------------------------- rendezvous
    def _rendezvous(self, channel, number, command):
        kind = "accept" if command["commandType"] == cs_xml.ACCEPT else "connect"
        self.events.emit(
            "registration", conn=number, kind=kind, peer=escape(identity(command["me"])),
            aPeer=escape(identity(command["aPeer"])), password=fingerprint(command["password"]),
            connectionId=command["connectionId"], timeout=command["timeout"],
            buddies=[escape(b, 60) for b in command["buddies"]],
            tlsResumed=channel.session_reused)
        special, policy = self._take_next_registration()
        if special is not None:
            self._answer_specially(channel, number, command, special, policy)
            return False
        if kind == "accept":
            return self._wait_for_partner(channel, number, command)
        return self._pair(channel, number, command)

    def _answer_specially(self, channel, number, command, special, policy):
        if policy["requestUdp"]:
            # The special answer comes where the RDV would: after the UDP request.
            side = "server" if command["commandType"] == cs_xml.ACCEPT else "client"
            self._request_udp_of({side: channel}, policy)
        if special == "raw":
            data = bytes.fromhex(policy["rawAnswer"])
            channel.write_frame(data)
            self.events.emit("answered", conn=number, kind=special, bytes=len(data))
            return
        answer = cs_xml.new("XmlCommand")
        if special == "rdv":
            answer = self._own_rdv(command, policy)
        elif special == "error":
            answer["commandType"] = cs_xml.ERROR
        elif special == "wrong-type":
            answer["commandType"] = policy["wrongType"]
        else:
            answer = self._rdv(command, command, policy, None, None, secrets.token_bytes(8))
            answer["aPeer"] = {"screenName": policy["foreignName"], "location": "elsewhere"}
        channel.write_frame(cs_xml.to_bytes("XmlCommand", answer))
        self.events.emit("answered", conn=number, kind=special,
                         commandType=answer["commandType"])

    def _own_rdv(self, command, policy):
        """An RDV that pairs the registrant with itself (its own profile on both sides),
        with the policy's overrides: hostile answers made to measure."""
        profile = command["peerServerProfile"] or command["peerClientProfile"]
        rdv = self._rdv(command, command, policy, None, None,
                        secrets.token_bytes(policy["keySize"]))
        rdv["aPeer"] = command["aPeer"]
        rdv["me"] = command["me"]
        rdv["peerServerProfile"] = rdv["peerClientProfile"] = profile
        rdv["peerServerSockAddr"] = rdv["peerClientSockAddr"] = _announced(None, profile, policy)
        rdv.update(policy["rdvOverrides"])
        return rdv

    def _wait_for_partner(self, channel, number, command):
        registration = Registration(channel, command)
        with self._lock:
            self._queues.setdefault(registration.identity, deque()).append(registration)
            self._states[registration.identity] = (
                command["aPeer"], self._public_state(command["peerServerState"]),
                time.monotonic())
            self._lock.notify_all()
        while not self._stop.is_set():
            if registration.done.wait(0.2):
                return True
            with registration.lock:
                if registration.claimed:
                    continue
                if channel.poll_closed():
                    registration.dead = True
            if registration.dead:
                with self._lock:
                    queue = self._queues.get(registration.identity)
                    if queue and registration in queue:
                        queue.remove(registration)
                self.events.emit("unregistered", conn=number, peer=escape(registration.identity))
                return False
        return False

    def _claim(self, key, deadline, client):
        """The oldest live ACCEPT of that identity, claimed; None at the deadline."""
        with self._lock:
            while not self._stop.is_set():
                queue = self._queues.get(key, deque())
                while queue:
                    registration = queue.popleft()
                    with registration.lock:
                        if not registration.dead and not registration.channel.poll_closed():
                            registration.claimed = True
                            return registration
                        registration.dead = True
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._lock.wait(min(left, 0.2))
                if client.poll_closed():
                    return None
        return None

    def _pair(self, channel, number, command):
        policy = self.policy()
        key = identity(command["aPeer"])
        registration = self._claim(key, time.monotonic() + policy["connectWait"], channel)
        if registration is None:
            self.events.emit("connect-unpaired", conn=number, aPeer=escape(key))
            return False
        server = registration.channel
        try:
            mappings = {"server": None, "client": None}
            if policy["requestUdp"]:
                mappings = self._request_udp(server, channel, policy)
            session_key = secrets.token_bytes(policy["keySize"])
            rdv = self._rdv(registration.command, command, policy, mappings["server"],
                            mappings["client"], session_key)
            data = cs_xml.to_bytes("XmlCommand", rdv)
            server.write_frame(data)
            channel.write_frame(data)
        except (cs_wire.WireError, cs_xml.XmlError) as error:
            self.events.emit("pair-failed", conn=number, reason=escape(str(error)))
            server.close()
            channel.close()
            registration.done.set()
            return True
        self.events.emit(
            "pair", conn=number, server=escape(registration.identity),
            client=escape(identity(command["me"])), connectionId=rdv["connectionId"],
            transport=rdv["transportType"], traversal=rdv["traversalBehavior"],
            sessionKey=fingerprint(rdv["sessionKey"]), keyBytes=len(session_key),
            serverAddr=_show_addr(rdv["peerServerSockAddr"]),
            clientAddr=_show_addr(rdv["peerClientSockAddr"]),
            tls=channel.tls_version or "none")
        registration.done.set()
        if policy["transport"] == 2:
            self._spawn(self._relay, server, channel, number)
            return True
        server.close()  # transport 1: both connections are forgotten
        channel.close()
        return True

    def _request_udp(self, server, client, policy):
        return self._request_udp_of({"server": server, "client": client}, policy)

    def _request_udp_of(self, channels, policy):
        tokens = {side: secrets.token_hex(8) for side in channels}
        with self._lock:
            for token in tokens.values():
                self._udp[token] = None
        for side, channel in channels.items():
            request = cs_xml.new("XmlCommand")
            request["commandType"] = cs_xml.REQUEST_UDP
            request["udpToken"] = tokens[side]
            channel.write_frame(cs_xml.to_bytes("XmlCommand", request))
        deadline = time.monotonic() + policy["udpWait"]
        with self._lock:
            while not all(self._udp[t] for t in tokens.values()):
                left = deadline - time.monotonic()
                if left <= 0 or self._stop.is_set():
                    break
                self._lock.wait(left)
            found = {side: self._udp.pop(token) for side, token in tokens.items()}
        self.events.emit("udp-mappings", **{side: _show_pair(found[side]) for side in found})
        return found

    def _rdv(self, accept, connect, policy, server_mapping, client_mapping, session_key):
        rdv = cs_xml.new("XmlCommand")
        rdv["commandType"] = cs_xml.RDV
        rdv["aPeer"] = accept["me"]
        rdv["me"] = connect["me"]
        rdv["peerServerProfile"] = _forward_profile(accept["peerServerProfile"], policy)
        rdv["peerClientProfile"] = _forward_profile(connect["peerClientProfile"], policy)
        rdv["peerServerSockAddr"] = _announced(server_mapping, accept["peerServerProfile"], policy)
        rdv["peerClientSockAddr"] = _announced(client_mapping, connect["peerClientProfile"], policy)
        rdv["connectionId"] = connect["connectionId"]
        rdv["transportType"] = policy["transport"]
        rdv["traversalBehavior"] = policy["traversal"]
        rdv["sessionKey"] = session_key.hex().upper()
        return rdv

    # ----------------------------------------------------------------- relay
    def _relay(self, server, client, number):
        """Raw bytes both ways after the RDV; a close on one side closes the other."""
        counts = {"toServer": 0, "toClient": 0}
        ends = []
        lock = threading.Lock()
        sockets = {"server": server.sock, "client": client.sock}
        leftovers = {"server": server.detach(), "client": client.detach()}
        for sock in sockets.values():
            sock.settimeout(None)
        self.events.emit("relay-start", conn=number)

        def pump(source, target, counter):
            data = leftovers[source]
            last = 0.0
            try:
                while True:
                    if data:
                        sockets[target].sendall(data)
                        with lock:
                            counts[counter] += len(data)
                            now = time.monotonic()
                            if now - last > 0.2:
                                last = now
                                self.events.emit("relay-bytes", conn=number, **counts)
                    data = sockets[source].recv(65536)
                    if not data:
                        break
            except OSError:
                pass
            with lock:
                ends.append(source)
            for sock in sockets.values():
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threads = [self._spawn(pump, "server", "client", "toClient"),
                   self._spawn(pump, "client", "server", "toServer")]
        for thread in threads:
            thread.join()
        for sock in sockets.values():
            sock.close()
        self.events.emit("relay-bytes", conn=number, **counts)
        self.events.emit("relay-close", conn=number, closedBy=ends[0], **counts)

    # ----------------------------------------------------------------- UDP
    def _udp_loop(self):
        while not self._stop.is_set():
            try:
                data, source = self.udp.recvfrom(65536)
            except OSError:
                return
            if self._stop.is_set():
                return
            if source is None:
                continue
            try:
                cls, record = cs_xml.parse(data, roots=("UdpResponse",))
            except cs_xml.XmlError as error:
                self.events.emit("udp-error", source=_show_pair(source[:2]),
                                 reason=escape(str(error)))
                continue
            token = record["udpToken"]
            with self._lock:
                known = token in self._udp
                if known and self._udp[token] is None:
                    self._udp[token] = (source[0], source[1])
                    self._lock.notify_all()
                count = self._udp_counts.get(token, 0) + 1
                if len(self._udp_counts) < 4096 or token in self._udp_counts:
                    self._udp_counts[token] = count
            self.events.emit("udp", source=_show_pair(source[:2]), token=escape(token, 40),
                             server=record["server"], known=known, count=count)

    # ----------------------------------------------------------------- control
    def _control_loop(self):
        if self.control is None:
            return
        while not self._stop.is_set():
            try:
                sock, _ = self.control.accept()
            except OSError:
                return
            self._spawn(self._control_client, sock)

    def _control_client(self, sock):
        with sock, sock.makefile("rwb") as stream:
            for line in stream:
                try:
                    request = json.loads(line)
                    if not isinstance(request, dict):
                        raise ValueError("not an object")
                    answer = self._control_request(request)
                except ValueError as error:
                    answer = {"ok": False, "error": escape(str(error))}
                try:
                    stream.write((json.dumps(answer, sort_keys=True) + "\n").encode())
                    stream.flush()
                except OSError:
                    return
                if request.get("cmd") == "stop":
                    self.stop()
                    return

    def _control_request(self, request):
        command = request.get("cmd")
        if command == "policy":
            changes = {k: v for k, v in request.items() if k != "cmd"}
            error = self.set_policy(changes)
            return {"ok": error is None, "error": error} if error else \
                {"ok": True, "policy": self.policy()}
        if command == "wait":
            event = self.events.wait(request.get("event", ""), request.get("match"),
                                     request.get("atLeast"), int(request.get("after", 0)),
                                     float(request.get("timeout", 10)))
            return {"ok": event is not None, "event": event} if event else \
                {"ok": False, "error": "time-out"}
        if command == "events":
            return {"ok": True, "events": self.events.all()}
        if command == "ports":
            return {"ok": True, "tcp": self.tcp_port, "udp": self.udp_port}
        if command == "stop":
            return {"ok": True}
        return {"ok": False, "error": "unknown command %s" % escape(str(command), 40)}


def _is_hex(text):
    try:
        bytes.fromhex(text)
        return True
    except ValueError:
        return False


def _ipv4_number(address):
    try:
        return int(ipaddress.IPv4Address(address))
    except ipaddress.AddressValueError:
        return 0


def _signed32(value):
    return value - (1 << 32) if value >= (1 << 31) else value


def _announced(mapping, profile_text, policy):
    """The address announced for a peer: its datagrams' source, else its profile's UDP
    address; host order; the port shifted by the policy."""
    if mapping is not None:
        ip, port = _ipv4_number(mapping[0]), mapping[1]
    else:
        try:
            udp = cs_xml.parse_profile(profile_text)["peerLocalUdpAddr"]
            ip, port = udp["ip"], udp["port"]
        except cs_xml.XmlError:
            ip, port = 0, 0
    return {"ip": ip, "port": (port + policy["portShift"]) & 0xFFFF}


_DISCOVERY_ID = re.compile(r"(<peerLocalUdpDiscoveryId>)\s*-?\d+\s*(</peerLocalUdpDiscoveryId>)")


def _forward_profile(text, policy):
    if policy["discoveryId"] is None:
        return text
    return _DISCOVERY_ID.sub(r"\g<1>%d\g<2>" % policy["discoveryId"], text, count=1)


def _show_addr(addr):
    return "%s:%d" % (ipaddress.IPv4Address(addr["ip"] & 0xFFFFFFFF), addr["port"])


def _show_pair(pair):
    return "%s:%d" % (pair[0], pair[1]) if pair else "none"


def make_context(cert_dir, tls=None, tickets=0):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(cert_dir, "server.pem"),
                            os.path.join(cert_dir, "server.key"))
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if tls == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    elif tls == "1.3":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    # By default no TLS record follows the handshake unasked; tickets, when asked for, go
    # out right after it, long before any rendezvous answer.
    context.num_tickets = tickets
    return context
