"""The mail-operations routes of the admin API against a running mirvakd whose
outbound mail goes to a loopback SMTP peer (aiosmtpd) that we control:

- queue inspection, retry and cancellation of a message the peer keeps
  refusing for now (451 at RCPT), including the refusals while a runner holds
  the message (the peer stalls the delivery mid-transaction);
- the fleet-wide delivery pause: mail waits in the queue, unbounced, and goes
  out once delivery is resumed;
- the overview, alerts (a small HTTP server as Alertmanager), deliverability
  and message trace routes."""

import asyncio
import http.server
import json
import smtplib
import ssl
import threading
import time

import pytest
import requests
from aiosmtpd.controller import Controller

from conftest import free_port, run_seed
from test_admin_api import CLIENT_ID, SECRET, call, client_token, is_problem
from test_delivery import mailbox
from test_smtp import make_cert
from test_submission import DKIM_DOMAIN, dkim_key  # noqa: F401 (fixture)

DOMAIN = "ops.example"
PASSWORD = "opspw4smtp-tests"
SENDER = f"user0@{DOMAIN}"
WAIT = 30


class Peer:
    """A remote mail server: answers 451 at RCPT while `refuse` is set, else
    takes the message; while `hold` is set it stalls at RCPT first."""

    def __init__(self, refuse):
        self.refuse = refuse
        self.hold = threading.Event()
        self.attempts = 0
        self.received = []
        self.cond = threading.Condition()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        with self.cond:
            self.attempts += 1
            self.cond.notify_all()
        while self.hold.is_set():
            await asyncio.sleep(0.05)
        if self.refuse:
            return "451 4.3.0 try again later"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.received.append(envelope.original_content)
            self.cond.notify_all()
        return "250 2.0.0 OK"

    def wait_attempts(self, n):
        deadline = time.monotonic() + WAIT
        with self.cond:
            while self.attempts < n:
                left = deadline - time.monotonic()
                assert left > 0, f"the peer saw {self.attempts} of {n} attempts"
                self.cond.wait(left)

    def wait_received(self, n):
        deadline = time.monotonic() + WAIT
        with self.cond:
            while len(self.received) < n:
                left = deadline - time.monotonic()
                assert left > 0, f"the peer received {len(self.received)} of {n} messages"
                self.cond.wait(left)


def peer_fixture(refuse):
    handler = Peer(refuse)
    controller = Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    try:
        yield handler, controller.port
    finally:
        handler.hold.clear()
        controller.stop()


@pytest.fixture
def refusing_peer():
    yield from peer_fixture(True)


@pytest.fixture
def accepting_peer():
    yield from peer_fixture(False)


def start(mirvakd, tmp_path, port, key, extra=None, mailboxes=1):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Ops", "--domain", DOMAIN,
             "--mailboxes", str(mailboxes), "--msgs-per-mailbox", "0", "--concurrency", "1")
    cert, tls_key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(tls_key),
                       "MIRVAK_SMARTHOST": f"127.0.0.1:{port}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
                       "MIRVAK_MAILAUTH": "off", "MIRVAK_DKIM_KEY": str(key), "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN,
                       "MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                       "MIRVAK_HELO": "mx.ops.example", **(extra or {})})
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base)


def submit(d, rcpt, subject):
    msg = (f"From: {SENDER}\r\nTo: {rcpt}\r\nSubject: {subject}\r\n"
           f"Message-ID: <{subject.replace(' ', '.')}@{DOMAIN}>\r\n\r\n{subject}\r\n").encode()
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login(SENDER, PASSWORD)
        assert s.sendmail(SENDER, [rcpt], msg) == {}


def listing(base, tok, query=""):
    r = call(base, "GET", f"/mailops/queue/messages{query}", tok)
    assert r.status_code == 200, r.text
    return r.json()


def wait_listed(base, tok, check):
    """The first listing whose items satisfy `check`."""
    deadline = time.monotonic() + WAIT
    while True:
        got = listing(base, tok)
        if check(got["items"]):
            return got
        assert time.monotonic() < deadline, got
        time.sleep(0.1)


ROW_KEYS = ["attempts", "ipPool", "messageId", "nextHopDomain", "nextRetryAt", "queueId", "recipients", "sender",
            "status", "tenantId"]


