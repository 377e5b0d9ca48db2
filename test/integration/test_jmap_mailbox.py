"""JMAP Mailbox and Email/query on the running mirvakd: Mailbox objects agree
with IMAP LIST (names, hierarchy, special-use attributes) both ways, and
Email/query results equal a brute-force evaluation in Python of the same
filter and sort over the messages as Email/get reports them."""

import concurrent.futures
import functools
import json
import re
import unicodedata

import pytest

from conftest import run_seed
from test_jmap_email import ALICE, BOB, DOMAIN, PASSWORD, USING, Client, daemon, imap  # noqa: F401  (a fixture)

ROLE_ATTR = {"archive": "\\Archive", "drafts": "\\Drafts", "junk": "\\Junk", "sent": "\\Sent", "trash": "\\Trash"}


def imap_list(d):
    c = imap(d)
    typ, data = c.list()
    assert typ == "OK", data
    out = {}
    for line in data:
        m = re.match(r'\(([^)]*)\) "(.)" (.*)', line.decode())
        attrs, name = m.group(1).split(), m.group(3).strip('"')
        out[name] = {a for a in attrs if a in ROLE_ATTR.values()}
    c.logout()
    return out


def mailboxes(j, **kw):
    """The account's Mailbox objects by path (names joined by "/")."""
    listed = j.ok("Mailbox/get", {"ids": None, **kw})["list"]
    by_id = {m["id"]: m for m in listed}

    def path(m):
        return m["name"] if m["parentId"] is None else path(by_id[m["parentId"]]) + "/" + m["name"]
    return {path(m): m for m in listed}


def box_ids(j):
    """Path -> Mailbox id."""
    return {p: m["id"] for p, m in mailboxes(j).items()}


def box_paths(j):
    """Mailbox id -> path."""
    return {m["id"]: p for p, m in mailboxes(j).items()}


def with_ids(f, ids):
    """A filter written with mailbox paths, with their Mailbox ids instead (unknown ones kept)."""
    if not isinstance(f, dict):
        return f
    out = dict(f)
    if "inMailbox" in out:
        out["inMailbox"] = ids.get(out["inMailbox"], out["inMailbox"])
    if isinstance(out.get("inMailboxOtherThan"), list):
        out["inMailboxOtherThan"] = [ids.get(m, m) for m in out["inMailboxOtherThan"]]
    if "conditions" in out:
        out["conditions"] = [with_ids(c, ids) for c in out["conditions"]]
    return out


def test_mailbox_get_agrees_with_imap_list_both_ways(daemon):
    d, j = daemon
    c = imap(d)
    for name in ("Work", "Work/Reports", "Sent"):
        assert c.create(name)[0] == "OK"
    c.logout()
    boxes = mailboxes(j)
    listed = imap_list(d)
    # Mailbox/get provisions the special-use mailboxes IMAP LIST provisions;
    # both then show the same names, and each role is the LIST attribute.
    assert set(boxes) == set(listed), (boxes.keys(), listed)
    for mid, m in boxes.items():
        attr = ROLE_ATTR.get(m["role"])
        assert listed[mid] == ({attr} if attr else set()), (mid, m["role"], listed[mid])
    assert boxes["INBOX"]["role"] == "inbox" and boxes["INBOX"]["myRights"]["mayDelete"] is False
    assert boxes["Sent"]["role"] == "sent" and boxes["Sent"]["myRights"]["mayRename"] is True
    assert boxes["Work/Reports"]["parentId"] == boxes["Work"]["id"] and boxes["Work/Reports"]["name"] == "Reports"
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{1,255}", m["id"]) for m in boxes.values())
    assert boxes["Work"]["parentId"] is None and boxes["Work"]["role"] is None

    # Counts follow deliveries and the \Seen flag.
    j.create("Work", subject="one", keywords={"$seen": True})
    j.create("Work", subject="two")
    work = boxes["Work"]["id"]
    w = j.ok("Mailbox/get", {"ids": [work, "Work", "Nope"], "properties": ["totalEmails", "unreadEmails"]})
    assert w["list"] == [{"id": work, "totalEmails": 2, "unreadEmails": 1}]
    assert w["notFound"] == ["Work", "Nope"]
    # A mailbox deleted and one created over IMAP show in the next Mailbox/get.
    c = imap(d)
    assert c.delete("Work/Reports")[0] == "OK"
    assert c.create("Later")[0] == "OK"
    c.logout()
    boxes = mailboxes(j)
    assert "Work/Reports" not in boxes and "Later" in boxes
    assert set(boxes) == set(imap_list(d))


@pytest.mark.parametrize("args,error", [
    ({"properties": ["name", "bogus"]}, ("invalidArguments", "unknown Mailbox property: bogus")),
    ({"properties": "name"}, ("invalidArguments", "properties must be an array or null")),
    ({"properties": [1]}, ("invalidArguments", "each property must be a string")),
    ({"ids": "INBOX"}, ("invalidArguments", "ids must be an array or null")),
    ({"ids": [3]}, ("invalidArguments", "each id must be a string")),
])
def test_mailbox_get_refusals(daemon, args, error):
    d, j = daemon
    name, r = j.call("Mailbox/get", args)
    assert name == "error" and (r["type"], r.get("description")) == error


def test_mailbox_query_filters_sorts_and_pages(daemon):
    d, j = daemon
    c = imap(d)
    for name in ("b", "A", "A/work", "c/Work"):
        assert c.create(name)[0] == "OK"
    assert c.unsubscribe("b")[0] == "OK"
    c.logout()
    ids = box_ids(j)
    paths = box_paths(j)
    # The ids of the paths asked for, in path order (as an unsorted query lists them).
    all_ids = [ids[p] for p in sorted(ids)]

    def q(**args):
        r = j.ok("Mailbox/query", args)
        # The answer read back as paths, so that the cases read as names.
        return {**r, "ids": [paths[i] for i in r["ids"]]}

    r = q()
    assert r["ids"] == sorted(ids) and r["total"] == len(all_ids) and r["limit"] == 512
    all_ids = sorted(ids)
    assert r["canCalculateChanges"] is False
    assert q(filter={"parentId": None})["ids"] == [i for i in all_ids if "/" not in i]
    assert q(filter={"parentId": ids["A"]})["ids"] == ["A/work"]
    assert q(filter={"parentId": "A"})["ids"] == []
    assert q(filter={"role": None})["ids"] == ["A", "A/work", "b", "c", "c/Work"]
    assert q(filter={"role": "inbox"})["ids"] == ["INBOX"]
    assert q(filter={"hasAnyRole": True})["ids"] == ["Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash"]
    assert q(filter={"isSubscribed": False})["ids"] == ["b"]
    assert q(filter={"name": "Wor"})["ids"] == []
    assert q(filter={"name": "Work"})["ids"] == ["c/Work"]
    # Names ignore case; equal names keep the order of their full ids.
    sorted_ids = q(filter={"role": None}, sort=[{"property": "name"}])["ids"]
    assert sorted_ids == ["A", "b", "c", "A/work", "c/Work"]
    assert q(filter={"role": None}, sort=[{"property": "name", "isAscending": False}])["ids"] == \
        ["A/work", "c/Work", "c", "b", "A"]
    r = q(position=2, limit=2)
    assert r["ids"] == all_ids[2:4] and r["position"] == 2 and r["limit"] == 2
    r = q(limit=0)
    assert r["ids"] == [] and r["limit"] == 0 and r["total"] == len(all_ids)
    r = q(position=100)
    assert r["ids"] == [] and r["total"] == len(all_ids)
    for args, error in [
        ({"filter": []}, ("unsupportedFilter", "filter must be a FilterCondition object")),
        ({"filter": {"operator": "AND", "conditions": []}},
         ("unsupportedFilter", "unsupported Mailbox filter condition: conditions")),
        ({"filter": {"name": 3}}, ("invalidArguments", "name must be a string")),
        ({"filter": {"hasAnyRole": "yes"}}, ("invalidArguments", "hasAnyRole must be a boolean")),
        ({"sort": [{"property": "role"}]}, ("unsupportedSort", "unsupported Mailbox sort property: role")),
        ({"sort": [{}]}, ("unsupportedSort", "unsupported Mailbox sort property: (missing)")),
    ]:
        name, r = j.call("Mailbox/query", args)
        assert name == "error" and (r["type"], r["description"]) == error, (args, r)
    for method in ("Mailbox/changes", "Mailbox/queryChanges", "Email/queryChanges"):
        name, r = j.call(method, {"sinceState": "0", "sinceQueryState": "0"})
        assert name == "error" and r["type"] == "cannotCalculateChanges", (method, r)
    name, r = j.calls(("Mailbox/get", {"accountId": BOB}))[0][:2]
    assert name == "error" and r["type"] == "accountNotFound"


