"""The HTTP listener (JMAP, uploads, admin API, self-service) against clients
that are slow or send what it cannot trust, on the running mirvakd with raw
sockets and requests: the per-address connection cap the mail listeners
share, the deadline of a slow body, memory that stays flat across rounds of
slow clients, credentials checked before a body is asked for (and a refusal
sent without waiting for the body), and body framings refused as
malformed."""

import base64
import socket
import time

import pytest
import requests

from conftest import run_seed

DOMAIN = "listener.example"
PASSWORD = "httplistenerpw4tests"
ALICE = f"user0@{DOMAIN}"
AUTH = "Basic " + base64.b64encode(f"{ALICE}:{PASSWORD}".encode()).decode()
WRONG = "Basic " + base64.b64encode(f"{ALICE}:not-the-password".encode()).decode()
CLIENT_ID, SECRET = "listener-ops", "listener-admin-secret-4-tests"
KIB = 1024

# Requests whose body the server reads slowly: (what, request head). Each
# announces far more than it will ever send.
SLOW_HEADS = [
    ("token endpoint, no credentials",
     "POST /admin/api/oauth/token HTTP/1.1\r\nHost: x\r\n"
     "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1900000\r\n\r\n"),
    ("jmap api, with credentials",
     f"POST /jmap HTTP/1.1\r\nHost: x\r\nAuthorization: {AUTH}\r\n"
     "Content-Type: application/json\r\nContent-Length: 9000000\r\n\r\n"),
    ("upload, with credentials",
     f"POST /jmap/upload/{ALICE}/ HTTP/1.1\r\nHost: x\r\nAuthorization: {AUTH}\r\n"
     "Content-Type: application/octet-stream\r\nContent-Length: 70000000\r\n\r\n"),
]


def start(mirvakd, extra):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Listener", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    env = {"MIRVAK_MAILAUTH": "off", "MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET}
    env.update(extra)
    d = mirvakd.start(env)
    host, port = d.addr("jmap_addr").rsplit(":", 1)
    return d, (host, int(port))