def test_queue_actions_on_mail_a_peer_keeps_refusing(mirvakd, tmp_path, refusing_peer, dkim_key):
    peer, port = refusing_peer
    d, base, tok = start(mirvakd, tmp_path, port, dkim_key[0])
    assert listing(base, tok) == {"depth": 0, "items": [], "nextCursor": None, "truncated": False}

    # The runner holds the message while the peer stalls at RCPT.
    peer.hold.set()
    submit(d, "far@remote.example", "held then refused")
    peer.wait_attempts(1)
    got = wait_listed(base, tok, lambda items: len(items) == 1 and items[0]["status"] == "in_flight")
    assert got["depth"] == 1 and got["truncated"] is False
    row = got["items"][0]
    assert list(row) == ROW_KEYS
    assert row["recipients"] == ["far@remote.example"] and row["sender"] == SENDER
    assert row["nextHopDomain"] == "remote.example" and row["attempts"] == 0
    qid, accept_id = row["queueId"], row["messageId"]
    one = call(base, "GET", f"/mailops/queue/messages/{qid}", tok).json()
    assert list(one) == ROW_KEYS[:2] + ["leaseOwner", "leaseUntil"] + ROW_KEYS[2:]
    assert one["leaseOwner"] and one["nextRetryAt"] == one["leaseUntil"]

    # Under the live claim: retry reports it, cancel refuses and changes nothing.
    r = call(base, "POST", f"/mailops/queue/messages/{qid}/retry", tok)
    assert r.status_code == 200, r.text
    assert r.json() == {"leaseOwner": one["leaseOwner"], "leaseUntil": r.json()["leaseUntil"],
                        "note": "already being delivered", "outcome": "inFlight", "queueId": qid}
    doc = is_problem(requests_delete(base, tok, qid, {"reason": "spam run"}), 409)
    assert doc["title"] == "entry is being delivered"
    assert doc["detail"].startswith(f"a worker ({one['leaseOwner']}) holds a live lease until ")
    assert len(listing(base, tok)["items"]) == 1

    # The peer answers 451: the message is deferred, not bounced.
    peer.hold.clear()
    got = wait_listed(base, tok, lambda items: len(items) == 1 and items[0]["status"] == "deferred")
    deferred = got["items"][0]
    assert deferred["attempts"] == 1 and deferred["queueId"] == qid
    assert listing(base, tok, "?status=deferred")["items"] == [deferred]
    assert listing(base, tok, "?status=DEFERRED")["items"] == []
    assert listing(base, tok, "?nextHopDomain=elsewhere.example")["items"] == []
    assert listing(base, tok, "?limit=0")["truncated"] is True  # one row asked, one row given
    assert is_problem(call(base, "GET", "/mailops/queue/messages?cursor=", tok), 400)["title"] == \
        "pagination not implemented"
    assert mailbox(mirvakd, SENDER) == []

    # Retry brings it forward: tried again at once, attempts not reset.
    r = call(base, "POST", f"/mailops/queue/messages/{qid}/retry", tok)
    assert r.status_code == 200, r.text
    assert r.json() == {"note": "attempts were not reset; the bounce schedule is unchanged",
                        "outcome": "rescheduled", "queueId": qid, "wasDueAt": deferred["nextRetryAt"]}
    peer.wait_attempts(2)
    wait_listed(base, tok, lambda items: len(items) == 1 and items[0]["attempts"] == 2
                and items[0]["status"] == "deferred")
    assert d.lines_with("queue entry brought forward from the admin API")

    # Cancel: a reason is required; then the sender is told, once.
    assert is_problem(requests_delete(base, tok, qid, None), 400)["title"] == "reason is required"
    assert is_problem(requests_delete(base, tok, qid, {"reason": "  \t"}), 400)["title"] == "reason is required"
    # The reason goes into the bounce's Diagnostic-Code header: one line of text.
    for bad in ("gone\r\nX-Injected: 1", "a\u0000b"):
        assert is_problem(requests_delete(base, tok, qid, {"reason": bad}), 400)["title"] == "invalid reason"
    r = requests_delete(base, tok, qid, {"reason": "  the far side is gone  "})
    assert r.status_code == 204 and r.content == b"", r.text
    assert listing(base, tok)["items"] == []
    deadline = time.monotonic() + WAIT
    while not mailbox(mirvakd, SENDER):
        assert time.monotonic() < deadline, "no notification reached the sender"
        time.sleep(0.2)
    inbox = mailbox(mirvakd, SENDER)
    assert len(inbox) == 1
    assert b"550 5.7.0 administratively cancelled: the far side is gone" in inbox[0][2]
    assert is_problem(requests_delete(base, tok, qid, {"reason": "again"}), 404)["detail"] == \
        f"no entry {qid} in the queue"
    assert is_problem(call(base, "POST", f"/mailops/queue/messages/{qid}/retry", tok), 404)["title"] == \
        "no such queue entry"
    assert [l for l in d.lines_with("queue entry cancelled from the admin API") if "client:ops-console" in l]

    # The trace finds the message by its accept id in the ledger.
    r = call(base, "GET", f"/mailops/trace/{accept_id}", tok)
    assert r.status_code == 200, r.text
    events = r.json()
    assert [e["stage"] for e in events] == ["smtp_in", "dsn"]
    assert events[0]["detail"] == f"accepted for delivery; 250 issued (accept id {accept_id})"
    assert all(e["node"] == "mx.ops.example" and e["traceId"] is None for e in events)
    assert events[1]["ts"] == events[0]["ts"]
    assert d.stop() == 0


