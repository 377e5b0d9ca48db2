"""Summary records in the real mirvakd: mail that mirvak-seed stored without
them gets them from the daemon's background backfill, while IMAP keeps
answering; a SORT that needed every message opened (and was refused over
2,000 of them) then answers from the records, with the same order and the
same SEARCH results, also under a header search the compact records answer
and one only the whole summaries do; mail appended afterwards has its record
at once. FETCH's ENVELOPE, BODY and BODYSTRUCTURE answer byte for byte as
the message does, before the backfill and after it, for odd messages
appended, copied, moved and expunged.
"""

import imaplib
import threading

import pytest

from conftest import run_seed

DOMAIN = "summaries.example"
PASSWORD = "summariespw4imap"
MESSAGES = 2050
WAIT = 60


def seed(mirvakd, messages=MESSAGES):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Summaries", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox",
             str(messages), "--bytes-per-mailbox", str(messages * 1200), "--concurrency", "1", "--summaries", "off",
             timeout=300)


def session(daemon):
    host, port = daemon.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    assert c.login(f"user0@{DOMAIN}", PASSWORD)[0] == "OK"
    typ, data = c.select("INBOX")
    assert typ == "OK", data
    return c


def numbers(data):
    return [int(n) for n in data[0].split()] if data and data[0] else []


@pytest.mark.embedded_only
def test_backfill_lets_sort_answer_from_the_records(mirvakd):
    seed(mirvakd)
    # Seeded subjects are "seed 0/<n>" for n = 0.. in UID order, all sent at the same instant.
    by_subject = [n + 1 for n in sorted(range(MESSAGES), key=lambda n: f"SEED 0/{n}")]

    # Without the backfill every header is read from the message.
    d = mirvakd.start({"MIRVAK_SUMMARY_BACKFILL_BATCH": "0"})
    c = session(d)
    typ, data = c.sort("(SUBJECT)", "UTF-8", "ALL")
    assert typ == "NO" and b"[LIMIT] this command would open 2050 messages" in data[0], (typ, data)
    typ, before = c.search(None, "SUBJECT", '"seed 0/17"')
    assert typ == "OK" and numbers(before) == [n + 1 for n in range(MESSAGES) if "seed 0/17" in f"seed 0/{n}"]
    typ, first_300 = c.sort("(SUBJECT)", "UTF-8", "UID", "1:300")
    assert typ == "OK" and numbers(first_300) == [n for n in by_subject if n <= 300], first_300
    c.logout()
    assert d.stop() == 0

    d = mirvakd.start({"MIRVAK_SUMMARY_BACKFILL_PAUSE_MS": "0"})
    line = d.wait_for("summary backfill done", timeout=240)
    assert f"written={MESSAGES}" in line, line
    c = session(d)
    typ, data = c.sort("(SUBJECT)", "UTF-8", "ALL")
    assert typ == "OK" and numbers(data) == by_subject
    assert c.search(None, "SUBJECT", '"seed 0/17"') == ("OK", before)
    assert c.sort("(SUBJECT)", "UTF-8", "UID", "1:300") == ("OK", first_300)
    # A header search under the sort: one on a field the compact records
    # hold, and one on a field only the whole summaries do.
    typ, data = c.sort("(SUBJECT)", "UTF-8", "SUBJECT", '"seed 0/17"')
    assert typ == "OK" and numbers(data) == [n for n in by_subject if n in numbers(before)], data
    typ, data = c.sort("(SUBJECT)", "UTF-8", "NOT", "HEADER", "X-Absent", "x")
    assert typ == "OK" and numbers(data) == by_subject

    # An appended message is summarised as it is stored.
    typ, _ = c.append("INBOX", None, None,
                      f"From: a@{DOMAIN}\r\nSubject: Re: aaa first\r\n\r\nx\r\n".encode())
    assert typ == "OK"
    c.noop()
    typ, data = c.sort("(SUBJECT)", "UTF-8", "ALL")
    assert typ == "OK" and numbers(data) == [MESSAGES + 1] + by_subject
    typ, data = c.fetch(str(MESSAGES + 1), "(ENVELOPE)")
    assert typ == "OK" and b'"Re: aaa first"' in data[0], data
    c.logout()
    assert d.stop() == 0


