"""A data directory whose file system fills up and is freed again.

The store runs on a small ext4 file system of its own (a loop-mounted image
in a private temporary directory), filled by a preallocated file that
leaves a few MB. Mail is delivered over SMTP (small messages kept in the
store, large ones as body files) and created over JMAP until the store
refuses. While it refuses, every write is answered as a temporary refusal
(SMTP 452 4.3.1, JMAP serverUnavailable, IMAP NO [UNAVAILABLE], DAV 507)
and reads go on. Once the filler is gone the store takes writes again by
itself. Every acknowledged message is there exactly once, no refused one
ever appears (also after a restart), and the body files refused deliveries
leave are all queued for collection. A start with too little free space ends with a message naming
the directory and the free space.
"""

import imaplib
import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import Mirvakd, run_seed

DOMAIN = "full.example"
PASSWORD = "fulldisk-pw-4tests"
USER = f"user0@{DOMAIN}"
OTHER = f"user1@{DOMAIN}"
CORE = "urn:ietf:params:jmap:core"
MAIL = "urn:ietf:params:jmap:mail"
LARGE = 120_000  # above the inline limit: a body file of its own
SMALL = 30_000


def sh(*argv):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=120)


@pytest.fixture
def small_fs():
    """A Mirvakd whose data directory lies on a fresh 256 MB ext4 file system."""
    yield from own_fs(256 << 20)


@pytest.fixture
def larger_fs():
    """The same on 512 MB: room for some ten fills under a heavy load."""
    yield from own_fs(512 << 20)


def own_fs(size):
    if os.geteuid() != 0:
        pytest.skip("mounting a loop file system needs root")
    for name in ("mkfs.ext4", "losetup", "mount", "umount", "fallocate"):
        if shutil.which(name) is None:
            pytest.skip(f"{name} is not installed")
    top = tempfile.mkdtemp(prefix="mirvak-disk-full-")  # mode 0700
    image, mnt = Path(top) / "fs.img", Path(top) / "mnt"
    mnt.mkdir(mode=0o700)
    loop, mounted, m = None, False, None
    try:
        with open(image, "wb") as f:
            f.truncate(size)
        r = sh("mkfs.ext4", "-q", "-F", "-m", "0", image)
        if r.returncode != 0:
            pytest.skip(f"mkfs.ext4 failed: {r.stderr.strip()}")
        r = sh("losetup", "--find", "--show", image)
        if r.returncode != 0:
            pytest.skip(f"loop devices are not available here: {r.stderr.strip()}")
        loop = r.stdout.strip()
        r = sh("mount", loop, mnt)
        if r.returncode != 0:
            pytest.skip(f"mounting is not allowed here: {r.stderr.strip()}")
        mounted = True
        m = Mirvakd(mnt)
        yield m
    finally:
        if m is not None:
            m.cleanup()
        if mounted and sh("umount", mnt).returncode != 0:
            sh("umount", "-l", mnt)
        if loop:
            sh("losetup", "-d", loop)
        shutil.rmtree(top, ignore_errors=True)


def message(tag, size):
    line = "x" * 76 + "\r\n"
    return (f"From: a@sender.test\r\nTo: {USER}\r\nSubject: {tag}\r\nMessage-ID: <{tag}@full.test>\r\n\r\n"
            + line * (size // len(line)))


def send(addr, tag, size):
    """(code, text) of the delivery of one message."""
    host, port = addr.rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=60) as s:
        try:
            s.sendmail("a@sender.test", [USER], message(tag, size))
            return 250, ""
        except smtplib.SMTPDataError as e:
            return e.smtp_code, e.smtp_error.decode()


def jmap(base, calls, auth=(USER, PASSWORD)):
    r = requests.post(f"{base}/jmap", json={"using": [CORE, MAIL], "methodCalls": calls},
                      auth=auth, timeout=60)
    assert r.status_code == 200, r.text
    return r.json()["methodResponses"]


def inbox_id(base):
    [(name, args, _)] = jmap(base, [["Mailbox/get", {"accountId": USER}, "0"]])
    assert name == "Mailbox/get", args
    return next(m["id"] for m in args["list"] if m["role"] == "inbox")


def jmap_create(base, inbox, subject):
    """The created id, or the SetError."""
    email = {"mailboxIds": {inbox: True}, "subject": subject, "from": [{"email": "a@sender.test"}],
             "bodyValues": {"b": {"value": "hello"}}, "textBody": [{"partId": "b", "type": "text/plain"}]}
    [(name, args, _)] = jmap(base, [["Email/set", {"accountId": USER, "create": {"c": email}}, "0"]])
    assert name == "Email/set", args
    if "c" in (args.get("created") or {}):
        return args["created"]["c"]["id"], None
    return None, args["notCreated"]["c"]


def imap_session(addr):
    host, port = addr.rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=60)
    c.login(USER, PASSWORD)
    return c


