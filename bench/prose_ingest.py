#!/usr/bin/python3
"""Delivery rate of mirvakd with the full-text index and the spam filter on,
against the same daemon with both off, end to end over SMTP.

Starts two mirvakd from the build directory side by side, each on its own
data directory and loopback ports, with 100 seeded accounts
(user0..user99@ingest.test) and a loopback DNS stub in which the sender's
domain publishes SPF and DMARC: one with MIRVAK_FTS=on and MIRVAK_SPAM=on
(or the modes given), one with both off.

Each store is first warmed the same way: WARMUP messages (uncounted), then
the daemon is left until it is idle. Then, for each concurrency, the driver
sends MESSAGES messages to one daemon and then the other (or sends for
SECONDS, with --seconds), alternating which goes first, REPS times. A
connection sends 50 messages (MAIL, RCPT and DATA pipelined, recipients
rotating over the 100 accounts) and opens again; a run counts the messages
answered 250 after DATA, which mirvakd answers once every copy is committed
(with its index entry and pending marker, when the index is on: the
postings follow in the background indexer's batches), and checks that the daemon's
delivered counter rose by exactly that many.

A run lasts until the daemon is idle again (its CPU time grows by less than
2 % of a core for a second, not counting the allocator's background
threads, which give freed pages back to the kernel at a trickle for
seconds after a burst, on a clock of their own) and owes no full-text
postings (its metric
mirvak_fts_pending_messages is 0): the flushes and compactions the run's
writes caused, the background indexer's batches of the run's messages, and
any work a daemon does after its answers, count in the run's time and CPU
time, so a side that leaves work behind does not look faster,
and the next run does not pay for it. The rate is the messages over that
time; the rate of the answers alone is printed beside it.

After the runs of each concurrency the driver checks, with IMAP, that the
index holds every delivered message: each message carries the word
"ingestmarker", and for a few accounts a SEARCH BODY for it must be
narrowed by the index (the daemon's debug line) to as many candidates as
the inbox holds messages.

Every message is about SIZE bytes (2048) of English prose: a stretch of the
licence texts every Debian system ships (/usr/share/common-licenses), from
a random word on, folded into lines of at most 72 characters, under a
subject taken from elsewhere in the same texts and a unique Message-ID,
with a closing line naming the marker and a reference of its own.

The load comes from worker processes (one per 8 connections, each
connection a thread), started before the run, so that the client keeps up
at 64 connections. The daemons run on the first half of the CPUs the
driver may use and the workers on the other half (--daemon-cpus,
--client-cpus), so that they do not take each other's cores.

    taskset -c 6-9 bench/prose_ingest.py --build build --conns 16,64 --messages 8000 --reps 5

With --off-build, --off-fts and --off-spam the second daemon ("off") runs
another build or other modes: `--off-build old --off-fts on --off-spam on`
compares two builds with both on.

Prints one line per run (with the CPU time the daemon used per message
during it, from /proc) and, per concurrency, the median rate of each side
with its spread (min-max), the ratio of the medians, the median of the
per-pair ratios, the ratio of the rates over all runs together (all their
messages over all their time: the figure a compaction in one run or
another moves least) and the median CPU time per message of each side.
Last, for each store, what RocksDB's flushes and compactions did over its
whole life (warm-up and every run, from the LOG files of its directory):
the records its compactions merged and their CPU time, and the daemon's
CPU time over its life, per message delivered: figures that do not depend
on which run a compaction lands in.
"""

import argparse
import imaplib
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
PASSWORD = "ingest-Secret-7"
MARKER = "ingestmarker"
# Idle: the daemon's CPU time grows by less than this share of a core
# over each of IDLE_TICKS intervals of IDLE_TICK seconds. The CPU time is
# read IDLE_SAMPLES times a tick, so that the end of its last busy tick is
# known to a sample (its last sample above the share), not to a whole tick.
IDLE_SHARE = 0.02
IDLE_TICK = 0.2
IDLE_TICKS = 5
IDLE_SAMPLES = 4
IDLE_LIMIT = 300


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
        out.append(head + body + f"\r\n\r\nFiled under {MARKER}, reference REFNO.\r\n")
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


