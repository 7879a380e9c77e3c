#!/usr/bin/python3
"""A test SMTP server: aiosmtpd's Controller on 127.0.0.x with AUTH (LOGIN, PLAIN) over plain
TCP against a list of users. Each accepted message is stored raw in the store folder as
N.eml, its envelope beside it as N.envelope ("peer" and the client's address, "from" and
the sender, one "to" line per recipient).

usage: kiv_smtp_server.py [--starttls CERT KEY PLAINPORT] HOST PORT STORE USER:PASSWORD...
With --starttls, PORT requires STARTTLS (with that certificate) before AUTH, and PLAINPORT
serves the same without TLS; every AUTH tried is logged to STORE/auth.log ("auth <login>").
Prints "ready" once it listens; runs until it is signalled.
"""
import os
import signal
import ssl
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
    args = sys.argv[1:]
    starttls = None
    if args[0] == "--starttls":
        starttls, args = args[1:4], args[4:]
    host, port, folder = args[0], int(args[1]), args[2]
    users = {}
    for entry in args[3:]:
        name, _, password = entry.partition(":")
        users[name.encode()] = password.encode()

    def authenticator(server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and users.get(data.login) == data.password
        if starttls:
            with open(os.path.join(folder, "auth.log"), "a") as log:
                log.write("auth %s\n" % (data.login.decode(errors="replace") if isinstance(data, LoginPassword) else "?"))
        return AuthResult(success=ok, handled=False)

    controllers = []
    if starttls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(starttls[0], starttls[1])
        controllers.append(Controller(Store(folder), hostname=host, port=port, tls_context=context,
                                      require_starttls=True, auth_require_tls=True, auth_required=True,
                                      authenticator=authenticator))
        controllers.append(Controller(Store(folder), hostname=host, port=int(starttls[2]), auth_require_tls=False,
                                      auth_required=True, authenticator=authenticator))
    else:
        controllers.append(Controller(Store(folder), hostname=host, port=port, auth_require_tls=False,
                                      auth_required=True, authenticator=authenticator))
    for controller in controllers:
        controller.start()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print("ready", flush=True)
    stop.wait()
    for controller in controllers:
        controller.stop()


if __name__ == "__main__":
    main()
