"""The plan catalogue and the tenant usage report of the admin API against a
running mirvakd: plan creation, reads, revisions and deletion with their
refusals; a tenant subscribed to a plan gets the plan's quota on new
accounts and keeps its plan version until moved; the usage report counts
mail delivered over SMTP and sets it against the plan in force.

The daemon's usage recorder takes each tenant's daily stock sample and
freezes the month just ended; what no route writes (a tenant's
subscription, samples and frozen months of other days) is written by
mirvak-test-usage into the stopped daemon's store."""

import datetime
import json
import smtplib
import subprocess
import time
import uuid

import pytest

from conftest import build_dir, run_seed
from test_admin_api import CLIENT_ID, SECRET, call, client_token, is_problem, seed

WAIT = 30
HYGIENE_NOTE = "hygieneProfile is STORED AND ADVISORY on this build: hygiene is configured per node and per domain, " \
               "not per plan."
QUOTA_NOTE = "quotaBytes IS applied: an account created in a subscribed tenant without an explicit quota gets it."
VIEW_MEMBERS = ["coldTierAfterDays", "createdAt", "features", "hygieneProfile", "id", "included", "name", "notes",
                "overage", "quotaBytes", "rateLimits", "retentionDays", "status", "updatedAt", "version"]


def start(mirvakd):
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET})
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base)


