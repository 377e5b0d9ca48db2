"""The ACME certificate client in the running daemon: mirvakd starts on a
self-signed placeholder, obtains a certificate from a real ACME server
(pebble, on loopback), serves it on IMAPS and HTTPS without a restart,
renews it (keeping the key), and keeps the certificate it has when the
authority is down or answers nonsense (a loopback fake authority)."""

import json
import http.server
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.request

import dns.rdatatype
import pytest

from conftest import free_port
from test_admin_api import call, seed
from test_dnsd import Dnsd
from test_zones import start_daemon

PEBBLE_TIMEOUT = 20


def served_cert(addr, tmp_path, name):
    """The leaf certificate an implicit-TLS endpoint presents, via openssl s_client: (pem, text)."""
    host, port = addr.rsplit(":", 1)
    out = subprocess.run(["openssl", "s_client", "-connect", f"{host}:{port}", "-showcerts"],
                         input="", capture_output=True, text=True, timeout=20).stdout
    begin = out.index("-----BEGIN CERTIFICATE-----")
    end = out.index("-----END CERTIFICATE-----", begin) + len("-----END CERTIFICATE-----")
    pem = out[begin:end] + "\n"
    path = tmp_path / f"{name}.pem"
    path.write_text(pem)
    text = subprocess.run(["openssl", "x509", "-in", str(path), "-noout", "-issuer", "-subject", "-serial",
                           "-pubkey", "-ext", "subjectAltName"],
                          capture_output=True, text=True, check=True).stdout
    return pem, text


def chain_of(addr):
    host, port = addr.rsplit(":", 1)
    out = subprocess.run(["openssl", "s_client", "-connect", f"{host}:{port}", "-showcerts"],
                         input="", capture_output=True, text=True, timeout=20).stdout
    certs, rest = [], out
    while "-----BEGIN CERTIFICATE-----" in rest:
        b = rest.index("-----BEGIN CERTIFICATE-----")
        e = rest.index("-----END CERTIFICATE-----", b) + len("-----END CERTIFICATE-----")
        certs.append(rest[b:e] + "\n")
        rest = rest[e:]
    return certs


def field(text, word):
    return next(line for line in text.splitlines() if line.startswith(word))


