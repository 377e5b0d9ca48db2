"""The self-service routes on mirvakd's JMAP listener, driven with requests:
portal sessions and a password change (then IMAP takes the new password and
refuses the old), TOTP enrolment and sign-in with codes from oathtool,
application passwords over IMAP and SMTP AUTH until revoked, the recovery
address and password recovery with the mails delivered through the
submission pipeline to a hosted mailbox and read back over IMAP (links used
once; a link minted under a clock 40 minutes behind has expired), the
per-address throttle, the client settings and the account settings routes."""

import base64
import imaplib
import re
import smtplib
import socket
import ssl
import subprocess
import time
import urllib.parse
from email import message_from_bytes

import pytest
import requests
from requests.adapters import HTTPAdapter

import dnsstub
from conftest import faked_clock, host_port, run_seed

DOMAIN = "portal.example"
PASSWORD = "portalpw4tests-initial"
ALICE = f"user0@{DOMAIN}"   # the account holder
RESCUE = f"user1@{DOMAIN}"  # her recovery mailbox
SENDER = f"user2@{DOMAIN}"  # MIRVAK_RECOVERY_FROM
WAIT = 30
ACCEPTED = {"status": "If that address has an account with a verified recovery address, a reset link is on its way."}


@pytest.fixture
def seeded(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    ids = mirvakd.data_dir.parent / "portal-ids.json"
    mirvakd.ids = run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Portal", "--domain",
                           DOMAIN, "--mailboxes", "3", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
                           "--concurrency", "1", ids_file=ids)
    return mirvakd


def start(mirvakd, cert, **extra):
    # The hosted domain publishes an exchanger, so the reachability check
    # lets its mailboxes be recovery addresses.
    dnsstub.remove(DOMAIN, "MX")
    dnsstub.add(DOMAIN, "MX", "10 mx.portal.example.")
    env = {"MIRVAK_MAILAUTH": "off", "MIRVAK_HOSTNAME": "mx.test", "MIRVAK_RECOVERY_FROM": SENDER,
           "MIRVAK_JMAP_BASE_URL": "https://mail.portal.example", **cert, **extra}
    env = {k: v for k, v in env.items() if v is not None}
    d = mirvakd.start(env)
    return d, f"http://{d.addr('jmap_addr')}"


def imap_login(d, user, secret):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")))
    try:
        c.login(user, secret)
    except imaplib.IMAP4.error:
        c.shutdown()
        return False
    c.logout()
    return True


def smtp_login(d, user, secret):
    with smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        try:
            s.login(user, secret)
        except smtplib.SMTPAuthenticationError:
            return False
        return True


def wait_for_mail(d, user, secret, subject, count=1):
    """The bodies of the messages with this subject in the INBOX, once `count` are there."""
    deadline = time.monotonic() + WAIT
    while True:
        c = imaplib.IMAP4(*host_port(d.addr("imap_addr")))
        c.login(user, secret)
        c.select("INBOX")
        _, data = c.search(None, "SUBJECT", f'"{subject}"')
        bodies = []
        for num in data[0].split():
            _, parts = c.fetch(num, "(RFC822)")
            msg = message_from_bytes(parts[0][1])
            bodies.append((msg, msg.get_payload(decode=True).decode().replace("\r\n", "\n")))
        c.logout()
        if len(bodies) >= count or time.monotonic() > deadline:
            assert len(bodies) >= count, f"no {subject!r} mail for {user}"
            return bodies


def problem(r, status, error, description=None):
    assert r.status_code == status, (r.status_code, r.text)
    assert r.headers["content-type"] == "application/json"
    body = r.json()
    assert set(body) == {"error", "description"}
    assert body["error"] == error
    if description is not None:
        assert body["description"] == description
    return body


def totp(secret, offset=0):
    args = ["oathtool", "--totp", "-b", secret]
    if offset:
        args += ["-N", f"now {offset:+d} seconds"]
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip()


