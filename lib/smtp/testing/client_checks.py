"""Client-side checks run against a live SMTP server by the session tests.

Usage: client_checks.py <check> <json-config>
The config holds the ports of the listeners and the CA file. Each check
raises on a wrong answer; the exit status tells the test.
"""
import base64
import json
import smtplib
import socket
import ssl
import sys
import time

cfg = json.loads(sys.argv[2])
HOST = "127.0.0.1"


def expect(got, code, text=None):
    c, m = got
    m = m.decode() if isinstance(m, bytes) else m
    assert c == code, (c, m, code)
    if text is not None:
        assert text in m, (m, text)


def raw(port, chat, timeout=10):
    """Sends each item (bytes) after reading what came before; gives every reply."""
    s = socket.create_connection((HOST, port), timeout=timeout)
    f = s.makefile("rb")
    out = [f.readline()]
    for item in chat:
        s.sendall(item)
        out.append(f.readline())
    s.close()
    return out


def read_reply(f):
    lines = []
    while True:
        line = f.readline()
        lines.append(line)
        if len(line) < 4 or line[3:4] != b"-":
            return b"".join(lines)


def ehlo_inbound():
    s = smtplib.SMTP(HOST, cfg["inbound"], timeout=10)
    code, msg = s.ehlo("client.test")
    assert code == 250
    lines = msg.decode().split("\n")
    assert lines[0] == "mx.test greets you", lines
    assert lines[1:] == ["PIPELINING", "SIZE 10000", "8BITMIME", "ENHANCEDSTATUSCODES", "SMTPUTF8",
                         "CHUNKING", "STARTTLS", "OK"], lines
    expect(s.docmd("AUTH", "PLAIN"), 503, "AUTH is for the submission port")
    expect(s.docmd("VRFY", "postmaster"), 252)
    expect(s.docmd("HELP"), 500, "command not recognized")
    expect(s.docmd("NOOP"), 250)
    s.quit()


def deliver_inbound():
    s = smtplib.SMTP(HOST, cfg["inbound"], timeout=10)
    # Only the first word of the greeting is its name.
    s.ehlo("client.test trailing; words=here")
    # 8BITMIME and SMTPUTF8 reach the record.
    expect(s.mail("sender@remote.test", ["BODY=8BITMIME", "SMTPUTF8", "SIZE=100"]), 250)
    expect(s.rcpt("Alice@Example.ORG"), 250)
    # The same mailbox again, by its sub-address and by repetition: one entry.
    expect(s.rcpt("alice+Work@example.org"), 250)
    expect(s.rcpt("alice@example.org"), 250)
    expect(s.rcpt("nobody@example.org"), 550, "no such user")
    expect(s.rcpt("someone@elsewhere.test"), 550, "relay access denied: elsewhere.test is not hosted here")
    expect(s.rcpt("<postmaster>"), 250)
    expect(s.rcpt("<Postmaster>"), 250)
    # Bob directly and through the group, the group twice: bob once, the
    # group's outside member once.
    expect(s.rcpt("bob@example.org"), 250)
    expect(s.rcpt("team@example.org"), 250)
    expect(s.rcpt("team@example.org"), 250)
    expect(s.rcpt("carol@example.org"), 250)
    expect(s.docmd("DATA"), 354)
    s.send(b"Subject: one\r\n\r\n..dotted\r\nbare lf\n.\n.x\r\n.\r\n")
    expect(s.getreply(), 250, "queued")
    s.quit()


