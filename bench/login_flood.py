#!/usr/bin/python3
"""Failed logins against a running mirvakd: what they cost the store, its memory and other users.

    MIRVAK_BUILD_DIR=$PWD/build bench/login_flood.py records --logins 1000000
    MIRVAK_BUILD_DIR=$PWD/build bench/login_flood.py hashing --cpus 12-14 --rate 64 --secs 40
    MIRVAK_BUILD_DIR=$PWD/build bench/login_flood.py hashing --cpus 11-14 --threads 60 --rate 100000 --secs 20

records: failed logins with distinct login names of the longest length a login name may have
(320 bytes), spread evenly over IMAP LOGIN, POP3 USER/PASS, submission AUTH PLAIN, ManageSieve
AUTHENTICATE PLAIN and JMAP (HTTP Basic), four per connection, each connection from its own
127.x.y.z source address. Prints, every --every logins, the store directory's size and
mirvakd's resident set.

hashing: wrong passwords for real accounts at about --rate a second from random source
addresses over IMAP, submission and JMAP, while a prober logs in to other accounts (never
logged in before, so every login is hashed) over IMAP every --probe-every seconds. mirvakd runs
on the --cpus given (taskset) with one hashing thread per CPU. Prints the probes' latencies
(p50, p99, max), how many were answered "try later", and the attack's rate. The same probes
are first run without the attack. The guessed accounts collect failures, the probed ones have
none: their checks go to the pool's reserve (counted as "reserved").

mirvakd runs on the embedded store in a private temporary directory, removed at the end.
"""

import argparse
import base64
import http.client
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "test" / "integration"))
import conftest  # noqa: E402  (the tests' way of starting mirvakd and the seeder)

DOMAIN = "flood.test"
PASSWORD = "floodpassword4login"


def host_port(addr):
    host, port = addr.rsplit(":", 1)
    return host.strip("[]"), int(port)


def connect(addr, src):
    s = socket.create_connection(host_port(addr), timeout=30, source_address=(src, 0))
    return s, s.makefile("rb")


def b64_plain(user, password):
    return base64.b64encode(f"\0{user}\0{password}".encode()).decode()


def imap(addr, src, users, pw):
    s, f = connect(addr, src)
    f.readline()
    out = []
    for i, u in enumerate(users):
        s.sendall(f'a{i} LOGIN "{u}" "{pw}"\r\n'.encode())
        while not (line := f.readline().decode()).startswith(f"a{i} "):
            if not line:
                raise ConnectionError("closed")
        out.append(line.strip())
    s.close()
    return out


def pop3(addr, src, users, pw):
    s, f = connect(addr, src)
    f.readline()
    out = []
    for u in users:
        s.sendall(f"USER {u}\r\nPASS {pw}\r\n".encode())
        f.readline()
        out.append(f.readline().decode().strip())
    s.close()
    return out


def smtp(addr, src, users, pw):
    s, f = connect(addr, src)

    def reply():
        while (line := f.readline().decode())[3:4] == "-":
            pass
        return line.strip()

    reply()
    s.sendall(b"EHLO flood.test\r\n")
    reply()
    out = []
    for u in users:
        s.sendall(f"AUTH PLAIN {b64_plain(u, pw)}\r\n".encode())
        out.append(reply())
    s.close()
    return out


def sieve(addr, src, users, pw):
    s, f = connect(addr, src)

    def status():
        while not (line := f.readline().decode()).startswith(("OK", "NO", "BYE")):
            if not line:
                raise ConnectionError("closed")
        return line.strip()

    status()
    out = []
    for u in users:
        s.sendall(f'AUTHENTICATE "PLAIN" "{b64_plain(u, pw)}"\r\n'.encode())
        out.append(status())
    s.close()
    return out


def jmap(addr, src, users, pw):
    host, port = host_port(addr)
    c = http.client.HTTPConnection(host, port, timeout=30, source_address=(src, 0))
    out = []
    for u in users:
        token = base64.b64encode(f"{u}:{pw}".encode()).decode()
        c.request("GET", "/jmap/session", headers={"Authorization": "Basic " + token})
        r = c.getresponse()
        r.read()
        out.append(str(r.status))
    c.close()
    return out