def test_session_then_password_change(seeded, cert):
    d, base = start(seeded, cert)
    s = requests.post(f"{base}/account/session", json={}, auth=(ALICE, PASSWORD), timeout=WAIT)
    assert s.status_code == 200, s.text
    session = s.json()
    assert list(session) == ["address", "expiresInSecs", "token"]
    assert session["address"] == ALICE and session["expiresInSecs"] == 43200
    assert re.fullmatch(r"[a-km-zA-HJ-NP-Z2-9]{43}", session["token"])
    token_auth = (ALICE, session["token"])
    assert requests.get(f"{base}/account/app-passwords", auth=token_auth, timeout=WAIT).json() == \
        {"appPasswords": [], "max": 24}

    url = f"{base}/account/password"
    r = requests.post(url, json={"currentPassword": PASSWORD}, timeout=WAIT)
    assert r.status_code == 401 and r.headers["www-authenticate"] == 'Basic realm="Quorvel"' and r.text == ""
    problem(requests.post(url, json={"currentPassword": "wrong-password", "newPassword": "a" * 20},
                          auth=(ALICE, PASSWORD), timeout=WAIT),
            401, "unauthorized", "the current password is not correct")
    problem(requests.post(url, json={"currentPassword": PASSWORD, "newPassword": "é" * 11},
                          auth=(ALICE, PASSWORD), timeout=WAIT),
            400, "weakPassword", "password must be at least 12 characters")
    problem(requests.post(url, json={"currentPassword": PASSWORD, "newPassword": PASSWORD},
                          auth=(ALICE, PASSWORD), timeout=WAIT),
            400, "unchanged")
    assert requests.post(url, json={"currentPassword": PASSWORD, "newPassword": 5},
                         auth=(ALICE, PASSWORD), timeout=WAIT).status_code == 422

    new = "new password 2"
    r = requests.post(url, json={"currentPassword": PASSWORD, "newPassword": new}, auth=(ALICE, PASSWORD),
                      timeout=WAIT)
    assert r.status_code == 204 and r.text == ""
    assert imap_login(d, ALICE, new)
    assert not imap_login(d, ALICE, PASSWORD)
    # The change ended the portal session.
    assert requests.get(f"{base}/account/app-passwords", auth=token_auth, timeout=WAIT).status_code == 401
    assert "password changed by the account owner" in d.log
    assert new not in d.log and PASSWORD not in d.log and session["token"] not in d.log
    assert d.stop() == 0


def test_totp_enrolment_and_sign_in(seeded, cert):
    d, base = start(seeded, cert)
    auth = (ALICE, PASSWORD)
    assert requests.get(f"{base}/account/totp", auth=auth, timeout=WAIT).json() == \
        {"enabled": False, "pending": False, "recoveryCodesRemaining": 0}
    problem(requests.post(f"{base}/account/totp/enroll", json={"currentPassword": "nope"}, auth=auth, timeout=WAIT),
            401, "unauthorized", "the current password is not correct")
    r = requests.post(f"{base}/account/totp/enroll", json={"currentPassword": PASSWORD}, auth=auth, timeout=WAIT)
    assert r.status_code == 200, r.text
    enrol = r.json()
    uri = urllib.parse.urlparse(enrol["otpauthUri"])
    assert uri.scheme == "otpauth" and uri.netloc == "totp"
    assert uri.path == f"/mail.portal.example:{ALICE}"
    query = urllib.parse.parse_qs(uri.query)
    secret = query["secret"][0]
    assert len(secret) == 32 and query["issuer"] == ["mail.portal.example"]
    assert len(enrol["recoveryCodes"]) == 10
    assert all(re.fullmatch(r"[a-hjkmnp-z2-9]{5}-[a-hjkmnp-z2-9]{5}", c) for c in enrol["recoveryCodes"])
    assert requests.get(f"{base}/account/totp", auth=auth, timeout=WAIT).json() == \
        {"enabled": False, "pending": True, "recoveryCodesRemaining": 10}

    problem(requests.post(f"{base}/account/totp/confirm", json={"code": "12345"}, auth=auth, timeout=WAIT),
            400, "badCode")
    code = totp(secret)
    assert requests.post(f"{base}/account/totp/confirm", json={"code": code}, auth=auth,
                         timeout=WAIT).status_code == 204

    # The password alone no longer authenticates (here or over IMAP); a
    # session needs the code.
    assert requests.get(f"{base}/account/totp", auth=auth, timeout=WAIT).status_code == 401
    assert not imap_login(d, ALICE, PASSWORD)
    url = f"{base}/account/session"
    problem(requests.post(url, json={}, auth=auth, timeout=WAIT), 401, "totpRequired",
            "enter the code from your authenticator app")
    problem(requests.post(url, json={"code": code}, auth=auth, timeout=WAIT), 401, "badCode",
            "that code is not right")  # the confirming code cannot be replayed
    nxt = totp(secret, 30)
    r = requests.post(url, json={"code": nxt}, auth=auth, timeout=WAIT)
    assert r.status_code == 200, r.text
    session = (ALICE, r.json()["token"])
    problem(requests.post(url, json={"code": nxt}, auth=auth, timeout=WAIT), 401, "badCode")
    assert requests.get(f"{base}/account/totp", auth=session, timeout=WAIT).json() == \
        {"enabled": True, "pending": False, "recoveryCodesRemaining": 10}
    # Re-authentication of a two-factor account asks for the code too.
    problem(requests.post(f"{base}/account/totp/enroll", json={"currentPassword": PASSWORD}, auth=session,
                          timeout=WAIT), 401, "totpRequired", "enter the code from your authenticator app")

    # Turning it off takes the password and a recovery code (any case, no hyphen), once.
    rc = enrol["recoveryCodes"][0]
    off = requests.delete(f"{base}/account/totp", json={"currentPassword": PASSWORD,
                                                       "code": rc.replace("-", "").upper()},
                          auth=session, timeout=WAIT)
    assert off.status_code == 204, off.text
    assert requests.get(f"{base}/account/totp", auth=auth, timeout=WAIT).json() == \
        {"enabled": False, "pending": False, "recoveryCodesRemaining": 0}
    assert imap_login(d, ALICE, PASSWORD)
    assert secret not in d.log
    assert d.stop() == 0


