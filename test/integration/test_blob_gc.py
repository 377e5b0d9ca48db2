"""Bodies of purged messages in the blob store (files under the data directory) with a collection grace: a body no
message holds any more stays while its grace runs, and mirvakd's collection sweep deletes its file once the grace has
passed; a body a copy in another mailbox still holds, and one stored again after its purge, stay. The grace must
cover the outbound retry window (58860 s), so its passing is a wall clock moved ahead with libfaketime across a
restart. Sent mail's bodies (the signed copies the outbound queue delivers) go the same way once delivered."""

import imaplib
import re
import smtplib
import ssl
import subprocess
import time
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

from conftest import Mirvakd, faked_clock, run_seed
from test_smtp import make_cert
from test_submission import sink  # noqa: F401 (fixture)

DOMAIN = "gc.example"
PASSWORD = "collectionsweeppw"
GRACE = 58860


def body(subject):
    return (f"From: a@{DOMAIN}\r\nTo: user0@{DOMAIN}\r\nSubject: {subject}\r\n\r\n" +
            "".join(f"line {i} of {subject}\r\n" for i in range(200))).encode()


def body_files(data_dir):
    """{subject: path} of the body files in the blob store."""
    found = {}
    for path in (data_dir / "blobs").rglob("*"):
        if path.is_file():
            for line in path.read_bytes().split(b"\r\n"):
                if line.startswith(b"Subject: "):
                    found[line[9:].decode()] = path
                    break
    return found


