"""mirvakd's inbound SMTP checks, the shared connection limiter, bearer-token
logins over SMTP and IMAP, and the SMTP counters on the metrics listener."""

import base64
import http.server
import imaplib
import json
import smtplib
import socket
import ssl
import subprocess
import threading
import time
import urllib.request

import jwt
import pytest
from cryptography.hazmat.primitives.asymmetric import ec

from conftest import build_dir, host_port

ACCOUNT = "me@mirvak.test"  # seeded at first start
ISSUER = "https://id.mirvak.test"
AUDIENCE = "mirvak-mail"


def b64url_int(n):
    return base64.urlsafe_b64encode(n.to_bytes(32, "big")).rstrip(b"=").decode()


class Provider:
    """An OpenID provider's key set served over HTTPS on loopback (a certificate of the test CA),
    and tokens signed with its key."""

    def __init__(self, pki):
        self.key = ec.generate_private_key(ec.SECP256R1())
        pub = self.key.public_key().public_numbers()
        body = json.dumps({"keys": [{"kty": "EC", "crv": "P-256", "kid": "k1", "use": "sig",
                                     "x": b64url_int(pub.x), "y": b64url_int(pub.y)}]}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(pki / "cell.pem", pki / "cell.key")
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.jwks_uri = f"https://127.0.0.1:{self.server.server_address[1]}/jwks"
        # mirvakd trusts the test CA through OpenSSL's default verify paths.
        self.ca_file = str(pki / "ca.pem")

    def token(self, email=ACCOUNT, audience=AUDIENCE):
        now = int(time.time())
        return jwt.encode({"iss": ISSUER, "aud": audience, "email": email, "email_verified": True, "iat": now, "exp": now + 600},
                          self.key, algorithm="ES256", headers={"kid": "k1"})

    def close(self):
        self.server.shutdown()


@pytest.fixture
def provider(pki):
    p = Provider(pki)
    yield p
    p.close()


def xoauth2(user, token):
    return f"user={user}\x01auth=Bearer {token}\x01\x01"


def oauthbearer(user, token):
    return f"n,a={user},\x01auth=Bearer {token}\x01\x01"


def test_bearer_logins_over_smtp_and_imap(mirvakd, provider):
    d = mirvakd.start({"MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                       "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "SSL_CERT_FILE": provider.ca_file})
    good, wrong_audience = provider.token(), provider.token(audience="someone-else")

    # Submission (loopback, so AUTH is offered without TLS).
    for mech, build in (("XOAUTH2", xoauth2), ("OAUTHBEARER", oauthbearer)):
        s = smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=10)
        _, caps = s.ehlo("client.test")
        assert b"AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER" in caps
        bad = base64.b64encode(build(ACCOUNT, wrong_audience).encode()).decode()
        assert s.docmd("AUTH", f"{mech} {bad}")[0] == 535
        ok = base64.b64encode(build(ACCOUNT, good).encode()).decode()
        assert s.docmd("AUTH", f"{mech} {ok}") == (235, b"2.7.0 authenticated"), d.log
        # The authenticated account owns its address as sender.
        assert s.mail(ACCOUNT)[0] == 250
        s.quit()
    # Without an initial response the token comes on the continuation line.
    s = smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=10)
    s.ehlo("client.test")
    assert s.docmd("AUTH", "XOAUTH2")[0] == 334
    assert s.docmd(base64.b64encode(xoauth2(ACCOUNT, good).encode()).decode())[0] == 235
    s.quit()

    # IMAP AUTHENTICATE with the same tokens; a token for another audience is refused.
    host, port = host_port(d.addr("imap_addr"))
    for mech, build in (("XOAUTH2", xoauth2), ("OAUTHBEARER", oauthbearer)):
        m = imaplib.IMAP4(host, port, timeout=10)
        assert f"AUTH={mech}" in m.capabilities
        with pytest.raises(imaplib.IMAP4.error):
            m.authenticate(mech, lambda _: build(ACCOUNT, wrong_audience).encode())
        typ, _ = m.authenticate(mech, lambda _: build(ACCOUNT, good).encode())
        assert typ == "OK"
        assert m.select("INBOX")[0] == "OK"
        m.logout()

    # No token reaches the log.
    for token in (good, wrong_audience):
        assert token not in d.log
        assert token.split(".")[2] not in d.log
    assert d.stop() == 0


def test_without_oauth_the_bearer_mechanisms_are_not_offered(mirvakd):
    d = mirvakd.start()
    s = smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=10)
    _, caps = s.ehlo("client.test")
    assert b"XOAUTH2" not in caps
    assert s.docmd("AUTH", "XOAUTH2 " + base64.b64encode(xoauth2(ACCOUNT, "x.y.z").encode()).decode())[0] == 504
    s.quit()
    m = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=10)
    assert "AUTH=XOAUTH2" not in m.capabilities
    typ, data = m._simple_command("AUTHENTICATE", "XOAUTH2")
    assert typ == "NO" and b"unsupported authentication mechanism" in data[-1]
    m.logout()
    assert d.stop() == 0


def read_line(sock):
    f = sock.makefile("rb")
    return f.readline()


