"""CalDAV scheduling and calendar alarms of mirvakd, driven by python3-caldav: an organizer's
write invites a local attendee over iMIP through the real submission path (the attendee's
schedule inbox files it and the default calendar reflects it), the attendee's acceptance comes
back as a REPLY that the organizer's copy shows, an external attendee's invitation leaves
through the outbound queue to an aiosmtpd peer on loopback, the external attendee's DKIM-signed
REPLY is applied while the same REPLY unsigned changes nothing, and an EMAIL alarm is mailed to the owner once,
also across a restart."""

import datetime
import imaplib
import json
import smtplib
import threading
import time
import uuid
from email import message_from_bytes

import concurrent.futures
import html

import caldav
import dkim
import icalendar
import pytest
import requests
from aiosmtpd.controller import Controller

import dnsstub
from conftest import free_port, rsa_key, run_seed

DOMAIN = "sched.example"
PASSWORD = "schedpw4tests-initial"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
NOTICES = f"user2@{DOMAIN}"
EXTERNAL = "carol@remote.example"
WAIT = 30


class Peer:
    """An SMTP peer that keeps what it receives."""

    def __init__(self):
        self.received = []
        self.cond = threading.Condition()

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.received.append(envelope)
            self.cond.notify_all()
        return "250 OK"

    def wait(self, n=1):
        deadline = time.monotonic() + WAIT
        with self.cond:
            while len(self.received) < n:
                left = deadline - time.monotonic()
                assert left > 0, f"the peer received {len(self.received)} of {n} messages"
                self.cond.wait(left)
            return list(self.received)


@pytest.fixture
def peer():
    handler = Peer()
    controller = Controller(handler, hostname="127.0.0.1", port=free_port())
    controller.start()
    yield handler, controller.port
    controller.stop()


@pytest.fixture
def env(mirvakd, peer, tmp_path):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    ids = mirvakd.data_dir.parent / "sched-ids.json"
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Sched", "--domain", DOMAIN,
             "--mailboxes", "3", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1",
             ids_file=ids)
    # Submitted mail for other domains leaves signed with the platform key.
    rsa_key(tmp_path / "platform.pem")
    return {"MIRVAK_DKIM_KEY": str(tmp_path / "platform.pem"), "MIRVAK_DKIM_DOMAIN": DOMAIN,
            "MIRVAK_MAILAUTH": "off", "MIRVAK_DAV": "on", "MIRVAK_ALARMS": "on", "MIRVAK_RECOVERY_FROM": NOTICES,
            "MIRVAK_ALARM_INTERVAL_SECS": "1", "MIRVAK_HOSTNAME": "mx.test",
            "MIRVAK_SMARTHOST": f"127.0.0.1:{peer[1]}", "MIRVAK_SMARTHOST_TLS": "opportunistic"}


def base_of(d):
    return f"http://{d.addr('jmap_addr')}"


def calendar(d, user, coll="personal"):
    """A python3-caldav client and calendar; the home's first listing creates "personal"."""
    client = caldav.DAVClient(url=base_of(d) + "/dav/", username=user, password=PASSWORD)
    r = requests.request("PROPFIND", f"{base_of(d)}/dav/calendars/{user}/", headers={"Depth": "1"},
                         auth=(user, PASSWORD), timeout=WAIT)
    assert r.status_code == 207, r.text
    return client, caldav.Calendar(client=client, url=f"{base_of(d)}/dav/calendars/{user}/{coll}/")


def get(d, user, coll, name):
    return requests.get(f"{base_of(d)}/dav/calendars/{user}/{coll}/{name}", auth=(user, PASSWORD), timeout=WAIT)


def wait_object(d, user, coll, name, until=lambda text: True):
    deadline = time.monotonic() + WAIT
    while True:
        r = get(d, user, coll, name)
        if r.status_code == 200 and until(r.text):
            return r.text
        assert time.monotonic() < deadline, (user, coll, name, r.status_code, r.text)
        time.sleep(0.1)


