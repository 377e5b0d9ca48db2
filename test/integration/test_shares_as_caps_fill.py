"""Shares of the running mirvakd judged with every principal at its share at
once: tenants that take all they can of a cap (and connections without
credentials beside them) still leave room for another tenant's first login,
and for its APPEND under the body budget; one account's HTTP connections stop
before its tenant's share; SMTP transactions begun again and again without a
message end; the closes at the login deadlines are counted.

The caps are lowered through the environment so that each case needs a few
connections; each connection binds a loopback source address of its own."""

import http.client
import select
import socket
import time

import pytest

from conftest import host_port, run_seed
from test_principal_limits import Line, PASSWORD, imap_login, metric, pop3_login, sieve_login
from test_shares import basic, closed_within, sources

TENANTS = ("first.example", "second.example", "third.example")


def user(tenant, i):
    return f"user{i}@{TENANTS[tenant]}"


def start(mirvakd, extra, mailboxes=6):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    for name, domain in zip(("First", "Second", "Third"), TENANTS):
        run_seed(env, "--tenant", name, "--domain", domain, "--mailboxes", str(mailboxes), "--msgs-per-mailbox",
                 "0", "--bytes-per-mailbox", "0", "--concurrency", "2")
    return mirvakd.start({"MIRVAK_MAILAUTH": "off", **extra})


def wait_until(what, check, within=10):
    deadline = time.monotonic() + within
    while not check():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


class LineClient:
    """A session of a line protocol: opened, logged in, closed."""

    def __init__(self, field, login, passed):
        self.field, self.login, self.passed = field, login, passed

    def open(self, d, source, name):
        c = Line(d, self.field, source)
        answer = self.login(c, name)
        return c, answer.startswith(self.passed), answer

    def ended_by_server(self, c):
        return closed_within(c.s, 5) is not None


class HttpClient:
    """A kept-alive HTTP connection whose request authenticates."""

    def open(self, d, source, name):
        host, port = host_port(d.addr("jmap_addr"))
        c = http.client.HTTPConnection(host, port, timeout=10, source_address=(source, 0))
        c.request("GET", "/jmap/session", headers={"Authorization": basic(name)})
        r = c.getresponse()
        body = r.read()
        return c, r.status == 200, body

    def ended_by_server(self, c):
        return c.sock is None  # "connection: close" was answered

    @staticmethod
    def close(c):
        c.close()


FILL_CASES = [
    # (protocol, client, the answer past a tenant's share)
    ("imap", LineClient("imap_addr", imap_login, b"a OK"),
     b"a NO [LIMIT] too many sessions for your organization, try later"),
    ("pop3", LineClient("pop3_addr", pop3_login, b"+OK"),
     b"-ERR [SYS/TEMP] too many sessions for your organization, try later"),
    ("managesieve", LineClient("managesieve_addr", sieve_login, b"OK"),
     b'NO (TRYLATER) "too many sessions for your organization, try later"'),
    ("http", HttpClient(), b"too many connections for your organization, try later"),
]


def take_all(d, protocol, client, tenant, source, refusal, already=0):
    """Logs in sessions of `tenant` until one is refused, beside `already`
    connections open; gives those held."""
    held = []
    for i in range(20):
        c, passed, answer = client.open(d, next(source), user(tenant, i % 6))
        if not passed:
            assert answer == refusal, answer
            # The refused connection ends at once, its place under the cap free.
            assert client.ended_by_server(c)
            c.close()
            wait_until("the refused connection kept its place",
                       lambda: metric(d, f"mirvak_connections_{protocol}") == already + len(held))
            return held
        held.append(c)
    raise AssertionError("no share was enforced")


@pytest.mark.parametrize("protocol,client,refusal", FILL_CASES, ids=[c[0] for c in FILL_CASES])
def test_two_tenants_taking_all_they_can_leave_room_for_a_third(mirvakd, protocol, client, refusal):
    # A cap of 8 and a share of half: the first tenant takes its 4, the
    # second half of what is then free, and the third still logs in.
    d = start(mirvakd, {f"MIRVAK_{protocol.upper()}_MAX_CONNECTIONS": "8",
                        "MIRVAK_TENANT_SESSION_SHARE_PERCENT": "50", "MIRVAK_HTTP_UNAUTH_IDLE_SECS": "60"})
    source = sources("127.0.20")
    first = take_all(d, protocol, client, 0, source, refusal)
    second = take_all(d, protocol, client, 1, source, refusal, len(first))
    assert (len(first), len(second)) == (4, 2)
    c, passed, answer = client.open(d, next(source), user(2, 0))
    assert passed, answer
    assert metric(d, f"mirvak_sessions_refused_per_tenant_{protocol}_total") == 2
    for x in first + second + [c]:
        x.close()
    assert d.stop() == 0


