"""Webhooks against a running mirvakd: endpoints registered, listed and
removed over the admin API, and events posted to a local HTTPS receiver
(python http.server with a certificate of the test CA) that checks every
signature with the secret it was given and records what it received.

The receiver listens on 127.0.0.1, which the URL rules refuse; the daemon
runs with MIRVAK_WEBHOOK_TEST_LOOPBACK=on (loopback admitted, no other
private range) and MIRVAK_WEBHOOK_TEST_CA_FILE naming the test CA."""

import hashlib
import hmac
import http.server
import json
import re
import ssl
import threading
import time

import pytest

from test_admin_api import CLIENT_ID, SECRET, call, client_token, is_problem, seed

WAIT = 90  # seconds a delivery may take: the worker pauses 5 s when idle, retries wait 4 s, 8 s, ...
EVENT_LIST = ("job.completed, account.created, account.deleted, account.status_changed, domain.created, "
              "domain.verified, domain.deleted")


class Receiver:
    """An HTTPS endpoint: answers `fail_first` requests with 500, then 204; checks signatures."""

    def __init__(self, pki, fail_first=0):
        self.secret = None
        self.fail_first = fail_first
        self.requests = []  # dicts: path, headers, body, signature_ok, status
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.lock:
                    status = 500 if len(receiver.requests) < receiver.fail_first else 204
                    receiver.requests.append({"path": self.path, "headers": dict(self.headers), "body": body,
                                              "signature_ok": receiver.verify(self.headers, body),
                                              "status": status})
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(pki / "cell.pem"), str(pki / "cell.key"))
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/hook"):
        return f"https://127.0.0.1:{self.server.server_address[1]}{path}"

    def verify(self, headers, body):
        """X-Signature: t=SECONDS,v1=HEX of HMAC-SHA256(secret, 'SECONDS.' + body)."""
        if self.secret is None:
            return False
        parts = dict(p.split("=", 1) for p in headers.get("X-Signature", "").split(",") if "=" in p)
        if set(parts) != {"t", "v1"}:
            return False
        mac = hmac.new(self.secret.encode(), parts["t"].encode() + b"." + body, hashlib.sha256).hexdigest()
        return hmac.compare_digest(mac, parts["v1"])

    def received(self):
        with self.lock:
            return list(self.requests)

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            got = self.received()
            if predicate(got):
                return got
            time.sleep(0.2)
        raise AssertionError(f"receiver never saw {what}: {self.received()}")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def receiver(pki):
    r = Receiver(pki)
    yield r
    r.close()


def start(mirvakd, tmp_path, pki, extra=None):
    ids = seed(mirvakd, "Hooks", "hooks.example", 1)
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
           "MIRVAK_WEBHOOKS": "on", "MIRVAK_WEBHOOK_TEST_LOOPBACK": "on",
           "MIRVAK_WEBHOOK_TEST_CA_FILE": str(pki / "ca.pem")}
    dkim_master = tmp_path / "dkim-master.key"
    dkim_master.write_text("cd" * 32)
    env["MIRVAK_DNS_MASTER_KEY_FILE"] = str(dkim_master)
    master = tmp_path / "webhook.key"
    master.write_text("ab" * 32 + "\n")
    env["MIRVAK_WEBHOOK_KEY_FILE"] = str(master)
    env.update(extra or {})
    d = mirvakd.start(env)
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base), ids


def register(base, tok, url, subject="platform", events=("account.created", "account.status_changed")):
    r = call(base, "POST", "/webhooks", tok, {"url": url, "subject": subject, "events": list(events)})
    assert r.status_code == 201, r.text
    return r.json()


def create_account(base, tok, ids, local):
    r = call(base, "POST", f"/tenants/{ids['tenantId']}/accounts", tok,
             {"localPart": local, "domainId": ids["domainId"], "password": "a-long-password-1"})
    assert r.status_code in (200, 201), r.text
    return r.json()


