#!/usr/bin/python3
"""Resident memory of mirvakd while many SMTP sessions hold large messages.

  smtp_body_memory.py BUILD_DIR [SESSIONS] [MEGABYTES]

Starts mirvakd of BUILD_DIR on a scratch store, then opens SESSIONS (20)
sessions from as many loopback addresses; each sends MEGABYTES (95) of
message text to the postmaster after DATA and holds the final dot back.
Samples the daemon's VmRSS every 50 ms: prints the RSS before, while the
bodies are held, the peak while all of them are ended together, and the
replies ("250 ..." within the budget of bodies in memory, "452 4.3.1" past
it)."""

import collections
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "integration"))

import os  # noqa: E402

import conftest  # noqa: E402


def rss_mib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def reply(f):
    while True:
        line = f.readline()
        if not line or line[3:4] != b"-":
            return line


def main():
    build = Path(sys.argv[1]).resolve()
    sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 95
    os.environ["MIRVAK_BUILD_DIR"] = str(build)
    with tempfile.TemporaryDirectory() as tmp:
        m = conftest.Mirvakd(Path(tmp))
        try:
            d = m.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_HYGIENE": "off"})
            host, port = conftest.host_port(d.addr("smtp_addr"))
            pid = d.proc.pid
            time.sleep(1)
            before = rss_mib(pid)
            peak = [before]
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], rss_mib(pid))
                    time.sleep(0.05)

            threading.Thread(target=sample, daemon=True).start()
            line = b"y" * 998 + b"\r\n"
            block = line * 64
            held = threading.Barrier(sessions + 1)
            finish = threading.Event()
            answers = collections.Counter()

            def one(i):
                s = socket.socket()
                s.bind((f"127.78.1.{i + 1}", 0))
                s.connect((host, port))
                f = s.makefile("rb")
                reply(f)
                for c in (b"EHLO x", b"MAIL FROM:<a@b.test>", b"RCPT TO:<postmaster>", b"DATA"):
                    s.sendall(c + b"\r\n")
                    reply(f)
                s.sendall(b"Subject: big\r\n\r\n")
                for _ in range(megabytes * 2**20 // len(block)):
                    s.sendall(block)
                held.wait()
                finish.wait()
                s.sendall(b".\r\n")
                answers[reply(f)[:9].decode()] += 1
                s.close()

            threads = [threading.Thread(target=one, args=(i,)) for i in range(sessions)]
            for t in threads:
                t.start()
            held.wait()
            time.sleep(2)
            holding = rss_mib(pid)
            peak[0] = holding
            finish.set()
            for t in threads:
                t.join()
            time.sleep(1)
            stop.set()
            after = rss_mib(pid)
            print(f"{sessions} sessions x {megabytes} MB: RSS before {before:.0f} MiB, held {holding:.0f} MiB "
                  f"(+{holding - before:.0f}), peak at the dots {peak[0]:.0f} MiB (+{peak[0] - before:.0f}), "
                  f"after {after:.0f} MiB; replies {dict(answers)}")
            d.stop()
        finally:
            m.cleanup()


if __name__ == "__main__":
    main()
