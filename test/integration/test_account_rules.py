"""The self-service mail rules, spam training and recently deleted messages
on mirvakd's JMAP listener, driven with requests, smtplib, imaplib and
python3-sievelib: rules set through the API are the live Sieve script that
files the next SMTP delivery; a script made live over ManageSieve reads back
as custom and is replaced only on request; a purged message listed under
/account/deleted comes back byte for byte under a new UID, seen over IMAP
and JMAP; a lesson through /account/spam/train is learnt once, and the
opposite lesson retracts it."""

import imaplib
import json
import smtplib
import time

import pytest
import requests
from sievelib.managesieve import Client as SieveClient

from conftest import host_port, run_seed

DOMAIN = "rules.example"
PASSWORD = "rulespw4tests-x"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
WAIT = 15
HEADER = "# Quorvel simple rules \u2014 edit in webmail Settings, or replace with your own script."
DEFAULTS = {"vacationEnabled": False, "vacationMessage": "", "vacationSubject": "", "vacationDays": 0,
            "forwardTo": [], "forwardKeepCopy": True, "custom": False, "script": ""}


def start(mirvakd, extra=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Rules", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", **(extra or {})})
    return d, f"http://{d.addr('jmap_addr')}"


def api(base, user=ALICE):
    s = requests.Session()
    s.auth = (user, PASSWORD)
    s.base = base
    return s


def put_rules(s, body):
    return s.put(f"{s.base}/account/rules", data=json.dumps(body), headers={"Content-Type": "application/json"},
                 timeout=30)


def send(d, to, subject):
    raw = (f"From: someone@remote.example\r\nTo: {to}\r\nSubject: {subject}\r\n"
           f"Message-ID: <{time.monotonic_ns()}@remote.example>\r\n\r\nbody of {subject}\r\n").encode()
    with smtplib.SMTP(*host_port(d.addr("smtp_addr")), timeout=WAIT) as c:
        c.ehlo("client.remote.example")
        c.mail("someone@remote.example")
        c.rcpt(to)
        code, reply = c.data(raw)
    assert code == 250, reply
    return raw


def imap(d, user=ALICE):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    assert c.login(user, PASSWORD)[0] == "OK"
    return c


def subjects(d, user, folder="INBOX"):
    c = imap(d, user)
    try:
        typ, data = c.select(folder, readonly=True)
        assert typ == "OK"
        if int(data[0]) == 0:
            return []
        typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (Subject)])")
        return [p[1].decode().strip() for p in data if isinstance(p, tuple)]
    finally:
        c.logout()


def wait_subject(d, user, subject):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if f"Subject: {subject}" in subjects(d, user):
            return True
        time.sleep(0.1)
    return False


