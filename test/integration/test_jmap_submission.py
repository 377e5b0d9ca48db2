"""JMAP blobs and EmailSubmission on the running mirvakd, driven with requests:
an upload imported as an Email, a part with a non-ASCII file name downloaded
with an RFC 6266 filename*, another account's blob answered like a missing
one, and EmailSubmission/set sending through the submission pipeline to an
aiosmtpd peer standing in for the outside world (DKIM-signed, verified with
dkimpy; Bcc removed), with a foreign sender refused, and envelope addresses
that SMTP cannot carry refused before a raw recording smarthost sees a
line of them."""

import json
import socketserver
import threading
import time
import urllib.parse

import dkim
import pytest
import requests

from conftest import run_seed
from test_jmap_email import Client as MailClient
from test_submission import DKIM_DOMAIN, dkim_key, dns_txt, sink  # noqa: F401  (fixtures)

DOMAIN = "submit.example"
PASSWORD = "jmapsubmitpw4tests"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail", "urn:ietf:params:jmap:submission"]


class Client(MailClient):
    using, password = USING, PASSWORD

    def __init__(self, base, user=ALICE):
        super().__init__(base, user)

    def inbox(self):
        return self.ok("Mailbox/query", {"filter": {"role": "inbox"}})["ids"][0]

    def upload(self, data, ctype="application/octet-stream", account=None):
        return self.http.post(f"{self.base}/jmap/upload/{account or self.user}/", data=data,
                              headers={"Content-Type": ctype}, timeout=60)

    def download(self, blob, name, account=None):
        q = urllib.parse.quote
        return self.http.get(f"{self.base}/jmap/download/{q(account or self.user)}/{q(blob, safe='')}/"
                             f"{q(name, safe='')}?accept=text/html", timeout=60)


@pytest.fixture
def daemon(mirvakd, dkim_key, sink):  # noqa: F811
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Submit", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_HOSTNAME": "mx.test",
                       "MIRVAK_DKIM_KEY": str(dkim_key[0]), "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN,
                       "MIRVAK_SMARTHOST": f"127.0.0.1:{sink[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic"})
    yield d, Client(f"http://{d.addr('jmap_addr')}")
    assert d.stop() == 0


def import_octets(j, octets, ctype="message/rfc822"):
    up = j.upload(octets, ctype)
    assert up.status_code == 201, up.text
    blob = up.json()
    r = j.ok("Email/import", {"emails": {"e": {"blobId": blob["blobId"], "mailboxIds": {j.inbox(): True}}}})
    assert "e" in r["created"], r
    return blob, r["created"]["e"]


