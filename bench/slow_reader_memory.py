#!/usr/bin/python3
"""Memory of mirvakd while many slow clients read large streamed answers:
IMAP section FETCHes, POP3 RETRs and JMAP attachment downloads, each read at
a few KB a second.

  slow_reader_memory.py BUILD_DIR [READERS] [MEGABYTES] [SECONDS] [RATE]

Starts mirvakd of BUILD_DIR (MIRVAK_BENCH_MIRVAKD names another binary, an
earlier build for a before/after; MIRVAK_BENCH_SETTINGS, blank-separated
NAME=VALUE, settings of its own) on a scratch store of one tenant with 10
accounts, each holding one multipart message of MEGABYTES (8) whose part 2 is
a base64 attachment. Then, one protocol after the other, READERS (100)
clients (each with a 256 KiB receive buffer, from an address of its own,
spread over the accounts; POP3 at most 10 an account, its per-account cap)
ask one after the other, each once the one before has its answer begun,
for:

- IMAP: UID FETCH 1 BODY.PEEK[2] (the section, sent as the body is read);
- POP3: RETR 1;
- JMAP: GET /jmap/download of the attachment (decoded as it is read);

and read RATE (2000) bytes a second for SECONDS (15). Prints
mirvak_allocator_allocated_bytes and VmRSS before, the highest of 0.2 s
samples meanwhile, the last sample (every answer found and under way) and
after the readers closed, and the growth per reader.
"""

import base64
import json
import os
import socket
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "integration"))

import conftest  # noqa: E402
from fetch_answer_memory import allocated_mib, rss_mib  # noqa: E402

DOMAIN = "slow.example"
PASSWORD = "slow-reader-bench-pw"
ACCOUNTS = 10
MAIL = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"]


def user(i):
    return f"user{i}@{DOMAIN}"


