#!/usr/bin/python3
"""Delivery rate of mirvakd with the full-text index and the spam filter on,
against the same daemon with both off, end to end over SMTP.

Starts two mirvakd from the build directory side by side, each on its own
data directory and loopback ports, with 100 seeded accounts
(user0..user99@ingest.test) and a loopback DNS stub in which the sender's
domain publishes SPF and DMARC: one with MIRVAK_FTS=on and MIRVAK_SPAM=on
(or the modes given), one with both off. Then, for each concurrency, it
sends mail for SECONDS to one daemon and then the other, alternating which
goes first, REPS times after a warm-up run of each. A connection sends 50
messages (MAIL, RCPT and DATA pipelined, recipients rotating over the 100
accounts) and opens again; a run counts the messages answered 250 after
DATA, which mirvakd answers once every copy is committed, and checks that
the daemon's delivered counter rose by exactly that many.

Every message is about SIZE bytes (2048) of English prose: a stretch of the
licence texts every Debian system ships (/usr/share/common-licenses), from
a random word on, folded into lines of at most 72 characters, under a
subject taken from elsewhere in the same texts and a unique Message-ID.

The load comes from worker processes (one per 8 connections, each
connection a thread), started before the run, so that the client keeps up
at 64 connections.

    bench/prose_ingest.py --build build --conns 16,64 --seconds 10 --reps 5

Prints one line per run (with the CPU time the daemon used per message
during it, from /proc) and, per concurrency, the median rate of each side
with its spread (min-max), the ratio of the medians, the median of the
per-pair ratios and the median CPU time per message of each side.
"""

import argparse
import json
import multiprocessing as mp
import os
import random
import re
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "test", "integration"))

DOMAIN = "ingest.test"
USERS = 100
SENDER = "sender@outside.example"
PER_CONNECTION = 50
LICENCES = "/usr/share/common-licenses"
PERF_ARGS = os.environ.get("PERF_ARGS", "-F 499 -g").split()


