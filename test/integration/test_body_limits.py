"""What one account's sessions may hold of mirvakd while bodies go in and
out: FETCH answers and JMAP downloads of large messages sent as their bodies
are read (the same bytes as before, ranges and the implicit \\Seen
included), a client that reads nothing of an answer cut off, APPEND literals
taking the body budget as their octets come (an account's share of it, a
literal that trickles cut off), FETCH answers of large messages built in
memory taking it too, and the SMTP spool bounded on disk; a message larger
than its account's share still read by section, downloaded and put back, a
section sent as its body is read, a tenant's accounts held to the tenant's
share, a literal withheld after a burst and slow readers of answers holding
memory cut off at their deadlines; attachments of a large message delivered
by SMTP downloaded as they are read and decoded, holding nothing. Budgets, bounds and time-outs are
lowered by settings so that a few MB show them."""

import base64
import hashlib
import imaplib
import random
import re
import smtplib
import socket
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import host_port, run_seed

DOMAIN = "limits.example"
PASSWORD = "bodylimits-pw-4tests"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
MAIL = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"]


def metric(d, name, required=True):
    body = urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read().decode()
    for line in body.splitlines():
        if line.startswith(name + " "):
            return int(float(line.split()[1]))
    assert not required, f"no {name} in the metrics"
    return None


