"""The tenant and account routes of the admin API against a running mirvakd:
tenants, account creation, reading, listing, status, password and the account
Sieve script, with the refusals of each; accounts made here are used at once
with real IMAP, SMTP and JMAP clients."""

import imaplib
import json
import re
import smtplib
import ssl
import threading
import time
import uuid

import requests

from test_admin_api import CLIENT_ID, PASSWORD, SECRET, call, client_token, is_problem, seed
from test_smtp import make_cert

WAIT = 30
NEW_PASSWORD = "fresh-pass-1234"


def start(mirvakd, extra=None):
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET, **(extra or {})}
    d = mirvakd.start(env)
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base)


def create(base, tok, tenant, body, key=None):
    headers = {"Idempotency-Key": key} if key else None
    return call(base, "POST", f"/tenants/{tenant}/accounts", tok, body, headers)


def imap_login(d, user, password):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    try:
        c.login(user, password)
    except imaplib.IMAP4.error:
        return None
    return c


def smtp_auth(d, user, password):
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        try:
            s.login(user, password)
            return True
        except smtplib.SMTPAuthenticationError:
            return False


def jmap_status(d, user, password):
    return requests.get(f"http://{d.addr('jmap_addr')}/jmap/session", auth=(user, password), timeout=WAIT).status_code


def inbox_count(c):
    typ, data = c.select("INBOX", readonly=True)
    assert typ == "OK"
    return int(data[0])


def test_tenants(mirvakd):
    d, base, tok = start(mirvakd, {"MIRVAK_CELL_ID": "eu-1"})
    r = call(base, "POST", "/tenants", tok, {"name": "  Acme Ltd \t", "ignored": 1})
    assert r.status_code == 201, r.text
    acme = r.json()
    assert list(acme) == ["id", "name", "status", "planId", "homeCell", "createdAtSecs", "createdAt"]
    assert acme["name"] == "Acme Ltd" and acme["status"] == "active" and acme["planId"] == "default"
    assert acme["homeCell"] == "cell-dev-1"
    assert uuid.UUID(acme["id"]).version == 4
    assert call(base, "GET", f"/tenants/{acme['id']}", tok).json() == acme

    doc = is_problem(call(base, "POST", "/tenants", tok, {"name": "Acme Ltd"}), 409)
    assert doc["detail"] == "tenant name already exists: Acme Ltd"
    assert call(base, "POST", "/tenants", tok, {"name": "acme ltd", "planId": "gold"}).json()["planId"] == "gold"
    assert is_problem(call(base, "POST", "/tenants", tok, {"name": " \n"}), 400)["detail"] == \
        "tenant name must not be empty"
    doc = is_problem(call(base, "GET", "/tenants/no-such-tenant", tok), 404)
    assert doc["detail"] == "tenant no-such-tenant does not exist"

    # An idempotency key replays the tenant it made, as it is now; a key
    # whose creation failed creates normally next time.
    key = {"Idempotency-Key": "tenant-key-1"}
    first = call(base, "POST", "/tenants", tok, {"name": "Keyed"}, key)
    assert first.status_code == 201
    again = call(base, "POST", "/tenants", tok, {"name": "Keyed"}, key)
    assert again.status_code == 200 and again.json() == first.json()
    # The key is bound to the body it was first used with.
    assert is_problem(call(base, "POST", "/tenants", tok, {"name": "Something else"}, key), 422)["title"] == \
        "idempotency key reused"
    failed = {"Idempotency-Key": "tenant-key-2"}
    assert call(base, "POST", "/tenants", tok, {"name": "Keyed"}, failed).status_code == 409
    assert call(base, "POST", "/tenants", tok, {"name": "Keyed 2"}, failed).status_code == 201

    # The listing pages in id order, names its cell and refuses another cell's.
    names = set()
    cursor, pages = None, 0
    while True:
        q = "?limit=2&cell=EU-1" + (f"&cursor={cursor}" if cursor else "")
        r = call(base, "GET", "/tenants" + q, tok)
        assert r.status_code == 200, r.text
        page = r.json()
        assert list(page) == ["cell", "items", "nextCursor"] and page["cell"] == "eu-1"
        assert len(page["items"]) <= 2
        for item in page["items"]:
            assert list(item) == sorted(item)
            assert item["name"] not in names
            names.add(item["name"])
        pages += 1
        cursor = page["nextCursor"]
        if cursor is None:
            break
    assert names >= {"Acme Ltd", "acme ltd", "Keyed", "Keyed 2"}
    assert pages >= 2
    assert len(call(base, "GET", "/tenants?limit=0", tok).json()["items"]) == 1
    assert call(base, "GET", "/tenants?cursor=", tok).json()["items"][0]["id"] == \
        min(t["id"] for t in call(base, "GET", "/tenants?limit=1000", tok).json()["items"])
    r = call(base, "GET", "/tenants?cell=us-1", tok)
    assert r.status_code == 400 and r.headers["content-type"] == "application/json"
    doc = r.json()
    assert doc["title"] == "wrong cell" and "lists only cell eu-1; query cell us-1" in doc["detail"]
    r = call(base, "GET", "/tenants?limit=-1", tok)
    assert r.status_code == 400 and r.headers["content-type"] == "application/problem+json"
    assert d.stop() == 0


