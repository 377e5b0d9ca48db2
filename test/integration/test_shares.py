"""What several principals together may hold of the running mirvakd: one
tenant's accounts take at most its share of each protocol's cap, one client
address at most its cap of logged-in IMAP sessions and a small share of
connections without credentials, which also live briefly; every refusal is
temporary, says why, and is counted.

The caps are lowered through the environment so that each case needs a few
connections; each connection binds a loopback source address of its own where
the address matters."""

import base64
import http.client
import json
import socket
import threading
import time

import pytest

from conftest import host_port, run_seed
from test_principal_limits import Line, imap_login, metric, pop3_login, sieve_login, PASSWORD

TENANTS = ("alpha.example", "beta.example")


def user(tenant, i):
    return f"user{i}@{TENANTS[tenant]}"


def start(mirvakd, extra):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    for name, domain in zip(("Alpha", "Beta"), TENANTS):
        run_seed(env, "--tenant", name, "--domain", domain, "--mailboxes", "3", "--msgs-per-mailbox", "0",
                 "--bytes-per-mailbox", "0", "--concurrency", "2")
    return mirvakd.start({"MIRVAK_MAILAUTH": "off", **extra})


def sources(prefix):
    return (f"{prefix}.{n}" for n in range(1, 250))


TENANT_CASES = [
    # (protocol, listener, login, a login that passed, the answer past the tenant's share)
    ("imap", "imap_addr", imap_login, b"a OK", b"a NO [LIMIT] too many sessions for your organization, try later"),
    ("pop3", "pop3_addr", pop3_login, b"+OK", b"-ERR [SYS/TEMP] too many sessions for your organization, try later"),
    ("managesieve", "managesieve_addr", sieve_login, b"OK",
     b'NO (TRYLATER) "too many sessions for your organization, try later"'),
]


@pytest.mark.parametrize("protocol,field,login,passed,refusal", TENANT_CASES, ids=[c[0] for c in TENANT_CASES])
def test_one_tenants_accounts_hold_at_most_its_share_of_a_cap(mirvakd, protocol, field, login, passed, refusal):
    # A cap of 8 and a share of half: 4 sessions for each tenant, 2 for each account.
    p = protocol.upper()
    d = start(mirvakd, {f"MIRVAK_{p}_MAX_CONNECTIONS": "8", f"MIRVAK_{p}_SESSIONS_PER_ACCOUNT": "2",
                        "MIRVAK_TENANT_SESSION_SHARE_PERCENT": "50"})
    source = sources("127.0.7")
    held = []
    for i in (0, 0, 1, 1):
        c = Line(d, field, next(source))
        assert login(c, user(0, i)).startswith(passed), i
        held.append(c)
    past = Line(d, field, next(source))
    assert login(past, user(0, 2)) == refusal  # an account with no session, of the same tenant
    other = Line(d, field, next(source))
    assert login(other, user(1, 0)).startswith(passed), "another tenant is not touched"
    assert metric(d, f"mirvak_sessions_refused_per_tenant_{protocol}_total") == 1
    # Once one of the tenant's sessions ends, its place is free again.
    held.pop().close()
    deadline = time.monotonic() + 10
    while True:
        c = Line(d, field, next(source))
        answer = login(c, user(0, 2))
        held.append(c)
        if answer.startswith(passed):
            break
        assert answer == refusal and time.monotonic() < deadline, answer
        time.sleep(0.1)
    assert len(d.lines_with("a tenant holds its share of the sessions")) == 1
    for c in held + [past, other]:
        c.close()
    assert d.stop() == 0


