"""JMAP calendars and contacts beside the DAV server on one running mirvakd (MIRVAK_DAV=on):
events written with python3-caldav and cards written with a plain PUT or synchronised up by
vdirsyncer are read back over JMAP as JSCalendar events and JSContact cards, member by member;
calendars and address books made or removed on either side are seen at once on the other, and
every change from either side moves the JMAP state strings and reaches JMAP push under the
groupware type names."""

import asyncio
import base64
import json
import re
import subprocess
from urllib.parse import unquote

import caldav
import pytest
import requests
import websockets

from test_dav import (ALICE, PASSWORD, WAIT, dav, event, propfind, req, response_hrefs,  # noqa: F401 (fixture)
                      start_dav, vcard)
from test_jmap_push import Events

USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:calendars", "urn:ietf:params:jmap:contacts"]

# A fortnightly review in a named zone with a moved instance, three participants and an
# alarm whose own DESCRIPTION must not become the event's.
REVIEW = (
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mirvak tests//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "{first}{second}END:VCALENDAR\r\n")
MASTER = (
    "BEGIN:VEVENT\r\nUID:review-1\r\nDTSTAMP:20260101T090000Z\r\nCREATED:20251220T120000Z\r\nSEQUENCE:2\r\n"
    "DTSTART;TZID=Europe/Paris:20260105T140000\r\nDTEND;TZID=Europe/Paris:20260105T153000\r\n"
    "SUMMARY:Design review\r\nDESCRIPTION:Bring the\\, drafts\\nand notes\r\nLOCATION:Room 4\r\n"
    "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO;COUNT=6\r\n"
    "ORGANIZER;CN=Ann Example:mailto:ann@dav.example\r\n"
    "ATTENDEE;CN=Bob;ROLE=CHAIR;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:bob@dav.example\r\n"
    "ATTENDEE;PARTSTAT=DECLINED:mailto:carl@dav.example\r\n"
    "STATUS:CONFIRMED\r\nCLASS:PRIVATE\r\nTRANSP:OPAQUE\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Alarm text\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n")
OVERRIDE = (
    "BEGIN:VEVENT\r\nUID:review-1\r\nDTSTAMP:20260101T090000Z\r\n"
    "RECURRENCE-ID;TZID=Europe/Paris:20260119T140000\r\n"
    "DTSTART;TZID=Europe/Paris:20260119T160000\r\nDTEND;TZID=Europe/Paris:20260119T170000\r\n"
    "SUMMARY:Design review (moved)\r\nEND:VEVENT\r\n")

# The event as RFC 8984 writes it (checked by hand): local start in its zone, the span as a
# duration, the rule's parts in their JSCalendar names, one participant per address.
REVIEW_EVENT = {
    "@type": "Event", "uid": "review-1", "title": "Design review",
    "description": "Bring the, drafts\nand notes",
    "created": "2025-12-20T12:00:00Z", "updated": "2026-01-01T09:00:00Z", "sequence": 3,
    "start": "2026-01-05T14:00:00", "timeZone": "Europe/Paris", "duration": "PT1H30M",
    "status": "confirmed", "privacy": "private", "freeBusyStatus": "busy",
    "locations": {"0": {"@type": "Location", "name": "Room 4"}},
    "recurrenceRules": [{"@type": "RecurrenceRule", "frequency": "weekly", "interval": 2, "count": 6,
                         "byDay": [{"@type": "NDay", "day": "mo"}]}],
    "alerts": {"1": {"@type": "Alert", "action": "display",
                     "trigger": {"@type": "OffsetTrigger", "offset": "-PT15M"}}},
    # The moved instance replaces the fortnight's third Monday whole: what it does not say is gone.
    "recurrenceOverrides": {"2026-01-19T14:00:00": {
        "start": "2026-01-19T16:00:00", "duration": "PT1H", "title": "Design review (moved)",
        "description": None, "created": None, "sequence": None, "status": None, "freeBusyStatus": None,
        "locations": None, "participants": None, "alerts": None}},
    "participants": {
        "ann@dav.example": {"@type": "Participant", "email": "ann@dav.example", "name": "Ann Example",
                            "roles": {"owner": True}, "sendTo": {"imip": "mailto:ann@dav.example"}},
        "bob@dav.example": {"@type": "Participant", "email": "bob@dav.example", "name": "Bob",
                            "roles": {"attendee": True, "chair": True}, "participationStatus": "tentative",
                            "expectReply": True, "sendTo": {"imip": "mailto:bob@dav.example"}},
        "carl@dav.example": {"@type": "Participant", "email": "carl@dav.example",
                             "roles": {"attendee": True}, "participationStatus": "declined",
                             "sendTo": {"imip": "mailto:carl@dav.example"}},
    },
}

ALLDAY = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mirvak tests//EN\r\nBEGIN:VEVENT\r\nUID:holiday-1\r\n"
          "DTSTAMP:20260101T000000Z\r\nDTSTART;VALUE=DATE:20260501\r\nDTEND;VALUE=DATE:20260502\r\n"
          "SUMMARY:Labour day\r\nRRULE:FREQ=YEARLY;BYMONTH=5;BYMONTHDAY=1\r\nTRANSP:TRANSPARENT\r\n"
          "END:VEVENT\r\nEND:VCALENDAR\r\n")
