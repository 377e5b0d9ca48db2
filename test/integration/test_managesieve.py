"""ManageSieve listeners of the running mirvakd, driven by python3-sievelib and a raw socket client.

mirvak-seed writes accounts with a password; scripts go in over ManageSieve, mail
comes in over SMTP (smtplib) and where it was filed is read over IMAP.
"""

import base64
import imaplib
import pathlib
import re
import socket
import ssl
import subprocess
import time

import pytest
from sievelib.managesieve import Client

from conftest import host_port, run_seed, unverified
from netns import NetNs
from test_delivery import PASSWORD, WAIT
from test_delivery_rules import imap_count, send

DOMAIN = "sieve.example"


def address(i):
    return f"user{i}@{DOMAIN}"


def seed_and_start(mirvakd, extra=None, netns=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Sieve", "--domain", DOMAIN, "--mailboxes", "2", "--msgs-per-mailbox", "0",
             "--concurrency", "2")
    return mirvakd.start({"MIRVAK_MAILAUTH": "off", **(extra or {})}, netns=netns)


def plain(user, password):
    return base64.b64encode(f"\0{user}\0{password}".encode()).decode()


def script_filing(subject, folder):
    return (f'require ["fileinto"];\r\nif header :contains "subject" "{subject}" {{\r\n'
            f'  fileinto "{folder}";\r\n}}\r\n')


def mail(subject, to):
    return (f"From: sender@remote.example\r\nTo: {to}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}.{time.monotonic_ns()}@remote.example>\r\n\r\n"
            f"body of {subject}\r\n").encode()


def wait_for_folder(d, user, folder, count):
    deadline = time.monotonic() + WAIT
    while True:
        got = imap_count(d, user, folder)
        if got >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


class Raw:
    """A ManageSieve client on a bare socket, for what sievelib does not send."""

    def __init__(self, d, field="managesieve_addr", tls=False):
        s = socket.create_connection(host_port(d.addr(field)), timeout=10)
        if tls:
            s = unverified().wrap_socket(s, server_hostname="localhost")
        self.s = s
        self.f = s.makefile("rb")
        self.greeting = self.until_status()

    def line(self):
        return self.f.readline().rstrip(b"\r\n")

    def until_status(self):
        lines = []
        while True:
            raw = self.f.readline()
            if not raw:  # end of input
                return lines + [b""]
            line = raw.rstrip(b"\r\n")
            lines.append(line)
            if line.startswith((b"OK", b"NO", b"BYE")):
                return lines

    def cmd(self, text):
        self.s.sendall(text + b"\r\n")
        return self.until_status()[-1]

    def login(self, user, password=PASSWORD):
        return self.cmd(b'AUTHENTICATE "PLAIN" "' + plain(user, password).encode() + b'"')

    def closed(self):
        """True when the server closed the connection without another byte."""
        return self.f.read() == b""

    def close(self):
        self.s.close()


def test_sievelib_uploads_and_activates_the_script_that_files_the_next_delivery(mirvakd):
    d = seed_and_start(mirvakd)
    user = address(0)
    # The folders the scripts file into.
    assert imap_count(d, user, "Filed") == 0
    assert imap_count(d, user, "Other") == 0

    c = Client(*host_port(d.addr("managesieve_addr")))
    assert c.connect(user, PASSWORD, authmech="PLAIN"), c.errmsg
    assert c.get_implementation() == "Quorvel"
    assert "fileinto" in c.get_sieve_capabilities()
    assert c.listscripts() == (None, [])
    assert c.putscript("rules", script_filing("quarterly", "Filed")), c.errmsg
    assert c.putscript("other", script_filing("quarterly", "Other")), c.errmsg
    assert c.checkscript(script_filing("x", "y"))
    assert c.havespace("rules", 1000)
    assert c.setactive("rules"), c.errmsg
    assert c.listscripts() == ("rules", ["other"])
    # (sievelib gives the text with its line ends changed.)
    assert c.getscript("rules").splitlines() == script_filing("quarterly", "Filed").splitlines()

    send(d, "sender@remote.example", user, mail("quarterly report", user))
    assert wait_for_folder(d, user, "Filed", 1) == 1
    assert imap_count(d, user, "Other") == 0

    # Another script activated: the next delivery follows it.
    assert c.setactive("other"), c.errmsg
    send(d, "sender@remote.example", user, mail("quarterly figures", user))
    assert wait_for_folder(d, user, "Other", 1) == 1
    assert imap_count(d, user, "Filed") == 1

    # The active script cannot go; renamed, it stays active.
    assert not c.deletescript("other")
    assert c.renamescript("other", "renamed"), c.errmsg
    assert c.listscripts() == ("renamed", ["rules"])
    assert c.deletescript("rules")
    # Deactivated: delivery keeps mail in the INBOX.
    assert c.setactive("")
    send(d, "sender@remote.example", user, mail("quarterly close", user))
    assert wait_for_folder(d, user, "INBOX", 1) == 1
    assert imap_count(d, user, "Other") == 1
    c.logout()
    assert d.stop() == 0


