"""Stopping mirvakd while mail is being delivered: an interrupt or a terminate signal in the
middle of ten SMTP senders ends the process cleanly (exit status 0, the "shutting down" line),
and every message the server acknowledged is in its mailbox after a restart.

Accounts come from mirvak-seed; messages go in with python3's smtplib and are read back with
imaplib.
"""

import imaplib
import signal
import smtplib
import threading

import pytest

from conftest import run_seed

DOMAIN = "stop.test"
PASSWORD = "stoppw4imap"
SENDERS = 10
ACKED_BEFORE_SIGNAL = 60


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Stop", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "1", "--bytes-per-mailbox", "2000", "--concurrency", "2")


class Senders:
    """Ten SMTP clients that deliver until told to stop; each keeps the Message-IDs the server
    acknowledged with 250."""

    def __init__(self, d):
        self.host, port = d.addr("smtp_addr").rsplit(":", 1)
        self.port = int(port)
        self.acked = {f"user{i}@{DOMAIN}": [] for i in range(2)}
        self.lock = threading.Condition()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(n,), daemon=True) for n in range(SENDERS)]
        for t in self.threads:
            t.start()

    def run(self, n):
        k = 0
        while not self.stopping.is_set():
            try:
                with smtplib.SMTP(self.host, self.port, timeout=30) as s:
                    while not self.stopping.is_set():
                        k += 1
                        rcpt = f"user{k % 2}@{DOMAIN}"
                        mid = f"<stop-{n}-{k}@remote.example>"
                        msg = (f"From: sender@remote.example\r\nTo: {rcpt}\r\nSubject: stop {n} {k}\r\n"
                               f"Message-ID: {mid}\r\n\r\nbody {n} {k}\r\n")
                        s.sendmail("sender@remote.example", [rcpt], msg)
                        with self.lock:
                            self.acked[rcpt].append(mid)
                            self.lock.notify_all()
            except (OSError, smtplib.SMTPException):
                # The server went away: what was not acknowledged does not count.
                if self.stopping.is_set():
                    return

    def total(self):
        with self.lock:
            return sum(len(v) for v in self.acked.values())

    def wait_for(self, count):
        with self.lock:
            assert self.lock.wait_for(lambda: sum(len(v) for v in self.acked.values()) >= count, 120), \
                "deliveries did not get going"

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(60)


def stored_message_ids(d, address):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port))
    c.login(address, PASSWORD)
    typ, data = c.select("INBOX", readonly=True)
    assert typ == "OK"
    ids = set()
    if int(data[0]):
        typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        assert typ == "OK"
        for item in data:
            if isinstance(item, tuple):
                for line in item[1].decode().splitlines():
                    if line.lower().startswith("message-id:"):
                        ids.add(line.split(":", 1)[1].strip())
    c.logout()
    return ids


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_deliveries_stops_cleanly_and_keeps_what_was_acknowledged(mirvakd, sig):
    seed(mirvakd)
    d = mirvakd.start()
    senders = Senders(d)
    try:
        senders.wait_for(ACKED_BEFORE_SIGNAL)
        d.proc.send_signal(sig)
        code = d.wait_exit()
    finally:
        senders.stop()
    assert code == 0, d.log + "\n" + d.stderr
    assert "shutting down" in d.log
    assert d.stderr == ""

    again = mirvakd.start()
    for address, acked in senders.acked.items():
        missing = set(acked) - stored_message_ids(again, address)
        assert not missing, f"{len(missing)} acknowledged messages missing for {address}"
    assert again.stop() == 0


SEARCHED = 1500
SEARCHERS = 4
LARGE_BODY = 200 * 1024  # digested off the runtime threads


def test_a_signal_during_searches_and_large_appends_stops_cleanly(mirvakd):
    """Searches and sorts over a large mailbox keep the search threads busy and large APPENDs the
    digest threads while the signal comes: the daemon still ends with status 0 and nothing on
    standard error (a sanitized build reports a use of freed memory there), and every APPEND it
    answered OK is stored."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Busy", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", str(SEARCHED), "--bytes-per-mailbox", str(SEARCHED * 3000),
             "--concurrency", "2", timeout=120)
    d = mirvakd.start()
    host, port = d.addr("imap_addr").rsplit(":", 1)
    user = f"user0@{DOMAIN}"
    stopping = threading.Event()
    rounds = threading.Semaphore(0)
    appended = []
    appended_one = threading.Event()
    commands = [("SEARCH", "BODY", '"no such word anywhere"'), ("SEARCH", "SUBJECT", '"seed"'),
                ("SORT", "(REVERSE SUBJECT)", "UTF-8", "ALL")]

    def search(n):
        try:
            c = imaplib.IMAP4(host, int(port), timeout=60)
            c.login(user, PASSWORD)
            c.select("INBOX", readonly=True)
            k = n
            while not stopping.is_set():
                typ, _ = c._simple_command(*commands[k % len(commands)])
                assert typ == "OK"
                k += 1
                rounds.release()
        except (OSError, imaplib.IMAP4.abort, imaplib.IMAP4.error):
            if not stopping.is_set():
                raise

    def append():
        try:
            c = imaplib.IMAP4(host, int(port), timeout=60)
            c.login(user, PASSWORD)
            k = 0
            while not stopping.is_set():
                k += 1
                mid = f"<large-{k}@stop.test>"
                body = (f"From: a@{DOMAIN}\r\nTo: {user}\r\nSubject: large {k}\r\nMessage-ID: {mid}\r\n\r\n"
                        + ("x" * 76 + "\r\n") * (LARGE_BODY // 78)).encode()
                typ, _ = c.append("INBOX", None, None, body)
                if typ == "OK":
                    appended.append(mid)
                    appended_one.set()
        except (OSError, imaplib.IMAP4.abort, imaplib.IMAP4.error):
            if not stopping.is_set():
                raise

    threads = [threading.Thread(target=search, args=(n,), daemon=True) for n in range(SEARCHERS)]
    threads.append(threading.Thread(target=append, daemon=True))
    for t in threads:
        t.start()
    for _ in range(3 * SEARCHERS):
        assert rounds.acquire(timeout=120), "the searches did not get going"
    assert appended_one.wait(120), "no APPEND was answered"
    stopping.set()
    d.proc.send_signal(signal.SIGTERM)
    code = d.wait_exit()
    for t in threads:
        t.join(60)
    assert code == 0, d.log + "\n" + d.stderr
    assert "shutting down" in d.log
    assert d.stderr == ""

    again = mirvakd.start()
    host, port = again.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port))
    c.login(user, PASSWORD)
    c.select("INBOX", readonly=True)
    for mid in appended:
        typ, data = c.search(None, "HEADER", "Message-ID", mid)
        assert typ == "OK" and data[0], f"{mid} was answered OK but is not stored"
    c.logout()
    assert again.stop() == 0
