"""REPORT of the DAV server through the running mirvakd, with real clients: vdirsyncer syncing a
calendar and an address book both ways with a local folder store; python3-caldav date searches
(expanded and not) and sync tokens, checked against python3-recurring-ical-events on the same
objects; the tokens of a collection deleted and made again under its name; and hostile REPORT bodies (deep filters, huge multigets, very wide time ranges, foreign
or never-issued sync tokens) that must be answered, never crash or hang the daemon."""

import datetime
import re
import subprocess
import textwrap
from urllib.parse import unquote

import caldav
import caldav.lib.error
import icalendar
import pytest
import recurring_ical_events

from test_dav import ALICE, PASSWORD, cal, dav, event, propfind, req, response_hrefs, vcard  # noqa: F401

UTC = datetime.timezone.utc


def book(account=ALICE, coll="contacts", obj=None):
    path = f"/dav/addressbooks/{account}/{coll}/"
    return path + obj if obj else path


def report(base, path, body, user=ALICE):
    return req(base, "REPORT", path, user=user, body=body.encode(),
               headers={"Depth": "1", "Content-Type": "application/xml; charset=utf-8"})


def sync_body(token=None, data=False):
    tok = f"<D:sync-token>{token}</D:sync-token>" if token is not None else "<D:sync-token/>"
    prop = "<C:calendar-data/>" if data else ""
    return ('<?xml version="1.0"?><D:sync-collection xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            f"{tok}<D:sync-level>1</D:sync-level><D:prop><D:getetag/>{prop}</D:prop></D:sync-collection>")


def token_of(xml):
    return re.search(r"<D:sync-token>([^<]*)</D:sync-token>", xml).group(1)


def statuses(xml):
    """href -> status line (None when the response carries properties)."""
    out = {}
    for m in re.finditer(r"<D:response><D:href>([^<]*)</D:href>(.*?)</D:response>", xml, re.S):
        st = re.match(r"<D:status>([^<]*)</D:status>", m.group(2))
        out[unquote(m.group(1))] = st.group(1) if st else None
    return out


# ---- vdirsyncer ---------------------------------------------------------------------------------

def vdirsyncer(workdir, *args):
    r = subprocess.run(["vdirsyncer", "-c", str(workdir / "config"), *args], capture_output=True, text=True,
                       timeout=120, input="y\n" * 10)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout + r.stderr


def local_items(folder):
    return {p.name: p.read_text() for p in folder.iterdir() if p.is_file()}


def server_items(base, path):
    xml = propfind(base, path)
    out = {}
    for href in response_hrefs(xml):
        href = unquote(href)
        if href == path:
            continue
        out[href.rsplit("/", 1)[1]] = req(base, "GET", href).text
    return out


def uids(texts):
    return sorted(re.search(r"^UID:(.*?)\r?$", t, re.M).group(1) for t in texts)


def test_vdirsyncer_syncs_calendar_and_addressbook_both_ways(dav, tmp_path):
    d, base = dav
    propfind(base, f"/dav/calendars/{ALICE}/")  # seeds "personal"
    propfind(base, f"/dav/addressbooks/{ALICE}/")  # seeds "contacts"
    local = {"cal": tmp_path / "cal", "card": tmp_path / "card"}
    for p in local.values():
        p.mkdir()
    (tmp_path / "config").write_text(textwrap.dedent(f"""\
        [general]
        status_path = "{tmp_path / 'status'}"

        [pair cal]
        a = "cal_local"
        b = "cal_remote"
        collections = null
        conflict_resolution = "b wins"

        [storage cal_local]
        type = "filesystem"
        path = "{local['cal']}"
        fileext = ".ics"

        [storage cal_remote]
        type = "caldav"
        url = "{base}{cal()}"
        username = "{ALICE}"
        password = "{PASSWORD}"
        item_types = ["VEVENT", "VTODO"]

        [pair card]
        a = "card_local"
        b = "card_remote"
        collections = null
        conflict_resolution = "b wins"

        [storage card_local]
        type = "filesystem"
        path = "{local['card']}"
        fileext = ".vcf"

        [storage card_remote]
        type = "carddav"
        url = "{base}{book()}"
        username = "{ALICE}"
        password = "{PASSWORD}"
        """))
    kinds = {"cal": (cal, event, ".ics"), "card": (book, vcard, ".vcf")}
    # Two objects on the server, two in each local folder.
    for kind, (path, make, ext) in kinds.items():
        for n in range(2):
            assert req(base, "PUT", path(obj=f"srv{n}{ext}"), body=make(f"{kind}-srv{n}").encode()).status_code == 201
            (local[kind] / f"loc{n}{ext}").write_text(make(f"{kind}-loc{n}"))
    vdirsyncer(tmp_path, "discover")
    vdirsyncer(tmp_path, "sync")
    for kind, (path, _, _) in kinds.items():
        want = [f"{kind}-{side}{n}" for side in ("loc", "srv") for n in range(2)]
        assert uids(server_items(base, path()).values()) == want, kind
        assert uids(local_items(local[kind]).values()) == want, kind

    # Changes and deletions on both sides.
    for kind, (path, make, ext) in kinds.items():
        srv = server_items(base, path())
        by_uid = {uids([t])[0]: name for name, t in srv.items()}
        assert req(base, "PUT", path(obj=by_uid[f"{kind}-srv0"]),
                   body=srv[by_uid[f"{kind}-srv0"]].replace("Example", "Changed-on-server").replace(
                       "Meeting", "Changed-on-server").encode()).status_code == 204
        assert req(base, "DELETE", path(obj=by_uid[f"{kind}-loc1"])).status_code == 204
        files = local_items(local[kind])
        by_uid = {uids([t])[0]: name for name, t in files.items()}
        f = local[kind] / by_uid[f"{kind}-loc0"]
        f.write_text(f.read_text().replace("Example", "Changed-locally").replace("Meeting", "Changed-locally"))
        (local[kind] / by_uid[f"{kind}-srv1"]).unlink()
        (local[kind] / f"new{ext}").write_text(make(f"{kind}-new"))
    vdirsyncer(tmp_path, "sync")
    for kind, (path, _, _) in kinds.items():
        srv = server_items(base, path())
        loc = local_items(local[kind])
        assert uids(srv.values()) == uids(loc.values()) == [f"{kind}-loc0", f"{kind}-new", f"{kind}-srv0"], kind
        for texts in (srv.values(), loc.values()):
            joined = "".join(texts)
            assert "Changed-on-server" in joined and "Changed-locally" in joined, kind

    # A second sync with nothing changed transfers nothing either way.
    before = {kind: {n: req(base, "GET", kinds[kind][0](obj=n)).headers["ETag"] for n in server_items(
        base, kinds[kind][0]())} for kind in kinds}
    quiet = vdirsyncer(tmp_path, "sync")
    assert not re.search(r"Copying|Updating|Deleting", quiet), quiet
    after = {kind: {n: req(base, "GET", kinds[kind][0](obj=n)).headers["ETag"] for n in server_items(
        base, kinds[kind][0]())} for kind in kinds}
    assert before == after
    assert d.stop() == 0


# ---- python3-caldav searches and sync tokens ----------------------------------------------------

def vcal(uid, body):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mirvak tests//EN\r\nBEGIN:VEVENT\r\n"
            f"UID:{uid}\r\nDTSTAMP:20260101T000000Z\r\n{body}SUMMARY:{uid}\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


# The calendar the searches run over: single, all-day, recurring (bounded, unbounded, with
# exceptions) and zoned events.
EVENTS = {
    "single-jan": "DTSTART:20260110T090000Z\r\nDTEND:20260110T100000Z\r\n",
    "single-mar": "DTSTART:20260315T230000Z\r\nDTEND:20260316T010000Z\r\n",
    "allday-feb": "DTSTART;VALUE=DATE:20260214\r\nDTEND;VALUE=DATE:20260215\r\n",
    "zoned-apr": ("DTSTART;TZID=Europe/Berlin:20260401T120000\r\nDTEND;TZID=Europe/Berlin:20260401T130000\r\n"),
    "daily-10": "DTSTART:20260201T080000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;COUNT=10\r\n",
    "weekly-open": "DTSTART:20260105T170000Z\r\nDTEND:20260105T180000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n",
    "monthly-exdate": ("DTSTART:20260120T120000Z\r\nDTEND:20260120T130000Z\r\nRRULE:FREQ=MONTHLY;UNTIL=20261231T000000Z\r\n"
                       "EXDATE:20260320T120000Z\r\n"),
    "old-2020": "DTSTART:20200601T100000Z\r\nDTEND:20200601T110000Z\r\n",
}

BERLIN = ("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
          "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
          "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n")


def text_of(uid):
    t = vcal(uid, EVENTS[uid])
    return t.replace("BEGIN:VEVENT", BERLIN + "BEGIN:VEVENT", 1) if "TZID" in EVENTS[uid] else t


def oracle(start, end):
    """uid -> instance count in [start, end) by recurring_ical_events."""
    out = {}
    for uid in EVENTS:
        n = len(recurring_ical_events.of(icalendar.Calendar.from_ical(text_of(uid))).between(start, end))
        if n:
            out[uid] = n
    return out


def test_caldav_date_searches_and_sync_tokens(dav):
    d, base = dav
    client = caldav.DAVClient(url=base + "/dav/", username=ALICE, password=PASSWORD)
    calendar = client.principal().make_calendar(name="Search", cal_id="search")
    for uid in EVENTS:
        calendar.save_event(text_of(uid))
    ranges = [
        (datetime.datetime(2026, 1, 1, tzinfo=UTC), datetime.datetime(2026, 2, 1, tzinfo=UTC)),
        (datetime.datetime(2026, 2, 1, tzinfo=UTC), datetime.datetime(2026, 3, 1, tzinfo=UTC)),
        (datetime.datetime(2026, 3, 15, 23, 30, tzinfo=UTC), datetime.datetime(2026, 3, 16, tzinfo=UTC)),
        (datetime.datetime(2026, 3, 19, tzinfo=UTC), datetime.datetime(2026, 3, 21, tzinfo=UTC)),
        (datetime.datetime(2026, 4, 1, 10, 30, tzinfo=UTC), datetime.datetime(2026, 4, 1, 10, 45, tzinfo=UTC)),
        (datetime.datetime(2027, 6, 1, tzinfo=UTC), datetime.datetime(2027, 7, 1, tzinfo=UTC)),
        (datetime.datetime(2019, 1, 1, tzinfo=UTC), datetime.datetime(2021, 1, 1, tzinfo=UTC)),
    ]
    recurring = {uid for uid, body in EVENTS.items() if "RRULE" in body}
    for start, end in ranges:
        want = oracle(start, end)
        found = calendar.date_search(start, end, expand=False)
        got = {str(o.icalendar_instance.walk("VEVENT")[0]["UID"]) for o in found}
        # Every object with an instance in the range is found; of the rest, only recurring
        # objects whose span covers the range may come along.
        assert set(want) <= got, (start, sorted(want), sorted(got))
        assert got - set(want) <= recurring, (start, sorted(want), sorted(got))
        # Expanded, the instances are exactly the oracle's.
        expanded = calendar.date_search(start, end, expand=True)
        counts = {}
        for o in expanded:
            for v in o.icalendar_instance.walk("VEVENT"):
                counts[str(v["UID"])] = counts.get(str(v["UID"]), 0) + 1
        assert counts == want, (start, want, counts)

    # Sync tokens: everything, then a change, then only the change.
    first = calendar.objects_by_sync_token()
    assert len(list(first)) == len(EVENTS)
    token = first.sync_token
    again = calendar.objects_by_sync_token(sync_token=token)
    assert list(again) == [] and again.sync_token == token
    by_uid = {str(o.icalendar_instance.walk("VEVENT")[0]["UID"]): o
              for o in calendar.objects_by_sync_token(load_objects=True)}
    changed = by_uid["single-jan"]
    changed.data = changed.data.replace("SUMMARY:single-jan", "SUMMARY:moved")
    changed.save()
    by_uid["old-2020"].delete()
    added = calendar.save_event(vcal("added", "DTSTART:20260601T100000Z\r\nDTEND:20260601T110000Z\r\n"))
    delta = calendar.objects_by_sync_token(sync_token=token, load_objects=True)
    assert delta.sync_token != token
    got = {unquote(o.url.path) for o in delta}
    assert {unquote(changed.url.path), unquote(added.url.path)} <= got
    assert got <= {unquote(changed.url.path), unquote(added.url.path), unquote(by_uid["old-2020"].url.path)}
    # The raw answer: the two stores with their data, the removal as a 404 entry.
    r = report(base, cal(coll="search"), sync_body(token, data=True))
    assert r.status_code == 207
    st = statuses(r.text)
    assert st == {unquote(changed.url.path): None, unquote(added.url.path): None,
                  unquote(by_uid["old-2020"].url.path): "HTTP/1.1 404 Not Found"}, st
    assert "SUMMARY:moved" in r.text and token_of(r.text) == delta.sync_token
    # And from the newest token, nothing.
    assert list(calendar.objects_by_sync_token(sync_token=delta.sync_token)) == []
    assert d.stop() == 0


def test_sync_token_of_a_deleted_collection_is_refused_by_the_new_one(dav):
    """A collection deleted and made again under its name counts its changes from 0 again; a token
    of its first life must not be taken by the second, not even once the second's counter has
    passed the token's: the client is told to start over (403 valid-sync-token) and then syncs
    the second life whole."""
    d, base = dav
    client = caldav.DAVClient(url=base + "/dav/", username=ALICE, password=PASSWORD)
    principal = client.principal()
    calendar = principal.make_calendar(name="Reborn", cal_id="reborn")
    at_start = calendar.objects_by_sync_token().sync_token
    for i in range(2):
        calendar.save_event(vcal(f"first-{i}", "DTSTART:20260601T100000Z\r\nDTEND:20260601T110000Z\r\n"))
    first = calendar.objects_by_sync_token()
    assert len(list(first)) == 2
    book_path = book(coll="reborn-book")
    assert req(base, "MKCOL", book_path).status_code == 201
    assert req(base, "PUT", book_path + "a.vcf", body=vcard("first-card").encode(),
               headers={"Content-Type": "text/vcard"}).status_code == 201
    book_first = token_of(report(base, book_path, sync_body()).text)

    calendar.delete()
    assert req(base, "DELETE", book_path).status_code in (200, 204)
    calendar = principal.make_calendar(name="Reborn", cal_id="reborn")
    for i in range(4):
        calendar.save_event(vcal(f"second-{i}", "DTSTART:20260602T100000Z\r\nDTEND:20260602T110000Z\r\n"))
    assert req(base, "MKCOL", book_path).status_code == 201
    for i in range(3):
        assert req(base, "PUT", book_path + f"c{i}.vcf", body=vcard(f"second-card-{i}").encode(),
                   headers={"Content-Type": "text/vcard"}).status_code == 201

    for what, path, token in [("calendar's first life", cal(coll="reborn"), first.sync_token),
                              ("calendar's first life, empty", cal(coll="reborn"), at_start),
                              ("address book's first life", book_path, book_first)]:
        r = report(base, path, sync_body(token))
        assert r.status_code == 403, (what, r.status_code, r.text[:300])
        assert "<D:valid-sync-token/>" in r.text, what
    with pytest.raises(caldav.lib.error.DAVError):
        list(calendar.objects_by_sync_token(sync_token=first.sync_token))

    # Started over: exactly the second life, and its token holds from then on.
    whole = calendar.objects_by_sync_token(load_objects=True)
    assert sorted(str(o.icalendar_instance.walk("VEVENT")[0]["UID"]) for o in whole) == \
        [f"second-{i}" for i in range(4)]
    assert whole.sync_token not in (first.sync_token, at_start)
    assert list(calendar.objects_by_sync_token(sync_token=whole.sync_token)) == []
    xml = propfind(base, cal(coll="reborn"), depth="0")
    assert f"<D:sync-token>{whole.sync_token}</D:sync-token>" in xml
    r = report(base, book_path, sync_body())
    assert len(statuses(r.text)) == 3
    assert report(base, book_path, sync_body(token_of(r.text))).status_code == 207
    assert d.stop() == 0


def test_initial_sync_lists_only_present_members_and_reports_on_gone_collections_answer_404(dav):
    """A sync from no token lists what the collection holds now, never a member removed before
    (PUT then DELETE, many times: nothing of it comes back); a REPORT of any kind on a collection
    that does not exist, or was deleted, answers 404 as PROPFIND does, while the schedule inbox
    answers before anything was filed in it."""
    d, base = dav
    client = caldav.DAVClient(url=base + "/dav/", username=ALICE, password=PASSWORD)
    calendar = client.principal().make_calendar(name="Churn", cal_id="churn")
    calendar.save_event(vcal("kept", "DTSTART:20260601T100000Z\r\nDTEND:20260601T110000Z\r\n"))
    for i in range(5):
        path = cal(coll="churn", obj=f"gone-{i}.ics")
        assert req(base, "PUT", path, body=vcal(f"gone-{i}", "DTSTART:20260602T100000Z\r\n").encode(),
                   headers={"Content-Type": "text/calendar"}).status_code == 201
        assert req(base, "DELETE", path).status_code == 204
    for body in (sync_body(), sync_body(""), sync_body(data=True)):
        r = report(base, cal(coll="churn"), body)
        assert r.status_code == 207, r.text
        st = statuses(r.text)
        assert list(st.values()) == [None] and "404" not in r.text, r.text
    whole = calendar.objects_by_sync_token(load_objects=True)
    assert [str(o.icalendar_instance.walk("VEVENT")[0]["UID"]) for o in whole] == ["kept"]
    # From that token on, a removal is reported as one.
    (kept,) = list(calendar.objects_by_sync_token(load_objects=True))
    kept.delete()
    r = report(base, cal(coll="churn"), sync_body(whole.sync_token))
    assert list(statuses(r.text).values()) == ["HTTP/1.1 404 Not Found"], r.text

    # Gone and never-made collections.
    assert req(base, "MKCOL", book(coll="old-book")).status_code == 201
    assert req(base, "DELETE", book(coll="old-book")).status_code == 204
    calendar.delete()
    query = ('<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
             '<D:prop><D:getetag/></D:prop><C:filter><C:comp-filter name="VCALENDAR"/></C:filter></C:calendar-query>')
    card_query = ('<?xml version="1.0"?><A:addressbook-query xmlns:D="DAV:" xmlns:A="urn:ietf:params:xml:ns:carddav">'
                  '<D:prop><D:getetag/></D:prop></A:addressbook-query>')
    free_busy_body = ('<?xml version="1.0"?><C:free-busy-query xmlns:C="urn:ietf:params:xml:ns:caldav">'
                      '<C:time-range start="20260101T000000Z" end="20260201T000000Z"/></C:free-busy-query>')
    for path in [cal(coll="churn"), cal(coll="never-made")]:
        for body in [sync_body(), query, multiget_body([path + "x.ics"]), free_busy_body]:
            r = report(base, path, body)
            assert (r.status_code, r.text) == (404, "no such collection"), (path, body[:60], r.status_code)
        r = report(base, path + "x.ics", query)
        assert r.status_code == 404, path
        assert req(base, "PROPFIND", path, headers={"Depth": "0"}).status_code == 404
    for path in [book(coll="old-book"), book(coll="never-made")]:
        for body in [sync_body(), card_query]:
            assert report(base, path, body).status_code == 404, (path, body[:60])
    with pytest.raises(caldav.lib.error.DAVError):
        caldav.Calendar(client=client, url=base + cal(coll="churn")).objects_by_sync_token()
    for body in [sync_body(), query]:
        assert report(base, cal(coll="inbox"), body).status_code == 207
    assert d.stop() == 0


def free_busy(base, path, start, end):
    body = ('<?xml version="1.0"?><C:free-busy-query xmlns:C="urn:ietf:params:xml:ns:caldav">'
            f'<C:time-range start="{start}" end="{end}"/></C:free-busy-query>')
    r = req(base, "REPORT", path, body=body.encode(), headers={"Depth": "1", "Content-Type": "application/xml"})
    assert r.status_code == 200, r.text
    text = r.text.replace("\r\n ", "").replace("\r\n\t", "")
    return sorted(p for line in re.findall(r"^FREEBUSY;FBTYPE=BUSY:(.*?)\r?$", text, re.M) for p in line.split(","))


def test_free_busy_resolves_zones_without_vtimezone_and_expands_sub_day_rules(dav):
    """Events as python3-caldav writes them (a TZID naming an IANA zone, no VTIMEZONE) and rules
    with BYHOUR or FREQ=HOURLY: free/busy shows each occurrence at its UTC time, checked against
    python3-recurring-ical-events, never the whole range; a calendar-query time range reads the
    zone alike."""
    d, base = dav
    client = caldav.DAVClient(url=base + "/dav/", username=ALICE, password=PASSWORD)
    calendar = client.principal().make_calendar(name="Zones", cal_id="zones")
    events = {
        # 20:30 Berlin (UTC+1 in January), 15 minutes, four weeks.
        "weekly-berlin": "DTSTART;TZID=Europe/Berlin:20270104T203000\r\nDURATION:PT15M\r\n"
                         "RRULE:FREQ=WEEKLY;COUNT=4\r\n",
        # A single one in summer time (UTC+2), and one in New York.
        "single-berlin": "DTSTART;TZID=Europe/Berlin:20270705T100000\r\nDTEND;TZID=Europe/Berlin:20270705T110000\r\n",
        "single-newyork": "DTSTART;TZID=America/New_York:20270705T100000\r\n"
                          "DTEND;TZID=America/New_York:20270705T103000\r\n",
        # Twice a day for five days, and three hourly slots.
        "byhour": "DTSTART:20270104T090000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY;BYHOUR=9,14;COUNT=10\r\n",
        "hourly": "DTSTART:20270111T080000Z\r\nDURATION:PT10M\r\nRRULE:FREQ=HOURLY;INTERVAL=2;COUNT=3\r\n",
    }
    for uid, body in events.items():
        calendar.save_event(vcal(uid, body))

    def oracle(uids, start, end):
        periods = []
        for uid in uids:
            text = vcal(uid, events[uid]).replace("TZID=Europe/Berlin", "TZID=Europe/Berlin")
            for inst in recurring_ical_events.of(icalendar.Calendar.from_ical(text)).between(start, end):
                s, e = inst["DTSTART"].dt, inst["DTEND"].dt if "DTEND" in inst else None
                e = e or s + inst["DURATION"].dt
                periods.append(f"{s.astimezone(UTC):%Y%m%dT%H%M%SZ}/{e.astimezone(UTC):%Y%m%dT%H%M%SZ}")
        return sorted(periods)

    path = cal(coll="zones")
    got = free_busy(base, path, "20270101T000000Z", "20270201T000000Z")
    want = oracle(["weekly-berlin", "byhour", "hourly"], datetime.datetime(2027, 1, 1, tzinfo=UTC),
                  datetime.datetime(2027, 2, 1, tzinfo=UTC))
    assert len(want) == 4 + 10 + 3
    assert "20270104T193000Z/20270104T194500Z" in want
    assert got == want, (got, want)
    got = free_busy(base, path, "20270705T000000Z", "20270706T000000Z")
    assert got == ["20270705T080000Z/20270705T090000Z", "20270705T140000Z/20270705T143000Z"], got
    # Long after every COUNT ended: free.
    assert free_busy(base, path, "20270601T000000Z", "20270602T000000Z") == []
    # The query's time range sees the New York event at 14:00-14:30 UTC only.
    for start, end, found in [("20270705T140000Z", "20270705T141000Z", True),
                              ("20270705T100000Z", "20270705T103000Z", False)]:
        hits = calendar.date_search(datetime.datetime.strptime(start, "%Y%m%dT%H%M%SZ").replace(tzinfo=UTC),
                                    datetime.datetime.strptime(end, "%Y%m%dT%H%M%SZ").replace(tzinfo=UTC),
                                    expand=False)
        uids_found = {str(o.icalendar_instance.walk("VEVENT")[0]["UID"]) for o in hits}
        assert ("single-newyork" in uids_found) == found, (start, uids_found)
    assert d.stop() == 0


# ---- hostile input ------------------------------------------------------------------------------

def query_body(filter_xml, data=False):
    prop = "<C:calendar-data/>" if data else ""
    return ('<?xml version="1.0"?><C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            f"<D:prop><D:getetag/>{prop}</D:prop><C:filter>{filter_xml}</C:filter></C:calendar-query>")


def range_filter(start, end):
    return (f'<C:comp-filter name="VCALENDAR"><C:comp-filter name="VEVENT">'
            f'<C:time-range start="{start}" end="{end}"/></C:comp-filter></C:comp-filter>')


def multiget_body(hrefs):
    return ('<?xml version="1.0"?><C:calendar-multiget xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">'
            "<D:prop><D:getetag/></D:prop>" + "".join(f"<D:href>{h}</D:href>" for h in hrefs)
            + "</C:calendar-multiget>")


def test_hostile_reports_are_answered(dav):
    d, base = dav
    propfind(base, f"/dav/calendars/{ALICE}/")
    assert req(base, "MKCALENDAR", cal(coll="other")).status_code == 201
    names = ["plain", "secondly", "yearly"]
    bodies = {
        "plain": event("plain"),
        # An unbounded rule at the finest step: a query must not try to walk its instances.
        "secondly": vcal("secondly", "DTSTART:20260101T000000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\n"),
        "yearly": vcal("yearly", "DTSTART:00010101T000000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY\r\n"),
    }
    for n in names:
        assert req(base, "PUT", cal(obj=f"{n}.ics"), body=bodies[n].encode()).status_code == 201
    for n in range(6):
        assert req(base, "PUT", cal(coll="other", obj=f"o{n}.ics"), body=event(f"o{n}").encode()).status_code == 201
    href = {n: cal(obj=f"{n}.ics") for n in names}

    deep = '<C:comp-filter name="VCALENDAR">' * 10_000 + "</C:comp-filter>" * 10_000
    nested17 = '<C:comp-filter name="VCALENDAR">' * 17 + "</C:comp-filter>" * 17
    cases = [
        # (what, body, status, text in the answer or hrefs of the 207)
        ("filter 10,000 deep", query_body(deep), 400, "element nesting exceeds 64"),
        ("filter 17 deep", query_body(nested17), 400, "filter exceeds the filter nesting depth limit"),
        # 10^5 hrefs do not fit the XML body limit, however short.
        ("100,000 hrefs", multiget_body(["x"] * 100_000), 400, "request body exceeds 1048576 bytes"),
        ("50,001 hrefs", multiget_body(["x"] * 50_001), 400, "more than 50000 hrefs"),
        ("50,000 hrefs, none an object", multiget_body(["x"] * 50_000), 207, None),
        ("over 10,000 years", query_body(range_filter("00010101T000000Z", "99991231T235959Z")), 207,
         set(href.values())),
        ("start after end", query_body(range_filter("99991231T235959Z", "00010101T000000Z")), 207, set()),
        ("unreadable bounds", query_body(range_filter("-1", "20261301T000000Z")), 207, set(href.values())),
        ("a month, with data", query_body(range_filter("20260101T000000Z", "20260201T000000Z"), data=True), 207,
         set(href.values())),
        ("far future", query_body(range_filter("90000101T000000Z", "90000102T000000Z")), 207,
         {href["secondly"], href["yearly"]}),
    ]
    for what, body, status, expect in cases:
        r = report(base, cal(), body)
        assert r.status_code == status, (what, r.status_code, r.text[:300])
        if isinstance(expect, str):
            assert expect in r.text, (what, r.text[:300])
        elif isinstance(expect, set):
            assert set(map(unquote, response_hrefs(r.text))) == expect, (what, r.text[:500])
    # The largest multiget of object paths the body limit admits: the one object, and a 404
    # entry for each other.
    many = [href["plain"]] + [cal(obj=f"n{i}.ics") for i in range(13_999)]
    r = report(base, cal(), multiget_body(many))
    assert r.status_code == 207, r.text[:300]
    st = statuses(r.text)
    assert len(st) == 14_000 and st[href["plain"]] is None
    assert sum(v == "HTTP/1.1 404 Not Found" for v in st.values()) == 13_999
    r = report(base, cal(), multiget_body(["x"] * 50_000))
    assert r.text.count("<D:response>") == 50_000

    # Sync tokens: one never issued, one of another collection (whose counter is past this one's:
    # only the counter is compared), one that is not ours at all.
    mine = token_of(report(base, cal(), sync_body()).text)
    other = token_of(report(base, cal(coll="other"), sync_body()).text)
    assert mine != other
    never = mine.rsplit("/", 1)[0] + "/99999999"
    for what, token, status in [
        ("never issued", never, 403),
        ("beyond 64 bits", mine.rsplit("/", 1)[0] + "/99999999999999999999999", 207),
        ("another collection's, past this counter", other, 403),
        ("this collection's", mine, 207),
        ("not a token", "garbage", 207),
    ]:
        r = report(base, cal(), sync_body(token))
        assert r.status_code == status, (what, r.status_code, r.text[:300])
        if status == 403:
            assert "<D:valid-sync-token/>" in r.text, what
        elif what == "this collection's":
            assert statuses(r.text) == {}, what
        else:
            # Unreadable: a full synchronisation.
            assert set(statuses(r.text)) == set(href.values()), what

    # The daemon is still there and answers.
    assert propfind(base, cal())
    assert d.stop() == 0