def greylist_tool(mirvakd, *args):
    path = build_dir() / "test/tools/mirvak-test-greylist"
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    r = subprocess.run([str(path), str(mirvakd.data_dir), *map(str, args)],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def test_greylist_records_past_their_age_are_pruned(mirvakd):
    """The daemon removes greylist records older than 35 days (a pass at start-up, then hourly): such a pair is
    greylisted again on its next contact, while a younger record still lets its pair through."""
    env = {"MIRVAK_HYGIENE": "greylist"}
    assert mirvakd.start(env).stop() == 0
    now = int(time.time())
    greylist_tool(mirvakd, "127.0.0.1", "aged.test", now - 40 * 86400)
    greylist_tool(mirvakd, "127.0.0.1", "kept.test", now - 30 * 86400)
    d = mirvakd.start(env)
    line = d.wait_for("old greylist records removed")
    assert "removed=1 " in line + " ", line
    s = smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=20)
    s.ehlo("client.test")
    assert s.mail("a@kept.test")[0] == 250
    s.rset()
    assert s.mail("a@aged.test") == (451, b"4.7.1 greylisted, please retry later")
    s.quit()
    assert d.stop() == 0


def test_greylisting_shared_limits_and_smtp_counters(mirvakd):
    d = mirvakd.start({"MIRVAK_HYGIENE": "greylist", "MIRVAK_LIMIT_CONNS_PER_IP": "1",
                       "MIRVAK_LIMIT_RCPT_FAILS": "1"})
    assert "conns_per_ip: 1" in d.wait_for("per-IP connection/auth limits on")
    smtp_host, smtp_port = host_port(d.addr("smtp_addr"))

    s = smtplib.SMTP(smtp_host, smtp_port, timeout=20)
    s.ehlo("client.test")
    # First contact from a sender domain is greylisted; bounces are not.
    assert s.mail("a@first-contact.test") == (451, b"4.7.1 greylisted, please retry later")
    assert s.mail("<>")[0] == 250
    # Unknown recipients past the limit are answered after a pause and counted.
    started = time.monotonic()
    assert s.rcpt("ghost@mirvak.test") == (550, b"5.1.1 no such user")
    assert time.monotonic() - started >= 4
    assert s.rcpt(ACCOUNT)[0] == 250

    # One connection per address, shared by every front end: while this SMTP
    # session is open, IMAP and a second SMTP connection are turned away.
    imap = socket.create_connection(host_port(d.addr("imap_addr")), timeout=10)
    assert read_line(imap) == b"* BYE too many connections, try later\r\n"
    imap.close()
    other = socket.create_connection((smtp_host, smtp_port), timeout=10)
    assert read_line(other) == b"421 4.7.0 too many connections, try later\r\n"
    other.close()
    s.quit()
    # The place is given back once the server has closed the session, which
    # on a loaded machine can come a while after the client saw its 221.
    deadline = time.monotonic() + 20
    while True:
        try:
            m = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=10)
            break
        except imaplib.IMAP4.error as e:
            assert "too many connections" in str(e) and time.monotonic() < deadline, e
            time.sleep(0.05)
    m.logout()

    with urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10) as r:
        body = r.read().decode()
    check = subprocess.run(["promtool", "check", "metrics"], input=body, text=True, capture_output=True)
    findings = [line for line in (check.stdout + check.stderr).splitlines() if line.strip()]
    assert check.returncode in (0, 3), findings
    assert all(line.endswith(" no help text") for line in findings), findings
    values = dict(line.rsplit(" ", 1) for line in body.splitlines() if line and not line.startswith("#"))
    assert values["mirvak_rcpt_fail_limited_total"] == "1"
    for name in ("mirvak_group_expanded_total", "mirvak_group_members_skipped_total", "mirvak_rbl_refused_total",
                 "mirvak_relay_rcpt_refused_total", "mirvak_relay_rcpt_unverifiable_total",
                 "mirvak_cell_write_paused_total", "mirvak_imap_proxied_total", "mirvak_imap_proxy_errors_total"):
        assert values[name] == "0", name
    assert d.stop() == 0


@pytest.mark.parametrize("env,text", [
    ({"MIRVAK_RBL_RESOLVER": "127.0.0.1"}, "MIRVAK_RBL_RESOLVER: invalid socket address syntax"),
    ({"MIRVAK_RBL": "Observe", "MIRVAK_RBL_RESOLVER": "127.0.0.1:5335"},
     'MIRVAK_RBL=Observe is not one of observe|enforce|off'),
    ({"MIRVAK_RBL": "enforce"}, "MIRVAK_RBL is on but MIRVAK_RBL_RESOLVER is unset"),
    ({"MIRVAK_RBL_RESOLVER": "127.0.0.1:5335", "MIRVAK_RBL_ZONES": " , ,"}, "MIRVAK_RBL_ZONES parsed to nothing"),
    ({"MIRVAK_OUTBOUND_MSGS_PER_HOUR": "-1"}, "MIRVAK_OUTBOUND_MSGS_PER_HOUR=-1 is not a whole number (invalid digit found in string)"),
])
def test_inbound_check_configuration_errors_end_startup(mirvakd, env, text):
    status, d = mirvakd.run_to_exit(env)
    # A value the settings check refuses ends the start with 78 (EX_CONFIG), the rest with 1.
    assert status == (78 if " is not " in text and "=" in text.split(" is not ")[0] else 1), d.log + d.stderr
    assert text in d.stderr, d.stderr


def test_blocklist_client_is_built_from_a_resolver_alone(mirvakd):
    d = mirvakd.start({"MIRVAK_RBL_RESOLVER": "127.0.0.1:5335", "MIRVAK_RBL_ZONES": " ZEN.Example.NET. ,,b.example"})
    line = d.wait_for("rbl client built")
    assert "mode=observe" in line and "resolver=127.0.0.1:5335" in line
    assert 'zones="[\\"zen.example.net\\", \\"b.example\\"]"' in line, line
    assert d.stop() == 0
