"""The full-text index end to end: messages delivered over SMTP with
MIRVAK_FTS=on and stored by IMAP APPEND are searchable from the transaction
that stores them (found at once, no waiting; their postings follow in the
background indexer's batches, also after a kill), and IMAP SEARCH BODY/TEXT
narrowed through the postings answers exactly what the scan of every
message answers (mirvakd restarted on the same store with MIRVAK_FTS=off).
Mail stored with the index off is indexed by the background backfill;
until then searches read every message, and afterwards the index answers
as the scan does. A backfill killed part-way continues where it stopped.
"""

import base64
import imaplib
import json
import re
import signal
import smtplib
import time

import pytest
import requests

from conftest import run_seed

DOMAIN = "fts.example"
PASSWORD = "ftsindexpw1"
WAIT = 10
USER = f"user0@{DOMAIN}"

# (subject, body) of the delivered messages; bodies are 8-bit UTF-8.
MESSAGES = [
    ("Quarterly zebra report", "The zebras were running across the savanna quickly."),
    ("Lunch", "Let us meet at the café for a naïve croissant. Straße corner."),
    ("東京の会議", "会議は東京大阪で行います。 tokyo osaka meeting"),
    ("Re: zebra crossing", "No zebra here, only a crossing guard who runs."),
    ("Invoice 2024", "Invoice abc123 for the iPhone15 repair, total 2024 units."),
    ("Hopping news", "The rabbit was hopping; happiness everywhere. Generously given."),
    ("Brown fox", "the quick brown fox jumps over the lazy dog"),
    ("Fox brown", "brown quick fox, not the phrase"),
]

# (subject, body) of messages stored by IMAP APPEND after the deliveries.
APPENDED = [
    ("Appended note", "An okapi appended by the client, running late."),
    ("Draft über", "Ein Entwurf über den Flußpferd; 北海道 trip."),
]

# Queries whose answers must agree on both paths: words, stems, phrases,
# accents, CJK, case, OR/AND/NOT mixes, and needles without terms.
QUERIES = [
    'BODY zebra', 'BODY zebras', 'BODY ZEBRA', 'BODY "running"', 'BODY run', 'BODY runs',
    'TEXT zebra', 'TEXT quarterly', 'SUBJECT zebra', 'BODY cafe', 'BODY "CAFÉ"', 'BODY "naïve"', 'BODY naive',
    'BODY strasse', 'BODY "東京"', 'BODY "大阪"', 'TEXT "会議"', 'BODY tokyo', 'BODY abc123', 'BODY iphone15',
    'BODY 2024', 'BODY hop', 'BODY happy', 'BODY generous', 'BODY "quick brown"', 'BODY "brown quick"',
    'OR BODY zebra BODY fox', 'BODY zebra BODY crossing', 'NOT BODY zebra', 'OR BODY zebra NOT BODY fox',
    'BODY a', 'BODY ""', 'BODY absentword', 'TEXT "zebra report"', 'BODY "quick brown" BODY lazy',
    'BODY okapi', 'BODY OKAPIS', 'TEXT appended', 'BODY "uber"', 'BODY "Über"', 'BODY "北海道"',
    'BODY "flusspferd"', 'BODY "okapi appended"',
    # Words nearly every message holds have no postings: alone they narrow
    # nothing, beside others the search narrows by those.
    'BODY the', 'BODY "THE"', 'BODY "the lazy"', 'BODY "not the phrase"', 'BODY "of the"', 'TEXT received',
    'TEXT subject', 'TEXT "content-type"', 'TEXT "message-id"', 'OR BODY the BODY zebra', 'BODY the BODY zebra',
    'NOT BODY the', 'TEXT "subject zebra"',
]

# Email/query "text" filters compared the same way.
JMAP_TEXTS = ["zebra", "the zebras", "the", "and the", "content type", "the quick brown"]

# What some of them must find (sequence numbers), so that agreement is not
# two empty answers.
EXPECTED = {
    'BODY zebra': b"1 4", 'BODY cafe': b"2", 'BODY "大阪"': b"3", 'BODY hop': b"6",
    'BODY "quick brown"': b"7", 'OR BODY zebra BODY fox': b"1 4 7 8", 'TEXT quarterly': b"1",
    'BODY absentword': b"", 'BODY okapi': b"9", 'BODY run': b"1 4 9", 'BODY "北海道"': b"10",
    'BODY "the lazy"': b"7", 'BODY "not the phrase"': b"8", 'BODY the BODY zebra': b"1",
}


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Fts", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "0",
             "--bytes-per-mailbox", "0", "--concurrency", "1")


