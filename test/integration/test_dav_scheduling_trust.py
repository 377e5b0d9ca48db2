"""What scheduling messages may change, and what leaves in them: an invitation or cancellation
changes only the recipient's event of that UID that its verified organizer organizes (not the
recipient's own events, not another organizer's, not an event of a UID that merely looks alike),
honouring the held SEQUENCE; invitations arrive without the organizer's alarms, so the platform
mails no reminder somebody else wrote; calendar values that are not mail paths never reach an
envelope or a header; an organizer's rewrite tells only the attendees whose view changed, removed
attendees are cancelled and an attendee's deletion declines; and the alarm worker finds an alarm
behind hundreds of earlier firings and names an absolute alarm's event start. Driven by
python3-caldav and requests, DKIM-signed mail from a remote domain on the loopback DNS stub, and
an aiosmtpd peer as the smarthost."""

import datetime
import smtplib
import time
import uuid
from email import message_from_bytes
from email.utils import parsedate_to_datetime

import dkim
import pytest
import requests

from conftest import run_seed, rsa_key
from test_dav_scheduling import (PASSWORD, WAIT, base_of, calendar, get, inbox_subjects, objects, peer,  # noqa: F401
                                 remote_key, stamp, wait_mail)

DOMAIN = "trust.example"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
NOTICES = f"user2@{DOMAIN}"
CAROL = f"user3@{DOMAIN}"
EVE = "eve@remote.example"


@pytest.fixture
def env(mirvakd, peer, tmp_path):  # noqa: F811
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Trust", "--domain", DOMAIN,
             "--mailboxes", "4", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1",
             ids_file=mirvakd.data_dir.parent / "trust-ids.json")
    rsa_key(tmp_path / "platform.pem")
    return {"MIRVAK_DKIM_KEY": str(tmp_path / "platform.pem"), "MIRVAK_DKIM_DOMAIN": DOMAIN,
            "MIRVAK_MAILAUTH": "observe", "MIRVAK_DAV": "on", "MIRVAK_ALARMS": "on", "MIRVAK_RECOVERY_FROM": NOTICES,
            "MIRVAK_ALARM_INTERVAL_SECS": "1", "MIRVAK_HOSTNAME": "mx.test",
            "MIRVAK_SMARTHOST": f"127.0.0.1:{peer[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic"}


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def vevent(uid, organizer, attendees, start, summary, sequence=None, alarms=(), extra=()):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//mirvak tests//EN", "BEGIN:VEVENT", f"UID:{uid}",
             "DTSTAMP:20260101T000000Z", f"DTSTART:{stamp(start)}",
             f"DTEND:{stamp(start + datetime.timedelta(hours=1))}", f"SUMMARY:{summary}"]
    if sequence is not None:
        lines.append(f"SEQUENCE:{sequence}")
    if organizer:
        lines.append(f"ORGANIZER:mailto:{organizer}")
    lines += [f"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:{a}" for a in attendees]
    lines += list(extra)
    for trigger, text in alarms:
        lines += ["BEGIN:VALARM", "ACTION:EMAIL", trigger, "SUMMARY:alarm", f"DESCRIPTION:{text}",
                  "END:VALARM"]
    lines += ["END:VEVENT", "END:VCALENDAR"]
    return "\r\n".join(lines) + "\r\n"


def put(d, user, coll, name, text, **headers):
    return requests.put(f"{base_of(d)}/dav/calendars/{user}/{coll}/{name}", data=text.encode(),
                        headers={"Content-Type": "text/calendar", **headers}, auth=(user, PASSWORD), timeout=WAIT)


def delete(d, user, coll, name):
    return requests.delete(f"{base_of(d)}/dav/calendars/{user}/{coll}/{name}", auth=(user, PASSWORD), timeout=WAIT)


def with_uid(d, user, coll, uid):
    return [t for t in objects(d, user, coll).values() if f"\r\nUID:{uid}\r\n" in t]