ALLDAY_EVENT = {
    "@type": "Event", "uid": "holiday-1", "title": "Labour day", "updated": "2026-01-01T00:00:00Z",
    "start": "2026-05-01T00:00:00", "showWithoutTime": True, "duration": "P1D", "freeBusyStatus": "free",
    "recurrenceRules": [{"@type": "RecurrenceRule", "frequency": "yearly", "byMonth": ["5"], "byMonthDay": [1]}],
}

# A daily stand-up across the start of summer time in New York: the rule's end and a moved
# instance's recurrence id written in UTC, an excluded morning in the zone, two alarms.
STANDUP = (
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mirvak tests//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:standup-1\r\nDTSTAMP:20260201T000000Z\r\n"
    "DTSTART;TZID=America/New_York:20260302T093000\r\nDURATION:PT15M\r\nSUMMARY:Stand-up\r\n"
    "RRULE:FREQ=DAILY;UNTIL=20260320T133000Z\r\nEXDATE;TZID=America/New_York:20260305T093000\r\n"
    "BEGIN:VALARM\r\nUID:standup-end\r\nACTION:DISPLAY\r\nDESCRIPTION:Wrap up\r\n"
    "TRIGGER;RELATED=END:-PT5M\r\nEND:VALARM\r\n"
    "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:20260302T140000Z\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:standup-1\r\nDTSTAMP:20260201T000000Z\r\nRECURRENCE-ID:20260310T133000Z\r\n"
    "DTSTART;TZID=America/New_York:20260310T110000\r\nDURATION:PT15M\r\nSUMMARY:Stand-up\r\n"
    "BEGIN:VALARM\r\nUID:standup-end\r\nACTION:DISPLAY\r\nDESCRIPTION:Wrap up\r\n"
    "TRIGGER;RELATED=END:-PT5M\r\nEND:VALARM\r\n"
    "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER;VALUE=DATE-TIME:20260302T140000Z\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n")
# By hand: 13:30Z on 20 March and on 10 March is 09:30 in New York (UTC-4 from 8 March); the
# moved morning differs from the series only in its start, so its patch holds the start alone.
STANDUP_EVENT = {
    "@type": "Event", "uid": "standup-1", "title": "Stand-up", "updated": "2026-02-01T00:00:00Z",
    "start": "2026-03-02T09:30:00", "timeZone": "America/New_York", "duration": "PT15M",
    "recurrenceRules": [{"@type": "RecurrenceRule", "frequency": "daily", "until": "2026-03-20T09:30:00"}],
    "alerts": {
        "standup-end": {"@type": "Alert", "action": "display",
                        "trigger": {"@type": "OffsetTrigger", "offset": "-PT5M", "relativeTo": "end"}},
        "2": {"@type": "Alert", "action": "display",
              "trigger": {"@type": "AbsoluteTrigger", "when": "2026-03-02T14:00:00Z"}},
    },
    "recurrenceOverrides": {
        "2026-03-05T09:30:00": {"excluded": True},
        "2026-03-10T09:30:00": {"start": "2026-03-10T11:00:00"},
    },
}

CARD = ("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:0b1c6f4e-1111-4a55-9a3e-3c2a1d7f0001\r\n"
        "FN:Dr. Ann Example\r\nN:Example;Ann;Marie;Dr.;PhD\r\n"
        "ADR;TYPE=work:;;12 Main St;Springfield;IL;62701;USA\r\n"
        "TEL;TYPE=cell;PREF=1:+1-555-0100\r\nTEL;TYPE=home:+1-555-0199\r\n"
        "EMAIL;TYPE=home:ann@home.example\r\nORG:Example Corp\r\nTITLE:Engineer\r\n"
        "NOTE:Likes tea\r\nEND:VCARD\r\n")


