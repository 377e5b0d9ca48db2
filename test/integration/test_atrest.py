"""At-rest encryption to account holders' own keys (MIRVAK_P11=on), end to
end with real clients: keys made by gpg (a throwaway GNUPGHOME) and openssl
are uploaded over /account/encryption, mail delivered over SMTP is fetched
over IMAP and decrypted by gpg and `openssl cms -decrypt` back to exactly
the message the store was given, mail its sender already encrypted to the
account's key is kept as it came, a plaintext message that only claims to be
encrypted is encrypted all the same, no plain copy of a sealed message is
left in the data directory, bad uploads are refused with their reasons and
nothing stored, and a domain that requires encryption refuses mail for an
account with no key."""

import base64
import imaplib
import json
import os
import re
import smtplib
import subprocess
import time

import pytest
import requests

from test_admin_api import CLIENT_ID, PASSWORD, SECRET, call, client_token, seed

DOMAIN = "atrest.example"
USER = f"user0@{DOMAIN}"
OTHER = f"user1@{DOMAIN}"
WAIT = 15


# ---- clients -------------------------------------------------------------------


def start(mirvakd, extra=None):
    ids = seed(mirvakd, "Atrest", DOMAIN, 2)
    env = {"MIRVAK_P11": " On ", "MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET}
    env.update(extra or {})
    d = mirvakd.start(env)
    return d, f"http://{d.addr('jmap_addr')}", ids


def basic(user=USER, password=PASSWORD):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def api(base, method, path, body=None, user=USER, password=PASSWORD, headers=None):
    h = {"Authorization": basic(user, password)}
    h.update(headers or {})
    data = None
    if body is not None:
        h.setdefault("Content-Type", "application/json")
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    return requests.request(method, f"{base}/account/encryption{path}", data=data, headers=h, timeout=WAIT)


def upload(base, text, member="publicKey", user=USER):
    return api(base, "POST", "/keys", {"currentPassword": PASSWORD, member: text}, user=user)


def opt_in(base, on=True, user=USER):
    return api(base, "PUT", "", {"currentPassword": PASSWORD, "enabled": on}, user=user)


def deliver(d, raw, rcpt=USER):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("sender@remote.example")
        code, reply = s.rcpt(rcpt)
        if code != 250:
            return code, reply
        return s.data(raw)


def imap(d, user=USER):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    assert c.login(user, PASSWORD)[0] == "OK"
    return c


def fetch_all(d, user=USER):
    """Every stored message of the INBOX, raw, in UID order."""
    c = imap(d, user)
    try:
        assert c.select("INBOX")[0] == "OK"
        typ, data = c.uid("SEARCH", None, "ALL")
        out = []
        for uid in data[0].split():
            typ, msg = c.uid("FETCH", uid, "(BODY.PEEK[])")
            out.append(msg[0][1])
        return out
    finally:
        c.logout()


def metric(d, name):
    text = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=WAIT).text
    m = re.search(rf"^{name} (\d+)$", text, re.M)
    return int(m.group(1)) if m else 0


def plain(subject, body, extra_headers=""):
    return (f"From: Sender <sender@remote.example>\r\nTo: {USER}\r\nSubject: {subject}\r\n{extra_headers}"
            f"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{body}\r\n").encode()


TRACE = re.compile(rb"^(Received|Return-Path|Authentication-Results|Delivered-To|X-[A-Za-z-]+):|^[ \t]")


def assert_delivered_form(stored_plain, sent):
    """The store keeps what SMTP was given, behind the trace fields the server puts in front."""
    assert stored_plain.endswith(sent), (stored_plain[:400], sent[:200])
    prefix = stored_plain[: len(stored_plain) - len(sent)]
    for line in prefix.split(b"\r\n"):
        assert not line or TRACE.match(line), line


# ---- keys -----------------------------------------------------------------------


