"""An open JMAP WebSocket asks its sign-in's standing before every request
that writes, as IMAP and submission ask before each writing command: once the
application password it signed in with is revoked, the account's password
changed or the account suspended, the next write (a Mailbox/set, an
EmailSubmission/set) is not run, and the socket closes with 1008 "credentials
are no longer valid", long before the re-check interval (an hour here). A
socket of the same account signed in with a credential that still holds goes
on writing."""

import asyncio
import json
import time

import pytest
import requests
import websockets
from websockets.exceptions import ConnectionClosed

from conftest import run_seed
from test_admin_api import CLIENT_ID, SECRET, client_token

PASSWORD = "wswrites-pw4tests-initial"
NEW_PASSWORD = "wswrites-pw4tests-changed"
DOMAIN = "wswrites.example"
SINK = f"user7@{DOMAIN}"
WAIT = 20
USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"]


@pytest.fixture
def daemon(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    ids = run_seed(env, "--tenant", "WsWrites", "--domain", DOMAIN, "--mailboxes", "8", "--msgs-per-mailbox", "0",
                   "--bytes-per-mailbox", "0", "--concurrency", "1", ids_file=mirvakd.data_dir.parent / "ids.json")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_JMAP_WS": "on", "MIRVAK_JMAP_WS_RECHECK_SECS": "3600",
                       "MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET})
    d.base = f"http://{d.addr('jmap_addr')}"
    d.ids = ids["accounts"]
    yield d
    assert d.stop() == 0, d.log[-4000:]


def http_calls(d, user, secret, *calls):
    body = {"using": USING, "methodCalls": [[m, {"accountId": user, **a}, f"c{i}"] for i, (m, a) in enumerate(calls)]}
    r = requests.post(f"{d.base}/jmap", auth=(user, secret), json=body, timeout=WAIT)
    assert r.status_code == 200, r.text
    return r.json()["methodResponses"]


def mailbox_names(d, user, secret):
    (_, result, _), = http_calls(d, user, secret, ("Mailbox/get", {"ids": None}))
    return {m["name"] for m in result["list"]}


def delivered(d, subject):
    (_, result, _), = http_calls(d, SINK, PASSWORD, ("Email/query", {"filter": {"subject": subject}}))
    return len(result["ids"])


class Socket:
    """A JMAP WebSocket signed in with Basic credentials, driven from synchronous code."""

    def __init__(self, d, user, secret):
        self.user = user
        self.loop = asyncio.new_event_loop()
        auth = requests.auth._basic_auth_str(user, secret)
        url = d.base.replace("http://", "ws://") + "/jmap/ws"

        async def connect():
            return await websockets.connect(url, subprotocols=["jmap"], extra_headers={"Authorization": auth},
                                            open_timeout=WAIT)
        self.ws = self.loop.run_until_complete(connect())
        self.n = 0

    def send(self, *calls):
        """Sends one Request; its Response's method responses, or None when the socket closed instead."""
        self.n += 1
        rid = f"r{self.n}"
        body = {"@type": "Request", "id": rid, "using": USING,
                "methodCalls": [[m, {"accountId": self.user, **a}, f"c{i}"] for i, (m, a) in enumerate(calls)]}

        async def once():
            await self.ws.send(json.dumps(body))
            try:
                while True:
                    frame = json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))
                    if frame.get("requestId") == rid:
                        return frame["methodResponses"]
            except ConnectionClosed:
                return None
        return self.loop.run_until_complete(once())

    def close_frame(self):
        self.loop.run_until_complete(self.ws.wait_closed())
        self.loop.close()
        return self.ws.close_code, self.ws.close_reason

    def close(self):
        self.loop.run_until_complete(self.ws.close())
        self.loop.close()


def inbox(sock):
    (_, result, _), = sock.send(("Mailbox/get", {"ids": None}))
    return next(m["id"] for m in result["list"] if m["role"] == "inbox")


def draft(sock, subject):
    """An Email to SINK written over the socket; its id."""
    (_, result, _), = sock.send(("Email/set", {"create": {"k": {
        "mailboxIds": {inbox(sock): True}, "from": [{"email": sock.user}], "to": [{"email": SINK}],
        "subject": subject, "textBody": [{"partId": "t"}], "bodyValues": {"t": {"value": subject + "\n"}}}}}))
    assert "k" in result["created"], result
    return result["created"]["k"]["id"]


