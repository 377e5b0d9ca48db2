"""JMAP push on mirvakd's HTTP listener: the event source (GET /jmap/eventsource)
and JMAP over WebSocket (RFC 8887: tickets, the upgrade, request/response frames,
push after an SMTP delivery, connection caps and the age limit)."""

import asyncio
import base64
import json
import smtplib
import threading
import time

import pytest
import requests
import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode

from test_jmap import ALICE, BOB, CORE, PASSWORD, start

WAIT = 30
# The types push reports, in the order it lists them; the first four share the mail state.
PUSH_TYPES = ["Email", "Mailbox", "Thread", "Quota", "EmailSubmission", "Identity",
              "Calendar", "CalendarEvent", "AddressBook", "ContactCard"]
MAIL_TYPES = PUSH_TYPES[:4]


def smtp_deliver(d, to, subject="push", body=None):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    message = body or f"From: sender@remote.example\r\nTo: {to}\r\nSubject: {subject}\r\n\r\nbody\r\n"
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        s.rcpt(to)
        code, reply = s.data(message)
    assert code == 250, reply


def nested_multipart(to, levels):
    """A message whose parts nest `levels` multiparts deep, one text leaf at the bottom."""
    head = f"From: sender@remote.example\r\nTo: {to}\r\nSubject: nested\r\nMIME-Version: 1.0\r\n"
    head += "Content-Type: multipart/mixed; boundary=b0\r\n\r\n"
    tail = "--b0--\r\n"
    for i in range(1, levels):
        head += f"--b{i - 1}\r\nContent-Type: multipart/mixed; boundary=b{i}\r\n\r\n"
        tail = f"--b{i - 1}--\r\n" + tail
    return head + f"--b{levels - 1}\r\nContent-Type: text/plain\r\n\r\nleaf\r\n--b{levels - 1}--\r\n" + tail


class Events:
    """Reads server-sent events from a streamed response, comments included."""

    def __init__(self, response):
        self.lines = response.iter_lines(decode_unicode=True)

    def next(self):
        fields = []
        for line in self.lines:
            if line == "":
                if fields:
                    return fields
                continue
            fields.append(line)
        raise AssertionError("the event stream ended")

    def state(self):
        fields = self.next()
        assert fields[0] == "event: state", fields
        assert len(fields) == 2 and fields[1].startswith("data: "), fields
        return json.loads(fields[1][len("data: "):])


def open_events(base, auth=(ALICE, PASSWORD), query=""):
    return requests.get(f"{base}/jmap/eventsource{query}", auth=auth, stream=True, timeout=WAIT)