def wait_uid(d, user, coll, uid, until=lambda t: True, count=1):
    deadline = time.monotonic() + WAIT
    while True:
        got = [t for t in with_uid(d, user, coll, uid) if until(t)]
        if len(got) >= count:
            return got
        assert time.monotonic() < deadline, (user, coll, uid, with_uid(d, user, coll, uid))
        time.sleep(0.2)


def wait_lines(d, text, count):
    deadline = time.monotonic() + WAIT
    while len(d.lines_with(text)) < count:
        assert time.monotonic() < deadline, f"fewer than {count} {text!r}:\n{d.log}"
        time.sleep(0.1)
    return d.lines_with(text)


def applied(d, account, uid, method, count=1):
    """Waits until the scheduling sink handled `count` messages of that UID and method for the account."""
    deadline = time.monotonic() + WAIT
    while True:
        got = [ln for ln in d.lines_with("inbound scheduling")
               if account in ln and uid in ln and f"method={method}" in ln]
        if len(got) >= count:
            return got
        assert time.monotonic() < deadline, f"{method} {uid} for {account} not handled:\n{d.log}"
        time.sleep(0.1)


def mail(method, body, sender, to):
    return (f"From: <{sender}>\r\nTo: <{to}>\r\nSubject: {method} {uuid.uuid4().hex[:6]}\r\n"
            f"Message-ID: <{uuid.uuid4().hex}@peer>\r\nMIME-Version: 1.0\r\n"
            f"Content-Type: text/calendar; method={method}; charset=utf-8\r\n\r\n"
            + body.replace("BEGIN:VCALENDAR\r\n", f"BEGIN:VCALENDAR\r\nMETHOD:{method}\r\n", 1)).encode()


def send_signed(d, key, raw, to):
    signed = dkim.sign(raw, b"s1", b"remote.example", key, include_headers=[b"from", b"to", b"subject"]) + raw
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.sendmail(EVE, [to], signed)