# ---- Email/query against a Python oracle ------------------------------------

PROPS = ["mailboxIds", "receivedAt", "size", "keywords", "from", "to", "subject", "threadId", "bodyValues",
         "textBody"]


def seed_messages(d, j):
    c = imap(d)
    assert c.create("Work")[0] == "OK"
    c.logout()
    specs = [
        ("INBOX", "Budget plans", "alice@a.example", "Alice Able", "bob@b.example", "2024-01-01T10:00:00Z",
         {"$seen": True}, "quarterly numbers attached", 0),
        ("INBOX", "Re: Budget plans", "bob@b.example", "Bob", "alice@a.example", "2024-01-02T10:00:00Z",
         {"$flagged": True}, "looks fine to me", 0),
        ("Work", "Lunch", "carol@c.example", "Carol", "team@w.example", "2024-01-03T09:00:00Z",
         {}, "pizza or sushi", 0),
        ("Work", "Fwd: Lunch", "dave@d.example", None, "carol@c.example", "2024-01-03T09:00:00Z",
         {"$seen": True, "work": True}, "sushi please " * 40, 0),
        ("INBOX", "zebra facts", "Eve@E.example", "eve", "alice@a.example", "2023-12-31T23:59:59Z",
         {"Work": True}, "stripes", 0),
        ("Work", "RE: budget review", "alice@a.example", "Alice Able", "bob@b.example", "2024-02-01T00:00:00Z",
         {}, "numbers again", 0),
        ("INBOX", "Ärger im Büro", "frank@f.example", "Frank", "team@w.example", "2024-02-02T00:00:00Z",
         {"$answered": True}, "nichts", 0),
    ]
    ids, places = [], []
    for mbox, subj, addr, name, to, received, kw, body, _ in specs:
        places.append((mbox, sum(1 for m, _ in places if m == mbox) + 1))
        frm = {"email": addr} if name is None else {"name": name, "email": addr}
        ids.append(j.create(mbox, subject=subj, keywords=kw, receivedAt=received,
                            **{"from": [frm], "to": [{"email": to}],
                               "textBody": [{"partId": "t"}], "bodyValues": {"t": {"value": body}}})["id"])
    # A reply joins the first message's thread.
    mid = j.get([ids[0]], ["messageId"])["list"][0]["messageId"][0]
    places.append(("Work", sum(1 for m, _ in places if m == "Work") + 1))
    ids.append(j.create("Work", subject="Re: Budget plans", inReplyTo=[mid], receivedAt="2024-01-05T00:00:00Z",
                        **{"from": [{"email": "gina@g.example"}], "textBody": [{"partId": "t"}],
                           "bodyValues": {"t": {"value": "count me in"}}})["id"])
    got = j.get(ids, PROPS, fetchTextBodyValues=True)["list"]
    assert len(got) == len(ids)
    # Each message's mailbox path and UID (fresh mailboxes count from 1), the
    # order the server breaks ties in.
    for e, (mbox, uid) in zip(got, places):
        e["_place"] = (mbox, uid)
    return got


def addr_text(addrs):
    return " ".join(f"{a.get('name') or ''} {a.get('email') or ''}" for a in (addrs or []))


def body_of(e):
    return " ".join(v["value"] for v in e["bodyValues"].values())


def has_kw(e, kw):
    return any(k.lower() == kw.lower() for k in e["keywords"])


def cond_ok(c, e):
    mbox = next(iter(e["mailboxIds"]))
    for k, v in c.items():
        if k == "inMailbox" and mbox != v: return False
        if k == "inMailboxOtherThan" and mbox in v: return False
        if k == "before" and not e["receivedAt"] < v: return False
        if k == "after" and not e["receivedAt"] >= v: return False
        if k == "minSize" and not e["size"] >= v: return False
        if k == "maxSize" and not e["size"] < v: return False
        if k == "hasKeyword" and not has_kw(e, v): return False
        if k == "notKeyword" and has_kw(e, v): return False
        if k in ("from", "to") and v.lower() not in addr_text(e[k]).lower(): return False
        if k == "subject" and v.lower() not in e["subject"].lower(): return False
        if k == "body" and not analysed_match(body_of(e), v): return False
        if k == "text" and not analysed_match(" ".join(
                [addr_text(e["from"]), addr_text(e["to"]), "", "", e["subject"], body_of(e)]), v): return False
        if k == "header":
            name = v[0].lower()
            if name == "subject":
                if len(v) == 2 and v[1].lower() not in e["subject"].lower(): return False
            elif name == "x-none":
                return False
    return True


def words(text):
    """The analyser's words without stemming: letters and digits, lower-cased
    and folded, words of one character dropped (the test data and queries
    avoid words that stemming would merge)."""
    folded = "".join(c for c in unicodedata.normalize("NFKD", text.lower().replace("ß", "ss"))
                     if not unicodedata.combining(c))
    return [w for w in re.findall(r"[^\W_]+", folded) if len(w) >= 2]


def analysed_match(text, query):
    """The query's words as one contiguous run of the text's words; a query
    without words is a case-insensitive substring test."""
    q = words(query)
    if not q:
        return query.lower() in text.lower()
    t = words(text)
    return any(t[i:i + len(q)] == q for i in range(len(t) - len(q) + 1))


def oracle_match(f, e):
    if "operator" in f:
        results = [oracle_match(c, e) for c in f["conditions"]]
        return {"AND": all, "OR": any, "NOT": lambda r: not any(r)}[f["operator"]](results)
    return cond_ok(f, e)


def base_subject(s):
    s = s.strip()
    while True:
        low = s.lower()
        for p in ("re:", "fwd:", "fw:"):
            if low.startswith(p):
                s = s[len(p):].strip()
                break
        else:
            return s.lower()


def sort_key(comp, e):
    p = comp["property"]
    if p == "receivedAt": return e["receivedAt"]
    if p == "size": return e["size"]
    if p == "from": return addr_text(e["from"]).lower().encode()
    if p == "to": return addr_text(e["to"]).lower().encode()
    if p == "subject": return base_subject(e["subject"] or "").encode()
    if p == "hasKeyword": return has_kw(e, comp["keyword"])
    raise AssertionError(p)


