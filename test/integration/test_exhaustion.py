"""What one client (or many) can hold of the running mirvakd: message bodies
in memory (spooled past a threshold, loaded under a budget), sessions whose
client has gone, connections past the server-wide caps, pre-login sessions
kept alive by a trickle of bytes."""

import imaplib
import os
import re
import resource
import smtplib
import socket
import time
import urllib.request

import pytest

from conftest import build_dir, host_port


def lines_until(f):
    """Reads reply lines until one that is not a continuation."""
    while True:
        line = f.readline()
        if not line or line[3:4] != b"-":
            return line


def smtp_open(addr, source="127.0.0.1"):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(host_port(addr))
    return s, s.makefile("rb")


def metric(d, name):
    body = urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read().decode()
    for line in body.splitlines():
        if line.startswith(name + " "):
            return int(line.split()[1])
    raise AssertionError(f"no {name} in the metrics")


def test_large_bodies_are_spooled_and_loaded_under_the_budget(mirvakd):
    # A spool threshold of 64 KiB and room for 9 MB of bodies in memory,
    # each counted three times its size: messages of 3 MB at most.
    d = mirvakd.start({"MIRVAK_BODY_SPOOL_THRESHOLD": "65536", "MIRVAK_BODY_MEMORY_BYTES": "9000000",
                       "MIRVAK_MAX_MESSAGE_BYTES": "3000000"})
    spool = mirvakd.data_dir / "spool"
    assert oct(os.stat(spool).st_mode & 0o777) == "0o700"
    line = b"x" * 998 + b"\r\n"
    cases = [
        # (DATA or BDAT, bytes, the reply's code)
        ("DATA", 2_000_000, 250),   # spooled, loaded within the budget
        ("BDAT", 2_000_000, 250),
        ("DATA", 2_990_000, 250),   # near the largest taken: the budget holds it, if not its room in front
        ("BDAT", 2_990_000, 250),
        ("DATA", 4_000_000, 552),   # more than the budget can ever hold: past the size taken
        ("BDAT", 4_000_000, 552),
        ("DATA", 1000, 250),        # small: in memory, no budget
    ]
    for verb, size, want in cases:
        s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=30)
        s.ehlo("client.test")
        assert s.mail("a@remote.test")[0] == 250
        assert s.rcpt("postmaster")[0] == 250
        body = b"Subject: big\r\n\r\n" + line * (size // len(line))
        if verb == "DATA":
            code, reply = s.data(body)
        else:
            s.send(b"BDAT %d LAST\r\n" % len(body) + body)
            code, reply = s.getreply()
        assert code == want, (verb, size, code, reply)
        if want == 552:
            assert reply == b"5.3.4 message exceeds size limit"
        # Nothing of a body stays in the spool directory, nor in the budget
        # (given back once the reply is on its way: looked for until then).
        deadline = time.monotonic() + 10
        while (list(spool.iterdir()), metric(d, "mirvak_body_memory_bytes")) != ([], 0):
            assert time.monotonic() < deadline, (list(spool.iterdir()), metric(d, "mirvak_body_memory_bytes"))
            time.sleep(0.05)
        s.quit()
    # The larger ones are past the size taken, not refused for want of room.
    assert metric(d, "mirvak_body_memory_refused_total") == 0
    assert d.stop() == 0


def served(d, source, what):
    """A session from `source` that got its greeting, once the address's one
    slot is free again (within seconds: a held session would keep it for the
    10-minute data time-out)."""
    deadline = time.monotonic() + 10
    while True:
        s, f = smtp_open(d.addr("smtp_addr"), source)
        greeting = f.readline()
        if greeting.startswith(b"220"):
            return s, f
        f.close()
        s.close()
        assert greeting.startswith(b"421 4.7.0"), greeting
        assert time.monotonic() < deadline, f"the {what} session was still held"
        time.sleep(0.1)


def test_a_client_that_closes_mid_line_ends_its_session_at_once(mirvakd):
    # One connection per address: the slot comes back only when the session ends.
    d = mirvakd.start({"MIRVAK_LIMIT_CONNS_PER_IP": "1"})
    accepted = metric(d, "mirvak_messages_accepted_total")
    previous = "first"
    for state in ("command", "data", "data-large"):
        s, f = served(d, "127.0.0.9", previous)
        if state != "command":
            for c in (b"EHLO x", b"MAIL FROM:<a@remote.test>", b"RCPT TO:<postmaster>", b"DATA"):
                s.sendall(c + b"\r\n")
                lines_until(f)
            s.sendall(b"Subject: x\r\n\r\n")
            if state == "data-large":
                s.sendall((b"y" * 998 + b"\r\n") * 2000)
            s.sendall(b"partial line, then the client goes")
        else:
            s.sendall(b"QUIT")  # no line end: not a command
        f.close()  # (the reader holds the socket open too)
        s.close()
        previous = state
    s, f = served(d, "127.0.0.9", previous)
    f.close()
    s.close()
    # Nothing of the unfinished messages was stored.
    assert metric(d, "mirvak_messages_accepted_total") == accepted
    assert list((mirvakd.data_dir / "spool").iterdir()) == []
    assert d.stop() == 0


def read_some(sock):
    sock.settimeout(10)
    try:
        return sock.recv(200)
    except (ConnectionResetError, socket.timeout):
        return b""


def test_connections_past_the_caps_are_refused_with_a_temporary_answer(mirvakd):
    d = mirvakd.start({"MIRVAK_SMTP_MAX_CONNECTIONS": "2", "MIRVAK_IMAP_MAX_CONNECTIONS": "1",
                       "MIRVAK_POP3_MAX_CONNECTIONS": "1", "MIRVAK_MANAGESIEVE_MAX_CONNECTIONS": "1",
                       "MIRVAK_HTTP_MAX_CONNECTIONS": "1"})
    cases = [
        # (listener, connections held, what one more is answered)
        ("smtp_addr", 2, b"421 4.3.2 too many connections, try later\r\n"),
        ("submission_addr", 0, b"421 4.3.2 too many connections, try later\r\n"),  # the cap is shared
        ("imap_addr", 1, b"* BYE too many connections, try later\r\n"),
        ("pop3_addr", 1, b"-ERR [SYS/TEMP] too many connections, try later\r\n"),
        ("managesieve_addr", 1, b'BYE (TRYLATER) "too many connections, try later"\r\n'),
        ("jmap_addr", 1, b"HTTP/1.1 503 Service Unavailable\r\n"),
    ]
    held = []
    for field, keep, answer in cases:
        for _ in range(keep):
            s = socket.create_connection(host_port(d.addr(field)), timeout=10)
            if field != "jmap_addr":
                assert s.recv(200)  # greeted
            held.append(s)
        if field == "smtp_addr":
            assert metric(d, "mirvak_connections_smtp") == 2
        one_more = socket.create_connection(host_port(d.addr(field)), timeout=10)
        got = read_some(one_more)
        assert got.startswith(answer), (field, got)
        one_more.close()
    assert metric(d, "mirvak_connections_imap") == 1
    for s in held:
        s.close()
    # Once they are gone, new clients are served again.
    deadline = time.monotonic() + 10
    while metric(d, "mirvak_connections_smtp") != 0 and time.monotonic() < deadline:
        time.sleep(0.1)
    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=10)
    assert s.noop()[0] == 250
    s.quit()
    imap = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=10)
    imap.logout()
    assert d.stop() == 0


