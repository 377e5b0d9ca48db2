"""IMAP sessions against the real mirvakd over a store filled by mirvak-seed.

mirvak-seed writes the tenant, its accounts and their INBOX messages into
the data directory before mirvakd opens it; python3's imaplib then logs in
as those accounts, selects, appends and idles as a mail client would.
"""

import imaplib
import re
import socket
import subprocess
import time

import pytest

from conftest import run_seed, seed_binary

DOMAIN = "seeded.example"
PASSWORD = "seededpw4imap"
ACCOUNTS = 2
MESSAGES = 4
WAIT = 10  # seconds any single expected reply may take


def seed_and_start(mirvakd):
    """Seeds user0@ and user1@ with MESSAGES each, then starts mirvakd on the same data directory."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    r = run_seed(env, "--tenant", "Seeded", "--domain", DOMAIN, "--mailboxes", str(ACCOUNTS), "--msgs-per-mailbox",
                 str(MESSAGES), "--bytes-per-mailbox", str(MESSAGES * 2000), "--concurrency", "2")
    assert f"done: {ACCOUNTS} accounts, {ACCOUNTS * MESSAGES} messages, 0 errors" in r.stderr, r.stderr
    d = mirvakd.start()
    host, port = d.addr("imap_addr").rsplit(":", 1)
    return d, host, int(port)


@pytest.fixture
def seeded(mirvakd):
    d, host, port = seed_and_start(mirvakd)
    yield d, host, port
    assert d.stop() == 0


@pytest.mark.embedded_only
def test_seed_refuses_a_data_directory_mirvakd_holds(seeded, mirvakd):
    # Both programs keep the store in the same place, so the lock is one.
    r = subprocess.run([str(seed_binary()), "--tenant", "Other", "--domain", "other.example",
                        "--mailboxes", "1", "--msgs-per-mailbox", "1"],
                       env=mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "store_in_use" in r.stderr or "store in use" in r.stderr, r.stderr


def address(i):
    return f"user{i}@{DOMAIN}"


def message(subject):
    return (f"From: a@{DOMAIN}\r\nTo: {address(0)}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@{DOMAIN}>\r\n\r\nbody of {subject}\r\n").encode()


def exists(client):
    """The mailbox size the server last reported, as an int."""
    data = client.response("EXISTS")[1]
    assert data and data[-1] is not None
    return int(data[-1])


def test_login_select_append_and_refusals(seeded):
    _, host, port = seeded
    for i in range(ACCOUNTS):
        c = imaplib.IMAP4(host, port, timeout=WAIT)
        assert c.login(address(i), PASSWORD)[0] == "OK"
        typ, data = c.select("INBOX")
        assert typ == "OK" and int(data[0]) == MESSAGES

        typ, data = c.append("INBOX", None, None, message(f"appended to user{i}"))
        assert typ == "OK", data
        assert c.noop()[0] == "OK"
        assert exists(c) == MESSAGES + 1
        assert c.logout()[0] == "BYE"

    # One account's append leaves the other's INBOX alone; a new session sees both sizes.
    c = imaplib.IMAP4(host, port, timeout=WAIT)
    c.login(address(1), PASSWORD)
    assert int(c.select("INBOX", readonly=True)[1][0]) == MESSAGES + 1
    c.logout()

    # Wrong password, unknown account, empty password.
    for user, pw in [(address(0), PASSWORD + "x"), (f"user{ACCOUNTS}@{DOMAIN}", PASSWORD),
                     (address(1), "")]:
        c = imaplib.IMAP4(host, port, timeout=WAIT)
        with pytest.raises(imaplib.IMAP4.error):
            c.login(user, pw)
        # Still not authenticated: a mailbox command is refused.
        with pytest.raises(imaplib.IMAP4.error):
            c.select("INBOX")
        c.logout()


class Raw:
    """A line-level IMAP session over a plain socket, for IDLE."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=WAIT)
        self.file = self.sock.makefile("rb")
        assert self.line().startswith(b"* OK")
        self.n = 0

    def line(self):
        data = self.file.readline()
        assert data, "connection closed by the server"
        return data

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def command(self, text):
        """Sends a tagged command; returns (untagged lines, tagged completion line)."""
        self.n += 1
        tag = f"r{self.n}"
        self.send(f"{tag} {text}")
        untagged = []
        while True:
            line = self.line()
            if line.startswith(tag.encode() + b" "):
                return untagged, line
            untagged.append(line)

    def until(self, pattern):
        """Reads lines until one matches; each read is bounded by the socket timeout."""
        seen = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            line = self.line()
            seen.append(line)
            m = re.match(pattern, line)
            if m:
                return m, seen
        raise AssertionError(f"no {pattern!r} within {WAIT}s: {seen!r}")

    def close(self):
        self.sock.close()


def test_idle_is_woken_by_an_append_from_another_session(seeded):
    _, host, port = seeded
    idler = Raw(host, port)
    _, done = idler.command(f'LOGIN "{address(0)}" "{PASSWORD}"')
    assert done.split()[1] == b"OK", done
    untagged, done = idler.command("SELECT INBOX")
    assert done.split()[1] == b"OK", done
    assert f"* {MESSAGES} EXISTS\r\n".encode() in untagged, untagged

    idler.send("i1 IDLE")
    idler.until(rb"\+ ")

    writer = imaplib.IMAP4(host, port, timeout=WAIT)
    writer.login(address(0), PASSWORD)
    for k in range(2):
        typ, data = writer.append("INBOX", None, None, message(f"wake {k}"))
        assert typ == "OK", data
        # The idling session hears of each new message without asking.
        m, seen = idler.until(rb"\* (\d+) EXISTS\r\n")
        assert int(m.group(1)) == MESSAGES + 1 + k, seen

    # Another account's append is not this session's business.
    other = imaplib.IMAP4(host, port, timeout=WAIT)
    other.login(address(1), PASSWORD)
    assert other.append("INBOX", None, None, message("elsewhere"))[0] == "OK"
    other.logout()

    idler.send("DONE")
    _, seen = idler.until(rb"i1 OK")
    assert not any(re.match(rb"\* \d+ EXISTS", line) for line in seen), seen
    untagged, done = idler.command("NOOP")
    assert done.split()[1] == b"OK"
    assert not any(re.match(rb"\* \d+ EXISTS", line) for line in untagged), untagged

    _, done = idler.command("LOGOUT")
    assert done.split()[1] == b"OK"
    idler.close()
    writer.logout()