def append(addr, tag):
    c = imap_session(addr)
    try:
        typ, data = c.append("INBOX", None, None, message(tag, 2000).encode())
        return typ, data[0].decode()
    finally:
        c.logout()


def copies(addr, smtp_tags, subjects):
    """How many messages in INBOX carry each Message-ID tag and each subject."""
    c = imap_session(addr)
    try:
        c.select("INBOX", readonly=True)
        out = {}
        for tag in smtp_tags:
            typ, data = c.uid("SEARCH", "HEADER", "Message-ID", f"<{tag}@full.test>")
            assert typ == "OK", data
            out[tag] = len(data[0].split())
        for subject in subjects:
            typ, data = c.uid("SEARCH", "SUBJECT", subject)
            assert typ == "OK", data
            out[subject] = len(data[0].split())
        return out
    finally:
        c.logout()


def metric(d, name):
    text = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=30).text
    return int(re.search(rf"^{name} (\d+)$", text, re.M).group(1))


def refusing(d):
    return metric(d, "mirvak_store_refusing_writes")


def body_files(data_dir):
    """The published body files (temporaries and spools begin with a dot)."""
    root = data_dir / "blobs"
    if not root.exists():
        return 0
    return sum(1 for p in root.rglob("*") if p.is_file() and not p.name.startswith("."))


def dav_put(d, name):
    return requests.put(f"http://{d.addr('jmap_addr')}/dav/addressbooks/{USER}/contacts/{name}.vcf",
                        data=f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{name}\r\nFN:{name}\r\nEND:VCARD\r\n",
                        headers={"Content-Type": "text/vcard"}, auth=(USER, PASSWORD), timeout=60)


def fill(mnt, leave):
    # Under a load the free space can shrink by more than `leave` between the
    # look and the fallocate: then look again.
    for _ in range(20):
        free = shutil.disk_usage(mnt).free
        r = sh("fallocate", "-l", max(free - leave, 4096), mnt / "filler")
        if r.returncode == 0:
            return
        assert "No space left" in r.stderr, r.stderr
        (mnt / "filler").unlink(missing_ok=True)
    assert False, "the filler never fitted"