def test_one_address_holds_at_most_its_logged_in_imap_sessions(mirvakd):
    d = start(mirvakd, {"MIRVAK_IMAP_SESSIONS_PER_IP": "2"})
    held = []
    for tenant, i in ((0, 0), (1, 0)):  # accounts of either tenant count alike
        c = Line(d, "imap_addr", "127.0.8.1")
        assert imap_login(c, user(tenant, i)).startswith(b"a OK")
        held.append(c)
    c = Line(d, "imap_addr", "127.0.8.1")
    assert imap_login(c, user(0, 1)) == b"a NO [LIMIT] too many sessions from your address, try later"
    c.send(b"b NOOP")  # the connection stays, not logged in
    assert c.until(b"b ").startswith(b"b OK")
    held.append(c)
    c = Line(d, "imap_addr", "127.0.8.2")
    assert imap_login(c, user(0, 1)).startswith(b"a OK"), "another address is not touched"
    held.append(c)
    assert metric(d, "mirvak_sessions_refused_per_address_imap_total") == 1
    for c in held:
        c.close()
    assert d.stop() == 0


def basic(name):
    return "Basic " + base64.b64encode(f"{name}:{PASSWORD}".encode()).decode()


class Http:
    """A kept-alive HTTP connection from a source address of its own."""

    def __init__(self, d, source):
        host, port = host_port(d.addr("jmap_addr"))
        self.c = http.client.HTTPConnection(host, port, timeout=10, source_address=(source, 0))

    def get(self, path, name=None):
        self.c.request("GET", path, headers={"Authorization": basic(name)} if name else {})
        r = self.c.getresponse()
        r.read()
        return r.status

    def close(self):
        self.c.close()


def raw_refusal(d, field, source):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(host_port(d.addr(field)))
    got = b""
    try:
        while chunk := s.recv(4096):
            got += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    return got


def line_pending(d, field):
    def opened(source):
        c = Line(d, field, source)
        assert c.line()  # greeted
        return c
    return opened


def line_login(login, passed):
    def logged_in(c, name):
        assert login(c, name).startswith(passed)
    return logged_in


def http_pending(d, field):
    def opened(source):
        c = Http(d, source)
        assert c.get("/") == 404  # a request without credentials
        return c
    return opened


def http_login(c, name):
    assert c.get("/jmap/session", name) == 200


def pop3_greeted_login(c, name):
    c.send(f"USER {name}".encode())
    c.line()
    c.send(f"PASS {PASSWORD}".encode())
    return c.line()


PENDING_CASES = [
    # (protocol, listener, setting, the answer past the share, how one is opened, how one logs in)
    ("pop3", "pop3_addr", "MIRVAK_POP3_UNAUTH_CONNS_PER_IP",
     b"-ERR [SYS/TEMP] too many connections not logged in from your address, try later\r\n",
     line_pending, line_login(pop3_greeted_login, b"+OK")),
    ("managesieve", "managesieve_addr", "MIRVAK_MANAGESIEVE_UNAUTH_CONNS_PER_IP",
     b'BYE (TRYLATER) "too many connections not logged in from your address, try later"\r\n',
     line_pending, line_login(sieve_login, b"OK")),
    ("http", "jmap_addr", "MIRVAK_HTTP_UNAUTH_CONNS_PER_IP", b"HTTP/1.1 503 Service Unavailable\r\n",
     http_pending, http_login),
]


@pytest.mark.parametrize("protocol,field,setting,refusal,pending,log_in", [c[:6] for c in PENDING_CASES],
                         ids=[c[0] for c in PENDING_CASES])
def test_one_address_holds_a_small_share_of_connections_without_credentials(mirvakd, protocol, field, setting,
                                                                            refusal, pending, log_in):
    d = start(mirvakd, {setting: "2", "MIRVAK_HTTP_UNAUTH_IDLE_SECS": "60"})
    opened = pending(d, field)
    held = [opened("127.0.9.1") for _ in range(2)]
    assert raw_refusal(d, field, "127.0.9.1").startswith(refusal)
    # Another address is not touched; a connection that logs in leaves the share.
    held.append(opened("127.0.9.2"))
    log_in(held[0], user(0, 0))
    held.append(opened("127.0.9.1"))
    assert raw_refusal(d, field, "127.0.9.1").startswith(refusal)
    assert metric(d, f"mirvak_connections_refused_not_logged_in_{protocol}_total") == 2
    assert len(d.lines_with("its share of connections")) == 1
    for c in held:
        c.close()
    assert d.stop() == 0


