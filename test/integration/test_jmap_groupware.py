"""JMAP calendars and contacts on the running mirvakd, driven with requests:
the session's capabilities, Calendar and AddressBook create, get, changes and
destroy with their state strings, other accounts' collections as notFound,
and ContactCard / CalendarEvent reads of objects written the way the DAV
server writes them (mirvak-test-dav on the stopped daemon's store), with the
query's filter, sort and window errors."""

import json
import shutil
import subprocess
from pathlib import Path

import pytest
import requests

from conftest import build_dir
from test_jmap import ALICE as JAM_USER, start
from test_jmap_email import ALICE, BOB, PASSWORD, daemon  # noqa: F401  (a fixture)
from test_smtp_checks import AUDIENCE, ISSUER, provider  # noqa: F401  (the HTTPS key-set fixture)

JAM = Path(__file__).parent / "jmap_jam"

USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:calendars", "urn:ietf:params:jmap:contacts"]

EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
         "DTSTAMP:20240301T080000Z\r\nDTSTART;TZID=Europe/Berlin:20240304T093000\r\nDURATION:PT15M\r\n"
         "SUMMARY:Standup\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\r\n"
         "ORGANIZER;CN=Ann:mailto:ann@example.com\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n")
CARD = ("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:ann\r\nFN:Ann Smithson\r\nN:Smithson;Ann;;;\r\n"
        "EMAIL;TYPE=work:ann@example.com\r\nTEL;TYPE=cell:+1 555 0100\r\nEND:VCARD\r\n")


class Jmap:
    def __init__(self, base, user=ALICE):
        self.base, self.user = base, user
        self.http = requests.Session()
        self.http.auth = (user, PASSWORD)

    def call(self, method, args, account=None):
        body = {"using": USING,
                "methodCalls": [[method, {"accountId": account or self.user, **args}, "c"]]}
        r = self.http.post(f"{self.base}/jmap", data=json.dumps(body),
                           headers={"Content-Type": "application/json"}, timeout=30)
        assert r.status_code == 200, r.text
        name, result, _ = r.json()["methodResponses"][0]
        return name, result

    def ok(self, method, args):
        name, result = self.call(method, args)
        assert name == method, result
        return result

    def error(self, method, args, account=None):
        name, result = self.call(method, args, account)
        assert name == "error", result
        return result


