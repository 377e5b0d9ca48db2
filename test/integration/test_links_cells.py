"""File links across two cells, each a mirvakd with its own data directory, cell-map feed and
certificates made by the test with openssl. Cell A publishes its download endpoint (its TLS
download listener) in its cell record with mirvak-cell-ops; the cells pull each other's maps;
a link created on A is downloaded from B's download listener, which fetches it from A over TLS
trusting only the cells' CA: the same bytes, the password asked and checked by A, revocation
honoured, a file cut off by A (it failed its digest) and a link naming a cell nobody knows both
answered 502."""

import hashlib
import os
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import Mirvakd, build_dir, free_port
from test_links import DOMAIN, LINK_HOST, PASSWORD, clamd, link_env, seed  # noqa: F401  (clamd: a fixture)

pytestmark = pytest.mark.embedded_only

WAIT = 60


def cell_ops(m, cell, *args):
    tool = build_dir() / "app" / "mirvak-cell-ops" / "mirvak-cell-ops"
    r = subprocess.run([str(tool), *args], env=m.environment({"MIRVAK_CELL_ID": cell}), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


def cell_env(pki, cell, feed_port, peer_feed_port, **extra):
    env = {
        "MIRVAK_CELL_ID": cell,
        "MIRVAK_CELL_FEED_ADDR": f"127.0.0.1:{feed_port}",
        "MIRVAK_CELL_FEED_CA": str(pki / "ca.pem"), "MIRVAK_CELL_FEED_CERT": str(pki / "cell.pem"),
        "MIRVAK_CELL_FEED_KEY": str(pki / "cell.key"),
        "MIRVAK_CELL_PEERS": f"127.0.0.1:{peer_feed_port}:localhost", "MIRVAK_CELL_PEER_INTERVAL_SECS": "1",
        "MIRVAK_LINK_DOMAIN": LINK_HOST, "MIRVAK_LINK_ADDR": "127.0.0.1:0",
        "MIRVAK_LINK_BASE_URL": f"http://{LINK_HOST}/",
        # The test's client and the peer cell both come from loopback.
        "MIRVAK_LINK_TRUSTED_PROXIES": "127.0.0.1",
    }
    env.update(extra)
    return env


@pytest.fixture
def cells(tmp_path, pki):
    a, b = Mirvakd(tmp_path / "a"), Mirvakd(tmp_path / "b")
    try:
        seed(a)
        dl_tls = free_port()
        # A's record names its TLS download listener; it reaches B through A's feed.
        listed = cell_ops(a, "cell-a", "put", "--cell", "cell-a", "--download", f"localhost:{dl_tls}")
        assert f"dl=localhost:{dl_tls}" in listed, listed
        feed_a, feed_b = free_port(), free_port()
        da = a.start(cell_env(pki, "cell-a", feed_a, feed_b, MIRVAK_TLS_CERT=str(pki / "cell.pem"),
                              MIRVAK_TLS_KEY=str(pki / "cell.key"), MIRVAK_LINK_TLS_ADDR=f"127.0.0.1:{dl_tls}"))
        db = b.start(cell_env(pki, "cell-b", feed_b, feed_a, MIRVAK_CELL_PROXY_CA=str(pki / "ca.pem")))
        da.wait_for(f"link-attachment downloads listening over TLS for peer cells dl_tls_addr=127.0.0.1:{dl_tls}")
        # B has A's record once one of its pulls has merged a cell record.
        deadline = time.monotonic() + WAIT
        while not any("peers_ok=1" in line and "cells=1" in line for line in db.lines_with("cell map refresh")):
            assert time.monotonic() < deadline, db.log
            time.sleep(0.1)
        yield da, db
        assert db.stop() == 0
        assert da.stop() == 0
    finally:
        a.cleanup()
        b.cleanup()


def upload(d, body, **fields):
    files = {"file": ("report.bin", body, "application/octet-stream")}
    files.update({k: (None, str(v)) for k, v in fields.items()})
    r = requests.post(f"http://{d.addr('jmap_addr')}/account/links", auth=(f"user0@{DOMAIN}", PASSWORD),
                      files=files, timeout=WAIT)
    assert r.status_code == 201, r.text
    return r.json()


def through(d, path, data=None, client=None):
    url = f"http://{d.addr('dl_addr')}{path}"
    headers = {"Host": LINK_HOST}
    if client:
        headers["X-Forwarded-For"] = client
    if data is None:
        return requests.get(url, headers=headers, timeout=WAIT)
    return requests.post(url, data=data, headers=headers, timeout=WAIT)


def test_a_link_of_one_cell_is_downloaded_through_the_other(cells):
    da, db = cells
    data = os.urandom(3 * 1024 * 1024 + 17)
    made = upload(da, data)
    path = made["url"].removeprefix(f"http://{LINK_HOST}")
    assert path.startswith("/d/cell-a/"), made["url"]

    r = through(db, path)
    assert r.status_code == 200, r.text[:300]
    assert hashlib.sha256(r.content).hexdigest() == hashlib.sha256(data).hexdigest()
    assert r.headers["Content-Disposition"] == 'attachment; filename="report.bin"'
    assert r.headers["X-Content-Type-Options"] == "nosniff" and r.headers["Cache-Control"] == "no-store"
    assert db.lines_with("proxied a download to its owning cell cell=cell-a status=200")
    # The owning cell served it as a download of its own: the cell's id in
    # the path in any letter case is served locally there.
    assert through(da, path.replace("cell-a", "CELL-A")).content == data

    # A file that fails its digest on the owning cell is cut off there; the
    # other cell answers 502 rather than pass on what it got.
    bad = os.urandom(2 * 1024 * 1024 + 5)
    bpath = upload(da, bad)["url"].removeprefix(f"http://{LINK_HOST}")
    digest = hashlib.sha256(bad).hexdigest()
    with open(da.data_dir / "blobs" / digest[:2] / digest, "r+b") as f:
        f.seek(len(bad) - 1)
        f.write(b"\0" if bad[-1] else b"\1")
    cut = through(db, bpath)
    assert cut.status_code == 502 and cut.text == "the cell holding this link is unreachable"
    line = db.wait_for("cross-cell download proxy failed")
    assert "body shorter than its Content-Length" in line, line

    # The password is asked for and checked by the owning cell.
    secret = "a long passphrase & more"
    guarded = upload(da, b"guarded bytes", password=secret)
    gpath = guarded["url"].removeprefix(f"http://{LINK_HOST}")
    form = through(db, gpath)
    assert form.status_code == 401 and "Enter the password the sender gave you." in form.text
    wrong = through(db, gpath, {"password": "not it at all"})
    assert wrong.status_code == 401 and "That password was not correct." in wrong.text
    right = through(db, gpath, {"password": secret})
    assert right.status_code == 200 and right.content == b"guarded bytes"
    # The proxying cell passes on each client's address, so the owning cell,
    # trusting it as a proxy, keeps each client's own guess budget.
    for _ in range(10):
        assert through(db, gpath, {"password": "wrong"}, client="203.0.113.1").status_code == 401
    assert through(db, gpath, {"password": secret}, client="203.0.113.1").status_code == 429
    other = through(db, gpath, {"password": secret}, client="203.0.113.2")
    assert other.status_code == 200 and other.content == b"guarded bytes"

    # Revoked on the owning cell: refused through the other one.
    revoked = requests.delete(f"http://{da.addr('jmap_addr')}/account/links/{made['id']}",
                              auth=(f"user0@{DOMAIN}", PASSWORD), timeout=WAIT)
    assert revoked.status_code == 204
    gone = through(db, path)
    assert gone.status_code == 410 and gone.text == "This download link is no longer available."

    # A cell that no map names: no connection is tried.
    token = path.rsplit("/", 1)[1]
    lost = through(db, f"/d/cell-nowhere/{token}")
    assert lost.status_code == 502 and lost.text == "the cell holding this link is unreachable"
    assert any("cell-nowhere" in line and "owning cell is unroutable" in line
               for line in db.lines_with("cross-cell download proxy failed")), db.log


def test_a_peer_that_is_not_from_the_cells_ca_is_not_fetched_from(tmp_path, pki):
    # B trusts a CA of its own that did not issue A's certificate.
    other = tmp_path / "other-ca"
    other.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=another CA"],
                   check=True, capture_output=True, cwd=other)
    a, b = Mirvakd(tmp_path / "a"), Mirvakd(tmp_path / "b")
    try:
        seed(a)
        dl_tls = free_port()
        cell_ops(a, "cell-a", "put", "--cell", "cell-a", "--download", f"localhost:{dl_tls}")
        feed_a, feed_b = free_port(), free_port()
        da = a.start(cell_env(pki, "cell-a", feed_a, feed_b, MIRVAK_TLS_CERT=str(pki / "cell.pem"),
                              MIRVAK_TLS_KEY=str(pki / "cell.key"), MIRVAK_LINK_TLS_ADDR=f"127.0.0.1:{dl_tls}"))
        db = b.start(cell_env(pki, "cell-b", feed_b, feed_a, MIRVAK_CELL_PROXY_CA=str(other / "ca.pem")))
        deadline = time.monotonic() + WAIT
        while not any("cells=1" in line for line in db.lines_with("cell map refresh")):
            assert time.monotonic() < deadline, db.log
            time.sleep(0.1)
        made = upload(da, b"not for strangers")
        r = through(db, made["url"].removeprefix(f"http://{LINK_HOST}"))
        assert r.status_code == 502 and r.text == "the cell holding this link is unreachable"
        line = db.wait_for("cross-cell download proxy failed")
        assert "tls handshake with localhost" in line, line
        assert db.stop() == 0
        assert da.stop() == 0
    finally:
        a.cleanup()
        b.cleanup()