MIXED = (b"From: user0@submit.example\r\nTo: friend@remote.example\r\nSubject: files\r\n"
         b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b1\r\n\r\n"
         b"--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
         b"--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment;"
         b" filename*=UTF-8''Gr%C3%BC%C3%9Fe%20K%C3%B6ln.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         b"JVBERi0xLjQKJcK1\r\n--b1--\r\n")


def test_upload_import_and_download(daemon):
    d, j = daemon
    blob, created = import_octets(j, MIXED)
    assert blob["blobId"].startswith("upload-") and len(blob["blobId"]) == 39
    assert blob["type"] == "message/rfc822" and blob["size"] == len(MIXED) and blob["accountId"] == ALICE

    # The upload itself, byte for byte; the "accept" query changes nothing.
    r = j.download(blob["blobId"], "../msg.eml")
    assert r.status_code == 200 and r.content == MIXED
    assert r.headers["Content-Type"] == "message/rfc822"
    assert r.headers["Content-Disposition"] == 'attachment; filename="msg.eml"'
    assert r.headers["X-Content-Type-Options"] == "nosniff"

    # The attachment part, decoded, under a non-ASCII name.
    got = j.ok("Email/get", {"ids": [created["id"]], "properties": ["attachments"]})["list"][0]
    att = got["attachments"][0]
    r = j.download(att["blobId"], "Grüße Köln.pdf")
    assert r.status_code == 200, r.text
    assert r.content == b"%PDF-1.4\n%\xc2\xb5"
    assert r.headers["Content-Type"] == "application/pdf"
    assert r.headers["Content-Disposition"] == \
        "attachment; filename=\"Gr__e K_ln.pdf\"; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20K%C3%B6ln.pdf"

    # The whole stored message.
    r = j.download(created["id"], "m.eml")
    assert r.status_code == 200 and r.headers["Content-Type"] == "message/rfc822"

    # Misses: another account's blob is a 404 exactly like a missing one.
    other = Client(j.base, BOB)
    refusals = [other.download(blob["blobId"], "x"), other.download(created["id"], "x"),
                j.download(blob["blobId"], "x", account=BOB), j.download("upload-" + "0" * 32, "x"),
                j.download("no-such-id", "x"), j.download(created["id"] + "-99", "x"),
                j.download(created["id"] + "-x", "x"), j.download(created["id"] + "#1", "x")]
    for r in refusals:
        assert (r.status_code, r.text) == (404, "blobNotFound")


def test_upload_refusals(daemon):
    d, j = daemon
    # An HTML upload is stored as declared and served as octets.
    up = j.upload(b"<script>alert(1)</script>", "Text/HTML; charset=utf-8")
    assert up.status_code == 201 and up.json()["type"] == "text/html"
    r = j.download(up.json()["blobId"], "x.html")
    assert r.headers["Content-Type"] == "application/octet-stream"

    empty = j.upload(b"")
    assert empty.status_code == 400 and empty.json()["type"] == "urn:ietf:params:jmap:error:notRequest"
    other = j.upload(b"data", account=BOB)
    assert other.status_code == 404 and other.json()["type"] == "urn:ietf:params:jmap:error:accountNotFound"
    assert requests.post(f"{j.base}/jmap/upload/{ALICE}/", data=b"x", timeout=30).status_code == 401

    # A declared length over the cap is refused before the body is read: a
    # client that waits for "100 Continue" gets the refusal instead.
    import socket
    host, port = d.addr("jmap_addr").rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        auth = requests.auth._basic_auth_str(ALICE, PASSWORD)
        s.sendall(f"POST /jmap/upload/{ALICE}/ HTTP/1.1\r\nHost: x\r\nAuthorization: {auth}\r\n"
                  f"Content-Length: 76578817\r\nContent-Type: application/octet-stream\r\n"
                  f"Expect: 100-continue\r\n\r\n".encode())
        head = s.recv(65536).decode(errors="replace")
    assert head.startswith("HTTP/1.1 413"), head
    assert "maxSizeUpload" in head and "the upload is 76578817 octets; this server accepts at most 76578816" in head


def compose(j, **fields):
    r = j.ok("Email/set", {"create": {"k": {"mailboxIds": {j.inbox(): True}, "textBody": [{"partId": "t"}],
                                            "bodyValues": {"t": {"value": "sent over JMAP\n"}}, **fields}}})
    assert "k" in r["created"], r["notCreated"]
    return r["created"]["k"]["id"]


def test_submission_is_signed_and_delivered(daemon, sink, dkim_key):  # noqa: F811
    d, j = daemon
    handler, _ = sink
    identities = j.ok("Identity/get", {})["list"]
    assert [i["email"] for i in identities] == [ALICE]
    ident = identities[0]
    assert ident["id"].startswith("I") and len(ident["id"]) == 17 and ident["mayDelete"] is False

    email_id = compose(j, **{"from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}],
                             "bcc": [{"email": "hidden@remote.example"}], "subject": "hello from jmap"})
    resp = j.calls(("EmailSubmission/set", {"accountId": ALICE, "create": {"s1": {"emailId": email_id,
                                                                                "identityId": ident["id"]}},
                                            "onSuccessUpdateEmail": {"#s1": {"keywords/$draft": None,
                                                                             "keywords/$seen": True}}}))
    name, result, _ = resp[0]
    assert name == "EmailSubmission/set", result
    assert "s1" in result["created"], result["notCreated"]
    record = result["created"]["s1"]
    assert record["undoStatus"] == "final" and record["identityId"] == ident["id"]
    assert not [k for k in record if k.startswith("_")], record
    assert (result["oldState"], result["newState"]) == ("0", "1")
    assert record["envelope"] == {"mailFrom": {"email": ALICE},
                                  "rcptTo": [{"email": "friend@remote.example"}, {"email": "hidden@remote.example"}]}
    assert "_onSuccessUpdateEmail" not in result
    assert resp[1][0] == "Email/set" and email_id in resp[1][1]["updated"], resp[1]

    got = handler.wait(1)
    mail_from, rcpts, data = got[0]
    assert mail_from == "bounces@" + ALICE.rsplit("@", 1)[1]
    assert sorted(rcpts) == ["friend@remote.example", "hidden@remote.example"]
    assert dkim.verify(data, dnsfunc=dns_txt(dkim_key[1])), "the DKIM signature does not verify"
    head = data.split(b"\r\n\r\n", 1)[0].lower()
    assert b"\nbcc:" not in head and b"hello from jmap" in data

    listed = j.ok("EmailSubmission/get", {})
    assert [s["id"] for s in listed["list"]] == [record["id"]] and listed["state"] == result["newState"]
    by_id = j.ok("EmailSubmission/get", {"ids": [record["id"], "Snope", 7]})
    assert by_id["list"] == [record] and by_id["notFound"] == ["Snope"]
    seen = j.ok("Email/get", {"ids": [email_id], "properties": ["keywords"]})["list"][0]["keywords"]
    assert seen.get("$seen") is True


def test_foreign_sender_is_refused(daemon, sink):  # noqa: F811
    d, j = daemon
    handler, _ = sink
    email_id = compose(j, **{"from": [{"email": "ceo@elsewhere.example"}], "to": [{"email": "x@remote.example"}],
                             "subject": "forged"})
    cases = {
        "a": {"emailId": email_id, "envelope": {"mailFrom": {"email": "ceo@elsewhere.example"},
                                                "rcptTo": [{"email": "x@remote.example"}]}},
        "b": {"emailId": email_id, "envelope": {"mailFrom": {"email": BOB}, "rcptTo": [{"email": "x@remote.example"}]}},
        "c": {"emailId": email_id, "envelope": {"mailFrom": None, "rcptTo": [{"email": "x@remote.example"}]}},
        "d": {"emailId": email_id, "identityId": "I0000000000000000"},
        "e": {"emailId": "nope"},
    }
    r = j.ok("EmailSubmission/set", {"create": cases})
    assert r["created"] == {}
    assert {k: v["type"] for k, v in r["notCreated"].items()} == {
        "a": "forbiddenFrom", "b": "forbiddenFrom", "c": "forbiddenFrom", "d": "invalidProperties",
        "e": "invalidProperties"}
    assert r["notCreated"]["d"]["description"] == "unknown identity"

    # An owned envelope sender does not carry a forged From header field:
    # that too is a From the account may not send.
    r = j.ok("EmailSubmission/set", {"create": {"f": {"emailId": email_id}}})
    assert r["created"] == {} and r["notCreated"]["f"]["type"] == "forbiddenFrom", r
    assert j.ok("EmailSubmission/get", {})["list"] == []
    assert handler.received == []


FORWARD = (b"From: user0@submit.example\r\nTo: friend@remote.example\r\nSubject: fwd\r\n"
           b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=o1\r\n\r\n"
           b"--o1\r\nContent-Type: text/plain\r\n\r\nforwarded below\r\n"
           b"--o1\r\nContent-Type: message/rfc822\r\n\r\n"
           b"From: someone@elsewhere.example\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
           b"Content-Type: multipart/alternative; boundary=i1\r\n\r\n"
           b"--i1\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--i1--\r\n"
           b"--o1\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           b"UEsFBg==\r\n--o1--\r\n")


def test_attached_message_has_no_part_blob(daemon):
    d, j = daemon
    _, created = import_octets(j, FORWARD)
    # Parts: 0 the container, 1 the text, 2 the attached message (its own
    # parts are not numbered), 3 the zip after it.
    for part, status, body in [(0, 404, b"blobNotFound"), (1, 200, b"forwarded below"),
                               (2, 404, b"blobNotFound"), (3, 200, b"PK\x05\x06"), (4, 404, b"blobNotFound")]:
        r = j.download(f"{created['id']}-{part}", "x")
        assert (r.status_code, r.content.rstrip(b"\r\n")) == (status, body), part
    assert j.download(f"{created['id']}-3", "x").headers["Content-Type"] == "application/zip"
    whole = j.download(created["id"], "m.eml")
    assert whole.status_code == 200 and whole.content == FORWARD


def test_submission_destroys_the_email_on_success(daemon, sink):  # noqa: F811
    import imaplib
    d, j = daemon
    handler, _ = sink
    email_id = compose(j, **{"from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}],
                             "subject": "sent then gone"})
    kept = compose(j, **{"from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}],
                         "subject": "stays"})
    resp = j.calls(("EmailSubmission/set", {"accountId": ALICE, "create": {"s1": {"emailId": email_id}},
                                            "onSuccessDestroyEmail": ["#s1"]}))
    name, result, _ = resp[0]
    assert name == "EmailSubmission/set" and "s1" in result["created"], result
    assert resp[1][0] == "Email/set" and resp[1][1]["destroyed"] == [email_id], resp[1]
    got = handler.wait(1)
    assert b"sent then gone" in got[0][2]

    assert j.ok("Email/get", {"ids": [email_id, kept]})["notFound"] == [email_id]
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=30)
    try:
        c.login(ALICE, PASSWORD)
        typ, _ = c.select("INBOX", readonly=True)
        assert typ == "OK"
        typ, data = c.uid("SEARCH", None, "ALL")
        assert typ == "OK" and len(data[0].split()) == 1, data
        typ, data = c.uid("FETCH", data[0].split()[0].decode(), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        assert typ == "OK" and b"stays" in data[0][1], data
    finally:
        c.logout()


class CommandRecorder:
    """A smarthost on loopback that speaks just enough SMTP and records every
    command line exactly as it arrived (message lines after DATA excepted), so
    that a line a client should never have sent shows up as its own entry."""

    def __init__(self):
        self.lines, self.cond = [], threading.Condition()
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _handler(self):
        recorder = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                self.wfile.write(b"220 recorder.test ESMTP\r\n")
                in_data = False
                for line in self.rfile:
                    if in_data:
                        if line == b".\r\n":
                            in_data = False
                            self.wfile.write(b"250 2.0.0 recorded\r\n")
                        continue
                    with recorder.cond:
                        recorder.lines.append(line)
                        recorder.cond.notify_all()
                    verb = line[:4].upper()
                    if verb == b"DATA":
                        in_data = True
                        self.wfile.write(b"354 go ahead\r\n")
                    elif verb == b"QUIT":
                        self.wfile.write(b"221 bye\r\n")
                        return
                    elif verb == b"EHLO":
                        self.wfile.write(b"250-recorder.test\r\n250 8BITMIME\r\n")
                    else:
                        self.wfile.write(b"250 OK\r\n")

        return Handler

    def wait_for(self, line, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while line not in self.lines:
                left = deadline - time.monotonic()
                assert left > 0, f"the smarthost never received {line!r}; it got {self.lines!r}"
                self.cond.wait(left)
            return list(self.lines)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def recorded(mirvakd, dkim_key):  # noqa: F811
    recorder = CommandRecorder()
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Submit", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_HOSTNAME": "mx.test",
                       "MIRVAK_DKIM_KEY": str(dkim_key[0]), "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN,
                       "MIRVAK_SMARTHOST": f"127.0.0.1:{recorder.port}", "MIRVAK_SMARTHOST_TLS": "opportunistic"})
    yield Client(f"http://{d.addr('jmap_addr')}"), recorder
    assert d.stop() == 0
    recorder.close()


# Envelope addresses SMTP cannot carry, the first four a second transaction
# (or command) smuggled into the recipient's or the sender's RCPT/MAIL line.
SMUGGLED = "MAIL FROM:<ceo@bank.example>\r\nRCPT TO:<victim@remote.example>\r\nDATA\r\nFrom: ceo@bank.example\r\n\r\npay\r\n."
BAD_ENVELOPES = {
    "b1": {"rcptTo": [{"email": "friend@remote.example>\r\nRSET\r\n" + SMUGGLED + "\r\nRCPT TO:<friend@remote.example"}]},
    "b2": {"rcptTo": [{"email": "friend@remote.example"}, {"email": "x@remote.example>\nRCPT TO:<victim@remote.example"}]},
    "b3": {"rcptTo": [{"email": "friend@remote.example\x00"}]},
    "b4": {"mailFrom": {"email": ALICE + ">\r\nRCPT TO:<victim@remote.example"}, "rcptTo": [{"email": "friend@remote.example"}]},
    "b5": {"rcptTo": [{"email": "two words@remote.example"}]},
    "b6": {"rcptTo": [{"email": "friend@remote..example"}]},
    "b7": {"rcptTo": [{"email": "no-at-sign"}]},
}
BAD_WHERE = {"b1": "rcptTo[0]", "b2": "rcptTo[1]", "b3": "rcptTo[0]", "b4": "mailFrom", "b5": "rcptTo[0]",
             "b6": "rcptTo[0]", "b7": "rcptTo[0]"}


def test_envelope_addresses_smtp_cannot_carry_are_refused(recorded):
    j, recorder = recorded
    email_id = compose(j, **{"from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}],
                             "subject": "one transaction only"})
    creations = {k: {"emailId": email_id, "envelope": v} for k, v in BAD_ENVELOPES.items()}
    creations["ok"] = {"emailId": email_id, "envelope": {"mailFrom": {"email": ALICE},
                                                        "rcptTo": [{"email": "friend@remote.example"}]}}
    r = j.ok("EmailSubmission/set", {"create": creations})
    assert list(r["created"]) == ["ok"], r["notCreated"]
    assert sorted(r["notCreated"]) == sorted(BAD_ENVELOPES)
    for cid, err in r["notCreated"].items():
        assert err["type"] == "invalidProperties" and err["properties"] == ["envelope"], (cid, err)
        assert f"({BAD_WHERE[cid]}) is not a valid address: " in err["description"], (cid, err)
    assert [s["envelope"]["rcptTo"] for s in j.ok("EmailSubmission/get", {})["list"]] == \
        [[{"email": "friend@remote.example"}]]

    # The smarthost sees the one good transaction, and not a line more.
    lines = recorder.wait_for(b"QUIT\r\n")
    commands = [line for line in lines if not line.upper().startswith(b"EHLO ")]
    assert commands == [f"MAIL FROM:<bounces@{ALICE.rsplit('@', 1)[1]}>\r\n".encode(), b"RCPT TO:<friend@remote.example>\r\n",
                        b"DATA\r\n", b"QUIT\r\n"], lines


def roles(j):
    boxes = j.ok("Mailbox/get", {"ids": None})["list"]
    return {m["role"]: m["id"] for m in boxes if m["role"]}


def raw_request(j, calls, **members):
    body = {"using": USING, "methodCalls": calls, **members}
    r = j.http.post(f"{j.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"}, timeout=30)
    assert r.status_code == 200, r.text
    return r.json()