def closed_within(sock, seconds):
    """The seconds until the server closes `sock` (reading what it sends), or None."""
    began = time.monotonic()
    sock.settimeout(0.5)
    while time.monotonic() - began < seconds:
        try:
            if sock.recv(4096) == b"":
                return time.monotonic() - began
        except socket.timeout:
            continue
        except ConnectionResetError:
            return time.monotonic() - began
    return None


def test_an_http_connection_without_credentials_is_kept_alive_briefly(mirvakd):
    d = start(mirvakd, {"MIRVAK_HTTP_UNAUTH_IDLE_SECS": "1"})
    anonymous = Http(d, "127.0.10.1")
    assert anonymous.get("/") == 404
    signed_in = Http(d, "127.0.10.2")
    assert signed_in.get("/jmap/session", user(0, 0)) == 200
    assert signed_in.get("/") == 404  # once authenticated, any later request keeps it
    took = closed_within(anonymous.c.sock, 15)
    assert took is not None and took < 10, took
    # Counted as the server ends the connection, which the client may see first.
    deadline = time.monotonic() + 10
    while metric(d, "mirvak_http_unauth_idle_closed_total") != 1:
        assert time.monotonic() < deadline, "the idle close was not counted"
        time.sleep(0.05)
    time.sleep(2)
    assert metric(d, "mirvak_http_unauth_idle_closed_total") == 1
    assert signed_in.get("/jmap/session", user(0, 0)) == 200
    assert signed_in.c.sock is not None
    anonymous.close()
    signed_in.close()
    assert d.stop() == 0


RESERVE_CASES = [
    # (protocol, listener, login, a login that passed)
    ("imap", "imap_addr", imap_login, b"a OK"),
    ("pop3", "pop3_addr", pop3_login, b"+OK"),
    ("managesieve", "managesieve_addr", sieve_login, b"OK"),
]


@pytest.mark.parametrize("protocol,field,login,passed", RESERVE_CASES, ids=[c[0] for c in RESERVE_CASES])
def test_the_part_of_a_cap_kept_for_logins_gives_only_a_short_time_to_log_in(mirvakd, protocol, field, login,
                                                                            passed):
    # A cap of 4, half of it kept for logins: two connections without
    # credentials hold the rest.
    d = start(mirvakd, {f"MIRVAK_{protocol.upper()}_MAX_CONNECTIONS": "4", "MIRVAK_LOGIN_RESERVE_PERCENT": "50"})
    source = sources("127.0.11")
    idle = [Line(d, field, next(source)) for _ in range(2)]
    for c in idle:
        assert c.line()
    late = Line(d, field, next(source))  # in the kept part: closed unless it logs in soon
    assert late.line()
    began = time.monotonic()
    prompt = Line(d, field, next(source))
    assert login(prompt, user(0, 0)).startswith(passed)
    took = closed_within(late.s, 20)
    assert took is not None and time.monotonic() - began < 15, took
    deadline = time.monotonic() + 10
    while metric(d, f"mirvak_login_reserve_closed_{protocol}_total") != 1:  # counted once
        assert time.monotonic() < deadline, "the reserve's close was not counted"
        time.sleep(0.1)
    # The connections that took the rest keep their usual time, and the one
    # that logged in its session.
    assert closed_within(idle[0].s, 1) is None
    assert closed_within(prompt.s, 1) is None
    for c in idle + [late, prompt]:
        c.close()
    assert d.stop() == 0


def http_connections_fall_to(d, n, within=10):
    """Waits until the HTTP listener holds `n` connections open."""
    deadline = time.monotonic() + within
    while metric(d, "mirvak_connections_http") > n:
        assert time.monotonic() < deadline, "connections not closed"
        time.sleep(0.1)


