#!/usr/bin/python3
"""An independent XMPP client (slixmpp) for the account tests.

  xmpp_account_check.py login PORT JID PASSWORD CAFILE     prints "login ok" or "login failed"
  xmpp_account_check.py presence PORT JID PASSWORD CAFILE TO
      sends its presence to TO, prints "presence sent" and stays until it is stopped
  xmpp_account_check.py groups PORT JID PASSWORD CAFILE TO USER:GROUP,GROUP
      the same with the media groups extension giving USER those groups

  xmpp_account_check.py chat PORT JID PASSWORD CAFILE TRIGGER
      prints "presence sent" once online, then for each chat message
      "MESSAGE <from> body=<body> subject=<subject> events=<requested events>", sends a
      "composing" chat state and the reply "re: <body>" with subject "Re"; a message "later"
      is also answered "again" once the file TRIGGER exists
  xmpp_account_check.py send PORT JID PASSWORD CAFILE TO BODY
      sends one chat message, prints "message sent" and stays until it is stopped
  xmpp_account_check.py vcard PORT JID PASSWORD CAFILE [WHO] [EMAIL,EMAIL FN]
      prints "vcard <email>|<fn>" of WHO's vCard (the first INTERNET USERID), or stores
      one with those addresses and name first and prints "vcard stored"
  xmpp_account_check.py raw PORT JID PASSWORD CAFILE FILE [FILE...]
      a hostile account: sends FILE's lines as raw stanzas, prints "raw sent 1", then waits
      for each further FILE to exist and does the same ("raw sent 2", ...); prints
      "IQERROR <id> <condition>" for every error answer it gets; stays until it is stopped

The server is 127.0.0.1:PORT, reached with STARTTLS and checked against CAFILE as "localhost".
"""
import asyncio
import logging
import os
import ssl
import sys
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import StanzaPath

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
        if self.mode == "raw":
            self.register_handler(Callback("iq errors", StanzaPath("iq@type=error"), self.on_iq_error))
            self.send_presence()
            for number, name in enumerate([self.to] + self.extra, 1):
                while not os.path.exists(name):
                    await asyncio.sleep(0.02)
                with open(name) as stanzas:
                    for line in stanzas:
                        if line.strip():
                            self.send_raw(line.strip())
                print("raw sent %d" % number, flush=True)
            return
        if self.mode == "chat":
            self.add_event_handler("message", self.on_message)
            self.send_presence()
            print("presence sent", flush=True)
            return
        if self.mode == "send":
            self.send_message(mto=self.to, mbody=self.entry, mtype="chat")
            print("message sent", flush=True)
            return
        if self.mode == "vcard":
            await self.vcard()
            self.disconnect()
            return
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

    async def on_message(self, msg):
        if msg["type"] not in ("chat", "normal"):
            return
        event = msg.xml.find("{jabber:x:event}x")
        events = ",".join(child.tag.split("}")[1] for child in event) if event is not None else ""
        if not msg["body"]:
            return
        print("MESSAGE %s body=%s subject=%s events=%s" % (msg["from"], msg["body"], msg["subject"], events),
              flush=True)
        state = self.make_message(mto=msg["from"], mtype="chat")
        state.append(ET.Element("{http://jabber.org/protocol/chatstates}composing"))
        state.send()
        self.send_message(mto=msg["from"], mbody="re: " + msg["body"], msubject="Re", mtype="chat")
        if msg["body"] == "later":
            while not os.path.exists(self.to):
                await asyncio.sleep(0.02)
            self.send_message(mto=msg["from"], mbody="again", mtype="chat")

    async def vcard(self):
        self.register_plugin("xep_0054")
        if len(self.extra) >= 2:
            card = self["xep_0054"].make_vcard()
            for address in self.extra[0].split(","):
                email = ET.SubElement(card.xml, "{vcard-temp}EMAIL")
                ET.SubElement(email, "{vcard-temp}INTERNET")
                ET.SubElement(email, "{vcard-temp}USERID").text = address
            ET.SubElement(card.xml, "{vcard-temp}FN").text = self.extra[1]
            await self["xep_0054"].publish_vcard(card)
            print("vcard stored", flush=True)
            return
        iq = await self["xep_0054"].get_vcard(self.to, cached=False)
        card = iq.xml.find("{vcard-temp}vCard")
        email, fn = "", ""
        if card is not None:
            for entry in card.findall("{vcard-temp}EMAIL"):
                if entry.find("{vcard-temp}INTERNET") is not None and entry.findtext("{vcard-temp}USERID"):
                    email = entry.findtext("{vcard-temp}USERID")
                    break
            fn = card.findtext("{vcard-temp}FN") or ""
        print("vcard %s|%s" % (email, fn), flush=True)

    def on_iq_error(self, iq):
        print("IQERROR %s %s" % (iq["id"], iq["error"]["condition"]), flush=True)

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
    client.extra = sys.argv[7:]
    client.connect(("127.0.0.1", int(port)), disable_starttls=False, force_starttls=True)
    loop = asyncio.get_event_loop()
    try:
        loop.run_until_complete(asyncio.wait_for(client.done, None if mode in ("presence", "groups", "chat", "send", "raw") else 15))
    except asyncio.TimeoutError:
        pass
    print(mode, client.result)


if __name__ == "__main__":
    main()
