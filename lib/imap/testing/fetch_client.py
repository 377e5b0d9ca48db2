#!/usr/bin/env python3
"""Client side of the FETCH/STORE/QRESYNC session tests (imaplib and raw lines).

Usage: fetch_client.py CASE PORT. Each case works in a mailbox of its own.
Exits non-zero (with a traceback) when a check fails.
"""
import imaplib
import os
import re
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from imap_client import ALICE, BOB, HOST, PASSWORD, Raw, check, login  # noqa: E402

PLAIN = b"From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: plain one\r\n" \
        b"Message-ID: <p1@example.org>\r\n\r\nline one\r\nline two\r\n"
MIXED = (b"From: a@example.org\r\nSubject: mixed\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
         b"--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
         b"--b1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBO\r\n"
         b"--b1--\r\n")


def raw_login(port, enable=None, user=ALICE):
    r = Raw(port)
    lines = r.cmd(b"l", b'LOGIN %s "%s"' % (user.encode(), PASSWORD.encode()))
    check(lines[-1].startswith(b"l OK"), lines)
    if enable:
        lines = r.cmd(b"e", b"ENABLE " + enable)
        check(lines[-1].startswith(b"e OK"), lines)
    return r


def fill(port, box, messages, flags=None):
    c = login(port)
    c.create(box)
    for m in messages:
        typ, data = c.append(box, flags, '"17-Dec-2026 05:00:00 +0000"', m)
        check(typ == "OK", (typ, data))
    c.logout()


def tagged(lines):
    return lines[-1].split(b" ", 1)[1].rstrip(b"\r\n")


def body(lines):
    return b"".join(lines[:-1])


def case_fetch(port):
    r = raw_login(port)
    r.cmd(b"c", b"CREATE Empty")
    r.cmd(b"s", b"SELECT Empty")
    for args in (b"1:* FLAGS", b"abc FLAGS"):
        lines = r.cmd(b"f", b"FETCH " + args)
        check(lines == [b"f OK fetch done\r\n"], lines)
    fill(port, "Fetch", [PLAIN, MIXED])
    r.cmd(b"s", b"SELECT Fetch")
    cases = [
        # (command, expected untagged bytes, expected tagged text)
        (b"FETCH 2,1,2 UID", b"* 1 FETCH (UID 1)\r\n* 2 FETCH (UID 2)\r\n", b"OK fetch done"),
        (b"FETCH 1 (FLAGS FOO)", b"* 1 FETCH (FLAGS ())\r\n", b"OK fetch done"),
        (b"FETCH 1 (FOO)", b"* 1 FETCH ()\r\n", b"OK fetch done"),
        (b"UID FETCH 2 (FOO)", b"* 2 FETCH (UID 2)\r\n", b"OK fetch done"),
        (b"FETCH 1 (RFC822.SIZE INTERNALDATE)",
         b'* 1 FETCH (RFC822.SIZE %d INTERNALDATE "17-Dec-2026 05:00:00 +0000")\r\n' % len(PLAIN), b"OK fetch done"),
        (b"FETCH 1 (BODY.PEEK[]<0.10> UID FLAGS)", b"* 1 FETCH (UID 1 FLAGS () BODY[]<0> {10}\r\n" + PLAIN[:10] + b")\r\n",
         b"OK fetch done"),
        (b"FETCH 1 BODY.PEEK[]<9999.5>", b"* 1 FETCH (BODY[]<9999> {0}\r\n)\r\n", b"OK fetch done"),
        (b"FETCH 1 (BODY.PEEK[9] BODY.PEEK[0])", b"* 1 FETCH (BODY[9] NIL BODY[0] NIL)\r\n", b"OK fetch done"),
        (b"FETCH 1 BODY.PEEK[HEADER.FIELDS (subject)]",
         b"* 1 FETCH (BODY[HEADER.FIELDS (subject)] {22}\r\nSubject: plain one\r\n\r\n)\r\n", b"OK fetch done"),
        (b"FETCH 2 (BODY.PEEK[1] BODY.PEEK[2.MIME])",
         b"* 2 FETCH (BODY[1] {5}\r\nhello BODY[2.MIME] {62}\r\n"
         b"Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\n)\r\n", b"OK fetch done"),
        (b"FETCH 1 (ENVELOPE BODY)",
         b'* 1 FETCH (ENVELOPE (NIL "plain one" (("Ann" NIL "ann" "example.org")) (("Ann" NIL "ann" "example.org")) '
         b'(("Ann" NIL "ann" "example.org")) ((NIL NIL "alice" "example.org")) NIL NIL NIL "<p1@example.org>") '
         b'BODY ("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 20 2))\r\n', b"OK fetch done"),
        (b"FETCH 2 BODYSTRUCTURE",
         b'* 2 FETCH (BODYSTRUCTURE (("TEXT" "PLAIN" ("CHARSET" "utf-8") NIL NIL "7BIT" 5 0 NIL NIL NIL NIL)'
         b'("IMAGE" "PNG" NIL NIL NIL "BASE64" 4 NIL NIL NIL NIL) "MIXED" ("BOUNDARY" "b1") NIL NIL NIL))\r\n',
         b"OK fetch done"),
        (b"FETCH 3 FLAGS", b"", b"OK fetch done"),
        (b"FETCH 0 FLAGS", b"", b"BAD bad sequence set"),
        (b"FETCH 1,,2 FLAGS", b"", b"BAD bad sequence set"),
        (b"FETCH 1", b"", b"BAD missing arguments"),
    ]
    for i, (command, want, status) in enumerate(cases):
        tag = b"t%d" % i
        lines = r.cmd(tag, command)
        check(body(lines) == want and tagged(lines) == status, (command, lines))
    r.cmd(b"o", b"LOGOUT")


