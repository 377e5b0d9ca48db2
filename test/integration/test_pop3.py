"""POP3 and POP3S listeners of the running mirvakd, driven by python3's poplib.

mirvak-seed writes accounts with a password and INBOX messages; IMAP adds
messages of known content and checks what a POP3 session removed or flagged.
"""

import base64
import imaplib
import poplib
import random
import socket
import subprocess
import time

import pytest

from conftest import host_port, run_seed, unverified
from netns import NetNs
from test_imap_seeded import PASSWORD, address

MESSAGES = 4


def seed_and_start(mirvakd, extra=None, netns=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Seeded", "--domain", "seeded.example", "--mailboxes", "2", "--msgs-per-mailbox",
             str(MESSAGES), "--bytes-per-mailbox", str(MESSAGES * 2000), "--concurrency", "2")
    return mirvakd.start(extra, netns=netns)


@pytest.fixture
def seeded(mirvakd):
    d = seed_and_start(mirvakd)
    yield d
    assert d.stop() == 0


def pop(d, user=0):
    c = poplib.POP3(*host_port(d.addr("pop3_addr")), timeout=10)
    c.user(address(user))
    c.pass_(PASSWORD)
    return c


def imap(d, user=0):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")))
    c.login(address(user), PASSWORD)
    c.select("INBOX")
    return c


def imap_uids(c):
    typ, data = c.uid("SEARCH", None, "ALL")
    assert typ == "OK"
    return [int(u) for u in data[0].split()]


class Raw:
    """A POP3 client on a bare socket, for what poplib does not send."""

    def __init__(self, d):
        self.s = socket.create_connection(host_port(d.addr("pop3_addr")), timeout=10)
        self.f = self.s.makefile("rb")
        assert self.line() == b"+OK Quorvel POP3 ready"

    def line(self):
        return self.f.readline().rstrip(b"\r\n")

    def cmd(self, text):
        self.s.sendall(text + b"\r\n")
        return self.line()

    def close(self):
        self.s.close()


def test_greeting_capabilities_and_refusals(mirvakd):
    d = mirvakd.start({"MIRVAK_POP3S_ADDR": "127.0.0.1:0"})
    c = poplib.POP3(*host_port(d.addr("pop3_addr")), timeout=10)
    # MIRVAK_POP3S_ADDR without a TLS configuration binds nothing.
    assert not d.lines_with("pop3s")
    assert c.getwelcome() == b"+OK Quorvel POP3 ready"
    capa = c.capa()
    assert {"USER", "TOP", "UIDL", "PIPELINING", "RESP-CODES", "AUTH-RESP-CODE"} <= set(capa)
    assert capa["SASL"] == ["PLAIN"]
    assert "STLS" not in capa  # no TLS configuration
    with pytest.raises(poplib.error_proto, match=r"-ERR authenticate first"):
        c.stat()
    c.user("nobody@example.org")
    with pytest.raises(poplib.error_proto, match=r"-ERR \[AUTH\] bad credentials"):
        c.pass_("wrong")
    assert c.quit() == b"+OK Quorvel POP3 signing off"
    assert d.stop() == 0


def test_login_refusals_and_sasl_plain(seeded):
    r = Raw(seeded)
    assert r.cmd(b"stat") == b"-ERR authenticate first"
    assert r.cmd(b"") == b"-ERR authenticate first"
    assert r.cmd(b"USER") == b"-ERR authenticate first"
    assert r.cmd(b"PASS x") == b"-ERR USER first"
    assert r.cmd(b"USER " + address(0).encode()) == b"+OK send PASS"
    assert r.cmd(b"PASS wrong") == b"-ERR [AUTH] bad credentials"
    # The pending user name is kept after a failed PASS.
    got = r.cmd(b"PASS " + PASSWORD.encode())
    assert got.startswith(f"+OK maildrop has {MESSAGES} messages (".encode()), got
    r.close()

    r = Raw(seeded)
    assert r.cmd(b"AUTH") == b"-ERR unsupported mechanism"
    assert r.cmd(b"AUTH XOAUTH2 abc") == b"-ERR unsupported mechanism"
    assert r.cmd(b"AUTH PLAIN  *  ") == b"-ERR [AUTH] cancelled"
    assert r.cmd(b"AUTH PLAIN =") == b"-ERR [AUTH] bad response"
    assert r.cmd(b"AUTH PLAIN") == b"+ "
    plain = base64.b64encode(b"\0" + address(0).encode() + b"\0" + PASSWORD.encode())
    got = r.cmd(plain)
    assert got.startswith(f"+OK maildrop has {MESSAGES} messages (".encode()), got
    assert r.cmd(b"USER x") == b"-ERR already authenticated"
    assert r.cmd(b" STAT") == b"-ERR unknown command"
    assert r.cmd(b"Stat ").startswith(f"+OK {MESSAGES} ".encode())
    r.close()

    # An endless line ends the connection without a reply.
    r = Raw(seeded)
    r.s.sendall(b"X" * 9000)
    assert r.f.readline() == b""
    r.close()


