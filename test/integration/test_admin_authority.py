"""Authority derived from an account ends with it, against a running mirvakd:
admin tokens from the password grant after the account is suspended, its
password reset, its tenant suspended or the account purged; delegations and
mailbox rights filed under an address when the account is purged or its domain
removed (the next holder of the address, in another tenant, inherits nothing).
"""

import imaplib

import requests

from test_admin_api import CLIENT_ID, PASSWORD, SECRET, account_token, call, client_token, is_problem, seed, \
    token_request
from test_jobs import WAIT, wait_terminal


def start(mirvakd, tmp_path, extra=None):
    master = tmp_path / "master.key"
    master.write_text("cd" * 32)
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET, "MIRVAK_JOBS": "on",
           "MIRVAK_DNS_MASTER_KEY_FILE": str(master)}
    env.update(extra or {})
    d = mirvakd.start(env)
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base)


def delegate(base, tok, tenant, principal, scope="tenant:admin"):
    r = call(base, "POST", f"/tenants/{tenant}/delegations", tok, {"principalClientId": principal, "scope": scope})
    assert r.status_code == 201, r.text
    return r.json()["id"]


def purge(base, tok, account):
    r = call(base, "DELETE", f"/accounts/{account}", tok)
    assert r.status_code == 202, r.text
    j = wait_terminal(base, tok, r.json()["jobId"], WAIT * 2)
    assert j["status"] == "succeeded", j


def create_account(base, tok, tenant, local, domain_id, password=PASSWORD):
    r = call(base, "POST", f"/tenants/{tenant}/accounts", tok,
             {"localPart": local, "domainId": domain_id, "password": password})
    assert r.status_code == 201, r.text
    return r.json()["id"]


def unauthorized(r):
    assert r.status_code == 401, (r.status_code, r.text)
    assert r.headers["www-authenticate"] == 'Bearer realm="mirvak-admin"'


def test_account_tokens_end_with_the_sign_in_they_prove(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 5)
    d, base, tok = start(mirvakd, tmp_path)
    alpha, accounts = a["tenantId"], a["accounts"]
    for i in range(5):
        delegate(base, tok, alpha, f"user{i}@alpha.example")

    def status(account, word):
        assert call(base, "PUT", f"/accounts/{account}/status", tok, {"status": word}).status_code == 200

    def reset(account, password):
        r = call(base, "PUT", f"/accounts/{account}/password", tok, {"password": password, "ticketRef": "T-1"})
        assert r.status_code == 204, r.text

    def own_change(address, password):
        # The holder changes its own password through the self-service portal.
        r = requests.post(f"{base}/account/password", json={"currentPassword": PASSWORD, "newPassword": password},
                          auth=(address, PASSWORD), timeout=WAIT)
        assert r.status_code == 204, r.text

    def tenant_status(word):
        assert call(base, "PATCH", f"/tenants/{alpha}", tok, {"status": word}).status_code == 200

    # (who, what ends the token, what puts the account back, the password afterwards)
    cases = [
        ("user0@alpha.example", lambda acc: status(acc, "suspended"), lambda acc: status(acc, "active"), PASSWORD),
        ("user1@alpha.example", lambda acc: status(acc, "locked"), lambda acc: status(acc, "active"), PASSWORD),
        ("user2@alpha.example", lambda acc: reset(acc, "a-new-password-1"), lambda acc: None, "a-new-password-1"),
        ("user4@alpha.example", lambda acc: own_change("user4@alpha.example", "own-new-password-1"),
         lambda acc: None, "own-new-password-1"),
    ]
    for who, end, restore, password in cases:
        account = accounts[who]
        old = account_token(base, who)["access_token"]
        assert call(base, "GET", f"/tenants/{alpha}", old).status_code == 200, who
        end(account)
        unauthorized(call(base, "GET", f"/tenants/{alpha}", old))
        unauthorized(call(base, "POST", f"/tenants/{alpha}/delegations", old,
                          {"principalClientId": "someone@alpha.example", "scope": "tenant:admin"}))
        restore(account)
        # The old token stays ended; a new sign-in gets a working one.
        unauthorized(call(base, "GET", f"/tenants/{alpha}", old))
        r = token_request(base, grant_type="password", username=who, password=password)
        assert r.status_code == 200, (who, r.text)
        assert call(base, "GET", f"/tenants/{alpha}", r.json()["access_token"]).status_code == 200, who

    # A suspended tenant's admin can neither reset passwords nor delegate.
    admin = account_token(base, "user3@alpha.example")["access_token"]
    tenant_status("suspended")
    unauthorized(call(base, "PUT", f"/accounts/{accounts['user0@alpha.example']}/password", admin,
                      {"password": "taken-over-123", "ticketRef": "T-2"}))
    unauthorized(call(base, "POST", f"/tenants/{alpha}/delegations", admin,
                      {"principalClientId": "someone@alpha.example", "scope": "tenant:admin"}))
    tenant_status("active")
    assert call(base, "GET", f"/tenants/{alpha}", admin).status_code == 200
    assert d.wait_for("admin api request refused: the token's account is gone, suspended, or its tenant is not "
                      "active")

    # A purged account's token is refused, also once the address is an account again.
    purge(base, tok, accounts["user3@alpha.example"])
    unauthorized(call(base, "GET", f"/tenants/{alpha}", admin))
    create_account(base, tok, alpha, "user3", a["domainId"])
    unauthorized(call(base, "GET", f"/tenants/{alpha}", admin))
    assert d.stop() == 0


