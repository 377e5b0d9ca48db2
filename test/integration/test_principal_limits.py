"""What one principal may hold of the running mirvakd: sessions of one account
(IMAP, POP3, ManageSieve), connections of one client address (POP3,
ManageSieve, HTTP), an SMTP session that begins no mail transaction, and
password checks while the hashing pool is busy. Every refusal is temporary,
names its cause, is counted, and each limit logs one line, not one a refusal.

The limits are lowered through the environment to keep each case small; each
connection binds a loopback source address of its own where the address
matters."""

import base64
import http.client
import socket
import threading
import time
import urllib.request

import pytest

from conftest import host_port, run_seed

PASSWORD = "principalpw4limits"
DOMAIN = "limits.example"


def address(i):
    return f"user{i}@{DOMAIN}"


def start(mirvakd, extra, accounts=3):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Limits", "--domain", DOMAIN, "--mailboxes", str(accounts), "--msgs-per-mailbox",
             "0", "--bytes-per-mailbox", "0", "--concurrency", "2")
    return mirvakd.start({"MIRVAK_MAILAUTH": "off", **extra})


def metric(d, name):
    body = urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read().decode()
    for line in body.splitlines():
        if line.startswith(name + " "):
            return int(line.split()[1])
    raise AssertionError(f"no {name} in the metrics")


def plain(user, password):
    return base64.b64encode(f"\0{user}\0{password}".encode()).decode()


class Line:
    """A line-protocol connection from a source address of its own."""

    def __init__(self, d, field, source):
        self.s = socket.socket()
        self.s.settimeout(10)
        self.s.bind((source, 0))
        self.s.connect(host_port(d.addr(field)))
        self.f = self.s.makefile("rb")

    def line(self):
        return self.f.readline().rstrip(b"\r\n")

    def until(self, *starts):
        while True:
            line = self.line()
            if not line or line.startswith(starts):
                return line

    def send(self, text):
        self.s.sendall(text + b"\r\n")

    def close(self):
        self.f.close()
        self.s.close()


def imap_login(c, user):
    c.until(b"* OK", b"* BYE")
    c.send(f"a LOGIN {user} {PASSWORD}".encode())
    return c.until(b"a ")


def pop3_login(c, user):
    c.line()
    c.send(f"USER {user}".encode())
    c.line()
    c.send(f"PASS {PASSWORD}".encode())
    return c.line()


def sieve_login(c, user):
    c.until(b"OK", b"NO", b"BYE")
    c.send(b'AUTHENTICATE "PLAIN" "' + plain(user, PASSWORD).encode() + b'"')
    return c.until(b"OK", b"NO", b"BYE")


SESSION_CASES = [
    # (protocol, listener, login, a login that passed, the answer past the limit)
    ("imap", "imap_addr", imap_login, b"a OK", b"a NO [LIMIT] too many sessions for this account, try later"),
    ("pop3", "pop3_addr", pop3_login, b"+OK", b"-ERR [SYS/TEMP] too many sessions for this account, try later"),
    ("managesieve", "managesieve_addr", sieve_login, b"OK",
     b'NO (TRYLATER) "too many sessions for this account, try later"'),
]


@pytest.mark.parametrize("protocol,field,login,passed,refusal", SESSION_CASES, ids=[c[0] for c in SESSION_CASES])
def test_one_account_holds_at_most_its_sessions(mirvakd, protocol, field, login, passed, refusal):
    d = start(mirvakd, {f"MIRVAK_{protocol.upper()}_SESSIONS_PER_ACCOUNT": "2"})
    sources = (f"127.0.3.{n}" for n in range(1, 200))
    held = []
    for _ in range(2):  # from two addresses: the limit is the account's
        c = Line(d, field, next(sources))
        assert login(c, address(0)).startswith(passed)
        held.append(c)
    past = Line(d, field, next(sources))
    assert login(past, address(0)) == refusal
    other = Line(d, field, next(sources))
    assert login(other, address(1)).startswith(passed), "another account is not touched"
    refused = 1
    held[0].close()
    # Once a session of the account ends, a login takes its place (the end
    # reaches the server a moment after the close).
    deadline = time.monotonic() + 10
    while True:
        c = Line(d, field, next(sources))
        answer = login(c, address(0))
        c.close()
        if answer.startswith(passed):
            break
        assert answer == refusal
        refused += 1
        assert time.monotonic() < deadline, "the closed session kept its place"
        time.sleep(0.1)
    assert metric(d, f"mirvak_sessions_refused_per_account_{protocol}_total") == refused
    assert len(d.lines_with("an account is at its session limit")) == 1  # one line, not one a refusal
    for c in held[1:] + [past, other]:
        c.close()
    assert d.stop() == 0


