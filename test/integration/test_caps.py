"""Outbound caps that follow the sender's settings, through the running mirvakd.

The daemon is configured with an hourly cap of 50 messages per account. The
domain layer of one hosted domain lowers "outbound.msgs_per_hour" to 1 (the
cap settings exist at the platform and domain layers; an account resolves
them through its domain). Its account's second submission on the submission
port gets the hourly 451 reply naming the lowered cap, while an account of
another domain sends on. The setting is written with mirvak-test-setting
while the daemon is stopped, as an administrator's write would leave it. A
domain layer above the configured cap does not lift it.
"""

import email
import smtplib
import ssl
import subprocess
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import pytest

from conftest import run_seed, tool
from test_smtp import make_cert
from test_submission import sink  # noqa: F401 (fixture)

PASSWORD = "capspw4submit"
CAPPED = "capped.example"
FREE = "free.example"
WAIT = 30


def start_daemon(mirvakd, tmp_path, sink, domain_cap, configured_cap):
    """Two domains of one tenant; CAPPED's domain layer sets the hourly cap."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    for domain in (CAPPED, FREE):
        run_seed(env, "--tenant", "Caps", "--domain", domain, "--mailboxes", "1", "--msgs-per-mailbox", "0",
                 "--bytes-per-mailbox", "0")
    r = subprocess.run([tool("test/tools/mirvak-test-setting"), "domain", CAPPED, "outbound.msgs_per_hour",
                        domain_cap], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr

    key = tmp_path / "dkim.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(key)], check=True, capture_output=True)
    cert, cert_key = make_cert(tmp_path)
    return mirvakd.start({
        "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(cert_key), "MIRVAK_HOSTNAME": "mx.test",
        "MIRVAK_DKIM_KEY": str(key), "MIRVAK_DKIM_DOMAIN": "mirvak.test",
        "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
        "MIRVAK_OUTBOUND_MSGS_PER_HOUR": configured_cap,
    })


@pytest.fixture
def daemon(mirvakd, tmp_path, sink):
    d = start_daemon(mirvakd, tmp_path, sink, "1", "50")
    yield d
    assert d.stop() == 0


def message(sender, n):
    m = EmailMessage()
    m["From"] = sender
    m["To"] = "friend@remote.example"
    m["Subject"] = f"caps {n}"
    m["Date"] = formatdate()
    m["Message-ID"] = make_msgid(domain="caps.test")
    m.set_content(f"message {n}\n")
    return m


def submit(d, sender, n):
    """One submission over the submission port (STARTTLS, AUTH PLAIN); None or the refusal."""
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login(sender, PASSWORD)
        try:
            s.send_message(message(sender, n), from_addr=sender, to_addrs=["friend@remote.example"])
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error.decode()
    return None


def test_domain_setting_lowers_the_hourly_cap_of_its_accounts(daemon, sink):
    capped, free = f"user0@{CAPPED}", f"user0@{FREE}"
    assert submit(daemon, capped, 1) is None
    assert submit(daemon, capped, 2) == (451, "4.7.1 sending rate exceeded for this account (1/hour); try again later")
    for n in range(1, 4):
        assert submit(daemon, free, n) is None, "the other domain's account follows the configured cap"
    assert len(daemon.lines_with("submission refused: outbound cap")) == 1
    got = sink[0].wait(4)
    assert sorted(email.message_from_bytes(content)["Subject"] for _, _, content in got) == \
        ["caps 1", "caps 1", "caps 2", "caps 3"]


def test_a_domain_setting_cannot_lift_the_configured_cap(mirvakd, tmp_path, sink):
    d = start_daemon(mirvakd, tmp_path, sink, "1000", "2")
    for who in (f"user0@{CAPPED}", f"user0@{FREE}"):
        assert submit(d, who, 1) is None and submit(d, who, 2) is None, who
        assert submit(d, who, 3) == (451, "4.7.1 sending rate exceeded for this account (2/hour); try again later"), who
    assert d.stop() == 0
