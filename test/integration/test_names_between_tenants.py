"""Names between two tenants, against a running mirvakd: a tenant delegates
only to addresses of names whose ownership it has proved, and a claim that
gives way to another tenant takes the delegations filed under its addresses
with it (the next holder's account carries none of them); a name outside
ASCII signs in and sends only in its stored form; a group member that names
nothing in a hosted domain is skipped as a leftover is; restore folder names
refuse invisible characters; a tenant cannot claim a domain that reads as one
hosted here; a tenant administrator registers webhooks for its own domains.
"""

import base64
import imaplib
import smtplib
import time

import pytest

from conftest import host_port
from test_admin_api import PASSWORD, account_token, call, is_problem, seed
from test_admin_authority import create_account, delegate, start

WAIT = 20


def test_a_delegation_to_an_unproved_claim_is_refused_and_none_passes_with_the_name(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 1)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd, tmp_path)
    alpha, beta = a["tenantId"], b["tenantId"]
    delegate(base, tok, alpha, "user0@alpha.example")
    a1 = account_token(base, "user0@alpha.example")["access_token"]
    added = call(base, "POST", f"/tenants/{alpha}/domains", a1, {"domain": "claimed.example"}).json()
    assert added["ok"] is True, added
    # Alpha's administrator delegates to its proved domain, not to its claim.
    for principal, status in (("postmaster@claimed.example", 403), ("Boss@Claimed.Example", 403),
                              ("later@alpha.example", 201)):
        r = call(base, "POST", f"/tenants/{alpha}/delegations", a1,
                 {"principalClientId": principal, "scope": "tenant:admin"})
        assert r.status_code == status, (principal, r.text)
        if status == 403:
            assert "a domain whose ownership this tenant has proved" in is_problem(r, 403)["detail"], r.text
    # The platform may still delegate there; the move takes it away.
    delegate(base, tok, alpha, "boss@claimed.example")
    delegate(base, tok, alpha, "helper@claimed.example", "helpdesk:read")
    moved = call(base, "POST", "/domains", tok, {"domain": "claimed.example", "tenant": beta, "verified": True}).json()
    assert moved["ok"] is True, moved
    assert not [x for x in call(base, "GET", f"/tenants/{alpha}/delegations", tok).json()["items"]
                if "claimed.example" in x["principalClientId"].lower()]
    for local in ("boss", "helper"):
        create_account(base, tok, beta, local, moved["domainId"])
        scope = account_token(base, f"{local}@claimed.example").get("scope", "")
        assert alpha not in scope, (local, scope)
    # A delegation the platform makes after the move, knowingly, stands.
    delegate(base, tok, alpha, "boss@claimed.example", "helpdesk:read")
    assert account_token(base, "boss@claimed.example")["scope"] == f"helpdesk:read@tenant:{alpha}"
    assert d.stop() == 0


def smtp_auth(d, address, password):
    s = smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=WAIT)
    s.ehlo("client.example")
    token = base64.b64encode(b"\0" + address.encode() + b"\0" + password.encode()).decode()
    return s, s.docmd("AUTH", "PLAIN " + token)[0]


def imap_login(d, address, password):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    try:
        c.authenticate("PLAIN", lambda _: b"\0" + address.encode() + b"\0" + password.encode())
        return True
    except imaplib.IMAP4.error:
        return False
    finally:
        c.shutdown()


def test_a_name_outside_ascii_signs_in_and_sends_only_as_stored(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 2)
    d, base, tok = start(mirvakd, tmp_path)
    stored = "\u0432\u0430\u0441\u044f@alpha.example"  # small Cyrillic letters
    capitals = "\u0412\u0410\u0421\u042f@alpha.example"
    create_account(base, tok, a["tenantId"], "\u0432\u0430\u0441\u044f", a["domainId"])
    # (login name, signs in): IMAP and submission alike.
    for name, ok in ((stored, True), (capitals, False), ("\u0412\u0430\u0441\u044f@ALPHA.example", False),
                     ("USER0@alpha.example", True)):
        assert imap_login(d, name, PASSWORD) is ok, name
        s, code = smtp_auth(d, name, PASSWORD)
        assert code == (235 if ok else 535), (name, code)
        s.close()
    rcpt = "user1@alpha.example"
    # (MAIL FROM, From:, the answer's code): capitals name no address of the account.
    for sender, header, code in ((capitals, stored, 553), (stored, capitals, 553), (stored, stored, 250)):
        s, _ = smtp_auth(d, stored, PASSWORD)
        try:
            first = s.mail(sender, ["SMTPUTF8"])[0]
            if first != 250:
                assert first == code, (sender, header, first)
                continue
            assert s.rcpt(rcpt)[0] == 250
            body = (f"From: {header}\r\nTo: {rcpt}\r\nSubject: as {sender} {header}\r\n\r\nbody\r\n").encode()
            s.putcmd("data")
            assert s.getreply()[0] == 354
            s.send(body + b".\r\n")
            assert s.getreply()[0] == code, (sender, header)
        finally:
            s.close()
    assert d.stop() == 0


