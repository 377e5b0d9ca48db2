"""DKIM keys of hosted domains and ARC sealing, against the running mirvakd.

A hosted domain gets its own key from mirvak-test-dkimkey (minted and sealed
under the master key in the stopped daemon's store); the public halves are
served by the loopback DNS server every daemon asks (dnsstub.py), where
dkimpy looks them up too. Mail leaves through an aiosmtpd smarthost the test
starts.
"""

import json
import secrets
import smtplib
import subprocess
import time

import dkim
import pytest

import dnsstub
from conftest import build_dir, run_seed
from test_smtp import make_cert
from test_submission import PASSWORD, Sink, dns_txt, message, sink  # noqa: F401 (fixture)

PLATFORM_DOMAIN = "mirvak.test"
PLATFORM_SELECTOR = "qvl1"
WAIT = 30


def txt_rdata(value):
    """A TXT value as zone-file text, in strings of at most 200 characters."""
    return " ".join(f'"{value[i:i + 200]}"' for i in range(0, len(value), 200))


@pytest.fixture(scope="module")
def platform_key(tmp_path_factory):
    """The platform's PKCS#8 key; its public half is published for the platform domain."""
    d = tmp_path_factory.mktemp("platform")
    key = d / "dkim.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(key)], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    import base64
    dnsstub.add(f"{PLATFORM_SELECTOR}._domainkey.{PLATFORM_DOMAIN}", "TXT",
                txt_rdata("v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()))
    return key


def dns():
    return dns_txt(int(dnsstub.address().rsplit(":", 1)[1]))


def seed(mirvakd, tenant, domain, sieve=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    args = ["--tenant", tenant, "--domain", domain, "--mailboxes", "2", "--msgs-per-mailbox", "0",
            "--concurrency", "2"]
    if sieve:
        args += ["--sieve-file", str(sieve)]
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), *args)


def give_key(mirvakd, domain, master, mode):
    tool = build_dir() / "test" / "tools" / "mirvak-test-dkimkey"
    r = subprocess.run([str(tool), str(mirvakd.data_dir), domain, str(master), mode],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def start(mirvakd, tmp_path, platform_key, smarthost, extra):
    cert, key = make_cert(tmp_path)
    env = {"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
           "MIRVAK_DKIM_KEY": str(platform_key), "MIRVAK_DKIM_DOMAIN": PLATFORM_DOMAIN,
           "MIRVAK_SMARTHOST": f"127.0.0.1:{smarthost}", "MIRVAK_SMARTHOST_TLS": "opportunistic"}
    env.update(extra)
    return mirvakd.start(env)


def tags(header):
    """The tag=value pairs of one signature field, white space removed."""
    value = header.split(b":", 1)[1]
    value = b"".join(value.split())
    return dict(p.split(b"=", 1) for p in value.split(b";") if b"=" in p)


def fields(data, name):
    """Every (unfolded) header field of that name, in order."""
    head = data.split(b"\r\n\r\n", 1)[0]
    out = []
    for line in head.split(b"\r\n"):
        if line[:1] in (b" ", b"\t") and out and out[-1] is not None:
            out[-1] += b"\r\n" + line
        else:
            out.append(line if line.lower().startswith(name.lower() + b":") else None)
    return [f for f in out if f is not None]


# (licence given to the domain's key or None for no key, signing domain expected)
CASES = [("internal", "own"), ("published", "own"), ("external", "platform"), (None, "platform")]


@pytest.mark.parametrize("mode, signer", CASES)
def test_submission_is_signed_with_the_domains_own_key_when_licensed(mirvakd, tmp_path, platform_key, sink,
                                                                     mode, signer):
    handler, port = sink
    domain = f"{mode or 'nokey'}.signed.example"
    seed(mirvakd, "Signed", domain)
    master = tmp_path / "master.key"
    master.write_text(secrets.token_hex(32).upper() + "\n")
    if mode:
        public = give_key(mirvakd, domain, master, mode)
        assert public["selector"] == "qk1"
        assert public["txt"].startswith("v=DKIM1; k=rsa; p=")
        dnsstub.add(f"qk1._domainkey.{domain}", "TXT", txt_rdata(public["txt"]))
    d = start(mirvakd, tmp_path, platform_key, port, {"MIRVAK_DNS_MASTER_KEY_FILE": str(master)})
    d.wait_for("per-domain DKIM signing on (internal-hosted domains, and external domains whose published key "
               "has been verified)")

    sender = f"user0@{domain}"
    host, smtp_port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(smtp_port), timeout=WAIT) as s:
        s.starttls()
        s.login(sender, PASSWORD)
        s.send_message(message(sender, "friend@remote.example", "signed", "signed by whom?\n"),
                       from_addr=sender, to_addrs=["friend@remote.example"])
    _, _, data = handler.wait(1)[0]
    sigs = fields(data, b"DKIM-Signature")
    assert len(sigs) == 1, data[:600]
    t = tags(sigs[0])
    if signer == "own":
        assert (t[b"d"], t[b"s"]) == (domain.encode(), b"qk1"), t
    else:
        assert (t[b"d"], t[b"s"]) == (PLATFORM_DOMAIN.encode(), PLATFORM_SELECTOR.encode()), t
    assert dkim.verify(data, dnsfunc=dns()), "the DKIM signature does not verify"
    assert d.stop() == 0
    # No private key text reaches the log.
    assert "PRIVATE KEY" not in "\n".join(d.lines)


def test_without_any_key_mail_to_other_domains_is_refused_at_submission(mirvakd, tmp_path, sink):
    """A node with neither the platform key nor the master key cannot sign: a submission to another
    domain gets a temporary failure and leaves nothing; one to a hosted mailbox is delivered."""
    handler, port = sink
    domain = "unsigned.example"
    seed(mirvakd, "Unsigned", domain)
    cert, key = make_cert(tmp_path)
    d = mirvakd.start({"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
                       "MIRVAK_SMARTHOST": f"127.0.0.1:{port}", "MIRVAK_SMARTHOST_TLS": "opportunistic"})
    d.wait_for("no MIRVAK_DKIM_KEY configured")
    sender = f"user0@{domain}"
    host, smtp_port = d.addr("submission_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(smtp_port), timeout=WAIT) as s:
        s.starttls()
        s.login(sender, PASSWORD)
        with pytest.raises(smtplib.SMTPDataError) as refused:
            s.send_message(message(sender, "friend@remote.example", "unsigned", "who signs this?\n"),
                           from_addr=sender, to_addrs=["friend@remote.example"])
        assert refused.value.smtp_code == 451, refused.value
        s.send_message(message(sender, f"user1@{domain}", "local", "no key needed\n"),
                       from_addr=sender, to_addrs=[f"user1@{domain}"])
    assert d.stop() == 0
    assert handler.received == []


def test_unusable_keys_end_the_start(mirvakd, tmp_path, sink):
    """A master key file that is missing, or a platform key file without a key, ends the start
    naming the variable (mail would otherwise go out unsigned); the key's parse error is logged."""
    _, port = sink
    seed(mirvakd, "Signed", "nomaster.signed.example")
    bad = tmp_path / "bad.pem"
    bad.write_text("not a key\n")
    absent = tmp_path / "absent.key"
    code, refused = mirvakd.run_to_exit({"MIRVAK_DNS_MASTER_KEY_FILE": str(absent)})
    assert code == 78 and f"MIRVAK_DNS_MASTER_KEY_FILE={absent}: the file cannot be read" in refused.stderr, \
        refused.stderr
    code, d = mirvakd.run_to_exit({"MIRVAK_DKIM_KEY": str(bad)})
    assert code == 78, d.log
    assert f"MIRVAK_DKIM_KEY={bad}: not a usable private key" in d.stderr, d.stderr
    assert d.lines_with("invalid DKIM key")
    assert "not a key" not in d.log


RULE = 'redirect "friend@remote.example";\n'


@pytest.mark.parametrize("arc", ["on", "off"])
def test_forwarded_copy_is_arc_sealed_with_the_platform_key(mirvakd, tmp_path, platform_key, sink, arc):
    handler, port = sink
    domain = "forwards.example"
    rules = tmp_path / "rules.sieve"
    rules.write_text(RULE)
    seed(mirvakd, "Forwards", domain, sieve=rules)
    d = start(mirvakd, tmp_path, platform_key, port, {"MIRVAK_ARC_SEAL": arc})
    if arc == "on":
        line = d.wait_for("ARC sealing on (mediation path)")
        assert f"domain={PLATFORM_DOMAIN}" in line and f"selector={PLATFORM_SELECTOR}" in line, line

    host, smtp_port = d.addr("smtp_addr").rsplit(":", 1)
    original = (f"From: someone@outside.example\r\nTo: user0@{domain}\r\nSubject: pass it on\r\n"
                f"Message-ID: <fwd.{arc}@outside.example>\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\n\r\n"
                "for you\r\n").encode()
    with smtplib.SMTP(host, int(smtp_port), timeout=WAIT) as s:
        s.ehlo("client.outside.example")
        s.sendmail("someone@outside.example", [f"user0@{domain}"], original)
    _, rcpts, data = handler.wait(1)[0]
    assert rcpts == ["friend@remote.example"]
    seals = fields(data, b"ARC-Seal")
    if arc == "off":
        assert seals == [], data[:800]
        assert "ARC sealing on" not in "\n".join(d.lines)
    else:
        assert len(seals) == 1, data[:800]
        t = tags(seals[0])
        assert (t[b"i"], t[b"cv"], t[b"d"], t[b"s"]) == (b"1", b"none", PLATFORM_DOMAIN.encode(),
                                                          PLATFORM_SELECTOR.encode()), t
        assert len(fields(data, b"ARC-Message-Signature")) == 1
        assert len(fields(data, b"ARC-Authentication-Results")) == 1
        cv, _, reason = dkim.arc_verify(data, dnsfunc=dns())
        assert cv == dkim.CV_Pass, reason
        # A forward of inbound mail is never DKIM-signed as its sender's domain.
        assert all(tags(f)[b"d"] != b"outside.example" for f in fields(data, b"DKIM-Signature"))
    assert d.stop() == 0
