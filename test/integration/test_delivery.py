"""Mail sent over SMTP to the running mirvakd lands in the recipients' mailboxes.

Accounts come from mirvak-seed; messages go in with python3's smtplib (and a
raw socket where a client must misbehave); what was stored is read back with
the test helper mirvak-test-mailbox (a read-only view of the daemon's store)
and through IMAP.
"""

import imaplib
import json
import re
import smtplib
import socket
import ssl
import subprocess
import time

import pytest

from conftest import run_seed, tool

DOMAIN = "deliver.example"
PASSWORD = "deliverpw4smtp"
HOST = "mail.mirvak.test"  # the daemon's default host name
MESSAGES = 2  # seeded into each INBOX
WAIT = 10


def seed(mirvakd, accounts=2):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Deliver", "--domain", DOMAIN, "--mailboxes", str(accounts), "--msgs-per-mailbox",
             str(MESSAGES), "--bytes-per-mailbox", str(MESSAGES * 2000), "--concurrency", "2")


def start(mirvakd, extra=None):
    seed(mirvakd)
    d = mirvakd.start(extra)
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    return d, host, int(port)


def mailbox(mirvakd, address, name="INBOX"):
    """[(uid, flags, bytes)] of one mailbox, read from the daemon's store."""
    r = subprocess.run([str(tool("test/tools/mirvak-test-mailbox")), str(mirvakd.data_dir), address, name],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [(m["uid"], m["flags"], bytes.fromhex(m["hex"])) for m in json.loads(r.stdout)["messages"]]


def wait_for_count(mirvakd, address, count, name="INBOX"):
    deadline = time.monotonic() + WAIT
    while True:
        got = mailbox(mirvakd, address, name)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


def message(subject, to, extra_headers=""):
    return (f"From: sender@remote.example\r\nTo: {to}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@remote.example>\r\n{extra_headers}\r\n"
            f"body of {subject}\r\n").encode()


def header_section(raw):
    return raw.split(b"\r\n\r\n", 1)[0].decode()


def imap_exists(d, address):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(address, PASSWORD)
    typ, data = c.select("INBOX", readonly=True)
    assert typ == "OK"
    c.logout()
    return int(data[0])


@pytest.fixture
def daemon(mirvakd):
    d, host, port = start(mirvakd)
    yield d, host, port
    assert d.stop() == 0


def test_message_is_stored_once_with_trace_and_seen_over_imap(daemon, mirvakd):
    d, host, port = daemon
    to = f"user0@{DOMAIN}"
    with smtplib.SMTP(host, port, timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        s.rcpt(to)
        code, reply = s.data(message("hello there", to))
    assert code == 250, reply
    assert reply.startswith(b"2.6.0 queued as "), reply

    got = wait_for_count(mirvakd, to, MESSAGES + 1)
    assert len(got) == MESSAGES + 1
    raw = got[-1][2]
    head = header_section(raw)
    # Our trace on top, naming the client; then the authentication results
    # under our own name; then the message exactly as sent.
    assert head.startswith(f"Authentication-Results: {HOST};") or head.startswith("Received: from "), head
    assert f"Received: from client.remote.example ([127.0.0.1]) by {HOST} (Quorvel) with ESMTP;" in head, head
    assert raw.endswith(message("hello there", to)), raw
    assert got[-1][1] == []
    assert imap_exists(d, to) == MESSAGES + 1
    # The other account got nothing.
    assert len(mailbox(mirvakd, f"user1@{DOMAIN}")) == MESSAGES


def test_bare_postmaster_reaches_the_platform_postmaster(daemon, mirvakd):
    d, host, port = daemon
    with smtplib.SMTP(host, port, timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        assert s.rcpt("<postmaster>")[0] == 250
        code, reply = s.data(message("for the postmaster", "postmaster"))
    assert code == 250, reply
    got = wait_for_count(mirvakd, "postmaster@mirvak.test", 1)
    assert len(got) == 1 and got[0][2].endswith(message("for the postmaster", "postmaster"))


def test_unknown_recipient_is_refused_at_rcpt_also_without_verification(mirvakd):
    # With recipient verification off an address that names nothing here is
    # still refused at RCPT (acceptance would have no mailbox for it), so
    # the recipients that exist get the message.
    d, host, port = start(mirvakd, {"MIRVAK_RCPT_VERIFY": "off"})
    try:
        with smtplib.SMTP(host, port, timeout=WAIT) as s:
            s.ehlo("client.remote.example")
            s.mail("sender@remote.example")
            assert s.rcpt(f"user0@{DOMAIN}")[0] == 250
            code, reply = s.rcpt(f"nobody@{DOMAIN}")
            assert code == 550 and b"no such user" in reply, reply
            assert s.rcpt("someone@not-hosted.example")[0] == 550
            assert s.rcpt(f"user1@{DOMAIN}")[0] == 250
            code, reply = s.data(message("to somebody", f"user0@{DOMAIN}"))
            assert code == 250, reply
        for who in (f"user0@{DOMAIN}", f"user1@{DOMAIN}"):
            got = wait_for_count(mirvakd, who, MESSAGES + 1)
            assert [m[2].endswith(message("to somebody", f"user0@{DOMAIN}")) for m in got[MESSAGES:]] == [True]
    finally:
        assert d.stop() == 0
    # Verification on (the default): refused at RCPT as well.
    d, host, port = start(mirvakd)
    try:
        with smtplib.SMTP(host, port, timeout=WAIT) as s:
            s.ehlo("client.remote.example")
            s.mail("sender@remote.example")
            assert s.rcpt(f"nobody@{DOMAIN}")[0] == 550
    finally:
        assert d.stop() == 0


def raw_send_and_drop(host, port, rcpts, data):
    """A client that sends the whole message and drops the connection before reading the reply."""
    sock = socket.create_connection((host, port), timeout=WAIT)
    f = sock.makefile("rb")

    def expect(prefix):
        line = f.readline()
        while line[3:4] == b"-":
            line = f.readline()
        assert line.startswith(prefix), line

    expect(b"220")
    sock.sendall(b"EHLO client.remote.example\r\n")
    expect(b"250")
    sock.sendall(b"MAIL FROM:<sender@remote.example>\r\n")
    expect(b"250")
    for r in rcpts:
        sock.sendall(f"RCPT TO:<{r}>\r\n".encode())
        expect(b"250")
    sock.sendall(b"DATA\r\n")
    expect(b"354")
    sock.sendall(data + b".\r\n")
    sock.close()


def imap_delete_all(d, address):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(address, PASSWORD)
    assert c.select("INBOX")[0] == "OK"
    assert c.store("1:*", "+FLAGS", "(\\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    c.logout()


def test_identical_messages_in_new_transactions_are_all_stored(daemon, mirvakd):
    # Alerts and cron mail carry no Date or Message-ID: the same bytes from
    # the same sender, again and again. Each transaction is its own delivery,
    # also when the client dropped the connection before our reply (its
    # resend may give a second copy, which is better than none).
    d, host, port = daemon
    rcpts = [f"user0@{DOMAIN}", f"user1@{DOMAIN}"]
    alert = b"From: cron@remote.example\r\nSubject: disk almost full\r\n\r\n/var is at 97%\r\n"

    def send():
        with smtplib.SMTP(host, port, timeout=WAIT) as s:
            s.ehlo("client.remote.example")
            s.mail("cron@remote.example")
            for r in rcpts:
                assert s.rcpt(r)[0] == 250
            code, reply = s.data(alert)
        assert code == 250, reply

    raw_send_and_drop(host, port, rcpts, alert)
    for r in rcpts:
        assert len(wait_for_count(mirvakd, r, MESSAGES + 1)) == MESSAGES + 1
    send()
    send()
    for r in rcpts:
        got = wait_for_count(mirvakd, r, MESSAGES + 3)
        assert len(got) == MESSAGES + 3, [m[0] for m in got]
        assert all(m[2].endswith(alert) for m in got[MESSAGES:])
        assert imap_exists(d, r) == MESSAGES + 3

    # After the copies were deleted the same alert still arrives.
    imap_delete_all(d, rcpts[0])
    assert imap_exists(d, rcpts[0]) == 0
    send()
    got = wait_for_count(mirvakd, rcpts[0], 1)
    assert len(got) == 1 and got[0][2].endswith(alert)


def test_one_copy_per_mailbox_however_often_it_is_named(daemon, mirvakd):
    d, host, port = daemon
    to = f"user0@{DOMAIN}"
    with smtplib.SMTP(host, port, timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        for r in [to, to, to.upper(), f"user0+tag@{DOMAIN}", to, f"user1@{DOMAIN}"]:
            assert s.rcpt(r)[0] == 250, r
        code, reply = s.data(message("named often", to))
    assert code == 250, reply
    assert len(wait_for_count(mirvakd, f"user1@{DOMAIN}", MESSAGES + 1)) == MESSAGES + 1
    time.sleep(0.3)
    got = mailbox(mirvakd, to)
    assert len(got) == MESSAGES + 1, [m[0] for m in got]


def read_reply(f):
    lines = []
    while True:
        line = f.readline()
        lines.append(line)
        if len(line) < 4 or line[3:4] != b"-":
            return b"".join(lines)


def session(host, port):
    sock = socket.create_connection((host, port), timeout=WAIT)
    f = sock.makefile("rb")
    assert read_reply(f).startswith(b"220")
    return sock, f


def chat(sock, f, data, *wants):
    sock.sendall(data)
    for want in wants:
        got = read_reply(f)
        assert got.startswith(want), (got, want)


def test_overlong_data_line_is_refused_at_the_end_of_data(daemon, mirvakd):
    # A line over 1 MiB is dropped; the end-of-data line right after it ends
    # the message with 552 at once (not a 421 after the data time-out), and
    # the session goes on.
    d, host, port = daemon
    to = f"user0@{DOMAIN}"
    sock, f = session(host, port)
    chat(sock, f, b"EHLO client.remote.example\r\n", b"250")
    for tail in [b"\r\n.\r\n", b"\n.\r\n.\r\n"]:
        chat(sock, f, f"MAIL FROM:<sender@remote.example>\r\nRCPT TO:<{to}>\r\nDATA\r\n".encode(),
             b"250", b"250", b"354")
        chat(sock, f, b"Subject: long\r\n\r\n" + b"x" * ((1 << 20) + 10) + tail,
             b"552 5.3.4 message exceeds size limit")
        chat(sock, f, b"NOOP\r\n", b"250")
    chat(sock, f, f"MAIL FROM:<sender@remote.example>\r\nRCPT TO:<{to}>\r\nDATA\r\n".encode(),
         b"250", b"250", b"354")
    chat(sock, f, message("after the long line", to) + b".\r\n", b"250 2.6.0 queued as ")
    sock.close()
    got = wait_for_count(mirvakd, to, MESSAGES + 1)
    assert len(got) == MESSAGES + 1 and got[-1][2].endswith(message("after the long line", to))


def test_refused_commands_keep_the_pipelined_input(daemon, mirvakd):
    d, host, port = daemon
    to = f"user1@{DOMAIN}"
    sock, f = session(host, port)
    chat(sock, f, b"EHLO client.remote.example\r\n", b"250")
    # No TLS here: STARTTLS is refused and the command behind it answered.
    chat(sock, f, b"STARTTLS\r\nNOOP\r\n", b"502 5.5.1 STARTTLS not offered", b"250 2.0.0 OK")
    # BDAT with a size and a word other than LAST: the chunk is read, never
    # run as commands, and the transaction has failed.
    chat(sock, f, f"MAIL FROM:<sender@remote.example>\r\nRCPT TO:<{to}>\r\n".encode(), b"250", b"250")
    chat(sock, f, b"BDAT 6 NOW\r\nQUIT\r\nNOOP\r\n", b"501 5.5.4 syntax: BDAT <count> [LAST]", b"250 2.0.0 OK")
    chat(sock, f, b"DATA\r\n", b"503 5.5.1 need RCPT first")
    body = message("in one chunk", to)
    chat(sock, f, f"MAIL FROM:<sender@remote.example>\r\nRCPT TO:<{to}>\r\nBDAT {len(body)} LAST\r\n".encode()
         + body, b"250", b"250", b"250 2.6.0 queued as ")
    chat(sock, f, b"QUIT\r\n", b"221")
    sock.close()
    got = wait_for_count(mirvakd, to, MESSAGES + 1)
    assert len(got) == MESSAGES + 1 and got[-1][2].endswith(body)


def test_greeting_and_paths_cannot_add_results(daemon, mirvakd):
    d, host, port = daemon
    to = f"user0@{DOMAIN}"
    with smtplib.SMTP(host, port, timeout=WAIT) as s:
        # Only the first word of the greeting is kept.
        s.ehlo("client.remote.example dkim=pass; spf=pass")
        for sender in ["<a;dkim=pass@remote.example>", "<a@remote.example;spf=pass>", "<a@remote=x.example>"]:
            code, reply = s.docmd("MAIL", f"FROM:{sender}")
            assert code == 501 and b"bad sender address" in reply, (sender, reply)
        # Rewritten senders keep their "=".
        assert s.docmd("MAIL", "FROM:<SRS0=HHH=TT=remote.example=a@fwd.example>")[0] == 250
        code, reply = s.docmd("RCPT", f"TO:<{to};spf=pass>")
        assert code == 501, reply
        assert s.rcpt(to)[0] == 250
        code, reply = s.data(message("plain greeting", to))
    assert code == 250, reply
    head = header_section(wait_for_count(mirvakd, to, MESSAGES + 1)[-1][2])
    assert f"Received: from client.remote.example ([127.0.0.1]) by {HOST} (Quorvel) with ESMTP;" in head, head
    assert "dkim=pass" not in head and "spf=pass" not in head, head


def test_authentication_results_claiming_our_host_are_removed(daemon, mirvakd):
    d, host, port = daemon
    to = f"user1@{DOMAIN}"
    forged = (f"Authentication-Results: {HOST.upper()}; dkim=pass header.d=bank.example;\r\n"
              f"\tspf=pass smtp.mailfrom=bank.example\r\n"
              f"Authentication-Results: relay.remote.example; spf=none\r\n"
              f"Authentication-Results:\r\n {HOST}; dmarc=pass\r\n")
    with smtplib.SMTP(host, port, timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        s.rcpt(to)
        code, reply = s.data(message("forged results", to, forged))
    assert code == 250, reply
    raw = wait_for_count(mirvakd, to, MESSAGES + 1)[-1][2]
    head = header_section(raw)
    results = [line for line in head.split("\r\n") if line.lower().startswith("authentication-results")]
    # Ours, and the other host's, which is not ours to judge.
    assert len(results) == 2, head
    assert results[0].startswith(f"Authentication-Results: {HOST};"), head
    assert "relay.remote.example; spf=none" in results[1]
    assert "bank.example" not in head and "dmarc=pass" not in head, head


def test_trace_names_the_tls_session(mirvakd, tmp_path):
    from test_smtp import make_cert

    cert, key = make_cert(tmp_path)
    d, host, port = start(mirvakd, {"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key)})
    try:
        to = f"user0@{DOMAIN}"
        ctx = ssl.create_default_context(cafile=str(cert))
        ctx.check_hostname = False
        with smtplib.SMTP(host, port, timeout=WAIT) as s:
            s.ehlo("client.remote.example")
            s.starttls(context=ctx)
            s.ehlo("client.remote.example")
            s.mail("sender@remote.example")
            s.rcpt(to)
            cipher = s.sock.cipher()[0]
            code, reply = s.data(message("over tls", to))
        assert code == 250, reply
        head = header_section(wait_for_count(mirvakd, to, MESSAGES + 1)[-1][2])
        # TLS 1.3 suites carry the same registered name in OpenSSL; the group follows.
        assert re.search(re.escape(f"Received: from client.remote.example ([127.0.0.1]) by {HOST} (Quorvel) with "
                                   f"ESMTPS\r\n\ttls {cipher} group ") + r"(x25519|x448|secp\d+r1);\r\n\t", head), head
    finally:
        assert d.stop() == 0
