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


def test_the_received_field_names_the_cipher_suite_and_key_exchange_group(mirvakd, tmp_path):
    # The trace field of a message taken in over STARTTLS names the suite by
    # its registered name and the key-exchange group, in TLS 1.3 and 1.2.
    import imaplib
    import re

    from conftest import run_seed

    password = "tracepw4smtp-tests"
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": password}), "--tenant", "Trace", "--domain",
             "trace.example", "--mailboxes", "1", "--msgs-per-mailbox", "0", "--concurrency", "1")
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
                       "MIRVAK_MAILAUTH": "off"})
    rcpt = "user0@trace.example"
    tls12 = ssl.create_default_context(cafile=str(cert))
    tls12.maximum_version = ssl.TLSVersion.TLSv1_2
    tls12.set_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")
    tls12.set_ecdh_curve("prime256v1")
    for subject, ctx in (("over 1.3", ssl.create_default_context(cafile=str(cert))), ("over 1.2", tls12)):
        with smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=10) as s:
            s.ehlo("client.test")
            s.starttls(context=ctx)
            s.ehlo("client.test")
            s.sendmail("a@remote.test", [rcpt], f"From: a@remote.test\r\nSubject: {subject}\r\n\r\nx\r\n".encode())
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=10)
    c.login(rcpt, password)
    c.select("INBOX", readonly=True)
    typ, data = c.fetch("1:2", "(BODY.PEEK[HEADER.FIELDS (Received)])")
    c.logout()
    fields = [p[1].decode() for p in data if isinstance(p, tuple)]
    assert len(fields) == 2, data
    assert re.search(r"\r\n\ttls TLS_(AES_128_GCM_SHA256|AES_256_GCM_SHA384|CHACHA20_POLY1305_SHA256) "
                     r"group (x25519|x448|secp256r1|secp384r1|secp521r1);\r\n", fields[0]), fields[0]
    assert "\r\n\ttls TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 group secp256r1;\r\n" in fields[1], fields[1]
    assert d.stop() == 0