class Pebble:
    def __init__(self, tmp_path, pki):
        self.port, self.mgmt = free_port(), free_port()
        cfg = tmp_path / "pebble.json"
        cfg.write_text(json.dumps({"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}", "managementListenAddress": f"127.0.0.1:{self.mgmt}",
            "certificate": str(pki / "cell.pem"), "privateKey": str(pki / "cell.key"),
            "httpPort": free_port(), "tlsPort": free_port(), "ocspResponderURL": "",
            "externalAccountBindingRequired": False}}))
        self.cfg = cfg
        self.ca = str(pki / "ca.pem")
        self.proc = None

    @property
    def directory(self):
        return f"https://127.0.0.1:{self.port}/dir"

    def start(self, dnsserver=None):
        """With `dnsserver` ("host:port") the authority really checks each
        dns-01 challenge by asking that server; without it every challenge
        passes unchecked."""
        env = {"PATH": "/usr/bin:/bin", "PEBBLE_VA_NOSLEEP": "1", "PEBBLE_WFE_NONCEREJECT": "0"}
        args = ["pebble", "-config", str(self.cfg)]
        if dnsserver:
            args += ["-dnsserver", dnsserver]
        else:
            env["PEBBLE_VA_ALWAYS_VALID"] = "1"
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctx = ssl.create_default_context(cafile=self.ca)
        deadline = time.monotonic() + PEBBLE_TIMEOUT
        while True:
            try:
                urllib.request.urlopen(self.directory, context=ctx, timeout=2).read()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise AssertionError("pebble did not start")
                time.sleep(0.1)

    def root(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        return urllib.request.urlopen(f"https://127.0.0.1:{self.mgmt}/roots/0", context=ctx, timeout=5).read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture
def pebble(tmp_path, pki):
    p = Pebble(tmp_path, pki)
    yield p
    p.stop()


def acme_env(tmp_path, directory, ca, **extra):
    env = {
        "MIRVAK_ACME": "on",
        "MIRVAK_ACME_DIRECTORY": directory,
        "MIRVAK_ACME_CA_FILE": ca,
        "MIRVAK_ACME_DNS": "none",
        "MIRVAK_ACME_DOMAINS": " mail.example.test, ,imap.example.test",
        "MIRVAK_ACME_CONTACT": "postmaster@example.test",
        "MIRVAK_ACME_ACCOUNT_KEY": str(tmp_path / "account.key"),
        "MIRVAK_ACME_STATE": str(tmp_path / "acme-state"),
        "MIRVAK_ACME_PROPAGATION_SECS": "0",
        "MIRVAK_ACME_POLL_SECS": "1",
        "MIRVAK_TLS_CERT": str(tmp_path / "tls.pem"),
        "MIRVAK_TLS_KEY": str(tmp_path / "tls.key"),
        "MIRVAK_IMAPS_ADDR": "127.0.0.1:0",
        "MIRVAK_HTTPS_ADDR": "127.0.0.1:0",
    }
    env.update(extra)
    return env


def test_placeholder_then_issued_served_renewed_and_kept_when_the_authority_is_down(mirvakd, pebble, tmp_path):
    # The authority is down at first start: the placeholder is served and kept.
    d = mirvakd.start(acme_env(tmp_path, pebble.directory, pebble.ca,
                               MIRVAK_ACME_RETRY_SECS="1", MIRVAK_ACME_CHECK_SECS="2", MIRVAK_ACME_RENEW_DAYS="0"))
    d.wait_for("seeded a self-signed placeholder pending first issuance")
    assert (tmp_path / "tls.pem").stat().st_mode & 0o777 == 0o644
    assert (tmp_path / "tls.key").stat().st_mode & 0o777 == 0o600
    imaps, https = d.addr("imaps_addr"), d.addr("https_addr")
    failed = d.wait_for("acme: issuance failed; retrying later")
    assert "retry_secs=1" in failed, failed
    assert "error=http: connect" in failed or "error=\"http: connect" in failed, failed
    _, placeholder = served_cert(imaps, tmp_path, "placeholder")
    assert "Pebble" not in field(placeholder, "issuer")
    assert "DNS:mail.example.test, DNS:imap.example.test" in placeholder
    assert (tmp_path / "account.key").stat().st_mode & 0o777 == 0o600

    # The authority comes up: the next attempt issues, both endpoints serve it.
    started = time.monotonic()
    pebble.start()
    d.wait_for("acme: certificate renewed and hot-reloaded", timeout=60)
    print(f"\nfirst certificate issued {time.monotonic() - started:.2f}s after pebble came up")
    for name, addr in (("imaps", imaps), ("https", https)):
        _, text = served_cert(addr, tmp_path, name)
        assert "Pebble Intermediate CA" in field(text, "issuer"), text
        assert "DNS:mail.example.test, DNS:imap.example.test" in text
    first_pem, first = served_cert(imaps, tmp_path, "first")
    assert first_pem in (tmp_path / "tls.pem").read_text()
    root = tmp_path / "pebble-root.pem"
    root.write_bytes(pebble.root())
    chain = chain_of(imaps)
    (tmp_path / "intermediates.pem").write_text("".join(chain[1:]))
    verify = subprocess.run(["openssl", "verify", "-CAfile", str(root), "-untrusted",
                             str(tmp_path / "intermediates.pem"), str(tmp_path / "first.pem")],
                            capture_output=True, text=True)
    assert verify.returncode == 0 and ": OK" in verify.stdout, verify.stdout + verify.stderr
    assert (tmp_path / "acme-state").read_text().isdigit()

    # Due again (renew days 0): a new certificate on the same key.
    renewed_lines = len(d.lines_with("acme: certificate renewed and hot-reloaded"))
    fresh_key_warnings = len(d.lines_with("FRESH key"))
    deadline = time.monotonic() + 60
    while len(d.lines_with("acme: certificate renewed and hot-reloaded")) <= renewed_lines:
        assert time.monotonic() < deadline, d.log
        time.sleep(0.2)
    _, second = served_cert(imaps, tmp_path, "second")
    assert field(second, "serial") != field(first, "serial")
    pubkey = lambda t: t[t.index("-----BEGIN PUBLIC KEY-----"):t.index("-----END PUBLIC KEY-----")]
    assert pubkey(second) == pubkey(first)
    assert len(d.lines_with("FRESH key")) == fresh_key_warnings
    assert not d.lines_with("on-disk key was refused")

    # The authority goes away: the attempt fails and the served certificate stays.
    pebble.stop()
    failures = len(d.lines_with("acme: issuance failed"))
    deadline = time.monotonic() + 30
    while len(d.lines_with("acme: issuance failed")) <= failures:
        assert time.monotonic() < deadline, d.log
        time.sleep(0.2)
    kept_pem, kept = served_cert(imaps, tmp_path, "kept")
    assert "Pebble Intermediate CA" in field(kept, "issuer")
    assert kept_pem in (tmp_path / "tls.pem").read_text()
    assert "PRIVATE KEY" in (tmp_path / "tls.key").read_text()
    assert "sso-key" not in d.log


class FakeAuthority:
    """An ACME server on loopback that misbehaves in one way (`mode`), and
    counts the requests per path. It checks nothing of what it is sent."""

    def __init__(self, pki, mode):
        self.mode = mode
        self.counts = {}
        self.answered = False
        self.leaf = (pki / "cell.pem").read_text()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body, headers=()):
                data = body if isinstance(body, bytes) else body.encode()
                self.send_response(status)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    self.wfile.write(data)
                except OSError:
                    pass

            def do_GET(self):
                fake.counts[self.path] = fake.counts.get(self.path, 0) + 1
                base = f"https://127.0.0.1:{fake.port}"
                if self.path == "/dir":
                    if fake.mode == "garbage":
                        return self.answer(200, '{"newNonce": [tru')
                    if fake.mode == "huge":
                        return self.answer(200, b"{" + b" " * (10 << 20) + b"}")
                    if fake.mode == "redirect":
                        return self.answer(302, "", [("Location", base + "/dir")])
                    return self.answer(200, json.dumps({"newNonce": base + "/nonce", "newAccount": base + "/acct",
                                                        "newOrder": base + "/new-order"}))
                if self.path == "/nonce":
                    return self.answer(200, "", [("Replay-Nonce", f"n{sum(fake.counts.values())}")])
                return self.answer(404, "")

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                fake.counts[self.path] = fake.counts.get(self.path, 0) + 1
                base = f"https://127.0.0.1:{fake.port}"
                nonce = [("Replay-Nonce", f"n{sum(fake.counts.values())}")]
                if self.path == "/acct":
                    if fake.mode == "badnonce":
                        return self.answer(400, '{"type":"urn:ietf:params:acme:error:badNonce"}', nonce)
                    if fake.mode == "badnonce-bare":
                        return self.answer(400, '{"type":"urn:ietf:params:acme:error:badNonce"}')
                    return self.answer(201, "{}", nonce + [("Location", base + "/acct/1")])
                if self.path == "/new-order":
                    return self.answer(201, json.dumps({"status": "pending", "authorizations": [base + "/authz/1"],
                                                        "finalize": base + "/finalize"}),
                                       nonce + [("Location", base + "/order/1")])
                if self.path == "/authz/1":
                    if fake.mode == "authz-invalid" and fake.answered:
                        fake.answered = False
                        return self.answer(200, json.dumps({"status": "invalid", "challenges": [
                            {"type": "dns-01", "error": {"detail": "no TXT record"}}]}), nonce)
                    if fake.mode == "authz-invalid":
                        return self.answer(200, json.dumps({
                            "status": "pending", "identifier": {"type": "dns", "value": "mail.example.test"},
                            "challenges": [{"type": "dns-01", "token": "tok", "url": base + "/chall/1"}]}), nonce)
                    return self.answer(200, '{"status":"valid"}', nonce)
                if self.path == "/chall/1":
                    fake.answered = True
                    return self.answer(200, "{}", nonce)
                if self.path == "/finalize":
                    if fake.mode == "badcsr":
                        return self.answer(400, '{"type":"urn:ietf:params:acme:error:badCSR","detail":"key too weak"}',
                                           nonce)
                    return self.answer(200, "{}", nonce)
                if self.path == "/order/1":
                    if fake.mode == "stuck":
                        return self.answer(200, '{"status":"processing"}', nonce)
                    return self.answer(200, json.dumps({"status": "valid", "certificate": base + "/cert"}), nonce)
                if self.path == "/cert":
                    return self.answer(200, fake.leaf, nonce)
                return self.answer(404, "", nonce)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki / "cell.pem", pki / "cell.key")
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# mode, the error text the failed attempt logs, requests expected per path
# in one round, whether a fresh key was tried. A failure that is not a
# refusal of the key ends the round with the key on disk kept for the next
# one; only a refused key is followed at once by an attempt with a fresh one.
BAD_AUTHORITIES = [
    ("garbage", "error=\"json: ", {"/dir": 1}, False),
    ("huge", "error=\"http: response too large\"", {"/dir": 1}, False),
    ("redirect", "error=\"ca error 302: ", {"/dir": 1}, False),
    ("badnonce", "error=\"ca error 400: {\\\"type\\\":\\\"urn:ietf:params:acme:error:badNonce\\\"}\"",
     {"/acct": 2, "/nonce": 1}, False),
    ("badnonce-bare", "error=\"ca error 400: ", {"/acct": 2, "/nonce": 2}, False),
    ("stuck", "error=\"timeout waiting for order finalization\"", {"/finalize": 1}, False),
    ("authz-invalid", "error=\"ca error 0: authorization invalid: {\\\"status\\\":\\\"invalid\\\"",
     {"/chall/1": 1}, False),
    ("mismatch", "error=\"crypto: downloaded chain does not match the key", {"/cert": 1}, False),
    ("badcsr", "error=\"ca error 400: {\\\"type\\\":\\\"urn:ietf:params:acme:error:badCSR\\\"", {"/finalize": 2},
     True),
]