def usage_tool(mirvakd, *args):
    path = build_dir() / "test/tools/mirvak-test-usage"
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    r = subprocess.run([str(path), str(mirvakd.data_dir), *map(str, args)],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def logged(d, text, count):
    """The daemon's log lines holding `text`, once `count` of them were read (its output is read by a thread)."""
    deadline = time.monotonic() + WAIT
    while len(d.lines_with(text)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return d.lines_with(text)


def create_plan(base, tok, body, key=None):
    return call(base, "POST", "/plans", tok, body, {"Idempotency-Key": key} if key else None)


def test_plan_catalogue_routes(mirvakd):
    d, base, tok = start(mirvakd)

    # A bare plan: version 1 with quota 0, standard hygiene and two notes;
    # the name is stored as sent.
    r = create_plan(base, tok, {"name": " Starter "})
    assert r.status_code == 201, r.text
    starter = r.json()
    assert list(starter) == VIEW_MEMBERS
    assert uuid.UUID(starter["id"]).version == 4
    assert starter["name"] == " Starter " and starter["status"] == "active" and starter["version"] == 1
    assert starter["quotaBytes"] == 0 and starter["hygieneProfile"] == "standard"
    assert starter["features"] == {} and starter["rateLimits"] == {} and starter["included"] == {}
    assert starter["overage"] == {} and starter["retentionDays"] is None and starter["coldTierAfterDays"] is None
    assert starter["notes"] == [HYGIENE_NOTE, QUOTA_NOTE]
    assert starter["createdAt"] == starter["updatedAt"] and starter["createdAt"].endswith("Z")

    full_body = {"name": "Gold", "quotaBytes": 5_000_000, "features": {"sso": True, "archive": False},
                 "rateLimits": {"outboundPerHour": 100}, "retentionDays": 365, "coldTierAfterDays": 90,
                 "hygieneProfile": "relaxed", "included": {"mailboxes": 10, "domains": 2},
                 "overage": {"currency": "EUR", "perMailboxMicros": 1_500_000}}
    r = create_plan(base, tok, full_body)
    assert r.status_code == 201, r.text
    gold = r.json()
    assert gold["features"] == {"archive": False, "sso": True}
    assert list(gold["features"]) == ["archive", "sso"]
    assert gold["hygieneProfile"] == "relaxed" and gold["rateLimits"] == {"outboundPerHour": 100}
    assert gold["included"] == {"domains": 2, "mailboxes": 10}
    assert gold["overage"] == {"currency": "EUR", "perMailboxMicros": 1_500_000}
    assert len(gold["notes"]) == 6
    assert call(base, "GET", f"/plans/{gold['id']}", tok).json() == gold

    # Bad bodies: the first refusal in the handler's order answers.
    bad = [
        ({}, 400, "invalid request", "name is required"),
        ({"name": " \t"}, 400, "invalid request", "name is required"),
        ({"name": "x" * 121}, 400, "invalid request", "name is longer than 120 characters"),
        ({"name": "a\u0085b"}, 400, "invalid request", "name must carry no control characters"),
        ({"name": "", "hygieneProfile": "Relaxed"}, 400, "invalid request", "name is required"),
        ({"name": "P", "hygieneProfile": "Relaxed", "overage": {"currency": "usd"}}, 400, "invalid hygieneProfile",
         '"Relaxed" is not a profile this API defines (strict, standard, relaxed)'),
        ({"name": "P", "features": {f"f{i}": True for i in range(65)}}, 400, "too many features",
         "65 feature flags, over the 64 a plan may carry"),
        ({"name": "P", "features": {"": True}}, 400, "invalid request", "a feature name is required"),
        ({"name": "P", "overage": {"perMailboxMicros": 1}}, 400, "invalid overage",
         "overage rates were given with no currency; a number with no currency is not a price. "
         "Set overage.currency to an ISO 4217 code."),
        ({"name": "P", "overage": {"currency": "usd"}}, 400, "invalid currency",
         '"usd" is not an ISO 4217 alphabetic code (three upper-case letters)'),
    ]
    for body, status, title, detail in bad:
        doc = is_problem(create_plan(base, tok, body), status)
        assert (doc["title"], doc["detail"]) == (title, detail), body
    # Bodies the JSON reader refuses never reach the handler.
    r = create_plan(base, tok, {"name": "P", "overage": {"perMailboxMicros": -1}})
    assert r.status_code == 422 and "overage.perMailboxMicros" in r.text
    assert create_plan(base, tok, {"name": "P", "features": None}).status_code == 422
    assert create_plan(base, tok, {"name": "P", "quotaBytes": "5"}).status_code == 422
    assert len(call(base, "GET", "/plans", tok).json()["items"]) == 2  # nothing refused was stored

    # An idempotency key replays its plan as it is now; a key with a byte
    # outside printable ASCII counts as no key.
    first = create_plan(base, tok, {"name": "Keyed"}, "plan-key-1")
    assert first.status_code == 201
    again = create_plan(base, tok, {"name": "Keyed"}, "plan-key-1")
    assert again.status_code == 200 and again.json()["id"] == first.json()["id"]
    # The key is bound to the body it was first used with.
    assert is_problem(create_plan(base, tok, {"name": "Other"}, "plan-key-1"), 422)["title"] == \
        "idempotency key reused"
    keyed = first.json()["id"]

    # Reads: one version or another; refusals.
    doc = is_problem(call(base, "GET", "/plans/no-such-plan?version=x", tok), 404)
    assert doc["detail"] == "plan no-such-plan does not exist"
    doc = is_problem(call(base, "GET", f"/plans/{gold['id']}?version=0", tok), 404)
    assert doc["detail"] == f"plan version {gold['id']}@0 does not exist"
    for text in ["4294967296", "-1", "%201", ""]:
        doc = is_problem(call(base, "GET", f"/plans/{gold['id']}?version={text}", tok), 400)
        assert doc["title"] == "invalid version" and doc["detail"].endswith(" is not a version number"), text
    assert call(base, "GET", f"/plans/{gold['id']}?version=%2B1", tok).json()["version"] == 1

    # Revisions.
    path = f"/plans/{gold['id']}"
    doc = is_problem(call(base, "PATCH", path, tok, {}), 400)
    assert doc["title"] == "empty patch" and doc["detail"].startswith("nothing to change. A patch publishes a NEW")
    assert is_problem(call(base, "PATCH", path, tok, {"retentionDays": None}), 400)["title"] == "empty patch"
    doc = is_problem(call(base, "PATCH", path, tok, {"status": "Retired"}), 400)
    assert doc["title"] == "invalid status" and doc["detail"].startswith('"Retired" is not a plan status')
    assert is_problem(call(base, "PATCH", path, tok, {"status": ""}), 400)["title"] == "invalid status"
    doc = is_problem(call(base, "PATCH", "/plans/nope", tok, {"features": {f"f{i}": True for i in range(65)}}), 404)
    assert doc["detail"] == "plan nope does not exist"
    doc = is_problem(call(base, "PATCH", "/plans/nope", tok, {"name": ""}), 400)
    assert doc["detail"] == "name is required"
    doc = is_problem(call(base, "PATCH", path, tok, {"features": {f"f{i}": True for i in range(65)}}), 400)
    assert doc["title"] == "too many features"

    r = call(base, "PATCH", path, tok, {"name": "Gold 2"})  # a name alone publishes
    assert r.status_code == 200, r.text
    v2 = r.json()
    assert v2["version"] == 2 and v2["name"] == "Gold 2" and v2["quotaBytes"] == gold["quotaBytes"]
    assert v2["features"] == gold["features"] and v2["overage"] == gold["overage"]
    v3 = call(base, "PATCH", path, tok, {"quotaBytes": 7, "features": {"a": True}}).json()
    assert v3["version"] == 3 and v3["quotaBytes"] == 7 and v3["features"] == {"a": True}
    assert v3["retentionDays"] == 365 and v3["hygieneProfile"] == "relaxed"  # carried over
    v4 = call(base, "PATCH", path, tok, {"features": {}}).json()
    assert v4["version"] == 4 and v4["features"] == {}
    retired = call(base, "PATCH", path, tok, {"status": "retired"}).json()
    assert retired["status"] == "retired" and retired["version"] == 4
    assert is_problem(call(base, "GET", f"{path}?version=5", tok), 404)
    # An older version shows its own terms under the plan's present name and status.
    old = call(base, "GET", f"{path}?version=1", tok).json()
    assert old["version"] == 1 and old["quotaBytes"] == 5_000_000 and old["name"] == "Gold 2"
    assert old["status"] == "retired"
    renamed = call(base, "PATCH", path, tok, {"status": "active", "name": "Gold"}).json()
    assert renamed["status"] == "active" and renamed["name"] == "Gold" and renamed["version"] == 4
    assert len(logged(d, "a new plan version was published through the admin api", 3)) == 3
    assert len(logged(d, "a plan's catalogue status was changed through the admin api", 2)) == 2
    assert f"actor=client:{CLIENT_ID}" in d.lines_with("a new plan version was published")[0]

    # The replay of the keyed plan shows its revised version.
    call(base, "PATCH", f"/plans/{keyed}", tok, {"quotaBytes": 9})
    replay = create_plan(base, tok, {"name": "Keyed"}, "plan-key-1").json()
    assert replay["version"] == 2 and replay["quotaBytes"] == 9

    # Listing: id order, retired plans only on request, limits.
    call(base, "PATCH", f"/plans/{starter['id']}", tok, {"status": "retired"})
    ids = sorted([starter["id"], gold["id"], keyed])
    page = call(base, "GET", "/plans", tok).json()
    assert list(page) == ["items", "nextCursor", "truncated"]
    assert [p["id"] for p in page["items"]] == [i for i in ids if i != starter["id"]]
    assert page["nextCursor"] is None and page["truncated"] is False
    page = call(base, "GET", "/plans?includeRetired=true&includeRetired=true", tok).json()
    assert [p["id"] for p in page["items"]] == ids
    assert call(base, "GET", "/plans?includeRetired=false", tok).json() == call(base, "GET", "/plans", tok).json()
    doc = is_problem(call(base, "GET", "/plans?includeRetired=TRUE", tok), 400)
    assert (doc["title"], doc["detail"]) == ("invalid filter", 'includeRetired="TRUE" is not a boolean (true, false)')
    page = call(base, "GET", "/plans?includeRetired=true&limit=2", tok).json()
    assert [p["id"] for p in page["items"]] == ids[:2] and page["truncated"] is True
    assert len(call(base, "GET", "/plans?includeRetired=true&limit=0", tok).json()["items"]) == 1
    assert len(call(base, "GET", "/plans?includeRetired=true&limit=-5", tok).json()["items"]) == 3

    # Deletion of a plan nobody subscribed to.
    assert call(base, "DELETE", f"/plans/{keyed}", tok).status_code == 204
    doc = is_problem(call(base, "DELETE", f"/plans/{keyed}", tok), 404)
    assert doc["detail"] == f"plan {keyed} does not exist"
    assert is_problem(call(base, "GET", f"/plans/{keyed}", tok), 404)
    doc = is_problem(create_plan(base, tok, {"name": "Keyed"}, "plan-key-1"), 409)
    assert doc["detail"] == "idempotency key was used but its plan is gone"
    assert logged(d, "a plan was deleted through the admin api", 1)
    assert d.stop() == 0


def month_of(day):
    return (datetime.date(1970, 1, 1) + datetime.timedelta(days=day)).strftime("%Y-%m")


def test_plan_quota_subscription_versions_and_usage(mirvakd):
    ids = seed(mirvakd, "Acme", "acme.example", 1)
    tenant = ids["tenantId"]
    d, base, tok = start(mirvakd)
    plan = create_plan(base, tok, {"name": "Small", "quotaBytes": 1_000_000,
                                   "included": {"inboundMessages": 1, "mailboxes": 5},
                                   "overage": {"currency": "EUR", "perInboundMessageMicros": 2500}}).json()
    unused = create_plan(base, tok, {"name": "Unused"}).json()
    # Before any subscription: no quota from a plan, no entitlement.
    r = call(base, "POST", f"/tenants/{tenant}/accounts", tok, {"localPart": "before", "domainId": ids["domainId"]})
    assert r.status_code == 201 and r.json()["quotaBytes"] == 0
    report = call(base, "GET", f"/usage/tenants/{tenant}", tok).json()
    assert report["entitlement"] is None
    assert d.stop() == 0

    # The tenant subscribes to version 1 (effective an hour ago); last month
    # has a frozen record, and today a stock sample.
    today = int(datetime.datetime.now(datetime.timezone.utc).timestamp()) // 86400
    now = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
    usage_tool(mirvakd, "subscribe", tenant, plan["id"], 1, now - 3600)
    usage_tool(mirvakd, "stock", tenant, today, json.dumps(
        {"accounts": 3, "active_accounts": 2, "mailboxes": 3, "storage_logical_bytes": 4096, "domains": 1,
         "complete": True}))
    frozen = {"period": "2024-02", "from_day": 19754, "to_day": 19782, "msgs_in": 40, "bytes_in": -3, "msgs_out": 2,
              "rcpts_out": 5, "bytes_out": 77, "mailboxes_peak": 4, "mailboxes_mean": 3, "active_mailboxes_peak": 4,
              "storage_bytes_peak": 900, "storage_bytes_mean": 800, "domains_peak": 1, "stock_samples": 29,
              "period_days": 29, "complete": True, "frozen_ms": 1709337600000}
    usage_tool(mirvakd, "period", tenant, "2024-02", json.dumps(frozen))
    usage_tool(mirvakd, "period", tenant, "2024-03", "{not a record")
    usage_tool(mirvakd, "meter", tenant, "msgs_out", 19800, -4)  # a day of March 2024
    d, base, tok = start(mirvakd)

    # New accounts without a quota get the plan's; an explicit one wins.
    def new_account(local, **extra):
        r = call(base, "POST", f"/tenants/{tenant}/accounts", tok,
                 {"localPart": local, "domainId": ids["domainId"], **extra})
        assert r.status_code == 201, r.text
        return r.json()

    assert new_account("alice")["quotaBytes"] == 1_000_000
    assert new_account("bob", quotaBytes=123)["quotaBytes"] == 123
    assert new_account("carol", quotaBytes=0)["quotaBytes"] == 0
    # A revision does not move the subscriber: it keeps version 1's quota.
    v2 = call(base, "PATCH", f"/plans/{plan['id']}", tok, {"quotaBytes": 2_000_000}).json()
    assert v2["version"] == 2
    assert new_account("dave")["quotaBytes"] == 1_000_000
    # A plan that ever had a subscriber cannot be deleted, also when retired.
    doc = is_problem(call(base, "DELETE", f"/plans/{plan['id']}", tok), 409)
    assert doc["title"] == "plan in use" and doc["detail"].endswith('(PATCH /plans/{planId} with status "retired").')
    call(base, "PATCH", f"/plans/{plan['id']}", tok, {"status": "retired"})
    assert is_problem(call(base, "DELETE", f"/plans/{plan['id']}", tok), 409)["title"] == "plan in use"
    assert call(base, "DELETE", f"/plans/{unused['id']}", tok).status_code == 204

    # Two messages over SMTP to alice count in this month's report.
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        for i in range(2):
            s.sendmail("sender@remote.example", ["alice@acme.example"],
                       f"From: sender@remote.example\r\nTo: alice@acme.example\r\nSubject: m{i}\r\n\r\nhello\r\n")
    report = call(base, "GET", f"/usage/tenants/{tenant}", tok)
    assert report.status_code == 200, report.text
    report = report.json()
    assert list(report) == sorted(report) and len(report) == 21
    assert report["period"] == month_of(today) and report["source"] == "computed (period is open)"
    assert report["final"] is False and report["inboundMessages"] == 2 and report["inboundBytes"] > 0
    assert report["tenantId"] == tenant and report["storagePhysicalBytes"] is None
    assert report["mailboxes"] == 3 and report["activeMailboxes"] == 2 and report["storageLogicalBytes"] == 4096
    assert report["stockSamples"] == 1 and report["complete"] is True
    assert report["notes"][0] == "not final: computed (period is open). Do not raise an invoice from this."
    assert report["notes"][-1].startswith("storagePhysicalBytes is null on purpose")
    ent = report["entitlement"]
    assert ent["planId"] == plan["id"] and ent["planVersion"] == 1 and ent["currency"] == "EUR"
    assert ent["billable"] is False and ent["notBillableBecause"][0] == "the period is not final"
    inbound = next(line for line in ent["lines"] if line["metric"] == "inboundMessages")
    assert inbound == {"aggregation": "sum over the period", "excess": 1, "included": 1, "metric": "inboundMessages",
                       "unitRateMicros": 2500, "used": 2}

    # A frozen month is given as stored and is final; the subscription came
    # later, so no entitlement.
    report = call(base, "GET", f"/usage/tenants/{tenant}?period=2024-01&period=2024-02", tok).json()
    assert report["source"] == "frozen" and report["final"] is True and report["entitlement"] is None
    assert report["inboundMessages"] == 40 and report["inboundBytes"] == -3 and report["outboundRecipients"] == 5
    assert report["notes"] == [report["notes"][-1]]
    # An undecodable frozen record gives the computed report of the month.
    report = call(base, "GET", f"/usage/tenants/{tenant}?period=2024-03", tok).json()
    assert report["source"] == "computed (not yet frozen)" and report["outboundMessages"] == -4
    assert report["periodDays"] == 31 and report["complete"] is False
    assert "stock sampled on 0 of 31 day(s) in the period; a peak taken from fewer days can only under-state." \
        in report["notes"]
    report = call(base, "GET", f"/usage/tenants/{tenant}?period=9999-12", tok).json()
    assert report["source"] == "computed (period is open)"

    for period in ["2024-13", "2024-1", "24-01", "1969-12", ""]:
        doc = is_problem(call(base, "GET", f"/usage/tenants/{tenant}?period={period}", tok), 400)
        assert doc["title"] == "invalid period" and doc["detail"] == f'"{period}" is not an ISO month (YYYY-MM)'
    doc = is_problem(call(base, "GET", "/usage/tenants/no-such-tenant?period=bad", tok), 404)
    assert doc["detail"] == "tenant no-such-tenant does not exist"
    assert d.stop() == 0


def test_usage_recorder_samples_stock_and_freezes_the_ended_month(mirvakd):
    """The recorder's pass at start-up samples today's stock of every tenant (accounts, mailboxes, stored mail,
    domains) and freezes last month from its counters and samples; the frozen month's report is final and no
    longer moves."""
    now = int(time.time())
    today = now // 86400
    first = datetime.date.fromordinal(datetime.date(1970, 1, 1).toordinal() + today).replace(day=1)
    first_day = (first - datetime.date(1970, 1, 1)).days
    if now < first_day * 86400 + 900:
        pytest.skip("within the first 15 minutes of a month the month just ended is not frozen yet (by design)")
    last_prev = first_day - 1
    prev_first = (datetime.date(1970, 1, 1) + datetime.timedelta(days=last_prev)).replace(day=1)
    prev_first_day = (prev_first - datetime.date(1970, 1, 1)).days
    period = month_of(last_prev)

    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    ids_file = mirvakd.data_dir.parent / "ids-recorded.json"
    tenant = run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": "correct horse battery"}), "--tenant", "Recorded",
                      "--domain", "recorded.example", "--mailboxes", "2", "--msgs-per-mailbox", "2",
                      "--bytes-per-mailbox", "6000", "--concurrency", "1", ids_file=ids_file)["tenantId"]
    usage_tool(mirvakd, "meter", tenant, "msgs_in", prev_first_day, 5)
    usage_tool(mirvakd, "meter", tenant, "msgs_in", last_prev, 7)
    usage_tool(mirvakd, "meter", tenant, "msgs_out", today, 100)
    for day, mailboxes, storage in [(prev_first_day, 4, 100), (last_prev, 6, 50)]:
        usage_tool(mirvakd, "stock", tenant, day, json.dumps(
            {"accounts": mailboxes, "active_accounts": mailboxes, "mailboxes": mailboxes,
             "storage_logical_bytes": storage, "domains": 1, "complete": True}))

    d, base, tok = start(mirvakd)
    assert logged(d, "usage recorder pass", 1)
    frozen = call(base, "GET", f"/usage/tenants/{tenant}?period={period}", tok).json()
    assert frozen["source"] == "frozen" and frozen["final"] is True and frozen["period"] == period
    assert frozen["inboundMessages"] == 12 and frozen["outboundMessages"] == 0
    assert frozen["mailboxes"] == 6 and frozen["mailboxesMean"] == 5 and frozen["storageLogicalBytes"] == 100
    assert frozen["storageLogicalBytesMean"] == 75 and frozen["stockSamples"] == 2 and frozen["complete"] is True
    days = last_prev - prev_first_day + 1
    assert frozen["periodDays"] == days
    assert frozen["notes"][0] == (f"stock sampled on 2 of {days} day(s) in the period; a peak taken from fewer days "
                                  "can only under-state.")

    # Today's sample: the seeded accounts, their stored mail and the domain.
    report = call(base, "GET", f"/usage/tenants/{tenant}", tok).json()
    assert report["source"] == "computed (period is open)" and report["stockSamples"] == 1
    assert report["mailboxes"] == 2 and report["activeMailboxes"] == 2 and report["domains"] == 1
    assert report["storageLogicalBytes"] > 0 and report["complete"] is True
    assert report["outboundMessages"] == 100
    assert not any(note.startswith("INCOMPLETE") for note in report["notes"])
    assert d.stop() == 0

    # A later addition to a frozen month's day changes nothing in its report.
    usage_tool(mirvakd, "meter", tenant, "msgs_in", last_prev, 1000)
    d, base, tok = start(mirvakd)
    assert call(base, "GET", f"/usage/tenants/{tenant}?period={period}", tok).json() == frozen
    assert d.stop() == 0
