#!/usr/bin/python3
"""A scripted XMPP server for the account tests: STARTTLS with the test CA's certificate,
SASL PLAIN, resource binding, an empty roster, then one scripted behaviour.

  xmpp_script_server.py PORT CERTDIR SCRIPT [--plain]

Listens on 127.0.0.1:PORT and prints "READY", then one "EVENT ..." line per thing that happened:
"EVENT auth", "EVENT login", "EVENT spaces N" (whitespace bytes since the login),
"EVENT end spaces N" (the client ended its stream), "EVENT sent N" (a burst is out).
--plain offers no STARTTLS (a client with TLS off). Scripts:
  idle            answer nothing more
  burst           300 KiB of presence stanzas at once
  malformed       bytes that are no XML
  huge            one 16 MiB stanza, then a chat message "done"
  deep            a message nested 100 deep, then a chat message "done"
  mismatched      an end tag that closes another element
  bad-utf8        a chat message whose body is no UTF-8
  vcard-spoof     answers the client's first vCard request from another account
                  (mallory@localhost/x, e-mail m@evil.example), then as the server
                  (alice@localhost, a@example.org), then sends a chat message "done"
  stream-error    a stream error (conflict) and the end of the stream
  close-mid       half a stanza, then the connection closed
  sasl-failure    the password refused
  roster-10k      a roster of 10,000 mutual buddies with groups
  roster-ungrouped  10,000 mutual buddies without groups; counts what the client sends:
                  "EVENT sets N presences M" (roster sets, presences with media groups)
  roster-groups   bob (Music) and carol (Music, Photo) mutual buddies, dave asked by us; counts
                  as roster-ungrouped and, like it, never pushes a roster set back
  presence-flood  bob (a mutual buddy) sends 10,000 presences naming alice: "EVENT sent N"
"""
import re
import socket
import ssl
import sys

STREAM = ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
          "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' version='1.0'>")
DONE = "<message from='bob@localhost/home' type='chat'><body>done</body></message>"
TLS_FEATURES = ("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
                "</starttls></stream:features>")
