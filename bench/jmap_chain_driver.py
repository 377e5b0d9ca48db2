#!/usr/bin/python3
"""Sends only the JMAP side of one of mirvak_bench_jmap_read's rows to a
running mirvakd, in a loop, so that a profile of the daemon shows that read
alone (not the seeding, not IMAP).

  bench/jmap_chain_driver.py URL USER PASSWORD [N (10000)] [seconds (20)] [sorted|whole]

Each round sends Email/query (inMailbox INBOX, pages of 500) + Email/get
(id, subject, from, receivedAt, keywords, size) of the newest N, 8 pairs a
POST on one kept connection, and prints the median round time at the end.
With "whole", a round is one Email/get of the newest N (at most 500, their
ids listed once before) with "id" and "bodyValues" and fetchAllBodyValues,
as the "500 whole" row sends it."""
import json
import statistics
import sys
import time

import requests

url, user, password = sys.argv[1], sys.argv[2], sys.argv[3]
n = int(sys.argv[4]) if len(sys.argv) > 4 else 10000
seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 20
mode = sys.argv[6] if len(sys.argv) > 6 else ""
sort = mode == "sorted"
USING = ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"]
s = requests.Session()
s.auth = (user, password)
H = {"Content-Type": "application/json"}


def post(calls):
    r = s.post(f"{url}/jmap", data=json.dumps({"using": USING, "methodCalls": calls}), headers=H, timeout=60)
    r.raise_for_status()
    return r


boxes = post([["Mailbox/get", {"accountId": user, "ids": None, "properties": ["name"]}, "m"]]).json()
inbox = next(m["id"] for m in boxes["methodResponses"][0][1]["list"] if m["name"] == "INBOX")
bodies = []
if mode == "whole":
    n = min(n, 500)
    q = {"accountId": user, "filter": {"inMailbox": inbox}, "position": 0, "limit": n}
    ids = post([["Email/query", q, "q"]]).json()["methodResponses"][0][1]["ids"]
    bodies.append(json.dumps({"using": USING, "methodCalls": [
        ["Email/get", {"accountId": user, "ids": ids, "properties": ["id", "bodyValues"],
                       "fetchAllBodyValues": True}, "g"]]}))
for start in range(0, n if mode != "whole" else 0, 4000):
    calls = []
    for k, pos in enumerate(range(start, min(start + 4000, n), 500)):
        q = {"accountId": user, "filter": {"inMailbox": inbox}, "position": pos, "limit": min(500, n - pos)}
        if sort:
            q["sort"] = [{"property": "receivedAt", "isAscending": False}]
        calls.append(["Email/query", q, f"q{k}"])
        calls.append(["Email/get", {"accountId": user, "#ids": {"resultOf": f"q{k}", "name": "Email/query", "path": "/ids"},
                                    "properties": ["id", "subject", "from", "receivedAt", "keywords", "size"]}, f"g{k}"])
    bodies.append(json.dumps({"using": USING, "methodCalls": calls}))
times = []
end = time.monotonic() + seconds
while time.monotonic() < end:
    t = time.monotonic()
    for b in bodies:
        r = s.post(f"{url}/jmap", data=b, headers=H, timeout=60)
        assert r.status_code == 200 and b'["error"' not in r.content, r.text[:300]
    times.append(time.monotonic() - t)
print(f"{len(times)} rounds, median {statistics.median(times) * 1000:.1f} ms "
      f"({min(times) * 1000:.1f}-{max(times) * 1000:.1f})")