def with_attachment(to, size):
    raw = os.urandom(size * 3 // 4)
    b64 = base64.encodebytes(raw).replace(b"\n", b"\r\n")
    return (f"From: a@{DOMAIN}\r\nTo: {to}\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
            "see attached\r\n--b1\r\nContent-Type: application/octet-stream\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n\r\n"
            ).encode() + b64 + b"--b1--\r\n"


def imap_append(d, who, msg):
    s = socket.create_connection(conftest.host_port(d.addr("imap_addr")))
    f = s.makefile("rb")
    f.readline()
    s.sendall(f"a LOGIN {who} {PASSWORD}\r\n".encode())
    assert b"a OK" in f.readline()
    s.sendall(f"b APPEND INBOX {{{len(msg)}}}\r\n".encode())
    assert f.readline().startswith(b"+")
    s.sendall(msg + b"\r\n")
    while not (line := f.readline()).startswith(b"b "):
        pass
    assert b"b OK" in line, line
    s.close()


def attachment_blob(d, who):
    auth = base64.b64encode(f"{who}:{PASSWORD}".encode()).decode()
    calls = [["Email/query", {"accountId": who}, "q"],
             ["Email/get", {"accountId": who, "#ids": {"resultOf": "q", "name": "Email/query", "path": "/ids"},
                            "properties": ["attachments"]}, "g"]]
    req = urllib.request.Request(f"http://{d.addr('jmap_addr')}/jmap", method="POST",
                                 data=json.dumps({"using": MAIL, "methodCalls": calls}).encode(),
                                 headers={"Authorization": f"Basic {auth}", "Content-Type": "application/json"})
    got = json.loads(urllib.request.urlopen(req, timeout=30).read())
    return got["methodResponses"][1][1]["list"][0]["attachments"][0]["blobId"]


SOURCES = iter(range(1, 1 << 16))


def connect(addr, rcvbuf=262144):
    # Each reader from an address of its own, below the per-address caps.
    n = next(SOURCES)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((f"127.1.{n >> 8}.{n & 255}", 0))
    s.connect(conftest.host_port(addr))
    return s


def line(s):
    out = b""
    while not out.endswith(b"\n"):
        b = s.recv(1)
        if not b:
            break
        out += b
    return out


def imap_reader(d, who):
    s = connect(d.addr("imap_addr"))
    line(s)
    s.sendall(f"a LOGIN {who} {PASSWORD}\r\nb SELECT INBOX\r\n".encode())
    while not line(s).startswith(b"b "):
        pass
    s.sendall(b"c UID FETCH 1 BODY.PEEK[2]\r\n")
    first = line(s)
    assert first.startswith(b"* 1 FETCH") and first.endswith(b"}\r\n"), first
    return s


def pop3_reader(d, who):
    s = connect(d.addr("pop3_addr"))
    line(s)
    s.sendall(f"USER {who}\r\n".encode())
    line(s)
    s.sendall(f"PASS {PASSWORD}\r\n".encode())
    assert line(s).startswith(b"+OK")
    s.sendall(b"RETR 1\r\n")
    assert line(s).startswith(b"+OK")
    return s


def jmap_reader(d, who, blob):
    s = connect(d.addr("jmap_addr"))
    auth = base64.b64encode(f"{who}:{PASSWORD}".encode()).decode()
    s.sendall(f"GET /jmap/download/{who}/{blob}/a.bin HTTP/1.1\r\nHost: b\r\nAuthorization: Basic {auth}\r\n\r\n"
              .encode())
    status = line(s)
    assert status.startswith(b"HTTP/1.1 200"), status
    return s


def read_slowly(socks, rate, stop):
    # Every quarter of a second each reader takes a quarter of its rate.
    step = max(1, rate // 4)
    while not stop.is_set():
        began = time.monotonic()
        for s in socks:
            try:
                s.recv(step, socket.MSG_DONTWAIT)
            except OSError:
                pass
        stop.wait(max(0.0, 0.25 - (time.monotonic() - began)))


def measure(d, pid, what, socks, seconds, rate):
    stop = threading.Event()
    t = threading.Thread(target=read_slowly, args=(socks, rate, stop))
    t.start()
    peak_alloc = peak_rss = last = 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        last = allocated_mib(d)
        peak_alloc = max(peak_alloc, last)
        peak_rss = max(peak_rss, rss_mib(pid))
        time.sleep(0.2)
    stop.set()
    t.join()
    return peak_alloc, peak_rss, last


def main():
    build = Path(sys.argv[1]).resolve()
    readers = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 15
    rate = int(sys.argv[5]) if len(sys.argv) > 5 else 2000
    os.environ["MIRVAK_BUILD_DIR"] = str(build)
    binary = os.environ.get("MIRVAK_BENCH_MIRVAKD")
    if binary:
        conftest.mirvakd_binary = lambda: Path(binary)
    with tempfile.TemporaryDirectory() as tmp:
        m = conftest.Mirvakd(Path(tmp))
        try:
            m.data_dir.mkdir(parents=True, exist_ok=True)
            conftest.run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Slow", "--domain",
                              DOMAIN, "--mailboxes", str(ACCOUNTS), "--msgs-per-mailbox", "0",
                              "--bytes-per-mailbox", "0")
            settings = {"MIRVAK_MAILAUTH": "off"}
            settings.update(kv.split("=", 1) for kv in os.environ.get("MIRVAK_BENCH_SETTINGS", "").split())
            d = m.start(settings)
            pid = d.proc.pid
            for i in range(ACCOUNTS):
                imap_append(d, user(i), with_attachment(user(i), megabytes << 20))
            blobs = [attachment_blob(d, user(i)) for i in range(ACCOUNTS)]
            print(f"{readers} readers a protocol at {rate} B/s for {seconds:.0f} s, messages of {megabytes} MB")
            runs = [("IMAP BODY.PEEK[2]", readers, lambda k: imap_reader(d, user(k % ACCOUNTS))),
                    ("POP3 RETR", min(readers, 10 * ACCOUNTS), lambda k: pop3_reader(d, user(k % ACCOUNTS))),
                    ("JMAP download", readers, lambda k: jmap_reader(d, user(k % ACCOUNTS), blobs[k % ACCOUNTS]))]
            for what, n, open_one in runs:
                time.sleep(2)
                before = allocated_mib(d), rss_mib(pid)
                socks = [open_one(k) for k in range(n)]
                peak = measure(d, pid, what, socks, seconds, rate)
                for s in socks:
                    s.close()
                time.sleep(2)
                after = allocated_mib(d), rss_mib(pid)
                print(f"{what:18s} {n:4d} readers: allocated {before[0]:6.1f} -> peak {peak[0]:6.1f} "
                      f"({(peak[0] - before[0]) / n:5.2f} MiB a reader), at the end {peak[2]:6.1f} "
                      f"({(peak[2] - before[0]) / n:5.2f} a reader) -> {after[0]:6.1f} MiB; RSS {before[1]:6.1f} "
                      f"-> {peak[1]:6.1f} -> {after[1]:6.1f} MiB")
            d.stop()
        finally:
            m.cleanup()


if __name__ == "__main__":
    main()
