"""JMAP Email and Thread objects on the running mirvakd, driven with requests,
beside python3's imaplib and smtplib on the same account: each protocol sees
the other's changes, Email/changes reports every write exactly once, and the
message builder's output and the header forms agree with Python's email
package."""

import base64
import email
import email.policy
import email.utils
import imaplib
import json
import re
import shutil
import smtplib
import socket
import subprocess
import threading
import time
from datetime import timezone
from pathlib import Path

import pytest
import requests

from conftest import free_port, run_seed
from test_smtp_checks import AUDIENCE, ISSUER, provider  # noqa: F401  (the HTTPS key-set fixture)

DOMAIN = "mail.example"
PASSWORD = "jmapmailpw4tests"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"]


class Client:
    """A JMAP client of one account, which logs in with `password` and names the capabilities in `using`."""
    using, password = USING, PASSWORD

    def __init__(self, base, user=ALICE):
        self.base, self.user = base, user
        self.http = requests.Session()
        self.http.auth = (user, self.password)

    def calls(self, *calls):
        body = {"using": self.using, "methodCalls": [[m, a, f"c{i}"] for i, (m, a) in enumerate(calls)]}
        r = self.http.post(f"{self.base}/jmap", data=json.dumps(body),
                           headers={"Content-Type": "application/json"}, timeout=30)
        assert r.status_code == 200, r.text
        return r.json()["methodResponses"]

    def call(self, method, args):
        name, result, _ = self.calls((method, {"accountId": self.user, **args}))[0]
        return name, result

    def ok(self, method, args):
        name, result = self.call(method, args)
        assert name == method, result
        return result

    def state(self):
        return self.ok("Email/get", {"ids": []})["state"]

    def box(self, path):
        """The Mailbox id of the mailbox at `path` (names joined by "/")."""
        boxes = {m["id"]: m for m in self.ok("Mailbox/get", {"ids": None})["list"]}

        def path_of(m):
            return m["name"] if m["parentId"] is None else path_of(boxes[m["parentId"]]) + "/" + m["name"]
        return next(i for i, m in boxes.items() if path_of(m) == path)

    def id_by_subject(self, subject):
        """The Email id of the one message whose subject holds `subject`."""
        (eid,) = self.ok("Email/query", {"filter": {"subject": subject}})["ids"]
        return eid

    def create(self, mailbox="INBOX", **fields):
        obj = {"mailboxIds": {self.box(mailbox): True}, **fields}
        r = self.ok("Email/set", {"create": {"k": obj}})
        assert "k" in r["created"], r["notCreated"]
        return r["created"]["k"]

    def get(self, ids, properties=None, **kw):
        args = {"ids": ids, **kw}
        if properties is not None:
            args["properties"] = properties
        return self.ok("Email/get", args)