def test_the_pre_login_deadline_is_not_moved_by_trickled_bytes(mirvakd):
    d = mirvakd.start({"MIRVAK_PRELOGIN_DEADLINE_SECS": "2"})
    cases = [
        # (listener, bytes trickled one at a time)
        ("imap_addr", b"a LOGIN {1000}\r\n" + b"x" * 100),   # an open literal
        ("imap_addr", b"a NOOP\r\n" * 20),                    # commands, each answered
        ("pop3_addr", b"CAPA\r\n" * 20),
        ("managesieve_addr", b"CAPABILITY\r\n" * 20),
    ]
    for field, trickle in cases:
        s = socket.create_connection(host_port(d.addr(field)), timeout=10)
        start = time.monotonic()
        closed = False
        for b in trickle:
            try:
                s.sendall(bytes([b]))
            except OSError:
                closed = True
                break
            time.sleep(0.05)
            if time.monotonic() - start > 8:
                break
        s.settimeout(5)
        try:
            while s.recv(4096):
                pass
            closed = True
        except (ConnectionResetError, BrokenPipeError):
            closed = True
        except socket.timeout:
            pass
        assert closed and time.monotonic() - start < 8, field
        s.close()
    assert d.stop() == 0


def test_the_caps_default_to_shares_of_the_descriptor_limit(mirvakd):
    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1256, 1256))

    env = mirvakd.environment()
    import subprocess
    from conftest import mirvakd_binary
    proc = subprocess.Popen([str(mirvakd_binary())], env=env, cwd=str(mirvakd.data_dir.parent),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, preexec_fn=low_limit)
    try:
        for line in proc.stdout:
            if "connection caps and body memory budget" in line:
                break
        else:
            raise AssertionError("no caps line")
        # 1,256 descriptors, 256 of them kept back: SMTP and IMAP 30 % of the
        # rest each, HTTP 25 %, POP3 and ManageSieve 7.5 % each.
        for field in ("fd_limit=1256", "smtp=300", "imap=300", "http=250", "pop3=75", "managesieve=75"):
            assert field in line, line
    finally:
        proc.kill()
        proc.wait()