def test_rules_set_through_the_api_file_the_next_delivery_and_read_back(mirvakd):
    d, base = start(mirvakd)
    s = api(base)
    assert s.get(f"{base}/account/rules", timeout=30).json() == DEFAULTS
    assert requests.get(f"{base}/account/rules", timeout=30).status_code == 401

    # Forward to Bob without a copy: the next delivery to Alice lands with Bob only.
    r = put_rules(s, {"forwardTo": [BOB], "forwardKeepCopy": False, "custom": True, "script": "keep;"})
    assert r.status_code == 200, r.text
    script = f'{HEADER}\nredirect "{BOB}";\n'
    assert r.json() == {**DEFAULTS, "forwardTo": [BOB], "forwardKeepCopy": False, "script": script}
    assert s.get(f"{base}/account/rules", timeout=30).json() == r.json()
    send(d, ALICE, "forwarded away")
    assert wait_subject(d, BOB, "forwarded away")
    assert "Subject: forwarded away" not in subjects(d, ALICE)

    # With a copy kept and a vacation reply: the exact script, read back with 7 days.
    message = 'away "until" Monday\\back\nsoon'
    r = put_rules(s, {"vacationEnabled": True, "vacationMessage": message, "vacationSubject": "   ",
                      "forwardTo": [BOB], "forwardKeepCopy": True})
    assert r.status_code == 200, r.text
    script = (f'{HEADER}\nrequire ["vacation"];\nredirect "{BOB}";\nkeep;\n'
              'vacation "away \\"until\\" Monday\\\\back\nsoon";\n')
    assert r.json() == {**DEFAULTS, "vacationEnabled": True, "vacationMessage": message, "vacationDays": 7,
                        "forwardTo": [BOB], "script": script}
    send(d, ALICE, "kept and forwarded")
    assert wait_subject(d, ALICE, "kept and forwarded")
    assert wait_subject(d, BOB, "kept and forwarded")

    # Validation comes first and stores nothing; {} clears the script.
    for body, text in [({"vacationDays": 366}, "days must be 365 or fewer"),
                       ({"forwardTo": ["a@x"] * 6}, "at most 5 forwarding addresses"),
                       ({"forwardTo": ["no-at-sign"]}, '"no-at-sign" is not a usable forwarding address'),
                       # Each forward must be an SMTP mailbox, a lone at sign included.
                       ({"forwardTo": ["@"]}, '"@" is not a usable forwarding address'),
                       ({"forwardTo": [BOB, "x@remote.example\x00"]},
                        '"x@remote.example\\0" is not a usable forwarding address'),
                       ({"forwardTo": ["a..b@remote.example"]}, '"a..b@remote.example" is not a usable forwarding address'),
                       ({"forwardTo": ["a@b@remote.example"]}, '"a@b@remote.example" is not a usable forwarding address'),
                       ({"vacationEnabled": True, "vacationMessage": " \n"}, "an auto-reply needs a message"),
                       ({"vacationMessage": "x" * 4097}, "the message is longer than 4096 characters"),
                       # The filter's limit is in bytes: 4096 characters can pass it.
                       ({"vacationMessage": "\u20ac" * 4096},
                        "the message is longer than 8192 bytes (characters outside ASCII take two to four)")]:
        r = put_rules(s, body)
        assert (r.status_code, r.json()) == (400, {"error": "invalid rules", "description": text})
    assert s.get(f"{base}/account/rules", timeout=30).json()["script"] == script
    r = put_rules(s, {"vacationDays": 1.5})
    assert r.status_code == 422
    r = put_rules(s, {})
    assert (r.status_code, r.json()) == (200, DEFAULTS)
    send(d, ALICE, "no rules now")
    assert wait_subject(d, ALICE, "no rules now")
    assert "Subject: no rules now" not in subjects(d, BOB)
    assert d.stop() == 0


def lf(text):
    """The text with CR LF as LF (sievelib may change line ends on the way)."""
    return text.replace("\r\n", "\n")


def test_a_script_made_live_over_managesieve_reads_back_as_custom(mirvakd):
    d, base = start(mirvakd)
    s = api(base)
    custom = 'require ["fileinto"];\r\nif header :contains "subject" "sort" { fileinto "Archive"; }\r\n'
    sieve = SieveClient(*host_port(d.addr("managesieve_addr")))
    assert sieve.connect(ALICE, PASSWORD, authmech="PLAIN")
    assert sieve.putscript("mine", custom)
    assert sieve.setactive("mine")
    got = s.get(f"{base}/account/rules", timeout=30).json()
    assert lf(got.pop("script")) == lf(custom)
    assert got == {k: v for k, v in {**DEFAULTS, "custom": True}.items() if k != "script"}

    # Refused without replaceCustom (even asking for nothing); the script stays.
    for body in ({}, {"forwardTo": [BOB]}):
        r = put_rules(s, body)
        assert r.status_code == 409 and r.json()["error"] == "custom filter in place", r.text
    assert lf(s.get(f"{base}/account/rules", timeout=30).json()["script"]) == lf(custom)

    # A script that carries the header line anywhere and parses is the form's own.
    edited = f'require ["vacation", "fileinto"];\n{HEADER}\nvacation :days 3 :subject "Out" "gone";\nfileinto "Archive";\n'
    assert sieve.putscript("mine", edited)
    assert sieve.setactive("mine")
    got = s.get(f"{base}/account/rules", timeout=30).json()
    assert lf(got.pop("script")) == lf(edited)
    assert got == {k: v for k, v in {**DEFAULTS, "vacationEnabled": True, "vacationMessage": "gone",
                                     "vacationSubject": "Out", "vacationDays": 3,
                                     "forwardKeepCopy": False}.items() if k != "script"}
    r = put_rules(s, {"forwardTo": [BOB]})
    assert r.status_code == 200 and r.json()["script"] == f'{HEADER}\nredirect "{BOB}";\nkeep;\n', r.text

    # A custom script is replaced when the caller says so.
    assert sieve.putscript("mine", custom)
    assert sieve.setactive("mine")
    r = put_rules(s, {"replaceCustom": True})
    assert (r.status_code, r.json()) == (200, DEFAULTS)
    sieve.logout()
    assert d.stop() == 0