BODY = (b"From: a@seeded.example\r\nTo: user0@seeded.example\r\nSubject: dots\r\n\r\n"
        b"first\r\n.\r\n..two dots\r\n.leading\r\nlast\r\n")


def test_stat_list_uidl_retr_top_and_seen(seeded):
    i = imap(seeded)
    assert i.append("INBOX", None, None, BODY)[0] == "OK"
    uids = imap_uids(i)
    assert len(uids) == MESSAGES + 1

    c = pop(seeded)
    count, octets = c.stat()
    assert count == MESSAGES + 1
    _, listing, _ = c.list()
    sizes = [int(l.split()[1]) for l in listing]
    assert [int(l.split()[0]) for l in listing] == list(range(1, MESSAGES + 2))
    assert sum(sizes) == octets
    _, uidl, _ = c.uidl()
    assert [int(l.split()[1]) for l in uidl] == uids
    assert c.uidl(2) == f"+OK 2 {uids[1]}".encode()
    assert c.list(MESSAGES + 1) == f"+OK {MESSAGES + 1} {sizes[-1]}".encode()
    for bad in ("0", "-1", "1x", "99"):
        with pytest.raises(poplib.error_proto, match="no such message"):
            c.list(bad)

    n = MESSAGES + 1
    resp, lines, _ = c.retr(n)
    assert resp == f"+OK {sizes[-1]} octets".encode()
    # poplib undoes the dot-stuffing: the lines are the stored ones.
    assert b"\r\n".join(lines) + b"\r\n" == BODY
    resp, lines, _ = c.top(n, 0)
    assert resp == b"+OK top of message follows"
    assert lines == BODY.split(b"\r\n\r\n")[0].split(b"\r\n") + [b""]
    _, lines, _ = c.top(n, 2)
    assert lines[-2:] == [b"first", b"."]
    with pytest.raises(poplib.error_proto, match="TOP needs msg and line count"):
        c._shortcmd(f"TOP {n}")
    assert c.quit() == b"+OK Quorvel POP3 signing off"

    # RETR marked the message seen; TOP alone does not.
    i.select("INBOX")
    typ, data = i.uid("FETCH", str(uids[-1]), "(FLAGS)")
    assert b"\\Seen" in data[0]
    typ, data = i.uid("FETCH", str(uids[0]), "(FLAGS)")
    assert b"\\Seen" not in data[0]
    i.logout()


def test_retr_keeps_a_flag_set_over_imap_meanwhile(seeded):
    # RETR marks the message seen while an IMAP session sets \Flagged on it:
    # the flag set meanwhile must survive (a read-then-write of the whole
    # list loses it whenever the IMAP write falls between the two). Many
    # rounds, the IMAP command sent a random fraction of a millisecond or
    # two after RETR, so that some land inside that span.
    p = Raw(seeded)
    assert p.cmd(b"USER " + address(0).encode()) == b"+OK send PASS"
    assert p.cmd(b"PASS " + PASSWORD.encode()).startswith(b"+OK maildrop has")
    s = socket.create_connection(host_port(seeded.addr("imap_addr")), timeout=10)
    f = s.makefile("rb")

    def imap_cmd(tag, text):
        s.sendall(tag + b" " + text + b"\r\n")
        lines = []
        while not (line := f.readline()).startswith(tag + b" "):
            lines.append(line)
        assert line.startswith(tag + b" OK"), line
        return lines

    f.readline()
    imap_cmd(b"a", b'LOGIN "%s" "%s"' % (address(0).encode(), PASSWORD.encode()))
    imap_cmd(b"b", b"SELECT INBOX")
    rng = random.Random(7)
    lost = []
    for r in range(300):
        n = r % MESSAGES + 1
        imap_cmd(b"c", b"STORE %d -FLAGS.SILENT (\\Seen \\Flagged)" % n)
        p.s.sendall(b"RETR %d\r\n" % n)
        time.sleep(rng.random() * 0.002)
        imap_cmd(b"d", b"STORE %d +FLAGS.SILENT (\\Flagged)" % n)
        while p.f.readline() != b".\r\n":
            pass
        flags = b"".join(imap_cmd(b"e", b"FETCH %d (FLAGS)" % n))
        if b"\\Flagged" not in flags or b"\\Seen" not in flags:
            lost.append((r, flags))
    assert lost == []
    s.close()
    p.close()