def test_application_password_over_imap_and_smtp(seeded, cert):
    d, base = start(seeded, cert)
    auth = (ALICE, PASSWORD)
    url = f"{base}/account/app-passwords"
    problem(requests.post(url, json={"currentPassword": PASSWORD, "scopes": ["mail", "smtp"]}, auth=auth,
                          timeout=WAIT), 400, "invalidScope", '"smtp" is not a scope; use "mail" or "dav"')
    problem(requests.post(url, json={"currentPassword": PASSWORD}, auth=auth, timeout=WAIT), 400, "invalidRequest",
            "an application password with no scopes could be used for nothing; choose at least one")
    r = requests.post(url, json={"currentPassword": PASSWORD, "label": "  phone ",
                                 "scopes": ["MAIL", " mail ", "Calendar"]}, auth=auth, timeout=WAIT)
    assert r.status_code == 201, r.text
    created = r.json()
    assert list(created) == ["secret", "id", "label", "scopes"]
    assert created["label"] == "phone" and created["scopes"] == ["mail", "calendar"]
    secret = created["secret"]
    assert re.fullmatch(r"([a-hjkmnp-z2-9]{4} ){4}[a-hjkmnp-z2-9]{4}", secret)
    listed = requests.get(url, auth=auth, timeout=WAIT).json()
    assert [p["id"] for p in listed["appPasswords"]] == [created["id"]]

    assert imap_login(d, ALICE, secret)
    assert imap_login(d, ALICE, secret.replace(" ", "-").upper())
    assert smtp_login(d, ALICE, secret)
    # Never a credential of the portal itself.
    assert requests.get(url, auth=(ALICE, secret), timeout=WAIT).status_code == 401
    problem(requests.post(f"{base}/account/session", json={}, auth=(ALICE, secret), timeout=WAIT),
            401, "unauthorized", "that address and password do not match")

    assert requests.delete(f"{url}/%20{created['id'].upper()}%20", auth=auth, timeout=WAIT).status_code == 204
    problem(requests.delete(f"{url}/{created['id']}", auth=auth, timeout=WAIT), 404, "notFound")
    assert not imap_login(d, ALICE, secret)
    assert not smtp_login(d, ALICE, secret)
    assert secret not in d.log
    assert d.stop() == 0


def reset_token(body):
    m = re.search(r"^https://mail\.portal\.example/mail\?reset=([A-Za-z0-9]{43})$", body, re.M)
    assert m, body
    return m.group(1)


def set_verified_recovery(base, d):
    auth = (ALICE, PASSWORD)
    r = requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD, "address": f"  {RESCUE.upper()} "},
                     auth=auth, timeout=WAIT)
    assert r.status_code == 204, r.text
    assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json() == \
        {"address": RESCUE, "configurable": True, "recoverable": False, "verified": False}
    [(msg, body)] = wait_for_mail(d, RESCUE, PASSWORD, "Confirm your recovery address")
    assert msg["From"] == f"Quorvel <{SENDER}>" and msg["To"] == f"<{RESCUE}>"
    assert msg["Auto-Submitted"] == "auto-generated"
    assert body.startswith(f"Somebody set this address as the recovery address for the mailbox {ALICE}.\n")
    m = re.search(r"^https://mail\.portal\.example(/account/recovery/verify\?token=[A-Za-z0-9]{43})$", body, re.M)
    assert m, body
    first = requests.get(base + m.group(1), timeout=WAIT)
    assert (first.status_code, first.text) == (200, "Recovery address confirmed. You can now use it to reset the "
                                                    "password.\n")
    again = requests.get(base + m.group(1), timeout=WAIT)
    assert (again.status_code, again.text) == (400, "That link is not valid, or it has already been used or "
                                                    "expired.\n")
    assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json() == \
        {"address": RESCUE, "configurable": True, "recoverable": True, "verified": True}