PROPFIND = b'<?xml version="1.0"?><propfind xmlns="DAV:"><prop><current-user-principal/></prop></propfind>'

HTTP_TENANT_CASES = [
    # (surface, method, path, body, headers, the answer of a request served)
    ("dav", "PROPFIND", "/dav/", PROPFIND, {"Depth": "0", "Content-Type": "application/xml"}, 207),
    ("jmap", "GET", "/jmap/session", None, {}, 200),
    ("self-service", "GET", "/account/settings", None, {}, 200),
]


@pytest.mark.parametrize("method,path,body,headers,served", [c[1:] for c in HTTP_TENANT_CASES],
                         ids=[c[0] for c in HTTP_TENANT_CASES])
def test_one_tenants_authenticated_http_connections_hold_at_most_its_share(mirvakd, method, path, body, headers,
                                                                           served):
    # An HTTP cap of 8 and a share of half: 4 kept-alive connections for each tenant.
    d = start(mirvakd, {"MIRVAK_DAV": "on", "MIRVAK_HTTP_MAX_CONNECTIONS": "8",
                        "MIRVAK_TENANT_SESSION_SHARE_PERCENT": "50"})
    host, port = host_port(d.addr("jmap_addr"))
    source = sources("127.0.15")

    def request(name):
        c = http.client.HTTPConnection(host, port, timeout=10, source_address=(next(source), 0))
        c.request(method, path, body=body, headers={"Authorization": basic(name), **headers})
        r = c.getresponse()
        return c, r, r.read()

    held = []
    for i in (0, 0, 1, 1):  # two accounts of one tenant, two connections each
        c, r, _ = request(user(0, i))
        assert r.status == served, (i, r.status)
        held.append(c)
    c, r, text = request(user(0, 2))  # an account with no connection, of the same tenant
    assert (r.status, r.getheader("Retry-After"), text) == \
        (503, "5", b"too many connections for your organization, try later"), (r.status, text)
    assert r.getheader("Connection") == "close" and c.sock is None  # and the connection closed
    c.close()
    c, r, _ = request(user(1, 0))
    assert r.status == served, "another tenant is served"
    held.append(c)
    assert metric(d, "mirvak_sessions_refused_per_tenant_http_total") == 1
    assert len(d.lines_with("a tenant holds its share of the connections")) == 1
    # The connections held stay theirs for later requests.
    held[0].request(method, path, body=body, headers={"Authorization": basic(user(0, 0)), **headers})
    r = held[0].getresponse()
    r.read()
    assert r.status == served
    # Once one of the tenant's connections closes, its place is free again.
    held.pop(0).close()
    http_connections_fall_to(d, len(held))
    c, r, _ = request(user(0, 2))
    assert r.status == served
    held.append(c)
    for c in held:
        c.close()
    assert d.stop() == 0


