"""Clients that read large answers slowly: what mirvakd holds for them is
bounded by what they take (IMAP section FETCHes, POP3 RETR, JMAP downloads
sent as their bodies are read hold a piece or two each, not megabytes read
ahead), a download or DAV GET read at about 10 KB/s runs to its end whatever
the write time-out, and a client that stops taking an answer is cut off at
the write time-out and counted. They run in a network namespace whose TCP
send buffers are small, as on a slow mobile path, so that the kernel cannot
take a whole answer off the server's hands."""

import base64
import socket
import statistics
import threading
import time
import urllib.request

import pytest
import requests

from conftest import host_port, run_seed
from netns import NetNs

DOMAIN = "slow.example"
PASSWORD = "slowreaders-pw-4tests"
MAIL = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"]


def user(i):
    return f"user{i}@{DOMAIN}"


def metric(d, name, required=True):
    body = urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read().decode()
    for line in body.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    assert not required, f"no {name} in the metrics"
    return None


def with_attachment(to, size):
    """A message of a text part and a base64 attachment of `size` octets, and the attachment."""
    blob = (bytes(range(256)) * (size // 256 + 1))[:size]
    encoded = base64.encodebytes(blob).replace(b"\n", b"\r\n")
    head = (f"From: a@{DOMAIN}\r\nTo: {to}\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
            'Content-Type: multipart/mixed; boundary="b0"\r\n\r\n').encode()
    return (head + b"--b0\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n--b0\r\n"
            b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
            b'Content-Disposition: attachment; filename="f.bin"\r\n\r\n' + encoded + b"--b0--\r\n"), blob


def start(mirvakd, accounts=2, settings=None, netns=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Slow", "--domain", DOMAIN,
             "--mailboxes", str(accounts), "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
             "--concurrency", "1")
    return mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_DAV": "on", **(settings or {})}, netns=netns)


def line(s):
    out = b""
    while not out.endswith(b"\n"):
        b = s.recv(1)
        if not b:
            break
        out += b
    return out


def append(d, who, msg):
    s = socket.create_connection(host_port(d.addr("imap_addr")), timeout=30)
    line(s)
    s.sendall(f"a LOGIN {who} {PASSWORD}\r\nb APPEND INBOX {{{len(msg)}}}\r\n".encode())
    assert b"a OK" in line(s)
    assert line(s).startswith(b"+")
    s.sendall(msg + b"\r\n")
    while not (got := line(s)).startswith(b"b "):
        pass
    assert b"b OK" in got, got
    s.close()


def append_many(d, who, msgs):
    s = socket.create_connection(host_port(d.addr("imap_addr")), timeout=30)
    f = s.makefile("rb")
    f.readline()
    s.sendall(f"a LOGIN {who} {PASSWORD}\r\n".encode())
    assert b"a OK" in f.readline()
    for k, msg in enumerate(msgs):
        s.sendall(f"b{k} APPEND INBOX {{{len(msg)}}}\r\n".encode())
        assert f.readline().startswith(b"+")
        s.sendall(msg + b"\r\n")
        while not (got := f.readline()).startswith(f"b{k} ".encode()):
            assert got
        assert f"b{k} OK".encode() in got, got
    s.close()


def attachment_blob(d, who):
    calls = [["Email/query", {"accountId": who}, "q"],
             ["Email/get", {"accountId": who, "#ids": {"resultOf": "q", "name": "Email/query", "path": "/ids"},
                            "properties": ["attachments"]}, "g"]]
    r = requests.post(f"http://{d.addr('jmap_addr')}/jmap", json={"using": MAIL, "methodCalls": calls},
                      auth=(who, PASSWORD), timeout=30)
    return r.json()["methodResponses"][1][1]["list"][0]["attachments"][0]["blobId"]


def connect(addr, rcvbuf):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(30)
    s.connect(host_port(addr))
    return s


def basic(who):
    return base64.b64encode(f"{who}:{PASSWORD}".encode()).decode()


# Each opener asks for a large streamed answer and gives the socket once the
# answer has begun (its first line read, for HTTP its head), and what comes
# next on it when the answer is right: the message `msg` of attachment `blob`.
def imap_section(d, who, msg, blob):
    s = connect(d.addr("imap_addr"), 65536)
    line(s)
    s.sendall(f"a LOGIN {who} {PASSWORD}\r\nb SELECT INBOX\r\nc UID FETCH 1 BODY.PEEK[2]\r\n".encode())
    while not (got := line(s)).startswith(b"* 1 FETCH"):
        assert got and not got.startswith((b"c NO", b"c BAD")), got
    part = msg[msg.index(b"base64\r\n") + 8:]
    part = part[part.index(b"\r\n\r\n") + 4:part.index(b"\r\n--b0--")]
    return s, part + b")\r\n"


def pop3_retr(d, who, msg, blob):
    s = connect(d.addr("pop3_addr"), 65536)
    line(s)
    s.sendall(f"USER {who}\r\nPASS {PASSWORD}\r\nRETR 1\r\n".encode())
    line(s)
    assert line(s).startswith(b"+OK")
    assert line(s) == f"+OK {len(msg)} octets\r\n".encode()
    return s, msg + b".\r\n"


def jmap_download(d, who, msg, blob):
    s = connect(d.addr("jmap_addr"), 65536)
    s.sendall(f"GET /jmap/download/{who}/{blob}/f.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {basic(who)}"
              "\r\n\r\n".encode())
    head, length = http_head(s)
    assert head.startswith(b"HTTP/1.1 200") and length == len(ATTACHMENT[who]), head
    return s, ATTACHMENT[who]


def small_message(to, i):
    text = (f"line {i} of a small message, nothing more to it\r\n" * 400)[:16_000]
    return f"From: a@{DOMAIN}\r\nTo: {to}\r\nSubject: small {i}\r\n\r\n{text}".encode()


SMALL = 250


def imap_many(d, who, msgs, blob):
    s = connect(d.addr("imap_addr"), 65536)
    line(s)
    s.sendall(f"a LOGIN {who} {PASSWORD}\r\nb SELECT INBOX\r\nc FETCH 1:* BODY.PEEK[]\r\n".encode())
    while not (got := line(s)).startswith(b"* 1 FETCH"):
        assert got and not got.startswith((b"c NO", b"c BAD")), got
    want = msgs[0] + b")\r\n" + b"".join(f"* {i + 1} FETCH (BODY[] {{{len(m)}}}\r\n".encode() + m + b")\r\n"
                                        for i, m in enumerate(msgs) if i > 0)
    return s, want


# How much a slow reader takes each quarter of a second: 8 KB a second, or,
# of many small messages, 200 KB (still far slower than its answer could go,
# and past the first chunk of bodies within the test).
imap_many.take = 51_200
# Seconds of samples left out: the first chunk of bodies is read before the
# client is known to be slow, and given back at its first write that waits.
imap_many.settle = 1.5
# What a reader may hold, its session included: its chunk of 64 bodies and
# its flush buffer took about 1.5 MiB (24 MiB for the 16); read for a slow
# client, 0.6 to 0.9.
imap_many.bound = 5 << 18

ATTACHMENT = {}


@pytest.mark.parametrize("opener", [imap_section, pop3_retr, jmap_download, imap_many],
                         ids=["imap", "pop3", "jmap", "imap many small"])
def test_slow_readers_of_streamed_answers_hold_little_memory(mirvakd, opener):
    # 16 readers of a 4 MB message taking 8 KB a second each: read ahead
    # of them, they held some 2 MiB each (IMAP, JMAP) or the message twice
    # over (POP3); taken as they read, a piece or two. A FETCH of 250 small
    # messages of 16 KB held its chunk of bodies (64 of them) and a flush
    # buffer of up to 1 MiB; read for a slow reader, a piece of bodies and a
    # write of 64 KiB.
    readers, size = 16, 4 << 20
    ns = small_send_buffers()
    try:
        d = start(mirvakd, netns=ns.name)
        with ns.entered():
            messages, blobs = [], []
            for i in range(2):
                if opener is imap_many:
                    msgs = [small_message(user(i), k) for k in range(SMALL)]
                    append_many(d, user(i), msgs)
                    # Read once whole first: the bodies then cached count
                    # in the figures before.
                    s, want = imap_many(d, user(i), msgs, None)
                    got = b""
                    while len(got) < len(want) and (piece := s.recv(1 << 16)):
                        got += piece
                    s.close()
                    assert got[:len(want)] == want
                    messages.append(msgs)
                    blobs.append(None)
                    continue
                msg, ATTACHMENT[user(i)] = with_attachment(user(i), size * 3 // 4)
                append(d, user(i), msg)
                messages.append(msg)
                blobs.append(attachment_blob(d, user(i)))
            time.sleep(0.5)
            # (The allocator's figures are there but in sanitized builds:
            # then the answers alone are checked.)
            before = metric(d, "mirvak_allocator_allocated_bytes", required=False)
            opened = [opener(d, user(k % 2), messages[k % 2], blobs[k % 2]) for k in range(readers)]
            got = [b""] * readers
            samples = []
            end = time.monotonic() + 3
            while time.monotonic() < end:
                for k, (s, _) in enumerate(opened):
                    got[k] += s.recv(getattr(opener, "take", 2048))
                if before is not None and time.monotonic() > end - 3 + getattr(opener, "settle", 0):
                    samples.append(metric(d, "mirvak_allocator_allocated_bytes"))
                time.sleep(0.25)
            # The first one read on to its end at full speed: the answer whole.
            s, want = opened[0]
            while len(got[0]) < len(want) and (piece := s.recv(1 << 16)):
                got[0] += piece
            for s, _ in opened:
                s.close()
        assert got[0][:len(want)] == want
        assert all(g for g in got), [len(g) for g in got]
        if before is not None:
            # Read ahead they held 2.5 MiB each or more; paced, under 0.6
            # with their sessions.
            held = statistics.median(samples) - before
            assert held < readers * getattr(opener, "bound", 1 << 20), f"{held / 2**20:.1f} MiB held by {readers} slow readers"
    finally:
        ns.close()


def small_send_buffers():
    """A namespace whose TCP send buffers grow to 64 KiB at most, on a loopback of Ethernet's MTU."""
    ns = NetNs()
    ns.ip("link", "set", "lo", "mtu", "1500")
    import subprocess
    subprocess.run(["ip", "netns", "exec", ns.name, "sysctl", "-qw", "net.ipv4.tcp_wmem=4096 16384 65536"],
                   check=True, capture_output=True)
    return ns


def read_at(s, rate, want, deadline):
    """Reads up to `want` octets (or the end) at about `rate` octets a second."""
    got = bytearray()
    began = time.monotonic()
    while len(got) < want and time.monotonic() < deadline:
        piece = s.recv(min(2048, want - len(got)))
        if not piece:
            break
        got += piece
        ahead = len(got) / rate - (time.monotonic() - began)
        if ahead > 0:
            time.sleep(ahead)
    return bytes(got)


def http_head(s):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = s.recv(1)
        assert b, head
        head += b
    length = int([h.split(b":")[1] for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0])
    return head, length


def test_downloads_read_at_10_kb_a_second_run_to_their_end(mirvakd):
    # 150 KB at 10 KB/s takes some 15 s, with a write time-out of 2 s: the
    # deadline moves with every write the client takes some of.
    ns = small_send_buffers()
    try:
        d = start(mirvakd, settings={"MIRVAK_HTTP_WRITE_TIMEOUT_SECS": "2"}, netns=ns.name)
        size = 150_000
        with ns.entered():
            msg, blob = with_attachment(user(0), size)
            append(d, user(0), msg + b"x" * 300_000)  # a message large enough to be streamed
            blob_id = attachment_blob(d, user(0))
            photo = base64.b64encode(bytes(range(256)) * (size // 341)).decode()
            card = f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:big\r\nFN:Big Photo\r\nN:Photo;Big;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:{photo}\r\nEND:VCARD\r\n"
            base = f"http://{d.addr('jmap_addr')}"
            path = f"/dav/addressbooks/{user(0)}/friends/"
            assert requests.request("MKCOL", base + path, auth=(user(0), PASSWORD), timeout=30).status_code == 201
            r = requests.put(f"{base}{path}big.vcf", data=card.encode(), headers={"Content-Type": "text/vcard"},
                             auth=(user(0), PASSWORD), timeout=30)
            assert r.status_code in (201, 204), (r.status_code, r.text)
            cases = {
                "jmap download": (f"/jmap/download/{user(0)}/{blob_id}/f.bin", blob),
                "dav get": (f"{path}big.vcf", card.encode()),
            }
            # The sockets are the namespace's when made in it (this thread);
            # each is then read by a thread of its own.
            socks = {}
            for name, (target, _) in cases.items():
                s = connect(d.addr("jmap_addr"), 8192)
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {basic(user(0))}\r\n\r\n"
                          .encode())
                socks[name] = s
        results = {}

        def run(name):
            s = socks[name]
            head, length = http_head(s)
            body = read_at(s, 10_000, length, time.monotonic() + 50)
            s.close()
            results[name] = (head.split(b"\r\n")[0], length, body)

        threads = [threading.Thread(target=run, args=(name,)) for name in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, (_, want) in cases.items():
            status, length, body = results[name]
            assert status == b"HTTP/1.1 200 OK" and length == len(want), (name, status, length)
            assert body == want, (name, len(body), len(want))
    finally:
        ns.close()


def test_a_client_that_stops_taking_a_download_is_cut_and_counted(mirvakd):
    ns = small_send_buffers()
    try:
        d = start(mirvakd, settings={"MIRVAK_HTTP_WRITE_TIMEOUT_SECS": "2"}, netns=ns.name)
        with ns.entered():
            msg, blob = with_attachment(user(0), 2_000_000)
            append(d, user(0), msg)
            blob_id = attachment_blob(d, user(0))
            before = metric(d, "mirvak_http_send_stalled_total")
            s = connect(d.addr("jmap_addr"), 8192)
            s.sendall(f"GET /jmap/download/{user(0)}/{blob_id}/f.bin HTTP/1.1\r\nHost: x\r\n"
                      f"Authorization: Basic {basic(user(0))}\r\n\r\n".encode())
            head, length = http_head(s)
            got = len(read_at(s, 20_000, 40_000, time.monotonic() + 10))
            time.sleep(4)  # takes nothing for twice the write time-out
            while piece := s.recv(65536):
                got += len(piece)
            s.close()
            assert 40_000 <= got < length, (got, length)
            assert metric(d, "mirvak_http_send_stalled_total") == before + 1
    finally:
        ns.close()
