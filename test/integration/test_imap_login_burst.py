"""A burst of IMAP logins from one address right after mirvakd starts.

A benchmark or a client pool opens its sessions all at once, from one
address, before the first password check has finished: every one of them
must be served. A connection refused by the per-address cap on sessions
not yet logged in is told why and the refusal is logged.
"""

import socket
import threading

from conftest import Mirvakd, run_seed
from test_imap_seeded import Raw

DOMAIN = "burst.example"
PASSWORD = "burstpw4imap"
SESSIONS = 50
ROUNDS = 3


def seed_and_start(mirvakd, extra=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    r = run_seed(env, "--tenant", "Burst", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "1",
                 "--bytes-per-mailbox", "2000", "--concurrency", "1")
    assert "0 errors" in r.stderr, r.stderr
    d = mirvakd.start(extra)
    host, port = d.addr("imap_addr").rsplit(":", 1)
    return d, host, int(port)


def burst(host, port, n):
    """Opens n sessions at once; each logs in and selects INBOX. Gives the failures."""
    start = threading.Barrier(n)
    failures = []
    lock = threading.Lock()

    def one(i):
        seen = []
        try:
            start.wait()
            s = Raw(host, port)
            try:
                for text in (f'LOGIN "user0@{DOMAIN}" "{PASSWORD}"', "SELECT INBOX"):
                    untagged, done = s.command(text)
                    seen.append(done)
                    assert done.split()[1] == b"OK", done
                s.command("LOGOUT")
            finally:
                s.close()
        except (AssertionError, OSError) as e:
            with lock:
                failures.append((i, repr(e), seen))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    return failures


def test_fifty_simultaneous_logins_right_after_start(tmp_path):
    # Each round a fresh daemon over a fresh store: the burst meets the cold start.
    for k in range(ROUNDS):
        m = Mirvakd(tmp_path / f"round{k}")
        try:
            d, host, port = seed_and_start(m)
            failures = burst(host, port, SESSIONS)
            assert not failures, f"{len(failures)} of {SESSIONS} failed: {failures[:3]}\n{d.log[-3000:]}"
            assert d.stop() == 0
        finally:
            m.cleanup()
        assert not m.sanitizer_reports()


def test_the_pre_login_cap_answers_and_logs(mirvakd):
    d, host, port = seed_and_start(mirvakd, {"MIRVAK_IMAP_PRELOGIN_CONNS_PER_IP": "2"})
    held = [Raw(host, port), Raw(host, port)]
    s = socket.create_connection((host, port), timeout=10)
    assert s.makefile("rb").readline() == b"* BYE too many connections not logged in, try later\r\n"
    s.close()
    d.wait_for("imap connection refused: too many not logged in")
    # A session that logs in gives its place back.
    _, done = held[0].command(f'LOGIN "user0@{DOMAIN}" "{PASSWORD}"')
    assert b" OK " in done, done
    third = Raw(host, port)
    for r in held + [third]:
        r.close()
    assert d.stop() == 0
