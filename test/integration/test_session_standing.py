"""Open sessions end when their sign-in stops holding: after a password change,
the revocation of the application password they signed in with, the
suspension of the account or of its tenant, and the deletion of the account,
open IMAP sessions (selected, and in IDLE), POP3, ManageSieve and JMAP event
streams end with their protocol's own words: a writing command at once, the
others within the re-check interval (MIRVAK_SESSION_RECHECK_SECS, 1 here).
Open SMTP submission sessions are answered 421 and closed at their next MAIL,
or when a message of a transaction begun before the change arrives, and
nothing of theirs is delivered. A JMAP WebSocket opened with a ticket follows
the credential the ticket was asked for with: it closes, and a ticket
outstanding at the change opens nothing.
A session signed in with another credential of the account goes on. A
withdrawn share ends the session that has the mailbox selected, and a
deleted account signs in no more from the deletion request on."""

import asyncio
import base64
import imaplib
import json
import poplib
import smtplib
import socket
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import pytest
import requests
import websockets
from websockets.exceptions import ConnectionClosed, InvalidStatusCode

from conftest import host_port, run_seed, unverified
from test_admin_api import CLIENT_ID, SECRET, client_token

PASSWORD = "standingpw4tests-initial"
DOMAIN = "standing.example"
OTHER = "two.example"
WAIT = 20
REVOKED = "credentials are no longer valid"
LOCKED = "account locked"
# Where the submission sessions send: a mailbox no case changes.
SINK = "user5@" + DOMAIN


def user(i, domain=DOMAIN):
    return f"user{i}@{domain}"


@pytest.fixture
def daemon(mirvakd, cert):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    ids = run_seed(env, "--tenant", "Standing", "--domain", DOMAIN, "--mailboxes", "6", "--msgs-per-mailbox", "0",
                   "--bytes-per-mailbox", "0", "--concurrency", "1", ids_file=mirvakd.data_dir.parent / "one.json")
    two = run_seed(env, "--tenant", "Standing Two", "--domain", OTHER, "--mailboxes", "1", "--msgs-per-mailbox", "0",
                   "--bytes-per-mailbox", "0", "--concurrency", "1", ids_file=mirvakd.data_dir.parent / "two.json")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_SESSION_RECHECK_SECS": "1", "MIRVAK_JOBS": "on",
                       "MIRVAK_JMAP_WS": "on", "MIRVAK_JMAP_WS_RECHECK_SECS": "1",
                       "MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET, **cert})
    base = f"http://{d.addr('jmap_addr')}"
    d.ids = {**ids["accounts"], **two["accounts"]}
    d.tenants = {DOMAIN: ids["tenantId"], OTHER: two["tenantId"]}
    d.base = base
    yield d
    rc = d.stop()
    assert rc == 0, d.log[-4000:]


def admin(d, method, path, body=None):
    r = requests.request(method, f"{d.base}/admin/api{path}", json=body,
                         headers={"Authorization": f"Bearer {client_token(d.base)}"}, timeout=WAIT)
    assert r.status_code in (200, 202, 204), (method, path, r.status_code, r.text)
    return r


def app_password(d, address):
    r = requests.post(f"{d.base}/account/app-passwords", auth=(address, PASSWORD),
                      json={"currentPassword": PASSWORD, "label": "phone", "scopes": ["mail"]}, timeout=WAIT)
    assert r.status_code == 201, r.text
    return r.json()


class RawImap:
    """An IMAP session on a bare socket, for IDLE (which imaplib lacks)."""

    def __init__(self, d, address, secret):
        self.s = socket.create_connection(host_port(d.addr("imap_addr")), timeout=WAIT)
        self.f = self.s.makefile("rb")
        assert self.f.readline().startswith(b"* OK")
        secret_q = secret.replace("\\", "\\\\").replace('"', '\\"')
        assert self.command(f'a LOGIN {address} "{secret_q}"')[-1].startswith(b"a OK")

    def command(self, line, tag=None):
        tag = tag or line.split(" ", 1)[0]
        self.s.sendall(line.encode() + b"\r\n")
        lines = []
        while True:
            got = self.f.readline()
            assert got, lines
            lines.append(got.rstrip(b"\r\n"))
            if got.startswith(tag.encode() + b" "):
                return lines

    def idle(self, mailbox="INBOX"):
        assert self.command(f'b SELECT "{mailbox}"')[-1].startswith(b"b OK")
        self.s.sendall(b"c IDLE\r\n")
        assert self.f.readline().startswith(b"+ ")

    def until_closed(self):
        """Every line up to the end of the connection."""
        lines = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            got = self.f.readline()
            if not got:
                return lines
            lines.append(got.rstrip(b"\r\n"))
        raise AssertionError(f"still open: {lines}")