def mail_errors():
    s = smtplib.SMTP(HOST, cfg["inbound"], timeout=10)
    s.ehlo("client.test")
    expect(s.docmd("RCPT TO:<alice@example.org>"), 503, "need MAIL first")
    expect(s.docmd("DATA"), 503, "need RCPT first")
    for arg, code, text in [
        ("FROM <a@b.test>", 501, "syntax: MAIL FROM:<addr>"),
        ("FROM:<a@b.test", 501, "unterminated path"),
        ("FROM:<a@b.test> SIZE=", 501, "bad SIZE value"),
        ("FROM:<a@b.test> SIZE=-1", 501, "bad SIZE value"),
        ("FROM:<a@b.test> SIZE=18446744073709551616", 501, "bad SIZE value"),
        ("FROM:<a@b.test> SIZE=10001", 552, "message exceeds size limit"),
        ("FROM:<a@b.test> RET=FULL", 555, "unsupported MAIL parameter"),
        ("FROM:<a@b.test> BODY=BINARYMIME", 555, "unsupported MAIL parameter"),
        ("FROM:<a\x01b@b.test>", 501, "bad sender address"),
        ("FROM:<" + "a" * 300 + "@" + "b" * 20 + ".test>", 501, "bad sender address"),
        ("FROM:<a@" + "b" * 256 + ".test>", 501, "bad sender address"),
        # ";" outside quotes, and "=" in the domain, could split an
        # Authentication-Results field that names the sender.
        ("FROM:<a;b@b.test>", 501, "bad sender address"),
        ("FROM:<a@b.test;spf=pass>", 501, "bad sender address"),
        ("FROM:<a@b=c.test>", 501, "bad sender address"),
        ("FROM:<\"a;b\"@b.test>", 250, "OK"),
        ("FROM:<SRS0=HH=TT=remote.test=a@fwd.test>", 250, "OK"),
        ("FROM:<a@b.test> SIZE=+10000", 250, "OK"),
        ("FROM:<>", 250, "OK"),
    ]:
        expect(s.docmd("MAIL", arg), code, text)
    expect(s.docmd("RCPT", "TO:<alice@example.org\x7f>"), 501, "bad recipient path")
    expect(s.docmd("RCPT", "TO:<alice;x@example.org>"), 501, "bad recipient path")
    expect(s.docmd("RCPT", "TO:<alice@example.org;dkim=pass>"), 501, "bad recipient path")
    expect(s.docmd("RCPT", "TO alice"), 501, "bad recipient path")
    expect(s.rcpt("x@disabled.example"), 550, "5.2.1 mail for disabled.example is not being accepted (domain disabled)")
    expect(s.docmd("RCPT", "TO:<" + "a" * 310 + "@example.org>"), 501, "bad recipient path")
    expect(s.docmd("BDAT", "x"), 501, "syntax: BDAT <count> [LAST]")
    s.quit()


def recipient_cap():
    s = smtplib.SMTP(HOST, cfg["inbound"], timeout=10)
    s.ehlo("client.test")
    s.mail("a@remote.test")
    for _ in range(100):
        expect(s.rcpt("alice@example.org"), 250)
    expect(s.rcpt("alice@example.org"), 452, "too many recipients")
    s.quit()


def size_and_bare_cr():
    s = smtplib.SMTP(HOST, cfg["inbound"], timeout=10)
    s.ehlo("x")
    s.mail("a@remote.test")
    s.rcpt("alice@example.org")
    expect(s.docmd("DATA"), 354)
    s.send(b"x" * 200 + b"\r\n" * 0 + b"\r\n" + (b"y" * 98 + b"\r\n") * 120 + b".\r\n")
    expect(s.getreply(), 552, "message exceeds size limit")
    # The transaction was reset.
    expect(s.docmd("DATA"), 503, "need RCPT first")
    s.mail("a@remote.test")
    s.rcpt("alice@example.org")
    expect(s.docmd("DATA"), 354)
    s.send(b"a\rb\r\nQUIT\r\n.\r\n")
    expect(s.getreply(), 554, "bare CR in message data")
    expect(s.docmd("NOOP"), 250)
    # smtplib refuses oversized messages up front from the SIZE extension.
    try:
        s.sendmail("a@remote.test", ["alice@example.org"], b"z" * 20000)
        raise AssertionError("oversized message accepted")
    except smtplib.SMTPSenderRefused as e:
        assert e.smtp_code == 552, e
    s.quit()


def bdat():
    f_s = socket.create_connection((HOST, cfg["inbound"]), timeout=10)
    f = f_s.makefile("rb")
    read_reply(f)
    f_s.sendall(b"EHLO x\r\n")
    read_reply(f)
    f_s.sendall(b"MAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.org>\r\n")
    assert read_reply(f).startswith(b"250")
    assert read_reply(f).startswith(b"250")
    f_s.sendall(b"BDAT 12\r\nline one\r\n.\nBDAT 9 LAST\r\nend\rof\n\r\n")
    assert read_reply(f).startswith(b"250 2.0.0 chunk received"), "chunk"
    last = read_reply(f)
    assert last.startswith(b"250") and b"queued" in last, last
    # DATA during BDAT is refused; RSET ends the BDAT transaction.
    f_s.sendall(b"MAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.org>\r\nBDAT 3\r\nabcDATA\r\n")
    for want in [b"250", b"250", b"250 2.0.0 chunk", b"503 5.5.1 BDAT transaction in progress"]:
        got = read_reply(f)
        assert got.startswith(want), (got, want)
    # Oversized chunks: 552 for every chunk past the cap, then reset.
    f_s.sendall(b"RSET\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.org>\r\n")
    for _ in range(3):
        assert read_reply(f).startswith(b"250")
    f_s.sendall(b"BDAT 6000\r\n" + b"a" * 6000 + b"BDAT 6000\r\n" + b"b" * 6000 + b"BDAT 1 LAST\r\nc")
    for want in [b"250 2.0.0 chunk", b"552 5.3.4", b"552 5.3.4"]:
        got = read_reply(f)
        assert got.startswith(want), (got, want)
    f_s.sendall(b"DATA\r\n")
    assert read_reply(f).startswith(b"503 5.5.1 need RCPT first")
    f_s.close()