def objects(d, user, coll):
    """{name: text} of one calendar (empty when it does not exist)."""
    calendar(d, user)
    r = requests.request("PROPFIND", f"{base_of(d)}/dav/calendars/{user}/{coll}/", headers={"Depth": "1"},
                         auth=(user, PASSWORD), timeout=WAIT)
    if r.status_code == 404:
        return {}
    assert r.status_code == 207, r.text
    out = {}
    for href in r.text.split("<D:href>")[1:]:
        name = href.split("</D:href>")[0].rstrip("/").rsplit("/", 1)[1]
        if name == coll:
            continue
        g = get(d, user, coll, name)
        if g.status_code == 200:
            out[name] = g.text.replace("\r\n ", "")
    return out


def named_uid(d, user, coll, uid, method=None, until=lambda text: True):
    """(name, text) of the one object of the calendar with that UID (and METHOD), once there."""
    deadline = time.monotonic() + WAIT
    while True:
        got = [(n, t) for n, t in objects(d, user, coll).items()
               if f"\r\nUID:{uid}\r\n" in t and (method is None or f"METHOD:{method}\r\n" in t) and until(t)]
        if got:
            assert len(got) == 1, got
            return got[0]
        assert time.monotonic() < deadline, (user, coll, uid, objects(d, user, coll))
        time.sleep(0.1)


def stamp(t):
    return t.strftime("%Y%m%dT%H%M%SZ")


def meeting(uid, attendees, start, summary="Planning", alarm_at=None):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//mirvak tests//EN", "BEGIN:VEVENT", f"UID:{uid}",
             "DTSTAMP:20260101T000000Z", f"DTSTART:{stamp(start)}",
             f"DTEND:{stamp(start + datetime.timedelta(hours=1))}", f"SUMMARY:{summary}",
             f"ORGANIZER:mailto:{ALICE}"] if attendees else [
             "BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//mirvak tests//EN", "BEGIN:VEVENT", f"UID:{uid}",
             "DTSTAMP:20260101T000000Z", f"DTSTART:{stamp(start)}",
             f"DTEND:{stamp(start + datetime.timedelta(hours=1))}", f"SUMMARY:{summary}"]
    for a in attendees:
        lines.append(f"ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:{a}")
    if alarm_at:
        lines += ["BEGIN:VALARM", "ACTION:EMAIL", f"TRIGGER;VALUE=DATE-TIME:{stamp(alarm_at)}",
                  "SUMMARY:reminder", "DESCRIPTION:Bring the figures", f"ATTENDEE:mailto:{ALICE}", "END:VALARM"]
    lines += ["END:VEVENT", "END:VCALENDAR"]
    return "\r\n".join(lines) + "\r\n"


def inbox_subjects(d, user, subject):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port))
    try:
        c.login(user, PASSWORD)
        c.select("INBOX")
        _, data = c.search(None, "SUBJECT", f'"{subject}"')
        out = []
        for num in data[0].split():
            _, parts = c.fetch(num, "(RFC822)")
            out.append(message_from_bytes(parts[0][1]))
        return out
    finally:
        c.logout()


def wait_mail(d, user, subject, count=1):
    deadline = time.monotonic() + WAIT
    while True:
        got = inbox_subjects(d, user, subject)
        if len(got) >= count:
            return got
        assert time.monotonic() < deadline, f"no {subject!r} mail for {user}"
        time.sleep(0.2)


def calendar_part(msg):
    for part in msg.walk():
        if part.get_content_type() == "text/calendar":
            return icalendar.Calendar.from_ical(part.get_payload(decode=True))
    raise AssertionError("no text/calendar part")


