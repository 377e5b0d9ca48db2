"""Mailbox counts on mirvakd with its default settings (the stored per-mailbox
counters are trusted): after every kind of write (IMAP APPEND, SMTP
delivery, COPY, MOVE, flag changes, EXPUNGE, a restore of an expunged
message, JMAP Email/set and Email/import, a Mailbox/set destroy of a mailbox
with its messages and its re-creation) the counts IMAP STATUS gives and the
totalEmails / unreadEmails of JMAP Mailbox/get agree with the messages a
UID SEARCH finds, driven with imaplib, smtplib and requests."""

import imaplib
import json
import smtplib
import time

import requests

from conftest import host_port, run_seed

DOMAIN = "counts.example"
PASSWORD = "countspw4tests-x"
ALICE = f"user0@{DOMAIN}"
WAIT = 15
USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"]


def imap(d):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    assert c.login(ALICE, PASSWORD)[0] == "OK"
    return c


class Jmap:
    def __init__(self, d):
        self.base = f"http://{d.addr('jmap_addr')}"
        self.s = requests.Session()
        self.s.auth = (ALICE, PASSWORD)

    def call(self, method, args):
        body = {"using": USING, "methodCalls": [[method, {"accountId": ALICE, **args}, "c0"]]}
        r = self.s.post(f"{self.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"},
                        timeout=WAIT)
        assert r.status_code == 200, r.text
        name, out, _ = r.json()["methodResponses"][0]
        assert name == method, out
        return out

    def boxes(self):
        return {m["name"]: m for m in self.call("Mailbox/get", {})["list"]}


def truth(c, mailbox):
    """(messages, unseen) as UID SEARCH finds them."""
    typ, _ = c.select(mailbox, readonly=True)
    assert typ == "OK", mailbox
    counts = []
    for key in ("ALL", "UNSEEN"):
        typ, data = c.uid("SEARCH", None, key)
        assert typ == "OK", data
        counts.append(len(data[0].split()))
    c.close()
    return tuple(counts)


def status(c, mailbox):
    typ, data = c.status(mailbox, "(MESSAGES UNSEEN)")
    assert typ == "OK", data
    words = data[0].decode().rsplit("(", 1)[1].rstrip(")").split()
    got = dict(zip(words[::2], words[1::2]))
    return int(got["MESSAGES"]), int(got["UNSEEN"])


def check(d, j, step, mailboxes):
    c = imap(d)
    try:
        boxes = j.boxes()
        for name in mailboxes:
            want = truth(c, name)
            assert status(c, name) == want, (step, name)
            m = boxes[name]
            assert (m["totalEmails"], m["unreadEmails"]) == want, (step, name, m)
            typ, data = c.select(name, readonly=True)
            assert typ == "OK" and int(data[0]) == want[0], (step, name, data)
            c.close()
    finally:
        c.logout()


def deliver(d, subject):
    raw = (f"From: someone@remote.example\r\nTo: {ALICE}\r\nSubject: {subject}\r\n"
           f"Message-ID: <{time.monotonic_ns()}@remote.example>\r\n\r\nbody of {subject}\r\n").encode()
    with smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=WAIT) as s:
        s.ehlo("client.remote.example")
        s.mail("someone@remote.example")
        s.rcpt(ALICE)
        code, reply = s.data(raw)
    assert code == 250, reply


def wait_count(d, mailbox, n):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        c = imap(d)
        try:
            if truth(c, mailbox)[0] == n:
                return
        finally:
            c.logout()
        time.sleep(0.1)
    raise AssertionError(f"{mailbox} never held {n} messages")


def test_counts_agree_after_every_kind_of_write(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Counts", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "3", "--bytes-per-mailbox", "3000", "--concurrency", "1")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_UNDELETE_DAYS": "1", "MIRVAK_MBOX_COUNT": "on"})
    assert "mailbox count keys trusted for EXISTS/STATUS/total" in d.wait_for("mailbox count keys trusted")
    j = Jmap(d)
    c = imap(d)
    for name in ("Other", "Archive"):
        assert c.create(name)[0] == "OK"
    all_boxes = ("INBOX", "Other", "Archive")
    check(d, j, "seeded", all_boxes)

    for i, flags in enumerate((None, r"(\Seen)", r"(\Seen \Flagged)")):
        assert c.append("INBOX", flags, None, f"Subject: a{i}\r\nFrom: a@a.example\r\n\r\nbody {i}\r\n".encode())[0] == "OK"
    check(d, j, "append", all_boxes)

    deliver(d, "delivered one")
    wait_count(d, "INBOX", 7)
    check(d, j, "delivery", all_boxes)

    assert c.select("INBOX")[0] == "OK"
    assert c.uid("COPY", "1:*", "Other")[0] == "OK"
    check(d, j, "copy", all_boxes)

    assert c.select("Other")[0] == "OK"
    typ, data = c.uid("SEARCH", None, "ALL")
    first, second = data[0].split()[:2]
    assert c.uid("MOVE", b"%s,%s" % (first, second), "Archive")[0] == "OK"
    check(d, j, "move", all_boxes)

    assert c.select("INBOX")[0] == "OK"
    assert c.store("1:2", "+FLAGS", r"(\Seen)")[0] == "OK"
    assert c.store("3", "-FLAGS", r"(\Seen)")[0] == "OK"
    check(d, j, "flags", all_boxes)

    assert c.select("INBOX")[0] == "OK"
    assert c.store("1", "+FLAGS", r"(\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    check(d, j, "expunge", all_boxes)

    s = requests.Session()
    s.auth = (ALICE, PASSWORD)
    items = s.get(f"{j.base}/account/deleted", timeout=WAIT).json()["items"]
    assert len(items) == 1, items
    r = s.post(f"{j.base}/account/deleted/{items[0]['handle']}/restore", timeout=WAIT)
    assert r.status_code == 200, r.text
    check(d, j, "restore", all_boxes)

    boxes = j.boxes()
    ids = j.call("Email/query", {"filter": {"inMailbox": boxes["INBOX"]["id"]}})["ids"]
    assert len(ids) == 7
    done = j.call("Email/set", {"destroy": [ids[0]],
                                "update": {ids[1]: {"mailboxIds": {boxes["Archive"]["id"]: True}},
                                           ids[2]: {"keywords/$seen": True}, ids[3]: {"keywords": {}}}})
    assert done["destroyed"] == [ids[0]] and len(done["updated"]) == 3, done
    check(d, j, "Email/set", all_boxes)

    raw = b"Subject: imported\r\nFrom: b@b.example\r\n\r\nimported body\r\n"
    up = s.post(f"{j.base}/jmap/upload/{ALICE}/", data=raw, headers={"Content-Type": "message/rfc822"}, timeout=WAIT)
    assert up.status_code in (200, 201), up.text
    imported = j.call("Email/import", {"emails": {"i": {"blobId": up.json()["blobId"],
                                                         "mailboxIds": {boxes["Other"]["id"]: True}}}})
    assert "i" in imported["created"], imported
    check(d, j, "Email/import", all_boxes)

    gone = j.call("Mailbox/set", {"destroy": [boxes["Other"]["id"]], "onDestroyRemoveEmails": True})
    assert gone["destroyed"] == [boxes["Other"]["id"]], gone
    check(d, j, "Mailbox/set destroy", ("INBOX", "Archive"))
    assert c.create("Other")[0] == "OK"
    check(d, j, "re-created", all_boxes)
    assert c.append("Other", None, None, b"Subject: again\r\n\r\nagain\r\n")[0] == "OK"
    check(d, j, "append after re-creation", all_boxes)
    c.logout()
    assert d.stop() == 0