class RawSieve:
    def __init__(self, d, address, secret):
        self.s = socket.create_connection(host_port(d.addr("managesieve_addr")), timeout=WAIT)
        self.f = self.s.makefile("rb")
        self.until_status()
        plain = base64.b64encode(f"\0{address}\0{secret}".encode()).decode()
        assert self.cmd(f'AUTHENTICATE "PLAIN" "{plain}"'.encode()) == b'OK "authenticated"'

    def until_status(self):
        while True:
            raw = self.f.readline()
            if not raw:
                return b""
            line = raw.rstrip(b"\r\n")
            if line.startswith((b"OK", b"NO", b"BYE")):
                return line

    def cmd(self, text):
        self.s.sendall(text + b"\r\n")
        return self.until_status()


def smtp_session(d, address, secret):
    s = smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=WAIT)
    s.starttls(context=unverified())
    s.login(address, secret)
    return s


def mail(sender, subject):
    m = EmailMessage()
    m["From"], m["To"], m["Subject"], m["Date"] = sender, SINK, subject, formatdate()
    m["Message-ID"] = make_msgid(domain=DOMAIN)
    m.set_content(subject + "\n")
    return m.as_bytes()


def delivered(d, subject):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    c.login(SINK, PASSWORD)
    c.select("INBOX", readonly=True)
    typ, data = c.search(None, "SUBJECT", f'"{subject}"')
    c.logout()
    assert typ == "OK"
    return len(data[0].split())


class Socket:
    """A JMAP WebSocket driven step by step from synchronous code."""

    def __init__(self, d, address=None, secret=None, ticket=None):
        self.loop = asyncio.new_event_loop()
        if ticket is None:
            ticket = mint_ticket(d, address, secret)
        url = d.base.replace("http://", "ws://") + f"/jmap/ws?ticket={ticket}"
        async def connect():
            return await websockets.connect(url, subprotocols=["jmap"], open_timeout=WAIT)
        self.ws = self.loop.run_until_complete(connect())

    def echo(self, word):
        async def once():
            await self.ws.send(json.dumps({"@type": "Request", "id": word, "using": ["urn:ietf:params:jmap:core"],
                                           "methodCalls": [["Core/echo", {"word": word}, "c"]]}))
            return json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))
        return self.loop.run_until_complete(once())["methodResponses"][0][1]["word"]

    def closed(self):
        """The close frame's code and reason, once the server closes."""
        async def drain():
            with pytest.raises(ConnectionClosed):
                while True:
                    await asyncio.wait_for(self.ws.recv(), WAIT)
        self.loop.run_until_complete(drain())
        self.loop.run_until_complete(self.ws.wait_closed())
        self.loop.close()
        return self.ws.close_code, self.ws.close_reason

    def close(self):
        self.loop.run_until_complete(self.ws.close())
        self.loop.close()


def mint_ticket(d, address, secret):
    r = requests.post(f"{d.base}/jmap/ws/ticket", auth=(address, secret), timeout=WAIT)
    assert r.status_code == 200, r.text
    return r.json()["ticket"]


def refused_ticket(d, ticket):
    async def attempt():
        url = d.base.replace("http://", "ws://") + f"/jmap/ws?ticket={ticket}"
        with pytest.raises(InvalidStatusCode) as e:
            await websockets.connect(url, subprotocols=["jmap"], open_timeout=WAIT)
        return e.value.status_code
    return asyncio.run(attempt())


def open_sessions(d, address, secret):
    """One of each long-lived session, signed in with `secret`."""
    imap = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    imap.login(address, secret)
    assert imap.select("INBOX")[0] == "OK"
    idle = RawImap(d, address, secret)
    idle.idle()
    pop = poplib.POP3(*host_port(d.addr("pop3_addr")), timeout=WAIT)
    pop.user(address)
    pop.pass_(secret)
    sieve = RawSieve(d, address, secret)
    events = requests.get(f"{d.base}/jmap/eventsource?types=*&closeafter=no&ping=0", auth=(address, secret),
                          stream=True, timeout=WAIT)
    assert events.status_code == 200
    lines = events.iter_lines(decode_unicode=True)
    assert next(lines) == "event: state"
    # Submission: one session that sent a message, one with a transaction
    # begun, one whose message is on its way.
    smtp = smtp_session(d, address, secret)
    assert smtp.sendmail(address, [SINK], mail(address, f"before {address}")) == {}
    pending = smtp_session(d, address, secret)
    assert pending.mail(address)[0] == 250 and pending.rcpt(SINK)[0] == 250
    midway = smtp_session(d, address, secret)
    assert midway.mail(address)[0] == 250 and midway.rcpt(SINK)[0] == 250
    midway.putcmd("data")
    assert midway.getreply()[0] == 354
    ws = Socket(d, address, secret)
    assert ws.echo("before") == "before"
    return {"imap": imap, "idle": idle, "pop": pop, "sieve": sieve, "events": (events, lines), "smtp": smtp,
            "pending": pending, "midway": midway, "ws": ws, "ticket": mint_ticket(d, address, secret),
            "address": address}


