#!/usr/bin/python3
"""The embedded store's footprint and refusals under a mail load on a small file system.

    sudo MIRVAK_BUILD_DIR=$PWD/build taskset -c 8-14 bench/mail_space.py --style universal --secs 480
    sudo MIRVAK_BUILD_DIR=$PWD/build taskset -c 8-14 bench/mail_space.py --style level --secs 480 --rate 300

Makes an ext4 file system of --fs-mb in a loop-mounted image (`mkfs.ext4 -q -F -m 0`, so root
only), seeds 50 accounts (`mirvak-seed --tenant Load --domain load.test --mailboxes 50
--msgs-per-mailbox 5 --bytes-per-mailbox 20000`) and starts mirvakd on it with
MIRVAK_KV_COMPACTION=--style, CalDAV/CardDAV on and every listener on 127.0.0.1. Then, for --secs:

- SMTP: --conns connections, each from its own 127.x.y.z and for 20-60 messages, delivering to
  two recipients each; bodies of 300 B-4 KB, 1 % of 70-200 KB (body files of their own); --rate
  deliveries a second in all;
- IMAP: an expunger that keeps every INBOX to --keep messages (the oldest beyond it are flagged
  \\Deleted and expunged), so that the store's records are deleted as they are added once the
  mailboxes are full, and about 4 APPENDs a second to Archive;
- JMAP: about 4 Email/set creates a second, each tenth call destroying the oldest it made;
- DAV: about 4 vCard writes a second: new cards, replacements (If-Match) and deletes.

Every second it samples the kv directory (tables `*.sst`, the commit log `commit-log/` with the
table engine's write-ahead `*.log`, other files), the body files (`blobs/`), the free space
(sizes are allocated bytes), `mirvak_store_refusing_writes` and
`mirvak_store_merge_postponed_bytes` from the metrics endpoint, and the SMTP answers since the
last sample (250 against 452). After the load it samples for --settle seconds more (the time to
recover: until the store neither refuses nor postpones a merge). Then it stops mirvakd, copies
the kv directory off the file system and compacts the copy fully with the table engine's `ldb`
(`ldb --db=COPY compact`, Debian package rocksdb-tools: `apt-get install rocksdb-tools`): the
copy's tables are the live data (at the end: a mail store's live data grows with what it has taken,
so the footprint of the load's last minute is the one to set against it). Without ldb it names the
tables after the load settled instead.

It prints a line every 10 s, and at the end the footprint's max and mean, the footprint over the
live data, the share of SMTP deliveries refused and of samples refusing, how long merges were
postponed, and the table engine's errors from kv/LOG. --csv keeps every sample. The image, its
mount and the copy are removed at the end.
"""

import argparse
import base64
import csv
import http.client
import imaplib
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "test" / "integration"))
import conftest  # noqa: E402  (the tests' way of starting mirvakd and the seeder)

DOMAIN = "load.test"
PASSWORD = "mailspace-pw-4load"
ACCOUNTS = 50
MB = 1e6

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which but have an "
         "they you were her she there been one all we their has would when if so no will more can out up about "
         "meeting invoice report delivery schedule budget quarter review account order shipment contract "
         "project update draft minutes agenda team office customer supplier payment reminder attached").split()