def app_password(d, user):
    r = requests.post(f"{d.base}/account/app-passwords", auth=(user, PASSWORD),
                      json={"currentPassword": PASSWORD, "label": "phone", "scopes": ["mail"]}, timeout=WAIT)
    assert r.status_code == 201, r.text
    return r.json()


def admin(d, method, path, body):
    r = requests.request(method, f"{d.base}/admin/api{path}", json=body,
                         headers={"Authorization": f"Bearer {client_token(d.base)}"}, timeout=WAIT)
    assert r.status_code == 200, r.text


# Each change: (sign in) -> the socket's secret, (change) -> the secret the
# account reads with afterwards (after any undoing).
def revoke_app_password(d, user):
    created = app_password(d, user)

    def change():
        r = requests.delete(f"{d.base}/account/app-passwords/{created['id']}", auth=(user, PASSWORD), timeout=WAIT)
        assert r.status_code == 204, r.text
        return lambda: PASSWORD
    return created["secret"], change


def change_password(d, user):
    def change():
        r = requests.post(f"{d.base}/account/password", auth=(user, PASSWORD),
                          json={"currentPassword": PASSWORD, "newPassword": NEW_PASSWORD}, timeout=WAIT)
        assert r.status_code == 204, r.text
        return lambda: NEW_PASSWORD
    return PASSWORD, change


def suspend_account(d, user):
    def change():
        admin(d, "PUT", f"/accounts/{d.ids[user]}/status", {"status": "suspended", "reason": "test"})

        def undo():
            admin(d, "PUT", f"/accounts/{d.ids[user]}/status", {"status": "active"})
            return PASSWORD
        return undo
    return PASSWORD, change


CHANGES = {"app password revoked": revoke_app_password, "password changed": change_password,
           "account suspended": suspend_account}
WRITES = ["Mailbox/set", "EmailSubmission/set"]
CASES = [(c, w) for c in CHANGES for w in WRITES]


@pytest.mark.parametrize("n", range(len(CASES)), ids=[f"{c}, {w}" for c, w in CASES])
def test_a_write_after_the_sign_in_ended_is_not_run(daemon, n):
    d = daemon
    change_name, write = CASES[n]
    user = f"user{n}@{DOMAIN}"
    secret, change = CHANGES[change_name](d, user)
    sock = Socket(d, user, secret)
    subject = f"after {change_name} {n}"
    email_id = draft(sock, subject) if write == "EmailSubmission/set" else None
    # A socket of another account writes on, and its mail arrives.
    other = Socket(d, f"user6@{DOMAIN}", PASSWORD)
    control = f"control {n}"
    (name, result, _), = other.send(("EmailSubmission/set", {"create": {"s": {"emailId": draft(other, control)}}}))
    assert name == "EmailSubmission/set" and "s" in result["created"], result
    other.close()

    reader = change()
    if write == "Mailbox/set":
        answer = sock.send(("Mailbox/set", {"create": {"m": {"name": "after-the-change"}}}))
    else:
        answer = sock.send(("EmailSubmission/set", {"create": {"s": {"emailId": email_id}}}))
    assert answer is None, answer
    assert sock.close_frame() == (1008, "credentials are no longer valid")
    assert "jmap websocket closed: credential no longer valid" in d.log

    # Nothing of the refused request happened.
    secret_now = reader()
    if write == "Mailbox/set":
        assert "after-the-change" not in mailbox_names(d, user, secret_now)
    else:
        deadline = time.monotonic() + WAIT
        while delivered(d, control) == 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert delivered(d, control) == 1
        assert delivered(d, subject) == 0


def test_a_socket_whose_credential_holds_writes_on(daemon):
    d = daemon
    user = f"user6@{DOMAIN}"
    created = app_password(d, user)
    with_password = Socket(d, user, PASSWORD)
    with_app = Socket(d, user, created["secret"])
    r = requests.delete(f"{d.base}/account/app-passwords/{created['id']}", auth=(user, PASSWORD), timeout=WAIT)
    assert r.status_code == 204, r.text
    (name, result, _), = with_password.send(("Mailbox/set", {"create": {"m": {"name": "still-mine"}}}))
    assert name == "Mailbox/set" and "m" in result["created"], result
    assert with_app.send(("Mailbox/set", {"create": {"m": {"name": "not-mine"}}})) is None
    assert with_app.close_frame() == (1008, "credentials are no longer valid")
    assert with_password.send(("Mailbox/get", {"ids": None})) is not None
    with_password.close()
    names = mailbox_names(d, user, PASSWORD)
    assert "still-mine" in names and "not-mine" not in names