def assert_ended(sessions, text):
    """Each session ends: the writing commands at once, the others within the interval."""
    script = b"keep;\r\n"
    assert sessions["sieve"].cmd(b'PUTSCRIPT "x" {%d+}\r\n' % len(script) + script) == \
        b'BYE "' + text.encode() + b'"'
    assert sessions["sieve"].f.read() == b""
    with pytest.raises(imaplib.IMAP4.abort, match=text):
        sessions["imap"].create("probe")
    bye = sessions["idle"].until_closed()
    assert bye and bye[-1].startswith(b"* BYE") and bye[-1].endswith(text.encode()), bye
    deadline = time.monotonic() + WAIT
    with pytest.raises(poplib.error_proto, match=text):
        while time.monotonic() < deadline:
            sessions["pop"].stat()
            time.sleep(0.2)
    # The event stream ends (the read would time out were it still open).
    response, lines = sessions["events"]
    list(lines)
    response.close()
    # A ticket minted before the change opens nothing.
    assert refused_ticket(sessions["d"], sessions["ticket"]) == 401
    # Submission: the next MAIL, and a message whose transaction began before
    # the change, are answered 421 with the reason, and the session ends.
    address, want = sessions["address"], f"4.7.0 {text}, closing".encode()
    assert sessions["smtp"].mail(address) == (421, want)
    with pytest.raises(smtplib.SMTPDataError) as refused:
        sessions["pending"].data(mail(address, f"after {address}"))
    assert (refused.value.smtp_code, refused.value.smtp_error) == (421, want)
    midway = sessions["midway"]
    midway.send(b"Subject: after " + address.encode() + b"\r\n\r\nbody\r\n.\r\n")
    assert midway.getreply() == (421, want)
    for s in (sessions["smtp"], sessions["pending"], midway):
        with pytest.raises(smtplib.SMTPServerDisconnected):
            s.noop()
    assert delivered(sessions["d"], f"after {address}") == 0
    assert delivered(sessions["d"], f"before {address}") == 1
    # The WebSocket opened with a ticket closes.
    assert sessions["ws"].closed() == (1008, REVOKED)


def change_password(d, address, _):
    r = requests.post(f"{d.base}/account/password", auth=(address, PASSWORD),
                      json={"currentPassword": PASSWORD, "newPassword": "standing-new-password"}, timeout=WAIT)
    assert r.status_code == 204, r.text


def revoke_app_password(d, address, created):
    r = requests.delete(f"{d.base}/account/app-passwords/{created['id']}", auth=(address, PASSWORD), timeout=WAIT)
    assert r.status_code == 204, r.text


def suspend_account(d, address, _):
    admin(d, "PUT", f"/accounts/{d.ids[address]}/status", {"status": "suspended", "reason": "test"})


def suspend_tenant(d, address, _):
    admin(d, "PATCH", f"/tenants/{d.tenants[address.split('@')[1]]}", {"status": "suspended"})


def delete_account(d, address, _):
    admin(d, "DELETE", f"/accounts/{d.ids[address]}")
    # From the request on, not from the end of the purge job.
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    with pytest.raises(imaplib.IMAP4.error):
        c.login(address, PASSWORD)
    c.shutdown()
    assert requests.get(f"{d.base}/jmap/session", auth=(address, PASSWORD), timeout=WAIT).status_code == 401


# (what changes, the account, whether its sessions sign in with an application
# password, the change, the words the sessions end with)
CASES = [
    ("password changed", user(0), False, change_password, REVOKED),
    ("app password revoked", user(1), True, revoke_app_password, REVOKED),
    ("account suspended", user(2), False, suspend_account, LOCKED),
    ("tenant suspended", user(0, OTHER), True, suspend_tenant, LOCKED),
    ("account deleted", user(3), True, delete_account, LOCKED),
]