@pytest.fixture
def daemon(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_JMAP_BASE_URL": "https://mail.example/", "MIRVAK_JMAP_WS": "on"})
    yield d, base
    assert d.stop() == 0


def test_eventsource_gets_a_state_event_after_an_smtp_delivery(daemon):
    d, base = daemon
    r = open_events(base, query="?types=*&closeafter=no&ping=0")
    assert r.status_code == 200
    assert r.headers["content-type"] == "text/event-stream"
    assert r.headers["cache-control"] == "no-cache"
    events = Events(r)
    first = events.state()
    assert list(first) == ["@type", "changed"] and first["@type"] == "StateChange"
    assert list(first["changed"]) == [ALICE]
    before = first["changed"][ALICE]
    assert list(before) == PUSH_TYPES
    assert {before[t] for t in MAIL_TYPES} == {before["Email"]}
    # The states of their own are the ones their /get methods report.
    assert before["EmailSubmission"] == jmap_call(base, "EmailSubmission/get", {"ids": []})["state"] == "0"
    assert before["Identity"] == jmap_call(base, "Identity/get", {})["state"]
    smtp_deliver(d, ALICE)
    after = events.state()["changed"][ALICE]
    assert after["Email"] != before["Email"] and {after[t] for t in MAIL_TYPES} == {after["Email"]}
    assert (after["EmailSubmission"], after["Identity"]) == (before["EmailSubmission"], before["Identity"])
    # The stream stays open after a state event: the next delivery gives the next state.
    smtp_deliver(d, ALICE, "again")
    again = events.state()["changed"][ALICE]
    assert int(again["Email"]) > int(after["Email"])
    r.close()


# The types a stream reports: (query, the types of its events).
STREAM_TYPES = [
    ("", PUSH_TYPES),
    ("?types=*", PUSH_TYPES),
    # The session's template with every variable left empty.
    ("?types=&closeafter=&ping=", PUSH_TYPES),
    ("?types=Thread,Mailbox,SieveScript", ["Mailbox", "Thread"]),
    ("?types=Quota", ["Quota"]),
]


@pytest.mark.parametrize("query,types", STREAM_TYPES, ids=[c[0] or "none" for c in STREAM_TYPES])
def test_eventsource_reports_the_types_asked_for(daemon, query, types):
    d, base = daemon
    r = open_events(base, query=query)
    events = Events(r)
    before = events.state()["changed"][ALICE]
    assert list(before) == types
    smtp_deliver(d, ALICE)
    after = events.state()["changed"][ALICE]
    assert list(after) == types and all(int(after[t]) > int(before[t]) for t in types if t in MAIL_TYPES)
    r.close()


def jmap_call(base, method, args, auth=(ALICE, PASSWORD)):
    r = requests.post(f"{base}/jmap", auth=auth, timeout=WAIT, json={
        "using": [CORE, "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"],
        "methodCalls": [[method, {"accountId": auth[0], **args}, "c"]]})
    assert r.status_code == 200, r.text
    return r.json()["methodResponses"][0][1]


def test_eventsource_sends_no_state_for_types_a_change_leaves_alone_and_pings(daemon):
    d, base = daemon
    r = open_events(base, query="?types=Identity&ping=1")
    events = Events(r)
    # Identity keeps a state of its own, the one Identity/get reports.
    identity = jmap_call(base, "Identity/get", {})["state"]
    assert events.state() == {"@type": "StateChange", "changed": {ALICE: {"Identity": identity}}}
    smtp_deliver(d, ALICE)
    # The delivery changed mail, not identities: what follows is pings only.
    for _ in range(2):
        assert events.next() == ["event: ping", 'data: {"interval":1}']
    r.close()


def test_eventsource_closes_after_the_first_change_with_closeafter_state(daemon):
    d, base = daemon
    everything = Events(open_events(base))
    before = everything.state()["changed"][ALICE]
    r = open_events(base, query="?closeafter=state&types=Email")
    assert r.status_code == 200
    # Nothing at once: the one event is the first change after the answer's head.
    smtp_deliver(d, ALICE)
    lines = list(r.iter_lines(decode_unicode=True))
    assert [line for line in lines if line and not line.startswith(":")][0] == "event: state"
    data = [json.loads(line[len("data: "):]) for line in lines if line.startswith("data: ")]
    assert len(data) == 1, lines
    assert int(data[0]["changed"][ALICE]["Email"]) > int(before["Email"])
    assert list(data[0]["changed"][ALICE]) == ["Email"]


def test_eventsource_streams_per_account_are_capped(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_JMAP_EVENTSOURCE_MAX_PER_ACCOUNT": "2"})
    # Pings every second let the server see a client that went away.
    held = [open_events(base, query="?ping=1") for _ in range(2)]
    for r in held:
        assert r.status_code == 200
        Events(r).state()
    r = open_events(base)
    assert r.status_code == 503 and r.text == "too many open JMAP event streams"
    assert "jmap eventsource refused: too many open streams" in d.log
    # Another account has its own count.
    other = open_events(base, auth=(BOB, PASSWORD))
    assert other.status_code == 200
    other.close()
    # A stream whose client went away frees its place.
    held.pop().close()
    deadline = time.monotonic() + WAIT
    while True:
        r = open_events(base)
        if r.status_code == 200:
            break
        assert r.status_code == 503 and time.monotonic() < deadline
        time.sleep(0.2)
    assert list(Events(r).state()["changed"]) == [ALICE]
    r.close()
    for r in held:
        r.close()
    assert d.stop() == 0


def test_eventsource_refusals(daemon):
    d, base = daemon
    for auth in (None, (ALICE, "wrong")):
        r = open_events(base, auth=auth)
        assert r.status_code == 401 and r.text == "" and "www-authenticate" not in r.headers
    for other in ("", BOB, "someone@else.example"):
        r = open_events(base, query=f"?accountId={other}")
        assert r.status_code == 404 and r.text == "accountNotFound"
        assert r.headers["content-type"] == "text/plain; charset=utf-8"
    assert "jmap eventsource for another account refused" in d.log
    r = open_events(base, query="?ping=1&ping=2")
    assert r.status_code == 400 and "duplicate field" in r.text
    for query, text in (("?closeafter=yes", 'closeafter must be "state" or "no"'),
                        ("?ping=-5", "ping must be a number of seconds"),
                        ("?ping=1.5", "ping must be a number of seconds")):
        r = open_events(base, query=query)
        assert (r.status_code, r.text) == (400, text), query
    # The account id is matched without regard to ASCII case.
    r = open_events(base, query=f"?accountId={ALICE.upper()}")
    assert r.status_code == 200
    assert list(Events(r).state()["changed"]) == [ALICE]
    r.close()


def test_eventsource_clients_that_went_away_leave_the_daemon_running(daemon):
    """Streams whose clients dropped them while the stream waited for the next
    change: the changes that follow must not touch what the dropped responses
    owned."""
    d, base = daemon
    for _ in range(3):
        r = open_events(base)
        Events(r).state()
        r.close()
    for n in range(4):
        smtp_deliver(d, ALICE, f"after the reconnects {n}")
    # The daemon still serves a stream, and the state is the latest one.
    r = open_events(base)
    state = Events(r).state()["changed"][ALICE]
    r.close()
    assert int(state["Email"]) >= 4
    assert d.proc.poll() is None


# ---- WebSocket --------------------------------------------------------------------------

def basic(user=ALICE, password=PASSWORD):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def ws_url(base, query=""):
    return base.replace("http://", "ws://") + "/jmap/ws" + query


async def connect(base, headers=None, query="", protocols=("jmap",)):
    hdrs = {"Authorization": basic()} if headers is None else headers
    return await websockets.connect(ws_url(base, query), subprotocols=list(protocols) if protocols else None,
                                    extra_headers=hdrs, max_size=None, open_timeout=WAIT)


def raw_upgrade(base, headers=None, query="", protocols=("jmap",)):
    """An upgrade request sent with requests: the refusals are plain HTTP answers."""
    hdrs = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
            "Sec-WebSocket-Key": base64.b64encode(b"0123456789abcdef").decode()}
    if protocols:
        hdrs["Sec-WebSocket-Protocol"] = ", ".join(protocols)
    hdrs.update({"Authorization": basic()} if headers is None else headers)
    return requests.get(f"{base}/jmap/ws{query}", headers=hdrs, timeout=WAIT, stream=True)


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), WAIT))


