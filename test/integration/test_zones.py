"""Hosted zones end to end: a domain's DNS mode and record sets over the admin
API (each refusal, each change audited with its caller), the zone feed on its
mutual-TLS listener (curl with and without the feed's client certificate),
mirvak-dnsd serving the zones in feed mode and in direct mode (dnspython),
delv validating the answers with our own DS as trust anchor before, during
and after a ZSK rollover (its lifetime and hold shortened by their settings),
and mail signed with the domain's DKIM key verifying against the TXT
record mirvak-dnsd serves."""

import json
import re
import smtplib
import subprocess
import time

import dkim
import dns.dnssec
import dns.rcode
import dns.name
import dns.rdataclass
import dns.rdatatype
import pytest
import requests

from test_admin_api import CLIENT_ID, PASSWORD, SECRET, call, client_token, seed
from test_dnsd import DNSD, ZONES_TOOL, Dnsd
from test_smtp import make_cert
from test_submission import dns_txt, message, sink  # noqa: F401 (fixture)

DOMAIN = "zone.example"


def tool(args, env=None, check=True):
    r = subprocess.run(args, capture_output=True, text=True, timeout=60, env=env)
    if check:
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def start_daemon(mirvakd, tmp_path, pki, extra=None):
    master = tmp_path / "master.key"
    master.write_text("5a" * 32 + "\n")
    cert, key = make_cert(tmp_path)
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
           "MIRVAK_DNS_MASTER_KEY_FILE": str(master), "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key),
           "MIRVAK_HOSTNAME": "mx.test",
           "MIRVAK_ZONE_FEED_ADDR": "127.0.0.1:0", "MIRVAK_ZONE_FEED_CA": str(pki / "ca.pem"),
           "MIRVAK_ZONE_FEED_CERT": str(pki / "cell.pem"), "MIRVAK_ZONE_FEED_KEY": str(pki / "cell.key")}
    env.update(extra or {})
    d = mirvakd.start(env)
    base = f"http://{d.addr('jmap_addr')}"
    feed = re.search(r"bound=(\S+)", d.wait_for("zone feed listening (mTLS, client certificate required)")).group(1)
    return d, base, client_token(base), master, int(feed.rsplit(":", 1)[1])


def put_record(base, tok, dom, name, rtype, ttl, values):
    return call(base, "PUT", f"/domains/{dom}/dns/records", tok, {"name": name, "type": rtype, "ttl": ttl,
                                                                "values": values})