def test_a_tls_download_listener_needs_a_certificate(mirvakd):
    code, d = mirvakd.run_to_exit({"MIRVAK_LINK_DOMAIN": LINK_HOST, "MIRVAK_LINK_ADDR": "127.0.0.1:0",
                                   "MIRVAK_LINK_TLS_ADDR": "127.0.0.1:0"})
    assert code == 1
    assert "MIRVAK_LINK_TLS_ADDR is set but no TLS certificate is configured" in d.stderr, d.stderr


class Blackhole:
    """A TCP listener that takes connections and never says a word: a peer cell that stalled."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def test_a_stalled_peer_cell_holds_up_no_local_download(mirvakd, tmp_path, pki, clamd):
    seed(mirvakd)
    hole = Blackhole()
    try:
        cell_ops(mirvakd, "near", "put", "--cell", "far", "--download", f"localhost:{hole.port}")
        # One slot for scanned bodies: a proxied request that took it would
        # hold up every local download behind it.
        d = mirvakd.start(link_env(tmp_path, clamd, MIRVAK_CELL_ID="near", MIRVAK_CELL_PROXY_CA=str(pki / "ca.pem"),
                                   MIRVAK_LINK_MAX_BUFFERED_DOWNLOADS="1", MIRVAK_LINK_MAX_PROXIED_DOWNLOADS="3",
                                   MIRVAK_LINK_PROXY_TIMEOUT_SECS="8"))
        data = b"scanned before every download " * 100
        made = upload(d, data)
        token = made["url"].rsplit("/", 1)[1]
        # A token that cannot be one is answered here, the peer never asked.
        assert through(d, "/d/far/not-a-token").status_code == 404
        assert hole.held == []

        answers = {}

        def junk(i):
            answers[i] = through(d, f"/d/far/{token}")

        threads = [threading.Thread(target=junk, args=(i,)) for i in range(5)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + WAIT
        while len(hole.held) < 3 or len(answers) < 2:
            assert time.monotonic() < deadline, (len(hole.held), answers)
            time.sleep(0.05)
        # Three are waiting on the stalled peer; the two past the bound were
        # refused at once.
        busy = list(answers.values())
        assert [(r.status_code, r.headers.get("Retry-After")) for r in busy] == [(503, "5")] * 2
        # A local download (scanned, so held in memory) is served while the
        # proxied requests still wait.
        local = through(d, f"/d/near/{token}")
        assert local.status_code == 200 and local.content == data
        assert len(answers) == 2
        for t in threads:
            t.join()
        late = [r for r in answers.values() if r.status_code != 503]
        assert [(r.status_code, r.text) for r in late] == [(502, "the cell holding this link is unreachable")] * 3
        assert len([line for line in d.lines_with("cross-cell download proxy failed")
                    if "did not answer in time" in line]) == 3, d.log
        assert d.stop() == 0
    finally:
        hole.close()
