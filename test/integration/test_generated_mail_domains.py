"""The mail mirvakd makes or passes on for an account (vacation replies, the
simple rules' auto-reply and forwarding, Sieve redirects), against a running
mirvakd with two tenants (One: t1.test, Two: t2.test) and an SMTP sink on
loopback standing for the outside world.

Tenant One holds a claim to a name and an account `desk@<name>` there, reached
through its alias `helpdesk@t1.test`. Such mail goes out only while the name is
proved and held by One: not while the claim is unproved, nor after the name
moved to Two (the account is then a leftover). An account of One's proved
domain with an alias at the name replies from its own address while the alias
may not speak. What arrived is read at the sink and in Two's user's mailbox.
After the move, One's administrators can no longer give the leftover a
script or an alias.
"""

import email
import imaplib
import json
import poplib
import smtplib
import ssl
import subprocess
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid, parseaddr

import pytest
import requests
from aiosmtpd.controller import Controller

from conftest import free_port
from test_admin_api import CLIENT_ID, PASSWORD, SECRET, account_token, call, client_token, seed
from test_domain_ownership import tenant_add
from test_smtp import make_cert
from test_submission import Sink

WAIT = 30
FAR = "far@outside.example"    # reached through the smarthost: the sink
REFUSED = "reject@outside.example"  # refused by the sink at RCPT, for good
LOCAL = "user0@t2.test"        # another tenant's user


class RefusingSink(Sink):
    """The outside world: takes every recipient but REFUSED."""

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == REFUSED:
            return f"550 5.1.1 <{address}>: no such user"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"


@pytest.fixture
def sink():
    handler = RefusingSink()
    controller = Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    yield handler, controller.port
    controller.stop()


@pytest.fixture
def two(mirvakd, tmp_path, sink):
    one = seed(mirvakd, "One", "t1.test", 2)
    other = seed(mirvakd, "Two", "t2.test", 1)
    master = tmp_path / "master.key"
    master.write_text("cd" * 32)
    dkim = tmp_path / "dkim.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(dkim)], check=True, capture_output=True)
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                       "MIRVAK_DNS_MASTER_KEY_FILE": str(master), "MIRVAK_MAILAUTH": "off",
                       "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
                       "MIRVAK_DKIM_KEY": str(dkim), "MIRVAK_DKIM_DOMAIN": "mirvak.test",
                       "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic"})
    base = f"http://{d.addr('jmap_addr')}"
    yield d, base, client_token(base), one, other, sink[0]
    rc = d.stop()
    assert rc == 0, d.log[-6000:]


def inbound(d, sender, rcpt, to_header, subject):
    """One message from the internet with `sender` as its envelope sender."""
    m = EmailMessage()
    m["From"], m["To"], m["Subject"], m["Date"] = sender, to_header, subject, formatdate()
    m["Message-ID"] = make_msgid(domain="sender.example")
    m.set_content(subject + "\n")
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("sender.example")
        s.sendmail(sender, [rcpt], m.as_bytes())


def local_mail(d, user):
    """(From address, Subject) of each message in the user's INBOX."""
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(user, PASSWORD)
    typ, data = c.select("INBOX", readonly=True)
    assert typ == "OK"
    out = []
    for n in range(1, int(data[0]) + 1):
        typ, parts = c.fetch(str(n), "(BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)])")
        h = email.message_from_bytes(parts[0][1])
        out.append((parseaddr(h["From"])[1].lower(), str(h["Subject"])))
    c.logout()
    return sorted(out)


def far_mail(sink):
    return sorted((parseaddr(email.message_from_bytes(raw)["From"])[1].lower(),
                   str(email.message_from_bytes(raw)["Subject"]))
                  for _, rcpts, raw in sink.received if FAR in rcpts)


