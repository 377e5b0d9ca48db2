"""Submission through the running mirvakd: port 587 with STARTTLS and AUTH PLAIN
(smtplib), the remote copy DKIM-signed and delivered once to an aiosmtpd sink
that stands in for the outside world, hosted recipients delivered into their
INBOX, and the mail malware scanner against a real clamd that the test starts
with a signature of its own.

The DKIM public key is served by a DNS server the test starts on loopback;
dkimpy (the library behind dkimverify) looks the key up there.
"""

import base64
import imaplib
import smtplib
import ssl
import subprocess
import threading
import time
from email.message import EmailMessage
from email.utils import make_msgid, formatdate
from pathlib import Path

import dkim
import pytest
from aiosmtpd.controller import Controller
from dnslib import DNSRecord, QTYPE

from conftest import free_port, run_seed, start_clamd
from test_smtp import make_cert

DOMAIN = "seeded.example"
PASSWORD = "seededpw4submit"
DKIM_DOMAIN = "mirvak.test"
SELECTOR = "qvl1"
MARKER = "MIRVAK-AV-TEST-MARKER-7f3a9c"
SIGNATURE = "Mirvak.Test.Marker.UNOFFICIAL"
REPO = Path(__file__).resolve().parents[2]
WAIT = 30


# ---- peers the tests start ------------------------------------------------------

@pytest.fixture(scope="module")
def clamd(tmp_path_factory):
    """clamd on a loopback port with one test signature; no signature download."""
    proc, address = start_clamd(tmp_path_factory.mktemp("clamd"), MARKER)
    yield address
    proc.kill()
    proc.wait()


@pytest.fixture(scope="module")
def dkim_key(tmp_path_factory):
    """A PKCS#8 RSA key and the DNS server that publishes its public half."""
    d = tmp_path_factory.mktemp("dkim")
    key = d / "dkim.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(key)], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    p = base64.b64encode(der).decode()
    chunks = " ".join(f'"{p[i:i + 200]}"' for i in range(0, len(p), 200))
    zone = d / "zone.txt"
    zone.write_text(f'{SELECTOR}._domainkey.{DKIM_DOMAIN}. 300 IN TXT "v=DKIM1; k=rsa; p=" {chunks}\n')
    server = subprocess.Popen(["/usr/bin/python3", str(REPO / "lib/net/testing/dns_zone_server.py"), str(zone)],
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().strip())
    yield key, port
    server.kill()
    server.wait()


def dns_txt(port):
    def lookup(name, timeout=5):
        q = DNSRecord.question(name.decode().rstrip("."), "TXT")
        reply = DNSRecord.parse(q.send("127.0.0.1", port, timeout=timeout))
        return b"".join(b"".join(rr.rdata.data) for rr in reply.rr if rr.rtype == QTYPE.TXT)
    return lookup


class Sink:
    """The outside world's mail server: records every transaction it receives."""

    def __init__(self):
        self.received = []
        self.cond = threading.Condition()

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.received.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
            self.cond.notify_all()
        return "250 OK"

    def wait(self, n, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.received) < n:
                left = deadline - time.monotonic()
                assert left > 0, f"the sink received {len(self.received)} of {n} messages"
                self.cond.wait(left)
            return list(self.received)


@pytest.fixture
def sink():
    handler = Sink()
    controller = Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    yield handler, controller.port
    controller.stop()


# ---- the daemon -----------------------------------------------------------------

@pytest.fixture
def daemon(mirvakd, tmp_path, clamd, dkim_key, sink):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Seeded", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "1", "--bytes-per-mailbox", "2000", "--concurrency", "2")
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({
        "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
        "MIRVAK_DKIM_KEY": str(dkim_key[0]), "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN,
        "MIRVAK_MAIL_AV": "on", "MIRVAK_AV_CLAMD": clamd,
        "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
    })
    yield d
    assert d.stop() == 0


def submit(d, sender, rcpts, msg):
    """Sends over the submission port: STARTTLS, then AUTH PLAIN as `sender`."""
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login(sender, PASSWORD)
        return s.send_message(msg, from_addr=sender, to_addrs=rcpts)


def message(sender, to, subject, body, **extra):
    m = EmailMessage()
    m["From"] = f"Sender <{sender}>"
    m["To"] = to
    m["Subject"] = subject
    m["Date"] = formatdate()
    m["Message-ID"] = make_msgid(domain=DOMAIN)
    for k, v in extra.items():
        m[k] = v
    m.set_content(body)
    return m