# Stored bodies whose line ends are not all CRLF: RETR sends each line with
# CRLF, so the sizes of STAT, LIST and the RETR line count those octets.
ODD_BODIES = [
    b"Subject: bare LF\n\nline one\nline two\n",
    b"Subject: no final line end\r\n\r\nlast line",
    b"Subject: mixed\r\n\n.leading dot\n..two dots\r\n",
    b"Subject: lone CR\r\n\r\na\rb\r\n",
]


def imap_append_raw(d, user, body):
    """APPEND with the bytes as given (imaplib would turn LF into CRLF)."""
    s = socket.create_connection(host_port(d.addr("imap_addr")), timeout=10)
    f = s.makefile("rb")
    f.readline()
    s.sendall(b'a LOGIN "%s" "%s"\r\n' % (address(user).encode(), PASSWORD.encode()))
    assert f.readline().startswith(b"a OK")
    s.sendall(b"b APPEND INBOX {%d}\r\n" % len(body))
    assert f.readline().startswith(b"+")
    s.sendall(body + b"\r\n")
    assert f.readline().startswith(b"b OK")
    s.close()


def test_sizes_are_the_octets_retr_sends(seeded):
    for body in ODD_BODIES:
        imap_append_raw(seeded, 1, body)
    c = pop(seeded, 1)
    count, total = c.stat()
    assert count == MESSAGES + len(ODD_BODIES)
    listed = {}
    for entry in c.list()[1]:
        num, size = entry.split()
        listed[int(num)] = int(size)
    sent = {}
    for num in listed:
        reply, lines, octets = c.retr(num)
        # poplib counts each line with its CRLF, less the doubled dots.
        assert reply == b"+OK %d octets" % listed[num], num
        sent[num] = octets
        assert c.list(num) == b"+OK %d %d" % (num, listed[num])
    assert listed == sent
    assert total == sum(sent.values())
    # The odd ones come last, counted with CRLF line ends (16+2 + 2 + 10 + 10
    # for the first): not their stored sizes.
    assert [listed[n] for n in sorted(listed)[-len(ODD_BODIES):]] == [40, 41, 44, 25]
    assert [len(b) for b in ODD_BODIES] != [40, 41, 44, 25]
    c.quit()


def test_dele_removes_only_on_quit(seeded):
    i = imap(seeded)
    uids = imap_uids(i)
    assert len(uids) == MESSAGES

    # DELE then a dropped connection: nothing is removed.
    c = pop(seeded)
    assert c.dele(1) == b"+OK message 1 deleted"
    c.sock.close()
    c = pop(seeded)
    assert c.stat()[0] == MESSAGES
    before = c.uidl()[1]

    # DELE, RSET: the marks are gone.
    assert c.dele(1) == b"+OK message 1 deleted"
    with pytest.raises(poplib.error_proto, match="message 1 already deleted"):
        c.dele(1)
    with pytest.raises(poplib.error_proto, match="no such message"):
        c.retr(1)
    assert c.stat()[0] == MESSAGES - 1
    assert c.rset().startswith(f"+OK maildrop has {MESSAGES} messages".encode())
    assert c.stat()[0] == MESSAGES

    # DELE 1 and 3, QUIT: those two are removed from the INBOX.
    c.dele(1)
    c.dele(3)
    assert c.list(2).startswith(b"+OK 2 ")
    assert c.quit() == b"+OK Quorvel POP3 signing off"
    i.select("INBOX")
    assert imap_uids(i) == [uids[1], uids[3]]
    i.logout()

    # The unique-ids of what is left did not change.
    c = pop(seeded)
    after = c.uidl()[1]
    assert [l.split()[1] for l in after] == [before[1].split()[1], before[3].split()[1]]
    c.quit()


def test_pop3s_and_stls(mirvakd, cert):
    d = seed_and_start(mirvakd, {**cert, "MIRVAK_POP3S_ADDR": "127.0.0.1:0"})
    host, port = host_port(d.addr("pop3s_addr"))
    c = poplib.POP3_SSL(host, port, context=unverified(), timeout=10)
    assert c.getwelcome() == b"+OK Quorvel POP3 ready"
    assert "STLS" not in c.capa()
    c.user(address(1))
    assert c.pass_(PASSWORD).startswith(f"+OK maildrop has {MESSAGES} messages".encode())
    assert c.stat()[0] == MESSAGES
    c.quit()

    c = poplib.POP3(*host_port(d.addr("pop3_addr")), timeout=10)
    assert "STLS" in c.capa()
    c.stls(context=unverified())
    assert "STLS" not in c.capa()
    c.user(address(1))
    c.pass_(PASSWORD)
    assert len(c.uidl()[1]) == MESSAGES
    c.quit()
    assert d.stop() == 0