def run(coro):
    return asyncio.run(coro)


def test_websocket_session_capability_and_tickets(daemon):
    d, base = daemon
    s = requests.get(f"{base}/jmap/session", auth=(ALICE, PASSWORD), timeout=WAIT).json()
    assert s["capabilities"]["urn:ietf:params:jmap:websocket"] == {"url": "wss://mail.example/jmap/ws",
                                                                   "supportsPush": True}
    # Tickets need credentials; a ticket opens one socket, once.
    r = requests.post(f"{base}/jmap/ws/ticket", timeout=WAIT)
    assert r.status_code == 401 and r.headers["www-authenticate"] == 'Basic realm="Quorvel JMAP"'
    r = requests.post(f"{base}/jmap/ws/ticket", auth=(ALICE, PASSWORD), timeout=WAIT)
    assert r.status_code == 200
    assert list(r.json()) == ["expiresInSeconds", "ticket"] and r.json()["expiresInSeconds"] == 30
    ticket = r.json()["ticket"]
    assert len(ticket) == 32 and ticket[12] == "4" and ticket[16] in "89ab"

    async def scenario():
        # The ticket stands in for the credentials, wrong ones included.
        ws = await connect(base, headers={"Authorization": basic(password="wrong")}, query=f"?ticket={ticket}")
        assert ws.subprotocol == "jmap"
        await ws.send(json.dumps({"@type": "Request", "id": "r1", "using": [CORE],
                                  "methodCalls": [["Core/echo", {"who": "ticket"}, "c1"]]}))
        assert await recv(ws) == {"@type": "Response", "requestId": "r1", "sessionState": "0",
                                  "methodResponses": [["Core/echo", {"who": "ticket"}, "c1"]]}
        await ws.close()
        # Spent: refused, whatever the credentials.
        r = raw_upgrade(base, query=f"?ticket={ticket}")
        assert r.status_code == 401 and r.text == "" and "www-authenticate" not in r.headers

    run(scenario())
    assert "jmap websocket ticket refused (spent, expired, or unknown)" in d.log


