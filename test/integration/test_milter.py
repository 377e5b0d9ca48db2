"""The external content filter (milter) of the running mirvakd.

A real filter on libmilter (python3-milter, lib/milter/testing/peer.py)
listens on a Unix socket the test owns; python's smtplib sends to mirvakd's
inbound port; what was stored is read back with mirvak-test-mailbox. The
filter is restarted in another mode between messages: mirvakd opens one
connection per message.
"""

import json
import re
import smtplib
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import refusing_port, run_seed, tool

PEER = Path(__file__).resolve().parents[2] / "lib" / "milter" / "testing" / "peer.py"
DOMAIN = "milter.example"
PASSWORD = "milterpw4smtp"
WAIT = 10


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Milter", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")


def stored(mirvakd, address, mailbox="INBOX"):
    """The stored messages of one of the account's mailboxes, oldest first."""
    r = subprocess.run([str(tool("test/tools/mirvak-test-mailbox")), str(mirvakd.data_dir), address, mailbox],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [bytes.fromhex(m["hex"]) for m in json.loads(r.stdout)["messages"]]


def wait_stored(mirvakd, address, count):
    deadline = time.monotonic() + WAIT
    while True:
        got = stored(mirvakd, address)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


class Peer:
    """The test filter in one MODE on SOCKET (unix:PATH); its callbacks go to LOG."""

    def __init__(self, sock_path, mode, log_path):
        self.sock_path, self.log_path = sock_path, log_path
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PEER), f"unix:{sock_path}", mode, str(log_path)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(str(sock_path))
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"milter peer did not start: {self.proc.stderr.read()}")
                time.sleep(0.05)

    def log(self):
        return self.log_path.read_text() if self.log_path.exists() else ""

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def message(subject):
    return (f"From: sender@remote.example\r\nTo: user0@{DOMAIN}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@remote.example>\r\n\r\nbody of {subject}\r\n").encode()


def send(d, subject):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT * 3) as s:
        s.ehlo("client.remote.example")
        assert s.mail("sender@remote.example")[0] == 250
        assert s.rcpt(f"user0@{DOMAIN}")[0] == 250
        return s.data(message(subject))


def counters(d):
    with urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT) as r:
        text = r.read().decode()
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^mirvak_filter_(\w+)_total (\d+)$", text, re.M)}


def test_verdicts_reach_the_client_and_the_mailbox(mirvakd, tmp_path):
    seed(mirvakd)
    sock, log = tmp_path / "milter.sock", tmp_path / "peer.log"
    peer = Peer(sock, "headers", log)
    d = mirvakd.start({"MIRVAK_MILTER": f"unix:{sock}"})
    try:
        line = d.wait_for("external content filter active (milter)")
        for field in (f"addr=unix:{sock}", "posture=Defer", "connect_ms=2000", "reply_ms=10000",
                      "total_ms=30000", "max_bytes=26214400"):
            assert field in line, line
        assert counters(d) == {"accepted": 0, "refused": 0, "quarantined": 0, "unavailable": 0, "unhonoured": 0}

        # Accept, with two fields added: stored with the fields in front.
        code, reply = send(d, "first")
        assert code == 250 and reply.startswith(b"2.6.0 queued as "), reply
        got = wait_stored(mirvakd, f"user0@{DOMAIN}", 1)
        assert len(got) == 1
        assert b"X-Scanned: clean\r\nX-First: inserted\r\n" in got[0].split(b"\r\n\r\n")[0], got[0]
        assert got[0].endswith(message("first"))
        # The filter saw the envelope and the connection as the client gave them.
        seen = peer.log()
        assert "helo client.remote.example" in seen, seen
        assert f"rcpt <user0@{DOMAIN}> user0@{DOMAIN}" in seen, seen
        assert "mail <sender@remote.example> sender@remote.example" in seen, seen
        assert re.search(r"^connect \S+ 2 127\.0\.0\.1 \S+ mirvakd f[0-9a-f]+-0$", seen, re.M), seen
        peer.stop()

        # Reject with the filter's own reply: the client sees it, nothing is stored.
        peer = Peer(sock, "reply", log)
        assert send(d, "second") == (554, b"5.7.1 spam detected")
        assert "filter refused a message" in d.wait_for("filter refused a message")
        peer.stop()

        # Tempfail.
        peer = Peer(sock, "tempfail", log)
        assert send(d, "third") == (451, b"4.7.1 message deferred by policy")
        assert 'reply="451 4.7.1 message deferred by policy"' in d.wait_for("filter deferred a message")
        peer.stop()

        # Quarantine: taken, and held in the Junk mailbox.
        peer = Peer(sock, "quarantine", log)
        code, reply = send(d, "held")
        assert code == 250, reply
        assert "reason=\"looks odd\"" in d.wait_for("external filter asked to quarantine")
        peer.stop()

        # No filter listening, posture defer.
        assert send(d, "fourth") == (451, b"4.7.1 content filter unavailable, try later")
        assert "kind=unreachable" in d.wait_for("the filter gave no verdict")
        deferred = d.wait_for("external filter gave no verdict; deferring")
        assert deferred.endswith("external filter gave no verdict; deferring kind=unreachable"), deferred

        assert len(stored(mirvakd, f"user0@{DOMAIN}")) == 1
        held = stored(mirvakd, f"user0@{DOMAIN}", "Junk")
        assert len(held) == 1 and held[0].endswith(message("held"))
        assert counters(d) == {"accepted": 1, "refused": 2, "quarantined": 1, "unavailable": 1, "unhonoured": 0}

        # Submitted mail is never shown to the filter: with the filter still
        # down, an authenticated message to the same account is taken.
        host, port = d.addr("submission_addr").rsplit(":", 1)
        with smtplib.SMTP(host, int(port), timeout=WAIT * 3) as s:
            s.ehlo("client.remote.example")
            s.login(f"user0@{DOMAIN}", PASSWORD)
            s.mail(f"user0@{DOMAIN}")
            s.rcpt(f"user0@{DOMAIN}")
            code, reply = s.data(message("submitted").replace(b"sender@remote.example", f"user0@{DOMAIN}".encode()))
        assert code == 250, reply
        assert len(wait_stored(mirvakd, f"user0@{DOMAIN}", 2)) == 2
        assert counters(d)["unavailable"] == 1
    finally:
        peer.stop()
        assert d.stop() == 0