def deliver(d, subject, body):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    msg = (f"From: Sender <sender@remote.example>\r\nTo: {USER}\r\nSubject: {subject}\r\n"
           f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           f"Content-Transfer-Encoding: 8bit\r\n\r\n{body}\r\n")
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        s.rcpt(USER)
        code, reply = s.data(msg.encode())
    assert code == 250, reply


def append(d, subject, body):
    msg = (f"From: {USER}\r\nTo: friend@remote.example\r\nSubject: {subject}\r\n"
           f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
           f"Content-Transfer-Encoding: 8bit\r\n\r\n{body}\r\n").encode()
    c = login(d)
    try:
        typ, data = c.append("INBOX", None, None, msg)
        assert typ == "OK", data
    finally:
        c.logout()


def login(d):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    assert c.login(USER, PASSWORD)[0] == "OK"
    assert c.enable("UTF8=ACCEPT")[0] == "OK"
    assert c.select("INBOX")[0] == "OK"
    return c


def search(c, query):
    typ, data = c._simple_command("SEARCH", query)
    assert typ == "OK", (query, data)
    found = c.untagged_responses.pop("SEARCH", [b""])
    return b" ".join(x for x in found if x).strip()


def answers(d):
    c = login(d)
    try:
        found = {q: search(c, q) for q in QUERIES}
    finally:
        c.logout()
    found.update({("jmap", t): jmap_query(d, t) for t in JMAP_TEXTS})
    return found


def wait_indexed(d, query, want):
    """Indexing runs beside delivery: waits until the last message is found."""
    c = login(d)
    try:
        deadline = time.monotonic() + WAIT
        while True:
            got = search(c, query)
            if got == want or time.monotonic() > deadline:
                return got
            time.sleep(0.05)
    finally:
        c.logout()


def test_search_through_the_index_equals_the_scan(mirvakd):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_FTS": "on"})
    assert d.lines_with("full-text indexing wired to smtp ingress")
    for subject, body in MESSAGES:
        deliver(d, subject, body)
    for subject, body in APPENDED:
        append(d, subject, body)
    # Postings commit with the message: the last of each road is found at once.
    c = login(d)
    assert search(c, 'BODY phrase') == b"8"
    assert search(c, 'BODY "北海道"') == b"10"
    c.logout()
    indexed = answers(d)
    assert d.stop() == 0

    d = mirvakd.start({"MIRVAK_FTS": "off"})
    scanned = answers(d)
    assert d.stop() == 0
    for q in indexed:
        assert indexed[q] == scanned[q], (q, indexed[q], scanned[q])
    for q, want in EXPECTED.items():
        assert scanned[q] == want, (q, scanned[q])
    assert scanned[("jmap", "the zebras")] == [1]
    assert scanned[("jmap", "the quick brown")] == [7]