UPGRADE_REFUSALS = [
    ("no jmap offered", {"Authorization": basic()}, ("chat",), 400,
     'Sec-WebSocket-Protocol must offer "jmap" (RFC 8887 \u00a74.2)'),
    ("no subprotocol at all", {"Authorization": basic()}, (), 400,
     'Sec-WebSocket-Protocol must offer "jmap" (RFC 8887 \u00a74.2)'),
    ("wrong password", {"Authorization": basic(password="wrong")}, ("jmap",), 401, "authentication required"),
    ("no credentials", {}, ("jmap",), 401, "authentication required"),
]


@pytest.mark.parametrize("name,headers,protocols,status,body", UPGRADE_REFUSALS, ids=[c[0] for c in UPGRADE_REFUSALS])
def test_websocket_upgrade_refusals(daemon, name, headers, protocols, status, body):
    d, base = daemon

    r = raw_upgrade(base, headers=headers, protocols=protocols)
    assert r.status_code == status and r.text == body


def test_websocket_requests_errors_and_push_after_an_smtp_delivery(daemon):
    d, base = daemon

    async def scenario():
        # "JMAP" in capitals passes the check but is not echoed as the subprotocol.
        ws = await connect(base, protocols=("chat", "JMAP"))
        assert ws.subprotocol is None
        await ws.close()
        ws = await connect(base)
        assert ws.subprotocol == "jmap"
        # A Request without an id gets a Response without requestId.
        await ws.send(json.dumps({"@type": "Request", "using": [CORE], "methodCalls": [["Core/echo", {"a": 1}, "x"]]}))
        assert await recv(ws) == {"@type": "Response", "sessionState": "0",
                                  "methodResponses": [["Core/echo", {"a": 1}, "x"]]}
        # Request-level errors.
        await ws.send("{not json")
        e = await recv(ws)
        assert e == {"@type": "RequestError", "requestId": None, "type": "urn:ietf:params:jmap:error:notJSON",
                     "status": 400, "detail": "The request did not parse as I-JSON."}
        await ws.send(json.dumps({"@type": "Request", "id": 7, "using": []}))
        e = await recv(ws)
        assert e["requestId"] is None and e["type"] == "urn:ietf:params:jmap:error:notRequest"
        assert e["detail"].startswith("The request object is not valid: ")
        await ws.send(json.dumps({"@type": "Request", "id": "u", "using": ["urn:x"],
                                  "methodCalls": [["Core/echo", {}, "c"]]}))
        e = await recv(ws)
        assert e["@type"] == "RequestError" and e["requestId"] == "u"
        assert e["type"] == "urn:ietf:params:jmap:error:unknownCapability"
        await ws.send(json.dumps({"@type": "Hello", "id": "h"}))
        e = await recv(ws)
        assert e["requestId"] == "h" and e["detail"] == ("Expected a Request, WebSocketPushEnable or "
                                                         "WebSocketPushDisable object.")
        await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": "Email"}))
        e = await recv(ws)
        assert e["detail"] == "dataTypes must be an array of type names or null."
        # Push: a StateChange at once, then one per delivery.
        await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": None}))
        first = await recv(ws)
        assert list(first) == ["@type", "changed"] and first["@type"] == "StateChange"
        before = first["changed"][ALICE]
        assert list(before) == PUSH_TYPES
        await asyncio.to_thread(smtp_deliver, d, ALICE)
        after = (await recv(ws))["changed"][ALICE]
        assert int(after["Email"]) > int(before["Email"])
        # Enabling again sends the same state again, of the types asked for.
        await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": [5, "Quota"]}))
        assert (await recv(ws))["changed"][ALICE] == {"Quota": after["Quota"]}
        # No push type named: switched off; a delivery sends nothing; the next frame is the echo.
        await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": ["SieveScript"]}))
        await asyncio.to_thread(smtp_deliver, d, ALICE, "quiet")
        await ws.send(json.dumps({"@type": "Request", "id": "e", "using": [CORE],
                                  "methodCalls": [["Core/echo", {}, "c"]]}))
        assert (await recv(ws))["requestId"] == "e"
        # On again: the current state, newer than the last one pushed.
        await ws.send(json.dumps({"@type": "WebSocketPushEnable"}))
        latest = (await recv(ws))["changed"][ALICE]
        assert int(latest["Email"]) > int(after["Email"])
        # A binary frame ends the session with 1003.
        await ws.send(b"\x00\x01")
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(ws.recv(), WAIT)
        assert ws.close_code == 1003 and ws.close_reason == "JMAP over WebSocket carries text frames only"

    run(scenario())
    m = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT).text
    assert "mirvak_jmap_ws_opened_total 2" in m and "mirvak_jmap_ws_pushes_total 4" in m
    deadline = time.monotonic() + WAIT
    while "mirvak_jmap_ws_closed_total 2" not in m and time.monotonic() < deadline:
        time.sleep(0.1)
        m = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT).text
    assert "mirvak_jmap_ws_closed_total 2" in m


