"""Summary records in the real mirvakd: mail that mirvak-seed stored without
them gets them from the daemon's background backfill, while IMAP keeps
answering; a SORT that needed every message opened (and was refused over
2,000 of them) then answers from the records, with the same order and the
same SEARCH results, also under a header search the compact records answer
and one only the whole summaries do; mail appended afterwards has its record
at once.
"""

import imaplib
import subprocess

import pytest

from test_imap_seeded import seed_binary

DOMAIN = "summaries.example"
PASSWORD = "summariespw4imap"
MESSAGES = 2050
WAIT = 60


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    r = subprocess.run([str(seed_binary()), "--tenant", "Summaries", "--domain", DOMAIN,
                        "--mailboxes", "1", "--msgs-per-mailbox", str(MESSAGES),
                        "--bytes-per-mailbox", str(MESSAGES * 1200), "--concurrency", "1",
                        "--summaries", "off"],
                       env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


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