def test_created_account_works_everywhere_until_suspended(mirvakd, tmp_path):
    ids = seed(mirvakd, "Alpha", "alpha.example", 1)
    tenant = ids["tenantId"]
    cert, key = make_cert(tmp_path)
    d, base, tok = start(mirvakd, {"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key)})

    r = create(base, tok, tenant, {"localPart": "Carol", "domainId": ids["domainId"], "displayName": "Carol C",
                                   "aliases": ["c.alias@alpha.example", "CAROL@alpha.example"],
                                   "password": PASSWORD, "quotaBytes": 5000000})
    assert r.status_code == 201, r.text
    carol = r.json()
    assert carol["address"] == "carol@alpha.example" and carol["aliases"] == ["c.alias@alpha.example"]
    assert carol["domainId"] == ids["domainId"] and carol["status"] == "active"
    assert carol["quotaBytes"] == 5000000 and carol["tenantId"] == tenant
    assert list(carol) == ["id", "tenantId", "address", "domain", "domainId", "displayName", "status",
                           "quotaBytes", "aliases", "createdAtSecs", "createdAt"]
    assert call(base, "GET", f"/accounts/{carol['id']}", tok).json() == carol

    # It logs in over IMAP, SMTP AUTH and JMAP at once, and receives mail at
    # its address and at its alias.
    c = imap_login(d, "carol@alpha.example", PASSWORD)
    assert c is not None
    assert smtp_auth(d, "carol@alpha.example", PASSWORD)
    assert jmap_status(d, "carol@alpha.example", PASSWORD) == 200
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        for to in ("carol@alpha.example", "c.alias@alpha.example"):
            s.sendmail("sender@remote.example", [to],
                       f"From: sender@remote.example\r\nTo: {to}\r\nSubject: hi\r\n\r\nhello\r\n".encode())
    deadline = time.monotonic() + WAIT
    while inbox_count(c) < 2 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert inbox_count(c) == 2
    c.logout()

    # Suspended: refused everywhere, at once.
    r = call(base, "PUT", f"/accounts/{carol['id']}/status", tok, {"status": "suspended", "reason": "abuse report"})
    assert r.status_code == 200, r.text
    assert r.json() == {**carol, "status": "suspended"}
    assert call(base, "GET", f"/accounts/{carol['id']}", tok).json()["status"] == "suspended"
    assert imap_login(d, "carol@alpha.example", PASSWORD) is None
    assert not smtp_auth(d, "carol@alpha.example", PASSWORD)
    assert jmap_status(d, "carol@alpha.example", PASSWORD) == 401
    assert d.wait_for("account status changed")
    line = d.lines_with("account status changed")[-1]
    assert "Suspended" in line and "abuse report" in line

    # Active again: admitted again.
    assert call(base, "PUT", f"/accounts/{carol['id']}/status", tok, {"status": "active"}).status_code == 200
    assert imap_login(d, "carol@alpha.example", PASSWORD) is not None
    for body in ({"status": "Suspended"}, {"status": "disabled"}, {"reason": "x"}):
        assert is_problem(call(base, "PUT", f"/accounts/{carol['id']}/status", tok, body), 422)
    ghost = str(uuid.uuid4())
    doc = is_problem(call(base, "PUT", f"/accounts/{ghost}/status", tok, {"status": "active"}), 404)
    assert doc["detail"] == f"account {ghost} does not exist"
    assert d.stop() == 0


def test_account_creation_refusals_and_idempotency(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 1)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd)
    ta, tb = a["tenantId"], b["tenantId"]
    dom = a["domainId"]

    cases = [
        ({"localPart": "x", "domainId": dom, "password": "7-chars"}, 400, "password too short (min 8 chars)"),
        ({"localPart": "x"}, 400, "domainId is required (a bare domain name is accepted for back-compat)"),
        ({"localPart": "x", "domainId": b["domainId"]}, 400, f"unknown domainId: {b['domainId']}"),
        ({"localPart": "x", "domainId": "nope", "domain": "alpha.example"}, 400, "unknown domainId: nope"),
        ({"localPart": "x", "domain": "beta.example"}, 400, None),      # Beta's domain, by name
        ({"localPart": "x", "domainId": dom, "aliases": ["y@beta.example"]}, 400, None),
        ({"localPart": "a b", "domainId": dom}, 400, "bad localPart: a b"),
        # Longer than the store's keys allow, also where only the deeper keys would not fit.
        ({"localPart": "x" * 20000, "domainId": dom}, 400, "localPart too long: the address must fit in a store key"),
        ({"localPart": "x" * 9000, "domainId": dom}, 400, "localPart too long: the address must fit in a store key"),
        ({"localPart": "x", "domainId": dom, "aliases": ["y" * 9000 + "@alpha.example"]}, 400,
         "alias too long: an address must fit in a store key"),
        ({"localPart": "user0", "domainId": dom}, 409, "address already exists: user0@alpha.example"),
        ({"localPart": "USER0", "domainId": dom}, 409, "address already exists: user0@alpha.example"),
        ({"localPart": "z", "domainId": dom, "aliases": ["User0@Alpha.Example"]}, 409,
         "address already exists: user0@alpha.example"),
    ]
    for body, status, detail in cases:
        doc = is_problem(create(base, tok, ta, body), status)
        if detail:
            assert doc["detail"] == detail, (body, doc)
    for body in ({"domainId": dom}, {"localPart": None, "domainId": dom}, {"localPart": "x", "quotaBytes": -1}):
        assert is_problem(create(base, tok, ta, body), 422)
    ghost = str(uuid.uuid4())
    doc = is_problem(create(base, tok, ghost, {"localPart": "x", "domain": "alpha.example"}), 400)
    assert doc["detail"] == f"unknown tenant: {ghost}"

    # A bare domain name in any case, with blanks, is the tenant's own domain.
    r = create(base, tok, ta, {"localPart": "dora", "domain": " ALPHA.example "})
    assert r.status_code == 201 and r.json()["address"] == "dora@alpha.example" and r.json()["domainId"] == ""
    # Four two-byte characters are eight bytes: long enough.
    assert create(base, tok, ta, {"localPart": "eve", "domainId": dom, "password": "ééééé"[:4]}).status_code == 201

    # Idempotency: a replay answers the same account; the same key on another
    # tenant's path creates nothing there.
    first = create(base, tok, ta, {"localPart": "frank", "domainId": dom}, key="acct-1")
    assert first.status_code == 201
    again = create(base, tok, ta, {"localPart": "frank", "domainId": dom}, key="acct-1")
    assert again.status_code == 200 and again.json() == first.json()
    # The key is bound to the body it was first used with.
    doc = is_problem(create(base, tok, ta, {"localPart": "frank2", "domainId": dom}, key="acct-1"), 422)
    assert doc["title"] == "idempotency key reused"
    r = create(base, tok, tb, {"localPart": "frank", "domainId": b["domainId"]}, key="acct-1")
    assert r.status_code == 201  # keys are kept per tenant
    assert call(base, "GET", "/accounts/" + first.json()["id"], tok).status_code == 200
    # Without the key the request is a new creation.
    assert create(base, tok, ta, {"localPart": "frank2", "domainId": dom}).status_code == 201

    # Concurrent creations of one address give one account.
    results = []

    def attempt(i):
        results.append(create(base, tok, ta, {"localPart": "Race" if i % 2 else "race", "domainId": dom}).status_code)
    threads = [threading.Thread(target=attempt, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [201] + [409] * 7, results
    assert d.stop() == 0


def test_local_parts_that_look_like_another_address_are_refused(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 1)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd)
    ta, dom = a["tenantId"], a["domainId"]
    for local in ("alice", "bob", "kate", "hans", "tom"):
        assert create(base, tok, ta, {"localPart": local, "domainId": dom}).status_code == 201
    cases = [
        # Invisible and control characters, in a local part or an alias.
        ("alice\u200b", [], 400, "bad localPart: it holds an invisible character (U+200B)"),
        ("al\u00adice", [], 400, "bad localPart: it holds an invisible character (U+00AD)"),
        ("\ufeffbob", [], 400, "bad localPart: it holds an invisible character (U+FEFF)"),
        ("bob", ["bob\u2060@alpha.example"], 400, "bad alias: it holds an invisible character (U+2060)"),
        ("a\u0085b", [], 400, None),
        # Lookalikes of an existing address or alias of the same domain.
        ("\u0430lice", [], 409, "localPart looks like an existing address: alice@alpha.example"),
        ("AL\u0406CE", [], 409, "localPart looks like an existing address: alice@alpha.example"),
        ("us\u0435r0", [], 409, "localPart looks like an existing address: user0@alpha.example"),
        # A blank that is no white space, and compatibility forms.
        ("bob\u2800", [], 400, "bad localPart: it holds an invisible character (U+2800)"),
        ("\u3164bob", [], 400, "bad localPart: it holds an invisible character (U+3164)"),
        ("\uff41lice", [], 409, "localPart looks like an existing address: alice@alpha.example"),
        ("\uff35\uff33\uff25\uff32\uff10", [], 409, "localPart looks like an existing address: user0@alpha.example"),
        ("carol", ["\u0430lice@alpha.example"], 409, "alias looks like an existing address: alice@alpha.example"),
        # Capitals that read as Latin ones though their small forms do not:
        # Cyrillic VE, EN and TE, Greek BETA, KAPPA and ETA, as given or small.
        ("\u0412OB", [], 409, "localPart looks like an existing address: bob@alpha.example"),
        ("\u0432ob", [], 409, "localPart looks like an existing address: bob@alpha.example"),
        ("\u0392OB", [], 409, "localPart looks like an existing address: bob@alpha.example"),
        ("\u039aATE", [], 409, "localPart looks like an existing address: kate@alpha.example"),
        ("\u041dANS", [], 409, "localPart looks like an existing address: hans@alpha.example"),
        ("\u0397ANS", [], 409, "localPart looks like an existing address: hans@alpha.example"),
        ("\u0422OM", [], 409, "localPart looks like an existing address: tom@alpha.example"),
        ("carol", ["\u0412OB@alpha.example"], 409, "alias looks like an existing address: bob@alpha.example"),
        # Combining marks on plain letters read as the letters alone.
        ("bob\u0332", [], 409, "localPart looks like an existing address: bob@alpha.example"),
        ("al\u0332ice", [], 409, "localPart looks like an existing address: alice@alpha.example"),
    ]
    for local, aliases, status, detail in cases:
        r = create(base, tok, ta, {"localPart": local, "domainId": dom, "aliases": aliases})
        assert r.status_code == status, (local, r.json().get("address"), r.text)
        if detail:
            assert is_problem(r, status)["detail"] == detail, (local, r.text)
    # What does not look like an existing address is taken: another letter
    # outside ASCII, a lookalike of an address of another tenant's domain,
    # and ASCII names, which are not compared with each other.
    for local, domain_id, tenant in (("j\u00f6rg", dom, ta), ("\u0430lice", b["domainId"], b["tenantId"]),
                                      ("aiice", dom, ta), ("user1", dom, ta), ("userl", dom, ta)):
        r = create(base, tok, tenant, {"localPart": local, "domainId": domain_id})
        assert r.status_code == 201, (local, r.text)

    # The same check for an alias given later and for a group's address and
    # members; nothing is stored by a refusal.
    bob = call(base, "GET", f"/tenants/{ta}/accounts", tok).json()["items"]
    bob = next(x["id"] for x in bob if x["address"] == "bob@alpha.example")
    assert call(base, "POST", f"/tenants/{ta}/groups", tok, {"address": "team@alpha.example",
                                                             "owner": "alice@alpha.example",
                                                             "members": ["alice@alpha.example"]}).status_code == 201
    later = [
        ("alias", "alice\u200b@alpha.example", 400, "bad alias: it holds an invisible character (U+200B)"),
        ("alias", "bob\u2800@alpha.example", 400, "bad alias: it holds an invisible character (U+2800)"),
        ("alias", "\u0430lice@alpha.example", 409, "alias looks like an existing address: alice@alpha.example"),
        ("alias", "\uff54eam@alpha.example", 409, "alias looks like an existing address: team@alpha.example"),
        ("group", "al\u200bice@alpha.example", 400,
         "not a usable group address: it holds an invisible character (U+200B)"),
        ("group", "\u0430lice@alpha.example", 409, "group address looks like an existing address: alice@alpha.example"),
        ("group", "t\u0435am@alpha.example", 409, "group address looks like an existing address: team@alpha.example"),
        ("member", "alice\u2060@alpha.example", 400,
         "not a usable member address: it holds an invisible character (U+2060)"),
        ("member", "\u0430lice@alpha.example", 409, "member looks like an existing address: alice@alpha.example"),
        ("member", "\u0412OB@alpha.example", 409, "member looks like an existing address: bob@alpha.example"),
        ("newgroup", "\u0430lice@alpha.example", 409, "member looks like an existing address: alice@alpha.example"),
    ]
    for kind, address, status, detail in later:
        if kind == "alias":
            r = call(base, "PATCH", f"/accounts/{bob}", tok, {"aliases": [address]})
        elif kind == "group":
            r = call(base, "POST", f"/tenants/{ta}/groups", tok, {"address": address, "owner": "alice@alpha.example",
                                                                  "members": ["alice@alpha.example"]})
        elif kind == "newgroup":
            r = call(base, "POST", f"/tenants/{ta}/groups", tok, {"address": "crew@alpha.example",
                                                                  "owner": "alice@alpha.example", "members": [address]})
        else:
            r = call(base, "PATCH", f"/tenants/{ta}/groups/team@alpha.example", tok, {"members": [address]})
        assert r.status_code == status and is_problem(r, status)["detail"] == detail, (kind, address, r.text)
    assert call(base, "GET", f"/accounts/{bob}", tok).json()["aliases"] == []
    assert [g["address"] for g in call(base, "GET", f"/tenants/{ta}/groups", tok).json()["items"]] == \
        ["team@alpha.example"]
    # A plain alias, and a new letter outside ASCII, are taken.
    r = call(base, "PATCH", f"/accounts/{bob}", tok, {"aliases": ["robert@alpha.example", "j\u00f8rn@alpha.example"]})
    assert r.status_code == 200, r.text
    assert d.stop() == 0


def test_account_listing_pages_stably_while_accounts_are_added(mirvakd):
    ids = seed(mirvakd, "Alpha", "alpha.example", 3)
    d, base, tok = start(mirvakd)
    tenant, dom = ids["tenantId"], ids["domainId"]
    for i in range(10):
        assert create(base, tok, tenant, {"localPart": f"m{i:02d}", "domainId": dom}).status_code == 201

    seen, cursor = [], None
    added = 0
    while True:
        q = "?limit=3" + (f"&cursor={cursor}" if cursor else "")
        page = call(base, "GET", f"/tenants/{tenant}/accounts{q}", tok).json()
        assert list(page) == ["items", "nextCursor"]
        seen += [a["address"] for a in page["items"]]
        # New accounts before and after the cursor between pages.
        if added < 4:
            for lp in (f"a{added}", f"z{added}"):
                assert create(base, tok, tenant, {"localPart": lp, "domainId": dom}).status_code == 201
            added += 1
        cursor = page["nextCursor"]
        if cursor is None:
            break
    assert seen == sorted(seen) and len(seen) == len(set(seen))
    before = {f"m{i:02d}@alpha.example" for i in range(10)} | {f"user{i}@alpha.example" for i in range(3)}
    assert before <= set(seen)
    assert {f"z{i}@alpha.example" for i in range(added)} <= set(seen)
    assert len(call(base, "GET", f"/tenants/{tenant}/accounts?limit=0", tok).json()["items"]) == 1
    # A tenant that does not exist has no listing, also for a platform token;
    # one with no accounts lists an empty page.
    ghost = str(uuid.uuid4())
    assert is_problem(call(base, "GET", f"/tenants/{ghost}/accounts", tok), 404)["detail"] == \
        f"tenant {ghost} does not exist"
    empty = call(base, "POST", "/tenants", tok, {"name": "Empty Listing"}).json()["id"]
    assert call(base, "GET", f"/tenants/{empty}/accounts", tok).json() == {"items": [], "nextCursor": None}
    assert d.stop() == 0


def test_password_and_sieve(mirvakd):
    ids = seed(mirvakd, "Alpha", "alpha.example", 1)
    d, base, tok = start(mirvakd)
    acct = ids["accounts"]["user0@alpha.example"]
    path = f"/accounts/{acct}/password"
    ghost = str(uuid.uuid4())

    cases = [
        ({"password": NEW_PASSWORD, "ticketRef": ""}, 400, "ticketRef is required (audit requirement)"),
        ({}, 400, "ticketRef is required (audit requirement)"),
        ({"ticketRef": "T-1"}, 501, "omit-password reset links arrive with the portal; supply a password"),
        ({"password": "short12", "ticketRef": "T-1"}, 400, "password too short (min 8 chars)"),
    ]
    for body, status, detail in cases:
        assert is_problem(call(base, "PUT", path, tok, body), status)["detail"] == detail
    assert is_problem(call(base, "PUT", path, tok, {"password": 12345678, "ticketRef": "T-1"}), 422)
    assert imap_login(d, "user0@alpha.example", PASSWORD) is not None
    r = call(base, "PUT", path, tok, {"password": NEW_PASSWORD, "ticketRef": "T-2"})
    assert r.status_code == 204, r.text
    assert imap_login(d, "user0@alpha.example", PASSWORD) is None
    assert imap_login(d, "user0@alpha.example", NEW_PASSWORD) is not None
    line = d.lines_with("admin password set")[-1]
    assert "T-2" in line and acct in line
    assert is_problem(call(base, "PUT", f"/accounts/{ghost}/password", tok,
                           {"password": NEW_PASSWORD, "ticketRef": "T"}), 404)

    # Sieve: none yet; a script is stored byte for byte; a blank one removes it.
    spath = f"/accounts/{acct}/sieve"
    doc = is_problem(call(base, "GET", spath, tok), 404)
    assert doc["detail"] == f"sieve script for account {acct} does not exist"
    script = '\n\nrequire "fileinto";\r\nif header :contains "subject" "x" { fileinto "X"; }\n\n'
    assert call(base, "PUT", spath, tok, {"script": script}).status_code == 204
    r = call(base, "GET", spath, tok)
    assert r.status_code == 200 and r.json() == {"script": script}
    doc = is_problem(call(base, "PUT", spath, tok, {"script": "if true { keep"}), 400)
    assert doc["title"] == "sieve script does not parse" and doc["detail"]
    big = "# " + "x" * 100_000 + "\nkeep;\n"
    doc = is_problem(call(base, "PUT", spath, tok, {"script": big}), 400)
    assert doc["detail"] == "sieve script too large (max 100000 bytes)"
    assert call(base, "GET", spath, tok).json() == {"script": script}
    for blank in (" \t\r\n", ""):
        assert call(base, "PUT", spath, tok, {"script": blank}).status_code == 204
        assert is_problem(call(base, "GET", spath, tok), 404)["detail"].startswith("sieve script for account")
    assert is_problem(call(base, "PUT", spath, tok, {"script": None}), 422)
    doc = is_problem(call(base, "PUT", f"/accounts/{ghost}/sieve", tok, {"script": ""}), 404)
    assert doc["detail"] == f"account {ghost} does not exist"
    assert d.stop() == 0
    assert not [line for line in d.lines if NEW_PASSWORD in line]


def test_group_reads(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 2)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd)
    ta, tb = a["tenantId"], b["tenantId"]
    for name in ("sales", "dev", "all"):
        r = call(base, "POST", f"/tenants/{ta}/groups", tok,
                 {"address": f"{name}@alpha.example", "owner": "user0@alpha.example",
                  "members": ["user1@alpha.example", "user0@alpha.example"], "displayName": name.title()})
        assert r.status_code == 201, r.text
    assert call(base, "POST", f"/tenants/{tb}/groups", tok,
                {"address": "ops@beta.example", "owner": "user0@beta.example"}).status_code == 201

    seen, cursor = [], None
    while True:
        page = call(base, "GET", f"/tenants/{ta}/groups?limit=2" + (f"&cursor={cursor}" if cursor else ""), tok).json()
        assert list(page) == ["items", "nextCursor"]
        seen += page["items"]
        cursor = page["nextCursor"]
        if cursor is None:
            break
    assert [g["address"] for g in seen] == ["all@alpha.example", "dev@alpha.example", "sales@alpha.example"]
    view = seen[2]
    assert list(view) == ["id", "address", "domain", "displayName", "owner", "posting", "members",
                          "memberCount", "createdAt"]
    assert view["memberCount"] == len(view["members"]) == 2 and view["posting"] == "open"
    assert view["displayName"] == "Sales" and view["domain"] == "alpha.example"

    r = call(base, "GET", f"/tenants/{ta}/groups/Sales@Alpha.Example", tok)
    assert r.status_code == 200 and r.json() == view
    # Another tenant's group, an account's address and an unknown address read alike.
    for addr in ("ops@beta.example", "user0@alpha.example", "Nobody@alpha.example"):
        r = call(base, "GET", f"/tenants/{ta}/groups/{addr}", tok)
        assert r.status_code == 404 and r.headers["content-type"] == "application/json"
        assert r.json() == {"detail": f"no such group: {addr}", "status": 404, "title": "not found",
                            "type": "about:blank"}
    assert call(base, "GET", f"/tenants/{tb}/groups", tok).json()["items"][0]["address"] == "ops@beta.example"
    assert d.stop() == 0


def rcpt_code(d, to):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.example")
        s.mail("sender@remote.example")
        return s.rcpt(to)[0]


def deliver(d, to, subject):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.sendmail("sender@remote.example", [to],
                   f"From: sender@remote.example\r\nTo: {to}\r\nSubject: {subject}\r\n\r\nhello\r\n".encode())


def wait_count(c, want):
    deadline = time.monotonic() + WAIT
    while inbox_count(c) < want and time.monotonic() < deadline:
        time.sleep(0.1)
    return inbox_count(c)


def test_account_change(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 2)
    seed(mirvakd, "Beta", "beta.example", 1)  # beta.example belongs to another tenant
    d, base, tok = start(mirvakd)
    tenant, dom = a["tenantId"], a["domainId"]
    r = create(base, tok, tenant, {"localPart": "dan", "domainId": dom, "password": PASSWORD,
                                   "aliases": ["old@alpha.example"], "quotaBytes": 1000})
    assert r.status_code == 201, r.text
    dan = r.json()
    path = f"/accounts/{dan['id']}"
    ghost = str(uuid.uuid4())
    assert call(base, "POST", f"/tenants/{tenant}/groups", tok,
                {"address": "crew@alpha.example", "owner": "user0@alpha.example"}).status_code == 201

    # Refusals: none of them changes anything.
    plan = "this server has no plan or class-of-service engine, so a per-account plan override cannot be applied. " \
           "Quota is set directly with quotaBytes."
    cases = [
        (path, {"planOverrideId": "gold", "aliases": ["no-at-sign"]}, 501, plan),
        (path, {"planOverrideId": 0}, 501, plan),
        (path, {"aliases": ["ok@alpha.example", "  "]}, 400, 'bad alias: ""'),
        (path, {"aliases": ["no-at-sign"], "displayName": "x\ny"}, 400, 'bad alias: "no-at-sign"'),
        (path, {"aliases": ["tab\t@alpha.example"]}, 400, 'bad alias: "tab\\t@alpha.example"'),
        (path, {"displayName": "Dan\tD"}, 400, "displayName may not contain control characters"),
        (path, {"displayName": "Dan\u0085"}, 400, "displayName may not contain control characters"),
        (f"/accounts/{ghost}", {"aliases": ["user1@alpha.example"]}, 404, f"account {ghost} does not exist"),
        (path, {"aliases": ["old@alpha.example", "User1@Alpha.example"]}, 409,
         "address already exists: user1@alpha.example"),
        (path, {"aliases": ["crew@alpha.example"]}, 409, "address already exists: crew@alpha.example"),
        (path, {"aliases": ["dan@beta.example"]}, 400, f"domain is not a domain of tenant {tenant}: beta.example"),
    ]
    for p, body, status, detail in cases:
        doc = is_problem(call(base, "PATCH", p, tok, body), status)
        assert doc["detail"] == detail, (body, doc)
    assert is_problem(call(base, "PATCH", path, tok, {"planOverrideId": 1}), 501)["title"] == \
        "planOverrideId is not implemented"
    for body in ({"quotaBytes": "5"}, {"quotaBytes": -1}, {"aliases": "x@alpha.example"}, {"displayName": 3}):
        assert is_problem(call(base, "PATCH", path, tok, body), 422)
    assert call(base, "GET", path, tok).json() == dan

    # An empty body and null members change nothing, and still answer the account.
    for body in ({}, {"planOverrideId": None, "displayName": None, "quotaBytes": None, "aliases": None}):
        r = call(base, "PATCH", path, tok, body)
        assert r.status_code == 200 and r.json() == dan, r.text

    # The change: repeats and the account's own address are dropped, case and
    # blanks normalised; the old alias is freed.
    c = imap_login(d, "dan@alpha.example", PASSWORD)
    assert c is not None
    assert rcpt_code(d, "old@alpha.example") == 250
    r = call(base, "PATCH", path, tok, {"displayName": "", "quotaBytes": 0, "unknown": True,
                                        "aliases": [" New@Alpha.Example ", "new@alpha.example", "DAN@alpha.example"]})
    assert r.status_code == 200, r.text
    changed = r.json()
    assert changed == {**dan, "displayName": "", "quotaBytes": 0, "aliases": ["new@alpha.example"]}
    assert call(base, "GET", path, tok).json() == changed
    assert list(changed) == list(dan)
    line = d.lines_with("account attributes changed")[-1]
    assert "dan@alpha.example" in line and "aliases=1" in line and "quota=0" in line

    # The running daemon: mail to the new alias lands in the account; the old
    # one is refused at RCPT, and can be taken by another account at once.
    deliver(d, "new@alpha.example", "to the new alias")
    assert wait_count(c, 1) == 1
    assert 500 <= rcpt_code(d, "old@alpha.example") < 600
    assert imap_login(d, "new@alpha.example", PASSWORD) is not None
    assert imap_login(d, "old@alpha.example", PASSWORD) is None
    user1 = a["accounts"]["user1@alpha.example"]
    r = call(base, "PATCH", f"/accounts/{user1}", tok, {"aliases": ["old@alpha.example"]})
    assert r.status_code == 200 and r.json()["aliases"] == ["old@alpha.example"], r.text
    deliver(d, "old@alpha.example", "to user1 now")
    c1 = imap_login(d, "user1@alpha.example", PASSWORD)
    assert wait_count(c1, 1) == 1
    assert inbox_count(c) == 1
    # An empty list removes every alias.
    assert call(base, "PATCH", path, tok, {"aliases": []}).json()["aliases"] == []
    assert 500 <= rcpt_code(d, "new@alpha.example") < 600

    # Two accounts racing for one new alias: exactly one gets it.
    results = []
    targets = [dan["id"], user1, a["accounts"]["user0@alpha.example"]] * 2

    def attempt(i):
        results.append(call(base, "PATCH", f"/accounts/{targets[i]}", tok,
                            {"aliases": ["race@alpha.example"]}).status_code)
    threads = [threading.Thread(target=attempt, args=(i,)) for i in range(len(targets))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    holders = [x for x in (dan["id"], user1, a["accounts"]["user0@alpha.example"])
               if "race@alpha.example" in call(base, "GET", f"/accounts/{x}", tok).json()["aliases"]]
    assert len(holders) == 1 and 200 in results and set(results) <= {200, 409}, results
    c.logout()
    c1.logout()
    assert d.stop() == 0


def imap_ok(c, *args):
    typ, data = c._simple_command(*args)
    assert typ == "OK", (args, typ, data)
    return data


def untagged(c, name):
    return [x for x in c.untagged_responses.pop(name, []) if x is not None]


def acl_doc(base, tok, account):
    r = call(base, "GET", f"/accounts/{account}/acl", tok)
    assert r.status_code == 200, r.text
    doc = r.json()
    assert list(doc) == ["accountId", "address", "grants", "note", "sharedWithThisAccount", "truncated"], doc
    return doc


def test_mailbox_sharing(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 4)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd)
    ids = a["accounts"]
    owner, reader = ids["user0@alpha.example"], ids["user1@alpha.example"]
    acl = f"/accounts/{owner}/acl"
    shared = '"Other Users/user0@alpha.example/Projects"'

    # Nothing shared yet.
    doc = acl_doc(base, tok, owner)
    assert doc["accountId"] == owner and doc["address"] == "user0@alpha.example"
    assert doc["grants"] == [] and doc["sharedWithThisAccount"] == [] and doc["truncated"] is False
    assert doc["note"].startswith("grants are what this account has shared out; ")

    o = imap_login(d, "user0@alpha.example", PASSWORD)
    imap_ok(o, "CREATE", "Projects")
    deliver(d, "user0@alpha.example", "seen by the reader")

    # An alias in upper case names the grantee; the answer names its address.
    assert call(base, "PATCH", f"/accounts/{reader}", tok, {"aliases": ["reader@alpha.example"]}).status_code == 200
    r = call(base, "PUT", acl, tok, {"mailbox": " Projects ", "identifier": "READER@alpha.example", "rights": "lr"})
    assert r.status_code == 200, r.text
    assert r.json() == {"identifier": "user1@alpha.example", "mailbox": "Projects", "removed": False, "rights": "lr"}
    assert d.wait_for("mailbox sharing was changed through the admin api")
    line = d.lines_with("mailbox sharing was changed through the admin api")[-1]
    assert f"actor=client:{CLIENT_ID}" in line and "grantee=user1@alpha.example" in line

    # The grantee's IMAP session sees it in LIST and MYRIGHTS; the owner's GETACL lists the row.
    c = imap_login(d, "user1@alpha.example", PASSWORD)
    imap_ok(c, "LIST", '""', '"Other Users/*"')
    listed = untagged(c, "LIST")
    assert any(b'"Other Users/user0@alpha.example/Projects"' in x for x in listed), listed
    imap_ok(c, "MYRIGHTS", shared)
    assert untagged(c, "MYRIGHTS") == [b'"Other Users/user0@alpha.example/Projects" lr'], c.untagged_responses
    imap_ok(o, "GETACL", "Projects")
    assert b'"user1@alpha.example" lr' in b" ".join(untagged(o, "ACL"))

    # Widening keeps the first grant's time and names the latest grantor.
    first = acl_doc(base, tok, owner)["grants"]
    assert len(first) == 1 and first[0]["identifier"] == "user1@alpha.example"
    assert list(first[0]) == ["grantedAt", "grantedBy", "identifier", "mailbox", "rights"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", first[0]["grantedAt"])
    r = call(base, "PUT", acl, tok, {"mailbox": "Projects", "identifier": "user1@alpha.example", "rights": "+wc"})
    assert r.json()["rights"] == "lrwkxc", r.text
    after = acl_doc(base, tok, owner)["grants"][0]
    assert after["grantedAt"] == first[0]["grantedAt"] and after["grantedBy"] == f"client:{CLIENT_ID}"
    assert after["rights"] == "lrwkxc"
    imap_ok(c, "MYRIGHTS", shared)
    assert untagged(c, "MYRIGHTS") == [b'"Other Users/user0@alpha.example/Projects" lrwkxc']
    # The grantee's own view points at the owner.
    doc = acl_doc(base, tok, reader)
    assert doc["grants"] == []
    assert doc["sharedWithThisAccount"] == [{"mailbox": "Projects", "owner": "user0@alpha.example"}]

    # A grant made over IMAP is the same row the admin API reads, and an
    # INBOX grant is kept under the one INBOX spelling.
    imap_ok(o, "SETACL", "INBOX", "user2@alpha.example", "lrs")
    grants = acl_doc(base, tok, owner)["grants"]
    assert [(g["mailbox"], g["identifier"], g["rights"], g["grantedBy"]) for g in grants] == [
        ("INBOX", "user2@alpha.example", "lrs", "user0@alpha.example"),
        ("Projects", "user1@alpha.example", "lrwkxc", f"client:{CLIENT_ID}")]
    # A grant on a mailbox the owner does not have is still recorded.
    r = call(base, "PUT", acl, tok, {"mailbox": "Later", "identifier": "user3@alpha.example", "rights": "l"})
    assert r.status_code == 200 and r.json()["rights"] == "l"

    # Narrowing to nothing removes the row; the grantee loses the mailbox.
    r = call(base, "PUT", acl, tok, {"mailbox": "Projects", "identifier": "user1@alpha.example",
                                     "rights": "-lrswipkxtea"})
    assert r.json() == {"identifier": "user1@alpha.example", "mailbox": "Projects", "removed": True, "rights": ""}
    imap_ok(c, "LIST", '""', '"Other Users/*"')
    assert not any(b"Projects" in x for x in untagged(c, "LIST"))
    assert acl_doc(base, tok, reader)["sharedWithThisAccount"] == []
    assert call(base, "PUT", acl, tok, {"mailbox": "Projects", "identifier": "user1@alpha.example",
                                        "rights": "lr"}).status_code == 200
    # DELETE revokes; a second DELETE finds nothing.
    q = "?mailbox=Projects&identifier=user1%40alpha.example&extra=1"
    r = call(base, "DELETE", acl + q, tok)
    assert r.status_code == 200 and r.json() == {"existed": True, "identifier": "user1@alpha.example",
                                                 "mailbox": "Projects"}, r.text
    assert call(base, "DELETE", acl + q, tok).json()["existed"] is False
    assert d.lines_with("mailbox sharing was revoked through the admin api")
    typ, _ = c._simple_command("MYRIGHTS", shared)
    assert typ == "NO" or untagged(c, "MYRIGHTS") == [b'"Other Users/user0@alpha.example/Projects" ']
    # Deleting the owner's own identifier is carried out like any other.
    r = call(base, "DELETE", acl + "?mailbox=Projects&identifier=user0%40alpha.example", tok)
    assert r.status_code == 200 and r.json()["existed"] is False

    # Bad input, each with its problem document; nothing is written.
    ghost = str(uuid.uuid4())
    unknown = is_problem(call(base, "PUT", acl, tok, {"mailbox": "P", "identifier": "nobody@alpha.example",
                                                      "rights": "l"}), 400)["detail"]
    assert unknown.startswith("no such identifier in this tenant.")
    rights_help = ". Rights are the RFC 4314 letters (lrswipkxtea, with c and d as aliases); prefix with + to add " \
                  "or - to remove, or give them bare to replace."
    assert call(base, "PUT", f"/accounts/{ids['user3@alpha.example']}/status", tok,
                {"status": "suspended"}).status_code == 200
    cases = [
        ({"identifier": "user1@alpha.example", "rights": "l"}, 400, "invalid mailbox"),
        ({"mailbox": "a\tb", "identifier": "user1@alpha.example", "rights": "l"}, 400, "invalid mailbox"),
        ({"mailbox": "a\u0085b", "identifier": "user1@alpha.example", "rights": "l"}, 400, "invalid mailbox"),
        ({"mailbox": "é" * 161, "identifier": "user1@alpha.example", "rights": "l"}, 400, "invalid mailbox"),
        ({"mailbox": "P", "rights": "l"}, 400, "invalid identifier"),
        ({"mailbox": "P", "identifier": "x\u0000@alpha.example", "rights": "l"}, 400, "invalid identifier"),
        ({"mailbox": "P", "identifier": "user1@alpha.example", "rights": "L"}, 400, "invalid rights"),
        ({"mailbox": "P", "identifier": "user0@alpha.example", "rights": "l"}, 400, "refused"),
        ({"mailbox": "P", "identifier": "user0@beta.example", "rights": "l"}, 400, "unknown identifier"),
        ({"mailbox": "P", "identifier": "user3@alpha.example", "rights": "l"}, 400, "unknown identifier"),
        ({"mailbox": "P", "identifier": "team@alpha.example", "rights": "l"}, 400, "unknown identifier"),
    ]
    assert call(base, "POST", f"/tenants/{a['tenantId']}/groups", tok,
                {"address": "team@alpha.example", "owner": "user0@alpha.example"}).status_code == 201
    for body, status, title in cases:
        doc = is_problem(call(base, "PUT", acl, tok, body), status)
        assert doc["title"] == title, (body, doc)
    doc = is_problem(call(base, "PUT", acl, tok, {"mailbox": "P", "identifier": "user1@alpha.example",
                                                  "rights": "L"}), 400)
    assert doc["detail"] == "the 'L' right is not supported" + rights_help
    doc = is_problem(call(base, "PUT", acl, tok, {"mailbox": "P", "identifier": "user0@alpha.example",
                                                  "rights": "l"}), 400)
    assert doc["detail"] == "an account already holds every right over its own mailboxes"
    # A bad mailbox is reported before the unknown account; 320 bytes are enough.
    assert is_problem(call(base, "PUT", f"/accounts/{ghost}/acl", tok, {"identifier": "x"}), 400)["title"] == \
        "invalid mailbox"
    assert is_problem(call(base, "PUT", f"/accounts/{ghost}/acl", tok,
                           {"mailbox": "P", "identifier": "user1@alpha.example", "rights": "l"}), 404)["detail"] == \
        f"account {ghost} does not exist"
    assert is_problem(call(base, "GET", f"/accounts/{ghost}/acl", tok), 404)
    r = call(base, "PUT", acl, tok, {"mailbox": "m" * 320, "identifier": "user2@alpha.example", "rights": "c"})
    assert r.status_code == 200 and r.json()["rights"] == "kxc", r.text
    for q in ("?identifier=user1%40alpha.example", "?mailbox=P", "?mailbox=P%09x&identifier=user1%40alpha.example"):
        doc = is_problem(call(base, "DELETE", acl + q, tok), 400)
        assert doc["detail"] == "both mailbox and identifier are required query parameters, each at most 320 " \
                                "characters with no control characters"
    assert is_problem(call(base, "DELETE", acl + "?mailbox=P&identifier=user0%40beta.example", tok), 400)["title"] \
        == "unknown identifier"
    assert is_problem(call(base, "PUT", acl, tok, {"mailbox": 5}), 422)
    assert [g["identifier"] for g in acl_doc(base, tok, owner)["grants"]] == \
        ["user2@alpha.example", "user3@alpha.example", "user2@alpha.example"]
    assert acl_doc(base, tok, b["accounts"]["user0@beta.example"])["grants"] == []
    c.logout()
    o.logout()
    assert d.stop() == 0


def test_group_changes(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 3)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd)
    ta, tb = a["tenantId"], b["tenantId"]
    groups = f"/tenants/{ta}/groups"

    r = call(base, "POST", groups, tok, {"address": " Team@Alpha.Example ", "owner": "USER0@alpha.example"})
    assert r.status_code == 201, r.text
    team = r.json()
    assert list(team) == ["id", "address", "domain", "displayName", "owner", "posting", "members", "memberCount",
                          "createdAt"]
    assert team["address"] == "team@alpha.example" and team["memberCount"] == 0 and team["posting"] == "open"
    assert d.lines_with("created a distribution group")
    assert call(base, "GET", f"{groups}/team@alpha.example", tok).json() == team

    # A change: members normalised, posting and display name replaced.
    r = call(base, "PATCH", f"{groups}/TEAM@alpha.example", tok,
             {"members": ["User1@alpha.example", "user1@alpha.example ", "", "user2@alpha.example"],
              "posting": "membersOnly", "displayName": "  The Team "})
    assert r.status_code == 200, r.text
    changed = r.json()
    assert changed == {**team, "members": ["user1@alpha.example", "user2@alpha.example"], "memberCount": 2,
                       "posting": "membersOnly", "displayName": "The Team"}
    assert call(base, "GET", f"{groups}/team@alpha.example", tok).json() == changed
    for body in ({}, {"posting": None, "members": None, "displayName": None}):
        assert call(base, "PATCH", f"{groups}/team@alpha.example", tok, body).json() == changed

    # Delivery follows the new member list.
    call(base, "PATCH", f"{groups}/team@alpha.example", tok, {"posting": "open", "members": ["user2@alpha.example"]})
    deliver(d, "team@alpha.example", "to the team")
    c2 = imap_login(d, "user2@alpha.example", PASSWORD)
    assert wait_count(c2, 1) == 1
    c1 = imap_login(d, "user1@alpha.example", PASSWORD)
    assert inbox_count(c1) == 0

    # Loops, direct or through other groups, are refused; so are bad members.
    for name, members in (("dev", ["user1@alpha.example"]), ("ops", ["dev@alpha.example"])):
        assert call(base, "POST", groups, tok, {"address": f"{name}@alpha.example", "owner": "user0@alpha.example",
                                                "members": members}).status_code == 201
    loop = "a group cannot be its own member"
    cases = [
        ("team@alpha.example", {"members": ["Team@Alpha.example"]}, 400, loop),
        ("dev@alpha.example", {"members": ["ops@alpha.example"]}, 400, loop),          # dev -> ops -> dev
        ("nosuch@alpha.example", {"members": ["nosuch@alpha.example"]}, 400, loop),    # before existence
        ("nosuch@alpha.example", {"members": ["a b@alpha.example"]}, 400,
         'not a usable member address: "a b@alpha.example"'),
        # Each member is sent to as a RCPT TO of its own: an SMTP mailbox.
        ("team@alpha.example", {"members": ["friend..x@remote.example"]}, 400,
         'not a usable member address: "friend..x@remote.example"'),
        ("team@alpha.example", {"members": ["user2@alpha.example", "friend@evil.example@remote.example"]}, 400,
         'not a usable member address: "friend@evil.example@remote.example"'),
        ("team@alpha.example", {"members": [f"m{i}@alpha.example" for i in range(501)]}, 400,
         "a group may have at most 500 members"),
    ]
    for addr, body, status, detail in cases:
        doc = is_problem(call(base, "PATCH", f"{groups}/{addr}", tok, body), status)
        assert doc["detail"] == detail, (addr, body, doc)
    r = call(base, "POST", groups, tok, {"address": "ring@alpha.example", "owner": "user0@alpha.example",
                                         "members": ["ops@alpha.example"]})
    assert r.status_code == 201  # ring -> ops -> dev: no loop
    assert call(base, "PATCH", f"{groups}/dev@alpha.example", tok, {"members": ["ring@alpha.example"]}).status_code \
        == 400
    # A group created with a member group that already holds its address.
    assert call(base, "POST", groups, tok, {"address": "hub@alpha.example", "owner": "user0@alpha.example",
                                            "members": ["spoke@alpha.example"]}).status_code == 201
    doc = is_problem(call(base, "POST", groups, tok, {"address": "spoke@alpha.example", "owner": "user0@alpha.example",
                                                      "members": ["hub@alpha.example"]}), 400)
    assert doc["detail"] == loop
    assert call(base, "GET", f"{groups}/team@alpha.example", tok).json()["members"] == ["user2@alpha.example"]

    # Not a group: 404 with the plain JSON document, the path text as given.
    for addr in ("user0@alpha.example", "Nobody@alpha.example"):
        for method, body in (("PATCH", {}), ("DELETE", None)):
            r = call(base, method, f"{groups}/{addr}", tok, body)
            assert r.status_code == 404 and r.headers["content-type"] == "application/json", r.text
            assert r.json() == {"detail": f"no such group: {addr}", "status": 404, "title": "not found",
                                "type": "about:blank"}
    assert call(base, "PATCH", f"/tenants/{tb}/groups/team@alpha.example", tok, {}).status_code == 404
    assert call(base, "DELETE", f"/tenants/{tb}/groups/team@alpha.example", tok).status_code == 404
    for body in ({"posting": "closed"}, {"members": "user1@alpha.example"}, {"displayName": 1}):
        assert is_problem(call(base, "PATCH", f"{groups}/team@alpha.example", tok, body), 422)

    # Removal, twice; the address is free again and stops receiving.
    r = call(base, "DELETE", f"{groups}/ TEAM@alpha.example", tok)
    assert r.status_code == 204 and r.content == b"", r.text
    # The line may reach the log reader a moment after the answer.
    assert d.wait_for("deleted a distribution group")
    assert call(base, "DELETE", f"{groups}/team@alpha.example", tok).status_code == 404
    assert 500 <= rcpt_code(d, "team@alpha.example") < 600
    r = create(base, tok, ta, {"localPart": "team", "domainId": a["domainId"]})
    assert r.status_code == 201, r.text
    c1.logout()
    c2.logout()
    assert d.stop() == 0


def test_listings_page_stably_under_concurrent_creations(mirvakd):
    ids = seed(mirvakd, "Alpha", "alpha.example", 2)
    d, base, tok = start(mirvakd)
    tenant, dom = ids["tenantId"], ids["domainId"]
    for i in range(12):
        assert create(base, tok, tenant, {"localPart": f"m{i:02d}", "domainId": dom}).status_code == 201
        assert call(base, "POST", f"/tenants/{tenant}/groups", tok,
                    {"address": f"g{i:02d}@alpha.example", "owner": "user0@alpha.example"}).status_code == 201
    before_accounts = {f"m{i:02d}@alpha.example" for i in range(12)} | {"user0@alpha.example", "user1@alpha.example"}
    before_groups = {f"g{i:02d}@alpha.example" for i in range(12)}

    # A writer adds accounts and groups on both sides of every cursor while
    # the listings are walked, page after page.
    stop = threading.Event()
    made = []

    def writer():
        i = 0
        while not stop.is_set() and i < 200:
            for lp in (f"a{i:03d}", f"n{i:03d}", f"z{i:03d}"):
                if create(base, tok, tenant, {"localPart": lp, "domainId": dom}).status_code == 201:
                    made.append(lp)
                call(base, "POST", f"/tenants/{tenant}/groups", tok,
                     {"address": f"g{lp}@alpha.example", "owner": "user0@alpha.example"})
            i += 1
    t = threading.Thread(target=writer)
    t.start()
    try:
        for kind, before in (("accounts", before_accounts), ("groups", before_groups)):
            for _ in range(3):
                seen, cursor = [], None
                while True:
                    q = "?limit=2" + (f"&cursor={cursor}" if cursor else "")
                    r = call(base, "GET", f"/tenants/{tenant}/{kind}{q}", tok)
                    assert r.status_code == 200, r.text
                    page = r.json()
                    seen += [x["address"] for x in page["items"]]
                    cursor = page["nextCursor"]
                    if cursor is None:
                        break
                # No item twice, none out of order, none that existed before missing.
                assert seen == sorted(seen) and len(seen) == len(set(seen)), kind
                assert before <= set(seen), (kind, before - set(seen))
    finally:
        stop.set()
        t.join()
    assert made  # the writer did run beside the walks
    assert d.stop() == 0


def test_a_kept_jmap_connection_follows_every_change_of_its_login(mirvakd):
    """A client that keeps its connection and sends its Basic credentials
    with each request is judged by the account as it is at that request:
    a wrong password, a suspension, a new password and a revoked
    application password are refused on the very next request."""
    ids = seed(mirvakd, "Alpha", "alpha.example", 2)
    d, base, tok = start(mirvakd)
    user = "user0@alpha.example"
    acct = ids["accounts"][user]
    echo = json.dumps({"using": ["urn:ietf:params:jmap:core"], "methodCalls": [["Core/echo", {"k": 1}, "e"]]})

    def session(password):
        s = requests.Session()
        s.auth = (user, password)
        return s

    def status(s, password=None):
        auth = (user, password) if password else None
        return s.post(f"{base}/jmap", data=echo, headers={"Content-Type": "application/json"}, auth=auth,
                      timeout=WAIT).status_code

    kept = session(PASSWORD)
    assert [status(kept) for _ in range(3)] == [200, 200, 200]
    # A wrong password on the same connection is refused, the right one not.
    assert status(kept, "not-the-password") == 401
    assert status(kept) == 200
    # Another account's change leaves this login as it is.
    other = ids["accounts"]["user1@alpha.example"]
    assert call(base, "PUT", f"/accounts/{other}/status", tok, {"status": "suspended"}).status_code == 200
    assert status(kept) == 200
    for state, want in [("suspended", 401), ("active", 200), ("locked", 401), ("active", 200)]:
        assert call(base, "PUT", f"/accounts/{acct}/status", tok, {"status": state}).status_code == 200
        assert status(kept) == want, state
        assert status(kept) == want, state
    # An application password, then revoked.
    r = requests.post(f"{base}/account/app-passwords", json={"currentPassword": PASSWORD, "label": "phone",
                                                               "scopes": ["mail"]}, auth=(user, PASSWORD), timeout=WAIT)
    assert r.status_code == 201, r.text
    app = session(r.json()["secret"])
    assert [status(app) for _ in range(2)] == [200, 200]
    assert requests.delete(f"{base}/account/app-passwords/{r.json()['id']}", auth=(user, PASSWORD),
                           timeout=WAIT).status_code == 204
    assert status(app) == 401
    assert status(kept) == 200
    # A new password: the old one is refused on the kept connection.
    r = requests.post(f"{base}/account/password", json={"currentPassword": PASSWORD, "newPassword": NEW_PASSWORD},
                      auth=(user, PASSWORD), timeout=WAIT)
    assert r.status_code == 204, r.text
    assert status(kept) == 401
    assert status(kept, NEW_PASSWORD) == 200
    fresh = session(NEW_PASSWORD)
    assert [status(fresh) for _ in range(2)] == [200, 200]
    assert d.stop() == 0