def purge(c, mailbox, subject):
    c.select(mailbox)
    uids = c.uid("SEARCH", None, "SUBJECT", f'"{subject}"')[1][0].split()
    assert len(uids) == 1, (mailbox, subject, uids)
    assert c.uid("STORE", uids[0], "+FLAGS", r"(\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"


def sweeps(d):
    return len(d.lines_with("blob GC sweep"))


def test_a_purged_body_is_deleted_only_after_its_grace_and_only_while_nothing_holds_it(tmp_path):
    m = Mirvakd(tmp_path)
    m.data_dir.mkdir(parents=True, exist_ok=True)
    env = m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Gc", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "0")
    settings = {"MIRVAK_BLOB_GC_GRACE_SECS": str(GRACE), "MIRVAK_BLOB_GC_SWEEP_SECS": "1",
                "MIRVAK_BLOB_INLINE_MAX": "off", "MIRVAK_LOG": "info,mirvakd=debug"}
    try:
        d = m.start(settings)
        d.wait_for(f"blob GC deferred; the collection sweep deletes released bodies once their grace has passed")
        host, port = d.addr("imap_addr").rsplit(":", 1)
        c = imaplib.IMAP4(host, int(port), timeout=20)
        c.login(f"user0@{DOMAIN}", PASSWORD)
        assert c.create("Archive")[0] == "OK"
        for subject in ("purged", "copied", "stored again"):
            assert c.append("INBOX", None, None, body(subject))[0] == "OK"
        c.select("INBOX")
        uid = c.uid("SEARCH", None, "SUBJECT", '"copied"')[1][0]
        assert c.uid("COPY", uid, "Archive")[0] == "OK"
        files = body_files(m.data_dir)
        assert sorted(files) == ["copied", "purged", "stored again"]
        # The last holder of "purged" and of "stored again" goes; "copied" keeps its copy in Archive.
        for subject in ("purged", "copied", "stored again"):
            purge(c, "INBOX", subject)
        # "stored again" comes back before its grace has passed: a message holds the body again.
        assert c.append("Archive", None, None, body("stored again"))[0] == "OK"
        c.logout()
        # Sweeps run while the grace does: they find nothing due and delete nothing.
        before = sweeps(d)
        deadline = time.monotonic() + 30
        while sweeps(d) < before + 2:
            assert time.monotonic() < deadline, d.log
            time.sleep(0.1)
        assert d.lines_with("blob GC sweep deleted") == []
        assert {s: p.exists() for s, p in files.items()} == {"purged": True, "copied": True, "stored again": True}
        assert d.stop() == 0

        # The grace has passed: the first sweep deletes the unheld body and clears what is held again.
        d = m.start({**settings, **faked_clock(f"+{GRACE + 60}")})
        line = d.wait_for("blob GC sweep deleted=", timeout=60)
        assert "deleted=1 kept=1 left=0" in line, line
        assert {s: p.exists() for s, p in files.items()} == {"purged": False, "copied": True, "stored again": True}
        # Both holders read their bodies whole.
        host, port = d.addr("imap_addr").rsplit(":", 1)
        c = imaplib.IMAP4(host, int(port), timeout=20)
        c.login(f"user0@{DOMAIN}", PASSWORD)
        c.select("Archive")
        got = sorted(c.fetch(n, "(BODY.PEEK[])")[1][0][1] for n in c.search(None, "ALL")[1][0].split())
        assert got == sorted([body("copied"), body("stored again")])
        c.logout()
        assert d.stop() == 0
    finally:
        m.cleanup()


def read_blob_files(data_dir):
    """(path, bytes) of every body file in the blob store; a file the sweep deletes while it is
    read is left out."""
    out = []
    for p in (data_dir / "blobs").rglob("*"):
        try:
            if p.is_file():
                out.append((p, b"\r\n" + p.read_bytes()))
        except FileNotFoundError:
            pass
    return out


def all_body_files(data_dir, subject):
    """The body files in the blob store whose Subject is SUBJECT."""
    return [p for p, body in read_blob_files(data_dir) if f"\r\nSubject: {subject}\r\n".encode() in body]


def sent_subjects(data_dir):
    """The n of every "sent n" body in the blob store, from one reading of it."""
    found = set()
    for _, body in read_blob_files(data_dir):
        m = re.search(rb"\r\nSubject: sent (\d+)\r\n", body)
        if m:
            found.add(int(m.group(1)))
    return found


def test_sent_bodies_are_collected_once_delivered_unless_a_mailbox_holds_them(tmp_path, sink):
    m = Mirvakd(tmp_path)
    m.data_dir.mkdir(parents=True, exist_ok=True)
    env = m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Gc", "--domain", DOMAIN, "--mailboxes", "1", "--msgs-per-mailbox", "0")
    cert, key = make_cert(tmp_path)
    dkim = tmp_path / "dkim.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", str(dkim)],
                   check=True, capture_output=True)
    settings = {"MIRVAK_BLOB_GC_GRACE_SECS": str(GRACE), "MIRVAK_BLOB_GC_SWEEP_SECS": "1",
                "MIRVAK_BLOB_INLINE_MAX": "off", "MIRVAK_LOG": "info,mirvakd=debug",
                "MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(key), "MIRVAK_HOSTNAME": "mx.test",
                "MIRVAK_DKIM_KEY": str(dkim), "MIRVAK_DKIM_DOMAIN": DOMAIN,
                "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic"}
    user = f"user0@{DOMAIN}"
    count = 200
    try:
        d = m.start(settings)
        host, port = d.addr("submission_addr").rsplit(":", 1)
        with smtplib.SMTP(host, int(port), timeout=20) as s:
            s.starttls(context=ssl._create_unverified_context())
            s.login(user, PASSWORD)
            for n in range(count):
                msg = EmailMessage()
                msg["From"], msg["To"], msg["Date"] = user, f"peer{n % 3}@remote.example", formatdate()
                msg["Subject"], msg["Message-ID"] = f"sent {n}", make_msgid(domain=DOMAIN)
                msg.set_content("".join(f"line {i} of sent {n}\n" for i in range(100)))
                assert s.send_message(msg) == {}
        received = sink[0].wait(count, timeout=120)
        # One delivered copy is also kept in the sender's Sent, byte for byte.
        kept = next(content for _, _, content in received if b"\r\nSubject: sent 7\r\n" in content)
        c = imaplib.IMAP4(*d.addr("imap_addr").rsplit(":", 1))
        c.login(user, PASSWORD)
        c.create("Sent")
        assert c.append("Sent", None, None, kept)[0] == "OK"
        c.logout()
        assert len(all_body_files(m.data_dir, "sent 7")) == 1, "the Sent copy shares the delivered body"
        # While the grace runs, every body stays.
        before = sweeps(d)
        deadline = time.monotonic() + 30
        while sweeps(d) < before + 2:
            assert time.monotonic() < deadline, d.log
            time.sleep(0.1)
        assert sent_subjects(m.data_dir) == set(range(count))
        assert d.stop() == 0

        # The grace has passed: the delivered bodies go, the one Sent holds stays and reads whole.
        d = m.start({**settings, **faked_clock(f"+{GRACE + 60}")})
        deadline = time.monotonic() + 60
        while sent_subjects(m.data_dir) - {7}:
            assert time.monotonic() < deadline, d.log
            time.sleep(0.2)
        assert len(all_body_files(m.data_dir, "sent 7")) == 1
        c = imaplib.IMAP4(*d.addr("imap_addr").rsplit(":", 1))
        c.login(user, PASSWORD)
        c.select("Sent")
        assert c.fetch("1", "(BODY.PEEK[])")[1][0][1] == kept
        c.logout()
        assert d.stop() == 0
    finally:
        m.cleanup()