def worker(port, lanes, first_lane, conns, messages, quota, run_id, cpus, start_evt, deadline_box, result_q):
    """A process running `lanes` connections as threads until the deadline,
    or until the run's `quota` messages are sent (a share per lane)."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    start_evt.wait()
    deadline = deadline_box.value
    sent = [0] * lanes
    errors = []

    def lane(k):
        n = 0
        lane_no = first_lane + k
        mine = None if quota is None else quota // conns + (1 if lane_no < quota % conns else 0)

        def more():
            return n < mine if mine is not None else time.time() < deadline

        try:
            while more():
                c = Smtp(port)
                for _ in range(PER_CONNECTION):
                    if not more():
                        break
                    u = (lane_no + n * conns) % USERS
                    rcpt = f"user{u}@{DOMAIN}"
                    msg = messages[(lane_no * 7919 + n) % len(messages)]
                    msg = (msg.replace(b"<RCPT>", rcpt.encode())
                           .replace(b"MSGID", f"{lane_no}.{n}.{run_id}".encode())
                           .replace(b"REFNO", f"r{run_id}l{lane_no}n{n}".encode()))
                    c.send(rcpt, msg)
                    n += 1
                c.quit()
        except Exception as e:  # a failed lane is reported, not hidden
            errors.append(f"lane {lane_no}: {e}")
        sent[k] = n

    threads = [threading.Thread(target=lane, args=(k,)) for k in range(lanes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    result_q.put((sum(sent), errors, time.time()))


def metric(port, name):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
        for line in r.read().decode().splitlines():
            if line.startswith(name + " "):
                return int(float(line.split()[1]))
    return 0


def metrics_delivered(port):
    return metric(port, "mirvak_messages_delivered_total")


def metrics_pending(port):
    """Messages whose full-text postings the daemon's background indexer still owes."""
    return metric(port, "mirvak_fts_pending_messages")