def http_get_session(d, source, user=None, timeout=10):
    host, port = host_port(d.addr("jmap_addr"))
    c = http.client.HTTPConnection(host, port, timeout=timeout, source_address=(source, 0))
    headers = {}
    if user:
        headers["Authorization"] = "Basic " + base64.b64encode(f"{user}:{PASSWORD}".encode()).decode()
    c.request("GET", "/jmap/session", headers=headers)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, r.getheader("retry-after"), body


ADDRESS_CASES = [
    # (setting, listener, metric's protocol, the answer past the cap)
    ("MIRVAK_POP3_CONNS_PER_IP", "pop3_addr", "pop3",
     b"-ERR [SYS/TEMP] too many connections from your address, try later\r\n"),
    ("MIRVAK_MANAGESIEVE_CONNS_PER_IP", "managesieve_addr", "managesieve",
     b'BYE (TRYLATER) "too many connections from your address, try later"\r\n'),
    ("MIRVAK_HTTP_CONNS_PER_IP", "jmap_addr", "http", b"HTTP/1.1 503 Service Unavailable\r\n"),
]


def read_all(s):
    s.settimeout(10)
    got = b""
    try:
        while chunk := s.recv(4096):
            got += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return got


@pytest.mark.parametrize("setting,field,protocol,refusal", ADDRESS_CASES, ids=[c[2] for c in ADDRESS_CASES])
def test_one_address_holds_at_most_its_share_of_a_listener(mirvakd, setting, field, protocol, refusal):
    d = start(mirvakd, {setting: "2"})
    held = []
    for _ in range(2):
        s = socket.socket()
        s.bind(("127.0.4.1", 0))
        s.connect(host_port(d.addr(field)))
        if field != "jmap_addr":
            s.settimeout(10)
            assert s.recv(200)  # greeted
        held.append(s)
    for _ in range(5):
        s = socket.socket()
        s.bind(("127.0.4.1", 0))
        s.connect(host_port(d.addr(field)))
        got = read_all(s)
        s.close()
        assert got.startswith(refusal), got
        if field == "jmap_addr":
            assert b"\r\nretry-after: 5\r\n" in got.lower() and got.endswith(b"too many connections, try later")
    # Another address is served all the while.
    if field == "jmap_addr":
        assert http_get_session(d, "127.0.4.2")[0] == 401
    else:
        c = Line(d, field, "127.0.4.2")
        assert c.line().startswith((b"+OK", b'"IMPLEMENTATION"'))
        c.close()
    assert metric(d, f"mirvak_connections_refused_per_address_{protocol}_total") == 5
    assert len(d.lines_with("a client address is at its cap")) == 1
    for s in held:
        s.close()
    assert d.stop() == 0


def test_server_wide_cap_refusals_are_counted_and_logged_once(mirvakd):
    d = start(mirvakd, {"MIRVAK_SMTP_MAX_CONNECTIONS": "1", "MIRVAK_IMAP_MAX_CONNECTIONS": "1"})
    cases = [
        ("smtp_addr", "smtp", b"421 4.3.2 too many connections, try later\r\n"),
        ("imap_addr", "imap", b"* BYE too many connections, try later\r\n"),
    ]
    held = []
    for field, protocol, refusal in cases:
        s = socket.create_connection(host_port(d.addr(field)), timeout=10)
        assert s.recv(200)
        held.append(s)
        for _ in range(4):
            one_more = socket.create_connection(host_port(d.addr(field)), timeout=10)
            assert read_all(one_more).startswith(refusal)
            one_more.close()
        assert metric(d, f"mirvak_connections_refused_{protocol}_total") == 4
    assert len(d.lines_with("the server-wide connection cap is reached")) == 2  # one a protocol
    for s in held:
        s.close()
    assert d.stop() == 0


