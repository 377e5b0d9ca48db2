#!/usr/bin/env python3
"""Compares our MIME parser's reading of messages with Python's email package.

Usage: email_oracle.py DUMP

DUMP is written by the mime unit tests: for each message a line
"MSG <path>", then per part (depth first, attached messages opened, the order
of Message.walk()) a line of tab-separated fields:
  PART  content-type  is-multipart(0/1)  children  charset|-  params  headers  body
where params is "name=value" pairs and headers the field names, each item
hex-encoded and joined by ",", and body the hex of the decoded text (text
parts, UTF-8) or decoded bytes (other leaves; "-" for containers). Then lines
"SUBJECT <hex>" and "ADDR <field> <hex of addresses joined by ','>".

For each message the script parses the same file with email (compat32, as
mail tools do) and prints every difference; the exit status is 1 when there
is any.
"""
import codecs
import email
import email.header
import email.utils
import sys
from email import policy


def unhex(s):
    return bytes.fromhex(s) if s not in ("", "-") else b""


def unhex_list(s):
    return [bytes.fromhex(x).decode("utf-8", "replace") for x in s.split(",") if x] if s != "-" else []


def norm(text):
    # Line breaks compared as LF; white space at the end of lines ignored
    # (quoted-printable decoding drops it, as RFC 2045 asks; email keeps it).
    return "\n".join(line.rstrip(" \t") for line in text.replace("\r\n", "\n").split("\n"))


def known_codec(cs):
    try:
        codecs.lookup(cs)
        return True
    except LookupError:
        return False


def walk(part):
    """Message.walk(), except that message/* parts other than an attached
    message (delivery-status, external-body) stay leaves: email reads their
    field blocks as messages, we read them as content."""
    yield part
    if part.is_multipart() and not leaf_message(part):
        for sub in part.get_payload():
            yield from walk(sub)


def leaf_message(part):
    return part.get_content_maintype() == "message" and part.get_content_subtype() not in ("rfc822", "global")


def python_parts(msg):
    out = []
    for part in walk(msg):
        ctype = part.get_content_type()
        leaf_report = leaf_message(part)
        multipart = part.is_multipart() and not leaf_report
        payload = part.get_payload()
        children = len(payload) if multipart else 0
        charset = part.get_content_charset()
        params = []
        for name, value in (part.get_params() or [])[1:]:
            if isinstance(value, tuple):
                value = email.utils.collapse_rfc2231_value(value)
            if name and value:  # "name" without a value: email keeps it, we drop it
                params.append((name, value))
        names = list(part.keys())
        body = None
        if not leaf_report and not multipart and part.get_content_maintype() != "multipart":
            # (a multipart whose delimiters are missing is a leaf in both
            # readings, but email keeps odd bytes of it: not compared)
            body = part.get_payload(decode=True) or b""
        out.append((part, ctype, multipart, children, charset, params, names, body))
    return out


def compare(path, ours):
    problems = []
    with open(path, "rb") as f:
        data = f.read()
    msg = email.message_from_bytes(data, policy=policy.compat32)
    theirs = python_parts(msg)
    if len(theirs) != len(ours["parts"]):
        problems.append(f"part count: ours {len(ours['parts'])}, email {len(theirs)}")
        return problems
    for i, (mine, py) in enumerate(zip(ours["parts"], theirs)):
        part, ctype, multipart, children, charset, params, names, body = py
        where = f"part {i}"
        if mine["type"] != ctype:
            problems.append(f"{where}: type ours {mine['type']!r}, email {ctype!r}")
        if mine["multipart"] != multipart:
            problems.append(f"{where}: multipart ours {mine['multipart']}, email {multipart}")
        if mine["children"] != children:
            problems.append(f"{where}: children ours {mine['children']}, email {children}")
        if mine["charset"] != charset:
            problems.append(f"{where}: charset ours {mine['charset']!r}, email {charset!r}")
        mine_params = [(n, v) for n, v in mine["params"] if n and v]
        if mine_params != params:
            problems.append(f"{where}: params ours {mine['params']!r}, email {params!r}")
        if mine["headers"] != names:
            problems.append(f"{where}: header names ours {mine['headers']!r}, email {names!r}")
        if body is None:
            continue
        if mine["text"]:
            # Text parts: compare the decoded text where Python can decode it.
            cs = charset or "us-ascii"
            if not known_codec(cs):
                continue
            try:
                text = body.decode(cs)
            except UnicodeDecodeError:
                continue  # the two readings of damaged text may differ
            if norm(mine["body"].decode("utf-8")) != norm(text):
                problems.append(f"{where}: text ours {mine['body'][:80]!r}, email {text[:80]!r}")
        elif norm(mine["body"].decode("latin-1")) != norm(body.decode("latin-1")):
            problems.append(f"{where}: bytes ours {mine['body'][:60]!r}, email {body[:60]!r}")
    subject = msg.get("subject")
    if subject is not None and "subject" in ours:
        try:
            py_subject = str(email.header.make_header(email.header.decode_header(subject)))
        except Exception:  # undecodable words: nothing to compare with
            py_subject = None
        if py_subject is not None and "".join(py_subject.split()) != "".join(ours["subject"].split()):
            problems.append(f"subject ours {ours['subject']!r}, email {py_subject!r}")
    for field, mine in ours["addr"].items():
        values = msg.get_all(field) or []
        if not values:
            continue
        py = [addr for _, addr in email.utils.getaddresses(values[:1]) if addr]
        if py != mine:
            problems.append(f"{field}: ours {mine!r}, email {py!r}")
    return problems


def read_dump(path):
    messages = []
    with open(path, encoding="ascii") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "MSG":
                messages.append({"path": fields[1], "parts": [], "addr": {}})
            elif fields[0] == "PART":
                _, ctype, multi, children, charset, params, headers, text, body = fields
                pairs = []
                for item in unhex_list(params):
                    name, _, value = item.partition("=")
                    pairs.append((name, value))
                messages[-1]["parts"].append({
                    "type": ctype,
                    "multipart": multi == "1",
                    "children": int(children),
                    "charset": None if charset == "-" else charset,
                    "params": pairs,
                    "headers": unhex_list(headers),
                    "text": text == "1",
                    "body": unhex(body),
                })
            elif fields[0] == "SUBJECT":
                messages[-1]["subject"] = unhex(fields[1]).decode("utf-8")
            elif fields[0] == "ADDR":
                messages[-1]["addr"][fields[1]] = unhex_list(fields[2] if len(fields) > 2 else "")
    return messages


def main():
    messages = read_dump(sys.argv[1])
    failed = 0
    for m in messages:
        problems = compare(m["path"], m)
        if problems:
            failed += 1
            print(m["path"])
            for p in problems:
                print("   ", p)
    print(f"{len(messages)} messages compared, {failed} with differences")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