def imap_login(d, user):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(user, PASSWORD)
    return c


def test_what_an_address_was_given_does_not_pass_to_its_next_holder(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 3)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd, tmp_path)
    alpha, beta, accounts = a["tenantId"], b["tenantId"], a["accounts"]
    owner, reader = "user0@alpha.example", "user1@alpha.example"

    # The reader is an admin of Alpha (under its address and an alias) and may
    # read the owner's INBOX.
    assert call(base, "PATCH", f"/accounts/{accounts[reader]}", tok,
                {"aliases": ["reader@alpha.example"]}).status_code == 200
    delegate(base, tok, alpha, reader)
    delegate(base, tok, alpha, "reader@alpha.example", "helpdesk:read")
    r = call(base, "PUT", f"/accounts/{accounts[owner]}/acl", tok, {"mailbox": "INBOX", "identifier": reader,
                                                                    "rights": "lr"})
    assert r.status_code == 200, r.text
    assert [g["identifier"] for g in call(base, "GET", f"/accounts/{accounts[owner]}/acl", tok).json()["grants"]] \
        == [reader]

    purge(base, tok, accounts[reader])
    # Nothing names the address any more: not the delegations, not the owner's rights.
    listed = call(base, "GET", f"/tenants/{alpha}/delegations", tok).json()["items"]
    assert [x["principalClientId"] for x in listed] == [], listed
    assert call(base, "GET", f"/accounts/{accounts[owner]}/acl", tok).json()["grants"] == []
    # Whoever is given the address next starts with nothing.
    create_account(base, tok, alpha, "user1", a["domainId"])
    doc = account_token(base, reader)
    assert doc["scope"] == ""
    assert is_problem(call(base, "GET", f"/tenants/{alpha}", doc["access_token"]), 403)
    c = imap_login(d, reader)
    typ, listing = c.list('""', '"Other Users/*"')
    assert typ == "OK" and listing in ([None], []), listing
    c.logout()

    # An address of a domain that moves to another tenant: Alpha delegated to it
    # before anyone held it; after the move, Beta's account at it gets nothing of Alpha.
    r = call(base, "POST", "/domains", tok, {"domain": "move.example", "tenant": alpha})
    assert r.status_code == 200, r.text
    moved = r.json()["domainId"]
    delegate(base, tok, alpha, "boss@move.example")
    delegate(base, tok, alpha, "Boss@Move.Example", "helpdesk:read")
    r = call(base, "DELETE", f"/domains/{moved}", tok)
    assert r.status_code == 200, r.text
    assert call(base, "GET", f"/tenants/{alpha}/delegations", tok).json()["items"] == []
    r = call(base, "POST", "/domains", tok, {"domain": "move.example", "tenant": beta})
    assert r.status_code == 200, r.text
    create_account(base, tok, beta, "boss", r.json()["domainId"])
    doc = account_token(base, "boss@move.example")
    assert doc["scope"] == ""
    assert is_problem(call(base, "GET", f"/tenants/{alpha}", doc["access_token"]), 403)
    assert d.stop() == 0


