#!/usr/bin/env python3
"""Client side of the search and ACL session tests: python3 imaplib and raw
sockets against the server on loopback.

Usage: search_client.py CASE PORT. Exits non-zero (with a traceback) when a
check fails. The expected answers below are written out by hand from the
corpus, following RFC 3501 (SEARCH), RFC 4731 (ESEARCH), RFC 5256 (SORT,
THREAD) and RFC 4314 (ACL).
"""
import os
import re
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from imap_client import ALICE, BOB, HOST, PASSWORD, check, login  # noqa: E402

CAROL = "carol@example.org"
OUTSIDER = "olga@example.net"


class Raw:
    def __init__(self, port, user=ALICE):
        self.sock = socket.create_connection((HOST, port), timeout=20)
        self.buf = b""
        self.line()
        last = self.cmd(b"l1", b"LOGIN " + user.encode() + b' "' + PASSWORD.encode() + b'"')[-1]
        check(last.startswith(b"l1 OK"), last)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; have %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def cmd(self, tag, text):
        self.sock.sendall(tag + b" " + text + b"\r\n")
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if line.startswith(tag + b" "):
                return lines

    def expect(self, tag, text, untagged, tagged):
        lines = self.cmd(tag, text)
        got_untagged = [l.rstrip(b"\r\n") for l in lines[:-1]]
        check(got_untagged == untagged, "%s: untagged %r, want %r" % (text, got_untagged, untagged))
        check(lines[-1].rstrip(b"\r\n") == tag + b" " + tagged, "%s: %r, want %r" % (text, lines[-1], tagged))


def message(headers, body):
    return ("\r\n".join(headers) + "\r\n\r\n" + body + "\r\n").encode()


# The corpus, in UID order; sequence numbers 1 to 5.
CORPUS = [
    ("05-Jan-2026 10:00:00 +0000", r"(\Seen)", message([
        "From: Alice Smith <alice@example.org>", "To: bob@example.org", "Subject: Project kickoff",
        "Date: Mon, 5 Jan 2026 10:00:00 +0000"], "Let us start the project on Monday.")),
    ("06-Jan-2026 10:00:00 +0000", r"(\Answered \Flagged)", message([
        "From: bob@example.org", "To: Alice <alice@example.org>", "Cc: carol@example.org",
        "Subject: Re: Project kickoff", "Date: Tue, 6 Jan 2026 09:00:00 +0000"], "Monday works for me.")),
    ("07-Jan-2026 12:00:00 +0000", r"($Label)", message([
        "From: carol@example.org", "To: alice@example.org", "Subject: Lunch", "X-Priority: 1",
        "Date: Wed, 7 Jan 2026 12:30:00 +0100"], "Pizza or sushi?")),
    ("04-Jan-2026 10:00:00 +0000", r"(\Deleted)", message([
        "From: Dave <dave@example.net>", "Bcc: alice@example.org", "Subject: Invoice"],
        "Amount due.\r\n" + "x" * 3000)),
    ("09-Jan-2026 10:00:00 +0000", r"(\Draft)", message([
        "From: alice@example.org", "To: carol@example.org", "Subject: Fwd: Project kickoff",
        "Date: Wed, 7 Jan 2026 08:00:00 +0000"], "See below.")),
]


def fill(c, box):
    typ, _ = c.create(box)
    check(typ == "OK", typ)
    uids = []
    for date, flags, msg in CORPUS:
        typ, data = c.append(box, flags, '"%s"' % date, msg)
        check(typ == "OK", (typ, data))
        uids.append(int(re.search(rb"APPENDUID 1 (\d+)", data[0]).group(1)))
    return uids