class Gpg:
    def __init__(self, home):
        home.mkdir(mode=0o700, exist_ok=True)
        self.home = home

    def run(self, *args, input=None, check=True):
        r = subprocess.run(["gpg", "--homedir", str(self.home), "--batch", "--yes", "--pinentry-mode", "loopback",
                            "--passphrase", "", *args], input=input, capture_output=True, timeout=120)
        if check:
            assert r.returncode == 0, r.stderr.decode()
        return r

    def generate(self, uid, algo="future-default", usage="default", expire="never", faked=None):
        extra = ["--faked-system-time", faked] if faked else []
        self.run(*extra, "--quick-generate-key", uid, algo, usage, expire)
        out = self.run("--with-colons", "--list-keys", uid).stdout.decode()
        return next(l.split(":")[9] for l in out.splitlines() if l.startswith("fpr:"))

    def export(self, fpr):
        return self.run("--armor", "--export", fpr).stdout.decode()

    def encrypt(self, fpr, data):
        """Armoured, with CR LF line ends as SMTP carries them."""
        out = self.run("--armor", "--trust-model", "always", "--encrypt", "-r", fpr, input=data).stdout
        return out.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")

    def decrypt(self, data):
        return self.run("--decrypt", input=data).stdout

    def close(self):
        """Ends the agent gpg started for this home."""
        subprocess.run(["gpgconf", "--homedir", str(self.home), "--kill", "all"], capture_output=True, timeout=30)


@pytest.fixture(scope="module")
def gpg(tmp_path_factory):
    g = Gpg(tmp_path_factory.mktemp("gnupg") / "home")
    yield g
    g.close()


@pytest.fixture(scope="module")
def pgp_key(gpg):
    fpr = gpg.generate(f"User Zero <{USER}>")
    return fpr, gpg.export(fpr)


def openssl(*args, cwd, faketime=None):
    cmd = ["openssl", *args]
    if faketime:
        cmd = ["faketime", faketime, *cmd]
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    return r.stdout


def make_cert(d, name, key_opts=("-newkey", "rsa:2048"), exts=None, faketime=None, days="365"):
    exts = exts if exts is not None else ["keyUsage=critical,keyEncipherment,digitalSignature",
                                          "extendedKeyUsage=emailProtection", f"subjectAltName=email:{USER}"]
    args = ["req", "-x509", *key_opts, "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", days,
            "-subj", f"/CN=User Zero {name}"]
    for e in exts:
        args += ["-addext", e]
    openssl(*args, cwd=d, faketime=faketime)
    return (d / f"{name}.pem").read_text(), d / f"{name}.key"


# ---- the switch ------------------------------------------------------------------------


@pytest.mark.parametrize("value,on", [(" On ", True), ("on", True), ("off", False), (" Off ", False)])
def test_the_switch_installs_encryption_and_its_routes(mirvakd, value, on):
    seed(mirvakd, "Atrest", DOMAIN, 1)
    d = mirvakd.start({"MIRVAK_P11": value})
    base = f"http://{d.addr('jmap_addr')}"
    warned = d.lines_with("P11 per-user at-rest encryption ON")
    assert bool(warned) == on and bool(d.lines_with("at-rest encryption self-service at /account/encryption")) == on
    assert api(base, "GET", "").status_code == (200 if on else 404)


# ---- encryption round trips --------------------------------------------------------


def armoured_part(stored):
    m = re.search(rb"-----BEGIN PGP MESSAGE-----.*?-----END PGP MESSAGE-----\r?\n?", stored, re.S)
    assert m, stored[:600]
    return m.group(0)