def bdat_extra_words():
    f_s = socket.create_connection((HOST, cfg["inbound"]), timeout=10)
    f = f_s.makefile("rb")
    read_reply(f)
    f_s.sendall(b"EHLO x\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.org>\r\n")
    for _ in range(3):
        assert read_reply(f).startswith(b"250")
    # The size parses, so the chunk's bytes are read (never run as commands)
    # and the transaction fails; a chunk pipelined behind it is read and
    # dropped too; the session goes on in step.
    f_s.sendall(b"BDAT 6 FIRST\r\nQUIT\r\nBDAT 12 LAST\r\nRSET\r\nQUIT\r\nNOOP\r\n")
    for want in [b"501 5.5.4 syntax: BDAT <count> [LAST]", b"503 5.5.1 need RCPT first", b"250 2.0.0 OK"]:
        got = read_reply(f)
        assert got.startswith(want), (got, want)
    # Nothing reached acceptance, and a new transaction works.
    f_s.sendall(b"MAIL FROM:<a@remote.test>\r\nRCPT TO:<bob@example.org>\r\nBDAT 18 LAST\r\nSubject: chunk\r\n\r\n")
    for want in [b"250", b"250", b"250 2.0.0 queued"]:
        got = read_reply(f)
        assert got.startswith(want), (got, want)
    f_s.close()


def long_data_line():
    s = socket.create_connection((HOST, cfg["inbound"]), timeout=10)
    f = s.makefile("rb")
    read_reply(f)
    s.sendall(b"EHLO x\r\n")
    read_reply(f)
    # A line longer than a data line may be is dropped; the end-of-data line
    # right after it ends the message (552), whether the long line ended with
    # CR LF in one piece, with its CR and LF in two reads, or with a bare LF
    # (then the "." line after it is data).
    for tail in [[b"\r\n.\r\n"], [b"\r", b"\n.\r\n"], [b"\n.\r\n.\r\n"]]:
        s.sendall(b"MAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.org>\r\nDATA\r\n")
        for want in [b"250", b"250", b"354"]:
            got = read_reply(f)
            assert got.startswith(want), (got, want)
        s.sendall(b"Subject: long\r\n\r\n" + b"x" * ((1 << 20) + 100))
        for piece in tail:
            time.sleep(0.05)
            s.sendall(piece)
        got = read_reply(f)
        assert got.startswith(b"552 5.3.4 message exceeds size limit"), (got, tail)
        s.sendall(b"NOOP\r\n")
        got = read_reply(f)
        assert got.startswith(b"250 2.0.0 OK"), (got, tail)
    s.close()


def no_verify():
    # Recipient verification off: the domain is not looked up and disabled
    # accounts may receive, but an address that names nothing here is still
    # refused at RCPT, since acceptance would have no mailbox for it.
    s = smtplib.SMTP(HOST, cfg["no_verify"], timeout=10)
    s.ehlo("client.test")
    expect(s.mail("sender@remote.test"), 250)
    for rcpt, code, text in [
        ("alice@example.org", 250, "OK"),
        ("nobody@example.org", 550, "5.1.1 no such user"),
        ("someone@elsewhere.test", 550, "5.1.1 no such user"),
        ("x@disabled.example", 550, "5.1.1 no such user"),
        ("postmaster@elsewhere.test", 250, "OK"),
        ("bob@example.org", 250, "OK"),
    ]:
        expect(s.rcpt(rcpt), code, text)
    expect(s.docmd("DATA"), 354)
    s.send(b"Subject: unverified\r\n\r\nbody\r\n.\r\n")
    expect(s.getreply(), 250, "queued")
    s.quit()