def test_no_admin_raises_itself_above_its_grants(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 6)
    d, base, tok = start(mirvakd, tmp_path, {"MIRVAK_ADMIN_PLATFORM_ACCOUNTS": "user0@alpha.example,boss@alpha.example"})
    alpha, dom, accounts = a["tenantId"], a["domainId"], a["accounts"]
    operator, helpdesk, tadmin, dadmin, plain = (accounts[f"user{i}@alpha.example"] for i in (0, 1, 2, 3, 4))
    delegate(base, tok, alpha, "user1@alpha.example", "helpdesk:write")
    delegate(base, tok, alpha, "user2@alpha.example")
    r = call(base, "POST", f"/tenants/{alpha}/delegations", tok,
             {"principalClientId": "user3@alpha.example", "scope": "domain:admin", "subjectKind": "domain",
              "subjectId": dom})
    assert r.status_code == 201, r.text
    r = call(base, "POST", "/domains", tok, {"domain": "second.example", "tenant": alpha})
    assert r.status_code == 200, r.text
    second = r.json()["domainId"]
    elsewhere = create_account(base, tok, alpha, "far", second)
    tokens = {who: account_token(base, f"user{i}@alpha.example")["access_token"]
              for i, who in ((1, "helpdesk"), (2, "tadmin"), (3, "dadmin"))}

    password = {"password": "taken-over-123", "ticketRef": "T-9"}
    # (caller, method, path, body, status): an account that holds more than
    # the caller (the platform operator, or a wider delegation) is out of its reach.
    cases = [
        ("helpdesk", "PUT", f"/accounts/{operator}/password", password, 403),
        ("tadmin", "PUT", f"/accounts/{operator}/password", password, 403),
        ("tadmin", "PUT", f"/accounts/{operator}/status", {"status": "suspended"}, 403),
        ("tadmin", "PATCH", f"/accounts/{operator}", {"aliases": ["root@alpha.example"]}, 403),
        ("tadmin", "PUT", f"/accounts/{operator}/sieve", {"script": 'redirect "x@remote.example";'}, 403),
        ("tadmin", "DELETE", f"/accounts/{operator}", None, 403),
        ("tadmin", "POST", f"/tenants/{alpha}/accounts", {"localPart": "boss", "domainId": dom,
                                                          "password": "boss-password-1"}, 403),
        ("helpdesk", "PUT", f"/accounts/{tadmin}/password", password, 403),
        # Every other write to a wider holder's account too: its mailbox rights
        # (the domain administrator would read the tenant administrator's INBOX
        # over IMAP), its quota, its display name.
        ("dadmin", "PUT", f"/accounts/{tadmin}/acl", {"mailbox": "INBOX", "identifier": "user3@alpha.example",
                                                      "rights": "lrswipkxtea"}, 403),
        ("dadmin", "DELETE", f"/accounts/{tadmin}/acl?mailbox=INBOX&identifier=user4@alpha.example", None, 403),
        ("dadmin", "PATCH", f"/accounts/{tadmin}", {"quotaBytes": 1}, 403),
        ("dadmin", "PATCH", f"/accounts/{tadmin}", {"displayName": "Not the admin"}, 403),
        ("dadmin", "PUT", f"/accounts/{tadmin}/status", {"status": "suspended"}, 403),
        ("tadmin", "PATCH", f"/accounts/{operator}", {"quotaBytes": 1}, 403),
        ("tadmin", "PUT", f"/accounts/{operator}/acl", {"mailbox": "INBOX", "identifier": "user2@alpha.example",
                                                       "rights": "lr"}, 403),
        # The same writes reach an account that holds no more than the caller.
        ("dadmin", "PATCH", f"/accounts/{plain}", {"quotaBytes": 50000000, "displayName": "Plain"}, 200),
        ("dadmin", "PUT", f"/accounts/{plain}/acl", {"mailbox": "INBOX", "identifier": "user3@alpha.example",
                                                     "rights": "lr"}, 200),
        ("dadmin", "DELETE", f"/accounts/{plain}/acl?mailbox=INBOX&identifier=user3@alpha.example", None, 200),
        ("helpdesk", "PUT", f"/accounts/{plain}/password", {"password": "new-plain-pw-1", "ticketRef": "T-4"}, 204),
        # A domain's administrator adds addresses of its own domain only ...
        ("dadmin", "PATCH", f"/accounts/{plain}", {"aliases": ["postmaster@second.example"]}, 403),
        ("dadmin", "PATCH", f"/accounts/{plain}", {"aliases": ["help@alpha.example"]}, 200),
        ("dadmin", "POST", f"/tenants/{alpha}/accounts", {"localPart": "d1", "domainId": second}, 403),
        ("dadmin", "POST", f"/tenants/{alpha}/accounts", {"localPart": "d2", "domainId": dom,
                                                          "aliases": ["d2@second.example"]}, 403),
        # ... and can now create them at all (a tenant route, narrowed to its domain).
        ("dadmin", "POST", f"/tenants/{alpha}/accounts", {"localPart": "d3", "domainId": dom}, 201),
        ("dadmin", "POST", f"/tenants/{alpha}/groups", {"address": "team@alpha.example",
                                                        "owner": "user4@alpha.example"}, 201),
        ("dadmin", "POST", f"/tenants/{alpha}/groups", {"address": "team@second.example",
                                                        "owner": "user4@alpha.example"}, 403),
        ("tadmin", "POST", f"/tenants/{alpha}/groups", {"address": "crew@second.example",
                                                        "owner": "far@second.example"}, 201),
        ("dadmin", "GET", f"/tenants/{alpha}/groups/crew@second.example", None, 404),
        ("dadmin", "DELETE", f"/tenants/{alpha}/groups/crew@second.example", None, 404),
        ("dadmin", "GET", f"/tenants/{alpha}/groups/team@alpha.example", None, 200),
        # Plans are read by the tenant's administrator; a tenant administrator
        # hands on the narrower administration of its tenant.
        ("tadmin", "GET", "/plans", None, 200),
        ("tadmin", "POST", f"/tenants/{alpha}/delegations", {"principalClientId": "user5@alpha.example",
                                                             "scope": "helpdesk:read"}, 201),
        ("tadmin", "POST", f"/tenants/{alpha}/delegations", {"principalClientId": "user5@alpha.example",
                                                             "scope": "domain:admin", "subjectKind": "domain",
                                                             "subjectId": second}, 201),
        ("tadmin", "POST", f"/tenants/{alpha}/delegations", {"principalClientId": "user5@alpha.example",
                                                             "scope": "compliance:read"}, 403),
        # A narrower holder is reached (this reset ends the helpdesk token, so it comes last).
        ("tadmin", "PUT", f"/accounts/{helpdesk}/password", {"password": "new-helpdesk-pw", "ticketRef": "T-3"}, 204),
    ]
    for who, method, path, body, status in cases:
        r = call(base, method, path, tokens[who], body)
        assert r.status_code == status, (who, method, path, r.status_code, r.text)
        if status == 403:
            assert is_problem(r, 403)["title"] == "insufficient scope", (who, path)
    assert d.lines_with("admin api request refused: the account holds authority the caller does not")
    assert d.lines_with("admin api request refused: an address lies in a domain the caller's grants do not reach")
    # Nothing of the tenant administrator's account was changed by the refusals.
    held = call(base, "GET", f"/accounts/{tadmin}", tok).json()
    assert held["quotaBytes"] != 1 and held.get("displayName") != "Not the admin", held
    acl = call(base, "GET", f"/accounts/{tadmin}/acl", tok)
    assert acl.status_code == 200 and "user3@alpha.example" not in acl.text, acl.text

    # The operator still signs in with its own password, and holds platform:admin.
    assert account_token(base, "user0@alpha.example")["scope"] == "platform:admin"
    # The domain administrator lists what lies in its domain only.
    listed = call(base, "GET", f"/tenants/{alpha}/accounts?limit=200", tokens["dadmin"])
    assert listed.status_code == 200, listed.text
    addresses = [x["address"] for x in listed.json()["items"]]
    assert "d3@alpha.example" in addresses and all(x.endswith("@alpha.example") for x in addresses), addresses
    assert elsewhere not in [x["id"] for x in listed.json()["items"]]
    domains = call(base, "GET", f"/tenants/{alpha}/domains", tokens["dadmin"]).json()["items"]
    assert [x["domain"] for x in domains] == ["alpha.example"]
    groups = call(base, "GET", f"/tenants/{alpha}/groups", tokens["dadmin"]).json()["items"]
    assert [x["address"] for x in groups] == ["team@alpha.example"]
    assert d.stop() == 0


