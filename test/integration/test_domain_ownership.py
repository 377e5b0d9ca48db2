"""Who may route mail for a hosted domain, against a running mirvakd whose DNS
look-ups go to the loopback DNS stub (dnsstub.py):

- a domain a tenant adds routes no mail, from the internet (inbound SMTP) or
  from another tenant's users (submission, which sends it where the domain's
  DNS says: here the test's aiosmtpd sink standing for the outside world),
  until the tenant publishes its ownership token in DNS and asks for the
  proof to be checked; then both reach the tenant's mailbox;
- a name below another tenant's domain cannot be added;
- the platform operator can vouch for a domain's ownership when adding it;
- what the verification compares with what the expected records say the
  domain must publish, as a table of published records.
"""

import imaplib
import smtplib
import ssl
import subprocess
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import pytest

import dnsstub
from test_admin_api import CLIENT_ID, PASSWORD, SECRET, call, client_token, seed
from test_smtp import make_cert
from test_submission import sink  # noqa: F401 (fixture)

TTL0 = 0  # answers the resolver must not keep, so a change shows at once
WAIT = 30
CEO_PASSWORD = "ceo-password-4-tests"
VICTIM = "victim.example"


def publish(name, qtype, rdata):
    dnsstub.add(name, qtype, rdata, ttl=TTL0)


def txt_strings(text):
    return " ".join('"' + text[i:i + 255].replace("\\", "\\\\").replace('"', '\\"') + '"'
                    for i in range(0, max(len(text), 1), 255))


@pytest.fixture
def platform(mirvakd, tmp_path, sink):
    """Tenant Alpha (alpha.example, user0) seeded; mirvakd started with an admin
    client, a DKIM master key and signer, TLS and the sink as smarthost."""
    dnsstub.clear()
    dnsstub.negative_ttl(0)
    ids = seed(mirvakd, "Alpha", "alpha.example", 1)
    master = tmp_path / "master.key"
    master.write_text("ab" * 32)
    dkim = tmp_path / "dkim.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", str(dkim)], check=True, capture_output=True)
    cert, key = make_cert(tmp_path)
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET,
           "MIRVAK_DNS_MASTER_KEY_FILE": str(master), "MIRVAK_DNS_TIMEOUT_MS": "1500",
           "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
           "MIRVAK_DKIM_KEY": str(dkim), "MIRVAK_DKIM_DOMAIN": "mirvak.test",
           "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic"}
    started = []

    def go(extra=None):
        d = mirvakd.start({**env, **(extra or {})})
        started.append(d)
        base = f"http://{d.addr('jmap_addr')}"
        return d, base, client_token(base)

    yield ids, go
    for d in started:
        if d.proc.poll() is None:
            assert d.stop() == 0


def new_tenant(base, tok, name):
    r = call(base, "POST", "/tenants", tok, {"name": name})
    assert r.status_code == 201, r.text
    return r.json()["id"]


def tenant_add(base, tok, tenant, domain, **extra):
    return call(base, "POST", f"/tenants/{tenant}/domains", tok, {"domain": domain, **extra}).json()


def message(sender, rcpt, subject):
    m = EmailMessage()
    m["From"], m["To"], m["Subject"], m["Date"] = sender, rcpt, subject, formatdate()
    m["Message-ID"] = make_msgid(domain="alpha.example")
    m.set_content(subject + "\n")
    return m


def submit(d, user, rcpt, subject):
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login(user, PASSWORD)
        return s.sendmail(user, [rcpt], message(user, rcpt, subject).as_bytes())


def inbound(d, rcpt, subject):
    """One inbound transaction from the internet; the RCPT reply, and the DATA reply when accepted."""
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("sender.example")
        s.mail("someone@sender.example")
        code, text = s.rcpt(rcpt)
        if code != 250:
            return code, text.decode()
        code, text = s.data(message("someone@sender.example", rcpt, subject).as_bytes())
        return code, text.decode()