def test_a_full_disk_refuses_writes_for_now_and_takes_them_again_by_itself(small_fs):
    m = small_fs
    mnt = m.data_dir.parent
    m.data_dir.mkdir()
    run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Full", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    # The collection sweep stays off until the end, so that the queue of the
    # refused bodies can be seen; the last start turns it on.
    # Bodies above 64 KiB go to the spool while they are read.
    env = {"MIRVAK_MAILAUTH": "off", "MIRVAK_DAV": "on", "MIRVAK_BLOB_GC_SAMPLE_SECS": "1",
           "MIRVAK_BLOB_GC_SWEEP_SECS": "0", "MIRVAK_BODY_SPOOL_THRESHOLD": "65536"}
    d = m.start(env)
    smtp, imap, base = d.addr("smtp_addr"), d.addr("imap_addr"), f"http://{d.addr('jmap_addr')}"
    inbox = inbox_id(base)
    assert refusing(d) == 0
    # (The first look at the address books makes the default one.)
    assert requests.request("PROPFIND", f"{base}/dav/addressbooks/{USER}/", headers={"Depth": "1"},
                            auth=(USER, PASSWORD), timeout=60).status_code == 207
    assert dav_put(d, "before").status_code == 201
    # A mailbox JMAP has not seen yet: its id is given on the first look,
    # and its message's Email id when first listed.
    c = imap_session(imap)
    assert c.create("Later")[0] == "OK"
    assert c.append("Later", None, None, message("later-0", 2000).encode())[0] == "OK"
    c.logout()

    acked, refused, large_acked = [], [], []
    jmap_acked, jmap_refused = [], []
    # One JMAP create while there is room: the store refuses at once below
    # (4 MB is under its floor), and what JMAP stores on the first create
    # of the account is then in the store.
    created, error = jmap_create(base, inbox, "jmap-before-end")
    assert created, error
    jmap_acked.append("jmap-before-end")

    fill(mnt, 4 << 20)
    # Until the store itself refuses; a body file that does not fit is
    # refused first (the same answer), and the deliveries go on.
    for i in range(2000):
        tag = f"fill-{i:04d}"
        size = LARGE if i % 4 == 3 else SMALL
        code, text = send(smtp, tag, size)
        if code == 250:
            acked.append(tag)
            if size == LARGE:
                large_acked.append(tag)
        else:
            assert (code, text.split(",")[0]) == (452, "4.3.1 insufficient system storage"), (code, text)
            refused.append(tag)
            if refusing(d) == 1:
                break
        if i % 10 == 5:
            created, error = jmap_create(base, inbox, f"jmap-{i:04d}-end")
            (jmap_acked if created else jmap_refused).append(f"jmap-{i:04d}-end")
    else:
        pytest.fail("the store never refused a delivery")
    assert refusing(d) == 1
    # Refused at the floor, or (a write already on its way) on the failed write.
    assert ("the store refuses writes near a full disk until a probe write succeeds" in d.log
            or "a write to the store failed; it refuses writes until a probe write succeeds" in d.log)

    # While it refuses: writes are refused as temporary, reads answer.
    for i, size in enumerate((SMALL, LARGE, LARGE)):
        tag = f"while-{i}"
        code, text = send(smtp, tag, size)
        assert code == 452, (code, text)
        refused.append(tag)
    created, error = jmap_create(base, inbox, "jmap-while-end")
    assert created is None and error["type"] == "serverUnavailable", error
    jmap_refused.append("jmap-while-end")
    [(name, listed, _)] = jmap(base, [["Mailbox/get", {"accountId": USER}, "0"]])
    assert name == "Mailbox/get", listed
    assert "Later" in [m["name"] for m in listed["list"]] and inbox in [m["id"] for m in listed["list"]]
    # An account JMAP never saw has no mailbox ids yet, and none can be
    # given now: a temporary refusal.
    [(name, listed, _)] = jmap(base, [["Mailbox/get", {"accountId": OTHER}, "0"]], auth=(OTHER, PASSWORD))
    assert (name, listed["type"]) == ("error", "serverUnavailable"), listed
    typ, text = append(imap, "append-while")
    assert typ == "NO" and text.startswith("[UNAVAILABLE]"), (typ, text)
    refused.append("append-while")
    put = dav_put(d, "while")
    assert put.status_code == 507, (put.status_code, put.text)
    up = requests.post(f"{base}/jmap/upload/{USER}/", data=message("upload-while", 2000).encode(),
                       headers={"Content-Type": "message/rfc822"}, auth=(USER, PASSWORD), timeout=60)
    assert up.status_code == 503, (up.status_code, up.text)
    assert (up.json()["type"], up.json()["detail"]) == (
        "urn:ietf:params:jmap:error:serverUnavailable", "storage unavailable, try later"), up.text
    # A query over all the mail, the message in Later never listed before
    # among it: answered from the store as it is, its id given without
    # storing it; the same ids once the store takes writes again.
    all_mail = ["Email/query", {"accountId": USER, "position": 0, "limit": 500, "calculateTotal": True}, "q"]
    [(name, query, _)] = jmap(base, [all_mail])
    assert name == "Email/query", query
    assert query["total"] == len(query["ids"]) == len(set(query["ids"])) >= len(acked) + 1, query
    # No byte free at all: a large body the spool cannot take is refused
    # with the same text as the store's refusal.
    filler = mnt / "filler"
    held = filler.stat().st_size
    sh("fallocate", "-l", held + shutil.disk_usage(mnt).free, filler)
    code, text = send(smtp, "spool-while", LARGE)
    os.truncate(filler, held)
    assert (code, text) == (452, "4.3.1 insufficient system storage, try later"), (code, text)
    refused.append("spool-while")
    seen = copies(imap, acked[-3:], [])
    assert all(n == 1 for n in seen.values()), seen
    [(name, query, _), (name2, got, _)] = jmap(base, [
        ["Email/query", {"accountId": USER, "filter": {"inMailbox": inbox}, "limit": 5}, "q"],
        ["Email/get", {"accountId": USER, "#ids": {"resultOf": "q", "name": "Email/query", "path": "/ids"},
                       "properties": ["subject"]}, "g"]])
    assert (name, name2) == ("Email/query", "Email/get"), (query, got)
    # The store refuses as soon as its watch sees the fill, so how many came
    # before differs from run to run: every one taken is in the INBOX.
    in_inbox = len(acked) + len(jmap_acked)
    assert len(got["list"]) == min(5, in_inbox), (got, acked, jmap_acked)
    c = imap_session(imap)
    try:
        c.select("INBOX", readonly=True)
        n = min(3, in_inbox)
        typ, data = c.fetch(f"1:{n}", "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        assert typ == "OK" and len([x for x in data if isinstance(x, tuple)]) == n, data
    finally:
        c.logout()
    card = requests.get(f"{base}/dav/addressbooks/{USER}/contacts/before.vcf", auth=(USER, PASSWORD), timeout=60)
    assert card.status_code == 200 and "UID:before" in card.text, card.text

    # Room for body files, not yet for the store's probe: large deliveries
    # are refused before their data, and no body file is written for them.
    filler = mnt / "filler"
    os.truncate(filler, filler.stat().st_size - (10 << 20))
    files = body_files(m.data_dir)
    for i in range(2):
        tag = f"bodies-{i}"
        code, text = send(smtp, tag, LARGE)
        assert (code, text) == (452, "4.3.1 insufficient system storage, try later"), (code, text)
        refused.append(tag)
    assert body_files(m.data_dir) == files
    assert refusing(d) == 1

    # Space back: writes are taken again within seconds, without a restart.
    filler.unlink()
    deadline = time.monotonic() + 30
    while True:
        code, text = send(smtp, "after-0", SMALL)
        if code == 250 or time.monotonic() > deadline:
            break
        assert code == 452, (code, text)
        time.sleep(0.5)
    assert code == 250, (code, text)
    acked.append("after-0")
    d.wait_for("the store takes writes again")
    assert refusing(d) == 0
    code, _ = send(smtp, "after-1", LARGE)
    assert code == 250
    acked.append("after-1")
    large_acked.append("after-1")
    [(name, again, _)] = jmap(base, [all_mail])
    assert name == "Email/query" and set(query["ids"]) <= set(again["ids"]), again
    created, error = jmap_create(base, inbox, "jmap-after-end")
    assert created, error
    jmap_acked.append("jmap-after-end")
    assert append(imap, "append-after")[0] == "OK"
    acked.append("append-after")
    assert dav_put(d, "after").status_code == 201
    [(name, listed, _)] = jmap(base, [["Mailbox/get", {"accountId": OTHER}, "0"]], auth=(OTHER, PASSWORD))
    assert name == "Mailbox/get" and "INBOX" in [m["name"] for m in listed["list"]], listed

    def check():
        seen = copies(imap, acked + refused, jmap_acked + jmap_refused)
        assert {t: seen[t] for t in acked + jmap_acked if seen[t] != 1} == {}
        assert {t: seen[t] for t in refused + jmap_refused if seen[t] != 0} == {}
        # Every body file of a refused large delivery (one written just
        # before the store refused) is in the collection queue (put there
        # once the store took writes again): none is left behind
        # unaccounted for.
        deadline = time.monotonic() + 20
        while True:
            unheld = body_files(m.data_dir) - len(large_acked)
            if metric(d, "mirvak_blob_gc_pending") == unheld or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert unheld >= 0 and metric(d, "mirvak_blob_gc_pending") == unheld

    check()

    # A start with too little free space ends with a message, not an abort;
    # with space it starts and everything is as it was.
    assert d.stop() == 0
    fill(mnt, 8 << 20)
    status, short = m.run_to_exit(env)
    assert status == 1, (status, short.log, short.stderr)
    lines = [line for line in (short.log + "\n" + short.stderr).splitlines() if "bytes free on its file system" in line]
    assert lines, short.log + short.stderr
    line = lines[0]
    assert str(m.data_dir / "kv") in line, line
    (mnt / "filler").unlink()
    d = m.start(env)
    imap = d.addr("imap_addr")
    check()
    assert d.stop() == 0
    # With the sweep on, the queued bodies of the refused deliveries go; the
    # acknowledged ones stay.
    d = m.start({**env, "MIRVAK_BLOB_GC_SWEEP_SECS": "1"})
    deadline = time.monotonic() + 20
    while body_files(m.data_dir) != len(large_acked) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert body_files(m.data_dir) == len(large_acked)
    assert d.stop() == 0


# The heavy run: fills in a row under 64 SMTP connections (most deliveries to
# two recipients) beside IMAP and JMAP writers, restarts between some. Three
# fills here; MIRVAK_DISK_FULL_FILLS=10 (or more) makes it the long run.
FILLS = int(os.environ.get("MIRVAK_DISK_FULL_FILLS", "3"))
CONNECTIONS = 64
HEAVY_ACCOUNTS = [f"user{i}@{DOMAIN}" for i in range(8)]


class HeavyLoad:
    """64 SMTP senders and an IMAP and a JMAP writer against one mirvakd,
    each recording what every write was answered: "ok", "refused" (the
    documented temporary answer) or "unknown" (the connection broke first)."""

    def __init__(self, d):
        self.smtp, self.imap = d.addr("smtp_addr"), d.addr("imap_addr")
        self.base = f"http://{d.addr('jmap_addr')}"
        self.inbox = {}
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.deliveries = {}  # tag -> (recipients, outcome)
        self.appends = {}     # tag -> outcome
        self.creates = {}     # subject -> outcome
        self.last_ok = 0.0    # when a delivery was last answered 250
        self.threads = [threading.Thread(target=self.sender, args=(i,), daemon=True) for i in range(CONNECTIONS)]
        self.threads += [threading.Thread(target=self.appender, daemon=True),
                         threading.Thread(target=self.creator, daemon=True)]

    def start(self, tag):
        self.tag = tag
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(120)
            assert not t.is_alive()

    def record(self, table, key, value):
        with self.lock:
            table[key] = value

    def sender(self, n):
        host, port = self.smtp.rsplit(":", 1)
        s, i = None, 0
        while not self.stopping.is_set():
            tag = f"{self.tag}-s{n}-{i}"
            i += 1
            first = HEAVY_ACCOUNTS[(n + i) % len(HEAVY_ACCOUNTS)]
            rcpts = [first] if i % 5 == 0 else [first, HEAVY_ACCOUNTS[(n + i + 3) % len(HEAVY_ACCOUNTS)]]
            body = (f"From: a@sender.test\r\nTo: {', '.join(rcpts)}\r\nSubject: {tag}\r\n"
                    f"Message-ID: <{tag}@full.test>\r\n\r\n" + ("y" * 76 + "\r\n") * (20 + 40 * (i % 4)))
            try:
                if s is None:
                    s = smtplib.SMTP(host, int(port), timeout=60)
                s.sendmail("a@sender.test", rcpts, body)
                self.record(self.deliveries, tag, (rcpts, "ok"))
                with self.lock:
                    self.last_ok = time.monotonic()
            except (smtplib.SMTPDataError, smtplib.SMTPRecipientsRefused) as e:
                code, text = (e.smtp_code, e.smtp_error) if isinstance(e, smtplib.SMTPDataError) else \
                    next(iter(e.recipients.values()))
                assert code == 452 and text.decode().startswith("4.3.1"), (code, text)
                self.record(self.deliveries, tag, (rcpts, "refused"))
                time.sleep(0.05)
            except (OSError, smtplib.SMTPException):
                self.record(self.deliveries, tag, (rcpts, "unknown"))
                s = None
                time.sleep(0.2)
        if s is not None:
            try:
                s.quit()
            except (OSError, smtplib.SMTPException):
                pass

    def appender(self):
        i = 0
        while not self.stopping.is_set():
            tag = f"{self.tag}-a{i}"
            i += 1
            try:
                typ, text = append(self.imap, tag)
                self.record(self.appends, tag, "ok" if typ == "OK" else "refused")
                assert typ == "OK" or text.startswith("[UNAVAILABLE]"), (typ, text)
            except (OSError, imaplib.IMAP4.error):
                self.record(self.appends, tag, "unknown")
                time.sleep(0.2)

    def creator(self):
        i = 0
        while not self.stopping.is_set():
            subject = f"{self.tag}-j{i}-end"
            i += 1
            try:
                if "id" not in self.inbox:
                    self.inbox["id"] = inbox_id(self.base)
                created, error = jmap_create(self.base, self.inbox["id"], subject)
                assert created or error["type"] == "serverUnavailable", error
                self.record(self.creates, subject, "ok" if created else "refused")
            except (OSError, requests.RequestException, AssertionError, KeyError, StopIteration):
                self.record(self.creates, subject, "unknown")
                time.sleep(0.2)


def message_ids(addr, account):
    """The Message-ID tags in the account's INBOX, with how often each is there."""
    host, port = addr.rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=120)
    c.login(account, PASSWORD)
    try:
        typ, _ = c.select("INBOX", readonly=True)
        assert typ == "OK"
        typ, data = c.uid("FETCH", "1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT)])")
        assert typ == "OK", data
        out = {}
        for part in data:
            if not isinstance(part, tuple):
                continue
            text = part[1].decode(errors="replace")
            m = re.search(r"<([^@>]+)@full\.test>", text) or re.search(r"Subject: (\S+-end)", text)
            if m:
                out[m.group(1)] = out.get(m.group(1), 0) + 1
        return out
    finally:
        c.logout()