def test_connections_without_credentials_and_one_tenant_leave_room_for_another(mirvakd):
    # An HTTP cap of 8, a quarter kept for logins: six connections without
    # credentials hold all they may, one tenant takes what it can of the
    # rest, and another tenant's first request is still served.
    d = start(mirvakd, {"MIRVAK_HTTP_MAX_CONNECTIONS": "8", "MIRVAK_HTTP_UNAUTH_IDLE_SECS": "60"})
    host, port = host_port(d.addr("jmap_addr"))
    source = sources("127.0.21")
    anonymous = []
    for _ in range(6):
        c = http.client.HTTPConnection(host, port, timeout=10, source_address=(next(source), 0))
        c.request("GET", "/")
        c.getresponse().read()
        assert c.sock is not None
        anonymous.append(c)
    refusal = b"too many connections for your organization, try later"
    first = take_all(d, "http", HttpClient(), 0, source, refusal, len(anonymous))
    assert len(first) == 1  # no more than is still free of the cap
    c, passed, answer = HttpClient().open(d, next(source), user(1, 0))
    assert passed, answer
    for x in anonymous + first + [c]:
        x.close()
    assert d.stop() == 0


def literal_head(d, source, name, size):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(host_port(d.addr("imap_addr")))
    f = s.makefile("rb")
    f.readline()
    s.sendall(f"a LOGIN {name} {PASSWORD}\r\n".encode())
    assert f.readline().startswith(b"a OK")
    s.sendall(b"d APPEND INBOX {%d}\r\n" % size)
    return s, f, f.readline()


def test_two_tenants_holding_the_body_budget_leave_room_for_a_third(mirvakd):
    # 12 MB of bodies in memory, half of it for one tenant; each stalled
    # literal of 900,000 octets holds 2.7 MB.
    d = start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "12000000", "MIRVAK_MAX_MESSAGE_BYTES": "1000000",
                        "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES": "3000000", "MIRVAK_IMAP_LITERAL_DEADLINE_SECS": "60"})
    size, sent = 950_000, 900_000
    source = sources("127.0.22")
    held = []
    stalled = [0]

    def take_all_of(tenant):
        got = 0
        for i in range(6):
            s, f, ready = literal_head(d, next(source), user(tenant, i), size)
            held.append(s)
            if not ready.startswith(b"+"):
                assert ready == b"d NO [UNAVAILABLE] server busy, try later\r\n", ready
                return got
            s.sendall(b"x" * sent)
            got += 1
            stalled[0] += 1
            wait_until("the literal's octets were not taken",
                       lambda: metric(d, "mirvak_body_memory_bytes") == 3 * sent * stalled[0])
        raise AssertionError("no share was enforced")

    first = take_all_of(0)
    second = take_all_of(1)
    assert (first, second) == (2, 1)
    assert metric(d, "mirvak_body_memory_bytes") == 3 * sent * 3
    # The third tenant's APPEND is stored.
    s, f, ready = literal_head(d, next(source), user(2, 0), size)
    assert ready.startswith(b"+"), ready
    s.sendall(b"y" * size + b"\r\n")
    assert f.readline().startswith(b"d OK [APPENDUID")
    assert metric(d, "mirvak_body_memory_refused_total") == 2
    for x in held + [s]:
        x.close()
    wait_until("the room was not given back", lambda: metric(d, "mirvak_body_memory_bytes") == 0, within=20)
    assert d.stop() == 0


