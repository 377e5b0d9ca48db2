"""The tenant and account routes of the admin API against a running mirvakd:
tenants, account creation, reading, listing, status, password and the account
Sieve script, with the refusals of each; accounts made here are used at once
with real IMAP, SMTP and JMAP clients."""

import imaplib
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
    again = call(base, "POST", "/tenants", tok, {"name": "Something else"}, key)
    assert again.status_code == 200 and again.json() == first.json()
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
    again = create(base, tok, ta, {"localPart": "frank2", "domainId": dom}, key="acct-1")
    assert again.status_code == 200 and again.json() == first.json()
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
    # A tenant with no accounts, whether it exists or not, lists an empty page.
    assert call(base, "GET", f"/tenants/{uuid.uuid4()}/accounts", tok).json() == {"items": [], "nextCursor": None}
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
