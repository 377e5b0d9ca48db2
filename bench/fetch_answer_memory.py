#!/usr/bin/python3
"""Memory of mirvakd while clients leave large FETCH answers and JMAP
downloads unread, and the speed of FETCH BODY.PEEK[] of large and mixed
messages.

  fetch_answer_memory.py BUILD_DIR [SESSIONS] [MEGABYTES] [REPS]

Starts mirvakd of BUILD_DIR (MIRVAK_BENCH_MIRVAKD names another binary, an
earlier build for a before/after; MIRVAK_BENCH_SETTINGS, blank-separated
NAME=VALUE, settings of its own) on a scratch store with one account whose
INBOX holds three messages of MEGABYTES (8) each and 200 of 20-120 KB. Then:

- speed: REPS (5) times, FETCH 1:* BODY.PEEK[] of the large ones and of the
  mixed ones, and BODY.PEEK[1] of the large ones, read whole by one client;
  the median seconds and MB/s;
- unread: SESSIONS (10) raw IMAP sessions (4 KiB receive buffers) send
  FETCH 1:* BODY.PEEK[] of the large ones and read nothing, then as many
  HTTP clients GET /jmap/download of a large one and read nothing. Prints
  mirvak_allocator_allocated_bytes and VmRSS before, while they are held
  (the highest of 0.1 s samples over 4 s), and after they closed; the send
  time-out is left at its default, so nothing is cut meanwhile;
- unread sections: SESSIONS sessions send FETCH 1:3 BODY.PEEK[1] (found in
  the message read whole, then sent as the body is read) and read nothing:
  the same figures, the most of the body budget in use meanwhile and how
  many were refused for the account's share;
- literals: SESSIONS sessions announce an APPEND of 30 MB and send 1 KB of
  it: allocated memory and mirvak_body_memory_bytes while they are held;
- attachments: a message with a base64 attachment of MEGABYTES is added; REPS
  times one client downloads the attachment (GET /jmap/download of its part
  blob id, decoded from the message) read whole, the median seconds and
  MB/s; then SESSIONS HTTP clients (4 KiB receive buffers) download it and
  read nothing: the same figures as for sections, the downloads refused for
  the body budget or the account's share counted, and allocated memory and
  the body budget in use at the end of the 4 s (every download found and
  under way).
"""

import base64
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "integration"))

import conftest  # noqa: E402

DOMAIN = "bench.example"
PASSWORD = "fetch-memory-bench-pw"
USER = f"user0@{DOMAIN}"


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def allocated_mib(d):
    body = urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read().decode()
    for line in body.splitlines():
        if line.startswith("mirvak_allocator_allocated_bytes "):
            return float(line.split()[1]) / 2**20
    return float("nan")


