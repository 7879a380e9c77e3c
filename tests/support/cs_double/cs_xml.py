"""The connection-server documents: one table of classes, one writer, one reader.

The peer writes every member of a record in table order, lists as repeated elements
(none when empty), enumerations as their texts and a root carrying an undeclared
xsi:type, so the reader runs expat without namespace processing.
"""

import gzip
import io
import xml.parsers.expat
import zlib

MAX_INFLATED = 1 << 20  # a frame of 4096 bytes never needs more

COMMAND_TYPES = {
    0: "XML-COMMAND-UNKNOWN", 1: "XML-COMMAND-RDV", 2: "XML-COMMAND-PING",
    3: "XML-COMMAND-ACK", 4: "XML-COMMAND-ACCEPT", 5: "XML-COMMAND-CONNECT",
    6: "XML-COMMAND-REQUEST-UDP", 7: "XML-COMMAND-REPORT", 8: "XML-COMMAND-ERROR",
}
ERROR_CODES = {0: "XML-ERROR-OK", 1: "XML-AUTHENTICATION-ERROR", 2: "XML-INVALID-PEER-VERSION"}
PROPERTY_TYPES = {0: "STRING", 1: "NUMBER"}

RDV, ACK, ACCEPT, CONNECT, REQUEST_UDP, ERROR = 1, 3, 4, 5, 6, 8

# Member kinds: "str", "int", "bool", ("enum", table), ("rec", class), ("list", kind),
# ("optlist", kind): a list whose absence differs from an empty one.
SCHEMA = {
    "Peer": [("screenName", "str"), ("location", "str")],
    "XmlSockAddr": [("ip", "int"), ("port", "int")],
    "PeerState": [(n, "int") for n in (
        "databaseSignature", "databaseRevision", "peerLoad", "connectionServerIP",
        "connectionServerTCPPort", "connectionServerUDPPort", "mediaTypes", "musicFiles",
        "musicCollectionFiles", "photoFiles", "photoCollectionFiles", "videoFiles",
        "videoCollectionFiles")],
    "PeerWithState": [("peer", ("rec", "Peer")), ("peerState", ("rec", "PeerState"))],
    "Property": [("name", "str"), ("str-value", "str"), ("num-value", "int"),
                 ("type", ("enum", PROPERTY_TYPES))],
    "BuddyListMediaTypes": [("name", "str"), ("mediaTypes", "int")],
    "PeerProfile": [
        ("peerLocalSockAddr", ("rec", "XmlSockAddr")), ("peerLocalUdpAddr", ("rec", "XmlSockAddr")),
        ("peerLocalUdpDiscoveryAddr", ("rec", "XmlSockAddr")), ("peerLocalUdpDiscoveryId", "int"),
        ("peerLocalMacAddr", "str"), ("peerLocalNatCategory", "int"), ("peerBuildNumber", "int"),
        ("zepUdpVersion", "int"), ("zepTcpVersion", "int"),
        ("buddyListMediaTypes", ("list", ("rec", "BuddyListMediaTypes")))],
    "XmlCommand": [
        ("commandType", ("enum", COMMAND_TYPES)), ("aPeer", ("rec", "Peer")), ("me", ("rec", "Peer")),
        ("password", "str"), ("buddies", ("list", "str")),
        ("peerServerSockAddr", ("rec", "XmlSockAddr")), ("peerServerProfile", "str"),
        ("peerClientSockAddr", ("rec", "XmlSockAddr")), ("peerClientProfile", "str"),
        ("natCategory", "int"), ("connectionId", "int"), ("timeout", "int"), ("udpToken", "str"),
        ("transportType", "int"), ("traversalBehavior", "int"),
        ("peerServerState", ("rec", "PeerState")), ("sessionKey", "str")],
    "UdpResponse": [("udpToken", "str"), ("server", "bool"), ("profile", "str")],
    "XmlCommandListRequest": [("peer", ("rec", "Peer")), ("password", "str"),
                              ("buddies", ("list", "str")), ("peerBuildNumber", "int")],
    "XmlCommandListResponse": [("activePeers", ("optlist", ("rec", "PeerWithState"))),
                               ("errorCode", ("enum", ERROR_CODES))],
    "XmlCommandReport": [("peer", ("rec", "Peer")), ("password", "str"),
                         ("metrics", ("optlist", ("rec", "Property")))],
}
# Documents that travel on their own and name themselves in "xml-message-name".
MESSAGES = ("XmlCommand", "UdpResponse", "XmlCommandListRequest", "XmlCommandListResponse",
            "XmlCommandReport")
DEFAULTS = {("PeerState", "mediaTypes"): 1, ("PeerProfile", "zepUdpVersion"): 1,
            ("PeerProfile", "zepTcpVersion"): 1}


class XmlError(Exception):
    """A document the double refuses; the text says why."""


def new(cls):
    """A record of the class with every member at its constructor value."""
    record = {}
    for name, kind in SCHEMA[cls]:
        record[name] = _default(cls, name, kind)
    return record


def _default(cls, name, kind):
    if (cls, name) in DEFAULTS:
        return DEFAULTS[(cls, name)]
    if kind == "str":
        return ""
    if kind in ("int",) or (isinstance(kind, tuple) and kind[0] == "enum"):
        return 0
    if kind == "bool":
        return False
    if kind[0] == "rec":
        return new(kind[1])
    if kind[0] == "list":
        return []
    return None  # optlist


_ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", "\n": "&#xA;",
            "\r": "&#xD;", "\t": "&#x9;"}


def _escape(text):
    return "".join(_ESCAPES.get(c, c) for c in text)


def _write_value(out, name, kind, value):
    if isinstance(kind, tuple) and kind[0] in ("list", "optlist"):
        for item in value or []:
            _write_value(out, name, kind[1], item)
        return
    out.append("<%s>" % name)
    if kind == "str":
        out.append(_escape(value))
    elif kind == "int":
        out.append(str(int(value)))
    elif kind == "bool":
        out.append("true" if value else "false")
    elif kind[0] == "enum":
        out.append(kind[1].get(value, kind[1][0]))
    else:
        _write_members(out, kind[1], value)
    out.append("</%s>" % name)


def _write_members(out, cls, record):
    for name, kind in SCHEMA[cls]:
        _write_value(out, name, kind, record.get(name, _default(cls, name, kind)))


def to_text(cls, record):
    """The document as the peer's own writer lays it out."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n']
    if cls in MESSAGES:
        out.append('<%s xsi:type="%s"><xml-message-name>%s</xml-message-name>' % (cls, cls, cls))
    else:
        out.append("<%s>" % cls)
    _write_members(out, cls, record)
    out.append("</%s>" % cls)
    return "".join(out)


def to_bytes(cls, record, compressed=True):
    """Message bytes: one gzip member, or the text with a closing NUL."""
    data = to_text(cls, record).encode("utf-8")
    if compressed:
        return gzip.compress(data, mtime=0)
    return data + b"\0"


def decode_bytes(data):
    """The document text of message bytes: gzip when the first byte is 0x1F, else text
    with an optional closing NUL. Inflation is bounded."""
    if data[:1] == b"\x1f":
        try:
            with gzip.GzipFile(fileobj=io.BytesIO(data)) as member:
                text = member.read(MAX_INFLATED + 1)
        except (OSError, EOFError, zlib.error) as error:
            raise XmlError("bad gzip: %s" % error) from None
        if len(text) > MAX_INFLATED:
            raise XmlError("gzip inflates past %d bytes" % MAX_INFLATED)
        data = text
    if data.endswith(b"\0"):
        data = data[:-1]
    return data


def _tree(data):
    """(tag, text, children) of the document element, through expat without namespaces."""
    parser = xml.parsers.expat.ParserCreate()
    root = []
    stack = []

    def start(tag, _attrs):
        node = (tag, [], [])
        if stack:
            stack[-1][2].append(node)
        else:
            root.append(node)
        stack.append(node)

    def end(_tag):
        stack.pop()

    def chars(text):
        stack[-1][1].append(text)

    parser.StartElementHandler, parser.EndElementHandler = start, end
    parser.CharacterDataHandler = chars
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as error:
        raise XmlError("unparsable XML: %s" % error) from None
    return root[0]


def _bare(tag):
    return tag.split(":", 1)[-1]


def _read_scalar(cls, name, kind, node):
    text = "".join(node[1])
    if kind == "str":
        return text
    text = text.strip()
    if kind == "int":
        try:
            return int(text)
        except ValueError:
            raise XmlError("%s/%s is not a number: %r" % (cls, name, text[:40])) from None
    if kind == "bool":
        if text not in ("true", "false", "1", "0"):
            raise XmlError("%s/%s is not a boolean: %r" % (cls, name, text[:40]))
        return text in ("true", "1")
    for code, code_text in kind[1].items():
        if code_text == text:
            return code
    raise XmlError("%s/%s has an unknown value: %r" % (cls, name, text[:40]))


def _read_members(cls, node):
    record = new(cls)
    kinds = dict(SCHEMA[cls])
    for child in node[2]:
        name = _bare(child[0])
        kind = kinds.get(name)
        if kind is None:
            continue  # xml-message-name and members of later versions
        listed = isinstance(kind, tuple) and kind[0] in ("list", "optlist")
        item_kind = kind[1] if listed else kind
        if isinstance(item_kind, tuple) and item_kind[0] == "rec":
            value = _read_members(item_kind[1], child)
        else:
            value = _read_scalar(cls, name, item_kind, child)
        if listed:
            if record[name] is None:
                record[name] = []
            record[name].append(value)
        else:
            record[name] = value
    return record


def parse(data, roots=MESSAGES):
    """(class, record) of message bytes or text; XmlError when refused."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    data = decode_bytes(data)
    tag, _text, _children = node = _tree(data)
    cls = _bare(tag)
    if cls not in roots:
        raise XmlError("unknown root %r" % cls[:40])
    return cls, _read_members(cls, node)


def parse_profile(text):
    """The PeerProfile record of a profile text; XmlError when refused."""
    return parse(text, roots=("PeerProfile",))[1]


def flatten(record, prefix="", out=None):
    """Leaves of a record as {"path/to/member": value}; lists of texts stay lists."""
    out = {} if out is None else out
    for name, value in record.items():
        path = prefix + name
        if isinstance(value, dict):
            flatten(value, path + "/", out)
        elif isinstance(value, list) and value and isinstance(value[0], dict):
            for index, item in enumerate(value):
                flatten(item, "%s/%d/" % (path, index), out)
        else:
            out[path] = value
    return out