def test_append_literals_take_room_from_the_body_budget(mirvakd):
    from test_imap_seeded import PASSWORD, address
    from test_pop3 import seed_and_start
    # 3 MB of bodies in memory, each counted three times its size, and
    # messages of 1 MB at most (a literal above it is not read).
    d = seed_and_start(mirvakd, {"MIRVAK_BODY_MEMORY_BYTES": "3000000", "MIRVAK_MAX_MESSAGE_BYTES": "1000000"})
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=30)
    c.login(address(0), PASSWORD)
    message = b"Subject: append\r\n\r\n" + b"z" * 998 + b"\r\n"
    cases = [
        # (literal bytes, the answer)
        (len(message) * 100, "OK"),     # 0.1 MB: room
        (len(message) * 900, "OK"),     # 0.9 MB, counted 2.7 MB: room
        (len(message) * 2000, "NO"),    # 2 MB: refused before it is read
    ]
    for size, want in cases:
        body = message * (size // len(message))
        typ, data = c.append("INBOX", None, None, body)
        assert typ == want, (size, typ, data)
        if want == "NO":
            assert data[0] == b"[TOOBIG] message too large"
    assert c.noop()[0] == "OK"  # the session goes on
    c.logout()
    assert metric(d, "mirvak_body_memory_bytes") == 0
    assert d.stop() == 0


def sanitized_build():
    """Whether mirvakd carries the sanitizer runtime (make asan, make asan-build)."""
    cache = (build_dir() / "CMakeCache.txt").read_text()
    return "MIRVAK_SANITIZE:BOOL=ON" in cache or re.search(r"^MIRVAK_SANITIZE_LIBS:STRING=\S", cache, re.M)


# The sanitizer runtime needs descriptors of its own to check memory (its
# vptr check opens a pipe): at the process's descriptor limit it reports
# every such check as a fault.
@pytest.mark.skipif(sanitized_build(), reason="the sanitizer runtime cannot run at the descriptor limit")
def test_a_body_file_that_cannot_be_opened_for_lack_of_descriptors_is_a_temporary_failure(mirvakd):
    from test_imap_seeded import PASSWORD, address
    from test_pop3 import seed_and_start
    # No SMTP cap: idle connections can take every descriptor left.
    d = seed_and_start(mirvakd, {"MIRVAK_SMTP_MAX_CONNECTIONS": "0"})
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=30)
    c.login(address(0), PASSWORD)
    body = b"Subject: large\r\n\r\n" + (b"z" * 998 + b"\r\n") * 200  # a body file of its own
    pid = d.proc.pid
    limit = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir(f"/proc/{pid}/fd")) + 40, limit[1]))
    held = []
    try:
        for i in range(200):
            # (Each from an address of its own: 20 a client address is the SMTP server's own limit.)
            s = socket.socket()
            s.bind((f"127.79.{i // 200}.{i % 200 + 1}", 0))
            s.connect(host_port(d.addr("smtp_addr")))
            held.append(s)
            s.settimeout(1)
            try:
                if not s.recv(100):
                    break
            except socket.timeout:
                break  # not accepted: the descriptors are gone
        typ, data = c.append("INBOX", None, None, body)
        assert (typ, data[0][:13]) == ("NO", b"[UNAVAILABLE]"), (typ, data)
    finally:
        for s in held:
            s.close()
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limit)
    deadline = time.monotonic() + 15
    while True:
        typ, data = c.append("INBOX", None, None, body)
        if typ == "OK" or time.monotonic() > deadline:
            break
        time.sleep(0.5)
    assert typ == "OK", data
    c.logout()
    assert d.stop() == 0
