#!/usr/bin/env python3
"""Client side of the IMAP server tests: python3 imaplib and raw sockets.

Usage: imap_client.py CASE PORT. Exits non-zero (with a traceback) when a
check fails.
"""
import imaplib
import re
import socket
import ssl
import sys
import threading
import time

HOST = "127.0.0.1"
ALICE = "alice@example.org"
BOB = "bob@example.org"
PASSWORD = "correct horse"
MSG = b"From: a@example.org\r\nTo: alice@example.org\r\nSubject: hi\r\n\r\nhello\r\n"


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def login(port, user=ALICE):
    c = imaplib.IMAP4(HOST, port)
    c.login(user, PASSWORD)
    return c


class Raw:
    """A line-level client for what imaplib cannot send."""

    def __init__(self, port, tls=None):
        self.sock = socket.create_connection((HOST, port), timeout=10)
        if tls:
            self.sock = tls.wrap_socket(self.sock, server_hostname="localhost")
        self.buf = b""
        self.greeting = self.line()

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed; have %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def until_tagged(self, tag):
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if line.startswith(tag + b" "):
                return lines

    def cmd(self, tag, text):
        self.send(tag + b" " + text + b"\r\n")
        return self.until_tagged(tag)

    def closed(self):
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
                self.buf += chunk
        except (ConnectionResetError, socket.timeout):
            return False


def case_basics(port):
    c = imaplib.IMAP4(HOST, port)
    caps = c.capabilities
    for cap in ("IMAP4REV1", "IDLE", "AUTH=PLAIN", "ENABLE", "UNSELECT", "NAMESPACE"):
        check(cap in caps, "capability %s missing from %r" % (cap, caps))
    check("LOGINDISABLED" not in caps and "STARTTLS" not in caps, "loopback without TLS: %r" % (caps,))
    try:
        c.login(ALICE, "wrong")
        check(False, "a wrong password was accepted")
    except imaplib.IMAP4.error as e:
        check("bad credentials" in str(e), str(e))
    check(c.login(ALICE, PASSWORD)[0] == "OK", "login")
    c.state = "NONAUTH"  # imaplib itself refuses a second LOGIN
    try:
        c.login(BOB, PASSWORD)
        check(False, "a second login was accepted")
    except imaplib.IMAP4.error as e:
        check("BAD" in str(e) and "already logged in" in str(e), str(e))
    c.state = "AUTH"
    typ, data = c.namespace()
    check(data[0] == b'(("" "/")) (("Other Users/" "/")) NIL', data)
    typ, data = c.xatom("ID", "NIL")
    check(typ == "OK", typ)
    typ, data = c.enable("CONDSTORE")
    check(typ == "OK" and c.untagged_responses.get("ENABLED") == [b"CONDSTORE"], (typ, c.untagged_responses))
    typ, data = c.select("INBOX")
    check(typ == "OK" and data == [b"0"], (typ, data))
    typ, data = c.select("INBOX", readonly=True)
    check(typ == "OK", typ)
    check("READ-ONLY" in c.untagged_responses, "examine: %r" % c.untagged_responses)
    typ, data = c.select("Nowhere")
    check(typ == "NO" and b"NONEXISTENT" in data[0], (typ, data))
    check(c.state == "AUTH", "a failed SELECT leaves no selection: %s" % c.state)
    typ, data = c.noop()
    check(typ == "OK", typ)
    typ, data = c.logout()
    check(typ == "BYE", (typ, data))


def case_append(port):
    c = login(port)
    typ, data = c.append("INBOX", r"(\Flagged)", imaplib.Time2Internaldate(time.time()), MSG)
    check(typ == "OK" and re.match(rb"\[APPENDUID 1 \d+\] append done", data[0]), (typ, data))
    typ, data = c.append("INBOX", None, '"17-Dec-2026 05:00:00 +0000"', MSG)
    check(typ == "OK", (typ, data))
    typ, data = c.append("NoSuchBox", None, None, MSG)
    check(typ == "NO" and b"TRYCREATE" in data[0], (typ, data))
    typ, data = c.select("INBOX")
    check(int(data[0]) >= 2, data)
    c.logout()