def anchor_file(tmp_path, dnsd, zone):
    """A delv trust anchor: the DS of the KSK the server publishes."""
    name = dns.name.from_text(zone)
    keys = dnsd.query(zone, "DNSKEY", want_dnssec=True)
    dnskey = keys.find_rrset(keys.answer, name, dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    ksk = next(k for k in dnskey if k.flags == 257)
    ds = dns.dnssec.make_ds(name, ksk, "SHA256")
    path = tmp_path / "anchors.conf"
    path.write_text(f'trust-anchors {{ {zone}. static-ds {ds.key_tag} {ds.algorithm} {ds.digest_type} '
                    f'"{ds.digest.hex()}"; }};\n')
    return path, len(dnskey)


def delv(dnsd, anchors, zone, name, rtype):
    return tool(["delv", "@127.0.0.1", "-p", str(dnsd.port), "-a", str(anchors), f"+root={zone}", name, rtype],
                check=False)


def a_signer(dnsd, name):
    """The key tag of the RRSIG over the name's A set."""
    r = dnsd.query(name, "A", want_dnssec=True)
    sig = r.find_rrset(r.answer, dns.name.from_text(name), dns.rdataclass.IN, dns.rdatatype.RRSIG,
                       dns.rdatatype.A)
    return sig[0].key_tag


def test_records_api_feed_and_dkim(mirvakd, tmp_path, pki, sink):
    handler, smarthost = sink
    ids = seed(mirvakd, "Zones", DOMAIN, 1)
    d, base, tok, _, feed_port = start_daemon(mirvakd, tmp_path, pki, {
        "MIRVAK_SMARTHOST": f"127.0.0.1:{smarthost}", "MIRVAK_SMARTHOST_TLS": "opportunistic",
        "MIRVAK_DNS_MAIL_IPV4": "192.0.2.25"})
    dom = ids["domainId"]
    actor = f"client:{CLIENT_ID}"

    # The DNS mode: words in any case with blanks around them; others refused before anything is read.
    view = call(base, "GET", f"/domains/{dom}/dns", tok).json()
    assert view == {"domain": DOMAIN, "mode": "external", "nameservers": [], "recordCount": 0, "records": []}
    r = call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": " Hosted "})
    assert r.status_code == 400 and r.json()["title"] == "invalid mode"
    assert r.json()["detail"] == 'mode must be `internal` or `external`, got "hosted"'
    assert call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": 1}).status_code == 422
    assert call(base, "PUT", "/domains/no-such-id/dns", tok, {"mode": "internal"}).status_code == 404
    r = call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": " Internal ", "extra": True})
    assert r.status_code == 200 and r.json()["mode"] == "internal", r.text

    # Record sets: accepted ones come back normalised; each refusal says why.
    r = put_record(base, tok, dom, "WWW.Zone.Example.", "a", 300, ["192.0.2.80"])
    assert r.status_code == 200, r.text
    www = r.json()
    assert (www["name"], www["type"], www["ttl"], www["values"]) == ("www.zone.example", "A", 300, ["192.0.2.80"])
    assert re.fullmatch(r"[0-9a-f]{16}", www["id"])
    assert put_record(base, tok, dom, DOMAIN, "TXT", 300, ["site-verification=abc123"]).status_code == 200
    assert put_record(base, tok, dom, "blog.zone.example", "CNAME", 300, ["www.zone.example"]).status_code == 200
    refused = [
        (DOMAIN, "MX", 300, ["10 other.example"], "a MX record at zone.example is maintained by Quorvel"),
        (DOMAIN, "TXT", 300, ["v=spf1 -all"], "a TXT record at zone.example is maintained by Quorvel"),
        (DOMAIN, "CNAME", 300, ["x.example"], "a CNAME cannot exist at the zone apex"),
        ("www.zone.example", "CNAME", 300, ["x.example"], "www.zone.example already has records of another type"),
        ("blog.zone.example", "TXT", 300, ["x"], "blog.zone.example already has records of another type"),
        ("x.zone.example", "NS", 300, ["ns.example"], "record type NS cannot be set here"),
        ("x.zone.example", "DNSKEY", 300, ["x"], "DNSKEY records are maintained by Quorvel"),
        ("x.zone.example", "A", 59, ["192.0.2.1"], "ttl 59 is outside 60..=604800 seconds"),
        ("x.zone.example", "A", 300, [], "a record needs at least one value"),
        ("x.other.example", "A", 300, ["192.0.2.1"], "x.other.example is not inside zone.example"),
        ("x.zone.example", "A", 300, ["300.1.1.1"], '"300.1.1.1" is not a valid IPv4 address'),
        ("x.zone.example", "TXT", 300, ["a\r\nb"], "a value holds a control character"),
        ("a b.zone.example", "A", 300, ["192.0.2.1"], "is not a valid owner name"),
    ]
    for name, rtype, ttl, values, why in refused:
        r = put_record(base, tok, dom, name, rtype, ttl, values)
        assert r.status_code == 409 and r.json()["title"] == "record refused", (name, rtype, r.text)
        assert why in r.json()["detail"], (why, r.json())
    assert call(base, "PUT", f"/domains/{dom}/dns/records", tok, {"name": "x", "type": "A", "values": []}
                ).status_code == 422
    assert call(base, "PUT", f"/domains/{dom}/dns/records", tok,
                {"name": "x", "type": "A", "ttl": 4294967296, "values": ["192.0.2.1"]}).status_code == 422
    assert requests.put(f"{base}/admin/api/domains/{dom}/dns/records", data="{}", timeout=30,
                        headers={"Authorization": f"Bearer {tok}", "Content-Type": "text/plain"}).status_code == 415
    # A removed set is gone; removing it again is 404.
    gone = put_record(base, tok, dom, "old.zone.example", "TXT", 300, ["bye"]).json()
    assert call(base, "DELETE", f"/domains/{dom}/dns/records/{gone['id'].upper()}", tok).status_code == 404
    assert call(base, "DELETE", f"/domains/{dom}/dns/records/{gone['id']}", tok).status_code == 204
    assert call(base, "DELETE", f"/domains/{dom}/dns/records/{gone['id']}", tok).status_code == 404
    view = call(base, "GET", f"/domains/{dom}/dns", tok).json()
    assert view["recordCount"] == 3 and [x["name"] for x in view["records"]] == [
        "blog.zone.example", "www.zone.example", "zone.example"]

    # Every change left its audit entry, naming the caller; refusals left none.
    entries = call(base, "GET", f"/domains/{dom}/dns/audit", tok).json()["entries"]
    assert [(e["action"], e["name"], e["rtype"]) for e in entries] == [
        ("mode", DOMAIN, "MODE"), ("upsert", "www.zone.example", "A"), ("upsert", DOMAIN, "TXT"),
        ("upsert", "blog.zone.example", "CNAME"), ("upsert", "old.zone.example", "TXT"),
        ("remove", "old.zone.example", "TXT")]
    assert {e["actor"] for e in entries} == {actor}
    assert (entries[0]["before"], entries[0]["after"]) == (["external"], ["internal"])
    assert (len(entries[5]["before"]), entries[5]["after"]) == (1, [])
    assert entries[1]["before"] == [] and entries[1]["after"] == ["192.0.2.80"]

    # The zone feed admits only a client with a certificate under the feed's CA.
    url = f"https://localhost:{feed_port}/zones"
    without = tool(["curl", "-sS", "--max-time", "20", "--cacert", str(pki / "ca.pem"), url], check=False)
    assert without.returncode != 0 and '"zones"' not in without.stdout
    out = tool(["curl", "-sS", "--max-time", "60", "--cacert", str(pki / "ca.pem"), "--cert", str(pki / "client.pem"),
                "--key", str(pki / "client.key"), "-o", str(tmp_path / "feed.json"), "-w", "%{http_code}", url])
    assert out.stdout == "200"
    feed_text = (tmp_path / "feed.json").read_text()
    assert feed_text.startswith('{"version":1,"generated_at":') and '"origin":"zone.example"' in feed_text

    # mirvak-dnsd in feed mode answers from it.
    dnsd = Dnsd({"MIRVAK_DNS_FEED_HOST": "127.0.0.1", "MIRVAK_DNS_FEED_PORT": str(feed_port),
                 "MIRVAK_DNS_FEED_SERVER_NAME": "localhost", "MIRVAK_DNS_FEED_CA": str(pki / "ca.pem"),
                 "MIRVAK_DNS_FEED_CERT": str(pki / "client.pem"), "MIRVAK_DNS_FEED_KEY": str(pki / "client.key"),
                 "MIRVAK_DNS_RRL": "off"})
    try:
        assert dnsd.wait_for("zone(s) from the feed", timeout=60) == \
            f"dns: 1 zone(s) from the feed at 127.0.0.1:{feed_port} (mTLS)"
        r = dnsd.query("www.zone.example", "A")
        assert [x.to_text() for x in r.answer[0]] == ["192.0.2.80"]
        r = dnsd.query("blog.zone.example", "CNAME")
        assert [x.to_text() for x in r.answer[0]] == ["www.zone.example."]
        txt = sorted(b"".join(x.strings).decode() for x in dnsd.query(DOMAIN, "TXT").answer[0])
        assert "site-verification=abc123" in txt and any(t.startswith("v=spf1") for t in txt)

        # Signed, and the answers validate with our DS as the trust anchor.
        anchors, nkeys = anchor_file(tmp_path, dnsd, DOMAIN)
        assert nkeys == 2
        out = delv(dnsd, anchors, DOMAIN, "www.zone.example", "A")
        assert "; fully validated" in out.stdout + out.stderr and "192.0.2.80" in out.stdout, out

        # Mail from the domain is signed with its own key, which DNS serves.
        sender = f"user0@{DOMAIN}"
        host, port = d.addr("submission_addr").rsplit(":", 1)
        with smtplib.SMTP(host, int(port), timeout=30) as s:
            s.starttls()
            s.login(sender, PASSWORD)
            s.send_message(message(sender, "friend@remote.example", "signed", "by our key\n"),
                           from_addr=sender, to_addrs=["friend@remote.example"])
        _, _, data = handler.wait(1)[0]
        assert b"d=zone.example" in data and b"s=qk1" in data, data[:800]
        assert dkim.verify(data, dnsfunc=dns_txt(dnsd.port)), "the signature does not verify against our TXT"
    finally:
        dnsd.stop()
    assert "PRIVATE KEY" not in d.log


def test_domain_below_another_tenants_domain_is_refused(mirvakd, tmp_path, pki):
    ours = seed(mirvakd, "Ours", "parent.example", 1)
    theirs = seed(mirvakd, "Theirs", "other.example", 1)
    d, base, tok, _, _ = start_daemon(mirvakd, tmp_path, pki)
    r = call(base, "POST", "/domains", tok, {"domain": "sub.parent.example", "tenant": theirs["tenantId"]})
    assert not r.json().get("ok"), r.text
    assert "another tenant" in r.text
    r = call(base, "POST", "/domains", tok, {"domain": "sub.parent.example", "tenant": ours["tenantId"]})
    assert r.json()["ok"], r.text


def test_direct_mode_validates_through_a_zsk_rollover(mirvakd, tmp_path, pki):
    dom = seed(mirvakd, "Direct", DOMAIN, 1)["domainId"]
    d, base, tok, master, _ = start_daemon(mirvakd, tmp_path, pki)
    assert call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": "internal"}).status_code == 200
    assert put_record(base, tok, dom, "www.zone.example", "A", 300, ["192.0.2.80"]).status_code == 200
    assert d.stop() == 0

    # A ZSK lifetime of 0 and a hold of one second: each start of mirvak-dnsd
    # (one zone build) takes the next step once a second has passed.
    env = {"MIRVAK_DATA_DIR": str(mirvakd.data_dir), "MIRVAK_DNSSEC": "sign",
           "MIRVAK_DNS_MASTER_KEY_FILE": str(master), "MIRVAK_DNS_RRL": "off",
           "MIRVAK_DNS_ZSK_LIFETIME_SECS": "0", "MIRVAK_DNS_ZSK_HOLD_SECS": "1"}
    # (phase, DNSKEYs published, whether the A set is signed by the first ZSK)
    phases = [("first keys", 2, True), ("pre-published", 3, True), ("switched", 3, False), ("retired", 2, False)]
    first_zsk = None
    for phase, nkeys, by_first in phases:
        if first_zsk is not None:
            time.sleep(1.1)
        dnsd = Dnsd(env)
        try:
            assert dnsd.wait_for("dns: serving", timeout=60) == \
                f"dns: serving 1 zone(s) on 127.0.0.1:{dnsd.port} (rrl OFF, dnssec sign)"
            anchors, published = anchor_file(tmp_path, dnsd, DOMAIN)
            assert published == nkeys, phase
            tag = a_signer(dnsd, "www.zone.example")
            first_zsk = first_zsk or tag
            assert (tag == first_zsk) == by_first, (phase, tag, first_zsk)
            out = delv(dnsd, anchors, DOMAIN, "www.zone.example", "A")
            assert "; fully validated" in out.stdout + out.stderr and "192.0.2.80" in out.stdout, (phase, out)
        finally:
            dnsd.stop()


@pytest.mark.parametrize("missing", ["MIRVAK_ZONE_FEED_CA", "MIRVAK_ZONE_FEED_CERT", "MIRVAK_ZONE_FEED_KEY"])
def test_zone_feed_has_no_unauthenticated_mode(mirvakd, pki, missing):
    env = {"MIRVAK_ZONE_FEED_ADDR": "127.0.0.1:0", "MIRVAK_ZONE_FEED_CA": str(pki / "ca.pem"),
           "MIRVAK_ZONE_FEED_CERT": str(pki / "cell.pem"), "MIRVAK_ZONE_FEED_KEY": str(pki / "cell.key")}
    del env[missing]
    code, d = mirvakd.run_to_exit(env)
    assert code != 0
    assert ("MIRVAK_ZONE_FEED_ADDR is set, so MIRVAK_ZONE_FEED_{CA,CERT,KEY} are all required: the feed "
            "authenticates its clients by certificate and there is no unauthenticated mode") in d.log + d.stderr


def test_zone_feed_refuses_a_master_key_that_does_not_load(mirvakd, tmp_path, pki):
    bad = tmp_path / "bad.key"
    bad.write_text("0x" + "1" * 62)
    code, d = mirvakd.run_to_exit({"MIRVAK_ZONE_FEED_ADDR": "127.0.0.1:0", "MIRVAK_ZONE_FEED_CA": str(pki / "ca.pem"),
                                   "MIRVAK_ZONE_FEED_CERT": str(pki / "cell.pem"),
                                   "MIRVAK_ZONE_FEED_KEY": str(pki / "cell.key"),
                                   "MIRVAK_DNS_MASTER_KEY_FILE": str(bad)})
    assert code != 0
    # The key is refused before any listener starts (the mail pipeline reads it first).
    assert (f"MIRVAK_DNS_MASTER_KEY_FILE={bad}: master key unavailable: not hex: Invalid character 'x' at position 1"
            in d.stderr), d.stderr
    assert "zone feed listening" not in d.log


def domain_id(base, tok, tenant, name):
    items = call(base, "GET", f"/tenants/{tenant}/domains", tok).json()["items"]
    return next(d["domainId"] for d in items if d["domain"] == name)


def feed_dnsd(pki, feed_port):
    return Dnsd({"MIRVAK_DNS_FEED_HOST": "127.0.0.1", "MIRVAK_DNS_FEED_PORT": str(feed_port),
                 "MIRVAK_DNS_FEED_SERVER_NAME": "localhost", "MIRVAK_DNS_FEED_CA": str(pki / "ca.pem"),
                 "MIRVAK_DNS_FEED_CERT": str(pki / "client.pem"), "MIRVAK_DNS_FEED_KEY": str(pki / "client.key"),
                 "MIRVAK_DNS_RRL": "off"})


def test_records_that_cannot_be_served_are_refused(mirvakd, tmp_path, pki):
    ours = seed(mirvakd, "Ours", DOMAIN, 1)
    theirs = seed(mirvakd, "Theirs", "other.example", 1)
    d, base, tok, _, feed_port = start_daemon(mirvakd, tmp_path, pki, {"MIRVAK_DNS_MAIL_IPV4": "192.0.2.25"})
    dom, t1, t2 = ours["domainId"], ours["tenantId"], theirs["tenantId"]
    assert call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": "internal"}).status_code == 200

    def kb4(n, fill="v"):
        return [fill * 4095 + chr(ord("a") + i) for i in range(n)]

    # A name set before the child below it was hosted: left out of the parent's zone once it is.
    assert put_record(base, tok, dom, "old.sub.zone.example", "A", 300, ["192.0.2.9"]).status_code == 200
    assert call(base, "POST", "/domains", tok, {"domain": "sub.zone.example", "tenant": t1}).json()["ok"]
    sub = domain_id(base, tok, t1, "sub.zone.example")
    assert call(base, "PUT", f"/domains/{sub}/dns", tok, {"mode": "internal"}).status_code == 200

    # (name, values, what the refusal says; None: accepted)
    cases = [
        ("big.zone.example", kb4(17), "octets in DNS wire form; an answer can carry at most 61440"),
        ("bigger.zone.example", kb4(25), "octets in DNS wire form; an answer can carry at most 61440"),
        ("quoted.zone.example", kb4(14, '"'), "octets as stored; the limit is 64000"),
        ("b1.zone.example", kb4(14), None),
        ("b2.zone.example", kb4(14), None),
        ("b3.zone.example", kb4(14), "a zone's budget is 131072"),
        ("x.sub.zone.example", ["192.0.2.66"], "belongs to the hosted zone sub.zone.example"),
        ("sub.zone.example", ["192.0.2.67"], "belongs to the hosted zone sub.zone.example"),
        ("a.b.sub.zone.example", ["192.0.2.68"], "belongs to the hosted zone sub.zone.example"),
        ("notsub.zone.example", ["192.0.2.69"], None),
    ]
    for name, values, why in cases:
        rtype = "A" if values[0].startswith("192.") else "TXT"
        r = put_record(base, tok, dom, name, rtype, 300, values)
        if why is None:
            assert r.status_code == 200, (name, r.text)
        else:
            assert r.status_code == 409 and r.json()["title"] == "record refused", (name, r.status_code, r.text)
            assert why in r.json()["detail"], (name, r.json())
    # Replacing a large set by another: its audit entry sums up the values it could not hold beside them.
    assert put_record(base, tok, dom, "b1.zone.example", "TXT", 300, kb4(14, "w")).status_code == 200
    last = call(base, "GET", f"/domains/{dom}/dns/audit", tok).json()["entries"][-1]
    assert last["name"] == "b1.zone.example" and len(last["after"]) == 14, last["before"]
    assert re.fullmatch(r"14 value\(s\), 57344 octets, sha256 [0-9a-f]{64}", last["before"][0]), last["before"]
    # The budget is the zone's own: another zone of the tenant has its own.
    assert put_record(base, tok, sub, "b3.sub.zone.example", "TXT", 300, kb4(14)).status_code == 200
    # An empty TXT value is one empty character-string.
    assert put_record(base, tok, dom, "empty.zone.example", "TXT", 300, ['""', "x"]).status_code == 200

    # A tenant cannot take a parent of another tenant's vouched-for domain, as it cannot take a child.
    assert call(base, "POST", "/domains", tok, {"domain": "kid.parent.example", "tenant": t1, "verified": True}).json()["ok"]
    r = call(base, "POST", "/domains", tok, {"domain": "parent.example", "tenant": t2})
    assert not r.json().get("ok") and "a parent of another tenant's domain cannot be added" in r.text, r.text
    r = call(base, "POST", "/domains", tok, {"domain": "x.zone.example", "tenant": t2})
    assert not r.json().get("ok") and "a subdomain of another tenant's domain cannot be added" in r.text, r.text

    # TXT values are taken literally (no zone-file escapes; one pair of outer quotes dropped)
    # and shown as the exact text served, so that what is shown can be sent back unchanged.
    given = ['say "hi"; then; go', 'v=foo1; a=\\"b\\"', '"a" "b"', '""', '""quoted""']
    shown = ['say "hi"; then; go', 'v=foo1; a=\\"b\\"', 'a" "b', '""', '""quoted""']
    served = [b'say "hi"; then; go', b'v=foo1; a=\\"b\\"', b'a" "b', b"", b'"quoted"']
    r = put_record(base, tok, dom, "esc.zone.example", "TXT", 300, given)
    assert r.status_code == 200 and sorted(r.json()["values"]) == sorted(shown), r.text
    again = put_record(base, tok, dom, "esc.zone.example", "TXT", 300, r.json()["values"])
    assert sorted(again.json()["values"]) == sorted(shown), again.text
    last = call(base, "GET", f"/domains/{dom}/dns/audit", tok).json()["entries"][-1]
    assert sorted(last["before"]) == sorted(last["after"]) == sorted(shown), last

    dnsd = feed_dnsd(pki, feed_port)
    try:
        dnsd.wait_for("zone(s) from the feed", timeout=60)
        got = dnsd.query("esc.zone.example", "TXT", tcp=True)
        assert sorted(b"".join(x.strings) for x in got.answer[0]) == sorted(served), got
        anchors, _ = anchor_file(tmp_path, dnsd, DOMAIN)
        p = str(dnsd.port)
        out = tool(["kdig", "@127.0.0.1", "-p", p, "empty.zone.example", "TXT"]).stdout
        assert "malformed" not in out and re.search(r'empty\.zone\.example\.\s+300\s+IN\s+TXT\s+""\n', out), out
        out = tool(["dig", "@127.0.0.1", "-p", p, "empty.zone.example", "TXT", "+norec"]).stdout
        assert "extra bytes" not in out and "ANSWER: 2" in out, out
        out = delv(dnsd, anchors, DOMAIN, "empty.zone.example", "TXT")
        assert "; fully validated" in out.stdout + out.stderr, out
        # The largest accepted set is answered whole over TCP and validates.
        out = delv(dnsd, anchors, DOMAIN, "b1.zone.example", "TXT")
        assert "; fully validated" in out.stdout + out.stderr, out.stderr[-2000:]
        # The name set before the child was hosted is answered by the child zone (no such name).
        assert dnsd.query("old.sub.zone.example", "A").rcode() == dns.rcode.NXDOMAIN
    finally:
        dnsd.stop()

    # The parent zone as published: nothing signed or chained below the delegation.
    url = f"https://localhost:{feed_port}/zones"
    tool(["curl", "-sS", "--max-time", "60", "--cacert", str(pki / "ca.pem"), "--cert", str(pki / "client.pem"),
          "--key", str(pki / "client.key"), "-o", str(tmp_path / "feed.json"), url])
    # Asked again with the document's tag: 304 while it is unchanged; asked without one, the whole document.
    curl = ["curl", "-sS", "--max-time", "60", "--cacert", str(pki / "ca.pem"), "--cert", str(pki / "client.pem"),
            "--key", str(pki / "client.key")]
    head = tool(curl + ["-D", "-", "-o", str(tmp_path / "again.json"), url]).stdout
    tag = re.search(r"(?im)^etag: (\S+)", head).group(1)
    assert head.startswith("HTTP/1.1 200") or head.startswith("HTTP/2 200"), head
    out = tool(curl + ["-H", f"If-None-Match: {tag}", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", url])
    assert out.stdout == "304 0", out.stdout
    out = tool(curl + ["-H", 'If-None-Match: "other"', "-o", "/dev/null", "-w", "%{http_code}", url])
    assert out.stdout == "200", out.stdout
    # Asked for gzip, the same document compressed (as each mirvak-dnsd asks for it); asked for
    # nothing, plain; the tag is the document's either way.
    assert not re.search(r"(?im)^content-encoding:", head), head
    gz_head = tool(curl + ["--compressed", "-D", "-", "-o", str(tmp_path / "gz.json"), url]).stdout
    assert re.search(r"(?im)^content-encoding: gzip", gz_head) and f"etag: {tag}".lower() in gz_head.lower(), gz_head
    plain, unpacked = (json.loads((tmp_path / n).read_text()) for n in ("again.json", "gz.json"))
    assert unpacked["zones"] == plain["zones"] and unpacked.get("held") == plain.get("held")
    out = tool(curl + ["-H", "Accept-Encoding: gzip;q=0", "-o", "/dev/null", "-w", "%{size_download}", url])
    assert int(out.stdout) == len((tmp_path / "again.json").read_bytes()), out.stdout
    zonedir = tmp_path / "published"
    tool([str(ZONES_TOOL), "--from-feed", str(tmp_path / "feed.json"), "--zonedir", str(zonedir)])
    parent = (zonedir / f"{DOMAIN}.zone").read_text()
    assert "old.sub.zone.example." not in parent and "sub.zone.example. 3600 IN DS" in parent
    for zone in (DOMAIN, "sub.zone.example"):
        out = tool(["ldns-verify-zone", str(zonedir / f"{zone}.zone")], check=False)
        assert out.returncode == 0 and "Zone is verified and complete" in out.stdout + out.stderr, (zone, out)

    # The operator records that the parent publishes the zone's DS: the tags of its KSK.
    r = call(base, "PUT", f"/domains/{dom}/dns/ds", tok, {"published": True})
    assert r.status_code == 200, r.text
    assert r.json()["dsPublished"] is True and len(r.json()["keyTags"]) == 1, r.text
    assert call(base, "PUT", f"/domains/{dom}/dns/ds", tok, {"published": False}).json()["keyTags"] == []
    marks = [e for e in call(base, "GET", f"/domains/{dom}/dns/audit", tok).json()["entries"]
             if e["action"] == "ds-published"]
    assert [(e["before"], e["after"]) for e in marks] == [([], [str(t) for t in r.json()["keyTags"]]),
                                                          ([str(t) for t in r.json()["keyTags"]], [])], marks
    other = theirs["domainId"]
    r = call(base, "PUT", f"/domains/{other}/dns/ds", tok, {"published": True})
    assert r.status_code == 409 and "has no zone keys yet" in r.json()["detail"], r.text
    assert call(base, "PUT", f"/domains/{dom}/dns/ds", tok, {"published": "yes"}).status_code == 422


def test_a_master_key_that_opens_no_zone_key_stops_the_zone_build(mirvakd, tmp_path, pki):
    dom = seed(mirvakd, "Keys", DOMAIN, 1)["domainId"]
    d, base, tok, master, _ = start_daemon(mirvakd, tmp_path, pki)
    assert call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": "internal"}).status_code == 200
    assert d.stop() == 0
    env = {"MIRVAK_DATA_DIR": str(mirvakd.data_dir), "MIRVAK_DNSSEC": "sign",
           "MIRVAK_DNS_MASTER_KEY_FILE": str(master), "MIRVAK_DNS_RRL": "off"}
    dnsd = Dnsd(env)  # mints and seals the zone's keys, serves it signed
    try:
        dnsd.wait_for("dns: serving 1 zone(s)", timeout=60)
        assert dnsd.query(DOMAIN, "DNSKEY").answer
    finally:
        dnsd.stop()

    # Another well-formed key: neither program builds a zone with it (none would stay signed).
    wrong = tmp_path / "wrong.key"
    wrong.write_text("6b" * 32 + "\n")
    r = subprocess.run([str(DNSD)], env={"PATH": "/usr/bin:/bin", **env,
                                                  "MIRVAK_DNS_MASTER_KEY_FILE": str(wrong)},
                       capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert r.returncode == 2, r
    assert r.stderr.startswith(f"dns: MIRVAK_DNS_MASTER_KEY_FILE {wrong}: the master key decrypts none of the 1 "
                               "stored zone key record(s)"), r.stderr
    cert, key = make_cert(tmp_path)
    code, daemon = mirvakd.run_to_exit({
        "MIRVAK_DNS_MASTER_KEY_FILE": str(wrong), "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key),
        "MIRVAK_ZONE_FEED_ADDR": "127.0.0.1:0", "MIRVAK_ZONE_FEED_CA": str(pki / "ca.pem"),
        "MIRVAK_ZONE_FEED_CERT": str(pki / "cell.pem"), "MIRVAK_ZONE_FEED_KEY": str(pki / "cell.key")})
    assert code != 0
    assert (f"zone feed: MIRVAK_DNS_MASTER_KEY_FILE {wrong}: the master key decrypts none of the 1 stored zone key "
            "record(s)") in daemon.log + daemon.stderr

    # The right key still serves the zone signed, and it validates.
    dnsd = Dnsd(env)
    try:
        dnsd.wait_for("dns: serving 1 zone(s)", timeout=60)
        anchors, _ = anchor_file(tmp_path, dnsd, DOMAIN)
        out = delv(dnsd, anchors, DOMAIN, DOMAIN, "MX")
        assert "; fully validated" in out.stdout + out.stderr, out
    finally:
        dnsd.stop()


def test_feed_index_and_pages_carry_only_changed_zones(mirvakd, tmp_path, pki):
    ids = seed(mirvakd, "Many", DOMAIN, 1)
    d, base, tok, _, feed_port = start_daemon(mirvakd, tmp_path, pki, {"MIRVAK_DNS_MAIL_IPV4": "192.0.2.25",
                                                                      "MIRVAK_ZONE_FEED_PAGE_MIB": "1"})
    tenant = ids["tenantId"]
    names = [DOMAIN] + [f"many{i:02}.example" for i in range(23)]
    for n in names[1:]:
        assert call(base, "POST", "/domains", tok, {"domain": n, "tenant": tenant}).json()["ok"]
    by_name = {x["domain"]: x["domainId"] for x in call(base, "GET", f"/tenants/{tenant}/domains", tok).json()["items"]}
    for n in names:
        assert call(base, "PUT", f"/domains/{by_name[n]}/dns", tok, {"mode": "internal"}).status_code == 200
    # Ten zones of some 120 KB each: a page of all of them passes the page budget of 1 MiB.
    for n in names[10:20]:
        for label in ("a", "b"):
            values = [label * 4000 + str(i) for i in range(14)]
            assert put_record(base, tok, by_name[n], f"{label}.{n}", "TXT", 300, values).status_code == 200

    def feed_get(target):
        out = tmp_path / "got.json"
        r = tool(["curl", "-sS", "--max-time", "60", "--cacert", str(pki / "ca.pem"), "--cert", str(pki / "client.pem"),
                  "--key", str(pki / "client.key"), "-o", str(out), "-w", "%{http_code}",
                  f"https://localhost:{feed_port}{target}"])
        return r.stdout, out.read_text()

    # The index: every zone's origin and digest, nothing of the zones themselves.
    code, text = feed_get("/zones?index")
    index = {e["origin"]: e["digest"] for e in json.loads(text)["index"]}
    assert code == "200" and sorted(index) == sorted(names) and '"records"' not in text
    assert all(re.fullmatch(r"[0-9a-f]{32}", v) for v in index.values())
    # A page: the named zones in the order named, each with its digest; a name not served is left out.
    code, text = feed_get(f"/zones?names=many03.example,nosuch.example,{DOMAIN}")
    page = json.loads(text)
    assert code == "200" and [z["origin"] for z in page["zones"]] == ["many03.example", DOMAIN]
    assert page["digests"] == [index["many03.example"], index[DOMAIN]] and page["version"] == 1
    code, _ = feed_get("/zones?names=" + ",".join(f"n{i}.example" for i in range(1001)))
    assert code == "400"
    # Past the budget a page ends (after at least one zone); the client names the rest again.
    code, text = feed_get("/zones?names=" + ",".join(names))
    cut = [z["origin"] for z in json.loads(text)["zones"]]
    assert code == "200" and 10 < len(cut) < len(names) and cut == names[:len(cut)], cut
    code, text = feed_get(f"/zones?names={names[12]}")
    assert [z["origin"] for z in json.loads(text)["zones"]] == [names[12]]
    # A pull without an index or page request gets the whole document, as before.
    code, text = feed_get("/zones")
    whole = json.loads(text)
    assert code == "200" and sorted(z["origin"] for z in whole["zones"]) == sorted(names) and "index" not in whole

    dnsd = Dnsd({"MIRVAK_DNS_FEED_HOST": "127.0.0.1", "MIRVAK_DNS_FEED_PORT": str(feed_port),
                 "MIRVAK_DNS_FEED_SERVER_NAME": "localhost", "MIRVAK_DNS_FEED_CA": str(pki / "ca.pem"),
                 "MIRVAK_DNS_FEED_CERT": str(pki / "client.pem"), "MIRVAK_DNS_FEED_KEY": str(pki / "client.key"),
                 "MIRVAK_DNS_RRL": "off", "MIRVAK_DNS_REFRESH_SECS": "1", "MIRVAK_DNS_FEED_PAGE_ZONES": "30"})
    try:
        assert dnsd.wait_for("zone(s) from the feed", timeout=60) == \
            f"dns: 24 zone(s) from the feed at 127.0.0.1:{feed_port} (mTLS)"
        took = dnsd.wait_for("dns: feed: took 24 zone(s) in ")
        assert int(re.search(r"in (\d+) request", took).group(1)) >= 3, took  # the index, a cut page, the rest
        r = dnsd.query(f"a.{names[15]}", "TXT", tcp=True)
        assert len(r.answer[0]) == 14
        assert dnsd.query("many20.example", "SOA").answer
        time.sleep(3)  # passes that find the index unchanged (304) keep what they hold
        # One zone among many changes: the next pass fetches that zone alone (the index and one page).
        assert put_record(base, tok, by_name["many07.example"], "www.many07.example", "A", 300,
                          ["192.0.2.77"]).status_code == 200
        dnsd.wait_for("dns: feed: took 1 changed zone(s), 23 unchanged in 2 request(s)", timeout=60)
        port = str(dnsd.port)
        assert tool(["dig", "@127.0.0.1", "-p", port, "+short", "www.many07.example", "A"]).stdout.split() == \
            ["192.0.2.77"]
        assert tool(["kdig", "@127.0.0.1", "-p", port, "+short", "www.many07.example", "A"]).stdout.split() == \
            ["192.0.2.77"]
        out = tool(["kdig", "@127.0.0.1", "-p", port, "+dnssec", "www.many07.example", "A"]).stdout
        assert "RRSIG" in out and "NOERROR" in out, out
        assert dnsd.query("many20.example", "SOA").answer
        assert not any("NO LONGER" in l or "failed" in l or "refused" in l for l in dnsd.lines), dnsd.lines
    finally:
        dnsd.stop()


def test_dnssec_off_warns_of_zones_whose_ds_is_published(mirvakd, tmp_path, pki):
    ids = seed(mirvakd, "Ds", DOMAIN, 1)
    d, base, tok, _, feed_port = start_daemon(mirvakd, tmp_path, pki)
    dom = ids["domainId"]
    assert call(base, "PUT", f"/domains/{dom}/dns", tok, {"mode": "internal"}).status_code == 200
    assert call(base, "POST", "/domains", tok, {"domain": "nods.example", "tenant": ids["tenantId"]}).json()["ok"]
    other = domain_id(base, tok, ids["tenantId"], "nods.example")
    assert call(base, "PUT", f"/domains/{other}/dns", tok, {"mode": "internal"}).status_code == 200
    # A pull builds the zones and mints their keys; then the parent is recorded as publishing one DS.
    tool(["curl", "-sS", "--max-time", "60", "--cacert", str(pki / "ca.pem"), "--cert", str(pki / "client.pem"),
          "--key", str(pki / "client.key"), "-o", "/dev/null", f"https://localhost:{feed_port}/zones"])
    r = call(base, "PUT", f"/domains/{dom}/dns/ds", tok, {"published": True})
    assert r.status_code == 200 and r.json()["keyTags"], r.text
    assert d.stop() == 0
    warning = (f"WARNING DNSSEC is off, so {DOMAIN} is served UNSIGNED, but its DS is recorded as published at the "
               "parent: every validating resolver will refuse its answers. Remove the DS at the registrar")

    # mirvak-dnsd in direct mode without DNSSEC names the zone (and not the other).
    dnsd = Dnsd({"MIRVAK_DATA_DIR": str(mirvakd.data_dir), "MIRVAK_DNS_RRL": "off"})
    try:
        dnsd.wait_for("dns: serving 2 zone(s)", timeout=60)
        assert dnsd.wait_for(warning).startswith("dns: " + warning)
        assert not any("nods.example" in l for l in dnsd.lines), dnsd.lines
    finally:
        dnsd.stop()
    # So does the control plane's zone feed without a master key.
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
                       "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
                       "MIRVAK_ZONE_FEED_ADDR": "127.0.0.1:0", "MIRVAK_ZONE_FEED_CA": str(pki / "ca.pem"),
                       "MIRVAK_ZONE_FEED_CERT": str(pki / "cell.pem"), "MIRVAK_ZONE_FEED_KEY": str(pki / "cell.key")})
    d.wait_for("zone feed listening")
    assert "zone feed: " + warning in d.wait_for(warning)