@pytest.mark.parametrize("mode, error, counts, fresh", BAD_AUTHORITIES, ids=[c[0] for c in BAD_AUTHORITIES])
def test_a_misbehaving_authority_leaves_the_served_certificate_in_place(mirvakd, pki, tmp_path, mode, error, counts,
                                                                         fresh):
    fake = FakeAuthority(pki, mode)
    try:
        d = mirvakd.start(acme_env(tmp_path, f"https://127.0.0.1:{fake.port}/dir", str(pki / "ca.pem"),
                                   MIRVAK_ACME_POLL_TIMEOUT_SECS="2"))
        imaps = d.addr("imaps_addr")
        placeholder_pem = (tmp_path / "tls.pem").read_text()
        line = d.wait_for("acme: issuance failed; retrying later", timeout=60)
        assert error in line, line
        assert len(d.lines_with("the on-disk key was refused; trying a fresh key")) == (1 if fresh else 0)
        assert not d.lines_with("FRESH key")
        for path, n in counts.items():
            assert fake.counts.get(path, 0) == n, (path, fake.counts)
        assert d.proc.poll() is None
        assert (tmp_path / "tls.pem").read_text() == placeholder_pem
        served, _ = served_cert(imaps, tmp_path, "served")
        assert served in placeholder_pem
        assert not (tmp_path / "acme-state").exists()
    finally:
        fake.stop()


