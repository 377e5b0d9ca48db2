"""FETCH, STORE, CONDSTORE and QRESYNC against the real mirvakd over a store
filled by mirvak-seed, driven by python3's imaplib as a mail client would."""

import email
import imaplib
import re

from test_imap_seeded import PASSWORD, address, message, seeded  # noqa: F401  (fixture)


def connect(host, port, user=0):
    c = imaplib.IMAP4(host, port)
    c.login(address(user), PASSWORD)
    return c


def test_fetch_items_of_seeded_messages(seeded):
    _, host, port = seeded
    c = connect(host, port)
    typ, data = c.select("INBOX")
    assert typ == "OK"
    count = int(data[0])
    assert count >= 4
    typ, data = c.fetch("1:*", "(UID FLAGS RFC822.SIZE ENVELOPE BODYSTRUCTURE)")
    assert typ == "OK"
    heads = [d[0] if isinstance(d, tuple) else d for d in data if d != b")"]
    assert len(heads) == count, data
    for i, h in enumerate(heads, 1):
        assert h.startswith(b"%d (UID " % i), h
        for item in (b"FLAGS (", b"RFC822.SIZE ", b"ENVELOPE (", b"BODYSTRUCTURE ("):
            assert item in h, h
    # The whole message has the size announced, and reads back as a message.
    typ, data = c.fetch("1", "(RFC822.SIZE BODY.PEEK[])")
    size = int(re.search(rb"RFC822.SIZE (\d+)", data[0][0]).group(1))
    raw = data[0][1]
    assert len(raw) == size
    parsed = email.message_from_bytes(raw)
    typ, data = c.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert data[0][1].strip() == ("Subject: " + parsed["Subject"]).encode()
    c.logout()


def test_fetch_sets_seen_and_store_changes_flags(seeded):
    _, host, port = seeded
    c = connect(host, port)
    c.select("INBOX")
    typ, data = c.fetch("2", "(FLAGS)")
    assert b"\\Seen" not in data[0]
    typ, data = c.fetch("2", "(BODY[TEXT])")
    assert b"FLAGS (\\Seen)" in data[0][0], data
    typ, data = c.store("2", "+FLAGS", r"(\deleted $Label1)")
    assert typ == "OK" and b"FLAGS (\\Seen \\Deleted $Label1)" in data[0], data
    typ, data = c.store("2", "-FLAGS.SILENT", r"(\Deleted)")
    assert typ == "OK" and data == [None], data
    try:
        c.store("2", "XFLAGS", r"(\Seen)")
        assert False, "an unknown STORE operation was accepted"
    except imaplib.IMAP4.error as e:
        assert "store operation" in str(e)
    typ, data = c.uid("FETCH", "1:*", "(FLAGS)")
    assert sum(b"\\Deleted" in d for d in data) == 0, data
    c.logout()


def test_condstore_and_qresync(seeded):
    _, host, port = seeded
    c = connect(host, port)
    c.enable("QRESYNC")
    typ, _ = c.select("INBOX")
    highest = int(c.response("HIGHESTMODSEQ")[1][-1])
    typ, data = c.uid("FETCH", "1:*", "(UID)")
    uids = [int(re.search(rb"UID (\d+)", d).group(1)) for d in data]
    # A second client flags one message and expunges another.
    other = connect(host, port)
    other.select("INBOX")
    other.uid("STORE", str(uids[0]), "+FLAGS", r"(\Flagged)")
    other.uid("STORE", str(uids[-1]), "+FLAGS", r"(\Deleted)")
    other.expunge()
    other.logout()
    # The stale client's conditional store is refused for the changed message.
    typ, data = c._simple_command("UID", "STORE", "%d" % uids[0], "(UNCHANGEDSINCE %d)" % highest, "+FLAGS", r"(\Seen)")
    assert typ == "OK" and b"[MODIFIED %d]" % uids[0] in data[0], (typ, data)
    typ, data = c._simple_command("UID", "FETCH", "1:*", "(FLAGS)", "(CHANGEDSINCE %d VANISHED)" % highest)
    assert typ == "OK"
    vanished = c.untagged_responses.pop("VANISHED", [])
    assert vanished == [b"(EARLIER) %d" % uids[-1]], vanished
    fetched = c.untagged_responses.pop("FETCH", [])
    assert any(b"UID %d " % uids[0] in f and b"\\Flagged" in f for f in fetched), fetched
    c.unselect()
    # Reopening with what it knew tells the client what happened since.
    typ, data = c._simple_command("SELECT", "INBOX", "(QRESYNC (1 %d))" % highest)
    assert typ == "OK", data
    assert c.untagged_responses.get("VANISHED") == [b"(EARLIER) %d" % uids[-1]], c.untagged_responses
    assert any(b"UID %d " % uids[0] in f for f in c.untagged_responses.get("FETCH", [])), c.untagged_responses
    c.logout()