def test_every_revocation_ends_the_open_sessions_it_concerns(daemon):
    d = daemon
    for name, address, with_app, change, text in CASES:
        created = app_password(d, address) if with_app else None
        secret = created["secret"] if with_app else PASSWORD
        sessions = open_sessions(d, address, secret)
        sessions["d"] = d
        # Sessions of the same account signed in with its password.
        other = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
        other.login(address, PASSWORD)
        assert other.select("INBOX")[0] == "OK"
        other_smtp = smtp_session(d, address, PASSWORD)
        other_ws = Socket(d, address, PASSWORD)
        change(d, address, created)
        try:
            assert_ended(sessions, text)
        except AssertionError as e:
            raise AssertionError(f"{name}: {e}") from e
        if change is revoke_app_password:
            # The application password's revocation leaves the password's sessions be.
            assert other.noop()[0] == "OK", name
            assert other.create("still-mine")[0] == "OK", name
            other.logout()
            assert other_smtp.sendmail(address, [SINK], mail(address, f"password {address}")) == {}, name
            other_smtp.quit()
            assert delivered(d, f"password {address}") == 1, name
            assert other_ws.echo("after") == "after", name
            other_ws.close()
        else:
            with pytest.raises(imaplib.IMAP4.abort, match=text):
                other.create("probe")
            assert other_smtp.mail(address)[0] == 421, name
            assert other_ws.closed() == (1008, REVOKED), name
    assert "an open session ends: its sign-in no longer holds" in d.log
    assert "jmap eventsource closed: the sign-in no longer holds" in d.log
    assert "submission session closed: its sign-in no longer holds" in d.log
    assert "jmap websocket ticket refused: its credential no longer holds" in d.log


def test_event_streams_of_a_revoked_app_password_end_and_let_their_connections_go(daemon):
    """Several streams at once, each with a ping due every second, as often as
    the sign-in is checked: whatever the ping is doing, each response ends
    with its terminating chunk and the server closes the connection."""
    d = daemon
    address = user(1)
    created = app_password(d, address)
    token = base64.b64encode(f"{address}:{created['secret']}".encode()).decode()
    streams = []
    for _ in range(8):
        s = socket.create_connection(host_port(d.addr("jmap_addr")), timeout=WAIT)
        s.sendall(b"GET /jmap/eventsource?types=*&closeafter=no&ping=1 HTTP/1.1\r\nHost: jmap.test\r\n"
                  b"Authorization: Basic " + token.encode() + b"\r\n\r\n")
        got = b""
        while b"event: state" not in got:
            piece = s.recv(4096)
            assert piece, got
            got += piece
        assert got.startswith(b"HTTP/1.1 200"), got
        streams.append((s, got))
    revoke_app_password(d, address, created)
    for s, got in streams:
        s.settimeout(WAIT)
        while True:
            piece = s.recv(4096)  # a stream still open would time out here
            if not piece:
                break
            got += piece
        s.close()
        assert got.endswith(b"\r\n0\r\n\r\n"), got[-200:]
    assert "jmap eventsource closed: the sign-in no longer holds" in d.log


def test_a_withdrawn_share_ends_the_sessions_that_have_it_selected(daemon):
    d = daemon
    owner, grantee = user(4), user(5)
    alice = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    alice.login(owner, PASSWORD)
    assert alice._simple_command("SETACL", "INBOX", grantee, "lr")[0] == "OK"
    shared = f"Other Users/{owner}"
    bob = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    bob.login(grantee, PASSWORD)
    typ, data = bob.select(f'"{shared}"', readonly=True)
    assert typ == "OK" and data == [b"0"]
    bob.untagged_responses.clear()
    idle = RawImap(d, grantee, PASSWORD)
    idle.idle(shared)
    # While the grant stands, the grantee hears of the owner's new mail.
    assert alice.append("INBOX", None, None, b"Subject: one\r\n\r\nbody\r\n")[0] == "OK"
    bob.noop()
    assert bob.untagged_responses.pop("EXISTS", None) == [b"1"]
    assert alice._simple_command("DELETEACL", "INBOX", grantee)[0] == "OK"
    assert alice.append("INBOX", None, None, b"Subject: two\r\n\r\nbody\r\n")[0] == "OK"
    # Then it hears no more: the next NOOP, and IDLE at the next change, end.
    with pytest.raises(imaplib.IMAP4.abort, match="access to the selected mailbox was withdrawn"):
        bob.noop()
    lines = idle.until_closed()
    assert lines[-1] == b"* BYE access to the selected mailbox was withdrawn", lines
    assert not any(b"2 EXISTS" in line for line in lines), lines
    # The grantee's own session on their own mailboxes goes on.
    again = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    again.login(grantee, PASSWORD)
    assert again.select("INBOX")[0] == "OK"
    assert again.noop()[0] == "OK"
    again.logout()
    alice.logout()