def test_one_accounts_http_connections_stop_before_its_tenants_share(mirvakd):
    # An HTTP cap of 16, a share of half (8), three connections an account.
    d = start(mirvakd, {"MIRVAK_HTTP_MAX_CONNECTIONS": "16", "MIRVAK_HTTP_CONNS_PER_ACCOUNT": "3"})
    source = sources("127.0.23")
    client = HttpClient()
    held = []
    for _ in range(3):
        c, passed, answer = client.open(d, next(source), user(0, 0))
        assert passed, answer
        held.append(c)
    c, passed, answer = client.open(d, next(source), user(0, 0))
    assert (passed, answer) == (False, b"too many connections for this account, try later")
    assert client.ended_by_server(c)
    c.close()
    # Another user of the tenant is served beside it, on JMAP and DAV alike.
    c, passed, answer = client.open(d, next(source), user(0, 1))
    assert passed, answer
    held.append(c)
    assert metric(d, "mirvak_sessions_refused_per_account_http_total") == 1
    lines = d.lines_with("an account holds its cap of connections")
    assert len(lines) == 1 and user(0, 0) in lines[0], lines
    # The tenant's share refused: its line names the account holding the most.
    for i in (2, 2, 2, 3):
        c, passed, answer = client.open(d, next(source), user(0, i))
        assert passed, (i, answer)
        held.append(c)
    c, passed, answer = client.open(d, next(source), user(0, 4))
    assert (passed, answer) == (False, b"too many connections for your organization, try later")
    c.close()
    lines = d.lines_with("a tenant holds its share of the connections")
    assert len(lines) == 1 and "account_holding_most=" in lines[0], lines
    assert user(0, 0) in lines[0] or user(0, 2) in lines[0], lines
    for x in held:
        x.close()
    assert d.stop() == 0


class Smtp:
    def __init__(self, d):
        self.s = socket.create_connection(host_port(d.addr("smtp_addr")), timeout=15)
        self.f = self.s.makefile("rb")
        assert self.reply().startswith(b"220")

    def reply(self):
        while True:
            line = self.f.readline()
            if not line or line[3:4] != b"-":
                return line.rstrip(b"\r\n")

    def command(self, text):
        self.s.sendall(text.encode() + b"\r\n")
        return self.reply()

    def close(self):
        self.f.close()
        self.s.close()


def rcpt_loop(c, _n):
    for command in ("RSET", "MAIL FROM:<a@sender.test>", f"RCPT TO:<{user(0, 0)}>"):
        got = c.command(command)
        if not got.startswith(b"250"):
            break
    return got


def rcpt_again(c, n):
    return c.command(f"RCPT TO:<{user(0, 1 + n % 5)}>")


TRANSACTION_CASES = [
    # (what the client repeats within the bound)
    ("rset-mail-rcpt", rcpt_loop),
    ("more-rcpts", rcpt_again),
]


@pytest.mark.parametrize("repeat", [c[1] for c in TRANSACTION_CASES], ids=[c[0] for c in TRANSACTION_CASES])
def test_smtp_transactions_without_a_message_end_at_the_bound(mirvakd, repeat):
    d = start(mirvakd, {"MIRVAK_SMTP_TRANSACTION_DEADLINE_SECS": "3"}, mailboxes=6)
    c = Smtp(d)
    assert c.command("EHLO client.test").startswith(b"250")
    assert c.command("MAIL FROM:<a@sender.test>").startswith(b"250")
    assert c.command(f"RCPT TO:<{user(0, 0)}>").startswith(b"250")
    began = time.monotonic()
    last = b""
    for n in range(40):
        # What the server says meanwhile (its closing line) is read first.
        if select.select([c.s], [], [], 0.5)[0]:
            last = c.reply()
            break
        last = repeat(c, n)
        if not last.startswith(b"250"):
            break
    took = time.monotonic() - began
    assert last == b"421 4.4.2 mail transaction not completed in time, closing", last
    assert 2 < took < 15, took
    assert metric(d, "mirvak_smtp_transaction_deadline_closed_total") == 1
    # A session that sends its message within the bound starts afresh.
    c.close()
    c = Smtp(d)
    assert c.command("EHLO client.test").startswith(b"250")
    for _ in range(2):
        assert c.command("MAIL FROM:<a@sender.test>").startswith(b"250")
        assert c.command(f"RCPT TO:<{user(0, 0)}>").startswith(b"250")
        assert c.command("DATA").startswith(b"354")
        assert c.command("Subject: in time\r\n\r\nbody\r\n.").startswith(b"250")
        time.sleep(2)
    assert c.command("NOOP").startswith(b"250")
    c.close()
    assert metric(d, "mirvak_smtp_transaction_deadline_closed_total") == 1
    assert d.stop() == 0