def oracle(emails, f, sort, collapse):
    rows = [e for e in emails if f is None or oracle_match(f, e)]

    def cmp(a, b):
        for comp in sort:
            ka, kb = sort_key(comp, a), sort_key(comp, b)
            r = (ka > kb) - (ka < kb)
            if not comp.get("isAscending", True): r = -r
            if r: return r
        ua, ub = a["_place"][1], b["_place"][1]
        ma, mb = a["_place"][0].encode(), b["_place"][0].encode()
        r = (ua > ub) - (ua < ub) or (ma > mb) - (ma < mb)
        return r if sort and sort[0].get("isAscending", True) else -r

    rows.sort(key=functools.cmp_to_key(cmp))
    out, seen = [], set()
    for e in rows:
        if collapse:
            if e["threadId"] in seen: continue
            seen.add(e["threadId"])
        out.append(e["id"])
    return out


FILTERS = [
    None,
    {},
    {"inMailbox": "Work"},
    {"inMailboxOtherThan": ["Work"]},
    {"inMailboxOtherThan": []},
    {"before": "2024-01-03T09:00:00Z"},
    {"after": "2024-01-03T09:00:00Z"},
    {"after": "2024-01-01T00:00:00Z", "before": "2024-02-01T00:00:00Z"},
    {"minSize": 700},
    {"maxSize": 700},
    {"hasKeyword": "$seen"},
    {"hasKeyword": "$SEEN"},
    {"notKeyword": "$seen"},
    {"hasKeyword": "work"},
    {"from": "alice"},
    {"from": "ALICE ABLE"},
    {"to": "team@"},
    {"subject": "budget"},
    {"subject": "ärger"},
    {"text": "numbers"},
    {"text": "carol"},
    {"body": "sushi"},
    {"body": "SUSH"},
    {"body": "please sushi"},
    {"body": "sushi pizza"},
    {"text": "budget plans"},
    {"text": "able alice"},
    {"text": "example bob"},
    {"text": "plans budget"},
    {"text": "arger im buro"},
    {"text": "@b."},
    {"text": "!!"},
    {"operator": "NOT", "conditions": [{"text": "numbers again"}]},
    {"operator": "OR", "conditions": [{"body": "fine to"}, {"text": "zebra"}]},
    {"header": ["Subject"]},
    {"header": ["SUBJECT", "lunch"]},
    {"header": ["X-None"]},
    {"operator": "AND", "conditions": [{"inMailbox": "INBOX"}, {"hasKeyword": "$seen"}]},
    {"operator": "OR", "conditions": [{"subject": "lunch"}, {"from": "eve"}]},
    {"operator": "NOT", "conditions": [{"inMailbox": "Work"}, {"hasKeyword": "$flagged"}]},
    {"operator": "AND", "conditions": [
        {"operator": "OR", "conditions": [{"text": "numbers"}, {"body": "pizza"}]},
        {"operator": "NOT", "conditions": [{"subject": "review"}]}]},
]
SORTS = [
    [],
    [{"property": "receivedAt", "isAscending": False}],
    [{"property": "receivedAt"}],
    [{"property": "size"}],
    [{"property": "from"}],
    [{"property": "subject", "isAscending": False}, {"property": "receivedAt"}],
    [{"property": "hasKeyword", "keyword": "$seen"}, {"property": "size", "isAscending": False}],
]


def test_email_query_equals_the_oracle(daemon):
    d, j = daemon
    emails = seed_messages(d, j)
    ids = box_ids(j)
    for f in (with_ids(f, ids) for f in FILTERS):
        for sort in SORTS:
            for collapse in (False, True):
                args = {"sort": sort, "collapseThreads": collapse, "limit": 500}
                if f is not None:
                    args["filter"] = f
                r = j.ok("Email/query", args)
                # Without a filter every mailbox is searched, whichever path answers.
                want = oracle(emails, f, sort, collapse)
                assert r["ids"] == want, (f, sort, collapse)
                assert r["total"] == len(want) and r["position"] == 0


# Mail for sorts over more than 2000 messages: names and case, encoded
# words, several addresses, none; subjects with reply and forward prefixes,
# empty and missing ones. Most messages share their texts with many others,
# so the order of equal texts (by UID, then mailbox) is checked too.
BULK_FROM = ["Alice Able <alice@a.example>", "bob@b.example", "ZED <Zed@Z.example>",
             "=?UTF-8?Q?=C3=84rger?= <x@x.example>", "carol@c.example, dave@d.example", None,
             '"Able, Alice" <alice2@a.example>', "senderwithalongname@averylongdomain.example"]
BULK_SUBJECTS = ["Budget", "Re: budget", "Fwd: Lunch", "RE: FW: lunch", "", "=?UTF-8?Q?=C3=84rger_im_B=C3=BCro?=",
                 "zebra", "  Re:   spaced  ", None, "a very long subject line that runs on past sixteen bytes"]
BULK_SORTS = [
    [{"property": "from"}],
    [{"property": "from", "isAscending": False}],
    [{"property": "subject"}],
    [{"property": "subject", "isAscending": False}],
    [{"property": "to"}],
    [{"property": "from"}, {"property": "subject", "isAscending": False}],
    [{"property": "subject"}, {"property": "receivedAt", "isAscending": False}],
    [{"property": "size", "isAscending": False}, {"property": "from"}],
    [{"property": "receivedAt"}],
    [{"property": "size", "isAscending": False}],
]


