#!/usr/bin/python3
"""Peak resident memory of mirvakd while one account asks for N large DAV answers at once.

  dav_answer_memory.py DATA_DIR BUILD_DIR [BUILD_DIR ...]

The first run fills DATA_DIR (kept between runs) with one account whose calendar holds 50,000
small events; every build then starts on that store in turn, and for N in 1, 8 and 24 sends N
parallel PROPFIND Depth 1 of the calendar (each answer about 40 MB), sampling the daemon's VmRSS
every 20 ms. Prints one line per build and N: the RSS before, the peak, how many answers were
207 and how many 503 (the per-account cap on large answers) and the wall time."""

import concurrent.futures
import os
import sys
import threading
import time
from pathlib import Path

import requests

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "test" / "integration"))

import conftest  # noqa: E402

DOMAIN = "mem.example"
PASSWORD = "davmem-bench-pw"
USER = f"user0@{DOMAIN}"
OBJECTS = 50_000
EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mirvak bench//EN\r\nBEGIN:VEVENT\r\nUID:{uid}\r\n"
         "DTSTAMP:20260101T000000Z\r\nDTSTART:{start}\r\nDURATION:PT30M\r\nSUMMARY:Event {uid}\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n")


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def start(tmp, build):
    os.environ["MIRVAK_BUILD_DIR"] = str(build)
    m = conftest.Mirvakd(tmp)
    try:
        return m, m.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_DAV": "on"})
    except BaseException:
        m.cleanup()
        raise


def fill(base):
    url = f"{base}/dav/calendars/{USER}/"
    r = requests.request("PROPFIND", url, auth=(USER, PASSWORD), headers={"Depth": "1"}, timeout=60)
    assert r.status_code == 207, r.text
    local = threading.local()

    def put(i):
        if not hasattr(local, "s"):
            local.s = requests.Session()
            local.s.auth = (USER, PASSWORD)
        day, slot = divmod(i, 24)
        start = f"2026{1 + day // 28 % 12:02d}{1 + day % 28:02d}T{slot:02d}0000Z"
        r = local.s.put(f"{url}personal/e{i}.ics", data=EVENT.format(uid=f"e{i}", start=start).encode(),
                        headers={"Content-Type": "text/calendar"}, timeout=60)
        assert r.status_code in (201, 204), r.text

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(put, range(OBJECTS)))


def measure(d, base, n):
    url = f"{base}/dav/calendars/{USER}/personal/"
    pid = d.proc.pid
    before = rss_kib(pid)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()

    def one(_):
        r = requests.request("PROPFIND", url, auth=(USER, PASSWORD), headers={"Depth": "1"}, timeout=300)
        return r.status_code, len(r.content)

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        got = list(pool.map(one, range(n)))
    wall = time.monotonic() - t0
    done.set()
    sampler.join()
    ok = sum(1 for s, _ in got if s == 207)
    busy = sum(1 for s, _ in got if s == 503)
    size = max(b for s, b in got if s == 207) if ok else 0
    return before, peak[0], ok, busy, size, wall


def main():
    data, builds = Path(sys.argv[1]), [Path(b) for b in sys.argv[2:]]
    tmp = data
    fresh = not (tmp / "data").exists()
    if fresh:
        os.environ["MIRVAK_BUILD_DIR"] = str(builds[0])
        m = conftest.Mirvakd(tmp)
        m.data_dir.mkdir(parents=True, exist_ok=True)
        conftest.run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Mem", "--domain", DOMAIN,
                          "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
                          "--concurrency", "1")
    for build in builds:
        m, d = start(tmp, build)
        try:
            base = f"http://{d.addr('jmap_addr')}"
            if fresh:
                t0 = time.monotonic()
                fill(base)
                print(f"filled {OBJECTS} events in {time.monotonic() - t0:.0f} s", flush=True)
                fresh = False
            measure(d, base, 1)  # warm the caches
            for n in (1, 8, 24):
                before, peak, ok, busy, size, wall = measure(d, base, n)
                print(f"{build}: {n:2d} parallel: RSS {before / 1024:.0f} -> peak {peak / 1024:.0f} MiB; "
                      f"{ok} x 207 ({size / 1e6:.1f} MB), {busy} x 503; {wall:.2f} s", flush=True)
                time.sleep(2)
        finally:
            d.stop()
            m.cleanup()


if __name__ == "__main__":
    main()