def test_openpgp_key_upload_and_delivery_round_trip(mirvakd, gpg, pgp_key):
    fpr, armored = pgp_key
    d, base, _ = start(mirvakd, {"MIRVAK_FTS": "on", "MIRVAK_BLOB_INLINE_MAX": "4096"})

    r = api(base, "GET", "")
    assert r.status_code == 200 and r.json() == {"optedIn": False, "required": False, "requiredBy": "none",
                                                 "domainRequires": False, "mailIsBeingRefused": False, "keys": []}
    # Surrounding white space is removed before the key is read.
    r = upload(base, "\n\n  " + armored + "  \n")
    assert r.status_code == 201, r.text
    view = r.json()
    assert view["format"] == "openpgp" and view["optedIn"] is False
    assert view["keys"] == [{"fingerprint": fpr, "addedMs": view["keys"][0]["addedMs"], "active": True,
                             "format": "openpgp"}]
    assert "armored" not in r.text
    r = opt_in(base)
    assert r.status_code == 200 and (r.json()["optedIn"], r.json()["requiredBy"]) == (True, "account"), r.text

    before = metric(d, "mirvak_p11_encrypted_total")
    marker = "zebracrossingsecret"
    small = plain("Sealed small", f"the {marker} one is short")
    large = plain("Sealed large", (f"{marker}2 " * 2000) + "end")  # past the inline threshold: the blob store
    for msg in (small, large):
        code, reply = deliver(d, msg)
        assert code == 250, reply
    assert metric(d, "mirvak_p11_encrypted_total") == before + 2

    stored = fetch_all(d)
    assert len(stored) == 2
    for raw, sent in zip(stored, (small, large)):
        head = raw.split(b"\r\n\r\n", 1)[0]
        assert b"Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";" in head
        assert b"Subject: Sealed" in head and b"From: Sender <sender@remote.example>" in head
        assert b"text/plain" not in head and marker.encode() not in raw
        assert_delivered_form(gpg.decrypt(armoured_part(raw)), sent)

    # A content search cannot read the bodies, and nothing of them stayed in
    # the data directory: not the store, the blob files or the index.
    c = imap(d)
    try:
        c.select("INBOX")
        typ, data = c.search(None, "BODY", marker)
        assert typ == "NO" and b"encrypted at rest" in data[0], data
        typ, data = c.search(None, "SUBJECT", "Sealed")
        assert (typ, data[0]) == ("OK", b"1 2")
    finally:
        c.logout()
    d.stop()
    for root, _, files in os.walk(mirvakd.data_dir):
        for f in files:
            with open(os.path.join(root, f), "rb") as fh:
                assert marker.encode() not in fh.read(), os.path.join(root, f)