def dav(d, *args):
    r = subprocess.run([str(build_dir() / "test/tools/mirvak-test-dav"), str(d), *args],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


@pytest.fixture
def gw(daemon, mirvakd):  # noqa: F811
    d, j = daemon
    yield mirvakd, d, Jmap(j.base)


def restart(mirvakd, d):
    """Stops the daemon (the test tool needs the store to itself) and gives a restarted one."""
    assert d.stop() == 0
    return mirvakd.start({"MIRVAK_MAILAUTH": "off"})


def test_session_lists_calendars_and_contacts(gw):
    _, d, j = gw
    s = j.http.get(f"{j.base}/jmap/session", timeout=30).json()
    for cap in USING[1:]:
        assert s["capabilities"][cap] == {}
        assert s["primaryAccounts"][cap] == ALICE
    caps = s["accounts"][ALICE]["accountCapabilities"]
    assert caps["urn:ietf:params:jmap:calendars"] == {
        "maxCalendarsPerEvent": 1, "mayCreateCalendar": True, "mayExpandRecurrences": False,
        "mirvakImplements": "draft-ietf-jmap-calendars-28"}
    assert caps["urn:ietf:params:jmap:contacts"] == {"maxAddressBooksPerCard": 1, "mayCreateAddressBook": True}


def test_containers_create_get_changes_destroy(gw):
    _, d, j = gw
    start = j.ok("Calendar/get", {"ids": None})
    assert start["list"] == [] and start["notFound"] == [] and start["state"] == "0"
    r = j.ok("Calendar/set", {"create": {"k1": {"name": " Work Calendar "}, "k2": {"name": "Work calendar"},
                                         "k3": {"name": "x" * 256}},
                              "update": {"work-calendar": {"name": "other"}}})
    assert r["oldState"] == "0" and r["newState"] != "0"
    assert r["created"] == {"k1": {"id": "work-calendar", "isDefault": False},
                            "k2": {"id": "work-calendar-2", "isDefault": False}}
    assert r["notCreated"]["k3"]["description"] == "name must be 1..=255 octets"
    assert r["notUpdated"]["work-calendar"]["type"] == "invalidProperties" and r["updated"] == {}
    got = j.ok("Calendar/get", {"ids": ["work-calendar", "nope"]})
    assert [c["name"] for c in got["list"]] == ["Work Calendar"] and got["notFound"] == ["nope"]
    assert got["state"] == r["newState"]

    ch = j.ok("Calendar/changes", {"sinceState": "0"})
    assert ch["created"] == ["work-calendar", "work-calendar-2"] and ch["updated"] == [] and ch["destroyed"] == []
    assert j.ok("Calendar/changes", {"sinceState": ch["newState"]})["created"] == []

    # A creation reference in destroy names the collection the same Request made.
    body = {"using": USING, "methodCalls": [
        ["AddressBook/set", {"accountId": ALICE, "create": {"n": {"name": "Friends"}}}, "a"],
        ["AddressBook/set", {"accountId": ALICE, "destroy": ["#n", "contacts"]}, "b"]]}
    out = j.http.post(f"{j.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"},
                     timeout=30).json()["methodResponses"]
    assert out[0][1]["created"]["n"]["id"] == "friends"
    assert out[1][1]["destroyed"] == ["#n"]
    assert out[1][1]["notDestroyed"] == {"contacts": {"type": "forbidden",
                                                      "description": "the default AddressBook cannot be destroyed"}}

    before = j.ok("Calendar/get", {"ids": []})["state"]
    gone = j.ok("Calendar/set", {"destroy": ["work-calendar-2"]})
    assert gone["destroyed"] == ["work-calendar-2"] and gone["newState"] != before
    ch = j.ok("Calendar/changes", {"sinceState": before})
    assert ch["destroyed"] == ["work-calendar-2"] and ch["created"] == []


def test_other_accounts_collections_are_not_found(gw):
    _, d, j = gw
    bob = Jmap(j.base, BOB)
    assert bob.ok("Calendar/set", {"create": {"s": {"name": "Secret"}}})["created"]["s"]["id"] == "secret"
    assert j.ok("Calendar/get", {"ids": ["secret"]})["notFound"] == ["secret"]
    assert j.ok("CalendarEvent/get", {"ids": ["secret:x.ics"]})["notFound"] == ["secret:x.ics"]
    r = j.ok("Calendar/set", {"destroy": ["secret"], "onDestroyRemoveContents": True})
    assert r["notDestroyed"] == {"secret": {"type": "notFound"}}
    assert j.error("Calendar/get", {}, account=BOB) == {"type": "accountNotFound"}
    assert [c["id"] for c in bob.ok("Calendar/get", {"ids": None})["list"]] == ["secret"]


