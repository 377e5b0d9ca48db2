"""Inbound mail authentication and outbound DANE set-up, against the running mirvakd.

DMARC and DKIM records come from the loopback DNS server every daemon asks
(dnsstub.py); messages go in with smtplib and are signed with python3-dkim
where a test needs a signature.
"""

import time

import dkim
import pytest

import dnsstub
from conftest import rsa_key
from test_delivery import mailbox
from test_delivery_rules import DOMAIN, seed, send

REJECTED = (550, b"5.7.1 rejected by sender's DMARC policy")


@pytest.fixture(scope="module")
def attacker_key(tmp_path_factory):
    """An RSA key that attacker.example publishes: its owner signs what it likes."""
    pem, txt = rsa_key(tmp_path_factory.mktemp("attacker") / "key.pem")
    dnsstub.add("s1._domainkey.attacker.example", "TXT", txt)
    return pem


def refused_and_not_filed(mirvakd, d, to, code, reply):
    assert (code, reply) == REJECTED, "\n".join(d.lines_with("mail-auth"))
    time.sleep(0.5)
    assert mailbox(mirvakd, to) == [] and mailbox(mirvakd, to, "Junk") == []


@pytest.mark.parametrize("sender", ["x@nospf.attacker.example", ""])
def test_unauthenticated_mail_from_a_reject_domain_is_refused(mirvakd, tmp_path, sender):
    # The victim publishes p=reject; the forger has no SPF record and no
    # signature (or uses the null sender): DMARC fails, it does not say none.
    bank = f"bank{len(sender)}.example"
    dnsstub.add(f"_dmarc.{bank}", "TXT", '"v=DMARC1; p=reject"')
    seed(mirvakd, tmp_path)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "enforce"})
    to = f"user1@{DOMAIN}"
    data = (f"From: ceo@{bank}\r\nTo: {to}\r\nSubject: wire money\r\n"
            f"Message-ID: <forged@{bank}>\r\n\r\nplease\r\n").encode()
    code, reply = send(d, sender, to, data)
    refused_and_not_filed(mirvakd, d, to, code, reply)
    assert d.stop() == 0


def test_a_forged_from_beside_a_signed_one_is_refused(mirvakd, tmp_path, attacker_key):
    # Two From fields: the reader sees the top one, the signature covers the
    # bottom one (the attacker's own domain); the top one is another domain,
    # written so that a lenient reader skips it, or the same domain.
    dnsstub.add("_dmarc.bank2.example", "TXT", '"v=DMARC1; p=reject"')
    dnsstub.add("_dmarc.attacker.example", "TXT", '"v=DMARC1; p=reject"')
    seed(mirvakd, tmp_path)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "enforce"})
    to = f"user1@{DOMAIN}"
    for n, top in enumerate(["From: ceo@bank2.example", "From : ceo@bank2.example",
                             "From: CEO <ceo@attacker.example>"]):
        message = (f"{top}\r\nFrom: me@attacker.example\r\nTo: {to}\r\nSubject: wire money\r\n"
                   f"Message-ID: <two.{n}@attacker.example>\r\n\r\nplease\r\n").encode()
        signed = dkim.sign(message, b"s1", b"attacker.example", attacker_key,
                           include_headers=[b"from", b"to", b"subject"]) + message
        code, reply = send(d, "me@attacker.example", to, signed)
        refused_and_not_filed(mirvakd, d, to, code, reply)
    # The attacker's own mail, signed and with one From, still passes.
    own = (f"From: me@attacker.example\r\nTo: {to}\r\nSubject: hello\r\n"
           f"Message-ID: <own@attacker.example>\r\n\r\nhi\r\n").encode()
    signed = dkim.sign(own, b"s1", b"attacker.example", attacker_key, include_headers=[b"from", b"to"]) + own
    code, reply = send(d, "me@attacker.example", to, signed)
    assert code == 250, reply
    assert d.stop() == 0


def test_dane_needs_a_trust_anchor(mirvakd):
    # Report and enforce mode validate with the root anchor of dns-root-data by default ...
    for mode in ["report", "enforce"]:
        d = mirvakd.start({"MIRVAK_DANE": mode})
        assert d.stop() == 0
    # ... and refuse to start without a usable one.
    status, d = mirvakd.run_to_exit({"MIRVAK_DANE": "enforce", "MIRVAK_DNS_TRUST_ANCHOR": "/nonexistent/root.key"})
    assert status == 78, d.log + d.stderr
    assert "MIRVAK_DNS_TRUST_ANCHOR /nonexistent/root.key is not a readable file" in d.stderr, d.stderr