def host_port(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def source_addr(rnd):
    return f"127.{rnd.randrange(1, 255)}.{rnd.randrange(256)}.{rnd.randrange(1, 255)}"


def text_pool(rnd, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rnd.choice(WORDS) for _ in range(12))
        out.append(line)
        n += len(line) + 2
    return "\r\n".join(out)


def body_size(rnd):
    return rnd.randint(70_000, 200_000) if rnd.random() < 0.01 else rnd.randint(300, 4000)


def message(rnd, pool, tag, rcpts):
    size = body_size(rnd)
    at = rnd.randrange(0, len(pool) - size)
    head = (f"From: sender{rnd.randrange(1000)}@sender.test\r\nTo: {', '.join(rcpts)}\r\n"
            f"Subject: {' '.join(rnd.choice(WORDS) for _ in range(5))}\r\nMessage-ID: <{tag}@mailspace.test>\r\n"
            f"Date: {time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime())}\r\n\r\n")
    body = pool[at:at + size].strip("\r\n")
    body = "\r\n".join("." + ln if ln.startswith(".") else ln for ln in body.split("\r\n"))
    return head + body + "\r\n.\r\n"


# --- SMTP load (worker processes of threads) ---------------------------------------------------------

OK, REFUSED, OTHER, ERRORS = range(4)


def smtp_connection(addr, rnd, pool, gap, stop, counts, lock, worker, conn):
    s = socket.create_connection(host_port(addr), timeout=60, source_address=(source_addr(rnd), 0))
    f = s.makefile("rb")

    last = [b""]

    def reply():
        while True:
            line = f.readline()
            if not line:
                raise ConnectionError("closed")
            if line[3:4] != b"-":
                last[0] = line
                return int(line[:3])

    try:
        if reply() != 220:
            return
        s.sendall(b"EHLO load.test\r\n")
        reply()
        next_at = time.monotonic()
        for i in range(rnd.randint(20, 60)):
            if stop.is_set():
                break
            rcpts = [f"user{k}@{DOMAIN}" for k in rnd.sample(range(ACCOUNTS), 2)]
            tag = f"{worker}.{conn}.{i}.{rnd.getrandbits(48):x}"
            s.sendall(f"MAIL FROM:<bounce@sender.test>\r\nRCPT TO:<{rcpts[0]}>\r\nRCPT TO:<{rcpts[1]}>\r\n"
                      "DATA\r\n".encode())
            codes = [reply() for _ in range(4)]
            if codes[3] == 354:
                s.sendall(message(rnd, pool, tag, rcpts).encode())
                codes.append(reply())
            else:
                s.sendall(b"RSET\r\n")
                reply()
            final = codes[-1]
            with lock:
                if final == 250 and codes[0] == 250:
                    counts[OK] += 1
                elif 452 in codes:
                    counts[REFUSED] += 1
                else:
                    counts[OTHER] += 1
                    if counts[OTHER] <= 3:
                        print(f"mail_space: SMTP answers {codes} (not counted as 250 or 452): {last[0].decode().strip()}", file=sys.stderr,
                              flush=True)
            if final == 421 or 421 in codes:
                return
            next_at += gap
            time.sleep(max(0.0, next_at - time.monotonic()))
        s.sendall(b"QUIT\r\n")
    finally:
        s.close()


def smtp_worker(addr, threads, gap, stop, shared, worker):
    rnd0 = random.Random(worker)
    pool = text_pool(rnd0, 400_000)
    counts, lock = [0, 0, 0, 0], threading.Lock()

    def run(k):
        rnd = random.Random(worker * 1000 + k)
        time.sleep(rnd.random() * gap)
        n = 0
        while not stop.is_set():
            try:
                smtp_connection(addr, rnd, pool, gap, stop, counts, lock, worker, f"{k}.{n}")
            except OSError:
                with lock:
                    counts[ERRORS] += 1
                time.sleep(0.5)
            n += 1

    ts = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(threads)]
    for t in ts:
        t.start()
    while any(t.is_alive() for t in ts):
        with lock:
            for j in range(4):
                shared[worker * 4 + j] = counts[j]
        time.sleep(0.2)
    for j in range(4):
        shared[worker * 4 + j] = counts[j]


# --- IMAP, JMAP and DAV writes (threads of the main process) -------------------------------------

class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.n = {}

    def most(self, key, v):
        with self.lock:
            self.n[key] = max(self.n.get(key, 0), v)

    def add(self, key, k=1):
        with self.lock:
            self.n[key] = self.n.get(key, 0) + k


def expunger(addr, keep, stop, tally):
    host, port = host_port(addr)
    rnd = random.Random(7)
    while not stop.is_set():
        user = f"user{rnd.randrange(ACCOUNTS)}@{DOMAIN}"
        try:
            c = imaplib.IMAP4(host, port, timeout=60)
            try:
                c.login(user, PASSWORD)
                typ, _ = c.select("INBOX")
                typ, data = c.uid("SEARCH", "ALL")
                uids = data[0].split() if typ == "OK" and data and data[0] else []
                tally.most("INBOX most messages", len(uids))
                if len(uids) > keep:
                    last = uids[len(uids) - keep - 1].decode()
                    typ, _ = c.uid("STORE", f"1:{last}", "+FLAGS.SILENT", r"(\Deleted)")
                    gone = []
                    if typ == "OK":
                        typ, gone = c.expunge()
                    if typ == "OK":
                        tally.add("expunged", len([g for g in gone if g]))
                    else:
                        tally.add("expunge refused")
                c.logout()
            except imaplib.IMAP4.error:
                tally.add("expunge refused")
                c.shutdown()
        except OSError:
            tally.add("imap errors")
        stop.wait(0.05)