class Jmap:
    def __init__(self, base):
        self.base = base
        self.http = requests.Session()
        self.http.auth = (ALICE, PASSWORD)

    def ok(self, method, args):
        body = {"using": USING, "methodCalls": [[method, {"accountId": ALICE, **args}, "c"]]}
        r = self.http.post(f"{self.base}/jmap", data=json.dumps(body),
                           headers={"Content-Type": "application/json"}, timeout=WAIT)
        assert r.status_code == 200, r.text
        name, result, _ = r.json()["methodResponses"][0]
        assert name == method, result
        return result

    def state(self, kind):
        return self.ok(f"{kind}/get", {"ids": []})["state"]


def without_ids(obj):
    return {k: v for k, v in obj.items() if k not in ("id", "calendarIds", "addressBookIds")}


def test_caldav_events_read_back_as_jscalendar(dav):
    _, base = dav
    j = Jmap(base)
    client = caldav.DAVClient(url=base + "/.well-known/caldav", username=ALICE, password=PASSWORD)
    work = client.principal().make_calendar(name="Work", cal_id="work")
    s0 = j.state("CalendarEvent")

    # The moved instance may come before the series in the object; the series is the event.
    saved = [work.save_event(REVIEW.format(first=MASTER, second=OVERRIDE)),
             work.save_event(REVIEW.format(first=OVERRIDE, second=MASTER).replace("review-1", "review-2")),
             work.save_event(ALLDAY), work.save_event(event("utc-1", "In UTC")), work.save_event(STANDUP)]
    # An item id is the collection and the object's name less its ".ics".
    names = [unquote(s.url.path).rsplit("/", 1)[1] for s in saved]
    assert all(n.endswith(".ics") for n in names), names
    ids = [f"work:{n.removesuffix('.ics')}" for n in names]
    # The library raises the first VEVENT's SEQUENCE (2 in the text given) as it saves.
    stored = [req(base, "GET", unquote(s.url.path)).text for s in saved[:2]]
    assert ["SEQUENCE:3\r\n" in t for t in stored] == [True, False]
    assert all("RECURRENCE-ID" in t and "BEGIN:VALARM" in t for t in stored)
    got = j.ok("CalendarEvent/get", {"ids": ids})
    assert got["notFound"] == [] and got["state"] != s0
    by_id = {e["id"]: e for e in got["list"]}
    assert set(by_id) == set(ids)
    for i in ids:
        assert by_id[i]["calendarIds"] == {"work": True}
    assert without_ids(by_id[ids[0]]) == REVIEW_EVENT
    assert without_ids(by_id[ids[1]]) == {**REVIEW_EVENT, "uid": "review-2", "sequence": 2}
    assert without_ids(by_id[ids[2]]) == ALLDAY_EVENT
    # A start in UTC is in the UTC zone, not a floating time.
    assert without_ids(by_id[ids[3]]) == {"@type": "Event", "uid": "utc-1", "title": "In UTC",
                                          "updated": "2026-01-01T00:00:00Z", "start": "2026-01-05T10:00:00",
                                          "timeZone": "Etc/UTC", "duration": "PT1H"}
    assert without_ids(by_id[ids[4]]) == STANDUP_EVENT

    q = j.ok("CalendarEvent/query", {"filter": {"inCalendar": "work", "title": "review"},
                                     "sort": [{"property": "start"}]})
    assert sorted(q["ids"]) == sorted(ids[:2])

    # A rewrite and a delete over CalDAV are the JMAP changes since the earlier state.
    s1 = got["state"]
    ev = work.event_by_url(saved[2].url)
    ev.load()
    ev.data = ALLDAY.replace("Labour day", "May day")
    ev.save()
    work.event_by_url(saved[0].url).delete()
    ch = j.ok("CalendarEvent/changes", {"sinceState": s1})
    assert (ch["oldState"], ch["created"]) == (s1, [])
    assert ch["updated"] == [ids[2]] and ch["destroyed"] == [ids[0]] and ch["newState"] != s1
    assert j.ok("CalendarEvent/get", {"ids": [ids[2]], "properties": ["title"]})["list"] == [
        {"id": ids[2], "title": "May day"}]
    assert j.ok("CalendarEvent/changes", {"sinceState": ch["newState"]})["updated"] == []