def wait_for(what, check, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def start(mirvakd, settings=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Limits", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    return mirvakd.start(settings or {})


def message(tag, size, fill=b"x"):
    head = f"From: a@{DOMAIN}\r\nTo: {ALICE}\r\nSubject: {tag}\r\n\r\n".encode()
    line = fill * 78 + b"\r\n"
    body = (line * (size // len(line) + 1))[: size - len(head)]
    return head + body


def imap_login(d, user=ALICE):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=60)
    c.login(user, PASSWORD)
    return c


def raw_imap(d, user=ALICE, rcvbuf=None):
    """A logged-in raw IMAP socket (and its reader) with INBOX selected."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(host_port(d.addr("imap_addr")))
    f = s.makefile("rb")
    f.readline()
    s.sendall(f"a LOGIN {user} {PASSWORD}\r\nb SELECT INBOX\r\n".encode())
    while not f.readline().startswith(b"b OK"):
        pass
    return s, f


def fetched(data):
    """The literals of a FETCH answer, in order, with the line before each."""
    return [(head, body) for head, body in (x for x in data if isinstance(x, tuple))]


# Sizes around what is sent as it is read (256 KiB) and the 1 MiB pieces
# it is read in; one message has NULs (sent as 0x80 in a literal).
SIZES = [3_000, 200_000, 300_000, 1_048_576 + 7, 2_500_000]


@pytest.fixture
def stocked(mirvakd):
    d = start(mirvakd)
    c = imap_login(d)
    msgs = []
    for i, size in enumerate(SIZES):
        m = message(f"m{i}", size, b"\x00" if i == 3 else b"x")
        assert c.append("INBOX", None, None, m)[0] == "OK"
        msgs.append(m)
    yield d, c, msgs
    c.logout()
    assert d.stop() == 0


def test_fetch_of_whole_messages_gives_the_stored_bytes_and_ranges(stocked):
    d, c, msgs = stocked
    wire = [m.replace(b"\x00", b"\x80") for m in msgs]
    c.select("INBOX")
    # Every form of the whole message, peeking or not, with other items.
    for items, seen in [("(BODY.PEEK[])", False), ("(UID RFC822.SIZE BODY.PEEK[])", False),
                        ("(FLAGS BODY[])", True)]:
        typ, data = c.fetch("1:*", items)
        assert typ == "OK", data
        got = fetched(data)
        assert [body for _, body in got] == wire, items
        for (head, _), m in zip(got, msgs):
            if b"RFC822.SIZE" in head:
                assert f"RFC822.SIZE {len(m)}".encode() in head
            if seen:
                assert b"\\Seen" in head, head
    typ, data = c.fetch("1:*", "(FLAGS)")
    assert all(b"\\Seen" in line for line in data), data
    # Ranges: inside the first piece, across the 1 MiB boundary, to the end,
    # past the end.
    big = wire[4]
    for start_at, count in [(0, 100), (1_048_000, 1_000), (2_400_000, 500_000), (3_000_000, 10)]:
        typ, data = c.fetch("5", f"(BODY.PEEK[]<{start_at}.{count}>)")
        assert typ == "OK", data
        [(head, body)] = fetched(data) or [(data[0], b"")]
        assert body == big[start_at:start_at + count], (start_at, count, head)
    # A section of a large message is still answered from its parsed form.
    typ, data = c.fetch("5", "(BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.20>)")
    assert typ == "OK", data
    assert [b for _, b in fetched(data)] == [msgs[4][: msgs[4].index(b"\r\n\r\n") + 4],
                                             msgs[4][msgs[4].index(b"\r\n\r\n") + 4:][:20]]
    # Several large values of one message, built or pieces of it, whole or
    # ranges, in the order asked (NULs sent as 0x80).
    cut = msgs[3].index(b"\r\n\r\n") + 4
    text = wire[3][cut:]
    typ, data = c.fetch("4", "(BODY.PEEK[1] BODY.PEEK[TEXT]<1000.300000> BODY.PEEK[1]<5.4000> BODY.PEEK[HEADER])")
    assert typ == "OK", data
    assert [b for _, b in fetched(data)] == [text, text[1000:301000], text[5:4005], msgs[3][:cut]]
    # RFC822 of a streamed message sets \Seen as BODY[] does.
    assert c.store("5", "-FLAGS", "(\\Seen)")[0] == "OK"
    typ, data = c.fetch("5", "(RFC822)")
    assert typ == "OK" and fetched(data)[0][1] == big
    assert b"\\Seen" in c.fetch("5", "(FLAGS)")[1][0]

    # JMAP: the whole message is downloaded as stored.
    base = f"http://{d.addr('jmap_addr')}"
    calls = [["Email/query", {"accountId": ALICE, "sort": [{"property": "receivedAt"}]}, "q"]]
    r = requests.post(f"{base}/jmap", json={"using": MAIL, "methodCalls": calls}, auth=(ALICE, PASSWORD),
                      timeout=30)
    ids = r.json()["methodResponses"][0][1]["ids"]
    assert len(ids) == len(msgs)
    for email_id, m in zip(ids, msgs):
        got = requests.get(f"{base}/jmap/download/{ALICE}/{email_id}/m.eml", auth=(ALICE, PASSWORD), timeout=30)
        assert got.status_code == 200 and got.headers["Content-Type"] == "message/rfc822"
        assert got.content == m
    # Another account's message is not found, as before.
    r = requests.get(f"{base}/jmap/download/{BOB}/{ids[0]}/m.eml", auth=(BOB, PASSWORD), timeout=30)
    assert (r.status_code, r.text) == (404, "blobNotFound")


def test_a_client_that_reads_nothing_of_an_answer_is_cut_off(mirvakd):
    d = start(mirvakd, {"MIRVAK_IMAP_SEND_TIMEOUT_SECS": "2"})
    c = imap_login(d)
    for i in range(3):
        assert c.append("INBOX", None, None, message(f"big{i}", 3_000_000))[0] == "OK"
    c.logout()
    answer = 9_000_000
    held = []
    for _ in range(3):
        s, f = raw_imap(d, rcvbuf=4096)
        s.sendall(b"c FETCH 1:* BODY.PEEK[]\r\n")
        held.append((s, f))
    # Each is cut once it has taken nothing for the send time-out.
    wait_for("the stalled sessions were not cut", lambda: metric(d, "mirvak_imap_send_stalled_total") == 3)
    for s, f in held:
        try:
            got = f.read()
        except ConnectionResetError:
            got = b""
        assert len(got) < answer and b"c OK" not in got
        s.close()
    # Others go on being served meanwhile and after.
    c = imap_login(d, BOB)
    assert c.select("INBOX")[0] == "OK"
    c.logout()
    assert d.stop() == 0


def send_literal_head(d, size, user=ALICE):
    s, f = raw_imap(d, user)
    s.sendall(b"d APPEND INBOX {%d}\r\n" % size)
    return s, f, f.readline()


@pytest.fixture
def budgeted(mirvakd):
    # 30 MB of bodies in memory, 9 MB of it for one account, literals
    # allowed 3 s and one more second per 1 MB.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "30000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "9000000",
                        "MIRVAK_MAX_MESSAGE_BYTES": "10000000",
                        "MIRVAK_IMAP_LITERAL_DEADLINE_SECS": "3", "MIRVAK_IMAP_LITERAL_MIN_RATE": "1000000"})
    yield d
    assert d.stop() == 0


def body_memory(d):
    return metric(d, "mirvak_body_memory_bytes")


def test_append_literals_take_the_budget_as_they_come_within_the_accounts_share(budgeted):
    d = budgeted
    m1, m2 = message("one", 1_600_000), message("two", 1_600_000)
    # Announced, nothing sent: nothing taken; then what came, three times.
    s1, f1, ready = send_literal_head(d, len(m1))
    assert ready.startswith(b"+")
    assert body_memory(d) == 0
    s1.sendall(m1[:500_000])
    wait_for("the bytes sent were not taken", lambda: body_memory(d) == 3 * 500_000)
    # A second one of the account fits in its share when announced.
    s2, f2, ready = send_literal_head(d, len(m2))
    assert ready.startswith(b"+")
    s1.sendall(m1[500_000:1_500_000])
    wait_for("the bytes sent were not taken", lambda: body_memory(d) == 3 * 1_500_000)
    # A third that cannot fit beside the first is refused before its
    # literal; another account's is not.
    s3, f3, refused = send_literal_head(d, 1_600_000)
    assert refused == b"d NO [LIMIT] this account has too much being appended at once, try later\r\n"
    c = imap_login(d, BOB)
    assert c.append("INBOX", None, None, message("bob", 2_500_000))[0] == "OK"
    c.logout()
    # The second no longer fits on the way: read to its end, dropped and
    # refused; the first goes on and is stored.
    s2.sendall(m2 + b"\r\n")
    assert f2.readline() == b"d NO [LIMIT] this account has too much being appended at once, try later\r\n"
    s1.sendall(m1[1_500_000:] + b"\r\n")
    assert f1.readline().startswith(b"d OK [APPENDUID")
    wait_for("the budget was not given back", lambda: body_memory(d) == 0)
    assert metric(d, "mirvak_body_memory_account_refused_total") == 2
    c = imap_login(d)
    c.select("INBOX")
    typ, data = c.fetch("1:*", "(BODY.PEEK[])")
    assert [b for _, b in fetched(data)] == [m1]
    c.logout()
    for s in (s1, s2, s3):
        s.close()


def test_a_literal_that_trickles_is_cut_off_and_gives_its_budget_back(budgeted):
    d = budgeted
    s, f, ready = send_literal_head(d, 3_000_000)
    assert ready.startswith(b"+")
    began = time.monotonic()
    s.sendall(b"x" * 1000)
    wait_for("the bytes sent were not taken", lambda: body_memory(d) == 3000)
    # A byte a second keeps the session busy, not alive past the deadline.
    s.settimeout(1)
    line = b""
    while not line.endswith(b"\n"):
        try:
            s.sendall(b"x")
            got = s.recv(200)
        except socket.timeout:
            continue
        except OSError:
            break
        if not got:
            break
        line += got
    assert line == b"* BYE the literal is coming too slowly\r\n"
    assert time.monotonic() - began < 10
    assert body_memory(d) == 0
    assert metric(d, "mirvak_imap_literal_slow_total") == 1
    s.close()


@pytest.mark.parametrize("verb", ["DATA", "BDAT"])
def test_the_smtp_spool_is_bounded_on_disk(mirvakd, verb):
    # Bodies past 64 KiB go to the spool, which holds 3 MB in all.
    d = mirvakd.start({"MIRVAK_BODY_SPOOL_THRESHOLD": "65536", "MIRVAK_SMTP_SPOOL_MAX_BYTES": "3000000"})
    line = b"y" * 998 + b"\r\n"
    body = b"Subject: big\r\n\r\n" + line * 2000  # 2 MB

    def session():
        s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=30)
        s.ehlo("client.test")
        assert s.mail("a@remote.test")[0] == 250
        assert s.rcpt("postmaster")[0] == 250
        return s

    # One body held open, without its end, takes its share of the spool.
    held = session()
    held.putcmd("DATA")
    assert held.getreply()[0] == 354
    held.send(body)
    wait_for("the held body was not spooled", lambda: metric(d, "mirvak_smtp_spool_bytes") >= 1_900_000)
    # Another that would pass the bound is refused for now, and takes nothing.
    s = session()
    if verb == "DATA":
        code, reply = s.data(body)
    else:
        s.send(b"BDAT %d LAST\r\n" % len(body) + body)
        code, reply = s.getreply()
    assert (code, reply) == (452, b"4.3.1 insufficient system resources, try later")
    assert metric(d, "mirvak_smtp_spool_full_total") == 1
    assert metric(d, "mirvak_smtp_spool_bytes") < 2_100_000
    # A small one goes on meanwhile; the held one is accepted at its end.
    assert s.mail("a@remote.test")[0] == 250 and s.rcpt("postmaster")[0] == 250
    assert s.data(b"Subject: small\r\n\r\nhi\r\n")[0] == 250
    s.quit()
    held.send(b".\r\n")
    assert held.getreply()[0] == 250
    held.quit()
    assert metric(d, "mirvak_smtp_spool_bytes") == 0
    assert d.stop() == 0


def test_smtp_messages_that_find_no_room_in_the_budget_are_refused_for_now_and_counted(mirvakd):
    # 9 MB of bodies in memory (messages up to 3 MB), bodies past 64 KiB
    # spooled until they are loaded; one APPEND literal may take all of it
    # and wait 10 minutes for its octets.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "9000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "9000000",
                        "MIRVAK_BODY_MEMORY_TENANT_BYTES": "0", "MIRVAK_MAX_MESSAGE_BYTES": "3000000",
                        "MIRVAK_BODY_SPOOL_THRESHOLD": "65536", "MIRVAK_IMAP_LITERAL_DEADLINE_SECS": "600"})
    # A literal held unfinished takes 7.5 MB: a 1 MB message (3 MB and its
    # room) waits for room in vain, 60 s, and is refused for now.
    m = message("held", 2_600_000)
    held, f, ready = send_literal_head(d, len(m))
    assert ready.startswith(b"+")
    held.sendall(m[:2_500_000])
    wait_for("the bytes sent were not taken", lambda: body_memory(d) == 3 * 2_500_000)
    refused_before = metric(d, "mirvak_body_memory_refused_total")
    accepted_before = metric(d, "mirvak_messages_accepted_total")
    body = b"Subject: waits\r\n\r\n" + (b"w" * 998 + b"\r\n") * 1000

    def deliver():
        with smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=180) as s:
            s.ehlo("client.test")
            assert s.mail("a@remote.test")[0] == 250
            assert s.rcpt("postmaster")[0] == 250
            return s.data(body)

    with ThreadPoolExecutor(3) as pool:
        answers = list(pool.map(lambda _: deliver(), range(3)))
    assert answers == [(452, b"4.3.1 insufficient system resources, try later")] * 3
    assert metric(d, "mirvak_body_memory_refused_total") == refused_before + 3
    assert metric(d, "mirvak_messages_accepted_total") == accepted_before
    assert d.lines_with("no room for a message body in memory; the transaction is refused for now")
    # The literal's end gives its room back: the next message is taken, and
    # nothing more is counted.
    held.sendall(m[2_500_000:] + b"\r\n")
    assert f.readline().startswith(b"d OK [APPENDUID")
    wait_for("the budget was not given back", lambda: body_memory(d) == 0)
    assert deliver()[0] == 250
    assert metric(d, "mirvak_body_memory_refused_total") == refused_before + 3
    held.close()
    assert d.stop() == 0


@pytest.fixture
def small_disk():
    """A Mirvakd whose data directory lies on a small file system of its own."""
    from test_disk_full import own_fs
    yield from own_fs(128 << 20)


def test_a_full_spool_disk_is_answered_as_a_full_store_disk(small_disk):
    from test_disk_full import fill
    m = small_disk
    d = m.start({"MIRVAK_BODY_SPOOL_THRESHOLD": "65536"})
    fill(m.data_dir.parent, 1 << 20)
    line = b"z" * 998 + b"\r\n"
    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=60)
    s.ehlo("client.test")
    assert s.mail("a@remote.test")[0] == 250
    assert s.rcpt("postmaster")[0] == 250
    code, reply = s.data(b"Subject: big\r\n\r\n" + line * 4000)
    assert (code, reply) == (452, b"4.3.1 insufficient system storage, try later")
    assert list((m.data_dir / "spool").iterdir()) == []
    s.quit()
    (m.data_dir.parent / "filler").unlink()
    assert d.stop() == 0


def with_attachment(tag, size, spaced=False):
    """A message of one text part and one base64 attachment of `size` octets; `spaced`: a quoted-printable
    attachment instead, of lines of 100,000 octets that are white space but their last character, which a
    download decodes only with the whole line in hand (it is cut out of its message in memory)."""
    import base64
    if spaced:
        blob = (b" " * 99_997 + b"x\r\n") * (size // 100_000)
        encoding, encoded = b"quoted-printable", blob + b"\r\n"
    else:
        blob = (bytes(range(256)) * (size // 256 + 1))[:size]
        encoding, encoded = b"base64", base64.encodebytes(blob).replace(b"\n", b"\r\n")
    head = (f"From: a@{DOMAIN}\r\nTo: {ALICE}\r\nSubject: {tag}\r\nMIME-Version: 1.0\r\n"
            f'Content-Type: multipart/mixed; boundary="b0"\r\n\r\n').encode()
    return (head + b"--b0\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n--b0\r\n"
            b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + encoding + b"\r\n"
            b'Content-Disposition: attachment; filename="f.bin"\r\n\r\n' + encoded + b"--b0--\r\n"), blob


def attachment_blob(d, user):
    base = f"http://{d.addr('jmap_addr')}"
    calls = [["Email/query", {"accountId": user}, "q"],
             ["Email/get", {"accountId": user, "#ids": {"resultOf": "q", "name": "Email/query", "path": "/ids"},
                            "properties": ["attachments", "size"]}, "g"]]
    r = requests.post(f"{base}/jmap", json={"using": MAIL, "methodCalls": calls}, auth=(user, PASSWORD), timeout=30)
    email = r.json()["methodResponses"][1][1]["list"][0]
    return email["attachments"][0]["blobId"], email["size"]


def unread_download(d, user, blob_id):
    """A download asked for on a socket that reads nothing of the answer."""
    import base64
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(30)
    s.connect(host_port(d.addr("jmap_addr")))
    token = base64.b64encode(f"{user}:{PASSWORD}".encode()).decode()
    s.sendall(f"GET /jmap/download/{user}/{blob_id}/f.bin HTTP/1.1\r\nHost: x\r\n"
              f"Authorization: Basic {token}\r\n\r\n".encode())
    return s


def test_attachment_downloads_nobody_reads_hold_at_most_the_accounts_share(mirvakd):
    # 80 MB of bodies in memory, 30 MB of it for one account (an APPEND of
    # the message takes 24 MB of it while it is stored): one download of
    # an 8 MB attachment cut out of its message in memory (its message of
    # some 8 MB read whole and the part decoded from it) fits, a second of
    # the same account does not.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "80000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "30000000",
                        "MIRVAK_BODY_MEMORY_TENANT_BYTES": "0", "MIRVAK_MAX_MESSAGE_BYTES": "26000000"})
    blobs = {}
    for user in (ALICE, BOB):
        m, blob = with_attachment(f"file for {user}", 8_000_000, spaced=True)
        c = imap_login(d, user)
        assert c.append("INBOX", None, None, m)[0] == "OK"
        c.logout()
        blobs[user] = attachment_blob(d, user)
    blob_id, size = blobs[ALICE]
    base = f"http://{d.addr('jmap_addr')}"
    # Read at once, the part is the attachment's octets, and nothing stays held.
    got = requests.get(f"{base}/jmap/download/{ALICE}/{blob_id}/f.bin", auth=(ALICE, PASSWORD), timeout=30)
    assert got.status_code == 200 and got.content == blob
    wait_for("the download's hold was not given back", lambda: body_memory(d) == 0)

    stalled = unread_download(d, ALICE, blob_id)
    wait_for("the unread download holds nothing", lambda: body_memory(d) == 2 * size)
    r = requests.get(f"{base}/jmap/download/{ALICE}/{blob_id}/f.bin", auth=(ALICE, PASSWORD), timeout=30)
    assert (r.status_code, r.text) == (429, "this account has too much being downloaded at once, try later")
    assert r.headers["Retry-After"] == "5"
    assert metric(d, "mirvak_body_memory_account_refused_total") == 1
    # Another account's download is served meanwhile.
    bob_blob, _ = blobs[BOB]
    r = requests.get(f"{base}/jmap/download/{BOB}/{bob_blob}/f.bin", auth=(BOB, PASSWORD), timeout=30)
    assert r.status_code == 200 and len(r.content) == 8_000_000
    # The reader gone, its hold is given back and the account downloads again.
    stalled.close()
    wait_for("the closed download's hold was not given back", lambda: body_memory(d) == 0)
    r = requests.get(f"{base}/jmap/download/{ALICE}/{blob_id}/f.bin", auth=(ALICE, PASSWORD), timeout=30)
    assert r.status_code == 200 and r.content == blob


def parts_message(seed):
    """A message of some 70 MB, as SMTP delivers it, with an attachment in each transfer encoding: the
    message and, in order, (file name, media type, the octets a download gives) of each."""
    import binascii
    r = random.Random(seed)
    octets = bytes(c for c in range(1, 256) if c not in (10, 13))

    def lines(n, width, alphabet):
        out = [bytes(r.choices(alphabet, k=r.randrange(width))) for _ in range(n)]
        return b"\r\n".join(out)

    text = b"abcdefghij klmnopqrstuvwxyz =\t.\xc3\xa9\xe2\x82\xac" + b"e" * 20
    parts = [
        ("data.bin", "application/octet-stream", b"base64", r.randbytes(40_000_000)),
        ("notes.txt", "text/plain", b"quoted-printable", lines(70_000, 140, text)),
        ("page.txt", "text/plain", b"8bit", lines(50_000, 200, text)),
        ("raw.bin", "application/octet-stream", b"binary", lines(25_000, 400, octets)),
    ]
    body = [f"From: a@remote.test\r\nTo: {ALICE}\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="b0"\r\n\r\n--b0\r\nContent-Type: text/plain\r\n\r\n'
            "four files\r\n".encode()]
    for name, media, encoding, data in parts:
        if encoding == b"base64":
            encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
        elif encoding == b"quoted-printable":
            encoded = binascii.b2a_qp(data, istext=True) + b"\r\n"
        else:
            encoded = data + b"\r\n"
        body.append(f"--b0\r\nContent-Type: {media}\r\nContent-Disposition: attachment; filename={name}\r\n"
                    .encode() + b"Content-Transfer-Encoding: " + encoding + b"\r\n\r\n" + encoded)
    body.append(b"--b0--\r\n")
    return b"".join(body), [(name, media, data) for name, media, _, data in parts]


def test_attachments_of_a_large_delivered_message_are_sent_as_they_are_read(mirvakd):
    # 240 MB of bodies in memory, 160 MB of it for one account. Cut out of
    # its message in memory, a download of any attachment of the 70 MB
    # message held twice the message (140 MB) while it was sent, so that a
    # download nobody reads left no room for another of the account's (429);
    # a message over 64 MiB was not downloaded at all (413). Read from the
    # message's body and decoded as they are sent, downloads hold the room
    # only while the attachment is found.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "240000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "160000000",
                        "MIRVAK_MAX_MESSAGE_BYTES": "80000000"})
    m, want = parts_message(154)
    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=120)
    s.sendmail("a@remote.test", [ALICE], m, mail_options=["BODY=8BITMIME"])
    s.quit()
    base = f"http://{d.addr('jmap_addr')}"
    calls = [["Email/query", {"accountId": ALICE}, "q"],
             ["Email/get", {"accountId": ALICE, "#ids": {"resultOf": "q", "name": "Email/query", "path": "/ids"},
                            "properties": ["attachments", "size"]}, "g"]]

    def attachments():
        r = requests.post(f"{base}/jmap", json={"using": MAIL, "methodCalls": calls}, auth=(ALICE, PASSWORD),
                          timeout=60)
        found = r.json()["methodResponses"][1][1]["list"]
        return found and found[0]

    email = wait_for("the message was not delivered", attachments, timeout=120)
    got = email["attachments"]
    assert [a["name"] for a in got] == [name for name, _, _ in want]
    blobs = [a["blobId"] for a in got]
    wait_for("the delivery's room was not given back", lambda: body_memory(d) == 0, timeout=60)

    # (The allocator's figures are there but in sanitized builds.)
    before = metric(d, "mirvak_allocator_allocated_bytes", required=False)
    stalled = unread_download(d, ALICE, blobs[0])
    head = b""
    while b"\r\n\r\n" not in head:
        head += stalled.recv(1024)
    assert head.startswith(b"HTTP/1.1 200") and b"content-length: 40000000\r\n" in head.lower()
    # Unread, it holds neither room nor memory of the size of its part (40
    # MB; cut out in memory, it and its message took some 110 MB).
    wait_for("the unread download holds its room", lambda: body_memory(d) == 0)
    if before is not None:
        grown = metric(d, "mirvak_allocator_allocated_bytes") - before
        assert grown < 20_000_000, grown
    for blob_id, (name, media, data) in zip(blobs, want):
        r = requests.get(f"{base}/jmap/download/{ALICE}/{blob_id}/{name}", auth=(ALICE, PASSWORD), timeout=120)
        assert r.status_code == 200, (name, r.status_code, r.text[:200])
        assert (r.headers["Content-Type"], r.headers["Content-Length"], r.headers["Content-Disposition"],
                r.headers["Cache-Control"]) == (media, str(len(data)), f'attachment; filename="{name}"',
                                                "private, max-age=3600"), name
        assert hashlib.sha256(r.content).hexdigest() == hashlib.sha256(data).hexdigest(), name
        assert body_memory(d) == 0
    stalled.close()
    assert metric(d, "mirvak_body_memory_account_refused_total") == 0
    assert metric(d, "mirvak_body_memory_refused_total") == 0
    # The whole message is downloaded too; a part number it does not have
    # is not found, as before.
    email_id = blobs[0].rsplit("-", 1)[0]
    r = requests.get(f"{base}/jmap/download/{ALICE}/{email_id}/m.eml", auth=(ALICE, PASSWORD), timeout=120)
    assert r.status_code == 200 and len(r.content) == email["size"] > 67_108_864 and r.content.endswith(m)
    r = requests.get(f"{base}/jmap/download/{ALICE}/{email_id}-9/x", auth=(ALICE, PASSWORD), timeout=60)
    assert (r.status_code, r.text) == (404, "blobNotFound")
    assert d.stop() == 0


def read_answer(f, tag):
    """Reads an answer to its tagged line; that line."""
    while True:
        line = f.readline()
        assert line, "the connection closed"
        if line.startswith(tag + b" "):
            return line


SECTION = 1_600_000  # a message past what is read with others, its section built in memory


@pytest.mark.parametrize("settings, alice_refused, bob_refused, counter", [
    # The account's share holds two answers (three times the message each:
    # its octets, its structure, the section built): a third of the account
    # waits, another account's is served.
    ({"MIRVAK_BODY_MEMORY_BYTES": "30000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "10000000",
      "MIRVAK_MAX_MESSAGE_BYTES": "10000000"},
     "[LIMIT] this account has too much being fetched at once, try later", None,
     "mirvak_body_memory_account_refused_total"),
    # No shares, a budget of two answers: every account waits.
    ({"MIRVAK_BODY_MEMORY_BYTES": "10000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "0",
      "MIRVAK_BODY_MEMORY_TENANT_BYTES": "0", "MIRVAK_MAX_MESSAGE_BYTES": "3000000"},
     "[UNAVAILABLE] server busy, try later", "[UNAVAILABLE] server busy, try later",
     "mirvak_body_memory_refused_total"),
])
def test_large_fetch_answers_built_in_memory_take_the_budget(mirvakd, settings, alice_refused, bob_refused, counter):
    d = start(mirvakd, settings)
    msgs = [message(f"s{i}", SECTION) for i in range(6)] + [message("small", 3_000)]
    texts = [m[m.index(b"\r\n\r\n") + 4:] for m in msgs]
    for user, stock in [(ALICE, msgs), (BOB, msgs[:1])]:
        c = imap_login(d, user)
        for m in stock:
            assert c.append("INBOX", None, None, m)[0] == "OK"
        c.logout()
    wait_for("the literals' room was not given back", lambda: body_memory(d) == 0)
    # Two sessions of the account fetch a section of each large message with
    # its envelope (built in memory: a section alone is sent as it is read)
    # and read nothing: each waits on one answer, holding its room.
    readers = []
    for _ in range(2):
        s, f = raw_imap(d, rcvbuf=4096)
        s.sendall(b"r FETCH 1:* (BODY.PEEK[1] ENVELOPE)\r\n")
        readers.append((s, f))
    wait_for("the unread answers do not hold their room", lambda: body_memory(d) == 2 * 3 * SECTION)
    # The next one of the account is refused before it answers anything;
    # the message it did not answer stays unseen.
    c = imap_login(d)
    c.select("INBOX")
    typ, data = c.fetch("1:*", "(BODY[1])")
    assert (typ, data) == ("NO", [alice_refused.encode()])
    assert metric(d, counter) == 1
    typ, data = c.fetch("1", "(FLAGS)")
    assert typ == "OK" and b"\\Seen" not in data[0], data
    # What is bounded per session takes nothing: a small message, a whole
    # message sent as it is read.
    typ, data = c.fetch("7", "(BODY.PEEK[1])")
    assert typ == "OK" and [b for _, b in fetched(data)] == [texts[6]]
    typ, data = c.fetch("2", "(BODY.PEEK[])")
    assert typ == "OK" and [b for _, b in fetched(data)] == [msgs[1]]
    # Another account's.
    b = imap_login(d, BOB)
    b.select("INBOX")
    typ, data = b.fetch("1", "(BODY.PEEK[1])")
    if bob_refused:
        assert (typ, data) == ("NO", [bob_refused.encode()])
    else:
        assert typ == "OK" and [x for _, x in fetched(data)] == [texts[0]]
    assert body_memory(d) == 2 * 3 * SECTION
    # One reader reads its answer, the other goes: their room comes back,
    # and the account is served again.
    (s1, f1), (s2, f2) = readers
    assert read_answer(f1, b"r") == b"r OK fetch done\r\n"
    s2.close()
    f2.close()
    wait_for("the room was not given back", lambda: body_memory(d) == 0)
    typ, data = c.fetch("1:*", "(BODY[1])")
    assert typ == "OK" and [x for _, x in fetched(data)] == texts
    typ, data = c.fetch("1:*", "(FLAGS)")
    assert typ == "OK" and all(b"\\Seen" in line for line in data), data
    typ, data = b.fetch("1", "(BODY.PEEK[1])")
    assert typ == "OK" and [x for _, x in fetched(data)] == [texts[0]]
    assert body_memory(d) == 0
    for x in (c, b):
        x.logout()
    s1.close()
    f1.close()
    assert d.stop() == 0


def delivered(d, m, user=ALICE):
    """`m` delivered to `user` over SMTP; the stored message (its trace fields added)."""
    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=60)
    s.sendmail("a@remote.test", [user], m)
    s.quit()
    c = imap_login(d, user)
    c.select("INBOX")
    wait_for("the message was not delivered", lambda: c.search(None, "ALL")[1][0], timeout=60)
    typ, data = c.fetch("1", "(BODY.PEEK[])")
    c.logout()
    return data[0][1]


def test_a_message_larger_than_the_accounts_share_is_read_and_put_back(mirvakd):
    # 12 MB of bodies in memory, 2 MB of it for one account, messages of
    # 4 MB at most: a message of 3.7 MB needs more than the share for any
    # section of it, an attachment download or an APPEND of it, and gets
    # each while its account holds nothing else.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "12000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "2000000",
                        "MIRVAK_MAX_MESSAGE_BYTES": "4000000"})
    m, blob = with_attachment("large", 2_700_000)
    stored = delivered(d, m)
    text = stored[stored.index(b"\r\n\r\n") + 4:]
    part = m[m.index(b"\r\n\r\n", m.index(b"f.bin")) + 4:-len(b"\r\n--b0--\r\n")]
    c = imap_login(d)
    c.select("INBOX")
    for item, want in [
        ("BODY.PEEK[2]", part),
        ("BODY.PEEK[2]<0.1000>", part[:1000]),
        ("BODY.PEEK[2]<3000000.5000>", part[3_000_000:3_005_000]),
        ("BODY.PEEK[2.MIME]", b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                              b'Content-Disposition: attachment; filename="f.bin"\r\n\r\n'),
        ("BODY.PEEK[1]", b"see the file"),
        ("BODY.PEEK[TEXT]<100.1000>", text[100:1100]),
        ("BODY.PEEK[HEADER.FIELDS (SUBJECT)]", b"Subject: large\r\n\r\n"),
    ]:
        typ, data = c.fetch("1", f"({item})")
        assert typ == "OK" and [b for _, b in fetched(data)] == [want], item
        assert body_memory(d) == 0
    # A section read slowly holds nothing while it is sent: the account's
    # attachment download is served meanwhile.
    s, f = raw_imap(d, rcvbuf=4096)
    s.sendall(b"r FETCH 1 BODY.PEEK[2]\r\n")
    assert f.readline().startswith(b"* 1 FETCH (BODY[2] {%d}" % len(part))
    wait_for("the section sent holds its room", lambda: body_memory(d) == 0)
    blob_id, _ = attachment_blob(d, ALICE)
    r = requests.get(f"http://{d.addr('jmap_addr')}/jmap/download/{ALICE}/{blob_id}/f.bin", auth=(ALICE, PASSWORD),
                     timeout=60)
    assert r.status_code == 200 and r.content == blob
    s.close()
    f.close()
    # Put back over IMAP, into another account: APPEND takes what SMTP
    # takes, and says so.
    b = imap_login(d, BOB)
    assert b"APPENDLIMIT=4000000" in b.capability()[1][0].split()
    assert b.append("INBOX", None, None, stored)[0] == "OK"
    b.select("INBOX")
    typ, data = b.fetch("1", "(BODY.PEEK[])")
    assert [x for _, x in fetched(data)] == [stored]
    b.logout()
    s, f, refused = send_literal_head(d, 4_000_001, BOB)
    assert refused == b"d NO [TOOBIG] message too large\r\n"
    s.close()
    c.logout()
    wait_for("the room was not given back", lambda: body_memory(d) == 0)
    assert metric(d, "mirvak_body_memory_account_refused_total") == 0
    assert d.stop() == 0


def test_a_slow_reader_of_an_answer_built_in_memory_is_cut_off_and_its_room_given_back(mirvakd):
    # An answer built in memory holds twice its 24 MB message (its octets
    # and its structure): it must be taken within the send time-out (20 s)
    # and a second per 7.2 MB held, 26 s in all.
    d = start(mirvakd, {"MIRVAK_IMAP_SEND_TIMEOUT_SECS": "20", "MIRVAK_BODY_MEMORY_MIN_RATE": "7200000"})
    m = message("slow", 24_000_000)
    c = imap_login(d)
    assert c.append("INBOX", None, None, m)[0] == "OK"
    c.logout()
    s, f = raw_imap(d, rcvbuf=65536)
    s.sendall(b"r FETCH 1 (BODY.PEEK[TEXT] ENVELOPE)\r\n")
    began = time.monotonic()
    wait_for("the answer holds no room", lambda: body_memory(d) > 0)
    # 64 KiB every quarter of a second: never still for the send time-out,
    # but taking the answer in some 90 s. It is cut off at its deadline,
    # long before (what the kernel holds of it still comes after).
    got = 0
    cut = None
    s.settimeout(30)
    while cut is None and time.monotonic() - began < 80:
        time.sleep(0.25)
        piece = s.recv(65536)
        assert piece, "the answer ended before its deadline"
        got += len(piece)
        if metric(d, "mirvak_body_answer_slow_total") == 1:
            cut = time.monotonic() - began
    assert cut is not None and cut < 60, (cut, got)
    assert got < len(m)
    wait_for("the room was not given back", lambda: body_memory(d) == 0)
    assert metric(d, "mirvak_imap_send_stalled_total") == 0
    s.close()
    assert d.stop() == 0


def test_a_slow_reader_of_a_part_download_is_cut_off_and_its_room_given_back(mirvakd):
    # A download of a 40 MB attachment cut out of its message in memory
    # holds twice its 40 MB message: it must be taken within 30 s and a
    # second per 40 MB held, some 32 s.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_MIN_RATE": "40000000"})
    m, blob = with_attachment("slow download", 40_000_000, spaced=True)
    c = imap_login(d)
    assert c.append("INBOX", None, None, m)[0] == "OK"
    c.logout()
    blob_id, _ = attachment_blob(d, ALICE)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.settimeout(30)
    s.connect(host_port(d.addr("jmap_addr")))
    token = base64.b64encode(f"{ALICE}:{PASSWORD}".encode()).decode()
    s.sendall(f"GET /jmap/download/{ALICE}/{blob_id}/f.bin HTTP/1.1\r\nHost: x\r\n"
              f"Authorization: Basic {token}\r\n\r\n".encode())
    began = time.monotonic()
    wait_for("the download holds no room", lambda: body_memory(d) > 0)
    # 64 KiB every quarter of a second: never still for the write time-out,
    # but taking the download in some 160 s. It is cut off at its deadline.
    got = 0
    cut = None
    while cut is None and time.monotonic() - began < 100:
        time.sleep(0.25)
        piece = s.recv(65536)
        assert piece, "the download ended before its deadline"
        got += len(piece)
        if metric(d, "mirvak_body_answer_slow_total") == 1:
            cut = time.monotonic() - began
    assert cut is not None and 25 < cut < 90, (cut, got)
    assert got < len(blob)
    wait_for("the room was not given back", lambda: body_memory(d) == 0)
    s.close()
    assert d.stop() == 0


def test_a_literal_sent_fast_then_withheld_is_ended_after_the_deadline(mirvakd):
    # 2 MB of a literal at once would once have bought 490 s of silence
    # (a second per 4 KiB); it buys the deadline, 3 s, past its last octets.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "30000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "9000000",
                        "MIRVAK_MAX_MESSAGE_BYTES": "10000000", "MIRVAK_IMAP_LITERAL_DEADLINE_SECS": "3"})
    m = message("withheld", 2_500_000)
    s, f, ready = send_literal_head(d, len(m))
    assert ready.startswith(b"+")
    s.sendall(m[:2_000_000])
    wait_for("the bytes sent were not taken", lambda: body_memory(d) == 3 * 2_000_000)
    began = time.monotonic()
    # Meanwhile the account's share has no room for another.
    s2, f2, refused = send_literal_head(d, 1_600_000)
    assert refused == b"d NO [LIMIT] this account has too much being appended at once, try later\r\n"
    assert f.readline() == b"* BYE the literal is coming too slowly\r\n"
    assert time.monotonic() - began < 20
    wait_for("the room was not given back", lambda: body_memory(d) == 0)
    assert metric(d, "mirvak_imap_literal_slow_total") == 1
    c = imap_login(d)
    assert c.append("INBOX", None, None, message("next", 1_600_000))[0] == "OK"
    c.logout()
    for x in (s, s2):
        x.close()
    assert d.stop() == 0


OTHER = "user0@other.example"


def test_one_tenants_accounts_hold_at_most_the_tenants_share(mirvakd):
    # 30 MB of bodies in memory, 12 MB for one account, 15 MB for the
    # accounts of one tenant together.
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Other", "--domain",
             "other.example", "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
             "--concurrency", "1")
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "30000000", "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "12000000",
                        "MIRVAK_BODY_MEMORY_TENANT_BYTES": "15000000", "MIRVAK_MAX_MESSAGE_BYTES": "10000000"})
    m = message("held", 1_600_000)
    held = []
    for user in (ALICE, ALICE, BOB):
        s, f, ready = send_literal_head(d, len(m), user)
        assert ready.startswith(b"+"), user
        s.sendall(m[:1_500_000])
        held.append(s)
        wait_for("the bytes sent were not taken", lambda: body_memory(d) == 3 * 1_500_000 * len(held))
    # Bob's account has room, his tenant has not; another tenant's has.
    s, f, refused = send_literal_head(d, len(m), BOB)
    assert refused == b"d NO [UNAVAILABLE] server busy, try later\r\n"
    assert metric(d, "mirvak_body_memory_refused_total") == 1
    assert d.lines_with("append refused: the tenant's accounts hold its share of the body memory budget")
    held.append(s)
    c = imap_login(d, OTHER)
    assert c.append("INBOX", None, None, m)[0] == "OK"
    c.logout()
    for x in held:
        x.close()
    wait_for("the room was not given back", lambda: body_memory(d) == 0)
    assert d.stop() == 0
