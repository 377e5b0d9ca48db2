"""IMAP and IMAPS listeners of the running mirvakd, driven by python3's imaplib.

Logged-in sessions (APPEND, IDLE, expunges) are covered against a server
over a real store in lib/imap's tests; here the listeners, the greeting,
the capability line, STARTTLS and the refusals before login are checked on
the real program.
"""

import imaplib
import re
import socket

import pytest

from conftest import host_port, unverified
from netns import NetNs


def test_plain_listener_greets_and_refuses_before_login(mirvakd):
    d = mirvakd.start()
    host, port = host_port(d.addr("imap_addr"))
    c = imaplib.IMAP4(host, port)
    assert c.welcome == b"* OK Quorvel IMAP ready"
    assert {"IMAP4REV1", "IDLE", "AUTH=PLAIN", "NAMESPACE"} <= set(c.capabilities)
    with pytest.raises(imaplib.IMAP4.error, match="bad credentials"):
        c.login("nobody@example.org", "wrong")
    assert c.noop()[0] == "OK"
    assert c.logout()[0] == "BYE"

    s = socket.create_connection((host, port), timeout=10)
    f = s.makefile("rb")
    f.readline()
    # Refused at once: no continuation request, no octet of the literal read.
    s.sendall(b"a1 APPEND INBOX {33554433}\r\n")
    assert f.readline().startswith(b"a1 NO ")
    s.sendall(b"a2 NOOP\r\n")
    assert f.readline() == b"a2 OK noop\r\n"
    s.close()
    assert d.stop() == 0


def test_imaps_and_starttls_with_a_certificate(mirvakd, cert):
    extra = dict(cert)
    extra["MIRVAK_IMAPS_ADDR"] = "127.0.0.1:0"
    d = mirvakd.start(extra)
    host, port = host_port(d.addr("imaps_addr"))
    c = imaplib.IMAP4_SSL(host, port, ssl_context=unverified())
    assert "AUTH=PLAIN" in c.capabilities and "STARTTLS" not in c.capabilities
    with pytest.raises(imaplib.IMAP4.error, match="bad credentials"):
        c.login("nobody@example.org", "wrong")
    c.logout()

    host, port = host_port(d.addr("imap_addr"))
    c = imaplib.IMAP4(host, port)
    # The plain listener is loopback-only here, so it still takes logins,
    # and offers STARTTLS because a certificate is configured.
    assert "STARTTLS" in c.capabilities
    c.starttls(ssl_context=unverified())
    assert c.noop()[0] == "OK"
    c.logout()
    assert d.stop() == 0


def test_no_login_before_tls_on_a_listener_off_loopback(mirvakd, cert):
    # mirvakd runs in a network namespace of its own, its plain IMAP listener
    # on all addresses there; the client comes from 198.51.100.7. The
    # refusal points to STARTTLS only where the listener offers it.
    refused = b"NO [PRIVACYREQUIRED] logins are disabled on a connection without TLS"
    with NetNs(["198.51.100.0/24"]) as ns:
        for tls, refusal in ((cert, refused + b"; use STARTTLS"), ({}, refused)):
            d = mirvakd.start({**tls, "MIRVAK_IMAP_ADDR": "0.0.0.0:0"}, ns.name)
            port = host_port(d.addr("imap_addr"))[1]
            with ns.entered():
                s = socket.create_connection(("198.51.100.1", port), timeout=10, source_address=("198.51.100.7", 0))
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"a1 CAPABILITY\r\n")
            caps = f.readline()
            assert b"LOGINDISABLED" in caps and (b"STARTTLS" in caps) == bool(tls), caps
            assert f.readline().startswith(b"a1 OK")
            s.sendall(b'a2 LOGIN "nobody@example.org" "secret"\r\n')
            assert f.readline() == b"a2 " + refusal + b"\r\n"
            s.sendall(b"a3 AUTHENTICATE PLAIN AG5vYm9keUBleGFtcGxlLm9yZwBzZWNyZXQ=\r\n")
            assert f.readline() == b"a3 " + refusal + b"\r\n"
            s.close()
            assert d.stop() == 0


def test_imaps_needs_a_certificate(mirvakd):
    d = mirvakd.start({"MIRVAK_IMAPS_ADDR": "127.0.0.1:0"})
    assert not d.lines_with("imaps (implicit TLS) listening")
    assert d.stop() == 0


def test_cell_proxy_ca_without_certificates_stops_start_up(mirvakd, tmp_path):
    empty = tmp_path / "empty.pem"
    empty.write_text("no certificates here\n")
    code, d = mirvakd.run_to_exit({"MIRVAK_CELL_PROXY_CA": str(empty)})
    assert code == 1, d.log + d.stderr
    assert "MIRVAK_CELL_PROXY_CA (imap): " in d.stderr, d.stderr


def test_cell_proxy_enabled_with_a_ca(mirvakd, cert):
    d = mirvakd.start({"MIRVAK_CELL_PROXY_CA": cert["MIRVAK_TLS_CERT"]})
    assert d.lines_with("imap cross-cell proxy enabled")
    assert d.stop() == 0
