"""SORT and header SEARCH answered from the daemon's in-memory key cache give
the answers of the record path, through the changes a cache could miss:
expunges and appends by another session (seen before and after the
client's own NOOP), two mailboxes at once, a mailbox deleted or renamed
away and made again under the same name (its UIDs go on, UIDVALIDITY stays
1), and a memory bound small enough that the mailboxes evict each other.

A program that also names a keyword no message has (NOT KEYWORD ...)
selects the same messages but is not one the cache answers, so each command
is compared with that form of itself in the same state.
"""

import imaplib
import random

import pytest

from conftest import run_seed

DOMAIN = "sortcache.example"
PASSWORD = "sortcachepw4imap"
WAIT = 60
BYPASS = " NOT KEYWORD zzrecordpath"

SUBJECTS = ["plan", "Re: plan", "Fwd: plan", "[team] Re: plan (fwd)", "RE: re: Plan", "budget", "Fw: budget",
            "=?utf-8?q?Caf=C3=A9?= menu", "cafe menu", "", None, "=?utf-8?b?w4RyZ2Vy?=", "quarterly report",
            "[a] [b] quarterly report"]
PEOPLE = ["alice@a.example", "Bob <bob@b.example>", "=?utf-8?q?J=C3=BCrgen?= <juergen@c.example>",
          "carol@a.example", "team: dave@d.example, eve@e.example;", None]
ZONES = ["+0000", "-0500", "+0930", "+1400", "-1200"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

CRITERIA = ["(DATE)", "(REVERSE DATE)", "(SUBJECT)", "(SUBJECT REVERSE DATE)", "(FROM)", "(TO REVERSE SIZE)",
            "(CC)", "(SIZE)", "(ARRIVAL)", "(REVERSE SUBJECT SUBJECT)"]
SORT_PROGRAMS = ["ALL", "FROM alice", "SUBJECT plan", "NOT SUBJECT plan", "OR TO carol CC dave",
                 "SENTSINCE 1-Jun-2025", "LARGER 1500", "1:10", "UID 5:*"]
SEARCH_PROGRAMS = ["SUBJECT plan", "SUBJECT caf\u00e9", "FROM alice", "FROM j\u00fcrgen", "TO eve", "CC bob",
                   "BCC eve", "HEADER Subject report", "NOT FROM a.example", "OR SUBJECT budget TO carol",
                   "SUBJECT plan SENTBEFORE 1-Jul-2025", "SUBJECT \"\" 2:*"]


def message(rng, n, subject_pad=0):
    lines = []
    for name in ("From", "To", "Cc", "Bcc"):
        who = rng.choice(PEOPLE)
        if who is not None:
            lines.append(f"{name}: {who}")
    subject = rng.choice(SUBJECTS)
    if subject is not None:
        lines.append(f"Subject: {subject}{' ' + 'x' * subject_pad if subject_pad else ''}")
    kind = rng.randrange(8)
    if kind == 0:
        lines.append("Date: not a date at all")
    elif kind != 1:
        day, month, hour = rng.randrange(1, 28), rng.choice(MONTHS), rng.randrange(24)
        lines.append(f"Date: {day:02d} {month} 2025 {hour:02d}:{rng.randrange(60):02d}:00 {rng.choice(ZONES)}")
    lines.append(f"Message-ID: <m{n}@{DOMAIN}>")
    body = "word " * rng.randrange(10, 600)
    return ("\r\n".join(lines) + "\r\n\r\n" + body + "\r\n").encode()


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "SortCache", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "1",
             "--bytes-per-mailbox", "2000", "--concurrency", "1", timeout=300)


def session(daemon):
    host, port = daemon.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    assert c.login(f"user0@{DOMAIN}", PASSWORD)[0] == "OK"
    c._encoding = "utf-8"
    return c


def ok(reply):
    typ, data = reply
    assert typ == "OK", data
    return data


def append(c, mailbox, rng, count, start, subject_pad=0):
    for n in range(start, start + count):
        ok(c.append(mailbox, None, imaplib.Time2Internaldate(1_700_000_000 + rng.randrange(10**7)),
                    message(rng, n, subject_pad)))