def test_fills_in_a_row_under_a_heavy_load_never_end_the_daemon(larger_fs):
    """Each fill: the load runs, the disk fills to its last 256 KiB, the store
    refuses for a while, the filler goes. mirvakd must live through every
    fill (the table engine's writers never see a call after a failure) and
    take writes again by itself; the store restarts between some fills."""
    m = larger_fs
    mnt = m.data_dir.parent
    m.data_dir.mkdir()
    run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Full", "--domain", DOMAIN,
             "--mailboxes", str(len(HEAVY_ACCOUNTS)), "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
             "--concurrency", "1")
    env = {"MIRVAK_MAILAUTH": "off", "MIRVAK_BLOB_GC_SWEEP_SECS": "0"}
    d = m.start(env)
    loads, recoveries = [], []
    try:
        fill_in_a_row(m, mnt, env, d, loads, recoveries)
    finally:
        for load in loads:
            load.stopping.set()
    d = m.running[-1]
    print("seconds from the space coming back to the next delivery taken:", recoveries)
    for daemon in m.running:
        assert "Assertion" not in daemon.stderr, daemon.stderr
    assert all(daemon.proc.returncode in (None, 0) for daemon in m.running)

    seen = {a: message_ids(d.addr("imap_addr"), a) for a in HEAVY_ACCOUNTS}
    ok = refused = 0
    for load in loads:
        for tag, (rcpts, outcome) in load.deliveries.items():
            counts = [seen[r].get(tag, 0) for r in rcpts]
            if outcome == "ok":
                ok += 1
                assert counts == [1] * len(rcpts), (tag, rcpts, counts)
            elif outcome == "refused":
                # A refused delivery is stored for none of its recipients
                # (the sender retries it for all of them).
                refused += 1
                assert counts == [0] * len(rcpts), (tag, rcpts, counts)
        for tag, outcome in list(load.appends.items()) + list(load.creates.items()):
            if outcome != "unknown":
                assert seen[USER].get(tag, 0) == (1 if outcome == "ok" else 0), (tag, outcome)
    assert ok and refused
    assert d.stop() == 0


