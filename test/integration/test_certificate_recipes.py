"""The certificate recipes of docs/operations.md ("Certificates"), run as
written: the self-signed certificate serves the mail listeners (openssl
s_client checks chain and name), and the feed CA's leaves carry the usages
the feeds need: the zone feed takes the dnsd client certificate and refuses
a client without one (curl), the cell-map feed serves a peer holding the
cell's certificate."""

import re
import subprocess
from pathlib import Path

import pytest

from conftest import host_port

DOC = Path(__file__).resolve().parents[2] / "docs" / "operations.md"


def recipes():
    text = DOC.read_text()
    section = text.split("\n## Certificates\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


@pytest.fixture
def made(tmp_path):
    blocks = recipes()
    assert len(blocks) == 5, blocks
    for block in blocks:
        r = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=tmp_path, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, block + r.stderr
    return tmp_path


def verify(d, leaf, purpose):
    r = subprocess.run(["openssl", "verify", "-CAfile", str(d / "feed-ca.pem"), "-purpose", purpose, str(d / leaf)],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip().endswith(": OK")


def curl(url, port, name, *args):
    return subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--resolve",
                           f"{name}:{port}:127.0.0.1", *args, url], capture_output=True, text=True, timeout=30)


def test_the_leaves_carry_the_usages_each_feed_needs(made):
    assert verify(made, "zone-feed.pem", "sslserver") and not verify(made, "zone-feed.pem", "sslclient")
    assert verify(made, "ns1.pem", "sslclient") and not verify(made, "ns1.pem", "sslserver")
    assert verify(made, "cell-a.pem", "sslserver") and verify(made, "cell-a.pem", "sslclient")
    assert (made / "tls.key").stat().st_mode & 0o077 == 0


def test_the_self_signed_certificate_serves_the_mail_listeners(mirvakd, made):
    d = mirvakd.start({"MIRVAK_TLS_CERT": str(made / "tls.pem"), "MIRVAK_TLS_KEY": str(made / "tls.key"),
                       "MIRVAK_IMAPS_ADDR": "127.0.0.1:0"})
    for field, starttls in (("submission_addr", ["-starttls", "smtp"]), ("imaps_addr", [])):
        host, port = host_port(d.addr(field))
        r = subprocess.run(["openssl", "s_client", "-connect", f"{host}:{port}", *starttls, "-CAfile",
                            str(made / "tls.pem"), "-verify_hostname", "mx.example.org", "-verify_return_error",
                            "-servername", "mail.example.org"],
                           input="", capture_output=True, text=True, timeout=30)
        assert "Verify return code: 0 (ok)" in r.stdout, r.stdout + r.stderr
    assert d.stop() == 0


def test_the_feeds_take_the_certificates_of_the_recipes(mirvakd, made):
    d = mirvakd.start({"MIRVAK_ZONE_FEED_ADDR": "127.0.0.1:0", "MIRVAK_ZONE_FEED_CA": str(made / "feed-ca.pem"),
                       "MIRVAK_ZONE_FEED_CERT": str(made / "zone-feed.pem"),
                       "MIRVAK_ZONE_FEED_KEY": str(made / "zone-feed.key"),
                       "MIRVAK_CELL_FEED_ADDR": "127.0.0.1:0", "MIRVAK_CELL_FEED_CA": str(made / "feed-ca.pem"),
                       "MIRVAK_CELL_FEED_CERT": str(made / "cell-a.pem"),
                       "MIRVAK_CELL_FEED_KEY": str(made / "cell-a.key")})
    zone_port = re.search(r"bound=\S+:(\d+)", d.wait_for("zone feed listening")).group(1)
    cell_port = re.search(r"bound=\S+:(\d+)", d.wait_for("cell map feed listening")).group(1)
    ca = ["--cacert", str(made / "feed-ca.pem")]

    url = f"https://feed.example.org:{zone_port}/zones"
    r = curl(url, zone_port, "feed.example.org", *ca, "--cert", str(made / "ns1.pem"), "--key", str(made / "ns1.key"))
    assert r.stdout == "200", r.stdout + r.stderr
    r = curl(url, zone_port, "feed.example.org", *ca)
    assert r.returncode != 0 or r.stdout != "200", "the zone feed served a client without a certificate"
    # The server certificate is not a client certificate.
    r = curl(url, zone_port, "feed.example.org", *ca, "--cert", str(made / "zone-feed.pem"), "--key",
             str(made / "zone-feed.key"))
    assert r.returncode != 0 or r.stdout != "200", "the zone feed took a certificate without clientAuth"

    url = f"https://cell-a.example.org:{cell_port}/cellmap"
    r = curl(url, cell_port, "cell-a.example.org", *ca, "--cert", str(made / "cell-a.pem"), "--key",
             str(made / "cell-a.key"))
    assert r.stdout == "200", r.stdout + r.stderr
    assert d.stop() == 0