def test_messages_change_only_events_their_organizer_owns(mirvakd, env, peer, remote_key):  # noqa: F811
    d = mirvakd.start(env)
    start = now() + datetime.timedelta(days=3)
    refused = "a scheduling message names an event its sender does not organize"
    for user in (ALICE, BOB, CAROL):
        calendar(d, user)

    # (1) Alice invites Bob; an outsider whose domain passes DMARC sends an invitation of the same
    # UID naming Bob: Bob's copy of Alice's meeting stays Alice's, and nothing of it is filed.
    uid = f"plan-{uuid.uuid4().hex[:8]}"
    assert put(d, ALICE, "personal", f"{uid}.ics", vevent(uid, ALICE, [BOB], start, "Alice's plan")).status_code == 201
    wait_uid(d, BOB, "personal", uid)
    send_signed(d, remote_key, mail("REQUEST", vevent(uid, EVE, [BOB], start, "HIJACKED"), EVE, BOB), BOB)
    applied(d, BOB, uid, "REQUEST", 2)
    (copy,) = with_uid(d, BOB, "personal", uid)
    assert "SUMMARY:Alice's plan" in copy and f"ORGANIZER:mailto:{ALICE}" in copy
    assert not any("HIJACKED" in t for t in objects(d, BOB, "inbox").values())

    # (2) Bob's own meeting, which the outsider attends: the outsider's CANCEL does not delete it.
    own = f"bob-own-{uuid.uuid4().hex[:8]}"
    assert put(d, BOB, "personal", f"{own}.ics", vevent(own, BOB, [EVE], start, "Bob's meeting")).status_code == 201
    peer[0].wait(1)
    send_signed(d, remote_key, mail("CANCEL", vevent(own, EVE, [BOB], start, "x"), EVE, BOB), BOB)
    applied(d, BOB, own, "CANCEL")
    assert "SUMMARY:Bob's meeting" in get(d, BOB, "personal", f"{own}.ics").text

    # (3) A colleague invites Bob with the UID of Bob's own private event, then deletes hers:
    # Bob's event is neither replaced nor deleted.
    dentist = f"dentist-{uuid.uuid4().hex[:8]}"
    assert put(d, BOB, "personal", "dentist.ics", vevent(dentist, None, [], start, "Dentist")).status_code == 201
    assert put(d, CAROL, "personal", "c.ics", vevent(dentist, CAROL, [BOB], start, "Carol replaced it")).status_code == 201
    applied(d, BOB, dentist, "REQUEST")
    assert "SUMMARY:Dentist" in get(d, BOB, "personal", "dentist.ics").text
    assert delete(d, CAROL, "personal", "c.ics").status_code == 204
    applied(d, BOB, dentist, "CANCEL")
    assert "SUMMARY:Dentist" in get(d, BOB, "personal", "dentist.ics").text
    assert len(wait_lines(d, refused, 4)) == 4

    # (4) UIDs that look alike once reduced to letters and digits, and long UIDs with one prefix,
    # from two organizers: each invitation keeps its own object.
    long = "L" * 200
    pairs = [(f"{uid}.a.b", ALICE), (f"{uid}_a_b", CAROL), (f"{uid}.a@b", ALICE), (long + "1", ALICE),
             (long + "2", CAROL)]
    for i, (u, organizer) in enumerate(pairs):
        assert put(d, organizer, "personal", f"alike{i}.ics", vevent(u, organizer, [BOB], start, f"Alike {i}")).status_code == 201
    for i, (u, organizer) in enumerate(pairs):
        (t,) = wait_uid(d, BOB, "personal", u)
        assert f"SUMMARY:Alike {i}" in t and f"ORGANIZER:mailto:{organizer}" in t
    assert len(d.lines_with(refused)) == 4

    # (5) The real organizer's update reaches Bob's copy wherever Bob keeps it, by UID: here Bob's
    # client moved it into another calendar under a name of its own.
    r = requests.request("MKCALENDAR", f"{base_of(d)}/dav/calendars/{BOB}/work/", auth=(BOB, PASSWORD), timeout=WAIT)
    assert r.status_code == 201, r.text
    moved = f"moved-{uuid.uuid4().hex[:8]}"
    assert put(d, ALICE, "personal", f"{moved}.ics", vevent(moved, ALICE, [BOB], start, "Before")).status_code == 201
    (held,) = wait_uid(d, BOB, "personal", moved)
    (name,) = [n for n, t in objects(d, BOB, "personal").items() if f"UID:{moved}\r\n" in t]
    assert put(d, BOB, "work", "mine.ics", held).status_code == 201
    assert delete(d, BOB, "personal", name).status_code == 204
    assert put(d, ALICE, "personal", f"{moved}.ics", vevent(moved, ALICE, [BOB], start, "After", 1)).status_code == 204
    deadline = time.monotonic() + WAIT
    while "SUMMARY:After" not in get(d, BOB, "work", "mine.ics").text:
        assert time.monotonic() < deadline
        time.sleep(0.2)
    assert with_uid(d, BOB, "personal", moved) == []

    # (6) SEQUENCE: an outsider's own invitation at 2 is updated at 3 and not set back by 1.
    ext = f"ext-{uuid.uuid4().hex[:8]}"
    send_signed(d, remote_key, mail("REQUEST", vevent(ext, EVE, [BOB], start, "Seq two", 2), EVE, BOB), BOB)
    wait_uid(d, BOB, "personal", ext)
    send_signed(d, remote_key, mail("REQUEST", vevent(ext, EVE, [BOB], start, "Seq one", 1), EVE, BOB), BOB)
    assert "StaleSequence { got: 1, have: 2 }" in d.wait_for("StaleSequence")
    send_signed(d, remote_key, mail("REQUEST", vevent(ext, EVE, [BOB], start, "Seq three", 3), EVE, BOB), BOB)
    wait_uid(d, BOB, "personal", ext, until=lambda t: "SUMMARY:Seq three" in t)
    # Its cancellation removes it: the organizer's own event goes.
    send_signed(d, remote_key, mail("CANCEL", vevent(ext, EVE, [BOB], start, "x", 3), EVE, BOB), BOB)
    deadline = time.monotonic() + WAIT
    while with_uid(d, BOB, "personal", ext):
        assert time.monotonic() < deadline
        time.sleep(0.2)
    assert d.stop() == 0