def appender(addr, pool, stop, tally):
    host, port = host_port(addr)
    rnd = random.Random(8)
    while not stop.is_set():
        user = f"user{rnd.randrange(ACCOUNTS)}@{DOMAIN}"
        try:
            c = imaplib.IMAP4(host, port, timeout=60)
            try:
                c.login(user, PASSWORD)
                for i in range(10):
                    msg = message(rnd, pool, f"a.{rnd.getrandbits(48):x}", [user])[:-5] + "\r\n"
                    try:
                        typ, _ = c.append("Archive", None, None, msg.encode())
                    except imaplib.IMAP4.error:
                        typ = "NO"
                    tally.add("append ok" if typ == "OK" else "append refused")
                    if stop.wait(0.25):
                        break
                c.logout()
            except imaplib.IMAP4.error:
                c.shutdown()
        except OSError:
            tally.add("imap errors")


def http_call(conn, method, path, user, body=None, headers=None):
    h = {"Authorization": "Basic " + base64.b64encode(f"{user}:{PASSWORD}".encode()).decode()}
    h.update(headers or {})
    conn.request(method, path, body=body, headers=h)
    r = conn.getresponse()
    return r.status, r.getheader("ETag"), r.read()


def jmap_writer(addr, stop, tally):
    host, port = host_port(addr)
    rnd = random.Random(9)
    using = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"]
    made, inbox = {}, {}
    conn = http.client.HTTPConnection(host, port, timeout=60)
    while not stop.is_set():
        user = f"user{rnd.randrange(ACCOUNTS)}@{DOMAIN}"
        try:
            if user not in inbox:
                _, _, b = http_call(conn, "POST", "/jmap", user, json.dumps(
                    {"using": using, "methodCalls": [["Mailbox/get", {"accountId": user}, "0"]]}),
                    {"Content-Type": "application/json"})
                inbox[user] = next(m["id"] for m in json.loads(b)["methodResponses"][0][1]["list"]
                                   if m["role"] == "inbox")
            mine = made.setdefault(user, [])
            args = {"accountId": user, "create": {"c": {
                "mailboxIds": {inbox[user]: True}, "subject": " ".join(rnd.choice(WORDS) for _ in range(5)),
                "from": [{"email": "me@load.test"}], "bodyValues": {"b": {"value": " ".join(
                    rnd.choice(WORDS) for _ in range(rnd.randint(50, 600)))}},
                "textBody": [{"partId": "b", "type": "text/plain"}]}}}
            if len(mine) > 5 and rnd.random() < 0.1:
                args["destroy"] = mine[:5]
            _, _, b = http_call(conn, "POST", "/jmap", user, json.dumps(
                {"using": using, "methodCalls": [["Email/set", args, "0"]]}), {"Content-Type": "application/json"})
            res = json.loads(b)["methodResponses"][0][1]
            if "c" in (res.get("created") or {}):
                mine.append(res["created"]["c"]["id"])
                tally.add("jmap created")
            else:
                tally.add("jmap refused")
            for gone in res.get("destroyed") or []:
                mine.remove(gone)
                tally.add("jmap destroyed")
        except (OSError, ValueError, KeyError, StopIteration, http.client.HTTPException) as e:
            tally.add(f"jmap errors ({type(e).__name__})")
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=60)
        stop.wait(0.25)


