"""File links through the running mirvakd: an oversized attachment submitted
with swaks becomes a download link that the recipient reads over IMAP; the
file is downloaded with requests from the download listener and its SHA-256
matches; the self-service link routes (limits, upload, revocation) with
password, download cap, guess limiter and expiry; a real clamd (started by
the test with a signature of its own, no download) refuses infected files.
"""

import base64
import email
import hashlib
import imaplib
import json
import os
import re
import smtplib
import socket
import ssl
import subprocess
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import pytest
import requests

from conftest import faked_clock, refusing_port, run_seed, start_clamd
from test_smtp import make_cert

DOMAIN = "seeded.example"
PASSWORD = "seededpw4links"
LINK_HOST = "dl.test"
MARKER = "MIRVAK-AV-TEST-MARKER-7f3a9c"
SIGNATURE = "Mirvak.Test.Marker.UNOFFICIAL"
WAIT = 60
URL = re.compile(r"http://dl\.test/d/([a-z0-9]+)")


@pytest.fixture(scope="module")
def clamd(tmp_path_factory):
    """clamd on a loopback port with one test signature; no signature download."""
    proc, address = start_clamd(tmp_path_factory.mktemp("clamd"), MARKER, "StreamMaxLength 64M\n")
    yield address
    proc.kill()
    proc.wait()


class Links:
    """One running mirvakd with link attachments on, and its clients."""

    def __init__(self, d):
        self.d = d
        self.dl = d.addr("dl_addr")
        self.http = d.addr("jmap_addr")

    def url(self, token, cell=None):
        return f"http://{self.dl}/d/{cell + '/' if cell else ''}{token}"

    def get(self, token, **kw):
        headers = {"Host": LINK_HOST, **kw.pop("headers", {})}
        return requests.get(self.url(token), headers=headers, timeout=WAIT, **kw)

    def post(self, token, data, **kw):
        headers = {"Host": LINK_HOST, **kw.pop("headers", {})}
        return requests.post(self.url(token), data=data, headers=headers, timeout=WAIT, **kw)

    def api(self, method, path, user="user0", **kw):
        auth = (f"{user}@{DOMAIN}", PASSWORD) if user else None
        return requests.request(method, f"http://{self.http}{path}", auth=auth, timeout=WAIT, **kw)

    def upload(self, body, filename="f.bin", user="user0", **fields):
        files = {"file": (filename, body, "application/octet-stream")}
        for k, v in fields.items():
            files[k] = (None, str(v))
        return self.api("POST", "/account/links", user=user, files=files)

    def submit_swaks(self, sender, rcpt, path, extra=()):
        host, port = self.d.addr("submission_addr").rsplit(":", 1)
        return subprocess.run(
            ["swaks", "--server", f"{host}:{port}", "--tls", "--auth", "PLAIN", "--auth-user", sender,
             "--auth-password", PASSWORD, "--from", sender, "--to", rcpt, "--header", "Subject: big file",
             "--body", "see the attachment", "--attach", f"@{path}", "--suppress-data", *extra],
            capture_output=True, text=True, timeout=WAIT * 2)

    def inbox(self, user):
        """The messages of the account's INBOX, oldest first."""
        host, port = self.d.addr("imap_addr").rsplit(":", 1)
        c = imaplib.IMAP4(host, int(port))
        c.login(f"{user}@{DOMAIN}", PASSWORD)
        c.select("INBOX")
        typ, data = c.search(None, "ALL")
        out = []
        for n in data[0].split():
            typ, msg = c.fetch(n, "(RFC822)")
            out.append(msg[0][1])
        c.logout()
        return out

    def wait_inbox(self, user, pred):
        deadline = time.monotonic() + WAIT
        while True:
            for raw in self.inbox(user):
                if pred(raw):
                    return raw
            assert time.monotonic() < deadline, f"no matching message reached {user}"
            time.sleep(0.3)


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Seeded", "--domain", DOMAIN,
             "--mailboxes", "3", "--msgs-per-mailbox", "1", "--bytes-per-mailbox", "2000", "--concurrency", "2")


def link_env(tmp_path, clamd, **extra):
    cert, key = make_cert(tmp_path)
    env = {
        "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
        "MIRVAK_LINK_DOMAIN": LINK_HOST, "MIRVAK_LINK_ADDR": "127.0.0.1:0",
        "MIRVAK_LINK_BASE_URL": f"http://{LINK_HOST}/", "MIRVAK_LINK_THRESHOLD": "65536",
        "MIRVAK_RECOVERY_FROM": f"user2@{DOMAIN}",
        # The 30 MB case is scanned too (the default cap is 25 MiB).
        "MIRVAK_LINK_AV_MAX_SCAN_BYTES": "41943040",
    }
    if clamd:
        env["MIRVAK_LINK_AV_CLAMD"] = clamd
    env.update(extra)
    return env