PROTOCOLS = {"imap": ("imap_addr", imap), "pop3": ("pop3_addr", pop3), "smtp": ("submission_addr", smtp),
             "sieve": ("managesieve_addr", sieve), "jmap": ("jmap_addr", jmap)}


def source(n):
    # 127.1.0.0 and on: 127.0.x.y stays for the prober and the seeder.
    n += 1 << 16
    return f"127.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}"


def longest_name(i):
    at = "@" + DOMAIN
    head = f"{i:x}."
    return head + "x" * (320 - len(head) - len(at)) + at


def flood_slice(args):
    addrs, first, count, per_conn = args
    names = list(PROTOCOLS)
    done = errors = 0
    conn = first // per_conn
    i = first
    while i < first + count:
        proto = names[conn % len(names)]
        field, attempt = PROTOCOLS[proto]
        users = [longest_name(j) for j in range(i, min(i + per_conn, first + count))]
        try:
            attempt(addrs[field], source(conn), users, "wrong")
            done += len(users)
        except OSError:
            errors += 1
        i += len(users)
        conn += 1
    return done, errors


def dir_bytes(path):
    total = 0
    for root, _dirs, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def metric(d, name):
    body = urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10).read().decode()
    m = re.search(rf"^{name} (\S+)$", body, re.M)
    return float(m.group(1)) if m else 0.0


def start(m, extra):
    d = m.start({"MIRVAK_MAILAUTH": "off", **extra})
    return d, {field: d.addr(field) for field, _ in PROTOCOLS.values()}


def seed(m, mailboxes):
    m.data_dir.mkdir(parents=True, exist_ok=True)
    conftest.run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Flood", "--domain", DOMAIN,
                      "--mailboxes", str(mailboxes), "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
                      timeout=600)


def records(a, m):
    seed(m, 1)
    d, addrs = start(m, a.env)
    store = m.data_dir
    print(f"{'logins':>9} {'s':>7} {'store MiB':>10} {'RSS MiB':>8}  (names of 320 bytes, 5 protocols)", flush=True)
    print(f"{0:>9} {0:>7.1f} {dir_bytes(store) / 2**20:>10.1f} {rss_kib(d.proc.pid) / 1024:>8.1f}", flush=True)
    began = time.monotonic()
    done = 0
    errors = 0
    with ProcessPoolExecutor(a.workers) as pool:
        while done < a.logins:
            step = min(a.every, a.logins - done)
            share = step // a.workers // a.per_conn * a.per_conn or step
            jobs, at = [], done
            while at < done + step:
                n = min(share, done + step - at)
                jobs.append((addrs, at, n, a.per_conn))
                at += n
            for got, failed in pool.map(flood_slice, jobs):
                errors += failed
            done += step
            print(f"{done:>9} {time.monotonic() - began:>7.1f} {dir_bytes(store) / 2**20:>10.1f} "
                  f"{rss_kib(d.proc.pid) / 1024:>8.1f}", flush=True)
    print(f"connection errors: {errors}; mirvakd still serving: {d.proc.poll() is None}")
    d.stop()


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def probe_run(addrs, accounts, secs, every):
    times, answers = [], {}
    end = time.monotonic() + secs
    n = 0
    while time.monotonic() < end and accounts:
        user = accounts.pop()
        t = time.monotonic()
        try:
            (line,) = imap(addrs["imap_addr"], f"127.0.{1 + n // 250}.{1 + n % 250}", [user], PASSWORD)
        except OSError as e:
            line = f"error {e}"
        times.append(time.monotonic() - t)
        key = line.split(" ", 1)[1] if " " in line else line
        answers[key] = answers.get(key, 0) + 1
        n += 1
        time.sleep(max(0.0, every - (time.monotonic() - t)))
    return times, answers


def attack(addrs, stop, rate, threads, tally, lock):
    protos = [("imap_addr", imap), ("submission_addr", smtp), ("jmap_addr", jmap)]
    gap = threads / rate

    def run(k):
        rnd = random.Random(k)
        next_at = time.monotonic()
        while not stop.is_set():
            field, attempt = protos[rnd.randrange(3)]
            user = f"user{rnd.randrange(100)}@{DOMAIN}"
            src = f"127.{rnd.randrange(1, 255)}.{rnd.randrange(256)}.{rnd.randrange(1, 255)}"
            t = time.monotonic()
            try:
                (line,) = attempt(addrs[field], src, [user], "wrong-" + str(rnd.random()))
            except OSError:
                line = "error"
            with lock:
                tally["n"] += 1
                tally["lat"].append(time.monotonic() - t)
            next_at += gap
            time.sleep(max(0.0, next_at - time.monotonic()))

    ts = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(threads)]
    for t in ts:
        t.start()
    return ts


