"""The SMTP listeners of the running mirvakd, with smtplib and swaks."""

import base64
import smtplib
import ssl
import subprocess

from conftest import host_port


def make_cert(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=mx.test",
         "-addext", "subjectAltName=DNS:mx.test,IP:127.0.0.1"],
        check=True, capture_output=True)
    return cert, key


def test_listeners_capabilities_tls_and_auth(mirvakd, tmp_path):
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
                       "MIRVAK_MAX_MESSAGE_BYTES": "50000", "MIRVAK_SUBMISSIONS_ADDR": "127.0.0.1:0"})
    assert "verify_rcpt=true" in d.wait_for("smtp ingress listening")
    ctx = ssl.create_default_context(cafile=str(cert))

    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=10)
    code, caps = s.ehlo("client.test")
    assert code == 250
    assert caps.decode().split("\n") == ["mx.test greets you", "PIPELINING", "SIZE 50000", "8BITMIME",
                                         "ENHANCEDSTATUSCODES", "SMTPUTF8", "CHUNKING", "STARTTLS", "OK"]
    assert s.docmd("AUTH", "PLAIN")[0] == 503
    s.starttls(context=ctx)
    s.ehlo("client.test")
    assert s.mail("a@remote.test", ["SIZE=50001"])[0] == 552
    assert s.mail("a@remote.test")[0] == 250
    code, msg = s.rcpt("someone@not-hosted.test")
    assert (code, msg) == (550, b"5.7.1 relay access denied: not-hosted.test is not hosted here")
    assert s.rcpt("postmaster")[0] == 250
    # Bare postmaster: the platform postmaster's mailbox takes the message.
    code, reply = s.data(b"Subject: hi\r\n\r\nbody\r\n")
    assert (code, reply[:16]) == (250, b"2.6.0 queued as "), reply
    s.quit()

    # Submission: AUTH only after STARTTLS; a bad password is refused.
    sub = smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=10)
    code, caps = sub.ehlo("client.test")
    assert b"AUTH" not in caps
    assert sub.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0x@mx.test\0pw").decode())[0] == 530
    sub.starttls(context=ctx)
    code, caps = sub.ehlo("client.test")
    assert b"AUTH PLAIN LOGIN" in caps
    assert sub.docmd("AUTH", "PLAIN " + base64.b64encode(b"\0nobody@mx.test\0pw").decode())[0] == 535
    sub.quit()

    implicit = smtplib.SMTP_SSL(*host_port(d.addr("submissions_addr")), timeout=10, context=ctx)
    code, caps = implicit.ehlo("client.test")
    assert b"AUTH PLAIN LOGIN" in caps and b"STARTTLS" not in caps
    implicit.quit()

    # swaks over STARTTLS: the whole dialogue runs, and the message is taken.
    host, port = host_port(d.addr("smtp_addr"))
    r = subprocess.run(["swaks", "--server", f"{host}:{port}", "--from", "a@remote.test", "--to", "postmaster",
                        "--tls", "--tls-verify", "--tls-ca-path", str(cert), "--tls-sni", "mx.test",
                        "--helo", "client.test"], capture_output=True, text=True, timeout=30)
    assert "<~  250 2.6.0 queued as " in r.stdout, r.stdout
    assert d.stop() == 0


def test_without_tls_starttls_is_not_offered(mirvakd):
    d = mirvakd.start()
    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=10)
    code, caps = s.ehlo("x")
    assert b"STARTTLS" not in caps
    assert s.docmd("STARTTLS")[0] == 502
    s.quit()
    # The submission listener is loopback-only and has no TLS: AUTH is offered in the clear.
    sub = smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=10)
    code, caps = sub.ehlo("x")
    assert b"AUTH PLAIN LOGIN" in caps
    sub.quit()
    assert d.stop() == 0


def test_sessions_are_logged_at_debug(mirvakd, tmp_path):
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_LOG": "info,mirvak_smtp=debug", "MIRVAK_TLS_CERT": str(cert),
                       "MIRVAK_TLS_KEY": str(key), "MIRVAK_SUBMISSIONS_ADDR": "127.0.0.1:0"})
    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=10)
    s.ehlo("x")
    s.quit()
    # An implicit-TLS client that never finishes its handshake.
    import socket
    raw = socket.create_connection(host_port(d.addr("submissions_addr")), timeout=10)
    raw.sendall(b"not a TLS hello\r\n")
    raw.recv(100)
    raw.close()
    d.wait_for("smtp session start")
    d.wait_for("submissions handshake failed")
    assert d.lines_with("smtp session start")[0].endswith("peer=127.0.0.1")
    assert d.stop() == 0