def case_search(port):
    c = login(port)
    u = fill(c, "Corpus")
    typ, _ = c.select("Corpus")
    check(typ == "OK", typ)
    table = [
        ("ALL", "1 2 3 4 5"), ("OLD", "1 2 3 4 5"), ("NEW", ""), ("RECENT", ""),
        ("SEEN", "1"), ("UNSEEN", "2 3 4 5"), ("ANSWERED", "2"), ("UNANSWERED", "1 3 4 5"),
        ("FLAGGED", "2"), ("UNFLAGGED", "1 3 4 5"), ("DELETED", "4"), ("UNDELETED", "1 2 3 5"),
        ("DRAFT", "5"), ("UNDRAFT", "1 2 3 4"), ("KEYWORD $label", "3"), ("UNKEYWORD $Label", "1 2 4 5"),
        ("FROM alice", "1 5"), ("TO alice", "2 3"), ("CC carol", "2"), ("BCC alice", "4"),
        ("SUBJECT kickoff", "1 2 5"), ('SUBJECT "re: project"', "2"), ("HEADER X-Priority 1", "3"),
        ('HEADER X-Priority ""', "3"), ("BODY monday", "1 2"), ("BODY subject", ""),
        ("TEXT pizza", "3"), ("TEXT invoice", "4"), ('TEXT "works for"', "2"),
        ("LARGER 2000", "4"), ("SMALLER 2000", "1 2 3 5"),
        ("BEFORE 6-Jan-2026", "1 4"), ("ON 7-Jan-2026", "3"), ("SINCE 7-Jan-2026", "3 5"),
        ("SENTBEFORE 7-Jan-2026", "1 2"), ("SENTON 7-Jan-2026", "3 5"), ("SENTSINCE 6-Jan-2026", "2 3 5"),
        ("NOT SENTON 7-Jan-2026", "1 2 4"), ("OR SEEN FLAGGED", "1 2"), ("(SEEN FLAGGED)", ""),
        ("NOT (SEEN FLAGGED)", "1 2 3 4 5"), ("OR (FROM bob TO alice) DRAFT", "2 5"),
        ("2:4", "2 3 4"), ("4:*", "4 5"), ("UNSEEN 1:3", "2 3"),
        ("UID %d:%d" % (u[1], u[2]), "2 3"), ("UID %d,%d" % (u[4], u[0]), "1 5"),
        ("CHARSET UTF-8 TEXT pizza", "3"), ('CHARSET "us-ascii" FROM carol', "3"),
    ]
    for key, want in table:
        typ, data = c.search(None, key)
        check(typ == "OK" and data == [want.encode()], "SEARCH %s: %r, want %r" % (key, data, want))
    typ, data = c.uid("SEARCH", "SUBJECT kickoff")
    check(data == [("%d %d %d" % (u[0], u[1], u[4])).encode()], data)
    typ, data = c.uid("SEARCH", "UNDELETED SINCE 7-Jan-2026")
    check(data == [("%d %d" % (u[2], u[4])).encode()], data)

    r = Raw(port)
    r.cmd(b"s0", b"SELECT Corpus")
    # RFC 4731 answers.
    r.expect(b"e1", b"UID SEARCH RETURN (MIN COUNT ALL) SUBJECT kickoff",
             [b'* ESEARCH (TAG "e1") UID MIN %d COUNT 3 ALL %d:%d,%d' % (u[0], u[0], u[1], u[4])],
             b"OK search done")
    r.expect(b"e2", b"SEARCH RETURN (MIN MAX COUNT) SUBJECT nothing", [b'* ESEARCH (TAG "e2") COUNT 0'],
             b"OK search done")
    r.expect(b"e3", b"SEARCH RETURN () UNDELETED", [b'* ESEARCH (TAG "e3") ALL 1:3,5'], b"OK search done")
    r.expect(b"e4", b"SEARCH RETURN (MAX) NOT DRAFT", [b'* ESEARCH (TAG "e4") MAX 4'], b"OK search done")
    r.expect(b"e5", b"SEARCH RETURN (COUNT)", [b'* ESEARCH (TAG "e5") COUNT 5'], b"OK search done")
    r.expect(b"e6", b"SEARCH", [b"* SEARCH 1 2 3 4 5"], b"OK search done")
    lines = r.cmd(b"m1", b"SEARCH MODSEQ 1")
    check(re.match(rb"\* SEARCH 1 2 3 4 5 \(MODSEQ \d+\)\r\n", lines[0]), lines)
    lines = r.cmd(b"m2", b"SEARCH RETURN (COUNT) MODSEQ 1")
    check(re.match(rb'\* ESEARCH \(TAG "m2"\) COUNT 5 MODSEQ \d+\r\n', lines[0]), lines)
    refusals = [
        (b"SEARCH FOO", b'BAD unsupported search key FOO'),
        (b"SEARCH SUBJECT", b"BAD missing search argument"),
        (b"SEARCH SINCE 2026-01-01", b"BAD bad SINCE date (expected d-Mon-yyyy)"),
        (b'SEARCH SUBJECT "open', b"BAD malformed search"),
        (b"SEARCH CHARSET ISO-8859-1 ALL", b"NO [BADCHARSET (US-ASCII UTF-8)] charset"),
        (b"SEARCH CHARSET", b"NO [BADCHARSET (US-ASCII UTF-8)] charset"),
        (b"SEARCH RETURN (SAVE) ALL", b"BAD SAVE needs SEARCHRES (RFC 5182), which this server does not implement"),
        (b"SEARCH RETURN MIN ALL", b"BAD RETURN needs a parenthesised option list"),
        (b"SEARCH OLDER 10", b"BAD OLDER not supported (RFC 5032 WITHIN is not implemented; BEFORE/ON/SINCE are)"),
        (b"SEARCH " + b"TEXT a " * 65, b"BAD search program too large: at most 64 keys that read message text"),
        (b"SEARCH " + b"SEEN " * 1001, b"BAD search program too large: at most 1000 search keys"),
    ]
    for i, (text, want) in enumerate(refusals):
        r.expect(b"r%d" % i, text, [], want)

    # Sequence numbers are those this session knows: after another session
    # expunged message 4 (marked \Deleted), it is not reported, and the
    # others keep their numbers until the client is told.
    other = login(port)
    other.select("Corpus")
    other.expunge()
    r.expect(b"x1", b"SEARCH ALL", [b"* SEARCH 1 2 3 5"], b"OK search done")
    r.expect(b"x2", b"UID SEARCH ALL", [("* SEARCH %d %d %d %d" % (u[0], u[1], u[2], u[4])).encode()],
             b"OK search done")
    r.expect(b"x3", b"NOOP", [b"* 4 EXPUNGE", b"* 4 EXISTS"], b"OK noop")
    r.expect(b"x4", b"SEARCH ALL", [b"* SEARCH 1 2 3 4"], b"OK search done")

    r2 = Raw(port)
    r2.expect(b"n1", b"SEARCH ALL", [], b"NO select a mailbox first")
    c.logout()