@pytest.fixture
def links(mirvakd, tmp_path, clamd):
    seed(mirvakd)
    d = mirvakd.start(link_env(tmp_path, clamd))
    yield Links(d)
    assert d.stop() == 0


def sha(b):
    return hashlib.sha256(b).hexdigest()


HARDENED = {"X-Content-Type-Options": "nosniff", "X-Frame-Options": "DENY", "Referrer-Policy": "no-referrer",
            "Cache-Control": "no-store"}


def assert_hardened(r, policy="default-src 'none'; sandbox"):
    for k, v in HARDENED.items():
        assert r.headers.get(k) == v, (k, r.headers)
    assert r.headers.get("Content-Security-Policy") == policy, r.headers


# ---- submission offload --------------------------------------------------------------

@pytest.mark.parametrize("size", [300_000, 30 * 1024 * 1024])
def test_submitted_attachment_becomes_a_link_the_recipient_downloads(links, tmp_path, size):
    data = os.urandom(size)
    path = tmp_path / "report.bin"
    path.write_bytes(data)
    r = links.submit_swaks(f"user0@{DOMAIN}", f"user1@{DOMAIN}", path)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    line = links.d.wait_for("replaced an oversized attachment with a download link")
    assert f"account=user0@{DOMAIN}" in line, line

    raw = links.wait_inbox("user1", lambda m: b"was too large to send by mail" in m)
    assert len(raw) < 100_000, "the attachment itself reached the recipient"
    msg = email.message_from_bytes(raw)
    text = "".join(p.get_payload(decode=True).decode() for p in msg.walk()
                   if p.get_content_type() == "text/plain" and p.get_payload(decode=True))
    assert '"report.bin"' in text and "This link expires on " in text, text
    token = URL.search(text).group(1)

    got = links.get(token)
    assert got.status_code == 200, got.text[:200]
    assert sha(got.content) == sha(data)
    assert got.headers["Content-Type"] == "application/octet-stream"
    assert got.headers["Content-Disposition"] == 'attachment; filename="report.bin"'
    assert_hardened(got)
    if size > 1_000_000:
        return
    # A Range header is not honoured: the whole file, once more.
    ranged = links.get(token, headers={"Range": "bytes=0-9"})
    assert ranged.status_code == 200 and sha(ranged.content) == sha(data)
    # The token in upper case and split by dashes is the same link.
    assert links.get("-".join(token[i:i + 5] for i in range(0, len(token), 5)).upper()).status_code == 200


def test_infected_attachment_refuses_the_submission(links, tmp_path):
    path = tmp_path / "bad.bin"
    path.write_bytes(b"x" * 70_000 + MARKER.encode() + b"y" * 10)
    r = links.submit_swaks(f"user0@{DOMAIN}", f"user1@{DOMAIN}", path)
    assert r.returncode != 0
    assert f'554 5.7.1 The attachment "bad.bin" matched a malware signature ({SIGNATURE})' in r.stdout, r.stdout[-3000:]


# ---- download screening ------------------------------------------------------------------

def raw_request(addr, target, host=LINK_HOST, method="GET"):
    host_port = addr.rsplit(":", 1)
    with socket.create_connection((host_port[0], int(host_port[1])), timeout=WAIT) as s:
        s.sendall(f"{method} {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    return int(out.split(b" ", 2)[1]), out


def test_download_screening_answers_bad_requests(links):
    created = links.upload(b"hello file", filename="hello.txt")
    assert created.status_code == 201, created.text
    token = created.json()["url"].rsplit("/", 1)[1]
    cases = [
        # (target, host, status)
        (f"/d/{token}", LINK_HOST, 200),
        (f"/d/{token}", "DL.TEST:8080", 200),
        (f"/d/{token}", "other.test", 404),
        ("/d/abcdefghjkmnpqrs", LINK_HOST, 404),       # well formed, no such link
        ("/d/short", LINK_HOST, 404),                  # too few letters and digits
        ("/d/..", LINK_HOST, 404),
        ("/d/%2e%2e/%2e%2e", LINK_HOST, 404),
        (f"/d/../d/{token}", LINK_HOST, 404),
        ("/d/" + "a" * 5000, LINK_HOST, 404),
        (f"/d/othercell/{token}", LINK_HOST, 200),     # no cell id here: served locally
        ("/elsewhere", LINK_HOST, 404),
    ]
    for target, host, status in cases:
        got, raw = raw_request(links.dl, target, host=host)
        assert got == status, (target, host, raw[:300])
    # A 10 MB password form is refused before it is read.
    big = links.post(token, data={"password": "x" * (10 << 20)})
    assert big.status_code == 413
    # The process still serves.
    assert links.get(token).content == b"hello file"


def raw_exchange(addr, request):
    host, port = addr.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=WAIT) as s:
        s.sendall(request)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    head, _, body = out.partition(b"\r\n\r\n")
    return int(out.split(b" ", 2)[1]), head.decode("latin-1").lower(), body