def test_events_are_signed_delivered_and_retried_after_500(mirvakd, tmp_path, pki, receiver):
    receiver.fail_first = 2
    d, base, tok, ids = start(mirvakd, tmp_path, pki)
    created = register(base, tok, receiver.url(), subject=f"tenant:{ids['tenantId']}")
    receiver.secret = created["secret"]
    assert len(created["secret"]) == 64 and created["enabled"] is True and created["lastError"] is None
    assert list(created) == sorted(created)
    assert "notYetEmitted" not in created

    account = create_account(base, tok, ids, "hooked")
    # Two answers of 500, then the third attempt (4 s and 8 s later) is delivered.
    got = receiver.wait_for(lambda rs: any(r["status"] == 204 for r in rs), "a delivered event")
    assert [r["status"] for r in got] == [500, 500, 204]
    assert all(r["signature_ok"] for r in got), got
    assert len({r["headers"]["X-Webhook-Id"] for r in got}) == 1  # one delivery, retried
    first = got[0]
    assert first["path"] == "/hook"
    assert first["headers"]["X-Webhook-Event"] == "account.created"
    assert first["headers"]["Content-Type"] == "application/json"
    assert re.fullmatch(r"mirvak-webhook/\d+\.\d+\.\d+", first["headers"]["User-Agent"]), first["headers"]
    assert all(r["body"] == first["body"] for r in got)
    event = json.loads(first["body"])
    assert list(event) == ["data", "event", "id", "occurredAt", "subject"]
    assert event["event"] == "account.created"
    assert event["subject"] == {"id": ids["tenantId"], "kind": "tenant"}
    assert event["data"]["accountId"] == account["id"] and event["data"]["address"] == "hooked@hooks.example"
    assert event["data"]["status"] == "active"

    # Delivered: out of the queue once the worker has the receiver's answer (which the receiver
    # has sent before the worker reads it); the endpoint's failure count went back to 0.
    deadline = time.monotonic() + 15
    while True:
        deliveries = call(base, "GET", f"/webhooks/{created['id']}/deliveries", tok).json()
        if not deliveries["items"] or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    assert deliveries == {"items": [], "nextCursor": None, "truncated": False}
    listed = call(base, "GET", "/webhooks", tok).json()["items"]
    assert [(e["id"], e["consecutiveFailures"], e["lastError"]) for e in listed] == [(created["id"], 0, None)]

    # A status change is the next event, in order, with its own delivery id.
    r = call(base, "PUT", f"/accounts/{account['id']}/status", tok, {"status": "suspended", "reason": "test"})
    assert r.status_code == 200, r.text
    got = receiver.wait_for(lambda rs: len(rs) == 4, "the status change")
    change = got[3]
    assert change["signature_ok"] and change["headers"]["X-Webhook-Event"] == "account.status_changed"
    assert change["headers"]["X-Webhook-Id"] != first["headers"]["X-Webhook-Id"]
    assert json.loads(change["body"])["data"]["to"] == "suspended"

    text = d.log
    assert "webhook delivery worker started" in text
    assert d.stop() == 0


def test_a_receiver_that_cannot_be_verified_gets_nothing(mirvakd, tmp_path, pki, receiver):
    """A node without the test opening refuses the loopback receiver at delivery time (the endpoint
    was registered on a node with it) and at registration: no request reaches the receiver."""
    d, base, tok, ids = start(mirvakd, tmp_path, pki)
    register(base, tok, receiver.url())
    assert d.stop() == 0
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                       "MIRVAK_WEBHOOKS": "on", "MIRVAK_WEBHOOK_KEY_FILE": str(tmp_path / "webhook.key")})
    base = f"http://{d.addr('jmap_addr')}"
    tok = client_token(base)
    create_account(base, tok, ids, "unseen")
    d.wait_for("refused to deliver a webhook: the endpoint's hostname now resolves inside a private network")
    # Retried, not sent: the queue keeps it with its attempt counted.
    hook = call(base, "GET", "/webhooks", tok).json()["items"][0]
    items = call(base, "GET", f"/webhooks/{hook['id']}/deliveries", tok).json()["items"]
    assert len(items) == 1 and items[0]["attempts"] >= 1 and items[0]["maxAttempts"] == 12
    assert receiver.received() == []
    # And registration refuses the loopback address there.
    doc = is_problem(call(base, "POST", "/webhooks", tok,
                          {"url": receiver.url(), "subject": "platform", "events": ["job.completed"]}), 400)
    assert doc["title"] == "invalid webhook url" and doc["detail"].startswith("that host resolves to an address inside")
    assert d.stop() == 0