UNREACHABLE_CASES = [
    # (domain set-up, the refusal's description)
    ("nomx", "that domain does not publish a mail server (no MX record), so a confirmation message could never "
             "arrive \u2014 please use an address you can receive mail at"),
    ("nullmx", "that domain does not publish a mail server (no MX record), so a confirmation message could never "
               "arrive \u2014 please use an address you can receive mail at"),
    ("private", "that domain's mail server does not resolve to a reachable address \u2014 please use an address you "
                "can receive mail at"),
    ("servfail", "we could not look up that domain just now \u2014 try again, or use a different address"),
]


def test_recovery_address_refused_when_its_domain_cannot_receive_mail(seeded, cert):
    dnsstub.add("nomx.reach.example", "A", "192.0.2.1")
    dnsstub.add("nullmx.reach.example", "MX", "0 .")
    dnsstub.add("private.reach.example", "MX", "10 mx.private.reach.example.")
    dnsstub.add("mx.private.reach.example", "A", "10.0.0.5")
    dnsstub.fail("servfail.reach.example")
    try:
        d, base = start(seeded, cert)
        line = d.wait_for("recovery-address reachability check active")
        assert "mode=Full" in line, line
        auth = (ALICE, PASSWORD)
        for name, description in UNREACHABLE_CASES:
            address = f"someone@{name.upper()}.reach.example"
            problem(requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD, "address": address},
                                 auth=auth, timeout=WAIT),
                    400, "unreachableAddress", description)
        assert d.log.count("recovery address refused: its domain cannot receive mail") == len(UNREACHABLE_CASES)
        assert "recovery-address probe refused a non-public mail exchanger" in d.log
        assert "reason=NoMailExchanger" in d.log and "reason=NoUsableHost" in d.log and "reason=LookupFailed" in d.log
        # Nothing was stored.
        assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json()["address"] == ""

        # With the probe off, an address refused above gets past the check and is
        # stored; its link cannot go out here (outbound relay needs a DKIM signer).
        d.stop()
        d, base = start(seeded, cert, MIRVAK_RECOVERY_PROBE=" Off")
        assert "mode=Off" in d.wait_for("recovery-address reachability check active")
        problem(requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD,
                                                                "address": "someone@private.reach.example"},
                             auth=auth, timeout=WAIT),
                500, "sendFailed", "could not send the verification message")
        assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json()["address"] == \
            "someone@private.reach.example"
        assert "recovery address refused" not in d.log
    finally:
        for name in ["nomx.reach.example", "nullmx.reach.example", "private.reach.example",
                     "mx.private.reach.example"]:
            dnsstub.remove(name)
        dnsstub.fail("servfail.reach.example", None)


def test_recovery_address_and_password_reset(seeded, cert):
    d, base = start(seeded, cert)
    problem(requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD, "address": ALICE.upper()},
                         auth=(ALICE, PASSWORD), timeout=WAIT),
            400, "invalidAddress", "the recovery address must be a different mailbox")
    problem(requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD, "address": "no at sign"},
                         auth=(ALICE, PASSWORD), timeout=WAIT),
            400, "invalidAddress", "that does not look like an email address")
    set_verified_recovery(base, d)

    # The same answer whether or not the address has an account.
    for address in [f" {ALICE.upper()} ", "nobody@portal.example", RESCUE]:
        r = requests.post(f"{base}/recover", json={"address": address}, timeout=WAIT)
        assert (r.status_code, r.json()) == (202, ACCEPTED)
    [(msg, body)] = wait_for_mail(d, RESCUE, PASSWORD, "Reset your password")
    assert body.startswith(f"A password reset was requested for {ALICE}.\n")
    token = reset_token(body)

    url = f"{base}/recover/confirm"
    problem(requests.post(url, json={"token": token, "newPassword": "short"}, timeout=WAIT), 400, "weakPassword")
    new = "a-brand-new-password"
    assert requests.post(url, json={"token": token, "newPassword": new}, timeout=WAIT).status_code == 204
    problem(requests.post(url, json={"token": token, "newPassword": new + "2"}, timeout=WAIT), 403, "invalidToken",
            "that link is not valid, or has already been used or expired")
    assert imap_login(d, ALICE, new)
    assert not imap_login(d, ALICE, PASSWORD)
    assert "password reset via recovery token" in d.log
    assert token not in d.log and new not in d.log
    assert d.stop() == 0


def test_reset_link_expires(seeded, cert):
    # A link minted now has expired 40 minutes later.
    earlier, base = start(seeded, cert)
    set_verified_recovery(base, earlier)
    assert requests.post(f"{base}/recover", json={"address": ALICE}, timeout=WAIT).status_code == 202
    [(_, body)] = wait_for_mail(earlier, RESCUE, PASSWORD, "Reset your password")
    token = reset_token(body)
    assert earlier.stop() == 0

    d, base = start(seeded, cert, **faked_clock("+40m"))
    problem(requests.post(f"{base}/recover/confirm", json={"token": token, "newPassword": "another-new-password"},
                          timeout=WAIT), 403, "invalidToken",
            "that link is not valid, or has already been used or expired")
    assert imap_login(d, ALICE, PASSWORD)
    assert d.stop() == 0