def test_posture_accept_delivers_unfiltered_when_the_filter_is_down(mirvakd):
    seed(mirvakd)
    held, dead = refusing_port()
    d = mirvakd.start({"MIRVAK_MILTER": f"inet:127.0.0.1:{dead}", "MIRVAK_MILTER_ON_ERROR": "accept",
                       "MIRVAK_MILTER_CONNECT_TIMEOUT_MS": "+500"})
    try:
        assert "posture=Accept connect_ms=500" in d.wait_for("external content filter active (milter)")
        code, reply = send(d, "unfiltered")
        assert code == 250, reply
        d.wait_for("external filter gave no verdict; delivering unfiltered (posture=accept)")
        got = wait_stored(mirvakd, f"user0@{DOMAIN}", 1)
        assert len(got) == 1 and got[0].endswith(message("unfiltered"))
        assert b"X-Scanned" not in got[0]
        assert counters(d)["unavailable"] == 1
    finally:
        assert d.stop() == 0
        held.close()


def test_blank_address_installs_no_filter(mirvakd):
    d = mirvakd.start({"MIRVAK_MILTER": "   ", "MIRVAK_MILTER_ON_ERROR": "sometimes"})
    assert d.stop() == 0
    assert not d.lines_with("external content filter active")


@pytest.mark.parametrize("env, text", [
    ({"MIRVAK_MILTER": "8891"},
     'MIRVAK_MILTER is not an address this server understands: "8891" (try inet:host:port or /path/to.sock)'),
    ({"MIRVAK_MILTER": "inet:127.0.0.1:8891", "MIRVAK_MILTER_ON_ERROR": "Accept"},
     'MIRVAK_MILTER_ON_ERROR must be defer|accept, got "Accept"'),
    ({"MIRVAK_MILTER": "/run/milter.sock", "MIRVAK_MILTER_REPLY_TIMEOUT_MS": "10s"},
     'MIRVAK_MILTER_REPLY_TIMEOUT_MS=10s is not a whole number (invalid digit found in string)'),
    ({"MIRVAK_MILTER": "/run/milter.sock", "MIRVAK_MILTER_MAX_BYTES": "99999999999999999999"},
     'MIRVAK_MILTER_MAX_BYTES=99999999999999999999 is not a whole number (number too large to fit in target type)'),
])
def test_bad_configuration_ends_start_up(mirvakd, env, text):
    code, d = mirvakd.run_to_exit(env)
    # A number that does not parse is refused with the settings (78, EX_CONFIG), the rest by the start (1).
    assert code == (78 if "is not a whole number" in text else 1)
    quoted = text.replace("\\", "\\\\").replace('"', '\\"')
    assert d.stderr.strip() == f'Error: "{quoted}"', d.stderr