def test_invitation_reply_and_external_attendee(mirvakd, env, peer):
    d = mirvakd.start(env)
    uid = f"plan-{uuid.uuid4().hex[:8]}.x"
    start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(days=3)
    _, alice_cal = calendar(d, ALICE)
    alice_cal.save_event(meeting(uid, [BOB, EXTERNAL], start))
    d.wait_for("sent a scheduling message")

    # The local attendee: the invitation mail arrived over submission, the schedule inbox filed
    # it with its METHOD line and the default calendar holds it without one.
    _, filed = named_uid(d, BOB, "inbox", uid, "REQUEST")
    assert "METHOD:REQUEST" in filed and f"UID:{uid}" in filed
    name, _ = named_uid(d, BOB, "personal", uid)
    reflected = wait_object(d, BOB, "personal", name)
    assert "METHOD" not in reflected and f"PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{BOB}" in reflected
    (invite,) = wait_mail(d, BOB, "Planning")
    assert str(calendar_part(invite)["METHOD"]) == "REQUEST"

    # The external attendee: one message through the outbound queue to the peer.
    (envelope,) = peer[0].wait(1)
    assert envelope.mail_from == "bounces@" + ALICE.rsplit("@", 1)[1] and envelope.rcpt_tos == [EXTERNAL]
    sent = calendar_part(message_from_bytes(envelope.original_content))
    assert str(sent["METHOD"]) == "REQUEST"
    (vevent,) = [c for c in sent.walk() if c.name == "VEVENT"]
    assert str(vevent["UID"]) == uid
    assert {str(a) for a in vevent.get("ATTENDEE")} == {f"mailto:{BOB}", f"mailto:{EXTERNAL}"}

    # The attendee accepts in their own calendar: a REPLY, and the organizer's copy shows it.
    _, bob_cal = calendar(d, BOB)
    ev = bob_cal.event_by_url(f"{base_of(d)}/dav/calendars/{BOB}/personal/{name}")
    ev.data = ev.data.replace(f"PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{BOB}", f"PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:{BOB}")
    ev.save()
    organizer_copy = wait_object(d, ALICE, "personal", f"{uid}.ics",
                                 until=lambda t: "ACCEPTED" in t.replace("\r\n ", ""))
    unfolded = organizer_copy.replace("\r\n ", "")
    assert f"PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:{BOB}" in unfolded
    assert f"PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:{EXTERNAL}" in unfolded
    d.wait_for("applied an attendee reply")
    # Only the attendee's change went to the organizer: nothing more left for the peer.
    assert len(peer[0].received) == 1


def reply_mail(uid, attendee, partstat, mail_from):
    cal = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//peer//EN\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
           f"UID:{uid}\r\nDTSTAMP:20260101T000000Z\r\nORGANIZER:mailto:{ALICE}\r\n"
           f"ATTENDEE;PARTSTAT={partstat}:mailto:{attendee}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    return (f"From: <{mail_from}>\r\nTo: <{ALICE}>\r\nSubject: Reply\r\nMessage-ID: <{uuid.uuid4().hex}@peer>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REPLY; charset=utf-8\r\n\r\n" + cal)


@pytest.fixture
def remote_key(tmp_path):
    """remote.example publishes a DKIM key and a reject DMARC policy on the loopback DNS stub."""
    pem, txt = rsa_key(tmp_path / "remote.pem")
    dnsstub.add("s1._domainkey.remote.example", "TXT", txt)
    dnsstub.add("_dmarc.remote.example", "TXT", '"v=DMARC1; p=reject"')
    yield pem
    dnsstub.remove("s1._domainkey.remote.example")
    dnsstub.remove("_dmarc.remote.example")


