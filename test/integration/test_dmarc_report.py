"""DMARC aggregate reports, against the running mirvakd.

Mail from a few sender domains comes in over SMTP (smtplib), some of it
DKIM-signed (python3-dkim) and from addresses their SPF records allow, the
rest failing both; their DMARC, SPF, DKIM and report-consent records come from
the loopback DNS server every daemon asks (dnsstub.py). The daemon records
the DMARC observations and flushes them into the store; it is then restarted
a day later (libfaketime moves its wall clock), and its report pass mails the
reports through the outbound queue to the test's SMTP peer, where they are
unpacked and checked against the RFC 7489 schema with xmllint.
"""

import base64
import email
import gzip
import re
import subprocess
import time
from email import policy
from pathlib import Path

import dkim
import pytest

import dnsstub
from conftest import faked_clock, rsa_key
from test_bounces import queued
from test_delivery import WAIT
from test_delivery_rules import DOMAIN, received, remote, seed, send  # noqa: F401 (fixture)
from test_submission import dkim_key  # noqa: F401 (fixture)

SCHEMA = Path(__file__).resolve().parents[2] / "lib" / "mailauth" / "testdata" / "rua.xsd"
GOOD, EXT, BAD, NOAUTH = "good.rep.example", "ext.rep.example", "bad.rep.example", "noauth.rep.example"
REPORTS = "reports.rep.example"


@pytest.fixture(scope="module")
def good_key(tmp_path_factory):
    """The RSA key good.rep.example signs its mail with, published at s1."""
    pem, txt = rsa_key(tmp_path_factory.mktemp("good") / "key.pem")
    dnsstub.add(f"s1._domainkey.{GOOD}", "TXT", txt)
    return pem


def publish():
    for domain in (GOOD, EXT, NOAUTH):
        dnsstub.add(domain, "TXT", '"v=spf1 ip4:127.0.0.1 -all"')
    dnsstub.add(BAD, "TXT", '"v=spf1 -all"')
    dnsstub.add(f"_dmarc.{GOOD}", "TXT", f'"v=DMARC1; p=none; rua=mailto:agg@{GOOD}"')
    dnsstub.add(f"_dmarc.{BAD}", "TXT", f'"v=DMARC1; p=none; rua=mailto:agg@{BAD}"')
    # Both name a destination outside their domain; only ext has its consent.
    dnsstub.add(f"_dmarc.{EXT}", "TXT", f'"v=DMARC1; p=none; rua=mailto:dmarc@{REPORTS}"')
    dnsstub.add(f"{EXT}._report._dmarc.{REPORTS}", "TXT", '"v=DMARC1"')
    dnsstub.add(f"_dmarc.{NOAUTH}", "TXT", f'"v=DMARC1; p=none; rua=mailto:dmarc@{REPORTS}"')


def mail(d, domain, n, key=None):
    to = f"user1@{DOMAIN}"
    for i in range(n):
        data = (f"From: someone@{domain}\r\nTo: {to}\r\nSubject: note {i}\r\n"
                f"Message-ID: <{i}.{time.monotonic_ns()}@{domain}>\r\n\r\nhello\r\n").encode()
        if key:
            data = dkim.sign(data, b"s1", domain.encode(), key, include_headers=[b"from", b"to", b"subject"]) + data
        code, reply = send(d, f"someone@{domain}", to, data)
        assert code == 250, reply


def reports(out):
    """The report mails the peer got: {reported domain: (envelope, xml text)}."""
    found = {}
    for r in received(out):
        msg = email.message_from_bytes(base64.b64decode(r["data"]), policy=policy.default)
        m = re.match(r"Report Domain: (\S+) ", str(msg["Subject"]))
        assert m, msg["Subject"]
        parts = [p for p in msg.walk() if p.get_content_type() == "application/gzip"]
        assert len(parts) == 1
        assert parts[0].get_filename().endswith(".xml.gz")
        found.setdefault(m.group(1), []).append((r, gzip.decompress(parts[0].get_payload(decode=True)).decode()))
    return found