def fill_in_a_row(m, mnt, env, d, loads, recoveries):
    """The fills of the heavy run; the loads it runs go into `loads`."""
    load = HeavyLoad(d)
    loads.append(load)
    load.start("h0")
    for n in range(FILLS):
        time.sleep(2)
        fill(mnt, 256 << 10)
        deadline = time.monotonic() + 60
        while refusing(d) != 1:
            assert time.monotonic() < deadline, "the store never refused"
            time.sleep(0.2)
        time.sleep(2)
        assert d.proc.poll() is None, d.stderr
        (mnt / "filler").unlink()
        freed = time.monotonic()
        while True:
            with load.lock:
                if load.last_ok > freed:
                    break
            assert d.proc.poll() is None, d.stderr
            assert time.monotonic() < freed + 60, "no delivery taken within 60 s of the space coming back"
            time.sleep(0.1)
        recoveries.append(round(load.last_ok - freed, 2))
        if n % 3 == 1:
            load.stop()
            assert d.stop() == 0
            d = m.start(env)
            load = HeavyLoad(d)
            loads.append(load)
            load.start(f"h{n + 1}")
    time.sleep(1)
    load.stop()


def deliver_small(smtp, answers, worker, count, mnt):
    """Delivers `count` small messages on one connection, noting each
    answer's code and the free space after it in `answers`."""
    host, port = smtp.rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=60) as s:
        for i in range(count):
            try:
                s.sendmail("a@sender.test", [USER], message(f"merge-{worker}-{i:05d}", SMALL))
                answers.append((250, shutil.disk_usage(mnt).free))
            except smtplib.SMTPDataError as e:
                answers.append((e.smtp_code, shutil.disk_usage(mnt).free))


