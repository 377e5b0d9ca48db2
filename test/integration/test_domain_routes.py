"""The hosted-domain admin routes against a running mirvakd, whose DNS
look-ups go to the loopback DNS stub (dnsstub.py): verification passing and
failing as records appear, change and disappear, DNS failures reported as
not verified, the expected records parsed back as zone-file text, DKIM
rotation, the status override and the at-rest policy routes."""

import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.zone

import dnsstub
from test_admin_api import CLIENT_ID, SECRET, call, client_token, is_problem, seed

TTL0 = 0  # answers the resolver must not keep, so a change shows at once


def txt_strings(text):
    """A TXT value in presentation form, split into character-strings of at most 255 bytes."""
    return " ".join('"' + text[i:i + 255].replace("\\", "\\\\").replace('"', '\\"') + '"'
                    for i in range(0, max(len(text), 1), 255))


def publish(name, qtype, rdata):
    dnsstub.add(name, qtype, rdata, ttl=TTL0)


def start(mirvakd, tmp_path, extra=None):
    dnsstub.negative_ttl(0)
    ids = seed(mirvakd, "Alpha", "alpha.example", 1)
    master = tmp_path / "master.key"
    master.write_text("cd" * 32)
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
           "MIRVAK_DNS_MASTER_KEY_FILE": str(master), "MIRVAK_DNS_TIMEOUT_MS": "1500"}
    env.update(extra or {})
    d = mirvakd.start(env)
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base), ids


def add(base, tok, domain, tenant):
    r = call(base, "POST", "/domains", tok, {"domain": domain, "tenant": tenant})
    assert r.status_code == 200 and r.json()["ok"], r.text
    return r.json()["domainId"]


def test_verification_follows_dns(mirvakd, tmp_path):
    dnsstub.clear()
    d, base, tok, ids = start(mirvakd, tmp_path)
    name = "verify.example"
    dom = add(base, tok, "Verify.Example", ids["tenantId"])

    # Nothing published: failed, DKIM check of our own key "absent".
    r = call(base, "GET", f"/domains/{dom}", tok)
    assert r.status_code == 200, r.text
    doc = r.json()
    assert list(doc) == ["activeSelector", "atRest", "auth", "dkimSelectors", "dnsMode", "id", "name", "status",
                         "statusSource", "tenantId"]
    assert (doc["name"], doc["status"], doc["statusSource"], doc["dnsMode"]) == (name, "failed", "dns", "external")
    assert list(doc["auth"]) == ["dkim", "dkim_match", "dkim_ours_selector", "dkim_selector", "dmarc",
                                 "dmarc_policy", "mta_sts", "mx", "spf"]
    assert doc["auth"]["dkim_match"] == "absent" and doc["auth"]["mx"] is False

    # The expected records name our key; publish them all (the DKIM key split
    # over several TXT strings) and the domain verifies.
    records = call(base, "GET", f"/domains/{dom}/dns-records", tok).json()
    dkim = [x for x in records if x["purpose"] == "dkim"]
    assert [x["name"] for x in dkim] == [f"qk1._domainkey.{name}"] and len(dkim[0]["value"]) > 255
    publish(name, "MX", f"10 mail.{name}.")
    publish(name, "TXT", '"v=spf1 mx -all"')
    publish(f"_dmarc.{name}", "TXT", '"v=DMARC1; " "p=quarantine; rua=mailto:d@verify.example"')
    publish(f"_mta-sts.{name}", "TXT", '"v=STSv1; id=1"')
    publish(f"qk1._domainkey.{name}", "TXT", txt_strings(dkim[0]["value"]))
    doc = call(base, "GET", f"/domains/{dom}", tok).json()
    assert doc["status"] == "verified", doc
    assert doc["auth"] == {"dkim": True, "dkim_match": "ours", "dkim_ours_selector": "qk1", "dkim_selector": "qk1",
                           "dmarc": True, "dmarc_policy": "quarantine", "mta_sts": True, "mx": True, "spf": True}
    # The evidence was recorded, and the listing shows it.
    listing = call(base, "GET", "/domains", tok).json()
    item = next(i for i in listing["items"] if i["domainId"] == dom)
    assert item["dkim_published"]["selector"] == "qk1" and item["status"] == "verified"
    records = {(x["purpose"], x["name"]): x for x in call(base, "GET", f"/domains/{dom}/dns-records", tok).json()}
    assert records[("dkim", f"qk1._domainkey.{name}")]["verified"] is True
    assert records[("mx", name)]["verified"] is True and records[("mta_sts", f"_mta-sts.{name}")]["checked"]

    # Another key at our selector: foreign, pending, evidence withdrawn.
    dnsstub.remove(f"qk1._domainkey.{name}")
    publish(f"qk1._domainkey.{name}", "TXT", '"v=DKIM1; k=rsa; p=Zm9yZWlnbmtleQ=="')
    doc = call(base, "GET", f"/domains/{dom}", tok).json()
    assert (doc["status"], doc["auth"]["dkim_match"], doc["auth"]["dkim"]) == ("pending_verification", "foreign",
                                                                                True), doc
    item = next(i for i in call(base, "GET", "/domains", tok).json()["items"] if i["domainId"] == dom)
    assert "dkim_published" not in item, item

    # The DKIM name SERVFAILs: "unreachable", never verified; then the whole
    # domain fails or times out: not verified, with the flags saying why.
    dnsstub.fail(f"qk1._domainkey.{name}")
    doc = call(base, "GET", f"/domains/{dom}", tok).json()
    assert doc["auth"]["dkim_match"] == "unreachable" and doc["auth"]["dkim"] is False
    assert doc["status"] == "pending_verification", doc
    for how in ("servfail", "drop"):
        dnsstub.fail(name, how)
        doc = call(base, "GET", f"/domains/{dom}", tok).json()
        assert doc["auth"]["mx"] is False and doc["auth"]["spf"] is False, (how, doc)
        assert doc["status"] != "verified", (how, doc)
        dnsstub.fail(name, None)
    dnsstub.fail(f"qk1._domainkey.{name}", None)

    # Records disappear: failed again.
    for n in (name, f"_dmarc.{name}", f"_mta-sts.{name}", f"qk1._domainkey.{name}"):
        dnsstub.remove(n)
    doc = call(base, "GET", f"/domains/{dom}", tok).json()
    assert doc["status"] == "failed", doc
    assert d.stop() == 0