def test_external_itip_applies_only_with_evidence(mirvakd, env, peer, remote_key):
    """An external attendee's REPLY, DKIM-signed so that DMARC passes for its From, sets the
    status in the organizer's event; the same REPLY unsigned (only the envelope claims the
    attendee) is delivered as mail and changes nothing. Likewise an external invitation is
    reflected only when signed, and unsigned is not even filed in the schedule inbox."""
    d = mirvakd.start({**env, "MIRVAK_MAILAUTH": "observe"})
    uid = f"ext-{uuid.uuid4().hex[:8]}"
    start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(days=3)
    _, alice_cal = calendar(d, ALICE)
    alice_cal.save_event(meeting(uid, [EXTERNAL], start))
    peer[0].wait(1)
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    forged = reply_mail(uid, EXTERNAL, "DECLINED", EXTERNAL).encode()
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.sendmail(EXTERNAL, [ALICE], forged)
    assert "ReplyFromNonAttendee" in d.wait_for("refused an inbound scheduling message")
    assert "PARTSTAT=NEEDS-ACTION" in get(d, ALICE, "personal", f"{uid}.ics").text
    # An invitation claiming the external organizer: filed nowhere unless signed.
    invite = (f"From: <{EXTERNAL}>\r\nTo: <{ALICE}>\r\nSubject: Invitation\r\n"
              f"Message-ID: <{uuid.uuid4().hex}@peer>\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//peer//EN\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n"
              "UID:from-peer\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20270105T100000Z\r\n"
              f"SUMMARY:Peer call\r\nORGANIZER:mailto:{EXTERNAL}\r\nATTENDEE:mailto:{ALICE}\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n").encode()
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.sendmail(EXTERNAL, [ALICE], invite)
    assert "OrganizerNotSender" in d.wait_for("why=\"OrganizerNotSender")
    assert not any("UID:from-peer" in t for t in objects(d, ALICE, "inbox").values())
    assert not any("UID:from-peer" in t for t in objects(d, ALICE, "personal").values())
    signed = dkim.sign(invite, b"s1", b"remote.example", remote_key, include_headers=[b"from", b"to", b"subject"])
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.sendmail(EXTERNAL, [ALICE], signed + invite)
    assert "SUMMARY:Peer call" in named_uid(d, ALICE, "personal", "from-peer")[1]
    assert len(wait_mail(d, ALICE, "Invitation", 2)) == 2

    real = reply_mail(uid, EXTERNAL, "ACCEPTED", EXTERNAL).encode()
    signed = dkim.sign(real, b"s1", b"remote.example", remote_key, include_headers=[b"from", b"to", b"subject"]) + real
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.sendmail(EXTERNAL, [ALICE], signed)
    text = wait_object(d, ALICE, "personal", f"{uid}.ics", until=lambda t: "ACCEPTED" in t)
    assert f"PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:{EXTERNAL}" in text.replace("\r\n ", "")
    assert len(wait_mail(d, ALICE, "Reply", 2)) == 2


def test_email_alarm_mailed_once_across_restart(mirvakd, env):
    d = mirvakd.start(env)
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    _, alice_cal = calendar(d, ALICE)
    alice_cal.save_event(meeting("alarm-first", [], now + datetime.timedelta(hours=1), summary="First call",
                                 alarm_at=now + datetime.timedelta(seconds=5)))
    (first,) = wait_mail(d, ALICE, "Reminder: First call")
    body = first.get_payload(decode=True).decode().replace("\r\n", "\n")
    assert body.startswith("First call\n\nStarts: ")
    assert "\nBring the figures\n" in body
    assert body.endswith("\n-- \nThis is a reminder you set yourself on an event in your calendar. Invitations "
                         "from others bring no reminders of theirs.\n")
    assert NOTICES in first["From"] and ALICE in first["To"]

    # A second alarm, due around the restart: mailed once by the restarted daemon, and the
    # first is not sent again.
    later = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + datetime.timedelta(seconds=8)
    alice_cal.save_event(meeting("alarm-second", [], later + datetime.timedelta(hours=1), summary="Second call",
                                 alarm_at=later))
    assert d.stop() == 0
    d = mirvakd.start(env)
    wait_mail(d, ALICE, "Reminder: Second call")
    d.wait_for("calendar alarms sent=1")
    assert len(inbox_subjects(d, ALICE, "Reminder: First call")) == 1
    assert len(inbox_subjects(d, ALICE, "Reminder: Second call")) == 1