def test_throttle_without_mailer_and_client_settings(seeded, cert):
    d, base = start(seeded, cert, MIRVAK_RECOVERY_FROM=None, MIRVAK_CLIENT_HOST="mail.portal.example",
                    MIRVAK_IMAPS_ADDR="[::1]:993", MIRVAK_AUTOCONFIG="off", MIRVAK_DAV="on")
    assert "account recovery has no sender (set MIRVAK_RECOVERY_FROM)" in d.log
    auth = (ALICE, PASSWORD)
    r = requests.get(f"{base}/account/clients", auth=auth, timeout=WAIT)
    assert r.status_code == 200
    # Ports are those of the configured addresses (the tests bind port 0).
    assert r.json() == {"host": "mail.portal.example", "imap": 993, "pop3": None, "submissions": None,
                        "submission": 0,
                        "davUrl": "https://mail.portal.example/dav/", "davAutodiscover": True, "autoconfig": False}
    problem(requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD, "address": RESCUE},
                         auth=auth, timeout=WAIT), 503, "noMailer", "this server cannot send verification mail")
    assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json()["configurable"] is False
    assert requests.post(f"{base}/recover", json={"address": ALICE}, timeout=WAIT).json() == ACCEPTED

    # The recovery request above counts on the recovery routes' own limiter;
    # ten refused logins (of names that exist nowhere, so no account is
    # locked) reach the sign-in limit of ten.
    for i in range(10):
        assert requests.get(f"{base}/account/clients", auth=(f"nobody{i}@{DOMAIN}", "wrong"),
                            timeout=WAIT).status_code == 401
    r = requests.get(f"{base}/account/clients", auth=auth, timeout=WAIT)
    problem(r, 401, "unauthorized", "too many attempts")
    assert "www-authenticate" not in r.headers
    problem(requests.post(f"{base}/account/password", json={"currentPassword": PASSWORD, "newPassword": "x" * 12},
                          auth=auth, timeout=WAIT), 401, "unauthorized", "too many attempts; try again later")
    # The recovery routes keep their own count: failed sign-ins do not throttle them.
    problem(requests.post(f"{base}/recover/confirm", json={"token": "x" * 43, "newPassword": "x" * 12},
                          timeout=WAIT),
            403, "invalidToken", "that link is not valid, or has already been used or expired")
    assert requests.post(f"{base}/recover", json={"address": ALICE}, timeout=WAIT).json() == ACCEPTED
    # Every authenticated route begins with the same throttle.
    for path in ["/account/totp", "/account/app-passwords"]:
        problem(requests.get(f"{base}{path}", auth=auth, timeout=WAIT), 401, "unauthorized",
                "too many attempts; try again later")
    assert d.stop() == 0


def test_account_settings_routes(seeded, cert):
    d, base = start(seeded, cert)
    auth = (ALICE, PASSWORD)
    listing = requests.get(f"{base}/account/settings", auth=auth, timeout=WAIT)
    assert listing.status_code == 200, listing.text
    body = listing.json()
    assert body["account"] == ALICE and body["scope"] == "account"
    assert [s["key"] for s in body["settings"]] == ["links.max_downloads", "links.ttl_days"]
    assert requests.delete(f"{base}/account/settings/links.ttl_days", timeout=WAIT).status_code == 401

    r = requests.put(f"{base}/account/settings/links.ttl_days", json={"value": 0}, auth=auth, timeout=WAIT)
    assert r.status_code == 400 and r.json()["title"] == "invalid value"
    r = requests.put(f"{base}/account/settings/spam.threshold", json={"value": 5}, auth=auth, timeout=WAIT)
    assert r.status_code == 403 and r.json()["detail"] == \
        "spam.threshold is set by an administrator for the whole domain, not per account"
    r = requests.put(f"{base}/account/settings/Links.ttl_days", json={"value": 5}, auth=auth, timeout=WAIT)
    assert r.status_code == 404 and r.json()["detail"].startswith('"Links.ttl_days" is not a declared setting')

    r = requests.put(f"{base}/account/settings/links.ttl_days", json={"value": 9}, auth=auth, timeout=WAIT)
    assert r.status_code == 200, r.text
    view = r.json()
    assert view["account"] == {"value": 9, "locked": False}
    assert view["effective"] == 9 and view["origin"] == "account"
    r = requests.delete(f"{base}/account/settings/links.ttl_days", auth=auth, timeout=WAIT)
    assert r.status_code == 200 and "account" not in r.json()
    assert "account setting changed" in d.log and "account setting cleared" in d.log
    assert d.stop() == 0


