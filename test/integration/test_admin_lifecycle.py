"""Tenant change, tenant deprovisioning and delegated administration against a
running mirvakd: the platform client changes and removes tenants; delegations
to accounts (whose admin tokens then carry exactly the delegated scopes) are
walked through a table of routes that each scope does and does not reach."""

import time
import uuid

from test_admin_api import CLIENT_ID, SECRET, account_token, call, client_token, is_problem, seed


def start(mirvakd):
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET})
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base)


def test_tenant_change_and_deprovisioning(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 2)
    d, base, tok = start(mirvakd)
    tid = a["tenantId"]
    before = call(base, "GET", f"/tenants/{tid}", tok).json()

    # Status changes are stored as given, in any direction; nothing else moves.
    for body, status in (({}, "active"), ({"status": None}, "active"), ({"status": "deprovisioning"}, "deprovisioning"),
                         ({"status": "active", "name": "ignored"}, "active"), ({"status": "suspended"}, "suspended")):
        r = call(base, "PATCH", f"/tenants/{tid}", tok, body)
        assert r.status_code == 200, (body, r.text)
        assert r.json() == {**before, "status": status}
        assert list(r.json()) == list(before)
    assert call(base, "GET", f"/tenants/{tid}", tok).json()["status"] == "suspended"
    assert call(base, "PATCH", f"/tenants/{tid}", tok, {"status": "Active"}).status_code == 422
    doc = is_problem(call(base, "PATCH", f"/tenants/{tid}", tok, {"planId": "gold", "status": "active"}), 400)
    assert (doc["title"], doc["detail"]) == ("unknown planId", "no plan gold")
    assert call(base, "GET", f"/tenants/{tid}", tok).json()["status"] == "suspended"  # nothing written

    # A plan change subscribes the tenant to the plan's current version, then
    # stores planId (with the status given beside it); new accounts then take
    # the plan's quota. A retired plan takes no new subscribers.
    r = call(base, "POST", "/plans", tok, {"name": "Gold", "quotaBytes": 7_000_000})
    assert r.status_code == 201, r.text
    gold = r.json()["id"]
    r = call(base, "PATCH", f"/tenants/{tid}", tok, {"planId": gold, "status": "active"})
    assert r.status_code == 200, r.text
    assert r.json() == {**before, "status": "active", "planId": gold}
    logged = d.lines_with("a tenant was subscribed to a plan through the admin api")
    deadline = time.monotonic() + 10
    while not logged and time.monotonic() < deadline:
        time.sleep(0.05)
        logged = d.lines_with("a tenant was subscribed to a plan through the admin api")
    assert logged and gold in logged[0] and f"client:{CLIENT_ID}" in logged[0], logged
    usage = call(base, "GET", f"/usage/tenants/{tid}", tok)
    assert usage.status_code == 200 and gold in usage.text, usage.text
    r = call(base, "POST", "/plans", tok, {"name": "Old"})
    old_plan = r.json()["id"]
    assert call(base, "PATCH", f"/plans/{old_plan}", tok, {"status": "retired"}).status_code == 200
    doc = is_problem(call(base, "PATCH", f"/tenants/{tid}", tok, {"planId": old_plan}), 409)
    assert doc["title"] == "plan retired"
    assert call(base, "GET", f"/tenants/{tid}", tok).json()["planId"] == gold
    r = call(base, "PATCH", f"/tenants/{tid}", tok, {"status": "suspended"})
    assert r.status_code == 200 and r.json()["planId"] == gold
    ghost = str(uuid.uuid4())
    assert is_problem(call(base, "PATCH", f"/tenants/{ghost}", tok, {}), 404)["detail"] == \
        f"tenant {ghost} does not exist"

    # Deprovisioning refuses while domains, then accounts, remain.
    doc = is_problem(call(base, "DELETE", f"/tenants/{tid}", tok), 409)
    assert doc["title"] == "tenant still has domains"
    assert doc["detail"] == ("this tenant still owns 1 domain(s) \u2014 remove them first. "
                             "For example: alpha.example")
    assert call(base, "GET", f"/tenants/{tid}", tok).status_code == 200

    # An empty tenant goes at once, with its name; a second removal is 404.
    r = call(base, "POST", "/tenants", tok, {"name": "Empty Co"})
    assert r.status_code == 201, r.text
    empty = r.json()["id"]
    r = call(base, "DELETE", f"/tenants/{empty}", tok)
    assert r.status_code == 200, r.text
    assert list(r.json()) == ["note", "ok", "tenantId"]
    assert r.json()["ok"] is True and r.json()["tenantId"] == empty
    assert r.json()["note"].startswith("the tenant row and its name index are gone.")
    assert call(base, "GET", f"/tenants/{empty}", tok).status_code == 404
    assert is_problem(call(base, "DELETE", f"/tenants/{empty}", tok), 404)["detail"] == \
        f"tenant {empty} does not exist"
    # The name is free again.
    assert call(base, "POST", "/tenants", tok, {"name": "Empty Co"}).status_code == 201
    assert d.lines_with("tenant deprovisioned")
    assert d.stop() == 0