def test_a_redirect_to_an_address_smtp_cannot_carry_is_refused_when_stored(mirvakd):
    d = seed_and_start(mirvakd)
    c = Client(*host_port(d.addr("managesieve_addr")))
    assert c.connect(address(0), PASSWORD, authmech="PLAIN"), c.errmsg
    for target, why in [
        ("friend..twice@remote.example", "the local part holds two dots in a row"),
        ("friend@evil.example@remote.example", "the domain holds a character a host name cannot have"),
        ("friend@remote.example.", "the domain has an empty label"),
        ("l" * 65 + "@remote.example", "the local part is longer than 64 octets"),
    ]:
        script = f'redirect "{target}";\r\n'
        assert not c.checkscript(script), target
        assert not c.putscript("fwd", script), target
        assert c.errmsg.decode() == f"line 1: redirect address is not a valid mailbox ({why})", c.errmsg
    # A vacation reply's sender is held to the same rule.
    assert not c.putscript("away", 'require "vacation";\r\nvacation :from "me@-remote.example" "away";\r\n')
    assert b"vacation :from address is not a valid mailbox" in c.errmsg, c.errmsg
    assert c.listscripts() == (None, [])
    assert c.putscript("fwd", 'redirect "friend@remote.example";\r\n'), c.errmsg
    c.logout()
    assert d.stop() == 0


def test_no_filing_into_the_shared_namespace(mirvakd):
    d = seed_and_start(mirvakd)
    user, other = address(0), address(1)
    c = Client(*host_port(d.addr("managesieve_addr")))
    assert c.connect(user, PASSWORD, authmech="PLAIN"), c.errmsg
    # Named in the script: refused when stored.
    for target in (f"Other Users/{other}/INBOX", "Other Users"):
        assert not c.putscript("shared", script_filing("x", target)), target
        assert "line 3: fileinto cannot file into the shared namespace" in c.errmsg.decode(), c.errmsg
    # Made at delivery: that fileinto fails and the message is kept.
    made = ('require ["fileinto", "variables"];\r\n'
            'if header :matches "subject" "to *" {\r\n  fileinto "Other Users/${1}@' + DOMAIN + '/INBOX";\r\n}\r\n')
    assert c.putscript("made", made), c.errmsg
    assert c.setactive("made"), c.errmsg
    c.logout()
    send(d, "sender@remote.example", user, mail(f"to {other.split('@')[0]}", user))
    assert wait_for_folder(d, user, "INBOX", 1) == 1
    i = imaplib.IMAP4(*host_port(d.addr("imap_addr")))
    i.login(user, PASSWORD)
    typ, listed = i.list()
    assert typ == "OK" and not [m for m in listed if b"Other Users" in m], listed
    i.logout()
    assert d.stop() == 0