SASL_FEATURES = ("<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                 "<mechanism>PLAIN</mechanism></mechanisms></stream:features>")
BIND_FEATURES = ("<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
                 "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>")


def event(text):
    print("EVENT " + text, flush=True)


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def read_until(self, pattern):
        while True:
            match = re.search(pattern, self.buffer, re.S)
            if match:
                self.buffer = self.buffer[match.end():]
                return match
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buffer += data


GROUPS = "http://www.lumivast.com/groups"


def roster_items(script):
    if script in ("roster-10k", "roster-ungrouped"):
        group = "" if script == "roster-ungrouped" else "<group>Music</group>"
        return "".join("<item jid='buddy%05d@localhost' name='buddy%05d' subscription='both'>%s</item>" % (i, i, group)
                       for i in range(10000))
    if script == "roster-groups":
        return ("<item jid='bob@localhost' name='bob' subscription='both'><group>Music</group></item>"
                "<item jid='carol@localhost' name='carol' subscription='both'><group>Music</group>"
                "<group>Photo</group></item>"
                "<item jid='dave@localhost' name='dave' subscription='none' ask='subscribe'>"
                "<group>Music</group></item>")
    if script == "presence-flood":
        return "<item jid='bob@localhost' name='bob' subscription='both'><group>Music</group></item>"
    return ""


def answer_iqs(conn, until_roster, items=""):
    """Answers bind, session and roster requests; returns once the roster was asked for."""
    while True:
        match = conn.read_until(rb"<iq[^>]*id=['\"]([^'\"]+)['\"][^>]*>.*?(</iq>|/>)")
        stanza, ident = match.group(0), match.group(1).decode()
        if b"xmpp-bind" in stanza:
            conn.send("<iq type='result' id='%s'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                      "<jid>alice@localhost/home</jid></bind></iq>" % ident)
        elif b"jabber:iq:roster" in stanza:
            conn.send("<iq type='result' id='%s'><query xmlns='jabber:iq:roster'>%s</query></iq>" % (ident, items))
            if until_roster:
                return
        else:
            conn.send("<iq type='result' id='%s'/>" % ident)


CLIENT_STANZA = re.compile(rb"<iq[^>]*type=['\"]set['\"][^>]*>.*?</iq>|<presence[^>]*/>|<presence.*?</presence>|"
                           rb"</stream:stream>", re.S)
STANZA_ID = re.compile(rb"id=['\"]([^'\"]+)['\"]")


def count_roster_sets(conn):
    """Answers the client's roster sets and counts them and its presences with media groups
    until its stream ends."""
    sets = presences = 0
    told = None
    while True:
        # Thousands of sets come at once: the buffer is cut once per read and their
        # answers go out together, not a copy of the rest and a send per stanza.
        position = 0
        answers = []
        ended = False
        while True:
            match = CLIENT_STANZA.search(conn.buffer, position)
            if not match:
                break
            stanza = match.group(0)
            position = match.end()
            if stanza == b"</stream:stream>":
                ended = True
                break
            if stanza.startswith(b"<iq") and b"jabber:iq:roster" in stanza:
                ident = STANZA_ID.search(stanza).group(1).decode()
                answers.append("<iq type='result' id='%s'/>" % ident)
                sets += 1
            elif stanza.startswith(b"<presence") and GROUPS.encode() in stanza:
                presences += 1
        conn.buffer = conn.buffer[position:]
        if answers:
            conn.send("".join(answers))
        if ended:
            return
        if told != (sets, presences):
            told = (sets, presences)
            event("sets %d presences %d" % told)
        data = conn.sock.recv(65536)
        if not data:
            return
        conn.buffer += data


def serve(raw, certs, script, plain):
    conn = Conn(raw)
    conn.read_until(rb"<stream:stream[^>]*>")
    if not plain:
        conn.send(STREAM + TLS_FEATURES)
        conn.read_until(rb"<starttls[^>]*/>|<starttls[^>]*>.*?</starttls>")
        conn.send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs + "/server.pem", certs + "/server.key")
        conn.sock = context.wrap_socket(raw, server_side=True)
        conn.buffer = b""
        conn.read_until(rb"<stream:stream[^>]*>")
    conn.send(STREAM + SASL_FEATURES)
    conn.read_until(rb"<auth[^>]*>.*?</auth>")
    event("auth")
    if script == "sasl-failure":
        conn.send("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>")
        conn.read_until(rb"</stream:stream>")
        return
    conn.send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")
    conn.read_until(rb"<stream:stream[^>]*>")
    conn.send(STREAM + BIND_FEATURES)
    answer_iqs(conn, True, roster_items(script))
    event("login")
    if script == "burst":
        presence = "<presence from='bob%d@localhost/home'><status>%s</status></presence>"
        stanzas = [presence % (i, "x" * 60) for i in range(3000)]
        data = "".join(stanzas).encode()
        conn.send(data)
        event("sent %d" % len(stanzas))
    elif script == "malformed":
        conn.send("<presence from='a'>< <<>>&&& ]]> </stream:features>")
    elif script == "huge":
        conn.send("<message from='bob@localhost/home'><body>")
        chunk = b"y" * (1 << 20)
        for _ in range(16):
            conn.send(chunk)
        conn.send("</body></message>" + DONE)
    elif script == "deep":
        conn.send("<message from='bob@localhost/home'>" + "<x>" * 100 + "</x>" * 100 + "</message>" + DONE)
    elif script == "mismatched":
        conn.send("<message from='bob@localhost/home'><body></message>")
    elif script == "vcard-spoof":
        match = conn.read_until(rb"<iq[^>]*id=['\"]([^'\"]+)['\"][^>]*>\s*<vCard[^>]*/>\s*</iq>")
        ident = match.group(1).decode()
        card = ("<iq type='result' id='%s' from='%s' to='alice@localhost/home'><vCard xmlns='vcard-temp'><EMAIL>"
                "<INTERNET/><USERID>%s</USERID></EMAIL></vCard></iq>")
        conn.send(card % (ident, "mallory@localhost/x", "m@evil.example") +
                  card % (ident, "alice@localhost", "a@example.org") +
                  "<message from='bob@localhost/home' type='chat'><body>done</body></message>")
    elif script == "bad-utf8":
        conn.send(b"<message from='bob@localhost/home' type='chat'><body>\xff\xfe\xc3(</body></message>")
    elif script == "stream-error":
        conn.send("<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                  "</stream:stream>")
    elif script == "presence-flood":
        presence = ("<presence from='bob@localhost/home'><x xmlns='%s'><users><name>alice</name>"
                    "<groups>Music</groups><groups>Photo</groups></users></x></presence>" % GROUPS)
        conn.send((presence * 10000).encode())
        event("sent 10000")
    elif script in ("roster-ungrouped", "roster-groups"):
        count_roster_sets(conn)
        return
    elif script == "close-mid":
        conn.send("<presence from='bob@localhost/home'><sta")
        return
    spaces = 0
    while True:
        try:
            data = conn.sock.recv(65536)
        except OSError:
            return
        if not data:
            return
        conn.buffer += data
        if b"</stream:stream>" in conn.buffer:
            event("end spaces %d" % spaces)
            return
        if not data.strip():
            spaces += len(data)
            event("spaces %d" % spaces)


def main():
    port, certs, script = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    plain = "--plain" in sys.argv[4:]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    print("READY", flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            serve(raw, certs, script, plain)
        except (EOFError, OSError, ssl.SSLError) as error:
            event("closed %s" % type(error).__name__)
        finally:
            raw.close()


if __name__ == "__main__":
    main()