def pgp_mime(armored_cipher, boundary="b1"):
    return (f"From: Sender <sender@remote.example>\r\nTo: {USER}\r\nSubject: already sealed\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"{boundary}\"\r\n"
            f"\r\nThis is an OpenPGP/MIME encrypted message.\r\n--{boundary}\r\n"
            f"Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--{boundary}\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + armored_cipher + \
        f"\r\n--{boundary}--\r\n".encode()


def test_sender_encryption_is_believed_only_when_it_is_real(mirvakd, gpg, pgp_key, tmp_path):
    fpr, armored = pgp_key
    stranger = Gpg(tmp_path / "stranger")
    try:
        check_sender_encryption(mirvakd, gpg, stranger, fpr, armored)
    finally:
        stranger.close()


def check_sender_encryption(mirvakd, gpg, stranger, fpr, armored):
    other_fpr = stranger.generate("Someone Else <else@remote.example>")
    d, base, _ = start(mirvakd)
    assert upload(base, armored).status_code == 201
    assert opt_in(base).status_code == 200

    inner = plain("inner", "encrypted by the sender")
    cases = [
        # (what is delivered, kept as it came)
        (pgp_mime(gpg.encrypt(fpr, inner)), True),
        # Encrypted, but to somebody else's key: sealed again for the account.
        (pgp_mime(stranger.encrypt(other_fpr, inner)), False),
        # Only the label says encrypted: the plain body is sealed.
        (pgp_mime(b"-----BEGIN PGP MESSAGE-----\r\n\r\nnot really ciphertext at all\r\n-----END PGP MESSAGE-----"),
         False),
        (plain("labelled", "plain words", "").replace(b"Content-Type: text/plain; charset=utf-8",
                                                      b"Content-Type: multipart/encrypted; boundary=x"), False),
        # Real ciphertext for the account, with a plain part beside it.
        (pgp_mime(gpg.encrypt(fpr, inner)).replace(b"--b1--", b"--b1\r\nContent-Type: text/plain\r\n\r\n"
                                                   b"plain text next to it\r\n--b1--"), False),
    ]
    for raw, _ in cases:
        code, reply = deliver(d, raw)
        assert code == 250, reply
    stored = fetch_all(d)
    assert len(stored) == len(cases)
    for got, (sent, kept) in zip(stored, cases):
        if kept:
            assert_delivered_form(got, sent)
        else:
            assert b"This is an OpenPGP/MIME encrypted message (RFC 3156)." in got, got[:300]
            assert_delivered_form(gpg.decrypt(armoured_part(got)), sent)


def test_smime_certificate_round_trip(mirvakd, tmp_path):
    cert, key = make_cert(tmp_path, "mail")
    d, base, _ = start(mirvakd)
    r = upload(base, cert, member="certificate")
    assert r.status_code == 201, r.text
    k = r.json()["keys"][0]
    assert (k["format"], k["label"], len(k["fingerprint"])) == ("smime", USER, 64)
    assert k["fingerprint"] == k["fingerprint"].upper() and k["notAfterMs"] > 0
    assert opt_in(base).status_code == 200

    sent = plain("S/MIME sealed", "a body for the certificate holder only")
    code, reply = deliver(d, sent)
    assert code == 250, reply
    (stored,) = fetch_all(d)
    head, body = stored.split(b"\r\n\r\n", 1)
    assert b"Content-Type: application/pkcs7-mime; smime-type=enveloped-data;" in head
    assert b"Subject: S/MIME sealed" in head and b"a body for" not in stored
    assert all(len(line) <= 64 for line in body.split(b"\r\n"))
    (tmp_path / "stored.der").write_bytes(base64.b64decode(body))
    out = openssl("cms", "-decrypt", "-inform", "DER", "-in", "stored.der", "-recip", "mail.pem", "-inkey",
                  str(key), "-binary", cwd=tmp_path)
    assert_delivered_form(out, sent)

    # The sender's own S/MIME encryption to this certificate is kept as it came.
    (tmp_path / "inner.eml").write_bytes(plain("inner", "already enveloped"))
    openssl("cms", "-encrypt", "-in", "inner.eml", "-out", "env.eml", "-aes256", "-binary", "mail.pem", cwd=tmp_path)
    enveloped = (f"From: Sender <sender@remote.example>\r\nTo: {USER}\r\n").encode() + \
        (tmp_path / "env.eml").read_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    code, reply = deliver(d, enveloped)
    assert code == 250, reply
    assert_delivered_form(fetch_all(d)[1], enveloped)


# ---- refused uploads ----------------------------------------------------------------


def corrupt_binding(gpg, fpr):
    """The key with the last signature packet (the subkey binding) damaged."""
    data = bytearray(gpg.run("--export", fpr).stdout)
    last = None
    i = 0
    while i < len(data):
        tag_byte = data[i]
        assert tag_byte & 0x80, "not an OpenPGP packet"
        if tag_byte & 0x40:  # new format
            tag = tag_byte & 0x3F
            first = data[i + 1]
            if first < 192:
                hdr, length = 2, first
            elif first < 224:
                hdr, length = 3, ((first - 192) << 8) + data[i + 2] + 192
            else:
                hdr, length = 6, int.from_bytes(data[i + 2:i + 6], "big")
        else:  # old format: the length type in the low two bits
            tag = (tag_byte >> 2) & 0x0F
            size = {0: 1, 1: 2, 2: 4}[tag_byte & 3]
            hdr, length = 1 + size, int.from_bytes(data[i + 1:i + 1 + size], "big")
        if tag == 2:
            last = (i + hdr, length)
        i += hdr + length
    start_, length = last
    data[start_ + length - 3] ^= 0x55  # inside the signature value
    return dearmor_to_armor(bytes(data))


def crc24(data):
    crc = 0xB704CE
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def dearmor_to_armor(data):
    b64 = base64.b64encode(data).decode()
    lines = "\n".join(b64[i:i + 64] for i in range(0, len(b64), 64))
    crc = base64.b64encode(crc24(data).to_bytes(3, "big")).decode()
    return f"-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n{lines}\n={crc}\n-----END PGP PUBLIC KEY BLOCK-----\n"


def revoked(gpg, fpr):
    rev = (gpg.home / "openpgp-revocs.d" / f"{fpr}.rev").read_text()
    gpg.run("--import", input=rev.replace(":-----BEGIN", "-----BEGIN").encode())
    return gpg.export(fpr)


def test_bad_uploads_are_refused_with_their_reasons_and_nothing_is_stored(mirvakd, gpg, pgp_key, tmp_path):
    _, armored = pgp_key
    d, base, _ = start(mirvakd)
    expired_fpr = gpg.generate("Expired <expired@atrest.example>", expire="1y", faked="20200101T000000")
    signing_fpr = gpg.generate("Signer <signer@atrest.example>", algo="ed25519", usage="sign")
    revoke_fpr = gpg.generate("Revoked <revoked@atrest.example>")
    broken_fpr = gpg.generate("Broken <broken@atrest.example>", algo="rsa2048")
    secret = gpg.run("--armor", "--export-secret-keys", signing_fpr).stdout.decode()
    certs = tmp_path / "certs"
    certs.mkdir()
    expired_cert, _ = make_cert(certs, "expired", faketime="2020-01-01 00:00:00", days="30")
    signing_cert, _ = make_cert(certs, "signing", exts=["keyUsage=critical,digitalSignature"])
    agreement_cert, _ = make_cert(certs, "agree", exts=["keyUsage=critical,digitalSignature,keyAgreement"])
    client_cert, _ = make_cert(certs, "client", exts=["extendedKeyUsage=clientAuth"])
    small_cert, _ = make_cert(certs, "small", key_opts=("-newkey", "rsa:1024"))
    ec_cert, _ = make_cert(certs, "ec", key_opts=("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"))
    good_cert, _ = make_cert(certs, "good")
    nocrlf = armored.replace("\r", "")
    weak_fpr = gpg.generate("Weak <weak@atrest.example>", algo="rsa1024")
    relabelled = secret.replace("PRIVATE KEY BLOCK", "PUBLIC KEY BLOCK")
    bare = "\n".join(l for l in secret.splitlines() if l and not l.startswith("-----") and not l.startswith("="))

    cases = [
        # (upload, status, error, description contains)
        (nocrlf[: len(nocrlf) // 2], 400, "malformedKey", "not a public credential this server accepts"),
        (gpg.export(expired_fpr), 400, "unusableKey", "that key has expired."),
        (revoked(gpg, revoke_fpr), 400, "unusableKey", "that key is revoked."),
        (gpg.export(weak_fpr), 400, "unusableKey", "that key's RSA key is 1024 bits; 2048 is the minimum."),
        # Secret key material after the public key, relabelled or bare.
        (armored + relabelled, 400, "privateKeyOffered", "PRIVATE key"),
        (armored + "\n" + bare + "\n", 400, "malformedKey", "upload the public key alone"),
        (relabelled, 400, "privateKeyOffered", "PRIVATE key"),
        (armored + gpg.export(signing_fpr), 400, "malformedKey", "more than one armoured block"),
        ("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nno base64 here at all!\n-----END PGP PUBLIC KEY BLOCK-----\n", 400,
         "malformedKey", "the armour does not decode"),
        (gpg.export(signing_fpr), 400, "unusableKey", "no encryption-capable key in that certificate"),
        (corrupt_binding(gpg, broken_fpr), 400, "unusableKey", "key bindings do not verify: "),
        (secret, 400, "privateKeyOffered", "PRIVATE key"),
        ("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n" + good_cert, 400,
         "privateKeyOffered", "PRIVATE key"),
        ("just some words", 400, "malformedKey", "expected an armoured OpenPGP public key or a PEM certificate"),
        ("A" * 262145, 413, "keyTooLarge", "key is too large"),
        (expired_cert, 400, "unusableKey", "that certificate has expired."),
        (signing_cert, 400, "unusableKey", "it is a signing certificate. Upload the encryption certificate instead."),
        (agreement_cert, 400, "unusableKey", "It permits key agreement, which needs RFC 5753"),
        (client_cert, 400, "unusableKey", "extended key usage does not include e-mail protection"),
        (small_cert, 400, "unusableKey", "that certificate's RSA key is 1024 bits; 2048 is the minimum."),
        (ec_cert, 400, "unusableKey", "that certificate's key is 1.2.840.10045.2.1 , and this server"),
        (good_cert + good_cert, 400, "unusableKey", "that block contains 2 certificates."),
    ]
    for text, status, error, words in cases:
        r = upload(base, text)
        assert r.status_code == status, (error, r.status_code, r.text)
        assert r.headers["content-type"] == "application/json"
        doc = r.json()
        assert list(doc) == ["error", "description"] and doc["error"] == error, doc
        assert words in doc["description"], doc
        assert "-----BEGIN" not in doc["description"]
    # 10 MB is refused before it is read.
    assert upload(base, "A" * (10 * 1024 * 1024)).status_code == 413
    assert api(base, "GET", "").json()["keys"] == []

    # An S/MIME certificate cannot join an active OpenPGP key.
    assert upload(base, armored).status_code == 201
    r = upload(base, good_cert)
    assert (r.status_code, r.json()["error"]) == (409, "mixedKeyFormats")
    assert r.json()["description"] == (
        "this account already uses OpenPGP key for encryption, and one message can only be stored in one envelope. "
        "Retire the OpenPGP key(s) on file before adding S/MIME certificate.")


# ---- authentication and the routes' refusals --------------------------------------------


def test_routes_authenticate_and_refuse_as_documented(mirvakd, pgp_key):
    fpr, armored = pgp_key
    d, base, _ = start(mirvakd)
    r = requests.get(f"{base}/account/encryption", timeout=WAIT)
    assert (r.status_code, r.headers["www-authenticate"], r.text) == (401, 'Basic realm="Quorvel"', "")
    r = requests.get(f"{base}/account/encryption", headers={"Authorization": "basic " + basic()[6:]}, timeout=WAIT)
    assert r.status_code == 401
    assert api(base, "GET", "", password="wrong").status_code == 401

    cases = [
        # (method, path, body, status, error)
        ("PUT", "", {"currentPassword": "wrong", "enabled": True}, 401, "unauthorized"),
        ("PUT", "", {"enabled": True}, 401, "unauthorized"),
        ("PUT", "", {"currentPassword": PASSWORD, "enabled": True}, 409, "noUsableKey"),
        ("POST", "/keys/remove", {"currentPassword": PASSWORD, "fingerprint": "ABC"}, 404, "noSuchKey"),
        ("POST", "/keys", {"currentPassword": "wrong", "publicKey": armored}, 401, "unauthorized"),
    ]
    for method, path, body, status, error in cases:
        r = api(base, method, path, body)
        assert (r.status_code, r.json()["error"]) == (status, error), (method, path, r.text)
    r = api(base, "PUT", "", {"currentPassword": PASSWORD, "enabled": True})
    assert "no                  key" in r.json()["description"]
    # Bodies are refused before the caller is looked at.
    assert api(base, "PUT", "", {"currentPassword": PASSWORD}, password="wrong").status_code == 422
    assert api(base, "PUT", "", "", password="wrong").status_code == 400
    assert requests.put(f"{base}/account/encryption", data="{}", timeout=WAIT).status_code == 415
    # The array form of a body.
    r = api(base, "PUT", "", [PASSWORD, True])
    assert (r.status_code, r.json()["error"]) == (409, "noUsableKey"), r.text
    both = {"currentPassword": PASSWORD, "publicKey": armored, "certificate": armored}
    assert api(base, "POST", "/keys", both).status_code == 422

    # Another account's key ring is its own.
    assert upload(base, armored).status_code == 201
    assert api(base, "GET", "", user=OTHER).json()["keys"] == []
    # Retiring by the path segment, in the other letter case; the ring keeps the key.
    r = api(base, "POST", f"/keys/{fpr.lower()}/remove", {"currentPassword": PASSWORD, "fingerprint": "ignored"})
    assert r.status_code == 200, r.text
    assert [k["active"] for k in r.json()["keys"]] == [False] and "format" not in r.json()
    assert api(base, "POST", f"/keys/{fpr}/remove", {"currentPassword": PASSWORD}).status_code == 404
    # Adding it again brings the same entry back.
    again = upload(base, armored).json()["keys"]
    assert len(again) == 1 and again[0]["active"] is True


# ---- a domain that requires encryption ---------------------------------------------------


def test_required_domain_refuses_mail_for_an_account_without_a_key(mirvakd, pgp_key):
    _, armored = pgp_key
    d, base, ids = start(mirvakd)
    tok = client_token(base)
    dom = ids["domainId"]
    r = call(base, "GET", f"/domains/{dom}/encryption", tok)
    assert r.json()["encryptionAvailable"] is True and r.json()["readiness"]["withoutKeys"] == 2
    # The account with a key is ready; the one without is not.
    assert upload(base, armored).status_code == 201
    r = call(base, "PUT", f"/domains/{dom}/encryption", tok, {"policy": "required"})
    assert r.status_code == 409 and r.json()["readiness"]["withoutKeysSample"] == [OTHER], r.text
    r = call(base, "PUT", f"/domains/{dom}/encryption", tok, {"policy": "required",
                                                              "acknowledgeMailWillBeRefused": True})
    assert r.status_code == 200 and r.json()["policy"] == "required", r.text

    view = api(base, "GET", "", user=OTHER).json()
    assert (view["required"], view["requiredBy"], view["domainRequires"], view["mailIsBeingRefused"]) == \
        (True, "domain", True, True)
    code, reply = deliver(d, plain("refused", "no key on file"), rcpt=OTHER)
    assert code == 550 and b"at-rest encryption is required" in reply, reply
    # The store refuses it too, on a path that has no RCPT step.
    c = imap(d, OTHER)
    try:
        typ, data = c.append("INBOX", None, None, plain("appended", "no key on file"))
        assert typ == "NO" and b"recipient requires encryption and has no usable key" in data[0], data
    finally:
        c.logout()
    assert fetch_all(d, OTHER) == []
    # The account with a key gets its mail sealed without opting in itself.
    code, reply = deliver(d, plain("sealed by the domain", "domain rule"))
    assert code == 250, reply
    (stored,) = fetch_all(d)
    assert b"multipart/encrypted" in stored and b"domain rule" not in stored


# ---- JMAP uploads ---------------------------------------------------------------------------


def jmap_client(base, user):
    from test_jmap_email import Client

    class AtrestClient(Client):
        password = PASSWORD

    return AtrestClient(base, user)


def test_an_upload_made_into_sealed_mail_goes_with_the_write_and_old_uploads_are_swept(mirvakd, gpg, pgp_key):
    _, armored = pgp_key
    d, base, _ = start(mirvakd, {"MIRVAK_BLOB_INLINE_MAX": "4096", "MIRVAK_JMAP_UPLOAD_TTL_SECS": "4"})
    assert upload(base, armored).status_code == 201
    assert opt_in(base).status_code == 200
    marker = "quokkauploadsecret"
    j = jmap_client(base, USER)
    inbox = j.box("INBOX")

    def staged(client, raw):
        r = client.http.post(f"{base}/jmap/upload/{client.user}/", data=raw, timeout=WAIT)
        assert r.status_code == 201, r.text
        return r.json()["blobId"]

    def downloaded(client, blob):
        return client.http.get(f"{base}/jmap/download/{client.user}/{blob}/m.eml", timeout=WAIT)

    # Small (inline) and large (a blob file) uploads imported, and one made
    # into a draft's attachment: the messages are sealed and the plain
    # uploads are gone at once.
    small = staged(j, plain("imported small", f"the {marker} body"))
    large = staged(j, plain("imported large", f"{marker}2 " * 3000))
    attached = staged(j, f"{marker}3 attachment".encode())
    assert downloaded(j, large).status_code == 200
    r = j.ok("Email/import", {"emails": {"s": {"blobId": small, "mailboxIds": {inbox: True}},
                                         "l": {"blobId": large, "mailboxIds": {inbox: True}}}})
    assert set(r["created"]) == {"s", "l"}, r
    j.create(subject="draft", attachments=[{"blobId": attached, "name": "a.txt", "type": "text/plain"}])
    for blob in (small, large, attached):
        assert downloaded(j, blob).status_code == 404, blob
    r = j.ok("Email/import", {"emails": {"again": {"blobId": small, "mailboxIds": {inbox: True}}}})
    assert r["notCreated"]["again"]["type"] == "blobNotFound"
    stored = fetch_all(d)
    assert len(stored) == 3 and all(b"multipart/encrypted" in m and marker.encode() not in m for m in stored)

    # An account without encryption keeps its uploads until they are old,
    # then the sweep removes them too; the message made from one stays.
    o = jmap_client(base, OTHER)
    kept = staged(o, plain("kept", "plain words"))
    r = o.ok("Email/import", {"emails": {"k": {"blobId": kept, "mailboxIds": {o.box("INBOX"): True}}}})
    assert "k" in r["created"], r
    idle = staged(o, b"never used")
    assert downloaded(o, kept).status_code == 200 and downloaded(o, idle).status_code == 200
    deadline = time.time() + WAIT
    while time.time() < deadline and (downloaded(o, kept).status_code, downloaded(o, idle).status_code) != (404, 404):
        time.sleep(0.5)
    assert (downloaded(o, kept).status_code, downloaded(o, idle).status_code) == (404, 404)
    assert len(fetch_all(d, OTHER)) == 1
    d.stop()
    # The large plain upload lived in a blob file of its own: none is left.
    for root, _, files in os.walk(mirvakd.data_dir):
        for f in files:
            if "blob" in root:
                with open(os.path.join(root, f), "rb") as fh:
                    assert f"{marker}2".encode() not in fh.read(), os.path.join(root, f)


# ---- file links beside sealed mailboxes ------------------------------------------------------


def test_an_oversized_attachment_for_a_sealed_mailbox_stays_inline_to_be_sealed(mirvakd, gpg, pgp_key, tmp_path):
    from test_links import link_env

    _, armored = pgp_key
    d, base, _ = start(mirvakd, link_env(tmp_path, None))
    assert upload(base, armored).status_code == 201
    assert opt_in(base).status_code == 200
    attachment = tmp_path / "big.bin"
    attachment.write_bytes(b"inlinesealedword " * 20000)  # 340000 bytes, past the 65536 threshold
    host, port = d.addr("submission_addr").rsplit(":", 1)

    def submit(rcpt):
        r = subprocess.run(["swaks", "--server", f"{host}:{port}", "--tls", "--auth", "PLAIN", "--auth-user", OTHER,
                            "--auth-password", PASSWORD, "--from", OTHER, "--to", rcpt, "--header",
                            "Subject: big file", "--body", "see the attachment", "--attach", f"@{attachment}",
                            "--suppress-data"], capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr

    # To the sealed mailbox: the attachment stays in the message, which is
    # sealed whole; no link is made.
    submit(USER)
    deadline = time.time() + WAIT
    while not (stored := fetch_all(d)) and time.time() < deadline:
        time.sleep(0.3)
    (sealed,) = stored
    assert b"multipart/encrypted" in sealed and b"inlinesealedword" not in sealed
    opened = gpg.decrypt(armoured_part(sealed))
    assert b"dl.test/d/" not in opened and base64.b64encode(b"inlinesealedword " * 3)[:40] in opened
    assert d.lines_with("kept oversized attachments inline")
    # To a mailbox stored plain: the attachment becomes a link as before.
    submit(OTHER)
    deadline = time.time() + WAIT
    while not (plain_copy := fetch_all(d, OTHER)) and time.time() < deadline:
        time.sleep(0.3)
    assert b"http://dl.test/d/" in plain_copy[0] and b"inlinesealedword" not in plain_copy[0]