def test_a_delegate_hands_on_no_more_than_it_holds(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 3)
    d, base, tok = start(mirvakd, tmp_path)
    alpha = a["tenantId"]
    until = int(__import__("time").time()) + 3600
    r = call(base, "POST", f"/tenants/{alpha}/delegations", tok,
             {"principalClientId": "user0@alpha.example", "scope": "tenant:admin", "expiresAt": until})
    assert r.status_code == 201, r.text
    original = r.json()["id"]
    temp = account_token(base, "user0@alpha.example")["access_token"]

    # To itself without expiry, and onward to another: each lasts no longer than its own grant.
    for target in ("user0@alpha.example", "user1@alpha.example"):
        r = call(base, "POST", f"/tenants/{alpha}/delegations", temp, {"principalClientId": target,
                                                                       "scope": "tenant:admin"})
        assert r.status_code == 201, r.text
        assert r.json()["expiresAt"] == until, r.json()
    r = call(base, "POST", f"/tenants/{alpha}/delegations", temp,
             {"principalClientId": "user2@alpha.example", "scope": "helpdesk:read", "expiresAt": until + 999})
    assert r.status_code == 201 and r.json()["expiresAt"] == until, r.text
    r = call(base, "POST", f"/tenants/{alpha}/delegations", temp,
             {"principalClientId": "user2@alpha.example", "scope": "helpdesk:write", "expiresAt": until - 60})
    assert r.status_code == 201 and r.json()["expiresAt"] == until - 60, r.text
    # The user1 holder delegates further on what it was given.
    user1 = account_token(base, "user1@alpha.example")["access_token"]
    r = call(base, "POST", f"/tenants/{alpha}/delegations", user1, {"principalClientId": "user2@alpha.example",
                                                                    "scope": "domain:admin", "subjectKind": "domain",
                                                                    "subjectId": a["domainId"]})
    assert r.status_code == 201 and r.json()["expiresAt"] == until, r.text
    assert len(call(base, "GET", f"/tenants/{alpha}/delegations", tok).json()["items"]) == 6

    # What it granted ends with it: revoking the original removes the whole chain.
    assert call(base, "DELETE", f"/delegations/{original}", tok).status_code == 204
    assert call(base, "GET", f"/tenants/{alpha}/delegations", tok).json()["items"] == []
    for token in (temp, user1):
        assert is_problem(call(base, "GET", f"/tenants/{alpha}", token), 403)
    assert account_token(base, "user2@alpha.example")["scope"] == ""
    assert d.stop() == 0