def test_expunged_messages_leave_the_index(mirvakd):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_FTS": "on"})
    deliver(d, "Keep", "a wombat stays")
    deliver(d, "Drop", "a wombat leaves")
    assert wait_indexed(d, 'BODY leaves', b"2") == b"2"
    c = login(d)
    assert c.store("2", "+FLAGS", "(\\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    assert search(c, "BODY wombat") == b"1"
    # A message delivered after the expunge with the same words is found,
    # and the expunged one never comes back.
    c.logout()
    deliver(d, "Again", "a wombat returns")
    assert wait_indexed(d, 'BODY wombat', b"1 2") == b"1 2"
    assert d.stop() == 0


def deliver_many(d, start, count, out):
    """Delivers numbered messages until the server goes away; records the
    numbers whose DATA was accepted."""
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    try:
        with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
            s.ehlo("client.remote.example")
            for i in range(start, start + count):
                msg = (f"From: sender@remote.example\r\nTo: {USER}\r\nSubject: crash {i}\r\n\r\n"
                       f"crashcommon marker{i}x body\r\n")
                s.mail("sender@remote.example")
                s.rcpt(USER)
                code, _ = s.data(msg.encode())
                if code == 250:
                    out.append(i)
    except (OSError, smtplib.SMTPException):
        pass


def test_a_killed_daemon_leaves_every_stored_message_indexed(mirvakd):
    import signal
    import threading
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_FTS": "on"})
    accepted = []
    workers = [threading.Thread(target=deliver_many, args=(d, k * 1000, 200, accepted)) for k in range(4)]
    for w in workers:
        w.start()
    deadline = time.monotonic() + WAIT
    while len(accepted) < 40 and time.monotonic() < deadline:
        time.sleep(0.01)
    d.stop(signal.SIGKILL)
    for w in workers:
        w.join()
    assert len(accepted) >= 40

    d = mirvakd.start({"MIRVAK_FTS": "on"})
    c = login(d)
    try:
        stored = search(c, "ALL").split()
        # Every message whose delivery was acknowledged is stored, and every
        # stored message is found through the index by the word only it
        # holds, and by the common word, which finds nothing else.
        assert len(stored) >= len(accepted)
        assert search(c, "BODY crashcommon").split() == stored
        typ, data = c.fetch("1:*", "(BODY.PEEK[TEXT])")
        assert typ == "OK"
        bodies = [part[1].decode() for part in data if isinstance(part, tuple)]
        assert len(bodies) == len(stored)
        for seq, body in zip(stored, bodies):
            word = body.split()[1]
            assert search(c, f"BODY {word}").split() == [seq], (seq, word)
    finally:
        c.logout()
    assert d.stop() == 0


def narrowed_to(d, c, query):
    """The search's answer and the number of candidates the index gave it
    (the daemon's debug line)."""
    line = "search narrowed by the full-text index"
    before = len(d.lines_with(line))
    found = search(c, query)
    deadline = time.monotonic() + WAIT
    while len(lines := d.lines_with(line)) <= before:
        assert time.monotonic() < deadline, f"{query} was not narrowed by the index"
        time.sleep(0.02)
    return found, int(re.search(r"candidates\W+(\d+)", lines[-1]).group(1))


def test_postings_owed_at_a_kill_are_written_after_the_restart(mirvakd):
    # A delivery leaves its postings to the background indexer, which waits
    # for a quiet store: killed at once, the daemon leaves them owed.
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_FTS": "on", "MIRVAK_LOG": "debug"})
    for i in range(5):
        deliver(d, f"Owed {i}", f"an okapi owed{i}x here")
    c = login(d)
    # Searchable from the delivery's commit, owed or not.
    assert search(c, "BODY owed3x") == b"4"
    c.logout()
    d.stop(signal.SIGKILL)

    d = mirvakd.start({"MIRVAK_FTS": "on", "MIRVAK_LOG": "debug"})
    c = login(d)
    try:
        assert search(c, "BODY okapi") == b"1 2 3 4 5"
        # The restarted daemon finds what was owed and writes it: the index
        # then narrows a search to the one message holding the word.
        deadline = time.monotonic() + WAIT
        while True:
            found, candidates = narrowed_to(d, c, "BODY owed3x")
            assert found == b"4"
            if candidates == 1 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        assert candidates == 1
        metrics = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT).text
        assert re.search(r"^mirvak_fts_pending_messages 0$", metrics, re.M), metrics
    finally:
        c.logout()
    assert d.stop() == 0
    assert d.lines_with("full-text indexer stopped")


def deliver_raw(d, raw):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        s.rcpt(USER)
        code, reply = s.data(raw)
    assert code == 250, reply