def test_verify_route_and_expected_records_as_zone_text(mirvakd, tmp_path):
    dnsstub.clear()
    d, base, tok, ids = start(mirvakd, tmp_path, {"MIRVAK_DNS_TLSRPT_RUA": "tls@reports.example"})
    # Any name, hosted or not; only the named selectors are probed. The MX
    # names the platform's exchanger; the SPF record does not admit the
    # platform, and the name has no key of ours, so it cannot verify.
    publish("ext.example", "MX", "10 mail.ext.example.")
    publish("ext.example", "TXT", '"google-site-verification=x" ')
    publish("ext.example", "TXT", '"v=spf1 " "include:_spf.ext.example -all"')
    publish("a._domainkey.ext.example", "TXT", '"v=DKIM1; k=rsa; p=QUJD"')
    publish("qvl1._domainkey.ext.example", "TXT", '"v=DKIM1; k=rsa; p="')  # revoked: no key record
    publish("_dmarc.ext.example", "TXT", '"v=DMARC1; p = reject"')
    r = call(base, "POST", "/domains/verify", tok, {"domain": "ext.example", "selectors": ["b", "a"]})
    assert r.status_code == 200, r.text
    assert list(r.json()) == ["auth", "domain", "status"]
    assert r.json()["status"] == "pending_verification" and r.json()["auth"]["dkim_selector"] == "a"
    assert (r.json()["auth"]["mx"], r.json()["auth"]["spf"], r.json()["auth"]["dkim"]) == (True, False, True)
    assert r.json()["auth"]["dmarc_policy"] is None and r.json()["auth"]["dkim_match"] == "not_checked"
    r = call(base, "POST", "/domains/verify", tok, {"domain": "ext.example"})
    assert r.json()["status"] == "pending_verification" and r.json()["auth"]["dkim"] is False
    r = call(base, "POST", "/domains/verify", tok, {"domain": "nothing.example"})
    assert r.json()["status"] == "failed"
    assert call(base, "POST", "/domains/verify", tok, {"selectors": []}).status_code == 422

    # The expected records read back as zone-file text with dnspython.
    dom = add(base, tok, "zone.example", ids["tenantId"])
    records = call(base, "GET", f"/domains/{dom}/dns-records", tok).json()
    assert all(list(x) == ["recordType", "name", "value", "purpose", "verified", "checked"] for x in records)
    lines = []
    for x in records:
        value = txt_strings(x["value"]) if x["purpose"] == "dkim" else x["value"]
        lines.append(f"{x['name']}. 3600 IN {x['recordType']} {value}")
    zone = dns.zone.from_text("\n".join(lines), origin="zone.example.", relativize=False, check_origin=False)
    got = {(str(n).rstrip("."), dns.rdatatype.to_text(rds.rdtype)): rds for n, rds in zone.iterate_rdatasets()}
    assert got[("zone.example", "MX")][0].exchange.to_text() == "mail.zone.example."
    spf = b"".join(got[("zone.example", "TXT")][0].strings)
    assert spf == b"v=spf1 mx ip4:127.0.0.1 -all"
    assert b"".join(got[("_dmarc.zone.example", "TXT")][0].strings).startswith(b"v=DMARC1; p=none")
    assert b"".join(got[("_smtp._tls.zone.example", "TXT")][0].strings) == b"v=TLSRPTv1; rua=mailto:tls@reports.example"
    assert got[("_submissions._tcp.zone.example", "SRV")][0].port == 465
    assert ("mta-sts.zone.example", "A") in got
    key = b"".join(got[("qk1._domainkey.zone.example", "TXT")][0].strings)
    assert key.startswith(b"v=DKIM1; k=rsa; p=")
    purposes = [x["purpose"] for x in records]
    assert purposes.count("autodiscover") == 5 and "tls_rpt" in purposes
    assert call(base, "GET", "/domains/nope/dns-records", tok).status_code == 404
    assert d.stop() == 0


