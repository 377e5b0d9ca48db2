"""The CalDAV and CardDAV server of mirvakd (MIRVAK_DAV=on) on its HTTP listener, driven by
python3-caldav, requests and raw http.client (for paths a client library would tidy up):
discovery from the well-known path, Basic authentication with the account password and
with application passwords (only the dav scope), OPTIONS, MKCALENDAR/MKCOL, PUT with its
checks and conditions, GET/HEAD/DELETE, PROPFIND and PROPPATCH, the confinement of every
path to the caller's own account, refused XML bodies, and the account purge removing the
account's calendars. mirvak-seed writes the accounts with a password."""

import base64
import http.client
import re
import uuid
from urllib.parse import unquote

import caldav
import pytest
import requests

from conftest import run_seed

DOMAIN = "dav.example"
PASSWORD = "davpw4tests-initial"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
WAIT = 30
NS = {"D": "DAV:", "C": "urn:ietf:params:xml:ns:caldav", "A": "urn:ietf:params:xml:ns:carddav"}


def event(uid, summary="Meeting", component="VEVENT"):
    times = "DTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\n" if component == "VEVENT" else ""
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//mirvak tests//EN\r\n"
            f"BEGIN:{component}\r\nUID:{uid}\r\nDTSTAMP:20260101T000000Z\r\n{times}"
            f"SUMMARY:{summary}\r\nEND:{component}\r\nEND:VCALENDAR\r\n")


def vcard(uid, name="Ann Example"):
    return f"BEGIN:VCARD\r\nVERSION:3.0\r\nUID:{uid}\r\nFN:{name}\r\nN:Example;Ann;;;\r\nEND:VCARD\r\n"


@pytest.fixture
def dav(mirvakd):
    """A started mirvakd with DAV on and two accounts; gives (daemon, base URL)."""
    return start_dav(mirvakd)


