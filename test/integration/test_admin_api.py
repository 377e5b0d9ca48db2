"""The admin API on mirvakd's HTTP listener: the token endpoint, and every
protected route behind the bearer and authorization layers, walked with no
token, an expired token, another tenant's admin token, a token without the
route's scope and a valid token."""

import json
import re
import subprocess
import uuid

import pytest
import requests

from conftest import faked_clock, run_seed
from test_smtp_checks import AUDIENCE, ISSUER, provider  # noqa: F401  (the HTTPS key-set fixture)

PASSWORD = "adminpw4tests"
CLIENT_ID = "ops-console"
SECRET = "a-long-random-admin-secret-for-tests"
CHALLENGE = 'Bearer realm="mirvak-admin"'

# Every protected route: method, path, the scopes any one of which admits,
# and what the caller's grants must reach.
ROUTES = [
    ('DELETE', '/accounts/{account_id}', ['tenant:admin'], 'AccountParam'),
    ('GET', '/usage/tenants/{tenant_id}', ['platform:admin', 'reseller:admin', 'tenant:admin'], 'TenantParam'),
    ('POST', '/tenants/{tenant_id}/accounts/bulk', ['tenant:admin'], 'TenantParam'),
    ('GET', '/jobs', ['platform:admin', 'tenant:admin'], 'HandlerScoped'),
    ('GET', '/jobs/{job_id}', ['platform:admin', 'tenant:admin', 'helpdesk:read'], 'HandlerScoped'),
    ('GET', '/ops/overview', ['mailops:read'], 'PlatformWide'),
    ('GET', '/ops/alerts', ['mailops:read'], 'PlatformWide'),
    ('GET', '/mailops/queue/messages', ['mailops:read', 'platform:admin'], 'PlatformWide'),
    ('GET', '/mailops/queue/messages/{queue_id}', ['mailops:read', 'platform:admin'], 'PlatformWide'),
    ('DELETE', '/mailops/queue/messages/{queue_id}', ['mailops:write', 'platform:admin'], 'PlatformWide'),
    ('POST', '/mailops/queue/messages/{queue_id}/retry', ['mailops:write', 'platform:admin'], 'PlatformWide'),
    ('GET', '/mailops/queue/status', ['mailops:read', 'platform:admin'], 'PlatformWide'),
    ('PUT', '/mailops/queue/status', ['mailops:write', 'platform:admin'], 'PlatformWide'),
    ('GET', '/mailops/trace/{message_id}', ['mailops:read', 'helpdesk:read', 'platform:admin'], 'PlatformWide'),
    ('GET', '/ops/deliverability', ['mailops:read'], 'PlatformWide'),
    ('GET', '/settings', ['platform:admin'], 'PlatformWide'),
    ('PUT', '/settings/{key}', ['platform:admin'], 'PlatformWide'),
    ('DELETE', '/settings/{key}', ['platform:admin'], 'PlatformWide'),
    ('GET', '/domains', ['platform:admin'], 'PlatformWide'),
    ('POST', '/domains', ['platform:admin'], 'PlatformWide'),
    ('GET', '/tenants/{tenant_id}/domains', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'TenantParam'),
    ('POST', '/tenants/{tenant_id}/domains', ['tenant:admin'], 'TenantParam'),
    ('DELETE', '/domains/{domain_id}', ['tenant:admin'], 'DomainParam'),
    ('GET', '/domains/{domain_id}', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'DomainParam'),
    ('PATCH', '/domains/{domain_id}', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('GET', '/domains/{domain_id}/dns-records', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'DomainParam'),
    ('POST', '/domains/{domain_id}/dkim/rotate', ['tenant:admin', 'platform:admin'], 'DomainParam'),
    ('POST', '/domains/{domain_id}/ownership', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('POST', '/domains/verify', ['tenant:admin', 'domain:admin'], 'Unaddressed'),
    ('GET', '/domains/{domain_id}/dns/audit', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('GET', '/domains/{domain_id}/dns', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('PUT', '/domains/{domain_id}/dns', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('PUT', '/domains/{domain_id}/dns/records', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('DELETE', '/domains/{domain_id}/dns/records/{record_id}', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('GET', '/domains/{domain_id}/encryption', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('PUT', '/domains/{domain_id}/encryption', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('GET', '/domains/{domain_id}/settings', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('PUT', '/domains/{domain_id}/settings/{key}', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('DELETE', '/domains/{domain_id}/settings/{key}', ['tenant:admin', 'domain:admin'], 'DomainParam'),
    ('GET', '/plans', ['platform:admin', 'reseller:admin', 'tenant:admin'], 'Unaddressed'),
    ('POST', '/plans', ['platform:admin'], 'PlatformWide'),
    ('GET', '/plans/{plan_id}', ['platform:admin', 'reseller:admin', 'tenant:admin'], 'Unaddressed'),
    ('PATCH', '/plans/{plan_id}', ['platform:admin'], 'PlatformWide'),
    ('DELETE', '/plans/{plan_id}', ['platform:admin'], 'PlatformWide'),
    ('GET', '/tenants', ['platform:admin', 'reseller:admin'], 'PlatformWide'),
    ('POST', '/tenants', ['platform:admin', 'reseller:admin'], 'PlatformWide'),
    ('GET', '/tenants/{tenant_id}', ['platform:admin', 'reseller:admin', 'tenant:admin', 'helpdesk:read'], 'TenantParam'),
    ('PATCH', '/tenants/{tenant_id}', ['platform:admin', 'reseller:admin'], 'TenantParam'),
    ('DELETE', '/tenants/{tenant_id}', ['platform:admin'], 'TenantParam'),
    ('GET', '/tenants/{tenant_id}/accounts', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'TenantParam'),
    ('POST', '/tenants/{tenant_id}/accounts', ['tenant:admin', 'domain:admin'], 'TenantParam'),
    ('GET', '/tenants/{tenant_id}/groups', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'TenantParam'),
    ('POST', '/tenants/{tenant_id}/groups', ['tenant:admin', 'domain:admin'], 'TenantParam'),
    ('GET', '/tenants/{tenant_id}/groups/{address}', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'TenantParam'),
    ('PATCH', '/tenants/{tenant_id}/groups/{address}', ['tenant:admin', 'domain:admin'], 'TenantParam'),
    ('DELETE', '/tenants/{tenant_id}/groups/{address}', ['tenant:admin', 'domain:admin'], 'TenantParam'),
    ('GET', '/tenants/{tenant_id}/delegations', ['tenant:admin', 'platform:admin'], 'TenantParam'),
    ('POST', '/tenants/{tenant_id}/delegations', ['tenant:admin', 'platform:admin'], 'TenantParam'),
    ('DELETE', '/delegations/{delegation_id}', ['tenant:admin', 'platform:admin'], 'DelegationParam'),
    ('GET', '/accounts/{account_id}', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'AccountParam'),
    ('PATCH', '/accounts/{account_id}', ['tenant:admin', 'domain:admin'], 'AccountParam'),
    ('POST', '/accounts/{account_id}/restores', ['tenant:admin', 'compliance:write'], 'AccountParam'),
    ('GET', '/accounts/{account_id}/acl', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'AccountParam'),
    ('PUT', '/accounts/{account_id}/acl', ['tenant:admin', 'domain:admin'], 'AccountParam'),
    ('DELETE', '/accounts/{account_id}/acl', ['tenant:admin', 'domain:admin'], 'AccountParam'),
    ('PUT', '/accounts/{account_id}/status', ['tenant:admin', 'domain:admin', 'platform:admin'], 'AccountParam'),
    ('PUT', '/accounts/{account_id}/password', ['tenant:admin', 'helpdesk:write'], 'AccountParam'),
    ('GET', '/accounts/{account_id}/sieve', ['tenant:admin', 'domain:admin', 'helpdesk:read'], 'AccountParam'),
    ('PUT', '/accounts/{account_id}/sieve', ['tenant:admin', 'domain:admin'], 'AccountParam'),
    ('GET', '/webhooks', ['platform:admin', 'tenant:admin', 'domain:admin'], 'HandlerScoped'),
    ('POST', '/webhooks', ['platform:admin', 'tenant:admin', 'domain:admin'], 'HandlerScoped'),
    ('DELETE', '/webhooks/{webhook_id}', ['platform:admin', 'tenant:admin', 'domain:admin'], 'HandlerScoped'),
    ('GET', '/webhooks/{webhook_id}/deliveries', ['platform:admin', 'tenant:admin', 'domain:admin'], 'HandlerScoped'),
]


def seed(mirvakd, tenant, domain, accounts):
    """Creates a tenant with a domain and accounts; gives their ids."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    ids = mirvakd.data_dir.parent / f"ids-{domain}.json"
    return run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", tenant, "--domain", domain,
                    "--mailboxes", str(accounts), "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
                    "--concurrency", "1", ids_file=ids)


def token_request(base, **form):
    return requests.post(f"{base}/admin/api/oauth/token", data=form, timeout=30)


def client_token(base, scope=None):
    form = {"grant_type": "client_credentials", "client_id": CLIENT_ID, "client_secret": SECRET}
    if scope is not None:
        form["scope"] = scope
    r = token_request(base, **form)
    assert r.status_code == 200, r.text
    return r.json()["access_token"]


def account_token(base, username):
    r = token_request(base, grant_type="password", username=username, password=PASSWORD)
    assert r.status_code == 200, r.text
    return r.json()


def call(base, method, path, token=None, body=None, headers=None):
    h = dict(headers or {})
    if token is not None:
        h["Authorization"] = f"Bearer {token}"
    data = None
    if method in ("POST", "PUT", "PATCH"):
        h.setdefault("Content-Type", "application/json")
        data = json.dumps(body if body is not None else {})
    return requests.request(method, f"{base}/admin/api{path}", data=data, headers=h, timeout=30)


def fill(path, values):
    return re.sub(r"\{(\w+)\}", lambda m: values[m.group(1)], path)


def is_problem(r, status):
    assert r.status_code == status, (r.status_code, r.text)
    assert r.headers["content-type"] == "application/problem+json", r.headers
    doc = r.json()
    assert list(doc) == ["detail", "status", "title", "type"], doc
    assert doc["status"] == status and doc["type"] == "about:blank"
    return doc


def values_for(ids, domain, delegation):
    account = next(iter(sorted(ids["accounts"].items())))[1]
    return {"tenant_id": ids["tenantId"], "domain_id": ids["domainId"], "account_id": account,
            "delegation_id": delegation, "address": f"team@{domain}", "job_id": "job-1", "queue_id": "q-1",
            "message_id": "m-1", "key": "links.ttl_days", "record_id": "r-1", "webhook_id": "w-1", "plan_id": "p-1"}


PARAM_RULES = ("TenantParam", "DomainParam", "AccountParam", "DelegationParam")
RESOURCE = {"TenantParam": ("tenant", "tenant_id"), "DomainParam": ("domain", "domain_id"),
            "AccountParam": ("account", "account_id"), "DelegationParam": ("delegation", "delegation_id")}


def body_for(method, path, domain, owner):
    if method == "POST" and path == "/tenants/{tenant_id}/groups":
        return {"address": f"team@{domain}", "owner": owner}
    if method == "PUT" and path.endswith("/settings/{key}"):
        return {"value": 30}
    return {}


def admitted(r):
    """The request went through both layers: the handler answered."""
    assert r.status_code not in (401, 403, 404), (r.status_code, r.text)
    assert r.status_code != 500, r.text


# What the built handlers answer to the walk's requests (an empty JSON body
# for writes; the seeded account has no Sieve script).
HANDLED = {
    ('GET', '/tenants'): 200,
    ('GET', '/domains/{domain_id}/dns'): 200,
    ('GET', '/domains/{domain_id}/dns/audit'): 200,
    ('PUT', '/domains/{domain_id}/dns'): 422,  # the walk's empty body has no "mode"
    ('PUT', '/domains/{domain_id}/dns/records'): 422,
    ('DELETE', '/domains/{domain_id}/dns/records/{record_id}'): 404,
    ('POST', '/domains/{domain_id}/ownership'): 200,  # the seeded domain, stored before ownership proofs
    ('POST', '/tenants'): 422,
    ('GET', '/tenants/{tenant_id}'): 200,
    ('GET', '/tenants/{tenant_id}/accounts'): 200,
    ('POST', '/tenants/{tenant_id}/accounts'): 422,
    ('GET', '/accounts/{account_id}'): 200,
    ('GET', '/tenants/{tenant_id}/groups'): 200,
    ('GET', '/tenants/{tenant_id}/groups/{address}'): 200,  # made by the walk's POST before it
    ('PATCH', '/tenants/{tenant_id}/groups/{address}'): 200,
    ('DELETE', '/tenants/{tenant_id}/groups/{address}'): 204,
    ('PATCH', '/accounts/{account_id}'): 200,
    ('GET', '/accounts/{account_id}/acl'): 200,
    ('PUT', '/accounts/{account_id}/acl'): 400,      # no mailbox named
    ('DELETE', '/accounts/{account_id}/acl'): 400,   # no query
    ('PUT', '/accounts/{account_id}/status'): 422,
    ('PUT', '/accounts/{account_id}/password'): 400,
    ('GET', '/accounts/{account_id}/sieve'): 404,
    ('PUT', '/accounts/{account_id}/sieve'): 422,
    ('GET', '/plans'): 200,
    ('POST', '/plans'): 400,
    ('GET', '/plans/{plan_id}'): 404,
    ('PATCH', '/plans/{plan_id}'): 400,
    ('DELETE', '/plans/{plan_id}'): 404,
    ('GET', '/usage/tenants/{tenant_id}'): 200,
    ('PATCH', '/tenants/{tenant_id}'): 200,
    ('DELETE', '/tenants/{tenant_id}'): 409,  # the tenant still has its domain
    ('GET', '/tenants/{tenant_id}/delegations'): 200,
    ('POST', '/tenants/{tenant_id}/delegations'): 422,
    ('GET', '/ops/overview'): 200,
    ('GET', '/ops/alerts'): 501,  # no Alertmanager configured
    ('GET', '/ops/deliverability'): 200,
    ('GET', '/mailops/queue/messages'): 200,
    ('GET', '/mailops/queue/messages/{queue_id}'): 404,
    ('DELETE', '/mailops/queue/messages/{queue_id}'): 400,  # no reason given
    ('POST', '/mailops/queue/messages/{queue_id}/retry'): 404,
    ('GET', '/mailops/queue/status'): 200,
    ('PUT', '/mailops/queue/status'): 422,
    ('GET', '/mailops/trace/{message_id}'): 404,
    ('DELETE', '/delegations/{delegation_id}'): 404,  # the walk's id names no delegation
}

# The detail of the built handlers' 404 answers (the layers' own 404 says
# "... does not exist").
NOT_FOUND_DETAIL = {
    ('DELETE', '/domains/{domain_id}/dns/records/{record_id}'): "record r-1 does not exist",
    ('GET', '/accounts/{account_id}/sieve'): "sieve script for account",
    ('GET', '/mailops/queue/messages/{queue_id}'): "no entry q-1 in the queue",
    ('POST', '/mailops/queue/messages/{queue_id}/retry'): "no entry q-1 in the queue",
    ('GET', '/mailops/trace/{message_id}'): "nothing for m-1 in the queue or the accept ledger",
    ('DELETE', '/delegations/{delegation_id}'): "delegation ",
    ('GET', '/plans/{plan_id}'): "plan p-1 ",
    ('DELETE', '/plans/{plan_id}'): "plan p-1 ",
}


def handled(r, method, template):
    """Past both layers: a built handler gives its own answer, others are admitted."""
    want = HANDLED.get((method, template))
    if want is None:
        admitted(r)
    else:
        assert r.status_code == want, (method, template, r.status_code, r.text)
        if want == 404:
            assert is_problem(r, 404)["detail"].startswith(NOT_FOUND_DETAIL[(method, template)]), r.text


def test_every_route_behind_the_layers(mirvakd):
    a = seed(mirvakd, "Alpha", "alpha.example", 2)
    b = seed(mirvakd, "Beta", "beta.example", 1)
    platform_account = "user0@alpha.example"
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
           # The one client holds Beta's tenant and domain administration and
           # a scope over Alpha that no route lists; down-scoped tokens pick one side.
           "MIRVAK_ADMIN_CLIENT_SCOPES": f"tenant:admin@tenant:{b['tenantId']} "
                                         f"domain:admin@domain:{b['domainId']} "
                                         f"compliance:read@tenant:{a['tenantId']}",
           "MIRVAK_ADMIN_PLATFORM_ACCOUNTS": platform_account}

    # A platform administrator's token issued two hours ago has expired: the
    # routes are tried on a daemon whose clock runs two hours ahead.
    earlier = mirvakd.start(env)
    base = f"http://{earlier.addr('jmap_addr')}"
    expired = account_token(base, platform_account)
    assert expired["scope"] == "platform:admin"
    assert earlier.stop() == 0

    d = mirvakd.start({**env, **faked_clock("+2h")})
    base = f"http://{d.addr('jmap_addr')}"
    valid = account_token(base, platform_account)["access_token"]
    foreign = client_token(base, "tenant:admin domain:admin")   # Beta's administrator
    lacking = client_token(base, "compliance:read")              # over Alpha, listed by no route
    tokens = {"none": None, "expired": expired["access_token"], "foreign": foreign, "lacking": lacking,
              "valid": valid}

    alpha = values_for(a, "alpha.example", str(uuid.uuid4()))
    beta = values_for(b, "beta.example", str(uuid.uuid4()))
    alpha_owner = next(iter(sorted(a["accounts"])))
    beta_owner = next(iter(sorted(b["accounts"])))
    seen = []
    for method, template, scopes, rule in ROUTES:
        path = fill(template, alpha)
        for name, token in tokens.items():
            r = call(base, method, path, token, body_for(method, template, "alpha.example", alpha_owner))
            case = (name, method, template, r.status_code, r.text)
            seen.append(case)
            assert "access-control-allow-origin" in r.headers, case
            if name in ("none", "expired"):
                assert is_problem(r, 401)["title"] == "unauthorized", case
                assert r.headers["www-authenticate"] == CHALLENGE, case
            elif name == "lacking":
                doc = is_problem(r, 403)
                assert doc["title"] == "insufficient scope", case
                assert doc["detail"] == "this operation requires one of: " + " ".join(scopes), case
                assert r.headers["www-authenticate"] == (
                    f'Bearer realm="mirvak-admin", error="insufficient_scope", scope="{" ".join(scopes)}"'), case
            elif name == "foreign":
                if not {"tenant:admin", "domain:admin"} & set(scopes):
                    assert is_problem(r, 403)["title"] == "insufficient scope", case
                elif rule == "PlatformWide":
                    doc = is_problem(r, 403)
                    assert doc["detail"].startswith("this operation spans tenants"), case
                elif rule in PARAM_RULES:
                    # Alpha's resources do not exist for Beta's administrator,
                    # byte for byte like an id that exists nowhere.
                    kind, param = RESOURCE[rule]
                    doc = is_problem(r, 404)
                    assert doc["detail"] == f"{kind} {alpha[param]} does not exist", case
                    ghost = str(uuid.uuid4())
                    r2 = call(base, method, fill(template, {**alpha, param: ghost}), token)
                    assert r2.status_code == 404
                    assert r2.content == r.content.replace(alpha[param].encode(), ghost.encode()), case
                else:
                    handled(r, method, template)
            else:
                handled(r, method, template)
                if (method, template) == ("POST", "/tenants/{tenant_id}/groups"):
                    assert r.status_code == 201, case
                    assert r.json()["address"] == "team@alpha.example"
                if "/settings" in template:
                    assert r.status_code == 200, case

        # Beta's administrator on Beta's own resources.
        if {"tenant:admin", "domain:admin"} & set(scopes) and rule in ("TenantParam", "DomainParam", "AccountParam"):
            r = call(base, method, fill(template, beta), foreign, body_for(method, template, "beta.example", beta_owner))
            handled(r, method, template)
    assert len(seen) == 5 * len(ROUTES)

    # A method a protected path does not serve is answered 405 by the
    # authorization layer, naming the methods it does serve, and logged once;
    # an unknown path is 404 behind the bearer layer.
    for _ in range(3):
        r = call(base, "PUT", "/jobs", valid)
        assert is_problem(r, 405)["title"] == "method not allowed"
        assert r.headers["allow"] == "GET,HEAD"
    assert len(d.lines_with("route has no authorization rule")) == 1
    assert call(base, "GET", "/no/such/route", valid).status_code == 404
    assert call(base, "GET", "/no/such/route").status_code == 401
    assert d.stop() == 0
    assert d.lines_with("admin api request refused: the caller's grants do not cover this resource")


def start_plain(mirvakd, extra=None):
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET, **(extra or {})}
    d = mirvakd.start(env)
    return d, f"http://{d.addr('jmap_addr')}"


def test_token_endpoint(mirvakd):
    seed(mirvakd, "Alpha", "alpha.example", 1)
    d, base = start_plain(mirvakd, {"MIRVAK_ADMIN_TOKEN_FAIL_MAX": "3"})
    r = token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret=SECRET)
    assert r.status_code == 200
    assert list(r.json()) == ["access_token", "expires_in", "scope", "token_type"]
    assert r.json()["expires_in"] == 3600 and r.json()["token_type"] == "Bearer"
    assert r.json()["scope"] == "platform:admin"
    assert r.headers["cache-control"] == "no-store"
    assert re.fullmatch(r"[0-9a-f]{64}", r.json()["access_token"])
    # The scheme is matched in any letter case; surrounding blanks are not part of the token.
    tok = r.json()["access_token"]
    assert call(base, "GET", "/tenants", None, headers={"Authorization": f"bEaReR   {tok}  "}).status_code == 200
    assert call(base, "GET", "/tenants", None, headers={"Authorization": f"Basic {tok}"}).status_code == 401
    assert call(base, "GET", "/tenants", tok[:-1] + ("0" if tok[-1] != "0" else "1")).status_code == 401

    # Down-scoping: a requested scope narrows the token.
    r = token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret=SECRET,
                      scope="mailops:read")
    assert r.json()["scope"] == "mailops:read"
    narrow = r.json()["access_token"]
    assert call(base, "GET", "/ops/overview", narrow).status_code == 200  # past both layers
    assert is_problem(call(base, "GET", "/tenants", narrow), 403)["title"] == "insufficient scope"

    def oauth_error(r, status, error):
        assert r.status_code == status, r.text
        doc = r.json()
        assert list(doc) == ["detail", "error", "status", "title", "type"]
        assert doc["error"] == doc["title"] == error and doc["status"] == status
        assert "www-authenticate" not in r.headers

    oauth_error(token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret=SECRET,
                              scope=""), 400, "invalid_scope")
    oauth_error(token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret=SECRET,
                              scope="mailops:read bogus"), 400, "invalid_scope")
    oauth_error(token_request(base, grant_type="Client_Credentials"), 400, "unsupported_grant_type")
    oauth_error(token_request(base, audience="x"), 400, "unsupported_grant_type")
    oauth_error(token_request(base, grant_type="password", username="user0@alpha.example"), 400, "invalid_request")
    oauth_error(token_request(base, grant_type="urn:ietf:params:oauth:grant-type:jwt-bearer", assertion="x"),
                400, "unsupported_grant_type")
    assert requests.get(f"{base}/admin/api/oauth/token", timeout=30).status_code == 405

    # An ordinary account gets a token without grants: it is admitted nowhere.
    acct = account_token(base, "user0@alpha.example")
    assert acct["principal"] == "user0@alpha.example" and acct["scope"] == ""
    assert is_problem(call(base, "GET", "/tenants", acct["access_token"]), 403)["title"] == "insufficient scope"

    # Failures are counted per client address, apart for account sign-ins and
    # the platform client: three wrong passwords brake the password grant from
    # that address and leave the client grant alone; three wrong secrets brake
    # the client grant from that address, and it is accepted from another.
    for _ in range(3):
        oauth_error(token_request(base, grant_type="password", username="user0@alpha.example", password="wrong-pw"),
                    401, "invalid_grant")
    oauth_error(token_request(base, grant_type="password", username="user0@alpha.example", password=PASSWORD),
                401, "invalid_grant")
    assert d.wait_for("admin password grant refused: source braked")
    assert token_request(base, grant_type="client_credentials", client_id=CLIENT_ID,
                         client_secret=SECRET).status_code == 200
    for _ in range(3):
        oauth_error(token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret="wrong"),
                    401, "invalid_client")
    oauth_error(token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret=SECRET),
                401, "invalid_client")
    other = subprocess.run(["curl", "-sS", "--interface", "127.0.0.2", "-d", "grant_type=client_credentials",
                            "-d", f"client_id={CLIENT_ID}", "-d", f"client_secret={SECRET}",
                            f"{base}/admin/api/oauth/token"], capture_output=True, text=True, timeout=30)
    assert json.loads(other.stdout)["token_type"] == "Bearer", other.stdout + other.stderr
    assert d.lines_with("admin token request refused: too many failed attempts from this source")
    assert d.stop() == 0
    # The secret appears in no log line.
    assert not [line for line in d.lines if SECRET in line]


def test_a_strangers_wrong_passwords_do_not_lock_the_holder_out_of_the_password_grant(mirvakd):
    seed(mirvakd, "Alpha", "alpha.example", 1)
    d, base = start_plain(mirvakd, {"MIRVAK_ADMIN_TOKEN_FAIL_MAX": "0"})

    def grant_from(source, password):
        out = subprocess.run(["curl", "-sS", "--interface", source, "-d", "grant_type=password",
                              "-d", "username=user0@alpha.example", "--data-urlencode", f"password={password}",
                              f"{base}/admin/api/oauth/token"], capture_output=True, text=True, timeout=30)
        return json.loads(out.stdout)

    # Enough wrong passwords from 127.0.0.2 to lock the password there...
    for _ in range(6):
        assert grant_from("127.0.0.2", "wrong-pw")["error"] == "invalid_grant"
    assert grant_from("127.0.0.2", PASSWORD)["error"] == "invalid_grant"
    # ...and the holder, from another address, still signs in.
    assert grant_from("127.0.0.1", PASSWORD)["token_type"] == "Bearer"
    assert d.stop() == 0


def test_tokens_survive_a_restart_but_not_a_new_secret(mirvakd):
    d, base = start_plain(mirvakd)
    tok = client_token(base)
    assert d.stop() == 0
    d, base = start_plain(mirvakd)
    assert call(base, "GET", "/tenants", tok).status_code == 200
    assert d.stop() == 0
    d, base = start_plain(mirvakd, {"MIRVAK_ADMIN_CLIENT_SECRET": SECRET + "-rotated"})
    assert is_problem(call(base, "GET", "/tenants", tok), 401)["title"] == "unauthorized"
    assert d.stop() == 0
    assert d.lines_with("admin token refused: minted against a different client credential")


BAD_INPUT = [
    # (what, method, path, content type, body, status, detail start)
    ("not json", "POST", "/tenants/{t}/groups", "application/json", b'{"address":', 400,
     "Failed to parse the request body as JSON: "),
    ("wrong shape", "POST", "/tenants/{t}/groups", "application/json", b'{"address":"g@alpha.example"}', 422,
     "Failed to deserialize the JSON body into the target type: missing field `owner`"),
    ("duplicate member", "POST", "/tenants/{t}/groups", "application/json",
     b'{"address":"g@alpha.example","address":"h@alpha.example","owner":"user0@alpha.example"}', 422,
     "Failed to deserialize the JSON body into the target type: duplicate field `address`"),
    ("not json content", "POST", "/tenants/{t}/groups", "text/plain", b"{}", 415,
     "Expected request with `Content-Type: application/json`"),
    ("no content type", "POST", "/tenants/{t}/groups", None, b"{}", 415,
     "Expected request with `Content-Type: application/json`"),
    ("oversized", "POST", "/tenants/{t}/groups", "application/json", b"[" + b" " * (2 << 20) + b"]", 413,
     "Failed to buffer the request body: length limit exceeded"),
    ("id not text", "GET", "/tenants/%FF%FE", None, None, 400, "the path parameter `tenant_id` is not a valid id"),
    ("id with a nul", "GET", "/accounts/a%00b", None, None, 400, "the path parameter `account_id` is not a valid id"),
    ("form as json", "POST", "/oauth/token", "application/json", b'{"grant_type":"client_credentials"}', 415,
     "Form requests must have `Content-Type: application/x-www-form-urlencoded`"),
    ("form field twice", "POST", "/oauth/token", "application/x-www-form-urlencoded",
     b"grant_type=client_credentials&scope=a&scope=b", 422, "Failed to deserialize form body"),
    ("oversized form", "POST", "/oauth/token", "application/x-www-form-urlencoded", b"a=" + b"x" * (2 << 20), 413,
     "Failed to buffer the request body: length limit exceeded"),
]


def test_bad_input_gets_a_problem_document(mirvakd):
    ids = seed(mirvakd, "Alpha", "alpha.example", 1)
    d, base = start_plain(mirvakd, {"MIRVAK_ADMIN_CLIENT_SCOPES": f"tenant:admin@tenant:{ids['tenantId']}"})
    tok = client_token(base)
    for what, method, path, ctype, body, status, detail in BAD_INPUT:
        headers = {"Authorization": f"Bearer {tok}"}
        if ctype:
            headers["Content-Type"] = ctype
        r = requests.request(method, f"{base}/admin/api{path.replace('{t}', ids['tenantId'])}", data=body,
                             headers=headers, timeout=60)
        doc = is_problem(r, status)
        assert doc["detail"].startswith(detail), (what, doc)
    assert d.stop() == 0


def test_unconfigured_and_switched_off(mirvakd):
    d, base = start_plain(mirvakd, {"MIRVAK_ADMIN_CLIENT_SECRET": ""})
    doc = is_problem(call(base, "GET", "/tenants", "0" * 64), 503)
    assert doc["title"] == "admin authentication not configured"
    doc = is_problem(token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret=""), 503)
    assert doc["title"] == "admin authentication not configured"
    assert d.stop() == 0

    d, base = start_plain(mirvakd, {"MIRVAK_ADMIN_AUTH": "off"})
    assert call(base, "GET", "/tenants").status_code == 200
    r = token_request(base, grant_type="client_credentials", client_id=CLIENT_ID, client_secret=SECRET)
    assert r.status_code == 400 and r.json()["error"] == "invalid_request"
    assert d.stop() == 0


def test_assertion_grant(mirvakd, provider):  # noqa: F811
    seed(mirvakd, "Alpha", "alpha.example", 1)
    d, base = start_plain(mirvakd, {"MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                                    "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "SSL_CERT_FILE": provider.ca_file,
                                    "MIRVAK_ADMIN_PLATFORM_ACCOUNTS": "user0@alpha.example"})
    jwt_bearer = "urn:ietf:params:oauth:grant-type:jwt-bearer"
    good = provider.token(email="user0@alpha.example")
    r = token_request(base, grant_type=jwt_bearer, assertion=f"  {good} ")
    assert r.status_code == 200, r.text
    assert r.json()["principal"] == "user0@alpha.example" and r.json()["scope"] == "platform:admin"
    assert call(base, "GET", "/tenants", r.json()["access_token"]).status_code == 200
    for bad in (provider.token(email="user0@alpha.example", audience="someone-else"), "x.y.z"):
        r = token_request(base, grant_type=jwt_bearer, assertion=bad)
        assert r.status_code == 401 and r.json()["error"] == "invalid_grant", r.text
    r = token_request(base, grant_type=jwt_bearer, assertion="   ")
    assert r.status_code == 400 and r.json()["error"] == "invalid_request"
    assert good.split(".")[2] not in d.log
    assert d.stop() == 0