def hashing(a, m):
    seed(m, 300)
    extra = dict(a.env)
    ncpu = len(expand_cpus(a.cpus))
    extra.setdefault("MIRVAK_ARGON2_THREADS", str(ncpu))
    d, addrs = start(m, extra)
    subprocess.run(["taskset", "-a", "-p", "-c", a.cpus, str(d.proc.pid)], check=True, capture_output=True)
    accounts = [f"user{i}@{DOMAIN}" for i in range(100, 300)]
    random.Random(1).shuffle(accounts)
    base_times, base_answers = probe_run(addrs, accounts, min(10, a.secs), a.probe_every)
    print(f"no attack: probes {len(base_times)} p50 {percentile(base_times, 50) * 1000:.0f} ms "
          f"p99 {percentile(base_times, 99) * 1000:.0f} ms max {max(base_times) * 1000:.0f} ms {base_answers}")
    stop = threading.Event()
    tally, lock = {"n": 0, "lat": []}, threading.Lock()
    busy0 = metric(d, "mirvak_auth_hash_busy_total")
    reserved0 = metric(d, "mirvak_auth_hash_reserved_total")
    ts = attack(addrs, stop, a.rate, a.threads, tally, lock)
    time.sleep(3)  # the attack settles
    cpu0 = sum(int(x) for x in Path(f"/proc/{d.proc.pid}/stat").read_text().split()[13:15])
    n0, t0 = tally["n"], time.monotonic()
    times, answers = probe_run(addrs, accounts, a.secs, a.probe_every)
    n1, t1 = tally["n"], time.monotonic()
    cpu1 = sum(int(x) for x in Path(f"/proc/{d.proc.pid}/stat").read_text().split()[13:15])
    stop.set()
    for t in ts:
        t.join(60)
    busy = metric(d, "mirvak_auth_hash_busy_total") - busy0
    reserved = metric(d, "mirvak_auth_hash_reserved_total") - reserved0
    hz = os.sysconf("SC_CLK_TCK")
    print(f"attack: {(n1 - n0) / (t1 - t0):.1f} wrong passwords/s over IMAP, submission and JMAP, "
          f"attacker p99 {percentile(tally['lat'], 99) * 1000:.0f} ms; mirvakd {(cpu1 - cpu0) / hz / (t1 - t0):.2f} "
          f"CPUs of {ncpu}; answered try-later unhashed: {busy:.0f}; reserved: {reserved:.0f}")
    print(f"under attack: probes {len(times)} p50 {percentile(times, 50) * 1000:.0f} ms "
          f"p99 {percentile(times, 99) * 1000:.0f} ms max {max(times) * 1000:.0f} ms {answers}")
    d.stop()


def expand_cpus(spec):
    out = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out += list(range(int(lo), int(hi or lo) + 1))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("records")
    r.add_argument("--logins", type=int, default=1_000_000)
    r.add_argument("--every", type=int, default=100_000)
    r.add_argument("--workers", type=int, default=8)
    r.add_argument("--per-conn", type=int, default=4)
    h = sub.add_parser("hashing")
    h.add_argument("--cpus", default="12-14")
    h.add_argument("--rate", type=float, default=64)
    h.add_argument("--threads", type=int, default=18)
    h.add_argument("--secs", type=float, default=40)
    h.add_argument("--probe-every", type=float, default=0.5)
    for q in (r, h):
        q.add_argument("--env", action="append", default=[], help="NAME=VALUE for mirvakd")
    a = p.parse_args()
    a.env = dict(e.split("=", 1) for e in a.env)
    with tempfile.TemporaryDirectory(prefix="login-flood-") as tmp:
        os.chmod(tmp, 0o700)
        m = conftest.Mirvakd(Path(tmp))
        try:
            (records if a.mode == "records" else hashing)(a, m)
        finally:
            m.cleanup()


if __name__ == "__main__":
    main()