def test_rules_stored_through_the_api_are_the_script_managesieve_lists_active(mirvakd):
    d, base = start(mirvakd)
    s = api(base)
    sieve = SieveClient(*host_port(d.addr("managesieve_addr")))
    assert sieve.connect(ALICE, PASSWORD, authmech="PLAIN")
    assert sieve.putscript("mine", "keep;\r\n")
    assert sieve.setactive("mine")

    # The rules replace the live script: ManageSieve lists and gives that
    # script as the active one, and delivery runs it; "mine" stays stored.
    r = put_rules(s, {"forwardTo": [BOB], "forwardKeepCopy": False, "replaceCustom": True})
    assert r.status_code == 200, r.text
    assert sieve.listscripts() == ("managed", ["mine"])
    assert lf(sieve.getscript("managed")) == lf(r.json()["script"])
    send(d, ALICE, "after the rules")
    assert wait_subject(d, BOB, "after the rules")

    # Made active again over ManageSieve, "mine" is what the rules read back.
    assert sieve.setactive("mine")
    assert s.get(f"{base}/account/rules", timeout=30).json()["custom"] is True
    # Rules cleared: no script is active, none runs.
    r = put_rules(s, {"replaceCustom": True})
    assert (r.status_code, r.json()) == (200, DEFAULTS)
    assert sieve.listscripts() == (None, ["managed", "mine"])
    sieve.logout()
    assert d.stop() == 0


def uid_fetch(c, uid, item):
    typ, data = c.uid("FETCH", str(uid), item)
    assert typ == "OK", data
    return [p for p in data if isinstance(p, tuple)]


def test_a_purged_message_comes_back_byte_identical_under_a_new_uid(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_UNDELETE_DAYS": "1"})
    s = api(base)
    assert s.get(f"{base}/account/deleted", timeout=30).json() == {"enabled": True, "retainSecs": 86400,
                                                                   "items": []}
    raw = send(d, ALICE, "bring me back")
    assert wait_subject(d, ALICE, "bring me back")
    c = imap(d)
    c.select("INBOX")
    typ, data = c.uid("SEARCH", None, "ALL")
    old_uid = int(data[0].split()[-1])
    stored = uid_fetch(c, old_uid, "(BODY.PEEK[])")[0][1]
    assert stored.endswith(raw)
    assert c.uid("STORE", str(old_uid), "+FLAGS", r"(\Flagged \Deleted)")[0] == "OK"
    assert c.expunge()[0] == "OK"
    c.logout()

    listing = s.get(f"{base}/account/deleted", timeout=30).json()
    assert len(listing["items"]) == 1 and "truncated" not in listing, listing
    item = listing["items"][0]
    assert item["mailbox"] == "INBOX" and item["size"] == len(stored)
    assert item["handle"].endswith(f"-{old_uid:016x}") and len(item["handle"]) == 33

    for bad in ("0" * 32, "zz" + item["handle"][2:], item["handle"][:-1]):
        r = s.post(f"{base}/account/deleted/{bad}/restore", timeout=30)
        assert (r.status_code, r.json()["error"]) == (404, "notFound"), bad
    assert requests.post(f"{base}/account/deleted/{item['handle']}/restore", timeout=30).status_code == 401

    r = s.post(f"{base}/account/deleted/{item['handle'].upper()}/restore", timeout=30)
    assert r.status_code == 200, r.text
    back = r.json()
    assert back["mailbox"] == "INBOX" and back["uid"] > old_uid
    assert list(back) == ["mailbox", "uid"]
    assert s.get(f"{base}/account/deleted", timeout=30).json()["items"] == []
    r = s.post(f"{base}/account/deleted/{item['handle']}/restore", timeout=30)
    assert r.status_code == 404

    c = imap(d)
    c.select("INBOX")
    got = uid_fetch(c, back["uid"], "(FLAGS BODY.PEEK[])")[0]
    assert got[1] == stored
    assert b"\\Flagged" in got[0]
    assert uid_fetch(c, old_uid, "(FLAGS)") == []
    c.logout()

    # The restored message is the INBOX's one message of its size.
    query = {"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
             "methodCalls": [["Email/query", {"accountId": ALICE, "filter": {
                 "minSize": len(stored), "maxSize": len(stored) + 1}}, "q"]]}
    r = s.post(f"{base}/jmap", data=json.dumps(query), headers={"Content-Type": "application/json"}, timeout=30)
    (eid,) = r.json()["methodResponses"][0][1]["ids"]
    dl = s.get(f"{base}/jmap/download/{ALICE}/{requests.utils.quote(eid, safe='')}/m.eml", timeout=30)
    assert dl.status_code == 200 and dl.content == stored
    body = {"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"],
            "methodCalls": [["Email/get", {"accountId": ALICE, "ids": [eid], "properties": ["size"]}, "c0"]]}
    r = s.post(f"{base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"}, timeout=30)
    got = r.json()["methodResponses"][0][1]
    assert got["list"] == [{"id": eid, "size": len(stored)}], got
    assert d.stop() == 0