def smtp_reply(c):
    while True:
        line = c.line()
        if not line or line[3:4] != b"-":
            return line


def test_an_smtp_session_that_begins_no_mail_transaction_is_closed_in_time(mirvakd):
    d = start(mirvakd, {"MIRVAK_SMTP_MAIL_DEADLINE_SECS": "2"})
    deadline_answer = b"421 4.4.2 no mail transaction begun in time, closing"

    def noop_until_closed(c):
        """NOOPs every 0.3 s; the seconds until the server closes, and its last line."""
        began = time.monotonic()
        while time.monotonic() - began < 15:
            c.send(b"NOOP")
            line = smtp_reply(c)
            if not line.startswith(b"250"):
                return time.monotonic() - began, line
            time.sleep(0.3)
        return None, b""

    # NOOPs alone do not keep a session open.
    c = Line(d, "smtp_addr", "127.0.6.1")
    smtp_reply(c)
    took, last = noop_until_closed(c)
    assert last == deadline_answer and took < 10, (took, last)
    assert c.line() == b""  # closed
    c.close()

    # A transaction that moves on within the deadline (its recipient, then
    # its message) completes; after it, the deadline starts again.
    c = Line(d, "smtp_addr", "127.0.6.2")
    smtp_reply(c)
    for command in (b"EHLO client.test", b"MAIL FROM:<a@remote.test>", b"RCPT TO:<" + address(0).encode() + b">"):
        c.send(command)
        assert smtp_reply(c).startswith(b"250"), command
        time.sleep(0.8)  # together past the deadline: the recipient moved it on
    c.send(b"DATA")
    assert smtp_reply(c).startswith(b"354")
    c.s.sendall(b"Subject: in time\r\n\r\nbody\r\n.\r\n")
    assert smtp_reply(c).startswith(b"250")
    took, last = noop_until_closed(c)
    assert last == deadline_answer, last
    c.close()
    assert metric(d, "mirvak_smtp_mail_deadline_closed_total") == 2
    assert d.stop() == 0


RCPT = b"RCPT TO:<" + address(0).encode() + b">"

HOLDING_CASES = [
    # (what the client repeats once a MAIL has been given, the answer at the close)
    ("noop", [b"NOOP"], b"421 4.4.2 mail transaction not completed in time, closing"),
    ("rset-mail", [b"RSET", b"MAIL FROM:<a@remote.test>"], b"421 4.4.2 mail transaction not completed in time, closing"),
    ("rcpt-rset-mail", [RCPT, b"RSET", b"MAIL FROM:<a@remote.test>"],
     b"421 4.7.0 too many commands without mail, closing"),
]


@pytest.mark.parametrize("repeated,closing", [c[1:] for c in HOLDING_CASES], ids=[c[0] for c in HOLDING_CASES])
def test_a_transaction_that_moves_no_mail_on_does_not_hold_its_session(mirvakd, repeated, closing):
    d = start(mirvakd, {"MIRVAK_SMTP_MAIL_DEADLINE_SECS": "2", "MIRVAK_SMTP_JUNK_COMMAND_LIMIT": "20"})
    c = Line(d, "smtp_addr", "127.0.6.3")
    smtp_reply(c)
    for command in (b"EHLO client.test", b"MAIL FROM:<a@remote.test>"):
        c.send(command)
        assert smtp_reply(c).startswith(b"250")
    began = time.monotonic()
    last = b""
    while time.monotonic() - began < 30 and not last.startswith(b"421"):
        for command in repeated:
            c.send(command)
            last = smtp_reply(c)
            if not last.startswith(b"250"):
                break
        time.sleep(0.3)
    assert last == closing, last
    assert c.line() == b""  # closed
    c.close()
    counter = "mirvak_smtp_junk_closed_total" if b"4.7.0" in closing else "mirvak_smtp_mail_deadline_closed_total"
    assert metric(d, counter) == 1
    # Messages with an RSET between each are no junk: the limit counts
    # from the last message.
    c = Line(d, "smtp_addr", "127.0.6.4")
    smtp_reply(c)
    c.send(b"EHLO client.test")
    smtp_reply(c)
    for n in range(6):
        for command in (b"RSET", b"NOOP", b"MAIL FROM:<a@remote.test>", RCPT, b"DATA"):
            c.send(command)
            assert smtp_reply(c)[:1] in (b"2", b"3"), (n, command)
        c.s.sendall(b"Subject: message %d\r\n\r\nbody\r\n.\r\n" % n)
        assert smtp_reply(c).startswith(b"250")
    c.send(b"QUIT")
    assert smtp_reply(c).startswith(b"221")
    c.close()
    assert d.stop() == 0