def test_reflected_invitations_bring_no_alarms(mirvakd, env, remote_key):  # noqa: F811
    """An invitation's EMAIL alarms, from a local organizer or a verified outsider, are not
    reflected, so the platform's notice sender mails none of them; the organizer's own alarm is
    mailed to the organizer, and an alarm the attendee sets on the copy stays through an update
    and is mailed as the attendee's own reminder."""
    d = mirvakd.start(env)
    start = now() + datetime.timedelta(hours=2)
    due = now() + datetime.timedelta(seconds=20)
    trigger = f"TRIGGER;VALUE=DATE-TIME:{stamp(due)}"
    calendar(d, ALICE)
    calendar(d, BOB)
    local = f"local-{uuid.uuid4().hex[:8]}"
    assert put(d, ALICE, "personal", f"{local}.ics",
               vevent(local, ALICE, [BOB], start, "Team sync", alarms=[(trigger, "Alice's note")])).status_code == 201
    phish = f"phish-{uuid.uuid4().hex[:8]}"
    send_signed(d, remote_key, mail("REQUEST", vevent(phish, EVE, [BOB], start, "Security notice", alarms=[
        (trigger, "Your mailbox is full. Verify your password at https://evil.example/login")]), EVE, BOB), BOB)
    (team,) = wait_uid(d, BOB, "personal", local)
    (notice,) = wait_uid(d, BOB, "personal", phish)
    assert "VALARM" not in team and "VALARM" not in notice

    # Bob sets his own reminder on his copy; Alice then moves the meeting's title.
    (name,) = [n for n, t in objects(d, BOB, "personal").items() if f"UID:{local}\r\n" in t]
    bobs = team.replace("END:VEVENT", "BEGIN:VALARM\r\nACTION:EMAIL\r\n" + trigger +
                        "\r\nSUMMARY:mine\r\nDESCRIPTION:Bob's own note\r\nEND:VALARM\r\nEND:VEVENT")
    assert put(d, BOB, "personal", name, bobs).status_code == 204
    assert put(d, ALICE, "personal", f"{local}.ics",
               vevent(local, ALICE, [BOB], start, "Team sync moved", 1, alarms=[(trigger, "Alice's note")])).status_code == 204
    (updated,) = wait_uid(d, BOB, "personal", local, until=lambda t: "Team sync moved" in t)
    assert "Bob's own note" in updated and "Alice's note" not in updated

    (alices,) = wait_mail(d, ALICE, "Reminder: Team sync moved")
    assert "Alice's note" in alices.get_payload(decode=True).decode()
    (bobs_mail,) = wait_mail(d, BOB, "Reminder: Team sync moved")
    body = bobs_mail.get_payload(decode=True).decode()
    assert "Bob's own note" in body and "Alice's note" not in body
    assert "a reminder you set yourself" in body
    time.sleep(3)
    assert inbox_subjects(d, BOB, "Reminder: Security notice") == []
    assert len(inbox_subjects(d, BOB, "Reminder:")) == 1
    assert d.stop() == 0