def test_bearer_sign_in_and_recent_sign_in(seeded, cert, pki):
    import jwt
    from test_jwks_rotation import RotatingProvider
    from test_smtp_checks import AUDIENCE, ISSUER

    provider = RotatingProvider(pki)

    def bearer(age, email=ALICE):
        now = int(time.time())
        token = jwt.encode({"iss": ISSUER, "aud": AUDIENCE, "email": email, "email_verified": True,
                            "iat": now, "auth_time": now - age, "exp": now + 900},
                           provider.keys[provider.current], algorithm="ES256", headers={"kid": provider.current})
        return {"Authorization": f"Bearer {token}"}

    try:
        d, base = start(seeded, cert, MIRVAK_OAUTH_ISSUER=ISSUER, MIRVAK_OAUTH_AUDIENCE=AUDIENCE,
                        MIRVAK_OAUTH_JWKS_URI=provider.jwks_uri, SSL_CERT_FILE=provider.ca_file)
        url = f"{base}/account/app-passwords"
        r = requests.get(url, timeout=WAIT)
        assert r.status_code == 401 and r.headers["www-authenticate"] == 'Bearer realm="Quorvel", Basic realm="Quorvel"'
        assert requests.get(url, headers=bearer(0), timeout=WAIT).status_code == 200
        # A sensitive change needs a sign-in at most 300 (+60) seconds old;
        # the body's password is not looked at.
        r = requests.post(url, json={"scopes": ["mail"]}, headers=bearer(100), timeout=WAIT)
        assert r.status_code == 201, r.text
        problem(requests.post(url, json={"scopes": ["mail"], "currentPassword": PASSWORD}, headers=bearer(400),
                              timeout=WAIT),
                401, "reauthenticationRequired",
                "this action needs a recent sign-in. Return to your identity provider and authenticate again "
                "(OpenID Connect `max_age=300`), then retry.")
        s = requests.post(f"{base}/account/session", json={}, headers=bearer(5000), timeout=WAIT)
        assert s.status_code == 200 and s.json()["address"] == ALICE
        problem(requests.post(f"{base}/account/session", json={}, headers=bearer(0, "nobody@portal.example"),
                              timeout=WAIT), 401, "unauthorized", "that token is not valid")
        assert d.stop() == 0
    finally:
        provider.server.shutdown()


# ---- Takeover paths: what a session token, a stranger's guesses and anonymous requests cannot do ----

STRANGER = "127.0.0.2"  # Linux routes all of 127/8 to lo: a second client address


class SourceAdapter(HTTPAdapter):
    """Connections from a chosen local address."""

    def __init__(self, source):
        self.source = source
        super().__init__()

    def init_poolmanager(self, *args, **kwargs):
        kwargs["source_address"] = (self.source, 0)
        super().init_poolmanager(*args, **kwargs)


def client_from(source):
    s = requests.Session()
    s.mount("http://", SourceAdapter(source))
    return s


class SourcedIMAP(imaplib.IMAP4):
    def __init__(self, host, port, source):
        self.source = source
        super().__init__(host, port)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


def imap_login_from(d, source, user, secret):
    c = SourcedIMAP(*host_port(d.addr("imap_addr")), source)
    try:
        c.login(user, secret)
    except imaplib.IMAP4.error:
        c.shutdown()
        return False
    c.logout()
    return True


def sign_in(base, user=ALICE, secret=PASSWORD, code=None, client=requests):
    r = client.post(f"{base}/account/session", json={} if code is None else {"code": code}, auth=(user, secret),
                    timeout=WAIT)
    assert r.status_code == 200, r.text
    return r.json()["token"]


def admin_status(seeded, base, address, status):
    from test_admin_api import client_token
    tok = client_token(base)
    r = requests.put(f"{base}/admin/api/accounts/{seeded.ids['accounts'][address]}/status",
                     json={"status": status}, headers={"Authorization": f"Bearer {tok}"}, timeout=WAIT)
    assert r.status_code == 200, r.text


ADMIN = {"MIRVAK_ADMIN_CLIENT_ID": "ops-console", "MIRVAK_ADMIN_CLIENT_SECRET": "a-long-random-admin-secret-for-tests"}