def deliver_in_parallel(smtp, answers, tag, mnt, workers=4, count=50):
    threads = [threading.Thread(target=deliver_small, args=(smtp, answers, f"{tag}{w}", count, mnt))
               for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def leave_free(mnt, free):
    """Grows or shrinks the filler so that `free` bytes are left."""
    filler = mnt / "filler"
    size = filler.stat().st_size + shutil.disk_usage(mnt).free - free
    if size < filler.stat().st_size:
        os.truncate(filler, size)
    else:
        sh("fallocate", "-l", size, filler)


def wait_for_writes(d, what, timeout=60):
    """Until the store takes writes; fails with its log lines (the reasons
    it gave) when it does not within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while refusing(d) != 0:
        assert time.monotonic() < deadline, what + ":\n" + "\n".join(d.lines_with("mirvak_kv")[-40:])
        time.sleep(0.2)


def test_a_merge_that_does_not_fit_waits_and_mail_goes_on(small_fs):
    """Mail is delivered until a merge of the store's tables does not fit
    above the floor: the merge waits (named by its metric and log line),
    every delivery is taken while more than the floor is free, and once
    there is room the merge runs by itself. (Merges in levels begin after
    two flushed files, so a few thousand messages are enough.)"""
    m = small_fs
    mnt = m.data_dir.parent
    m.data_dir.mkdir()
    run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Full", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    d = m.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_KV_COMPACTION": "level"})
    smtp = d.addr("smtp_addr")
    answers = []
    # Some 100 MB free: the first merges do not fit above the floor and
    # their headroom. The floor counts what the store holds in memory to
    # flush and its flushes come when they come: the deliveries may reach
    # it before a merge waits. Those are refused for now at the floor (no
    # write of the store fails), and the store takes writes again once it
    # has flushed what it holds and that leaves room for a write (below
    # by itself, or at the latest with the 80 MB below).
    fill(mnt, 100 << 20)
    deadline = time.monotonic() + 300
    while metric(d, "mirvak_store_merge_postponed_bytes") == 0:
        assert time.monotonic() < deadline, "no merge ever waited for room"
        deliver_in_parallel(smtp, answers, "w", mnt)
    d.wait_for("a merge of the store's tables is postponed for lack of room")
    assert {code for code, _ in answers} <= {250, 452}, answers
    assert not d.lines_with("a write to the store failed")
    # Down to the floor, two memtables' flushes (the floor counts what the
    # store has in memory) and 16 MB: mail is still taken, every message.
    leave_free(mnt, 80 << 20)
    assert (78 << 20) <= shutil.disk_usage(mnt).free <= 82 << 20
    wait_for_writes(d, "the store refuses writes with 80 MB free")
    low = []
    deliver_small(smtp, low, "low", 50, mnt)
    refused = [(code, free) for code, free in low if code != 250]
    assert not refused, refused[:5]
    assert refusing(d) == 0
    # Room again: the merge runs, and the metric says so.
    (mnt / "filler").unlink()
    deadline = time.monotonic() + 60
    while metric(d, "mirvak_store_merge_postponed_bytes") != 0:
        assert time.monotonic() < deadline, "the merge never ran"
        time.sleep(0.5)
    d.wait_for("the store's tables are merged again")
    assert send(smtp, "merge-after", SMALL)[0] == 250
    assert d.stop() == 0


def test_a_store_at_its_floor_for_what_it_holds_in_memory_takes_writes_again_by_itself(small_fs):
    """The floor counts the memtables the store is still to flush: mail
    delivered until the floor refuses it leaves memtables that nothing
    flushes while writes are refused. Without a write more and with no space
    freed, the store flushes them itself (the room the floor kept for it),
    their log files go, and its floor is then that of empty memtables. It
    takes writes again where that leaves room for a write (the next
    delivery is taken), and otherwise stays refusing: it never says it
    takes writes when a write would take it back under the floor. (Which
    of the two depends on what the flush gave back: the store is still near
    its floor.)"""
    m = small_fs
    mnt = m.data_dir.parent
    m.data_dir.mkdir()
    run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Full", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    # (The store's reasons for refusing, once a second, are in its log.)
    d = m.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_KV_COMPACTION": "level", "MIRVAK_LOG": "info,mirvak_kv=debug"})
    smtp = d.addr("smtp_addr")
    answers = []
    fill(mnt, 100 << 20)
    deadline = time.monotonic() + 300
    while 452 not in [code for code, _ in answers]:
        assert time.monotonic() < deadline, "the deliveries never reached the floor"
        deliver_in_parallel(smtp, answers, "f", mnt)
    assert {code for code, _ in answers} <= {250, 452}, answers
    assert not d.lines_with("a write to the store failed")
    d.wait_for("the store refuses writes near a full disk")
    # The floor of empty memtables: 32 MiB, the log file a flush began and
    # the next one (17.6 MiB each), and the 4 MiB margin; 1 MiB for what the
    # empty memtables hold.
    empty = (32 << 20) + 2 * ((16 << 20) + (16 << 20) // 10) + (4 << 20) + (1 << 20)
    deadline = time.monotonic() + 60
    while refusing(d) == 1:
        needs = [int(n) for n in re.findall(r"the store still refuses writes .*the store needs (\d+)\)",
                                            "\n".join(d.lines_with("the store still refuses writes")))]
        if needs and needs[-1] <= empty:
            break
        assert time.monotonic() < deadline, "the store never flushed what it held:\n" + "\n".join(
            d.lines_with("mirvak_kv")[-40:])
        time.sleep(0.2)
    # The flushed memtables' log files go a moment after the flush (later on
    # a loaded machine), and a probe may then find the room: once it says it
    # takes writes, the next delivery is taken; while it refuses, nothing
    # half written.
    time.sleep(2)
    if d.lines_with("the store takes writes again") or refusing(d) == 0:
        d.wait_for("the store takes writes again")
        assert send(smtp, "after-flush", SMALL)[0] == 250
    assert not d.lines_with("a write to the store failed")
    assert d.stop() == 0


def test_the_first_writes_of_an_account_under_a_full_disk_are_refused_for_now(small_fs):
    """What JMAP stores for an account on its first writes (the ids of
    mailboxes it has not seen before) cannot be stored either while the
    store refuses: those writes are answered as every other refused write is,
    serverUnavailable, and nothing of them is stored."""
    m = small_fs
    mnt = m.data_dir.parent
    m.data_dir.mkdir()
    run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Full", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    d = m.start({"MIRVAK_MAILAUTH": "off"})
    base = f"http://{d.addr('jmap_addr')}"
    inbox = inbox_id(base)
    # A mailbox made over IMAP after JMAP listed the account: its id is
    # given on JMAP's next look at the account's mailboxes.
    c = imap_session(d.addr("imap_addr"))
    assert c.create("Later")[0] == "OK"
    c.logout()
    up = requests.post(f"{base}/jmap/upload/{USER}/", data=message("import-while", 2000).encode(),
                       headers={"Content-Type": "message/rfc822"}, auth=(USER, PASSWORD), timeout=60)
    assert up.status_code == 201, up.text
    fill(mnt, 4 << 20)
    deadline = time.monotonic() + 60
    while refusing(d) == 0:
        assert time.monotonic() < deadline, "the store never refused writes"
        time.sleep(0.2)
    created, error = jmap_create(base, inbox, "first-while-end")
    assert created is None and error["type"] == "serverUnavailable", error
    imported = {"blobId": up.json()["blobId"], "mailboxIds": {inbox: True}}
    [(name, args, _)] = jmap(base, [["Email/import", {"accountId": USER, "emails": {"i": imported}}, "0"]])
    assert name == "Email/import" and args["notCreated"]["i"]["type"] == "serverUnavailable", args
    [(name, made, _)] = jmap(base, [["Mailbox/set", {"accountId": USER, "create": {"k": {"name": "Made"}}}, "0"]])
    assert (name, made["type"]) == ("error", "serverUnavailable"), made
    (mnt / "filler").unlink()
    deadline = time.monotonic() + 60
    while refusing(d) == 1:
        assert time.monotonic() < deadline, "the store never took writes again"
        time.sleep(0.2)
    assert copies(d.addr("imap_addr"), ["import-while"], ["first-while-end"]) == {
        "import-while": 0, "first-while-end": 0}
    [(name, listed, _)] = jmap(base, [["Mailbox/get", {"accountId": USER}, "0"]])
    assert name == "Mailbox/get", listed
    assert "Made" not in [x["name"] for x in listed["list"]] and "Later" in [x["name"] for x in listed["list"]]
    created, error = jmap_create(base, inbox, "first-after-end")
    assert created, error
    assert d.stop() == 0


def test_a_store_refusing_at_its_floor_under_large_mail_keeps_its_free_space(small_fs):
    """A store under its floor refuses every write; the large mail it refuses
    meanwhile takes no room on its disk: SMTP deliveries are refused before
    their data, IMAP APPENDs and JMAP uploads before their bodies are
    written (free space sampled every 50 ms). It keeps refusing, its metric
    at 1 and no "takes writes again" in its log, until there is room to take
    a write; then the first delivery is taken and nothing refused is
    stored."""
    m = small_fs
    mnt = m.data_dir.parent
    m.data_dir.mkdir()
    run_seed(m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Full", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    d = m.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_BODY_SPOOL_THRESHOLD": "65536"})
    smtp, imap, base = d.addr("smtp_addr"), d.addr("imap_addr"), f"http://{d.addr('jmap_addr')}"
    assert send(smtp, "floor-before", SMALL)[0] == 250
    # 40 MB free: under the floor (32 MB, the memtables, a log file).
    fill(mnt, 40 << 20)
    deadline = time.monotonic() + 30
    while refusing(d) != 1:
        assert time.monotonic() < deadline, "the store never refused writes"
        time.sleep(0.2)
    # The probe flushes what the memtables held (a second or two): then the
    # free space stays where it is.
    time.sleep(3)
    resumed = len(d.lines_with("the store takes writes again"))
    start = shutil.disk_usage(mnt).free
    least, flags, answers = [start], set(), {"smtp": set(), "append": set(), "upload": set()}
    stop = threading.Event()

    def sampler():
        n = 0
        while not stop.is_set():
            least[0] = min(least[0], shutil.disk_usage(mnt).free)
            if n % 5 == 0:
                flags.add(refusing(d))
            n += 1
            time.sleep(0.05)

    def sender(w):
        for i in range(12):
            answers["smtp"].add(send(smtp, f"floor-{w}-{i}", 600_000 + 100_000 * w))

    def appender():
        for i in range(6):
            typ, text = append_large(imap, f"floor-append-{i}", 400_000)
            answers["append"].add((typ, text.split("]")[0] + "]"))

    def uploader():
        for i in range(6):
            up = requests.post(f"{base}/jmap/upload/{USER}/", data=message(f"floor-upload-{i}", 3_000_000).encode(),
                               headers={"Content-Type": "message/rfc822"}, auth=(USER, PASSWORD), timeout=60)
            answers["upload"].add(up.status_code)

    threads = [threading.Thread(target=sampler)]
    threads += [threading.Thread(target=sender, args=(w,)) for w in range(6)]
    threads += [threading.Thread(target=appender), threading.Thread(target=uploader)]
    for t in threads[1:]:
        t.start()
    threads[0].start()
    for t in threads[1:]:
        t.join()
    stop.set()
    threads[0].join()
    assert answers == {"smtp": {(452, "4.3.1 insufficient system storage, try later")},
                       "append": {("NO", "[UNAVAILABLE]")}, "upload": {503}}, answers
    # Some 36 MB of mail refused: what it took is the probe's file of 1 MB
    # and a few lines of the engine's log.
    assert least[0] >= start - (3 << 20), (start, least[0])
    assert flags == {1}, flags
    assert len(d.lines_with("the store takes writes again")) == resumed
    (mnt / "filler").unlink()
    wait_for_writes(d, "the store never took writes again")
    assert send(smtp, "floor-after", SMALL)[0] == 250
    tags = [f"floor-{w}-{i}" for w in range(6) for i in range(12)] + [f"floor-append-{i}" for i in range(6)]
    seen = copies(imap, tags + ["floor-before", "floor-after"], [])
    assert {t: n for t, n in seen.items() if n != (1 if t in ("floor-before", "floor-after") else 0)} == {}
    assert d.stop() == 0


def append_large(addr, tag, size):
    c = imap_session(addr)
    try:
        typ, data = c.append("INBOX", None, None, message(tag, size).encode())
        return typ, data[0].decode()
    finally:
        c.logout()