def case_literal_plus(port):
    r = Raw(port)
    r.cmd(b"a1", b"LOGIN " + ALICE.encode() + b' "' + PASSWORD.encode() + b'"')
    # A non-synchronizing literal: no continuation, the octets follow at once.
    r.send(b"a2 APPEND INBOX {%d+}\r\n" % len(MSG) + MSG + b"\r\n")
    lines = r.until_tagged(b"a2")
    check(lines[-1].startswith(b"a2 OK [APPENDUID 1 "), lines)
    # Refused before the literal: its octets must not run as commands.
    evil = b"x1 LOGOUT\r\n"
    r.send(b"a3 APPEND Missing {%d+}\r\n" % len(evil) + evil + b"\r\n")
    lines = r.until_tagged(b"a3")
    check(b"TRYCREATE" in lines[-1], lines)
    lines = r.cmd(b"a4", b"NOOP")
    check(lines == [b"a4 OK noop\r\n"], lines)
    # A synchronizing literal waits for the continuation.
    r.send(b"a5 APPEND INBOX (\\Seen) {%d}\r\n" % len(MSG))
    check(r.line() == b"+ ready\r\n", "continuation")
    r.send(MSG + b"\r\n")
    check(r.until_tagged(b"a5")[-1].startswith(b"a5 OK"), "sync literal")
    lines = r.cmd(b"a6", b"APPEND INBOX {}")
    check(lines[-1] == b"a6 BAD bad literal size\r\n", lines)


def case_huge_literal(port):
    r = Raw(port)
    r.cmd(b"a1", b"LOGIN " + ALICE.encode() + b' "' + PASSWORD.encode() + b'"')
    # Refused before any octet is sent; no continuation request.
    r.send(b"a2 APPEND INBOX {104857601}\r\n")
    line = r.line()
    check(line == b"a2 NO [TOOBIG] message too large\r\n", line)
    lines = r.cmd(b"a3", b"NOOP")
    check(lines[-1] == b"a3 OK noop\r\n", lines)
    # A huge non-synchronizing literal is not read: the server says why and closes.
    r.send(b"a4 APPEND INBOX {9000000000000+}\r\nxxxx")
    line = r.line()
    check(line == b"a4 NO [TOOBIG] message too large\r\n", line)
    check(r.line().startswith(b"* BYE"), "bye")
    check(r.closed(), "connection left open")


def idle_until(r, pattern, timeout=20):
    deadline = time.time() + timeout
    got = []
    r.sock.settimeout(timeout)
    while time.time() < deadline:
        line = r.line()
        got.append(line)
        if re.match(pattern, line):
            return got
    raise AssertionError("no %r in %r" % (pattern, got))


def case_idle(port):
    c = login(port, ALICE)
    c.create("IdleBox")
    c.logout()
    r = Raw(port)
    r.cmd(b"a1", b"LOGIN " + ALICE.encode() + b' "' + PASSWORD.encode() + b'"')
    lines = r.cmd(b"a2", b"SELECT IdleBox")
    check(lines[-1].startswith(b"a2 OK [READ-WRITE]"), lines)
    r.send(b"a3 IDLE\r\n")
    check(r.line() == b"+ idling\r\n", "idling")
    other = login(port, ALICE)
    other.append("IdleBox", r"(\Deleted)", None, MSG)
    idle_until(r, rb"\* 1 EXISTS")
    other.append("IdleBox", None, None, MSG)
    idle_until(r, rb"\* 2 EXISTS")
    other.select("IdleBox")
    typ, data = other.expunge()
    check(typ == "OK" and data == [b"1"], (typ, data))
    got = idle_until(r, rb"\* 1 EXISTS")
    check(b"* 1 EXPUNGE\r\n" in got, got)
    r.send(b"DONE\r\n")
    check(r.until_tagged(b"a3")[-1] == b"a3 OK idle done\r\n", "done")
    other.logout()


def case_expunge_order(port):
    a = login(port, BOB)
    a.create("Shared")
    for flags in (r"(\Deleted)", None, r"(\Deleted)", None):
        a.append("Shared", flags, None, MSG)
    a.select("Shared")
    b = Raw(port)
    b.cmd(b"b1", b"LOGIN " + BOB.encode() + b' "' + PASSWORD.encode() + b'"')
    lines = b.cmd(b"b2", b"SELECT Shared")
    check(b"* 4 EXISTS\r\n" in lines, lines)
    typ, data = a.expunge()
    # Messages 1 and 3 go, reported from the last down so that each number
    # still holds when it is read.
    check(data == [b"3", b"1"], data)
    lines = b.cmd(b"b3", b"NOOP")
    check(lines == [b"* 1 EXPUNGE\r\n", b"* 2 EXPUNGE\r\n", b"* 2 EXISTS\r\n", b"b3 OK noop\r\n"], lines)
    a.append("Shared", None, None, MSG)
    lines = b.cmd(b"b4", b"NOOP")
    check(lines == [b"* 3 EXISTS\r\n", b"b4 OK noop\r\n"], lines)
    a.logout()