def message(tag, size):
    head = f"From: a@{DOMAIN}\r\nTo: {USER}\r\nSubject: {tag}\r\n\r\n".encode()
    line = (tag.encode() * 80)[:78] + b"\r\n"
    return head + (line * (size // len(line) + 1))[: size - len(head)]


class Imap:
    def __init__(self, d, rcvbuf=None):
        self.s = socket.socket()
        if rcvbuf:
            self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.s.connect(conftest.host_port(d.addr("imap_addr")))
        self.f = self.s.makefile("rb", buffering=1 << 20)
        self.f.readline()
        self.command(f"a LOGIN {USER} {PASSWORD}")
        self.command("b SELECT INBOX")

    def command(self, line, literal=None):
        tag = line.split()[0].encode()
        self.s.sendall(line.encode() + b"\r\n")
        if literal is not None:
            ready = self.f.readline()
            while ready.startswith(b"* "):
                ready = self.f.readline()
            assert ready.startswith(b"+"), ready
            self.s.sendall(literal + b"\r\n")
        got = 0
        while True:
            text = self.f.readline()
            if text.startswith(tag + b" "):
                assert b" OK" in text, text
                return got
            if text.endswith(b"}\r\n"):
                n = int(text[text.rindex(b"{") + 1:-3])
                got += len(self.f.read(n))


def sample_peak(d, pid, seconds):
    peak_alloc, peak_rss = 0.0, 0.0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        peak_alloc = max(peak_alloc, allocated_mib(d))
        peak_rss = max(peak_rss, rss_mib(pid))
        time.sleep(0.1)
    return peak_alloc, peak_rss


def main():
    build = Path(sys.argv[1]).resolve()
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    reps = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    os.environ["MIRVAK_BUILD_DIR"] = str(build)
    binary = os.environ.get("MIRVAK_BENCH_MIRVAKD")
    if binary:
        conftest.mirvakd_binary = lambda: Path(binary)
    with tempfile.TemporaryDirectory() as tmp:
        m = conftest.Mirvakd(Path(tmp))
        try:
            m.data_dir.mkdir(parents=True, exist_ok=True)
            conftest.run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Bench", "--domain",
                              DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0")
            settings = {"MIRVAK_MAILAUTH": "off"}
            settings.update(kv.split("=", 1) for kv in os.environ.get("MIRVAK_BENCH_SETTINGS", "").split())
            d = m.start(settings)
            pid = d.proc.pid
            c = Imap(d)
            large = megabytes << 20
            for i in range(3):
                c.command(f"x APPEND INBOX {{{large}}}", message(f"L{i}", large))
            for i in range(200):
                size = 20_000 + (i * 7919) % 100_000
                c.command(f"y APPEND INBOX {{{size}}}", message(f"m{i}", size))

            def timed(what, command):
                times, got = [], 0
                for _ in range(reps):
                    began = time.monotonic()
                    got = c.command(command)
                    times.append(time.monotonic() - began)
                t = statistics.median(times)
                print(f"{what:44s} {t:8.4f} s  {got / 2**20 / t:8.1f} MiB/s  ({got / 2**20:.1f} MiB)")

            timed(f"FETCH 3 x {megabytes} MB BODY.PEEK[]", "z FETCH 1:3 BODY.PEEK[]")
            timed("FETCH 200 x 20-120 KB BODY.PEEK[]", "z FETCH 4:* BODY.PEEK[]")
            timed(f"FETCH all {3 * megabytes} MB + 200 mixed BODY.PEEK[]", "z FETCH 1:* BODY.PEEK[]")
            timed(f"FETCH 3 x {megabytes} MB BODY.PEEK[1]", "z FETCH 1:3 BODY.PEEK[1]")
            c.f.close()
            c.s.close()

            # Large answers nobody reads.
            time.sleep(1)
            before = allocated_mib(d), rss_mib(pid)
            held = []
            for _ in range(sessions):
                h = Imap(d, rcvbuf=4096)
                h.s.sendall(b"u FETCH 1:3 BODY.PEEK[]\r\n")
                held.append(h)
            imap_peak = sample_peak(d, pid, 4)
            for h in held:
                h.f.close()  # (the reader holds the socket open too)
                h.s.close()
            time.sleep(2)
            after_imap = allocated_mib(d), rss_mib(pid)
            # The email id of a large message, then unread downloads of it.
            auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            base = d.addr("jmap_addr")
            req = urllib.request.Request(
                f"http://{base}/jmap", method="POST",
                data=(b'{"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"],"methodCalls":'
                      b'[["Email/query",{"accountId":"' + USER.encode() + b'","sort":[{"property":"size",'
                      b'"isAscending":false}],"limit":1},"q"]]}'),
                headers={"Authorization": f"Basic {auth}", "Content-Type": "application/json"})
            import json
            email_id = json.loads(urllib.request.urlopen(req, timeout=30).read())["methodResponses"][0][1]["ids"][0]
            downloads = []
            for _ in range(sessions):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(conftest.host_port(base))
                s.sendall(f"GET /jmap/download/{USER}/{email_id}/x HTTP/1.1\r\nHost: b\r\n"
                          f"Authorization: Basic {auth}\r\n\r\n".encode())
                downloads.append(s)
            http_peak = sample_peak(d, pid, 4)
            for s in downloads:
                s.close()
            time.sleep(2)
            after = allocated_mib(d), rss_mib(pid)

            def metric(name):
                text = urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read()
                for line in text.decode().splitlines():
                    if line.startswith(name + " "):
                        return float(line.split()[1])
                return float("nan")

            def body_memory_mib():
                return metric("mirvak_body_memory_bytes") / 2**20
            # Sections of the large ones, built in memory, nobody reads.
            refused_before = metric("mirvak_body_memory_account_refused_total")
            held = []
            for _ in range(sessions):
                h = Imap(d, rcvbuf=4096)
                h.s.sendall(b"w FETCH 1:3 BODY.PEEK[1]\r\n")
                held.append(h)
            section_peak, budget_peak = (0.0, 0.0), 0.0
            end = time.monotonic() + 4
            while time.monotonic() < end:
                section_peak = max(section_peak[0], allocated_mib(d)), max(section_peak[1], rss_mib(pid))
                budget_peak = max(budget_peak, body_memory_mib())
                time.sleep(0.1)
            refused = metric("mirvak_body_memory_account_refused_total") - refused_before
            for h in held:
                h.f.close()
                h.s.close()
            time.sleep(2)
            after_sections = allocated_mib(d), rss_mib(pid)
            # APPEND literals announced large, of which a trickle has come.
            appends = []
            for _ in range(sessions):
                h = Imap(d)
                h.s.sendall(b"v APPEND INBOX {30000000}\r\n")
                if h.f.readline().startswith(b"+"):
                    h.s.sendall(b"x" * 1000)
                appends.append(h)
            time.sleep(1)
            append_held = allocated_mib(d), body_memory_mib()
            for h in appends:
                h.f.close()
                h.s.close()
            print(f"{sessions} unread FETCH of 3 x {megabytes} MB: allocated {before[0]:.0f} -> {imap_peak[0]:.0f}"
                  f" -> {after_imap[0]:.0f} MiB, RSS {before[1]:.0f} -> {imap_peak[1]:.0f} -> {after_imap[1]:.0f} MiB")
            print(f"{sessions} unread downloads of {megabytes} MB: allocated {after_imap[0]:.0f} -> {http_peak[0]:.0f}"
                  f" -> {after[0]:.0f} MiB, RSS {after_imap[1]:.0f} -> {http_peak[1]:.0f} -> {after[1]:.0f} MiB")
            print(f"{sessions} unread FETCH BODY.PEEK[1] of 3 x {megabytes} MB: allocated {after[0]:.0f} -> "
                  f"{section_peak[0]:.0f} -> {after_sections[0]:.0f} MiB, RSS {after[1]:.0f} -> {section_peak[1]:.0f}"
                  f" -> {after_sections[1]:.0f} MiB, body budget in use {budget_peak:.0f} MiB, {refused:.0f} refused")
            print(f"{sessions} APPENDs of 30 MB announced, 1 KB sent: allocated {after_sections[0]:.0f} -> {append_held[0]:.0f}"
                  f" MiB, body budget in use {append_held[1]:.2f} MiB")

            # An attachment, decoded from its message, downloaded whole, then
            # by clients that read nothing of it.
            c = Imap(d)
            data = bytes(range(256)) * (large // 256)
            encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
            with_file = (f"From: a@{DOMAIN}\r\nTo: {USER}\r\nSubject: file\r\nMIME-Version: 1.0\r\n"
                         'Content-Type: multipart/mixed; boundary="b0"\r\n\r\n--b0\r\n'
                         "Content-Type: text/plain\r\n\r\nsee the file\r\n--b0\r\n"
                         "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
                         "Content-Disposition: attachment; filename=f.bin\r\n\r\n").encode() + encoded + b"--b0--\r\n"
            c.command(f"x APPEND INBOX {{{len(with_file)}}}", with_file)
            c.f.close()
            c.s.close()
            email_id = json.loads(urllib.request.urlopen(req, timeout=30).read())["methodResponses"][0][1]["ids"][0]
            get = urllib.request.Request(
                f"http://{base}/jmap", method="POST",
                data=json.dumps({"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
                                 "methodCalls": [["Email/get", {"accountId": USER, "ids": [email_id],
                                                                "properties": ["attachments"]}, "g"]]}).encode(),
                headers={"Authorization": f"Basic {auth}", "Content-Type": "application/json"})
            part = json.loads(urllib.request.urlopen(get, timeout=30).read())["methodResponses"][0][1]["list"][0][
                "attachments"][0]["blobId"]
            times = []
            for _ in range(reps):
                began = time.monotonic()
                got = urllib.request.urlopen(urllib.request.Request(
                    f"http://{base}/jmap/download/{USER}/{part}/f.bin", headers={"Authorization": f"Basic {auth}"}),
                    timeout=120).read()
                times.append(time.monotonic() - began)
                assert got == data
            t = statistics.median(times)
            time.sleep(1)
            before_parts = allocated_mib(d), rss_mib(pid)
            refused_before = (metric("mirvak_body_memory_account_refused_total")
                              + metric("mirvak_body_memory_refused_total"))
            downloads = []
            for _ in range(sessions):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(conftest.host_port(base))
                s.sendall(f"GET /jmap/download/{USER}/{part}/f.bin HTTP/1.1\r\nHost: b\r\n"
                          f"Authorization: Basic {auth}\r\n\r\n".encode())
                downloads.append(s)
            part_peak, part_budget = (0.0, 0.0), 0.0
            end = time.monotonic() + 4
            while time.monotonic() < end:
                part_peak = max(part_peak[0], allocated_mib(d)), max(part_peak[1], rss_mib(pid))
                part_budget = max(part_budget, body_memory_mib())
                time.sleep(0.1)
            refused = (metric("mirvak_body_memory_account_refused_total")
                       + metric("mirvak_body_memory_refused_total")) - refused_before
            part_held = allocated_mib(d), body_memory_mib()
            for s in downloads:
                s.close()
            time.sleep(2)
            after_parts = allocated_mib(d), rss_mib(pid)
            print(f"{'download of a ' + str(megabytes) + ' MB base64 attachment':44s} {t:8.4f} s  "
                  f"{len(data) / 2**20 / t:8.1f} MiB/s")
            print(f"{sessions} unread downloads of a {megabytes} MB attachment: allocated {before_parts[0]:.0f} -> "
                  f"{part_peak[0]:.0f} -> {after_parts[0]:.0f} MiB, RSS {before_parts[1]:.0f} -> {part_peak[1]:.0f}"
                  f" -> {after_parts[1]:.0f} MiB, body budget in use {part_budget:.0f} MiB, {refused:.0f} refused;"
                  f" after 4 s allocated {part_held[0]:.0f} MiB, body budget in use {part_held[1]:.0f} MiB")
            d.stop()
        finally:
            m.cleanup()


if __name__ == "__main__":
    main()
