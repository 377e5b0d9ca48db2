"""The platform and domain settings routes of the admin API: listings,
writes, refusals, and the way a write reaches the running listeners (the
platform switch refresh, the domain overlay sweep)."""

import smtplib
import time

from test_admin_api import CLIENT_ID, SECRET, account_token, call, is_problem, seed

PLATFORM_ACCOUNT = "user0@alpha.example"
UNKNOWN_DETAIL = (" is not a declared setting; GET this collection for the list of settings and their bounds")


def start(mirvakd, extra=None):
    ids = seed(mirvakd, "Alpha", "alpha.example", 2)
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
           "MIRVAK_ADMIN_PLATFORM_ACCOUNTS": PLATFORM_ACCOUNT, **(extra or {})}
    d = mirvakd.start(env)
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, account_token(base, PLATFORM_ACCOUNT)["access_token"], ids


def eventually(check, what, timeout=30):
    """Polls `check` until it gives a true value (bounded; not a timing assertion)."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, what
        time.sleep(0.2)


def item(listing, key):
    return next(i for i in listing["items"] if i["key"] == key)


def test_platform_listing_write_and_clear(mirvakd):
    d, base, tok, _ = start(mirvakd, {"MIRVAK_SWITCH_REFRESH_SECS": "1"})

    r = call(base, "GET", "/settings", tok)
    assert r.status_code == 200, r.text
    listing = r.json()
    assert list(listing) == ["domainOverlay", "items", "note", "refreshedAt"]
    assert listing["note"] == "changes take effect on every frontend within one refresh interval"
    assert listing["domainOverlay"]["known"] is True
    keys = [i["key"] for i in listing["items"]]
    assert keys == sorted(keys)
    assert "spam.trap" not in keys and "security.at_rest_encryption_required" not in keys
    assert "links.ttl_days" in keys and "smtp.verify_recipients" in keys
    ttl = item(listing, "links.ttl_days")
    assert list(ttl) == sorted(ttl)
    assert "stored" not in ttl
    assert ttl["valueType"] == "integer" and ttl["min"] == 1 and ttl["max"] == 365 and ttl["unit"] == "days"
    verify = item(listing, "smtp.verify_recipients")
    assert verify["valueType"] == "boolean" and "min" not in verify and "unit" not in verify
    assert "ignoredInvalid" not in verify

    # A write is acknowledged, shown at once by the listing, and stored.
    r = call(base, "PUT", "/settings/links.ttl_days", tok, {"value": 30, "locked": True})
    assert r.status_code == 200, r.text
    ack = r.json()
    assert list(ack) == ["effective", "fromEnvironment", "key", "note", "origin", "stored", "warning"]
    assert ack["key"] == "links.ttl_days" and ack["stored"] == 30 and ack["effective"] == 30
    assert ack["origin"] == "platform" and ack["warning"] is None
    assert ack["note"] == "takes effect on every frontend within one refresh interval"
    ttl = item(call(base, "GET", "/settings", tok).json(), "links.ttl_days")
    assert ttl["stored"] == 30 and ttl["platform"] == 30 and ttl["effective"] == 30

    # Refusals: range, kind, unknown key (case-sensitive), layer, managing route.
    for key, body, status, title in [
        ("links.ttl_days", {"value": 0}, 400, "invalid value"),
        ("links.ttl_days", {"value": True}, 400, "invalid value"),
        ("spam.trap", {"value": True}, 403, "not settable here"),
        ("security.at_rest_encryption_required", {"value": True}, 403, "not settable here"),
    ]:
        doc = is_problem(call(base, "PUT", f"/settings/{key}", tok, body), status)
        assert doc["title"] == title, (key, doc)
    doc = is_problem(call(base, "PUT", "/settings/Spam.Threshold", tok, {"value": 60}), 404)
    assert doc["title"] == "unknown setting" and doc["detail"] == '"Spam.Threshold"' + UNKNOWN_DETAIL
    doc = is_problem(call(base, "PUT", "/settings/links.ttl_days", tok, {"value": "30"}), 422)
    doc = is_problem(call(base, "DELETE", "/settings/security.at_rest_encryption_required", tok), 403)
    assert doc["detail"] == "this setting cannot be set at the platform level"
    assert item(call(base, "GET", "/settings", tok).json(), "links.ttl_days")["stored"] == 30

    # Removal: stored null, the fallback in force.
    r = call(base, "DELETE", "/settings/links.ttl_days", tok)
    assert r.status_code == 200, r.text
    ack = r.json()
    assert ack["stored"] is None and ack["origin"] == "fallback"
    assert "stored" not in item(call(base, "GET", "/settings", tok).json(), "links.ttl_days")
    # Clearing what is not stored acknowledges too.
    assert call(base, "DELETE", "/settings/links.ttl_days", tok).status_code == 200

    # Turning on a switch this node cannot honour answers with its warning.
    ack = call(base, "PUT", "/settings/rbl.enabled", tok, {"value": True}).json()
    assert ack["warning"] and "blocklist" in ack["warning"]
    assert d.lines_with("a platform switch was turned on without the configuration it needs")
    assert call(base, "PUT", "/settings/rbl.enabled", tok, {"value": False}).json()["warning"] is None

    # The refresh installs the stored record: the listing's refreshedAt is set.
    assert eventually(lambda: call(base, "GET", "/settings", tok).json()["refreshedAt"], "no platform refresh")
    assert d.stop() == 0


def rcpt_code(d, rcpt):
    with smtplib.SMTP(*d.addr("smtp_addr").rsplit(":", 1), timeout=30) as s:
        s.ehlo("client.example")
        s.mail("sender@remote.example")
        return s.rcpt(rcpt)[0]


def test_platform_switch_reaches_the_listener_and_the_next_process(mirvakd):
    d, base, tok, _ = start(mirvakd, {"MIRVAK_SWITCH_REFRESH_SECS": "1"})
    assert rcpt_code(d, "user1+news@alpha.example") == 250
    r = call(base, "PUT", "/settings/smtp.subaddress", tok, {"value": False})
    assert r.status_code == 200, r.text
    # The running SMTP listener follows within its refresh period, without a restart.
    eventually(lambda: rcpt_code(d, "user1+news@alpha.example") == 550, "the switch never reached the listener")
    assert rcpt_code(d, "user1@alpha.example") == 250
    assert d.stop() == 0

    # The embedded store admits one process at a time: the next daemon on the
    # same store reads the record with its own first refresh.
    d2 = mirvakd.start({"MIRVAK_SWITCH_REFRESH_SECS": "1"})
    eventually(lambda: rcpt_code(d2, "user1+news@alpha.example") == 550, "the stored switch was not picked up")
    assert d2.stop() == 0


def test_domain_settings(mirvakd):
    d, base, tok, ids = start(mirvakd, {"MIRVAK_DOMAIN_SWITCH_REFRESH_SECS": "1"})
    dom = ids["domainId"]

    r = call(base, "GET", f"/domains/{dom}/settings", tok)
    assert r.status_code == 200, r.text
    listing = r.json()
    assert list(listing) == ["domainId", "domain", "scope", "settings"]
    assert listing["domain"] == "alpha.example" and listing["scope"] == "domain" and listing["domainId"] == dom
    assert len(listing["settings"]) == 25
    at_rest = next(i for i in listing["settings"] if i["key"] == "security.at_rest_encryption_required")
    assert at_rest["domain"] == {"value": False, "locked": False}

    r = call(base, "PUT", f"/domains/{dom}/settings/spam.threshold", tok, {"value": 60, "locked": True})
    assert r.status_code == 200, r.text
    v = r.json()
    assert list(v)[:2] == ["key", "kind"]
    assert v["domain"] == {"value": 60, "locked": True} and v["effective"] == 60
    assert v["origin"] == "domain (locked)" and v["locked"] is True

    for key, body, status, title in [
        ("spam.threshold", {"value": 40}, 400, "invalid value"),
        ("av.enabled", {"value": True, "locked": True}, 400, "invalid request"),
        ("security.at_rest_encryption_required", {"value": True}, 403, "not settable here"),
    ]:
        doc = is_problem(call(base, "PUT", f"/domains/{dom}/settings/{key}", tok, body), status)
        assert doc["title"] == title, (key, doc)
    doc = is_problem(call(base, "DELETE", f"/domains/{dom}/settings/security.at_rest_encryption_required", tok), 403)
    assert doc["detail"].startswith("this setting is not written through the generic settings API; use ")
    # A bad body on an unknown domain is refused by the body reader first.
    ghost = "00000000-0000-0000-0000-000000000000"
    assert call(base, "PUT", f"/domains/{ghost}/settings/spam.threshold", tok, {"value": "x"}).status_code == 422
    doc = is_problem(call(base, "PUT", f"/domains/{ghost}/settings/spam.threshold", tok, {"value": 60}), 404)
    assert doc["detail"] == f"domain {ghost} does not exist"

    listing = call(base, "GET", f"/domains/{dom}/settings", tok).json()
    thr = next(i for i in listing["settings"] if i["key"] == "spam.threshold")
    assert thr["domain"] == {"value": 60, "locked": True}

    # A domain override of a switch reaches the running listener through the overlay sweep.
    assert rcpt_code(d, "user1+news@alpha.example") == 250
    r = call(base, "PUT", f"/domains/{dom}/settings/smtp.subaddress", tok, {"value": False})
    assert r.status_code == 200, r.text
    eventually(lambda: call(base, "GET", "/settings", tok).json()["domainOverlay"]["domains"] == 1,
               "the overlay sweep never took the domain")
    eventually(lambda: rcpt_code(d, "user1+news@alpha.example") == 550, "the domain switch never reached the listener")

    r = call(base, "DELETE", f"/domains/{dom}/settings/spam.threshold", tok)
    assert r.status_code == 200 and "domain" not in r.json() and r.json()["origin"] != "domain (locked)"
    assert d.lines_with("domain setting changed") and d.lines_with("domain setting cleared")
    assert d.stop() == 0