SETUP_ERRORS = [
    ({"MIRVAK_ACME_DNS": "Godaddy"}, 'MIRVAK_ACME_DNS must be godaddy or mirvak, got \\"Godaddy\\"'),
    ({"MIRVAK_ACME_DNS": "godaddy", "MIRVAK_ACME_ZONE": "example.test"}, "MIRVAK_ACME on but GODADDY_KEY is not set"),
    ({"MIRVAK_ACME_DNS": "none", "MIRVAK_ACME_DIRECTORY": "production"},
     "MIRVAK_ACME_DNS none publishes no challenge record"),
    ({"MIRVAK_ACME_DNS": "mirvak", "MIRVAK_ACME_DNS_CHECK": "ns1.example:53"},
     'MIRVAK_ACME_DNS_CHECK \\"ns1.example:53\\": invalid socket address syntax'),
    ({"MIRVAK_ACME_DOMAINS": ""}, "MIRVAK_ACME on but no domains resolved"),
]


@pytest.mark.parametrize("extra, error", SETUP_ERRORS, ids=[e for _, e in SETUP_ERRORS])
def test_renewal_settings_that_cannot_work_stop_the_task_not_the_server(mirvakd, pki, tmp_path, extra, error):
    env = acme_env(tmp_path, "https://127.0.0.1:1/dir", str(pki / "ca.pem"), **extra)
    if extra.get("MIRVAK_ACME_DOMAINS") == "":
        # The placeholder needs names: give the server a certificate of its own.
        env["MIRVAK_TLS_CERT"], env["MIRVAK_TLS_KEY"] = str(pki / "cell.pem"), str(pki / "cell.key")
    d = mirvakd.start(env)
    line = d.wait_for("acme: renewal loop stopped")
    assert error in line, line
    assert "GODADDY" not in line or "is not set" in line
    served_cert(d.addr("imaps_addr"), tmp_path, "served")  # TLS still serves
    assert not d.lines_with("acme: renewal loop started")


