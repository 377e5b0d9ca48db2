"""IMAP protocol details against the real mirvakd, driven by python3's imaplib
(and a line-level socket where the exact bytes matter): literals outside
APPEND (a LOGIN password, a non-ASCII SEARCH string), SEARCH on encoded
header words and on base64 bodies, flag names that must be atoms, NUL octets
of delivered mail, and the limits on connections that have not logged in.

One seeded mirvakd serves most tests; every test uses accounts of its own.
"""

import base64
import imaplib
import re
import smtplib
import socket
import time

import pytest

from conftest import Mirvakd, host_port, run_seed
from test_imap_seeded import Raw

DOMAIN = "proto.example"
# Characters a quoted string must escape, and braces, so that clients send
# it as a literal or escaped.
PASSWORD = 'pw "q" \\b {7} %*'
ACCOUNTS = 8
MESSAGES = 2
WAIT = 10


def seed(m, accounts=ACCOUNTS, messages=MESSAGES):
    m.data_dir.mkdir(parents=True, exist_ok=True)
    env = m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Proto", "--domain", DOMAIN, "--mailboxes", str(accounts), "--msgs-per-mailbox",
             str(messages), "--bytes-per-mailbox", str(messages * 2000), "--concurrency", "2")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    m = Mirvakd(tmp_path_factory.mktemp("proto"))
    seed(m)
    d = m.start()
    yield d
    assert d.stop() == 0
    m.cleanup()


def address(i):
    return f"user{i}@{DOMAIN}"