def case_implicit_seen(port):
    fill(port, "Seen", [PLAIN, PLAIN, PLAIN])
    r = raw_login(port)
    r.cmd(b"s", b"EXAMINE Seen")
    lines = r.cmd(b"a", b"FETCH 1 BODY[TEXT]")
    check(body(lines) == b"* 1 FETCH (BODY[TEXT] {20}\r\nline one\r\nline two\r\n)\r\n", lines)
    r.cmd(b"s", b"SELECT Seen")
    lines = r.cmd(b"a", b"FETCH 1 FLAGS")
    check(body(lines) == b"* 1 FETCH (FLAGS ())\r\n", ("EXAMINE set nothing", lines))
    # The flag set by the fetch is reported with it, requested or not.
    lines = r.cmd(b"b", b"FETCH 1 BODY[TEXT]")
    check(body(lines) == b"* 1 FETCH (FLAGS (\\Seen) BODY[TEXT] {20}\r\nline one\r\nline two\r\n)\r\n", lines)
    lines = r.cmd(b"c", b"FETCH 2 (FLAGS RFC822.HEADER)")
    check(body(lines).startswith(b"* 2 FETCH (FLAGS () RFC822.HEADER {"), lines)
    lines = r.cmd(b"d", b"FETCH 2 (FLAGS BODY.PEEK[])")
    check(body(lines).startswith(b"* 2 FETCH (FLAGS () BODY[] {"), lines)
    lines = r.cmd(b"e", b"FETCH 3 (FLAGS RFC822)")
    check(body(lines).startswith(b"* 3 FETCH (FLAGS (\\Seen) RFC822 {"), lines)
    # Already seen: nothing changes, no FLAGS item is added.
    lines = r.cmd(b"f", b"FETCH 1 BODY[TEXT]")
    check(body(lines).startswith(b"* 1 FETCH (BODY[TEXT] {20}"), lines)
    lines = r.cmd(b"g", b"FETCH 1:3 FLAGS")
    check(body(lines) == b"* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS ())\r\n* 3 FETCH (FLAGS (\\Seen))\r\n", lines)


def case_store(port):
    fill(port, "Store", [PLAIN, PLAIN])
    r = raw_login(port)
    r.cmd(b"s", b"SELECT Store")
    cases = [
        (b"STORE 1 +FLAGS (\\deleted \\SEEN $Junk $Junk)", b"* 1 FETCH (UID 1 FLAGS (\\Deleted \\Seen $Junk))\r\n",
         b"OK store done"),
        (b"STORE 1 -FLAGS (\\Seen)", b"* 1 FETCH (UID 1 FLAGS (\\Deleted $Junk))\r\n", b"OK store done"),
        (b"STORE 1 FLAGS (\\Flagged)", b"* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\n", b"OK store done"),
        (b"STORE 1:2 +FLAGS.SILENT (\\Answered)", b"", b"OK store done"),
        (b"UID STORE 2 FLAGS ()", b"* 2 FETCH (UID 2 FLAGS ())\r\n", b"OK store done"),
        (b"STORE 1 XFLAGS (\\Seen)", b"", b"BAD store operation"),
        (b"STORE 7 XFLAGS (\\Seen)", b"", b"OK store done"),
        (b"STORE 1", b"", b"BAD missing arguments"),
        (b"STORE * +FLAGS (bad\x01flag)", b"", None),
        (b"FETCH 1:2 FLAGS", b"* 1 FETCH (FLAGS (\\Flagged \\Answered))\r\n* 2 FETCH (FLAGS ())\r\n", b"OK fetch done"),
    ]
    for i, (command, want, status) in enumerate(cases):
        tag = b"t%d" % i
        lines = r.cmd(tag, command)
        if status is None:
            check(tagged(lines).startswith(b"BAD"), (command, lines))
            continue
        check(body(lines) == want and tagged(lines) == status, (command, lines))
    r.cmd(b"x", b"EXAMINE Store")
    lines = r.cmd(b"y", b"STORE 1 +FLAGS (\\Seen)")
    check(tagged(lines) == b"NO [NOPERM] the mailbox is selected read-only", lines)