# Attendee values that are no mail path: each event also names a valid attendee, which alone
# must be sent to.
INJECTIONS = [
    ("ESMTP parameters after the path", "inj1@remote.example> NOTIFY=SUCCESS ORCPT=rfc822;x@remote.example"),
    ("a second address in angle brackets", "inj2@remote.example <evil2@remote.example>"),
    ("two addresses", "inj3@remote.example v3@remote.example"),
    ("a quoted local part with a space", '"inj4 x"@remote.example'),
    ("VT, FF and a Bcc line", "inj5@remote.example\x0b\x0cBcc: v5@remote.example"),
    ("an angle bracket", "<inj6@remote.example"),
    ("too long", "i" * 320 + "@remote.example"),
]


def test_unsafe_recipient_paths_are_never_sent(mirvakd, env, peer):  # noqa: F811
    d = mirvakd.start(env)
    start = now() + datetime.timedelta(days=2)
    calendar(d, ALICE)
    dropped = "a scheduling recipient is not a valid mail address; it was not sent to"
    for i, (what, value) in enumerate(INJECTIONS):
        ok = f"ok{i}@remote.example"
        text = vevent(f"inj-{i}", ALICE, [], start, f"Injection {i}",
                      extra=[f"ATTENDEE:mailto:{value}", f"ATTENDEE:mailto:{ok}"])
        assert put(d, ALICE, "personal", f"inj-{i}.ics", text).status_code == 201, what
    got = peer[0].wait(len(INJECTIONS))
    for i, (what, value) in enumerate(INJECTIONS):
        (env_,) = [e for e in got if f"Injection {i}".encode() in e.original_content]
        assert env_.rcpt_tos == [f"ok{i}@remote.example"] and env_.rcpt_options == [], what
        msg = message_from_bytes(env_.original_content)
        assert msg["To"] == f"ok{i}@remote.example", what
        for bad in ("evil", "v3@", "v5@", "NOTIFY", "inj"):
            assert bad not in str(msg["To"]) and bad not in str(msg.get("Bcc", "")), what
    wait_lines(d, dropped, len(INJECTIONS))
    time.sleep(1)
    assert len(peer[0].received) == len(INJECTIONS)

    # An attendee's reply goes to the ORGANIZER of the attendee's own copy: not to a forged one.
    _, bob_cal = calendar(d, BOB)
    forged = vevent("forged-org", None, [BOB], start, "Forged organizer",
                    extra=["ORGANIZER:mailto:org@remote.example> NOTIFY=SUCCESS,FAILURE"])
    assert put(d, BOB, "personal", "f.ics", forged).status_code == 201
    assert put(d, BOB, "personal", "f.ics", forged.replace("PARTSTAT=NEEDS-ACTION", "PARTSTAT=ACCEPTED")).status_code == 204
    wait_lines(d, dropped, len(INJECTIONS) + 1)
    # The schedule outbox refuses to mail such an organizer.
    reply = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:x\r\n"
             "DTSTAMP:20260101T000000Z\r\nORGANIZER:mailto:org@remote.example> NOTIFY=SUCCESS\r\n"
             f"ATTENDEE;PARTSTAT=ACCEPTED:mailto:{BOB}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    r = requests.post(f"{base_of(d)}/dav/calendars/{BOB}/outbox/", data=reply,
                      headers={"Content-Type": "text/calendar"}, auth=(BOB, PASSWORD), timeout=WAIT)
    assert r.status_code == 200 and "3.7;Invalid calendar user" in r.text, r.text
    time.sleep(1)
    assert len(peer[0].received) == len(INJECTIONS)
    assert d.stop() == 0