def start_dav(mirvakd, env=None):
    """Seeds two accounts and starts mirvakd with DAV on (and `env`); gives (daemon, base URL)."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    ids = mirvakd.data_dir.parent / "dav-ids.json"
    mirvakd.ids = run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Dav", "--domain",
                           DOMAIN, "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0",
                           "--concurrency", "1", ids_file=ids)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_DAV": "on", "MIRVAK_LOG": "debug", **(env or {})})
    return d, f"http://{d.addr('jmap_addr')}"


def req(base, method, path, user=ALICE, body=None, headers=None, password=PASSWORD):
    auth = (user, password) if user else None
    return requests.request(method, base + path, data=body, headers=headers or {}, auth=auth, timeout=WAIT,
                            allow_redirects=False)


def raw(base, method, path, user=ALICE, body=b"", headers=None):
    """One request with the path exactly as given (no dot-segment or case tidying)."""
    host, port = base.removeprefix("http://").rsplit(":", 1)
    c = http.client.HTTPConnection(host, int(port), timeout=WAIT)
    try:
        h = dict(headers or {})
        if user:
            h["Authorization"] = "Basic " + base64.b64encode(f"{user}:{PASSWORD}".encode()).decode()
        c.putrequest(method, path, skip_host=False, skip_accept_encoding=True)
        for k, v in h.items():
            c.putheader(k, v)
        c.putheader("Content-Length", str(len(body)))
        c.endheaders(body)
        r = c.getresponse()
        return r.status, r.read().decode("utf-8", "replace"), dict(r.getheaders())
    finally:
        c.close()


def cal(account=ALICE, coll="personal", obj=None):
    path = f"/dav/calendars/{account}/{coll}/"
    return path + obj if obj else path


def propfind(base, path, depth="1", body="", user=ALICE):
    r = req(base, "PROPFIND", path, user=user, body=body, headers={"Depth": depth})
    assert r.status_code == 207, (r.status_code, r.text)
    assert r.headers["Content-Type"] == "application/xml; charset=utf-8"
    return r.text


def response_hrefs(xml):
    return re.findall(r"<D:response><D:href>([^<]*)</D:href>", xml)


def test_routes_discovery_and_authentication(dav):
    d, base = dav
    # The well-known paths redirect whatever the method, without a login.
    for method, path in [("GET", "/.well-known/caldav"), ("PROPFIND", "/.well-known/carddav"),
                         ("GET", "/.well-known/caldav/"), ("OPTIONS", "/.well-known/carddav/")]:
        r = req(base, method, path, user=None)
        assert (r.status_code, r.headers.get("Location"), r.text) == (301, "/dav/", ""), (method, path)
    # OPTIONS needs no login, on any account's path; a path that does not parse is 404.
    r = req(base, "OPTIONS", cal(BOB), user=None)
    assert r.status_code == 200 and r.text == ""
    assert r.headers["DAV"] == "1, 3, access-control, calendar-access, addressbook, calendar-auto-schedule"
    assert r.headers["Allow"] == ("OPTIONS, GET, HEAD, POST, PUT, DELETE, PROPFIND, PROPPATCH, REPORT, "
                                  "MKCALENDAR, MKCOL")
    assert r.headers["access-control-allow-origin"] == "*"
    r = req(base, "OPTIONS", "/dav/nowhere/x", user=None)
    assert (r.status_code, r.text) == (404, "no such collection")

    good = "Basic " + base64.b64encode(f"{ALICE}:{PASSWORD}".encode()).decode()
    cases = [
        ({}, 401, True),
        ({"Sec-Fetch-Mode": "cors"}, 401, False),
        ({"Authorization": good.replace("Basic", "basic")}, 401, True),
        ({"Authorization": "Basic " + base64.b64encode(ALICE.encode()).decode()}, 401, True),
        ({"Authorization": "Basic " + base64.b64encode(f"{ALICE}:wrong".encode()).decode()}, 401, True),
        ({"Authorization": "Basic " + base64.b64encode(f"{ALICE.upper()}:{PASSWORD}".encode()).decode()}, 207, False),
        ({"Authorization": good}, 207, False),
    ]
    for headers, status, challenge in cases:
        r = requests.request("PROPFIND", base + "/dav/", headers={"Depth": "0", **headers}, timeout=WAIT)
        assert r.status_code == status, headers
        assert (r.headers.get("WWW-Authenticate") == 'Basic realm="Quorvel DAV"') == challenge, headers
    # A body over 5 MiB is refused before any login is asked for.
    r = req(base, "PUT", cal(obj="big.ics"), user=None, body=b"x" * (6 << 20))
    assert r.status_code == 413

    # Application passwords: the dav scope opens DAV, the mail scope does not.
    url = f"{base}/account/app-passwords"
    secrets = {}
    for scope in ["mail", "dav"]:
        r = requests.post(url, json={"currentPassword": PASSWORD, "label": scope, "scopes": [scope]},
                          auth=(ALICE, PASSWORD), timeout=WAIT)
        assert r.status_code == 201, r.text
        secrets[scope] = r.json()["secret"]
    assert req(base, "PROPFIND", "/dav/", password=secrets["mail"], headers={"Depth": "0"}).status_code == 401
    assert req(base, "PROPFIND", "/dav/", password=secrets["dav"], headers={"Depth": "0"}).status_code == 207

    # Methods: exact names only; POST serves only the schedule outbox.
    for method, status, text in [("delete", 405, "unsupported method"), ("TRACE", 405, "unsupported method"),
                                 ("PATCH", 405, "unsupported method"), ("POST", 405, "POST targets the schedule outbox")]:
        got = raw(base, method, cal())
        assert got[:2] == (status, text), method
    assert d.stop() == 0


def test_app_password_scopes_open_only_what_they_name(dav):
    """An application password of scope "calendar" opens the calendars and not the address books,
    "contacts" the reverse; both pass discovery; "dav" opens both; the scope is kept as asked."""
    d, base = dav
    url = f"{base}/account/app-passwords"
    secrets = {}
    for scope in ["calendar", "contacts", "dav"]:
        r = requests.post(url, json={"currentPassword": PASSWORD, "label": scope, "scopes": [scope]},
                          auth=(ALICE, PASSWORD), timeout=WAIT)
        assert r.status_code == 201, r.text
        assert r.json()["scopes"] == [scope]
        secrets[scope] = r.json()["secret"]
    listed = requests.get(url, auth=(ALICE, PASSWORD), timeout=WAIT).json()["appPasswords"]
    assert sorted(p["scopes"][0] for p in listed) == ["calendar", "contacts", "dav"]
    card = f"/dav/addressbooks/{ALICE}/contacts/"
    calendar = f"/dav/calendars/{ALICE}/personal/"
    expected = {  # scope: (discovery, calendar home, address-book home, PUT event, PUT card)
        "calendar": (207, 207, 401, 201, 401),
        "contacts": (207, 401, 207, 401, 201),
        "dav": (207, 207, 207, 201, 201),
    }
    for scope, want in expected.items():
        pw = secrets[scope]
        got = (req(base, "PROPFIND", "/dav/", password=pw, headers={"Depth": "0"}).status_code,
               req(base, "PROPFIND", f"/dav/calendars/{ALICE}/", password=pw, headers={"Depth": "1"}).status_code,
               req(base, "PROPFIND", f"/dav/addressbooks/{ALICE}/", password=pw, headers={"Depth": "1"}).status_code,
               req(base, "PUT", f"{calendar}{scope}.ics", password=pw, body=event(f"{scope}-ev"),
                   headers={"Content-Type": "text/calendar", "If-None-Match": "*"}).status_code,
               req(base, "PUT", f"{card}{scope}.vcf", password=pw, body=vcard(f"{scope}-card"),
                   headers={"Content-Type": "text/vcard", "If-None-Match": "*"}).status_code)
        assert got == want, scope
    assert d.stop() == 0


def test_caldav_client_discovery_calendars_and_objects(dav):
    d, base = dav
    client = caldav.DAVClient(url=base + "/.well-known/caldav", username=ALICE, password=PASSWORD)
    principal = client.principal()
    assert str(principal.url).endswith(f"/dav/principals/{ALICE}/")
    # The first look at the calendar home seeds "personal".
    calendars = principal.calendars()
    assert [unquote(c.url.path) for c in calendars] == [cal()]
    assert calendars[0].get_display_name() == "Calendar"
    assert "seeded a default collection for an empty home set" in d.log

    work = principal.make_calendar(name="Work", cal_id="work")
    assert unquote(work.url.path) == cal(coll="work")
    assert sorted(unquote(c.url.path) for c in principal.calendars()) == [cal(), cal(coll="work")]
    assert work.get_display_name() == "Work"

    # An event written over CalDAV is read back byte for byte, with its entity tag.
    body = event(str(uuid.uuid4()), "Planning \u00e9t\u00e9 \u2603")
    url = base + cal(coll="work", obj="plan.ics")
    r = client.put(url, body, {"Content-Type": "text/calendar; charset=utf-8"})
    assert r.status == 201
    etag = r.headers["ETag"]
    assert re.fullmatch(r'"[0-9a-f]{32}"', etag)
    got = client.request(url, "GET")
    assert got.status == 200 and got.headers["ETag"] == etag
    assert got.headers["Content-Type"] == "text/calendar; charset=utf-8"
    r = requests.get(url, auth=(ALICE, PASSWORD), timeout=WAIT)
    assert r.content == body.encode()
    head = requests.head(url, auth=(ALICE, PASSWORD), timeout=WAIT)
    assert head.status_code == 200 and head.content == b"" and head.headers["ETag"] == etag
    assert head.headers["Content-Type"] == "text/calendar; charset=utf-8"

    # The library's own event objects.
    saved = work.save_event(event("lib-1", "From the library"))
    assert unquote(saved.url.path).startswith(cal(coll="work"))
    ev = work.event_by_url(saved.url)
    ev.load()
    assert "From the library" in ev.data

    # Conditional writes: a stale tag is 412 with the current tag; the right one replaces.
    r = client.put(url, event("other-uid"), {"If-Match": '"00000000000000000000000000000000"'})
    assert r.status == 412 and r.headers["ETag"] == etag
    r = client.put(url, body.replace("Planning", "Review"), {"If-Match": etag})
    assert r.status == 204 and r.headers["ETag"] != etag
    # DELETE with a stale tag removes nothing (a failed precondition); without one it does.
    r = requests.delete(url, headers={"If-Match": etag}, auth=(ALICE, PASSWORD), timeout=WAIT)
    assert (r.status_code, r.text) == (412, "etag mismatch")
    ev.delete()
    assert requests.get(base + saved.url.path, auth=(ALICE, PASSWORD), timeout=WAIT).status_code == 404
    assert requests.delete(url, auth=(ALICE, PASSWORD), timeout=WAIT).status_code == 204
    r = requests.get(url, auth=(ALICE, PASSWORD), timeout=WAIT)
    assert (r.status_code, r.text) == (404, "no such object")
    # Deleting the collection takes its objects along.
    client.put(url, body, {})
    work.delete()
    assert requests.get(url, auth=(ALICE, PASSWORD), timeout=WAIT).status_code == 404
    assert [unquote(c.url.path) for c in principal.calendars()] == [cal()]
    assert d.stop() == 0


def test_put_checks_and_conditions(dav):
    _, base = dav
    assert req(base, "MKCALENDAR", cal(coll="events"), body=(
        '<?xml version="1.0"?><C:mkcalendar xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"><D:set><D:prop>'
        '<D:displayname>Events</D:displayname><C:supported-calendar-component-set><C:comp name="VEVENT"/>'
        '</C:supported-calendar-component-set></D:prop></D:set></C:mkcalendar>')).status_code == 201
    assert req(base, "MKCALENDAR", cal(coll="all")).status_code == 201
    assert req(base, "MKCALENDAR", cal(coll="inbox")).status_code == 403
    assert req(base, "PUT", cal(coll="all", obj="held.ics"), body=event("held-uid")).status_code == 201
    assert req(base, "PUT", cal(coll="all", obj="exists.ics"), body=event("exists")).status_code == 201
    base_event = event("big")
    big = base_event.replace("SUMMARY:", "DESCRIPTION:" + "y" * (4194305 - len(base_event) - 14) + "\r\nSUMMARY:")
    assert len(big) == 4194305
    cases = [
        # (path, body, headers, status, text in the answer, stored afterwards)
        (cal(coll="all", obj="a.ics"), event("a"), {"If-Match": "*"}, 412, "etag mismatch", False),
        (cal(coll="all", obj="exists.ics"), event("exists"), {"If-None-Match": "*"}, 412, "etag mismatch", True),
        (cal(coll="nope", obj="a.ics"), event("a"), {}, 409, "no such parent collection", False),
        (cal(coll="all", obj="b.ics"), b"BEGIN:VCALENDAR\r\nSUMMARY:\xff\r\n", {}, 403, "valid-calendar-data", False),
        (cal(coll="all", obj="c.ics"), "not a calendar", {}, 415, "unparseable object: ", False),
        (cal(coll="all", obj="d.ics"), event("d").replace("DTEND:20260105T110000Z", "DTEND;VALUE=DATE:20260106"),
         {}, 403, "valid-calendar-data", False),
        (cal(coll="events", obj="e.ics"), event("e", component="VTODO"), {}, 403,
         "supported-calendar-component", False),
        (cal(coll="all", obj="f.ics"), event("held-uid"), {}, 403, "no-uid-conflict", False),
        (cal(coll="all", obj="g.ics"), big, {}, 413, "object too large: 4194305 bytes exceeds the 4194304-byte limit",
         False),
        (cal(coll="all", obj="..ics"), event("dots"), {}, 404, "no such collection", False),
        (cal(coll="inbox", obj="h.ics"), event("h"), {}, 403, "scheduling messages are filed by the server", False),
        (cal(coll="outbox", obj="i.ics"), event("i"), {}, 403, "scheduling collections are managed by the server",
         False),
        (cal(coll="all", obj="vcard.ics"), vcard("v"), {}, 415, "unparseable object: ", False),
        (f"/dav/addressbooks/{ALICE}/contacts/x.vcf", b"BEGIN:VCARD\r\nFN:\xfe\r\nEND:VCARD\r\n", {}, 403,
         "valid-addressbook-object-resource", False),
        (cal(coll="all"), event("j"), {}, 405, "PUT targets an object", False),
    ]
    for path, body, headers, status, text, stored in cases:
        r = req(base, "PUT", path, body=body, headers=headers)
        assert r.status_code == status and text in r.text, (path, r.status_code, r.text)
        if status == 403 and "-" in text and " " not in text:
            assert r.headers["Content-Type"] == "application/xml; charset=utf-8"
        got = req(base, "GET", path)
        assert (got.status_code == 200) == stored, path
    # A VTODO in a calendar that accepts everything; an event with a VALARM where only VEVENT goes.
    assert req(base, "PUT", cal(coll="all", obj="todo.ics"), body=event("t", component="VTODO")).status_code == 201
    alarm = event("al").replace("END:VEVENT", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\n"
                                              "DESCRIPTION:x\r\nEND:VALARM\r\nEND:VEVENT")
    assert req(base, "PUT", cal(coll="events", obj="al.ics"), body=alarm).status_code == 201
    # The same UID in another collection is fine; a UID freed by a delete is free.
    assert req(base, "PUT", cal(coll="events", obj="held.ics"), body=event("held-uid")).status_code == 201
    assert req(base, "DELETE", cal(coll="all", obj="held.ics")).status_code == 204
    assert req(base, "PUT", cal(coll="all", obj="f.ics"), body=event("held-uid")).status_code == 201
    # First PUT 201, second 204, each with the stored tag.
    r1 = req(base, "PUT", cal(coll="all", obj="k.ics"), body=event("k"))
    r2 = req(base, "PUT", cal(coll="all", obj="k.ics"), body=event("k", "changed"))
    assert (r1.status_code, r2.status_code) == (201, 204)
    assert req(base, "GET", cal(coll="all", obj="k.ics")).headers["ETag"] == r2.headers["ETag"]
    # Contacts: a vCard into the address book (created with MKCOL).
    assert req(base, "MKCOL", f"/dav/addressbooks/{ALICE}/friends/").status_code == 201
    r = req(base, "PUT", f"/dav/addressbooks/{ALICE}/friends/ann.vcf", body=vcard("ann"))
    assert r.status_code == 201
    got = req(base, "GET", f"/dav/addressbooks/{ALICE}/friends/ann.vcf")
    assert got.headers["Content-Type"] == "text/vcard; charset=utf-8" and got.text == vcard("ann")


def test_status_codes_of_conditions_parents_and_bodies(dav):
    """The answers clients act on: a DELETE whose If-Match fails on an object that is there is a
    failed precondition (412, the object kept), not an absent object; a PUT or MKCOL below a
    collection that does not exist is a conflict (409); a MKCOL body of a type the server does
    not take is 415; a body past an XML limit says which limit."""
    _, base = dav
    assert req(base, "MKCALENDAR", cal(coll="codes")).status_code == 201
    put = req(base, "PUT", cal(coll="codes", obj="e.ics"), body=event("codes-e"))
    assert put.status_code == 201
    tag = put.headers["ETag"]
    attrs = " ".join(f'a{i}="x"' for i in range(65))
    cases = [
        # (method, path, headers, body, status, text in the answer)
        ("DELETE", cal(coll="codes", obj="e.ics"), {"If-Match": '"' + "0" * 32 + '"'}, "", 412, "etag mismatch"),
        ("DELETE", cal(coll="codes", obj="e.ics"), {"If-Match": '"' + "1" * 32 + '", "' + "2" * 32 + '"'}, "x", 412,
         "etag mismatch"),
        ("DELETE", cal(coll="codes", obj="none.ics"), {"If-Match": tag}, "", 404, "no such object"),
        ("DELETE", cal(coll="codes", obj="none.ics"), {}, "", 404, "no such object"),
        ("PUT", cal(coll="missing", obj="a.ics"), {}, event("a"), 409, "no such parent collection"),
        ("PUT", cal(coll="codes", obj="e.ics") + "/deeper.ics", {}, event("b"), 409, "no such parent collection"),
        ("PUT", cal(coll="missing", obj="sub") + "/x.ics", {}, event("b"), 409, "no such parent collection"),
        ("MKCOL", cal(coll="missing", obj="sub") + "/sub2/", {}, "", 409, "no such parent collection"),
        ("MKCALENDAR", f"/dav/addressbooks/{ALICE}/nobook/sub/x/", {}, "", 409, "no such parent collection"),
        ("MKCOL", cal(coll="with-body"), {"Content-Type": "xzy-wibble/wobble"}, "afafafaf", 415, ""),
        ("MKCOL", f"/dav/addressbooks/{ALICE}/with-body/", {"Content-Type": "text/plain"}, "hello", 415, ""),
        ("MKCOL", cal(coll="with-body"), {"Content-Type": "application/xml"},
         "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>", 415, ""),
        ("PROPFIND", cal(coll="codes"), {"Depth": "0"},
         f"<D:propfind xmlns:D='DAV:'><D:prop {attrs}/></D:propfind>", 400, "an element carries more than 64 attributes"),
        ("PROPFIND", cal(coll="codes"), {"Depth": "0"},
         "<D:propfind xmlns:D='DAV:'><D:prop>" + "<D:x/>" * 150000 + "</D:prop></D:propfind>", 400, "100000 elements"),
    ]
    for method, path, headers, body, status, text in cases:
        r = req(base, method, path, body=body.encode() if body else None, headers=headers)
        assert r.status_code == status and text in r.text, (method, path, r.status_code, r.text[:200])
        if status == 412:
            assert r.headers["ETag"] == tag
    # The object whose DELETE failed is still there; another account's path stays 403.
    assert req(base, "GET", cal(coll="codes", obj="e.ics")).status_code == 200
    assert req(base, "PUT", cal(BOB, "missing", "a.ics"), body=event("a")).status_code == 403
    assert req(base, "PUT", cal(BOB, "missing", "sub") + "/x.ics", body=event("a")).status_code == 403
    assert req(base, "PROPFIND", cal(coll="with-body"), headers={"Depth": "0"}).status_code == 404
    # With the right tag the DELETE goes through.
    assert req(base, "DELETE", cal(coll="codes", obj="e.ics"), headers={"If-Match": tag}).status_code == 204


def test_collections_and_scheduling_guards(dav):
    _, base = dav
    cases = [
        ("MKCALENDAR", cal(coll="c1"), "", 201, ""),
        ("MKCOL", cal(coll="c1"), "", 403, "resource-must-be-null"),
        ("MKCALENDAR", cal(coll="c1", obj="x.ics"), "", 403, "calendar-collection-location-ok"),
        ("MKCALENDAR", f"/dav/calendars/{ALICE}/", "", 405, "MKCALENDAR targets a collection"),
        ("MKCALENDAR", cal(coll="c2"), "<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>", 415,
         "MKCALENDAR body is not a mkcalendar request"),
        ("MKCOL", f"/dav/addressbooks/{ALICE}/book/", " \r\n\t", 201, ""),
        ("GET", cal(coll="c1"), "", 405, "GET targets an object"),
        ("HEAD", cal(coll="c1"), "", 405, ""),
        ("DELETE", f"/dav/calendars/{ALICE}/", "", 405, "cannot DELETE that"),
        ("DELETE", cal(coll="nope"), "", 404, "no such collection"),
        ("DELETE", cal(coll="inbox"), "", 403, "scheduling collections are managed by the server"),
        ("DELETE", cal(coll="Outbox"), "", 403, "scheduling collections are managed by the server"),
        ("PROPPATCH", cal(coll="inbox"), "", 403, "scheduling collections are managed by the server"),
        ("DELETE", cal(coll="inbox", obj="none.ics"), "", 404, "no such object"),
        ("PROPFIND", cal(coll="outbox"), "", 207, "schedule-outbox"),
        ("DELETE", cal(coll="c1"), "", 204, ""),
    ]
    for method, path, body, status, text in cases:
        r = req(base, method, path, body=body, headers={"Depth": "0"})
        assert r.status_code == status and text in r.text, (method, path, r.status_code, r.text)
    # A collection made without a body has the defaults.
    req(base, "MKCALENDAR", cal(coll="plain"))
    xml = propfind(base, cal(coll="plain"), "0")
    assert "<D:displayname>plain</D:displayname>" in xml
    assert '<C:comp name="VEVENT"/><C:comp name="VTODO"/><C:comp name="VJOURNAL"/>' in xml


def test_propfind_depths_homes_and_properties(dav):
    _, base = dav
    home = f"/dav/calendars/{ALICE}/"
    # Depth 0 looks without seeding; Depth 1 seeds and lists home, personal, inbox, outbox.
    for depth in ["0", "+0", "00"]:
        assert response_hrefs(propfind(base, home, depth)) == [home]
    xml = propfind(base, home, "1")
    assert response_hrefs(xml) == [home, cal(), cal(coll="inbox"), cal(coll="outbox")]
    for depth in ["1", "2", "infinity", "foo", None]:
        r = requests.request("PROPFIND", base + home, auth=(ALICE, PASSWORD), timeout=WAIT,
                             headers={} if depth is None else {"Depth": depth})
        assert len(response_hrefs(r.text)) == 4, depth
    abook = f"/dav/addressbooks/{ALICE}/"
    xml = propfind(base, abook, "1")
    assert response_hrefs(xml) == [abook, f"{abook}contacts/"]
    assert f"<A:default-addressbook-URL><D:href>{abook}contacts/</D:href></A:default-addressbook-URL>" in xml

    # The principal, also through the root.
    for path in ["/dav/", "/dav", f"/dav/principals/{ALICE}/"]:
        xml = propfind(base, path, "0")
        assert response_hrefs(xml) == [f"/dav/principals/{ALICE}/"]
        assert f"<C:calendar-home-set><D:href>{home}</D:href></C:calendar-home-set>" in xml
        assert f"<A:addressbook-home-set><D:href>{abook}</D:href></A:addressbook-home-set>" in xml
        assert f"<D:current-user-principal><D:href>/dav/principals/{ALICE}/</D:href>" in xml
        assert "<C:schedule-inbox-URL>" in xml

    # A collection and its objects: sync-token and getctag move with each write.
    req(base, "PUT", cal(obj="one.ics"), body=event("one"))
    xml = propfind(base, cal(), "1")
    assert response_hrefs(xml) == [cal(), cal(obj="one.ics")]
    token = re.search(r"<D:sync-token>([^<]+)</D:sync-token>", xml).group(1)
    assert f"<CS:getctag>{token}</CS:getctag>" in xml
    assert re.fullmatch(r"https://mirvak\.invalid/ns/sync/[0-9a-f]{16}/1", token), token
    assert "<D:getcontentlength>%d</D:getcontentlength>" % len(event("one").encode()) in xml
    assert "<D:supported-report-set>" in xml and "<C:max-resource-size>4194304</C:max-resource-size>" in xml
    assert response_hrefs(propfind(base, cal(), "0")) == [cal()]
    xml = propfind(base, cal(obj="one.ics"), "0")
    assert response_hrefs(xml) == [cal(obj="one.ics")]
    etag = req(base, "GET", cal(obj="one.ics")).headers["ETag"]
    assert f"<D:getetag>{etag.replace(chr(34), '&quot;')}</D:getetag>" in xml
    # Without the strict setting a prop request still gets every property.
    xml = propfind(base, cal(), "0", '<D:propfind xmlns:D="DAV:"><D:prop><D:displayname/></D:prop></D:propfind>')
    assert "<D:sync-token>" in xml
    # Errors.
    for path, body, status, text in [
        (cal(coll="nope"), "", 404, "no such collection"),
        (cal(obj="nope.ics"), "", 404, "no such object"),
        (cal(), "<C:mkcalendar xmlns:C='urn:ietf:params:xml:ns:caldav'/>", 400, "not a PROPFIND body"),
    ]:
        r = req(base, "PROPFIND", path, body=body, headers={"Depth": "0"})
        assert (r.status_code, r.text) == (status, text), path


def test_proppatch_dead_properties_and_protected_names(dav):
    _, base = dav
    req(base, "MKCALENDAR", cal(coll="work"))

    def patch(path, inner, status=207):
        body = ('<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav" '
                'xmlns:A="urn:ietf:params:xml:ns:carddav" xmlns:X="urn:x-test:">' + inner + '</D:propertyupdate>')
        r = req(base, "PROPPATCH", path, body=body)
        assert r.status_code == status, r.text
        return r.text

    xml = patch(cal(coll="work"), '<D:set><D:prop><D:displayname>Work &amp; Play</D:displayname>'
                                  '<X:colour>#ff0000</X:colour><C:calendar-timezone>not even iCalendar</C:calendar-timezone>'
                                  '</D:prop></D:set>')
    assert "HTTP/1.1 200 OK" in xml
    got = propfind(base, cal(coll="work"), "0")
    assert "<D:displayname>Work &amp; Play</D:displayname>" in got
    assert '<colour xmlns="urn:x-test:">#ff0000</colour>' in got
    assert "<C:calendar-timezone>not even iCalendar</C:calendar-timezone>" in got
    # A protected name refuses the whole request: nothing changes.
    xml = patch(cal(coll="work"), '<D:set><D:prop><D:displayname>Changed</D:displayname><D:GETETAG>x</D:GETETAG>'
                                  '</D:prop></D:set><D:remove><D:prop><X:colour/></D:prop></D:remove>')
    assert re.search(r"<X:GETETAG xmlns:X=\"DAV:\"/></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status>"
                     r"<D:error><D:cannot-modify-protected-property/></D:error>", xml)
    assert "HTTP/1.1 424 Failed Dependency" in xml
    got = propfind(base, cal(coll="work"), "0")
    assert "<D:displayname>Work &amp; Play</D:displayname>" in got and "#ff0000" in got
    # Set and remove in one request: removed.
    patch(cal(coll="work"), '<D:set><D:prop><X:k>1</X:k></D:prop></D:set><D:remove><D:prop><X:k/></D:prop></D:remove>')
    assert "urn:x-test:\">1<" not in propfind(base, cal(coll="work"), "0")
    # Targets and bodies.
    r = req(base, "PROPPATCH", f"/dav/principals/{ALICE}/", body="anything")
    assert (r.status_code, r.text) == (405, "PROPPATCH targets a collection or a collection home")
    r = req(base, "PROPPATCH", cal(coll="work"), body='<D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>')
    assert (r.status_code, r.text) == (400, "not a PROPPATCH body")
    patch(cal(coll="gone"), '<D:set><D:prop><X:k>1</X:k></D:prop></D:set>', status=404)
    # The default address book of the home: only an existing one of the caller's own.
    req(base, "MKCOL", f"/dav/addressbooks/{ALICE}/work/")
    abook = f"/dav/addressbooks/{ALICE}/"
    for bad in [f"/dav/addressbooks/{BOB}/work/", abook, f"{abook}nope/"]:
        xml = patch(abook, f'<D:set><D:prop><A:default-addressbook-URL><D:href>{bad}</D:href>'
                           '</A:default-addressbook-URL><X:k>1</X:k></D:prop></D:set>')
        assert "HTTP/1.1 403 Forbidden</D:status></D:propstat>" in xml and "424" in xml, bad
    patch(abook, f'<D:set><D:prop><A:default-addressbook-URL><D:href>{abook}work/</D:href>'
                 '</A:default-addressbook-URL></D:prop></D:set>')
    assert f"<D:href>{abook}work/</D:href></A:default-addressbook-URL>" in propfind(base, abook, "0")
    patch(abook, '<D:remove><D:prop><A:default-addressbook-URL/></D:prop></D:remove>')
    assert f"<D:href>{abook}contacts/</D:href></A:default-addressbook-URL>" in propfind(base, abook, "0")


def test_every_path_stays_in_the_callers_account(dav):
    d, base = dav
    # Bob has a calendar with an event; Alice has her own.
    assert req(base, "MKCALENDAR", cal(BOB, "personal"), user=BOB).status_code == 201
    assert req(base, "PUT", cal(BOB, "personal", "secret.ics"), user=BOB, body=event("bob-1")).status_code == 201
    assert req(base, "MKCALENDAR", cal(ALICE, "personal")).status_code == 201
    bob_enc = BOB.replace("user1", "%75ser1").replace("@", "%40")
    # (path, status, body): another account's paths answer alike, whether they exist or not.
    cases = [
        (cal(BOB, "personal", "secret.ics"), 403, "not your collection"),
        (cal(BOB, "missing", "nothing.ics"), 403, "not your collection"),
        (cal(BOB, "personal"), 403, "not your collection"),
        (cal(BOB, "missing"), 403, "not your collection"),
        (f"/dav/calendars/{BOB}/", 403, "not your collection"),
        (f"/dav/principals/{BOB}/", 403, "not your collection"),
        (f"/dav/addressbooks/{BOB}/", 403, "not your collection"),
        (cal(BOB.upper(), "personal", "secret.ics"), 403, "not your collection"),
        (f"/dav/calendars/{bob_enc}/personal/secret.ics", 403, "not your collection"),
        (f"/dav/calendars/{ALICE}x/personal/", 403, "not your collection"),
        (f"/dav/calendars/{ALICE[:-1]}/personal/", 403, "not your collection"),
        (f"/dav/calendars/{ALICE}/../{BOB}/personal/secret.ics", 404, "no such collection"),
        (f"/dav/calendars/{ALICE}/%2e%2e/{BOB}/personal/", 404, "no such collection"),
        (f"/dav/calendars/{ALICE}/personal/%2E%2E/%2E%2E/{BOB}/personal/secret.ics", 404, "no such collection"),
        (f"/dav/calendars/{ALICE}%2F..%2F{BOB}/personal/", 404, "no such collection"),
        (f"/dav/calendars/{BOB}%00/personal/", 404, "no such collection"),
        (f"/dav/calendars/{ALICE}/personal/..%5C..%5C{BOB}%5Cpersonal/", 404, "no such collection"),
        (f"/dav/calendars/./{BOB}/personal/", 404, "no such collection"),
    ]
    for method in ["GET", "PROPFIND", "PUT", "DELETE", "PROPPATCH", "MKCALENDAR"]:
        for path, status, text in cases:
            got = raw(base, method, path, body=event("x").encode() if method == "PUT" else b"",
                      headers={"Depth": "1"})
            assert (got[0], got[1]) == (status, text), (method, path, got[0], got[1])
    assert "DAV request for another account's path refused" in d.log
    # Bob's data is untouched, and Alice's own paths in other spellings are hers.
    r = req(base, "GET", cal(BOB, "personal", "secret.ics"), user=BOB)
    assert r.status_code == 200 and "bob-1" in r.text
    for path in [cal(ALICE.upper(), "personal"), "/dav/calendars/" + ALICE.replace("@", "%40") + "/personal/"]:
        got = raw(base, "PROPFIND", path, headers={"Depth": "1"})
        assert got[0] == 207 and f"/dav/calendars/{ALICE}/personal/" in got[1], path
        assert "secret.ics" not in got[1]


BAD_XML = [
    ('<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x "y">]><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>',
     "DOCTYPE"),
    ('<D:propfind xmlns:D="DAV:"><D:prop>&undefined;</D:prop></D:propfind>', "entit"),
    ('<D:propfind xmlns:D="DAV:"><D:prop>' + "<a/>" * 1000000 + "</D:prop></D:propfind>", "1048576"),
    ('<D:propfind xmlns:D="DAV:"><D:prop>' + "<a>" * 10000 + "</a>" * 10000 + "</D:prop></D:propfind>", "nesting"),
    ('<D:propfind xmlns:D="DAV:"><D:prop>' + "<D:x/>" * 150000 + "</D:prop></D:propfind>", "100000 elements"),
    ("definitely not xml", "malformed XML"),
    ('<D:propfind xmlns:D="DAV:"><D:prop>', "malformed XML"),
]


def test_refused_xml_bodies(dav):
    _, base = dav
    req(base, "MKCALENDAR", cal(coll="c"))
    for body, word in BAD_XML:
        for method, path in [("PROPFIND", cal(coll="c")), ("PROPPATCH", cal(coll="c")),
                             ("MKCALENDAR", cal(coll="fresh"))]:
            r = req(base, method, path, body=body.encode(), headers={"Depth": "0"})
            assert r.status_code == 400, (method, body[:60], r.status_code, r.text[:200])
            if method == "MKCALENDAR":
                assert r.text == "MKCALENDAR body is not a mkcalendar request"
            else:
                assert word.lower() in r.text.lower(), (method, r.text)
    # Nothing was created or changed.
    assert req(base, "PROPFIND", cal(coll="fresh"), headers={"Depth": "0"}).status_code == 404


def test_strict_propfind_answers_what_was_asked(dav, mirvakd):
    d, base = dav
    req(base, "MKCALENDAR", cal(coll="c"))
    assert d.stop() == 0
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_DAV": "on", "MIRVAK_DAV_STRICT_PROPFIND": "on"})
    base = f"http://{d.addr('jmap_addr')}"
    ask = ('<D:propfind xmlns:D="DAV:"><D:prop><D:displayname/><D:getlastmodified/></D:prop></D:propfind>')
    xml = propfind(base, cal(coll="c"), "0", ask)
    assert "<D:displayname>c</D:displayname>" in xml and "<D:sync-token>" not in xml
    assert re.search(r"<D:getlastmodified/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>", xml), xml
    names = propfind(base, cal(coll="c"), "0", '<D:propfind xmlns:D="DAV:"><D:propname/></D:propfind>')
    assert "<D:displayname></D:displayname>" in names and ">c<" not in names
    assert d.stop() == 0


def test_with_dav_off_the_paths_say_so(mirvakd):
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    base = f"http://{d.addr('jmap_addr')}"
    for method, path in [("PROPFIND", f"/dav/calendars/{ALICE}/"), ("GET", f"/dav/calendars/{ALICE}/personal/x.ics"),
                         ("OPTIONS", "/dav/"), ("PROPFIND", "/dav"), ("GET", "/.well-known/caldav"),
                         ("PROPFIND", "/.well-known/carddav/")]:
        r = req(base, method, path)
        assert (r.status_code, r.text) == (404, "CalDAV/CardDAV are not enabled on this server (MIRVAK_DAV is off).\n"), \
            (method, path)
        assert r.headers["content-type"].startswith("text/plain")
    # Everything else on the listener is as before.
    assert req(base, "GET", "/no/such/route", user=None).status_code == 404