def test_objects_written_by_dav_read_filter_and_change(gw, tmp_path):
    mirvakd, d, j = gw
    (tmp_path / "e.ics").write_text(EVENT)
    (tmp_path / "c.vcf").write_text(CARD)
    (tmp_path / "bad.vcf").write_text("not a card")
    s0 = j.ok("CalendarEvent/get", {"ids": []})["state"]
    assert d.stop() == 0
    dav(mirvakd.data_dir, ALICE, "mkcol", "cal", "personal", "Personal")
    dav(mirvakd.data_dir, ALICE, "put", "cal", "personal", "standup.ics", str(tmp_path / "e.ics"))
    dav(mirvakd.data_dir, ALICE, "mkcol", "abook", "contacts", "Contacts")
    dav(mirvakd.data_dir, ALICE, "put", "abook", "contacts", "ann.vcf", str(tmp_path / "c.vcf"))
    dav(mirvakd.data_dir, ALICE, "put", "abook", "contacts", "bad.vcf", str(tmp_path / "bad.vcf"))
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    j = Jmap(f"http://{d.addr('jmap_addr')}")

    ev = j.ok("CalendarEvent/get", {"ids": ["personal:standup.ics"]})
    assert ev["notFound"] == [] and ev["state"] != s0
    (e,) = ev["list"]
    assert e["id"] == "personal:standup.ics" and e["calendarIds"] == {"personal": True}
    assert e["start"] == "2024-03-04T09:30:00" and e["timeZone"] == "Europe/Berlin" and e["duration"] == "PT15M"
    assert e["recurrenceRules"][0]["frequency"] == "weekly" and len(e["recurrenceRules"][0]["byDay"]) == 5
    assert e["participants"]["bob@example.com"]["participationStatus"] == "accepted"
    assert e["participants"]["ann@example.com"]["roles"] == {"owner": True}
    ch = j.ok("CalendarEvent/changes", {"sinceState": s0})
    assert ch["updated"] == ["personal:standup.ics"] and ch["created"] == [] and ch["oldState"] == s0
    assert j.ok("Calendar/get", {"ids": ["personal"]})["list"][0]["isDefault"] is True
    # Time bounds over an event written by DAV: a weekly series without an end runs on.
    def window(**bounds):
        return j.ok("CalendarEvent/query", {"filter": bounds})["ids"]
    assert window(after="2030-01-01T00:00:00Z", before="2030-02-01T00:00:00Z") == ["personal:standup.ics"]
    assert window(before="2024-03-03T00:00:00Z") == []
    assert window(after="2030-01-01T00:00:00Z", title="standup") == ["personal:standup.ics"]

    cards = j.ok("ContactCard/get", {"ids": ["contacts:ann.vcf", "contacts:bad.vcf"], "properties": ["name", "emails"]})
    assert cards["notFound"] == ["contacts:bad.vcf"]
    assert cards["list"][0]["emails"] == {"0": {"@type": "EmailAddress", "address": "ann@example.com",
                                                "contexts": {"work": True}}}
    assert set(cards["list"][0]) == {"id", "name", "emails"}
    q = j.ok("ContactCard/query", {"filter": {"operator": "AND", "conditions": [{"text": "ann smith"},
                                                                              {"inAddressBook": "contacts"}]},
                                   "sort": [{"property": "name/surname"}]})
    assert q["ids"] == ["contacts:ann.vcf"] and q["total"] == 1 and q["canCalculateChanges"] is False
    assert q["queryState"] == j.ok("ContactCard/get", {"ids": []})["state"]

    s1 = j.ok("ContactCard/get", {"ids": []})["state"]
    assert d.stop() == 0
    dav(mirvakd.data_dir, ALICE, "delete", "abook", "contacts", "ann.vcf")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    j = Jmap(f"http://{d.addr('jmap_addr')}")
    ch = j.ok("ContactCard/changes", {"sinceState": s1})
    assert ch["destroyed"] == ["contacts:ann.vcf"] and ch["updated"] == [] and ch["newState"] != s1
    refused = j.ok("Calendar/set", {"destroy": ["personal"]})
    assert refused["notDestroyed"]["personal"]["type"] == "forbidden"
    assert d.stop() == 0


