"""Bounces of outbound mail against the running mirvakd. The outside world is
an aiosmtpd smarthost that takes some recipients and refuses others, for good
(5xx) or for now (4xx), at RCPT.

- A submission to three remote recipients: the accepted one gets the message
  once; the sender, who wrote the envelope address in another letter case,
  finds one notification in the account's INBOX naming only the refused
  recipient with its own status; only the deferred recipient stays queued
  (read back with mirvak-test-queue).
- A copy that a Sieve redirect sent on is refused: it went out with the
  forwarding account's own return path, so the notification lands in that
  account's INBOX, never back out to the original sender; a late bounce to
  that return path is taken for the account too.
"""

import email
import email.policy
import json
import smtplib
import ssl
import subprocess
import threading
import time

import pytest
from aiosmtpd.controller import Controller

from conftest import free_port, run_seed
from test_delivery import mailbox, tool
from test_smtp import make_cert
from test_submission import DKIM_DOMAIN, dkim_key  # noqa: F401 (fixture)

DOMAIN = "bounce.example"
PASSWORD = "bouncepw4smtp"
WAIT = 30
REFUSED = {
    "gone@remote.example": "550 5.1.1 <gone@remote.example>: no such user",
    "busy@remote.example": "450 4.2.1 <busy@remote.example>: mailbox busy, try later",
}


class Remote:
    """Takes every recipient but the refused ones; records each transaction."""

    def __init__(self):
        self.received = []
        self.cond = threading.Condition()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in REFUSED:
            return REFUSED[address]
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.received.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
            self.cond.notify_all()
        return "250 2.0.0 OK"

    def wait(self, n):
        deadline = time.monotonic() + WAIT
        with self.cond:
            while len(self.received) < n:
                left = deadline - time.monotonic()
                assert left > 0, f"the remote server received {len(self.received)} of {n} messages"
                self.cond.wait(left)
            return list(self.received)


@pytest.fixture
def remote():
    handler = Remote()
    controller = Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    yield handler, controller.port
    controller.stop()