def requests_delete(base, tok, qid, body):
    headers = {"Authorization": f"Bearer {tok}"}
    data = None
    if body is not None:
        headers["Content-Type"] = "application/json"
        data = json.dumps(body)
    return requests.delete(f"{base}/admin/api/mailops/queue/messages/{qid}", data=data, headers=headers, timeout=30)


def test_a_delivery_pause_holds_mail_without_bouncing_it(mirvakd, tmp_path, accepting_peer, dkim_key):
    peer, port = accepting_peer
    d, base, tok = start(mirvakd, tmp_path, port, dkim_key[0])
    status = lambda: call(base, "GET", "/mailops/queue/status", tok).json()  # noqa: E731
    assert status() == {"paused": False}
    for body in ({"paused": True}, {"paused": True, "reason": " \n "}):
        assert is_problem(call(base, "PUT", "/mailops/queue/status", tok, body), 400)["title"] == "reason is required"
    assert call(base, "PUT", "/mailops/queue/status", tok, {"reason": "x"}).status_code == 422
    assert is_problem(call(base, "PUT", "/mailops/queue/status", tok, {"paused": True, "reason": "a\nb"}),
                      400)["title"] == "invalid reason"
    assert status() == {"paused": False}

    reason = "é" * 150 + "x" * 150  # cut to 200 characters, not bytes
    r = call(base, "PUT", "/mailops/queue/status", tok, {"paused": True, "reason": reason})
    assert r.status_code == 200 and r.json() == {"paused": True}, r.text
    paused = status()
    assert list(paused) == ["by", "paused", "reason", "since"]
    assert paused["by"] == "client:ops-console" and paused["reason"] == reason[:200]
    assert d.lines_with("OUTBOUND DELIVERY PAUSED fleet-wide")

    submit(d, "friend@remote.example", "held by the pause")
    got = wait_listed(base, tok, lambda items: len(items) == 1)
    qid, accept_id = got["items"][0]["queueId"], got["items"][0]["messageId"]
    time.sleep(5)  # two runner passes, were they to deliver, would have by now
    held = listing(base, tok)["items"]
    assert [(e["queueId"], e["status"], e["attempts"]) for e in held] == [(qid, "scheduled", 0)]
    assert peer.attempts == 0 and peer.received == []
    assert mailbox(mirvakd, SENDER) == []  # nothing bounced
    # Traced by its queue id: accepted, and waiting.
    events = call(base, "GET", f"/mailops/trace/{qid}", tok).json()
    assert [e["stage"] for e in events] == ["smtp_in", "queue_out"]
    assert events[0]["detail"] == f"accepted for delivery; 250 issued (accept id {accept_id})"
    assert events[1]["detail"] == f"queued for remote.example as {qid}: 0 attempt(s), status scheduled"
    assert events[1]["ts"] == held[0]["nextRetryAt"]
    # The operator tools work while paused.
    r = call(base, "POST", f"/mailops/queue/messages/{qid}/retry", tok)
    assert r.json()["outcome"] == "alreadyDue", r.text

    r = call(base, "PUT", "/mailops/queue/status", tok, {"paused": False, "reason": "ignored"})
    assert r.json() == {"paused": False}
    assert status() == {"paused": False}
    peer.wait_received(1)
    assert b"held by the pause" in peer.received[0]
    wait_listed(base, tok, lambda items: items == [])
    assert d.lines_with("outbound delivery resumed fleet-wide")
    events = call(base, "GET", f"/mailops/trace/{accept_id}", tok).json()
    assert [e["stage"] for e in events] == ["smtp_in", "delivery"]
    assert events[1]["detail"].startswith("delivered. NOTE: the accept ledger records the terminal state")
    assert d.stop() == 0


