#!/usr/bin/python3
"""SMTP in to a durable mailbox: mirvakd, and beside it any other SMTP server under the same load.

  smtp_ingest.py BUILD_DIR [SECONDS] [ROUNDS] [--conns 1,16,64]
                 [--other HOST:PORT --other-count 'SHELL COMMAND' [--other-domain D]]

Seeds 100 accounts (user0..user99@ingest.test, mirvak-seed) on a scratch store, starts BUILD_DIR's mirvakd on
loopback (its name look-ups go to the tests' loopback DNS stub, where the sender's domain publishes SPF and DMARC)
and, for each round and each connection count, puts the built mirvak-loadgen on it: unpaced SMTP connections, 2 KB
messages, recipients rotating over the 100 accounts, for SECONDS (10). mirvakd answers 250 after DATA only once
every copy is committed, so the messages it accepted in the time are its durable rate; the run checks that its
delivered counter rose by exactly as many.

With --other, the same load goes to another server in the same round, right after mirvakd's: HOST:PORT takes the
mail for user0..user99@DOMAIN (--other-domain, ingest.test), and the shell command of --other-count prints how many
messages that server holds in its mailboxes (for a Maildir store, e.g. `find /srv/mail -path '*/new/*' -type f |
wc -l`). Its rate counts from the first message to the moment its store holds every message it accepted (a
server that answers before its message is stored is measured to the store, not to its 250). The harness does not
set that server up.

Prints a Markdown table of the medians over the rounds, per connection count: mirvakd's durable rate, the other's
end-to-end rate and the ratio. The machine's other load moves both: compare the ratio of one run.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "integration"))

import conftest  # noqa: E402
import dnsstub  # noqa: E402

ACCOUNTS = 100
DOMAIN = "ingest.test"
SENDER_DOMAIN = "loadgen.test"  # mirvak-loadgen's MAIL FROM


def load(build, addr, conns, seconds, domain):
    """One unpaced run of mirvak-loadgen; gives the messages it had answered 250 and the seconds it ran."""
    r = subprocess.run([str(build / "app/mirvak-loadgen/mirvak-loadgen"), "inject", "--smtp", addr,
                        "--inject-conns", str(conns), "--inject-rate", "0", "--body-size", "2048",
                        "--mailboxes", str(ACCOUNTS), "--domain", domain, "--duration", str(seconds),
                        "--prom-addr", "127.0.0.1:0"], capture_output=True, text=True, timeout=seconds + 120)
    m = re.search(r"^inject: (\d+) messages in ([\d.]+)s .*?, (\d+) errors", r.stdout + r.stderr, re.M)
    if r.returncode != 0 or not m:
        raise SystemExit(f"mirvak-loadgen failed (status {r.returncode}):\n{r.stdout}{r.stderr}")
    return int(m.group(1)), float(m.group(2)), int(m.group(3))


def delivered(d):
    text = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=30).text
    return int(float(re.search(r"^mirvak_messages_delivered_total (\S+)$", text, re.M).group(1)))


def held_by_other(command):
    out = subprocess.run(["sh", "-c", command], capture_output=True, text=True, timeout=120)
    if out.returncode != 0 or not out.stdout.strip().isdigit():
        raise SystemExit(f"--other-count printed no number (status {out.returncode}): {out.stdout}{out.stderr}")
    return int(out.stdout.strip())


def other_round(args, conns):
    """The other server's end-to-end rate: from the start of the load until its store holds what it accepted."""
    before = held_by_other(args.other_count)
    start = time.monotonic()
    accepted, _, errors = load(args.build, args.other, conns, args.seconds, args.other_domain)
    deadline = time.monotonic() + 600
    while (held := held_by_other(args.other_count) - before) < accepted and time.monotonic() < deadline:
        time.sleep(0.05)
    if held < accepted:
        print(f"warning: the other server holds {held} of the {accepted} messages it accepted", file=sys.stderr)
    return held / (time.monotonic() - start), errors


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("build", type=Path)
    p.add_argument("seconds", type=int, nargs="?", default=10)
    p.add_argument("rounds", type=int, nargs="?", default=3)
    p.add_argument("--conns", default="1,16,64")
    p.add_argument("--other")
    p.add_argument("--other-count")
    p.add_argument("--other-domain", default=DOMAIN)
    args = p.parse_args()
    args.build = args.build.resolve()
    if bool(args.other) != bool(args.other_count):
        p.error("--other and --other-count go together")
    conn_counts = [int(c) for c in args.conns.split(",")]
    os.environ["MIRVAK_BUILD_DIR"] = str(args.build)
    dnsstub.add(SENDER_DOMAIN, "TXT", '"v=spf1 ip4:127.0.0.0/8 -all"')
    dnsstub.add(f"_dmarc.{SENDER_DOMAIN}", "TXT", '"v=DMARC1; p=none"')
    ours = {c: [] for c in conn_counts}
    theirs = {c: [] for c in conn_counts}
    with tempfile.TemporaryDirectory() as tmp:
        m = conftest.Mirvakd(Path(tmp))
        m.data_dir.mkdir(parents=True)
        conftest.run_seed(m.environment({"MIRVAK_SEED_PASSWORD": "ingest-password"}), "--tenant", "Ingest",
                          "--domain", DOMAIN, "--mailboxes", str(ACCOUNTS), "--msgs-per-mailbox", "0",
                          "--bytes-per-mailbox", "0", timeout=300)
        try:
            d = m.start()
            addr = d.addr("smtp_addr")
            for rnd in range(args.rounds):
                for c in conn_counts:
                    before = delivered(d)
                    accepted, secs, errors = load(args.build, addr, c, args.seconds, DOMAIN)
                    stored = delivered(d) - before
                    if stored != accepted:
                        raise SystemExit(f"{c} connections: {accepted} messages answered 250, {stored} delivered")
                    ours[c].append(accepted / secs)
                    line = f"round {rnd + 1}, {c} connections: mirvakd {accepted / secs:,.0f}/s ({errors} errors)"
                    if args.other:
                        rate, other_errors = other_round(args, c)
                        theirs[c].append(rate)
                        line += f", other {rate:,.0f}/s ({other_errors} errors)"
                    print(line, file=sys.stderr, flush=True)
            assert d.stop() == 0
        finally:
            m.cleanup()
    if args.other:
        print("| conns | mirvakd, durable 250 (median) | other, end to end (median) | mirvakd / other |")
        print("|---|---|---|---|")
        for c in conn_counts:
            a, b = statistics.median(ours[c]), statistics.median(theirs[c])
            print(f"| {c} | {a:,.0f}/s | {b:,.0f}/s | {a / b:.1f}x |")
    else:
        print("| conns | mirvakd, durable 250 (median) | spread |")
        print("|---|---|---|")
        for c in conn_counts:
            print(f"| {c} | {statistics.median(ours[c]):,.0f}/s | {min(ours[c]):,.0f}-{max(ours[c]):,.0f}/s |")


if __name__ == "__main__":
    main()
