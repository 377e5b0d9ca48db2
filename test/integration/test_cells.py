"""mirvakd's cell wiring: the mutual-TLS cell-map feed, the map puller between two cells, and
the configuration they refuse."""

import json
import subprocess

import pytest

from conftest import Mirvakd, free_port


def feed_env(pki, **extra):
    env = {"MIRVAK_CELL_FEED_CA": str(pki / "ca.pem"), "MIRVAK_CELL_FEED_CERT": str(pki / "cell.pem"),
           "MIRVAK_CELL_FEED_KEY": str(pki / "cell.key")}
    env.update(extra)
    return env


def curl(url, *args):
    return subprocess.run(["curl", "-sS", "--max-time", "10", *args, url], capture_output=True, text=True)


def test_feed_serves_the_map_to_certified_peers_only(mirvakd, pki):
    port = free_port()
    d = mirvakd.start(feed_env(pki, MIRVAK_CELL_ID="cell-a", MIRVAK_CELL_FEED_ADDR=f"127.0.0.1:{port}"))
    d.wait_for(f"cell map feed listening (mTLS, client certificate required) bound=127.0.0.1:{port}")
    url = f"https://127.0.0.1:{port}/cellmap"

    ok = curl(url, "--cacert", str(pki / "ca.pem"), "--cert", str(pki / "client.pem"),
              "--key", str(pki / "client.key"), "-w", "\n%{http_code}")
    body, status = ok.stdout.rsplit("\n", 1)
    assert status == "200", ok.stderr
    assert "cell-a" in json.dumps(json.loads(body))

    refused = curl(url, "--cacert", str(pki / "ca.pem"), "-w", "%{http_code}")
    assert refused.returncode != 0 or refused.stdout != "200"
    assert d.stop() == 0


def test_a_cell_pulls_the_map_of_its_peer(tmp_path, pki):
    a, b = Mirvakd(tmp_path / "a"), Mirvakd(tmp_path / "b")
    try:
        port = free_port()
        first = a.start(feed_env(pki, MIRVAK_CELL_ID="cell-a", MIRVAK_CELL_FEED_ADDR=f"127.0.0.1:{port}"))
        second = b.start(feed_env(pki, MIRVAK_CELL_ID="cell-b", MIRVAK_CELL_PEERS=f"127.0.0.1:{port}:localhost",
                                  MIRVAK_CELL_PEER_INTERVAL_SECS="0"))
        second.wait_for("cell map puller started peers=1 interval_secs=0")
        line = second.wait_for("cell map refresh")
        assert "peers_ok=1" in line and "peers_failed=0" in line, line
        assert second.stop() == 0
        assert first.stop() == 0
    finally:
        a.cleanup()
        b.cleanup()


def named_cert(pki, d, name):
    """A server certificate under the test CA for `name` only (a name no resolver knows)."""
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=d)
    (d / "named.ext").write_text(f"subjectAltName=DNS:{name}\n")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "named.key", "-out", "named.csr", "-subj", f"/CN={name}")
    run("openssl", "x509", "-req", "-in", "named.csr", "-CA", str(pki / "ca.pem"), "-CAkey", str(pki / "ca.key"),
        "-CAcreateserial", "-CAserial", str(d / "ca.srl"), "-out", "named.pem", "-days", "2", "-extfile", "named.ext")
    return d / "named.pem", d / "named.key"


def test_the_puller_connects_to_the_host_and_checks_the_server_name(tmp_path, pki):
    # The peer's certificate carries only a name that does not resolve: the
    # puller must connect to the host of the entry and check the name.
    name = "cell-a.feeds.invalid"
    cert, key = named_cert(pki, tmp_path, name)
    a, b = Mirvakd(tmp_path / "a"), Mirvakd(tmp_path / "b")
    try:
        port = free_port()
        first = a.start(feed_env(pki, MIRVAK_CELL_ID="cell-a", MIRVAK_CELL_FEED_ADDR=f"127.0.0.1:{port}",
                                 MIRVAK_CELL_FEED_CERT=str(cert), MIRVAK_CELL_FEED_KEY=str(key)))
        second = b.start(feed_env(pki, MIRVAK_CELL_ID="cell-b",
                                  MIRVAK_CELL_PEERS=f"127.0.0.1:{port}:{name}, 127.0.0.1:{port}:other.feeds.invalid",
                                  MIRVAK_CELL_PEER_INTERVAL_SECS="0"))
        line = second.wait_for("cell map refresh")
        assert "peers_ok=1" in line and "peers_failed=1" in line, line
        failed = second.wait_for("cell map fetch failed")
        assert "peer=other.feeds.invalid" in failed and "tls failed" in failed, failed
        assert second.stop() == 0
        assert first.stop() == 0
    finally:
        a.cleanup()
        b.cleanup()


@pytest.mark.parametrize("env,text", [
    ({"MIRVAK_CELL_FEED_ADDR": "127.0.0.1:0", "MIRVAK_CELL_FEED_KEY": ""},
     "MIRVAK_CELL_FEED_ADDR is set, so MIRVAK_CELL_FEED_{CA,CERT,KEY} are all required"),
    ({"MIRVAK_CELL_PEERS": "127.0.0.1:1:localhost", "MIRVAK_CELL_FEED_CA": ""},
     "MIRVAK_CELL_PEERS is set, so MIRVAK_CELL_FEED_{CA,CERT,KEY} are required"),
    ({"MIRVAK_CELL_PEERS": "a:1:x, b:2"}, 'MIRVAK_CELL_PEERS: \\"b:2\\" is not host:port:server_name'),
    ({"MIRVAK_CELL_PEERS": "[::1]:443:x"}, "is not host:port:server_name"),
    ({"MIRVAK_CELL_PEERS": "a:https:x"}, 'MIRVAK_CELL_PEERS: \\"a:https:x\\" has a non-numeric port'),
    ({"MIRVAK_CELL_PEERS": "a::x"}, "has a non-numeric port"),
    ({"MIRVAK_CELL_FEED_ADDR": "127.0.0.1:0", "MIRVAK_CELL_FEED_CA": "/nonexistent/ca.pem"}, "/nonexistent/ca.pem"),
])
def test_cell_configuration_errors(mirvakd, pki, env, text):
    full = feed_env(pki)
    full.update(env)
    code, d = mirvakd.run_to_exit(full)
    # A file that cannot be read is refused with the settings (78, EX_CONFIG), the rest by the start (1).
    assert code == (78 if text == "/nonexistent/ca.pem" else 1)
    assert text in d.stderr, d.stderr


def test_peers_of_only_commas_start_no_puller(mirvakd, pki):
    d = mirvakd.start(feed_env(pki, MIRVAK_CELL_PEERS=" , ,"))
    d.wait_for("cell map puller started peers=0 interval_secs=60")
    assert d.stop() == 0