def test_no_login_in_clear_off_loopback_without_a_certificate(mirvakd):
    # Without a certificate nothing can protect a password on a listener
    # off loopback: no mechanism is offered and none is taken.
    with NetNs(["198.51.100.0/24"]) as ns:
        d = seed_and_start(mirvakd, {"MIRVAK_MANAGESIEVE_ADDR": "0.0.0.0:0"}, netns=ns.name)
        port = host_port(d.addr("managesieve_addr"))[1]
        with ns.entered():
            s = socket.create_connection(("198.51.100.1", port), timeout=10, source_address=("198.51.100.7", 0))
            c = Client("198.51.100.1", port)
            assert not c.connect(address(0), PASSWORD, starttls=False, authmech="PLAIN")
        r = Raw.__new__(Raw)
        r.s, r.f = s, s.makefile("rb")
        greeting = r.until_status()
        assert b'"SASL" ""' in greeting and not [g for g in greeting if b"STARTTLS" in g], greeting
        # The refusal names no STARTTLS that the listener does not offer.
        assert r.login(address(0)) == ENCRYPT_NEEDED_NO_TLS
        assert r.cmd(b'AUTHENTICATE "PLAIN"') == ENCRYPT_NEEDED_NO_TLS
        assert r.cmd(b"STARTTLS").startswith(b"NO"), "STARTTLS without a certificate"
        assert r.cmd(b"LISTSCRIPTS") == b'NO "authenticate first"'
        r.close()
        assert d.stop() == 0


def test_protocol_errors_and_bad_input(mirvakd):
    d = seed_and_start(mirvakd)
    user = address(1)
    r = Raw(d)
    assert r.greeting[0] == b'"IMPLEMENTATION" "Quorvel"'
    assert r.greeting[-1] == b'OK "Quorvel ManageSieve ready"'
    assert b'"STARTTLS"' not in r.greeting  # no TLS configuration
    # Commands before login, unknown and malformed commands.
    for line, reply in [
        (b'GETSCRIPT "x"', b'NO "authenticate first"'),
        (b"listscripts", b'NO "authenticate first"'),
        (b"STARTTLS", b'NO "unknown command"'),
        (b"NOOPS", b'NO "unknown command"'),
        (b'  "noop" ', b'OK "noop"'),
        (b'PUTSCRIPT "open', b'NO "malformed command"'),
        (b"{5+}\r\nNOOPS", b'NO "malformed command"'),  # (its octets are read past)
        # SASL: bad base64, an unsupported mechanism, none at all, cancelled.
        (b'AUTHENTICATE "PLAIN" "!!!not base64"', b'NO "bad response"'),
        (b'AUTHENTICATE "PLAIN" "AHVzZXIAcHc"', b'NO "bad response"'),
        (b'AUTHENTICATE "XOAUTH2" "eA=="', b'NO "unsupported mechanism"'),
        (b"AUTHENTICATE", b'NO "unsupported mechanism"'),
        (b'AUTHENTICATE "PLAIN" "' + plain(user, "wrong").encode() + b'"', b'NO "bad credentials"'),
    ]:
        assert r.cmd(line) == reply, line
    # The PLAIN exchange without an initial response, cancelled.
    r.s.sendall(b'AUTHENTICATE "PLAIN"\r\n')
    assert r.line() == b'""'
    assert r.cmd(b'"*"') == b'NO "cancelled"'

    assert r.login(user) == b'OK "authenticated"'
    # Invalid Sieve: the parser's error with its line, for PUTSCRIPT and CHECKSCRIPT alike.
    bad = b"keep;\r\n@;\r\n"
    assert r.cmd(b'CHECKSCRIPT {%d+}\r\n' % len(bad) + bad) == b"NO \"line 2: unexpected character '@'\""
    assert r.cmd(b'PUTSCRIPT "bad" {%d+}\r\n' % len(bad) + bad) == b"NO \"line 2: unexpected character '@'\""
    assert r.cmd(b"LISTSCRIPTS") == b'OK "listscripts done"'
    # Two literals across lines, and names checked.
    good = b"keep;\r\n"
    assert r.cmd(b'PUTSCRIPT {4+}\r\nname {%d+}\r\n' % len(good) + good) == b'OK "putscript done"'
    assert r.cmd(b'PUTSCRIPT "   " "keep;"') == b'NO "bad script name"'
    # One limit, the store's: what HAVESPACE allows PUTSCRIPT stores, and
    # what it refuses is refused for good (never TRYLATER).
    for size, reply in [(b"100000", b'OK "space available"'), (b"100001", b'NO (QUOTA/MAXSIZE) "script too large"'),
                        (b"131072", b'NO (QUOTA/MAXSIZE) "script too large"'),
                        (b"-1", b'NO (QUOTA/MAXSIZE) "script too large"')]:
        assert r.cmd(b'HAVESPACE "x" ' + size) == reply
    # 100,000 octets make the largest script; one more is refused, and so is
    # a script that is not UTF-8 (never stored with U+FFFD in its place).
    largest = b"#" * 99999 + b"\n"
    assert r.cmd(b'CHECKSCRIPT {%d+}\r\n' % len(largest) + largest) == b'OK "script is valid"'
    assert r.cmd(b'PUTSCRIPT "big" {%d+}\r\n' % len(largest) + largest) == b'OK "putscript done"'
    r.s.sendall(b'GETSCRIPT "big"\r\n')
    assert r.until_status()[:2] == [b"{100000}", b"#" * 99999], "the largest script did not read back"
    assert r.cmd(b'DELETESCRIPT "big"') == b'OK "deletescript done"'
    for command in (b"CHECKSCRIPT", b'PUTSCRIPT "big"'):
        for extra in (b"#", b"#" * 31072):
            assert r.cmd(command + b' {%d+}\r\n' % (len(largest) + len(extra)) + largest + extra) == \
                b'NO (QUOTA/MAXSIZE) "script too large"'
    for command in (b"CHECKSCRIPT", b'PUTSCRIPT "latin1"'):
        assert r.cmd(command + b' {9+}\r\n# caf\xe9\r\n\r\n') == b'NO "script is not valid UTF-8"'
        assert r.cmd(command + b' "# caf\xe9"') == b'NO "script is not valid UTF-8"'
    r.s.sendall(b'GETSCRIPT "name"\r\n')
    assert r.until_status() == [b"{7}", b"keep;", b"", b'OK "getscript done"']
    r.s.sendall(b"LISTSCRIPTS\r\n")
    assert r.until_status() == [b'"name"', b'OK "listscripts done"']
    # A parser error says in words what was expected and what was found.
    assert r.cmd(b'CHECKSCRIPT "if true keep;"') == b'NO "line 1: expected \\"{\\", got the name \\"keep\\""'
    assert r.cmd(b'CHECKSCRIPT "keep"') == b'NO "line 1: expected \\";\\", got the end of the script"'
    # One login per session: a second AUTHENTICATE is refused, whatever its
    # credentials, and the session stays with the first account.
    assert r.login(address(0)) == b'NO "already authenticated"'
    r.s.sendall(b"LISTSCRIPTS\r\n")
    assert r.until_status() == [b'"name"', b'OK "listscripts done"']
    r.close()

    # A line over 8192 bytes ends the session without a reply.
    r = Raw(d)
    r.s.sendall(b"NOOP " + b"x" * 8200 + b"\r\n")
    assert r.closed()
    r.close()
    assert d.stop() == 0