def corpus_words():
    words = []
    for name in sorted(os.listdir(LICENCES)):
        path = os.path.join(LICENCES, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        # Rules and headings of dashes, equals signs or stars are not prose.
        text = re.sub(r"[-=*_]{3,}", " ", text)
        words.extend(text.split())
    return words


def fold(words, width=72):
    lines, line = [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = f"{line} {w}" if line else w
    if line:
        lines.append(line)
    # A blank line every eight lines or so, as paragraphs.
    out = []
    for k, l in enumerate(lines):
        out.append(l)
        if k % 8 == 7:
            out.append("")
    return out


def make_messages(words, count, size, seed):
    rng = random.Random(seed)
    out = []
    for n in range(count):
        start = rng.randrange(0, len(words) - 2000)
        subject = " ".join(words[rng.randrange(0, len(words) - 8):][: rng.randint(4, 8)])
        head = (
            f"From: Outside Sender <{SENDER}>\r\n"
            f"To: <RCPT>\r\n"
            f"Subject: {subject}\r\n"
            f"Date: Mon, 28 Dec 2026 09:{n % 60:02d}:{(n * 7) % 60:02d} +0000\r\n"
            f"Message-ID: <{seed}.{n}.MSGID@outside.example>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n\r\n"
        )
        body_words, used = [], len(head)
        i = start
        while used < size:
            body_words.append(words[i])
            used += len(words[i]) + 1
            i += 1
        body = "\r\n".join(("." + l) if l.startswith(".") else l for l in fold(body_words))
        out.append(head + body + "\r\n")
    return out


class Smtp:
    """One SMTP client connection, pipelining MAIL, RCPT and DATA."""

    def __init__(self, port, timeout=60):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.reply(220)
        self.s.sendall(b"EHLO client.outside.example\r\n")
        lines = self.reply(250)
        if not any(b"PIPELINING" in l for l in lines):
            raise RuntimeError("the server does not offer PIPELINING")

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        l, self.buf = self.buf.split(b"\r\n", 1)
        return l

    def reply(self, want):
        lines = []
        while True:
            l = self.line()
            lines.append(l)
            if len(l) < 4 or l[3:4] != b"-":
                break
        code = int(lines[-1][:3])
        if code != want:
            raise RuntimeError(f"wanted {want}, got {b' | '.join(lines).decode(errors='replace')}")
        return lines

    def send(self, rcpt, message):
        self.s.sendall(f"MAIL FROM:<{SENDER}>\r\nRCPT TO:<{rcpt}>\r\nDATA\r\n".encode())
        self.reply(250)
        self.reply(250)
        self.reply(354)
        self.s.sendall(message + b".\r\n")
        self.reply(250)

    def quit(self):
        try:
            self.s.sendall(b"QUIT\r\n")
            self.reply(221)
        except Exception:
            pass
        self.s.close()


def worker(port, lanes, first_lane, conns, messages, start_evt, deadline_box, result_q):
    """A process running `lanes` connections as threads until the deadline."""
    start_evt.wait()
    deadline = deadline_box.value
    sent = [0] * lanes
    errors = []

    def lane(k):
        n = 0
        try:
            while time.time() < deadline:
                c = Smtp(port)
                for _ in range(PER_CONNECTION):
                    if time.time() >= deadline:
                        break
                    lane_no = first_lane + k
                    u = (lane_no + n * conns) % USERS
                    rcpt = f"user{u}@{DOMAIN}"
                    msg = messages[(lane_no * 7919 + n) % len(messages)]
                    msg = msg.replace(b"<RCPT>", rcpt.encode()).replace(b"MSGID", f"{lane_no}.{n}.{deadline}".encode())
                    c.send(rcpt, msg)
                    n += 1
                c.quit()
        except Exception as e:  # a failed lane is reported, not hidden
            errors.append(f"lane {first_lane + k}: {e}")
        sent[k] = n

    threads = [threading.Thread(target=lane, args=(k,)) for k in range(lanes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    result_q.put((sum(sent), errors, time.time()))


def metrics_delivered(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith("mirvak_messages_delivered_total "):
                return int(float(line.split()[1]))
    return 0


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_run(daemon, conns, seconds, messages, perf_out=None):
    lanes_per = 8
    ctx = mp.get_context("fork")
    start_evt = ctx.Event()
    deadline = ctx.Value("d", 0.0)
    q = ctx.Queue()
    procs = []
    for first in range(0, conns, lanes_per):
        lanes = min(lanes_per, conns - first)
        p = ctx.Process(target=worker, args=(daemon.smtp_port, lanes, first, conns, messages, start_evt, deadline, q))
        p.start()
        procs.append(p)
    perf = None
    if perf_out:
        perf = subprocess.Popen(["perf", "record", *PERF_ARGS, "-p", str(daemon.proc.pid), "-o", perf_out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    load = os.getloadavg()[0]
    d0 = metrics_delivered(daemon.metrics_port)
    c0 = cpu_seconds(daemon.proc.pid)
    t0 = time.time()
    deadline.value = t0 + seconds
    start_evt.set()
    total, errors, end = 0, [], t0
    for _ in procs:
        n, errs, t = q.get()
        total += n
        errors += errs
        end = max(end, t)
    for p in procs:
        p.join()
    elapsed = end - t0
    time.sleep(0.2)
    cpu = cpu_seconds(daemon.proc.pid) - c0
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    got = metrics_delivered(daemon.metrics_port) - d0
    if got != total:
        errors.append(f"sent {total}, the delivered counter rose by {got}")
    return total / elapsed, total, elapsed, load, 1000 * cpu / max(total, 1), errors


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    def __init__(self, name, build, dns_port, fts, spam, work):
        self.name = name
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.smtp_port, self.metrics_port = free_port(), free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")}
        env.update(
            MIRVAK_DATA_DIR=os.path.join(self.dir, "data"),
            NO_COLOR="1",
        )
        seed = subprocess.run(
            [os.path.join(build, "app/mirvak-seed/mirvak-seed"), "--mailboxes", str(USERS), "--msgs-per-mailbox",
             "0", "--domain", DOMAIN, "--tenant", "Ingest", "--password", "ingest-Secret-7", "--concurrency", "8"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        if seed.returncode != 0:
            raise RuntimeError(f"mirvak-seed failed: {seed.stdout.decode()[-500:]}")
        env.update(
            MIRVAK_SMTP_ADDR=f"127.0.0.1:{self.smtp_port}",
            MIRVAK_METRICS_ADDR=f"127.0.0.1:{self.metrics_port}",
            MIRVAK_SUBMISSION_ADDR="127.0.0.1:0", MIRVAK_IMAP_ADDR="127.0.0.1:0", MIRVAK_JMAP_ADDR="127.0.0.1:0",
            MIRVAK_POP3_ADDR="127.0.0.1:0", MIRVAK_MANAGESIEVE_ADDR="127.0.0.1:0",
            MIRVAK_LIMIT_CONNS_PER_IP="1000", MIRVAK_LIMIT_CONN_RATE="0",
            MIRVAK_HOSTNAME="mx.ingest.test", MIRVAK_DNS_SERVER=f"127.0.0.1:{dns_port}",
            MIRVAK_FTS=fts, MIRVAK_SPAM=spam,
        )
        self.log = open(os.path.join(self.dir, "mirvakd.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(build, "app/mirvakd/mirvakd")], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        for _ in range(300):
            with open(os.path.join(self.dir, "mirvakd.log"), "rb") as f:
                if b"mirvakd up" in f.read():
                    break
            if self.proc.poll() is not None:
                raise RuntimeError(f"{name}: mirvakd exited ({self.proc.returncode})")
            time.sleep(0.1)
        else:
            raise RuntimeError(f"{name}: mirvakd did not come up")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def start_dns():
    import dnsstub  # test/integration: answers from its table, NXDOMAIN for the rest

    dnsstub.add("outside.example", "TXT", '"v=spf1 ip4:127.0.0.1 -all"')
    dnsstub.add("_dmarc.outside.example", "TXT", '"v=DMARC1; p=none"')
    server = socketserver.ThreadingUDPServer(("127.0.0.1", 0), dnsstub._Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def spread(xs):
    return f"{statistics.median(xs):,.0f}/s ({min(xs):,.0f}-{max(xs):,.0f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--conns", default="16,64")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--warmup", type=float, default=5, help="seconds of the uncounted first run of each side")
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--pause", type=float, default=2, help="seconds between two runs")
    ap.add_argument("--fts", default="on")
    ap.add_argument("--spam", default="on")
    ap.add_argument("--json", help="also writes every run to this file")
    ap.add_argument("--keep", action="store_true", help="keeps the data directories")
    ap.add_argument("--perf", help="records each counted run with perf record (options: $PERF_ARGS, default -F 499 -g) into this folder")
    args = ap.parse_args()

    messages = [m.encode() for m in make_messages(corpus_words(), 400, args.size, 1)]
    work = tempfile.mkdtemp(prefix="prose-ingest.")
    dns = start_dns()
    dns_port = dns.server_address[1]
    daemons = []
    runs = []
    try:
        on = Daemon("on", args.build, dns_port, args.fts, args.spam, work)
        daemons.append(on)
        off = Daemon("off", args.build, dns_port, "off", "off", work)
        daemons.append(off)
        print(f"# {len(messages[0])}-byte messages of English prose; index {args.fts}, spam {args.spam} vs both off;"
              f" {os.cpu_count()} cpus", flush=True)
        for conns in [int(c) for c in args.conns.split(",")]:
            for d in (on, off):
                if args.warmup > 0:
                    one_run(d, conns, args.warmup, messages)
                    time.sleep(args.pause)
            for rep in range(args.reps):
                order = (on, off) if rep % 2 == 0 else (off, on)
                for d in order:
                    perf_out = None
                    if args.perf:
                        os.makedirs(args.perf, exist_ok=True)
                        perf_out = os.path.join(args.perf, f"{d.name}-{conns}-{rep}.data")
                    rate, total, elapsed, load, cpu_ms, errors = one_run(d, conns, args.seconds, messages, perf_out)
                    runs.append(dict(side=d.name, conns=conns, rep=rep, rate=rate, messages=total,
                                     seconds=elapsed, load1=load, cpu_ms_per_message=cpu_ms, errors=errors))
                    print(f"{d.name:3} conns={conns:<3} rep={rep} {rate:8.1f}/s {total:6} msgs {elapsed:6.2f}s "
                          f"cpu {cpu_ms:.2f} ms/msg load1={load:.1f}" + (f"  ERRORS: {errors[:3]}" if errors else ""),
                          flush=True)
                    time.sleep(args.pause)
    finally:
        for d in daemons:
            d.stop()
        dns.shutdown()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"# data in {work}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(runs, f, indent=1)
    print("| conns | index+spam on | both off | on/off (medians) | on/off per pair: median (min-max) "
          "| daemon CPU per message on / off |")
    print("|---|---|---|---|---|---|")
    for conns in sorted({r["conns"] for r in runs}):
        a = [r["rate"] for r in runs if r["conns"] == conns and r["side"] == "on"]
        b = [r["rate"] for r in runs if r["conns"] == conns and r["side"] == "off"]
        pairs = [x / y for x, y in zip(a, b)]
        ca = statistics.median(r["cpu_ms_per_message"] for r in runs if r["conns"] == conns and r["side"] == "on")
        cb = statistics.median(r["cpu_ms_per_message"] for r in runs if r["conns"] == conns and r["side"] == "off")
        print(f"| {conns} | {spread(a)} | {spread(b)} | {100 * statistics.median(a) / statistics.median(b):.0f}% | "
              f"{100 * statistics.median(pairs):.0f}% ({100 * min(pairs):.0f}-{100 * max(pairs):.0f}%) | "
              f"{ca:.2f} / {cb:.2f} ms |")
    if any(r["errors"] for r in runs):
        print("# some runs had errors (see above)")
        sys.exit(1)


if __name__ == "__main__":
    main()
