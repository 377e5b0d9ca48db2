"""The recipient's rules at delivery, against the running mirvakd.

Accounts come from mirvak-seed with one active Sieve script each
(--sieve-file). Messages go in with smtplib; filed copies are seen over IMAP
(EXAMINE) and their flags read with the store view mirvak-test-mailbox. The
vacation reply leaves through the outbound queue to a remote SMTP server the
test starts (aiosmtpd, as the smarthost). DMARC policies come from the
loopback DNS server every daemon asks (dnsstub.py).
"""

import base64
import imaplib
import json
import smtplib
import subprocess
import sys
import time
from pathlib import Path

import pytest

import dnsstub
from conftest import run_seed
from test_delivery import PASSWORD, WAIT, mailbox, message, wait_for_count
from test_milter import Peer
from test_submission import dkim_key  # noqa: F401 (fixture)

DOMAIN = "rules.example"
SCRIPT = """require ["fileinto", "imap4flags", "vacation"];
if header :contains "subject" "project" {
  fileinto :flags ["\\\\Flagged", "$Work"] "Projects";
  stop;
}
if header :contains "subject" "question" {
  vacation :days 1 :subject "Away" "I am away until Monday.\nBack soon.";
}
"""
PEER = Path(__file__).resolve().parents[2] / "lib" / "mta" / "testing" / "smtp_peer.py"


def seed(mirvakd, tmp_path, script=SCRIPT):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    rules = tmp_path / "rules.sieve"
    rules.write_bytes(script.encode())
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Rules", "--domain", DOMAIN, "--mailboxes", "2", "--msgs-per-mailbox", "0",
             "--concurrency", "2", "--sieve-file", str(rules))


@pytest.fixture
def remote(tmp_path):
    """A remote mail server (aiosmtpd) that records what it receives."""
    port_file, out = tmp_path / "peer.port", tmp_path / "peer.jsonl"
    proc = subprocess.Popen([sys.executable, str(PEER), "--port-file", str(port_file), "--out", str(out)])
    deadline = time.monotonic() + WAIT
    while not port_file.exists():
        assert proc.poll() is None and time.monotonic() < deadline, "smtp peer did not start"
        time.sleep(0.05)
    yield int(port_file.read_text()), out
    proc.kill()
    proc.wait()


def received(out):
    if not out.exists():
        return []
    return [json.loads(line) for line in out.read_text().splitlines() if line.strip()]


def send(d, sender, to, data):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail(sender)
        s.rcpt(to)
        return s.data(data)


def imap_count(d, address, folder):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(address, PASSWORD)
    if folder != "INBOX":
        c.create(folder)  # an existing folder answers NO; either way it exists now
    typ, data = c.select(folder, readonly=True)
    assert typ == "OK", data
    c.logout()
    return int(data[0])


def test_sieve_files_with_flags_and_vacation_replies_once_per_interval(mirvakd, tmp_path, remote, dkim_key):
    peer_port, out = remote
    seed(mirvakd, tmp_path)
    # The reply leaves through the submission pipeline, which signs every
    # remote copy with the platform key.
    d = mirvakd.start({"MIRVAK_SMARTHOST": f"127.0.0.1:{peer_port}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
                       "MIRVAK_MAILAUTH": "off", "MIRVAK_DKIM_KEY": str(dkim_key[0])})
    to = f"user0@{DOMAIN}"

    # The script files a project mail into "Projects" with its flags.
    assert imap_count(d, to, "Projects") == 0
    code, reply = send(d, "ann@remote.example", to, message("project plan", to))
    assert code == 250, reply
    filed = wait_for_count(mirvakd, to, 1, "Projects")
    assert len(filed) == 1
    assert sorted(filed[0][1]) == ["$Work", "\\Flagged"]
    assert b"body of project plan" in filed[0][2]
    assert mailbox(mirvakd, to) == []
    assert imap_count(d, to, "Projects") == 1

    # A question is kept in INBOX and answered once within the day, from the
    # null reverse-path, through the outbound queue.
    for i in range(2):
        code, reply = send(d, "ann@remote.example", to, message(f"question {i}", to))
        assert code == 250, reply
    assert len(wait_for_count(mirvakd, to, 2)) == 2
    deadline = time.monotonic() + 3 * WAIT
    while not received(out) and time.monotonic() < deadline:
        time.sleep(0.2)
    time.sleep(1)  # a second reply, were there one, would be on its way too
    replies = received(out)
    assert len(replies) == 1, replies
    r = replies[0]
    assert r["rcpt_tos"] == ["ann@remote.example"]
    assert r["mail_from"] in ("", "<>"), r
    text = base64.b64decode(r["data"]).decode()
    assert f"From: {to}\r\n" in text
    assert "Subject: Away\r\n" in text
    assert "In-Reply-To: <question.0@remote.example>\r\n" in text
    assert "Auto-Submitted: auto-replied\r\n" in text
    assert "\r\n\r\nI am away until Monday.\r\nBack soon." in text

    # Mail that only reaches the mailbox through Bcc, or from a list, gets no reply.
    send(d, "bob@remote.example", to, message("question bcc", "all@rules.example"))
    send(d, "carl@remote.example", to, message("question list", to, "List-Id: <l.remote.example>\r\n"))
    assert len(wait_for_count(mirvakd, to, 4)) == 4
    time.sleep(2)
    assert len(received(out)) == 1
    assert d.stop() == 0
    assert d.lines_with("vacation reply sent") and len(d.lines_with("vacation reply sent")) == 1
    assert len(d.lines_with("vacation reply suppressed")) == 2