def test_recovery_off_says_so(mirvakd):
    d, base = start(mirvakd)
    s = api(base)
    assert requests.get(f"{base}/account/deleted", timeout=30).status_code == 401
    assert s.get(f"{base}/account/deleted", timeout=30).json() == {"enabled": False, "retainSecs": 0, "items": []}
    r = s.post(f"{base}/account/deleted/000000006650a1b2-0000000000000007/restore", timeout=30)
    assert (r.status_code, r.json()) == (404, {"error": "notFound",
                                               "description": "this server does not keep deleted messages"})
    assert d.stop() == 0


def train(s, message_id, cls):
    return s.post(f"{s.base}/account/spam/train", data=json.dumps({"messageId": message_id, "class": cls}),
                  headers={"Content-Type": "application/json"}, timeout=30)


def test_spam_training_through_the_api(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_SPAM": "on"})
    s = api(base)
    c = imap(d)
    msg = (b"From: promo@deals.example\r\nTo: " + ALICE.encode() + b"\r\nSubject: cheap pills lottery\r\n"
           b"Message-ID: <t1@deals.example>\r\n\r\nwinner prize casino bitcoin guaranteed discount\r\n")
    assert c.append("INBOX", None, None, msg)[0] == "OK"
    c.select("INBOX")
    uid = int(c.uid("SEARCH", None, "ALL")[1][0].split()[-1])
    c.logout()
    mid = f"INBOX:{uid}"

    r = train(s, mid, " Junk ")
    assert (r.status_code, r.json()) == (200, {"trained": True})
    r = train(s, mid, "SPAM")
    assert (r.status_code, r.json()) == (200, {"trained": False,
                                               "reason": "this message is already marked that way"})
    r = train(s, f"INBOX:+{uid}", "NotSpam")
    assert (r.status_code, r.json()) == (200, {"trained": True, "retracted": "spam"})

    r = train(s, mid, "not spam")
    assert (r.status_code, r.json()) == (400, {"error": "invalidClass",
                                               "description": 'class must be "spam" or "ham", got "not spam"'})
    for bad in ("INBOX", ":7", "INBOX:", "INBOX:-7", "INBOX: 7", "INBOX:18446744073709551616"):
        r = train(s, bad, "spam")
        assert (r.status_code, r.json()["error"]) == (400, "invalidMessageId"), bad
    r = train(s, "INBOX:999999", "spam")
    assert (r.status_code, r.json()) == (404, {"error": "notFound", "description": "no such message"})
    r = requests.post(f"{base}/account/spam/train", data="{}", headers={"Content-Type": "application/json"},
                      timeout=30)
    assert r.status_code == 422
    r = requests.post(f"{base}/account/spam/train", data=json.dumps({"messageId": mid, "class": "spam"}),
                      headers={"Content-Type": "application/json"}, timeout=30)
    assert r.status_code == 401
    assert d.stop() == 0


def test_spam_training_with_the_classifier_off(mirvakd):
    d, base = start(mirvakd)
    r = train(api(base), "INBOX:1", "ham")
    assert (r.status_code, r.json()) == (200, {"trained": False, "reason": "the classifier is off"})
    assert d.stop() == 0


def test_rules_the_filter_would_refuse_are_refused_by_the_form(mirvakd):
    d, base = start(mirvakd)
    s = api(base)
    cases = [
        # (rules, the refusal): within the form's 4096 characters, over the filter's 8192 bytes
        ({"vacationEnabled": True, "vacationMessage": "\u20ac" * 4096},
         "the message is longer than 8192 bytes (characters outside ASCII take two to four)"),
        ({"forwardTo": ["a@b.example,c@d.example"]}, None),
        ({"forwardTo": ["x@"]}, None),
    ]
    for body, description in cases:
        r = put_rules(s, body)
        assert r.status_code == 400, (body, r.status_code, r.text)
        assert r.json()["error"] == "invalid rules"
        if description is not None:
            assert r.json()["description"] == description
    assert s.get(f"{base}/account/rules", timeout=30).json() == DEFAULTS
    assert "generated an unparseable sieve script" not in d.log