def test_domain_routes_read_update_remove(mirvakd, tmp_path):
    dnsstub.clear()
    d, base, tok, ids = start(mirvakd, tmp_path)
    tenant = ids["tenantId"]
    dom = add(base, tok, "rw.example", tenant)

    # The tenant routes: the path's tenant, no DNS check, exact tenant match.
    r = call(base, "POST", f"/tenants/{tenant}/domains", tok, {"domain": "second.example", "tenant": "other"})
    assert r.status_code == 200 and r.json()["ok"], r.text
    items = call(base, "GET", f"/tenants/{tenant}/domains", tok).json()["items"]
    names = [i["domain"] for i in items]
    assert "rw.example" in names and "second.example" in names
    assert list(items[0]) == ["activeSelector", "dnsMode", "domain", "domainId", "selectors", "tenant"]
    assert call(base, "GET", f"/tenants/{tenant.upper()}/domains", tok).json() == {"items": []}
    r = call(base, "POST", "/tenants/no-such-tenant/domains", tok, {"domain": "rw.example"})
    assert r.status_code == 200 and r.json()["ok"] is False, r.text

    # The collection: every domain whatever the limit.
    listing = call(base, "GET", "/domains?limit=1", tok).json()
    assert listing["cell"] == "default" and len(listing["items"]) >= 3
    # Without MIRVAK_CELL_ID this node is the cell "default" and lists no other.
    assert call(base, "GET", "/domains?cell=DEFAULT", tok).json()["cell"] == "default"
    r = call(base, "GET", "/domains?cell=eu-1", tok)
    assert r.status_code == 400 and r.headers["content-type"].split(";")[0] == "application/json", r.text
    assert r.json() == {"detail": "this admin API lists only cell default; query cell eu-1's own admin API for its "
                                  "resources (listings are per-cell, not aggregated)",
                        "status": 400, "title": "wrong cell", "type": "about:blank"}
    r = call(base, "POST", "/domains", tok, {"domain": "x.example", "tenant": "   "})
    assert r.json() == {"error": "tenant must not be empty", "ok": False}

    # The status override.
    patch = lambda body: call(base, "PATCH", f"/domains/{dom}", tok, body)  # noqa: E731
    assert is_problem(patch({}), 400)["title"] == "empty patch"
    assert is_problem(patch({"status": "disabled", "catchAllAddress": None}), 400)["title"] == "unsupported field"
    doc = is_problem(patch({"status": "verified"}), 400)
    assert doc["title"] == "invalid status" and doc["detail"].startswith('"verified": that status is DERIVED')
    assert "not a DomainStatus" in is_problem(patch({"status": "DISABLED"}), 400)["detail"]
    assert patch({"status": 3}).status_code == 422
    r = patch({"status": "disabled"})
    assert r.status_code == 200 and (r.json()["status"], r.json()["statusSource"]) == ("disabled", "operator")
    assert call(base, "GET", f"/domains/{dom}", tok).json()["status"] == "disabled"
    r = patch({"status": None})
    assert (r.json()["status"], r.json()["statusSource"]) == ("failed", "dns")
    assert is_problem(call(base, "PATCH", "/domains/ghost", tok, {"status": None}), 404)["detail"] == \
        "domain ghost does not exist"

    # At-rest policy: readable; "required" refused without at-rest encryption.
    r = call(base, "GET", f"/domains/{dom}/encryption", tok)
    assert r.status_code == 200 and list(r.json()) == ["domainId", "domain", "policy", "readiness",
                                                       "encryptionAvailable"]
    assert r.json()["encryptionAvailable"] is False and r.json()["readiness"]["ready"] is False
    r = call(base, "PUT", f"/domains/{dom}/encryption", tok, {"policy": "required",
                                                              "acknowledgeMailWillBeRefused": True})
    assert is_problem(r, 409)["title"] == "encryption not available"
    r = call(base, "PUT", f"/domains/{dom}/encryption", tok, {"policy": "optional"})
    assert r.status_code == 200 and "readiness" not in r.json() and r.json()["policy"] == "optional"
    assert call(base, "PUT", f"/domains/{dom}/encryption", tok, {"policy": "Required"}).status_code == 422

    # DKIM rotation: one step per call.
    r = call(base, "POST", f"/domains/{dom}/dkim/rotate", tok)
    assert r.status_code == 200 and r.json()["step"] == "pre_publish", r.text
    r = call(base, "POST", f"/domains/{dom}/dkim/rotate", tok)
    assert r.json()["step"] == "nothing" and r.json()["note"].startswith("incoming selector qk2 published")
    assert list(r.json()) == ["domain", "domainId", "note", "step"]

    # Removal: refused while accounts remain; otherwise gone, keys kept by default.
    r = call(base, "DELETE", f"/domains/{ids['domainId']}", tok)
    assert is_problem(r, 409)["title"] == "domain still has mailboxes"
    assert call(base, "DELETE", f"/domains/{dom}?purgeKeys=maybe", tok).status_code == 400
    r = call(base, "DELETE", f"/domains/{dom}", tok)
    assert r.status_code == 200 and r.json()["keysPurged"] is False and r.json()["removed"]["hasDkimKey"]
    assert call(base, "GET", f"/domains/{dom}", tok).status_code == 404
    assert is_problem(call(base, "DELETE", f"/domains/{dom}", tok), 404)["detail"] == f"domain {dom} does not exist"
    assert d.stop() == 0


def test_rotation_without_master_key(mirvakd, tmp_path):
    dnsstub.clear()
    ids = seed(mirvakd, "Alpha", "alpha.example", 1)
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET})
    base = f"http://{d.addr('jmap_addr')}"
    tok = client_token(base)
    assert is_problem(call(base, "POST", f"/domains/{ids['domainId']}/dkim/rotate", tok), 501)["title"] == \
        "no key material"
    assert is_problem(call(base, "POST", "/domains/ghost/dkim/rotate", tok), 404)["title"] == "not found"
    records = call(base, "GET", f"/domains/{ids['domainId']}/dns-records", tok).json()
    if not any(x["purpose"] == "dkim" and x["value"] for x in records):
        assert records[-1]["note"].startswith("this node holds no DKIM master key")
    assert d.stop() == 0