class Alertmanager(http.server.BaseHTTPRequestHandler):
    answer = (200, b'[{"labels": {"alertname": "QueueStuck"}, "status": {"state": "active"}}]')
    paths = []

    def do_GET(self):  # noqa: N802
        Alertmanager.paths.append(self.path)
        code, body = Alertmanager.answer
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_overview_alerts_deliverability_and_trace(mirvakd, tmp_path, accepting_peer, dkim_key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Alertmanager)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        _, port = accepting_peer
        d, base, tok = start(mirvakd, tmp_path, port, dkim_key[0], {
            "MIRVAK_ALERTMANAGER_URL": f"http://127.0.0.1:{server.server_address[1]}",
            "MIRVAK_SPAM_THRESHOLD": "85", "MIRVAK_OPS_DMARC_ADDRESS": "Nobody@Ops.Example"})
        r = call(base, "GET", "/ops/overview", tok)
        assert r.status_code == 200, r.text
        doc = r.json()
        assert list(doc) == ["counters", "features", "switches"]
        assert doc["features"]["spam"]["threshold"] == "85"
        assert doc["switches"]["known"] is True
        assert list(doc["switches"]["platform"]) == sorted(doc["switches"]["platform"])
        assert len(doc["switches"]["platform"]) == 12
        assert isinstance(doc["switches"]["spam"]["thresholdPercent"], int)
        assert doc["counters"]["messagesAccepted"] >= 0 and "blobGc" in doc["counters"]

        r = call(base, "GET", "/ops/alerts", tok)
        assert r.status_code == 200, r.text
        assert r.json() == {"alerts": [{"labels": {"alertname": "QueueStuck"}, "status": {"state": "active"}}]}
        assert Alertmanager.paths[-1] == "/api/v2/alerts?active=true"
        Alertmanager.answer = (503, b"{}")
        doc = is_problem(call(base, "GET", "/ops/alerts", tok), 502)
        assert doc["detail"] == ('could not read alerts (upstream said HTTP/1.0 503 Service Unavailable); '
                                 'this is "could not look", never "no alerts firing"')

        r = call(base, "GET", "/ops/deliverability", tok)
        assert r.status_code == 200, r.text
        doc = r.json()
        assert doc["blocklist"] == {"detail": "no blocklist self-check has ever recorded a result on this cluster",
                                    "status": "neverRan"}
        assert doc["dmarc"] == {"detail": "Nobody@Ops.Example is not a provisioned address", "status": "unreadable"}
        assert doc["outbound"]["sinceProcessStart"] is True

        for mid in ("<a@b>", "a@b", "<abc"):
            assert is_problem(call(base, "GET", f"/mailops/trace/{mid}", tok), 404)["detail"] == \
                f"nothing for {mid} in the queue or the accept ledger"
        doc = is_problem(call(base, "GET", "/mailops/trace/nothing-here", tok), 404)
        assert doc["detail"] == "nothing for nothing-here in the queue or the accept ledger"
        assert is_problem(call(base, "GET", "/mailops/queue/messages/nothing-here", tok), 404)["detail"] == \
            "no entry nothing-here in the queue"
        assert d.stop() == 0

        d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                           "MIRVAK_ALERTMANAGER_URL": ""})
        base = f"http://{d.addr('jmap_addr')}"
        tok = client_token(base)
        assert is_problem(call(base, "GET", "/ops/alerts", tok), 501)["title"] == "no alertmanager"
        doc = call(base, "GET", "/ops/deliverability", tok).json()
        assert doc["dmarc"] == {"detail": "no rua source configured on this node (MIRVAK_OPS_DMARC_ADDRESS)",
                                "status": "unconfigured"}
        assert d.stop() == 0
    finally:
        server.shutdown()


