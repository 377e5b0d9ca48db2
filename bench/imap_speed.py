#!/usr/bin/python3
"""IMAP reads on one large mailbox: mirvakd, and beside it any other IMAP server loaded with the same messages.

  imap_speed.py BUILD_DIR [MESSAGES] [ROUNDS] [--other HOST:PORT USER PASSWORD]

Generates MESSAGES (20000) messages of 2 to 20 KB, a third of them multipart, with senders, subjects, dates and
words drawn from a fixed seed (the same messages on every run), starts BUILD_DIR's mirvakd on a scratch store with
one account, and APPENDs them to its INBOX over 8 connections (the load's rate is printed). With --other, the same
messages go the same way into USER's INBOX on HOST:PORT (plain IMAP with LOGIN; the INBOX must be empty at the
start; the harness does not set that server up).

Then ROUNDS (3) rounds of the timed suite, the servers taking turns within each round, one client (raw sockets,
one command at a time, the answer read to its tagged line): SELECT; FETCH of FLAGS, of RFC822.SIZE and
INTERNALDATE, of ENVELOPE, of BODYSTRUCTURE over the whole mailbox; BODY.PEEK[] of 500 messages; UID SEARCH on a
header, on the body, on a date; UID SORT by date (where the server offers SORT); STORE of a flag on every message
and back; 50 clients syncing at once (SELECT and FETCH FLAGS each). The answers of the two servers are compared
where they must agree (SEARCH sets, the sizes, the bytes of the fetched bodies).

Prints a Markdown table of the median seconds per operation, and with --other the other's and the ratio. The
machine's other load moves both: compare the ratios of one run.
"""

import argparse
import concurrent.futures
import hashlib
import os
import random
import re
import socket
import statistics
import sys
import tempfile
import time
from email.utils import format_datetime
from datetime import datetime, timedelta, timezone
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "integration"))

import conftest  # noqa: E402

DOMAIN = "speed.test"
PASSWORD = "speed-password"
WORDS = ("invoice meeting quarterly budget travel report draft review schedule release kernel garden "
         "harbour ticket summary lantern orchard copper violet marble canyon").split()
NAMES = ("alice bob carol dave erin frank grace heidi ivan judy mallory niaj olivia peggy rupert sybil trent "
         "victor walter").split()