def dav_writer(addr, stop, tally):
    host, port = host_port(addr)
    rnd = random.Random(10)
    cards = {}  # (user, name) -> etag
    conn = http.client.HTTPConnection(host, port, timeout=60)
    n = 0
    while not stop.is_set():
        user = f"user{rnd.randrange(ACCOUNTS)}@{DOMAIN}"
        mine = [k for k in cards if k[0] == user]
        pick = rnd.random()
        try:
            if mine and pick < 0.3:
                key = rnd.choice(mine)
                st, etag, _ = http_call(conn, "DELETE", f"/dav/addressbooks/{user}/contacts/{key[1]}.vcf", user,
                                        headers={"If-Match": cards[key]})
                if st in (200, 204):
                    del cards[key]
            else:
                if mine and pick < 0.6:
                    key = rnd.choice(mine)
                    extra = {"If-Match": cards[key]}
                else:
                    n += 1
                    key, extra = (user, f"c{n}"), {"If-None-Match": "*"}
                note = " ".join(rnd.choice(WORDS) for _ in range(rnd.randint(10, 200)))
                card = (f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{key[1]}\r\nFN:Card {key[1]}\r\n"
                        f"NOTE:{note}\r\nEND:VCARD\r\n")
                st, etag, _ = http_call(conn, "PUT", f"/dav/addressbooks/{user}/contacts/{key[1]}.vcf", user,
                                        body=card, headers={"Content-Type": "text/vcard", **extra})
                if st in (200, 201, 204) and etag:
                    cards[key] = etag
            tally.add("dav ok" if st < 300 else f"dav {st}")
        except (OSError, http.client.HTTPException):
            tally.add("dav errors")
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=60)
        stop.wait(0.25)


# --- sampling ------------------------------------------------------------------------------------

def allocated(path):
    try:
        return os.lstat(path).st_blocks * 512
    except OSError:
        return 0


def kv_parts(kv):
    tables = clog = other = 0
    for root, _dirs, files in os.walk(kv):
        for name in files:
            size = allocated(os.path.join(root, name))
            if name.endswith(".sst"):
                tables += size
            elif name.endswith(".log") or os.path.basename(root) == "commit-log":
                clog += size
            else:
                other += size
    return tables, clog, other


def tree_bytes(path):
    return sum(allocated(os.path.join(r, n)) for r, _d, fs in os.walk(path) for n in fs)


def metrics(addr):
    try:
        text = urllib.request.urlopen(f"http://{addr}/metrics", timeout=5).read().decode()
    except OSError:
        return None, None
    get = lambda name: float(m.group(1)) if (m := re.search(rf"^{name} (\S+)$", text, re.M)) else 0.0  # noqa: E731
    return get("mirvak_store_refusing_writes"), get("mirvak_store_merge_postponed_bytes")


def sh(*argv, timeout=600):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout)


def mount_fs(top, size_mb):
    image, mnt = top / "fs.img", top / "mnt"
    mnt.mkdir(mode=0o700)
    with open(image, "wb") as f:
        f.truncate(size_mb * 1_000_000)
    r = sh("mkfs.ext4", "-q", "-F", "-m", "0", image)
    if r.returncode != 0:
        sys.exit(f"mail_space: mkfs.ext4 failed: {r.stderr.strip()}")
    r = sh("mount", "-o", "loop", image, mnt)
    if r.returncode != 0:
        sys.exit(f"mail_space: mounting the image failed: {r.stderr.strip()}")
    return mnt


def summary_line(label, values, unit=" MB", scale=MB):
    if not values:
        return f"{label}: no samples"
    return (f"{label}: max {max(values) / scale:.1f}{unit}, mean {sum(values) / len(values) / scale:.1f}{unit}, "
            f"min {min(values) / scale:.1f}{unit}")