def test_vcard_put_reads_back_as_jscontact(dav):
    _, base = dav
    j = Jmap(base)
    s0 = j.state("ContactCard")
    assert req(base, "MKCOL", f"/dav/addressbooks/{ALICE}/contacts/", body=(
        "<D:mkcol xmlns:D='DAV:' xmlns:A='urn:ietf:params:xml:ns:carddav'><D:set><D:prop>"
        "<D:resourcetype><D:collection/><A:addressbook/></D:resourcetype>"
        "<D:displayname>Contacts</D:displayname></D:prop></D:set></D:mkcol>")).status_code == 201
    r = req(base, "PUT", f"/dav/addressbooks/{ALICE}/contacts/ann.vcf", body=CARD,
            headers={"Content-Type": "text/vcard; charset=utf-8"})
    assert r.status_code == 201, r.text
    got = j.ok("ContactCard/get", {"ids": ["contacts:ann", "contacts:ann.vcf"]})
    assert got["notFound"] == ["contacts:ann.vcf"]
    assert got["state"] != s0
    (card,) = got["list"]
    assert card["id"] == "contacts:ann" and card["addressBookIds"] == {"contacts": True}
    assert card["@type"] == "Card" and card["uid"] == "urn:uuid:0b1c6f4e-1111-4a55-9a3e-3c2a1d7f0001"
    assert card["name"]["full"] == "Dr. Ann Example"
    # N's parts in their own order: family, given, additional, prefix, suffix.
    assert card["name"]["components"] == [
        {"@type": "NameComponent", "kind": "surname", "value": "Example"},
        {"@type": "NameComponent", "kind": "given", "value": "Ann"},
        {"@type": "NameComponent", "kind": "given2", "value": "Marie"},
        {"@type": "NameComponent", "kind": "title", "value": "Dr."},
        {"@type": "NameComponent", "kind": "credential", "value": "PhD"}]
    assert card["version"] == "1.0" and card["name"]["@type"] == "Name"
    assert card["phones"] == {
        "0": {"@type": "Phone", "number": "+1-555-0100", "features": {"mobile": True}, "pref": 1},
        "1": {"@type": "Phone", "number": "+1-555-0199", "contexts": {"private": True}}}
    assert card["emails"] == {"0": {"@type": "EmailAddress", "address": "ann@home.example",
                                    "contexts": {"private": True}}}
    assert card["addresses"] == {"0": {"@type": "Address", "contexts": {"work": True}, "components": [
        {"@type": "AddressComponent", "kind": kind, "value": value} for kind, value in [
            ("name", "12 Main St"), ("locality", "Springfield"), ("region", "IL"), ("postcode", "62701"),
            ("country", "USA")]]}}
    assert card["organizations"] == {"0": {"@type": "Organization", "name": "Example Corp"}}
    assert card["titles"] == {"0": {"@type": "Title", "kind": "title", "name": "Engineer"}}
    assert card["notes"] == {"0": {"@type": "Note", "note": "Likes tea"}}
    assert set(card) == {"@type", "version", "uid", "id", "addressBookIds", "name", "phones", "emails", "addresses",
                         "organizations", "titles", "notes"}

    s1 = got["state"]
    assert req(base, "DELETE", f"/dav/addressbooks/{ALICE}/contacts/ann.vcf").status_code == 204
    ch = j.ok("ContactCard/changes", {"sinceState": s1})
    assert ch["destroyed"] == ["contacts:ann"] and ch["newState"] != s1