def delegate(base, tok, tenant, body):
    return call(base, "POST", f"/tenants/{tenant}/delegations", tok, body)


def test_delegated_admins_reach_exactly_what_was_delegated(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 4)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    d, base, tok = start(mirvakd)
    alpha, beta = a["tenantId"], b["tenantId"]
    helpdesk, tadmin, dadmin = "user0@alpha.example", "user1@alpha.example", "user2@alpha.example"

    # Nothing delegated yet: an account's admin token holds no scope.
    assert account_token(base, helpdesk)["scope"] == ""
    r = delegate(base, tok, alpha, {"principalClientId": helpdesk, "scope": "helpdesk:read"})
    assert r.status_code == 201, r.text
    view = r.json()
    assert list(view) == ["id", "principalClientId", "scope", "subjectKind", "subjectId", "tenantId", "createdAt",
                          "active"]
    assert (view["subjectKind"], view["subjectId"], view["tenantId"], view["active"]) == ("tenant", alpha, alpha, True)
    assert delegate(base, tok, alpha, {"principalClientId": tadmin, "scope": " tenant:admin "}).status_code == 201
    r = delegate(base, tok, alpha, {"principalClientId": dadmin, "scope": "domain:admin", "subjectKind": "domain",
                                    "subjectId": a["domainId"], "note": "mail admin"})
    assert r.status_code == 201, r.text
    assert r.json()["note"] == "mail admin"

    tokens = {who: account_token(base, who)["access_token"] for who in (helpdesk, tadmin, dadmin)}
    assert account_token(base, helpdesk)["scope"] == f"helpdesk:read@tenant:{alpha}"
    account = a["accounts"]["user3@alpha.example"]  # holds no grant of its own
    # (method, path, body) -> the status each holder gets; 404 is "not yours".
    table = [
        # A domain's administrator lists the accounts of its domain.
        ("GET", f"/tenants/{alpha}/accounts", None, {helpdesk: 200, tadmin: 200, dadmin: 200}),
        ("GET", f"/tenants/{beta}/accounts", None, {helpdesk: 404, tadmin: 404, dadmin: 404}),
        ("GET", f"/accounts/{account}", None, {helpdesk: 200, tadmin: 200, dadmin: 200}),
        ("PUT", f"/accounts/{account}/status", {"status": "active"}, {helpdesk: 403, tadmin: 200, dadmin: 200}),
        ("PUT", f"/accounts/{account}/password", {"password": "new-pass-1234567", "ticketRef": "T-1"},
         {helpdesk: 403, tadmin: 204, dadmin: 403}),
        ("GET", f"/domains/{a['domainId']}", None, {helpdesk: 200, tadmin: 200, dadmin: 200}),
        ("GET", f"/domains/{b['domainId']}", None, {helpdesk: 404, tadmin: 404, dadmin: 404}),
        ("GET", f"/tenants/{alpha}/delegations", None, {helpdesk: 403, tadmin: 200, dadmin: 403}),
        ("GET", f"/tenants/{alpha}", None, {helpdesk: 200, tadmin: 200, dadmin: 403}),
        ("PATCH", f"/tenants/{alpha}", {}, {helpdesk: 403, tadmin: 403, dadmin: 403}),
        ("DELETE", f"/tenants/{alpha}", None, {helpdesk: 403, tadmin: 403, dadmin: 403}),
        ("GET", "/mailops/queue/messages", None, {helpdesk: 403, tadmin: 403, dadmin: 403}),
        ("GET", "/mailops/trace/m-1", None, {helpdesk: 403, tadmin: 403, dadmin: 403}),
        ("GET", "/tenants", None, {helpdesk: 403, tadmin: 403, dadmin: 403}),
    ]
    for method, path, body, want in table:
        for who, status in want.items():
            r = call(base, method, path, tokens[who], body)
            assert r.status_code == status, (who, method, path, r.status_code, r.text)

    # Delegating onward: only what the caller holds, only inside its tenant.
    t = tokens[tadmin]
    r = delegate(base, t, alpha, {"principalClientId": helpdesk, "scope": "tenant:admin",
                                  "expiresAt": int(time.time()) + 3600})
    assert r.status_code == 201, r.text
    onward = r.json()
    assert onward["active"] is True and "expiresAt" in onward
    doc = is_problem(delegate(base, t, alpha, {"principalClientId": helpdesk, "scope": "compliance:read"}), 403)
    assert doc["detail"] == "a delegation cannot grant authority the caller does not itself hold on this subject"
    assert d.lines_with("admin api request refused: delegation would exceed the caller's own authority")
    doc = is_problem(delegate(base, t, alpha, {"principalClientId": helpdesk, "scope": "tenant:admin",
                                               "subjectKind": "domain", "subjectId": b["domainId"]}), 404)
    assert doc["detail"] == f"domain {b['domainId']} does not exist"
    assert is_problem(delegate(base, t, beta, {"principalClientId": helpdesk, "scope": "tenant:admin"}), 404)
    doc = is_problem(delegate(base, t, alpha, {"principalClientId": "   ", "scope": "tenant:admin"}), 403)
    assert doc["detail"] == "principalClientId must be a non-empty client identifier"
    doc = is_problem(delegate(base, tok, alpha, {"principalClientId": helpdesk, "scope": "platform:admin"}), 403)
    assert doc["detail"].startswith("platform:admin cannot be bound to a tenant or a domain")
    doc = is_problem(delegate(base, tok, alpha, {"principalClientId": helpdesk, "scope": "TENANT:ADMIN"}), 400)
    assert doc["detail"] == "unknown scope: TENANT:ADMIN"
    doc = is_problem(delegate(base, tok, alpha, {"principalClientId": helpdesk, "scope": "tenant:admin",
                                                 "subjectKind": "platform"}), 400)
    assert doc["detail"].startswith("a delegation cannot have the platform as its subject;")
    doc = is_problem(delegate(base, tok, alpha, {"principalClientId": helpdesk, "scope": "tenant:admin",
                                                 "subjectKind": "Tenant"}), 400)
    assert doc["detail"] == 'subjectKind must be "tenant" or "domain" and subjectId must not be empty'
    assert delegate(base, tok, alpha, {"scope": "tenant:admin"}).status_code == 422
    # The helpdesk holder now also holds tenant:admin through the onward delegation.
    r = call(base, "PUT", f"/accounts/{account}/status", tokens[helpdesk], {"status": "active"})
    assert r.status_code == 200, r.text

    # An expired delegation is stored and listed but grants nothing.
    r = delegate(base, tok, beta, {"principalClientId": dadmin, "scope": "tenant:admin",
                                   "expiresAt": int(time.time()) - 3600})
    assert r.status_code == 201 and r.json()["active"] is False, r.text
    expired = r.json()["id"]
    assert call(base, "GET", f"/tenants/{beta}/accounts", tokens[dadmin]).status_code == 404
    listed = call(base, "GET", f"/tenants/{beta}/delegations", tok).json()["items"]
    assert [(x["id"], x["active"]) for x in listed] == [(expired, False)]

    # Listing: every delegation of the tenant, in id order.
    items = call(base, "GET", f"/tenants/{alpha}/delegations", t).json()["items"]
    assert len(items) == 4 and [x["id"] for x in items] == sorted(x["id"] for x in items)

    # Revocation: the onward delegation goes; so does the helpdesk holder's
    # tenant:admin. A tenant administrator of Beta cannot revoke Alpha's.
    assert is_problem(call(base, "DELETE", f"/delegations/{onward['id']}", tokens[dadmin]), 403)
    r = call(base, "DELETE", f"/delegations/{onward['id']}", t)
    assert r.status_code == 204 and r.content == b"", r.text
    assert d.lines_with("admin delegation revoked")
    assert call(base, "PUT", f"/accounts/{account}/status", tokens[helpdesk], {"status": "active"}).status_code == 403
    assert is_problem(call(base, "DELETE", f"/delegations/{onward['id']}", tok), 404)["detail"] == \
        f"delegation {onward['id']} does not exist"
    # A holder may revoke its own delegation; it then holds nothing.
    own = next(x["id"] for x in items if x["principalClientId"] == tadmin)
    assert call(base, "DELETE", f"/delegations/{own}", t).status_code == 204
    assert call(base, "GET", f"/tenants/{alpha}/accounts", t).status_code == 403
    assert d.stop() == 0