def imap_quote(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def login(d, i):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    c.login(address(i), PASSWORD)
    return c


def test_login_takes_literals(server):
    host, port = host_port(server.addr("imap_addr"))
    # imaplib sends the password as a synchronising literal when asked to.
    c = imaplib.IMAP4(host, port, timeout=WAIT)
    c.literal = PASSWORD.encode()
    typ, data = c._simple_command("LOGIN", address(0))
    assert typ == "OK", data
    c.state = "AUTH"
    assert c.select("INBOX")[0] == "OK"
    c.logout()

    # Both arguments as literals, each after its continuation request.
    r = Raw(host, port)
    r.send(f"l1 LOGIN {{{len(address(0))}}}")
    assert r.line().startswith(b"+ ")
    r.sock.sendall(address(0).encode() + f" {{{len(PASSWORD)}}}\r\n".encode())
    assert r.line().startswith(b"+ ")
    r.sock.sendall(PASSWORD.encode() + b"\r\n")
    assert r.line() == b"l1 OK logged in\r\n"
    r.close()

    # A wrong password in a literal is an ordinary refusal.
    r = Raw(host, port)
    r.send(f"l2 LOGIN {address(0)} {{3}}")
    assert r.line().startswith(b"+ ")
    r.sock.sendall(b"bad\r\n")
    assert r.line() == b"l2 NO bad credentials\r\n"
    # A literal larger than a command may be is refused before any octet
    # is asked for; the session goes on.
    r.send("l3 LOGIN someone {70000}")
    assert r.line() == b"l3 BAD [TOOBIG] the command is too long\r\n"
    _, done = r.command("NOOP")
    assert done.endswith(b" OK noop\r\n"), done
    r.close()


SUBJECT = "Grüße aus Köln"
BODY = "Schöne Grüße vom Rhein\r\n"


def encoded_message(subject):
    word = base64.b64encode(subject.encode()).decode()
    body = base64.b64encode(BODY.encode()).decode()
    return (f"From: a@{DOMAIN}\r\nTo: {address(1)}\r\nSubject: =?UTF-8?B?{word}?=\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            f"Content-Transfer-Encoding: base64\r\n\r\n{body}\r\n").encode()


def test_search_with_literals_finds_encoded_subjects_and_bodies(server):
    c = login(server, 1)
    assert c.append("INBOX", None, None, encoded_message(SUBJECT))[0] == "OK"
    typ, data = c.select("INBOX")
    assert typ == "OK"
    new = int(data[0])
    assert new == MESSAGES + 1

    # Non-ASCII search strings travel as literals (imaplib's way).
    for key, text in [("SUBJECT", "grüße"), ("SUBJECT", "KÖLN"), ("BODY", "schöne grüße"), ("TEXT", "rhein")]:
        c.literal = text.encode()
        typ, data = c.search("UTF-8", key)
        assert typ == "OK", (key, text, data)
        assert data == [str(new).encode()], (key, text, data)
    # The encoded forms are not what the reader sees.
    for key, text in [("SUBJECT", "=?UTF-8?B?"), ("BODY", "U2No")]:
        typ, data = c.search(None, key, f'"{text}"')
        assert typ == "OK" and data == [b""], (key, text, data)
    # UID SEARCH and a literal in the middle of a program.
    c.literal = "köln".encode()
    typ, data = c.uid("SEARCH", "CHARSET", "UTF-8", "NOT", "SEEN", "SUBJECT")
    assert typ == "OK" and len(data[0].split()) == 1, data
    c.logout()


def test_flag_names_must_be_atoms(server):
    owner = login(server, 2)
    assert owner._simple_command("CREATE", "Team")[0] == "OK"
    assert owner.append("Team", None, None, encoded_message("team note"))[0] == "OK"
    assert owner._simple_command("SETACL", "Team", address(3), "lrswi")[0] == "OK"

    writer = login(server, 3)
    shared = f'"Other Users/{address(2)}/Team"'
    assert writer.select(shared)[0] == "OK"
    injected = [
        "(evil) UID 999 BODY[] {4})",
        "(a{4})",
        '("x")',
        "(a%b)",
        "(a*)",
        "(\\Custom)",
        "(caf\u00e9)".encode(),
    ]
    for flags in injected:
        with pytest.raises(imaplib.IMAP4.error, match="invalid flag name"):
            writer.store("1", "+FLAGS", flags)
    with pytest.raises(imaplib.IMAP4.error, match="Recent"):
        writer.store("1", "+FLAGS", "(\\Recent)")
    # APPEND refuses them before asking for the message.
    for flags in ["(evil] x)", "(\\Recent)"]:
        with pytest.raises(imaplib.IMAP4.error):
            writer.append(shared, flags, None, encoded_message("never stored"))
    # Keywords and system flags in any case are fine.
    typ, data = writer.store("1", "+FLAGS", "($Label \\flagged)")
    assert typ == "OK", data
    assert writer.append(shared, "($Other \\seen)", None, encoded_message("second"))[0] == "OK"

    assert owner.select("Team")[0] == "OK"
    typ, data = owner.fetch("1:*", "(FLAGS)")
    assert typ == "OK"
    assert data == [b"1 (FLAGS ($Label \\Flagged))", b"2 (FLAGS ($Other \\Seen))"], data
    owner.logout()
    writer.logout()


def test_nul_octets_are_never_served_raw(server):
    to = address(4)
    body = b"before\x00after\r\nline two\x00\r\n"
    msg = (f"From: sender@remote.example\r\nTo: {to}\r\nSubject: nul inside\r\n"
           "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n").encode() + body
    with smtplib.SMTP(*host_port(server.addr("smtp_addr")), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        s.rcpt(to)
        code, reply = s.data(msg)
    assert code == 250, reply

    c = login(server, 4)
    deadline = time.monotonic() + WAIT
    while True:
        typ, data = c.select("INBOX", readonly=True)
        if int(data[0]) == MESSAGES + 1 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert int(data[0]) == MESSAGES + 1, data
    n = str(MESSAGES + 1)
    typ, data = c.fetch(n, "(RFC822.SIZE BODY.PEEK[] BODY.PEEK[TEXT] BODY.PEEK[1] BODY.PEEK[]<0.100000>)")
    assert typ == "OK", data
    size = int(re.search(rb"RFC822\.SIZE (\d+)", data[0][0]).group(1))
    literals = [part[1] for part in data if isinstance(part, tuple)]
    assert len(literals) == 4, data
    whole, text, part1, partial = literals
    for got in literals:
        assert b"\x00" not in got
    # The stored message keeps its bytes: each NUL shows as one 0x80, so
    # sizes and offsets are those of the stored message.
    assert len(whole) == size and partial == whole
    assert whole.endswith(body.replace(b"\x00", b"\x80")), whole
    assert text == body.replace(b"\x00", b"\x80") and part1 == text
    c.logout()


def prelogin_server(mirvakd, extra):
    seed(mirvakd, accounts=1, messages=1)
    d = mirvakd.start(extra)
    return d, host_port(d.addr("imap_addr"))


class Conn:
    """A new connection and its first line."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=WAIT)
        self.file = self.sock.makefile("rb")
        self.first = self.file.readline()

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def line(self):
        return self.file.readline()

    def close(self):
        self.file.close()
        self.sock.close()


READY = b"* OK Quorvel IMAP ready\r\n"
REFUSED = b"* BYE too many connections not logged in, try later\r\n"


def test_connections_not_logged_in_are_capped_and_timed_out(mirvakd):
    d, (host, port) = prelogin_server(mirvakd, {"MIRVAK_IMAP_PRELOGIN_CONNS_PER_IP": "3",
                                                "MIRVAK_IMAP_PRELOGIN_TIMEOUT_SECS": "2"})
    held = [Conn(host, port) for _ in range(3)]
    assert [c.first for c in held] == [READY] * 3
    c = Conn(host, port)
    assert c.first == REFUSED
    assert c.line() == b""
    c.close()

    # A login gives its place back at once: another connection is taken.
    held[0].send(f'l1 LOGIN {address(0)} "{imap_quote(PASSWORD)}"')
    assert held[0].line() == b"l1 OK logged in\r\n"
    extra = Conn(host, port)
    assert extra.first == READY
    c = Conn(host, port)
    assert c.first == REFUSED
    c.close()
    # The silent ones are closed after the pre-login time-out.
    for c in [held[1], held[2], extra]:
        assert c.line() == b"* BYE idle for too long\r\n"
        assert c.line() == b""
        c.close()

    logged = [imaplib.IMAP4(host, port, timeout=WAIT) for _ in range(3)]
    for c in logged:
        c.login(address(0), PASSWORD)
    # Logged-in sessions hold no pre-login place, and the short time-out
    # is not theirs.
    more = [Conn(host, port) for _ in range(3)]
    assert [c.first for c in more] == [READY] * 3
    for c in more:
        c.close()
    time.sleep(3)
    held[0].send("l2 NOOP")
    assert held[0].line() == b"l2 OK noop\r\n"
    held[0].close()
    for c in logged:
        assert c.noop()[0] == "OK"
        c.logout()
    assert d.stop() == 0


def test_connections_not_logged_in_have_a_default_cap(mirvakd):
    d, (host, port) = prelogin_server(mirvakd, {})
    conns = [Conn(host, port) for _ in range(110)]
    lines = [c.first for c in conns]
    assert lines.count(READY) == 100 and lines.count(REFUSED) == 10, lines
    for c in conns:
        c.close()
    assert d.stop() == 0


def test_a_date_year_past_any_calendar_is_no_sent_date(server):
    """A delivered message whose Date: year no day number can hold is stored and served; it has no
    sent date, so no SENT* search matches it (and nothing overflows working one out)."""
    to = address(5)
    msg = (f"From: sender@remote.example\r\nTo: {to}\r\nSubject: far future\r\n"
           "Date: 1 Jan 9000000000000000000\r\n\r\nbody\r\n")
    with smtplib.SMTP(*host_port(server.addr("smtp_addr")), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        s.rcpt(to)
        code, reply = s.data(msg)
    assert code == 250, reply
    c = login(server, 5)
    deadline = time.monotonic() + WAIT
    while True:
        typ, data = c.select("INBOX", readonly=True)
        if int(data[0]) == MESSAGES + 1 or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert int(data[0]) == MESSAGES + 1, data
    n = str(MESSAGES + 1).encode()
    for criteria in (("SENTBEFORE", "1-Jan-9999"), ("SENTSINCE", "1-Jan-1900"), ("SENTON", "1-Jan-2026")):
        typ, data = c.search(None, *criteria)
        assert typ == "OK" and n not in data[0].split(), (criteria, data)
    typ, data = c.fetch(n.decode(), "(ENVELOPE)")
    assert typ == "OK" and b'"1 Jan 9000000000000000000"' in data[0], data
    c.logout()