@pytest.mark.parametrize("body,status,title,detail", [
    ({"url": "https://1.1.1.1/", "subject": "Tenant:t1", "events": ["job.completed"]}, 400, "invalid subject",
     'subject must be "platform", "tenant:<id>" or "domain:<id>"'),
    ({"url": "https://1.1.1.1/", "subject": "tenant:", "events": ["job.completed"]}, 400, "invalid subject", None),
    ({"url": "http://bad", "subject": "platform", "events": ["Account.Created"]}, 400, "unknown event",
     f'"Account.Created" is not an event this API defines; the set is: {EVENT_LIST}'),
    ({"url": "http://1.1.1.1/", "subject": "platform", "events": ["job.completed"]}, 400, "invalid webhook url",
     "a webhook URL must be https \u2014 the body carries account addresses, and the signature protects integrity, "
     "not privacy"),
    ({"url": "https://", "subject": "platform", "events": ["job.completed"]}, 400, "invalid webhook url",
     "that is not a URL this server can post to"),
    ({"url": "https://u@1.1.1.1/", "subject": "platform", "events": ["job.completed"]}, 400, "invalid webhook url",
     "that is not a URL this server can post to"),
    ({"url": "https://1.1.1.1/" + "a" * 1985, "subject": "platform", "events": ["job.completed"]}, 400,
     "invalid webhook url", "that URL is too long"),
    ({"url": "https://10.0.0.1:8443/", "subject": "platform", "events": ["job.completed"]}, 400,
     "invalid webhook url", None),
    ({"url": "https://[fe80::1]/", "subject": "platform", "events": ["job.completed"]}, 400,
     "invalid webhook url", None),
    ({"url": "https://169.254.169.254/latest", "subject": "platform", "events": ["job.completed"]}, 400,
     "invalid webhook url", None),
    # Nothing the request line or Host header could not carry as written.
    ({"url": "https://1.1.1.1/\r\nX-Injected: 1", "subject": "platform", "events": ["job.completed"]}, 400,
     "invalid webhook url", "that is not a URL this server can post to"),
    ({"url": "https://1.1.1.1/a b", "subject": "platform", "events": ["job.completed"]}, 400,
     "invalid webhook url", "that is not a URL this server can post to"),
    # A name that resolves to nothing is said to be that, not private.
    ({"url": "https://no-such-host.invalid/hook", "subject": "platform", "events": ["job.completed"]}, 400,
     "invalid webhook url",
     "that host does not resolve to any address (no such name, or the look-up failed); nothing was sent"),
    ({"url": "https://1.1.1.1/", "subject": "platform", "events": []}, 400, "invalid request",
     "subscribe to at least one event; an endpoint with an empty list would never be called"),
])
def test_registration_refusals(mirvakd, tmp_path, pki, body, status, title, detail):
    d, base, tok, ids = start(mirvakd, tmp_path, pki)
    doc = is_problem(call(base, "POST", "/webhooks", tok, body), status)
    assert doc["title"] == title, doc
    if detail is not None:
        assert doc["detail"] == detail, doc
    if title == "invalid webhook url" and detail is None:
        assert doc["detail"].startswith("that host resolves to an address inside a private network"), doc
    assert call(base, "GET", "/webhooks", tok).json() == {"items": [], "nextCursor": None}
    assert d.stop() == 0


