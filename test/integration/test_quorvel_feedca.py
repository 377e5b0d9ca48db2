"""The cell-feed certificate authority on the control machine and the feed
certificates it issues, driven through the step engine by the
quorvel-test-run helper: what a dry run says (and that it writes nothing),
the refusal without a CA, the CA and a leaf that `openssl verify` accepts
with the feed name and both usages, and the re-issue of a leaf that no
longer chains to the CA. A real TLS handshake between two leaves, each side
checking the other against the CA, proves the pair works as a map feed."""

import subprocess

import pytest

from conftest import free_port
from test_quorvel_ssh import helper


def feed_ca(ca_dir, cell, init=True, apply=True):
    return subprocess.run([str(helper()), "feed-ca", str(ca_dir), cell, "init" if init else "no-init",
                           "apply" if apply else "dry"], capture_output=True, text=True, timeout=60)


def openssl(*args):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30)


def test_dry_run_describes_and_writes_nothing(tmp_path):
    ca = tmp_path / "ca"
    r = feed_ca(ca, "cell-b", apply=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"~ would: openssl ecparam -genkey -name prime256v1 -noout -out {ca}/ca.key (0600)" in r.stdout
    assert "-extfile <(SAN=DNS:cell-b.cellfeed.internal, EKU=serverAuth,clientAuth)" in r.stdout
    assert not ca.exists()
    refused = feed_ca(ca, "cell-b", init=False, apply=False)
    assert f"~ would: REFUSE unless a CA already sits at {ca} (--init-ca creates one)" in refused.stdout


def test_without_a_ca_and_without_init_the_join_is_refused(tmp_path):
    r = feed_ca(tmp_path / "ca", "cell-b", init=False)
    assert r.returncode == 1
    assert f"! failed: no cell-feed CA at {tmp_path / 'ca'} (ca.crt + ca.key)" in r.stdout
    assert "SAN <cell-id>.cellfeed.internal, serverAuth+clientAuth" in r.stdout
    assert not (tmp_path / "ca").exists()


def test_the_issued_leaf_verifies_with_the_feed_name_and_both_usages(tmp_path):
    ca = tmp_path / "ca"
    r = feed_ca(ca, "cell-b")
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"+ issued {ca}/issued/cell-b.crt (SAN DNS:cell-b.cellfeed.internal, serverAuth+clientAuth, 3y)" in r.stdout
    assert openssl("verify", "-CAfile", str(ca / "ca.crt"), str(ca / "issued/cell-b.crt")).returncode == 0
    text = openssl("x509", "-in", str(ca / "issued/cell-b.crt"), "-noout", "-text").stdout
    assert "DNS:cell-b.cellfeed.internal" in text and "CA:FALSE" in text
    assert "TLS Web Server Authentication" in text and "TLS Web Client Authentication" in text
    assert "Quorvel cell feed CA" in openssl("x509", "-in", str(ca / "ca.crt"), "-noout", "-subject").stdout
    for key in (ca / "ca.key", ca / "issued/cell-b.key"):
        assert key.stat().st_mode & 0o777 == 0o600, key
    again = feed_ca(ca, "cell-b")
    assert again.stdout.count("= already done:") == 2, again.stdout
    assert "an issued leaf for cell-b already verifies against the CA with the right SAN and EKUs" in again.stdout


@pytest.mark.parametrize("damage", ["ca key lost", "leaf of another CA"])
def test_a_leaf_that_no_longer_chains_is_reissued(tmp_path, damage):
    ca = tmp_path / "ca"
    assert feed_ca(ca, "cell-b").returncode == 0
    old = (ca / "issued/cell-b.crt").read_bytes()
    if damage == "ca key lost":
        (ca / "ca.key").unlink()
    else:
        other = tmp_path / "other"
        assert feed_ca(other, "cell-b").returncode == 0
        (ca / "issued/cell-b.crt").write_bytes((other / "issued/cell-b.crt").read_bytes())
    r = feed_ca(ca, "cell-b")
    assert r.returncode == 0, r.stdout
    assert ("+ created" in r.stdout) == (damage == "ca key lost")
    assert "+ issued" in r.stdout
    assert (ca / "issued/cell-b.crt").read_bytes() != old
    assert openssl("verify", "-CAfile", str(ca / "ca.crt"), str(ca / "issued/cell-b.crt")).returncode == 0


def test_two_leaves_authenticate_each_other_over_tls(tmp_path):
    ca = tmp_path / "ca"
    for cell in ("cell-a", "cell-b"):
        assert feed_ca(ca, cell).returncode == 0
    port = free_port()

    def serve():
        # -www answers one request with a page that lists the client certificate it verified.
        server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert",
                                   str(ca / "issued/cell-a.crt"), "-key", str(ca / "issued/cell-a.key"), "-CAfile",
                                   str(ca / "ca.crt"), "-Verify", "1", "-verify_return_error", "-naccept", "1", "-www"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        while "ACCEPT" not in server.stdout.readline():  # s_server says ACCEPT once it listens
            assert server.poll() is None
        return server

    def pull(*client_cert):
        return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", str(ca / "ca.crt"),
                               *client_cert, "-verify_hostname", "cell-a.cellfeed.internal", "-verify_return_error",
                               "-ign_eof"], input="GET / HTTP/1.0\r\n\r\n", capture_output=True, text=True,
                              timeout=30)

    for client_cert, works in (((), False),
                               (("-cert", str(ca / "issued/cell-b.crt"), "-key", str(ca / "issued/cell-b.key")), True)):
        server = serve()
        try:
            client = pull(*client_cert)
        finally:
            server.kill()
            server.wait(10)
        assert ("HTTP/1.0 200 ok" in client.stdout and "Client certificate" in client.stdout) == works, client.stdout
        if works:
            assert "Verify return code: 0 (ok)" in client.stdout
