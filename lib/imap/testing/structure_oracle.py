#!/usr/bin/env python3
"""Checks our BODYSTRUCTURE and ENVELOPE values against Python's email package.

Usage: structure_oracle.py DUMP

DUMP is written by the imap unit tests: per message three lines,
"FILE <path>", "BODYSTRUCTURE <hex>" and "ENVELOPE <hex>" (the values as
FETCH sends them). The script parses each message with email (compat32) and
compares the tree (multipart or leaf, child counts), media types and
subtypes, parameters, transfer encodings, body sizes and line counts of
leaves, encapsulated messages, and the envelope's date, subject, message id
and addresses. Prints every difference; exit status 1 when there is any.
"""
import email
import email.utils
import re
import sys
from email import policy


def tokenize(data):
    """The value as nested lists of bytes/None/int."""
    pos = 0

    def value():
        nonlocal pos
        while data[pos:pos + 1] == b" ":
            pos += 1
        c = data[pos:pos + 1]
        if c == b"(":
            pos += 1
            items = []
            while True:
                while data[pos:pos + 1] == b" ":
                    pos += 1
                if data[pos:pos + 1] == b")":
                    pos += 1
                    return items
                items.append(value())
        if c == b'"':
            pos += 1
            out = bytearray()
            while data[pos:pos + 1] != b'"':
                if data[pos:pos + 1] == b"\\":
                    pos += 1
                out += data[pos:pos + 1]
                pos += 1
            pos += 1
            return bytes(out)
        if c == b"{":
            end = data.index(b"}", pos)
            n = int(data[pos + 1:end])
            pos = end + 3
            out = data[pos:pos + n]
            pos += n
            return out
        m = re.compile(rb"[^ ()]+").match(data, pos)
        pos = m.end()
        word = m.group(0)
        return None if word == b"NIL" else int(word)

    return value()


def text(b):
    return None if b is None else b.decode("utf-8", "replace")


def unfold(v):
    return None if v is None else re.sub(r"[ \t\r\n]+", " ", str(v)).strip() or None


def raw_bytes(payload):
    """The payload's bytes: email keeps undecodable bytes as surrogates, and
    the text of a decoded attached message as characters."""
    if not isinstance(payload, str):
        return b""
    for codec in ("ascii", "latin-1", "utf-8"):
        try:
            return payload.encode(codec, "surrogateescape")
        except UnicodeEncodeError:
            continue
    return payload.encode("utf-8", "replace")


class Checker:
    def __init__(self, name):
        self.name = name
        self.problems = []

    def eq(self, where, ours, theirs):
        if ours != theirs:
            self.problems.append("%s: %s: ours %r, email %r" % (self.name, where, ours, theirs))

    def part(self, where, ours, msg):
        if msg.is_multipart() and msg.get_content_maintype() == "multipart":
            kids = []
            for k in ours:
                if not isinstance(k, list):
                    break
                kids.append(k)
            self.eq(where + " kind", "multipart", "multipart" if kids else "leaf")
            subtype = ours[len(kids)]
            self.eq(where + " subtype", text(subtype), msg.get_content_subtype().upper())
            payload = msg.get_payload()
            self.eq(where + " children", len(kids), len(payload))
            for i, (k, m) in enumerate(zip(kids, payload)):
                self.part("%s.%d" % (where, i + 1), k, m)
            return
        if not isinstance(ours[0], bytes):
            self.problems.append("%s: %s: ours multipart, email leaf" % (self.name, where))
            return
        mtype, subtype = text(ours[0]), text(ours[1])
        self.eq(where + " type", "%s/%s" % (mtype, subtype), msg.get_content_type().upper())
        params = {text(ours[2][i]).lower(): text(ours[2][i + 1]) for i in range(0, len(ours[2] or []), 2)}
        theirs = {}
        for k, v in (msg.get_params() or [])[1:]:
            theirs.setdefault(k.lower(), email.utils.collapse_rfc2231_value(msg.get_param(k)))
        if msg.get_content_maintype() == "text":
            theirs.setdefault("charset", "us-ascii")
        self.eq(where + " parameters", params, theirs)
        self.eq(where + " encoding", text(ours[5]), (msg.get("Content-Transfer-Encoding") or "7bit").strip().upper() or "7BIT")
        if mtype == "MESSAGE" and subtype == "RFC822" and isinstance(msg.get_payload(), list):
            inner = msg.get_payload()[0]
            self.envelope(where + " envelope", ours[7], inner)
            self.part(where + ".body", ours[8], inner)
            return
        # The payload as parsed (get_payload would decode 8-bit text by its charset).
        raw = raw_bytes(msg._payload)
        self.eq(where + " size", ours[6], len(raw))
        if mtype == "TEXT":
            self.eq(where + " lines", ours[7], raw.count(b"\n"))

    def envelope(self, where, ours, msg):
        self.eq(where + " date", text(ours[0]), unfold(msg.get("Date")))
        self.eq(where + " subject", text(ours[1]), unfold(msg.get("Subject")))
        self.eq(where + " message-id", text(ours[9]), unfold(msg.get("Message-ID")))
        for i, field in ((2, "From"), (5, "To"), (6, "Cc")):
            # Group start and end markers have no host; email lists members only.
            got = [text(a[2]) + "@" + text(a[3]) for a in (ours[i] or []) if a[3] is not None]
            want = [addr for _, addr in email.utils.getaddresses(msg.get_all(field, [])) if addr]
            self.eq("%s %s" % (where, field), got, want)


def main():
    lines = open(sys.argv[1], "rb").read().split(b"\n")
    problems = []
    checked = 0
    for i in range(0, len(lines) - 2, 3):
        path = lines[i][5:].decode()
        bs = tokenize(bytes.fromhex(lines[i + 1].split(b" ", 1)[1].decode()))
        env = tokenize(bytes.fromhex(lines[i + 2].split(b" ", 1)[1].decode()))
        msg = email.message_from_bytes(open(path, "rb").read(), policy=policy.compat32)
        c = Checker(path)
        c.part("1", bs, msg)
        c.envelope("envelope", env, msg)
        problems += c.problems
        checked += 1
    for p in problems:
        print(p)
    print("%d messages, %d differences" % (checked, len(problems)))
    sys.exit(1 if problems or checked == 0 else 0)


if __name__ == "__main__":
    main()
