"""The JMAP API on mirvakd's HTTP listener: session discovery, the request
envelope and its problem documents, method dispatch with result references,
and request authentication (Basic, Bearer, refusals, throttling)."""

import base64
import json

import pytest
import requests

from conftest import run_seed
from test_smtp_checks import AUDIENCE, ISSUER, provider  # noqa: F401  (the HTTPS key-set fixture)

DOMAIN = "jmap.example"
PASSWORD = "jmappw4tests"
ALICE = f"user0@{DOMAIN}"
BOB = f"user1@{DOMAIN}"
CORE = "urn:ietf:params:jmap:core"


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Jmap", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")


def start(mirvakd, extra=None):
    seed(mirvakd)
    d = mirvakd.start(extra)
    return d, f"http://{d.addr('jmap_addr')}"


def api(base, body, auth=(ALICE, PASSWORD), **kw):
    data = body if isinstance(body, (bytes, str)) else json.dumps(body)
    headers = {"Content-Type": "application/json", **kw.pop("headers", {})}
    return requests.post(f"{base}/jmap", data=data, auth=auth, headers=headers, timeout=30, **kw)


@pytest.fixture
def daemon(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_JMAP_BASE_URL": "https://mail.example"})
    yield d, base
    assert d.stop() == 0


def test_session_discovery(daemon):
    d, base = daemon
    # The well-known resource answers the session itself, like /jmap/session.
    well_known = requests.get(f"{base}/.well-known/jmap", auth=(ALICE, PASSWORD), timeout=30)
    assert well_known.status_code == 200, well_known.text
    assert well_known.headers["content-type"] == "application/json"
    assert well_known.headers["access-control-allow-origin"] == "*"
    s = well_known.json()
    assert s == requests.get(f"{base}/jmap/session", auth=(ALICE, PASSWORD), timeout=30).json()
    assert s["username"] == ALICE
    assert s["apiUrl"] == "https://mail.example/jmap"
    assert s["uploadUrl"] == "https://mail.example/jmap/upload/{accountId}/"
    assert s["downloadUrl"] == "https://mail.example/jmap/download/{accountId}/{blobId}/{name}?accept={type}"
    assert s["primaryAccounts"] == {CORE: ALICE, "urn:ietf:params:jmap:mail": ALICE,
                                    "urn:ietf:params:jmap:submission": ALICE, "urn:ietf:params:jmap:quota": ALICE,
                                    "urn:ietf:params:jmap:calendars": ALICE, "urn:ietf:params:jmap:contacts": ALICE}
    assert s["capabilities"]["urn:ietf:params:jmap:quota"] == {}
    assert s["accounts"][ALICE]["accountCapabilities"]["urn:ietf:params:jmap:quota"] == {}
    assert s["accounts"][ALICE]["name"] == ALICE
    core = s["capabilities"][CORE]
    assert core["maxSizeRequest"] == 10_000_000 and core["maxCallsInRequest"] == 16
    assert "urn:ietf:params:jmap:websocket" not in s["capabilities"]
    assert s["state"] == "0"
    assert s["accounts"][ALICE]["accountCapabilities"]["urn:ietf:params:jmap:submission"] == \
        {"maxDelayedSend": 0, "submissionExtensions": {}}
    # Without or with wrong credentials: a 401 without a body that names the
    # way to log in.
    for auth in (None, (ALICE, "wrong"), ("nobody@jmap.example", PASSWORD)):
        r = requests.get(f"{base}/.well-known/jmap", auth=auth, timeout=30)
        assert r.status_code == 401 and r.text == "", auth
        assert r.headers["www-authenticate"] == 'Basic realm="Quorvel JMAP"', auth
    # Other methods are refused by the router.
    assert requests.get(f"{base}/jmap", timeout=30).status_code == 405
    assert requests.post(f"{base}/jmap/session", timeout=30).status_code == 405
    assert requests.get(f"{base}/jmap/ws", timeout=30).status_code == 404


HOSTS = [
    # (Host header, the base the session's URLs start with; None: the listener's own address)
    ("Mail.Example", "http://mail.example"),
    ("mail.example:8443", "http://mail.example:8443"),
    ("[::1]:4443", "http://[::1]:4443"),
    ("192.0.2.7", "http://192.0.2.7"),
    ("evil.example/x?", None),
    ("evil.example@other.example", None),
    ("a b.example", None),
    ("mail.example:99999", None),
    ("-bad.example", None),
    ("mail.example:", None),
    ("", None),
]


def test_session_urls_without_a_base_url(mirvakd, provider):  # noqa: F811
    d, base = start(mirvakd, {"MIRVAK_JMAP_WS": "on", "MIRVAK_OAUTH_ISSUER": ISSUER,
                              "MIRVAK_OAUTH_AUDIENCE": AUDIENCE, "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri,
                              "SSL_CERT_FILE": provider.ca_file})
    for host, want in HOSTS:
        r = requests.get(f"{base}/jmap/session", auth=(ALICE, PASSWORD), headers={"Host": host}, timeout=30)
        assert r.status_code == 200, (host, r.text)
        s = r.json()
        prefix = want or base
        assert s["apiUrl"] == f"{prefix}/jmap", host
        assert s["uploadUrl"] == f"{prefix}/jmap/upload/{{accountId}}/", host
        assert s["eventSourceUrl"].startswith(f"{prefix}/jmap/eventsource?"), host
        ws = s["capabilities"]["urn:ietf:params:jmap:websocket"]
        assert ws == {"url": prefix.replace("http://", "ws://", 1) + "/jmap/ws", "supportsPush": True}, host
    # The advertised URLs work as given.
    s = requests.get(f"{base}/jmap/session", auth=(ALICE, PASSWORD), timeout=30).json()
    assert s["apiUrl"] == f"{base}/jmap"
    assert api(s["apiUrl"].removesuffix("/jmap"), calls(1)).status_code == 200
    # With bearer tokens accepted, the refusal names both schemes.
    r = requests.get(f"{base}/jmap/session", timeout=30)
    assert r.status_code == 401
    assert r.headers["www-authenticate"] == 'Basic realm="Quorvel JMAP", Bearer realm="Quorvel JMAP"'
    assert d.stop() == 0


def test_echo_and_result_references(daemon):
    d, base = daemon
    r = api(base, {"using": [CORE], "methodCalls": [
        ["Core/echo", {"hello": True, "list": [{"id": "a"}, {"id": "b"}]}, "c1"],
        ["Mailbox/gets", {}, "c2"],
        ["Core/echo", {"#ids": {"resultOf": "c1", "name": "Core/echo", "path": "/list/*/id"}}, "c3"],
        ["Core/echo", {"#ids": {"resultOf": "c2", "name": "Core/echo", "path": "/x"}}, "c4"],
        ["Core/echo", "just text", "c5"],
        ["Core/echo", {"type": "not an error", "description": "x"}, "c6"],
    ]})
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    assert r.json() == {"methodResponses": [
        ["Core/echo", {"hello": True, "list": [{"id": "a"}, {"id": "b"}]}, "c1"],
        ["error", {"type": "unknownMethod"}, "c2"],
        ["Core/echo", {"ids": ["a", "b"]}, "c3"],
        ["error", {"type": "invalidResultReference",
                   "description": 'no earlier method call with id "c2" answered as "Core/echo"'}, "c4"],
        ["Core/echo", "just text", "c5"],
        ["Core/echo", {"type": "not an error", "description": "x"}, "c6"],
    ], "sessionState": "0"}
    # The array form of a Request, and an empty one.
    assert api(base, [[], [["Core/echo", {"a": 1}, "x"]]]).json()["methodResponses"] == [["Core/echo", {"a": 1}, "x"]]
    assert api(base, {"using": [], "methodCalls": []}).json() == {"methodResponses": [], "sessionState": "0"}


def calls(n):
    return {"using": [CORE], "methodCalls": [["Core/echo", {}, f"c{i}"] for i in range(n)]}


BAD_INPUT = [
    ("not json", b'{"using": [', 400, "notJSON", None),
    ("not utf-8", b'{"using": ["\xff"], "methodCalls": []}', 400, "notJSON", None),
    ("a number", b"5", 400, "notRequest", None),
    ("missing methodCalls", {"using": []}, 400, "notRequest", None),
    ("using twice", b'{"using": [], "using": [], "methodCalls": []}', 400, "notRequest", None),
    ("invocation of two", {"using": [], "methodCalls": [["Core/echo", {}]]}, 400, "notRequest", None),
    ("call id a number", {"using": [], "methodCalls": [["Core/echo", {}, 7]]}, 400, "notRequest", None),
    ("too many calls", calls(17), 400, "limit", "maxCallsInRequest"),
    ("too large", b'{"using": [], "methodCalls": [], "pad": "' + b"x" * 10_000_000 + b'"}', 413, "limit",
     "maxSizeRequest"),
    ("unknown capability", {"using": [CORE, "urn:ietf:params:jmap:websocket"],
                            "methodCalls": [["Core/echo", {}, "c1"]]}, 400, "unknownCapability", None),
]


@pytest.mark.parametrize("name,body,status,kind,limit", BAD_INPUT, ids=[c[0] for c in BAD_INPUT])
def test_bad_input_gets_a_problem_document(daemon, name, body, status, kind, limit):
    d, base = daemon
    r = api(base, body)
    assert r.status_code == status, r.text
    assert r.headers["content-type"] == "application/problem+json"
    doc = r.json()
    assert doc["type"] == f"urn:ietf:params:jmap:error:{kind}"
    assert doc["status"] == status and doc["detail"]
    assert doc.get("limit") == limit
    # The daemon is still there.
    assert api(base, calls(16)).status_code == 200


def test_the_body_limit_is_exact(daemon):
    d, base = daemon
    head = b'{"using":[],"methodCalls":[],"pad":"'
    pad = 10_000_000 - len(head) - 2
    assert api(base, head + b"x" * pad + b'"}').status_code == 200
    assert api(base, head + b"x" * (pad + 1) + b'"}').status_code == 413


def test_basic_logins_and_refusals(daemon):
    d, base = daemon
    assert api(base, calls(1), auth=(BOB, PASSWORD)).status_code == 200
    for auth in (None, (ALICE, "wrong"), ("nobody@jmap.example", PASSWORD)):
        r = api(base, calls(1), auth=auth)
        assert r.status_code == 401
        assert r.headers["www-authenticate"] == 'Basic realm="Quorvel JMAP"'
        assert r.text == "authentication required"
    good = base64.b64encode(f"{ALICE}:{PASSWORD}".encode()).decode()
    for header in ("basic " + good, "Basic" + good, "Basic " + good + "=", "Basic !!!",
                   "Basic " + base64.b64encode(b"no colon").decode(), "Digest " + good):
        r = api(base, calls(1), auth=None, headers={"Authorization": header})
        assert r.status_code == 401, header
    # White space around the credentials is ignored.
    assert api(base, calls(1), auth=None, headers={"Authorization": f"Basic  {good} "}).status_code == 200
    # The credentials are checked before the body is read: without them a body that is not
    # JSON, or not declared as JSON, is refused 401; with them, 400 and 415.
    assert api(base, b"{", auth=None).status_code == 401
    assert api(base, b"{", auth=(ALICE, PASSWORD)).status_code == 400
    r = requests.post(f"{base}/jmap", data="{}", headers={"Content-Type": "text/plain"}, timeout=30)
    assert r.status_code == 401
    r = requests.post(f"{base}/jmap", data="{}", headers={"Content-Type": "text/plain"}, auth=(ALICE, PASSWORD),
                      timeout=30)
    assert r.status_code == 415


def test_failed_logins_are_throttled(mirvakd):
    d, base = start(mirvakd, {"MIRVAK_LIMIT_AUTH_FAILS": "3"})
    for _ in range(3):
        assert api(base, calls(1), auth=(ALICE, "wrong")).status_code == 401
    r = api(base, calls(1))
    assert r.status_code == 429
    assert requests.get(f"{base}/jmap/session", auth=(ALICE, PASSWORD), timeout=30).status_code == 429
    assert d.stop() == 0


def test_bearer_tokens(mirvakd, provider):  # noqa: F811
    d, base = start(mirvakd, {"MIRVAK_OAUTH_ISSUER": ISSUER, "MIRVAK_OAUTH_AUDIENCE": AUDIENCE,
                              "MIRVAK_OAUTH_JWKS_URI": provider.jwks_uri, "SSL_CERT_FILE": provider.ca_file})
    good = provider.token(email=ALICE)
    r = api(base, calls(1), auth=None, headers={"Authorization": f"Bearer {good}"})
    assert r.status_code == 200, d.log
    s = requests.get(f"{base}/.well-known/jmap", headers={"Authorization": f"Bearer  {good} "}, timeout=30)
    assert s.status_code == 200 and s.json()["username"] == ALICE
    for token in (provider.token(email=ALICE, audience="someone-else"), "x.y.z"):
        r = api(base, calls(1), auth=None, headers={"Authorization": f"Bearer {token}"})
        assert r.status_code == 401 and r.headers["www-authenticate"] == 'Basic realm="Quorvel JMAP"'
    assert api(base, calls(1), auth=None, headers={"Authorization": f"bearer {good}"}).status_code == 401
    assert good.split(".")[2] not in d.log
    assert d.stop() == 0