def test_an_idempotency_key_runs_its_request_once(mirvakd, tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    a = seed(mirvakd, "Alpha", "alpha.example", 1)
    d, base, tok = start(mirvakd, tmp_path)
    alpha, dom = a["tenantId"], a["domainId"]
    bulk = {"format": "inline", "dryRun": True, "items": [{"domainId": dom, "localPart": f"b{i}"} for i in range(50)]}
    # (path, body, the status of the one request that runs it, what the answer names)
    cases = [
        (f"/tenants/{alpha}/accounts/bulk", bulk, 202, "jobId"),
        (f"/tenants/{alpha}/accounts", {"localPart": "once", "domainId": dom}, 201, "id"),
        ("/tenants", {"name": "Once Ltd"}, 201, "id"),
    ]
    for n, (path, body, created, member) in enumerate(cases):
        headers = {"Idempotency-Key": f"parallel-{n}"}
        with ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda _: call(base, "POST", path, tok, body, headers), range(8)))
        statuses = sorted(r.status_code for r in answers)
        assert set(statuses) <= {created, 200, 409} and statuses.count(created) >= 1, (path, statuses)
        made = {r.json()[member] for r in answers if r.status_code in (200, 201, 202)}
        assert len(made) == 1, (path, statuses, made)
        if created != 202:
            assert statuses.count(created) == 1, (path, statuses)
        for r in answers:
            if r.status_code == 409:
                assert is_problem(r, 409)["detail"].startswith("a request with this idempotency key is still being")
        # Once done, the same body replays; another body is refused.
        again = call(base, "POST", path, tok, body, headers)
        assert again.status_code in (200, 202) and again.json()[member] in made, again.text
        other = dict(body, **({"name": "Twice Ltd"} if "name" in body else {"dryRun": False}
                              if "items" in body else {"localPart": "twice"}))
        assert is_problem(call(base, "POST", path, tok, other, headers), 422)["title"] == "idempotency key reused"
    listed = [x["address"] for x in call(base, "GET", f"/tenants/{alpha}/accounts", tok).json()["items"]]
    assert listed.count("once@alpha.example") == 1
    assert len([t for t in call(base, "GET", "/tenants?limit=200", tok).json()["items"]
                if t["name"] == "Once Ltd"]) == 1
    assert d.stop() == 0