def test_a_session_token_proves_no_password(seeded, cert):
    d, base = start(seeded, cert)
    token = sign_in(base)
    stolen = (ALICE, token)
    # Whoever holds only the session cannot set a password, a recovery
    # address or an application password, whether the token is offered as
    # the current password or not at all.
    for method, path, body in [
        ("POST", "/account/password", {"currentPassword": token, "newPassword": "attacker-chosen-password"}),
        ("PUT", "/account/recovery", {"currentPassword": token, "address": RESCUE}),
        ("POST", "/account/app-passwords", {"currentPassword": token, "scopes": ["mail"]}),
    ]:
        problem(requests.request(method, f"{base}{path}", json=body, auth=stolen, timeout=WAIT),
                401, "unauthorized", "the current password is not correct")
    # Nor does the session start another one: only the password does.
    problem(requests.post(f"{base}/account/session", json={}, auth=stolen, timeout=WAIT),
            401, "unauthorized", "that address and password do not match")
    # The session still does what a session is for, and nothing changed.
    assert requests.get(f"{base}/account/app-passwords", auth=stolen, timeout=WAIT).json()["appPasswords"] == []
    assert requests.get(f"{base}/account/recovery", auth=stolen, timeout=WAIT).json()["address"] == ""
    assert imap_login(d, ALICE, PASSWORD)
    assert d.stop() == 0


def test_two_factor_account_proves_password_and_code(seeded, cert):
    d, base = start(seeded, cert)
    auth = (ALICE, PASSWORD)
    before = sign_in(base)
    assert imap_login(d, ALICE, before)  # a session works on every surface
    enrol = requests.post(f"{base}/account/totp/enroll", json={"currentPassword": PASSWORD}, auth=auth,
                          timeout=WAIT).json()
    secret = urllib.parse.parse_qs(urllib.parse.urlparse(enrol["otpauthUri"]).query)["secret"][0]
    spare = iter(enrol["recoveryCodes"])
    assert requests.post(f"{base}/account/totp/confirm", json={"code": totp(secret)}, auth=auth,
                         timeout=WAIT).status_code == 204
    # Turning the second factor on ended the session signed in without it.
    assert not imap_login(d, ALICE, before)
    session = (ALICE, sign_in(base, code=totp(secret, 30)))

    # Each re-authenticating route: the password alone says the code is
    # missing, and the password with a right code passes.
    problem(requests.post(f"{base}/account/app-passwords", json={"currentPassword": "wrong", "code": "000000",
                                                                 "scopes": ["mail"]}, auth=session, timeout=WAIT),
            401, "unauthorized", "the current password is not correct")
    routes = [
        ("POST", "/account/app-passwords", {"scopes": ["mail"]}, 201),
        ("PUT", "/account/recovery", {"address": RESCUE}, 204),
        ("POST", "/account/password", {"newPassword": "a-new-password-with-2fa"}, 204),
    ]
    for method, path, body, status in routes:
        url = f"{base}{path}"
        problem(requests.request(method, url, json={**body, "currentPassword": PASSWORD}, auth=session, timeout=WAIT),
                401, "totpRequired", "enter the code from your authenticator app")
        r = requests.request(method, url, json={**body, "currentPassword": PASSWORD, "code": next(spare)},
                             auth=session, timeout=WAIT)
        assert r.status_code == status, (path, r.text)
    auth = (ALICE, "a-new-password-with-2fa")
    assert requests.post(f"{base}/account/session", json={}, auth=auth, timeout=WAIT).json()["error"] == "totpRequired"

    # Wrong codes pause the checks; a right code meanwhile is told to wait.
    problem(requests.post(f"{base}/account/session", json={"code": "000000"}, auth=auth, timeout=WAIT),
            401, "badCode", "that code is not right")
    for _ in range(4):
        requests.post(f"{base}/account/session", json={"code": "000000"}, auth=auth, timeout=WAIT)
    body = problem(requests.post(f"{base}/account/session", json={"code": next(spare)}, auth=auth, timeout=WAIT),
                   429, "totpPaused")
    assert re.fullmatch(r"too many wrong codes: code checks are paused; wait \d+ minutes? and try again",
                        body["description"]), body
    assert d.stop() == 0


def test_suspension_ends_sessions_and_recovery(seeded, cert):
    d, base = start(seeded, cert, **ADMIN)
    set_verified_recovery(base, d)
    token = sign_in(base)
    assert requests.post(f"{base}/recover", json={"address": ALICE}, timeout=WAIT).status_code == 202
    [(_, body)] = wait_for_mail(d, RESCUE, PASSWORD, "Reset your password")
    minted = reset_token(body)

    admin_status(seeded, base, ALICE, "suspended")
    # While suspended no link is minted, and one minted before is refused,
    # with the answers every other request gets.
    assert requests.post(f"{base}/recover", json={"address": ALICE}, timeout=WAIT).json() == ACCEPTED
    d.wait_for("recovery requested for an account that may not sign in")
    problem(requests.post(f"{base}/recover/confirm", json={"token": minted, "newPassword": "set-while-suspended"},
                          timeout=WAIT), 403, "invalidToken",
            "that link is not valid, or has already been used or expired")

    admin_status(seeded, base, ALICE, "active")
    # The session did not come back with the account, the password stayed,
    # and only the one reset mail was ever sent.
    assert requests.get(f"{base}/account/app-passwords", auth=(ALICE, token), timeout=WAIT).status_code == 401
    assert imap_login(d, ALICE, PASSWORD)
    assert not imap_login(d, ALICE, "set-while-suspended")
    assert len(wait_for_mail(d, RESCUE, PASSWORD, "Reset your password")) == 1
    assert d.stop() == 0


