#!/usr/bin/python3
"""An independent XMPP client (slixmpp) for the account tests.

  xmpp_account_check.py login PORT JID PASSWORD CAFILE     prints "login ok" or "login failed"
  xmpp_account_check.py presence PORT JID PASSWORD CAFILE TO
      sends its presence to TO, prints "presence sent" and stays until it is stopped

The server is 127.0.0.1:PORT, reached with STARTTLS and checked against CAFILE as "localhost".
"""
import asyncio
import logging
import ssl
import sys

import slixmpp


class Check(slixmpp.ClientXMPP):
    def __init__(self, mode, jid, password, cafile):
        super().__init__(jid, password)
        self.mode = mode
        self.result = "failed"
        self.ssl_context = ssl.create_default_context(cafile=cafile)
        self.ssl_context.check_hostname = True
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("failed_auth", self.on_failed)
        self.add_event_handler("disconnected", self.on_disconnected)
        self.done = asyncio.get_event_loop().create_future()

    async def on_start(self, _):
        if self.mode == "presence":
            self.send_presence(pto=self.to)
            print("presence sent", flush=True)
            return
        if self.mode == "login":
            self.result = "ok"
        self.disconnect()

    def on_failed(self, _):
        self.disconnect()

    def on_disconnected(self, _):
        if not self.done.done():
            self.done.set_result(True)


def main():
    mode, port, jid, password, cafile = sys.argv[1:6]
    logging.disable(logging.CRITICAL)
    client = Check(mode, jid, password, cafile)
    client.to = sys.argv[6] if len(sys.argv) > 6 else None
    client.connect(("127.0.0.1", int(port)), disable_starttls=False, force_starttls=True)
    loop = asyncio.get_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(client.done, None if mode == "presence" else 15))
    except asyncio.TimeoutError:
        pass
    print(mode, client.result)


if __name__ == "__main__":
    main()