def test_head_answers_from_the_record_and_the_host_is_read_as_http_says(links):
    made = links.upload(b"h" * 1234, filename="h.txt", maxDownloads=1).json()
    token = made["url"].rsplit("/", 1)[1]
    # HEAD gives the download's head, its size included, and takes no
    # download: the one the link allows is still there afterwards.
    for _ in range(3):
        status, head, body = raw_exchange(links.dl, f"HEAD /d/{token} HTTP/1.1\r\nHost: {LINK_HOST}\r\n"
                                                    "Connection: close\r\n\r\n".encode())
        assert (status, body) == (200, b"") and "content-length: 1234\r\n" in head, head
        assert 'content-disposition: attachment; filename="h.txt"' in head
    assert links.get(token).content == b"h" * 1234
    assert links.get(token).status_code == 410

    other = links.upload(b"absolute", filename="a.txt").json()["url"].rsplit("/", 1)[1]
    # Two Host fields are refused in either order; an absolute-form target
    # is served by its path, under the host it names.
    cases = [
        (f"GET /d/{other} HTTP/1.1\r\nHost: {LINK_HOST}\r\nHost: evil.test\r\n", 400),
        (f"GET /d/{other} HTTP/1.1\r\nHost: evil.test\r\nHost: {LINK_HOST}\r\n", 400),
        (f"GET http://{LINK_HOST}/d/{other} HTTP/1.1\r\nHost: evil.test\r\n", 200),
        (f"GET HTTP://{LINK_HOST.upper()}/d/{other} HTTP/1.1\r\nHost: {LINK_HOST}\r\n", 200),
        (f"GET http://evil.test/d/{other} HTTP/1.1\r\nHost: {LINK_HOST}\r\n", 404),
        (f"GET http://user@{LINK_HOST}/d/{other} HTTP/1.1\r\nHost: {LINK_HOST}\r\n", 400),
    ]
    for request, want in cases:
        status, head, body = raw_exchange(links.dl, (request + "Connection: close\r\n\r\n").encode())
        assert status == want, (request, head)
        if want == 200:
            assert body == b"absolute"
    # The same on the main HTTP listener.
    for request, want in [("GET /.well-known/jmap HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n", 400),
                          ("GET http://a.test/.well-known/jmap HTTP/1.1\r\nHost: b.test\r\n", None)]:
        status, head, _ = raw_exchange(links.http, (request + "Connection: close\r\n\r\n").encode())
        origin, _, _ = raw_exchange(links.http, b"GET /.well-known/jmap HTTP/1.1\r\nHost: a.test\r\n"
                                                b"Connection: close\r\n\r\n")
        assert status == (want or origin) and origin != 404, (request, head)


# ---- the link routes --------------------------------------------------------------------

