"""Large JMAP blobs on the running mirvakd, driven with requests and raw
sockets: a 25 MB upload (with a Content-Length and chunked) downloaded back
byte for byte, uploads over the size cap refused (declared: before the body
is read; chunked: as soon as the body runs past the read cap) and the
daemon's peak resident memory, which must not grow with the size of what is
uploaded."""

import os
import random
import select
import socket
import urllib.parse

import pytest
import requests

from conftest import run_seed

DOMAIN = "blobs.example"
PASSWORD = "jmapblobpw4tests"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
CAP = 76578816  # maxSizeUpload
MB = 1 << 20
# Peak resident growth allowed for one upload, whatever its size: the
# body goes to the store in pieces of about a megabyte.
GROWTH_LIMIT = 12 * MB


@pytest.fixture
def daemon(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Blobs", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    yield d
    assert d.stop() == 0


def base(d):
    return f"http://{d.addr('jmap_addr')}"


def pid_of(d):
    return d.proc.pid


def status_bytes(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(field)


class PeakGrowth:
    """The daemon's peak resident set during the block, over its resident set
    before it (the peak is reset on entry)."""

    def __init__(self, d):
        self.pid = pid_of(d)

    def __enter__(self):
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")
        self.before = status_bytes(self.pid, "VmRSS")
        return self

    def __exit__(self, *exc):
        self.growth = status_bytes(self.pid, "VmHWM") - self.before
        return False


def warm_up(d, s):
    """First uploads of a few megabytes, both ways: they settle the daemon's
    own first-use allocations (pool threads, buffers) before anything is
    measured."""
    for body in (bytes(4 * MB), pieces(bytes(4 * MB) + b"c")):
        assert s.post(f"{base(d)}/jmap/upload/{ALICE}/", data=body, timeout=60).status_code == 201


def session(user=ALICE):
    s = requests.Session()
    s.auth = (user, PASSWORD)
    return s


def download(d, s, blob, name="blob.bin", headers=None):
    q = urllib.parse.quote
    return s.get(f"{base(d)}/jmap/download/{q(ALICE)}/{q(blob, safe='')}/{q(name, safe='')}",
                 headers=headers or {}, timeout=120)


def pieces(data, size=256 * 1024):
    for at in range(0, len(data), size):
        yield data[at:at + size]


def raw_upload(d, head_extra, body_pieces):
    """Sends an upload on a raw socket, piece by piece, and stops as soon as
    the daemon answers; gives (status line and headers, body, octets sent)."""
    host, port = d.addr("jmap_addr").rsplit(":", 1)
    auth = requests.auth._basic_auth_str(ALICE, PASSWORD)
    sent = 0
    with socket.create_connection((host, int(port)), timeout=60) as s:
        s.sendall(f"POST /jmap/upload/{ALICE}/ HTTP/1.1\r\nHost: x\r\nAuthorization: {auth}\r\n"
                  f"Content-Type: application/octet-stream\r\n{head_extra}\r\n".encode())
        s.setblocking(False)
        answered = False
        for piece in body_pieces:
            view = memoryview(piece)
            while view:
                try:
                    if s.recv(1, socket.MSG_PEEK):
                        answered = True
                        break
                except BlockingIOError:
                    pass
                try:
                    n = s.send(view)
                    view = view[n:]
                    sent += n
                except BlockingIOError:
                    select.select([s], [s], [], 5)
            if answered:
                break
        s.setblocking(True)
        reply = b""
        try:
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
            head, _, body = reply.partition(b"\r\n\r\n")
            lengths = [l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")]
            assert lengths, (reply, sent)
            length = int(lengths[0])
            while len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
        except ConnectionResetError:
            head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode(errors="replace"), body.decode(errors="replace"), sent


def chunked(data, size=MB):
    for at in range(0, len(data), size):
        piece = data[at:at + size]
        yield b"%x\r\n" % len(piece) + piece + b"\r\n"
    yield b"0\r\n\r\n"


def test_large_upload_round_trip_in_constant_memory(daemon):
    d = daemon
    s = session()
    data = random.Random(25).randbytes(25 * MB)
    warm_up(d, s)

    with PeakGrowth(d) as with_length:
        up = s.post(f"{base(d)}/jmap/upload/{ALICE}/", data=data,
                    headers={"Content-Type": "application/octet-stream"}, timeout=120)
    assert up.status_code == 201, up.text
    blob = up.json()
    assert blob["size"] == len(data) and blob["type"] == "application/octet-stream"

    # requests sends a generator body chunked.
    with PeakGrowth(d) as without_length:
        up2 = s.post(f"{base(d)}/jmap/upload/{ALICE}/", data=pieces(data),
                     headers={"Content-Type": "application/octet-stream"}, timeout=120)
    assert up2.status_code == 201, up2.text
    assert up2.json()["size"] == len(data) and up2.json()["blobId"] != blob["blobId"]
    assert with_length.growth < GROWTH_LIMIT, with_length.growth
    assert without_length.growth < GROWTH_LIMIT, without_length.growth

    for b in (blob["blobId"], up2.json()["blobId"]):
        r = download(d, s, b)
        assert r.status_code == 200, r.text
        assert r.headers["Content-Length"] == str(len(data))
        assert r.headers["Content-Type"] == "application/octet-stream"
        assert r.headers["Content-Disposition"] == 'attachment; filename="blob.bin"'
        assert r.content == data

    # Range and conditional headers are not honoured: the whole blob, 200.
    r = download(d, s, blob["blobId"], headers={"Range": "bytes=0-99", "If-None-Match": "*"})
    assert r.status_code == 200 and r.content == data and "Content-Range" not in r.headers

    # HEAD: the same head, no body.
    q = urllib.parse.quote
    h = s.head(f"{base(d)}/jmap/download/{q(ALICE)}/{q(blob['blobId'], safe='')}/blob.bin", timeout=60)
    assert h.status_code == 200 and h.headers["Content-Length"] == str(len(data)) and h.content == b""

    # Another account sees nothing of it.
    other = session(BOB)
    r = other.get(f"{base(d)}/jmap/download/{q(BOB)}/{q(blob['blobId'], safe='')}/x", timeout=60)
    assert (r.status_code, r.text) == (404, "blobNotFound")

    # Nothing of the spooled bodies is left beside the stored objects.
    spools = [n for _, _, files in os.walk(d.data_dir) for n in files if n.startswith(".spool-")]
    assert spools == []


def test_over_limit_uploads_are_refused_early(daemon):
    d = daemon
    s = session()
    warm_up(d, s)

    # Declared over the cap: refused before any of the body is read (a
    # client waiting for "100 Continue" gets the refusal instead).
    head, body, sent = raw_upload(d, f"Content-Length: {CAP + 1}\r\nExpect: 100-continue\r\n", [])
    assert head.startswith("HTTP/1.1 413"), head
    assert '"limit":"maxSizeUpload"' in body
    assert f"the upload is {CAP + 1} octets; this server accepts at most {CAP}" in body

    # Chunked, running on past the read cap: refused while it is still being
    # sent, long before its end, without the daemon's memory growing.
    endless = (b"%x\r\n" % MB + bytes(MB) + b"\r\n" for _ in range(200))
    with PeakGrowth(d) as growth:
        head, body, sent = raw_upload(d, "Transfer-Encoding: chunked\r\n", endless)
    assert head.startswith("HTTP/1.1 413"), head
    assert f"the upload exceeds this server's limit of {CAP} octets" in body
    assert sent < 120 * MB, sent
    assert growth.growth < GROWTH_LIMIT, growth.growth

    # Chunked and exactly one octet over the cap: the refusal states the
    # length; exactly at the cap: accepted.
    over = bytes(CAP + 1)
    head, body, _ = raw_upload(d, "Transfer-Encoding: chunked\r\n", chunked(over))
    assert head.startswith("HTTP/1.1 413"), head
    assert f"the upload is {CAP + 1} octets; this server accepts at most {CAP}" in body
    with PeakGrowth(d) as at_cap:
        head, body, _ = raw_upload(d, "Transfer-Encoding: chunked\r\n", chunked(over[:CAP]))
    assert head.startswith("HTTP/1.1 201"), head + body
    assert f'"size":{CAP}' in body
    assert at_cap.growth < GROWTH_LIMIT, at_cap.growth

    # The daemon still serves.
    assert s.post(f"{base(d)}/jmap/upload/{ALICE}/", data=b"after", timeout=60).status_code == 201
