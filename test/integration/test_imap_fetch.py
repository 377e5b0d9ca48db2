"""FETCH, STORE, CONDSTORE and QRESYNC against the real mirvakd over a store
filled by mirvak-seed, driven by python3's imaplib as a mail client would."""

import email
import imaplib
import re
import threading

import pytest

from conftest import run_seed
from test_imap_seeded import DOMAIN, PASSWORD, address, message, seeded  # noqa: F401  (fixture)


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


# More messages than one flag-writing transaction takes, so a STORE over the
# whole mailbox is written in more than one piece.
LARGE = 10050


def seed_one_mailbox(mirvakd, messages):
    """user0@ with `messages` small messages in INBOX; then mirvakd is started on the data."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Large", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", str(messages),
             "--bytes-per-mailbox", str(messages * 300), timeout=120)
    d = mirvakd.start()
    host, port = d.addr("imap_addr").rsplit(":", 1)
    return d, host, int(port)


@pytest.fixture
def large(mirvakd):
    d, host, port = seed_one_mailbox(mirvakd, LARGE)
    yield d, host, port
    assert d.stop() == 0


@pytest.fixture
def medium(mirvakd):
    d, host, port = seed_one_mailbox(mirvakd, 1500)
    yield d, host, port
    assert d.stop() == 0


def flags_by_uid(client):
    typ, data = client.uid("FETCH", "1:*", "(FLAGS)")
    assert typ == "OK", data
    out = {}
    for d in data:
        m = re.match(rb"\d+ \(UID (\d+) FLAGS \(([^)]*)\)\)", d)
        assert m, d
        out[int(m.group(1))] = set(m.group(2).split())
    return out


def test_store_over_a_large_set_with_unchangedsince_and_silent(large):
    _, host, port = large
    a, b = connect(host, port), connect(host, port)
    a.enable("CONDSTORE")
    typ, data = a.select("INBOX")
    assert int(data[0]) == LARGE
    b.select("INBOX")
    # Gaps in the UIDs: messages expunged inside the range.
    typ, _ = a.uid("STORE", "20:22,5000", "+FLAGS.SILENT", r"(\Deleted)")
    assert typ == "OK"
    a.expunge()
    b.noop()
    typ, data = a.select("INBOX")
    count = int(data[0])
    assert count == LARGE - 4
    highest = int(a.response("HIGHESTMODSEQ")[1][-1])
    # The other session changes two messages, one in each piece of the set.
    changed = [50, LARGE - 10]
    for uid in changed:
        typ, _ = b.uid("STORE", str(uid), "+FLAGS", "($Other)")
        assert typ == "OK"
    typ, data = a._simple_command("UID", "STORE", "1:*", "(UNCHANGEDSINCE %d)" % highest, "+FLAGS.SILENT",
                                  r"(\Flagged)")
    assert typ == "OK" and data == [b"[MODIFIED %d,%d] conditional store done" % tuple(changed)], data
    assert not a.untagged_responses.get("FETCH"), "a silent STORE answered with FETCH responses"
    # Both sessions see every other message flagged, and the two changed ones as the other left them.
    for session in (a, b):
        flags = flags_by_uid(session)
        assert len(flags) == count
        assert all(u not in flags for u in (20, 21, 22, 5000))
        for uid, have in flags.items():
            assert have == ({b"$Other"} if uid in changed else {b"\\Flagged"}), (uid, have)
    # Not silent, over a set with a gap: one FETCH per message written, each
    # with its own modification sequence above the last.
    typ, data = a.uid("STORE", "10:30", "-FLAGS", r"(\Flagged)")
    assert typ == "OK"
    answered = [re.match(rb"\d+ \(UID (\d+) MODSEQ \((\d+)\) FLAGS \(\)\)", d) for d in data]
    assert all(answered), data
    assert [int(m.group(1)) for m in answered] == [u for u in range(10, 31) if u not in (20, 21, 22)]
    seqs = [int(m.group(2)) for m in answered]
    assert seqs == sorted(set(seqs)) and seqs[0] > highest
    a.logout()
    b.logout()


def test_sessions_reading_at_once_see_every_change_made_before(medium):
    # Sessions selecting and fetching the same mailbox without pause, while
    # one session changes it and another reads right after each change: the
    # reader always sees the change its command followed, however many
    # identical reads were running when it asked.
    _, host, port = medium
    stop = threading.Event()
    failures = []

    def busy():
        try:
            c = connect(host, port)
            while not stop.is_set():
                typ, _ = c.select("INBOX")
                assert typ == "OK"
                typ, _ = c.fetch("1:*", "(FLAGS)")
                assert typ == "OK"
            c.logout()
        except Exception as e:  # reported by the main thread
            failures.append(e)

    readers = [threading.Thread(target=busy) for _ in range(4)]
    for t in readers:
        t.start()
    writer, reader = connect(host, port), connect(host, port)
    try:
        typ, data = writer.select("INBOX")
        count = int(data[0])
        for k in range(12):
            typ, _ = writer.store("1", "+FLAGS", "(kw%d)" % k)
            assert typ == "OK"
            typ, data = reader.select("INBOX")
            assert int(data[0]) == count, data
            typ, data = reader.fetch("1:*", "(FLAGS)")
            assert typ == "OK" and len(data) == count
            assert b"kw%d" % k in data[0], (k, data[0])
            typ, _ = writer.append("INBOX", None, None, message("appended %d" % k))
            assert typ == "OK"
            count += 1
            typ, data = reader.select("INBOX")
            assert int(data[0]) == count, (k, data)
    finally:
        stop.set()
        for t in readers:
            t.join(60)
    assert not failures, failures
    writer.logout()
    reader.logout()


# More messages than one read of message records takes (2048), so a FETCH of
# the whole mailbox crosses that boundary as well as those of the reads of
# message bytes (64 at a time, the next read while the last is written out).
BATCHED = 2200
SECTIONS = "(UID RFC822.SIZE BODY.PEEK[] BODY.PEEK[HEADER] BODY.PEEK[TEXT]<5.40> BODY.PEEK[]<0.12> BODY.PEEK[1])"


@pytest.fixture
def batched(mirvakd):
    d, host, port = seed_one_mailbox(mirvakd, BATCHED)
    yield d, host, port
    assert d.stop() == 0


def fetched_literals(data):
    """{uid: {label: bytes}} of a FETCH answer whose items are literals."""
    out = {}
    current = None
    for d in data:
        if not isinstance(d, tuple):
            continue
        head, literal = d
        start = re.match(rb"\d+ \(UID (\d+) (?:MODSEQ \(\d+\) )?(?:FLAGS \([^)]*\) )?(?:RFC822\.SIZE (\d+) )?", head)
        if start:
            current = {b"size": int(start.group(2))} if start.group(2) else {}
            out[int(start.group(1))] = current
        label = re.search(rb"(BODY\[[^\]]*\](?:<\d+>)?) \{\d+\}$", head)
        assert label and current is not None, head
        current[label.group(1)] = literal
    return out


def one_by_one(client, uids):
    got = {}
    for uid in uids:
        typ, data = client.uid("FETCH", str(uid), SECTIONS)
        assert typ == "OK", data
        got.update(fetched_literals(data))
    return got


def check_sections(msgs):
    for uid, m in msgs.items():
        whole = m[b"BODY[]"]
        assert len(whole) == m.get(b"size", len(whole)), uid
        header = m[b"BODY[HEADER]"]
        assert whole.startswith(header) and header.endswith(b"\r\n\r\n"), uid
        assert m[b"BODY[TEXT]<5>"] == whole[len(header) + 5:len(header) + 45], uid
        assert m[b"BODY[]<0>"] == whole[:12], uid


def test_body_sections_read_in_batches_are_those_read_one_by_one(batched):
    _, host, port = batched
    c = connect(host, port)
    typ, data = c.select("INBOX")
    assert int(data[0]) == BATCHED
    # Around every boundary of the reads, and the last messages.
    sample = sorted({1, 2, 63, 64, 65, 66, 128, 129, 1000, 2047, 2048, 2049, 2050, 2112, 2113, BATCHED - 1, BATCHED})
    alone = one_by_one(c, sample)
    assert sorted(alone) == sample
    # With the records read too (sizes, flags) and without (bytes only).
    for items in (SECTIONS, SECTIONS[:-1] + " FLAGS)", SECTIONS.replace("RFC822.SIZE ", "")):
        typ, data = c.uid("FETCH", "1:*", items)
        assert typ == "OK", data
        every = fetched_literals(data)
        assert sorted(every) == list(range(1, BATCHED + 1))
        check_sections(every)
        for uid in sample:
            want = alone[uid] if b"RFC822.SIZE" in items.encode() else {k: v for k, v in alone[uid].items() if k != b"size"}
            assert every[uid] == want, uid
    # CHANGEDSINCE leaves most messages unread: the bytes of those it keeps
    # are still each its own message's.
    cs = connect(host, port)
    cs.enable("CONDSTORE")
    typ, data = cs.select("INBOX")
    highest = int(cs.response("HIGHESTMODSEQ")[1][-1])
    changed = [2, 63, 66, 129, 1000, 2047, 2050, 2113, BATCHED]
    typ, _ = cs.uid("STORE", ",".join(map(str, changed)), "+FLAGS.SILENT", "($Changed)")
    assert typ == "OK"
    typ, data = cs._simple_command("UID", "FETCH", "1:*", SECTIONS, "(CHANGEDSINCE %d)" % highest)
    assert typ == "OK", data
    typ, data = cs._untagged_response(typ, data, "FETCH")
    cs.logout()
    since = fetched_literals(data)
    assert sorted(since) == changed
    check_sections(since)
    for uid in changed:
        assert since[uid] == alone[uid], uid
    # A scattered set (not one run of UIDs) is read key by key: same answers.
    scattered = [u for u in range(1, BATCHED + 1, 37)] + [2048, 2049]
    typ, data = c.uid("FETCH", ",".join(map(str, scattered)), SECTIONS)
    assert typ == "OK", data
    some = fetched_literals(data)
    assert sorted(some) == sorted(set(scattered))
    check_sections(some)
    for uid in set(scattered) & set(sample):
        assert some[uid] == alone[uid], uid
    c.logout()


def test_messages_expunged_by_another_session_are_left_out_of_a_fetch(batched):
    _, host, port = batched
    reader, other = connect(host, port), connect(host, port)
    reader.select("INBOX")
    other.select("INBOX")
    # Expunged after the reader's SELECT: its numbers still count them, the
    # FETCH leaves them out and keeps every other message's number.
    # (A chunk's bytes are read in pieces of 16 side by side: some fall at
    # the pieces' edges.)
    gone = [1, 16, 17, 48, 64, 65, 2048, 2049, BATCHED]
    typ, _ = other.uid("STORE", ",".join(map(str, gone)), "+FLAGS.SILENT", r"(\Deleted)")
    assert typ == "OK"
    typ, _ = other.expunge()
    assert typ == "OK"
    kept = [u for u in range(1, BATCHED + 1) if u not in gone]
    alone = one_by_one(other, [2, 63, 66, 2047, 2050, BATCHED - 1])
    typ, data = reader.fetch("1:*", SECTIONS)
    assert typ == "OK", data
    got = fetched_literals(data)
    assert sorted(got) == kept
    check_sections(got)
    for uid, m in alone.items():
        assert got[uid] == m, uid
    heads = [d[0] for d in data if isinstance(d, tuple) and re.match(rb"\d+ \(UID", d[0])]
    assert all(re.match(rb"%d \(UID %d " % (u, u), h) for u, h in zip(kept, heads)), heads[:3]
    assert not reader.untagged_responses.get("EXPUNGE"), "EXPUNGE was reported during FETCH"
    # Expunged while a FETCH of everything runs: it ends OK, and whatever it
    # answers is the message of that UID; every message not expunged is there.
    typ, data = reader.noop()
    doomed = list(range(100, 2200, 50))
    typ, _ = other.uid("STORE", ",".join(map(str, doomed)), "+FLAGS.SILENT", r"(\Deleted)")
    assert typ == "OK"
    done = threading.Event()

    def expunge():
        other.expunge()
        done.set()

    t = threading.Thread(target=expunge)
    t.start()
    typ, data = reader.uid("FETCH", "1:*", SECTIONS)
    t.join(60)
    assert done.is_set()
    assert typ == "OK", data
    got = fetched_literals(data)
    check_sections(got)
    assert set(kept) - set(doomed) <= set(got) <= set(kept)
    for uid, m in alone.items():
        if uid in got:
            assert got[uid] == m, uid
    reader.logout()
    other.logout()


def test_structures_of_a_scattered_set_are_those_read_one_by_one(batched):
    """Every third message: far apart enough that the records are read key by
    key, and enough of them for that read to be split into pieces."""
    _, host, port = batched
    c = connect(host, port)
    c.select("INBOX")
    uids = list(range(1, BATCHED + 1, 3)) + [BATCHED]
    items = "(UID RFC822.SIZE ENVELOPE BODYSTRUCTURE)"
    typ, data = c.uid("FETCH", ",".join(map(str, uids)), items)
    assert typ == "OK", data

    def lines(data):
        """{uid: the whole response} (the literals put back in their place)."""
        out, last = {}, None
        for d in data:
            text = d[0] + b"{%d}\r\n" % len(d[1]) + d[1] if isinstance(d, tuple) else d
            m = re.match(rb"\d+ \(UID (\d+) ", text)
            if m:
                last = int(m.group(1))
                out[last] = text
            else:
                # What follows a literal, up to the next literal or the end.
                assert last is not None, text[:80]
                out[last] += text
        return out

    together = lines(data)
    assert sorted(together) == sorted(set(uids))
    for uid in sorted(set(uids)):
        typ, data = c.uid("FETCH", str(uid), items)
        assert typ == "OK", data
        assert lines(data) == {uid: together[uid]}, uid
    assert all(b"BODYSTRUCTURE (" in t and b"ENVELOPE (" in t for t in together.values())
    c.logout()


def flags_and_modseqs(client):
    """{uid: (flags, modseq)} of UID FETCH 1:* (FLAGS MODSEQ) in a CONDSTORE session."""
    typ, data = client.uid("FETCH", "1:*", "(FLAGS MODSEQ)")
    assert typ == "OK", data
    out = {}
    for d in data:
        m = re.match(rb"\d+ \(UID (\d+) (?:MODSEQ \((\d+)\) FLAGS \(([^)]*)\)|FLAGS \(([^)]*)\) MODSEQ \((\d+)\))\)", d)
        assert m, d
        flags = m.group(3) if m.group(3) is not None else m.group(4)
        modseq = m.group(2) or m.group(5)
        out[int(m.group(1))] = (set(flags.split()), int(modseq))
    return out


def test_repeated_syncs_answer_as_a_fresh_read_would(batched):
    # The same FETCH of flags and the same SELECT, over and over by several
    # sessions, may be answered from records read before; every change
    # another session makes in between must show in the next answer, in
    # both pieces of the records, and the answers must be those of a read
    # of other items (which never shares records with them).
    _, host, port = batched
    a, b, c = connect(host, port), connect(host, port), connect(host, port)
    c.enable("CONDSTORE")
    typ, data = a.select("INBOX")
    assert int(data[0]) == BATCHED
    b.select("INBOX")
    c.select("INBOX")
    first = flags_by_uid(a)
    assert flags_by_uid(a) == first == flags_by_uid(b)

    def check(expect):
        for session in (a, b):
            got = flags_by_uid(session)
            assert got == flags_by_uid(session)  # and again, from whatever was kept
            assert {u: f for u, f in got.items() if f} == expect
        assert {u: f for u, (f, _) in flags_and_modseqs(c).items() if f} == expect

    assert {u: f for u, f in first.items() if f} == {}
    # Changes by another session, in the first piece and in the second.
    expect = {}
    for uid, flag in ((5, b"$One"), (2100, b"\\Flagged"), (BATCHED, b"$Two")):
        typ, _ = c.uid("STORE", str(uid), "+FLAGS", "(%s)" % flag.decode())
        assert typ == "OK"
        expect[uid] = {flag}
        check(expect)
    # A change in another mailbox of the account leaves the answers alone.
    typ, _ = c.create("Other")
    assert typ == "OK"
    typ, _ = c.append("Other", None, None, message("elsewhere"))
    assert typ == "OK"
    check(expect)
    # Removing a flag shows too.
    typ, _ = b.uid("STORE", "5", "-FLAGS", "($One)")
    assert typ == "OK"
    del expect[5]
    check(expect)
    # An expunge and an append show in the next SELECT of each session, in
    # the count and in the UIDs fetched.
    typ, _ = c.uid("STORE", "7", "+FLAGS.SILENT", r"(\Deleted)")
    assert typ == "OK"
    typ, _ = c.expunge()
    assert typ == "OK"
    typ, _ = c.append("INBOX", None, None, message("new one"))
    assert typ == "OK"
    for session in (a, b):
        typ, data = session.select("INBOX")
        assert int(data[0]) == BATCHED, data
        uids = sorted(flags_by_uid(session))
        assert 7 not in uids and uids[-1] == BATCHED + 1 and len(uids) == BATCHED
    for session in (a, b, c):
        session.logout()


def test_large_bodies_reach_a_slow_reader_whole(medium):
    # Bodies large enough to be written from the bytes read, in one answer
    # far larger than the socket's buffers, to a client that reads slowly
    # (so the server's writes stop part way and go on later): every literal
    # arrives whole and in order, as appended, and as the same item reads
    # beside others (written from the response buffer).
    import socket
    import time

    _, host, port = medium
    c = connect(host, port)
    typ, _ = c.create("Big")
    assert typ == "OK"
    # (some 5 MB: more than the largest send buffer the kernel gives a socket)
    sizes = [1500, 2047, 2048, 5000, 70000, 250000, 9000, 3000, 400000, 2100] * 7
    sent = {}
    for i, n in enumerate(sizes, 1):
        filler = ("line of message %d, some words to read\r\n" % i) * (n // 30 + 1)
        sent[i] = ("From: big@example.com\r\nSubject: big %d\r\n\r\n" % i + filler)[:n].encode()
        typ, _ = c.append("Big", None, None, sent[i])
        assert typ == "OK"
    c.select("Big")
    typ, data = c.uid("FETCH", "1:*", "(BODY.PEEK[] BODY.PEEK[TEXT])")
    assert typ == "OK"
    together, uid = {}, None
    for d in data:
        if isinstance(d, tuple):
            m = re.search(rb"UID (\d+)", d[0])
            uid = int(m.group(1)) if m else uid
            together.setdefault(uid, []).append(d[1])
    assert {u: v[0] for u, v in together.items()} == sent
    for k, single in enumerate(("BODY.PEEK[]", "BODY.PEEK[TEXT]")):
        s = socket.create_connection((host, port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)
        f = s.makefile("rb")
        f.readline()
        s.sendall(b'a LOGIN "%s" "%s"\r\nb SELECT Big\r\nc UID FETCH 1:* (%s)\r\n'
                  % (address(0).encode(), PASSWORD.encode(), single.encode()))
        got = {}
        time.sleep(1.0)  # the answer waits on a full socket meanwhile
        while True:
            line = f.readline()
            assert line, "connection closed"
            if line.startswith(b"c "):
                assert line.startswith(b"c OK"), line
                break
            m = re.search(rb"UID (\d+) BODY\[[A-Z]*\] \{(\d+)\}\r\n$", line)
            if m:
                got[int(m.group(1))] = f.read(int(m.group(2)))
                assert f.readline() == b")\r\n"
                time.sleep(0.002)
        s.close()
        assert got == {u: v[k] for u, v in together.items()}, single
    c.logout()