def test_strangers_lock_only_their_own_source(seeded, cert):
    d, base = start(seeded, cert)
    auth = (ALICE, PASSWORD)
    app = requests.post(f"{base}/account/app-passwords", json={"currentPassword": PASSWORD, "scopes": ["mail"]},
                        auth=auth, timeout=WAIT).json()["secret"]
    token = sign_in(base)
    for _ in range(5):
        assert not imap_login_from(d, STRANGER, ALICE, "a stranger's guess")
    # The guesses lock the password from the stranger's address, the right one too...
    assert not imap_login_from(d, STRANGER, ALICE, PASSWORD)
    # ...but neither the holder's other credentials there nor the holder elsewhere.
    assert imap_login_from(d, STRANGER, ALICE, app)
    assert client_from(STRANGER).get(f"{base}/account/totp", auth=(ALICE, token), timeout=WAIT).status_code == 200
    assert imap_login(d, ALICE, PASSWORD)
    sign_in(base)
    # A new password clears every lock of the name.
    new = "new-password-after-guesses"
    r = requests.post(f"{base}/account/password", json={"currentPassword": PASSWORD, "newPassword": new}, auth=auth,
                      timeout=WAIT)
    assert r.status_code == 204, r.text
    assert imap_login_from(d, STRANGER, ALICE, new)
    assert d.stop() == 0


def test_anonymous_recovery_requests_do_not_throttle_sign_in(seeded, cert):
    d, base = start(seeded, cert)
    stranger = client_from(STRANGER)
    for _ in range(12):
        assert stranger.post(f"{base}/recover", json={"address": ALICE}, timeout=WAIT).json() == ACCEPTED
    assert "recovery request refused: source is rate-limited" in d.log  # the recovery limit holds
    # The holder behind the same address signs in and manages the account.
    token = sign_in(base, client=stranger)
    assert stranger.get(f"{base}/account/app-passwords", auth=(ALICE, token), timeout=WAIT).status_code == 200
    r = stranger.post(f"{base}/account/app-passwords", json={"currentPassword": PASSWORD, "scopes": ["mail"]},
                      auth=(ALICE, PASSWORD), timeout=WAIT)
    assert r.status_code == 201, r.text
    assert d.stop() == 0


def test_a_failed_recovery_change_keeps_the_verified_address(seeded, cert):
    d, base = start(seeded, cert, MIRVAK_RECOVERY_PROBE="off")
    set_verified_recovery(base, d)
    auth = (ALICE, PASSWORD)
    # The mail to the new address cannot leave (outbound relay needs a DKIM signer).
    problem(requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD,
                                                            "address": "someone@elsewhere.example"},
                         auth=auth, timeout=WAIT), 500, "sendFailed", "could not send the verification message")
    assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json() == \
        {"address": RESCUE, "configurable": True, "recoverable": True, "verified": True}
    assert requests.post(f"{base}/recover", json={"address": ALICE}, timeout=WAIT).status_code == 202
    [(_, body)] = wait_for_mail(d, RESCUE, PASSWORD, "Reset your password")
    assert reset_token(body)
    assert d.stop() == 0


def test_a_new_recovery_address_replaces_the_verified_one_once_verified(seeded, cert):
    d, base = start(seeded, cert)
    set_verified_recovery(base, d)
    auth = (ALICE, PASSWORD)
    r = requests.put(f"{base}/account/recovery", json={"currentPassword": PASSWORD, "address": SENDER}, auth=auth,
                     timeout=WAIT)
    assert r.status_code == 204, r.text
    # Until the link is opened, the verified address stays in force.
    assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json()["address"] == RESCUE
    [(_, body)] = wait_for_mail(d, SENDER, PASSWORD, "Confirm your recovery address")
    link = re.search(r"^https://mail\.portal\.example(/account/recovery/verify\?token=[A-Za-z0-9]{43})$", body, re.M)
    assert requests.get(base + link.group(1), timeout=WAIT).status_code == 200
    assert requests.get(f"{base}/account/recovery", auth=auth, timeout=WAIT).json() == \
        {"address": SENDER, "configurable": True, "recoverable": True, "verified": True}
    assert d.stop() == 0
