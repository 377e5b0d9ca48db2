"""Open sessions end when their sign-in stops holding: after a password change,
the revocation of the application password they signed in with, the
suspension of the account or of its tenant, and the deletion of the account,
open IMAP sessions (selected, and in IDLE), POP3, ManageSieve and JMAP event
streams end with their protocol's own words: a writing command at once, the
others within the re-check interval (MIRVAK_SESSION_RECHECK_SECS, 1 here).
A session signed in with another credential of the account goes on. A
withdrawn share ends the session that has the mailbox selected, and a
deleted account signs in no more from the deletion request on."""

import base64
import imaplib
import poplib
import socket
import time

import pytest
import requests

from conftest import host_port, run_seed
from test_admin_api import CLIENT_ID, SECRET, client_token

PASSWORD = "standingpw4tests-initial"
DOMAIN = "standing.example"
OTHER = "two.example"
WAIT = 20
REVOKED = "credentials are no longer valid"
LOCKED = "account locked"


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
    return {"imap": imap, "idle": idle, "pop": pop, "sieve": sieve, "events": (events, lines)}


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
        # A session of the same account signed in with its password.
        other = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
        other.login(address, PASSWORD)
        assert other.select("INBOX")[0] == "OK"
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
        else:
            with pytest.raises(imaplib.IMAP4.abort, match=text):
                other.create("probe")
    assert "an open session ends: its sign-in no longer holds" in d.log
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