def test_free_busy_query(mirvakd, env):
    """The free-busy-query REPORT on the home and on a calendar: busy periods merged, a
    transparent event left out, out-of-bounds ranges and the schedule inbox refused."""
    d = mirvakd.start(env)
    start = datetime.datetime(2027, 3, 1, 10, tzinfo=datetime.timezone.utc)
    _, alice_cal = calendar(d, ALICE)
    alice_cal.save_event(meeting("fb-a", [], start))
    alice_cal.save_event(meeting("fb-b", [], start + datetime.timedelta(hours=1)))
    alice_cal.save_event(meeting("fb-c", [], start + datetime.timedelta(hours=3)).replace(
        "SUMMARY:Planning", "SUMMARY:Planning\r\nTRANSP:TRANSPARENT"))

    def query(path, s, e):
        body = ('<?xml version="1.0"?><C:free-busy-query xmlns:C="urn:ietf:params:xml:ns:caldav">'
                f'<C:time-range start="{s}" end="{e}"/></C:free-busy-query>')
        return requests.request("REPORT", f"{base_of(d)}/dav/calendars/{ALICE}/{path}", data=body,
                                headers={"Depth": "1", "Content-Type": "application/xml"},
                                auth=(ALICE, PASSWORD), timeout=WAIT)

    for path in ["", "personal/"]:
        r = query(path, "20270301T000000Z", "20270302T000000Z")
        assert r.status_code == 200 and r.headers["Content-Type"] == "text/calendar; charset=utf-8", r.text
        fb = icalendar.Calendar.from_ical(r.text)
        (vfb,) = [c for c in fb.walk() if c.name == "VFREEBUSY"]
        assert r.text.count("FREEBUSY;FBTYPE=BUSY:") == 1
        assert "FREEBUSY;FBTYPE=BUSY:20270301T100000Z/20270301T120000Z\r\n" in r.text
    for path, s, e, status in [("", "20270301T000000Z", "20280302T000000Z", 403),
                               ("", "20270302T000000Z", "20270301T000000Z", 403),
                               ("", "tomorrow", "20270301T000000Z", 400),
                               ("inbox/", "20270301T000000Z", "20270302T000000Z", 403)]:
        assert query(path, s, e).status_code == status, (path, s, e)