def test_no_login_before_tls_on_a_listener_off_loopback(mirvakd, cert):
    # mirvakd runs in a network namespace of its own, its plain POP3 listener
    # on all addresses there; the client comes from 198.51.100.7. With a
    # certificate a login waits for STLS; without one there is none to wait for.
    plain = base64.b64encode(b"\0" + address(0).encode() + b"\0" + PASSWORD.encode())
    with NetNs(["198.51.100.0/24"]) as ns:
        for tls, refusal in ((cert, b"-ERR [AUTH] logins are disabled on a connection without TLS; use STLS"),
                             ({}, b"-ERR [AUTH] logins are disabled on a connection without TLS")):
            listener = {"MIRVAK_POP3_ADDR": "0.0.0.0:0"}
            d = seed_and_start(mirvakd, {**tls, **listener}, ns.name) if tls else mirvakd.start(listener, ns.name)
            port = host_port(d.addr("pop3_addr"))[1]
            with ns.entered():
                c = poplib.POP3("198.51.100.1", port, timeout=10)
            capa = c.capa()
            assert "USER" not in capa and "SASL" not in capa, capa
            assert ("STLS" in capa) == bool(tls), capa
            # Each way of giving a password is refused, the right one too,
            # the SASL response unread.
            for command in (b"USER " + address(0).encode(), b"PASS " + PASSWORD.encode(), b"AUTH PLAIN " + plain,
                            b"AUTH PLAIN"):
                with pytest.raises(poplib.error_proto) as err:
                    c._shortcmd(command.decode())
                assert err.value.args[0] == refusal, command
            assert c._shortcmd("NOOP") == b"+OK"  # the next command is read as one
            if tls:
                c.stls(context=unverified())
                capa = c.capa()
                assert "USER" in capa and capa["SASL"] == ["PLAIN"], capa
                c.user(address(0))
                assert c.pass_(PASSWORD).startswith(f"+OK maildrop has {MESSAGES} messages".encode())
            c.quit()
            assert d.stop() == 0


def test_fetchmail_downloads_and_removes_the_inbox(seeded, tmp_path):
    """A real POP3 client: fetchmail takes every message and deletes it."""
    out = tmp_path / "mail"
    out.mkdir()
    mda = tmp_path / "mda.sh"
    mda.write_text(f'#!/bin/sh\nexec cat > "$(mktemp -p {out})"\n')
    mda.chmod(0o755)
    host, port = host_port(seeded.addr("pop3_addr"))
    rc = tmp_path / "fetchmailrc"
    rc.write_text(f'set no syslog\npoll {host} port {port} proto pop3 auth password\n'
                  f'  user "{address(0)}" password "{PASSWORD}" is "{address(0)}" here\n'
                  f'  fetchall nokeep sslproto "" mda "{mda}"\n')
    rc.chmod(0o600)
    r = subprocess.run(["fetchmail", "-f", str(rc), "--pidfile", str(tmp_path / "pid"), "-v"],
                       env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    got = sorted(p.read_bytes() for p in out.iterdir())
    assert len(got) == MESSAGES
    assert all(b"Subject:" in m for m in got)
    i = imap(seeded)
    assert imap_uids(i) == []
    i.logout()


def test_failed_logins_are_throttled_and_connections_capped(mirvakd, cert):
    d = seed_and_start(mirvakd, {**cert, "MIRVAK_POP3S_ADDR": "127.0.0.1:0",
                                 "MIRVAK_LIMIT_AUTH_FAILS": "2", "MIRVAK_LIMIT_CONNS_PER_IP": "1"})
    r = Raw(d)
    assert r.cmd(b"USER " + address(0).encode()) == b"+OK send PASS"
    assert r.cmd(b"PASS wrong") == b"-ERR [AUTH] bad credentials"
    # The one connection this address may hold is taken: the next one is
    # refused in clear text on both listeners, before any TLS handshake.
    for field in ("pop3_addr", "pop3s_addr"):
        s = socket.create_connection(host_port(d.addr(field)), timeout=10)
        assert s.makefile("rb").readline() == b"-ERR [SYS/TEMP] too many connections, try later\r\n"
        s.close()
    assert r.cmd(b"PASS wrong") == b"-ERR [AUTH] bad credentials"
    # Two failures: even the right password is refused now.
    assert r.cmd(b"PASS " + PASSWORD.encode()) == b"-ERR [AUTH] too many failed attempts, try later"
    r.close()
    assert d.stop() == 0