def start_seeded(mirvakd, extra=None, messages=0):
    """mirvakd with the two accounts of DOMAIN (with `messages` seeded
    messages in each INBOX) and a client of the first."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Mail", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", str(messages), "--bytes-per-mailbox", str(messages * 1500),
             "--concurrency", "1")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_THREADS": "on", **(extra or {})})
    return d, Client(f"http://{d.addr('jmap_addr')}")


@pytest.fixture
def daemon(mirvakd):
    d, j = start_seeded(mirvakd)
    yield d, j
    assert d.stop() == 0


def imap(d, user=ALICE):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port))
    c.login(user, PASSWORD)
    return c


# RFC 8620's Id: what every id the server gives must match.
ID = re.compile(r"[A-Za-z0-9_-]{1,255}")


def uid_of(c, j, email_id):
    """The UID of an Email in the mailbox `c` has selected, found by its Message-ID."""
    (mid,) = j.get([email_id], ["messageId"])["list"][0]["messageId"]
    typ, data = c.uid("SEARCH", None, "HEADER", "Message-ID", f"<{mid}>")
    assert typ == "OK" and len(data[0].split()) == 1, data
    return int(data[0])


def fetch(c, uid, items):
    typ, data = c.uid("FETCH", str(uid), items)
    assert typ == "OK", data
    return data


def flags_modseq(c, uid):
    data = fetch(c, uid, "(FLAGS MODSEQ)")
    line = data[0].decode() if isinstance(data[0], bytes) else data[0][0].decode()
    flags = set(re.search(r"FLAGS \(([^)]*)\)", line).group(1).split())
    modseq = int(re.search(r"MODSEQ \((\d+)\)", line).group(1))
    return flags, modseq


def test_session_announces_mail(daemon):
    d, j = daemon
    s = j.http.get(f"{j.base}/jmap/session", timeout=30).json()
    assert "urn:ietf:params:jmap:mail" in s["capabilities"]
    mail = s["accounts"][ALICE]["accountCapabilities"]["urn:ietf:params:jmap:mail"]
    assert mail["maxMailboxesPerEmail"] == 1 and mail["maxSizeAttachmentsPerEmail"] == 76578816
    assert s["primaryAccounts"]["urn:ietf:params:jmap:mail"] == ALICE


def test_created_message_is_the_same_over_imap_and_parses_back(daemon):
    d, j = daemon
    created = j.create(
        keywords={"$seen": True, "$flagged": False},
        receivedAt="2024-03-05T07:08:09Z",
        **{"from": [{"name": "Zoë Ünïcode", "email": "zoe@mail.example"}],
           "to": [{"name": "Bob, \"the\" builder", "email": "bob@other.example"}, {"email": "c@other.example"}],
           "subject": "Grüße aus Köln – a long subject that surely has to be folded somewhere along the line",
           "inReplyTo": ["a1@x.example"],
           "textBody": [{"partId": "t"}], "htmlBody": [{"partId": "h"}],
           "bodyValues": {"t": {"value": "Hallo Welt\nzweite Zeile ✓\n"},
                          "h": {"value": "<p>Hallo <b>Welt</b></p>"}}})
    eid = created["id"]
    assert created["blobId"] == eid and ID.fullmatch(eid) and ID.fullmatch(created["threadId"])
    assert created["threadId"]
    got = j.get([eid], ["raw", "subject", "from", "to", "receivedAt", "sentAt", "keywords", "size", "preview",
                        "inReplyTo", "textBody", "htmlBody", "bodyValues", "mailboxIds", "threadId"],
                fetchAllBodyValues=True)["list"][0]
    raw = base64.b64decode(got["raw"])
    assert got["size"] == created["size"] == len(raw)

    c = imap(d)
    c.select("INBOX")
    body = fetch(c, uid_of(c, j, eid), "(BODY.PEEK[])")[0][1]
    assert body == raw
    c.logout()
    # The blob download serves the same octets; a part by its own blob id.
    dl = j.http.get(f"{j.base}/jmap/download/{ALICE}/{requests.utils.quote(eid, safe='')}/m.eml", timeout=30)
    assert dl.status_code == 200 and dl.content == body
    assert dl.headers["content-type"] == "message/rfc822"
    part = got["textBody"][0]
    dl = j.http.get(f"{j.base}/jmap/download/{ALICE}/{requests.utils.quote(part['blobId'], safe='')}/t.txt",
                    timeout=30)
    assert dl.status_code == 200 and dl.headers["content-type"] == "text/plain"
    assert dl.content.decode().replace("\r\n", "\n") == "Hallo Welt\nzweite Zeile ✓\n\n"
    assert ID.fullmatch(part["blobId"]), part
    for account, blob in ((ALICE, "INBOX:999"), (BOB, eid), (ALICE, eid + "-99"), (ALICE, eid + "#1")):
        r = j.http.get(f"{j.base}/jmap/download/{account}/{requests.utils.quote(blob, safe='')}/x", timeout=30)
        assert r.status_code == 404, (account, blob)
    assert requests.get(f"{j.base}/jmap/download/{ALICE}/{eid}/x", timeout=30).status_code == 401

    # Python's email reads the builder's output as we wrote it.
    m = email.message_from_bytes(raw, policy=email.policy.default)
    assert str(m["Subject"]) == got["subject"] == \
        "Grüße aus Köln – a long subject that surely has to be folded somewhere along the line"
    assert [(a.display_name, a.addr_spec) for a in m["From"].addresses] == [("Zoë Ünïcode", "zoe@mail.example")]
    assert [(a.display_name, a.addr_spec) for a in m["To"].addresses] == \
        [("Bob, \"the\" builder", "bob@other.example"), ("", "c@other.example")]
    assert got["from"] == [{"name": "Zoë Ünïcode", "email": "zoe@mail.example"}]
    assert m["In-Reply-To"] == "<a1@x.example>" and got["inReplyTo"] == ["a1@x.example"]
    assert email.utils.parsedate_to_datetime(m["Date"]).astimezone(timezone.utc).isoformat() == \
        "2024-03-05T07:08:09+00:00"
    assert got["receivedAt"] == got["sentAt"] == "2024-03-05T07:08:09Z"
    assert got["keywords"] == {"$seen": True}
    assert got["mailboxIds"] == {j.box("INBOX"): True}
    assert m.get_content_type() == "multipart/alternative"
    # The builder ends the text with a line break of its own.
    assert m.get_body(("plain",)).get_content().replace("\r\n", "\n") == "Hallo Welt\nzweite Zeile ✓\n\n"
    assert got["preview"] == "Hallo Welt zweite Zeile ✓"
    text_part = got["textBody"][0]["partId"]
    assert got["bodyValues"][text_part]["value"].replace("\r\n", "\n") == "Hallo Welt\nzweite Zeile ✓\n\n"
    for line in raw.split(b"\r\n\r\n")[0].split(b"\r\n"):
        assert len(line) <= 998


def test_keywords_and_flags_are_seen_both_ways(daemon):
    d, j = daemon
    eid = j.create(subject="flags")["id"]
    c = imap(d)
    c.select("INBOX")
    uid = uid_of(c, j, eid)
    flags0, modseq0 = flags_modseq(c, uid)
    assert flags0 == set()

    r = j.ok("Email/set", {"update": {eid: {"keywords/$seen": True, "keywords/$flagged": True,
                                           "keywords/$label1": True}}})
    assert r["updated"] == {eid: None}, r
    flags1, modseq1 = flags_modseq(c, uid)
    assert flags1 == {"\\Seen", "\\Flagged", "$label1"}
    assert modseq1 > modseq0

    # IMAP's change is seen by JMAP.
    state = j.state()
    typ, _ = c.uid("STORE", str(uid), "+FLAGS", "(\\Answered)")
    assert typ == "OK"
    c.uid("STORE", str(uid), "-FLAGS", "(\\Seen)")
    got = j.get([eid], ["keywords"])["list"][0]
    assert got["keywords"] == {"$flagged": True, "$label1": True, "$answered": True}
    ch = j.ok("Email/changes", {"sinceState": state})
    assert ch["updated"] == [eid] and ch["created"] == [] and ch["destroyed"] == []

    # Whole keywords replace the set; null clears it.
    j.ok("Email/set", {"update": {eid: {"keywords": {"$draft": True}}}})
    assert flags_modseq(c, uid)[0] == {"\\Draft"}
    j.ok("Email/set", {"update": {eid: {"keywords": None}}})
    assert flags_modseq(c, uid)[0] == set()
    c.logout()


def test_changes_report_every_write_once_across_pages(daemon):
    d, j = daemon
    c = imap(d)
    c.create("Archive")
    a = j.create(subject="a")["id"]                              # moved after the state
    old = j.create(subject="old")["id"]                          # destroyed after the state
    pre = j.create(subject="pre")["id"]                          # flagged over IMAP after the state
    start = j.state()

    b = j.create(subject="b")["id"]                              # created, then updated
    gone = j.create(subject="gone")["id"]                        # created, then destroyed
    j.ok("Email/set", {"update": {b: {"keywords/$seen": True}}})
    j.ok("Email/set", {"destroy": [gone, old]})
    inbox, archive = j.box("INBOX"), j.box("Archive")
    # A move keeps the Email's id: nothing but what the client set changed.
    assert j.ok("Email/set", {"update": {a: {"mailboxIds": {archive: True}}}})["updated"] == {a: None}
    # One call over two mailboxes answers in the order asked.
    r = j.get([b, a, "Archive:999", pre, gone], ["mailboxIds", "subject"])
    assert [(e["id"], e["subject"], e["mailboxIds"]) for e in r["list"]] == \
        [(b, "b", {inbox: True}), (a, "a", {archive: True}), (pre, "pre", {inbox: True})]
    assert r["notFound"] == ["Archive:999", gone]
    c.select("INBOX")
    assert c.uid("STORE", str(uid_of(c, j, pre)), "+FLAGS", "(\\Flagged)")[0] == "OK"
    # IMAP append and SMTP delivery.
    c.append("INBOX", None, None, b"From: x@y.example\r\nSubject: appended\r\n\r\nhi\r\n")
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=30) as s:
        s.sendmail("ann@outside.example", [ALICE],
                   b"From: ann@outside.example\r\nTo: " + ALICE.encode() + b"\r\nSubject: smtp\r\n\r\nhello\r\n")
    deadline = time.monotonic() + 20
    while True:
        c.select("INBOX")
        typ, data = c.uid("SEARCH", None, "SUBJECT", "smtp")
        if data[0] or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert data[0], "the SMTP message never arrived"
    c.logout()
    smtp_id, imap_id = j.id_by_subject("smtp"), j.id_by_subject("appended")

    expected_created = {b, imap_id, smtp_id}
    expected_destroyed = {old}

    whole = j.ok("Email/changes", {"sinceState": start})
    assert not whole["hasMoreChanges"]
    assert set(whole["created"]) == expected_created and len(whole["created"]) == 3
    assert sorted(whole["destroyed"]) == sorted(expected_destroyed)
    assert sorted(whole["updated"]) == sorted([a, pre])
    assert whole["newState"] == j.state()

    for page in (1, 2, 3):
        state, created, updated, destroyed, rounds = start, [], [], [], 0
        while True:
            r = j.ok("Email/changes", {"sinceState": state, "maxChanges": page})
            assert len(r["created"]) + len(r["updated"]) + len(r["destroyed"]) <= max(page, 2)
            created += r["created"]
            updated += r["updated"]
            destroyed += r["destroyed"]
            state = r["newState"]
            rounds += 1
            if not r["hasMoreChanges"]:
                break
            assert rounds < 50
        # Across pages an id may be both created and later destroyed or
        # updated; what matters is that nothing is lost or repeated.
        assert len(created) == len(set(created)), created
        assert expected_created <= set(created)
        assert set(destroyed) - {gone} == expected_destroyed
        assert len(destroyed) == len(set(destroyed))
        assert set(updated) - {b} == {pre, a}
        assert state == j.state()
    # A move is one update of the Email, on any page size.
    r = j.ok("Email/changes", {"sinceState": str(int(start) + 5), "maxChanges": 1})
    assert r["hasMoreChanges"]
    assert (r["created"], r["updated"], r["destroyed"]) == ([], [a], []), r


def test_changes_refusals(daemon):
    d, j = daemon
    state = j.state()
    for since in ("-1", "5.0", "18446744073709551616", "", " 1", "+"):
        name, r = j.call("Email/changes", {"sinceState": since})
        assert (name, r["type"]) == ("error", "cannotCalculateChanges"), (since, r)
    name, r = j.call("Email/changes", {"sinceState": str(int(state) + 1)})
    assert r == {"type": "cannotCalculateChanges", "description": "sinceState is ahead of the current state"}
    name, r = j.call("Email/changes", {"sinceState": 5})
    assert r["type"] == "invalidArguments"
    r = j.ok("Email/changes", {"sinceState": "+" + state})
    assert r["oldState"] == "+" + state and r["newState"] == state and not r["hasMoreChanges"]


RAW_HEADERS = (
    b"From: =?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>, \"Doe, J.\" <j@x.example>\r\n"
    b"To: Team: a@x.example, =?UTF-8?B?w4FsZg==?= <b@x.example>;, solo@x.example\r\n"
    b"Cc: undisclosed-recipients:;\r\n"
    b"Subject: =?UTF-8?B?R3LDvMOfZQ==?= and =?ISO-8859-1?Q?caf=E9?=\r\n"
    b"  folded\ttail\r\n"
    b"Subject: second subject\r\n"
    b"Date: Tue, 05 Mar 2024 08:08:09 +0100\r\n"
    b"Message-ID: <one@x.example>\r\n"
    b"References: <r1@x.example> <r2@x.example>\r\n"
    b"List-Unsubscribe: <mailto:u@x.example?subject=unsub>, <https://x.example/u>\r\n"
    b"X-Weird: =?UTF-8?Q?a_b?= plain\r\n"
    b"MIME-Version: 1.0\r\n"
    b"Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    b"\r\n"
    b"--XX\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    b"caf=E9 au lait\r\n"
    b"--XX\r\nContent-Type: application/pdf\r\n"
    b"Content-Disposition: attachment; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf\r\n"
    b"Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8=\r\n"
    b"--XX--\r\n")


def oracle_addresses(header):
    return [{"name": a.display_name or None, "email": a.addr_spec} for a in header.addresses]


def test_header_forms_agree_with_python_email(daemon):
    d, j = daemon
    c = imap(d)
    assert c.append("INBOX", None, None, RAW_HEADERS)[0] == "OK"
    c.select("INBOX")
    c.logout()
    (eid,) = j.ok("Email/query", {"filter": {"inMailbox": j.box("INBOX")}})["ids"]
    props = ["header:Subject:asText", "header:subject:asText:all", "header:From:asAddresses",
             "header:To:asAddresses", "header:To:asGroupedAddresses", "header:Cc:asGroupedAddresses",
             "header:Message-ID:asMessageIds", "header:References:asMessageIds", "header:Date:asDate",
             "header:List-Unsubscribe:asURLs", "header:X-Weird:asText", "header:X-Weird", "header:X-Missing",
             "header:X-Missing:all", "subject", "from", "to", "sentAt", "messageId", "references",
             "attachments", "hasAttachment", "bodyValues", "headers"]
    got = j.get([eid], props, fetchTextBodyValues=True)["list"][0]
    m = email.message_from_bytes(RAW_HEADERS, policy=email.policy.default)
    subjects = m.get_all("Subject")
    assert got["header:Subject:asText"] == " ".join(str(subjects[-1]).split())
    assert got["header:subject:asText:all"] == [" ".join(str(s).split()) for s in subjects]
    assert got["subject"] == str(subjects[0])
    assert got["header:From:asAddresses"] == oracle_addresses(m["From"]) == got["from"]
    assert got["header:To:asAddresses"] == oracle_addresses(m["To"]) == got["to"]
    groups = [{"name": g.display_name, "addresses": [{"name": a.display_name or None, "email": a.addr_spec}
                                                      for a in g.addresses]} for g in m["To"].groups]
    assert got["header:To:asGroupedAddresses"] == groups
    assert got["header:Cc:asGroupedAddresses"] == [{"name": "undisclosed-recipients", "addresses": []}]
    assert got["header:Message-ID:asMessageIds"] == [m["Message-ID"].strip("<>")] == got["messageId"]
    assert got["header:References:asMessageIds"] == [r.strip("<>") for r in m["References"].split()]
    assert got["references"] == got["header:References:asMessageIds"]
    date = m["Date"].datetime.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    assert got["header:Date:asDate"] == date == got["sentAt"]
    assert got["header:List-Unsubscribe:asURLs"] == [u.strip().strip("<>") for u in
                                                     str(m["List-Unsubscribe"]).split(",")]
    assert got["header:X-Weird:asText"] == str(m["X-Weird"])
    assert got["header:X-Weird"] == " =?UTF-8?Q?a_b?= plain"
    assert got["header:X-Missing"] is None and got["header:X-Missing:all"] == []
    assert [h["name"] for h in got["headers"]] == list(m.keys())
    # RFC 2231 file name and the charset of the text part.
    att = list(m.iter_attachments())[0]
    assert got["hasAttachment"] is True
    assert [a["name"] for a in got["attachments"]] == [att.get_filename()] == ["Résumé.pdf"]
    assert got["attachments"][0]["type"] == "application/pdf" and got["attachments"][0]["size"] == 5
    text = m.get_body(("plain",)).get_content()
    assert [v["value"] for v in got["bodyValues"].values()] == [text]

    # The attachment is a blob of its own: Email/import of a part that is no
    # message is refused, a whole message is stored again as it was.
    name, r = j.call("Email/import", {"emails": {
        "part": {"blobId": got["attachments"][0]["blobId"], "mailboxIds": {j.box("INBOX"): True}},
        "whole": {"blobId": eid, "mailboxIds": {j.box("INBOX"): True}, "keywords": {"$seen": True},
                  "receivedAt": "2020-01-02T03:04:05Z"}}})
    assert r["notCreated"]["part"]["type"] == "invalidEmail"
    copy = r["created"]["whole"]
    got2 = j.get([copy["id"], eid], ["raw", "keywords", "receivedAt"])["list"]
    assert got2[0]["raw"] == got2[1]["raw"]
    assert got2[0]["keywords"] == {"$seen": True} and got2[0]["receivedAt"] == "2020-01-02T03:04:05Z"


def test_get_projection_edges(daemon):
    d, j = daemon
    eid = j.create(subject="edges", textBody=[{"partId": "1"}], bodyValues={"1": {"value": "héllo"}})["id"]
    # The ids argument's faults, a member's type before the count.
    too_many = {"type": "requestTooLarge", "description": "at most 500 ids per Email/get"}
    for ids, want in ((None, {"type": "requestTooLarge", "description": "Email/get requires an explicit `ids` array"}),
                      ("x", {"type": "invalidArguments", "description": "ids must be an array or null"}),
                      (["x", 1], {"type": "invalidArguments", "description": "every member of ids must be a string"}),
                      (["x"] * 500 + [None],
                       {"type": "invalidArguments", "description": "every member of ids must be a string"}),
                      (["x"] * 501, too_many)):
        name, r = j.call("Email/get", {"ids": ids})
        assert (name, r) == ("error", want), ids
    name, r = j.call("Email/get", {})
    assert r == {"type": "requestTooLarge", "description": "Email/get requires an explicit `ids` array"}
    # An id given more than once is answered once.
    assert j.ok("Email/get", {"ids": ["x"] * 500})["notFound"] == ["x"]
    for bad in ("header:Subject:asText:asRaw", "header:Subject:", "header::asText", "header:My Field", "Subject"):
        name, r = j.call("Email/get", {"ids": [eid], "properties": [bad]})
        assert r == {"type": "invalidArguments", "description": f"unknown Email property: {bad}"}
    name, r = j.call("Email/get", {"ids": [eid], "bodyProperties": ["header:X"]})
    assert r["type"] == "invalidArguments"
    r = j.get([eid, "INBOX:999", "nope", "INBOX:007"], [])
    assert [e["id"] for e in r["list"]] == [eid] and r["notFound"] == ["INBOX:999", "nope", "INBOX:007"]
    for limit, value, cut in ((2, "h", True), (6, "héllo", False), (0, "", True), (-1, "héllo", False),
                              (2.5, "héllo", False)):
        got = j.get([eid], ["bodyValues"], fetchTextBodyValues=True, maxBodyValueBytes=limit)["list"][0]
        v = list(got["bodyValues"].values())[0]
        assert (v["value"].rstrip("\r\n"), v["isTruncated"]) == (value, cut) or \
            (limit == 6 and v["isTruncated"]), (limit, v)
    # Thread/get answers the thread Email/get reports.
    tid = j.get([eid], ["threadId"])["list"][0]["threadId"]
    t = j.ok("Thread/get", {"ids": [tid, tid, "T", "Tnope:1"]})
    assert t["list"] == [{"id": tid, "emailIds": [eid]}] and t["notFound"] == ["T", "Tnope:1"]
    name, r = j.call("Thread/get", {})
    assert r["type"] == "requestTooLarge"


def test_replies_join_the_thread(daemon):
    d, j = daemon
    first = j.create(subject="plans", textBody=[{"partId": "1"}], bodyValues={"1": {"value": "x"}})
    mid = j.get([first["id"]], ["messageId"])["list"][0]["messageId"][0]
    second = j.create(subject="Re: plans", inReplyTo=[mid])
    t = j.ok("Thread/get", {"ids": [second["threadId"]]})
    assert sorted(t["list"][0]["emailIds"]) == sorted([first["id"], second["id"]])
    assert second["threadId"] == first["threadId"]


def test_bad_input_is_refused_per_object_and_changes_nothing(daemon):
    d, j = daemon
    c = imap(d, BOB)
    c.create("BobOnly")
    c.logout()
    eid = j.create(subject="target", keywords={"$seen": True})["id"]
    inbox = j.box("INBOX")
    state = j.state()
    r = j.ok("Email/set", {"update": {
        eid: {"keywords/$flagged": True, "subject": "x"},
    }})
    assert r["notUpdated"][eid]["type"] == "invalidProperties" and r["notUpdated"][eid]["properties"] == ["subject"]
    cases = [
        ({"keywords": {"$seen": True, "bad keyword": True}}, "invalidProperties"),
        ({"keywords": {"$seen": True, "a(b": True}}, "invalidProperties"),
        ({"keywords/$flagged": False}, "invalidPatch"),
        ({"keywords": {}, "keywords/$seen": None}, "invalidPatch"),
        ({f"mailboxIds/{inbox}": None}, "invalidPatch"),
        ({"keywords": {"$junk": True}, "mailboxIds": {"BobOnly": True}}, "invalidProperties"),
        ({"mailboxIds": {inbox: True, "Archive": True}}, "invalidProperties"),
        # A mailbox's name is not its id.
        ({"mailboxIds": {"INBOX": True}}, "invalidProperties"),
        ("not an object", "invalidPatch"),
    ]
    for patch, kind in cases:
        r = j.ok("Email/set", {"update": {eid: patch}})
        assert r["notUpdated"][eid]["type"] == kind, (patch, r)
    r = j.ok("Email/set", {"update": {"INBOX:999": {"keywords": {}}, "#k": {"keywords": {}}},
                           "destroy": ["INBOX:999", 5, "x"]})
    assert {k: v["type"] for k, v in r["notUpdated"].items()} == {"INBOX:999": "notFound", "#k": "notFound"}
    assert {k: v["type"] for k, v in r["notDestroyed"].items()} == {"INBOX:999": "notFound", "x": "notFound"}
    assert j.state() == state
    assert j.get([eid], ["keywords", "mailboxIds"])["list"][0] == \
        {"id": eid, "keywords": {"$seen": True}, "mailboxIds": {inbox: True}}

    big = [{"blobId": eid}] * 65
    creates = {
        "other": {"mailboxIds": {"BobOnly": True}},
        "two": {"mailboxIds": {inbox: True, "X": True}},
        "date": {"mailboxIds": {inbox: True}, "receivedAt": "2024-03-05 07:08:09"},
        "addr": {"mailboxIds": {inbox: True}, "to": [{"email": "a,b@x.example"}]},
        "part": {"mailboxIds": {inbox: True}, "textBody": [{"partId": "1"}], "headers": []},
        "kw": {"mailboxIds": {inbox: True}, "keywords": {"has space": True}},
        "many": {"mailboxIds": {inbox: True}, "attachments": big},
        "noblob": {"mailboxIds": {inbox: True}, "attachments": [{"blobId": "INBOX:4242"}]},
        "upload": {"mailboxIds": {inbox: True}, "attachments": [{"blobId": "upload-nothing"}]},
        "notobj": 7,
    }
    r = j.ok("Email/set", {"create": creates})
    assert r["created"] == {}
    kinds = {k: v["type"] for k, v in r["notCreated"].items()}
    assert kinds == {"other": "invalidProperties", "two": "invalidProperties", "date": "invalidProperties",
                     "addr": "invalidProperties", "part": "invalidProperties", "kw": "invalidProperties",
                     "many": "tooLarge", "noblob": "blobNotFound", "upload": "blobNotFound",
                     "notobj": "invalidProperties"}
    assert r["notCreated"]["addr"]["properties"] == ["to"]
    assert r["notCreated"]["part"]["properties"] == ["headers"]
    assert r["notCreated"]["noblob"]["notFound"] == ["INBOX:4242"]
    assert j.state() == state

    name, r = j.call("Email/import", {"emails": {str(i): {} for i in range(65)}})
    assert r["type"] == "requestTooLarge"
    name, r = j.call("Email/import", {"ifInState": "nope", "emails": {}})
    assert r["type"] == "stateMismatch"
    r = j.ok("Email/import", {"emails": {"a": {"blobId": "INBOX:4242", "mailboxIds": {inbox: True}},
                                         "b": {"mailboxIds": {inbox: True}},
                                         "c": {"blobId": eid, "mailboxIds": {"BobOnly": True}}}})
    assert {k: v["type"] for k, v in r["notCreated"].items()} == \
        {"a": "blobNotFound", "b": "invalidProperties", "c": "invalidProperties"}
    assert j.state() == state
    # Another account's message is not a blob of this one.
    bob = Client(j.base, BOB)
    r = bob.ok("Email/import", {"emails": {"x": {"blobId": eid, "mailboxIds": {bob.box("INBOX"): True}}}})
    assert r["notCreated"]["x"]["type"] == "blobNotFound"
    assert bob.get([eid], [])["notFound"] == [eid]


def test_attachment_from_a_stored_message_and_destroy(daemon):
    d, j = daemon
    inner = j.create(subject="inner", textBody=[{"partId": "1"}], bodyValues={"1": {"value": "inside"}})
    outer = j.create(subject="outer", attachments=[{"blobId": inner["id"], "name": "fwd.eml"},
                                                   {"blobId": inner["id"] + "-0", "name": "Résumé.txt",
                                                    "type": "text/plain", "disposition": "inline", "cid": "<c1>"}])
    raw = base64.b64decode(j.get([outer["id"]], ["raw"])["list"][0]["raw"])
    m = email.message_from_bytes(raw, policy=email.policy.default)
    parts = list(m.iter_attachments())
    assert [p.get_filename() for p in parts] == ["fwd.eml", "Résumé.txt"]
    inner_raw = base64.b64decode(j.get([inner["id"]], ["raw"])["list"][0]["raw"])
    assert parts[1]["Content-ID"] == "<c1>"
    first = parts[0]
    payload = first.get_payload(decode=True) if not first.is_multipart() else None
    if first.get_content_type() == "message/rfc822":
        payload = first.get_payload()[0].as_bytes()
    assert payload is not None and b"Subject: inner" in payload and len(inner_raw) > 0
    r = j.ok("Email/set", {"destroy": [inner["id"], inner["id"]]})
    assert r["destroyed"] == [inner["id"]] and r["notDestroyed"][inner["id"]]["type"] == "notFound"
    assert j.get([inner["id"]], [])["notFound"] == [inner["id"]]


def test_creation_references_name_what_the_request_created(daemon):
    d, j = daemon
    inbox = j.ok("Mailbox/query", {"filter": {"role": "inbox"}})["ids"][0]
    body = {"using": USING, "methodCalls": [
        ["Mailbox/set", {"accountId": ALICE, "create": {"box": {"name": "Referenced"}}}, "m"],
        ["Email/set", {"accountId": ALICE, "create": {
            "k": {"mailboxIds": {"#box": True}, "subject": "by reference", "textBody": [{"partId": "t"}],
                  "bodyValues": {"t": {"value": "x\n"}}},
            "other": {"mailboxIds": {inbox: True}, "subject": "elsewhere"}}}, "s"],
        # "#k" in the ids of the /get methods and in the Id arguments of a query.
        ["Email/get", {"accountId": ALICE, "ids": ["#k", "#nothing"], "properties": ["subject", "mailboxIds"]}, "g"],
        ["Mailbox/get", {"accountId": ALICE, "ids": ["#box"], "properties": ["name"]}, "mg"],
        ["Email/query", {"accountId": ALICE, "filter": {"inMailbox": "#box"}}, "q"],
        ["Email/query", {"accountId": ALICE, "filter": {"operator": "AND", "conditions": [
            {"inMailboxOtherThan": ["#box"]}, {"subject": "elsewhere"}]}}, "q2"],
        ["Email/query", {"accountId": ALICE, "filter": {"inMailbox": "#box"}, "anchor": "#k"}, "q3"],
    ]}
    r = j.http.post(f"{j.base}/jmap", json=body, timeout=30)
    assert r.status_code == 200, r.text
    (_, made, _), (_, created, _), (_, got, _), (_, boxes, _), (_, q, _), (_, q2, _), (n3, q3, _) = \
        r.json()["methodResponses"]
    box = made["created"]["box"]["id"]
    k, other = created["created"]["k"]["id"], created["created"]["other"]["id"]
    assert [e["id"] for e in got["list"]] == [k] and got["notFound"] == ["#nothing"]
    assert got["list"][0]["subject"] == "by reference" and got["list"][0]["mailboxIds"] == {box: True}
    assert boxes["list"] == [{"id": box, "name": "Referenced"}]
    assert q["ids"] == [k] and q2["ids"] == [other]
    assert n3 == "Email/query" and q3["ids"] == [k] and q3["position"] == 0


def test_ids_stay_with_their_objects_across_imap_and_jmap(daemon):
    d, j = daemon
    c = imap(d)
    assert c.create("Archive")[0] == "OK"
    inbox, archive = j.box("INBOX"), j.box("Archive")
    made = j.create(subject="keeper", textBody=[{"partId": "t"}], bodyValues={"t": {"value": "kept\n"}})
    eid, tid = made["id"], made["threadId"]
    part = j.get([eid], ["textBody"])["list"][0]["textBody"][0]["blobId"]
    start = j.state()

    def seen(want_box):
        got = j.get([eid], ["mailboxIds", "blobId", "threadId", "subject"])
        assert got["notFound"] == [], got
        e = got["list"][0]
        assert (e["id"], e["blobId"], e["threadId"], e["mailboxIds"]) == (eid, eid, tid, {want_box: True}), e
        assert j.ok("Thread/get", {"ids": [tid]})["list"] == [{"id": tid, "emailIds": [eid]}]
        for blob in (eid, part):
            r = j.http.get(f"{j.base}/jmap/download/{ALICE}/{blob}/x", timeout=30)
            assert r.status_code == 200, blob

    # IMAP MOVE: the Email keeps its id, blob ids and thread.
    c.select("INBOX")
    uid = uid_of(c, j, eid)
    assert c.uid("MOVE", str(uid), "Archive")[0] == "OK"
    seen(archive)
    changes = j.ok("Email/changes", {"sinceState": start})
    assert (changes["created"], changes["updated"], changes["destroyed"]) == ([], [eid], [])
    # A JMAP move back: the same again.
    assert j.ok("Email/set", {"update": {eid: {"mailboxIds": {inbox: True}}}})["updated"] == {eid: None}
    seen(inbox)
    # IMAP COPY makes another Email, with an id of its own.
    c.select("INBOX")
    assert c.uid("COPY", str(uid_of(c, j, eid)), "Archive")[0] == "OK"
    (copy,) = j.ok("Email/query", {"filter": {"inMailbox": archive}})["ids"]
    assert copy != eid
    changes = j.ok("Email/changes", {"sinceState": start})
    assert (changes["created"], changes["updated"], changes["destroyed"]) == ([copy], [eid], [])

    # IMAP RENAME: the Mailbox keeps its id, and its Email too.
    assert c.rename("Archive", "Stored")[0] == "OK"
    assert j.ok("Mailbox/get", {"ids": [archive], "properties": ["name"]})["list"] == [{"id": archive, "name": "Stored"}]
    assert j.get([copy], ["mailboxIds"])["list"] == [{"id": copy, "mailboxIds": {archive: True}}]
    # Mailbox/set renaming it again: the same.
    assert j.ok("Mailbox/set", {"update": {archive: {"name": "Kept"}}})["updated"] == {archive: None}
    assert j.box("Kept") == archive
    assert j.get([copy], ["mailboxIds"])["list"] == [{"id": copy, "mailboxIds": {archive: True}}]
    # An expunge ends the id.
    state = j.state()
    c.select("INBOX")
    moved_uid = uid_of(c, j, eid)
    assert c.uid("STORE", str(moved_uid), "+FLAGS", "(\\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    c.logout()
    assert j.get([eid], [])["notFound"] == [eid]
    assert j.ok("Email/changes", {"sinceState": state})["destroyed"] == [eid]

    # Every id the server gives is an RFC 8620 Id.
    boxes = j.ok("Mailbox/get", {"ids": None})["list"]
    got = j.get([copy], ["id", "blobId", "threadId", "mailboxIds", "textBody", "attachments"])["list"][0]
    given = [m["id"] for m in boxes] + [m["parentId"] for m in boxes if m["parentId"]] + \
        [got["id"], got["blobId"], got["threadId"], *got["mailboxIds"], part] + \
        [p["blobId"] for p in got["textBody"] + got["attachments"]]
    assert all(ID.fullmatch(i) for i in given), given


JAM = Path(__file__).parent / "jmap_jam"

JAM_SCRIPT = """
import { JamClient } from "jmap-jam";
const [sessionUrl, bearerToken] = process.argv.slice(2);
const client = new JamClient({ sessionUrl, bearerToken });
const session = await client.session;
const accountId = session.primaryAccounts["urn:ietf:params:jmap:mail"];
const [boxes] = await client.api.Mailbox.get({ accountId, ids: null });
const inbox = boxes.list.find((m) => m.role === "inbox").id;
const [set] = await client.api.Email.set({ accountId, create: { a: {
  mailboxIds: { [inbox]: true }, subject: "from jam", keywords: { $seen: true },
  from: [{ name: "Jam", email: "jam@mail.example" }],
  textBody: [{ partId: "1" }], bodyValues: { "1": { value: "written by jmap-jam" } } } } });