def validate(xml, tmp_path):
    f = tmp_path / "report.xml"
    f.write_text(xml)
    r = subprocess.run(["xmllint", "--noout", "--schema", str(SCHEMA), str(f)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr + xml


def flushed_messages(d):
    return sum(int(m) for line in d.lines_with("flushed dmarc observations")
               for m in re.findall(r"\bmessages=(\d+)", line))


def counts(xml):
    return sum(int(c) for c in re.findall(r"<count>(\d+)</count>", xml))


def test_observations_survive_a_restart_and_are_reported_once_to_authorised_destinations(
        mirvakd, tmp_path, remote, dkim_key, good_key):  # noqa: F811
    peer_port, out = remote
    publish()
    seed(mirvakd, tmp_path)
    env = {"MIRVAK_SMARTHOST": f"127.0.0.1:{peer_port}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
           "MIRVAK_DKIM_KEY": str(dkim_key[0]), "MIRVAK_DMARC_REPORT": "send",
           "MIRVAK_DMARC_REPORT_FROM": f"user0@{DOMAIN}", "MIRVAK_DMARC_FLUSH_SECS": "0",
           "MIRVAK_DMARC_REPORT_INTERVAL_SECS": "1", "MIRVAK_DMARC_REPORT_INTERVAL_FLOOR_SECS": "1",
           "MIRVAK_LOG": "info,mirvakd::dmarcreport=debug"}

    # Both days run on a wall clock moved forward to the next 06:00 UTC, so no
    # phase crosses a midnight whatever time the test starts: a pass that ran
    # after midnight would report a day with no observations in it.
    now = int(time.time())
    ahead = (6 * 3600 - now % 86400) % 86400
    # Day one: the mail comes in, its observations are flushed, the process ends.
    d = mirvakd.start({**env, **faked_clock(f"+{ahead}")})
    d.wait_for("dmarc aggregate reports will be sent daily")
    mail(d, GOOD, 3, good_key)   # DKIM and SPF pass
    mail(d, EXT, 2)              # SPF passes
    mail(d, BAD, 2)              # both fail; p=none lets them in
    mail(d, NOAUTH, 1)
    # Flushes come every 5 seconds; wait until they have carried all 8.
    deadline = time.monotonic() + 60
    while flushed_messages(d) < 8:
        assert time.monotonic() < deadline, d.log
        time.sleep(0.2)
    assert flushed_messages(d) == 8
    assert d.stop() == 0
    assert received(out) == []

    # A day later (and after a restart) the pass reports the day before.
    later = {**env, **faked_clock(f"+{ahead + 86400}")}
    d = mirvakd.start(later)
    summary = d.wait_for("dmarc aggregate report pass", timeout=120)
    assert "domains=4 sent=3 no_rua=0 below_floor=0 unauthorised=1 already_sent=0 over_cap=0 failures=0" in summary, \
        summary
    deadline = time.monotonic() + 6 * WAIT
    while len(received(out)) < 3 and time.monotonic() < deadline:
        time.sleep(0.2)
    got = reports(out)
    assert sorted(got) == [BAD, EXT, GOOD], got.keys()
    assert all(len(v) == 1 for v in got.values())
    expected = {GOOD: (f"agg@{GOOD}", 3), EXT: (f"dmarc@{REPORTS}", 2), BAD: (f"agg@{BAD}", 2)}
    for domain, [(envelope, xml)] in got.items():
        rcpt, n = expected[domain]
        assert envelope["rcpt_tos"] == [rcpt]
        assert envelope["mail_from"] == f"bounces@{DOMAIN}"
        validate(xml, tmp_path)
        assert counts(xml) == n, xml
        assert f"<domain>{domain}</domain>" in xml
    good = got[GOOD][0][1]
    assert "<dkim>pass</dkim>" in good and "<spf>pass</spf>" in good
    bad = got[BAD][0][1]
    assert "<dkim>fail</dkim>" in bad and "<spf>fail</spf>" in bad
    # The queue takes a report off only after the peer's answer to it: a stop
    # before that leaves it leased, and the next process sends it again once
    # the lease has run out.
    deadline = time.monotonic() + WAIT
    while queued(mirvakd) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert queued(mirvakd) == []
    assert d.stop() == 0

    # Restarted again the same day: every report was claimed, none goes twice.
    d = mirvakd.start(later)
    summary = d.wait_for("dmarc aggregate report pass", timeout=120)
    assert "sent=0" in summary and "already_sent=3" in summary and "unauthorised=1" in summary, summary
    time.sleep(2)
    assert len(received(out)) == 3
    assert d.stop() == 0