def subjects(d, user, password):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(user, password)
    typ, data = c.select("INBOX", readonly=True)
    assert typ == "OK"
    out = []
    for n in range(1, int(data[0]) + 1):
        typ, parts = c.fetch(str(n), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        out.append(parts[0][1].decode().split(":", 1)[1].strip())
    c.logout()
    return sorted(out)


def ownership(base, tok, dom):
    r = call(base, "POST", f"/domains/{dom}/ownership", tok)
    assert r.status_code == 200, r.text
    return r.json()


def test_a_squatted_domain_routes_no_mail_until_its_owner_proves_it(platform, sink):
    ids, go = platform
    d, base, tok = go()
    other = new_tenant(base, tok, "Other")
    # No DNS at all for the name: the add itself is accepted (status "failed")...
    added = tenant_add(base, tok, other, VICTIM)
    assert added["ok"], added
    dom = added["domainId"]
    assert call(base, "GET", f"/domains/{dom}", tok).json()["status"] == "failed"
    r = call(base, "POST", f"/tenants/{other}/accounts", tok,
             {"localPart": "ceo", "domainId": dom, "password": CEO_PASSWORD})
    assert r.status_code == 201, r.text
    ceo = f"ceo@{VICTIM}"
    alpha_user = next(iter(sorted(ids["accounts"])))
    # A group of the squatter's in the domain, and one of Alpha's that names the address.
    for tenant, body in ((other, {"address": f"all@{VICTIM}", "owner": ceo, "members": [ceo]}),
                         (ids["tenantId"], {"address": "board@alpha.example", "owner": alpha_user,
                                            "members": [ceo, alpha_user]})):
        r = call(base, "POST", f"/tenants/{tenant}/groups", tok, body)
        assert r.status_code == 201, r.text

    # ...but routes nothing: the internet is refused, another tenant's
    # submission goes out to where the domain's mail really goes, directly
    # or through a group.
    assert inbound(d, ceo, "inbound before") == (550, f"5.7.1 relay access denied: {VICTIM} is not hosted here")
    assert inbound(d, f"all@{VICTIM}", "inbound group before")[0] == 550
    assert submit(d, alpha_user, ceo, "submitted before") == {}
    assert submit(d, alpha_user, f"all@{VICTIM}", "their group before") == {}
    assert inbound(d, "board@alpha.example", "our group before")[0] == 250
    got = sink[0].wait(3)
    assert sorted(tuple(rcpts) for _, rcpts, _ in got) == [(f"all@{VICTIM}",), (ceo,), (ceo,)], got
    assert subjects(d, ceo, CEO_PASSWORD) == []

    # The expected records name the proof; asking before it is published proves nothing.
    records = call(base, "GET", f"/domains/{dom}/dns-records", tok).json()
    proof = [x for x in records if x["purpose"] == "ownership"]
    assert len(proof) == 1 and proof[0]["name"] == f"_mirvak-verification.{VICTIM}", records
    assert (proof[0]["recordType"], proof[0]["checked"], proof[0]["verified"]) == ("TXT", True, False)
    state = ownership(base, tok, dom)
    assert state["verified"] is False and state["name"] == proof[0]["name"], state
    token_text = state["value"]
    assert token_text.startswith("mirvak-verification=") and proof[0]["value"] == f'"{token_text}"'
    # A wrong token, or the right one at the domain itself, is no proof.
    publish(f"_mirvak-verification.{VICTIM}", "TXT", '"mirvak-verification=0123456789abcdef0123456789abcdef"')
    publish(VICTIM, "TXT", f'"{token_text}"')
    assert ownership(base, tok, dom)["verified"] is False
    assert inbound(d, ceo, "inbound still before")[0] == 550

    # The owner publishes the token: proved, and mail now reaches the mailbox.
    publish(f"_mirvak-verification.{VICTIM}", "TXT", f'"{token_text}"')
    state = ownership(base, tok, dom)
    assert (state["verified"], state["verifiedBy"]) == (True, "dns"), state
    assert d.lines_with("a domain's ownership was proved in DNS")
    assert [x["verified"] for x in call(base, "GET", f"/domains/{dom}/dns-records", tok).json()
            if x["purpose"] == "ownership"] == [True]
    assert inbound(d, ceo, "inbound after")[0] == 250
    assert submit(d, alpha_user, ceo, "submitted after") == {}
    assert submit(d, alpha_user, f"all@{VICTIM}", "their group after") == {}
    assert inbound(d, "board@alpha.example", "our group after")[0] == 250
    assert subjects(d, ceo, CEO_PASSWORD) == ["inbound after", "our group after", "submitted after",
                                              "their group after"]
    assert len(sink[0].received) == 3, "nothing more went out"

    # The proof is kept: it holds after the token is gone, and over a restart.
    dnsstub.remove(f"_mirvak-verification.{VICTIM}")
    assert d.stop() == 0
    d, base, tok = go()
    assert ownership(base, tok, dom)["verified"] is True
    assert inbound(d, ceo, "after restart")[0] == 250


def test_unproved_domains_stay_refused_with_recipient_verification_off(platform, sink):
    ids, go = platform
    d, base, tok = go({"MIRVAK_RCPT_VERIFY": "off"})
    other = new_tenant(base, tok, "Other")
    dom = tenant_add(base, tok, other, VICTIM)["domainId"]
    r = call(base, "POST", f"/tenants/{other}/accounts", tok,
             {"localPart": "ceo", "domainId": dom, "password": CEO_PASSWORD})
    assert r.status_code == 201, r.text
    assert inbound(d, f"ceo@{VICTIM}", "x")[0] == 550
    # The seeded domain, stored the way domains were before ownership proofs, routes as it did.
    alpha_user = next(iter(sorted(ids["accounts"])))
    assert inbound(d, alpha_user, "to alpha")[0] == 250
    # The tenant's own users (here at a domain the platform vouched for: an
    # unproved domain sends nothing) reach their unproved domain's mailboxes.
    vouched = call(base, "POST", "/domains", tok, {"domain": "other.example", "tenant": other, "verified": True})
    assert vouched.json()["ok"], vouched.text
    mine = call(base, "POST", f"/tenants/{other}/accounts", tok,
                {"localPart": "staff", "domainId": vouched.json()["domainId"], "password": CEO_PASSWORD})
    assert mine.status_code == 201, mine.text
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login("staff@other.example", CEO_PASSWORD)
        m = message("staff@other.example", f"ceo@{VICTIM}", "internal")
        assert s.sendmail("staff@other.example", [f"ceo@{VICTIM}"], m.as_bytes()) == {}
    assert subjects(d, f"ceo@{VICTIM}", CEO_PASSWORD) == ["internal"]
    assert sink[0].received == []


def test_subdomains_of_another_tenants_domain_are_refused(platform):
    ids, go = platform
    d, base, tok = go()
    alpha = ids["tenantId"]
    other = new_tenant(base, tok, "Other")
    cases = [
        # (route, tenant, name, accepted)
        ("tenant", other, "mail.alpha.example", False),
        ("platform", other, "deep.mail.alpha.example", False),
        ("tenant", other, "Sub.Alpha.Example", False),
        ("tenant", other, "alpha.example.other.test", True),
        ("tenant", other, "notalpha.example", True),
        ("tenant", alpha, "mail.alpha.example", True),
        ("tenant", other, "x.mail.alpha.example", False),
    ]
    for route, tenant, name, accepted in cases:
        if route == "tenant":
            r = tenant_add(base, tok, tenant, name)
        else:
            r = call(base, "POST", "/domains", tok, {"domain": name, "tenant": tenant}).json()
        assert r["ok"] is accepted, (route, name, r)
        if not accepted:
            assert "a subdomain of another tenant's domain cannot be added" in r["error"], r
            assert alpha not in r["error"], r
    listed = {x["domain"] for x in call(base, "GET", f"/tenants/{other}/domains", tok).json()["items"]}
    assert listed == {"alpha.example.other.test", "notalpha.example"}


def test_the_operator_can_vouch_for_a_domain(platform):
    ids, go = platform
    d, base, tok = go()
    other = new_tenant(base, tok, "Other")
    cases = [
        # (route, body extra, verified afterwards, by)
        ("platform", {"verified": True}, True, "operator"),
        ("platform", {}, False, None),
        ("platform", {"verified": False}, False, None),
        ("tenant", {"verified": True}, False, None),  # a tenant proves its domains in DNS
    ]
    for n, (route, extra, verified, by) in enumerate(cases):
        name = f"vouched{n}.example"
        if route == "platform":
            r = call(base, "POST", "/domains", tok, {"domain": name, "tenant": other, **extra}).json()
        else:
            r = tenant_add(base, tok, other, name, **extra)
        assert r["ok"], r
        state = ownership(base, tok, r["domainId"])
        assert (state["verified"], state.get("verifiedBy")) == (verified, by), (name, state)
        acct = call(base, "POST", f"/tenants/{other}/accounts", tok,
                    {"localPart": "ceo", "domainId": r["domainId"], "password": CEO_PASSWORD})
        assert acct.status_code == 201, acct.text
        assert inbound(d, f"ceo@{name}", "x")[0] == (250 if verified else 550), name
    # Adding a pending domain again with the operator's word proves it.
    r = call(base, "POST", "/domains", tok, {"domain": "vouched1.example", "tenant": other, "verified": True}).json()
    assert ownership(base, tok, r["domainId"])["verifiedBy"] == "operator"
    assert inbound(d, "ceo@vouched1.example", "x")[0] == 250


# What the verification compares, for the hosted domain cmp.example (its own
# DKIM key at qk1; the platform's exchanger mail.cmp.example and address
# 127.0.0.1). OURS stands for the domain's own DKIM record.
CMP = "cmp.example"
FULL = {"MX": ["10 mail.cmp.example."], "TXT": ['"v=spf1 mx -all"'], "DKIM": ["OURS"],
        "DMARC": ['"v=DMARC1; p=reject"']}
VERIFY_CASES = [
    # (published, mx, spf, dkim_match, status)
    ({}, False, False, "absent", "failed"),
    (FULL, True, True, "ours", "verified"),
    ({**FULL, "MX": ["10 mx.elsewhere.example."]}, False, False, "ours", "pending_verification"),
    ({**FULL, "MX": ["10 mx.elsewhere.example.", "20 MAIL.cmp.example."]}, True, True, "ours", "verified"),
    ({**FULL, "TXT": ['"v=spf1 -all"']}, True, False, "ours", "pending_verification"),
    ({**FULL, "TXT": ['"v=spf1 include:_spf.elsewhere.example -all"']}, True, False, "ours",
     "pending_verification"),
    ({**FULL, "TXT": ['"v=spf1 ip4:192.0.2.0/24 -all"']}, True, False, "ours", "pending_verification"),
    ({**FULL, "TXT": ['"v=spf1 ip4:127.0.0.0/8 -all"']}, True, True, "ours", "verified"),
    ({**FULL, "TXT": ['"v=spf1 +all"']}, True, False, "ours", "pending_verification"),
    ({**FULL, "TXT": ['"v=spf1 ip4:127.0.0.1 -all"', '"v=spf1 mx -all"']}, True, False, "ours",
     "pending_verification"),
    ({**FULL, "MX": ["10 mx.elsewhere.example."], "TXT": ['"v=spf1 ip4:127.0.0.1 -all"']}, False, True, "ours",
     "pending_verification"),
    ({**FULL, "DKIM": ['"v=DKIM1; k=rsa; p=Zm9yZWlnbmtleQ=="']}, True, True, "foreign", "pending_verification"),
    ({**FULL, "DKIM": []}, True, True, "absent", "pending_verification"),
    ({**FULL, "DMARC": []}, True, True, "ours", "pending_verification"),
]


def test_verification_compares_with_the_expected_records(platform):
    ids, go = platform
    d, base, tok = go()
    r = call(base, "POST", "/domains", tok, {"domain": CMP, "tenant": ids["tenantId"]})
    assert r.json()["ok"], r.text
    dom = r.json()["domainId"]
    expected = call(base, "GET", f"/domains/{dom}/dns-records", tok).json()
    ours = txt_strings(next(x["value"] for x in expected if x["purpose"] == "dkim"))
    for published, mx, spf, dkim_match, status in VERIFY_CASES:
        for name in (CMP, f"qk1._domainkey.{CMP}", f"_dmarc.{CMP}"):
            dnsstub.remove(name)
        for kind, values in published.items():
            name = {"DKIM": f"qk1._domainkey.{CMP}", "DMARC": f"_dmarc.{CMP}"}.get(kind, CMP)
            for v in values:
                publish(name, "MX" if kind == "MX" else "TXT", ours if v == "OURS" else v)
        got = call(base, "POST", "/domains/verify", tok, {"domain": CMP, "selectors": ["qk1"]}).json()
        case = (published, got)
        assert (got["auth"]["mx"], got["auth"]["spf"], got["auth"]["dkim_match"], got["status"]) == \
            (mx, spf, dkim_match, status), case
        # The domain's own view says the same, and so do the expected records.
        view = call(base, "GET", f"/domains/{dom}", tok).json()
        assert (view["auth"]["mx"], view["auth"]["spf"], view["status"]) == (mx, spf, status), case
        listed = {x["purpose"]: x["verified"] for x in call(base, "GET", f"/domains/{dom}/dns-records", tok).json()
                  if x["purpose"] in ("mx", "spf", "dkim") and x["name"] in (CMP, f"qk1._domainkey.{CMP}")}
        assert listed == {"mx": mx, "spf": spf, "dkim": dkim_match == "ours"}, case
    # A name that is not hosted has no key of ours: its DKIM cannot verify.
    for kind, values in FULL.items():
        name = {"DKIM": "qk1._domainkey.free.example", "DMARC": "_dmarc.free.example"}.get(kind, "free.example")
        for v in values:
            publish(name, "MX" if kind == "MX" else "TXT",
                    ours if v == "OURS" else v.replace("cmp.example", "free.example"))
    got = call(base, "POST", "/domains/verify", tok, {"domain": "free.example", "selectors": ["qk1"]}).json()
    assert (got["auth"]["mx"], got["auth"]["spf"], got["auth"]["dkim"], got["auth"]["dkim_match"], got["status"]) \
        == (True, True, True, "not_checked", "pending_verification"), got


def test_an_unproved_claim_blocks_nobody_and_yields_to_a_proof(platform, sink):
    ids, go = platform
    d, base, tok = go()
    squatter, owner, third = (new_tenant(base, tok, name) for name in ("Squatter", "Owner", "Third"))

    # A tenant adds registrable names only: no top-level name, public suffix
    # or special-use name (the platform may still add those).
    for name, why in (("org", "single-label"), ("co.uk", "public suffix"), ("github.io", "public suffix"),
                      ("x.local", "special-use"), ("printer.LOCAL", "special-use"), ("x.invalid", "special-use"),
                      ("abcdefghijklmnop.onion", "special-use"), ("x.arpa", "special-use"),
                      ("1.0.0.127.in-addr.arpa", "special-use"), ("my.home.arpa", "special-use"),
                      ("x.localhost", "special-use"), ("x.alt", "special-use")):
        r = tenant_add(base, tok, squatter, name)
        assert r["ok"] is False and name.lower() in r["error"] and why in r["error"], (name, r)
    tests = new_tenant(base, tok, "Tests")
    for name in ("x.test", "x.example"):
        assert tenant_add(base, tok, tests, name)["ok"], name
    # The squatter claims the name, an account and a group in it, and never proves it.
    claim = tenant_add(base, tok, squatter, VICTIM)
    assert claim["ok"], claim
    r = call(base, "POST", f"/tenants/{squatter}/accounts", tok,
             {"localPart": "ceo", "domainId": claim["domainId"], "password": CEO_PASSWORD})
    assert r.status_code == 201, r.text
    r = call(base, "POST", f"/tenants/{squatter}/groups", tok,
             {"address": f"all@{VICTIM}", "owner": f"ceo@{VICTIM}", "members": [f"ceo@{VICTIM}"]})
    assert r.status_code == 201, r.text

    # The claim blocks no name below or above it.
    below = tenant_add(base, tok, owner, f"sub.{VICTIM}")
    assert below["ok"], below
    # The name itself passes to the owner once it proves it, and only then.
    refused = tenant_add(base, tok, owner, VICTIM)
    assert refused["ok"] is False and "has not proved its ownership" in refused["error"], refused
    assert squatter not in refused["error"], refused
    value = refused["error"].split(' with the text "', 1)[1].split('"', 1)[0]
    assert value.startswith("mirvak-verification=") and f"_mirvak-verification.{VICTIM}" in refused["error"]
    assert call(base, "GET", f"/domains/{claim['domainId']}", tok).json()["tenantId"] == squatter
    publish(f"_mirvak-verification.{VICTIM}", "TXT", f'"{value}"')
    moved = tenant_add(base, tok, owner, VICTIM)
    assert moved["ok"] and moved["domainId"] != claim["domainId"], moved
    assert call(base, "GET", f"/domains/{claim['domainId']}", tok).status_code == 404
    got = call(base, "GET", f"/domains/{moved['domainId']}", tok).json()
    assert got["tenantId"] == owner, got
    assert ownership(base, tok, moved["domainId"])["verifiedBy"] == "dns"

    # The squatter's account and group take no mail for the name; the owner's do.
    assert inbound(d, f"ceo@{VICTIM}", "to the squatter") == (550, "5.1.1 no such user")
    assert inbound(d, f"all@{VICTIM}", "to the squatter's group") == (550, "5.1.1 no such user")
    r = call(base, "POST", f"/tenants/{owner}/accounts", tok,
             {"localPart": "boss", "domainId": moved["domainId"], "password": CEO_PASSWORD})
    assert r.status_code == 201, r.text
    assert inbound(d, f"boss@{VICTIM}", "to the owner")[0] == 250
    alpha_user = next(iter(sorted(ids["accounts"])))
    with pytest.raises(smtplib.SMTPException):
        submit(d, alpha_user, f"ceo@{VICTIM}", "submitted to the squatter")
    # The squatter's account no longer signs in at the name it lost.
    with pytest.raises(imaplib.IMAP4.error, match="account locked"):
        subjects(d, f"ceo@{VICTIM}", CEO_PASSWORD)
    assert subjects(d, f"boss@{VICTIM}", CEO_PASSWORD) == ["to the owner"]
    # A proved holder keeps the name and what lies around it.
    again = tenant_add(base, tok, squatter, VICTIM)
    assert again["ok"] is False and "already belongs to another tenant" in again["error"], again
    assert squatter not in again["error"] and owner not in again["error"], again
    deeper = tenant_add(base, tok, squatter, f"x.{VICTIM}")
    assert deeper["ok"] is False and "lies below" in deeper["error"], deeper

    # The platform's POST /domains for another tenant: without its word a
    # refusal, with it the name moves; an ok means the named tenant holds it.
    for name in ("platform-a.example", "platform-b.example"):
        assert tenant_add(base, tok, squatter, name)["ok"]
    r = call(base, "POST", "/domains", tok, {"domain": "platform-a.example", "tenant": third}).json()
    assert r["ok"] is False, r
    r = call(base, "POST", "/domains", tok,
             {"domain": "platform-b.example", "tenant": third, "verified": True}).json()
    assert r["ok"], r
    got = call(base, "GET", f"/domains/{r['domainId']}", tok).json()
    assert got["tenantId"] == third, got
    listed = {x["domain"] for x in call(base, "GET", f"/tenants/{squatter}/domains", tok).json()["items"]}
    assert listed == {"platform-a.example"}, listed
    assert sink[0].received == []
