#!/usr/bin/python3
"""Several principals filling a running mirvakd's connection caps: what they get, and what others get.

    MIRVAK_BUILD_DIR=$PWD/build bench/session_shares.py tenant --accounts 49 --per-account 100
    MIRVAK_BUILD_DIR=$PWD/build bench/session_shares.py anonymous --addresses 10 --per-address 400 --secs 60
    MIRVAK_BUILD_DIR=$PWD/build bench/session_shares.py dav --accounts 49 --per-account 50

tenant: the accounts of one tenant each log in --per-account IMAP sessions (LOGIN + SELECT), all
from one source address, and hold them. Prints how many logged in, how long it took, the refusals
by answer, and whether an account of another tenant (from another address) then logs in.

anonymous: --addresses source addresses each open --per-address kept-alive HTTP connections that
send `GET /` without credentials, and again every --every seconds, for --secs. Prints how many
were admitted and how many are still open at the end, and the answers of a JMAP client
(`GET /jmap/session` with credentials, from a fresh address) every two seconds meanwhile.

dav: the accounts of one tenant each open --per-account kept-alive HTTP connections, each from
a source address of its account's, that send a CalDAV `PROPFIND /dav/` (Depth 0) with the
account's credentials, and hold them. Prints how many were served, the refusals by answer, how
many refused connections the server closed, and the answer to an account of another tenant
(from another address) meanwhile.

mirvakd runs on the embedded store in a private temporary directory, removed at the end, with the
caps it derives from the descriptor limit of this shell (raise `ulimit -n` to 20000 for the
review's figures) unless --env sets them.
"""

import argparse
import base64
import collections
import os
import resource
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "test" / "integration"))
import conftest  # noqa: E402  (the tests' way of starting mirvakd and the seeder)

PASSWORD = "sharespassword4bench"
TENANTS = ("load.test", "other.test")