const id = set.created.a.id;
const [got] = await client.api.Email.get({ accountId, ids: [id],
  properties: ["subject", "preview", "keywords", "from", "threadId"] });
const [thread] = await client.api.Thread.get({ accountId, ids: [got.list[0].threadId] });
const [changes] = await client.api.Email.changes({ accountId, sinceState: set.oldState });
console.log(JSON.stringify({ accountId, id, email: got.list[0], thread: thread.list[0], changes }));
"""


def test_jmap_jam_round_trip(mirvakd, provider, tmp_path):  # noqa: F811
    if shutil.which("node") is None or not (JAM / "node_modules" / "jmap-jam").is_dir():
        pytest.skip("the jmap-jam client is not installed")
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Mail", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    d = mirvakd.start({"MIRVAK_JMAP_ADDR": f"127.0.0.1:{port}", "MIRVAK_JMAP_BASE_URL": base,
                       "MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                       "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "SSL_CERT_FILE": provider.ca_file})
    # The script runs beside the installed packages (ES modules resolve from
    # the script's own folder).
    (tmp_path / "node_modules").symlink_to((JAM / "node_modules").resolve())
    (tmp_path / "round_trip.mjs").write_text(JAM_SCRIPT)
    r = subprocess.run(["node", str(tmp_path / "round_trip.mjs"), f"{base}/.well-known/jmap",
                        provider.token(email=ALICE)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr + d.log
    out = json.loads(r.stdout)
    assert out["accountId"] == ALICE
    assert out["email"]["subject"] == "from jam" and out["email"]["preview"] == "written by jmap-jam"
    assert out["email"]["keywords"] == {"$seen": True}
    assert out["email"]["from"] == [{"name": "Jam", "email": "jam@mail.example"}]
    assert out["thread"]["emailIds"] == [out["id"]]
    assert out["changes"]["created"] == [out["id"]]
    # The same message over IMAP.
    c = imap(d)
    c.select("INBOX")
    (uid,) = c.uid("SEARCH", None, "SUBJECT", "\"from jam\"")[1][0].split()
    typ, data = c.uid("FETCH", uid.decode(), "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
    assert typ == "OK" and b"\\Seen" in data[0][0] and b"Subject: from jam" in data[0][1]
    c.logout()
    assert d.stop() == 0


def test_junk_keywords_and_moves_teach_the_spam_model(mirvakd):
    import random

    import test_spam as spam

    spam.seed(mirvakd)
    d = mirvakd.start({"MIRVAK_SPAM": "on", "MIRVAK_SPAM_REFRESH_SECS": "1", "MIRVAK_SPAM_MIN_CORPUS": "5"})
    j = Client(f"http://{d.addr('jmap_addr')}", spam.USER)
    j.http.auth = (spam.USER, spam.PASSWORD)
    j.ok("Mailbox/get", {"ids": None})  # provisions Junk
    inbox_id, junk_id = j.box("INBOX"), j.box("Junk")
    rng = random.Random(11)

    def imported(words, sender, n):
        raw = spam.make(rng, words, sender, n)
        r = j.http.post(f"{j.base}/jmap/upload/{spam.USER}/", data=raw, timeout=30)
        assert r.status_code == 201, r.text
        got = j.ok("Email/import", {"emails": {"e": {"blobId": r.json()["blobId"], "mailboxIds": {inbox_id: True}}}})
        return got["created"]["e"]["id"]

    junk_kw = [imported(spam.SPAM_WORDS, f"promo{i % 3}@deals.example", i) for i in range(10)]
    junk_move = [imported(spam.SPAM_WORDS, f"promo{i % 3}@deals.example", 50 + i) for i in range(10)]
    ham = [imported(spam.HAM_WORDS, "boss@work.example", 100 + i) for i in range(20)]
    plain = imported(spam.NEUTRAL, "friend@elsewhere.example", 200)
    r = j.ok("Email/set", {"update": {
        **{i: {"keywords": {"$junk": True}} for i in junk_kw},
        **{i: {"mailboxIds": {junk_id: True}} for i in junk_move},
        **{i: {"keywords/$notjunk": True} for i in ham},
        plain: {"keywords": {"$seen": True}},
    }})
    assert len(r["updated"]) == 41, r.get("notUpdated")
    # The daemon's output is read by a thread: wait until the 40 lessons are in.
    deadline = time.monotonic() + spam.WAIT
    while len(d.lines_with("spam classifier trained")) < 40 and time.monotonic() < deadline:
        time.sleep(0.05)
    trained = d.lines_with("spam classifier trained")
    assert sum("via=keyword class=spam" in line for line in trained) == 10, trained
    assert sum("via=move class=spam" in line for line in trained) == 10, trained
    assert sum("via=keyword class=ham" in line for line in trained) == 20, trained
    assert len(trained) == 40

    # The model those lessons built scores deliveries: spam is filed into Junk.
    deadline = time.monotonic() + spam.WAIT
    scored, n = False, 1000
    while not scored and time.monotonic() < deadline:
        spam.deliver(d, "friend@elsewhere.example", spam.make(rng, spam.NEUTRAL + spam.HAM_WORDS,
                                                              "friend@elsewhere.example", n))
        n += 1
        c = spam.login(d)
        scored = any("X-Spam-Status" in h for h in spam.headers_in(c, "INBOX"))
        c.logout()
        if not scored:
            time.sleep(0.2)
    assert scored, "no delivery was ever scored"
    for i in range(5):
        spam.deliver(d, "promo@deals.example", spam.make(rng, spam.SPAM_WORDS, "promo@deals.example", 2000 + i))
        spam.deliver(d, "boss@work.example", spam.make(rng, spam.HAM_WORDS, "boss@work.example", 3000 + i))
    c = spam.login(d)
    junk = [h for h in spam.headers_in(c, "Junk") if " 200" in h]
    inbox = [h for h in spam.headers_in(c, "INBOX") if " 300" in h]
    c.logout()
    assert len(junk) == 5 and all("X-Spam-Status: Yes" in h for h in junk), junk
    assert len(inbox) == 5 and all("X-Spam-Status: No" in h for h in inbox), inbox
    assert d.stop() == 0


JAM_REPLY_SCRIPT = """
import { JamClient } from "jmap-jam";
const [sessionUrl, bearerToken] = process.argv.slice(2);
const client = new JamClient({ sessionUrl, bearerToken });
const session = await client.session;
const accountId = session.primaryAccounts["urn:ietf:params:jmap:mail"];
const [boxes] = await client.api.Mailbox.get({ accountId, ids: null });
const inbox = boxes.list.find((m) => m.role === "inbox").id;
const drafts = boxes.list.find((m) => m.role === "drafts").id;
const [set] = await client.api.Email.set({ accountId, create: { parent: {
  mailboxIds: { [inbox]: true }, subject: "plan", messageId: ["plan.1@mail.example"],
  references: ["root.0@mail.example"],
  textBody: [{ partId: "1" }], bodyValues: { "1": { value: "the plan" } } } } });