def test_free_busy_over_calendars_of_many_objects(mirvakd, env):
    """Free/busy over calendars of hundreds of objects, most of them far from the range (so the
    answer reads them in several batches and leaves most out unparsed): the REPORT on the home
    and the outbox POST for two attendees give exactly the periods the events make, counted here
    by hand, with series ended before the range, a COUNT series reaching into it, an RDATE
    inside it, a moved occurrence, a folded start and a start in a zone."""
    d = mirvakd.start(env)
    for user in (ALICE, BOB):
        calendar(d, user)
    local = threading.local()

    def put(user, name, body):
        if not hasattr(local, "session"):
            local.session = requests.Session()
        r = local.session.put(f"{base_of(d)}/dav/calendars/{user}/personal/{name}.ics", data=body.encode(),
                              auth=(user, PASSWORD), headers={"Content-Type": "text/calendar"}, timeout=WAIT)
        assert r.status_code in (201, 204), (name, r.status_code, r.text)

    def cal(*events, zone=""):
        return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + zone + "".join(events) + "END:VCALENDAR\r\n"

    def ev(uid, props):
        return f"BEGIN:VEVENT\r\nUID:{uid}\r\nDTSTAMP:20260101T000000Z\r\n{props}END:VEVENT\r\n"

    utc = datetime.timezone.utc
    at = lambda m, day, h, mi=0: datetime.datetime(2027, m, day, h, mi, tzinfo=utc)
    busy, tentative = [], []
    objects = []
    for user, far in ((ALICE, 690), (BOB, 300)):
        for i in range(far):
            s = datetime.datetime(2026, 1, 1, 9, tzinfo=utc) + datetime.timedelta(days=i % 360, minutes=i)
            objects.append((user, f"far-{i}", cal(ev(f"far-{i}", f"DTSTART:{stamp(s)}\r\nDURATION:PT45M\r\n"))))
    zone = ("BEGIN:VTIMEZONE\r\nTZID:Test/Plus1\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
            "DTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")
    objects += [
        (ALICE, "single", cal(ev("single", "DTSTART:20270302T090000Z\r\nDTEND:20270302T100000Z\r\n"))),
        (ALICE, "ended", cal(ev("ended", "DTSTART:20260105T100000Z\r\nDURATION:PT1H\r\n"
                                         "RRULE:FREQ=WEEKLY;UNTIL=20260601T000000Z\r\n"))),
        (ALICE, "daily", cal(ev("daily", "DTSTART:20270210T100000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=40\r\n"))),
        (ALICE, "rdate", cal(ev("rdate", "DTSTART:20250106T150000Z\r\nDURATION:PT1H\r\n"
                                         "RRULE:FREQ=WEEKLY;UNTIL=20250601T000000Z\r\nRDATE:20270310T150000Z\r\n"))),
        (ALICE, "mondays", cal(ev("mondays", "DTSTART:20260601T120000Z\r\nDTEND:20260601T130000Z\r\n"
                                             "RRULE:FREQ=WEEKLY\r\n"),
                               ev("mondays", "RECURRENCE-ID:20270308T120000Z\r\nDTSTART:20270309T140000Z\r\n"
                                             "DTEND:20270309T150000Z\r\n"))),
        (ALICE, "folded", cal(ev("folded", "DTSTART:202703\r\n 25T080000Z\r\nDURATION:PT1H\r\n"))),
        (ALICE, "maybe", cal(ev("maybe", "DTSTART:20270303T110000Z\r\nDURATION:PT1H\r\nSTATUS:TENTATIVE\r\n"))),
        (ALICE, "zoned", cal(ev("zoned", "DTSTART;TZID=Test/Plus1:20270304T100000\r\nDURATION:PT1H\r\n"), zone=zone)),
        (BOB, "bob", cal(ev("bob", "DTSTART:20270305T100000Z\r\nDURATION:PT1H\r\n"))),
    ]
    busy = [(at(3, 2, 9), at(3, 2, 10)), (at(3, 10, 15), at(3, 10, 16)), (at(3, 9, 14), at(3, 9, 15)),
            (at(3, 25, 8), at(3, 25, 9)), (at(3, 4, 9), at(3, 4, 10))]
    busy += [(at(3, day, 10), at(3, day, 10, 30)) for day in range(1, 22)]
    busy += [(at(3, day, 12), at(3, day, 13)) for day in (1, 15, 22, 29)]

    def merged(periods):
        out = []
        for s, e in sorted(periods):
            if out and s <= out[-1][1]:
                out[-1] = (out[-1][0], max(out[-1][1], e))
            else:
                out.append((s, e))
        return ",".join(f"{stamp(s)}/{stamp(e)}" for s, e in out)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda o: put(*o), objects))

    def lines(text):
        return [line for line in text.replace("\r\n ", "").split("\r\n") if line.startswith("FREEBUSY")]

    alice_lines = [f"FREEBUSY;FBTYPE=BUSY:{merged(busy)}",
                   f"FREEBUSY;FBTYPE=BUSY-TENTATIVE:{stamp(at(3, 3, 11))}/{stamp(at(3, 3, 12))}"]
    body = ('<?xml version="1.0"?><C:free-busy-query xmlns:C="urn:ietf:params:xml:ns:caldav">'
            '<C:time-range start="20270301T000000Z" end="20270401T000000Z"/></C:free-busy-query>')
    r = requests.request("REPORT", f"{base_of(d)}/dav/calendars/{ALICE}/", data=body,
                         headers={"Depth": "1", "Content-Type": "application/xml"}, auth=(ALICE, PASSWORD),
                         timeout=WAIT)
    assert r.status_code == 200, r.text
    assert lines(r.text) == alice_lines

    request = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VFREEBUSY\r\nUID:fb-many\r\n"
               "DTSTAMP:20270101T000000Z\r\nDTSTART:20270301T000000Z\r\nDTEND:20270401T000000Z\r\n"
               f"ORGANIZER:mailto:{ALICE}\r\nATTENDEE:mailto:{ALICE}\r\nATTENDEE:mailto:{BOB}\r\n"
               "END:VFREEBUSY\r\nEND:VCALENDAR\r\n")
    r = requests.post(f"{base_of(d)}/dav/calendars/{ALICE}/outbox/", data=request.encode(), auth=(ALICE, PASSWORD),
                      headers={"Content-Type": "text/calendar"}, timeout=WAIT)
    assert r.status_code == 200, r.text
    alice_part, bob_part = r.text.split("<C:response>")[1:]
    assert f"mailto:{ALICE}" in alice_part and f"mailto:{BOB}" in bob_part
    assert lines(html.unescape(alice_part)) == alice_lines
    assert lines(html.unescape(bob_part)) == [f"FREEBUSY;FBTYPE=BUSY:{stamp(at(3, 5, 10))}/{stamp(at(3, 5, 11))}"]


