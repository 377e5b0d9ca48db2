"""How the running mirvakd routes and copies what an authenticated user submits
(port 587, STARTTLS, AUTH PLAIN with smtplib):

- a hosted distribution group fans out to its members at RCPT, as on the
  inbound listener, and a members-only group refuses a sender outside it;
- a user of a domain another cell serves is reached through the outbound
  queue (the test's aiosmtpd sink stands in for the smarthost that carries
  it), not refused as an unknown mailbox;
- each mailbox gets one copy per message however often it is named;
- the same message submitted again after a success is delivered again;
- Bcc fields go also when written "Bcc :" or in a message without an empty
  line after its header;
- parallel submissions of one account keep to its hourly cap.

The group and the other cell are written into the store with
mirvak-test-directory while the daemon is stopped.
"""

import email
import imaplib
import smtplib
import ssl
import subprocess
import threading
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import pytest

from conftest import run_seed, tool
from test_smtp import make_cert
from test_submission import sink  # noqa: F401 (fixture)

PASSWORD = "routingpw4submit"
DOMAIN = "route.example"
FAR = "far.example"
WAIT = 30


def run_tool(env, *args):
    r = subprocess.run([str(a) for a in args], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture
def start(mirvakd, tmp_path, sink):
    """Seeds route.example (user0..user3), the groups and the other cell, then starts mirvakd."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Routing", "--domain", DOMAIN, "--mailboxes", "4", "--msgs-per-mailbox", "0",
             "--bytes-per-mailbox", "0")
    directory = tool("test/tools/mirvak-test-directory")
    run_tool(env, directory, "group", f"team@{DOMAIN}", f"user0@{DOMAIN}", "open",
             f"user1@{DOMAIN}", f"user2@{DOMAIN}", "friend@remote.example")
    run_tool(env, directory, "group", f"club@{DOMAIN}", f"user2@{DOMAIN}", "membersOnly", f"user3@{DOMAIN}")
    run_tool(env, directory, "cell", "cell-far", "cellfar.test:25", FAR)

    key = tmp_path / "dkim.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(key)], check=True, capture_output=True)
    cert, cert_key = make_cert(tmp_path)
    started = []

    def go(extra=None):
        env = {
            "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(cert_key), "MIRVAK_HOSTNAME": "mx.test",
            "MIRVAK_DKIM_KEY": str(key), "MIRVAK_DKIM_DOMAIN": "mirvak.test",
            "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
        }
        env.update(extra or {})
        d = mirvakd.start(env)
        started.append(d)
        return d

    yield go
    for d in started:
        assert d.stop() == 0


def message(sender, subject, **extra):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = f"team@{DOMAIN}"
    m["Subject"] = subject
    m["Date"] = formatdate()
    m["Message-ID"] = make_msgid(domain="routing.test")
    for k, v in extra.items():
        m[k] = v
    m.set_content(f"{subject}\n")
    return m


def connect(d, user):
    host, port = d.addr("submission_addr").rsplit(":", 1)
    s = smtplib.SMTP(host, int(port), timeout=WAIT)
    s.starttls(context=ssl._create_unverified_context())
    s.login(user, PASSWORD)
    return s


def submit(d, user, rcpts, msg):
    """One submission; the raw bytes are sent as they are."""
    with connect(d, user) as s:
        data = msg if isinstance(msg, bytes) else msg.as_bytes()
        return s.sendmail(user, rcpts, data)


def inbox(d, user):
    """The messages of the account's INBOX, as bytes, over IMAP."""
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port))
    c.login(user, PASSWORD)
    typ, data = c.select("INBOX")
    assert typ == "OK"
    out = []
    for n in range(1, int(data[0]) + 1):
        typ, parts = c.fetch(str(n), "(BODY.PEEK[])")
        assert typ == "OK"
        out.append(parts[0][1])
    c.logout()
    return out


def user(n):
    return f"user{n}@{DOMAIN}"


def test_groups_other_cells_and_one_copy_per_mailbox(start, sink):
    d = start()
    msg = message(user(0), "fan out")
    refused = submit(d, user(0), [f"team@{DOMAIN}", user(1), user(1), f"someone@{FAR}"], msg)
    assert refused == {}
    assert len(inbox(d, user(1))) == 1, "user1 is a member and a direct recipient, named twice: one copy"
    assert len(inbox(d, user(2))) == 1
    assert len(inbox(d, user(0))) == 0
    got = sink[0].wait(2)
    rcpts = sorted(r for _, rs, _ in got for r in rs)
    assert rcpts == ["friend@remote.example", f"someone@{FAR}"]
    assert d.lines_with("submission copy queued for the owning cell"), "the far user goes through its cell"
    assert not d.lines_with("no such mailbox")


def test_members_only_group_refuses_an_outsider_at_rcpt(start):
    d = start()
    with connect(d, user(0)) as s:
        s.mail(user(0))
        code, text = s.rcpt(f"club@{DOMAIN}")
        assert (code, text.decode()) == (550, "5.7.1 this address only accepts mail from its members")
    assert submit(d, user(2), [f"club@{DOMAIN}"], message(user(2), "from the owner")) == {}
    assert len(inbox(d, user(3))) == 1


def test_the_same_message_after_a_success_is_delivered_again(start, sink):
    d = start()
    data = message(user(0), "twice").as_bytes()
    for _ in range(2):
        assert submit(d, user(0), [user(1), "friend@remote.example"], data) == {}
    assert len(inbox(d, user(1))) == 2
    assert len(sink[0].wait(2)) == 2


@pytest.mark.parametrize("raw", [
    b"From: user0@route.example\r\nTo: user1@route.example\r\nBcc : hidden@remote.example\r\n"
    b"Subject: spaced bcc\r\n\r\nbody\r\n",
    b"From: user0@route.example\r\nTo: user1@route.example\r\nSubject: header only\r\n"
    b"Bcc: hidden@remote.example\r\n",
])
def test_bcc_fields_never_reach_the_recipients(start, sink, raw):
    d = start()
    assert submit(d, user(0), [user(1), "friend@remote.example", "hidden@remote.example"], raw) == {}
    copies = inbox(d, user(1))
    assert len(copies) == 1 and b"hidden" not in copies[0], copies
    (_, rcpts, content), = sink[0].wait(1)
    assert sorted(rcpts) == ["friend@remote.example", "hidden@remote.example"]
    assert b"hidden" not in content, content


def test_parallel_submissions_keep_to_the_hourly_cap(start, sink):
    d = start({"MIRVAK_OUTBOUND_MSGS_PER_HOUR": "3"})
    results = []
    lock = threading.Lock()

    def one(n):
        try:
            submit(d, user(0), ["friend@remote.example"], message(user(0), f"parallel {n}"))
            outcome = "sent"
        except smtplib.SMTPDataError as e:
            outcome = (e.smtp_code, e.smtp_error.decode())
        with lock:
            results.append(outcome)

    threads = [threading.Thread(target=one, args=(n,)) for n in range(12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert len(results) == 12
    assert results.count("sent") == 3, results
    assert results.count((451, "4.7.1 sending rate exceeded for this account (3/hour); try again later")) == 9
    got = sink[0].wait(3)
    assert len({email.message_from_bytes(c)["Subject"] for _, _, c in got}) == 3