def test_dns01_through_our_own_hosted_zone(mirvakd, pebble, tmp_path, pki):
    """The authority validates the challenge against mirvak-dnsd, which serves
    the hosted zone from mirvakd's zone feed: the challenge record is written
    into the zone's record store (audited as the system), served, and removed
    after issuance."""
    zone, name = "acme-zone.example", "mail.acme-zone.example"
    challenge = f"_acme-challenge.{name}"
    dom = seed(mirvakd, "Acme", zone, 1)["domainId"]
    feed_port = free_port()
    dnsd = Dnsd({"MIRVAK_DNS_FEED_HOST": "127.0.0.1", "MIRVAK_DNS_FEED_PORT": str(feed_port),
                 "MIRVAK_DNS_FEED_SERVER_NAME": "localhost", "MIRVAK_DNS_FEED_CA": str(pki / "ca.pem"),
                 "MIRVAK_DNS_FEED_CERT": str(pki / "client.pem"), "MIRVAK_DNS_FEED_KEY": str(pki / "client.key"),
                 "MIRVAK_DNS_RRL": "off", "MIRVAK_DNS_REFRESH_SECS": "1"})
    try:
        # The authority is down until the zone is served: each attempt fails fast and is retried.
        env = acme_env(tmp_path, pebble.directory, pebble.ca, MIRVAK_ACME_DNS="mirvak",
                       MIRVAK_ACME_DNS_CHECK=f" 127.0.0.1:{dnsd.port}, ", MIRVAK_ACME_DOMAINS=name,
                       MIRVAK_ACME_RETRY_SECS="1", MIRVAK_ZONE_FEED_ADDR=f"127.0.0.1:{feed_port}")
        d, base, tok, _, _ = start_daemon(mirvakd, tmp_path, pki, env)
        assert call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": "internal"}).status_code == 200
        # The first fetch found no feed yet; a later pull brings the zone.
        deadline = time.monotonic() + 60
        while not dnsd.query(zone, "SOA").answer:
            assert time.monotonic() < deadline, dnsd.lines
            time.sleep(0.2)
        pebble.start(dnsserver=f"127.0.0.1:{dnsd.port}")
        d.wait_for("acme: certificate renewed and hot-reloaded", timeout=90)

        served = d.wait_for("acme: challenge TXT serving from every nameserver")
        assert challenge in served, served
        _, text = served_cert(d.addr("imaps_addr"), tmp_path, "issued")
        assert "Pebble Intermediate CA" in field(text, "issuer") and f"DNS:{name}" in text, text

        # Withdrawn from the store and, from the next feed pull on, from DNS.
        view = call(base, "GET", f"/domains/{dom}/dns", tok).json()
        assert view["records"] == [], view
        deadline = time.monotonic() + 30
        while any(rr.rdtype == dns.rdatatype.TXT for rr in dnsd.query(challenge, "TXT").answer):
            assert time.monotonic() < deadline, "the challenge record is still served"
            time.sleep(0.2)

        entries = call(base, "GET", f"/domains/{dom}/dns/audit", tok).json()["entries"]
        acme = [e for e in entries if e["actor"] == "system:acme"]
        assert [(e["action"], e["name"], e["rtype"]) for e in acme] == [
            ("upsert", challenge, "TXT"), ("remove", challenge, "TXT")], entries
        value = acme[0]["after"]
        assert len(value) == 1 and acme[1]["before"] == value and acme[1]["after"] == []
        assert len(value[0].strip('"')) == 43, value
    finally:
        dnsd.stop()