def modseq_of(line):
    return int(re.search(rb"MODSEQ \((\d+)\)", line).group(1))


def case_condstore(port):
    fill(port, "Cond", [PLAIN, PLAIN, PLAIN])
    r = raw_login(port, b"CONDSTORE")
    lines = r.cmd(b"s", b"SELECT Cond")
    highest = int(re.search(rb"HIGHESTMODSEQ (\d+)", body(lines)).group(1))
    lines = r.cmd(b"a", b"FETCH 1:3 (MODSEQ)")
    mods = [modseq_of(l) for l in lines[:-1]]
    check(len(mods) == 3 and max(mods) == highest, (lines, highest))
    # Message 1 changes, so a store conditional on the old value of every
    # message leaves message 1 alone and reports it.
    lines = r.cmd(b"b", b"STORE 1 +FLAGS (\\Flagged)")
    m1 = modseq_of(lines[0])
    check(m1 > highest and lines[0].startswith(b"* 1 FETCH (UID 1 MODSEQ ("), lines)
    lines = r.cmd(b"c", b"STORE 1:3 (UNCHANGEDSINCE %d) +FLAGS (\\Seen)" % highest)
    check(tagged(lines) == b"OK [MODIFIED 1] conditional store done", lines)
    check(len(lines) == 3 and all(b"\\Seen" in l for l in lines[:-1]), lines)
    lines = r.cmd(b"d", b"UID STORE 1:3 (UNCHANGEDSINCE %d) -FLAGS (\\Seen)" % highest)
    check(tagged(lines) == b"OK [MODIFIED 1,2,3] conditional store done" and len(lines) == 1, lines)
    lines = r.cmd(b"e", b"UID STORE 1 (UNCHANGEDSINCE %d) FLAGS ()" % m1)
    check(tagged(lines) == b"OK store done" and b"FLAGS ())" in lines[0], lines)
    # Only what changed after the value comes back, with UID and MODSEQ.
    lines = r.cmd(b"f", b"FETCH 1:* (FLAGS) (CHANGEDSINCE %d)" % m1)
    check(len(lines) == 4 and all(l.startswith(b"* %d FETCH (MODSEQ (" % (i + 1)) for i, l in enumerate(lines[:-1])),
          lines)
    last = max(modseq_of(l) for l in lines[:-1])
    lines = r.cmd(b"g", b"UID FETCH 1:* (FLAGS) (CHANGEDSINCE %d)" % last)
    check(lines == [b"g OK fetch done\r\n"], lines)