@pytest.mark.parametrize("cache_mb", ["0", "64"])
def test_event_reads_follow_every_write_whatever_is_kept(mirvakd, cache_mb):
    """Events read over JMAP with projections kept (64 MB) and with none kept (0) answer alike,
    and follow every CalDAV rewrite and delete: the same bytes in two calendars are two events
    with their own ids and calendars, a rewrite shows at once, a delete is notFound; a later
    call of the request reads an earlier get's written answer by result reference."""
    _, base = start_dav(mirvakd, {"MIRVAK_JMAP_PROJECTION_CACHE_MB": cache_mb})
    j = Jmap(base)
    client = caldav.DAVClient(url=base + "/.well-known/caldav", username=ALICE, password=PASSWORD)
    for cal in ["kept", "other"]:
        client.principal().make_calendar(name=cal, cal_id=cal)
    path = f"/dav/calendars/{ALICE}/kept/"
    body = REVIEW.format(first=MASTER, second=OVERRIDE)
    for at in [f"{path}a.ics", f"/dav/calendars/{ALICE}/other/b.ics"]:
        assert req(base, "PUT", at, body=body, headers={"Content-Type": "text/calendar"}).status_code == 201
    ids = ["kept:a", "other:b", "kept:none"]
    first = j.ok("CalendarEvent/get", {"ids": ids})
    assert j.ok("CalendarEvent/get", {"ids": ids}) == first
    assert [e["id"] for e in first["list"]] == ["kept:a", "other:b"] and first["notFound"] == ["kept:none"]
    assert [e["calendarIds"] for e in first["list"]] == [{"kept": True}, {"other": True}]
    for e in first["list"]:
        assert without_ids(e) == {**REVIEW_EVENT, "sequence": 2}
    picked = j.ok("CalendarEvent/get", {"ids": ["other:b"], "properties": ["title", "calendarIds", "nope"]})
    assert picked["list"] == [{"id": "other:b", "title": "Design review", "calendarIds": {"other": True}}]

    # A rewrite of one of them over CalDAV, and a delete of the other.
    assert req(base, "PUT", f"{path}a.ics", body=body.replace("Design review", "Plan review"),
               headers={"Content-Type": "text/calendar"}).status_code == 204
    assert req(base, "DELETE", f"/dav/calendars/{ALICE}/other/b.ics").status_code == 204
    after = j.ok("CalendarEvent/get", {"ids": ids})
    assert after["notFound"] == ["other:b", "kept:none"] and after["state"] != first["state"]
    assert [e["title"] for e in after["list"]] == ["Plan review"]
    assert after["list"][0]["recurrenceOverrides"]["2026-01-19T14:00:00"]["title"] == "Plan review (moved)"
    # The old bytes again: the old event again.
    assert req(base, "PUT", f"{path}a.ics", body=body, headers={"Content-Type": "text/calendar"}).status_code == 204
    assert j.ok("CalendarEvent/get", {"ids": ["kept:a"]})["list"] == [first["list"][0]]

    # The query's items, and a result reference into a written get answer.
    r = j.http.post(f"{base}/jmap", data=json.dumps({"using": USING, "methodCalls": [
        ["CalendarEvent/query", {"accountId": ALICE, "filter": {"inCalendar": "kept", "title": "design"}}, "q"],
        ["CalendarEvent/get", {"accountId": ALICE, "#ids": {"resultOf": "q", "name": "CalendarEvent/query",
                                                            "path": "/ids"}}, "g"],
        ["CalendarEvent/get", {"accountId": ALICE, "properties": ["uid"],
                               "#ids": {"resultOf": "g", "name": "CalendarEvent/get", "path": "/list/*/id"}},
         "h"]]}), headers={"Content-Type": "application/json"}, timeout=WAIT)
    assert r.status_code == 200, r.text
    (_, q, _), (_, g, _), (_, h, _) = r.json()["methodResponses"]
    assert q["ids"] == ["kept:a"] and g["list"] == [first["list"][0]]
    assert h["list"] == [{"id": "kept:a", "uid": "review-1"}]