def inbox_count(d, user):
    """How many messages the account's INBOX holds, from SELECT over IMAP."""
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port))
    c.login(user, PASSWORD)
    typ, data = c.select("INBOX")
    assert typ == "OK"
    c.logout()
    return int(data[0])


# ---- tests ------------------------------------------------------------------------

def test_remote_submission_is_signed_queued_once_and_delivered(daemon, sink, dkim_key):
    handler, _ = sink
    sender = f"user0@{DOMAIN}"
    msg = message(sender, "Friend <friend@remote.example>", "hello out there", "a clean message\n",
                  Bcc="hidden@remote.example")
    refused = submit(daemon, sender, ["friend@remote.example", "hidden@remote.example"], msg)
    assert refused == {}
    line = daemon.wait_for("submission accepted")
    assert f"authenticated={sender}" in line and "remote=2" in line and "hosted=0" in line, line

    try:
        got = handler.wait(1)
    except AssertionError as e:
        daemon.proc.poll()
        raise AssertionError(f"{e}\n" + "\n".join(daemon.lines[-10:]) + daemon.stderr[-3000:])
    mail_from, rcpts, data = got[0]
    assert mail_from == "bounces@" + sender.rsplit("@", 1)[1]
    assert sorted(rcpts) == ["friend@remote.example", "hidden@remote.example"]
    assert data.startswith(b"DKIM-Signature:"), data[:200]
    assert f"d={DKIM_DOMAIN}".encode() in data.split(b"\r\n\r\n")[0]
    assert dkim.verify(data, dnsfunc=dns_txt(dkim_key[1])), "the DKIM signature does not verify"
    head = data.split(b"\r\n\r\n", 1)[0].lower()
    assert b"\nbcc:" not in head, "Bcc reached the outside world"
    assert b"hello out there" in data

    # Queued once: one domain, one entry, one delivery; nothing else arrives.
    time.sleep(3)
    assert len(handler.received) == 1
    # No copy is stored for the sender: the client keeps its own sent copy.
    assert inbox_count(daemon, sender) == 1


def test_hosted_recipient_is_delivered_into_its_inbox(daemon, sink):
    handler, _ = sink
    sender, rcpt = f"user0@{DOMAIN}", f"user1@{DOMAIN}"
    msg = message(sender, rcpt, "between neighbours", "stays on the platform\n", Bcc=f"user1+x@{DOMAIN}")
    assert submit(daemon, sender, [rcpt], msg) == {}
    line = daemon.wait_for("submission accepted")
    assert "remote=0" in line and "hosted=1" in line, line
    deadline = time.monotonic() + WAIT
    while inbox_count(daemon, rcpt) < 2:
        assert time.monotonic() < deadline, "the hosted copy did not arrive"
        time.sleep(0.2)
    assert inbox_count(daemon, sender) == 1, "no copy is stored for the sender"
    assert handler.received == []


def test_refusals_infected_forged_and_unknown(daemon, sink):
    handler, _ = sink
    sender = f"user0@{DOMAIN}"
    cases = [
        # (message, recipients, reply code, reply text)
        (message(sender, "x@remote.example", "infected", f"carrying {MARKER} inside\n"), ["x@remote.example"],
         554, f"5.7.1 message refused: virus detected ({SIGNATURE})"),
        (message(f"user1@{DOMAIN}", "x@remote.example", "forged", "not mine\n"), ["x@remote.example"],
         553, "5.7.1 From: header address not owned by the authenticated account"),
        (message(sender, f"nobody@{DOMAIN}", "unknown", "to nobody\n"), [f"nobody@{DOMAIN}"],
         550, None),
    ]
    for msg, rcpts, code, text in cases:
        with pytest.raises((smtplib.SMTPDataError, smtplib.SMTPRecipientsRefused)) as err:
            submit(daemon, sender, rcpts, msg)
        e = err.value
        if isinstance(e, smtplib.SMTPDataError):
            assert e.smtp_code == code, (msg["Subject"], e)
            if text:
                assert e.smtp_error.decode() == text, (msg["Subject"], e)
        else:
            assert all(c == code for c, _ in e.recipients.values()), (msg["Subject"], e)
    assert len(daemon.lines_with("submission refused: av detection")) == 1
    # The clean message still passes the scanner.
    assert submit(daemon, sender, ["x@remote.example"], message(sender, "x@remote.example", "clean", "ok\n")) == {}
    assert len(handler.wait(1)) == 1
    assert b"ok" in handler.received[0][2]