if (!set.created.parent) throw new Error(JSON.stringify(set.notCreated));
const [p] = await client.api.Email.get({ accountId, ids: [set.created.parent.id],
  properties: ["messageId", "references", "subject"] });
const parent = p.list[0];
// The draft of a reply, as a mail client saves it before sending.
const [draft] = await client.api.Email.set({ accountId, create: { r: {
  mailboxIds: { [drafts]: true }, keywords: { $draft: true }, subject: "Re: " + parent.subject,
  from: [{ email: "user0@mail.example" }], to: [{ email: "bob@other.example" }],
  inReplyTo: parent.messageId, references: [...(parent.references || []), ...parent.messageId],
  sentAt: "2024-03-05T09:08:09+02:00", "header:X-Client:asText": "jam ✓",
  "header:List-Unsubscribe:asURLs": ["mailto:leave@mail.example"],
  textBody: [{ partId: "1" }], bodyValues: { "1": { value: "agreed" } } } } });
if (!draft.created.r) throw new Error(JSON.stringify(draft.notCreated));
const [got] = await client.api.Email.get({ accountId, ids: [draft.created.r.id],
  properties: ["messageId", "inReplyTo", "references", "sentAt", "header:X-Client:asText",
               "header:List-Unsubscribe:asURLs", "mailboxIds", "subject"] });