# Its decoded body holds a word the raw body does not: the index holds the
# decoded text, so both paths find it.
ENCODED = (f"From: sender@remote.example\r\nTo: {USER}\r\nSubject: encoded\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           + base64.b64encode(b"hidden capybara inside\r\n").decode() + "\r\n").encode()


# The search's debug line when the postings chose its candidates.
NARROW_LOG = {"MIRVAK_LOG": "info,mirvak_imap=debug"}
NARROWED = "search narrowed by the full-text index"


def test_mail_stored_with_the_index_off_is_backfilled(mirvakd):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_FTS": "off"})
    for subject, body in MESSAGES:
        deliver(d, subject, body)
    for subject, body in APPENDED:
        append(d, subject, body)
    deliver_raw(d, ENCODED)
    scanned = answers(d)
    assert d.stop() == 0
    for q, want in EXPECTED.items():
        assert scanned[q] == want, (q, scanned[q])

    # The index on without the backfill: nothing of this mail is indexed, and
    # every search still reads every message.
    d = mirvakd.start(dict(NARROW_LOG, MIRVAK_FTS="on", MIRVAK_FTS_BACKFILL_BATCH="0"))
    assert answers(d) == scanned
    c = login(d)
    assert search(c, "BODY capybara") == b"11"
    c.logout()
    assert not d.lines_with(NARROWED)
    assert d.stop() == 0

    d = mirvakd.start(dict(NARROW_LOG, MIRVAK_FTS="on", MIRVAK_FTS_BACKFILL_BATCH="4"))
    line = d.wait_for("full-text backfill done", timeout=60)
    assert "messages=11" in line and "written=11" in line, line
    indexed = answers(d)
    for q in QUERIES:
        assert indexed[q] == scanned[q], (q, indexed[q], scanned[q])
    # Narrowed through the postings now, which hold the decoded text.
    c = login(d)
    assert search(c, "BODY capybara") == b"11"
    c.logout()
    assert d.lines_with(NARROWED)
    assert d.stop() == 0

    # A start with the index off stores unindexed mail: the next start with
    # it on reads every message again until its backfill is done.
    d = mirvakd.start({"MIRVAK_FTS": "off"})
    deliver(d, "Late", "a late pangolin")
    assert d.stop() == 0
    d = mirvakd.start(dict(NARROW_LOG, MIRVAK_FTS="on", MIRVAK_FTS_BACKFILL_BATCH="0"))
    c = login(d)
    assert search(c, "BODY pangolin") == b"12"
    assert search(c, "BODY capybara") == b"11"
    c.logout()
    assert not d.lines_with(NARROWED)
    assert d.stop() == 0
    d = mirvakd.start(dict(NARROW_LOG, MIRVAK_FTS="on"))
    line = d.wait_for("full-text backfill done", timeout=60)
    assert "messages=12" in line and "written=1" in line, line
    c = login(d)
    assert search(c, "BODY pangolin") == b"12"
    assert search(c, "BODY capybara") == b"11"
    c.logout()
    assert d.lines_with(NARROWED)
    assert d.stop() == 0


SEEDED = 240
STEP = 20


def written_of(line):
    return int(re.search(r"\bwritten=(\d+)", line).group(1))


@pytest.mark.embedded_only
def test_a_backfill_killed_part_way_indexes_everything_once(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Fts", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", str(SEEDED),
             "--bytes-per-mailbox", str(SEEDED * 700), "--concurrency", "1", timeout=120)

    # Long pauses between steps: the kill lands between two steps.
    debug = {"MIRVAK_FTS": "on", "MIRVAK_LOG": "info,store.fts=debug",
             "MIRVAK_FTS_BACKFILL_BATCH": str(STEP)}
    d = mirvakd.start(dict(debug, MIRVAK_FTS_BACKFILL_PAUSE_MS="3000"))
    d.wait_for("full-text backfill step", timeout=60)
    d.stop(signal.SIGKILL)
    first = sum(written_of(line) for line in d.lines_with("full-text backfill step"))
    assert 0 < first < SEEDED

    d = mirvakd.start(dict(debug, MIRVAK_FTS_BACKFILL_PAUSE_MS="0"))
    line = d.wait_for("full-text backfill done", timeout=120)
    # The second run indexes exactly what the first did not.
    assert written_of(line) == SEEDED - first, (first, line)
    c = login(d)
    try:
        assert search(c, "TEXT seed").split() == [str(n).encode() for n in range(1, SEEDED + 1)]
        for seq in (1, STEP, STEP + 1, SEEDED // 2, SEEDED):
            typ, data = c.fetch(str(seq), "(BODY.PEEK[TEXT])")
            assert typ == "OK"
            word = data[0][1].decode().split()[0]
            assert search(c, f"BODY {word}") == str(seq).encode(), (seq, word)
    finally:
        c.logout()
    assert d.stop() == 0


def mime_message(subject, body, headers=""):
    return (f"From: Sender <sender@remote.example>\r\nTo: {USER}\r\nSubject: {subject}\r\n{headers}"
            f"MIME-Version: 1.0\r\n\r\n{body}\r\n").encode()


def words(prefix, count):
    """`count` distinct words, twelve to a line."""
    return "".join(f"{prefix}{i:06d}" + ("\r\n" if i % 12 == 11 else " ") for i in range(count))


# Messages whose words a search finds only in their decoded text, in header
# fields other than the usual ones, or far into a long body; each with the
# IMAP search and the Email/query "text" that find it (None where Email/query
# does not read that text). Message n of the table is message n + 1 of the
# mailbox.
DECODED = [
    ("base64 body",
     mime_message("first", base64.encodebytes("a shy quokka smiles\r\n".encode()).decode(),
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n"),
     'BODY quokka', "quokka"),
    ("quoted-printable body",
     mime_message("second", "le fl=C3=A2neur du caf=C3=A9 qui fl=\r\n=C3=A2ne",
                  "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"),
     'BODY "flâneur"', "flâneur"),
    ("encoded subject", mime_message("=?utf-8?q?Gr=C3=BCnkohl_und_Pinkel?=", "nothing else"),
     'TEXT "grünkohl"', "grünkohl"),
    ("another header field", mime_message("fourth", "nothing else", "X-Custom: narwhal\r\n"),
     'TEXT narwhal', None),
    ("past the first 64 KiB", mime_message("fifth", "filler line of repeated words\r\n" * 2400 + "axolotl"),
     'BODY axolotl', "axolotl"),
    ("after 3,000 distinct terms", mime_message("sixth", words("d", 3000) + "latecomer"),
     'BODY latecomer', "latecomer"),
    # More distinct terms than one index entry holds: the terms that sort
    # last are not in it, and searches scan the message instead.
    ("more terms than an entry holds", mime_message("seventh", words("term", 10000) + "zygote"),
     'BODY zygote', "zygote"),
]


def jmap_query(d, text):
    r = requests.post(f"http://{d.addr('jmap_addr')}/jmap", auth=(USER, PASSWORD), timeout=30,
                      headers={"Content-Type": "application/json"},
                      data=json.dumps({"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
                                       "methodCalls": [["Email/query",
                                                        {"accountId": USER, "filter": {"text": text}}, "q"]]}))
    assert r.status_code == 200, r.text
    name, result, _ = r.json()["methodResponses"][0]
    assert name == "Email/query", result
    # Every message here was stored in the INBOX and never moved: its Email id
    # is the one derived from that place.
    uids = {inbox_email_id(uid): uid for uid in range(1, 1000)}
    return sorted(uids[i] for i in result["ids"])


def inbox_email_id(uid):
    """The Email id of the message stored in the INBOX under `uid`."""
    import hashlib
    digest = hashlib.sha256(b"mirvak-email-id-v1\0INBOX\0" + uid.to_bytes(8, "big")).digest()
    return "E" + digest[:12].hex()


def decoded_answers(d):
    c = login(d)
    try:
        imap_found = {name: search(c, query) for name, _, query, _ in DECODED}
    finally:
        c.logout()
    jmap_found = {name: jmap_query(d, text) for name, _, _, text in DECODED if text}
    return imap_found, jmap_found


def test_decoded_and_long_text_is_found_through_the_index_as_by_the_scan(mirvakd):
    seed(mirvakd)
    d = mirvakd.start(dict(NARROW_LOG, MIRVAK_FTS="on"))
    d.wait_for("full-text backfill done", timeout=60)
    for _, raw, _, _ in DECODED:
        deliver_raw(d, raw)
    indexed = decoded_answers(d)
    assert d.lines_with(NARROWED)
    assert d.stop() == 0

    d = mirvakd.start({"MIRVAK_FTS": "off"})
    scanned = decoded_answers(d)
    assert d.stop() == 0
    assert indexed == scanned
    imap_found, jmap_found = scanned
    for n, (name, _, _, text) in enumerate(DECODED, start=1):
        assert imap_found[name] == str(n).encode(), (name, imap_found[name])
        if text:
            assert jmap_found[name] == [n], (name, jmap_found[name])