def cpu_seconds(pid):
    """User and system CPU time the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Threads whose CPU time does not make the daemon busy: jemalloc's
# background threads, which return freed pages to the kernel over its
# decay time (10 s) after a burst, at some 1-3 % of a core, on either side
# of a comparison; counted, they moved a run's end by up to seconds as
# their trickle crossed IDLE_SHARE or not. Their time stays in every CPU
# figure.
IDLE_IGNORED_THREADS = {"jemalloc_bg_thd"}


def cpu_ns(pid, ignored=None):
    """CPU time the process's threads have run, in nanoseconds (finer than
    /proc/PID/stat's ticks). With `ignored` (a dict caching, by thread id,
    whether a thread is one of IDLE_IGNORED_THREADS), those threads are left
    out."""
    total = 0
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            if ignored is not None:
                if tid not in ignored:
                    with open(f"{base}/{tid}/comm") as f:
                        ignored[tid] = f.read().strip() in IDLE_IGNORED_THREADS
                if ignored[tid]:
                    continue
            with open(f"{base}/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def wait_idle(pid):
    """Waits until the process is idle; returns when its last busy interval
    ended (by the samples: see IDLE_SAMPLES; and by whole ticks, as this
    driver measured before), and whether it became idle within IDLE_LIMIT
    seconds."""
    tick_share = IDLE_SHARE * IDLE_TICK * 1e9
    sample = IDLE_TICK / IDLE_SAMPLES
    sample_share = tick_share / IDLE_SAMPLES
    last_busy = last_busy_tick = time.time()
    quiet = 0
    ignored = {}
    prev = cpu_ns(pid, ignored)
    while time.time() - last_busy_tick < IDLE_LIMIT:
        tick_cpu, busy_at = 0, None
        s_prev = prev
        for _ in range(IDLE_SAMPLES):
            time.sleep(sample)
            now, cpu = time.time(), cpu_ns(pid, ignored)
            if cpu - s_prev >= sample_share:
                busy_at = now
            s_prev = cpu
        if cpu - prev < tick_share:
            quiet += 1
            if quiet >= IDLE_TICKS:
                return last_busy, last_busy_tick, True
        else:
            quiet = 0
            last_busy_tick = now
            # A busy tick has a busy sample (its samples add up to it).
            last_busy = busy_at or now
        prev = cpu
    return last_busy, last_busy_tick, False


RUNS = [0]


def one_run(daemon, conns, seconds, quota, messages, client_cpus, perf_out=None):
    lanes_per = 8
    RUNS[0] += 1
    ctx = mp.get_context("fork")
    start_evt = ctx.Event()
    deadline = ctx.Value("d", 0.0)
    q = ctx.Queue()
    procs = []
    for first in range(0, conns, lanes_per):
        lanes = min(lanes_per, conns - first)
        p = ctx.Process(target=worker, args=(daemon.smtp_port, lanes, first, conns, messages, quota, RUNS[0],
                                             client_cpus, start_evt, deadline, q))
        p.start()
        procs.append(p)
    perf = None
    if perf_out:
        perf = subprocess.Popen(["perf", "record", *PERF_ARGS, "-p", str(daemon.proc.pid), "-o", perf_out],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    load = os.getloadavg()[0]
    try:
        d0 = metrics_delivered(daemon.metrics_port)
    except OSError:
        # A daemon gone: the workers, waiting for the start, would keep the
        # driver from exiting.
        for p in procs:
            p.terminate()
        raise
    c0 = cpu_seconds(daemon.proc.pid)
    t0 = time.time()
    deadline.value = t0 + (seconds if quota is None else 24 * 3600)
    # The postings the indexer writes while the answers still come: the
    # gauge of those owed sampled every 50 ms, its falls summed.
    watch = dict(fell=0, stop=False)

    def watch_pending():
        prev = None
        while not watch["stop"]:
            try:
                owed = metrics_pending(daemon.metrics_port)
            except OSError:
                return
            if prev is not None and owed < prev:
                watch["fell"] += prev - owed
            prev = owed
            time.sleep(0.05)

    watcher = threading.Thread(target=watch_pending, daemon=True)
    start_evt.set()
    watcher.start()
    total, errors, end = 0, [], t0
    for _ in procs:
        n, errs, t = q.get()
        total += n
        errors += errs
        end = max(end, t)
    for p in procs:
        p.join()
    watch["stop"] = True
    watcher.join()
    answered = end - t0
    # Idle, and owing no postings: the indexer's batches count in the run
    # whose deliveries they index (it waits for a quiet store before the
    # last of them, so idle alone could come first).
    idle_at, idle_tick, idle = wait_idle(daemon.proc.pid)
    owed = metrics_pending(daemon.metrics_port)
    while idle and owed > 0 and time.time() - end < IDLE_LIMIT:
        time.sleep(IDLE_TICK)
        idle_at, idle_tick, idle = wait_idle(daemon.proc.pid)
        owed = metrics_pending(daemon.metrics_port)
    if not idle:
        errors.append(f"the daemon was still busy {IDLE_LIMIT} s after the run")
    elif owed > 0:
        errors.append(f"the daemon still owed the postings of {owed} messages {IDLE_LIMIT} s after the run")
    elapsed = max(end, idle_at) - t0
    elapsed_ticks = max(end, idle_tick) - t0
    cpu = cpu_seconds(daemon.proc.pid) - c0
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait()
    got = metrics_delivered(daemon.metrics_port) - d0
    if got != total:
        errors.append(f"sent {total}, the delivered counter rose by {got}")
    return dict(rate=total / elapsed, answered_rate=total / max(answered, 1e-9), messages=total, seconds=elapsed,
                tick_rate=total / elapsed_ticks, tick_seconds=elapsed_ticks, answered_seconds=answered, load1=load, cpu_ms_per_message=1000 * cpu / max(total, 1),
                indexed_while_answering=watch["fell"], started_at=t0, answered_at=end, idle_at=t0 + elapsed, errors=errors)


def check_index(daemon, accounts):
    """Problems found checking that the index holds every message of some inboxes."""
    problems = []
    for u in accounts:
        with open(daemon.log_path, "rb") as f:
            f.seek(0, os.SEEK_END)
            offset = f.tell()
        try:
            imap = imaplib.IMAP4("127.0.0.1", daemon.imap_port, timeout=120)
            imap.login(f"user{u}@{DOMAIN}", PASSWORD)
            typ, data = imap.select("INBOX", readonly=True)
            exists = int(data[0])
            typ, data = imap.search(None, "BODY", MARKER)
            found = len(data[0].split())
            imap.logout()
        except Exception as e:
            problems.append(f"user{u}: IMAP: {e}")
            continue
        narrowed = None
        for _ in range(50):
            with open(daemon.log_path, "rb") as f:
                f.seek(offset)
                m = re.search(rb"search narrowed by the full-text index.*?candidates\W+(\d+)", f.read())
            if m:
                narrowed = int(m.group(1))
                break
            time.sleep(0.1)
        if found != exists:
            problems.append(f"user{u}: SEARCH BODY {MARKER} found {found} of {exists} messages")
        if narrowed is None:
            problems.append(f"user{u}: the search was not narrowed by the index")
        elif narrowed != exists:
            problems.append(f"user{u}: the index held {narrowed} of the inbox's {exists} messages")
    return problems


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Daemon:
    def __init__(self, name, build, dns_port, fts, spam, work, cpus):
        self.name = name
        self.dir = os.path.join(work, name)
        self.log_path = os.path.join(self.dir, "mirvakd.log")
        os.makedirs(self.dir)
        self.smtp_port, self.metrics_port, self.imap_port = free_port(), free_port(), free_port()
        pin = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")}
        env.update(
            MIRVAK_DATA_DIR=os.path.join(self.dir, "data"),
            NO_COLOR="1",
        )
        seed = subprocess.run(
            [os.path.join(build, "app/mirvak-seed/mirvak-seed"), "--mailboxes", str(USERS), "--msgs-per-mailbox",
             "0", "--domain", DOMAIN, "--tenant", "Ingest", "--password", PASSWORD, "--concurrency", "8"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, preexec_fn=pin)
        if seed.returncode != 0:
            raise RuntimeError(f"mirvak-seed failed: {seed.stdout.decode()[-500:]}")
        env.update(
            MIRVAK_SMTP_ADDR=f"127.0.0.1:{self.smtp_port}",
            MIRVAK_METRICS_ADDR=f"127.0.0.1:{self.metrics_port}",
            MIRVAK_SUBMISSION_ADDR="127.0.0.1:0", MIRVAK_IMAP_ADDR=f"127.0.0.1:{self.imap_port}", MIRVAK_JMAP_ADDR="127.0.0.1:0",
            MIRVAK_POP3_ADDR="127.0.0.1:0", MIRVAK_MANAGESIEVE_ADDR="127.0.0.1:0",
            MIRVAK_LIMIT_CONNS_PER_IP="1000", MIRVAK_LIMIT_CONN_RATE="0",
            MIRVAK_HOSTNAME="mx.ingest.test", MIRVAK_DNS_SERVER=f"127.0.0.1:{dns_port}",
            MIRVAK_FTS=fts, MIRVAK_SPAM=spam,
            # The index check reads whether a search was narrowed.
            MIRVAK_LOG="info,mirvak_imap=debug",
        )
        self.cpu_total = None
        self.log = open(os.path.join(self.dir, "mirvakd.log"), "wb")
        self.proc = subprocess.Popen([os.path.join(build, "app/mirvakd/mirvakd")], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=pin)
        for _ in range(300):
            with open(self.log_path, "rb") as f:
                if b"mirvakd up" in f.read():
                    break
            if self.proc.poll() is not None:
                raise RuntimeError(f"{name}: mirvakd exited ({self.proc.returncode})")
            time.sleep(0.1)
        else:
            raise RuntimeError(f"{name}: mirvakd did not come up")

    def stop(self):
        if self.proc.poll() is None:
            # The CPU time of its whole life, before the shutdown adds to it.
            try:
                self.cpu_total = cpu_seconds(self.proc.pid)
            except (FileNotFoundError, ProcessLookupError):
                pass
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


def store_events(daemon):
    """RocksDB's event log (the LOG files in the store directory), oldest
    first; None when there is none."""
    kv = os.path.join(daemon.dir, "data", "kv")
    try:
        names = [n for n in os.listdir(kv) if n == "LOG" or n.startswith("LOG.old")]
    except FileNotFoundError:
        return None
    if not names:
        return None
    events = []
    for name in names:
        with open(os.path.join(kv, name), errors="replace") as f:
            for line in f:
                at = line.find("EVENT_LOG_v1 {")
                if at < 0:
                    continue
                try:
                    events.append(json.loads(line[at + len("EVENT_LOG_v1 "):]))
                except ValueError:
                    continue
    events.sort(key=lambda e: e.get("time_micros", 0))
    return events


def store_work(events):
    """What the embedded store's background threads did over the daemon's
    life: flushes, compactions, the records the compactions merged and their
    CPU time."""
    work = {"flushes": 0, "compactions": 0, "merged_records": 0, "compaction_cpu_s": 0.0}
    for event in events:
        if event.get("event") == "flush_finished":
            work["flushes"] += 1
        elif event.get("event") == "compaction_finished":
            work["compactions"] += 1
            work["merged_records"] += event.get("num_input_records", 0)
            work["compaction_cpu_s"] += event.get("compaction_time_cpu_micros", 0) / 1e6
    return work


def store_jobs(events):
    """The store's flushes and compactions as (kind, start, end, detail),
    start and end in seconds of the wall clock."""
    jobs, started = [], {}
    for event in events:
        kind, at = event.get("event"), event.get("time_micros", 0) / 1e6
        if kind in ("flush_started", "compaction_started"):
            started[(kind.split("_")[0], event.get("job"))] = (at, event)
        elif kind == "flush_finished":
            begun, _ = started.pop(("flush", event.get("job")), (at, None))
            jobs.append(("flush", begun, at, ""))
        elif kind == "compaction_finished":
            begun, first = started.pop(("compaction", event.get("job")), (at, {}))
            runs = sum(len(v) if k == "files_L0" else 1 for k, v in first.items()
                       if k.startswith("files_L") and v)
            reason = first.get("compaction_reason", "?").replace("Universal", "")
            detail = (f"{reason} of {runs} runs, {first.get('input_data_size', 0) / 2**20:.0f} MB"
                      f" ({event.get('num_input_records', 0):,} records) into"
                      f" {event.get('total_output_size', 0) / 2**20:.0f} MB,"
                      f" CPU {event.get('compaction_time_cpu_micros', 0) / 1e6:.2f} s")
            jobs.append(("compaction", begun, at, detail))
    return jobs


def tail_jobs(jobs, run):
    """The jobs that ran after the run's last answer and before it was idle."""
    return [j for j in jobs if j[2] > run["answered_at"] and j[1] < run["idle_at"]]