def pipelining():
    s = socket.create_connection((HOST, cfg["inbound"]), timeout=10)
    f = s.makefile("rb")
    read_reply(f)
    s.sendall(b"EHLO x\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.org>\r\nRCPT TO:<x@example.org>\r\n"
              b"DATA\r\n")
    got = [read_reply(f)[:3] for _ in range(5)]
    assert got == [b"250", b"250", b"250", b"550", b"354"], got
    s.sendall(b"hi\r\n.\r\nQUIT\r\n")
    assert read_reply(f).startswith(b"250")
    assert read_reply(f).startswith(b"221")
    s.close()


def starttls_injection():
    ctx = ssl.create_default_context(cafile=cfg["ca"])
    s = socket.create_connection((HOST, cfg["inbound"]), timeout=10)
    f = s.makefile("rb")
    read_reply(f)
    s.sendall(b"EHLO x\r\n")
    read_reply(f)
    # A command pipelined behind STARTTLS is never answered.
    s.sendall(b"STARTTLS\r\nRSET\r\n")
    assert read_reply(f).startswith(b"220 2.0.0 ready to start TLS")
    t = ctx.wrap_socket(s, server_hostname="mx.test")
    tf = t.makefile("rb")
    t.sendall(b"NOOP\r\n")
    assert read_reply(tf).startswith(b"250 2.0.0 OK")
    t.sendall(b"EHLO x\r\n")
    caps = read_reply(tf)
    assert b"STARTTLS" not in caps, caps
    t.sendall(b"STARTTLS\r\nVRFY x\r\n")
    assert read_reply(tf).startswith(b"503 5.5.1 already in TLS")
    got = read_reply(tf)
    assert got.startswith(b"252 2.0.0"), got
    t.close()
    # smtplib's own STARTTLS.
    c = smtplib.SMTP(HOST, cfg["inbound"], timeout=10)
    c.starttls(context=ctx)
    expect(c.ehlo("x"), 250)
    c.quit()


def starttls_not_offered():
    s = socket.create_connection((HOST, cfg["sub_plain"]), timeout=10)
    f = s.makefile("rb")
    read_reply(f)
    # A refused STARTTLS changes nothing: what was pipelined behind it is
    # answered in order.
    s.sendall(b"STARTTLS\r\nVRFY x\r\nRSET\r\n")
    assert read_reply(f).startswith(b"502 5.5.1 STARTTLS not offered")
    got = read_reply(f)
    assert got.startswith(b"252 2.0.0"), got
    assert read_reply(f).startswith(b"250 2.0.0 OK")
    s.sendall(b"QUIT\r\n")
    assert read_reply(f).startswith(b"221")
    s.close()


def auth_submission():
    ctx = ssl.create_default_context(cafile=cfg["ca"])
    s = smtplib.SMTP(HOST, cfg["sub_tls"], timeout=10)
    code, caps = s.ehlo("x")
    assert b"AUTH" not in caps and b"STARTTLS" in caps, caps
    expect(s.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0alice@example.org\0correct horse").decode()),
           530, "STARTTLS first")
    s.starttls(context=ctx)
    code, caps = s.ehlo("x")
    assert b"AUTH PLAIN LOGIN" in caps, caps
    expect(s.docmd("MAIL", "FROM:<alice@example.org>"), 530, "authentication required")
    expect(s.docmd("AUTH", "CRAM-MD5"), 504)
    expect(s.docmd("AUTH", "XOAUTH2"), 504)
    expect(s.docmd("AUTH", "PLAIN *"), 501, "cancelled")
    expect(s.docmd("AUTH", "PLAIN ="), 501, "cannot decode credentials")
    expect(s.docmd("AUTH", "PLAIN " + base64.b64encode(b"alice@example.org\0correct horse").decode()), 501)
    expect(s.docmd("AUTH", "login"), 334, "VXNlcm5hbWU6")
    expect(s.docmd("*"), 501, "cancelled")
    try:
        s.login("alice@example.org", "wrong")
        raise AssertionError("bad password accepted")
    except smtplib.SMTPAuthenticationError as e:
        assert e.smtp_code == 535, e
    # LOGIN prompts for the user name even after an initial response.
    expect(s.docmd("AUTH", "LOGIN " + base64.b64encode(b"ignored").decode()), 334, "VXNlcm5hbWU6")
    expect(s.docmd(base64.b64encode(b"alice@example.org").decode()), 334, "UGFzc3dvcmQ6")
    expect(s.docmd(base64.b64encode(b"correct horse").decode()), 235, "authenticated")
    expect(s.docmd("AUTH", "PLAIN"), 503, "already authenticated")
    expect(s.docmd("MAIL", "FROM:<bob@example.org>"), 553, "sender not owned")
    expect(s.docmd("MAIL", "FROM:<Alice.Alias@example.org>"), 250)
    expect(s.rcpt("anyone@far.test"), 250)
    s.sendmail("alice@example.org", ["anyone@far.test"], b"Subject: sub\r\n\r\nbody\r\n")
    s.quit()
    # Implicit TLS.
    t = smtplib.SMTP_SSL(HOST, cfg["sub_implicit"], timeout=10, context=ctx)
    code, caps = t.ehlo("x")
    assert b"AUTH PLAIN LOGIN" in caps and b"STARTTLS" not in caps, caps
    t.login("alice@example.org", "correct horse")
    t.quit()