# What a refused command leaves on the connection: its literal (here a
# script whose lines are commands) is read past, never run. Each case is
# the command's bytes up to the literal's octets and what it is answered.
PAYLOAD = b'DELETESCRIPT "victim"\r\nPUTSCRIPT "planted" "discard;"\r\n'
N = len(PAYLOAD)
REFUSED_WITH_LITERALS = [
    (b'PUTSCRIPT "   " {%d+}\r\n' % N, b'NO "bad script name"'),
    (b'PUTSCRIPT "   " {%d}\r\n' % N, b'NO "bad script name"'),
    (b'PUTSCRIPT {3+}\r\n    {%d+}\r\n' % N, b'NO "bad script name"'),
    (b'PUTSCRIPT "bad" {%d+}\r\n' % N, b'NO "line 1: unknown command: deletescript"'),
    (b'RENAMESCRIPT "victim" {%d+}\r\n' % N, b'NO "bad script name"'),
    (b'HAVESPACE "victim" {%d+}\r\n' % N, b'NO (QUOTA/MAXSIZE) "script too large"'),
    (b'AUTHENTICATE "PLAIN" {%d+}\r\n' % N, b'NO "already authenticated"'),
    (b'SETACTIVE "nothing" {%d+}\r\n' % N, b'NO (NONEXISTENT) "no such script"'),
    (b'FROBNICATE {%d+}\r\n' % N, b'NO "unknown command"'),
    (b'{%d+}\r\n' % N, b'NO "malformed command"'),
    (b'PUTSCRIPT "open {%d+}\r\n' % N, b'NO "malformed command"'),
    (b'PUTSCRIPT "x" "keep;" {%d+}\r\n' % N, b'OK "putscript done"'),
]


