"""Framed messages over a plain socket or over TLS driven through memory BIOs.

TLS runs on ssl.SSLObject with two MemoryBIOs, and only whole TLS records reach the
incoming BIO: once the rendezvous answer is out, the socket carries raw bytes and the
bytes after the last record are still ours to forward.
"""

import select
import socket
import ssl
import time

MAX_FRAME = 4096
_RECORD_HEADER = 5


class WireError(Exception):
    """The connection is unusable (refused frame, TLS failure, closed mid-message)."""


class Probe(Exception):
    """The connection closed before sending a single byte (a reachability test)."""


class Closed(Exception):
    """The peer closed the connection between messages."""


class Channel:
    def __init__(self, sock, context=None, server_hostname=None, session=None):
        self.sock = sock
        self._raw = bytearray()    # received, not yet given to TLS
        self._plain = bytearray()  # application bytes, not yet framed
        self._tls = None
        self._eof = False
        self.received_any = False
        if context is not None:
            self._in = ssl.MemoryBIO()
            self._out = ssl.MemoryBIO()
            self._tls = context.wrap_bio(self._in, self._out,
                                         server_side=server_hostname is None,
                                         server_hostname=server_hostname,
                                         session=session)

    @property
    def tls_version(self):
        return self._tls.version() if self._tls else None

    @property
    def session(self):
        """The client's TLS session, to offer to a later connection."""
        return self._tls.session if self._tls else None

    @property
    def session_reused(self):
        """Whether the handshake resumed an earlier session (False without TLS)."""
        return bool(self._tls and self._tls.session_reused)

    def _recv_raw(self, deadline):
        """Appends what the socket holds; False at end of stream."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise WireError("time-out")
            ready, _, _ = select.select([self.sock], [], [], min(left, 0.5))
            if ready:
                break
        try:
            data = self.sock.recv(65536)
        except OSError as error:
            if not self.received_any:  # a probe may end with a reset
                self._eof = True
                return False
            raise WireError("receive failed: %s" % error) from None
        if not data:
            self._eof = True
            return False
        self.received_any = True
        self._raw += data
        return True

    def _feed_records(self):
        """Moves one complete TLS record of _raw into the incoming BIO: the bytes behind
        the record that completes the last message may already be raw."""
        if len(self._raw) < _RECORD_HEADER:
            return False
        size = _RECORD_HEADER + int.from_bytes(self._raw[3:5], "big")
        if len(self._raw) < size:
            return False
        self._in.write(bytes(self._raw[:size]))
        del self._raw[:size]
        return True

    def _flush(self):
        data = self._out.read()
        if data:
            try:
                self.sock.sendall(data)
            except OSError as error:
                raise WireError("send failed: %s" % error) from None

    def _more_tls_input(self, deadline):
        if self._feed_records():
            return
        if self._eof or not self._recv_raw(deadline):
            if not self.received_any:
                raise Probe()
            raise Closed()
        if self._raw[:1] not in (b"\x14", b"\x15", b"\x16", b"\x17"):
            raise WireError("not a TLS record (first byte 0x%02x)" % self._raw[0])
        self._feed_records()

    def handshake(self, timeout=30.0):
        if self._tls is None:
            return
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._tls.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                try:
                    self._more_tls_input(deadline)
                except Closed:
                    raise WireError("closed during the TLS handshake") from None
            except ssl.SSLError as error:
                try:
                    self._flush()  # the alert tells the client why
                except WireError:
                    pass
                raise WireError("TLS handshake failed: %s" % error.reason) from None

    def _more_plain(self, deadline):
        if self._tls is None:
            if self._eof or not self._recv_raw(deadline):
                if not self.received_any:
                    raise Probe()
                raise Closed()
            self._plain += self._raw
            self._raw.clear()
            return
        while True:
            try:
                data = self._tls.read(65536)
            except ssl.SSLWantReadError:
                self._more_tls_input(deadline)
                continue
            except ssl.SSLZeroReturnError:
                raise Closed() from None
            except ssl.SSLError as error:
                raise WireError("TLS read failed: %s" % error.reason) from None
            if not data:
                raise Closed()
            self._plain += data
            return

    def read_frame(self, timeout=3600.0, limit=MAX_FRAME):
        """The next message; Closed when the peer ended between messages."""
        deadline = time.monotonic() + timeout
        while len(self._plain) < 2:
            self._need(deadline, bool(self._plain))
        size = int.from_bytes(self._plain[:2], "big")
        if size > limit:
            raise WireError("frame of %d bytes refused (at most %d)" % (size, limit))
        while len(self._plain) < 2 + size:
            self._need(deadline, True)
        message = bytes(self._plain[2:2 + size])
        del self._plain[:2 + size]
        return message

    def _need(self, deadline, inside):
        try:
            self._more_plain(deadline)
        except Closed:
            if inside:
                raise WireError("closed in the middle of a message") from None
            raise

    def write_frame(self, message, limit=MAX_FRAME):
        """limit: the frame's own bound (65535) for answers allowed beyond the usual one."""
        if len(message) > limit:
            raise WireError("outgoing frame of %d bytes" % len(message))
        self.write_raw(len(message).to_bytes(2, "big") + message)

    def write_raw(self, data):
        """Bytes as they are: a frame, or a part of one a test wants cut."""
        if self._tls is None:
            try:
                self.sock.sendall(data)
            except OSError as error:
                raise WireError("send failed: %s" % error) from None
            return
        try:
            self._tls.write(data)
        except ssl.SSLError as error:
            raise WireError("TLS write failed: %s" % error.reason) from None
        self._flush()

    def poll_closed(self):
        """Reads what arrived without waiting; True when the peer has closed."""
        if self._eof:
            return True
        ready, _, _ = select.select([self.sock], [], [], 0)
        if not ready:
            return False
        try:
            return not self._recv_raw(time.monotonic() + 1)
        except WireError:
            return True

    def recv_raw(self, timeout=5.0):
        """Raw bytes after detach (tests): what is held, else one receive; b"" at the end."""
        if not self._raw and not self._eof:
            self._recv_raw(time.monotonic() + timeout)
        data = bytes(self._raw)
        self._raw.clear()
        return data

    def detach(self):
        """Ends TLS without a record of its own; the raw bytes received after the last
        whole record, which the relay forwards."""
        leftover = bytes(self._raw) if self._tls is not None else bytes(self._plain)
        self._raw.clear()
        self._plain.clear()
        self._tls = None
        return leftover

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