def test_admin_api_connections_of_an_accounts_token_hold_its_tenants_share(mirvakd):
    # The same cap and share: an account's admin token counts for its tenant,
    # whatever the route answers; the platform's client token for no tenant.
    from test_admin_api import CLIENT_ID, SECRET, client_token, token_request
    d = start(mirvakd, {"MIRVAK_HTTP_MAX_CONNECTIONS": "8", "MIRVAK_TENANT_SESSION_SHARE_PERCENT": "50",
                        "MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET})
    host, port = host_port(d.addr("jmap_addr"))
    base = f"http://{host}:{port}"
    source = sources("127.0.16")

    def token(name):
        r = token_request(base, grant_type="password", username=name, password=PASSWORD)
        assert r.status_code == 200, r.text
        return r.json()["access_token"]

    def request(auth, path="/admin/api/tenants"):
        c = http.client.HTTPConnection(host, port, timeout=10, source_address=(next(source), 0))
        c.request("GET", path, headers={"Authorization": auth})
        r = c.getresponse()
        return c, r, r.read()

    alpha = [f"Bearer {token(user(0, i))}" for i in (0, 1)]
    held = []
    for auth in (alpha[0], alpha[0], alpha[1], alpha[1]):
        c, r, _ = request(auth)
        assert r.status == 403, r.status  # no grants: refused, but authenticated
        held.append(c)
    refused = "too many connections for your organization, try later"
    c, r, text = request(alpha[0])  # the admin API answers with a problem document
    assert (r.status, r.getheader("Retry-After"), json.loads(text)["detail"]) == (503, "5", refused), text
    assert c.sock is None  # and closes the connection
    c, r, text = request(basic(user(0, 2)), "/jmap/session")
    assert (r.status, text) == (503, refused.encode()), text
    c.close()
    c, r, _ = request(f"Bearer {token(user(1, 0))}")
    assert r.status == 403, "another tenant's token is served"
    held.append(c)
    c, r, _ = request(f"Bearer {client_token(base)}")
    assert r.status == 200, "the platform's token is under no tenant"
    held.append(c)
    assert metric(d, "mirvak_sessions_refused_per_tenant_http_total") == 2
    for c in held:
        c.close()
    assert d.stop() == 0


def garbage_basic(_name):
    return "Basic bm90LWEtdXNlcjpub3QtYS1wYXNzd29yZA=="  # not-a-user:not-a-password


def valid_basic(name):
    return basic(name)


@pytest.mark.parametrize("credentials", [garbage_basic, valid_basic], ids=["garbage", "valid"])
def test_credentials_sent_to_a_public_page_do_not_authenticate_the_connection(mirvakd, credentials):
    # OPTIONS on the DAV root is answered 200 without a look at the
    # credentials: the connection stays among those without credentials.
    d = start(mirvakd, {"MIRVAK_DAV": "on", "MIRVAK_HTTP_UNAUTH_CONNS_PER_IP": "2",
                        "MIRVAK_HTTP_UNAUTH_IDLE_SECS": "5"})
    host, port = host_port(d.addr("jmap_addr"))
    held = []
    for _ in range(2):
        c = http.client.HTTPConnection(host, port, timeout=10, source_address=("127.0.16.1", 0))
        c.request("OPTIONS", "/dav/", headers={"Authorization": credentials(user(0, 0))})
        r = c.getresponse()
        r.read()
        assert r.status == 200
        held.append(c)
    began = time.monotonic()
    # They count against the address's share of connections without credentials ...
    assert raw_refusal(d, "jmap_addr", "127.0.16.1").startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
    assert metric(d, "mirvak_connections_refused_not_logged_in_http_total") == 1
    # ... and are closed after MIRVAK_HTTP_UNAUTH_IDLE_SECS, not the usual 60 s.
    took = closed_within(held[0].sock, 40)
    assert took is not None and time.monotonic() - began < 40, took
    for c in held:
        c.close()
    assert d.stop() == 0


def test_push_streams_are_counted_and_take_their_tenants_share(mirvakd):
    # An HTTP cap of 8 and a share of a quarter: two streams for each tenant.
    d = start(mirvakd, {"MIRVAK_HTTP_MAX_CONNECTIONS": "8", "MIRVAK_TENANT_SESSION_SHARE_PERCENT": "25",
                        "MIRVAK_JMAP_EVENTSOURCE_MAX_PER_ACCOUNT": "1"})
    host, port = host_port(d.addr("jmap_addr"))
    streams = []

    def stream(name):
        c = http.client.HTTPConnection(host, port, timeout=10)
        c.request("GET", "/jmap/eventsource", headers={"Authorization": basic(name)})
        r = c.getresponse()
        if r.status == 200:
            streams.append(c)
        else:
            # A refused stream's connection, authenticated, holds its
            # tenant's place until it closes.
            c.close()
            http_connections_fall_to(d, len(streams))
        return r.status

    assert stream(user(0, 0)) == 200
    assert stream(user(0, 0)) == 503  # the account's cap
    assert stream(user(0, 1)) == 200
    assert stream(user(0, 2)) == 503  # the tenant's share (of the connections its streams hold)
    assert stream(user(1, 0)) == 200  # another tenant
    assert metric(d, "mirvak_jmap_eventsource_refused_total") == 1
    assert metric(d, "mirvak_sessions_refused_per_tenant_http_total") == 1
    for c in streams:
        c.close()
    assert d.stop() == 0


def test_a_burst_of_first_logins_from_a_few_networks_waits_rather_than_being_refused(mirvakd):
    # One hashing thread: twenty first logins at once from four networks
    # (a client pool starting beside others) outrun it by far.
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Alpha", "--domain", TENANTS[0], "--mailboxes", "20", "--msgs-per-mailbox", "0",
             "--bytes-per-mailbox", "0", "--concurrency", "2")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_ARGON2_THREADS": "1"})
    answers = [None] * 20
    gate = threading.Barrier(20)

    def one(i):
        c = Line(d, "imap_addr", f"127.0.12.{1 + i % 4}")
        gate.wait()
        answers[i] = imap_login(c, user(0, i))
        c.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(a and a.startswith(b"a OK") for a in answers), [a for a in answers if not a or not a.startswith(b"a OK")]
    assert metric(d, "mirvak_auth_hash_busy_total") == 0
    assert d.stop() == 0


def test_the_refusals_a_burst_left_unlogged_are_written_when_its_interval_ends(mirvakd):
    d = start(mirvakd, {"MIRVAK_POP3_CONNS_PER_IP": "1"})
    held = Line(d, "pop3_addr", "127.0.13.1")
    assert held.line().startswith(b"+OK")
    for _ in range(5):
        assert raw_refusal(d, "pop3_addr", "127.0.13.1").startswith(b"-ERR [SYS/TEMP]")
    assert len(d.lines_with("a client address is at its cap")) == 1  # the first, at once
    line = d.wait_for("refusals at a limit since its last line", timeout=30)  # the other four, after ten seconds
    assert "mirvak_connections_refused_per_address_pop3_total" in line and "refused=4" in line, line
    held.close()
    assert d.stop() == 0


def test_an_imap_answer_read_slowly_goes_on_past_the_send_timeout(mirvakd):
    # A 2 MB message read at some 16 KB/s through a small receive buffer
    # takes far longer than the send timeout of 2 s: what the reader takes
    # keeps the answer going.
    d = start(mirvakd, {"MIRVAK_IMAP_SEND_TIMEOUT_SECS": "2"})
    body = b"Subject: large\r\n\r\n" + (b"y" * 998 + b"\r\n") * 2000
    c = Line(d, "imap_addr", "127.0.14.1")
    assert imap_login(c, user(0, 0)).startswith(b"a OK")
    c.send(b"b APPEND INBOX {%d}" % len(body))
    assert c.line().startswith(b"+")
    c.s.sendall(body + b"\r\n")
    assert c.until(b"b ").startswith(b"b OK")
    c.close()
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind(("127.0.14.2", 0))
    s.connect(host_port(d.addr("imap_addr")))
    s.settimeout(10)
    s.sendall(f"a LOGIN {user(0, 0)} {PASSWORD}\r\nb SELECT INBOX\r\nc FETCH 1 BODY.PEEK[]\r\n".encode())
    got = b""
    began = time.monotonic()
    while time.monotonic() - began < 8:
        chunk = s.recv(2048)
        assert chunk, f"closed after {time.monotonic() - began:.1f} s and {len(got)} bytes"
        got += chunk
        time.sleep(0.5)
    assert b"* BYE" not in got
    s.close()
    assert metric(d, "mirvak_imap_send_stalled_total") == 0
    assert d.stop() == 0