def bulk_message(i):
    lines = []
    frm, subject = BULK_FROM[i % len(BULK_FROM)], BULK_SUBJECTS[(i // 3) % len(BULK_SUBJECTS)]
    if frm is not None:
        lines.append(f"From: {frm}")
    lines.append(f"To: user{i % 5}@w.example")
    if subject is not None:
        lines.append(f"Subject: {subject}")
    return ("\r\n".join(lines) + "\r\n\r\n" + "x" * (i % 13) + "\r\n").encode()


def bulk_append(d, mailbox, numbers):
    c = imap(d)
    for i in numbers:
        assert c.append(mailbox, None, None, bulk_message(i))[0] == "OK"
    c.logout()


def all_emails(d, j):
    """Every Email of the account with its place (mailbox path, UID): each
    mailbox's UIDs from IMAP beside its ids newest first from JMAP."""
    c = imap(d)
    emails = []
    for path, mid in box_ids(j).items():
        typ, _ = c.select(f'"{path}"', readonly=True)
        assert typ == "OK"
        typ, data = c.uid("SEARCH", None, "ALL")
        uids = sorted((int(u) for u in data[0].split()), reverse=True)
        ids = []
        while len(ids) < len(uids):
            r = j.ok("Email/query", {"filter": {"inMailbox": mid}, "position": len(ids), "limit": 500})
            assert r["ids"], r
            ids += r["ids"]
        assert len(ids) == len(uids)
        for at in range(0, len(ids), 500):
            got = j.get(ids[at:at + 500], ["mailboxIds", "receivedAt", "size", "from", "to", "subject"])["list"]
            for e, uid in zip(got, uids[at:at + 500]):
                e["_place"] = (path, uid)
                emails.append(e)
    c.logout()
    return emails


def check_bulk_sorts(d, j, emails):
    inbox = j.box("INBOX")
    for f in (None, {"inMailbox": inbox}):
        for sort in BULK_SORTS:
            want = oracle(emails, f, sort, False)
            for position in (0, 1200):
                args = {"sort": sort, "position": position, "limit": 500, **({"filter": f} if f else {})}
                name, r = j.call("Email/query", args)
                assert name == "Email/query", (args, r)
                assert r["total"] == len(want), (f, sort)
                assert r["ids"] == want[position:position + 500], (f, sort, position)


@pytest.mark.parametrize("counters", ["off", "on"])
def test_email_query_sorts_over_more_than_2000_messages_equal_the_oracle(mirvakd, counters):
    """Sorts on the header texts over more than 2000 messages are answered
    from the records kept per message (not refused for opening too many),
    equal the brute-force order, and stay so through new mail, moves,
    destroys, keyword changes, copies, expunges and a restart; with and
    without trusted counters."""
    d, j = next(g := one_account(mirvakd, {"MIRVAK_MBOX_COUNT": counters}))
    try:
        c = imap(d)
        assert c.create("Work")[0] == "OK"
        c.logout()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda k: bulk_append(d, "INBOX", range(k, 2040, 8)), range(8)))
        bulk_append(d, "Work", range(3000, 3030))
        check_bulk_sorts(d, j, all_emails(d, j))
        # New mail, a move, destroys and keyword changes: the next queries
        # see the account as it is now.
        bulk_append(d, "INBOX", range(5000, 5010))
        listed = j.ok("Email/query", {"filter": {"inMailbox": j.box("INBOX")}, "limit": 40})["ids"]
        work = j.box("Work")
        r = j.ok("Email/set", {"update": {i: {"mailboxIds": {work: True}} for i in listed[:5]} |
                                         {i: {"keywords": {"$seen": True}} for i in listed[5:10]},
                               "destroy": listed[10:15]})
        assert len(r["updated"]) == 10 and len(r["destroyed"]) == 5, r
        check_bulk_sorts(d, j, all_emails(d, j))
        # IMAP copies and expunges, and a message whose texts are too long
        # to be kept (it is opened); then the same answers from a daemon
        # started afresh on the same store.
        c = imap(d)
        assert c.select("INBOX")[0] == "OK"
        typ, data = c.uid("SEARCH", None, "ALL")
        uids = data[0].split()
        assert c.uid("COPY", b",".join(uids[100:107]), "Work")[0] == "OK"
        assert c.uid("STORE", b",".join(uids[200:204]), "+FLAGS", "(\\Deleted)")[0] == "OK"
        assert c.expunge()[0] == "OK"
        long_one = f"From: a@w.example\r\nSubject: {'Re: ' + 'long ' * 1200}\r\n\r\nx\r\n".encode()
        assert c.append("INBOX", None, None, long_one)[0] == "OK"
        c.logout()
        check_bulk_sorts(d, j, all_emails(d, j))
        assert d.stop() == 0
        again = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_MBOX_COUNT": counters})
        try:
            j = Client(f"http://{again.addr('jmap_addr')}")
            check_bulk_sorts(again, j, all_emails(again, j))
        finally:
            assert again.stop() == 0
    finally:
        next(g, None)


@pytest.mark.parametrize("counters", ["off", "on"])
def test_email_query_sorts_of_a_mailbox_read_in_pieces_equal_the_oracle(mirvakd, counters):
    """A mailbox large enough that its sort texts are read and ordered in
    several pieces side by side (over 4096 messages each piece), beside a
    small one: the pieces' orders put together equal the brute-force order,
    ascending and descending, on one mailbox and on all of them; and still
    with a message whose texts are too long to keep (it is opened)."""
    d, j = next(g := one_account(mirvakd, {"MIRVAK_MBOX_COUNT": counters}))
    try:
        c = imap(d)
        assert c.create("Work")[0] == "OK"
        c.logout()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda k: bulk_append(d, "INBOX", range(k, 8400, 8)), range(8)))
        bulk_append(d, "Work", range(9000, 9030))
        check_bulk_sorts(d, j, all_emails(d, j))
        c = imap(d)
        long_one = f"From: a@w.example\r\nSubject: {'Re: ' + 'long ' * 1200}\r\n\r\nx\r\n".encode()
        assert c.append("INBOX", None, None, long_one)[0] == "OK"
        c.logout()
        check_bulk_sorts(d, j, all_emails(d, j))
    finally:
        next(g, None)


def test_email_query_fast_path_paging_and_anchor(daemon):
    d, j = daemon
    emails = seed_messages(d, j)
    w = box_ids(j)["Work"]
    work = oracle(emails, {"inMailbox": w}, [], False)
    # The fast path (inMailbox alone, no sort) and the general path agree.
    fast = j.ok("Email/query", {"filter": {"inMailbox": w}})
    general = j.ok("Email/query", {"filter": {"operator": "AND", "conditions": [{"inMailbox": w}]}})
    assert fast["ids"] == general["ids"] == work and fast["total"] == len(work)
    assert j.ok("Email/query", {"filter": {"inMailbox": "Nope"}})["ids"] == []
    r = j.ok("Email/query", {"filter": {"inMailbox": w}, "position": 1, "limit": 2})
    assert r["ids"] == work[1:3] and r["position"] == 1 and r["limit"] == 2
    r = j.ok("Email/query", {"filter": {"inMailbox": w}, "position": -2})
    assert r["ids"] == work[-2:] and r["position"] == len(work) - 2
    r = j.ok("Email/query", {"filter": {"inMailbox": w}, "position": 50})
    assert r["ids"] == [] and r["position"] == 50 and r["total"] == len(work)
    r = j.ok("Email/query", {"filter": {"inMailbox": w}, "anchor": work[1], "anchorOffset": -5})
    assert r["ids"] == work and r["position"] == 0
    r = j.ok("Email/query", {"filter": {"inMailbox": w}, "anchor": work[1], "anchorOffset": 1, "limit": 1})
    assert r["ids"] == [work[2]] and r["position"] == 2
    for limit, used in ((0, 0), (1, 1), (501, 500), (-3, 50), (2.5, 50), (None, 50)):
        for f in (None, {"inMailbox": w}, {"minSize": 1}):
            args = ({} if limit is None else {"limit": limit}) | ({} if f is None else {"filter": f})
            r = j.ok("Email/query", args)
            assert r["limit"] == used and len(r["ids"]) == min(used, r["total"]) and r["total"] > 0, args
    # New mail and destroys show in the next query as in a fresh evaluation.
    new = j.create("Work", subject="late")["id"]
    j.ok("Email/set", {"destroy": [work[0]]})
    r = j.ok("Email/query", {"filter": {"inMailbox": w}})
    assert r["ids"] == [new] + work[1:]
    # Relevance: the message that names the word most often comes first.
    r = j.ok("Email/query", {"filter": {"body": "sushi"}, "sort": [{"property": "relevance", "isAscending": False}]})
    assert len(r["ids"]) == 2 and r["ids"][0] == emails[3]["id"]


