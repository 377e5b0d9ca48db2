"""Advisory classification of inbound mail against a chat-completions stub.

mirvakd is pointed at a small model server on loopback (python3's
http.server) with MIRVAK_AI_ENDPOINT; a message delivered over SMTP gets the
category's IMAP keyword, read back with imaplib's FETCH FLAGS.
"""

import http.server
import imaplib
import json
import smtplib
import subprocess
import threading
import time

import pytest

from conftest import build_dir, run_seed

DOMAIN = "classify.example"
PASSWORD = "classifypw4smtp"
WAIT = 10


class ModelStub:
    """Answers every chat-completions request with one fixed word; records the requests."""

    def __init__(self, answer):
        self.requests = []
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                stub.requests.append((self.path, dict(self.headers), json.loads(self.rfile.read(length))))
                body = json.dumps({"choices": [{"message": {"role": "assistant", "content": answer}}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def model():
    stub = ModelStub("promotional")
    yield stub
    stub.close()


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Classify", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "0",
             "--bytes-per-mailbox", "0", "--concurrency", "1")


def send(d, to, subject, extra=""):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    msg = (f"From: News <news@shop.example>\r\nTo: {to}\r\nSubject: {subject}\r\n{extra}"
           f"Message-ID: <{subject.replace(' ', '.')}@shop.example>\r\n\r\nHello.\r\n")
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("news@shop.example")
        s.rcpt(to)
        code, reply = s.data(msg.encode())
    assert code == 250, reply


def inbox_flags(d, address):
    """The FLAGS of every message in the INBOX, in UID order."""
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    try:
        c.login(address, PASSWORD)
        typ, data = c.select("INBOX", readonly=True)
        assert typ == "OK"
        if int(data[0]) == 0:
            return []
        typ, data = c.fetch("1:*", "(FLAGS)")
        assert typ == "OK", data
        return [imaplib.ParseFlags(item) for item in data if isinstance(item, bytes)]
    finally:
        c.logout()


def wait_for_flags(d, address, predicate):
    deadline = time.monotonic() + WAIT
    while True:
        got = inbox_flags(d, address)
        if predicate(got) or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


def test_model_answer_labels_the_delivered_copy(mirvakd, model):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_AI_ENDPOINT": model.url, "MIRVAK_AI_MODEL": "tiny"})
    try:
        line = d.wait_for("advisory classification wired to smtp ingress")
        assert "external=false" in line and "usable=true" in line and "budget_ms=800" in line, line
        to = f"user0@{DOMAIN}"
        send(d, to, "Weekly letter")
        flags = wait_for_flags(d, to, lambda got: len(got) == 1 and b"$promotional" in got[0])
        assert flags == [(b"$promotional",)], flags
        assert len(model.requests) == 1
        path, headers, body = model.requests[0]
        assert path == "/v1/chat/completions"
        assert "Authorization" not in headers
        assert body["model"] == "tiny"
        assert "Subject: Weekly letter" in body["messages"][1]["content"]
    finally:
        assert d.stop() == 0


def test_without_an_endpoint_no_keyword_is_added(mirvakd, model):
    seed(mirvakd)
    d = mirvakd.start()
    try:
        to = f"user0@{DOMAIN}"
        send(d, to, "Weekly letter", "List-Unsubscribe: <mailto:u@shop.example>\r\n")
        flags = wait_for_flags(d, to, lambda got: len(got) == 1)
        assert len(flags) == 1
        time.sleep(1)  # room for a label that must not come
        assert inbox_flags(d, to) == [()]
        assert not d.lines_with("advisory classification")
        assert model.requests == []
    finally:
        assert d.stop() == 0


def test_external_backend_without_consent_sends_nothing(mirvakd, model):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_AI_ENDPOINT": model.url, "MIRVAK_AI_API_KEY": "sk-test-secret-1234"})
    try:
        line = d.wait_for("advisory classification wired to smtp ingress")
        assert "external=true" in line and "usable=false" in line, line
        d.wait_for("an EXTERNAL ai backend is configured with no MIRVAK_AI_CONSENT_REF; every request will be "
                   "refused and no content will be sent")
        to = f"user0@{DOMAIN}"
        # A bulk header: the local heuristic labels it promotional.
        send(d, to, "Weekly letter", "List-Unsubscribe: <mailto:u@shop.example>\r\n")
        flags = wait_for_flags(d, to, lambda got: len(got) == 1 and b"$promotional" in got[0])
        assert flags == [(b"$promotional",)], flags
        assert model.requests == []
        assert "sk-test-secret-1234" not in d.log
    finally:
        assert d.stop() == 0


def stored_flags(mirvakd, address):
    """The flags of every message in the INBOX, read from the daemon's store (no login needed)."""
    tool = build_dir() / "test" / "tools" / "mirvak-test-mailbox"
    if not tool.exists():
        pytest.fail(f"{tool} is not built (run make build)")
    r = subprocess.run([str(tool), str(mirvakd.data_dir), address, "INBOX"], env=mirvakd.environment(),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [m["flags"] for m in json.loads(r.stdout)["messages"]]


def test_external_backend_gets_only_the_consenting_platform_tenants_mail(mirvakd, model):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_AI_ENDPOINT": model.url, "MIRVAK_AI_API_KEY": "sk-test-secret-5678",
                       "MIRVAK_AI_CONSENT_REF": "dpa-2026-01", "MIRVAK_AI_BUDGET_MS": "800"})
    try:
        line = d.wait_for("advisory classification wired to smtp ingress")
        # The budget as set (a value that does not parse would end the start).
        assert "external=true" in line and "usable=true" in line and "budget_ms=800" in line, line
        assert not d.lines_with("an EXTERNAL ai backend is configured with no MIRVAK_AI_CONSENT_REF")
        # The platform tenant consented: its mail goes to the provider, with the key.
        platform = "postmaster@mirvak.test"
        send(d, platform, "Platform note")
        deadline = time.monotonic() + WAIT
        while stored_flags(mirvakd, platform) != [["$promotional"]] and time.monotonic() < deadline:
            time.sleep(0.1)
        assert stored_flags(mirvakd, platform) == [["$promotional"]]
        assert len(model.requests) == 1
        path, headers, body = model.requests[0]
        assert headers.get("Authorization") == "Bearer sk-test-secret-5678"
        assert "Subject: Platform note" in body["messages"][1]["content"]
        # Another tenant did not: labelled locally (a plain message: personal, no keyword), nothing sent.
        to = f"user0@{DOMAIN}"
        send(d, to, "See you at noon")
        assert len(wait_for_flags(d, to, lambda got: len(got) == 1)) == 1
        time.sleep(1)  # room for a request that must not come
        assert inbox_flags(d, to) == [()]
        assert len(model.requests) == 1
        assert "sk-test-secret-5678" not in d.log
    finally:
        assert d.stop() == 0