def test_routes_create_list_history_remove(mirvakd, tmp_path, pki, receiver):
    d, base, tok, ids = start(mirvakd, tmp_path, pki)
    tenant = ids["tenantId"]
    # The receiver answers 500 for ever: deliveries stay queued for the history.
    receiver.fail_first = 10 ** 6
    mine = register(base, tok, receiver.url("/t1"), subject=f" tenant:{tenant} ",
                    events=["account.created", "account.created", "domain.verified"])
    assert mine["events"] == ["account.created", "domain.verified"]
    assert mine["subject"] == {"id": tenant, "kind": "tenant"}
    assert mine["notYetEmitted"] == ["domain.verified"] and "never fires" in mine["notYetEmittedNote"]
    assert mine["secretNote"].startswith("store this now")
    assert isinstance(mine["createdAt"], int) and mine["createdAt"] < 10 ** 11
    other = register(base, tok, receiver.url("/t2"), subject="tenant:someone-else", events=["account.created"])
    platform = register(base, tok, receiver.url("/all"), events=["job.completed"])
    dom = register(base, tok, receiver.url("/d"), subject=f"domain:{ids['domainId']}", events=["domain.deleted"])

    listing = call(base, "GET", "/webhooks", tok).json()
    assert listing["nextCursor"] is None
    assert [e["id"] for e in listing["items"]] == sorted(e["id"] for e in (mine, other, platform, dom))
    view = next(e for e in listing["items"] if e["id"] == mine["id"])
    assert list(view) == ["consecutiveFailures", "createdAt", "enabled", "events", "id", "lastError", "subject",
                          "url"]
    assert "secret" not in json.dumps(listing)

    for n in range(3):
        create_account(base, tok, ids, f"queued{n}")
    history = call(base, "GET", f"/webhooks/{mine['id']}/deliveries", tok).json()
    assert history["truncated"] is False and history["nextCursor"] is None
    assert len(history["items"]) == 3
    item = history["items"][0]
    assert list(item) == ["attempts", "dueAt", "event", "id", "leased", "maxAttempts", "occurredAt"]
    assert item["event"] == "account.created" and item["maxAttempts"] == 12
    assert len(call(base, "GET", f"/webhooks/{mine['id']}/deliveries?limit=0", tok).json()["items"]) == 1
    assert len(call(base, "GET", f"/webhooks/{mine['id']}/deliveries?limit=%2B2", tok).json()["items"]) == 2
    assert len(call(base, "GET", f"/webhooks/{mine['id']}/deliveries?limit=abc", tok).json()["items"]) == 3
    # Only the tenant's endpoint wanted account.created.
    assert call(base, "GET", f"/webhooks/{other['id']}/deliveries", tok).json()["items"] == []
    # A hosted domain added over the admin API is an event of its tenant too.
    domains = register(base, tok, receiver.url("/domains"), subject=f"tenant:{tenant}",
                       events=["domain.created", "domain.deleted"])
    r = call(base, "POST", "/domains", tok, {"domain": "added.example", "tenant": tenant})
    assert r.status_code == 200 and r.json()["ok"], r.text
    queued = call(base, "GET", f"/webhooks/{domains['id']}/deliveries", tok).json()["items"]
    assert [i["event"] for i in queued] == ["domain.created"]
    assert call(base, "DELETE", f"/webhooks/{domains['id']}", tok).status_code == 204

    # Removal: 204, its queue goes with it, then 404 for the same id.
    r = call(base, "DELETE", f"/webhooks/{mine['id']}", tok)
    assert r.status_code == 204 and r.text == ""
    doc = is_problem(call(base, "DELETE", f"/webhooks/{mine['id']}", tok), 404)
    assert doc["detail"] == f"webhook {mine['id']} does not exist"
    is_problem(call(base, "GET", f"/webhooks/{mine['id']}/deliveries", tok), 404)
    assert is_problem(call(base, "DELETE", "/webhooks/a%00b", tok), 400)["detail"] == "webhook id holds a NUL byte"
    assert mine["id"] not in [e["id"] for e in call(base, "GET", "/webhooks", tok).json()["items"]]
    # A new event reaches nobody now (the others want other events or subjects).
    create_account(base, tok, ids, "after-removal")
    for hook in (other, platform, dom):
        assert call(base, "GET", f"/webhooks/{hook['id']}/deliveries", tok).json()["items"] == []
    assert d.stop() == 0

    # A tenant administrator of this tenant (and helpdesk elsewhere) sees and
    # touches only the endpoints of that tenant and of its domains; the rest
    # answer 404.
    keep = register_as_tenant_admin(mirvakd, tmp_path, pki, tenant, receiver, also=[dom["id"]])
    d, base, tok = keep
    seen = [e["id"] for e in call(base, "GET", "/webhooks", tok).json()["items"]]
    assert platform["id"] not in seen and other["id"] not in seen and dom["id"] in seen
    for hook in (platform, other):
        is_problem(call(base, "GET", f"/webhooks/{hook['id']}/deliveries", tok), 404)
        is_problem(call(base, "DELETE", f"/webhooks/{hook['id']}", tok), 404)
    assert call(base, "GET", f"/webhooks/{dom['id']}/deliveries", tok).status_code == 200
    for subject in ("platform", "tenant:someone-else", "domain:someone-elses-domain"):
        doc = is_problem(call(base, "POST", "/webhooks", tok,
                              {"url": receiver.url(), "subject": subject, "events": ["job.completed"]}), 403)
        assert doc["title"] == "subject not yours"
    r = call(base, "POST", "/webhooks", tok,
             {"url": receiver.url(), "subject": f"domain:{ids['domainId']}", "events": ["job.completed"]})
    assert r.status_code == 201, r.text
    assert d.stop() == 0