def auth_cleartext():
    # Loopback-only listener without TLS: AUTH is offered in the clear.
    s = smtplib.SMTP(HOST, cfg["sub_plain"], timeout=10)
    code, caps = s.ehlo("x")
    assert b"AUTH PLAIN LOGIN" in caps, caps
    s.login("alice@example.org", "correct horse")
    s.quit()
    # A listener on every address without TLS: AUTH neither offered nor taken.
    s = smtplib.SMTP(HOST, cfg["sub_open"], timeout=10)
    code, caps = s.ehlo("x")
    assert b"AUTH" not in caps, caps
    expect(s.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0alice@example.org\0correct horse").decode()),
           530, "STARTTLS first")
    s.quit()


def auth_throttle():
    s = smtplib.SMTP(HOST, cfg["sub_throttle"], timeout=10)
    s.ehlo("x")
    bad = base64.b64encode(b"\0carol@example.org\0nope").decode()
    good = base64.b64encode(b"\0carol@example.org\0carol pass").decode()
    for _ in range(3):
        expect(s.docmd("AUTH", "PLAIN " + bad), 535, "authentication failed")
    # The limit reached: even the right password is refused.
    expect(s.docmd("AUTH", "PLAIN " + good), 454, "too many failed attempts")
    s.quit()


def line_limits():
    s = socket.create_connection((HOST, cfg["inbound"]), timeout=10)
    f = s.makefile("rb")
    read_reply(f)
    s.sendall(b"NOOP " + b"a" * 10000 + b"\r\nNOOP\r\n")
    assert read_reply(f).startswith(b"500 5.5.2 line too long")
    assert read_reply(f).startswith(b"250")
    s.sendall(b"\xff\r\n")
    assert read_reply(f).startswith(b"500 5.5.2 command not valid UTF-8")
    s.close()


def stall_data():
    # One client stalls mid-DATA; another is served meanwhile; the staller is timed out.
    st = socket.create_connection((HOST, cfg["inbound"]), timeout=20)
    sf = st.makefile("rb")
    read_reply(sf)
    st.sendall(b"EHLO x\r\nMAIL FROM:<a@remote.test>\r\nRCPT TO:<alice@example.org>\r\nDATA\r\n")
    for _ in range(4):
        read_reply(sf)
    st.sendall(b"Subject: partial\r\n")
    started = time.monotonic()
    c = smtplib.SMTP(HOST, cfg["inbound"], timeout=10)
    c.sendmail("b@remote.test", ["alice@example.org"], b"Subject: other\r\n\r\nhi\r\n")
    c.quit()
    got = read_reply(sf)
    assert got.startswith(b"421 4.4.2"), got
    assert time.monotonic() - started < 15
    assert sf.read() == b""


def handshake_and_idle_timeouts():
    # A client that never starts the TLS handshake is dropped after its limit.
    started = time.monotonic()
    h = socket.create_connection((HOST, cfg["sub_implicit"]), timeout=20)
    assert h.recv(100) == b""
    assert time.monotonic() - started < 10
    # A silent client gets the idle time-out reply, and the connection is closed.
    s = socket.create_connection((HOST, cfg["inbound"]), timeout=20)
    f = s.makefile("rb")
    assert read_reply(f).startswith(b"220")
    assert read_reply(f).startswith(b"421 4.4.2 idle timeout, closing")
    assert f.read() == b""