def case_mailboxes(port):
    c = login(port)
    check(c.create("Projects/2026/Q4")[0] == "OK", "create tree")
    typ, data = c.create("Projects")
    check(typ == "NO" and b"ALREADYEXISTS" in data[0], data)
    typ, data = c.create("inbox")
    check(typ == "NO" and b"INBOX always exists" in data[0], data)
    check(c.subscribe("Projects")[0] == "OK", "subscribe")
    typ, data = c.subscribe("Nothing")
    check(typ == "NO" and b"NONEXISTENT" in data[0], data)
    check(c.unsubscribe("Projects")[0] == "OK", "unsubscribe")
    typ, data = c.delete("Projects")
    check(typ == "NO" and b"child mailboxes" in data[0], data)
    typ, data = c.delete("INBOX")
    check(typ == "NO" and b"INBOX cannot" in data[0], data)
    c.append("Projects/2026/Q4", None, None, MSG)
    c.select("Projects/2026/Q4")
    check(c.delete("Projects/2026/Q4")[0] == "OK", "delete selected")
    typ, data = c.select("Projects/2026/Q4")
    check(typ == "NO", "deleted mailbox selectable: %r" % data)
    # A mailbox of the same name starts empty.
    c.create("Projects/2026/Q4")
    typ, data = c.select("Projects/2026/Q4")
    check(typ == "OK" and data == [b"0"], data)
    typ, data = c.unselect()
    check(typ == "OK", typ)
    c.logout()


def case_authenticate(port):
    c = imaplib.IMAP4(HOST, port)
    typ, data = c.authenticate("PLAIN", lambda _: ("\0%s\0%s" % (BOB, PASSWORD)).encode())
    check(typ == "OK", (typ, data))
    c.logout()
    r = Raw(port)
    r.send(b"a1 AUTHENTICATE PLAIN\r\n")
    check(r.line() == b"+ \r\n", "continuation")
    r.send(b"*\r\n")
    check(r.line() == b"a1 BAD authentication cancelled\r\n", "cancel")
    lines = r.cmd(b"a2", b"AUTHENTICATE XOAUTH2 abc")
    check(lines[-1] == b"a2 NO unsupported authentication mechanism\r\n", lines)
    lines = r.cmd(b"a3", b"AUTHENTICATE PLAIN !!!")
    check(lines[-1] == b"a3 BAD invalid PLAIN credential\r\n", lines)


def case_framing(port):
    r = Raw(port)
    check(r.greeting == b"* OK Quorvel IMAP ready\r\n", r.greeting)
    table = [
        (b"t1 noop", [b"t1 OK noop\r\n"]),
        (b"t2", [b"t2 BAD unsupported\r\n"]),
        (b"t3 CHECK", [b"t3 BAD unsupported\r\n"]),
        (b"t4 UID", [b"t4 BAD uid subcommand\r\n"]),
        (b"t5 uid frobnicate 1", [b"t5 BAD uid subcommand\r\n"]),
        (b"t6 NAMESPACE", [b"t6 NO login first\r\n"]),
        (b"t7 ENABLE CONDSTORE", [b"t7 NO login first\r\n"]),
        (b"t8 SELECT INBOX", [b"t8 NO login first\r\n"]),
        (b"t9 IDLE", [b"t9 NO login first\r\n"]),
        (b"t10 UNSELECT", [b"t10 BAD UNSELECT requires a selected mailbox\r\n"]),
        (b"t11 STARTTLS", [b"t11 BAD unsupported\r\n"]),
        (b"t12 LOGIN nobody@example.org x", [b"t12 NO bad credentials\r\n"]),
    ]
    for line, want in table:
        got = r.cmd(line.split(b" ")[0], b" ".join(line.split(b" ")[1:])) if b" " in line else None
        if got is None:
            r.send(line + b"\r\n")
            got = r.until_tagged(line)
        check(got == want, (line, got))
    r.send(b"t\xff\xfe NOOP\r\n")
    check(r.line() == b"* BAD [CLIENTBUG] command line is not valid UTF-8\r\n", "utf-8")
    r.send(b"\r\n")
    check(r.line() == b" BAD unsupported\r\n", "empty line")
    r.send(b"z1 LOGIN " + ALICE.encode() + b' "' + PASSWORD.encode() + b'"\r\r\n')
    check(r.until_tagged(b"z1")[-1] == b"z1 OK logged in\r\n", "CR CR LF")
    lines = r.cmd(b"z2", b"ENABLE CONDSTORE CONDSTORE XYZ")
    check(lines == [b"* ENABLED CONDSTORE CONDSTORE\r\n", b"z2 OK enable done\r\n"], lines)
    lines = r.cmd(b"z3", b"ENABLE UTF8=ACCEPT")
    check(lines == [b"z3 OK enable done\r\n"], lines)
    r.cmd(b"z4", b"SELECT INBOX")
    lines = r.cmd(b"z5", b"ENABLE CONDSTORE")
    check(lines[-1] == b"z5 BAD ENABLE is not permitted once a mailbox is selected\r\n", lines)
    lines = r.cmd(b"z6", b"SELECT Nowhere")
    check(lines[0] == b"* OK [CLOSED] previous mailbox closed\r\n", lines)
    lines = r.cmd(b"z7", b"LOGOUT")
    check(lines == [b"* BYE Quorvel\r\n", b"z7 OK bye\r\n"], lines)
    check(r.closed(), "open after logout")