def rss(d):
    with open(f"/proc/{d.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * KIB
    raise AssertionError("no VmRSS")


def connect(addr, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(addr)
    return s


def status_of(s):
    """The status line of the answer, or "closed" when the daemon closed or reset the connection first."""
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data.split(b"\r\n")[0].decode() if b"\r\n" in data else "closed"


def answered(s):
    """True once the daemon has answered or closed the connection (without waiting)."""
    s.setblocking(False)
    try:
        s.recv(1, socket.MSG_PEEK)
        return True
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.settimeout(10)


def open_slow(addr, n, source, expect=None):
    """n connections from `source`, each with a slow request's head and a
    kilobyte of its body; gives those still waiting and the status lines of
    those the daemon answered. With `expect`, waits (bounded) until no more
    than that many are still waiting."""
    waiting, refused = [], []
    for i in range(n):
        s = connect(addr, source)
        s.sendall(SLOW_HEADS[i % len(SLOW_HEADS)][1].encode() + b"{" * KIB)
        waiting.append(s)
    for _ in range(100):
        time.sleep(0.1)
        still = []
        for s in waiting:
            if answered(s):
                refused.append(status_of(s))
                s.close()
            else:
                still.append(s)
        waiting = still
        if expect is None or len(waiting) <= expect:
            break
    if expect is None:
        time.sleep(0.4)  # the daemon reads what was sent
    return waiting, refused


def served(addr, source="127.0.0.1"):
    with connect(addr, source) as s:
        s.sendall(f"GET /jmap/session HTTP/1.1\r\nHost: x\r\nAuthorization: {AUTH}\r\n\r\n".encode())
        return status_of(s)


def test_one_address_cannot_hold_the_listener_and_slow_bodies_meet_a_deadline(mirvakd):
    cap = 30
    d, addr = start(mirvakd, {"MIRVAK_LIMIT_CONNS_PER_IP": str(cap), "MIRVAK_HTTP_BODY_DEADLINE_SECS": "2"})
    slow, refused = open_slow(addr, 200, "127.0.0.2", expect=cap)
    # The cap holds: the rest of that address is told to come back later.
    assert len(slow) == cap
    assert set(refused) == {"HTTP/1.1 503 Service Unavailable"} and len(refused) == 200 - cap
    # Another client is served while the slow ones hang.
    assert served(addr) == "HTTP/1.1 200 OK"
    # A byte every half second keeps no body alive past its deadline.
    for _ in range(40):
        for s in slow:
            try:
                s.send(b"{")
            except OSError:
                pass
        if all(answered(s) for s in slow):
            break
        time.sleep(0.5)
    assert all(answered(s) for s in slow), "slow bodies still open"
    for s in slow:
        s.close()
    # Their places are free again.
    settle(addr)
    assert d.stop() == 0


def test_slow_clients_cost_little_memory_and_it_stays_flat_across_rounds(mirvakd):
    n = 300
    # (All from one address, two in three as one account: the address's
    # share of connections without credentials and the account's cap of
    # connections are lifted.)
    d, addr = start(mirvakd, {"MIRVAK_LIMIT_CONNS_PER_IP": str(2 * n), "MIRVAK_HTTP_UNAUTH_CONNS_PER_IP": "0",
                              "MIRVAK_HTTP_CONNS_PER_ACCOUNT": "0"})
    # A first small round settles the daemon's own first-use allocations.
    warm, _ = open_slow(addr, 30, "127.0.0.2")
    for s in warm:
        s.close()
    settle(addr)
    held, per_client = [], []
    for _ in range(3):
        before = rss(d)
        slow, refused = open_slow(addr, n, "127.0.0.2")
        assert len(slow) == n and not refused
        held.append(rss(d))
        per_client.append((held[-1] - before) // n)
        for s in slow:
            s.close()
        settle(addr)
    # Each slow client costs a few kilobytes, not a read buffer of a quarter
    # megabyte or the length it announced: a cost of the clients shows in
    # every round, while the daemon's other work beside them (its memory
    # grew by 24 MB in one round once on a loaded machine) can swell one
    # round's figure.
    assert min(per_client) < 48 * KIB, f"bytes per slow client in each round: {per_client}"
    # Rounds after the first add nothing that stays.
    assert held[2] - held[0] < 16 * 1024 * KIB, [h // KIB for h in held]
    assert d.stop() == 0


def settle(addr):
    """Waits (bounded) until the daemon has let go of a closed round: the slow
    address is admitted and answered again."""
    for _ in range(100):
        if served(addr, "127.0.0.2") == "HTTP/1.1 200 OK":
            return
        time.sleep(0.05)
    raise AssertionError("the slow address is still refused")


@pytest.mark.parametrize("what,head,credentials,first,final", [
    ("jmap api", "POST /jmap HTTP/1.1\r\nContent-Type: application/json\r\n", None,
     "HTTP/1.1 401 Unauthorized", None),
    ("jmap api", "POST /jmap HTTP/1.1\r\nContent-Type: application/json\r\n", WRONG,
     "HTTP/1.1 401 Unauthorized", None),
    ("jmap api", "POST /jmap HTTP/1.1\r\nContent-Type: application/json\r\n", AUTH,
     "HTTP/1.1 100 Continue", "HTTP/1.1 200 OK"),
    ("upload", f"POST /jmap/upload/{ALICE}/ HTTP/1.1\r\n", None, "HTTP/1.1 401 Unauthorized", None),
    ("upload", f"POST /jmap/upload/{ALICE}/ HTTP/1.1\r\n", AUTH, "HTTP/1.1 100 Continue", "HTTP/1.1 201 Created"),
    ("admin api", "POST /admin/api/tenants HTTP/1.1\r\nContent-Type: application/json\r\n", None,
     "HTTP/1.1 401 Unauthorized", None),
])
def test_expect_continue_is_answered_after_the_credentials(mirvakd, what, head, credentials, first, final):
    d, addr = start(mirvakd, {})
    body = b'{"using":["urn:ietf:params:jmap:core"],"methodCalls":[["Core/echo",{"x":1},"c0"]]}'
    with connect(addr) as s:
        auth = f"Authorization: {credentials}\r\n" if credentials else ""
        s.sendall(f"{head}Host: x\r\n{auth}Content-Length: {len(body)}\r\nExpect: 100-continue\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        assert got.split(b"\r\n")[0].decode() == first, what
        if final:
            s.sendall(body)
            assert status_of(s) == final, what
        else:
            # Refused without the body: the daemon closes rather than wait for it.
            s.settimeout(5)
            rest = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
            assert b"100 Continue" not in rest
    assert d.stop() == 0


def test_a_refused_request_is_answered_while_its_body_is_still_on_its_way(mirvakd):
    d, addr = start(mirvakd, {})
    for head in ("POST /jmap HTTP/1.1\r\nContent-Type: application/json\r\n",
                 f"POST /jmap/upload/{ALICE}/ HTTP/1.1\r\n",
                 "POST /admin/api/tenants HTTP/1.1\r\nContent-Type: application/json\r\n"):
        with connect(addr) as s:
            s.settimeout(5)
            # No "Expect": the client sends a little of a large body and waits.
            s.sendall(f"{head}Host: x\r\nAuthorization: {WRONG}\r\nContent-Length: 5000000\r\n\r\n".encode() + b"{" * 10)
            got = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                pytest.fail(f"no answer (or no close) while the body was pending: {got[:60]!r} for {head!r}")
            assert got.split(b"\r\n")[0] == b"HTTP/1.1 401 Unauthorized", head
            assert b"connection: close" in got.lower(), head
    assert d.stop() == 0


def test_malformed_body_framing_is_refused_and_the_connection_closed(mirvakd):
    d, addr = start(mirvakd, {})
    token = "POST /admin/api/oauth/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    api = f"POST /jmap HTTP/1.1\r\nHost: x\r\nAuthorization: {AUTH}\r\nContent-Type: application/json\r\n"
    cases = [
        (token + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc", "413"),
        (api + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc", "413"),
        (token + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\nabc", "400"),
        (token + "Transfer-Encoding: chunked\r\n\r\n0x10\r\n0123456789abcdef\r\n0\r\n\r\n", "400"),
        (api + "Transfer-Encoding: chunked\r\n\r\n0x10\r\n0123456789abcdef\r\n0\r\n\r\n", "400"),
        (token + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "501"),
        (api + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "501"),
        (token + "Transfer-Encoding: gzip\r\n\r\nabcde", "400"),
        (token + "Transfer-Encoding: chunked, chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", "400"),
    ]
    for request, status in cases:
        with connect(addr) as s:
            s.settimeout(5)
            s.sendall(request.encode())
            got = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except socket.timeout:
                pytest.fail(f"connection left open after {got[:60]!r} for {request!r}")
            assert got.split(b" ")[1].decode() == status, request
            assert got.count(b"HTTP/1.1 ") == 1, request
    assert d.stop() == 0