BAD = [
    ({"filter": {"allInThreadHaveKeyword": "x"}}, "unsupportedFilter", "unsupported filter condition: allInThreadHaveKeyword"),
    ({"filter": {"operator": "and", "conditions": [{}]}}, "unsupportedFilter", "operator must be AND, OR or NOT"),
    ({"filter": {"operator": "NOT", "conditions": []}}, "unsupportedFilter", "conditions must not be empty"),
    ({"filter": {"operator": "OR"}}, "unsupportedFilter", "conditions must be an array"),
    ({"filter": {"operator": "AND", "conditions": [{}], "z": 1, "b": 2}}, "unsupportedFilter",
     "unexpected member in a FilterOperator: b"),
    ({"filter": [1]}, "unsupportedFilter", "a filter must be a FilterCondition or FilterOperator object"),
    ({"filter": {"to": 1, "after": "yesterday"}}, "invalidArguments", "after must be a UTCDate"),
    ({"filter": {"before": "2024-01-01T00:00:00+01:00"}}, "invalidArguments", "before must be a UTCDate"),
    ({"filter": {"minSize": -1}}, "invalidArguments", "minSize must be a number"),
    ({"filter": {"maxSize": 1.5}}, "invalidArguments", "maxSize must be a number"),
    ({"filter": {"header": []}}, "invalidArguments", "header must be [name] or [name, value]"),
    ({"filter": {"header": ["a", 1]}}, "invalidArguments", "header must be a string"),
    ({"filter": {"inMailboxOtherThan": "INBOX"}}, "invalidArguments", "inMailboxOtherThan must be an array"),
    ({"filter": {"hasAttachment": 1}}, "invalidArguments", "hasAttachment must be a boolean"),
    ({"sort": {"property": "size"}}, "invalidArguments", "sort must be an array of Comparator objects"),
    ({"sort": [{"isAscending": True}]}, "invalidArguments", "each Comparator needs a `property`"),
    ({"sort": [{"property": "hasKeyword"}]}, "invalidArguments", "sorting on hasKeyword needs a `keyword`"),
    ({"sort": [{"property": "someInThreadHaveKeyword", "keyword": "x"}]}, "unsupportedSort",
     "someInThreadHaveKeyword sorts on a keyword aggregated across a whole Thread, which this server does not compute"),
    ({"sort": [{"property": "color"}]}, "unsupportedSort", "unsupported sort property: color"),
    ({"sort": [{"property": "relevance"}]}, "unsupportedSort",
     "sorting on relevance needs something to be relevant to; add a `body` or `text` condition to the filter"),
    ({"filter": {"operator": "NOT", "conditions": [{"text": "x"}]}, "sort": [{"property": "relevance"}]},
     "unsupportedSort",
     "sorting on relevance needs something to be relevant to; add a `body` or `text` condition to the filter"),
    ({"collapseThreads": "yes"}, "invalidArguments", "collapseThreads must be a boolean"),
    ({"anchor": "INBOX:999"}, "anchorNotFound", "the anchor id is not in this query's results"),
    ({"filter": {"inMailbox": "Nope"}, "anchor": "Nope:1"}, "anchorNotFound",
     "the anchor id is not in this query's results"),
]


def nested(depth):
    f = {}
    for _ in range(depth):
        f = {"operator": "AND", "conditions": [f]}
    return f


def test_email_query_bad_input(daemon):
    d, j = daemon
    j.create("INBOX", subject="x")
    for args, typ, desc in BAD + [({"filter": nested(33)}, "unsupportedFilter", "filter nesting is too deep")]:
        name, r = j.call("Email/query", args)
        assert name == "error" and (r["type"], r["description"]) == (typ, desc), (args, r)
    assert j.ok("Email/query", {"filter": nested(32)})["total"] == 1


def test_email_query_work_limit(daemon):
    d, j = daemon
    # Content conditions open at most 2000 messages: more is refused, not run.
    msg = b"Subject: bulk\r\n\r\nx\r\n"

    def append(n):
        c = imap(d)
        for _ in range(n):
            assert c.append("INBOX", None, None, msg)[0] == "OK"
        c.logout()

    # Eight connections at once (their appends share the store's commits).
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(append, [251] + [250] * 7))
    name, r = j.call("Email/query", {"filter": {"subject": "bulk"}})
    assert name == "error" and r["type"] == "unsupportedFilter"
    assert r["description"].startswith("this query reads message content and would open more than 2000 messages")
    # Conditions on records alone still run, and the fast path too.
    assert j.ok("Email/query", {"filter": {"minSize": 1}, "limit": 5})["total"] == 2001
    assert j.ok("Email/query", {})["total"] == 2001


def test_mailbox_set_is_seen_by_imap(daemon):
    d, j = daemon
    ids = box_ids(j)  # provisions the special-use mailboxes first
    j.create("INBOX", subject="inbox has records")  # so that INBOX is among the stored mailboxes
    r = j.ok("Mailbox/set", {"create": {
        "a": {"name": "Projects", "sortOrder": 5},
        "b": {"name": "Q1", "parentId": "#a"},
        "c": {"name": "Clash", "role": "trash"},
        "d": {"name": "Bad/Name"},
        "e": {"name": "Projects"},
        "f": {"name": "Kids", "parentId": "Nowhere"},
        "g": {"name": "Old", "role": "archive2"},
        # A parent named by its name rather than its id is no parent.
        "h": {"name": "Kids", "parentId": "Projects"},
    }})
    assert set(r["created"]) == {"a", "b", "g"} and all(v["role"] is None for v in r["created"].values())
    made = {k: v["id"] for k, v in r["created"].items()}
    assert len(set(made.values()) | set(ids.values())) == len(made) + len(ids)
    assert {k: (v["type"], v.get("properties")) for k, v in r["notCreated"].items()} == {
        "c": ("invalidProperties", ["role"]), "d": ("invalidProperties", ["name"]),
        "e": ("invalidProperties", ["name"]), "f": ("invalidProperties", ["parentId"]),
        "h": ("invalidProperties", ["parentId"])}
    assert r["oldState"] != r["newState"]
    listed = imap_list(d)
    assert "Projects" in listed and "Projects/Q1" in listed
    boxes = mailboxes(j)
    assert boxes["Projects"]["sortOrder"] == 5 and boxes["Old"]["role"] == "archive2"
    assert (boxes["Projects"]["id"], boxes["Projects/Q1"]["id"], boxes["Old"]["id"]) == (made["a"], made["b"], made["g"])
    assert boxes["Projects/Q1"]["parentId"] == made["a"]

    # A rename carries the children and the messages; IMAP sees the new names;
    # the mailboxes and the Email keep their ids.
    e1 = j.create("Projects/Q1", subject="in q1")["id"]
    r = j.ok("Mailbox/set", {"update": {
        made["a"]: {"name": "Plans"},
        ids["INBOX"]: {"name": "Inbox2"},
        made["g"]: {"isSubscribed": False, "role": None},
        ids["Sent"]: {"color": "red"},
        ids["Trash"]: {"parentId": ids["Trash"]},
        "Drafts": {"name": "Sketches"},
    }})
    assert r["updated"] == {made["a"]: None, made["g"]: None}
    assert {k: v["type"] for k, v in r["notUpdated"].items()} == {
        ids["INBOX"]: "forbidden", ids["Sent"]: "invalidProperties", ids["Trash"]: "invalidProperties",
        "Drafts": "notFound"}
    assert r["notUpdated"][ids["Sent"]]["description"] == "color is not a settable Mailbox property"
    listed = imap_list(d)
    assert "Plans/Q1" in listed and "Projects" not in listed and "Projects/Q1" not in listed
    c = imap(d)
    typ, data = c.select("Plans/Q1")
    assert typ == "OK" and int(data[0]) == 1
    c.logout()
    boxes = mailboxes(j)
    assert (boxes["Plans"]["id"], boxes["Plans/Q1"]["id"]) == (made["a"], made["b"])
    assert boxes["Plans/Q1"]["parentId"] == made["a"]
    q = j.ok("Email/query", {"filter": {"inMailbox": made["b"]}})
    assert q["total"] == 1 and q["ids"] == [e1]
    assert j.get([e1], ["mailboxIds"])["list"][0]["mailboxIds"] == {made["b"]: True}
    assert boxes["Old"]["isSubscribed"] is False and boxes["Old"]["role"] is None

    # A rename over JMAP carries the sharing rows with the mailboxes, as IMAP
    # RENAME does: the grantee keeps its rights under the new name.
    c = imap(d)
    assert c.setacl("Plans/Q1", BOB, "lr")[0] == "OK"
    c.logout()
    r = j.ok("Mailbox/set", {"update": {made["a"]: {"name": "Goals"}}})
    assert r["updated"] == {made["a"]: None}
    c = imap(d)
    typ, data = c.getacl("Goals/Q1")
    assert typ == "OK" and BOB in data[0].decode(), data
    typ, data = c.getacl("Plans/Q1")
    assert typ == "NO" or BOB not in data[0].decode(), data
    c.logout()
    r = j.ok("Mailbox/set", {"update": {made["a"]: {"name": "Plans"}}})
    assert r["updated"] == {made["a"]: None}

    # Destroys: a parent with children, a non-empty mailbox, INBOX; then with removal.
    r = j.ok("Mailbox/set", {"destroy": [made["a"], made["b"], ids["INBOX"], "Nope", 7, made["g"], "Plans"]})
    assert r["destroyed"] == [made["g"]]
    assert {k: v["type"] for k, v in r["notDestroyed"].items()} == {
        made["a"]: "mailboxHasChild", made["b"]: "mailboxHasEmail", ids["INBOX"]: "forbidden", "Nope": "notFound",
        "Plans": "notFound"}
    r = j.ok("Mailbox/set", {"destroy": [made["b"], made["a"]], "onDestroyRemoveEmails": True})
    assert r["destroyed"] == [made["b"], made["a"]]
    listed = imap_list(d)
    assert not any(n.startswith("Plans") or n == "Old" for n in listed)
    assert set(mailboxes(j)) == set(listed)
    assert j.get([e1], [])["notFound"] == [e1]
    # A mailbox made again under a removed one's name is another mailbox.
    again = j.ok("Mailbox/set", {"create": {"p": {"name": "Plans"}}})["created"]["p"]["id"]
    assert again != made["a"]
    assert j.ok("Mailbox/get", {"ids": [made["a"]]})["notFound"] == [made["a"]]