console.log(JSON.stringify({ apiUrl: session.apiUrl, parent, id: draft.created.r.id, reply: got.list[0], drafts }));
"""


def test_jmap_jam_saves_a_reply_draft_without_a_base_url(mirvakd, provider, tmp_path):  # noqa: F811
    """A client that follows the session's URLs (no base URL configured) saves
    a reply into Drafts (the special-use mailboxes made for its first listing), with References
    and header properties, and the stored message carries them."""
    if shutil.which("node") is None or not (JAM / "node_modules" / "jmap-jam").is_dir():
        pytest.skip("the jmap-jam client is not installed")
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Mail", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                       "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "SSL_CERT_FILE": provider.ca_file})
    base = f"http://{d.addr('jmap_addr')}"
    (tmp_path / "node_modules").symlink_to((JAM / "node_modules").resolve())
    (tmp_path / "reply.mjs").write_text(JAM_REPLY_SCRIPT)
    r = subprocess.run(["node", str(tmp_path / "reply.mjs"), f"{base}/.well-known/jmap", provider.token(email=ALICE)],
                       cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr + d.log
    out = json.loads(r.stdout)
    assert out["apiUrl"] == f"{base}/jmap"
    assert out["parent"]["messageId"] == ["plan.1@mail.example"]
    assert out["parent"]["references"] == ["root.0@mail.example"]
    reply = out["reply"]
    assert reply["mailboxIds"] == {out["drafts"]: True} and reply["subject"] == "Re: plan"
    assert reply["inReplyTo"] == ["plan.1@mail.example"]
    assert reply["references"] == ["root.0@mail.example", "plan.1@mail.example"]
    assert reply["sentAt"] == "2024-03-05T07:08:09Z"
    assert reply["header:X-Client:asText"] == "jam ✓"
    assert reply["header:List-Unsubscribe:asURLs"] == ["mailto:leave@mail.example"]
    # IMAP reads the same header section, as Python's email parses it.
    c = imap(d)
    c.select("Drafts")
    (uid,) = c.uid("SEARCH", None, "SUBJECT", "\"Re: plan\"")[1][0].split()
    raw = fetch(c, uid.decode(), "(BODY.PEEK[])")[0][1]
    c.logout()
    m = email.message_from_bytes(raw, policy=email.policy.default)
    assert m["References"] == "<root.0@mail.example> <plan.1@mail.example>"
    assert m["In-Reply-To"] == "<plan.1@mail.example>"
    assert m["Date"].endswith("+0200") and m["Message-ID"].startswith("<") and "plan.1" not in m["Message-ID"]
    assert str(m["X-Client"]) == "jam ✓" and m["List-Unsubscribe"] == "<mailto:leave@mail.example>"
    assert d.stop() == 0


SMUGGLED = [
    # (property, value): each would put a line break or NUL into the header section.
    ("subject", "hi\u0000there"),
    ("messageId", ["a@b\r\nBcc: victim@x.example"]),
    ("references", ["a@b>\r\nX-Evil: 1"]),
    ("inReplyTo", ["a@b\nX-Evil: 1"]),
    ("header:X-Note", "fine\r\nBcc: victim@x.example"),
    ("header:X-Note:asText", "fine\nX-Evil: 1"),
    ("header:X-Note:asURLs", ["http://x.example/\r\nX-Evil: 1"]),
    ("to", [{"email": "a@x.example\u0000"}]),
    ("from", [{"name": "Eve\u0000", "email": "eve@x.example"}]),
    ("header:X-Note:asGroupedAddresses", [{"name": "g\r\nX-Evil: 1", "addresses": []}]),
]


def test_header_values_cannot_smuggle_fields(daemon):
    d, j = daemon
    before = j.ok("Email/query", {})["total"]
    inbox = j.box("INBOX")
    create = {f"c{i}": {"mailboxIds": {inbox: True}, prop: value} for i, (prop, value) in enumerate(SMUGGLED)}
    r = j.ok("Email/set", {"create": create})
    assert r["created"] == {}
    for i, (prop, _) in enumerate(SMUGGLED):
        err = r["notCreated"][f"c{i}"]
        assert err["type"] == "invalidProperties" and err["properties"] == [prop], (prop, err)
    assert j.ok("Email/query", {})["total"] == before
    # Conflicting sources of one field are refused, not merged.
    r = j.ok("Email/set", {"create": {
        "a": {"mailboxIds": {inbox: True}, "subject": "s", "header:subject:asText": "t"},
        "b": {"mailboxIds": {inbox: True}, "header:Content-Type": "text/html"},
        "c": {"mailboxIds": {inbox: True}, "messageId": ["one@x", "two@x"]}}})
    assert {k: v["properties"] for k, v in r["notCreated"].items()} == {
        "a": ["header:subject:asText"], "b": ["header:Content-Type"], "c": ["messageId"]}


def test_text_attachment_keeps_its_bytes(daemon):
    d, j = daemon
    content = b"line one\nline two\r\nno final break \xe9"
    up = j.http.post(f"{j.base}/jmap/upload/{ALICE}/", data=content, headers={"Content-Type": "text/plain"},
                     timeout=30).json()
    eid = j.create(subject="notes", attachments=[{"blobId": up["blobId"], "type": "text/plain",
                                                  "name": "notes.txt"}])["id"]
    got = j.get([eid], ["attachments"], bodyProperties=["blobId", "type", "charset", "size"])["list"][0]
    (att,) = got["attachments"]
    assert att["type"] == "text/plain" and att["size"] == len(content)
    dl = j.http.get(f"{j.base}/jmap/download/{ALICE}/{requests.utils.quote(att['blobId'], safe='')}/n.txt",
                    timeout=30)
    assert dl.status_code == 200 and dl.content == content
    raw = base64.b64decode(j.get([eid], ["raw"])["list"][0]["raw"])
    (part,) = email.message_from_bytes(raw, policy=email.policy.default).iter_attachments()
    assert part.get_payload(decode=True) == content and part.get_param("charset") is None


def test_blobs_and_gets_of_mailboxes_with_hash_in_the_name(daemon):
    d, j = daemon
    c = imap(d)
    assert c.create('"Q#1"')[0] == "OK"
    c.logout()
    eid = j.create("Q#1", subject="hashed", textBody=[{"partId": "t"}], bodyValues={"t": {"value": "body"}})["id"]
    assert ID.fullmatch(eid)
    assert j.get([eid], ["mailboxIds"])["list"][0]["mailboxIds"] == {j.box("Q#1"): True}
    got = j.get([eid, eid, "INBOX:999", "INBOX:999"], ["id", "textBody"])
    # An id asked for twice is answered once.
    assert [e["id"] for e in got["list"]] == [eid] and got["notFound"] == ["INBOX:999"]
    for blob, want in ((eid, b"Subject: hashed"), (got["list"][0]["textBody"][0]["blobId"], b"body")):
        r = j.http.get(f"{j.base}/jmap/download/{ALICE}/{requests.utils.quote(blob, safe='')}/x", timeout=30)
        assert r.status_code == 200 and want in r.content, blob
    for blob in (eid + "-99", eid + "-x", eid + "#1", "Q#1:999"):
        r = j.http.get(f"{j.base}/jmap/download/{ALICE}/{requests.utils.quote(blob, safe='')}/x", timeout=30)
        assert r.status_code == 404, blob


def test_a_body_that_cannot_be_read_fails_the_get(daemon):
    d, j = daemon
    c = imap(d)
    # Larger than any inline limit: its octets live in the blob store.
    assert c.append("INBOX", None, None, b"Subject: large\r\n\r\n" + (b"y" * 76 + b"\r\n") * 3000)[0] == "OK"
    c.logout()
    (eid,) = j.ok("Email/query", {"filter": {"inMailbox": j.box("INBOX")}})["ids"]
    assert j.get([eid], ["subject"])["list"][0]["subject"] == "large"
    blobs = [p for p in (d.data_dir / "blobs").rglob("*") if p.is_file()]
    assert blobs, "the message is stored outside the database"
    for p in blobs:
        p.unlink()
    name, r = j.call("Email/get", {"ids": [eid], "properties": ["subject", "preview"]})
    assert name == "error" and r["type"] == "serverFail", r
    # Properties from the record alone are still answered.
    assert j.get([eid], ["keywords", "size"])["list"][0]["size"] > 0


# Header fields of real mail and the odd forms beside them: Email/get answers
# subject, addresses and sentAt from the messages' summary records where
# they hold them whole, and from the messages themselves otherwise; either
# way the values are the ones the message gives.
SUMMARY_CASES = [
    b"From: Alice <alice@a.example>\r\nTo: bob@b.example, Carol <c@c.example>\r\nSubject: Hello there\r\n"
    b"Date: Tue, 05 Mar 2024 07:08:09 +0100\r\n",
    b"From: =?UTF-8?Q?J=C3=B6rg?= <j@a.example>\r\nSubject: =?UTF-8?B?SMOpbGxv?=\r\nCc: \r\n",
    b"From: a@a.example\r\nSubject: Hello  world\r\nTo: Team: b@b.example, c@c.example;\r\n",
    b"From: root\r\nSubject: h\xc3\xa9llo\r\nBcc: x@b.example\r\n",
    b"From: \"Doe, \\\"J\\\"\" <j@a.example>\r\nSubject: one\r\n two\r\nDate: Tue, 05 Mar 2024\r\n 07:08:09 +0000 (UTC)\r\n",
    b"To: nobody@b.example\r\n",
]


def test_header_properties_from_summaries_are_the_messages(daemon):
    d, j = daemon
    c = imap(d)
    flag_sets = [None, "(\\Seen)", "(\\Flagged $Work \\Seen)", "($Junk)"]
    for n, header in enumerate(SUMMARY_CASES):
        assert c.append("INBOX", flag_sets[n % len(flag_sets)], None, header + b"\r\nbody\r\n")[0] == "OK"
    c.logout()
    ids = j.ok("Email/query", {"filter": {"inMailbox": j.box("INBOX")}, "sort": [{"property": "receivedAt"}]})["ids"]
    assert len(ids) == len(SUMMARY_CASES)
    props = ["subject", "from", "to", "cc", "bcc", "sentAt", "size", "keywords", "id", "blobId", "threadId",
             "mailboxIds", "receivedAt", "subject"]
    quick = j.get(ids, props)["list"]
    # "preview" needs the message, so this reads every one of them.
    whole = j.get(ids, props + ["preview"])["list"]
    for q, w in zip(quick, whole):
        assert q == {k: w[k] for k in q}
    assert any(len(e["keywords"]) == 3 for e in quick)
    # Written out with the members of every object in name order.
    body = {"using": USING, "methodCalls": [["Email/get", {"accountId": ALICE, "ids": ids, "properties": props}, "g"]]}
    text = j.http.post(f"{j.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"},
                       timeout=30).text
    orders = []
    json.loads(text, object_pairs_hook=lambda pairs: orders.append([k for k, _ in pairs]) or dict(pairs))
    assert orders and all(o == sorted(o) for o in orders), orders
    by_subject = {e["subject"]: e for e in quick}
    first = by_subject["Hello there"]
    assert first["from"] == [{"name": "Alice", "email": "alice@a.example"}]
    assert first["to"] == [{"name": None, "email": "bob@b.example"}, {"name": "Carol", "email": "c@c.example"}]
    assert first["cc"] is None and first["sentAt"] == "2024-03-05T06:08:09Z"
    assert by_subject["Héllo"]["from"] == [{"name": "Jörg", "email": "j@a.example"}]
    assert by_subject["Héllo"]["cc"] == []
    assert by_subject["Hello  world"]["to"] == [{"name": None, "email": "b@b.example"},
                                              {"name": None, "email": "c@c.example"}]
    assert by_subject["one two"]["from"] == [{"name": 'Doe, "J"', "email": "j@a.example"}]
    assert by_subject["one two"]["sentAt"] == "2024-03-05T07:08:09Z"
    assert [e["subject"] for e in quick].count(None) == 1


def test_query_pages_follow_every_change_of_the_account(daemon):
    d, j = daemon
    c = imap(d)
    for i in range(6):
        assert c.append("INBOX", "(\\Seen)" if i % 2 else None, None,
                        f"Subject: m{i}\r\nFrom: a@a.example\r\n\r\nbody {i}\r\n".encode())[0] == "OK"
    newest = {"filter": {"inMailbox": j.box("INBOX")}, "sort": [{"property": "receivedAt", "isAscending": False}]}
    plain = {"filter": {"inMailbox": j.box("INBOX")}}
    unseen = {"filter": {"notKeyword": "$seen"}, "sort": [{"property": "size"}]}

    def uid_by_subject(email_id):
        # The UID of an Email in the selected mailbox; the subjects are unique.
        subject = j.get([email_id], ["subject"])["list"][0]["subject"]
        typ, data = c.uid("SEARCH", None, "SUBJECT", subject)
        assert typ == "OK" and len(data[0].split()) == 1, data
        return int(data[0])

    def query(args, **kw):
        return j.ok("Email/query", {**args, **kw})

    def pages(args):
        # The whole result, two at a time; each page from one result.
        got, position, total = [], 0, None
        while total is None or position < total:
            r = query(args, position=position, limit=2)
            total = r["total"]
            got += r["ids"]
            position += 2
        return got

    everything = query(newest, limit=50)["ids"]
    assert pages(newest) == everything and pages(plain) == query(plain, limit=50)["ids"]
    assert len(pages(unseen)) == 3
    # A new message: first in the newest-first orders, counted at once.
    assert c.append("INBOX", None, None, b"Subject: m6\r\n\r\nbody 6\r\n")[0] == "OK"
    for args in (newest, plain):
        r = query(args, limit=1)
        assert r["total"] == 7 and r["ids"][0] not in everything
    added = query(plain, limit=1)["ids"][0]
    assert added in pages(unseen)
    # A flag change moves a message out of a keyword query.
    c.select("INBOX")
    assert c.uid("STORE", str(uid_by_subject(added)), "+FLAGS", "(\\Seen)")[0] == "OK"
    assert added not in pages(unseen) and len(pages(unseen)) == 3
    # A move takes it out of INBOX's pages and into the account's.
    assert c.create("Kept")[0] == "OK"
    assert c.uid("MOVE", str(uid_by_subject(added)), "Kept")[0] == "OK"
    assert added not in pages(newest) and query(plain)["total"] == 6
    assert query({})["total"] == 7 and added in query({})["ids"]
    # An expunge takes a message out of every result.
    gone = everything[0]
    assert c.uid("STORE", str(uid_by_subject(gone)), "+FLAGS", "(\\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    assert gone not in pages(newest) and gone not in pages(plain) and query({})["total"] == 6
    c.logout()


def test_gets_after_a_query_in_one_request_follow_moves_and_restarts(mirvakd, daemon):
    d, j = daemon
    c = imap(d)
    assert c.create("Moved")[0] == "OK"
    for i in range(4):
        assert c.append("INBOX", None, None, f"Subject: r{i}\r\nFrom: a@a.example\r\n\r\nbody {i}\r\n".encode())[0] == "OK"
    c.logout()
    inbox, moved = j.box("INBOX"), j.box("Moved")
    ids = j.ok("Email/query", {"filter": {"inMailbox": inbox}})["ids"]
    assert len(ids) == 4
    # The query's page names the Emails; between it and the get of the same
    # Request one is moved and one destroyed: the get follows the move and
    # misses the destroyed one.
    acct = {"accountId": ALICE}
    out = j.calls(("Email/query", {**acct, "filter": {"inMailbox": inbox}}),
                  ("Email/set", {**acct, "update": {ids[0]: {"mailboxIds": {moved: True}}}, "destroy": [ids[1]]}),
                  ("Email/get", {**acct, "#ids": {"resultOf": "c0", "name": "Email/query", "path": "/ids"},
                                 "properties": ["id", "mailboxIds", "subject"]}))
    assert [r[0] for r in out] == ["Email/query", "Email/set", "Email/get"], out
    assert out[0][1]["ids"] == ids
    got = out[2][1]
    assert got["notFound"] == [ids[1]]
    assert [(e["id"], e["mailboxIds"]) for e in got["list"]] == \
        [(ids[0], {moved: True}), (ids[2], {inbox: True}), (ids[3], {inbox: True})]
    subjects = {e["id"]: e["subject"] for e in got["list"]}
    # A get that takes the query's ids whole keeps what a reference says:
    # beside "ids" it is refused, another path is read from the answer, and
    # a call id no call had names nothing.
    ref = {"resultOf": "c0", "name": "Email/query", "path": "/ids"}
    out = j.calls(("Email/query", {**acct, "filter": {"inMailbox": inbox}}),
                  ("Email/get", {**acct, "#ids": ref, "ids": [], "properties": ["id"]}),
                  ("Email/get", {**acct, "#ids": {**ref, "path": "/ids/*"}, "properties": ["id", "keywords"]}),
                  ("Email/get", {**acct, "#ids": {**ref, "resultOf": "c9"}, "properties": ["id"]}),
                  ("Email/get", {**acct, "#ids": ref, "properties": ["id", "keywords", "size"]}))
    assert out[1][0] == "error" and out[1][1]["type"] == "invalidArguments", out
    assert [e["id"] for e in out[2][1]["list"]] == ids[2:], out
    assert out[3][0] == "error" and out[3][1]["type"] == "invalidResultReference", out
    assert [e["id"] for e in out[4][1]["list"]] == ids[2:] and out[4][1]["notFound"] == [], out
    # A later call of the Request reads the Email/get answer by reference.
    out = j.calls(("Email/get", {**acct, "ids": ids[2:], "properties": ["threadId"]}),
                  ("Thread/get", {**acct, "#ids": {"resultOf": "c0", "name": "Email/get", "path": "/list/*/threadId"}}))
    threads = [e["threadId"] for e in out[0][1]["list"]]
    assert len(threads) == 2 and [t["id"] for t in out[1][1]["list"]] == threads, out
    # References to written answers that are not the last one, each read
    # back from its own call.
    out = j.calls(("Email/get", {**acct, "ids": ids[2:3], "properties": ["threadId"]}),
                  ("Email/get", {**acct, "ids": ids[3:], "properties": ["threadId"]}),
                  ("Thread/get", {**acct, "#ids": {"resultOf": "c1", "name": "Email/get", "path": "/list/*/threadId"}}),
                  ("Thread/get", {**acct, "#ids": {"resultOf": "c0", "name": "Email/get", "path": "/list/*/threadId"}}),
                  ("Thread/get", {**acct, "#ids": {"resultOf": "c1", "name": "Email/query", "path": "/ids"}}))
    assert [t["id"] for t in out[2][1]["list"]] == [threads[1]], out
    assert [t["emailIds"] for t in out[2][1]["list"]] == [[ids[3]]], out
    assert [t["id"] for t in out[3][1]["list"]] == [threads[0]], out
    assert out[4][0] == "error" and out[4][1]["type"] == "invalidResultReference", out
    # After a restart every Email keeps its id.
    assert d.stop() == 0
    d2 = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_THREADS": "on"})
    try:
        j2 = Client(f"http://{d2.addr('jmap_addr')}")
        assert j2.ok("Email/query", {"filter": {"inMailbox": inbox}})["ids"] == ids[2:]
        assert j2.ok("Email/query", {"filter": {"inMailbox": moved}})["ids"] == [ids[0]]
        again = j2.get(ids, ["subject"])
        assert again["notFound"] == [ids[1]]
        assert {e["id"]: e["subject"] for e in again["list"]} == subjects
    finally:
        assert d2.stop() == 0


def test_a_long_get_answers_each_email_with_its_own_fields(daemon):
    d, j = daemon
    c = imap(d)
    count = 160  # more than one piece of the rows read
    for i in range(count):
        flags = "(\\Seen)" if i % 3 == 0 else None
        body = f"Subject: long {i}\r\nFrom: sender{i}@a.example\r\n\r\n{'x' * i}\r\n".encode()
        assert c.append("INBOX", flags, None, body)[0] == "OK"
    c.logout()
    acct = {"accountId": ALICE}
    out = j.calls(("Email/query", {**acct, "filter": {"inMailbox": j.box("INBOX")}, "limit": 500}),
                  ("Email/get", {**acct, "#ids": {"resultOf": "c0", "name": "Email/query", "path": "/ids"},
                                 "properties": ["id", "subject", "from", "keywords", "size"]}))
    ids = out[0][1]["ids"]
    got = out[1][1]["list"]
    assert len(ids) == count and [e["id"] for e in got] == ids
    # Newest first: the last appended is first.
    for n, e in enumerate(got):
        i = count - 1 - n
        assert e["subject"] == f"long {i}", e
        assert e["from"] == [{"name": None, "email": f"sender{i}@a.example"}], e
        assert e["keywords"] == ({"$seen": True} if i % 3 == 0 else {}), e
    assert len({e["size"] for e in got}) == count
    # Asked by id alone (no query in the Request), in another order, with a
    # property that needs every message's bytes: the same messages.
    again = j.get(ids[::-1], ["id", "subject", "preview"])["list"]
    assert [(e["id"], e["subject"]) for e in again] == [(e["id"], e["subject"]) for e in got[::-1]]
    assert [e["preview"] for e in again] == ["x" * i for i in range(count)]


def test_calls_of_one_request_answer_as_one_after_another(daemon):
    """The read-only calls of a Request run side by side; its answers are
    what the calls give one after another: the same calls with an empty
    Email/set (which runs alone) between each two answer the same, and an
    Email/set in the middle is seen by every later call and by no earlier
    one."""
    d, j = daemon
    c = imap(d)
    assert c.create("Archive")[0] == "OK"
    for i in range(7):
        msg = f"Subject: side {i}\r\nFrom: s{i}@side.example\r\nTo: {ALICE}\r\n\r\nbody {i}\r\n"
        assert c.append("INBOX", "(\\Seen)" if i % 3 == 0 else None, None, msg.encode())[0] == "OK"
    c.logout()
    inbox, archive = j.box("INBOX"), j.box("Archive")
    acct = {"accountId": ALICE}
    props = ["id", "subject", "from", "receivedAt", "keywords", "size", "mailboxIds", "threadId"]

    def ref(call, name, path):
        return {"resultOf": call, "name": name, "path": path}

    def reads(p):
        """Reads under call ids prefixed with p: two pages of the inbox and
        their Emails (the later page first), the mailboxes, and the archive
        and its Emails."""
        return [
            ("Email/query", {**acct, "filter": {"inMailbox": inbox}, "limit": 4}, f"{p}q1"),
            ("Email/query", {**acct, "filter": {"inMailbox": inbox}, "position": 4, "limit": 4}, f"{p}q2"),
            ("Email/get", {**acct, "#ids": ref(f"{p}q2", "Email/query", "/ids"), "properties": props}, f"{p}g2"),
            ("Email/get", {**acct, "#ids": ref(f"{p}q1", "Email/query", "/ids"), "properties": props}, f"{p}g1"),
            ("Mailbox/get", {**acct, "ids": None, "properties": ["name", "totalEmails", "unreadEmails"]}, f"{p}m"),
            ("Email/query", {**acct, "filter": {"inMailbox": archive},
                             "sort": [{"property": "receivedAt", "isAscending": False}]}, f"{p}qa"),
            ("Email/get", {**acct, "#ids": ref(f"{p}qa", "Email/query", "/ids"), "properties": props}, f"{p}ga"),
        ]

    def post(calls):
        body = {"using": USING, "methodCalls": [list(call) for call in calls]}
        r = j.http.post(f"{j.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"},
                        timeout=30)
        assert r.status_code == 200, r.text
        return r.json()["methodResponses"]

    def one_after_another(calls):
        """The calls with an empty Email/set before each: answers of the calls only."""
        separated = []
        for i, call in enumerate(calls):
            separated += [("Email/set", {**acct}, f"sep{i}"), call]
        out = post(separated)
        return [r for r in out if not r[2].startswith("sep")]

    before = one_after_another(reads("a"))
    assert [r[0] for r in before] == [r[0] for r in reads("a")], before
    assert post(reads("a")) == before
    assert len(before[3][1]["list"]) == 4 and len(before[2][1]["list"]) == 3 and before[6][1]["list"] == []
    # The Email/set in the middle: two of the inbox to the archive, one
    # seen, one destroyed.
    ids = before[0][1]["ids"] + before[1][1]["ids"]
    change = ("Email/set", {**acct, "update": {ids[0]: {"mailboxIds": {archive: True}},
                                               ids[5]: {"mailboxIds": {archive: True}},
                                               ids[1]: {"keywords/$seen": True}},
                            "destroy": [ids[2]]}, "set")
    mixed = post(reads("a") + [change] + reads("b"))
    after = one_after_another(reads("b"))
    assert mixed[:7] == before, mixed[:7]
    assert mixed[7][0] == "Email/set" and mixed[7][1]["oldState"] == before[3][1]["state"], mixed[7]
    assert sorted(mixed[7][1]["updated"]) == sorted([ids[0], ids[5], ids[1]]) and mixed[7][1]["destroyed"] == [ids[2]]
    assert mixed[8:] == after, mixed[8:]
    assert after[3][1]["state"] == mixed[7][1]["newState"]
    assert sorted(e["id"] for e in after[6][1]["list"]) == sorted([ids[0], ids[5]])
    assert after[0][1]["ids"] + after[1][1]["ids"] == [i for i in ids if i not in (ids[0], ids[5], ids[2])]
    assert {e["id"]: e["keywords"] for e in after[3][1]["list"]}[ids[1]] == {"$seen": True}
    # References into Email/get and Email/query answers, of calls that ran
    # beside others, answer the same as one after another.
    more = reads("w")[:4] + [
        ("Thread/get", {**acct, "#ids": ref("wg1", "Email/get", "/list/*/threadId")}, "wt"),
        ("Email/get", {**acct, "#ids": ref("wq1", "Email/query", "/ids/*"), "properties": ["keywords"]}, "wk"),
        ("Core/echo", {"#n": ref("wg2", "Email/get", "/list/0/subject")}, "we"),
        ("Email/get", {**acct, "#ids": ref("wq2", "Email/query", "/ids"), "properties": ["id", "size"]}, "wx"),
    ]
    assert post(more) == one_after_another(more)


def test_gets_by_id_in_later_requests_follow_moves_and_expunges(daemon):
    d, j = daemon
    c = imap(d)
    assert c.create("Elsewhere")[0] == "OK"
    for i in range(3):
        body = (f"Subject: again {i}\r\nFrom: a@a.example\r\nMessage-ID: <again{i}@a.example>\r\n\r\n"
                f"text {i}\r\n").encode()
        assert c.append("INBOX", None, None, body)[0] == "OK"
    inbox, elsewhere = j.box("INBOX"), j.box("Elsewhere")
    ids = j.ok("Email/query", {"filter": {"inMailbox": inbox}})["ids"][::-1]
    assert len(ids) == 3
    # Each set of properties takes its own way through the get: written by
    # the pieces with the body values, from the summaries, from the rows,
    # and with the thread ids read apart.
    asks = [(["id", "mailboxIds", "bodyValues"], {"fetchAllBodyValues": True}),
            (["id", "mailboxIds", "subject"], {}),
            (["id", "mailboxIds", "keywords", "size"], {}),
            (["id", "mailboxIds", "threadId"], {})]

    def where(properties, extra):
        got = j.get(ids, properties, **extra)
        for e in got["list"]:
            if "bodyValues" in e:
                assert [v["value"] for v in e["bodyValues"].values()] == [f"text {ids.index(e['id'])}\r\n"], e
        return {e["id"]: e["mailboxIds"] for e in got["list"]}, got["notFound"]

    for properties, extra in asks:
        assert where(properties, extra) == ({i: {inbox: True} for i in ids}, []), properties
    # Moved away and back (each move a new place, the old one left empty)
    # and expunged over IMAP, between gets of the same ids.
    c.select("INBOX")
    first = uid_of(c, j, ids[0])
    assert c.uid("MOVE", str(first), "Elsewhere")[0] == "OK"
    for properties, extra in asks:
        assert where(properties, extra) == ({ids[0]: {elsewhere: True}, ids[1]: {inbox: True},
                                             ids[2]: {inbox: True}}, []), properties
    c.select("Elsewhere")
    assert c.uid("MOVE", str(uid_of(c, j, ids[0])), "INBOX")[0] == "OK"
    c.select("INBOX")
    assert c.uid("STORE", str(uid_of(c, j, ids[1])), "+FLAGS", "(\\Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    for properties, extra in asks:
        assert where(properties, extra) == ({ids[0]: {inbox: True}, ids[2]: {inbox: True}}, [ids[1]]), properties
    c.logout()
    # Another account asking for these ids finds none of them.
    bob = Client(j.base, BOB)
    for properties, extra in asks:
        got = bob.get(ids, properties, **extra)
        assert got["list"] == [] and got["notFound"] == ids, properties


def test_a_large_response_arrives_whole_with_its_length(daemon):
    # Bodies large enough that the Response (some 400 KB) goes out in pieces:
    # the same JSON, its length announced, the connection usable after it.
    d, j = daemon
    texts = {}
    for k in range(3):
        text = "\n".join(f"line {n} of message {k} " + "x" * 60 for n in range(1500)) + "\n"
        eid = j.create(subject=f"large {k}", bodyValues={"1": {"value": text}},
                       textBody=[{"partId": "1", "type": "text/plain"}])["id"]
        texts[eid] = text
    ids = list(texts)
    body = {"using": USING, "methodCalls": [
        ["Core/echo", {"before": True}, "a"],
        ["Email/get", {"accountId": ALICE, "ids": ids, "properties": ["id", "subject", "bodyValues"],
                       "fetchAllBodyValues": True}, "b"],
        ["Core/echo", {"after": "x" * 20000}, "c"],
        ["Email/get", {"accountId": ALICE, "ids": ids[:1], "properties": ["id", "bodyValues"],
                       "fetchAllBodyValues": True}, "d"]]}
    r = j.http.post(f"{j.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"},
                    timeout=30)
    assert r.status_code == 200
    assert int(r.headers["Content-Length"]) == len(r.content) > 256 * 1024
    assert "Transfer-Encoding" not in r.headers
    got = r.json()["methodResponses"]
    assert [c for _, _, c in got] == ["a", "b", "c", "d"]
    assert got[0][1] == {"before": True} and got[2][1] == {"after": "x" * 20000}
    for _, answer, _ in (got[1], got[3]):
        for e in answer["list"]:
            (value,) = e["bodyValues"].values()
            assert value["value"].replace("\r\n", "\n").rstrip("\n") == texts[e["id"]].rstrip("\n")
    assert len(got[1][1]["list"]) == 3 and got[3][1]["list"][0]["id"] == ids[0]
    # The same connection answers the next Request.
    assert j.state()


def test_large_answers_with_body_values_are_the_small_ones_put_together(daemon):
    """An Email/get whose answer is large goes out in the pieces that read
    and wrote it; it answers exactly what the same gets of one id each
    answer, in the order asked, across mailboxes and with ids that are not
    there."""
    d, j = daemon
    c = imap(d)
    assert c.create("Elsewhere")[0] == "OK"
    filler = " ".join(f"word{k}" for k in range(500))
    latin = "Grüße aus Köln, schön. " * 60
    kinds = [
        ("text/plain; charset=utf-8", "8bit", f"plain ✓ {filler}\r\n".encode()),
        ("text/plain; charset=iso-8859-1", "8bit", latin.encode("latin-1") + b"\r\n"),
        ("text/plain; charset=utf-8", "base64",
         base64.encodebytes(f"base64 ✓ {filler}\n".encode()).replace(b"\n", b"\r\n")),
        ("text/plain; charset=utf-8", "quoted-printable",
         b"quoted =E2=9C=93 " + filler.encode() + b"=\r\n soft break\r\n"),
        ("text/plain; charset=utf-8", "8bit", b"not utf-8 \xff\xfe " + filler.encode() + b"\r\n"),
    ]
    for i in range(30):
        ctype, cte, body = kinds[i % len(kinds)]
        head = (f"Subject: big {i}\r\nFrom: a@a.example\r\nMessage-ID: <big{i}@a.example>\r\n"
                f"MIME-Version: 1.0\r\n").encode()
        if i % 7 == 3:
            raw = head + (b'Content-Type: multipart/alternative; boundary="b"\r\n\r\n--b\r\n'
                          b"Content-Type: " + ctype.encode() + b"\r\nContent-Transfer-Encoding: " + cte.encode() +
                          b"\r\n\r\n" + body + b"--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" +
                          filler.encode() + b"</p>\r\n--b--\r\n")
        else:
            raw = head + f"Content-Type: {ctype}\r\nContent-Transfer-Encoding: {cte}\r\n\r\n".encode() + body
        assert c.append("INBOX" if i % 4 else "Elsewhere", None, None, raw)[0] == "OK"
    c.logout()
    inbox, elsewhere = j.box("INBOX"), j.box("Elsewhere")
    ids = (j.ok("Email/query", {"filter": {"inMailbox": inbox}})["ids"] +
           j.ok("Email/query", {"filter": {"inMailbox": elsewhere}})["ids"])
    assert len(ids) == 30
    # Mailbox by mailbox; then the mailboxes interleaved, with an id that is
    # nowhere and one asked twice.
    asked = ids[:12] + ids[24:27] + ["Mnothere"] + ids[12:24] + [ids[3]] + ids[27:]
    for extra in [{"fetchAllBodyValues": True}, {"fetchTextBodyValues": True, "maxBodyValueBytes": 1000}]:
        alone = {i: j.get([i], ["id", "bodyValues"], **extra) for i in ids}
        for these in [ids, asked]:
            whole = j.get(these, ["id", "bodyValues"], **extra)
            assert whole["list"] == [alone[i]["list"][0] for i in dict.fromkeys(these) if i in alone]
            assert whole["notFound"] == [i for i in these if i not in alone]
            assert whole["state"] == alone[ids[0]]["state"]
            if "maxBodyValueBytes" not in extra:
                assert len(json.dumps(whole)) > 100_000
    # Inside a Request, between other calls, and named by a later one.
    acct = {"accountId": j.user}
    out = j.calls(("Core/echo", {"before": 1}),
                  ("Email/get", {**acct, "ids": asked, "properties": ["bodyValues", "id"], "fetchAllBodyValues": True}),
                  ("Email/get", {**acct, "#ids": {"resultOf": "c1", "name": "Email/get", "path": "/list/*/id"},
                                 "properties": ["id", "size"]}),
                  ("Core/echo", {"after": 2}))
    assert [r[0] for r in out] == ["Core/echo", "Email/get", "Email/get", "Core/echo"], out
    assert out[0][1] == {"before": 1} and out[3][1] == {"after": 2}
    assert [e["id"] for e in out[1][1]["list"]] == [i for i in dict.fromkeys(asked) if i != "Mnothere"]
    assert [e["id"] for e in out[2][1]["list"]] == [e["id"] for e in out[1][1]["list"]]


def test_a_long_get_that_ends_the_request_goes_out_as_it_is_read(mirvakd, tmp_path):
    """An Email/get of many messages with their body values that ends its
    Request is sent while it is read (chunked, plain and over TLS): the very
    bytes of the same answer when a call follows it. A storage failure after
    bytes went out cuts the response; one before them answers the method
    error, as always."""
    key, crt = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", str(key), "-out", str(crt), "-days", "1"], check=True, capture_output=True)
    # Seeded messages, and beside them one of each kind of body.
    d, j = start_seeded(mirvakd, {"MIRVAK_TLS_CERT": str(crt), "MIRVAK_TLS_KEY": str(key),
                                  "MIRVAK_HTTPS_ADDR": "127.0.0.1:0"}, messages=180)
    c = imap(d)
    filler = " ".join(f"w{k}" for k in range(200))
    kinds = [
        ("text/plain; charset=utf-8", "8bit", f"plain \u2713 {filler}\r\n".encode()),
        ("text/plain; charset=us-ascii", "7bit", f"ascii \"q\" \\ {filler}\r\n".encode()),
        ("text/plain; charset=iso-8859-1", "8bit", ("Gr\u00fc\u00dfe " * 40).encode("latin-1") + b"\r\n"),
        ("text/plain; charset=utf-8", "base64", base64.encodebytes(f"b64 {filler}\n".encode()).replace(b"\n", b"\r\n")),
        ("text/plain; charset=utf-8", "quoted-printable", b"qp =E2=9C=93 " + filler.encode() + b"=\r\n more\r\n"),
        ("text/plain; charset=utf-8", "8bit", b"bad \xff\xfe utf-8 " + filler.encode() + b"\r\n"),
        ("text/html", "7bit", f"<p>{filler}</p>\r\n".encode()),
    ]
    for i in range(20):
        ctype, cte, body = kinds[i % len(kinds)]
        head = f"Subject: s{i}\r\nFrom: a@a.example\r\nMIME-Version: 1.0\r\n".encode()
        if i % 9 == 5:
            raw = head + (b'Content-Type: multipart/alternative; boundary="b"\r\n\r\n--b\r\nContent-Type: ' +
                          ctype.encode() + b"\r\nContent-Transfer-Encoding: " + cte.encode() + b"\r\n\r\n" + body +
                          b"--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>x</b>\r\n--b--\r\n")
        else:
            raw = head + f"Content-Type: {ctype}\r\nContent-Transfer-Encoding: {cte}\r\n\r\n".encode() + body
        assert c.append("INBOX", None, None, raw)[0] == "OK"
    # Larger than any inline limit: its octets live in the blob store.
    assert c.append("INBOX", None, None, b"Subject: large\r\n\r\n" + (b"y" * 76 + b"\r\n") * 3000)[0] == "OK"
    c.logout()
    large = j.id_by_subject("large")
    ids = [i for i in j.ok("Email/query", {"filter": {"inMailbox": j.box("INBOX")}, "limit": 500})["ids"]
           if i != large]
    assert len(ids) == 200
    acct = {"accountId": j.user}
    echo = ["Core/echo", {}, "e"]

    def body(calls):
        return json.dumps({"using": USING, "methodCalls": calls})

    def post(calls):
        return j.http.post(f"{j.base}/jmap", data=body(calls), headers={"Content-Type": "application/json"},
                           timeout=30)

    def curl(calls, version):
        (tmp_path / "req.json").write_text(body(calls))
        r = subprocess.run(["curl", "-sk", version, "-u", f"{j.user}:{PASSWORD}", "-H", "Content-Type: application/json",
                            "--data-binary", f"@{tmp_path / 'req.json'}", "-o", str(tmp_path / "out"),
                            "-w", "%{http_version}", f"https://{d.addr('https_addr')}/jmap"],
                           capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), (tmp_path / "out").read_bytes() if r.returncode == 0 else b""

    # The appended kinds spread over the pieces the get is read in.
    ids = [ids[k] for k in sorted(range(len(ids)), key=lambda k: (k * 37) % len(ids))]
    def http10(calls):
        data = body(calls).encode()
        auth = base64.b64encode(f"{j.user}:{PASSWORD}".encode())
        s = socket.create_connection(tuple(j.base.removeprefix("http://").rsplit(":", 1)), timeout=30)
        s.sendall(b"POST /jmap HTTP/1.0\r\nContent-Type: application/json\r\nAuthorization: Basic " + auth +
                  b"\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
        got = b""
        while chunk := s.recv(1 << 20):
            got += chunk
        s.close()
        head, _, rest = got.partition(b"\r\n\r\n")
        fields = head.decode().lower().split("\r\n")[1:]
        return f"content-length: {len(rest)}" in fields and not any("chunked" in f for f in fields), rest

    cases = [
        [["Email/get", {**acct, "ids": ids[:150] + ["Mnothere"] + ids[150:], "properties": ["id", "bodyValues"],
                        "fetchAllBodyValues": True}, "g"]],
        [["Core/echo", {"before": [1, 2]}, "b"],
         ["Email/get", {**acct, "ids": ids[::-1], "properties": ["bodyValues", "size", "id"],
                        "fetchTextBodyValues": True, "fetchHTMLBodyValues": True, "maxBodyValueBytes": 100}, "g"]],
        # Repeated ids, and several that name nothing, ahead of and among
        # the messages: the answer's end goes out with its last piece.
        [["Email/get", {**acct, "ids": ["Mfirst"] + ids[:130] + ids[:9] + ["Mnothere", "Mnothere"] + ids[130:] +
                        ["Mlast"], "properties": ["id", "bodyValues"], "fetchAllBodyValues": True}, "g"]],
    ]
    for calls in cases:
        whole = post(calls + [echo])
        assert "Transfer-Encoding" not in whole.headers
        want = whole.content.replace(b',["Core/echo",{},"e"]', b"")
        assert want != whole.content and b'["error"' not in want
        for _ in range(2):  # the ids looked up, then their places known
            streamed = post(calls)
            assert streamed.headers.get("Transfer-Encoding") == "chunked"
            assert streamed.content == want
        assert curl(calls, "--http1.1") == (0, "1.1", want)
        # An HTTP/1.0 client, which knows no chunks, has the Response whole.
        assert http10(calls) == (True, want)

    # The blob store loses the large message: a get that has sent its first
    # Emails is cut, over either protocol, and the next Request is answered;
    # one that fails before its first Email answers the method error.
    for p in (d.data_dir / "blobs").rglob("*"):
        if p.is_file():
            p.unlink()
    fails_late = [["Email/get", {**acct, "ids": ids + [large], "properties": ["id", "bodyValues"],
                                 "fetchAllBodyValues": True}, "g"]]
    with pytest.raises(requests.exceptions.ChunkedEncodingError):
        post(fails_late)
    assert curl(fails_late, "--http1.1")[0] != 0
    early = post([["Email/get", {**acct, "ids": [large] + ids, "properties": ["id", "bodyValues"],
                                 "fetchAllBodyValues": True}, "g"]])
    assert "Transfer-Encoding" not in early.headers
    (name, answer, _), = early.json()["methodResponses"]
    assert name == "error" and answer["type"] == "serverFail", answer
    assert j.state()
    assert d.stop() == 0


def utf8_cut(text, limit):
    """The longest prefix of `text` of at most `limit` UTF-8 bytes."""
    data = text.encode()
    if len(data) <= limit:
        return text
    return data[:limit].decode("utf-8", errors="ignore")


def test_body_values_of_every_kind_of_message(mirvakd):
    """The body values of single-part messages (read where their stored
    bytes are the value already, decoded or converted otherwise) and of
    multipart ones, each as a client reads it: in a get of one id and in a
    long get of the whole mailbox beside seeded mail, whole and cut at
    maxBodyValueBytes."""
    d, j = start_seeded(mirvakd, messages=140)
    c = imap(d)
    head = "Subject: {}\r\nFrom: a@a.example\r\nMIME-Version: 1.0\r\n"
    cases = {
        # subject: (header fields, body, {part: (value, isEncodingProblem)})
        "utf8": ("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n",
                 "caf\u00e9 \u2713 \u00e9\u00e9\r\n".encode(), {"0": ("caf\u00e9 \u2713 \u00e9\u00e9\r\n", False)}),
        "untyped": ("", b"ascii only\r\n", {"0": ("ascii only\r\n", False)}),
        "ascii7": ("Content-Type: text/plain; charset=US-ASCII\r\nContent-Transfer-Encoding: 7bit\r\n",
                   b"seven bits\r\n", {"0": ("seven bits\r\n", False)}),
        "folded": ("Content-Type: text/plain;\r\n charset=utf-8\r\n", "folded \u2713\r\n".encode(),
                   {"0": ("folded \u2713\r\n", False)}),
        "html": ("Content-Type: text/html; charset=utf-8\r\n", "<p>caf\u00e9</p>".encode(),
                 {"0": ("<p>caf\u00e9</p>", False)}),
        "htmlmeta": ("Content-Type: text/html\r\n", b'<meta charset="iso-8859-1"><p>caf\xe9</p>',
                     {"0": ('<meta charset="iso-8859-1"><p>caf\u00e9</p>', False)}),
        "latin1": ("Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n",
                   b"Gr\xfc\xdfe aus K\xf6ln\r\n", {"0": ("Gr\u00fc\u00dfe aus K\u00f6ln\r\n", False)}),
        "base64": ("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
                   base64.encodebytes("base64 \u2713\n".encode()).replace(b"\n", b"\r\n"),
                   {"0": ("base64 \u2713\n", False)}),
        "qp": ("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
               b"quoted =E2=9C=93=\r\n soft\r\n", {"0": ("quoted \u2713 soft\r\n", False)}),
        "eightbit": ("", b"caf\xe9\r\n", {"0": ("caf\u00e9\r\n", True)}),
        "noboundary": ("Content-Type: multipart/mixed\r\n", b"just text\r\n", {"0": ("just text\r\n", False)}),
        "attachment": ("Content-Type: application/octet-stream\r\n", b"bytes\r\n", {}),
        "multipart": ('Content-Type: multipart/alternative; boundary="b"\r\n',
                      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain \u2713\r\n--b\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--b--\r\n".encode(),
                      {"1": ("plain \u2713", False), "2": ("<p>html</p>", False)}),
    }
    for subject, (fields, body, _) in cases.items():
        raw = head.format(subject).encode() + fields.encode() + b"\r\n" + body
        assert c.append("INBOX", None, None, raw)[0] == "OK"
    invalid = head.format("invalid").encode() + b"Content-Type: text/plain; charset=utf-8\r\n\r\nbad \xff\xfe end\r\n"
    assert c.append("INBOX", None, None, invalid)[0] == "OK"
    c.select("INBOX", readonly=True)
    ids = j.ok("Email/query", {"filter": {"inMailbox": j.box("INBOX")}, "limit": 500})["ids"]
    assert len(ids) == 140 + len(cases) + 1
    subjects = {e["id"]: e["subject"] for e in j.get(ids, ["id", "subject"])["list"]}
    # The seeded mail is one ASCII text part: its value is the text as IMAP
    # gives it.
    typ, data = c.uid("FETCH", "1:140", "(UID BODY.PEEK[TEXT])")
    assert typ == "OK"
    seeded = [part[1].decode() for part in data if isinstance(part, tuple)]
    assert len(seeded) == 140
    c.logout()
    for limit in [None, 5]:
        extra = {"fetchAllBodyValues": True, **({"maxBodyValueBytes": limit} if limit else {})}
        asked = ids + ["Mnothere"]
        whole = j.get(asked, ["id", "bodyValues"], **extra)
        assert whole["notFound"] == ["Mnothere"]
        got = {e["id"]: e["bodyValues"] for e in whole["list"]}
        assert list(got) == ids
        for eid in ids[:len(cases) + 1] + ids[-3:]:
            assert j.get([eid], ["id", "bodyValues"], **extra)["list"] == [{"id": eid, "bodyValues": got[eid]}]
        for eid, values in got.items():
            subject = subjects[eid]
            if subject == "invalid":
                (v,) = values.values()
                assert v["isEncodingProblem"] and v["value"].startswith("bad"), v
                assert "\ufffd" in v["value"] if not limit else v["isTruncated"], v
                continue
            if subject in cases:
                expected = cases[subject][2]
            else:
                (text,) = [t for t in seeded if t.startswith(next(iter(values.values()))["value"][:40])]
                expected = {"0": (text, False)}
            want = {}
            for part, (value, problem) in expected.items():
                cut = utf8_cut(value, limit) if limit else value
                want[part] = {"value": cut, "isEncodingProblem": problem, "isTruncated": cut != value}
            assert values == want, (subject, values)


def test_a_change_during_a_long_get_is_seen_from_its_state(mirvakd):
    """A message destroyed while a long Email/get of body values is read
    (the answer streamed in pieces) is, whenever the answer still shows it,
    among Email/changes' destroyed from the answer's state: the state is
    never later than what the answer read."""
    d, j = start_seeded(mirvakd, messages=400)
    ids = j.ok("Email/query", {"filter": {"inMailbox": j.box("INBOX")}, "limit": 400})["ids"]
    assert len(ids) == 400
    other = Client(j.base)
    shown = 0
    for k in range(24):
        victim = ids[(k * 97) % len(ids)]
        got = {}

        def long_get():
            got["r"] = other.ok("Email/get", {"ids": ids, "properties": ["id", "bodyValues"],
                                              "fetchAllBodyValues": True})

        t = threading.Thread(target=long_get)
        t.start()
        # At varying points of the get: before, during and after its pieces.
        time.sleep((k % 8) * 0.0015)
        assert j.ok("Email/set", {"destroy": [victim]})["destroyed"] == [victim]
        t.join(timeout=30)
        r = got["r"]
        listed = {e["id"] for e in r["list"]}
        assert listed | set(r["notFound"]) >= {victim}
        if victim in listed:
            shown += 1
            changes = j.ok("Email/changes", {"sinceState": r["state"]})
            assert victim in changes["destroyed"], (k, r["state"])
    # (Most gets start before the destroy reaches the store.)
    assert shown > 0
