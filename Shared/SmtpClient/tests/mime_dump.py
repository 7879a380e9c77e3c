#!/usr/bin/python3
"""Reads a stored message with Python's email parser and describes it, one item a line:
  tree <content types, children in parentheses>
  boundary <boundary>            (each multipart entity, in order)
  subject <hex of the decoded subject>
  defects <count over every entity>
  part <n> <content type> <hex of the file name or -> (the decoded body written to OUT/<n>)

usage: mime_dump.py MESSAGE OUT
"""
import email
import email.policy
import os
import sys


def tree(entity):
    if entity.is_multipart():
        return entity.get_content_type() + "(" + ",".join(tree(p) for p in entity.get_payload()) + ")"
    return entity.get_content_type()


def main():
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    out = sys.argv[2]
    print("tree", tree(message))
    defects = 0
    number = 0
    for entity in message.walk():
        defects += len(entity.defects)
        if entity.is_multipart():
            print("boundary", entity.get_boundary())
            continue
        number += 1
        name = entity.get_filename()
        with open(os.path.join(out, str(number)), "wb") as f:
            f.write(entity.get_payload(decode=True))
        print("part", number, entity.get_content_type(), name.encode().hex() if name else "-")
    print("subject", str(message["subject"]).encode().hex())
    print("defects", defects)


if __name__ == "__main__":
    main()