def case_qresync(port):
    fill(port, "Q", [PLAIN, PLAIN, PLAIN, PLAIN])
    r = raw_login(port, b"QRESYNC")
    lines = r.cmd(b"s", b"SELECT Q")
    highest = int(re.search(rb"HIGHESTMODSEQ (\d+)", body(lines)).group(1))
    # Another session expunges message 2 and flags message 3.
    c = login(port)
    c.select("Q")
    c.uid("STORE", "2", "+FLAGS", r"(\Deleted)")
    c.expunge()
    c.uid("STORE", "3", "+FLAGS", r"(\Flagged)")
    c.logout()
    lines = r.cmd(b"a", b"UID FETCH 1:* (FLAGS) (CHANGEDSINCE %d VANISHED)" % highest)
    check(lines[0] == b"* VANISHED (EARLIER) 2\r\n", lines)
    check(re.match(rb"\* 3 FETCH \(UID 3 MODSEQ \(\d+\) FLAGS \(\\Flagged\)\)\r\n", lines[1]), lines)
    check(len(lines) == 3, lines)
    lines = r.cmd(b"b", b"FETCH 1:* (FLAGS) (CHANGEDSINCE %d VANISHED)" % highest)
    check(not lines[0].startswith(b"* VANISHED"), ("VANISHED needs UID FETCH", lines))
    # Under QRESYNC the expunge reaches the session as VANISHED, not EXPUNGE.
    lines = r.cmd(b"n", b"NOOP")
    check(lines[0] == b"* VANISHED 2\r\n" and not any(b"EXPUNGE" in l for l in lines), lines)
    r.cmd(b"u", b"UNSELECT")
    # Reopening with what the client knew replays the changes.
    lines = r.cmd(b"c", b"SELECT Q (QRESYNC (1 %d))" % highest)
    check(b"* VANISHED (EARLIER) 2\r\n" in lines, lines)
    fetches = [l for l in lines if b" FETCH " in l]
    check(len(fetches) == 1 and re.match(rb"\* 2 FETCH \(UID 3 FLAGS \(\\Flagged\) MODSEQ \(\d+\)\)", fetches[0]), lines)
    check(tagged(lines) == b"OK [READ-WRITE] selected", lines)
    # Known UIDs limit the replay; another UIDVALIDITY gets none.
    lines = r.cmd(b"d", b"EXAMINE Q (QRESYNC (1 %d 1,4))" % highest)
    check(not any(b"VANISHED" in l or b" FETCH " in l for l in lines), lines)
    lines = r.cmd(b"e", b"SELECT Q (QRESYNC (77 %d))" % highest)
    check(not any(b"VANISHED" in l or b" FETCH " in l for l in lines), lines)
    lines = r.cmd(b"f", b"SELECT Q (QRESYNC (1))")
    check(tagged(lines).startswith(b"BAD"), lines)
    plain = raw_login(port)
    lines = plain.cmd(b"g", b"SELECT Q (QRESYNC (1 %d))" % highest)
    check(tagged(lines) == b"BAD QRESYNC is not enabled", lines)


def case_shared(port):
    fill(port, "Shared", [PLAIN, PLAIN])
    owner = raw_login(port)
    lines = owner.cmd(b"a", b"SETACL Shared %s lrw" % BOB.encode())
    check(tagged(lines).startswith(b"OK"), lines)
    r = raw_login(port, user=BOB)
    lines = r.cmd(b"s", b'SELECT "Other Users/%s/Shared"' % ALICE.encode())
    check(tagged(lines).startswith(b"OK"), lines)
    # Without "s" a body fetch leaves \Seen alone and \Seen cannot be stored.
    lines = r.cmd(b"b", b"FETCH 1 (FLAGS BODY[TEXT])")
    check(body(lines) == b"* 1 FETCH (FLAGS () BODY[TEXT] {20}\r\nline one\r\nline two\r\n)\r\n", lines)
    lines = r.cmd(b"c", b"STORE 1 +FLAGS (\\Seen)")
    check(tagged(lines) == b"NO [NOPERM] insufficient rights: a flag-setting right required", lines)
    lines = r.cmd(b"d", b"STORE 1 +FLAGS (\\Seen $Shared)")
    check(body(lines) == b"* 1 FETCH (UID 1 FLAGS ($Shared))\r\n", lines)
    # The change is the owner's message's.
    lines = owner.cmd(b"e", b"SELECT Shared")
    lines = owner.cmd(b"f", b"FETCH 1 FLAGS")
    check(body(lines) == b"* 1 FETCH (FLAGS ($Shared))\r\n", lines)
    owner.cmd(b"g", b"STORE 1 FLAGS (\\Seen \\Flagged)")
    # FLAGS keeps what the user may not change.
    lines = r.cmd(b"h", b"STORE 1 FLAGS ($Other)")
    check(body(lines) == b"* 1 FETCH (UID 1 FLAGS (\\Seen $Other))\r\n", lines)
    # A withdrawn grant takes effect at the next command.
    owner.cmd(b"i", b"DELETEACL Shared %s" % BOB.encode())
    lines = r.cmd(b"j", b"FETCH 1 FLAGS")
    check(tagged(lines).startswith(b"NO"), lines)


def numbered(i):
    return (b"From: n@example.org\r\nSubject: msg-%05d\r\n\r\n" % i) + b"x" * (i % 50) + b"\r\n"