def case_sort_thread(port):
    c = login(port)
    u = fill(c, "Sorted")
    c.select("Sorted")
    table = [
        ("ARRIVAL", "ALL", "4 1 2 3 5"), ("REVERSE ARRIVAL", "ALL", "5 3 2 1 4"),
        ("SUBJECT", "ALL", "4 3 1 2 5"), ("DATE", "ALL", "4 1 2 5 3"), ("REVERSE DATE", "ALL", "3 5 2 1 4"),
        ("FROM", "ALL", "1 5 2 3 4"), ("TO", "ALL", "4 2 3 1 5"), ("CC", "ALL", "1 3 4 5 2"),
        ("SUBJECT REVERSE DATE", "ALL", "4 3 5 2 1"), ("REVERSE SIZE", "ALL", "4"),
        ("ARRIVAL", "UNSEEN", "4 2 3 5"), ("SUBJECT", "TEXT monday", "1 2"), ("DATE", "NEW", ""),
    ]
    for crit, prog, want in table:
        typ, data = c.sort("(%s)" % crit, "UTF-8", prog)
        got = data[0].decode()
        if crit == "REVERSE SIZE":
            got = got.split(" ")[0]
        check(typ == "OK" and got == want, "SORT (%s) %s: %r, want %r" % (crit, prog, data, want))
    typ, data = c.uid("SORT", "(SUBJECT)", "UTF-8", "ALL")
    check(data == [("%d %d %d %d %d" % (u[3], u[2], u[0], u[1], u[4])).encode()], data)

    typ, data = c.thread("ORDEREDSUBJECT", "UTF-8", "ALL")
    check(data == [b"(4)(1 (2)(5))(3)"], data)
    typ, data = c.thread("ORDEREDSUBJECT", "UTF-8", "SUBJECT kickoff")
    check(data == [b"(1 (2)(5))"], data)
    typ, data = c.uid("THREAD", "ORDEREDSUBJECT", "UTF-8", "NOT DELETED")
    check(data == [("(%d (%d)(%d))(%d)" % (u[0], u[1], u[4], u[2])).encode()], data)

    r = Raw(port)
    r.cmd(b"s0", b"SELECT Sorted")
    r.expect(b"t1", b"THREAD ORDEREDSUBJECT UTF-8 NEW", [b"* THREAD"], b"OK thread done")
    r.expect(b"t2", b"SORT (DATE) UTF-8 NEW", [b"* SORT"], b"OK sort done")
    refusals = [
        (b"SORT DATE UTF-8 ALL", b"BAD SORT needs a parenthesised sort program"),
        (b"SORT (DATE UTF-8 ALL", b"BAD unterminated sort program"),
        (b"SORT (DATE) UTF-8", b"BAD a charset and at least one search key are required"),
        (b"SORT (DATE) ISO-8859-1 ALL", b"NO [BADCHARSET (US-ASCII UTF-8)] charset"),
        (b"SORT (DISPLAYFROM) UTF-8 ALL", b"BAD unknown sort key DISPLAYFROM"),
        (b"SORT (REVERSE) UTF-8 ALL", b"BAD REVERSE must be followed by a sort key"),
        (b"SORT (DATE) UTF-8 FOO", b"BAD unsupported search key FOO"),
        (b"THREAD", b"BAD THREAD needs an algorithm, a charset and search criteria"),
        (b"THREAD ORDEREDSUBJECT", b"BAD THREAD needs an algorithm, a charset and search criteria"),
        (b"THREAD REFS UTF-8 ALL", b"BAD unsupported threading algorithm REFS"),
        (b"THREAD REFERENCES UTF-8 ALL",
         b"NO [CANNOT] THREAD=REFERENCES is unavailable: conversation threading is not enabled on this server; "
         b"use ORDEREDSUBJECT"),
        (b"THREAD ORDEREDSUBJECT UTF-8", b"BAD a charset and at least one search key are required"),
        (b"THREAD ORDEREDSUBJECT ISO-8859-1 ALL", b"NO [BADCHARSET (US-ASCII UTF-8)] charset"),
    ]
    for i, (text, want) in enumerate(refusals):
        r.expect(b"r%d" % i, text, [], want)
    r.expect(b"t3", b"THREAD orderedsubject utf-8 ALL", [b"* THREAD (4)(1 (2)(5))(3)"], b"OK thread done")
    c.logout()


