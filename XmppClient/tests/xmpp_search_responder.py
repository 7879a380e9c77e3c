#!/usr/bin/python3
"""A user directory for the search tests: a slixmpp component (XEP-0114) that answers
Jabber Search (XEP-0055) requests from a table.

  xmpp_search_responder.py PORT JID SECRET TABLE

TABLE is JSON: {"key": [[jid, email, fn], ...], ...}. The key is the request's "user"
value, or its "fn" value when "user" is empty. Prints "READY" once connected, and for each
request "SEARCH var=value var=value ..." with the submitted fields in order. Some keys
answer otherwise:
  legacy-KEY     the rows of KEY as legacy items (first = fn, email)
  nojid          two items, the second without a "jid" field
  many           5,000 items
  reordered      fields in another order, each "jid" and "fn" given twice (first counts)
  error          a not-acceptable error
  unsolicited    a result for an id never sent, then the rows of "bob"
  silent         no answer at all; prints "PENDING <id>" (the request stays open)
"""
import json
import logging
import sys
import traceback
from xml.sax.saxutils import quoteattr, escape

import slixmpp
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import StanzaPath

FORM_HEAD = ("<x xmlns='jabber:x:data' type='result'><field type='hidden' var='FORM_TYPE'>"
             "<value>jabber:iq:search</value></field><reported><field var='jid'/>"
             "<field var='email'/><field var='fn'/></reported>")


def field(var, value):
    return "<field var=%s><value>%s</value></field>" % (quoteattr(var), escape(value))


def form(items):
    return FORM_HEAD + "".join("<item>" + "".join(field(v, x) for v, x in item) + "</item>" for item in items) + "</x>"


def rows_form(rows):
    return form([[("jid", j), ("email", e), ("fn", f)] for j, e, f in rows])


def legacy(rows):
    return "".join("<item jid=%s><first>%s</first><last>L</last><nick>n</nick><email>%s</email></item>"
                   % (quoteattr(j), escape(f), escape(e)) for j, e, f in rows)


class Responder(slixmpp.ComponentXMPP):
    def __init__(self, jid, secret, port, table):
        super().__init__(jid, secret, "127.0.0.1", port)
        self.table = table
        self.register_plugin("xep_0030")
        self.register_plugin("xep_0004")
        # Its stanzas read the request's form; the answers are written here, hostile ones too.
        self.register_plugin("xep_0055", {"provide_search": False})
        self.register_handler(Callback("search", StanzaPath("iq@type=set/search"), self.on_search))
        self.add_event_handler("session_start", lambda _: print("READY", flush=True))

    def answer(self, iq, query, kind="result", extra=""):
        self.send_raw("<iq type=%s id=%s to=%s from=%s><query xmlns='jabber:iq:search'>%s</query>%s</iq>"
                      % (quoteattr(kind), quoteattr(iq["id"]), quoteattr(str(iq["from"])),
                         quoteattr(str(iq["to"])), query, extra))

    def on_search(self, iq):
        try:
            self.search(iq)
        except Exception:  # the test reads the cause in the output
            traceback.print_exc()
            sys.stdout.flush()
            raise

    def search(self, iq):
        submitted = iq["search"]["form"].xml
        fields = [(f.get("var"), f.findtext("{jabber:x:data}value") or "")
                  for f in submitted.findall("{jabber:x:data}field") if f.get("var") != "FORM_TYPE"]
        print("SEARCH " + " ".join("%s=%s" % f for f in fields), flush=True)
        values = dict(fields)
        key = values.get("user") or values.get("fn", "")
        if key == "silent":
            print("PENDING %s" % iq["id"], flush=True)
        elif key.startswith("legacy-"):
            self.answer(iq, legacy(self.table.get(key[7:], [])))
        elif key == "nojid":
            self.answer(iq, form([[("jid", "bob@localhost"), ("email", "bob@example.org"), ("fn", "Bob B")],
                                  [("email", "x@example.org"), ("fn", "No Jid")]]))
        elif key == "many":
            self.answer(iq, rows_form([("u%d@localhost" % i, "", "") for i in range(5000)]))
        elif key == "reordered":
            self.answer(iq, form([[("fn", "Carol C"), ("fn", "Other"), ("email", "carol@example.org"),
                                   ("jid", "carol@localhost"), ("jid", "mallory@localhost")]]))
        elif key == "error":
            self.answer(iq, "", "error", "<error type='modify'><not-acceptable "
                        "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error>")
        elif key == "unsolicited":
            never = slixmpp.Iq(self)
            never["id"], never["from"], never["to"] = "never-sent-1", iq["from"], iq["to"]
            self.answer(never, rows_form([("mallory@localhost", "m@example.org", "Mallory")]))
            self.answer(iq, rows_form(self.table.get("bob", [])))
        else:
            self.answer(iq, rows_form(self.table.get(key, [])))


def main():
    port, jid, secret, table = int(sys.argv[1]), sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
    logging.disable(logging.CRITICAL)
    responder = Responder(jid, secret, port, table)
    responder.connect()
    responder.loop.run_forever()


if __name__ == "__main__":
    main()