def register_as_tenant_admin(mirvakd, tmp_path, pki, tenant, receiver, also=()):
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                       "MIRVAK_ADMIN_CLIENT_SCOPES": f"tenant:admin@tenant:{tenant} helpdesk:read@tenant:someone-else",
                       "MIRVAK_WEBHOOKS": "on", "MIRVAK_WEBHOOK_TEST_LOOPBACK": "on",
                       "MIRVAK_WEBHOOK_KEY_FILE": str(tmp_path / "webhook.key")})
    base = f"http://{d.addr('jmap_addr')}"
    tok = client_token(base)
    own = register(base, tok, receiver.url("/own"), subject=f"tenant:{tenant}", events=["job.completed"])
    assert sorted(e["id"] for e in call(base, "GET", "/webhooks", tok).json()["items"]) == \
        sorted([own["id"], *also])
    return d, base, tok


def test_switched_off_and_keyless_nodes(mirvakd, tmp_path, pki):
    d, base, tok, ids = start(mirvakd, tmp_path, pki, extra={"MIRVAK_WEBHOOKS": "off"})
    for method, path in (("GET", "/webhooks"), ("POST", "/webhooks"), ("DELETE", "/webhooks/x"),
                         ("GET", "/webhooks/x/deliveries")):
        body = {"url": "https://1.1.1.1/", "subject": "platform", "events": ["job.completed"]}
        doc = is_problem(call(base, method, path, tok, body), 501)
        assert doc["title"] == "webhooks are not enabled", doc
    assert d.stop() == 0
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                       "MIRVAK_WEBHOOKS": "on"})
    base = f"http://{d.addr('jmap_addr')}"
    tok = client_token(base)
    doc = is_problem(call(base, "POST", "/webhooks", tok,
                          {"url": "https://1.1.1.1/", "subject": "platform", "events": ["job.completed"]}), 501)
    assert doc["title"] == "no webhook key"
    assert call(base, "GET", "/webhooks", tok).json() == {"items": [], "nextCursor": None}
    assert d.stop() == 0