def test_websocket_push_reports_the_data_types_asked_for(daemon):
    d, base = daemon

    async def echo_is_next(ws):
        await ws.send(json.dumps({"@type": "Request", "id": "e", "using": [CORE],
                                  "methodCalls": [["Core/echo", {}, "c"]]}))
        assert (await recv(ws))["requestId"] == "e"

    async def scenario():
        ws = await connect(base)
        # Identities do not change with mail: the state at once, then nothing for a delivery.
        identity = await asyncio.to_thread(lambda: jmap_call(base, "Identity/get", {})["state"])
        await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": ["Identity"]}))
        assert await recv(ws) == {"@type": "StateChange", "changed": {ALICE: {"Identity": identity}}}
        await asyncio.to_thread(smtp_deliver, d, ALICE)
        await echo_is_next(ws)
        await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": ["Thread", "Mailbox"]}))
        before = (await recv(ws))["changed"][ALICE]
        assert list(before) == ["Mailbox", "Thread"] and before["Mailbox"] == before["Thread"]
        await asyncio.to_thread(smtp_deliver, d, ALICE, "mailbox change")
        after = (await recv(ws))["changed"][ALICE]
        assert list(after) == ["Mailbox", "Thread"] and int(after["Mailbox"]) > int(before["Mailbox"])
        await ws.close()

    run(scenario())


def test_websocket_answers_a_deeply_nested_body_structure_as_http_does(daemon):
    d, base = daemon
    smtp_deliver(d, ALICE, body=nested_multipart(ALICE, 20))
    using = [CORE, "urn:ietf:params:jmap:mail"]
    ids = requests.post(f"{base}/jmap", auth=(ALICE, PASSWORD), timeout=WAIT, json={
        "using": using, "methodCalls": [["Email/query", {"accountId": ALICE}, "q"]]}).json()["methodResponses"][0][1]["ids"]
    assert len(ids) == 1
    calls = [["Email/get", {"accountId": ALICE, "ids": ids, "properties": ["bodyStructure"], "bodyProperties": ["type", "subParts"]},
              "g"]]
    over_http = requests.post(f"{base}/jmap", auth=(ALICE, PASSWORD), timeout=WAIT,
                              json={"using": using, "methodCalls": calls}).json()
    part, depth = over_http["methodResponses"][0][1]["list"][0]["bodyStructure"], 0
    while part["subParts"]:
        part, depth = part["subParts"][0], depth + 1
    assert depth == 20 and part["type"] == "text/plain"

    async def scenario():
        ws = await connect(base)
        await ws.send(json.dumps({"@type": "Request", "id": "deep", "using": using, "methodCalls": calls}))
        answer = await recv(ws)
        await ws.close()
        return answer

    answer = run(scenario())
    assert answer["@type"] == "Response" and answer["requestId"] == "deep"
    assert answer["methodResponses"] == over_http["methodResponses"]