def answers(c, program_suffix=""):
    """Every SORT and SEARCH of the tables, by sequence number and by UID."""
    out = {}
    # Each criterion over ALL and two of the other programs, each program
    # under several criteria.
    for i, crit in enumerate(CRITERIA):
        n = len(SORT_PROGRAMS) - 1
        for prog in ("ALL", SORT_PROGRAMS[1 + i % n], SORT_PROGRAMS[1 + (i + 4) % n]):
            out[("SORT", crit, prog)] = ok(c.sort(crit, "UTF-8", prog + program_suffix))
            out[("UID SORT", crit, prog)] = ok(c.uid("SORT", crit, "UTF-8", prog + program_suffix))
    for prog in SEARCH_PROGRAMS:
        out[("SEARCH", prog)] = ok(c.search("UTF-8", prog + program_suffix))
        out[("UID SEARCH", prog)] = ok(c.uid("SEARCH", "CHARSET", "UTF-8", prog + program_suffix))
    return out


def check(c, what):
    cached, read = answers(c), answers(c, BYPASS)
    differ = [k for k in cached if cached[k] != read[k]]
    assert not differ, (what, [(k, cached[k], read[k]) for k in differ[:3]])
    # The tables select something in every mailbox they run on.
    assert cached[("SORT", "(DATE)", "ALL")][0], what
    return cached


def uids_of(c):
    data = ok(c.uid("SORT", "(ARRIVAL)", "UTF-8", "ALL"))
    return [int(n) for n in data[0].split()] if data[0] else []


@pytest.mark.embedded_only
def test_cached_sort_and_search_answer_as_the_records(mirvakd):
    seed(mirvakd)
    d = mirvakd.start()
    rng = random.Random(41)
    a, b = session(d), session(d)
    ok(a.create("Two"))
    append(a, "INBOX", rng, 60, 0)
    append(a, "Two", rng, 30, 100)

    ok(a.select("INBOX"))
    first = check(a, "INBOX filled")
    check(a, "INBOX again from the cache")

    # Another session expunges and appends; this one is told only at NOOP.
    ok(b.select("INBOX"))
    ok(b.store("3,7,20:25,40", "+FLAGS", "(\\Deleted)"))
    ok(b.expunge())
    append(b, "INBOX", rng, 10, 200)
    stale = check(a, "INBOX before the client's NOOP")
    assert stale != first
    ok(a.noop())
    check(a, "INBOX after NOOP")
    # The client's own expunge and append.
    ok(a.store("1:2", "+FLAGS", "(\\Deleted)"))
    ok(a.expunge())
    append(a, "INBOX", rng, 3, 300)
    ok(a.noop())
    check(a, "INBOX after its own changes")

    # Two mailboxes held at once, by two sessions.
    ok(b.select("Two"))
    check(b, "Two")
    check(a, "INBOX beside Two")

    # Two deleted and made again: its old UIDs are gone and new ones follow.
    old_two = uids_of(b)
    ok(b.select("INBOX"))
    ok(a.delete("Two"))
    ok(a.create("Two"))
    append(a, "Two", rng, 25, 400)
    ok(b.select("Two"))
    new_two = uids_of(b)
    assert len(new_two) == 25 and min(new_two) > max(old_two), (old_two, new_two)
    check(b, "Two made again")

    # Renamed away and made again: each name has its own messages.
    ok(b.select("INBOX"))
    ok(a.rename("Two", "Three"))
    ok(a.create("Two"))
    append(a, "Two", rng, 12, 500)
    ok(b.select("Three"))
    assert len(uids_of(b)) == 25
    check(b, "Three, renamed from Two")
    ok(b.select("Two"))
    assert len(uids_of(b)) == 12
    check(b, "Two made once more")
    for c in (a, b):
        c.logout()
    assert d.stop() == 0


@pytest.mark.embedded_only
def test_a_small_cache_bound_evicts_and_answers_the_same(mirvakd):
    seed(mirvakd)
    # Long subjects (each held twice: as a sort key and as a header line)
    # make two mailboxes of 120 messages more than a 1 MB cache holds.
    d = mirvakd.start({"MIRVAK_IMAP_KEY_CACHE_MB": "1"})
    rng = random.Random(7)
    a, b = session(d), session(d)
    for name in ("Big1", "Big2"):
        ok(a.create(name))
        append(a, name, rng, 120, 0, subject_pad=2500)
    ok(a.select("Big1"))
    ok(b.select("Big2"))
    for round in range(2):
        big1 = check(a, f"Big1 round {round}")
        check(b, f"Big2 round {round}")
    # The same answers with the cache off.
    a.logout()
    b.logout()
    assert d.stop() == 0
    d = mirvakd.start({"MIRVAK_IMAP_KEY_CACHE_MB": "0"})
    a = session(d)
    ok(a.select("Big1"))
    assert check(a, "Big1 without a cache") == big1
    a.logout()
    assert d.stop() == 0
