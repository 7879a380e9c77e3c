"""Events of the double: numbered, printed one a line, waited for through the control socket."""

import hashlib
import json
import sys
import threading
import time

MAX_TEXT = 200


def escape(text, limit=MAX_TEXT):
    """Outside text as a bounded, printable, one-line form."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8", "replace")
    text = str(text)
    cut = len(text) > limit
    text = text[:limit].encode("unicode_escape").decode("ascii").replace('"', '\\"')
    return text + ("..." if cut else "")


def fingerprint(secret):
    """A secret as its length and the start of its SHA-256."""
    data = secret.encode("utf-8") if isinstance(secret, str) else bytes(secret)
    return "len=%d sha256=%s" % (len(data), hashlib.sha256(data).hexdigest()[:12])


class Events:
    def __init__(self, as_json=False, out=None):
        self._json = as_json
        self._out = out or sys.stdout
        self._cond = threading.Condition()
        self._list = []

    def emit(self, name, **fields):
        with self._cond:
            event = {"event": name, "seq": len(self._list) + 1}
            event.update(fields)
            self._list.append(event)
            if self._json:
                line = json.dumps(event, sort_keys=True)
            else:
                parts = ["%s=%s" % (k, _show(v)) for k, v in fields.items()]
                line = " ".join(["EVENT", name] + parts)
            try:
                self._out.write(line + "\n")
                self._out.flush()
            except (OSError, ValueError):
                pass  # a closed output must not stop the double
            self._cond.notify_all()
        return event

    def all(self):
        with self._cond:
            return list(self._list)

    def wait(self, name, match=None, at_least=None, after=0, timeout=10.0):
        """The first event of that name after seq `after` whose fields equal `match` and
        reach `at_least`; None at the time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event in self._list[after:]:
                    if _matches(event, name, match or {}, at_least or {}):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(left)


def _matches(event, name, match, at_least):
    if event["event"] != name:
        return False
    if any(event.get(k) != v for k, v in match.items()):
        return False
    return all(isinstance(event.get(k), int) and event[k] >= v for k, v in at_least.items())


def _show(value):
    if isinstance(value, str):
        return '"%s"' % value if (" " in value or not value) else value
    return json.dumps(value)