# Messages whose envelopes and structures are easy to get wrong.
ODD = [
    b"From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.org>\r\nTo: a@example.org, Team: b@example.org;\r\n"
    b"Subject: =?ISO-8859-1?Q?Re:_caf=E9?= [x]\r\nDate: Thu, 8 Jan 2026 23:30:00 -0500\r\n"
    b"Message-ID: <m@example.org>\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    b"--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
    b"Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nFrom: i@example.org\r\n\r\nx\r\n--b--\r\n",
    b"Subject: header only, no body\r\nFrom: x@example.org\r\n",
    b"To: nobody@example.org\r\n\r\nno subject, no from, no date\r\n",
    b"From: J\xc3\xbcrgen <j@example.org>\r\nSubject: caf\xc3\xa9 \xe4\xf6\xfc latin\r\n\r\nb\xc3\xa4r\r\n",
    b"From: \"Doe, \\\"J\\\"\" <j\\\\d@example.org>\r\nSubject: a \"quoted\" \\ subject\r\n"
    b"In-Reply-To: <a@b>\r\nReply-To: r@example.org\r\nSender: s@example.org\r\nCc: Empty:;\r\n\r\nx\r\n",
    b"Subject: folded\r\n across\r\n\tlines\r\nFrom: <@route.example:a@example.org>\r\n\r\nx\r\n",
    b"Subject: =?utf-8?q?=E6=97=A5=E6=9C=AC?= =?x-unknown?Q?who?=\r\n"
    b"Content-Type: multipart/mixed; boundary=\"o\"\r\n\r\n--o\r\n"
    b"Content-Type: multipart/alternative; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain; charset=utf-8\r\n"
    b"Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=C3=A9\r\n--i\r\nContent-Type: text/html\r\n\r\n"
    b"<p>x</p>\r\n--i--\r\n--o\r\nContent-Type: application/pdf; name=\"a b.pdf\"\r\n"
    b"Content-Disposition: attachment; filename*=UTF-8''%C3%A9.pdf\r\nContent-Transfer-Encoding: base64\r\n"
    b"Content-Language: en, de\r\n\r\nJVBERi0=\r\n--o--\r\n",
    b"Content-Type: multipart/mixed; boundary=z\r\nSubject: unterminated\r\n\r\n--z\r\n"
    b"Content-Type: text/plain\r\n\r\nx",
    b"Content-Type: ;;;\r\nContent-Transfer-Encoding: 9bit\r\nSubject: bad type\r\n\r\nx\r\n",
    b"Subject: a long header\r\nX-Long: " + b"word " * 3000 + b"\r\nDate: Bad date here\r\n\r\nlong\r\n",
]

TEXTS = "(ENVELOPE BODY BODYSTRUCTURE)"
# A body item makes FETCH read the message and answer the rest from it too.
FROM_BYTES = "(ENVELOPE BODY BODYSTRUCTURE BODY.PEEK[HEADER.FIELDS (X-NONE)])"


def flat(data):
    return b"".join(d[0] + d[1] if isinstance(d, tuple) else d for d in data if d is not None)


def answer(c, uid, from_bytes=False):
    """The FETCH response of one message, without the body item."""
    typ, data = c.uid("FETCH", str(uid), FROM_BYTES if from_bytes else TEXTS)
    assert typ == "OK", data
    got = flat(data)
    if from_bytes and got:
        cut = got.rfind(b" BODY[HEADER.FIELDS (X-NONE)] {")
        assert cut > 0, got
        got = got[:cut] + b")"
    return got


def uids_of(c):
    typ, data = c.uid("SEARCH", None, "ALL")
    assert typ == "OK"
    return [int(n) for n in data[0].split()]


def check_box(c, box):
    """Every message of the box answers from its records as from its bytes."""
    typ, _ = c.select(box)
    assert typ == "OK"
    found = {}
    for uid in uids_of(c):
        got = answer(c, uid)
        assert b"ENVELOPE " in got, got
        assert got == answer(c, uid, from_bytes=True), (box, uid)
        found[uid] = got
    return found