def case_batches(port):
    """A mailbox larger than the pieces FETCH and STORE work in: answers as
    for a small one, pieces and chunks joined in order."""
    n = 2100
    r = raw_login(port, b"CONDSTORE")
    r.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    r.cmd(b"c", b"CREATE Big")
    for i in range(1, n + 1):
        flags = b"(\\Flagged) " if i % 7 == 0 else (b"(\\Seen) " if i == 100 else b"")
        m = numbered(i)
        r.send(b'p APPEND Big %s"17-Dec-2026 05:00:00 +0000" {%d}\r\n' % (flags, len(m)))
        go = r.line()
        check(go.startswith(b"+"), go)
        # The literal and the end of the line in one write.
        r.send(m + b"\r\n")
        lines = r.until_tagged(b"p")
        check(tagged(lines).startswith(b"OK"), lines)
    lines = r.cmd(b"s", b"SELECT Big")
    check(tagged(lines).startswith(b"OK"), lines)
    lines = r.cmd(b"a", b"FETCH 1:* (UID FLAGS RFC822.SIZE INTERNALDATE)")
    check(len(lines) == n + 1 and tagged(lines) == b"OK fetch done", lines[-3:])
    for i, line in enumerate(lines[:-1], start=1):
        flags = b"\\Flagged" if i % 7 == 0 else (b"\\Seen" if i == 100 else b"")
        want = b'* %d FETCH (UID %d FLAGS (%s) RFC822.SIZE %d INTERNALDATE "17-Dec-2026 05:00:00 +0000")\r\n' % (
            i, i, flags, len(numbered(i)))
        check(line == want, (line, want))
    # Far-apart UIDs are read one by one: the same answers.
    lines = r.cmd(b"b", b"UID FETCH 2100,7,1000 (FLAGS RFC822.SIZE)")
    check(body(lines) == b"* 7 FETCH (UID 7 FLAGS (\\Flagged) RFC822.SIZE %d)\r\n"
          b"* 1000 FETCH (UID 1000 FLAGS () RFC822.SIZE %d)\r\n"
          b"* 2100 FETCH (UID 2100 FLAGS (\\Flagged) RFC822.SIZE %d)\r\n"
          % (len(numbered(7)), len(numbered(1000)), len(numbered(2100))), lines)
    # Sets in any order, overlapping, repeating and reaching past the end
    # name each message once, in mailbox order (here UID = number).
    def named(spec, top):
        out = set()
        for part in spec.split(b","):
            ends = [top if e == b"*" else int(e) for e in part.split(b":")]
            out.update(range(min(ends), max(ends) + 1))
        return sorted(u for u in out if u <= top)
    for command in (b"UID FETCH", b"FETCH"):
        for spec in (b"9:7,2000:*,8,1:2,2:3", b"*,5,3:4,4,2100", b"2099:5000,1", b"40:30,35,31:45,100:99",
                     b"5000:6000", b",".join(b"%d" % u for u in range(2100, 0, -97))):
            lines = r.cmd(b"u", b"%s %s (UID)" % (command, spec))
            want = b"".join(b"* %d FETCH (UID %d)\r\n" % (u, u) for u in named(spec, n))
            check(body(lines) == want and tagged(lines) == b"OK fetch done", (command, spec, lines[:4]))
    # STORE over every piece: every message written gets its own modification
    # sequence, ascending in message order.
    lines = r.cmd(b"c", b"STORE 1:* +FLAGS (\\Answered)")
    check(len(lines) == n + 1 and tagged(lines) == b"OK store done", lines[-3:])
    mods = [modseq_of(l) for l in lines[:-1]]
    check(all(l.startswith(b"* %d FETCH (UID %d MODSEQ (" % (i, i)) for i, l in enumerate(lines[:-1], start=1)),
          lines[:3])
    check(mods == sorted(mods) and len(set(mods)) == n, mods[:5])
    lines = r.cmd(b"d", b"FETCH 1:* (FLAGS MODSEQ)")
    check([modseq_of(l) for l in lines[:-1]] == mods, lines[:3])
    check(all(b"\\Answered" in l for l in lines[:-1]), lines[:3])
    highest = mods[-1]
    # A conditional store over every piece leaves the changed ones alone.
    r.cmd(b"e", b"STORE 5,2050 +FLAGS (k1)")
    lines = r.cmd(b"f", b"STORE 1:* (UNCHANGEDSINCE %d) -FLAGS.SILENT (\\Answered)" % highest)
    check(lines == [b"f OK [MODIFIED 5,2050] conditional store done\r\n"], lines)
    lines = r.cmd(b"g", b"FETCH 4:6,2049:2051 FLAGS")
    check(body(lines) == b"* 4 FETCH (FLAGS ())\r\n* 5 FETCH (FLAGS (\\Answered k1))\r\n"
          b"* 6 FETCH (FLAGS ())\r\n* 2049 FETCH (FLAGS ())\r\n* 2050 FETCH (FLAGS (\\Answered k1))\r\n"
          b"* 2051 FETCH (FLAGS (\\Flagged))\r\n", lines)
    # CHANGEDSINCE with a body item: only what changed is read and answered.
    lines = r.cmd(b"h", b"FETCH 1:* (FLAGS MODSEQ)")
    top = max(modseq_of(l) for l in lines[:-1])
    r.cmd(b"i", b"STORE 70,2050 +FLAGS (k2)")
    lines = r.cmd(b"j", b"FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)]) (CHANGEDSINCE %d)" % top)
    got = body(lines)
    check(re.findall(rb"\* (\d+) FETCH \(UID (\d+) MODSEQ", got) == [(b"70", b"70"), (b"2050", b"2050")], got)
    check(b"Subject: msg-00070" in got and b"Subject: msg-02050" in got and got.count(b"Subject:") == 2, got)
    # The implicit \Seen over more than one chunk of reads, reported with
    # each message it changes (not with message 100, seen already).
    lines = r.cmd(b"k", b"FETCH 60:140 BODY[HEADER.FIELDS (SUBJECT)]")
    got = body(lines)
    starts = re.findall(rb"\* (\d+) FETCH \((MODSEQ \(\d+\) FLAGS \([^)]*\) )?BODY", got)
    check([int(seq) for seq, _ in starts] == list(range(60, 141)), got[:300])
    for seq, changed in starts:
        check((b"\\Seen" in changed) == (seq != b"100"), (seq, changed))
    for i in (60, 100, 140):
        check(b"Subject: msg-%05d" % i in got, i)
    lines = r.cmd(b"l", b"FETCH 59:141 FLAGS")
    seen = [b"\\Seen" in l for l in lines[:-1]]
    check(seen == [False] + [True] * 81 + [False], lines)
    # Header SEARCH reads candidates in concurrent chunks: the same set.
    lines = r.cmd(b"m", b"SEARCH OR SUBJECT msg-00007 SUBJECT msg-02077")
    check(body(lines) == b"* SEARCH 7 2077\r\n", lines)
    lines = r.cmd(b"n", b"UID SEARCH SUBJECT msg-0209")
    check(body(lines) == b"* SEARCH " + b" ".join(b"%d" % i for i in range(2090, 2100)) + b"\r\n", lines)
    # UID sets over a map with holes (every fifth message and a run of 100
    # gone): ranges that start, end or lie wholly in a hole, single UIDs on
    # and beside holes, and scattered UIDs far apart name the messages left,
    # numbered by their place among them.
    gone = [u for u in range(1, n + 1) if u % 5 == 0 or 1000 <= u < 1100]
    for at in range(0, len(gone), 500):
        r.cmd(b"x", b"UID STORE %s +FLAGS.SILENT (\\Deleted)" % b",".join(b"%d" % u for u in gone[at:at + 500]))
    lines = r.cmd(b"y", b"EXPUNGE")
    check(tagged(lines).startswith(b"OK"), lines[-2:])
    left = sorted(set(range(1, n + 1)) - set(gone))
    seq_of = {u: i for i, u in enumerate(left, start=1)}
    for spec in (b"5", b"6", b"4:5", b"5:6", b"10:10", b"1000:1099", b"999:1100", b"1050:1200,1:3",
                 b"2095:*", b"*:2099", b"5,10,15,16,2100", b"6,7,8,9,11,12:13,14",
                 b",".join(b"%d" % u for u in range(1, n + 1, 37)),
                 b",".join(b"%d:%d" % (u, u + 2) for u in range(3, n, 211))):
        lines = r.cmd(b"u", b"UID FETCH %s (UID)" % spec)
        want = b"".join(b"* %d FETCH (UID %d)\r\n" % (seq_of[u], u) for u in named(spec, left[-1]) if u in seq_of)
        check(body(lines) == want and tagged(lines) == b"OK fetch done", (spec, lines[:4], want[:200]))
    r.cmd(b"o", b"LOGOUT")


if __name__ == "__main__":
    globals()["case_" + sys.argv[1]](int(sys.argv[2]))
    print("ok", sys.argv[1])
