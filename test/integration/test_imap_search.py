"""SEARCH, SORT, THREAD and ACL against the real mirvakd over a store filled
by mirvak-seed: python3's imaplib searches the seeded INBOX, and two seeded
accounts share a mailbox over two sessions (grant, use, revoke).
"""

import base64
import imaplib
import re

from test_imap_seeded import ACCOUNTS, MESSAGES, PASSWORD, WAIT, address, seeded  # noqa: F401

SHARED = '"Other Users/%s/Shared"'


def session(host, port, i):
    c = imaplib.IMAP4(host, port, timeout=WAIT)
    assert c.login(address(i), PASSWORD)[0] == "OK"
    return c


def test_search_sort_thread_on_the_seeded_inbox(seeded):
    _, host, port = seeded
    assert ACCOUNTS >= 2 and MESSAGES == 4
    c = session(host, port, 0)
    assert c.select("INBOX")[0] == "OK"
    assert c.search(None, "ALL") == ("OK", [b"1 2 3 4"])
    # Every seeded message is from its own sender, with its own subject.
    for seq in range(1, MESSAGES + 1):
        typ, data = c.search(None, 'SUBJECT "seed 0/%d"' % (seq - 1))
        assert typ == "OK" and data == [str(seq).encode()], data
        assert c.search(None, "FROM sender%d@" % (seq - 1)) == ("OK", [str(seq).encode()])
    assert c.search(None, "SENTON 1-Jan-2026") == ("OK", [b"1 2 3 4"])
    # One-character words are no search terms: "seed 0/3" asks for "seed".
    assert c.search(None, "TEXT", '"seed 0/3"') == ("OK", [b"1 2 3 4"])
    assert c.search(None, "TEXT", "sender3") == ("OK", [b"4"])
    assert c.search(None, "NOT", "TEXT", "sender3") == ("OK", [b"1 2 3"])
    assert c.sort("(REVERSE ARRIVAL)", "UTF-8", "ALL")[0] == "OK"
    assert c.sort("(SUBJECT)", "UTF-8", "ALL") == ("OK", [b"1 2 3 4"])
    assert c.sort("(REVERSE SUBJECT)", "UTF-8", "ALL") == ("OK", [b"4 3 2 1"])
    # Equal Date headers: the threads follow the sequence numbers.
    assert c.thread("ORDEREDSUBJECT", "UTF-8", "ALL") == ("OK", [b"(1)(2)(3)(4)"])
    typ, data = c.uid("SEARCH", "ALL")
    uids = data[0].split()
    assert len(uids) == MESSAGES
    typ, data = c._simple_command("UID", "SEARCH", "RETURN", "(MIN MAX COUNT)", "ALL")
    assert typ == "OK"
    esearch = c.untagged_responses.pop("ESEARCH")[0]
    assert esearch.endswith(b"UID MIN %s MAX %s COUNT 4" % (uids[0], uids[-1])), esearch
    c.logout()


def test_acl_between_two_seeded_accounts(seeded):
    _, host, port = seeded
    owner = session(host, port, 0)
    reader = session(host, port, 1)
    shared = SHARED % address(0)
    assert owner.create("Shared")[0] == "OK"
    for k in range(3):
        msg = ("From: a@x.example\r\nSubject: %s\r\n\r\nbody %d\r\n" % (["Plan", "Re: plan", "Other"][k], k)).encode()
        assert owner.append("Shared", None, None, msg)[0] == "OK"

    # Nothing is visible before the grant.
    typ, data = reader.select(shared)
    assert typ == "NO" and b"NONEXISTENT" in data[0], data

    # Grant: the reader reads, searches and threads the owner's mailbox.
    assert owner.setacl("Shared", address(1), "lrs")[0] == "OK"
    typ, data = owner.getacl("Shared")
    assert data == [b'"Shared" "%s" lrswipkxteacd "%s" lrs' % (address(0).encode(), address(1).encode())], data
    typ, data = reader.myrights(shared)
    assert typ == "OK" and data[0].endswith(b" lrs"), data
    typ, data = reader.select(shared)
    assert typ == "OK" and data == [b"3"], data
    assert reader.search(None, "SUBJECT plan") == ("OK", [b"1 2"])
    assert reader.sort("(SUBJECT)", "UTF-8", "ALL") == ("OK", [b"3 1 2"])
    assert reader.thread("ORDEREDSUBJECT", "UTF-8", "ALL") == ("OK", [b"(1 2)(3)"])
    typ, data = reader.append(shared, None, None, b"Subject: x\r\n\r\ny\r\n")
    assert typ == "NO" and b"NOPERM" in data[0], data

    # Revoke: the reader's next command on the selected mailbox is refused.
    assert owner.deleteacl("Shared", address(1))[0] == "OK"
    typ, data = reader.search(None, "ALL")
    assert typ == "NO" and b"NONEXISTENT" in data[0], data
    typ, data = reader.myrights(shared)
    assert typ == "NO" and b"NONEXISTENT" in data[0], data
    owner.logout()
    reader.logout()


NEEDLE = "zyxwvutsrare"