def host_port(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def connect(addr, src):
    s = socket.create_connection(host_port(addr), timeout=30, source_address=(src, 0))
    return s, s.makefile("rb")


def until(f, *starts):
    while True:
        line = f.readline()
        if not line or line.startswith(starts):
            return line.rstrip(b"\r\n")


def imap_session(addr, src, user):
    """A logged-in, selected session (the socket, None) or (None, the refusal)."""
    s, f = connect(addr, src)
    greeting = until(f, b"* OK", b"* BYE")
    if greeting.startswith(b"* BYE"):
        s.close()
        return None, greeting
    s.sendall(f"a LOGIN {user} {PASSWORD}\r\n".encode())
    answer = until(f, b"a ")
    if not answer.startswith(b"a OK"):
        s.close()
        return None, answer
    s.sendall(b"b SELECT INBOX\r\n")
    until(f, b"b ")
    return s, None


def start(m, extra):
    m.data_dir.mkdir(parents=True, exist_ok=True)
    env = m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    accounts = extra.pop("_accounts", 2)
    for name, domain in zip(("Load", "Other"), TENANTS):
        conftest.run_seed(env, "--tenant", name, "--domain", domain, "--mailboxes", str(accounts),
                          "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", timeout=600)
    return m.start({"MIRVAK_MAILAUTH": "off", **extra})


def tenant(a, m):
    d = start(m, {"_accounts": a.accounts + 1, **a.env})
    addr = d.addr("imap_addr")
    held, refusals, lock = [], collections.Counter(), threading.Lock()
    began = time.monotonic()

    def account(i):
        for _ in range(a.per_account):
            s, refusal = imap_session(addr, "127.77.0.1", f"user{i}@{TENANTS[0]}")
            with lock:
                if s:
                    held.append(s)
                else:
                    refusals[refusal.decode(errors="replace")] += 1

    threads = [threading.Thread(target=account, args=(i,)) for i in range(a.accounts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    print(f"tenant: {len(held)} sessions of {a.accounts} accounts logged in from one address in {took:.1f} s")
    for text, n in refusals.most_common():
        print(f"  refused {n}: {text}")
    s, refusal = imap_session(addr, "127.78.0.1", f"user0@{TENANTS[1]}")
    print(f"  another tenant's login meanwhile: {'OK' if s else refusal.decode(errors='replace')}")
    for c in held + ([s] if s else []):
        c.close()
    d.stop()


def anonymous(a, m):
    d = start(m, dict(a.env))
    addr = d.addr("jmap_addr")
    request = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    conns, refused = [], 0
    for k in range(a.addresses):
        for _ in range(a.per_address):
            try:
                s, _ = connect(addr, f"127.67.{k}.1")
                s.settimeout(5)
                s.sendall(request)
                got = s.recv(65536)
                if b" 503 " in got.split(b"\r\n", 1)[0]:
                    refused += 1
                    s.close()
                else:
                    conns.append(s)
            except OSError:
                refused += 1
    print(f"anonymous: {len(conns)} connections admitted, {refused} refused, from {a.addresses} addresses")
    auth = base64.b64encode(f"user0@{TENANTS[0]}:{PASSWORD}".encode()).decode()
    probes = collections.Counter()
    began = last = time.monotonic()
    n = 0
    while time.monotonic() - began < a.secs:
        n += 1
        try:
            s, _ = connect(addr, f"127.68.{n % 250}.1")
            s.settimeout(10)
            s.sendall(f"GET /jmap/session HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode())
            probes[s.recv(65536).split(b"\r\n", 1)[0].decode(errors="replace")] += 1
            s.close()
        except OSError as e:
            probes[type(e).__name__] += 1
        if time.monotonic() - last >= a.every:
            last = time.monotonic()
            alive = []
            for s in conns:
                try:
                    s.sendall(request)
                    if s.recv(65536):
                        alive.append(s)
                        continue
                except OSError:
                    pass
                s.close()
            conns = alive
        time.sleep(2)
    open_now = 0
    for s in conns:
        try:
            s.sendall(request)
            if s.recv(65536):
                open_now += 1
        except OSError:
            pass
        s.close()
    print(f"  still open after {a.secs:.0f} s (a request every {a.every:.0f} s): {open_now}")
    for text, k in probes.most_common():
        print(f"  JMAP client from a fresh address: {k} x {text}")
    d.stop()


PROPFIND = (b'<?xml version="1.0"?><propfind xmlns="DAV:"><prop><current-user-principal/></prop></propfind>')


def propfind(addr, src, user):
    """A served kept-alive connection (the socket, None) or (None, (the refusal, whether it was closed))."""
    s, _ = connect(addr, src)
    auth = base64.b64encode(f"{user}:{PASSWORD}".encode()).decode()
    s.sendall(f"PROPFIND /dav/ HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nAuthorization: Basic {auth}\r\n"
              f"Content-Type: application/xml\r\nContent-Length: {len(PROPFIND)}\r\n\r\n".encode() + PROPFIND)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    head, _, rest = got.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0]
    if b" 207 " in status:
        return s, None
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    s.settimeout(5)
    try:
        closed = s.recv(1) == b""
    except OSError:
        closed = False
    s.close()
    return None, (f"{status.decode(errors='replace')} {rest[:length].decode(errors='replace')}", closed)


def dav(a, m):
    d = start(m, {"_accounts": a.accounts + 1, "MIRVAK_DAV": "on", **a.env})
    addr = d.addr("jmap_addr")
    held, refusals, closed, lock = [], collections.Counter(), [0], threading.Lock()
    began = time.monotonic()

    def account(i):
        for _ in range(a.per_account):
            s, refusal = propfind(addr, f"127.79.{i % 250}.1", f"user{i}@{TENANTS[0]}")
            with lock:
                if s:
                    held.append(s)
                else:
                    refusals[refusal[0]] += 1
                    closed[0] += refusal[1]

    threads = [threading.Thread(target=account, args=(i,)) for i in range(a.accounts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - began
    print(f"dav: {len(held)} kept-alive PROPFIND connections of {a.accounts} accounts served in {took:.1f} s")
    for text, n in refusals.most_common():
        print(f"  refused {n}: {text}")
    print(f"  refused connections closed by the server: {closed[0]}")
    s, refusal = propfind(addr, "127.80.0.1", f"user0@{TENANTS[1]}")
    print(f"  another tenant's PROPFIND meanwhile: {'207' if s else refusal[0]}")
    counter = [line for line in metrics_lines(d) if line.startswith("mirvak_sessions_refused_per_tenant_http_total ")]
    print(f"  {counter[0] if counter else 'no counter'}")
    for c in held + ([s] if s else []):
        c.close()
    d.stop()


def metrics_lines(d):
    import urllib.request
    return urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read().decode().splitlines()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    t = sub.add_parser("tenant")
    t.add_argument("--accounts", type=int, default=49)
    t.add_argument("--per-account", type=int, default=100)
    v = sub.add_parser("dav")
    v.add_argument("--accounts", type=int, default=49)
    v.add_argument("--per-account", type=int, default=50)
    n = sub.add_parser("anonymous")
    n.add_argument("--addresses", type=int, default=10)
    n.add_argument("--per-address", type=int, default=400)
    n.add_argument("--every", type=float, default=30)
    n.add_argument("--secs", type=float, default=60)
    for q in (t, v, n):
        q.add_argument("--env", action="append", default=[], help="NAME=VALUE for mirvakd")
    a = p.parse_args()
    a.env = dict(e.split("=", 1) for e in a.env)
    print(f"descriptor limit {resource.getrlimit(resource.RLIMIT_NOFILE)[0]}")
    with tempfile.TemporaryDirectory(prefix="session-shares-") as tmp:
        os.chmod(tmp, 0o700)
        m = conftest.Mirvakd(Path(tmp))
        try:
            {"tenant": tenant, "dav": dav, "anonymous": anonymous}[a.mode](a, m)
        finally:
            m.cleanup()


if __name__ == "__main__":
    main()