@pytest.mark.parametrize("method,args,want", [
    ("CalendarEvent/query", {"filter": {"after": "2024-01-01T00:00:00"}}, "invalidArguments"),
    ("CalendarEvent/query", {"filter": {"colour": "red"}}, "unsupportedFilter"),
    ("CalendarEvent/query", {"filter": {"title": 5}}, "invalidArguments"),
    ("CalendarEvent/query", {"sort": [{"property": "uid"}]}, "unsupportedSort"),
    ("CalendarEvent/changes", {"sinceState": "7a"}, "cannotCalculateChanges"),
    ("ContactCard/changes", {}, "invalidArguments"),
    ("ContactCard/get", {"ids": {}}, "invalidArguments"),
    ("ContactCard/set", {"create": {}}, "unknownMethod"),
    ("CalendarEvent/participantReply", {}, "unknownMethod"),
])
def test_query_and_argument_errors(gw, tmp_path, method, args, want):
    mirvakd, d, j = gw
    # Filters are examined only on items: give the query one.
    (tmp_path / "e.ics").write_text(EVENT)
    assert d.stop() == 0
    dav(mirvakd.data_dir, ALICE, "mkcol", "cal", "personal", "Personal")
    dav(mirvakd.data_dir, ALICE, "put", "cal", "personal", "e.ics", str(tmp_path / "e.ics"))
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    j = Jmap(f"http://{d.addr('jmap_addr')}")
    assert j.error(method, args)["type"] == want
    assert d.stop() == 0


def test_deep_filters_answer_with_method_errors(gw, tmp_path):
    mirvakd, d, j = gw
    (tmp_path / "e.ics").write_text(EVENT)
    assert d.stop() == 0
    dav(mirvakd.data_dir, ALICE, "mkcol", "cal", "personal", "Personal")
    dav(mirvakd.data_dir, ALICE, "put", "cal", "personal", "e.ics", str(tmp_path / "e.ics"))
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    j = Jmap(f"http://{d.addr('jmap_addr')}")
    f = {}
    for _ in range(33):
        f = {"operator": "AND", "conditions": [f]}
    body = {"using": USING, "methodCalls": [["CalendarEvent/query", {"accountId": ALICE, "filter": f}, "c"]]}
    r = j.http.post(f"{j.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"}, timeout=30)
    # Either the request reader refuses the depth or the query does; never a 500.
    assert r.status_code in (200, 400), r.text
    if r.status_code == 200:
        name, result, _ = r.json()["methodResponses"][0]
        assert name == "error" and result["type"] in ("unsupportedFilter", "invalidArguments"), result
    assert d.stop() == 0


@pytest.mark.skipif(shutil.which("node") is None, reason="node is not installed")
def test_jmap_jam_client_drives_calendars(mirvakd, provider):  # noqa: F811
    assert (JAM / "node_modules" / "jmap-jam").is_dir(), "jmap-jam is missing: run scripts/install-deps --test-packages"
    d, base = start(mirvakd, {"MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                              "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "SSL_CERT_FILE": provider.ca_file,
                              "MIRVAK_MAILAUTH": "off"})
    r = subprocess.run(["node", str(JAM / "groupware.mjs"), f"{base}/.well-known/jmap",
                        provider.token(email=JAM_USER), JAM_USER],
                       cwd=JAM, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr + d.log
    out = json.loads(r.stdout)
    assert {"urn:ietf:params:jmap:calendars", "urn:ietf:params:jmap:contacts"} <= set(out["capabilities"])
    assert out["calendars"]["mayCreateCalendar"] is True
    chain = out["chain"]
    assert chain["set"]["created"] == {"team": {"id": "jam-team", "isDefault": False}}
    assert chain["changes"]["created"] == ["jam-team"] and chain["changes"]["newState"] == chain["set"]["newState"]
    assert [c["name"] for c in chain["get"]["list"]] == ["Jam Team"] and chain["get"]["notFound"] == []
    assert out["badSort"] == {"type": "unsupportedSort", "description": "cannot sort CalendarEvent on uid"}
    assert out["write"]["type"] == "unknownMethod" and out["write"]["description"].startswith("ContactCard/set")
    assert out["cards"]["ids"] == [] and out["cards"]["total"] == 0
    assert d.stop() == 0
