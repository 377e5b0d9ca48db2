"""mirvakd sweeps at start-up what spools of an earlier run left behind, and
nothing else: on an S3-compatible object store, unfinished multipart uploads
and finished spool objects under "spool/"; with bodies in files, spool files
and write temporaries.

The object store is moto_server on loopback with request signing unchecked,
so that the set-up below can use plain unsigned requests.
"""

import http.client
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import free_port

MOTO = os.environ.get("MIRVAK_TEST_MOTO_SERVER", "/root/.pyenv/shims/moto_server")
BUCKET = "mirvak-sweep"


@pytest.fixture
def s3(tmp_path):
    if not os.access(MOTO, os.X_OK):
        pytest.fail(f"moto_server not found at {MOTO} (set MIRVAK_TEST_MOTO_SERVER)")
    env = {k: v for k, v in os.environ.items() if k != "INITIAL_NO_AUTH_ACTION_COUNT"}
    # The port was free a moment ago; another test's listener may take it
    # first. Only moto's own answer counts as ready, and a moto that could
    # not bind is started again on another port.
    for _ in range(5):
        port = free_port()
        with open(tmp_path / "moto.log", "wb") as log:
            proc = subprocess.Popen([MOTO, "-H", "127.0.0.1", "-p", str(port)], stdout=log,
                                    stderr=subprocess.STDOUT, env=env, start_new_session=True)
        deadline = time.monotonic() + 60
        ready = False
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                if "ListAllMyBucketsResult" in request(port, "GET", "/")[1]:
                    ready = True
                    break
            except OSError:
                pass
            time.sleep(0.1)
        if ready:
            break
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    else:
        raise AssertionError("moto_server did not start: " + (tmp_path / "moto.log").read_text())
    try:
        yield port
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)


def request(port, method, path, body=b""):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def start_upload(port, key):
    status, body = request(port, "POST", f"/{BUCKET}/{key}?uploads")
    assert status == 200, body
    upload_id = re.search(r"<UploadId>([^<]+)</UploadId>", body).group(1)
    status, body = request(port, "PUT", f"/{BUCKET}/{key}?partNumber=1&uploadId={upload_id}", b"a first part")
    assert status == 200, body


def bucket_keys(port):
    status, objects = request(port, "GET", f"/{BUCKET}?list-type=2")
    assert status == 200, objects
    status, uploads = request(port, "GET", f"/{BUCKET}?uploads")
    assert status == 200, uploads
    return (sorted(re.findall(r"<Key>([^<]+)</Key>", objects)),
            sorted(re.findall(r"<Upload>.*?<Key>([^<]+)</Key>", uploads, re.S)))


def test_start_up_sweeps_spool_left_overs_only(mirvakd, s3):
    status, body = request(s3, "PUT", f"/{BUCKET}")
    assert status == 200, body
    blob_key = "blobs/ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    assert request(s3, "PUT", f"/{BUCKET}/{blob_key}", b"abc")[0] == 200
    assert request(s3, "PUT", f"/{BUCKET}/spool/finished", b"a spool body never published")[0] == 200
    start_upload(s3, "spool/unfinished")
    other_upload = "blobs/e3/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    start_upload(s3, other_upload)

    d = mirvakd.start({
        "MIRVAK_S3_ENDPOINT": f"http://127.0.0.1:{s3}",
        "MIRVAK_S3_BUCKET": BUCKET,
        "MIRVAK_S3_ACCESS_KEY": "sweeper",
        "MIRVAK_S3_SECRET_KEY": "sweeper-secret",
        # Everything started before this start-up counts as left behind.
        "MIRVAK_S3_SPOOL_GRACE_SECS": "0",
    })
    line = d.wait_for("blob spool left-overs removed")
    assert "uploads_aborted=1" in line and "objects_deleted=1" in line, line
    assert bucket_keys(s3) == ([blob_key], [other_upload])
    assert d.stop() == 0


def test_start_up_sweeps_file_store_left_overs_only(mirvakd):
    """With bodies in files under the data directory, what a crash left there
    (spool files and write temporaries) goes once older than the grace."""
    d = mirvakd.start()
    assert d.stop() == 0
    blobs = mirvakd.data_dir / "blobs"
    assert blobs.is_dir()
    blob_hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    two_days_ago = time.time() - 2 * 86400
    old_spool = blobs / (".spool-" + "0f" * 16)
    young_spool = blobs / (".spool-" + "1e" * 16)
    old_temp = blobs / "ba" / f".{blob_hex}.tmp-{'2d' * 8}"
    blob = blobs / "ba" / blob_hex
    look_alike = blobs / (".spool-" + "0f" * 16 + ".keep")
    blob.parent.mkdir(exist_ok=True)
    for path in (old_spool, young_spool, old_temp, blob, look_alike):
        path.write_bytes(b"left behind")
    for path in (old_spool, old_temp, blob, look_alike):
        os.utime(path, (two_days_ago, two_days_ago))

    d = mirvakd.start()  # the default grace, a day
    line = d.wait_for("blob spool left-overs removed")
    assert "objects_deleted=2" in line and "kept=1" in line, line
    assert not old_spool.exists() and not old_temp.exists()
    assert young_spool.exists() and blob.exists() and look_alike.exists()
    assert d.stop() == 0
