"""Bodies of purged messages in the blob store (files under the data directory) with a collection grace: a body no
message holds any more stays while its grace runs, and mirvakd's collection sweep deletes its file once the grace has
passed; a body a copy in another mailbox still holds, and one stored again after its purge, stay. The grace must
cover the outbound retry window (58860 s), so its passing is a wall clock moved ahead with libfaketime across a
restart."""

import imaplib
import time

from conftest import Mirvakd, faked_clock, run_seed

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
