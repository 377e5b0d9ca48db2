"""Interop: the jmap-jam JMAP client (npm, under Node) against mirvakd's JMAP API
with a bearer token: session discovery, Core/echo, result references across
calls, a method error, a refused token, and the one-request send (a draft
created and submitted by its creation id, then moved to Sent) to an aiosmtpd
peer."""

import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import free_port
from test_jmap import ALICE, CORE, start
from test_smtp_checks import AUDIENCE, ISSUER, provider  # noqa: F401  (the HTTPS key-set fixture)
from test_submission import DKIM_DOMAIN, dkim_key, sink  # noqa: F401  (the signing key, the recording mail server)

JAM = Path(__file__).parent / "jmap_jam"


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_jmap_jam_client(mirvakd, provider, dkim_key, sink):  # noqa: F811
    assert (JAM / "node_modules" / "jmap-jam").is_dir(), "jmap-jam is missing: run scripts/install-deps --test-packages (make integration does)"
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    d, _ = start(mirvakd, {"MIRVAK_JMAP_ADDR": f"127.0.0.1:{port}", "MIRVAK_JMAP_BASE_URL": base,
                           "MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                           "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "SSL_CERT_FILE": provider.ca_file,
                           "MIRVAK_MAILAUTH": "off", "MIRVAK_HOSTNAME": "mx.test",
                           "MIRVAK_DKIM_KEY": str(dkim_key[0]), "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN,
                           "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic"})
    r = subprocess.run(["node", str(JAM / "client.mjs"), f"{base}/.well-known/jmap", provider.token(email=ALICE)],
                       cwd=JAM, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr + d.log
    out = json.loads(r.stdout)
    assert out["username"] == ALICE and out["apiUrl"] == f"{base}/jmap"
    assert CORE in out["capabilities"]
    assert out["echo"] == {"hello": "jam", "n": [1, 2]}
    assert out["many"] == {"first": {"list": [{"id": "a"}, {"id": "b"}]}, "second": {"ids": ["a", "b"]}}
    assert out["unknown"] == {"type": "unknownMethod"}
    assert out["refusedStatus"] == 401
    assert out["refused"] != "no error"

    ids = out["createdIds"]
    assert set(ids) == {"draft", "send"}, out
    assert out["submission"]["id"] == ids["send"] and out["submission"]["emailId"] == ids["draft"]
    assert not [k for k in out["submission"] if k.startswith("_")], out["submission"]
    # Moved to Sent by the submission, the draft keeps its id (and blob id).
    draft = ids["draft"]
    assert out["updated"] == {draft: None} and out["notUpdated"] == {}, out
    assert out["sentNotFound"] == [] and out["sentEmail"]["id"] == draft and out["sentEmail"]["blobId"] == draft
    assert out["sentEmail"]["mailboxIds"] == {out["roles"]["sent"]: True}
    assert out["sentEmail"]["keywords"] == {"$seen": True}
    assert out["sentThread"]["emailIds"] == [draft]
    for i in [draft, ids["send"], out["roles"]["sent"], out["roles"]["drafts"], out["sentEmail"]["threadId"]]:
        assert re.fullmatch(r"[A-Za-z0-9_-]{1,255}", i), i
    mail_from, rcpts, data = sink[0].wait(1)[0]
    assert (mail_from, rcpts) == ("bounces@" + ALICE.rsplit("@", 1)[1], ["friend@remote.example"])
    assert b"made and sent by jmap-jam" in data
    assert d.stop() == 0
