#!/usr/bin/env python3
"""Writes the expected encodings of each file given: <file>.plain (no line breaks) and
<file>.mail (a CRLF after every full 76-character line, none after a last line that ends
in padding or is shorter; so the text ends in CRLF exactly when the length is a non-zero
multiple of 57 bytes)."""
import base64
import sys

for name in sys.argv[1:]:
    data = open(name, "rb").read()
    with open(name + ".plain", "wb") as out:
        out.write(base64.b64encode(data))
    mail = base64.encodebytes(data).replace(b"\n", b"\r\n")
    if len(data) % 57 != 0:
        mail = mail[:-2]
    with open(name + ".mail", "wb") as out:
        out.write(mail)
