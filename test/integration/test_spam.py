"""The spam classifier end to end with MIRVAK_SPAM=on: lessons taught by
IMAP COPY into and out of Junk, the model cache refreshed by the daemon, and
SMTP deliveries scored with it: held-out spam gets "X-Spam-Status: Yes" and
is filed into Junk, held-out ham stays in the INBOX marked "No".
"""

import imaplib
import random
import smtplib
import time

from conftest import run_seed

DOMAIN = "spam.example"
PASSWORD = "spamtrainpw1"
WAIT = 10
USER = f"user0@{DOMAIN}"

SPAM_WORDS = ["viagra", "lottery", "winner", "prize", "cheap", "pills", "casino", "bitcoin", "guaranteed",
              "discount", "claim", "urgent", "exclusive", "offer", "millions", "refinance", "inheritance", "bonus"]
HAM_WORDS = ["meeting", "agenda", "project", "report", "lunch", "schedule", "review", "budget", "team",
             "deadline", "minutes", "draft", "quarterly", "notes", "colleague", "calendar", "feedback", "slides"]
NEUTRAL = ["the", "and", "please", "today", "message", "hello", "regards", "thanks", "week", "time"]


def make(rng, words, sender, n):
    body = " ".join(rng.choice(words) for _ in range(12)) + " " + " ".join(rng.choice(NEUTRAL) for _ in range(8))
    return (f"From: {sender}\r\nTo: {USER}\r\nSubject: {rng.choice(words)} {rng.choice(NEUTRAL)} {n}\r\n"
            f"Message-ID: <m{n}.{rng.random()}@x.example>\r\n\r\n{body}\r\n").encode()


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Spam", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "0",
             "--bytes-per-mailbox", "0", "--concurrency", "1")


def login(d):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    assert c.login(USER, PASSWORD)[0] == "OK"
    return c


def deliver(d, sender, msg):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail(sender)
        s.rcpt(USER)
        code, reply = s.data(msg)
    assert code == 250, reply


def headers_in(c, mailbox):
    """The spam status field of every message in the mailbox, in order."""
    typ, data = c.select(mailbox, readonly=True)
    assert typ == "OK"
    if int(data[0]) == 0:
        return []
    typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (X-Spam-Status Subject)])")
    assert typ == "OK"
    return [part[1].decode() for part in data if isinstance(part, tuple)]


def test_lessons_from_imap_teach_the_model_delivery_scores_with(mirvakd):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_SPAM": "on", "MIRVAK_SPAM_REFRESH_SECS": "1", "MIRVAK_SPAM_MIN_CORPUS": "5"})
    rng = random.Random(7)
    c = login(d)
    for name in ("Junk", "Archive"):
        c.create(name)  # seeded accounts may have them already
    # Spam appended to the INBOX and copied into Junk; ham appended to Junk
    # and copied out to Archive: each copy is one lesson.
    for i in range(20):
        assert c.append("INBOX", None, None, make(rng, SPAM_WORDS, f"promo{i % 3}@deals.example", i))[0] == "OK"
        assert c.append("Junk", None, None, make(rng, HAM_WORDS, "boss@work.example", 100 + i))[0] == "OK"
    assert c.select("INBOX")[0] == "OK"
    assert c.copy("1:*", "Junk")[0] == "OK"
    assert c.select("Junk")[0] == "OK"
    assert c.copy("1:20", "Archive")[0] == "OK"
    # A copy between two ordinary mailboxes teaches nothing.
    assert c.select("Archive")[0] == "OK"
    assert c.copy("1", "INBOX")[0] == "OK"
    c.logout()
    trained = d.lines_with("spam classifier trained")
    assert len(trained) == 40, trained
    assert sum("via=move class=spam" in line for line in trained) == 20
    assert sum("via=move class=ham" in line for line in trained) == 20

    # The tenant's first deliveries request its model; the refresh task loads
    # it within a period. Warm-up messages until one is scored.
    deadline = time.monotonic() + WAIT
    scored = False
    n = 1000
    while not scored and time.monotonic() < deadline:
        deliver(d, "friend@elsewhere.example", make(rng, NEUTRAL + HAM_WORDS, "friend@elsewhere.example", n))
        n += 1
        c = login(d)
        scored = any("X-Spam-Status" in h for h in headers_in(c, "INBOX"))
        c.logout()
        if not scored:
            time.sleep(0.2)
    assert scored, "no delivery was ever scored"

    for i in range(5):
        deliver(d, "promo@deals.example", make(rng, SPAM_WORDS, "promo@deals.example", 2000 + i))
        deliver(d, "boss@work.example", make(rng, HAM_WORDS, "boss@work.example", 3000 + i))
    c = login(d)
    junk = [h for h in headers_in(c, "Junk") if " 200" in h]
    inbox = [h for h in headers_in(c, "INBOX") if " 300" in h]
    c.logout()
    assert len(junk) == 5 and all("X-Spam-Status: Yes" in h for h in junk), junk
    assert len(inbox) == 5 and all("X-Spam-Status: No" in h for h in inbox), inbox
    assert d.stop() == 0