DEADLINE_CASES = [
    # (protocol, listener)
    ("imap", "imap_addr"),
    ("pop3", "pop3_addr"),
    ("managesieve", "managesieve_addr"),
]


@pytest.mark.parametrize("protocol,field", DEADLINE_CASES, ids=[c[0] for c in DEADLINE_CASES])
def test_closes_at_the_login_deadlines_are_counted(mirvakd, protocol, field):
    # A pre-login deadline of 2 s; a cap of 4, half kept for logins.
    d = start(mirvakd, {"MIRVAK_PRELOGIN_DEADLINE_SECS": "2", f"MIRVAK_{protocol.upper()}_MAX_CONNECTIONS": "4",
                        "MIRVAK_LOGIN_RESERVE_PERCENT": "50"})
    source = sources("127.0.24")
    late = [Line(d, field, next(source)) for _ in range(2)]
    for c in late:
        assert c.line()
    for c in late:
        assert closed_within(c.s, 15) is not None
    wait_until("the deadline's closes were not counted",
               lambda: metric(d, f"mirvak_prelogin_deadline_closed_{protocol}_total") == 2)
    assert metric(d, f"mirvak_login_reserve_closed_{protocol}_total") == 0
    lines = d.lines_with("not logged in within MIRVAK_PRELOGIN_DEADLINE_SECS")
    assert len(lines) == 1 and "closed=1" in lines[0], lines
    for c in late:
        c.close()
    assert d.stop() == 0


def test_http_closes_of_the_reserve_and_of_idle_connections_are_counted(mirvakd):
    # An HTTP cap of 4, half kept for logins; one second of keep-alive
    # without credentials.
    d = start(mirvakd, {"MIRVAK_HTTP_MAX_CONNECTIONS": "4", "MIRVAK_LOGIN_RESERVE_PERCENT": "50",
                        "MIRVAK_HTTP_UNAUTH_IDLE_SECS": "1"})
    host, port = host_port(d.addr("jmap_addr"))
    source = sources("127.0.25")
    opened = []
    for _ in range(3):
        c = http.client.HTTPConnection(host, port, timeout=10, source_address=(next(source), 0))
        c.request("GET", "/")
        r = c.getresponse()
        r.read()
        opened.append((c, r.getheader("Connection")))
    # The third was taken from the part kept for logins: closed after its answer.
    assert [h == "close" for _, h in opened] == [False, False, True], opened
    wait_until("the reserve's close was not counted", lambda: metric(d, "mirvak_login_reserve_closed_http_total") == 1)
    for c, _ in opened[:2]:
        assert closed_within(c.sock, 10) is not None
    wait_until("the idle closes were not counted", lambda: metric(d, "mirvak_http_unauth_idle_closed_total") == 2)
    assert d.lines_with("closed: idle without an authenticated request")
    assert d.lines_with("taken from the part of the cap kept for logins, they carried a request")
    for c, _ in opened:
        c.close()
    assert d.stop() == 0


def test_http_refusal_for_an_addresss_connections_without_credentials_says_so(mirvakd):
    d = start(mirvakd, {"MIRVAK_HTTP_UNAUTH_CONNS_PER_IP": "1", "MIRVAK_HTTP_UNAUTH_IDLE_SECS": "60"})
    host, port = host_port(d.addr("jmap_addr"))
    held = http.client.HTTPConnection(host, port, timeout=10, source_address=("127.0.26.1", 0))
    held.request("GET", "/")
    held.getresponse().read()
    s = socket.socket()
    s.settimeout(10)
    s.bind(("127.0.26.1", 0))
    s.connect((host, port))
    got = b""
    try:
        while chunk := s.recv(4096):
            got += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    assert got.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), got
    assert b"\r\nretry-after: 5\r\n" in got.lower()
    assert got.endswith(b"\r\n\r\ntoo many connections not logged in from your address, try later"), got
    held.close()
    assert d.stop() == 0