def test_jobs_show_only_to_grants_over_their_tenant(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 1)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    alpha, beta = a["tenantId"], b["tenantId"]
    d, base, _ = start(mirvakd, tmp_path, {
        "MIRVAK_ADMIN_PLATFORM_ACCOUNTS": "user0@alpha.example",
        # Beta's administrator, with a platform-wide grant that no job route lists.
        "MIRVAK_ADMIN_CLIENT_SCOPES": f"tenant:admin@tenant:{beta} mailops:read helpdesk:write"})
    operator = account_token(base, "user0@alpha.example")["access_token"]
    client = client_token(base)

    def queue(token, tenant, domain):
        r = call(base, "POST", f"/tenants/{tenant}/accounts/bulk", token,
                 {"format": "inline", "dryRun": True, "items": [{"domainId": domain, "localPart": "x"}]})
        assert r.status_code == 202, r.text
        return r.json()["jobId"]

    alpha_job, beta_job = queue(operator, alpha, a["domainId"]), queue(client, beta, b["domainId"])
    listed = {j["id"] for j in call(base, "GET", "/jobs", client).json()["items"]}
    assert listed == {beta_job}, listed
    assert is_problem(call(base, "GET", f"/jobs/{alpha_job}", client), 404)
    assert call(base, "GET", f"/jobs/{beta_job}", client).status_code == 200
    assert {j["id"] for j in call(base, "GET", "/jobs", operator).json()["items"]} == {alpha_job, beta_job}
    assert d.stop() == 0