def start(mirvakd, tmp_path, port, key, sieve=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    args = ["--tenant", "Bounce", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "0",
            "--concurrency", "1"]
    if sieve:
        rules = tmp_path / "rules.sieve"
        rules.write_text(sieve)
        args += ["--sieve-file", str(rules)]
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), *args)
    cert, tls_key = make_cert(tmp_path)
    return mirvakd.start({"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(tls_key),
                          "MIRVAK_SMARTHOST": f"127.0.0.1:{port}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
                          "MIRVAK_MAILAUTH": "off", "MIRVAK_DKIM_KEY": str(key),
                          "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN})


def queued(mirvakd):
    r = subprocess.run([str(tool("test/tools/mirvak-test-queue")), str(mirvakd.data_dir)],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def wait_for_mail(mirvakd, address):
    deadline = time.monotonic() + WAIT
    while True:
        got = mailbox(mirvakd, address)
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def report(raw):
    """(recipient, action, status) of each per-recipient block of a delivery status notification."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert msg.get_content_type() == "multipart/report", msg.get_content_type()
    part = next(p for p in msg.walk() if p.get_content_type() == "message/delivery-status")
    blocks = part.get_payload()[1:]  # the first block is the per-message one
    return [(b["Final-Recipient"], b["Action"], b["Status"]) for b in blocks]


def test_each_recipient_is_settled_apart_and_the_bounce_finds_its_sender(mirvakd, tmp_path, remote, dkim_key):
    handler, port = remote
    d = start(mirvakd, tmp_path, port, dkim_key[0])
    account = f"user0@{DOMAIN}"
    envelope = f"User0@{DOMAIN.upper()}"  # the sender's own address, written another way
    rcpts = ["friend@remote.example", "gone@remote.example", "busy@remote.example"]
    msg = (f"From: {account}\r\nTo: {', '.join(rcpts)}\r\nSubject: to three\r\n"
           f"Message-ID: <three.1@{DOMAIN}>\r\n\r\none taken, one refused, one deferred\r\n").encode()
    host, sub_port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(sub_port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login(account, PASSWORD)
        assert s.sendmail(envelope, rcpts, msg) == {}

    # The accepted recipient gets the message, and only it.
    mail_from, got_rcpts, content = handler.wait(1)[0]
    # Remote servers see the return path of the sender's domain.
    assert (mail_from, got_rcpts) == ("bounces@" + envelope.rsplit("@", 1)[1], ["friend@remote.example"])
    assert b"one taken, one refused, one deferred" in content

    # The sender's account holds one notification: the refused recipient
    # only, with a permanent status.
    inbox = wait_for_mail(mirvakd, account)
    assert len(inbox) == 1, inbox
    assert report(inbox[0][2]) == [("rfc822; gone@remote.example", "failed", "5.1.1")]
    assert b"Diagnostic-Code: smtp; 550 5.1.1 <gone@remote.example>: no such user" in inbox[0][2]
    # The queue's log line has the reply on one line, without the remote's line ends.
    line = d.wait_for("bounced; dsn queued")
    assert "550 5.1.1 <gone@remote.example>: no such user" in line, line
    assert "\r" not in line and "\\r" not in line and "\\n" not in line, line

    # Only the deferred recipient waits for the next attempt.
    entries = queued(mirvakd)
    assert [(e["recipients"], e["attempts"], e["sender"]) for e in entries] == \
        [(["busy@remote.example"], 1, envelope)], entries
    time.sleep(3)  # a second copy or notification, were there one, would be here by now
    assert len(handler.received) == 1
    assert len(mailbox(mirvakd, account)) == 1

    # A bounce the remote side sends later goes to that return path, which
    # names no account here: it is refused at RCPT (docs/operations.md says
    # how to keep such bounces).
    host, smtp_port = d.addr("smtp_addr").rsplit(":", 1)
    r = subprocess.run(["swaks", "--server", f"{host}:{smtp_port}", "--from", "<>", "--to", f"bounces@{DOMAIN}",
                        "--helo", "mx.remote.example"], capture_output=True, text=True, timeout=30)
    assert "<** 550 5.1.1 no such user" in r.stdout, r.stdout
    assert d.stop() == 0


def test_a_refused_redirect_notifies_the_account_that_sent_it_on(mirvakd, tmp_path, remote, dkim_key):
    handler, port = remote
    d = start(mirvakd, tmp_path, port, dkim_key[0], sieve='redirect "gone@remote.example";\n')
    to = f"user0@{DOMAIN}"
    data = (f"From: Ann <ann@outside.example>\r\nTo: {to}\r\nSubject: pass it on\r\n"
            f"Message-ID: <on.1@outside.example>\r\n\r\nsent on by the recipient's rules\r\n").encode()
    host, smtp_port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(smtp_port), timeout=WAIT) as s:
        s.ehlo("client.outside.example")
        assert s.sendmail("ann@outside.example", [to], data) == {}

    # The copy went out with the account's own return path and is refused:
    # the notification goes to the account that sent it on, not back out to
    # the original sender.
    inbox = wait_for_mail(mirvakd, to)
    assert len(inbox) == 1, inbox
    assert report(inbox[0][2]) == [("rfc822; gone@remote.example", "failed", "5.1.1")]
    assert b"Subject: pass it on" in inbox[0][2]  # the returned headers
    deadline = time.monotonic() + WAIT
    while queued(mirvakd) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert queued(mirvakd) == []
    assert handler.received == []

    # A bounce the remote side sends later to that return path is taken for
    # the same account, whose rules then handle it like its other mail (here:
    # sent on again, with the null sender, so nothing comes back of it).
    r = subprocess.run(["swaks", "--server", f"{host}:{smtp_port}", "--from", "<>", "--to", f"user0+fwd@{DOMAIN}",
                        "--helo", "mx.remote.example", "--header", "Subject: late bounce"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stdout
    assert len(d.lines_with("sieve redirect forwarded")) == 2
    time.sleep(1)
    assert len(mailbox(mirvakd, to)) == 1 and handler.received == []
    assert d.stop() == 0