@pytest.mark.embedded_only
def test_fetch_texts_answer_as_the_messages_do_before_and_after_the_backfill(mirvakd):
    seed(mirvakd, 40)
    d = mirvakd.start({"MIRVAK_SUMMARY_BACKFILL_BATCH": "0"})
    c = session(d)
    for raw in ODD:
        typ, data = c.append("INBOX", None, None, raw)
        assert typ == "OK", data
    for box in ("Copies", "Moved"):
        assert c.create(box)[0] == "OK"
    c.select("INBOX")
    uids = uids_of(c)
    assert len(uids) == 40 + len(ODD)
    odd = uids[40:]
    # Copies of seeded mail (no records) and of appended mail (records),
    # a move of each kind, and an expunge of each kind.
    assert c.uid("COPY", f"{uids[0]}:{uids[4]},{odd[0]}:{odd[-1]}", "Copies")[0] == "OK"
    assert c.uid("MOVE", f"{uids[5]},{odd[1]},{odd[3]}", "Moved")[0] == "OK"
    assert c.uid("STORE", f"{uids[6]},{odd[2]}", "+FLAGS.SILENT", r"(\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    before = {box: check_box(c, box) for box in ("INBOX", "Copies", "Moved")}
    assert len(before["INBOX"]) == 40 + len(ODD) - 5
    assert len(before["Copies"]) == 5 + len(ODD) and len(before["Moved"]) == 3
    # The whole mailbox in one FETCH: the same responses, in UID order.
    c.select("INBOX")
    typ, data = c.uid("FETCH", "1:*", TEXTS)
    assert typ == "OK"
    assert flat(data) == b"".join(before["INBOX"][u] for u in sorted(before["INBOX"]))
    c.logout()
    assert d.stop() == 0

    d = mirvakd.start({"MIRVAK_SUMMARY_BACKFILL_PAUSE_MS": "0"})
    d.wait_for("summary backfill done", timeout=120)
    c = session(d)
    after = {box: check_box(c, box) for box in ("INBOX", "Copies", "Moved")}
    assert after == before
    c.logout()
    assert d.stop() == 0



@pytest.mark.embedded_only
def test_texts_alone_answer_only_for_messages_still_there(mirvakd):
    """ENVELOPE, BODY and BODYSTRUCTURE asked for alone are answered from
    the texts records without the message records. A scattered set answers
    as message by message; a message another session expunged gets no
    response, also from a session still holding it in its view; a session
    asking for sizes beside the texts at the same moment gets the sizes."""
    seed(mirvakd, 300)
    d = mirvakd.start({"MIRVAK_SUMMARY_BACKFILL_PAUSE_MS": "0"})
    d.wait_for("summary backfill done", timeout=120)
    c = session(d)
    for raw in ODD:
        assert c.append("INBOX", None, None, raw)[0] == "OK"
    c.noop()
    uids = uids_of(c)
    # The odd messages have their texts records from the append, the
    # seeded ones from the backfill.
    assert len(uids) == 300 + len(ODD)
    want = {u: answer(c, u, from_bytes=True) for u in uids}
    scattered = uids[:300:7] + uids[300:]
    typ, data = c.uid("FETCH", ",".join(map(str, scattered)), TEXTS)
    assert typ == "OK"
    assert flat(data) == b"".join(want[u] for u in scattered)

    # Sizes beside the texts, read at the same moment as the texts alone.
    typ, data = c.uid("FETCH", "1:*", "(RFC822.SIZE BODYSTRUCTURE)")
    assert typ == "OK"
    sized = flat(data)
    assert b"RFC822.SIZE 0 " not in sized
    typ, data = c.uid("FETCH", "1:*", "(BODYSTRUCTURE)")
    assert typ == "OK"
    alone = flat(data)
    errors = []

    def repeat(items, expected):
        s = session(d)
        try:
            for _ in range(15):
                typ, got = s.uid("FETCH", "1:*", items)
                if typ != "OK" or flat(got) != expected:
                    errors.append((items, typ))
                    return
        finally:
            s.logout()

    threads = [threading.Thread(target=repeat, args=a) for a in
               [("(RFC822.SIZE BODYSTRUCTURE)", sized), ("(BODYSTRUCTURE)", alone)] * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors

    # Another session expunges some of the set; this one has not been told.
    structures = {}
    for u in scattered:
        typ, data = c.uid("FETCH", str(u), "(BODYSTRUCTURE)")
        assert typ == "OK"
        structures[u] = flat(data)
    other = session(d)
    gone = scattered[1:4] + scattered[-2:]
    assert other.uid("STORE", ",".join(map(str, gone)), "+FLAGS.SILENT", r"(\Deleted)")[0] == "OK"
    assert other.expunge()[0] == "OK"
    other.logout()
    kept = [u for u in scattered if u not in gone]
    for items, each in ((TEXTS, want), ("(BODYSTRUCTURE)", structures)):
        typ, data = c.uid("FETCH", ",".join(map(str, scattered)), items)
        assert typ == "OK"
        assert flat(data) == b"".join(each[u] for u in kept), items
    # A session selecting the mailbox now keeps its listing under the state
    # after the expunge, so the texts held from the reads above answer the
    # messages still there; those gone still get no response.
    third = session(d)
    for items, each in ((TEXTS, want), ("(BODYSTRUCTURE)", structures)):
        for _ in range(2):
            typ, data = c.uid("FETCH", ",".join(map(str, scattered)), items)
            assert typ == "OK"
            assert flat(data) == b"".join(each[u] for u in kept), items
    third.logout()
    c.logout()
    assert d.stop() == 0