def jmap_login(d, source, user):
    status, retry_after, body = http_get_session(d, source, user, timeout=30)
    if status == 200:
        return "ok"
    return (status, retry_after, body)


def imap_busy_login(d, source, user):
    c = Line(d, "imap_addr", source)
    answer = imap_login(c, user)
    c.close()
    return "ok" if answer.startswith(b"a OK") else answer


def submission_login(d, source, user):
    c = Line(d, "submission_addr", source)
    smtp_reply(c)
    c.send(b"EHLO client.test")
    smtp_reply(c)
    c.send(b"AUTH PLAIN " + plain(user, PASSWORD).encode())
    answer = smtp_reply(c)
    c.close()
    return "ok" if answer.startswith(b"235") else answer


def pop3_busy_login(d, source, user):
    c = Line(d, "pop3_addr", source)
    answer = pop3_login(c, user)
    c.close()
    return "ok" if answer.startswith(b"+OK") else answer


def sieve_busy_login(d, source, user):
    c = Line(d, "managesieve_addr", source)
    answer = sieve_login(c, user)
    c.close()
    return "ok" if answer.startswith(b"OK") else answer


BUSY_CASES = [
    # (protocol, a login, the answer while the pool is busy)
    ("jmap", jmap_login, (503, "5", b"server busy, try later")),  # GET /jmap/session: never a 401
    ("imap", imap_busy_login, b"a NO [UNAVAILABLE] server busy, try later"),
    ("smtp", submission_login, b"451 4.3.0 server busy, try later"),
    ("pop3", pop3_busy_login, b"-ERR [SYS/TEMP] server busy, try later"),
    ("managesieve", sieve_busy_login, b'NO (TRYLATER) "server busy, try later"'),
]


@pytest.mark.parametrize("protocol,login,busy_answer", BUSY_CASES, ids=[c[0] for c in BUSY_CASES])
def test_right_passwords_the_busy_pool_cannot_check_are_answered_try_later(mirvakd, protocol, login, busy_answer):
    # One hashing thread, and a wait of 1 ms: checks that come together find
    # the pool busy.
    accounts = 30
    d = start(mirvakd, {"MIRVAK_ARGON2_THREADS": "1", "MIRVAK_AUTH_HASH_WAIT_MS": "1"}, accounts=accounts)
    assert login(d, "127.0.5.250", address(0)) == "ok"  # the pool learns a hash's cost
    answers = [None] * accounts
    gate = threading.Barrier(accounts - 1)

    def one(i):
        gate.wait()
        answers[i] = login(d, f"127.0.5.{i}", address(i))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(1, accounts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    got = answers[1:]
    assert all(a in ("ok", busy_answer) for a in got), [a for a in got if a != "ok"][:3]
    busy = got.count(busy_answer)
    assert busy, "no check found the pool busy"
    assert metric(d, f"mirvak_auth_hash_busy_{protocol}_total") == busy
    # One line for all of them, and none that blames the directory.
    assert len(d.lines_with("the hashing pool is busy")) == 1
    assert not d.lines_with("auth backend unavailable")
    # The same accounts log in once the pool is free.
    for i in range(1, 4):
        assert login(d, f"127.0.5.{100 + i}", address(i)) == "ok"
    assert d.stop() == 0