def case_throttle(port):
    c = imaplib.IMAP4(HOST, port)
    for _ in range(3):
        try:
            c.login(ALICE, "wrong")
        except imaplib.IMAP4.error:
            pass
    try:
        c.login(ALICE, PASSWORD)
        check(False, "a throttled address logged in")
    except imaplib.IMAP4.error as e:
        check("[LIMIT]" in str(e), str(e))


def unverified():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def case_starttls(port):
    c = imaplib.IMAP4(HOST, port)
    check("STARTTLS" in c.capabilities and "LOGINDISABLED" in c.capabilities, c.capabilities)
    try:
        c.login(ALICE, PASSWORD)
        check(False, "cleartext login accepted")
    except imaplib.IMAP4.error as e:
        check("PRIVACYREQUIRED" in str(e), str(e))
    c.starttls(ssl_context=unverified())
    check("AUTH=PLAIN" in c.capabilities and "STARTTLS" not in c.capabilities, c.capabilities)
    check(c.login(ALICE, PASSWORD)[0] == "OK", "login over TLS")
    c.logout()


def case_implicit_tls(port):
    c = imaplib.IMAP4_SSL(HOST, port, ssl_context=unverified())
    check("AUTH=PLAIN" in c.capabilities and "STARTTLS" not in c.capabilities, c.capabilities)
    c.login(ALICE, PASSWORD)
    check(c.select("INBOX")[0] == "OK", "select over TLS")
    c.logout()


def case_stalled_handshake(port):
    s = socket.create_connection((HOST, port), timeout=10)
    start = time.time()
    check(s.recv(10) == b"", "a stalled handshake was kept")
    check(time.time() - start < 8, "handshake time-out too slow")


def case_timeouts(port):
    r = Raw(port)
    r.sock.settimeout(10)
    start = time.time()
    check(r.line() == b"* BYE idle for too long\r\n", "idle bye")
    check(r.closed() and time.time() - start < 8, "idle connection kept")
    r = Raw(port)
    r.send(b"a1 NOOP " + b"x" * 4096)
    check(r.line() == b"* BYE command line too long\r\n", "long line")
    check(r.closed(), "long line kept")


def case_proxy(port):
    c = login(port, ALICE)
    typ, data = c.append("INBOX", None, None, MSG)
    check(typ == "OK" and b"APPENDUID" in data[0], (typ, data))
    typ, data = c.select("INBOX")
    check(typ == "OK" and int(data[0]) >= 1, data)
    check(c.logout()[0] == "BYE", "logout through the proxy")
    # Pipelined commands behind the login reach the owning cell.
    r = Raw(port)
    r.send(b"p1 LOGIN " + ALICE.encode() + b' "' + PASSWORD.encode() + b'"\r\np2 NOOP\r\n')
    check(r.until_tagged(b"p1")[-1] == b"p1 OK logged in\r\n", "proxied login")
    check(r.until_tagged(b"p2")[-1] == b"p2 OK noop\r\n", "pipelined noop")
    r.cmd(b"p3", b"LOGOUT")
    for _ in range(2):
        c = imaplib.IMAP4(HOST, port)
        try:
            c.login(ALICE, "wrong")
            check(False, "the owning cell accepted a wrong password")
        except imaplib.IMAP4.error as e:
            check("bad credentials" in str(e), str(e))
    c = imaplib.IMAP4(HOST, port)
    try:
        c.login(ALICE, PASSWORD)
        check(False, "a throttled client was proxied")
    except imaplib.IMAP4.error as e:
        check("[LIMIT]" in str(e), str(e))


def case_proxy_unavailable(port):
    c = imaplib.IMAP4(HOST, port)
    try:
        c.login(ALICE, PASSWORD)
        check(False, "logged in without a proxy")
    except imaplib.IMAP4.error as e:
        check("[UNAVAILABLE] try later" in str(e), str(e))


if __name__ == "__main__":
    globals()["case_" + sys.argv[1]](int(sys.argv[2]))
    print("ok", sys.argv[1])
