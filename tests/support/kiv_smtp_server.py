#!/usr/bin/python3
"""A test SMTP server: aiosmtpd's Controller on 127.0.0.x with AUTH (LOGIN, PLAIN) over plain
TCP against a list of users. Each accepted message is stored raw in the store folder as
N.eml, its envelope beside it as N.envelope ("peer" and the client's address, "from" and
the sender, one "to" line per recipient).

usage: kiv_smtp_server.py HOST PORT STORE USER:PASSWORD...
Prints "ready" once it listens; runs until it is signalled.
"""
import os
import signal
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            base = os.path.join(self.folder, str(self.count))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".envelope", "w") as f:
            f.write("peer " + session.peer[0] + "\nfrom " + envelope.mail_from + "\n" +
                    "".join("to " + to + "\n" for to in envelope.rcpt_tos))
        os.rename(base + ".eml.part", base + ".eml")
        return "250 OK stored " + str(self.count)


def main():
    host, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    users = {}
    for entry in sys.argv[4:]:
        name, _, password = entry.partition(":")
        users[name.encode()] = password.encode()

    def authenticator(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and users.get(data.login) == data.password
        return AuthResult(success=ok, handled=False)

    controller = Controller(Store(folder), hostname=host, port=port, auth_require_tls=False,
                            auth_required=True, authenticator=authenticator)
    controller.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print("ready", flush=True)
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