def run(a, top):
    mnt = mount_fs(top, a.fs_mb)
    m = conftest.Mirvakd(mnt)
    d = None
    try:
        m.data_dir.mkdir(parents=True, exist_ok=True)
        conftest.run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Load", "--domain", DOMAIN,
                          "--mailboxes", str(ACCOUNTS), "--msgs-per-mailbox", "5", "--bytes-per-mailbox", "20000",
                          timeout=600)
        env = {"MIRVAK_KV_COMPACTION": a.style, "MIRVAK_DAV": "on", "MIRVAK_BLOB_GC_SWEEP_SECS": "10",
               "MIRVAK_MAILAUTH": "off", **a.env}
        d = m.start(env)
        smtp_addr, imap_addr, http_addr, metrics_addr = (d.addr(f) for f in ("smtp_addr", "imap_addr", "jmap_addr",
                                                                              "metrics_addr"))
        kv, blobs = m.data_dir / "kv", m.data_dir / "blobs"
        for k in range(ACCOUNTS):  # first looks, as clients would make them
            user = f"user{k}@{DOMAIN}"
            c = imaplib.IMAP4(*host_port(imap_addr), timeout=60)
            c.login(user, PASSWORD)
            c.list()
            c.create("Archive")
            c.logout()
            conn = http.client.HTTPConnection(*host_port(http_addr), timeout=60)
            for home in ("calendars", "addressbooks"):
                http_call(conn, "PROPFIND", f"/dav/{home}/{user}/", user, headers={"Depth": "1"})
            http_call(conn, "POST", "/jmap", user, json.dumps({"using": ["urn:ietf:params:jmap:core",
                      "urn:ietf:params:jmap:mail"], "methodCalls": [["Mailbox/get", {"accountId": user}, "0"]]}),
                      headers={"Content-Type": "application/json"})
            conn.close()
        print(f"mail_space: {a.style} on {a.fs_mb} MB, {shutil.disk_usage(mnt).free / MB:.0f} MB free after the seed; "
              f"SMTP {a.rate:.0f} deliveries/s on {a.conns} connections (two recipients each), expunging INBOX "
              f"beyond {a.keep} messages, IMAP/JMAP/DAV writes at about 4/s each; {a.secs:.0f} s of load, "
              f"{a.settle:.0f} s to settle", flush=True)

        ctx = multiprocessing.get_context("fork")
        shared = ctx.Array("q", a.workers * 4, lock=False)
        stop_smtp = ctx.Event()
        per = a.conns // a.workers
        gap = a.conns / a.rate
        procs = [ctx.Process(target=smtp_worker, args=(smtp_addr, per, gap, stop_smtp, shared, w), daemon=True)
                 for w in range(a.workers)]
        stop = threading.Event()
        tally = Tally()
        pool = text_pool(random.Random(1), 400_000)
        side = [threading.Thread(target=expunger, args=(imap_addr, a.keep, stop, tally), daemon=True),
                threading.Thread(target=expunger, args=(imap_addr, a.keep, stop, tally), daemon=True),
                threading.Thread(target=appender, args=(imap_addr, pool, stop, tally), daemon=True),
                threading.Thread(target=jmap_writer, args=(http_addr, stop, tally), daemon=True),
                threading.Thread(target=dav_writer, args=(http_addr, stop, tally), daemon=True)]
        for p in procs:
            p.start()
        for t in side:
            t.start()

        samples = []
        began = time.monotonic()
        load_end = began + a.secs
        end = load_end + a.settle
        last = [0, 0, 0, 0]
        loading = True
        tick = began
        while True:
            now = time.monotonic()
            if loading and now >= load_end:
                stop_smtp.set()
                stop.set()
                loading = False
            if not loading and now >= end:
                break
            tables, clog, other = kv_parts(kv)
            bodies = tree_bytes(blobs)
            free = shutil.disk_usage(mnt).free
            refusing, postponed = metrics(metrics_addr)
            got = [sum(shared[w * 4 + j] for w in range(a.workers)) for j in range(4)]
            s = {"t": round(now - began, 1), "load": int(loading), "tables": tables, "commit_log": clog,
                 "other": other, "footprint": tables + clog + other, "bodies": bodies, "free": free,
                 "refusing": refusing, "postponed": postponed, "smtp_250": got[OK] - last[OK],
                 "smtp_452": got[REFUSED] - last[REFUSED], "smtp_other": got[OTHER] - last[OTHER],
                 "smtp_errors": got[ERRORS] - last[ERRORS], "expunged": tally.n.get("expunged", 0)}
            last = got
            samples.append(s)
            if len(samples) % 10 == 0:
                w = samples[-10:]
                print(f"{s['t']:6.0f}s tables {tables / MB:6.1f} clog {clog / MB:5.1f} other {other / MB:4.1f} "
                      f"bodies {bodies / MB:6.1f} free {free / MB:6.1f} MB refusing {sum(x['refusing'] or 0 for x in w):.0f}/10 "
                      f"postponed {postponed / MB if postponed else 0:.0f} MB  smtp 250 {sum(x['smtp_250'] for x in w)} "
                      f"452 {sum(x['smtp_452'] for x in w)} expunged {s['expunged'] - w[0]['expunged']}", flush=True)
            if d.proc.poll() is not None:
                print(f"mail_space: mirvakd ended with {d.proc.returncode} at {s['t']:.0f} s", flush=True)
                break
            tick += 1.0
            time.sleep(max(0.0, tick - time.monotonic()))
        stop_smtp.set()
        stop.set()
        # A session the store holds back answers nothing until its socket times out: do not wait for it.
        deadline = time.monotonic() + 15
        for p in procs:
            p.join(max(0.1, deadline - time.monotonic()))
            if p.is_alive():
                p.kill()
        for t in side:
            t.join(max(0.1, deadline - time.monotonic()))

        settled = kv_parts(kv)[0]
        stop_code, stop_secs = stop_daemon(d)
        logs = sorted(kv.glob("LOG.old.*")) + [kv / "LOG"]
        kv_log = "".join(p.read_text(errors="replace") for p in logs if p.exists())
        if a.keep_log:
            Path(a.keep_log).write_text(kv_log)
        live = measure_live(kv, top) if a.live else None
        report(a, samples, tally, settled, live, kv_log, d, stop_code, stop_secs)
        if a.csv:
            with open(a.csv, "w", newline="") as f:
                w = csv.DictWriter(f, fieldnames=list(samples[0]))
                w.writeheader()
                w.writerows(samples)
    finally:
        m.cleanup()
        if sh("umount", mnt).returncode != 0:
            sh("umount", "-l", mnt)