def test_outbox_post(mirvakd, env):
    """POST to the schedule outbox: a VFREEBUSY REQUEST is answered per recipient (a recipient
    without calendars with 5.3), a request naming too many recipients or another organizer is
    refused, and an attendee's posted REPLY reaches the organizer's event."""
    d = mirvakd.start(env)
    start = datetime.datetime(2027, 3, 1, 10, tzinfo=datetime.timezone.utc)
    _, bob_cal = calendar(d, BOB)
    bob_cal.save_event(meeting("busy-bob", [], start))
    outbox = f"{base_of(d)}/dav/calendars/{ALICE}/outbox/"

    def post(body, user=ALICE):
        return requests.post(outbox.replace(ALICE, user), data=body.encode(), auth=(user, PASSWORD),
                             headers={"Content-Type": "text/calendar"}, timeout=WAIT)

    def fb_request(organizer, attendees):
        return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VFREEBUSY\r\nUID:fb1\r\n"
                "DTSTAMP:20270101T000000Z\r\nDTSTART:20270301T000000Z\r\nDTEND:20270302T000000Z\r\n"
                f"ORGANIZER:mailto:{organizer}\r\n" + "".join(f"ATTENDEE:mailto:{a}\r\n" for a in attendees) +
                "END:VFREEBUSY\r\nEND:VCALENDAR\r\n")

    r = post(fb_request(ALICE.upper(), [BOB, f"nobody@{DOMAIN}"]))
    assert r.status_code == 200 and r.headers["Content-Type"] == "application/xml; charset=utf-8", r.text
    assert r.text.count("<C:response>") == 2
    bob_part, nobody_part = r.text.split("<C:response>")[1:]
    assert "2.0;Success" in bob_part and "FREEBUSY;FBTYPE=BUSY:20270301T100000Z/20270301T110000Z" in bob_part
    assert "5.3;No scheduling support for user" in nobody_part and "calendar-data" not in nobody_part
    for body, status, text in [
            (fb_request(BOB, [BOB]), 403, "you may only ask on your own behalf"),
            (fb_request(ALICE, [f"u{i}@{DOMAIN}" for i in range(21)]), 400, "TooManyRecipients"),
            (fb_request(ALICE, []), 400, "NoRecipients")]:
        got = post(body)
        assert (got.status_code, got.text) == (status, text)
    assert post(fb_request(ALICE, [f"u{i}@{DOMAIN}" for i in range(20)])).status_code == 200

    # Bob answers Alice's invitation by POSTing a REPLY (only on his own behalf).
    uid = f"posted-{uuid.uuid4().hex[:8]}"
    _, alice_cal = calendar(d, ALICE)
    alice_cal.save_event(meeting(uid, [BOB], start))
    named_uid(d, BOB, "personal", uid)
    reply = (f"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:{uid}\r\n"
             f"DTSTAMP:20270101T000000Z\r\nORGANIZER:mailto:{ALICE}\r\n"
             "ATTENDEE;PARTSTAT=TENTATIVE:mailto:{who}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    got = post(reply.replace("{who}", ALICE), user=BOB)
    assert (got.status_code, got.text) == (403, "you may only reply on your own behalf")
    got = post(reply.replace("{who}", BOB), user=BOB)
    assert got.status_code == 200 and "2.0;Success" in got.text and f"mailto:{ALICE}</D:href>" in got.text
    wait_object(d, ALICE, "personal", f"{uid}.ics",
                until=lambda t: f"PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:{BOB}" in t.replace("\r\n ", ""))
