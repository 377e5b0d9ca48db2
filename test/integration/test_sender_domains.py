"""Who may send as a hosted domain's addresses, against a running mirvakd with
two tenants (One: t1.test, Two: t2.test):

- an account in a domain its tenant has not proved (a squatted `squat.example`)
  signs in but sends nothing, over SMTP submission or JMAP (Identity/get offers
  no identity there); once the platform vouches for the domain it sends;
- after a claimed domain (`victim.example`) moves to the tenant that proves
  it, the old tenant's accounts there no longer sign in, its aliases there send
  nothing, its delegations over the dropped domain are gone, and its group
  there is still its own to remove; the operator frees the addresses, which
  the new holder then creates;
- a group of the new holder that lists a leftover address delivers to the rest
  of its members, on submission as on inbound mail.
"""

import imaplib
import smtplib
import ssl
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import pytest
import requests

from test_admin_api import CLIENT_ID, PASSWORD, SECRET, account_token, call, client_token, seed, \
    token_request
from test_domain_ownership import tenant_add
from test_jobs import WAIT, wait_terminal
from test_smtp import make_cert

SQUAT = "squat.example"
VICTIM = "victim.example"
USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"]


@pytest.fixture
def two(mirvakd, tmp_path):
    one = seed(mirvakd, "One", "t1.test", 2)
    other = seed(mirvakd, "Two", "t2.test", 1)
    master = tmp_path / "master.key"
    master.write_text("ef" * 32)
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                       "MIRVAK_DNS_MASTER_KEY_FILE": str(master), "MIRVAK_JOBS": "on", "MIRVAK_MAILAUTH": "off",
                       "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test"})
    base = f"http://{d.addr('jmap_addr')}"
    yield d, base, client_token(base), one, other
    assert d.stop() == 0


def message(header_from, rcpt, subject):
    m = EmailMessage()
    m["From"], m["To"], m["Subject"], m["Date"] = header_from, rcpt, subject, formatdate()
    m["Message-ID"] = make_msgid(domain="t1.test")
    m.set_content(subject + "\n")
    return m.as_bytes()


def smtp(d):
    host, port = d.addr("submission_addr").rsplit(":", 1)
    s = smtplib.SMTP(host, int(port), timeout=WAIT)
    s.starttls(context=ssl._create_unverified_context())
    return s


def submit(d, user, rcpt, subject, mail_from=None, header_from=None):
    """The reply to the submission: (250, "") when accepted, else the refusal's code and text."""
    with smtp(d) as s:
        s.login(user, PASSWORD)
        try:
            s.sendmail(mail_from or user, [rcpt], message(header_from or user, rcpt, subject))
        except smtplib.SMTPSenderRefused as e:
            return e.smtp_code, e.smtp_error.decode()
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error.decode()
        except smtplib.SMTPRecipientsRefused as e:
            code, text = next(iter(e.recipients.values()))
            return code, text.decode()
        return 250, ""


def inbound(d, rcpt, subject):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("sender.example")
        s.sendmail("someone@sender.example", [rcpt], message("someone@sender.example", rcpt, subject))