def idle_deadline_moves():
    # Every command gives the client the whole idle limit again: a session
    # that lasts longer than the limit, command by command each well within
    # it, is never cut; once the client falls silent it is.
    idle = cfg.get("idle_timeout_secs", 5)
    s = socket.create_connection((HOST, cfg["inbound"]), timeout=4 * idle)
    f = s.makefile("rb")
    assert read_reply(f).startswith(b"220")
    started = time.monotonic()
    while time.monotonic() - started < 1.5 * idle:
        time.sleep(idle / 3)
        s.sendall(b"NOOP\r\n")
        got = read_reply(f)
        assert got.startswith(b"250"), got
    assert read_reply(f).startswith(b"421 4.4.2 idle timeout, closing")
    assert f.read() == b""


def rcpt_tarpit():
    s = smtplib.SMTP(HOST, cfg["limited"], timeout=20)
    s.ehlo("x")
    s.mail("a@remote.test")
    for _ in range(2):
        started = time.monotonic()
        expect(s.rcpt("ghost@example.org"), 550, "no such user")
        assert time.monotonic() - started < 1
    started = time.monotonic()
    expect(s.rcpt("ghost@example.org"), 550, "no such user")
    assert time.monotonic() - started >= 1.5
    # Known recipients are not delayed.
    started = time.monotonic()
    expect(s.rcpt("alice@example.org"), 250)
    assert time.monotonic() - started < 1
    s.quit()


def too_many_connections():
    a = socket.create_connection((HOST, cfg["limited"]), timeout=10)
    fa = a.makefile("rb")
    assert read_reply(fa).startswith(b"220")
    b = socket.create_connection((HOST, cfg["limited"]), timeout=10)
    fb = b.makefile("rb")
    assert read_reply(fb).startswith(b"421 4.7.0 too many connections, try later")
    assert fb.read() == b""
    a.sendall(b"QUIT\r\n")
    assert read_reply(fa).startswith(b"221")
    a.close()
    time.sleep(0.2)
    c = smtplib.SMTP(HOST, cfg["limited"], timeout=10)
    c.quit()


def rcpt_routing():
    s = smtplib.SMTP(HOST, cfg["routed"], timeout=10)
    s.ehlo("client.test")
    expect(s.mail("outsider@remote.test"), 250)
    # Another cell's domain: relayed when its digest may hold the address.
    expect(s.rcpt("ann@b.test"), 250)
    expect(s.rcpt("zed@b.test"), 550, "5.1.1 no such user")
    expect(s.rcpt("someone@nowhere.test"), 550, "relay access denied: nowhere.test is not hosted here")
    # The at-rest gate: carol has no usable key; postmaster is never asked.
    expect(s.rcpt("carol@example.org"), 550, "at-rest encryption is required for this recipient")
    expect(s.rcpt("alice@example.org"), 250)
    expect(s.rcpt("postmaster@example.org"), 250)
    # A members-only group refuses outsiders.
    expect(s.rcpt("staff@example.org"), 550, "5.7.1 this address only accepts mail from its members")
    s.rset()
    expect(s.mail("Bob@Example.org"), 250)
    expect(s.rcpt("ann@b.test"), 250)
    expect(s.rcpt("alice@example.org"), 250)
    expect(s.rcpt("postmaster@example.org"), 250)
    expect(s.rcpt("staff@example.org"), 250)
    expect(s.docmd("DATA"), 354)
    s.send(b"Subject: routed\r\n\r\nbody\r\n.\r\n")
    expect(s.getreply(), 250, "queued")
    s.quit()


def inbound_checks():
    s = smtplib.SMTP(HOST, cfg["rbl_enforce"], timeout=10)
    s.ehlo("x")
    expect(s.mail("a@remote.test"), 554, "5.7.1 service refused: 127.0.0.1 is listed by bl.example.net")
    # The refusal leaves the connection open.
    expect(s.docmd("NOOP"), 250)
    s.quit()
    s = smtplib.SMTP(HOST, cfg["rbl_observe"], timeout=10)
    s.ehlo("x")
    expect(s.mail("a@remote.test"), 250)
    s.quit()
    s = smtplib.SMTP(HOST, cfg["grey"], timeout=10)
    s.ehlo("x")
    # First contact and a quick retry are deferred; the null sender never is.
    expect(s.mail("a@first-contact.test"), 451, "4.7.1 greylisted, please retry later")
    expect(s.mail("b@First-Contact.test"), 451, "greylisted")
    expect(s.mail("<>"), 250)
    expect(s.rcpt("alice@example.org"), 250)
    s.quit()
    s = smtplib.SMTP(HOST, cfg["grey_off"], timeout=10)
    s.ehlo("x")
    expect(s.mail("a@other-contact.test"), 250)
    s.quit()


import faulthandler
faulthandler.dump_traceback_later(25)
globals()[sys.argv[1]]()