def test_the_trace_finds_a_message_by_the_ids_an_operator_holds(mirvakd, tmp_path, accepting_peer, dkim_key):
    # The "queued as" id of inbound SMTP, the submission id (the reply of
    # submission and the id of its log line) and the Message-ID each lead to
    # what became of the message.
    peer, port = accepting_peer
    d, base, tok = start(mirvakd, tmp_path, port, dkim_key[0])

    raw = (f"From: someone@remote.example\r\nTo: {SENDER}\r\nSubject: inbound\r\n"
           f"Message-ID: <inbound.trace@remote.example>\r\n\r\nbody\r\n").encode()
    host, smtp_port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(smtp_port), timeout=WAIT) as c:
        c.ehlo("client.remote.example")
        c.mail("someone@remote.example")
        c.rcpt(SENDER)
        code, reply = c.data(raw)
    assert code == 250, reply
    queued_as = reply.decode().rsplit(" ", 1)[1]
    line = d.wait_for(f"queued_as={queued_as}")
    assert "message accepted" in line and f"rcpts={SENDER}" in line and "sender=someone@remote.example" in line
    accept_id = line.split("accept_ids=")[1].split()[0]
    for key in (queued_as, "<inbound.trace@remote.example>", "inbound.trace@remote.example", accept_id):
        r = call(base, "GET", f"/mailops/trace/{key}", tok)
        assert r.status_code == 200, (key, r.text)
        events = r.json()
        assert [e["stage"] for e in events] == ["smtp_in", "delivery"], (key, events)
        assert events[0]["detail"] == f"accepted for delivery; 250 issued (accept id {accept_id})"

    # A submission to a remote and a local recipient: its id finds both copies.
    msg = (f"From: {SENDER}\r\nTo: friend@remote.example, {SENDER}\r\nSubject: both ways\r\n"
           f"Message-ID: <both.ways@{DOMAIN}>\r\n\r\nhello\r\n").encode()
    sub_host, sub_port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(sub_host, int(sub_port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login(SENDER, PASSWORD)
        s.mail(SENDER)
        s.rcpt("friend@remote.example")
        s.rcpt(SENDER)
        code, reply = s.data(msg)
    assert code == 250, reply
    submission_id = reply.decode().rsplit(" ", 1)[1]
    assert d.wait_for(f"id={submission_id}")
    peer.wait_received(1)
    wait_listed(base, tok, lambda items: items == [])
    for key in (submission_id, f"<both.ways@{DOMAIN}>"):
        r = call(base, "GET", f"/mailops/trace/{key}", tok)
        assert r.status_code == 200, (key, r.text)
        events = r.json()
        ids = sorted(e["detail"].rsplit("accept id ", 1)[1].rstrip(")") for e in events if e["stage"] == "smtp_in")
        assert ids == [f"acc-{submission_id}-0", f"acc-sub-{submission_id}-{SENDER}"], events
        assert [e["stage"] for e in events].count("delivery") == 2, events
    assert d.stop() == 0


@pytest.mark.parametrize("batch", ["64", "0"])
def test_the_trace_of_a_message_to_two_mailboxes_finds_both_copies(mirvakd, tmp_path, accepting_peer, dkim_key,
                                                                    batch):
    # The aliases commit with the last copy through the delivery batcher
    # (the reply id names the first copy), or after it on the direct road.
    peer, port = accepting_peer
    d, base, tok = start(mirvakd, tmp_path, port, dkim_key[0], {"MIRVAK_DELIVER_BATCH": batch}, mailboxes=2)
    other = f"user1@{DOMAIN}"
    raw = (f"From: someone@remote.example\r\nTo: {SENDER}, {other}\r\nSubject: two copies\r\n"
           f"Message-ID: <two.copies@remote.example>\r\n\r\nbody\r\n").encode()
    host, smtp_port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(smtp_port), timeout=WAIT) as c:
        c.ehlo("client.remote.example")
        c.mail("someone@remote.example")
        c.rcpt(SENDER)
        c.rcpt(other)
        code, reply = c.data(raw)
    assert code == 250, reply
    queued_as = reply.decode().rsplit(" ", 1)[1]
    line = d.wait_for(f"queued_as={queued_as}")
    accept_ids = sorted(line.split("accept_ids=")[1].split()[0].split(","))
    assert len(accept_ids) == 2, line
    for key in (queued_as, "<two.copies@remote.example>", *accept_ids):
        r = call(base, "GET", f"/mailops/trace/{key}", tok)
        assert r.status_code == 200, (key, r.text)
        events = r.json()
        if key in accept_ids:
            assert [e["stage"] for e in events] == ["smtp_in", "delivery"], (key, events)
            continue
        ids = sorted(e["detail"].rsplit("accept id ", 1)[1].rstrip(")") for e in events if e["stage"] == "smtp_in")
        assert ids == accept_ids, (key, events)
        assert [e["stage"] for e in events].count("delivery") == 2, (key, events)
    assert d.stop() == 0