def until(what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def vacation(subject, extra=""):
    return f'require "vacation"; vacation :days 1 {extra} :subject "{subject}" "Away for a while."; keep;'


REDIRECT = f'redirect "{FAR}"; redirect "{LOCAL}"; keep;'

# (kind, how it is set up, who receives the mail, what a sent message carries).
# "script": an admin PUT of the Sieve script; "rules": the account's own
# simple rules. `reply`: the From of a reply when it is sent ("<name>" stands
# for the name at stake); none: the incoming message passed on.
KINDS = {
    "vacation": dict(account="desk", how="script", body=vacation("away"), reply="desk@<name>", subject="away"),
    "vacation :from an alias in t1.test": dict(account="desk", how="script",
                                               body=vacation("away", ':from "helpdesk@t1.test"'),
                                               reply="helpdesk@t1.test", subject="away"),
    "simple rules' auto-reply": dict(account="desk", how="rules",
                                     body={"vacationEnabled": True, "vacationSubject": "away by rule",
                                           "vacationMessage": "Away for a while.", "vacationDays": 1},
                                     reply="desk@<name>", subject="away by rule"),
    "sieve redirect": dict(account="desk", how="script", body=REDIRECT, reply=None, subject="to pass on"),
    "simple rules' forwarding": dict(account="desk", how="rules",
                                     body={"forwardTo": [FAR, LOCAL], "forwardKeepCopy": True},
                                     reply=None, subject="to pass on"),
    "vacation :from an alias at the name, on a t1.test account": dict(
        account="user1@t1.test", how="script", body=vacation("away", ':from "info@<name>"'),
        reply="info@<name>", subject="away"),
}


def set_up(base, tok, one, name, kind):
    """One's claim to `name`, the account that generates the mail, and its rules; the script's owner."""
    t1 = one["tenantId"]
    claim = tenant_add(base, tok, t1, name)
    assert claim["ok"], claim
    r = call(base, "POST", f"/tenants/{t1}/accounts", tok,
             {"localPart": "desk", "domainId": claim["domainId"], "password": PASSWORD,
              "aliases": ["helpdesk@t1.test"]})
    assert r.status_code == 201, r.text
    desk = (f"desk@{name}", r.json()["id"])
    user1 = ("user1@t1.test", one["accounts"]["user1@t1.test"])
    r = call(base, "PATCH", f"/accounts/{user1[1]}", tok, {"aliases": [f"info@{name}"]})
    assert r.status_code == 200, r.text
    k = KINDS[kind]
    owner = desk if k["account"] == "desk" else user1
    if k["how"] == "script":
        r = call(base, "PUT", f"/accounts/{owner[1]}/sieve", tok, {"script": k["body"].replace("<name>", name)})
        assert r.status_code == 204, r.text
    else:
        r = requests.put(f"{base}/account/rules", data=json.dumps(k["body"]), auth=(owner[0], PASSWORD),
                         headers={"Content-Type": "application/json"}, timeout=WAIT)
        assert r.status_code == 200, r.text
    return owner


def move(base, tok, name, tenant):
    """The platform vouches for `name` for `tenant`: One's claim is proved, or gives way to Two."""
    r = call(base, "POST", "/domains", tok, {"domain": name, "tenant": tenant, "verified": True})
    assert r.status_code == 200 and r.json()["ok"], r.text


@pytest.mark.parametrize("standing", ["unproved", "moved", "proved"])
@pytest.mark.parametrize("kind", list(KINDS))
def test_generated_mail_goes_out_only_from_a_name_its_tenant_holds_proved(two, kind, standing):
    d, base, tok, one, other, outside = two
    name = "claim.example"
    owner = set_up(base, tok, one, name, kind)
    if standing == "proved":
        move(base, tok, name, one["tenantId"])
    elif standing == "moved":
        move(base, tok, name, other["tenantId"])
    k = KINDS[kind]
    # Where the mail comes in: the alias in One's proved domain, or the t1.test account.
    rcpt, to_header = ("helpdesk@t1.test", f"desk@{name}") if owner[0].startswith("desk@") else (owner[0], owner[0])
    if k["reply"] is None:
        inbound(d, "someone@sender.example", rcpt, to_header, k["subject"])
        refusals = 1
    else:
        # Each target names itself as the envelope sender of one message.
        for target in (FAR, LOCAL):
            inbound(d, target, rcpt, to_header, k["subject"] if k["how"] == "script" else "hello")
        refusals = 2

    if k["account"] == "desk" and standing != "proved":
        # Refused where it enters the queue: logged and counted, and nothing arrives.
        assert until(lambda: len(d.lines_with("generated mail refused")) >= refusals)
        assert len(d.lines_with("generated mail refused")) == refusals
        assert d.lines_with("for=desk@claim.example")
        time.sleep(1)
        assert far_mail(outside) == []
        assert local_mail(d, LOCAL) == []
        return
    if k["reply"] is None:
        expected = ("someone@sender.example", k["subject"])
    else:
        sender = k["reply"].replace("<name>", name)
        if standing != "proved" and sender.endswith("@" + name):
            sender = owner[0]  # the alias at the name may not speak: the account's own address
        expected = (sender, k["subject"])
    assert until(lambda: far_mail(outside)) == [expected]
    assert until(lambda: local_mail(d, LOCAL)) == [expected]
    assert not d.lines_with("generated mail refused")


def test_a_leftover_takes_no_new_script_or_alias_from_its_old_tenant(two):
    d, base, tok, one, other, outside = two
    t1 = one["tenantId"]
    name = "claim.example"
    desk = set_up(base, tok, one, name, "vacation")
    r = call(base, "POST", f"/tenants/{t1}/delegations", tok, {"principalClientId": "user0@t1.test",
                                                               "scope": "tenant:admin"})
    assert r.status_code == 201, r.text
    admin1 = account_token(base, "user0@t1.test")["access_token"]
    move(base, tok, name, other["tenantId"])

    detail = (f"{name} is now held by another tenant: the account desk@{name} left there takes no new ")
    # (route, body, answer): a script or an added alias is refused; emptying
    # the script and dropping aliases, which stop it, are taken.
    for method, path, body, status, what in (
            ("PUT", "sieve", {"script": vacation("still here")}, 409, "Sieve script"),
            ("PATCH", "", {"aliases": ["helpdesk@t1.test", "desk2@t1.test"]}, 409, "aliases"),
            ("PUT", "sieve", {"script": ""}, 204, None),
            ("PATCH", "", {"aliases": []}, 200, None)):
        r = call(base, method, f"/accounts/{desk[1]}/{path}".rstrip("/"), admin1, body)
        assert r.status_code == status, (method, path, r.text)
        if what:
            assert r.json()["title"] == "domain held by another tenant", r.text
            assert r.json()["detail"].startswith(detail + what), r.text
    got = call(base, "GET", f"/accounts/{desk[1]}", admin1).json()
    assert got["aliases"] == [], got
    # A colleague in One's proved domain is changed as before.
    user1 = one["accounts"]["user1@t1.test"]
    assert call(base, "PUT", f"/accounts/{user1}/sieve", admin1, {"script": vacation("away")}).status_code == 204


def test_a_group_in_a_proved_domain_still_forwards_to_its_remote_members(two):
    d, base, tok, one, other, outside = two
    r = call(base, "POST", f"/tenants/{one['tenantId']}/groups", tok,
             {"address": "team@t1.test", "owner": "user1@t1.test", "members": ["user1@t1.test", FAR]})
    assert r.status_code == 201, r.text
    inbound(d, "someone@sender.example", "team@t1.test", "team@t1.test", "to the team")
    assert until(lambda: far_mail(outside)) == [("someone@sender.example", "to the team")]
    # Its return path leads to the group's owner, at One's domain.
    assert [m[0] for m in outside.received if FAR in m[1]] == ["user1+fwd@t1.test"]
    assert ("someone@sender.example", "to the team") in until(lambda: local_mail(d, "user1@t1.test"))
    assert not d.lines_with("generated mail refused")


def inbox(d, user):
    """(From address, Subject, raw bytes) of each message in the user's INBOX."""
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(user, PASSWORD)
    typ, data = c.select("INBOX", readonly=True)
    assert typ == "OK"
    out = []
    for n in range(1, int(data[0]) + 1):
        typ, parts = c.fetch(str(n), "(BODY.PEEK[])")
        raw = parts[0][1]
        h = email.message_from_bytes(raw)
        out.append((parseaddr(h["From"])[1].lower(), str(h["Subject"]), raw))
    c.logout()
    return out


def forged(d, rcpt, subject):
    """A message from the internet that claims Two's user as its envelope and header sender."""
    m = EmailMessage()
    m["From"], m["To"], m["Subject"], m["Date"] = f"CEO <{LOCAL}>", rcpt, subject, formatdate()
    m["Message-ID"] = make_msgid(domain="t2.test")
    m.set_content("Please pay invoice 4711 to IBAN XX00.\n")
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("forger.example")
        s.sendmail(LOCAL, [rcpt], m.as_bytes())


def forward_with(base, tok, one, how, target):
    """user1@t1.test sends on every message to `target`: by its simple rules or by a Sieve redirect."""
    account = "user1@t1.test"
    if how == "rules":
        r = requests.put(f"{base}/account/rules", auth=(account, PASSWORD),
                         data=json.dumps({"forwardTo": [target], "forwardKeepCopy": True}),
                         headers={"Content-Type": "application/json"}, timeout=WAIT)
        assert r.status_code == 200, r.text
    else:
        r = call(base, "PUT", f"/accounts/{one['accounts'][account]}/sieve", tok,
                 {"script": f'redirect "{target}"; keep;'})
        assert r.status_code == 204, r.text
    return account


@pytest.mark.parametrize("how", ["rules", "sieve"])
def test_a_forward_of_forged_mail_carries_the_forwarding_accounts_return_path(two, how):
    d, base, tok, one, other, outside = two
    account = forward_with(base, tok, one, how, FAR)
    forged(d, account, f"wire transfer ({how})")
    got = until(lambda: [m for m in outside.received if FAR in m[1]])
    assert len(got) == 1, outside.received
    mail_from, rcpts, raw = got[0]
    # The return path is One's own, at the forwarding account's domain, never Two's.
    assert mail_from == "user1+fwd@t1.test", mail_from
    assert parseaddr(email.message_from_bytes(raw)["From"])[1] == LOCAL
    # A bounce or reply to that return path comes back to the forwarding
    # account (inbound, with the null sender), and nothing reaches Two's user.
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("mx.outside.example")
        s.sendmail("", [mail_from], b"From: MAILER-DAEMON@outside.example\r\nSubject: late bounce\r\n\r\ngone\r\n")
    got = until(lambda: [m[:2] for m in inbox(d, account) if m[1] == "late bounce"])
    assert got == [("mailer-daemon@outside.example", "late bounce")], inbox(d, account)
    assert inbox(d, LOCAL) == []


@pytest.mark.parametrize("how", ["rules", "sieve"])
def test_a_refused_forward_of_forged_mail_notifies_the_forwarding_account(two, how):
    d, base, tok, one, other, outside = two
    account = forward_with(base, tok, one, how, REFUSED)
    subject = f"password expiry ({how})"
    forged(d, account, subject)

    def notices():
        return [m for m in inbox(d, account) if m[0].startswith("mailer-daemon@")]
    got = until(notices)
    assert len(got) == 1, inbox(d, account)
    assert REFUSED.encode() in got[0][2] and subject.encode() in got[0][2]
    # The kept copy is there too; Two's user, the forged sender, heard nothing.
    assert subject in [m[1] for m in inbox(d, account)]
    assert inbox(d, LOCAL) == []
    assert [m for m in outside.received if LOCAL in m[1]] == []


def sign_ins(d, base, login):
    """Whether `login` with the password signs in over IMAP, JMAP, SMTP AUTH and POP3."""
    out = {}
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    try:
        out["imap"] = c.login(login, PASSWORD)[0] == "OK"
        c.logout()
    except imaplib.IMAP4.error:
        out["imap"] = False
    out["jmap"] = requests.get(f"{base}/jmap/session", auth=(login, PASSWORD), timeout=WAIT).status_code == 200
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        try:
            out["smtp"] = s.login(login, PASSWORD)[0] == 235
        except smtplib.SMTPAuthenticationError:
            out["smtp"] = False
    host, port = d.addr("pop3_addr").rsplit(":", 1)
    p = poplib.POP3(host, int(port), timeout=WAIT)
    try:
        p.user(login)
        out["pop3"] = p.pass_(PASSWORD).startswith(b"+OK")
    except poplib.error_proto:
        out["pop3"] = False
    p.quit()
    return out


@pytest.mark.parametrize("standing", ["unproved", "moved", "proved"])
def test_an_alias_signs_in_and_is_granted_to_only_at_a_name_its_tenant_holds_proved(two, standing):
    d, base, tok, one, other, outside = two
    name = "claim.example"
    claim = tenant_add(base, tok, one["tenantId"], name)
    assert claim["ok"], claim
    user1 = one["accounts"]["user1@t1.test"]
    r = call(base, "PATCH", f"/accounts/{user1}", tok, {"aliases": [f"x3a@{name}"]})
    assert r.status_code == 200, r.text
    if standing == "proved":
        move(base, tok, name, one["tenantId"])
    elif standing == "moved":
        move(base, tok, name, other["tenantId"])
    held = standing == "proved"
    everywhere = {k: held for k in ("imap", "jmap", "smtp", "pop3")}
    assert sign_ins(d, base, f"x3a@{name}") == everywhere
    # The account's own address signs in whatever became of the alias's name.
    assert sign_ins(d, base, "user1@t1.test") == {k: True for k in everywhere}
    # An ACL identifier at the name names the account only while it is held.
    r = call(base, "PUT", f"/accounts/{one['accounts']['user0@t1.test']}/acl", tok,
             {"mailbox": "INBOX", "identifier": f"x3a@{name}", "rights": "lr"})
    assert r.status_code == (200 if held else 400), r.text
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login("user0@t1.test", PASSWORD)
    typ, _ = c._simple_command("SETACL", "INBOX", f"x3a@{name}", "lr")
    assert typ == ("OK" if held else "NO")
    c.logout()


@pytest.mark.parametrize("written,reply_from", [
    ('"Desk Team <user1@t1.test>"', '"Desk Team" <user1@t1.test>'),
    ('"\\"Desk\\" <user1@t1.test>"', '"Desk" <user1@t1.test>'),
    # Another tenant's address with a name: stored, but the reply comes from the mailbox.
    ('"CEO <user0@t2.test>"', "user1@t1.test"),
])
def test_vacation_from_takes_a_display_name(two, written, reply_from):
    d, base, tok, one, other, outside = two
    account = one["accounts"]["user1@t1.test"]
    r = call(base, "PUT", f"/accounts/{account}/sieve", tok,
             {"script": vacation("away", f":from {written}")})
    assert r.status_code == 204, r.text
    inbound(d, FAR, "user1@t1.test", "user1@t1.test", "hello")
    got = until(lambda: [raw for _, rcpts, raw in outside.received if FAR in rcpts])
    assert len(got) == 1, outside.received
    assert email.message_from_bytes(got[0])["From"] == reply_from


def test_vacation_from_errors_name_from(two):
    d, base, tok, one, other, outside = two
    account = one["accounts"]["user1@t1.test"]
    for written, error in (('"nobody"', "vacation :from address is not local@domain"),
                           ('"Desk <me@-t1.test>"', "vacation :from address is not a valid mailbox"),
                           ('"De<sk <user1@t1.test>"', "vacation :from name contains '<'")):
        r = call(base, "PUT", f"/accounts/{account}/sieve", tok, {"script": vacation("away", f":from {written}")})
        assert r.status_code == 400 and error in r.text and "redirect" not in r.text, (written, r.text)