def test_one_request_creates_and_sends(daemon, sink):  # noqa: F811
    d, j = daemon
    handler, _ = sink
    box = roles(j)
    draft = {"mailboxIds": {box["drafts"]: True}, "keywords": {"$draft": True, "$seen": True},
             "from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}], "subject": "made and sent",
             "textBody": [{"partId": "t"}], "bodyValues": {"t": {"value": "one request\n"}}}
    answer = raw_request(j, [
        ["Email/set", {"accountId": ALICE, "create": {"draft": draft}}, "c0"],
        ["EmailSubmission/set", {"accountId": ALICE, "create": {"send": {"emailId": "#draft"}},
                                 "onSuccessUpdateEmail": {"#send": {f"mailboxIds/{box['drafts']}": None,
                                                                    f"mailboxIds/{box['sent']}": True,
                                                                    "keywords/$draft": None}}}, "c1"],
    ], createdIds={"earlier": "S-from-before"})
    (n0, created, _), (n1, submitted, _), (n2, moved, c) = answer["methodResponses"]
    assert (n0, n1, n2, c) == ("Email/set", "EmailSubmission/set", "Email/set", "c1"), answer
    draft_id = created["created"]["draft"]["id"]
    record = submitted["created"]["send"]
    assert record["emailId"] == draft_id and submitted["notCreated"] == {}
    assert answer["createdIds"] == {"earlier": "S-from-before", "draft": draft_id, "send": record["id"]}
    # The Email left Drafts for Sent and is no longer a draft; it keeps its id.
    assert moved["updated"] == {draft_id: None} and moved["notUpdated"] == {}
    email = j.ok("Email/get", {"ids": [draft_id], "properties": ["mailboxIds", "keywords"]})["list"][0]
    assert email["mailboxIds"] == {box["sent"]: True} and email["keywords"] == {"$seen": True}
    mail_from, rcpts, data = handler.wait(1)[0]
    assert (mail_from, rcpts) == ("bounces@" + ALICE.rsplit("@", 1)[1], ["friend@remote.example"])
    assert b"one request" in data
    assert j.ok("EmailSubmission/get", {"ids": [record["id"]]})["list"] == [record]

    # A reference to no creation of the Request sends nothing.
    r = j.ok("EmailSubmission/set", {"create": {"x": {"emailId": "#draft"}}})
    assert r["notCreated"]["x"]["type"] == "invalidProperties" and r["notCreated"]["x"]["properties"] == ["emailId"]
    assert len(handler.received) == 1