def stop_daemon(d, limit=180):
    """SIGINT, then SIGKILL after LIMIT seconds: (exit status, seconds to the exit)."""
    if d.proc.poll() is not None:
        return d.proc.returncode, 0.0
    t = time.monotonic()
    d.proc.send_signal(signal.SIGINT)
    try:
        code = d.proc.wait(limit)
    except subprocess.TimeoutExpired:
        d.proc.kill()
        code = f"killed after {limit} s ({d.proc.wait()})"
    return code, time.monotonic() - t


def measure_live(kv, top):
    """The tables of a copy of kv/ compacted into one run (ldb), or None without ldb."""
    ldb = shutil.which("ldb") or shutil.which("rocksdb_ldb")
    if ldb is None:
        print("mail_space: no ldb (the table engine's tool, Debian package rocksdb-tools: apt-get install "
              "rocksdb-tools): footprint over live data not measured; the tables after the load settled are named "
              "instead", flush=True)
        return None
    copy = top / "kv-copy"
    shutil.copytree(kv, copy, ignore=shutil.ignore_patterns("LOCK", "mirvak.lock"))
    try:
        r = sh(ldb, f"--db={copy}", "compact", timeout=1800)
        if r.returncode != 0:
            print(f"mail_space: ldb compact failed ({r.returncode}): {r.stderr.strip()[:400]}", flush=True)
            return None
        return sum(allocated(p) for p in copy.glob("*.sst"))
    finally:
        shutil.rmtree(copy, ignore_errors=True)