@pytest.mark.parametrize("policy, outcome", [("reject", "refused"), ("quarantine", "junk"), ("none", "inbox")])
def test_failing_dmarc_policy_is_enforced(mirvakd, tmp_path, policy, outcome):
    sender_domain = f"{policy}.spoofed.example"
    dnsstub.add(f"_dmarc.{sender_domain}", "TXT", f'"v=DMARC1; p={policy}"')
    dnsstub.add(sender_domain, "TXT", '"v=spf1 -all"')
    seed(mirvakd, tmp_path)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "enforce"})
    to = f"user1@{DOMAIN}"
    data = (f"From: ceo@{sender_domain}\r\nTo: {to}\r\nSubject: wire money\r\n"
            f"Message-ID: <m.{policy}@{sender_domain}>\r\n\r\nplease\r\n").encode()
    code, reply = send(d, f"ceo@{sender_domain}", to, data)
    if outcome == "refused":
        assert (code, reply) == (550, b"5.7.1 rejected by sender's DMARC policy")
        time.sleep(0.5)
        assert mailbox(mirvakd, to) == [] and mailbox(mirvakd, to, "Junk") == []
    elif outcome == "junk":
        assert code == 250, reply
        assert reply.startswith(b"2.6.0"), reply
        junk = wait_for_count(mirvakd, to, 1, "Junk")
        assert len(junk) == 1 and b"dmarc=fail" in junk[0][2]
        assert mailbox(mirvakd, to) == []
    else:
        assert code == 250, reply
        assert len(wait_for_count(mirvakd, to, 1)) == 1
    assert d.stop() == 0


# A script as mail clients write it: a multi-line reason (CR LF, a comment
# after "text:", a dot-stuffed line), a rule on a subject that arrives as RFC
# 2047 encoded words, and a ":from" naming an address the account does not own.
AWAY_SCRIPT = ("require [\"fileinto\", \"vacation\"];\r\n"
               "if header :contains \"subject\" \"R\u00fcckfrage\" {\r\n"
               "  fileinto \"Questions\";\r\n"
               "}\r\n"
               "vacation :days 1 :subject \"Away\" :from \"ceo@elsewhere.example\"\r\n"
               "  :addresses [\"ceo@elsewhere.example\"] text: # the reason\r\n"
               "I am away until Monday.\r\n"
               "..signed, the mailbox\r\n"
               ".\r\n"
               ";\r\n")


def test_vacation_from_a_multi_line_script_skips_junk_and_speaks_only_for_the_account(
        mirvakd, tmp_path, remote, dkim_key):
    peer_port, out = remote
    seed(mirvakd, tmp_path, AWAY_SCRIPT)
    sock, log = tmp_path / "milter.sock", tmp_path / "milter.log"
    peer = Peer(sock, "quarantine", log)
    d = mirvakd.start({"MIRVAK_SMARTHOST": f"127.0.0.1:{peer_port}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
                       "MIRVAK_MAILAUTH": "off", "MIRVAK_DKIM_KEY": str(dkim_key[0]),
                       "MIRVAK_MILTER": f"unix:{sock}"})
    to = f"user0@{DOMAIN}"
    try:
        # Quarantined by the external filter: held in Junk, and its (likely
        # forged) sender gets no automatic reply.
        code, reply = send(d, "ann@remote.example", to, message("question", to))
        assert code == 250, reply
        assert len(wait_for_count(mirvakd, to, 1, "Junk")) == 1
        d.wait_for("vacation reply suppressed")
        peer.stop()

        # Accepted: the encoded subject is matched as the text it stands
        # for, and the reply goes out from the account's own address.
        peer = Peer(sock, "headers", log)
        data = (f"From: bob@remote.example\r\nTo: {to}\r\n"
                "Subject: =?UTF-8?Q?R=C3=BCckfrage_zum?=\r\n =?ISO-8859-1?Q?_Angebot?=\r\n"
                "Message-ID: <offer@remote.example>\r\n\r\nbody\r\n").encode()
        code, reply = send(d, "bob@remote.example", to, data)
        assert code == 250, reply
        assert len(wait_for_count(mirvakd, to, 1, "Questions")) == 1
        deadline = time.monotonic() + 3 * WAIT
        while not received(out) and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(1)  # a reply to the quarantined message, were there one, would be here too
    finally:
        peer.stop()
    replies = received(out)
    assert len(replies) == 1, replies
    r = replies[0]
    assert r["rcpt_tos"] == ["bob@remote.example"]
    text = base64.b64decode(r["data"]).decode()
    assert f"From: {to}\r\n" in text
    assert "elsewhere.example" not in text.split("\r\n\r\n", 1)[0]
    assert "\r\n\r\nI am away until Monday.\r\n.signed, the mailbox\r\n" in text
    assert mailbox(mirvakd, to) == []
    assert d.stop() == 0
    suppressed = d.lines_with("vacation reply suppressed")
    assert len(suppressed) == 1 and "filed as Junk" in suppressed[0], suppressed
    assert d.lines_with("vacation :from is not an address this account owns; using the mailbox address")