def one_account(mirvakd, env, messages=0, size=0, timeout=60):
    """mirvakd (MIRVAK_MAILAUTH off, then `env`) over user0@ with `messages` seeded in its INBOX, `size` bytes
    in all: yields the daemon and a client of user0@, and stops the daemon after the test."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Mail", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", str(messages), "--bytes-per-mailbox", str(size),
             "--concurrency", "1", timeout=timeout)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", **env})
    yield d, Client(f"http://{d.addr('jmap_addr')}")
    assert d.stop() == 0


@pytest.fixture
def counted(mirvakd):
    """mirvakd trusting its mailbox counters: the fast path reads only the newest UIDs."""
    yield from one_account(mirvakd, {"MIRVAK_MBOX_COUNT": "on"})


def test_fast_path_with_trusted_counters_agrees_with_the_general_path(counted):
    d, j = counted
    ids = [j.create("INBOX", subject=f"m{i}")["id"] for i in range(12)]
    j.ok("Email/set", {"destroy": [ids[3]]})
    want = [i for i in reversed(ids) if i != ids[3]]
    for args in ({}, {"position": 4, "limit": 3}, {"position": 30}, {"limit": 0}):
        fast = j.ok("Email/query", args)
        general = j.ok("Email/query", {**args, "filter": {"operator": "AND", "conditions": [{"inMailbox": j.box("INBOX")}]}})
        assert fast["ids"] == general["ids"], args
        assert fast["total"] == general["total"] == len(want)
        start = args.get("position", 0)
        assert fast["ids"] == want[start:start + args.get("limit", 50)]


@pytest.fixture
def deep(mirvakd):
    """mirvakd trusting its mailbox counters, with one INBOX of 10025 messages."""
    yield from one_account(mirvakd, {"MIRVAK_MBOX_COUNT": "on"}, messages=10025, size=2000000, timeout=120)


def test_pages_deep_in_a_large_mailbox_are_full(deep):
    d, j = deep
    c = imap(d)
    assert c.create("Other")[0] == "OK"
    c.logout()
    extra = j.create("Other", subject="elsewhere")["id"]
    inbox_id = j.box("INBOX")
    every = j.ok("Email/query", {"filter": {"operator": "AND", "conditions": [{"inMailboxOtherThan": []}]},
                                 "limit": 500, "position": 9900})
    assert every["total"] == 10026
    for args in ({"position": 9990, "limit": 20}, {"position": 10010, "limit": 20}, {"position": 10020, "limit": 10},
                 {"position": 10030}):
        inbox = j.ok("Email/query", {**args, "filter": {"inMailbox": inbox_id}})
        assert inbox["total"] == 10025
        assert len(inbox["ids"]) == max(0, min(args.get("limit", 50), 10025 - args["position"])), args
        # No filter: every mailbox, the newest UID first (on equal UIDs the
        # later mailbox name first).
        account = j.ok("Email/query", args)
        assert account["total"] == 10026 and account["position"] == args["position"]
        assert account["ids"] == every["ids"][args["position"] - 9900:][:args.get("limit", 50)], args
    first = j.ok("Email/query", {"filter": {"inMailbox": inbox_id}, "position": 10024})["ids"]
    assert every["ids"][-2:] == [extra] + first and len(first) == 1


def test_relevance_ranks_by_the_query_words(daemon):
    d, j = daemon
    emails = seed_messages(d, j)
    by_subject = {e["subject"]: e["id"] for e in emails}
    # "sushi" forty times outranks it once; the ascending order is the reverse.
    r = j.ok("Email/query", {"filter": {"body": "sushi"}, "sort": [{"property": "relevance", "isAscending": False}]})
    assert r["ids"] == [by_subject["Fwd: Lunch"], by_subject["Lunch"]]
    r = j.ok("Email/query", {"filter": {"body": "sushi"}, "sort": [{"property": "relevance"}]})
    assert r["ids"] == [by_subject["Lunch"], by_subject["Fwd: Lunch"]]
    # Words the analyser drops leave nothing to be relevant to.
    name, r = j.call("Email/query", {"filter": {"text": "!!"}, "sort": [{"property": "relevance"}]})
    assert name == "error" and r["type"] == "unsupportedSort"


def test_mailbox_thread_counts(daemon):
    d, j = daemon
    mailboxes(j)
    c = imap(d)
    assert c.create("T")[0] == "OK"
    c.logout()
    a = j.create("T", subject="start")
    mid = j.get([a["id"]], ["messageId"])["list"][0]["messageId"][0]
    b = j.create("T", subject="Re: start", inReplyTo=[mid])
    other = j.create("T", subject="other", keywords={"$seen": True})
    assert a["threadId"] == b["threadId"] != other["threadId"]
    props = ["totalEmails", "unreadEmails", "totalThreads", "unreadThreads"]

    t = j.box("T")

    def counts():
        m = j.ok("Mailbox/get", {"ids": [t], "properties": props})["list"][0]
        return tuple(m[p] for p in props)

    # Three messages in two threads; only the conversation has unread mail.
    assert counts() == (3, 2, 2, 1)
    j.ok("Email/set", {"update": {b["id"]: {"keywords": {"$seen": True}}}})
    assert counts() == (3, 1, 2, 1)
    j.ok("Email/set", {"update": {a["id"]: {"keywords": {"$seen": True}}}})
    assert counts() == (3, 0, 2, 0)
    j.ok("Email/set", {"update": {other["id"]: {"keywords": {}}}})
    assert counts() == (3, 1, 2, 1)
    assert j.ok("Mailbox/get", {"ids": [t], "properties": ["totalThreads"]})["list"] == [
        {"id": t, "totalThreads": 2}]


QUOTA_ID = "octets-account"


def test_quota_is_the_sum_of_the_stored_sizes(mirvakd):
    import smtplib
    import time

    from test_admin_accounts import create as admin_create, start as admin_start
    from test_admin_api import PASSWORD as ADMIN_PASSWORD, seed as admin_seed

    ids = admin_seed(mirvakd, "Quota", "quota.example", 1)
    d, base, tok = admin_start(mirvakd)
    r = admin_create(base, tok, ids["tenantId"], {"localPart": "q", "domainId": ids["domainId"],
                                                  "password": ADMIN_PASSWORD, "quotaBytes": 5000000})
    assert r.status_code == 201, r.text
    user = "q@quota.example"
    j = Client(base, user)
    j.http.auth = (user, ADMIN_PASSWORD)

    def quota():
        got = j.ok("Quota/get", {"ids": None})
        assert got["notFound"] == [] and len(got["list"]) == 1, got
        return got["list"][0]

    assert quota() == {"id": QUOTA_ID, "resourceType": "octets", "used": 0, "hardLimit": 5000000,
                       "scope": "account", "name": user, "types": ["Email"],
                       "description": "Total octets stored in this account's mailboxes."}
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=30) as s:
        for n in (1, 50, 3000):
            s.sendmail("sender@remote.example", [user],
                       f"From: sender@remote.example\r\nTo: {user}\r\nSubject: m{n}\r\n\r\n{'x' * n}\r\n".encode())
    deadline = time.monotonic() + 30
    while j.ok("Email/query", {"filter": {}})["total"] < 3 and time.monotonic() < deadline:
        time.sleep(0.1)

    def stored_sizes():
        all_ids = j.ok("Email/query", {"filter": {}, "limit": 500})["ids"]
        return sum(e["size"] for e in j.get(all_ids, ["size"])["list"])

    assert stored_sizes() > 3050 and quota()["used"] == stored_sizes()
    created = j.create("INBOX", subject="from jmap", textBody=[{"partId": "t"}], bodyValues={"t": {"value": "y" * 700}})
    assert quota()["used"] == stored_sizes()
    j.ok("Email/set", {"destroy": [created["id"]]})
    assert quota()["used"] == stored_sizes()

    # Ids, properties, the filter, the sort, and the changes.
    got = j.ok("Quota/get", {"ids": [QUOTA_ID, "other", QUOTA_ID], "properties": ["used", "nope"]})
    assert got["list"] == [{"id": QUOTA_ID, "used": stored_sizes()}] * 2 and got["notFound"] == ["other"]
    assert j.ok("Quota/get", {"ids": []})["list"] == []
    name, r = j.call("Quota/get", {"ids": [str(i) for i in range(501)]})
    assert name == "error" and (r["type"], r["description"]) == ("requestTooLarge", "at most 500 ids per Quota/get")
    for f, want in (({}, [QUOTA_ID]), ({"type": "Email"}, [QUOTA_ID]), ({"type": "Mail"}, []),
                    ({"scope": "account", "resourceType": "octets"}, [QUOTA_ID]), ({"name": ""}, [QUOTA_ID]),
                    ({"name": "quota.ex"}, [QUOTA_ID]), ({"bogus": "x"}, []), ({"scope": 1}, [])):
        r = j.ok("Quota/query", {"filter": f, "sort": [{"property": "used", "isAscending": False}]})
        assert r["ids"] == want and r["total"] == len(want) and r["canCalculateChanges"] is False, f
    name, r = j.call("Quota/query", {"sort": [{"property": "hard\"Limit"}]})
    assert name == "error" and r == {"type": "unsupportedSort", "description": 'cannot sort Quota by Some("hard\\"Limit")'}
    name, r = j.call("Quota/query", {"sort": [7]})
    assert name == "error" and r["description"] == "cannot sort Quota by None"
    state = j.state()
    assert j.ok("Quota/changes", {"sinceState": state})["updated"] == []
    r = j.ok("Quota/changes", {"sinceState": "0"})
    assert r["updated"] == [QUOTA_ID] and r["oldState"] == "0" and r["newState"] == state
    name, r = j.call("Quota/changes", {})
    assert name == "error" and r["description"] == "sinceState required"
    name, r = j.call("Quota/queryChanges", {})
    assert name == "error" and r == {"type": "cannotCalculateChanges"}
    # Without the mail capability in "using" there is no Quota object.
    body = {"using": ["urn:ietf:params:jmap:core", "urn:ietf:params:jmap:quota"],
            "methodCalls": [["Quota/get", {"accountId": user, "ids": [QUOTA_ID]}, "a"]]}
    r = j.http.post(f"{base}/jmap", json=body, timeout=30).json()["methodResponses"][0][1]
    assert r["list"] == [] and r["notFound"] == [QUOTA_ID]
    # The seeded account has no limit, so no Quota object.
    seeded = Client(base, f"user0@quota.example")
    seeded.http.auth = (f"user0@quota.example", ADMIN_PASSWORD)
    assert seeded.ok("Quota/get", {})["list"] == []
    assert d.stop() == 0


@pytest.fixture
def indexed(mirvakd):
    """mirvakd with the full-text index on: deliveries are indexed and text queries narrow through it."""
    yield from one_account(mirvakd, {"MIRVAK_FTS": "on"})


def test_email_query_through_the_index_equals_the_oracle(indexed):
    import smtplib
    import time

    d, j = indexed
    bodies = ["pizza or sushi tonight", "sushi please sushi please sushi", "numbers again",
              "quarterly numbers attached", "the zebra stripes", "budget review soon", "Ärger im Büro heute"]
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=30) as s:
        for n, body in enumerate(bodies):
            s.sendmail(f"sender{n}@remote.example", [ALICE],
                       f"From: Sender {n} <sender{n}@remote.example>\r\nTo: {ALICE}\r\nSubject: note {n}\r\n"
                       f"Content-Type: text/plain; charset=utf-8\r\n\r\n{body}\r\n".encode())
    deadline = time.monotonic() + 30
    while j.ok("Email/query", {})["total"] < len(bodies) and time.monotonic() < deadline:
        time.sleep(0.1)
    all_ids = j.ok("Email/query", {"limit": 500})["ids"]
    assert len(all_ids) == len(bodies)
    emails = j.get(all_ids, PROPS, fetchTextBodyValues=True)["list"]
    # All in the INBOX, listed newest UID first.
    for k, e in enumerate(emails):
        e["_place"] = ("INBOX", len(emails) - k)
    ids = box_ids(j)
    for f in ({"body": "sushi"}, {"body": "please sushi"}, {"body": "sushi pizza"}, {"text": "numbers"},
              {"text": "sender remote"}, {"text": "note"}, {"body": "arger"}, {"body": "absent"},
              {"operator": "OR", "conditions": [{"body": "zebra"}, {"body": "budget"}]},
              {"operator": "AND", "conditions": [{"text": "numbers"}, {"inMailbox": "INBOX"}]},
              {"operator": "NOT", "conditions": [{"body": "sushi"}]}):
        f = with_ids(f, ids)
        r = j.ok("Email/query", {"filter": f, "limit": 500})
        assert r["ids"] == oracle(emails, f, [], False), f
    by_body = {body_of(e).strip(): e["id"] for e in emails}
    r = j.ok("Email/query", {"filter": {"body": "sushi"}, "sort": [{"property": "relevance", "isAscending": False}]})
    assert r["ids"] == [by_body["sushi please sushi please sushi"], by_body["pizza or sushi tonight"]]


def raw_request(j, calls, **members):
    body = {"using": USING, "methodCalls": [[m, {"accountId": j.user, **a}, f"c{i}"] for i, (m, a) in enumerate(calls)],
            **members}
    r = j.http.post(f"{j.base}/jmap", data=json.dumps(body), headers={"Content-Type": "application/json"}, timeout=30)
    assert r.status_code == 200, r.text
    return r.json()


def test_creation_references_reach_later_calls(daemon):
    d, j = daemon
    inbox = box_ids(j)["INBOX"]
    answer = raw_request(j, [
        ("Mailbox/set", {"create": {"trip": {"name": "Trips"}, "rome": {"name": "Rome", "parentId": "#trip"}}}),
        ("Email/set", {"create": {"m1": {"mailboxIds": {"#rome": True}, "subject": "one"},
                                  "m2": {"mailboxIds": {"#trip": True}, "subject": "two"},
                                  "m3": {"mailboxIds": {"#given": True}, "subject": "three"}}}),
        ("Email/set", {"update": {"#m1": {"keywords/$flagged": True, "mailboxIds/#rome": None,
                                          "mailboxIds/#trip": True}},
                       "destroy": ["#m2"]}),
        ("Mailbox/set", {"update": {"#rome": {"name": "Milan", "parentId": "#trip"}}}),
        ("Email/set", {"update": {"#nope": {"keywords": {}}}, "destroy": ["#nope"],
                       "create": {"x": {"mailboxIds": {"#nope": True}}, "y": {"mailboxIds/#nope": True}}}),
        ("Mailbox/set", {"create": {"z": {"name": "Z", "parentId": "#nope"}}, "update": {"#nope": {"sortOrder": 1}},
                         "destroy": ["#nope"]}),
        ("Mailbox/set", {"destroy": ["#rome", "#trip"], "onDestroyRemoveEmails": True}),
    ], createdIds={"given": inbox})
    r = [res for _, res, _ in answer["methodResponses"]]
    assert [n for n, _, _ in answer["methodResponses"]] == ["Mailbox/set", "Email/set", "Email/set", "Mailbox/set",
                                                           "Email/set", "Mailbox/set", "Mailbox/set"], answer
    trip, rome = r[0]["created"]["trip"]["id"], r[0]["created"]["rome"]["id"]
    assert r[0]["created"] == {"trip": {"id": trip, "role": None}, "rome": {"id": rome, "role": None}}
    ids = {k: v["id"] for k, v in r[1]["created"].items()}
    assert r[1]["notCreated"] == {}
    # The message moved by the update keeps its id.
    moved = ids["m1"]
    assert r[2]["updated"] == {moved: None} and r[2]["destroyed"] == [ids["m2"]]
    assert r[3]["updated"] == {rome: None}
    assert r[4]["notUpdated"]["#nope"]["type"] == "notFound" and r[4]["notDestroyed"]["#nope"]["type"] == "notFound"
    assert {k: (v["type"], v["properties"]) for k, v in r[4]["notCreated"].items()} == {
        "x": ("invalidProperties", ["mailboxIds"]), "y": ("invalidProperties", ["mailboxIds"])}
    assert r[5]["notCreated"]["z"]["properties"] == ["parentId"]
    assert r[5]["notUpdated"]["#nope"]["type"] == "notFound" and r[5]["notDestroyed"]["#nope"]["type"] == "notFound"
    assert r[6]["destroyed"] == [rome, trip]
    assert answer["createdIds"] == {"given": inbox, "trip": trip, "rome": rome, **ids}
    listed = imap_list(d)
    assert not [n for n in listed if n.startswith("Trips")], listed
    assert j.get([moved, ids["m3"]], ["subject"])["notFound"] == [moved]
    # Without "createdIds" the Response has none.
    assert "createdIds" not in raw_request(j, [("Mailbox/get", {"ids": []})])


def test_set_methods_refuse_a_stale_state(daemon):
    d, j = daemon
    ids = box_ids(j)
    eid = j.create(subject="target")["id"]
    stale = j.state()
    j.create(subject="moves the state on")
    cases = [
        ("Email/set", {"update": {eid: {"keywords": {"$seen": True}}}}),
        ("Email/set", {"destroy": [eid]}),
        ("Mailbox/set", {"create": {"n": {"name": "Fresh"}}}),
        ("Mailbox/set", {"update": {ids["Sent"]: {"sortOrder": 9}}}),
        ("Email/import", {"emails": {"i": {"blobId": eid, "mailboxIds": {ids["Archive"]: True}}}}),
    ]
    current = j.state()
    for method, args in cases:
        for given, kind in ((stale, "stateMismatch"), (7, "invalidArguments")):
            name, r = j.call(method, {**args, "ifInState": given})
            assert (name, r["type"]) == ("error", kind), (method, args, r)
    assert j.state() == current
    assert j.get([eid], ["keywords"])["list"] == [{"id": eid, "keywords": {}}]
    assert "Fresh" not in mailboxes(j) and mailboxes(j)["Sent"].get("sortOrder", 0) != 9
    assert j.ok("Email/query", {"filter": {"inMailbox": ids["Archive"]}})["ids"] == []
    # The current state lets each call through.
    for method, args in cases[:1] + cases[2:]:
        r = j.ok(method, {**args, "ifInState": j.state()})
        assert r["oldState"] != r["newState"], (method, r)
    assert j.get([eid], ["keywords"])["list"] == [{"id": eid, "keywords": {"$seen": True}}]
    assert "Fresh" in mailboxes(j)


def test_a_role_belongs_to_one_mailbox(daemon):
    d, j = daemon
    mailboxes(j)  # provisions the special-use mailboxes: Sent holds "sent", INBOX "inbox"
    r = j.ok("Mailbox/set", {"create": {"a": {"name": "Outbox"}, "i": {"name": "Inbox2", "role": "inbox"},
                                        "s": {"name": "Sent2", "role": "sent"}, "t": {"name": "Tax", "role": "tax"},
                                        "u": {"name": "Tax2", "role": "tax"}}})
    assert set(r["created"]) == {"a", "t"}
    assert {k: (v["type"], v["properties"]) for k, v in r["notCreated"].items()} == {
        "i": ("invalidProperties", ["role"]), "s": ("invalidProperties", ["role"]),
        "u": ("invalidProperties", ["role"])}
    ids = box_ids(j)
    r = j.ok("Mailbox/set", {"update": {
        ids["Outbox"]: {"role": "inbox"},
        ids["Drafts"]: {"role": "sent", "sortOrder": 2},
        ids["Tax"]: {"role": "tax", "sortOrder": 4},  # its own role
        ids["Sent"]: {"role": "sent"},
        ids["Trash"]: {"role": "outbox"},  # a role nobody holds
    }})
    assert set(r["updated"]) == {ids["Tax"], ids["Sent"], ids["Trash"]}, r
    assert {k: (v["type"], v["properties"]) for k, v in r["notUpdated"].items()} == {
        ids["Outbox"]: ("invalidProperties", ["role"]), ids["Drafts"]: ("invalidProperties", ["role"])}
    boxes = mailboxes(j)
    held = [m["role"] for m in boxes.values() if m["role"]]
    assert len(held) == len(set(held)), held
    assert boxes["Drafts"]["role"] == "drafts" and boxes["Drafts"].get("sortOrder") != 2
    assert boxes["Trash"]["role"] == "outbox" and boxes["Tax"]["sortOrder"] == 4