def sync_summary(path):
    """Per thread name of a `perf trace -s` summary: calls, total and
    longest time (ms) of its fdatasync and fsync calls together."""
    threads = {}
    thread = None
    try:
        with open(path, errors="replace") as f:
            for line in f:
                m = re.match(r"\s*(\S.*?) \((\d+)\), \d+ events", line)
                if m:
                    thread = re.sub(r"\d+$", "", m.group(1))
                    continue
                m = re.match(r"\s*(fdatasync|fsync)\s+(\d+)\s+\d+\s+([\d.]+)\s+[\d.]+\s+[\d.]+\s+([\d.]+)", line)
                if m and thread:
                    calls, total, longest = threads.get(thread, (0, 0.0, 0.0))
                    threads[thread] = (calls + int(m.group(2)), total + float(m.group(3)),
                                       max(longest, float(m.group(4))))
    except FileNotFoundError:
        pass
    return threads


def spread(xs):
    return f"{statistics.median(xs):,.0f}/s ({min(xs):,.0f}-{max(xs):,.0f})"


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.update(range(int(a), int(b) + 1))
        elif part:
            cpus.add(int(part))
    return sorted(cpus)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--conns", default="16,64")
    ap.add_argument("--messages", type=int, help="messages a counted run sends (default 8000)")
    ap.add_argument("--seconds", type=float, help="a counted run sends for this long instead")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=20000, help="uncounted messages each store gets first")
    ap.add_argument("--size", type=int, default=2048)
    ap.add_argument("--fts", default="on")
    ap.add_argument("--spam", default="on")
    ap.add_argument("--off-build", help="build directory of the second daemon (default: --build), to compare builds")
    ap.add_argument("--off-fts", default="off", help="index mode of the second daemon")
    ap.add_argument("--off-spam", default="off", help="spam filter mode of the second daemon")
    ap.add_argument("--daemon-cpus", help="CPUs of the daemons (default: the first half of the driver's)")
    ap.add_argument("--client-cpus", help="CPUs of the load workers (default: the other half)")
    ap.add_argument("--check-accounts", type=int, default=3, help="inboxes the index check reads per concurrency")
    ap.add_argument("--json", help="also writes every run to this file")
    ap.add_argument("--keep", action="store_true", help="keeps the data directories")
    ap.add_argument("--perf", help="records each counted run with perf record (options: $PERF_ARGS, default -F 499 -g) into this folder")
    ap.add_argument("--trace-syncs", action="store_true",
                    help="counts each daemon's fdatasync and fsync calls and their time over the session (perf trace -s)")
    args = ap.parse_args()
    quota = None if args.seconds is not None and args.messages is None else (args.messages or 8000)
    mine = sorted(os.sched_getaffinity(0))
    half = max(1, len(mine) // 2)
    daemon_cpus = cpu_list(args.daemon_cpus) if args.daemon_cpus else (mine[:half] if len(mine) > 1 else mine)
    client_cpus = cpu_list(args.client_cpus) if args.client_cpus else (mine[half:] if len(mine) > 1 else mine)

    messages = [m.encode() for m in make_messages(corpus_words(), 400, args.size, 1)]
    work = tempfile.mkdtemp(prefix="prose-ingest.")
    dns = start_dns()
    dns_port = dns.server_address[1]
    daemons = []
    runs = []
    warmed = {}
    failed = []
    try:
        on = Daemon("on", args.build, dns_port, args.fts, args.spam, work, daemon_cpus)
        daemons.append(on)
        off = Daemon("off", args.off_build or args.build, dns_port, args.off_fts, args.off_spam, work, daemon_cpus)
        daemons.append(off)
        if args.trace_syncs:
            for d in daemons:
                d.trace = os.path.join(work, f"{d.name}-syncs.txt")
                d.tracer = subprocess.Popen(["perf", "trace", "-s", "-e", "fdatasync,fsync", "-p", str(d.proc.pid),
                                             "-o", d.trace], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        what = f"{quota} messages" if quota is not None else f"{args.seconds:g} s"
        second = f"index {args.off_fts}, spam {args.off_spam}" + (f" ({args.off_build})" if args.off_build else "")
        print(f"# {len(messages[0])}-byte messages of English prose; index {args.fts}, spam {args.spam} vs {second};"
              f" runs of {what}, each until the daemon is idle; warm-up {args.warmup} messages a store;"
              f" daemons on cpus {','.join(map(str, daemon_cpus))}, load on {','.join(map(str, client_cpus))}",
              flush=True)
        conns_list = [int(c) for c in args.conns.split(",")]
        if args.warmup > 0:
            for d in (on, off):
                r = one_run(d, conns_list[0], None, args.warmup, messages, client_cpus)
                warmed[d.name] = r["messages"]
                print(f"{d.name:3} warm-up {r['messages']} msgs {r['answered_seconds']:.1f} s answering,"
                      f" idle after {r['seconds']:.1f} s" + (f"  ERRORS: {r['errors'][:3]}" if r["errors"] else ""),
                      flush=True)
                if r["errors"]:
                    failed.append(f"{d.name} warm-up: {r['errors'][:3]}")
        for conns in conns_list:
            for rep in range(args.reps):
                order = (on, off) if rep % 2 == 0 else (off, on)
                for d in order:
                    perf_out = None
                    if args.perf:
                        os.makedirs(args.perf, exist_ok=True)
                        perf_out = os.path.join(args.perf, f"{d.name}-{conns}-{rep}.data")
                    r = one_run(d, conns, args.seconds, quota, messages, client_cpus, perf_out)
                    r.update(side=d.name, conns=conns, rep=rep)
                    runs.append(r)
                    print(f"{d.name:3} conns={conns:<3} rep={rep} {r['rate']:8.1f}/s {r['messages']:6} msgs"
                          f" {r['seconds']:6.2f}s (answers {r['answered_rate']:.0f}/s in {r['answered_seconds']:.2f}s,"
                          f" {r['indexed_while_answering']} indexed meanwhile)"
                          f" cpu {r['cpu_ms_per_message']:.2f} ms/msg load1={r['load1']:.1f}"
                          + (f"  ERRORS: {r['errors'][:3]}" if r["errors"] else ""), flush=True)
            if args.fts != "off" and args.check_accounts > 0:
                problems = check_index(on, [(conns * 7 + k * 31) % USERS for k in range(args.check_accounts)])
                print(f"# index check after {conns} connections: "
                      + ("every message of the inboxes read is indexed" if not problems else "; ".join(problems)),
                      flush=True)
                failed += problems
    finally:
        syncs = {}
        for d in daemons:
            if getattr(d, "tracer", None):
                d.tracer.send_signal(signal.SIGINT)
                d.tracer.wait()
                syncs[d.name] = sync_summary(d.trace)
        for d in daemons:
            d.stop()
        dns.shutdown()
        # Over each store's whole life (warm-up and every run): the figures a
        # compaction landing in one run or the next does not move.
        for d in daemons:
            events = store_events(d)
            done = store_work(events) if events is not None else None
            delivered = warmed.get(d.name, 0) + sum(
                r["messages"] for r in runs if r["side"] == d.name)
            if done is None or delivered == 0:
                continue
            print(f"# store {d.name}: {delivered} messages, {done['flushes']} flushes, {done['compactions']} compactions"
                  f" merging {done['merged_records']:,} records ({done['merged_records'] / delivered:.0f} a message),"
                  f" compaction CPU {done['compaction_cpu_s']:.1f} s ({1000 * done['compaction_cpu_s'] / delivered:.3f}"
                  " ms a message)"
                  + (f"; the daemon's CPU time {d.cpu_total:.1f} s ({1000 * d.cpu_total / delivered:.2f} ms a message)"
                     if d.cpu_total is not None else ""), flush=True)
            # What ran after the last answer of the runs that went on for
            # longer than the idle rule's own tick.
            jobs = store_jobs(events)
            for r in runs:
                if r["side"] != d.name or r["seconds"] - r["answered_seconds"] < 0.25:
                    continue
                found = tail_jobs(jobs, r)
                print(f"# tail {d.name} conns={r['conns']} rep={r['rep']}: answers {r['answered_seconds']:.2f} s,"
                      f" idle after {r['seconds']:.2f} s; "
                      + ("; ".join(f"{kind} {begun - r['answered_at']:+.2f} s for {end - begun:.2f} s"
                                   + (f" ({detail})" if detail else "") for kind, begun, end, detail in found)
                         or "no flush or compaction"), flush=True)
        for name, threads in syncs.items():
            for thread, (calls, total_ms, max_ms) in sorted(threads.items()):
                print(f"# syncs {name} {thread}: {calls} calls, {total_ms / 1000:.2f} s, longest {max_ms:.0f} ms",
                      flush=True)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"# data in {work}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(runs, f, indent=1)
    print("| conns | index+spam on | both off | on/off (medians) | on/off per pair: median (min-max) "
          "| on/off over all runs | daemon CPU per message on / off |")
    print("|---|---|---|---|---|---|---|")
    for conns in sorted({r["conns"] for r in runs}):
        a = [r["rate"] for r in runs if r["conns"] == conns and r["side"] == "on"]
        b = [r["rate"] for r in runs if r["conns"] == conns and r["side"] == "off"]
        pairs = [x / y for x, y in zip(a, b)]
        ca = statistics.median(r["cpu_ms_per_message"] for r in runs if r["conns"] == conns and r["side"] == "on")
        cb = statistics.median(r["cpu_ms_per_message"] for r in runs if r["conns"] == conns and r["side"] == "off")

        def overall(side):
            mine = [r for r in runs if r["conns"] == conns and r["side"] == side]
            return sum(r["messages"] for r in mine) / sum(r["seconds"] for r in mine)

        print(f"| {conns} | {spread(a)} | {spread(b)} | {100 * statistics.median(a) / statistics.median(b):.0f}% | "
              f"{100 * statistics.median(pairs):.0f}% ({100 * min(pairs):.0f}-{100 * max(pairs):.0f}%) | "
              f"{100 * overall('on') / overall('off'):.0f}% | {ca:.2f} / {cb:.2f} ms |")
    # The same runs timed to the end of their last busy tick (0.2 s), as
    # this driver timed them before it read the CPU time within a tick.
    for conns in sorted({r["conns"] for r in runs}):
        mine = {side: [r for r in runs if r["conns"] == conns and r["side"] == side] for side in ("on", "off")}
        pairs = [x["tick_rate"] / y["tick_rate"] for x, y in zip(mine["on"], mine["off"])]
        over = {side: sum(r["messages"] for r in rs) / sum(r["tick_seconds"] for r in rs) for side, rs in mine.items()}
        print(f"# {conns} connections, timed by whole ticks: on/off per pair {100 * statistics.median(pairs):.0f}%"
              f" ({100 * min(pairs):.0f}-{100 * max(pairs):.0f}%), over all runs {100 * over['on'] / over['off']:.0f}%")
    # After the last answer until idle (the median over the side's runs), and
    # the rates of the answers alone.
    for conns in sorted({r["conns"] for r in runs}):
        mine = {side: [r for r in runs if r["conns"] == conns and r["side"] == side] for side in ("on", "off")}
        tails = {side: statistics.median(r["seconds"] - r["answered_seconds"] for r in rs) for side, rs in mine.items()}
        answers = [x["answered_rate"] / y["answered_rate"] for x, y in zip(mine["on"], mine["off"])]
        print(f"# {conns} connections: after the last answer on {tails['on']:.2f} s, off {tails['off']:.2f} s;"
              f" answers on/off per pair {100 * statistics.median(answers):.0f}%"
              f" ({100 * min(answers):.0f}-{100 * max(answers):.0f}%)")
    if failed or any(r["errors"] for r in runs):
        print("# some runs or checks had errors (see above)")
        sys.exit(1)


if __name__ == "__main__":
    main()