def test_link_routes_limits_options_and_refusals(links):
    assert links.api("GET", "/account/links", user=None).status_code == 401
    unauth = links.api("GET", "/account/links", user=None)
    assert unauth.headers["Cache-Control"] == "no-store"
    limits = links.api("GET", "/account/links")
    assert limits.status_code == 200 and limits.headers["Cache-Control"] == "no-store"
    assert limits.json() == {"enabled": True, "thresholdBytes": 65536, "maxBytes": 104857600, "maxTtlDays": 30,
                             "maxDownloads": None, "scanning": True}
    cases = [
        # (fields, status, error)
        ({"expiresDays": "31"}, 400, "optionOutOfBounds"),
        ({"expiresDays": "0"}, 400, "optionOutOfBounds"),
        ({"expiresDays": "1.5"}, 400, "optionOutOfBounds"),
        ({"maxDownloads": "1000001"}, 400, "optionOutOfBounds"),
        ({"password": "short"}, 400, "weakPassword"),
    ]
    for fields, status, error in cases:
        r = links.upload(b"some bytes", **fields)
        assert (r.status_code, r.json()["error"]) == (status, error), (fields, r.text)
        assert r.headers["Cache-Control"] == "no-store"
    assert links.upload(b"1.5 days", expiresDays="1.5").json()["description"] == "expiresDays must be a whole number"
    empty = links.upload(b"")
    assert (empty.status_code, empty.json()["error"]) == (400, "emptyFile")
    not_multipart = links.api("POST", "/account/links", json={"file": "x"})
    assert not_multipart.status_code == 400 and "multipart" in not_multipart.text
    infected = links.upload(b"hello " + MARKER.encode(), filename="evil.exe")
    assert infected.status_code == 403
    assert infected.json() == {"error": "infected",
                               "description": f'"evil.exe" matched a malware signature ({SIGNATURE}), so no link '
                                              "was created",
                               "detection": SIGNATURE}

    ok = links.upload(b"x" * 1000, filename="../../a\\b.txt", expiresDays=" 7 ", maxDownloads="+3")
    assert ok.status_code == 201, ok.text
    view = ok.json()
    assert list(view) == ["id", "url", "filename", "contentType", "size", "expiresAt", "expiresMs", "expiresDays",
                          "maxDownloads", "passwordSet", "scanned"]
    assert view["filename"] == "....ab.txt" and view["expiresDays"] == 7 and view["maxDownloads"] == 3
    assert view["scanned"] is True and view["passwordSet"] is False and view["size"] == 1000
    assert re.fullmatch(r"http://dl\.test/d/[a-z0-9]{26}", view["url"]), view["url"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", view["expiresAt"])


def test_password_cap_revocation_and_guess_limiter(links):
    secret = "correct horse battery"
    made = links.upload(b"guarded", filename="g.txt", password=secret, maxDownloads=2).json()
    token = made["url"].rsplit("/", 1)[1]
    form = links.get(token)
    assert form.status_code == 401 and "Enter the password the sender gave you." in form.text
    assert form.headers["Content-Type"] == "text/html; charset=utf-8"
    assert_hardened(form, "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; sandbox allow-forms")
    wrong = links.post(token, {"password": "nope"})
    assert wrong.status_code == 401 and "That password was not correct." in wrong.text
    for _ in range(2):
        right = links.post(token, {"password": secret})
        assert right.status_code == 200 and right.content == b"guarded"
    spent = links.post(token, {"password": secret})
    assert spent.status_code == 410 and spent.text == "This download link is no longer available."
    assert_hardened(spent)

    # Ten wrong passwords from one address (the one above counts, on any
    # link); the next try is refused unread, even with the right password,
    # and a forged forwarded header does not give a fresh budget.
    other = links.upload(b"second", password=secret).json()
    t2 = other["url"].rsplit("/", 1)[1]
    for i in range(9):
        assert links.post(t2, {"password": f"wrong{i}"}).status_code == 401
    for forwarded in (None, "198.51.100.7"):
        headers = {"X-Forwarded-For": forwarded} if forwarded else {}
        blocked = links.post(t2, {"password": secret}, headers=headers)
        assert blocked.status_code == 429 and blocked.headers["Retry-After"] == "900"
        assert blocked.text == "Too many incorrect passwords. Try again later."

    # Revocation: only the owner, any letter case of the id, twice is fine.
    plain = links.upload(b"revocable").json()
    t3 = plain["url"].rsplit("/", 1)[1]
    assert links.get(t3).status_code == 200
    assert links.api("DELETE", f"/account/links/{plain['id']}", user="user1").status_code == 404
    for bad in (plain["id"][:63], plain["id"] + "a", "g" * 64):
        r = links.api("DELETE", f"/account/links/{bad}")
        assert (r.status_code, r.json()["error"]) == (404, "noSuchLink")
    assert links.api("DELETE", f"/account/links/{plain['id'].upper()}").status_code == 204
    assert links.api("DELETE", f"/account/links/{plain['id']}").status_code == 204
    gone = links.get(t3)
    assert gone.status_code == 410
    # Revoked comes before the password: no form for a revoked protected link.
    assert links.api("DELETE", f"/account/links/{other['id']}").status_code == 204
    assert links.get(t2).status_code == 410


def test_guesses_from_one_ipv6_network_share_one_budget(mirvakd, tmp_path, clamd):
    seed(mirvakd)
    # A link lifetime the settings refuse is reported once and left out.
    d = mirvakd.start(link_env(tmp_path, clamd, MIRVAK_LINK_TRUSTED_PROXIES="127.0.0.1",
                               MIRVAK_LOG_ADDRESSES="redacted", MIRVAK_LINK_TTL_DAYS="400"))
    links = Links(d)
    (ignored,) = d.lines_with("so it is IGNORED and the default applies")
    assert "links.ttl_days" in ignored and " WARN " in ignored, ignored
    (enabled,) = d.lines_with("link-attachments enabled on submission")
    assert "ttl_days=30" in enabled, enabled
    secret = "correct horse battery"
    made = links.upload(b"guarded", password=secret).json()
    assert made["expiresDays"] == 30, made
    assert not d.lines_with("a stored settings value was refused")
    token = made["url"].rsplit("/", 1)[1]
    # The owner's address is masked in the link's log line as everywhere.
    (created,) = d.lines_with("a link-attachment was created directly by its owner")
    assert f"@{DOMAIN}" in created and f"user0@{DOMAIN}" not in created, created

    def guess(client, password="wrong guess"):
        return links.post(token, {"password": password}, headers={"X-Forwarded-For": client}).status_code

    # Ten addresses of one /64, one wrong guess each: the /64 has spent its
    # budget, whichever of its addresses asks next.
    for i in range(10):
        assert guess(f"2001:db8:1:2::{i + 1:x}") == 401
    assert guess("2001:db8:1:2:ffff:ffff:ffff:ffff", secret) == 429
    # The next /64 and an IPv4 client keep their own budgets.
    assert guess("2001:db8:1:3::1", secret) == 200
    assert guess("192.0.2.1", secret) == 200
    assert d.stop() == 0


def test_an_upload_is_held_in_memory_once(mirvakd, tmp_path):
    from test_jmap_blobs import PeakGrowth

    seed(mirvakd)
    d = mirvakd.start(link_env(tmp_path, None))
    links = Links(d)
    # First uploads settle the daemon's own first-use allocations.
    assert links.upload(os.urandom(8 << 20)).status_code == 201
    size = 60_000_000
    body = os.urandom(size)
    with PeakGrowth(d) as peak:
        made = links.upload(body)
    assert made.status_code == 201, made.text
    assert peak.growth < 1.5 * size, peak.growth
    assert sha(links.get(made.json()["url"].rsplit("/", 1)[1]).content) == sha(body)
    assert d.stop() == 0


def test_links_off_without_a_link_domain(mirvakd, tmp_path):
    seed(mirvakd)
    d = mirvakd.start({})
    d.wait_for("POST /account/links is mounted but link-attachments are OFF")
    assert not d.lines_with("link-attachment downloads listening")
    api = Links.__new__(Links)
    api.d, api.http = d, d.addr("jmap_addr")
    assert api.api("GET", "/account/links").json() == {
        "enabled": False, "thresholdBytes": 0, "maxBytes": 0, "maxTtlDays": 0, "maxDownloads": None,
        "scanning": False}
    r = api.upload(b"data")
    assert (r.status_code, r.json()["error"]) == (501, "linksNotConfigured")
    assert api.api("DELETE", "/account/links/" + "a" * 64).json()["error"] == "notConfigured"
    assert d.stop() == 0


# ---- expiry and forwarded addresses -----------------------------------------------------------

def test_expired_link_is_refused_and_its_owner_told_once(mirvakd, tmp_path, clamd):
    seed(mirvakd)
    env = link_env(tmp_path, clamd)
    earlier = mirvakd.start(env)
    made = Links(earlier).upload(b"short lived", filename="old.txt", expiresDays=1).json()
    assert earlier.stop() == 0
    token = made["url"].rsplit("/", 1)[1]

    # Two days later, with the proxy on loopback trusted: its forwarded address counts.
    d = mirvakd.start({**env, **faked_clock("+2d"), "MIRVAK_LINK_TRUSTED_PROXIES": "127.0.0.1, 10.0.0.0/8"})
    now = Links(d)
    for _ in range(2):
        r = now.get(token)
        assert r.status_code == 410 and r.text == "This download link is no longer available."
    notice = now.wait_inbox("user0", lambda m: b"A download link of yours has expired" in m)
    assert b"old.txt" in notice
    time.sleep(2)
    assert sum(b"A download link of yours has expired" in m for m in now.inbox("user0")) == 1

    # Behind a trusted proxy each forwarded client has its own guess budget.
    made = now.upload(b"guarded", password="correct horse battery").json()
    t = made["url"].rsplit("/", 1)[1]
    for i in range(10):
        assert now.post(t, {"password": "wrong"}, headers={"X-Forwarded-For": "203.0.113.1"}).status_code == 401
    assert now.post(t, {"password": "x" * 9}, headers={"X-Forwarded-For": "203.0.113.1"}).status_code == 429
    ok = now.post(t, {"password": "correct horse battery"}, headers={"X-Forwarded-For": "203.0.113.2"})
    assert ok.status_code == 200 and ok.content == b"guarded"
    assert d.stop() == 0


def test_scanner_down_refuses_unless_fail_open(mirvakd, tmp_path):
    seed(mirvakd)
    held, port = refusing_port()
    dead = f"tcp://127.0.0.1:{port}"
    env = link_env(tmp_path, dead, MIRVAK_LINK_AV_TIMEOUT_MS="2000")
    d = mirvakd.start(env)
    down = Links(d)
    r = down.upload(b"cannot be checked", filename="c.txt")
    assert r.status_code == 503 and r.json()["error"] == "scannerUnavailable", r.text
    assert r.json()["description"] == ('"c.txt" could not be checked for malware (the malware scanner could not be '
                                       "reached), so no link was created — try again")
    path = tmp_path / "big.bin"
    path.write_bytes(os.urandom(100_000))
    sent = down.submit_swaks(f"user0@{DOMAIN}", f"user1@{DOMAIN}", path)
    # What the server answered and what the daemon did with the attachment,
    # should a submission ever pass here.
    assert sent.returncode != 0, sent.stdout[-2000:] + "\n" + "\n".join(
        d.lines_with("mirvak_links") + d.lines_with("mirvakd::submit"))
    assert '451 4.7.0 The attachment "big.bin" could not be checked for malware' in sent.stdout, sent.stdout[-2000:]
    assert "Nothing was delivered - try again." in sent.stdout  # an SMTP reply stays ASCII
    assert d.stop() == 0

    d = mirvakd.start({**env, "MIRVAK_LINK_AV_FAIL_OPEN": " YES ", "MIRVAK_LINK_HARD_CAP": "1048576"})
    open_ = Links(d)
    made = open_.upload(b"kept unscanned", filename="u.txt")
    assert made.status_code == 201 and made.json()["scanned"] is False, made.text
    got = open_.get(made.json()["url"].rsplit("/", 1)[1])
    assert got.status_code == 200 and got.content == b"kept unscanned"
    assert d.lines_with("SERVING A LINK-ATTACHMENT WITH NO MALWARE VERDICT because links.av_fail_open is on")
    # A signed message over the hard cap cannot be rewritten: refused.
    signed = EmailMessage()
    signed["From"], signed["To"], signed["Subject"] = f"user0@{DOMAIN}", f"user1@{DOMAIN}", "signed"
    signed["Date"], signed["Message-ID"] = formatdate(), make_msgid(domain=DOMAIN)
    signed.set_content("body")
    signed.add_attachment(os.urandom(1_500_000), maintype="application", subtype="octet-stream", filename="s.bin")
    signed.replace_header("Content-Type", signed["Content-Type"].replace("multipart/mixed", "multipart/signed"))
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as c:
        c.starttls(context=ssl._create_unverified_context())
        c.login(f"user0@{DOMAIN}", PASSWORD)
        with pytest.raises(smtplib.SMTPDataError) as err:
            c.send_message(signed)
    assert err.value.smtp_code == 552
    assert err.value.smtp_error.decode().startswith(
        "5.3.4 The message is over the 1 MB attachment limit and is digitally signed.")
    assert d.stop() == 0


def test_links_end_with_their_owners_account(mirvakd, tmp_path, clamd):
    from test_admin_api import CLIENT_ID, SECRET, call, client_token
    seed(mirvakd)
    d = mirvakd.start(link_env(tmp_path, clamd, MIRVAK_ADMIN_CLIENT_ID=CLIENT_ID, MIRVAK_ADMIN_CLIENT_SECRET=SECRET))
    links = Links(d)
    base = f"http://{links.http}"
    tok = client_token(base)
    made = links.upload(b"mine", filename="m.txt").json()
    token = made["url"].rsplit("/", 1)[1]
    assert links.get(token).status_code == 200
    tenants = call(base, "GET", "/tenants", tok).json()
    tenant = next(t for t in tenants["items"] if t["name"] == "Seeded")["id"]
    accounts = call(base, "GET", f"/tenants/{tenant}/accounts", tok).json()["items"]
    owner = next(a for a in accounts if a["address"] == f"user0@{DOMAIN}")

    def status(word):
        r = call(base, "PUT", f"/accounts/{owner['id']}/status", tok, {"status": word, "reason": "test"})
        assert r.status_code == 200, r.text

    def tenant_status(word):
        assert call(base, "PATCH", f"/tenants/{tenant}", tok, {"status": word}).status_code == 200

    # While the owner may not sign in the link is withheld; it works again after.
    for withhold, restore in ((lambda: status("suspended"), lambda: status("active")),
                              (lambda: status("locked"), lambda: status("active")),
                              (lambda: tenant_status("suspended"), lambda: tenant_status("active"))):
        withhold()
        held = links.get(token)
        assert held.status_code == 410 and held.text == "This download link is no longer available."
        restore()
        assert links.get(token).status_code == 200
    status("deleted")
    gone = links.get(token)
    assert gone.status_code == 410 and gone.text == "This download link is no longer available."
    assert d.stop() == 0


# ---- uploads in progress ---------------------------------------------------------------

class HeldUpload:
    """An upload to POST /account/links whose body is held back: the server has
    taken it in (and holds its place) once it asks for the body with 100 Continue."""

    BOUNDARY = "heldheldheld"

    def __init__(self, links, user, body=b"held upload body"):
        self.tail = (f"--{self.BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"held.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n").encode() + body + \
                    f"\r\n--{self.BOUNDARY}--\r\n".encode()
        host, port = links.http.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=WAIT)
        auth = base64.b64encode(f"{user}@{DOMAIN}:{PASSWORD}".encode()).decode()
        self.sock.sendall((f"POST /account/links HTTP/1.1\r\nHost: {links.http}\r\nAuthorization: Basic {auth}\r\n"
                           f"Content-Type: multipart/form-data; boundary={self.BOUNDARY}\r\n"
                           f"Content-Length: {len(self.tail)}\r\nExpect: 100-continue\r\n\r\n").encode())
        self.got = b""
        while b"\r\n\r\n" not in self.got:
            piece = self.sock.recv(4096)
            assert piece, self.got
            self.got += piece
        assert self.got.startswith(b"HTTP/1.1 100"), self.got

    def finish(self):
        """Sends the body; gives the status and the JSON answer."""
        self.sock.sendall(self.tail)
        data = self.got.split(b"\r\n\r\n", 1)[1]
        while True:
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                if len(rest) >= length:
                    break
            piece = self.sock.recv(65536)
            assert piece, data
            data += piece
        self.sock.close()
        return int(head.split(b" ")[1]), json.loads(rest[:length])


def test_uploads_in_progress_are_bounded_per_account_and_in_all(mirvakd, tmp_path):
    seed(mirvakd)
    d = mirvakd.start(link_env(tmp_path, None, MIRVAK_LINK_UPLOADS_PER_ACCOUNT="1", MIRVAK_LINK_UPLOADS_TOTAL="2"))
    links = Links(d)
    first = HeldUpload(links, "user0")
    r = links.upload(b"second of one account")
    assert r.status_code == 429 and r.headers["Retry-After"] == "5" and r.headers["Cache-Control"] == "no-store"
    assert r.json()["error"] == "tooManyUploads" and r.json()["limit"] == 1, r.text
    assert set(r.json()) == {"error", "description", "limit"}

    second = HeldUpload(links, "user1")
    r = links.upload(b"third in all", user="user2")
    assert r.status_code == 503 and r.headers["Retry-After"] == "5"
    assert r.json()["error"] == "serverBusy" and r.json()["limit"] == 2, r.text

    # A held upload completes as any other; one that is abandoned gives its
    # place back once the server sees the connection end.
    status, view = second.finish()
    assert status == 201 and view["size"] == len(b"held upload body"), view
    assert links.get(view["url"].rsplit("/", 1)[1]).content == b"held upload body"
    first.sock.close()
    deadline = time.monotonic() + WAIT
    while True:
        r = links.upload(b"after the others")
        if r.status_code == 201:
            break
        assert r.status_code == 429 and time.monotonic() < deadline, r.text
        time.sleep(0.1)
    assert d.stop() == 0


@pytest.mark.parametrize("name,value", [("MIRVAK_LINK_UPLOADS_PER_ACCOUNT", "0"),
                                        ("MIRVAK_LINK_UPLOADS_TOTAL", "many")])
def test_upload_bounds_that_do_not_read_stop_the_start(mirvakd, tmp_path, name, value):
    code, d = mirvakd.run_to_exit(link_env(tmp_path, None, **{name: value}))
    # A value that is no number is refused by the start-up check (78, EX_CONFIG), 0 by the link settings (1).
    assert code == (78 if value == "many" else 1)
    expected = f"{name}={value} is not a whole number" if value == "many" else \
        f"{name} must be a whole number from 1 to 9999"
    assert expected in d.stderr, d.stderr


# ---- a file that fails its digest -------------------------------------------------------

def raw_download(address, path):
    """GET with a plain socket, read to the end: (status, Content-Length, body received)."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=WAIT) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {LINK_HOST}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                break
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    return int(head.split(b" ")[1]), int(length.group(1)) if length else None, body


def test_a_file_that_fails_its_digest_is_cut_off_before_its_end(mirvakd, tmp_path):
    seed(mirvakd)
    d = mirvakd.start(link_env(tmp_path, None))
    links = Links(d)
    data = os.urandom(5 * 1024 * 1024 + 3)
    token = links.upload(data).json()["url"].rsplit("/", 1)[1]
    whole = links.get(token)
    assert whole.status_code == 200 and whole.content == data

    digest = sha(data)
    blob = mirvakd.data_dir / "blobs" / digest[:2] / digest
    # Altered near its end, then near its start: the answer begins (the
    # check ends with the file) but is cut off short of its Content-Length,
    # and a real client says so.
    for at in (len(data) - 2, 16):
        with open(blob, "r+b") as f:
            f.seek(at)
            byte = f.read(1)
            f.seek(at)
            f.write(bytes([byte[0] ^ 1]))
        status, length, body = raw_download(links.dl, f"/d/{token}")
        assert status == 200 and length == len(data)
        assert len(body) < length, len(body)
        # curl: "transfer closed with N bytes remaining to read" (partial file).
        got = subprocess.run(["curl", "-sS", "-o", os.devnull, "-H", f"Host: {LINK_HOST}", links.url(token)],
                             capture_output=True, text=True, timeout=WAIT)
        assert got.returncode == 18, (got.returncode, got.stderr)
        line = d.wait_for("failed its digest check while being sent")
        assert f"blob sha256 {digest}" in line, line
    metrics = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT).text
    assert re.search(r"^mirvak_link_download_cut_total 4$", metrics, re.M), metrics
    assert d.stop() == 0


def test_files_changed_on_disk_in_other_ways_are_never_delivered_whole(mirvakd, tmp_path):
    """A file of one piece altered (none of it goes out), a file cut short
    and one that grew: each answer stops short of its Content-Length."""
    seed(mirvakd)
    d = mirvakd.start(link_env(tmp_path, None))
    links = Links(d)

    def flip_last(path):
        with open(path, "r+b") as f:
            f.seek(-1, os.SEEK_END)
            byte = f.read(1)
            f.seek(-1, os.SEEK_END)
            f.write(bytes([byte[0] ^ 1]))

    def cut(path):
        os.truncate(path, os.path.getsize(path) - 100)

    def grow(path):
        with open(path, "ab") as f:
            f.write(b"x")

    # (Bodies up to some 90 kB are kept in the database, not as files.)
    cases = [(200 * 1024 + 1, flip_last), (3 * 1024 * 1024 + 7, cut), (3 * 1024 * 1024 + 9, grow)]
    for size, change in cases:
        data = os.urandom(size)
        token = links.upload(data).json()["url"].rsplit("/", 1)[1]
        digest = sha(data)
        change(mirvakd.data_dir / "blobs" / digest[:2] / digest)
        status, length, body = raw_download(links.dl, f"/d/{token}")
        assert status == 200 and len(body) < length, (change.__name__, length, len(body))
        assert body == data[:len(body)], change.__name__
        if size < 1024 * 1024:
            assert body == b"", len(body)  # a file of one piece is held back whole
        line = d.wait_for(f"blob sha256 {digest}")
        assert "failed its digest check while being sent" in line, line
    metrics = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT).text
    assert re.search(r"^mirvak_link_download_cut_total 3$", metrics, re.M), metrics
    assert d.stop() == 0


def test_a_byte_altered_mid_file_ends_the_body_at_its_piece(mirvakd, tmp_path):
    """A file stored with its piece digests and altered in the middle: the
    pieces before the altered one go out, then the answer stops short of its
    Content-Length; mended, the file is served whole again."""
    seed(mirvakd)
    d = mirvakd.start(link_env(tmp_path, None))
    links = Links(d)
    mib = 1024 * 1024
    data = os.urandom(8 * mib + 5)
    token = links.upload(data).json()["url"].rsplit("/", 1)[1]
    digest = sha(data)
    blob = mirvakd.data_dir / "blobs" / digest[:2] / digest
    at = 4 * mib + 1000
    with open(blob, "r+b") as f:
        f.seek(at)
        f.write(bytes([data[at] ^ 0x40]))
    status, length, body = raw_download(links.dl, f"/d/{token}")
    assert status == 200 and length == len(data)
    # Exactly the pieces before the altered one (256 KiB each: 4 MiB).
    assert len(body) == 4 * mib and body == data[:4 * mib], len(body)
    line = d.wait_for("failed its digest check while being sent")
    assert f"blob sha256 {digest}" in line, line
    with open(blob, "r+b") as f:
        f.seek(at)
        f.write(data[at:at + 1])
    whole = links.get(token)
    assert whole.status_code == 200 and whole.content == data
    metrics = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT).text
    assert re.search(r"^mirvak_link_download_cut_total 1$", metrics, re.M), metrics
    assert d.stop() == 0