def test_containers_seen_at_once_from_either_side(dav):
    _, base = dav
    j = Jmap(base)
    home = f"/dav/calendars/{ALICE}/"
    books = f"/dav/addressbooks/{ALICE}/"
    # The first look at an empty home seeds its default collection: take it first.
    propfind(base, home)
    propfind(base, books)
    rows = [("Calendar", home, "MKCALENDAR", ""),
            ("AddressBook", books, "MKCOL",
             "<D:mkcol xmlns:D='DAV:' xmlns:A='urn:ietf:params:xml:ns:carddav'><D:set><D:prop>"
             "<D:resourcetype><D:collection/><A:addressbook/></D:resourcetype></D:prop></D:set></D:mkcol>")]
    for kind, path, make, body in rows:
        # Made over JMAP: listed at once by PROPFIND, with its display name.
        s0 = j.state(kind)
        made = j.ok(f"{kind}/set", {"create": {"n": {"name": "Team Plans"}}})
        assert made["oldState"] == s0 and made["newState"] != s0
        cid = made["created"]["n"]["id"]
        assert cid == "team-plans"
        xml = propfind(base, path, body="<D:propfind xmlns:D='DAV:'><D:prop><D:displayname/></D:prop></D:propfind>")
        assert path + cid + "/" in [unquote(h) for h in response_hrefs(xml)], (kind, xml)
        assert re.search(r"<D:displayname>Team Plans</D:displayname>", xml), (kind, xml)

        # Removed over JMAP: gone from DAV at once.
        gone = j.ok(f"{kind}/set", {"destroy": [cid]})
        assert gone["destroyed"] == [cid] and gone["newState"] != made["newState"]
        assert path + cid + "/" not in [unquote(h) for h in response_hrefs(propfind(base, path))], kind
        assert req(base, "PROPFIND", path + cid + "/", headers={"Depth": "0"}).status_code == 404

        # Made and removed over DAV: JMAP get and changes follow, and the state moves each time.
        s1 = gone["newState"]
        assert req(base, make, path + "from-dav/", body=body).status_code == 201, kind
        s2 = j.state(kind)
        assert s2 != s1
        assert [c["id"] for c in j.ok(f"{kind}/get", {"ids": ["from-dav"]})["list"]] == ["from-dav"]
        ch = j.ok(f"{kind}/changes", {"sinceState": s1})
        assert (ch["created"], ch["destroyed"], ch["newState"]) == (["from-dav"], [], s2), kind
        assert req(base, "DELETE", path + "from-dav/").status_code == 204, kind
        s3 = j.state(kind)
        assert s3 != s2
        assert j.ok(f"{kind}/get", {"ids": ["from-dav"]})["notFound"] == ["from-dav"]
        ch = j.ok(f"{kind}/changes", {"sinceState": s2})
        assert (ch["created"], ch["destroyed"], ch["newState"]) == ([], ["from-dav"], s3), kind

        # A rename over DAV moves the state and shows the new name.
        assert req(base, make, path + "renamed/", body=body).status_code == 201, kind
        s4 = j.state(kind)
        r = req(base, "PROPPATCH", path + "renamed/", body=(
            "<D:propertyupdate xmlns:D='DAV:'><D:set><D:prop><D:displayname>New name</D:displayname>"
            "</D:prop></D:set></D:propertyupdate>"))
        assert r.status_code == 207, r.text
        assert j.state(kind) != s4
        assert j.ok(f"{kind}/get", {"ids": ["renamed"]})["list"][0]["name"] == "New name"
        ch = j.ok(f"{kind}/changes", {"sinceState": s4})
        assert ch["updated"] == ["renamed"] and ch["created"] == [] and ch["destroyed"] == [], kind


def test_vdirsyncer_cards_read_back_as_jscontact(dav, tmp_path):
    """Cards in a local folder synchronised up by vdirsyncer are the address book's cards over JMAP."""
    _, base = dav
    j = Jmap(base)
    assert req(base, "MKCOL", f"/dav/addressbooks/{ALICE}/synced/", body=(
        "<D:mkcol xmlns:D='DAV:' xmlns:A='urn:ietf:params:xml:ns:carddav'><D:set><D:prop>"
        "<D:resourcetype><D:collection/><A:addressbook/></D:resourcetype></D:prop></D:set></D:mkcol>")).status_code == 201
    local = tmp_path / "cards"
    local.mkdir()
    (local / "bob.vcf").write_text("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bob-1\r\nFN:Bob Builder\r\nN:Builder;Bob;;;\r\n"
                                   "TEL;TYPE=WORK:+44 20 7946 0000\r\nEMAIL;TYPE=INTERNET:bob@example.org\r\n"
                                   "END:VCARD\r\n")
    config = tmp_path / "config"
    config.write_text(f"""[general]
status_path = "{tmp_path / 'status'}"

[pair cards]
a = "local"
b = "server"
collections = null
conflict_resolution = "a wins"

[storage local]
type = "filesystem"
path = "{local}"
fileext = ".vcf"

[storage server]
type = "carddav"
url = "{base}/dav/addressbooks/{ALICE}/synced/"
username = "{ALICE}"
password = "{PASSWORD}"
""")
    for cmd in (["discover"], ["sync"]):
        r = subprocess.run(["vdirsyncer", "-c", str(config), *cmd], capture_output=True, text=True, timeout=WAIT,
                           input="")
        assert r.returncode == 0, r.stdout + r.stderr
    cards = j.ok("ContactCard/query", {"filter": {"inAddressBook": "synced"}})
    assert cards["total"] == 1
    (card,) = j.ok("ContactCard/get", {"ids": cards["ids"]})["list"]
    assert card["uid"] == "bob-1" and card["name"]["full"] == "Bob Builder"
    assert card["phones"] == {"0": {"@type": "Phone", "number": "+44 20 7946 0000", "contexts": {"work": True}}}
    assert card["emails"] == {"0": {"@type": "EmailAddress", "address": "bob@example.org"}}