def test_group_members_restore_folders_domain_claims_and_webhooks(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 3)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    key = tmp_path / "webhook.key"
    key.write_text("ef" * 32)
    restore = tmp_path / "restore.sh"
    restore.write_text("#!/bin/sh\nexit 0\n")
    restore.chmod(0o755)
    d, base, tok = start(mirvakd, tmp_path, {"MIRVAK_WEBHOOKS": "on", "MIRVAK_WEBHOOK_KEY_FILE": str(key),
                                             "MIRVAK_WEBHOOK_TEST_LOOPBACK": "on",
                                             "MIRVAK_RESTORE_COMMAND": str(restore)})
    alpha, beta = a["tenantId"], b["tenantId"]
    delegate(base, tok, alpha, "user0@alpha.example")
    a1 = account_token(base, "user0@alpha.example")["access_token"]

    # A member no account or group has, in the group's own domain, is skipped
    # as a leftover is: the others receive each message.
    r = call(base, "POST", f"/tenants/{alpha}/groups", a1,
             {"address": "team@alpha.example", "owner": "user0@alpha.example",
              "members": ["user1@alpha.example", "nobody@alpha.example", "user2+lists@alpha.example"]})
    assert r.status_code == 201, r.text
    s, code = smtp_auth(d, "user0@alpha.example", PASSWORD)
    assert code == 235
    assert s.sendmail("user0@alpha.example", ["team@alpha.example"],
                      b"From: user0@alpha.example\r\nTo: team@alpha.example\r\nSubject: to the team\r\n\r\nhi\r\n") == {}
    s.quit()
    for who in ("user1@alpha.example", "user2@alpha.example"):
        deadline, found = time.monotonic() + WAIT, 0
        while not found and time.monotonic() < deadline:
            c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
            c.login(who, PASSWORD)
            c.select("INBOX", readonly=True)
            found = len(c.search(None, "SUBJECT", '"to the team"')[1][0].split())
            c.logout()
            time.sleep(0.2)
        assert found == 1, who
    assert d.lines_with("some members of a group will not receive this message")

    # Restore folder names holding what shows as nothing are refused.
    path = f"/accounts/{a['accounts']['user1@alpha.example']}/restores"
    for body, detail in (
            ({"folders": ["Other Users\u200b/user0@beta.example/INBOX"], "scope": "folders"},
             "folders[0]: a folder name holds an invisible character (U+200B)"),
            ({"folders": ["Archive\u2800"], "scope": "folders"},
             "folders[0]: a folder name holds an invisible character (U+2800)"),
            ({"sideBySideFolderName": "RESTORED\u2060"}, "a prefix holds an invisible character (U+2060)")):
        r = call(base, "POST", path, tok, {"target": "side_by_side", "pointInTime": "2026-08-01T09:30:00Z", **body})
        assert is_problem(r, 400)["detail"] == detail, r.text
    # So are names in compatibility forms that fold (NFKC) to the shared
    # namespace or a parent level: a wide blank, a full-width letter or solidus.
    outside = ("folders[0]: a folder name is one of the account's own: not in \"Other Users/\", and with no empty, "
               "\".\" or \"..\" level")
    for folder in ("Other\u00a0Users/user0@beta.example/INBOX", "Other\u2002Users/x", "Other\u3000Users/x",
                   "\uff2fther Users/user0@beta.example/INBOX", "Other Users\uff0fuser0@beta.example/INBOX",
                   "Archive/\uff0e\uff0e/INBOX"):
        r = call(base, "POST", path, tok, {"target": "side_by_side", "pointInTime": "2026-08-01T09:30:00Z",
                                           "folders": [folder], "scope": "folders"})
        assert is_problem(r, 400)["detail"] == outside, (folder, r.text)

    # A claim that reads as a domain hosted here is refused; a name of its own is taken.
    for name, ok in (("bet\u0430.example", False), ("\u0430lpha.example", False), ("b\u0435ta.example", False),
                     ("bet\u0301a.example", False), ("b\u0332eta.example", False), ("b\u00ebta.example", True)):
        r = call(base, "POST", f"/tenants/{alpha}/domains", a1, {"domain": name}).json()
        assert r["ok"] is ok, (name, r)
        if not ok:
            assert "looks like a domain hosted here" in r["error"] and beta not in r["error"], r

    # Webhooks: Alpha's administrator registers for Alpha's domain, and sees
    # and removes it; not for Beta's.
    hook = {"url": "https://127.0.0.1:9/hook", "events": ["account.created"]}
    r = call(base, "POST", "/webhooks", a1, {**hook, "subject": f"domain:{a['domainId']}"})
    assert r.status_code == 201, r.text
    mine = r.json()["id"]
    r = call(base, "POST", "/webhooks", a1, {**hook, "subject": f"domain:{b['domainId']}"})
    assert is_problem(r, 403)["detail"] == "you may only register an endpoint for a subject you administer"
    assert [e["id"] for e in call(base, "GET", "/webhooks", a1).json()["items"]] == [mine]
    assert call(base, "GET", f"/webhooks/{mine}/deliveries", a1).status_code == 200
    delegate(base, tok, beta, "user0@beta.example")
    b1 = account_token(base, "user0@beta.example")["access_token"]
    assert call(base, "GET", "/webhooks", b1).json()["items"] == []
    assert call(base, "DELETE", f"/webhooks/{mine}", b1).status_code == 404
    assert call(base, "DELETE", f"/webhooks/{mine}", a1).status_code == 204
    assert d.stop() == 0