def test_a_tenant_administrator_reaches_nothing_of_another_tenant_through_a_body(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 2)
    b = seed(mirvakd, "Beta", "beta.example", 2)
    d, base, tok = start(mirvakd, tmp_path)
    alpha, beta = a["tenantId"], b["tenantId"]
    delegate(base, tok, alpha, "user0@alpha.example")
    r = call(base, "POST", f"/tenants/{alpha}/delegations", tok,
             {"principalClientId": "user1@alpha.example", "scope": "domain:admin", "subjectKind": "domain",
              "subjectId": a["domainId"]})
    assert r.status_code == 201, r.text
    admin = account_token(base, "user0@alpha.example")["access_token"]
    dadmin = account_token(base, "user1@alpha.example")["access_token"]
    mine = a["accounts"]["user1@alpha.example"]
    before = {p: call(base, "GET", p, tok).text for p in (f"/tenants/{beta}/accounts", f"/tenants/{beta}/domains",
                                                             f"/tenants/{beta}/groups", f"/tenants/{beta}/delegations")}
    # (caller, method, path, body): Alpha's administrators name Beta's domain,
    # addresses or tenant inside a request on their own routes; each is
    # refused (400 bad input, 403 out of reach, 404 as if it did not exist,
    # or an {"ok":false} answer).
    cases = [
        (admin, "POST", f"/tenants/{alpha}/accounts", {"localPart": "x1", "domainId": b["domainId"],
                                                       "password": "xx-password-1"}),
        (admin, "POST", f"/tenants/{alpha}/accounts", {"localPart": "x2", "domain": "BETA.EXAMPLE.",
                                                       "password": "xx-password-1"}),
        (admin, "POST", f"/tenants/{alpha}/accounts", {"localPart": "x3@beta.example", "domainId": a["domainId"],
                                                       "password": "xx-password-1"}),
        (admin, "PATCH", f"/accounts/{mine}", {"aliases": ["ADMIN@Beta.Example."]}),
        (admin, "PATCH", f"/accounts/{mine}", {"aliases": ["user0@beta.example"]}),
        (admin, "POST", f"/tenants/{alpha}/groups", {"address": "grp@beta.example",
                                                     "owner": "user0@alpha.example"}),
        (admin, "PUT", f"/accounts/{mine}/acl", {"mailbox": "INBOX", "identifier": "user0@beta.example",
                                                 "rights": "lr"}),
        (admin, "POST", f"/tenants/{alpha}/delegations", {"principalClientId": "user1@alpha.example",
                                                          "scope": "domain:admin", "subjectKind": "domain",
                                                          "subjectId": b["domainId"]}),
        (admin, "POST", f"/tenants/{alpha}/delegations", {"principalClientId": "user1@alpha.example",
                                                          "scope": "tenant:admin", "subjectId": beta}),
        (admin, "POST", f"/tenants/{alpha}/delegations", {"principalClientId": "user1@alpha.example",
                                                          "scope": "reseller:admin"}),
        (admin, "POST", f"/tenants/{alpha}/domains", {"domain": "sub.beta.example"}),
        (dadmin, "PATCH", f"/accounts/{mine}", {"aliases": ["me@beta.example"]}),
        (dadmin, "POST", f"/tenants/{alpha}/accounts", {"localPart": "x4", "domainId": b["domainId"]}),
    ]
    for who, method, path, body in cases:
        r = call(base, method, path, who, body)
        case = (method, path, body, r.status_code, r.text)
        assert r.status_code in (400, 403, 404) or (r.status_code == 200 and r.json()["ok"] is False), case
    # Beta's records are as they were; no address of Beta's domain went to Alpha.
    assert {p: call(base, "GET", p, tok).text for p in before} == before
    listed = call(base, "GET", f"/tenants/{alpha}/accounts?limit=200", tok).json()["items"]
    assert not [x for x in listed if "beta.example" in (x["address"] + " ".join(x.get("aliases", []))).lower()]
    assert d.stop() == 0


OUTSIDE = "principalClientId must be an address in one of this tenant's domains; only the platform delegates to others"