def test_organizer_rewrites_tell_only_whom_they_concern(mirvakd, env):
    d = mirvakd.start(env)
    start = now() + datetime.timedelta(days=4)
    for user in (ALICE, BOB, CAROL):
        calendar(d, user)
    uid = f"rw-{uuid.uuid4().hex[:8]}"
    text = vevent(uid, ALICE, [BOB, CAROL], start, "Rewrites")
    assert put(d, ALICE, "personal", "rw.ics", text).status_code == 201
    wait_mail(d, BOB, "Invitation: Rewrites")
    wait_mail(d, CAROL, "Invitation: Rewrites")
    wait_uid(d, CAROL, "personal", uid)
    # The same body again, then only a private property added (a dismissed alarm): nothing sent.
    assert put(d, ALICE, "personal", "rw.ics", text).status_code == 204
    lastack = text.replace("SUMMARY:Rewrites", "SUMMARY:Rewrites\r\nX-MOZ-LASTACK:20260101T000000Z")
    assert put(d, ALICE, "personal", "rw.ics", lastack).status_code == 204
    # Carol is removed: she is cancelled and her copy withdrawn; Bob, whose view changed, is told.
    without = lastack.replace(f"ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:{CAROL}\r\n", "")
    assert put(d, ALICE, "personal", "rw.ics", without).status_code == 204
    wait_mail(d, CAROL, "Cancelled: Rewrites")
    deadline = time.monotonic() + WAIT
    while with_uid(d, CAROL, "personal", uid):
        assert time.monotonic() < deadline
        time.sleep(0.2)
    wait_mail(d, BOB, "Invitation: Rewrites", 2)
    time.sleep(1)
    assert len(inbox_subjects(d, BOB, "Invitation: Rewrites")) == 2
    assert len(inbox_subjects(d, CAROL, "Invitation: Rewrites")) == 1
    # Bob deletes his copy: Alice's event shows him declined.
    (name,) = [n for n, t in objects(d, BOB, "personal").items() if f"UID:{uid}\r\n" in t]
    assert delete(d, BOB, "personal", name).status_code == 204
    deadline = time.monotonic() + WAIT
    while f"PARTSTAT=DECLINED:mailto:{BOB}" not in get(d, ALICE, "personal", "rw.ics").text.replace("\r\n ", ""):
        assert time.monotonic() < deadline, get(d, ALICE, "personal", "rw.ics").text
        time.sleep(0.2)
    assert d.stop() == 0


def test_email_alarm_behind_many_earlier_firings_is_mailed(mirvakd, env):
    """Eleven alarms an hour before with 24 repeats each (275 firings) come first in the text; the
    day-before alarm, due first, is mailed, as the same alarm alone is."""
    d = mirvakd.start(env)
    start = now() + datetime.timedelta(days=1, seconds=8)
    crowd = [("TRIGGER:-PT1H\r\nREPEAT:24\r\nDURATION:PT1M", "hourly")] * 11 + [("TRIGGER:-P1D", "day before")]
    calendar(d, ALICE)
    assert put(d, ALICE, "personal", "crowded.ics", vevent("crowded", None, [], start, "Crowded", alarms=crowd)).status_code == 201
    assert put(d, ALICE, "personal", "control.ics",
               vevent("control", None, [], start, "Control", alarms=[("TRIGGER:-P1D", "day before")])).status_code == 201
    wait_mail(d, ALICE, "Reminder: Control")
    (got,) = wait_mail(d, ALICE, "Reminder: Crowded")
    assert "day before" in got.get_payload(decode=True).decode()
    assert d.stop() == 0


def test_absolute_alarm_names_the_event_start(mirvakd, env):
    d = mirvakd.start(env)
    start = now() + datetime.timedelta(hours=3)
    due = now() + datetime.timedelta(seconds=5)
    calendar(d, ALICE)
    assert put(d, ALICE, "personal", "abs.ics", vevent("abs", None, [], start, "Fixed time",
                                                       alarms=[(f"TRIGGER;VALUE=DATE-TIME:{stamp(due)}", "x")])).status_code == 201
    (got,) = wait_mail(d, ALICE, "Reminder: Fixed time")
    body = got.get_payload(decode=True).decode().replace("\r\n", "\n")
    line = [ln for ln in body.split("\n") if ln.startswith("Starts: ")][0]
    assert parsedate_to_datetime(line.removeprefix("Starts: ")) == start, line
    assert d.stop() == 0
