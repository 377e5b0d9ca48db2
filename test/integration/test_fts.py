"""The full-text index end to end: messages delivered over SMTP with
MIRVAK_FTS=on are indexed by the delivery hook, and IMAP SEARCH BODY/TEXT
narrowed through the postings answers exactly what the scan of every
message answers (mirvakd restarted on the same store with MIRVAK_FTS=off).
"""

import imaplib
import smtplib
import subprocess
import time

from test_imap_seeded import seed_binary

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

# Queries whose answers must agree on both paths: words, stems, phrases,
# accents, CJK, case, OR/AND/NOT mixes, and needles without terms.
QUERIES = [
    'BODY zebra', 'BODY zebras', 'BODY ZEBRA', 'BODY "running"', 'BODY run', 'BODY runs',
    'TEXT zebra', 'TEXT quarterly', 'SUBJECT zebra', 'BODY cafe', 'BODY "CAFÉ"', 'BODY "naïve"', 'BODY naive',
    'BODY strasse', 'BODY "東京"', 'BODY "大阪"', 'TEXT "会議"', 'BODY tokyo', 'BODY abc123', 'BODY iphone15',
    'BODY 2024', 'BODY hop', 'BODY happy', 'BODY generous', 'BODY "quick brown"', 'BODY "brown quick"',
    'OR BODY zebra BODY fox', 'BODY zebra BODY crossing', 'NOT BODY zebra', 'OR BODY zebra NOT BODY fox',
    'BODY a', 'BODY ""', 'BODY absentword', 'TEXT "zebra report"', 'BODY "quick brown" BODY lazy',
]

# What some of them must find (sequence numbers), so that agreement is not
# two empty answers.
EXPECTED = {
    'BODY zebra': b"1 4", 'BODY run': b"1 4", 'BODY cafe': b"2", 'BODY "大阪"': b"3", 'BODY hop': b"6",
    'BODY "quick brown"': b"7", 'OR BODY zebra BODY fox': b"1 4 7 8", 'TEXT quarterly': b"1",
    'BODY absentword': b"",
}


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    r = subprocess.run([str(seed_binary()), "--tenant", "Fts", "--domain", DOMAIN, "--mailboxes", "1",
                        "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1"],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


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
        return {q: search(c, q) for q in QUERIES}
    finally:
        c.logout()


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
    assert wait_indexed(d, 'BODY "lazy dog"', b"7") == b"7"
    assert wait_indexed(d, 'BODY phrase', b"8") == b"8"
    indexed = answers(d)
    assert d.stop() == 0

    d = mirvakd.start({"MIRVAK_FTS": "off"})
    scanned = answers(d)
    assert d.stop() == 0
    for q in QUERIES:
        assert indexed[q] == scanned[q], (q, indexed[q], scanned[q])
    for q, want in EXPECTED.items():
        assert scanned[q] == want, (q, scanned[q])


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