def test_websocket_caps_and_age_limit(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_JMAP_WS": "1", "MIRVAK_JMAP_WS_MAX_PER_ACCOUNT": "2",
                              "MIRVAK_JMAP_WS_MAX_AGE_SECS": "2", "MIRVAK_JMAP_WS_TICKETS": "off"})
    # No base URL: advertised on the host the client asked, ws:// as it came
    # in over plain HTTP; tickets are off.
    s = requests.get(f"{base}/jmap/session", auth=(ALICE, PASSWORD), timeout=WAIT).json()
    assert s["capabilities"]["urn:ietf:params:jmap:websocket"] == \
        {"url": base.replace("http://", "ws://", 1) + "/jmap/ws", "supportsPush": True}
    assert requests.post(f"{base}/jmap/ws/ticket", timeout=WAIT).status_code == 404

    async def scenario():
        a = await connect(base)
        b = await connect(base, query="?ticket=ignored")
        with pytest.raises(InvalidStatusCode) as refused:
            await connect(base)
        assert refused.value.status_code == 503
        r = raw_upgrade(base)
        assert r.status_code == 503 and r.text == "too many open JMAP WebSocket connections"
        # Another account has its own count.
        other = await connect(base, headers={"Authorization": basic(BOB)})
        # The age limit closes every session with 1008.
        for ws in (a, b, other):
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(ws.recv(), WAIT)
            assert ws.close_code == 1008 and ws.close_reason == "connection age limit reached; re-authenticate"
        # The slots are free again.
        deadline = time.monotonic() + WAIT
        while True:
            try:
                c = await connect(base)
                break
            except InvalidStatusCode:
                assert time.monotonic() < deadline
                await asyncio.sleep(0.1)
        await c.close()

    run(scenario())
    assert "jmap websocket refused: too many open sockets" in d.log
    assert "jmap websocket closed: maximum connection age reached" in d.log
    assert d.stop() == 0


