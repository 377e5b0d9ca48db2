"""Copies that inbound delivery sends on, against the running mirvakd: a Sieve
redirect leaves through the submission pipeline with no account. The remote
copy reaches the smarthost (aiosmtpd) once, under the redirecting account's
own return path (never the original sender's domain), signed with the
platform key only; a hosted redirect target gets its copy straight into its
INBOX.

The sender claims an address of a domain this platform hosts, and that domain
has a DKIM key of its own (mirvak-test-dkimkey, under a master key); the copy
must never carry a signature of that domain (nobody authenticated as it).

The coexistence copy of an account being migrated takes the same road, only
when MIRVAK_COEXISTENCE switches it on; the account's migration state is set
with the test helper mirvak-test-coexistence before the daemon starts.
"""

import re
import secrets
import smtplib
import subprocess
import time

import dkim
import pytest

from conftest import run_seed
from test_delivery import PASSWORD, mailbox, tool, wait_for_count
from test_dkim import give_key
from test_submission import DKIM_DOMAIN, dkim_key, dns_txt, sink  # noqa: F401 (fixtures)

DOMAIN = "redirect.example"
SCRIPT = """if header :contains "subject" "forward me" {
  redirect "friend@remote.example";
  redirect "user1@redirect.example";
}
"""
WAIT = 30


def seed(mirvakd, tmp_path):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    rules = tmp_path / "redirect.sieve"
    rules.write_text(SCRIPT)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Redirect", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--concurrency", "2", "--sieve-file", str(rules))


def send(d, sender, to, data):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail(sender)
        s.rcpt(to)
        return s.data(data)


def test_sieve_redirect_goes_out_once_signed_by_the_platform_only(mirvakd, tmp_path, sink, dkim_key):
    handler, port = sink
    seed(mirvakd, tmp_path)
    master = tmp_path / "master.key"
    master.write_text(secrets.token_hex(32) + "\n")
    assert give_key(mirvakd, DOMAIN, master, "internal")["selector"] == "qk1"
    d = mirvakd.start({"MIRVAK_SMARTHOST": f"127.0.0.1:{port}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
                       "MIRVAK_MAILAUTH": "off", "MIRVAK_DKIM_KEY": str(dkim_key[0]),
                       "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN, "MIRVAK_DNS_MASTER_KEY_FILE": str(master)})
    d.wait_for("per-domain DKIM signing on")
    forged = f"boss@{DOMAIN}"
    to = f"user0@{DOMAIN}"
    data = (f"From: Boss <{forged}>\r\nTo: {to}\r\nSubject: please forward me\r\n"
            f"Message-ID: <fwd.1@outside.example>\r\n\r\nsent on by the recipient's rules\r\n").encode()
    code, reply = send(d, forged, to, data)
    assert code == 250, reply

    mail_from, rcpts, out = handler.wait(1, WAIT)[0]
    assert mail_from == f"user0+fwd@{DOMAIN}", "the return path of the account that sent it on"
    assert rcpts == ["friend@remote.example"]
    head = out.split(b"\r\n\r\n", 1)[0].decode()
    assert "sent on by the recipient's rules" in out.decode()
    domains = re.findall(r"DKIM-Signature:[^\r]*(?:\r\n[ \t][^\r]*)*", head)
    assert domains, head
    signers = [re.search(r"\bd=([^;\s]+)", s.replace("\r\n", "")).group(1) for s in domains]
    assert signers == [DKIM_DOMAIN], signers
    assert dkim.verify(out, dnsfunc=dns_txt(dkim_key[1])), "the platform signature does not verify"

    # The hosted target's copy is in its INBOX, the redirecting mailbox keeps none.
    copies = wait_for_count(mirvakd, f"user1@{DOMAIN}", 1)
    assert len(copies) == 1 and b"sent on by the recipient's rules" in copies[0][2]
    assert mailbox(mirvakd, to) == []

    time.sleep(3)  # a second copy, were there one, would have arrived by now
    assert len(handler.received) == 1
    line = d.wait_for("submission accepted")
    assert 'authenticated=""' in line and "remote=1" in line and "hosted=1" in line, line
    assert d.stop() == 0


@pytest.mark.parametrize("switch, copied", [("on", True), ("off", False)])
def test_coexistence_copy_reaches_the_legacy_address_when_switched_on(mirvakd, tmp_path, sink, dkim_key,
                                                                       switch, copied):
    handler, port = sink
    seed(mirvakd, tmp_path)
    to = f"user0@{DOMAIN}"
    r = subprocess.run([str(tool("test/tools/mirvak-test-coexistence")), str(mirvakd.data_dir), to, "dual",
                        "old-user0@legacy.example", ""],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    d = mirvakd.start({"MIRVAK_SMARTHOST": f"127.0.0.1:{port}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
                       "MIRVAK_MAILAUTH": "off", "MIRVAK_DKIM_KEY": str(dkim_key[0]),
                       "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN, "MIRVAK_COEXISTENCE": switch})
    data = (f"From: ann@outside.example\r\nTo: {to}\r\nSubject: during the move\r\n"
            f"Message-ID: <move.1@outside.example>\r\n\r\nboth systems see this\r\n").encode()
    code, reply = send(d, "ann@outside.example", to, data)
    assert code == 250, reply
    assert len(wait_for_count(mirvakd, to, 1)) == 1, "the hosted copy is stored either way"
    if copied:
        mail_from, rcpts, out = handler.wait(1, WAIT)[0]
        assert (mail_from, rcpts) == (f"user0+fwd@{DOMAIN}", ["old-user0@legacy.example"])
        assert b"both systems see this" in out
        assert dkim.verify(out, dnsfunc=dns_txt(dkim_key[1]))
        assert d.lines_with("migration coexistence (dual delivery) enabled")
    time.sleep(3)
    assert len(handler.received) == (1 if copied else 0)
    assert d.stop() == 0