def case_acl(port):
    alice = Raw(port, ALICE)
    bob = Raw(port, BOB)
    shared = b'"Other Users/alice@example.org/Team"'
    alice.expect(b"a1", b"CREATE Team", [], b"OK create done")
    lines = alice.cmd(b"a2", b"APPEND Team {%d+}\r\n" % len(CORPUS[0][2]) + CORPUS[0][2])
    check(lines[-1].startswith(b"a2 OK"), lines)

    # Before any grant the mailbox does not exist for bob.
    bob.expect(b"b1", b"SELECT " + shared, [], b"NO [NONEXISTENT] no such mailbox")
    bob.expect(b"b2", b"MYRIGHTS " + shared, [], b"NO [NONEXISTENT] no such mailbox")

    alice.expect(b"a3", b"SETACL Team bob@example.org lr", [], b"OK setacl complete")
    alice.expect(b"a4", b"GETACL Team",
                 [b'* ACL "Team" "alice@example.org" lrswipkxteacd "bob@example.org" lr'], b"OK getacl complete")
    alice.expect(b"a5", b"MYRIGHTS Team", [b'* MYRIGHTS "Team" lrswipkxteacd'], b"OK myrights complete")
    alice.expect(b"a6", b"LISTRIGHTS Team nobody@example.org",
                 [b'* LISTRIGHTS "Team" "nobody@example.org" "" l r s w i p k x t e a c d'],
                 b"OK listrights complete")

    # Bob uses the grant: reads, but may not insert or administer.
    bob.expect(b"b3", b"MYRIGHTS " + shared, [b'* MYRIGHTS "Other Users/alice@example.org/Team" lr'],
               b"OK myrights complete")
    lines = bob.cmd(b"b4", b"EXAMINE " + shared)
    check(lines[0] == b"* 1 EXISTS\r\n" and lines[-1] == b"b4 OK [READ-ONLY] selected\r\n", lines)
    bob.expect(b"b5", b"SEARCH SUBJECT kickoff", [b"* SEARCH 1"], b"OK search done")
    lines = bob.cmd(b"f1", b"FETCH 1 (BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    check(lines[-1] == b"f1 OK fetch done\r\n" and b"Subject: Project kickoff" in b"".join(lines), lines)
    bob.expect(b"b6", b"SORT (SUBJECT) UTF-8 ALL", [b"* SORT 1"], b"OK sort done")
    bob.expect(b"b7", b"GETACL " + shared, [], b'NO [NOPERM] insufficient rights: the "a" right required')
    bob.expect(b"b8", b"APPEND " + shared + b" {5}", [],
               b'NO [NOPERM] insufficient rights: the "i" right required')
    bob.expect(b"b9", b"SETACL " + shared + b" carol@example.org lr", [],
               b'NO [NOPERM] insufficient rights: the "a" right required')

    # Adding "i" and "a": bob appends and grants a third user.
    alice.expect(b"a7", b"SETACL Team bob@example.org +ia", [], b"OK setacl complete")
    lines = bob.cmd(b"b10", b"APPEND " + shared + b" {%d+}\r\n" % len(CORPUS[2][2]) + CORPUS[2][2])
    check(lines[-1].startswith(b"b10 OK [APPENDUID 1 "), lines)
    bob.expect(b"b11", b"SETACL " + shared + b" carol@example.org +lrc", [], b"OK setacl complete")
    alice.expect(b"a8", b"GETACL Team",
                 [b'* ACL "Team" "alice@example.org" lrswipkxteacd "bob@example.org" lria '
                  b'"carol@example.org" lrkxc'], b"OK getacl complete")
    bob.expect(b"b12", b"SEARCH ALL", [b"* SEARCH 1"], b"OK search done")

    # Refusals of SETACL, DELETEACL and LISTRIGHTS.
    refusals = [
        (b"SETACL Team anyone lr", b'NO the "anyone" identifier is not supported on a multi-tenant server'),
        (b"SETACL Team ANYONE lr", b'NO the "anyone" identifier is not supported on a multi-tenant server'),
        (b"SETACL Team -bob@example.org lr", b"BAD negative rights are not supported"),
        (b'SETACL Team "bob\texample.org" lr', b"BAD malformed identifier"),
        (b"SETACL Team bob@example.org lR", b"BAD the 'R' right is not supported"),
        (b'SETACL Team bob@example.org "l r"', b"BAD the ' ' right is not supported"),
        (b"SETACL Team nobody@example.org lr", b"NO no such identifier in this tenant"),
        (b"SETACL Team olga@example.net lr", b"NO no such identifier in this tenant"),
        (b"SETACL Team alice@example.org lr", b"NO an account already holds every right over its own mailboxes"),
        (b"SETACL Nowhere bob@example.org lr", b"NO [NONEXISTENT] no such mailbox"),
        (b"SETACL Team bob@example.org", b"BAD SETACL needs a mailbox, an identifier and rights"),
        (b"GETACL", b"BAD GETACL needs a mailbox"),
        (b"MYRIGHTS", b"BAD MYRIGHTS needs a mailbox"),
        (b"DELETEACL Team", b"BAD DELETEACL needs a mailbox and an identifier"),
        (b"LISTRIGHTS Team", b"BAD LISTRIGHTS needs a mailbox and an identifier"),
        (b"GETACL \"Other Users/nobody@example.org/Team\"", b"NO [NONEXISTENT] no such mailbox"),
        (b"GETACL \"Other Users\"", b"NO [NONEXISTENT] no such mailbox"),
    ]
    for i, (text, want) in enumerate(refusals):
        alice.expect(b"r%d" % i, text, [], want)
    # The grant to a mailbox that did not exist created nothing.
    alice.expect(b"a9", b"SELECT Nowhere", [], b"NO [NONEXISTENT] no such mailbox")

    # Revoking: DELETEACL finds the row as SETACL wrote it, whatever the
    # letter case of the identifier; bob's next command on the selected
    # mailbox is refused.
    alice.expect(b"a10", b"DELETEACL Team BOB@Example.ORG", [], b"OK deleteacl complete")
    alice.expect(b"a11", b"GETACL Team",
                 [b'* ACL "Team" "alice@example.org" lrswipkxteacd "carol@example.org" lrkxc'],
                 b"OK getacl complete")
    bob.expect(b"b13", b"SEARCH ALL", [], b"NO [NONEXISTENT] no such mailbox")
    bob.expect(b"b14", b"SELECT " + shared, [b"* OK [CLOSED] previous mailbox closed"],
               b"NO [NONEXISTENT] no such mailbox")

    # Lookup without read: "l" alone gives NOPERM for reading.
    alice.expect(b"a12", b"SETACL Team bob@example.org l", [], b"OK setacl complete")
    bob.expect(b"b15", b"SELECT " + shared, [], b'NO [NOPERM] insufficient rights: the "r" right required')
    # An empty rights list removes the row, as DELETEACL does.
    alice.expect(b"a13", b'SETACL Team bob@example.org ""', [], b"OK setacl complete")
    bob.expect(b"b16", b"MYRIGHTS " + shared, [], b"NO [NONEXISTENT] no such mailbox")


def case_limits(port):
    r = Raw(port)
    lines = r.cmd(b"s1", b"SELECT Big")
    check(lines[0] == b"* 2001 EXISTS\r\n", lines)
    opens = b"NO [LIMIT] this command would open 2001 messages and at most 2000 are read; narrow it with " \
            b"search criteria, or sort on ARRIVAL or SIZE"
    r.expect(b"l1", b"SORT (SUBJECT) UTF-8 ALL", [], opens)
    r.expect(b"l2", b"SORT (ARRIVAL) UTF-8 TEXT x", [], opens)
    r.expect(b"l3", b"THREAD ORDEREDSUBJECT UTF-8 ALL", [], opens)
    # Arrival times fall as UIDs rise in this mailbox; sizes are 2000 + UID mod 7.
    r.expect(b"l4", b"SORT (ARRIVAL) UTF-8 ALL",
             [b"* SORT " + b" ".join(b"%d" % n for n in range(2001, 0, -1))], b"OK sort done")
    r.expect(b"l5", b"SORT (SIZE) UTF-8 5:8", [b"* SORT 7 8 5 6"], b"OK sort done")
    r.expect(b"l6", b"SEARCH RETURN (COUNT MAX) LARGER 2005", [b'* ESEARCH (TAG "l6") COUNT 286 MAX 2001'],
             b"OK search done")
    # A large mailbox is no refusal in itself: what bounds the work is the
    # messages that must be opened.
    r.cmd(b"s2", b"SELECT Huge")
    r.expect(b"l7", b"SORT (ARRIVAL) UTF-8 ALL",
             [b"* SORT " + b" ".join(b"%d" % n for n in range(20001, 0, -1))], b"OK sort done")
    r.expect(b"l8", b"THREAD ORDEREDSUBJECT UTF-8 ALL", [],
             b"NO [LIMIT] this command would open 20001 messages and at most 2000 are read; narrow it with "
             b"search criteria, or sort on ARRIVAL or SIZE")

def case_references(port):
    c = login(port)
    c.create("Threads")
    msgs = [
        ["Message-ID: <a@x.example>", "Subject: Plan", "Date: Mon, 5 Jan 2026 10:00:00 +0000"],
        ["Message-ID: <b@x.example>", "In-Reply-To: <a@x.example>", "References: <a@x.example>",
         "Subject: Re: Plan", "Date: Wed, 7 Jan 2026 10:00:00 +0000"],
        ["Message-ID: <c@x.example>", "Subject: Lunch", "Date: Tue, 6 Jan 2026 10:00:00 +0000"],
        ["Message-ID: <d@x.example>", "In-Reply-To: <a@x.example>", "References: <a@x.example>",
         "Subject: Re: Plan", "Date: Sun, 4 Jan 2026 10:00:00 +0000"],
    ]
    for headers in msgs:
        typ, data = c.append("Threads", None, None, message(["From: a@x.example"] + headers, "text"))
        check(typ == "OK", (typ, data))
    c.select("Threads")
    check("THREAD=REFERENCES" in c.capabilities, c.capabilities)
    # One stored conversation {1, 2, 4} rooted at its earliest message 4
    # (sent 4 Jan), then message 3 (6 Jan) alone.
    typ, data = c.thread("REFERENCES", "UTF-8", "ALL")
    check(typ == "OK" and data == [b"(4 (1)(2))(3)"], (typ, data))
    typ, data = c.thread("REFERENCES", "UTF-8", "NOT SUBJECT lunch")
    check(data == [b"(4 (1)(2))"], data)
    typ, data = c.thread("REFERENCES", "UTF-8", "SUBJECT lunch")
    check(data == [b"(3)"], data)
    c.logout()


# ---------------------------------------------------------------------------
# Summary records and message bytes give the same answers: the same messages
# in two mailboxes, "Sum" with summary records and "Raw" without (the test
# removes them between the two cases), asked the same commands.

def parity_corpus():
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    data = os.path.join(here, "..", "..", "mime", "testdata")
    msgs = [open(os.path.join(data, f), "rb").read() for f in sorted(os.listdir(data)) if f.endswith(".eml")]
    long_field = "X-Long: " + " ".join("word%d" % i for i in range(1500))
    msgs += [
        message(["From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <juergen@example.org>",
                 "To: =?ISO-8859-1?Q?Fran=E7ois?= <francois@example.net>, bob@example.org",
                 "Cc: Team: carol@example.org, dave@example.org;",
                 "Subject: =?UTF-8?Q?Re:_[list]_Fwd:_caf=C3=A9_cr=C3=A8me?=",
                 "Date: Thu, 8 Jan 2026 23:30:00 -0500", "Message-ID: <m1@example.org>"], "crème brûlée"),
        message(["From: \"Smith, Ann\" <ann@example.org>", "Subject: RE: re: Fwd: [ops] [ops] Status (fwd)",
                 "Date: 9 Jan 26 01:02:03 +0100", "To: undisclosed-recipients:;",
                 "Bcc: hidden@example.org", "Reply-To: list@example.org"], "status report"),
        message(["From: no date <nd@example.org>", "Subject: =?utf-8?b?5pel5pys6Kqe?= and more",
                 "Content-Type: multipart/alternative; boundary=\"b1\""],
                "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain part\r\n--b1\r\n"
                "Content-Type: text/html\r\n\r\n<p>html part</p>\r\n--b1--"),
        message(["From: long@example.org", "Subject: a long header", long_field,
                 "Date: Bad date here", "Message-ID: <long@example.org>"], "the long one"),
        message(["From: eight@example.org", "Subject: 8-bit \xe4\xf6\xfc latin",
                 "Date: Sat, 10 Jan 2026 12:00:00 GMT"], "eight").replace("\xe4\xf6\xfc".encode(), b"\xe4\xf6\xfc"),
        b"Subject: header only, no body\r\nFrom: x@example.org\r\n",
        message(["From: att@example.org", "To: bob@example.org", "Subject: with an attachment",
                 "Date: Sun, 11 Jan 2026 08:00:00 +0000", "MIME-Version: 1.0",
                 "Content-Type: multipart/mixed; boundary=zz"],
                "--zz\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--zz\r\n"
                "Content-Type: message/rfc822\r\n\r\nFrom: inner@example.org\r\nSubject: inner\r\n"
                "Date: Mon, 12 Jan 2026 08:00:00 +0000\r\n\r\ninner body\r\n--zz\r\n"
                "Content-Type: application/pdf; name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\nJVBERi0xLjQK\r\n--zz--"),
    ]
    return msgs


# The same corpus in three mailboxes: the test leaves "Sum" with the records
# delivery wrote, takes every record from "Raw" and turns those of "Old" into
# a store's of an earlier version (whole summaries only).
def case_parity_load(port):
    c = login(port)
    for box in ("Raw", "Sum", "Old"):
        c.create(box)
        for i, raw in enumerate(parity_corpus()):
            when = '"%02d-Jan-2026 10:00:00 +0000"' % (i + 1)
            typ, data = c.append(box, r"(\Seen)" if i % 3 == 0 else None, when, raw)
            check(typ == "OK", (typ, data))
    c.logout()


PARITY_COMMANDS = [
    b"FETCH 1:* (ENVELOPE)", b"FETCH 1:* (BODY)", b"FETCH 1:* (BODYSTRUCTURE)",
    b"FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE)", b"UID FETCH 1:* (ENVELOPE INTERNALDATE)",
    b"FETCH 2,4 (BODY.PEEK[HEADER.FIELDS (SUBJECT)] ENVELOPE)",
    b"SEARCH SUBJECT fwd", b"SEARCH SUBJECT caf\xc3\xa9", b"SEARCH FROM j\xc3\xbcrgen", b"SEARCH FROM example",
    b"SEARCH TO francois", b"SEARCH CC dave", b"SEARCH BCC hidden", b"SEARCH HEADER Message-ID example",
    b"SEARCH HEADER X-Long word1499", b"SEARCH HEADER Content-Type multipart", b"SEARCH HEADER X-Missing \"\"",
    b"SEARCH SENTSINCE 8-Jan-2026", b"SEARCH SENTBEFORE 9-Jan-2026", b"SEARCH SENTON 9-Jan-2026",
    b"SEARCH OR SUBJECT status NOT FROM example.org", b"SEARCH SEEN SUBJECT a", b"SEARCH BODY part",
    b"SEARCH TEXT inner", b"SEARCH CHARSET UTF-8 SUBJECT \xe6\x97\xa5\xe6\x9c\xac",
    b"UID SEARCH RETURN (MIN MAX COUNT ALL) HEADER Subject e",
    b"SORT (SUBJECT) UTF-8 ALL", b"SORT (DATE) UTF-8 ALL", b"SORT (REVERSE DATE SUBJECT) UTF-8 ALL",
    b"SORT (FROM) UTF-8 ALL", b"SORT (TO CC) UTF-8 ALL", b"SORT (SIZE ARRIVAL) UTF-8 ALL",
    b"UID SORT (SUBJECT) UTF-8 SUBJECT re", b"SORT (DATE) UTF-8 BODY part", b"SORT (FROM) UTF-8 SENTSINCE 1-Jan-2026",
    b"THREAD ORDEREDSUBJECT UTF-8 ALL", b"UID THREAD ORDEREDSUBJECT UTF-8 NOT SUBJECT inner",
    b"SORT (DATE) UTF-8 SEEN", b"SORT (SUBJECT) UTF-8 NOT SEEN", b"THREAD ORDEREDSUBJECT UTF-8 UNSEEN",
    b"SORT (FROM) UTF-8 SEEN SUBJECT e", b"SEARCH UNSEEN HEADER Subject e", b"SORT (SUBJECT) UTF-8 NEW",
]


def case_parity_compare(port):
    r = Raw(port)
    answers = {}
    for box in (b"Raw", b"Sum", b"Old"):
        lines = r.cmd(b"s", b"SELECT " + box)
        check(lines[-1].startswith(b"s OK"), lines)
        answers[box] = []
        for n, command in enumerate(PARITY_COMMANDS):
            tag = b"p%d" % n
            got = r.cmd(tag, command)
            check(got[-1].startswith(tag + b" OK"), (command, got))
            answers[box].append(got)
    for n, command in enumerate(PARITY_COMMANDS):
        for box in (b"Sum", b"Old"):
            check(answers[b"Raw"][n] == answers[box][n],
                  "%r:\nraw     %r\n%-7s %r" % (command, answers[b"Raw"][n], box.decode(), answers[box][n]))
    # Not vacuous: the header searches found something.
    check(any(l.startswith(b"* SEARCH ") for l in answers[b"Sum"][PARITY_COMMANDS.index(b"SEARCH SUBJECT fwd")]),
          answers[b"Sum"])


# A mailbox of 20,001 messages whose records hold summaries but whose bodies
# were never stored: SORT, THREAD and header SEARCH answer from the summaries
# alone (reading a body would fail).
def case_summary_sort(port):
    r = Raw(port)
    lines = r.cmd(b"s1", b"SELECT Summed")
    check(lines[0] == b"* 20001 EXISTS\r\n", lines)
    # Sizes are 2000 + UID mod 7, arrival times fall as UIDs rise: sorted
    # and searched on those alone, before any header key was read (the
    # message records answer) and after (the keys held since answer), alike.
    by_size = b"* SORT " + b" ".join(b"%d" % u for k in range(7) for u in range(1, 20002) if u % 7 == k)
    larger = b'* ESEARCH (TAG "%s") COUNT ' + b"%d" % sum(1 for u in range(1, 20002) if u % 7 >= 5)
    since = b"* SEARCH " + b" ".join(b"%d" % u for u in range(1, 20002))

    def size_and_date(n):
        r.expect(b"z%d" % n, b"SORT (SIZE) UTF-8 ALL", [by_size], b"OK sort done")
        r.expect(b"y%d" % n, b"SORT (REVERSE ARRIVAL) UTF-8 UID 1:5", [b"* SORT 1 2 3 4 5"], b"OK sort done")
        r.expect(b"x%d" % n, b"SEARCH RETURN (COUNT) LARGER 2004", [larger % (b"x%d" % n)], b"OK search done")
        r.expect(b"w%d" % n, b"SEARCH SINCE 14-Nov-2023", [since], b"OK search done")
        r.expect(b"v%d" % n, b"SEARCH SINCE 15-Nov-2023", [b"* SEARCH"], b"OK search done")

    size_and_date(1)
    # Subjects are "m" + UID mod 3; sent dates rise with the UID.
    want = [u for k in range(3) for u in range(1, 20002) if u % 3 == k]
    r.expect(b"m1", b"SORT (SUBJECT) UTF-8 ALL", [b"* SORT " + b" ".join(b"%d" % n for n in want)], b"OK sort done")
    r.expect(b"m2", b"SORT (REVERSE DATE) UTF-8 ALL",
             [b"* SORT " + b" ".join(b"%d" % n for n in range(20001, 0, -1))], b"OK sort done")
    r.expect(b"m3", b"SEARCH RETURN (COUNT) SUBJECT m1", [b'* ESEARCH (TAG "m3") COUNT 6667'], b"OK search done")
    # Arrival times fall as UIDs rise.
    r.expect(b"m4", b"SORT (ARRIVAL) UTF-8 SUBJECT m2 UID 1:10", [b"* SORT 8 5 2"], b"OK sort done")
    lines = r.cmd(b"m5", b"FETCH 20001 (ENVELOPE)")
    check(lines[-1] == b"m5 OK fetch done\r\n" and b'"m0"' in lines[0], lines)
    size_and_date(2)
    # A body key still needs the bodies: 20,001 of them is over the bound.
    r.expect(b"m6", b"SORT (SUBJECT) UTF-8 BODY x", [],
             b"NO [LIMIT] this command would open 20001 messages and at most 2000 are read; narrow it with "
             b"search criteria, or sort on ARRIVAL or SIZE")


if __name__ == "__main__":
    globals()["case_" + sys.argv[1]](int(sys.argv[2]))
    print("ok", sys.argv[1])