def test_open_push_streams_do_not_hold_up_a_stop(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_JMAP_WS": "on"})
    events = open_events(base)
    Events(events).state()

    async def scenario():
        ws = await connect(base)
        await ws.send(json.dumps({"@type": "WebSocketPushEnable"}))
        assert (await recv(ws))["@type"] == "StateChange"
        assert d.stop() == 0
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(ws.recv(), WAIT)

    run(scenario())


def test_a_stop_amid_push_events_ends_every_stream(mirvakd):
    # Several event streams and pushing WebSockets, with deliveries (and so
    # push wake-ups) still arriving when the signal comes: the stop ends them
    # all and exits cleanly (a sanitized build fails the test on any task
    # left behind that touches what the stop has torn down).
    d, base = start(mirvakd, {"MIRVAK_JMAP_WS": "on"})
    streams = [open_events(base, query=q) for q in ("", "?types=Email", "?ping=1")]
    readers = [Events(r) for r in streams]
    for events in readers:
        events.state()

    def deliver():
        try:
            for k in range(6):
                smtp_deliver(d, ALICE, f"late {k}")
        except (OSError, smtplib.SMTPException, AssertionError):
            pass  # the server stopped under the sender (a 451 as it goes is fine)

    async def scenario():
        sockets = []
        for _ in range(3):
            ws = await connect(base)
            await ws.send(json.dumps({"@type": "WebSocketPushEnable"}))
            assert (await recv(ws))["@type"] == "StateChange"
            sockets.append(ws)
        sender = threading.Thread(target=deliver)
        sender.start()
        # Push events of the first delivery are on their way at the stop.
        assert (await recv(sockets[0]))["@type"] == "StateChange"
        assert await asyncio.get_running_loop().run_in_executor(None, d.stop) == 0
        sender.join(WAIT)
        for ws in sockets:
            with pytest.raises(ConnectionClosed):
                while True:
                    await asyncio.wait_for(ws.recv(), WAIT)

    run(scenario())
    for r in streams:
        r.close()


def test_push_names_identity_changes(mirvakd):
    from test_admin_accounts import start as admin_start
    from test_admin_api import PASSWORD as ADMIN_PASSWORD, call, seed

    a = seed(mirvakd, "Alpha", "alpha.example", 1)
    user = "user0@alpha.example"
    d, base, tok = admin_start(mirvakd)
    auth = (user, ADMIN_PASSWORD)
    before = jmap_call(base, "Identity/get", {}, auth)["state"]
    for query in ("?types=Identity", "?types=*"):
        r = open_events(base, auth, query)
        events = Events(r)
        assert events.state()["changed"][user]["Identity"] == before
        # A new alias is a new identity: the stream names the new state.
        alias = f"alias{len(query)}@alpha.example"
        patched = call(base, "PATCH", f"/accounts/{a['accounts'][user]}", tok, {"aliases": [alias]})
        assert patched.status_code == 200, patched.text
        after = events.state()["changed"][user]
        got = jmap_call(base, "Identity/get", {}, auth)
        assert after["Identity"] == got["state"] != before
        assert alias in [i["email"] for i in got["list"]]
        before = got["state"]
        r.close()
    assert d.stop() == 0


GROUPWARE_TYPES = ["Calendar", "CalendarEvent", "AddressBook", "ContactCard"]


def dav_put(base, path, body, ctype):
    r = requests.put(base + path, data=body.encode(), auth=(ALICE, PASSWORD), timeout=WAIT,
                     headers={"Content-Type": ctype})
    assert r.status_code in (201, 204), (r.status_code, r.text)


def test_push_announces_calendar_and_contact_changes_made_over_dav(mirvakd):
    """An event or a card written over CalDAV/CardDAV is announced on the event source and over
    WebSocket with new CalendarEvent / ContactCard states (and a new calendar with a new Calendar
    state), each the state its /get method then reports."""
    d, base = start(mirvakd, {"MIRVAK_JMAP_BASE_URL": "https://mail.example/", "MIRVAK_JMAP_WS": "on",
                              "MIRVAK_DAV": "on"})
    cal_home, book_home = f"/dav/calendars/{ALICE}/", f"/dav/addressbooks/{ALICE}/"
    # The home listings make the default calendar and address book.
    for home in (cal_home, book_home):
        assert requests.request("PROPFIND", base + home, auth=(ALICE, PASSWORD), headers={"Depth": "1"},
                                timeout=WAIT).status_code == 207
    event = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:{uid}\r\n"
             "DTSTAMP:20260101T000000Z\r\nDTSTART:20270105T100000Z\r\nSUMMARY:push\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{uid}\r\nFN:Ann\r\nN:Ann;;;;\r\nEND:VCARD\r\n"

    def states():
        using = [CORE, "urn:ietf:params:jmap:calendars", "urn:ietf:params:jmap:contacts"]
        out = {}
        for t in GROUPWARE_TYPES:
            r = requests.post(f"{base}/jmap", auth=(ALICE, PASSWORD), timeout=WAIT, json={
                "using": using, "methodCalls": [[f"{t}/get", {"accountId": ALICE, "ids": []}, "c"]]})
            out[t] = r.json()["methodResponses"][0][1]["state"]
        return out

    r = open_events(base, query="?types=" + ",".join(GROUPWARE_TYPES) + "&closeafter=no&ping=0")
    events = Events(r)
    first = events.state()["changed"][ALICE]
    assert list(first) == GROUPWARE_TYPES and first == states()
    dav_put(base, cal_home + "personal/e1.ics", event.format(uid="e1"), "text/calendar")
    after_event = events.state()["changed"][ALICE]
    assert after_event["CalendarEvent"] != first["CalendarEvent"] and after_event == states()
    assert after_event["ContactCard"] == first["ContactCard"]
    dav_put(base, book_home + "contacts/c1.vcf", card.format(uid="c1"), "text/vcard")
    after_card = events.state()["changed"][ALICE]
    assert after_card["ContactCard"] != after_event["ContactCard"] and after_card == states()
    assert requests.request("MKCALENDAR", base + cal_home + "work/", auth=(ALICE, PASSWORD),
                            timeout=WAIT).status_code == 201
    after_cal = events.state()["changed"][ALICE]
    assert after_cal["Calendar"] != after_card["Calendar"] and after_cal == states()
    r.close()

    async def scenario():
        ws = await connect(base)
        await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": ["CalendarEvent", "ContactCard"]}))
        before = (await recv(ws))["changed"][ALICE]
        assert list(before) == ["CalendarEvent", "ContactCard"]
        await asyncio.to_thread(dav_put, base, cal_home + "work/e2.ics", event.format(uid="e2"), "text/calendar")
        after = (await recv(ws))["changed"][ALICE]
        assert after["CalendarEvent"] != before["CalendarEvent"]
        await asyncio.to_thread(requests.delete, base + book_home + "contacts/c1.vcf", auth=(ALICE, PASSWORD),
                                timeout=WAIT)
        gone = (await recv(ws))["changed"][ALICE]
        assert gone["ContactCard"] != after["ContactCard"]
        now = await asyncio.to_thread(states)
        assert gone == {t: now[t] for t in ("CalendarEvent", "ContactCard")}
        await ws.close()

    run(scenario())
    assert d.stop() == 0