def test_push_names_calendar_and_contact_changes(mirvakd):
    """Changes from CalDAV, CardDAV and JMAP reach an event source and a WebSocket as StateChanges
    under the groupware type names, each with the state its /get method reports."""
    _, base = start_dav(mirvakd, {"MIRVAK_JMAP_WS": "on"})
    j = Jmap(base)
    types = ["Calendar", "CalendarEvent", "AddressBook", "ContactCard"]
    # Seed the default collections first, so that the first change below is the event's.
    propfind(base, f"/dav/calendars/{ALICE}/")
    propfind(base, f"/dav/addressbooks/{ALICE}/")

    def states():
        return {t: j.state(t) for t in types}

    r = requests.get(f"{base}/jmap/eventsource?types=ContactCard,Email,CalendarEvent,Calendar,AddressBook"
                     "&closeafter=no&ping=0", auth=(ALICE, PASSWORD), stream=True, timeout=WAIT)
    assert r.status_code == 200
    events = Events(r)
    first = events.state()["changed"][ALICE]
    assert list(first) == ["Email", *types]
    assert {t: first[t] for t in types} == states()

    # An event PUT over CalDAV moves the calendar states, not the contact ones.
    assert req(base, "PUT", f"/dav/calendars/{ALICE}/personal/push-1.ics", body=event("push-1"),
               headers={"Content-Type": "text/calendar"}).status_code == 201
    got = events.state()["changed"][ALICE]
    now = states()
    assert {t: got[t] for t in types} == now
    assert got["CalendarEvent"] != first["CalendarEvent"] and got["Calendar"] == got["CalendarEvent"]
    assert (got["AddressBook"], got["ContactCard"], got["Email"]) == (
        first["AddressBook"], first["ContactCard"], first["Email"])

    # A card over CardDAV, then an address book made over JMAP.
    assert req(base, "PUT", f"/dav/addressbooks/{ALICE}/contacts/push-2.vcf", body=vcard("push-2"),
               headers={"Content-Type": "text/vcard"}).status_code == 201
    card = events.state()["changed"][ALICE]
    assert card["ContactCard"] != got["ContactCard"] and card["CalendarEvent"] == got["CalendarEvent"]
    assert {t: card[t] for t in types} == states()
    made = j.ok("AddressBook/set", {"create": {"n": {"name": "Pushed"}}})
    book = events.state()["changed"][ALICE]
    assert book["AddressBook"] == made["newState"] != card["AddressBook"]
    r.close()

    async def over_websocket():
        auth = "Basic " + base64.b64encode(f"{ALICE}:{PASSWORD}".encode()).decode()
        async with websockets.connect(base.replace("http://", "ws://") + "/jmap/ws", subprotocols=["jmap"],
                                      extra_headers={"Authorization": auth}, open_timeout=WAIT) as ws:
            await ws.send(json.dumps({"@type": "WebSocketPushEnable", "dataTypes": ["CalendarEvent"]}))
            before = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
            assert before == {"@type": "StateChange",
                              "changed": {ALICE: {"CalendarEvent": await asyncio.to_thread(j.state, "CalendarEvent")}}}
            # A calendar made over DAV and an event written into it.
            assert (await asyncio.to_thread(req, base, "MKCALENDAR", f"/dav/calendars/{ALICE}/pushed/")).status_code == 201
            put = await asyncio.to_thread(req, base, "PUT", f"/dav/calendars/{ALICE}/pushed/push-3.ics",
                                          body=event("push-3"), headers={"Content-Type": "text/calendar"})
            assert put.status_code == 201
            want = await asyncio.to_thread(j.state, "CalendarEvent")
            seen = before["changed"][ALICE]["CalendarEvent"]
            while seen != want:
                change = json.loads(await asyncio.wait_for(ws.recv(), WAIT))
                assert list(change["changed"][ALICE]) == ["CalendarEvent"]
                seen = change["changed"][ALICE]["CalendarEvent"]

    asyncio.run(over_websocket())