def test_submission_state_and_changes(daemon, sink):  # noqa: F811
    d, j = daemon
    handler, _ = sink
    ident = j.ok("Identity/get", {})
    assert j.ok("Identity/get", {})["state"] == ident["state"] != "0"
    assert j.ok("Identity/changes", {"sinceState": ident["state"]})["created"] == []
    assert j.calls(("Identity/changes", {"accountId": ALICE, "sinceState": "0"}))[0][1]["type"] == \
        "cannotCalculateChanges"

    start = j.ok("EmailSubmission/get", {})["state"]
    sent = []
    for n in range(2):
        eid = compose(j, **{"from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}],
                            "subject": f"number {n}"})
        r = j.ok("EmailSubmission/set", {"create": {"s": {"emailId": eid}}, "ifInState": j.ok(
            "EmailSubmission/get", {"ids": []})["state"]})
        assert "s" in r["created"], r
        sent.append((r["oldState"], r["newState"], r["created"]["s"]["id"]))
    (s0, s1, first), (s1b, s2, second) = sent
    assert (s0, s1b) == (start, s1) and len({s0, s1, s2}) == 3
    handler.wait(2)

    def changes(since, **kw):
        return j.calls(("EmailSubmission/changes", {"accountId": ALICE, "sinceState": since, **kw}))[0][1]

    cases = [
        ({"since": s0}, [first, second], s2, False),
        ({"since": s1}, [second], s2, False),
        ({"since": s2}, [], s2, False),
        ({"since": s0, "maxChanges": 1}, [first], s1, True),
    ]
    for args, created, new_state, more in cases:
        r = changes(args.pop("since"), **args)
        assert (r["created"], r["updated"], r["destroyed"], r["newState"], r["hasMoreChanges"]) == \
            (created, [], [], new_state, more), (args, r)
    for since in ("x", "007", str(int(s2) + 1)):
        assert changes(since)["type"] == "cannotCalculateChanges", since
    assert changes(s0, maxChanges=0)["type"] == "invalidArguments"
    listed = j.ok("EmailSubmission/get", {})
    assert listed["state"] == s2 and all(not k.startswith("_") for s in listed["list"] for k in s)

    # A stale state refuses the whole call: nothing is sent or recorded.
    eid = compose(j, **{"from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}], "subject": "stale"})
    for stale, kind in ((s1, "stateMismatch"), (5, "invalidArguments")):
        name, r, _ = j.calls(("EmailSubmission/set", {"accountId": ALICE, "ifInState": stale,
                                                      "create": {"s": {"emailId": eid}}}))[0]
        assert (name, r["type"]) == ("error", kind), r
    assert j.ok("EmailSubmission/get", {})["state"] == s2 and len(handler.received) == 2


def test_submission_state_is_pushed(daemon, sink):  # noqa: F811
    d, j = daemon
    handler, _ = sink
    r = j.http.get(f"{j.base}/jmap/eventsource?types=EmailSubmission", stream=True, timeout=30)
    assert r.status_code == 200
    lines = r.iter_lines(decode_unicode=True)

    def next_state():
        for line in lines:
            if line.startswith("data: "):
                return json.loads(line[len("data: "):])["changed"][ALICE]
        raise AssertionError("the event stream ended")

    start = j.ok("EmailSubmission/get", {"ids": []})["state"]
    assert next_state() == {"EmailSubmission": start}
    # The Email/set of the draft changes mail only: the stream says nothing
    # until the submission is recorded.
    eid = compose(j, **{"from": [{"email": ALICE}], "to": [{"email": "friend@remote.example"}], "subject": "pushed"})
    sent = j.ok("EmailSubmission/set", {"create": {"s": {"emailId": eid}}})
    assert "s" in sent["created"], sent
    assert next_state() == {"EmailSubmission": sent["newState"]} and sent["newState"] != start
    handler.wait(1)
    r.close()