def report(a, samples, tally, settled, live, kv_log, d, stop_code, stop_secs):
    load = [s for s in samples if s["load"]]
    after = [s for s in samples if not s["load"]]
    foot = [s["footprint"] for s in load]
    tables = [s["tables"] for s in load]
    ok = sum(s["smtp_250"] for s in samples)
    refused = sum(s["smtp_452"] for s in samples)
    other = sum(s["smtp_other"] for s in samples)
    refusing = [s for s in samples if s["refusing"]]
    wide = [s for s in refusing if s["free"] > 100e6]
    postponed = [s for s in samples if s["postponed"]]
    print(f"\n== {a.style} on {a.fs_mb} MB, {len(load)} s of load at {a.rate:.0f} deliveries/s, {len(after)} s after")
    print(summary_line("footprint (tables + commit log + other)", foot))
    print(summary_line("tables", tables))
    print(summary_line("commit log", [s["commit_log"] for s in load]))
    print(summary_line("bodies", [s["bodies"] for s in load]))
    print(summary_line("free", [s["free"] for s in samples]))
    print(f"tables after the load settled: {settled / MB:.1f} MB")
    tail = [s for s in load if s["t"] >= load[-1]["t"] - 60]  # the last minute of the load, nearest the live data
    if live:
        print(f"live data (a copy compacted fully by ldb): {live / MB:.1f} MB")
        print(f"footprint / live data: max {max(foot) / live:.2f}, mean {sum(foot) / len(foot) / live:.2f}; "
              f"over the last minute of the load max {max(s['footprint'] for s in tail) / live:.2f}, mean "
              f"{sum(s['footprint'] for s in tail) / len(tail) / live:.2f}; tables / live max {max(tables) / live:.2f}")
    elif settled:
        print(f"footprint / tables after the load settled (no live-data figure): max {max(foot) / settled:.2f}, "
              f"mean {sum(foot) / len(foot) / settled:.2f}")
    total = ok + refused + other
    print(f"SMTP: {ok} answered 250, {refused} 452, {other} other; refused {100 * refused / max(total, 1):.1f} %; "
          f"{sum(s['smtp_errors'] for s in samples)} connection errors")
    print(f"samples refusing writes: {len(refusing)} of {len(samples)} ({100 * len(refusing) / len(samples):.1f} %), "
          f"{len(wide)} of them with more than 100 MB free"
          + (f" (most {max(s['free'] for s in refusing) / MB:.0f} MB)" if refusing else ""))
    print(f"samples with a merge postponed: {len(postponed)} (first at {postponed[0]['t']:.0f} s, largest need "
          f"{max(s['postponed'] for s in postponed) / MB:.0f} MB)" if postponed else "samples with a merge postponed: 0")
    late = [s for s in after if s["refusing"] or s["postponed"]]
    print(f"after the load: refusing or postponing until {late[-1]['t'] - load[-1]['t']:.0f} s after its end"
          if late else "after the load: neither refusing nor postponing")
    print("other writes: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.n.items())))
    silent = [s for s in load if s["smtp_250"] + s["smtp_452"] + s["smtp_other"] == 0]
    print(f"seconds of load with no SMTP answer at all: {len(silent)}"
          + (f" (first at {silent[0]['t']:.0f} s, {silent[0]['free'] / MB:.0f} MB free)" if silent else ""))
    lines = kv_log.splitlines()
    for what in ("Stopping writes", "Stalling writes", "Cancelled compaction because not enough room",
                 "No space left", "background compaction error"):
        hits = [ln for ln in lines if what in ln]
        print(f"kv/LOG lines with {what!r}: {len(hits)}" + (f"; first: {hits[0][:200]}" if hits else ""))
    for text in ("refuses writes until", "takes writes again", "is postponed for lack of room", "merged again"):
        print(f"mirvakd log lines with {text!r}: {len(d.lines_with(text))}")
    print(f"mirvakd stopped with {stop_code}, {stop_secs:.1f} s after its SIGINT")
    if stop_secs > 10:
        print("its last log lines:\n  " + "\n  ".join(ln[:300] for ln in d.lines[-8:]))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--style", choices=("universal", "level"), default="universal")
    p.add_argument("--fs-mb", type=int, default=800, help="the file system's size in MB (10^6 bytes)")
    p.add_argument("--secs", type=float, default=480)
    p.add_argument("--settle", type=float, default=120)
    p.add_argument("--rate", type=float, default=420, help="SMTP deliveries a second in all")
    p.add_argument("--conns", type=int, default=64)
    p.add_argument("--workers", type=int, default=4, help="processes the SMTP connections are spread over")
    p.add_argument("--keep", type=int, default=2500, help="messages each INBOX keeps before the oldest are expunged")
    p.add_argument("--no-live", dest="live", action="store_false", help="skip the live-data measurement")
    p.add_argument("--csv", help="write every sample to this file")
    p.add_argument("--keep-log", help="copy the table engine's log (kv/LOG) to this file at the end")
    p.add_argument("--scratch", default=tempfile.gettempdir(), help="where the image and the copy are made")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for mirvakd")
    a = p.parse_args()
    a.env = dict(e.split("=", 1) for e in a.env)
    if os.geteuid() != 0:
        sys.exit("mail_space: needs root (it makes and mounts a loop file system)")
    for name in ("mkfs.ext4", "mount", "umount"):
        if shutil.which(name) is None:
            sys.exit(f"mail_space: {name} is not installed")
    if a.conns % a.workers:
        sys.exit("mail_space: --conns must be a multiple of --workers")
    top = Path(tempfile.mkdtemp(prefix="mail-space-", dir=a.scratch))  # mode 0700
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        run(a, top)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