def corpus(n):
    """n messages as bytes, the same on every run."""
    rng = random.Random(1905)
    start = datetime(2026, 1, 1, tzinfo=timezone.utc)
    out = []
    for i in range(n):
        sender = f"{rng.choice(NAMES)}@{rng.choice(('example.org', 'example.net', 'mail.test'))}"
        subject = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 6)))
        date = format_datetime(start + timedelta(minutes=i * 7 + rng.randint(0, 5)))
        size = rng.randint(2000, 20000)
        text = []
        while sum(len(t) for t in text) < size:
            text.append(" ".join(rng.choice(WORDS) for _ in range(12)) + "\r\n")
        body = "".join(text)
        head = (f"From: {sender}\r\nTo: user0@{DOMAIN}\r\nSubject: {subject} {i}\r\nDate: {date}\r\n"
                f"Message-ID: <{i}.speed@{DOMAIN}>\r\nMIME-Version: 1.0\r\n")
        if i % 3 == 0:
            head += 'Content-Type: multipart/mixed; boundary="b"\r\n\r\n'
            body = (f"--b\r\nContent-Type: text/plain\r\n\r\n{body[: size // 2]}\r\n--b\r\n"
                    f"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                    f"{body[size // 2:]}\r\n--b--\r\n")
        else:
            head += "Content-Type: text/plain\r\n\r\n"
        out.append((head + body).encode())
    return out


class Client:
    """One IMAP connection: a command and its whole answer, literals included."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=600)
        self.file = self.sock.makefile("rb", buffering=1 << 20)
        self.n = 0
        self.file.readline()

    def command(self, text, literal=None):
        self.n += 1
        tag = f"s{self.n}".encode()
        if literal is None:
            self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            # A synchronising literal: every server takes it.
            self.sock.sendall(tag + b" " + text.encode() + f" {{{len(literal)}}}\r\n".encode())
            go = self.file.readline()
            if not go.startswith(b"+"):
                raise RuntimeError(f"{text[:60]}: {go.decode(errors='replace').strip()}")
            self.sock.sendall(literal + b"\r\n")
        lines = []
        while True:
            line = self.file.readline()
            if not line:
                raise ConnectionError("connection closed")
            m = re.search(rb"\{(\d+)\}\r\n$", line)
            if m:
                line += self.file.read(int(m.group(1)))
                lines.append(line)
                continue
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(f"{text[:60]}: {line.decode(errors='replace').strip()}")
                return lines
            lines.append(line)

    def close(self):
        try:
            self.command("LOGOUT")
        except (OSError, RuntimeError):
            pass
        self.sock.close()


def login(addr, user, password):
    host, port = addr.rsplit(":", 1)
    c = Client(host.strip("[]"), int(port))
    c.command(f'LOGIN "{user}" "{password}"')
    return c


def append_all(target, messages, conns=8):
    def part(k):
        c = login(*target)
        for m in messages[k::conns]:
            c.command('APPEND INBOX (\\Seen) "01-Jan-2026 00:00:00 +0000"', m)
        c.close()
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(conns) as pool:
        list(pool.map(part, range(conns)))
    return len(messages) / (time.monotonic() - start)


def uids(lines):
    found = [int(x) for line in lines if line.startswith((b"* SEARCH", b"* SORT")) for x in line.split()[2:]]
    return found


def suite(target, n, appended):
    """{operation: (seconds, what must agree)}; `appended` holds the digests of the messages as appended (a fetched
    body is counted when it is one of them byte for byte)."""
    c = login(*target)
    out = {}

    def timed(name, text, check=None):
        t = time.monotonic()
        lines = c.command(text)
        out[name] = (time.monotonic() - t, check(lines) if check else None)

    timed("SELECT", "SELECT INBOX")
    timed("FETCH 1:* FLAGS", "FETCH 1:* (FLAGS)")
    timed("FETCH 1:* RFC822.SIZE INTERNALDATE", "FETCH 1:* (RFC822.SIZE INTERNALDATE)",
          lambda ls: hashlib.sha256(b" ".join(sorted(re.findall(rb"RFC822\.SIZE (\d+)", b"".join(ls))))).hexdigest())
    timed("FETCH 1:* ENVELOPE", "FETCH 1:* (ENVELOPE)")
    timed("FETCH 1:* BODYSTRUCTURE", "FETCH 1:* (BODYSTRUCTURE)")
    step = max(1, n // 500)
    timed("FETCH BODY.PEEK[] of 500", f"FETCH {','.join(str(i) for i in range(1, n + 1, step)[:500])} (BODY.PEEK[])",
          lambda ls: sum(hashlib.sha256(re.split(rb"\{\d+\}\r\n", l, 1)[1]).digest() in appended for l in ls
                         if re.search(rb"\{\d+\}\r\n", l)))
    timed("SEARCH SUBJECT", "SEARCH SUBJECT lantern", lambda ls: len(uids(ls)))
    timed("SEARCH BODY", "SEARCH BODY orchard", lambda ls: len(uids(ls)))
    timed("SEARCH SENTSINCE", "SEARCH SENTSINCE 1-Mar-2026", lambda ls: len(uids(ls)))
    caps = b"".join(c.command("CAPABILITY"))
    if b" SORT" in caps:
        timed("SORT (DATE)", "SORT (DATE) UTF-8 ALL", lambda ls: len(uids(ls)))
    timed("STORE 1:* +FLAGS \\Flagged", "STORE 1:* +FLAGS.SILENT (\\Flagged)")
    timed("STORE 1:* -FLAGS \\Flagged", "STORE 1:* -FLAGS.SILENT (\\Flagged)")
    c.close()

    def sync(_):
        s = login(*target)
        s.command("SELECT INBOX")
        s.command("FETCH 1:* (FLAGS)")
        s.close()
    t = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(50) as pool:
        list(pool.map(sync, range(50)))
    out["50 clients: SELECT, FETCH FLAGS"] = (time.monotonic() - t, None)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", type=Path)
    p.add_argument("messages", type=int, nargs="?", default=20000)
    p.add_argument("rounds", type=int, nargs="?", default=3)
    p.add_argument("--other", nargs=3, metavar=("HOST:PORT", "USER", "PASSWORD"))
    args = p.parse_args()
    os.environ["MIRVAK_BUILD_DIR"] = str(args.build.resolve())
    messages = corpus(args.messages)
    appended = {hashlib.sha256(m).digest() for m in messages}
    with tempfile.TemporaryDirectory() as tmp:
        m = conftest.Mirvakd(Path(tmp))
        m.data_dir.mkdir(parents=True)
        conftest.run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Speed", "--domain", DOMAIN,
                          "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0")
        try:
            d = m.start()
            targets = {"mirvakd": (d.addr("imap_addr"), f"user0@{DOMAIN}", PASSWORD)}
            if args.other:
                targets["other"] = tuple(args.other)
            for name, target in targets.items():
                rate = append_all(target, messages)
                print(f"APPEND over 8 connections, {name}: {rate:,.0f} messages/s", file=sys.stderr, flush=True)
            runs = {name: [] for name in targets}
            for rnd in range(args.rounds):
                for name, target in targets.items():
                    runs[name].append(suite(target, args.messages, appended))
                print(f"round {rnd + 1} done", file=sys.stderr, flush=True)
            assert d.stop() == 0
        finally:
            m.cleanup()
    ops = list(runs["mirvakd"][0])
    if args.other:
        print("| operation | mirvakd (s, median) | other (s, median) | mirvakd / other |")
        print("|---|---|---|---|")
    else:
        print("| operation | mirvakd (s, median) |")
        print("|---|---|")
    disagree = []
    for op in ops:
        ours = statistics.median(r[op][0] for r in runs["mirvakd"])
        if not args.other:
            print(f"| {op} | {ours:.3f} |")
            continue
        if op not in runs["other"][0]:
            print(f"| {op} | {ours:.3f} | (not offered) | |")
            continue
        theirs = statistics.median(r[op][0] for r in runs["other"])
        print(f"| {op} | {ours:.3f} | {theirs:.3f} | {ours / theirs:.2f} |")
        if runs["mirvakd"][0][op][1] != runs["other"][0][op][1]:
            disagree.append(op)
    if disagree:
        print(f"\nthe answers differ: {', '.join(disagree)}")
    elif args.other:
        print("\nthe answers agree (SEARCH and SORT counts, the sizes, the fetched bodies as appended)")


if __name__ == "__main__":
    main()