def test_a_tenant_delegates_inside_itself_and_shields_nothing_from_another_tenant(mirvakd, tmp_path):
    a = seed(mirvakd, "Alpha", "alpha.example", 2)
    b = seed(mirvakd, "Beta", "beta.example", 4)
    d, base, tok = start(mirvakd, tmp_path)
    alpha, beta, ab = a["tenantId"], b["tenantId"], b["accounts"]
    # Each tenant's own administrator (made by the platform); Beta's domain administrator.
    delegate(base, tok, alpha, "user0@alpha.example")
    delegate(base, tok, beta, "user0@beta.example")
    r = call(base, "POST", f"/tenants/{beta}/delegations", tok,
             {"principalClientId": "user3@beta.example", "scope": "domain:admin", "subjectKind": "domain",
              "subjectId": b["domainId"]})
    assert r.status_code == 201, r.text
    a1, a2, d2 = (account_token(base, who)["access_token"]
                  for who in ("user0@alpha.example", "user0@beta.example", "user3@beta.example"))

    # (principal, scope, status): Alpha's administrator delegates to addresses
    # of Alpha's domains only, whether the address exists, and whatever its spelling.
    cases = [
        ("newhire@beta.example", "helpdesk:read", 403),
        ("postmaster@beta.example", "tenant:admin", 403),
        ("user1@beta.example", "tenant:admin", 403),
        (" USER1@Beta.Example ", "helpdesk:read", 403),
        ("someone@nowhere.example", "helpdesk:read", 403),
        ("ops-bot", "helpdesk:read", 403),
        ("@alpha.example", "helpdesk:read", 403),
        ("user1@alpha.example", "helpdesk:read", 201),
        ("Later@Alpha.Example", "helpdesk:read", 201),
    ]
    for principal, scope, status in cases:
        r = call(base, "POST", f"/tenants/{alpha}/delegations", a1, {"principalClientId": principal, "scope": scope})
        assert r.status_code == status, (principal, r.status_code, r.text)
        if status == 403:
            assert is_problem(r, 403)["detail"] == OUTSIDE, principal
    assert d.lines_with("admin api request refused: a delegation names a principal outside the tenant's domains")
    assert not [x for x in call(base, "GET", f"/tenants/{alpha}/delegations", tok).json()["items"]
                if "beta.example" in x["principalClientId"].lower()]

    # The platform may delegate to anyone. Alpha's grants held by Beta's
    # addresses then shield nothing from Beta's own administrators.
    delegate(base, tok, alpha, "user1@beta.example")
    delegate(base, tok, alpha, "postmaster@beta.example", "helpdesk:read")
    delegate(base, tok, alpha, "user2@beta.example")
    delegate(base, tok, beta, "user2@beta.example")
    target = ab["user1@beta.example"]
    # (caller, method, path, body, status)
    writes = [
        (a2, "PATCH", f"/accounts/{target}", {"displayName": "Managed by Beta"}, 200),
        (a2, "PUT", f"/accounts/{target}/sieve", {"script": "keep;"}, 204),
        (a2, "PUT", f"/accounts/{target}/password", {"password": "beta-reset-123", "ticketRef": "T-7"}, 204),
        (a2, "PUT", f"/accounts/{target}/status", {"status": "suspended"}, 200),
        (a2, "POST", f"/tenants/{beta}/accounts", {"localPart": "postmaster", "domainId": b["domainId"],
                                                   "password": "postmaster-pw-1"}, 201),
        (a2, "DELETE", f"/accounts/{target}", None, 202),
        # A grant over Beta itself still counts, and the refusal names only it.
        (d2, "PATCH", f"/accounts/{ab['user2@beta.example']}", {"displayName": "x"}, 403),
    ]
    for who, method, path, body, status in writes:
        r = call(base, method, path, who, body)
        assert r.status_code == status, (method, path, r.status_code, r.text)
        assert alpha not in r.text, (method, path, r.text)
    r = call(base, "PATCH", f"/accounts/{ab['user2@beta.example']}", d2, {"displayName": "x"})
    assert f"tenant:admin@tenant:{beta}" in is_problem(r, 403)["detail"], r.text

    # Adding a name another tenant has proved: refused without naming the holder.
    assert call(base, "POST", "/domains", tok, {"domain": "alpha.example", "tenant": alpha,
                                                "verified": True}).json()["ok"] is True
    for name in ("alpha.example", "ALPHA.Example"):
        r = call(base, "POST", f"/tenants/{beta}/domains", a2, {"domain": name})
        assert r.status_code == 200 and r.json()["ok"] is False, r.text
        assert "already belongs to another tenant" in r.json()["error"] and alpha not in r.text, r.text
    # The platform's own route still names it.
    r = call(base, "POST", "/domains", tok, {"domain": "alpha.example", "tenant": beta})
    assert r.json()["ok"] is False and alpha in r.json()["error"], r.text
    assert d.stop() == 0
