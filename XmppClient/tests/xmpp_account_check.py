#!/usr/bin/python3
"""An independent XMPP client (slixmpp) for the account tests.

  xmpp_account_check.py login PORT JID PASSWORD CAFILE     prints "login ok" or "login failed"
  xmpp_account_check.py presence PORT JID PASSWORD CAFILE TO
      sends its presence to TO, prints "presence sent" and stays until it is stopped
  xmpp_account_check.py groups PORT JID PASSWORD CAFILE TO USER:GROUP,GROUP
      the same with the media groups extension giving USER those groups

The server is 127.0.0.1:PORT, reached with STARTTLS and checked against CAFILE as "localhost".
"""
import asyncio
import logging
import ssl
import sys
import xml.etree.ElementTree as ET

import slixmpp

GROUPS_NAMESPACE = "http://www.lumivast.com/groups"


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
        if self.mode == "groups":
            user, _, groups = self.entry.partition(":")
            x = ET.Element("{%s}x" % GROUPS_NAMESPACE)
            users = ET.SubElement(x, "{%s}users" % GROUPS_NAMESPACE)
            ET.SubElement(users, "{%s}name" % GROUPS_NAMESPACE).text = user
            for group in filter(None, groups.split(",")):
                ET.SubElement(users, "{%s}groups" % GROUPS_NAMESPACE).text = group
            presence = self.make_presence(pto=self.to)
            presence.append(x)
            presence.send()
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
    client.entry = sys.argv[7] if len(sys.argv) > 7 else ""
    client.connect(("127.0.0.1", int(port)), disable_starttls=False, force_starttls=True)
    loop = asyncio.get_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(client.done, None if mode in ("presence", "groups") else 15))
    except asyncio.TimeoutError:
        pass
    print(mode, client.result)


if __name__ == "__main__":
    main()