def scan_message(i, body, headers="Content-Type: text/plain; charset=utf-8\r\n", subject=None):
    subject = subject or f"scan {i}"
    return (f"From: s{i}@example.org\r\nSubject: {subject}\r\nMIME-Version: 1.0\r\n{headers}\r\n{body}\r\n").encode()


def b64(text, charset="utf-8"):
    return base64.b64encode(text.encode(charset)).decode()


# Where the word is held in the messages that hold it, by position in the
# mailbox (spread over the reads of a few messages each and their waves).
NEEDLE_AT = {
    0: ("plain text", lambda i: scan_message(i, f"Some words then {NEEDLE.upper()}, more words.")),
    63: ("a quoted-printable soft break inside the word",
         lambda i: scan_message(i, "a zyxwv=\r\nutsrare b=C3=A4\r\n",
                                "Content-Type: text/plain; charset=utf-8\r\n"
                                "Content-Transfer-Encoding: quoted-printable\r\n")),
    64: ("a base64 body", lambda i: scan_message(i, b64(f"Grüße {NEEDLE} vom Rhein\r\n"),
                                                "Content-Type: text/plain; charset=utf-8\r\n"
                                                "Content-Transfer-Encoding: base64\r\n")),
    255: ("markup inside the word", lambda i: scan_message(i, "<p>zyxw<b>vutsrare</b></p>",
                                                            "Content-Type: text/html\r\n")),
    256: ("another charset", lambda i: scan_message(i, b64(f"{NEEDLE} hi\r\n", "utf-16-le"),
                                                    "Content-Type: text/plain; charset=utf-16le\r\n"
                                                    "Content-Transfer-Encoding: base64\r\n")),
    300: ("an attached message", lambda i: scan_message(
        i, f"--b\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--b\r\nContent-Type: message/rfc822\r\n\r\n"
           f"Subject: inner\r\n\r\ninner text {NEEDLE}s\r\n--b--",
        "Content-Type: multipart/mixed; boundary=b\r\n")),
    519: ("a large message, read on its own", lambda i: scan_message(
        i, f"first line {NEEDLE}\r\n" + "filler words for the size of it\r\n" * 140000)),
}
# Messages that only seem to hold it.
NOT_IN_BODY = {
    100: ("a binary attachment", lambda i: scan_message(
        i, f"--b\r\nContent-Type: text/plain\r\n\r\nnothing\r\n--b\r\nContent-Type: application/octet-stream\r\n"
           f"Content-Transfer-Encoding: base64\r\n\r\n{b64(NEEDLE)}\r\n--b--",
        "Content-Type: multipart/mixed; boundary=b\r\n")),
    101: ("the subject", lambda i: scan_message(i, "plain words", subject=f"about {NEEDLE}")),
    102: ("part of a longer word", lambda i: scan_message(i, f"pre{NEEDLE} and {NEEDLE[:8]}")),
}
SCAN_MESSAGES = 520


def test_body_search_reads_the_text_a_reader_sees(seeded):
    """SEARCH BODY over more messages than one read takes: the hits are the
    messages whose decoded text holds the word, whatever the encoding."""
    _, host, port = seeded
    c = session(host, port, 1)
    assert c.create("Scan")[0] == "OK"
    for i in range(SCAN_MESSAGES):
        make = NEEDLE_AT.get(i, NOT_IN_BODY.get(i, (None, None)))[1]
        raw = make(i) if make else scan_message(i, f"ordinary message {i} about the quarterly budget")
        assert c.append("Scan", None, None, raw)[0] == "OK", i
    assert c.select("Scan")[0] == "OK"
    want = [i + 1 for i in sorted(NEEDLE_AT)]
    typ, data = c.search(None, "BODY", NEEDLE)
    assert typ == "OK"
    got = [int(n) for n in data[0].split()]
    missed = {NEEDLE_AT[n - 1][0] for n in want if n not in got}
    extra = {NOT_IN_BODY.get(n - 1, ("message %d" % n,))[0] for n in got if n not in want}
    assert not missed and not extra, (missed, extra)
    assert c.search(None, "TEXT", NEEDLE) == ("OK", [" ".join(str(n) for n in sorted(want + [102])).encode()])
    typ, data = c.search(None, "NOT", "BODY", NEEDLE)
    assert typ == "OK" and len(data[0].split()) == SCAN_MESSAGES - len(want)
    typ, data = c.search(None, "BODY", '"quarterly budget"')
    assert typ == "OK" and len(data[0].split()) == SCAN_MESSAGES - len(NEEDLE_AT) - len(NOT_IN_BODY)
    typ, data = c.uid("SEARCH", "BODY", NEEDLE)
    assert typ == "OK" and len(data[0].split()) == len(want)
    # SORT reads the same text: the hits, smallest first.
    typ, data = c.fetch("1:*", "(RFC822.SIZE)")
    assert typ == "OK"
    size = {int(m.group(1)): int(m.group(2)) for m in
            (re.match(rb"(\d+) \(RFC822\.SIZE (\d+)\)", d) for d in data)}
    typ, data = c.sort("(SIZE)", "UTF-8", "BODY", NEEDLE)
    assert typ == "OK"
    assert [int(n) for n in data[0].split()] == sorted(want, key=lambda n: (size[n], n))
    c.logout()