def test_a_refused_command_never_runs_its_literal(mirvakd):
    d = seed_and_start(mirvakd)
    user = address(0)
    r = Raw(d)
    assert r.login(user) == b'OK "authenticated"'
    assert r.cmd(b'PUTSCRIPT "victim" "keep;"') == b'OK "putscript done"'

    def in_sync():
        r.s.sendall(b'NOOP "sync"\r\n')
        return r.until_status() == [b'OK (TAG "sync") "noop"']

    for head, reply in REFUSED_WITH_LITERALS:
        r.s.sendall(head + PAYLOAD + b"\r\n")
        assert r.until_status()[-1] == reply, head
        assert in_sync(), head
    # A literal over the script limit is answered, read past, and the
    # session goes on; so does one announced with a size no script has.
    for size in (131073, 4 * 131072):
        body = PAYLOAD * (size // N) + b"#" * (size % N)
        r.s.sendall(b'PUTSCRIPT "x" {%d+}\r\n' % size + body + b"\r\n")
        assert r.until_status() == [b'NO (QUOTA/MAXSIZE) "script too large"'], size
        assert in_sync(), size
    # Before login too: nothing of the literal is read as a command.
    before = Raw(d)
    before.s.sendall(b'PUTSCRIPT "x" {%d+}\r\n' % N + PAYLOAD + b"\r\nNOOP\r\n")
    assert before.until_status() == [b'NO "authenticate first"']
    assert before.until_status() == [b'OK "noop"']
    # Nor of a SASL response sent as a literal after the server's challenge.
    before.s.sendall(b'AUTHENTICATE "PLAIN"\r\n')
    assert before.line() == b'""'
    before.s.sendall(b"{%d+}\r\n" % N + PAYLOAD + b"\r\nNOOP\r\n")
    assert before.until_status() == [b'NO "bad response"']
    assert before.until_status() == [b'OK "noop"']
    before.close()

    r.s.sendall(b"LISTSCRIPTS\r\n")
    assert r.until_status() == [b'"victim"', b'"x"', b'OK "listscripts done"']
    # A literal too large even to read past: answered, then the session ends.
    r.s.sendall(b'PUTSCRIPT "x" {99999999999+}\r\n' + PAYLOAD)
    assert r.until_status() == [b'NO (QUOTA/MAXSIZE) "script too large"']
    assert r.closed()
    r.close()
    assert d.stop() == 0


def test_failed_logins_are_throttled_per_address_without_a_shared_limiter(mirvakd):
    # No MIRVAK_LIMIT_*: POP3 and ManageSieve each keep their own count of
    # refused logins per client address. Ten names sprayed with wrong
    # passwords from one connection (each name refused once, so no account
    # locks), then the right password of a real account: refused unchecked.
    d = seed_and_start(mirvakd)
    sprayed = [f"nobody{i}@{DOMAIN}" for i in range(10)]

    def pop3_login(f, s, user, password):
        s.sendall(b"USER " + user.encode() + b"\r\nPASS " + password.encode() + b"\r\n")
        assert f.readline() == b"+OK send PASS\r\n"
        return f.readline().rstrip(b"\r\n")

    s = socket.create_connection(host_port(d.addr("pop3_addr")), timeout=10)
    f = s.makefile("rb")
    assert f.readline().startswith(b"+OK")
    for user in sprayed:
        assert pop3_login(f, s, user, "wrong") == b"-ERR [AUTH] bad credentials", user
    assert pop3_login(f, s, address(0), PASSWORD) == b"-ERR [AUTH] too many failed attempts, try later"
    s.close()

    r = Raw(d)
    for user in sprayed:
        assert r.login(user, "wrong") == b'NO "bad credentials"', user
    assert r.login(address(0)) == b'NO (TRYLATER) "too many failed attempts, try later"'
    r.close()
    assert d.stop() == 0


def test_failed_logins_are_throttled_and_connections_capped(mirvakd, cert):
    d = seed_and_start(mirvakd, {**cert, "MIRVAK_MANAGESIEVE_TLS_ADDR": "127.0.0.1:0",
                                 "MIRVAK_LIMIT_AUTH_FAILS": "2", "MIRVAK_LIMIT_CONNS_PER_IP": "1"})
    user = address(0)
    r = Raw(d)
    assert b'"STARTTLS"' in r.greeting
    assert r.login(user, "wrong") == b'NO "bad credentials"'
    # The one connection this address may hold is taken: the next one is
    # refused in clear text on both listeners, before any TLS handshake.
    for field in ("managesieve_addr", "managesieve_tls_addr"):
        s = socket.create_connection(host_port(d.addr(field)), timeout=10)
        assert s.makefile("rb").readline() == b'BYE (TRYLATER) "too many connections, try later"\r\n'
        s.close()
    assert r.login(user, "wrong") == b'NO "bad credentials"'
    assert r.login(user) == b'NO (TRYLATER) "too many failed attempts, try later"'
    r.close()
    assert d.stop() == 0


def test_implicit_tls_and_starttls(mirvakd, cert):
    d = seed_and_start(mirvakd, {**cert, "MIRVAK_MANAGESIEVE_TLS_ADDR": "127.0.0.1:0"})
    user = address(0)
    r = Raw(d, "managesieve_tls_addr", tls=True)
    assert b'"STARTTLS"' not in r.greeting
    assert r.login(user) == b'OK "authenticated"'
    assert r.cmd(b"LISTSCRIPTS") == b'OK "listscripts done"'
    r.close()

    # STARTTLS on the plain listener, with sievelib.
    c = Client(*host_port(d.addr("managesieve_addr")))
    assert c.connect(user, PASSWORD, starttls=True, authmech="PLAIN"), c.errmsg
    assert c.putscript("tls", "keep;\r\n")
    assert c.listscripts() == (None, ["tls"])
    c.logout()

    # After the handshake the capabilities come unasked, and a NOOP with a
    # tag marks where they end (what sieve-connect sends to find it).
    r = Raw(d)
    assert r.cmd(b"STARTTLS") == b'OK "begin TLS negotiation"'
    r.s = unverified().wrap_socket(r.s, server_hostname="localhost")
    r.f = r.s.makefile("rb")
    r.s.sendall(b'NOOP "STARTTLS-RESYNC-CAPA"\r\n')
    after = r.until_status()
    assert after[0] == b'"IMPLEMENTATION" "Quorvel"' and b'"STARTTLS"' not in after
    assert after[-1] == b'OK "TLS negotiation successful"'
    assert r.until_status() == [b'OK (TAG "STARTTLS-RESYNC-CAPA") "noop"']
    r.close()

    # The loopback listener takes a login before STARTTLS as well.
    r = Raw(d)
    assert b'"SASL" "PLAIN"' in r.greeting and b'"STARTTLS"' in r.greeting
    assert r.login(user) == b'OK "authenticated"'
    r.close()

    # sieve-connect verifies the certificate, logs in over STARTTLS and lists.
    host, port = host_port(d.addr("managesieve_addr"))
    listed = subprocess.run(["sieve-connect", "--server", "localhost", "--port", str(port), "--user", user,
                             "--passwordfd", "0", "--authmech", "PLAIN", "--tlscafile", cert["MIRVAK_TLS_CERT"],
                             "--noclearauth", "--list"],
                            input=PASSWORD + "\n", capture_output=True, text=True, timeout=30)
    assert listed.returncode == 0, listed.stdout + listed.stderr
    assert listed.stdout.split() == ['"tls"'], listed.stdout
    assert d.stop() == 0


ENCRYPT_NEEDED = b'NO (ENCRYPT-NEEDED) "logins are disabled on a connection without TLS; use STARTTLS"'
ENCRYPT_NEEDED_NO_TLS = b'NO (ENCRYPT-NEEDED) "logins are disabled on a connection without TLS"'


def test_no_login_before_starttls_on_a_listener_off_loopback(mirvakd, cert):
    # mirvakd runs in a network namespace of its own, its plain ManageSieve
    # listener on all addresses there; the client comes from 198.51.100.7.
    with NetNs(["198.51.100.0/24"]) as ns:
        d = seed_and_start(mirvakd, {**cert, "MIRVAK_MANAGESIEVE_ADDR": "0.0.0.0:0"}, netns=ns.name)
        port = host_port(d.addr("managesieve_addr"))[1]
        user = address(0)
        with ns.entered():
            s = socket.create_connection(("198.51.100.1", port), timeout=10, source_address=("198.51.100.7", 0))
            c = Client("198.51.100.1", port)
            assert not c.connect(user, PASSWORD, starttls=False, authmech="PLAIN")
            assert c.errmsg == b"No suitable mechanism found", c.errmsg
            tls_client = Client("198.51.100.1", port)
            assert tls_client.connect(user, PASSWORD, starttls=True, authmech="PLAIN"), tls_client.errmsg
        r = Raw.__new__(Raw)
        r.s, r.f = s, s.makefile("rb")
        # Before TLS no mechanism is offered, and none is taken: the right
        # password, with or without an initial response, is refused unread.
        greeting = r.until_status()
        assert b'"SASL" ""' in greeting and b'"STARTTLS"' in greeting and b"PLAIN" not in b"".join(greeting)
        assert r.login(user) == ENCRYPT_NEEDED
        assert r.cmd(b'AUTHENTICATE "PLAIN"') == ENCRYPT_NEEDED  # no empty challenge first
        assert r.cmd(b'AUTHENTICATE "NOPE"') == b'NO "unsupported mechanism"'
        assert r.cmd(b"LISTSCRIPTS") == b'NO "authenticate first"'
        s.sendall(b"CAPABILITY\r\n")
        assert b'"SASL" ""' in b"".join(r.until_status())
        # After STARTTLS the capabilities come again with PLAIN, and it is taken.
        assert r.cmd(b"STARTTLS") == b'OK "begin TLS negotiation"'
        r.s = unverified().wrap_socket(s, server_hostname="localhost")
        r.f = r.s.makefile("rb")
        after = r.until_status()
        assert b'"SASL" "PLAIN"' in after and after[-1] == b'OK "TLS negotiation successful"', after
        assert r.login(user) == b'OK "authenticated"'
        assert r.cmd(b"LISTSCRIPTS") == b'OK "listscripts done"'
        r.close()
        assert tls_client.listscripts() == (None, [])
        tls_client.logout()
        # sieve-connect, refusing clear-text logins, upgrades and logs in.
        listed = subprocess.run(["ip", "netns", "exec", ns.name, "sieve-connect", "--server", "localhost",
                                 "--port", str(port), "--user", user, "--passwordfd", "0", "--authmech", "PLAIN",
                                 "--tlscafile", cert["MIRVAK_TLS_CERT"], "--noclearauth", "--list"],
                                input=PASSWORD + "\n", capture_output=True, text=True, timeout=30)
        assert listed.returncode == 0, listed.stdout + listed.stderr
        assert d.stop() == 0


def test_the_extensions_documented_are_the_ones_the_capability_lists(mirvakd):
    # self-service.md lists the extensions a script may require; they are the
    # ones the server announces, and one it does not is refused when stored.
    d = seed_and_start(mirvakd)
    r = Raw(d)
    line = [g for g in r.greeting if g.startswith(b'"SIEVE" ')][0]
    announced = line.split(b'"')[3].decode().split()
    doc = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "self-service.md").read_text()
    m = re.search(r'`"SIEVE"`\s+line: `([^`]+)`', doc)
    assert m, "self-service.md lists no Sieve extensions"
    assert m.group(1).split() == announced
    assert r.login(address(0)) == b'OK "authenticated"'
    script = b'require ["fileinto","mailbox"];\r\nfileinto :create "Reports";\r\n'
    r.s.sendall(b'PUTSCRIPT "x" {%d+}\r\n' % len(script) + script + b"\r\n")
    assert r.until_status()[-1] == b'NO "line 1: unsupported capability: mailbox"'
    r.close()
    assert d.stop() == 0
