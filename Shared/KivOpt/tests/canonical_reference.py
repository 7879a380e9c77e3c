#!/usr/bin/env python3
"""Canonical forms of names, read from the rules a second way: each rule as a regular
expression tried at every position, the longest match winning and the first rule on a
tie, as a scanner generator would build it. Reads one hex-encoded text per line from the
first file and writes, per line, "!" for a text that is not canonicalisable or "=" and its
canonical form to the second."""
import re
import sys


def fold_code_point(cp):
    if cp < 32:
        return "\0" if cp == 0 else " "
    if cp <= 64 or cp in (91, 93, 94, 95) or 97 <= cp <= 125:
        return chr(cp)
    if 65 <= cp <= 90:
        return chr(cp + 32)
    if cp == 92:
        return "/"
    if cp == 96:
        return "'"
    if cp < 192 or cp in (215, 247):
        return " "
    # 192 to 255 without the two signs above: the base letter of each.
    for letter, points in (("a", "ÀÁÂÃÄÅÆàáâãäåæ"), ("c", "Çç"), ("e", "ÈÉÊËèéêë"),
                           ("i", "ÌÍÎÏìíîï"), ("d", "Ðð"), ("n", "Ññ"), ("o", "ÒÓÔÕÖØòóôõöø"),
                           ("u", "ÙÚÛÜùúûü"), ("y", "Ýýÿ"), ("t", "Þþ"), ("s", "ß")):
        if chr(cp) in points:
            return letter
    raise ValueError(cp)


def fold(data):
    out = []
    i = 0
    while i < len(data) and data[i] != 0:
        b = data[i]
        if b < 0x80:
            out.append(fold_code_point(b))
            i += 1
        elif 0xC0 <= b <= 0xC3 and i + 1 < len(data) and 0x80 <= data[i + 1] <= 0xBF:
            out.append(fold_code_point((b & 3) * 64 + (data[i + 1] & 63)))
            i += 2
        else:
            return None
    return "".join(out).split("\0")[0]


ARTICLES = "(?:" + "|".join(sorted("a an das dem den der des die el l la las le les li lo los "
                                   "the un une".split(), key=len, reverse=True)) + ")"
DELIMITER = "[^a-z0-9]"
JOINER = r"""[!"#$%'()*+\-/<=>?\[\]^_{|}@]"""
WORD = "[a-z0-9]+(?:" + JOINER + "+[a-z0-9]+)*"
ACRONYM = r"(?:[a-z]\.)+[a-z]\.?"
# (rule, expression, only at the beginning); one expression per alternative, so that
# each is matched to its own longest length.
RULES = [(1, DELIMITER + "*" + ACRONYM, True),
         (2, DELIMITER + "*" + ARTICLES + DELIMITER, True),
         (3, "#[0-9]+", False),
         (4, "# [0-9]+", False),
         (5, "[0-9]+", False),
         (6, "&", False),
         (6, DELIMITER + "(?:and|und|et|e|y)" + DELIMITER, False),
         (7, "p!nk", False),
         (8, ACRONYM, False),
         (9, "(" + WORD + "), ?" + ARTICLES, False),
         (10, WORD, False),
         (11, ".", False)]
RULES = [(rule, re.compile(expression, re.S), first) for rule, expression, first in RULES]


def canonical(data):
    text = fold(data)
    if text is None:
        return None
    out = ""
    p = 0
    while p < len(text):
        best = None
        for rule, expression, first in RULES:
            match = None if first and p != 0 else expression.match(text, p)
            if match and (best is None or match.end() > best[1].end()):
                best = (rule, match)
        rule, match = best
        piece = match.group(0)
        if rule in (1, 8):
            out += re.sub("[^a-z]", "", piece) + " "
        elif rule in (3, 4, 5):
            out += "%010d " % min(int(re.search("[0-9]+", piece).group(0)), 2147483647)
        elif rule == 6:
            out += "& "
        elif rule == 7:
            out += "pink "
        elif rule == 9:
            out += match.group(1) + " "
        elif rule == 10:
            out += piece + " "
        p = match.end()
    return out[:-1]


with open(sys.argv[1]) as source, open(sys.argv[2], "w") as target:
    for line in source:
        form = canonical(bytes.fromhex(line.strip()))
        target.write("!\n" if form is None else "=" + form + "\n")