def subjects(d, user):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(user, PASSWORD)
    typ, data = c.select("INBOX", readonly=True)
    assert typ == "OK"
    out = []
    for n in range(1, int(data[0]) + 1):
        typ, parts = c.fetch(str(n), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        out.append(parts[0][1].decode().split(":", 1)[1].strip())
    c.logout()
    return sorted(out)


def imap_login(d, user):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    try:
        c.login(user, PASSWORD)
        c.logout()
        return "OK"
    except imaplib.IMAP4.error as e:
        return str(e)


def smtp_login(d, user):
    with smtp(d) as s:
        try:
            s.login(user, PASSWORD)
            return 235
        except smtplib.SMTPAuthenticationError as e:
            return e.smtp_code


def jmap(base, user, *calls):
    body = {"using": USING, "methodCalls": [[m, {"accountId": user, **a}, f"c{i}"] for i, (m, a) in enumerate(calls)]}
    r = requests.post(f"{base}/jmap", json=body, auth=(user, PASSWORD), timeout=WAIT)
    assert r.status_code == 200, r.text
    return [result for _, result, _ in r.json()["methodResponses"]]


def identities(base, user):
    return [i["email"] for i in jmap(base, user, ("Identity/get", {}))[0]["list"]]


def jmap_send(base, user, rcpt, subject):
    """A draft From the account's address, then its EmailSubmission: the submission's result."""
    inbox = jmap(base, user, ("Mailbox/query", {"filter": {"role": "inbox"}}))[0]["ids"][0]
    made = jmap(base, user, ("Email/set", {"create": {"m": {
        "mailboxIds": {inbox: True}, "from": [{"email": user}], "to": [{"email": rcpt}], "subject": subject,
        "bodyValues": {"b": {"value": subject}}, "textBody": [{"partId": "b", "type": "text/plain"}]}}}))[0]
    assert "m" in made["created"], made
    return jmap(base, user, ("EmailSubmission/set", {"create": {"s": {"emailId": made["created"]["m"]["id"]}}}))[0]


def create_account(base, tok, tenant, local, domain_id):
    return call(base, "POST", f"/tenants/{tenant}/accounts", tok,
                {"localPart": local, "domainId": domain_id, "password": PASSWORD})


def test_an_unproved_domain_sends_nothing_until_the_platform_vouches_for_it(two):
    d, base, tok, one, other = two
    squat = tenant_add(base, tok, one["tenantId"], SQUAT)
    assert squat["ok"], squat
    assert create_account(base, tok, one["tenantId"], "security", squat["domainId"]).status_code == 201
    security = f"security@{SQUAT}"
    # (sender, recipient): another tenant's user, a colleague; refused alike.
    for rcpt in ("user0@t2.test", "user0@t1.test"):
        code, text = submit(d, security, rcpt, "unproved")
        assert code == 553 and text == (f"5.7.1 {SQUAT}: the ownership of this domain is not proved yet, and an "
                                        "unproved domain sends no mail"), (rcpt, code, text)
    # An account of the tenant with an address in a proved domain sends as it,
    # not as the unproved one.
    assert submit(d, "user0@t1.test", "user0@t2.test", "proved") == (250, "")
    assert call(base, "PATCH", f"/accounts/{one['accounts']['user0@t1.test']}", tok,
                {"aliases": [f"desk@{SQUAT}"]}).status_code == 200
    assert submit(d, "user0@t1.test", "user0@t2.test", "alias", mail_from=f"desk@{SQUAT}")[0] == 553
    assert submit(d, "user0@t1.test", "user0@t2.test", "alias", header_from=f"desk@{SQUAT}")[0] == 553
    # It signs in, and JMAP offers it no identity and sends nothing.
    assert imap_login(d, security) == "OK"
    assert identities(base, security) == []
    assert identities(base, "user0@t1.test") == ["user0@t1.test"]
    refused = jmap_send(base, security, "user0@t2.test", "unproved jmap")
    assert refused["notCreated"]["s"]["type"] == "forbiddenFrom", refused
    assert subjects(d, "user0@t2.test") == ["proved"]

    # The platform vouches for the name: it sends, over both roads.
    r = call(base, "POST", "/domains", tok, {"domain": SQUAT, "tenant": one["tenantId"], "verified": True})
    assert r.status_code == 200 and r.json()["ok"], r.text
    assert submit(d, security, "user0@t2.test", "vouched") == (250, "")
    assert identities(base, security) == [security]
    assert "s" in jmap_send(base, security, "user0@t2.test", "vouched jmap")["created"]
    assert submit(d, "user0@t1.test", "user0@t2.test", "vouched alias", mail_from=f"desk@{SQUAT}") == (250, "")
    assert subjects(d, "user0@t2.test") == ["proved", "vouched", "vouched alias", "vouched jmap"]


def test_a_moved_domain_leaves_its_old_tenant_nothing_to_send_or_sign_in_with(two):
    d, base, tok, one, other = two
    t1, t2 = one["tenantId"], other["tenantId"]
    claim = tenant_add(base, tok, t1, VICTIM)
    assert claim["ok"], claim
    old_id = claim["domainId"]
    r = create_account(base, tok, t1, "admin", old_id)
    assert r.status_code == 201, r.text
    leftover_id = r.json()["id"]
    user1 = one["accounts"]["user1@t1.test"]
    assert call(base, "PATCH", f"/accounts/{user1}", tok, {"aliases": [f"info@{VICTIM}"]}).status_code == 200
    assert call(base, "POST", f"/tenants/{t1}/groups", tok, {"address": f"sales@{VICTIM}", "owner": "user1@t1.test",
                                                             "members": ["user1@t1.test"]}).status_code == 201
    r = call(base, "POST", f"/tenants/{t1}/delegations", tok, {"principalClientId": "user0@t1.test",
                                                               "scope": "domain:admin", "subjectKind": "domain",
                                                               "subjectId": old_id})
    assert r.status_code == 201, r.text
    r = call(base, "POST", f"/tenants/{t1}/delegations", tok, {"principalClientId": "user0@t1.test",
                                                               "scope": "tenant:admin"})
    assert r.status_code == 201, r.text
    r = call(base, "POST", f"/tenants/{t1}/delegations", tok, {"principalClientId": f"admin@{VICTIM}",
                                                               "scope": "helpdesk:read"})
    assert r.status_code == 201, r.text
    admin1 = account_token(base, "user0@t1.test")["access_token"]
    reader = account_token(base, f"admin@{VICTIM}")["access_token"]
    assert call(base, "GET", f"/tenants/{t1}", reader).status_code == 200
    # Before the move the leftover-to-be signs in, and a session stays open over it.
    assert imap_login(d, f"admin@{VICTIM}") == "OK"
    assert submit(d, f"admin@{VICTIM}", "user0@t1.test", "before the move")[0] == 553  # unproved
    host, port = d.addr("imap_addr").rsplit(":", 1)
    held = imaplib.IMAP4(host, int(port), timeout=WAIT)
    held.login(f"admin@{VICTIM}", PASSWORD)
    held.select("INBOX")

    # The platform vouches for the name for Two: it moves.
    r = call(base, "POST", "/domains", tok, {"domain": VICTIM, "tenant": t2, "verified": True})
    assert r.status_code == 200 and r.json()["ok"], r.text
    new_id = r.json()["domainId"]
    assert create_account(base, tok, t2, "ceo", new_id).status_code == 201

    # The leftover account no longer signs in anywhere, and its open session ends.
    leftover = f"admin@{VICTIM}"
    assert imap_login(d, leftover) == "b'[UNAVAILABLE] account locked'"
    assert smtp_login(d, leftover) == 535
    assert requests.get(f"{base}/jmap/session", auth=(leftover, PASSWORD), timeout=WAIT).status_code == 401
    assert call(base, "GET", f"/tenants/{t1}", reader).status_code == 401
    assert token_request(base, grant_type="password", username=leftover, password=PASSWORD).status_code != 200
    with pytest.raises(imaplib.IMAP4.abort):
        held.append("INBOX", None, None, b"Subject: after the move\r\n\r\nx\r\n")
    assert d.lines_with("an open session ends: its sign-in no longer holds")
    # The alias in the moved domain sends nothing, over SMTP or JMAP; the
    # account's own address still does.
    for mail_from, header_from in ((f"info@{VICTIM}", None), (None, f"info@{VICTIM}")):
        code, text = submit(d, "user1@t1.test", f"ceo@{VICTIM}", "as the alias", mail_from, header_from)
        assert code == 553 and text == (f"5.7.1 {VICTIM}: this domain is not held by the account's tenant, so it "
                                        "sends no mail"), (code, text)
    assert identities(base, "user1@t1.test") == ["user1@t1.test"]
    assert submit(d, "user1@t1.test", f"ceo@{VICTIM}", "as myself") == (250, "")
    assert subjects(d, f"ceo@{VICTIM}") == ["as myself"]

    # The delegation over the dropped domain is gone, and so is the one to an
    # address at the moved name; the tenant-wide one stays.
    listed = call(base, "GET", f"/tenants/{t1}/delegations", tok).json()["items"]
    assert sorted((x["scope"], x["principalClientId"]) for x in listed) == \
        [("tenant:admin", "user0@t1.test")], listed

    # The old tenant's group is still its own: listed, read and removed by its
    # admin; Two's admin does not see it under Two's path.
    assert [g["address"] for g in call(base, "GET", f"/tenants/{t1}/groups", admin1).json()["items"]] == \
        [f"sales@{VICTIM}"]
    assert call(base, "GET", f"/tenants/{t1}/groups/sales@{VICTIM}", admin1).status_code == 200
    assert call(base, "GET", f"/tenants/{t2}/groups/sales@{VICTIM}", tok).status_code == 404
    assert call(base, "DELETE", f"/tenants/{t1}/groups/sales@{VICTIM}", admin1).status_code == 204

    # The operator frees the leftover account and alias; Two then holds the names.
    assert create_account(base, tok, t2, "admin", new_id).status_code != 201
    r = call(base, "DELETE", f"/accounts/{leftover_id}", tok)
    assert r.status_code == 202, r.text
    assert wait_terminal(base, tok, r.json()["jobId"], WAIT * 2)["status"] == "succeeded"
    # What was delegated to the leftover went with it: the next holder inherits nothing.
    listed = call(base, "GET", f"/tenants/{t1}/delegations", tok).json()["items"]
    assert [x["principalClientId"] for x in listed] == ["user0@t1.test"], listed
    assert call(base, "PATCH", f"/accounts/{user1}", admin1, {"aliases": []}).status_code == 200
    for local in ("admin", "info"):
        r = create_account(base, tok, t2, local, new_id)
        assert r.status_code == 201, (local, r.text)
    r = call(base, "POST", f"/tenants/{t2}/groups", tok, {"address": f"sales@{VICTIM}", "owner": f"ceo@{VICTIM}",
                                                          "members": [f"ceo@{VICTIM}"]})
    assert r.status_code == 201, r.text
    assert submit(d, f"admin@{VICTIM}", "user0@t1.test", "from the new holder") == (250, "")


def test_a_group_listing_a_leftover_address_reaches_its_other_members(two):
    d, base, tok, one, other = two
    t1, t2 = one["tenantId"], other["tenantId"]
    claim = tenant_add(base, tok, t1, VICTIM)
    assert create_account(base, tok, t1, "admin", claim["domainId"]).status_code == 201
    r = call(base, "POST", "/domains", tok, {"domain": VICTIM, "tenant": t2, "verified": True})
    assert r.json()["ok"], r.text
    assert create_account(base, tok, t2, "ceo", r.json()["domainId"]).status_code == 201
    # Two's group names the leftover address (One's account) and its own user;
    # One's own group names the leftover too.
    for tenant, address, owner in ((t2, f"team@{VICTIM}", f"ceo@{VICTIM}"), (t1, "all@t1.test", "user0@t1.test")):
        r = call(base, "POST", f"/tenants/{tenant}/groups", tok,
                 {"address": address, "owner": owner, "members": [f"admin@{VICTIM}", owner]})
        assert r.status_code == 201, r.text
    assert submit(d, "user0@t2.test", f"team@{VICTIM}", "team submitted") == (250, "")
    inbound(d, f"team@{VICTIM}", "team inbound")
    assert submit(d, "user1@t1.test", "all@t1.test", "all submitted") == (250, "")
    inbound(d, "all@t1.test", "all inbound")
    assert subjects(d, f"ceo@{VICTIM}") == ["team inbound", "team submitted"]
    assert subjects(d, "user0@t1.test") == ["all inbound", "all submitted"]
    assert d.lines_with("some members of a group will not receive this message")
    # The leftover address itself is refused as a recipient, as before.
    assert submit(d, "user0@t2.test", f"admin@{VICTIM}", "direct")[0] == 550
