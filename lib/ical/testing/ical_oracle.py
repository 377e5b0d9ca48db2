#!/usr/bin/env python3
"""Compares the calendar library with independent readers and expanders.

Usage:
  ical_oracle.py parse DUMP        trees of .ics files against icalendar, of .vcf files against vobject
  ical_oracle.py generate DIR      writes calendars made by icalendar (DIR/gen_*.ics) and what they hold
  ical_oracle.py generated DUMP    our reading of those files against what icalendar wrote into them
  ical_oracle.py expand DUMP       our recurrence instances against recurring_ical_events (dateutil)
  ical_oracle.py rules DIR         writes DIR/rules.ics: random rules of the modelled subset (UTC starts)
  ical_oracle.py rulecheck DUMP    our expansion of those (the expand dump) against dateutil's rrule
  ical_oracle.py written DIR       what we write (DIR/imip_*.eml, DIR/*.ics, DIR/expected.json) as
                                   Python's email package and icalendar read it

DUMP is JSON lines written by the library's unit tests:
  parse/generated: {"file": path, "roots": [component]} or {"file": path, "error": text}
    component = {"name", "props": [{"name", "group", "params": [[name, [values]]], "value", "text"}],
                 "children": [component]}   ("text" is unescape_text of the value)
  expand: {"file": path, "from": utc, "to": utc, "series": [{"uid", "error"} or
           {"uid", "instances": [[start, end], ...]}]}   (UTC seconds)

Every difference is printed; the exit status is 1 when there is any.
"""
import base64
import datetime
import json
import os
import sys

import icalendar
import recurring_ical_events
import vobject

problems = []


def problem(where, text):
    problems.append("%s: %s" % (where, text))


# ---- parse: icalendar and vobject ------------------------------------------

def ical_values(comp, name):
    v = comp.get(name)
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def norm_param(v):
    if isinstance(v, (list, tuple)):
        return [str(x) for x in v]
    return [str(v)]


def compare_ical(where, ours, theirs):
    if ours["name"] != theirs.name.upper():
        problem(where, "component %s, icalendar %s" % (ours["name"], theirs.name))
        return
    names = []
    for p in ours["props"]:
        if p["name"].upper() not in names:
            names.append(p["name"].upper())
    for name in names:
        mine = [p for p in ours["props"] if p["name"].upper() == name]
        other = ical_values(theirs, name)
        w = "%s/%s" % (where, name)
        if len(mine) != len(other):
            problem(w, "%d properties, icalendar %d" % (len(mine), len(other)))
            continue
        for p, o in zip(mine, other):
            params = getattr(o, "params", {})
            for pname, pvalues in p["params"]:
                got = params.get(pname)
                if got is None:
                    problem(w, "parameter %s missing in icalendar" % pname)
                    continue
                want = pvalues if len(pvalues) > 1 else pvalues[0]
                if norm_param(got) != norm_param(want) and str(got) != ",".join(pvalues):
                    problem(w, "parameter %s: ours %r, icalendar %r" % (pname, pvalues, got))
            if isinstance(o, icalendar.prop.vText) or isinstance(o, str):
                if str(o) != p["text"]:
                    problem(w, "text: ours %r, icalendar %r" % (p["text"], str(o)))
            elif isinstance(o, icalendar.prop.vRecur):
                mine_parts = sorted(x.strip().upper() for x in p["value"].split(";") if x.strip())
                their_parts = sorted(x.upper() for x in o.to_ical().decode().split(";"))
                if mine_parts != their_parts:
                    problem(w, "rule: ours %r, icalendar %r" % (mine_parts, their_parts))
            elif hasattr(o, "to_ical"):
                raw = o.to_ical()
                raw = raw.decode() if isinstance(raw, bytes) else raw
                if raw != p["value"].strip() and raw != p["text"]:
                    problem(w, "value: ours %r, icalendar %r" % (p["value"], raw))
    for n in theirs.keys():
        if n.upper() not in names:
            problem(where, "icalendar has %s, we do not" % n)
    if [c["name"] for c in ours["children"]] != [c.name.upper() for c in theirs.subcomponents]:
        problem(where, "children: ours %r, icalendar %r" % ([c["name"] for c in ours["children"]],
                                                           [c.name for c in theirs.subcomponents]))
        return
    for i, (a, b) in enumerate(zip(ours["children"], theirs.subcomponents)):
        compare_ical("%s/%s[%d]" % (where, a["name"], i), a, b)


def compare_vobject(where, ours, theirs):
    if ours["name"] != theirs.name.upper():
        problem(where, "component %s, vobject %s" % (ours["name"], theirs.name))
        return
    lines = list(theirs.lines())
    if len(lines) != len(ours["props"]):
        problem(where, "%d properties, vobject %d" % (len(ours["props"]), len(lines)))
        return
    for p, line in zip(ours["props"], lines):
        w = "%s/%s" % (where, p["name"])
        if p["name"].upper() != line.name or p["group"] != line.group:
            problem(w, "name/group: ours %r, vobject %r" % ((p["name"], p["group"]), (line.name, line.group)))
        mine = {}
        for pname, pvalues in p["params"]:
            mine.setdefault(pname.upper(), []).extend(pvalues)
        if mine != {k: list(v) for k, v in line.params.items()}:
            problem(w, "params: ours %r, vobject %r" % (mine, line.params))
        v = line.value
        if isinstance(v, bytes):
            if base64.b64decode(p["value"]) != v:
                problem(w, "binary value differs")
        elif v != p["value"] and v != p["text"]:
            problem(w, "value: ours %r, vobject %r" % (p["value"], v))


def cmd_parse(dump):
    for line in open(dump, encoding="utf-8"):
        entry = json.loads(line)
        path = entry["file"]
        text = open(path, encoding="utf-8").read()
        where = os.path.basename(path)
        if "error" in entry:
            problem(where, "we refused it: " + entry["error"])
            continue
        if path.endswith(".vcf"):
            theirs = list(vobject.readComponents(text, transform=False))
            for i, (a, b) in enumerate(zip(entry["roots"], theirs)):
                compare_vobject("%s[%d]" % (where, i), a, b)
        else:
            theirs = icalendar.Calendar.from_ical(text, multiple=True)
            for i, (a, b) in enumerate(zip(entry["roots"], theirs)):
                compare_ical("%s[%d]" % (where, i), a, b)
        if len(theirs) != len(entry["roots"]):
            problem(where, "%d roots, the other reader %d" % (len(entry["roots"]), len(theirs)))


# ---- generate / generated: calendars written by icalendar ---------------------

TEXTS = [
    "plain",
    "comma, semicolon; colon: backslash \\ done",
    "line one\nline two\n\nline four",
    "Grüße aus Köln – “quoted” ☕ 日本語 " * 6,
    "ends with a backslash \\",
    "  leading and trailing spaces  ",
    "a\\nb is not a newline",
]


def cmd_generate(outdir):
    expected = {}
    for i, text in enumerate(TEXTS):
        cal = icalendar.Calendar()
        cal.add("prodid", "-//oracle//EN")
        cal.add("version", "2.0")
        ev = icalendar.Event()
        ev.add("uid", "gen-%d@example.com" % i)
        ev.add("summary", text)
        ev.add("description", text * 3)
        ev.add("location", text)
        ev.add("dtstart", datetime.datetime(2025, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc))
        att = icalendar.vCalAddress("mailto:a%d@example.com" % i)
        att.params["cn"] = icalendar.vText("Doe, John; Sales: %d" % i)
        att.params["partstat"] = icalendar.vText("ACCEPTED")
        ev.add("attendee", att, encode=0)
        cal.add_component(ev)
        name = os.path.join(outdir, "gen_%02d.ics" % i)
        with open(name, "wb") as f:
            f.write(cal.to_ical())
        expected[name] = text
    with open(os.path.join(outdir, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f)


def cmd_generated(dump):
    expected = json.load(open(os.path.join(os.path.dirname(json.loads(open(dump).readline())["file"]),
                                           "expected.json"), encoding="utf-8"))
    for line in open(dump, encoding="utf-8"):
        entry = json.loads(line)
        where = os.path.basename(entry["file"])
        if "error" in entry:
            problem(where, "we refused it: " + entry["error"])
            continue
        text = expected[entry["file"]]
        ev = [c for c in entry["roots"][0]["children"] if c["name"] == "VEVENT"][0]
        props = {p["name"].upper(): p for p in ev["props"]}
        for name, want in (("SUMMARY", text), ("DESCRIPTION", text * 3), ("LOCATION", text)):
            if props[name]["text"] != want:
                problem(where, "%s: ours %r, written %r" % (name, props[name]["text"], want))
        cn = dict((k.upper(), v) for k, v in props["ATTENDEE"]["params"]).get("CN")
        if cn != ["Doe, John; Sales: %d" % int(where[4:6])]:
            problem(where, "CN parameter: ours %r" % cn)


# ---- expand: recurring_ical_events ----------------------------------------------

# Where the specified behaviour and the oracle part, the case is listed here
# with the reason; the comparison then skips those instances.
# (A local time inside a spring-forward gap is read with the offset before the
# change on both sides, so it lands after the jump: not listed.)
KNOWN = {
    # An ambiguous fall-back time: we take the earlier instant (the offset
    # before the change); pytz's localize(is_dst=False) takes the later one.
    "overlap": "fall-back overlap",
    # UNTIL written as a DATE over a DATE-TIME start: here the whole UNTIL
    # day counts; dateutil stops at that day's midnight. ("-": the oracle
    # has no instance there.)
    "until-date": "UNTIL as a DATE",
}


def to_utc(v):
    if isinstance(v, datetime.datetime):
        if v.tzinfo is None:
            v = v.replace(tzinfo=datetime.timezone.utc)
        return int(v.timestamp())
    return int(datetime.datetime(v.year, v.month, v.day, tzinfo=datetime.timezone.utc).timestamp())


def stamp(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def cmd_expand(dump):
    for line in open(dump, encoding="utf-8"):
        entry = json.loads(line)
        path = entry["file"]
        where = os.path.basename(path)
        cal = icalendar.Calendar.from_ical(open(path, encoding="utf-8").read())
        # X-ORACLE-DIFFERS on an event: "<reason> <our UTC start> <the oracle's UTC start>", comma-separated:
        # an instance where the specified behaviour and the oracle part (see KNOWN).
        ours_skip, theirs_skip = {}, {}
        for ev in cal.walk("VEVENT"):
            if "X-ORACLE-DIFFERS" in ev:
                for item in str(ev["X-ORACLE-DIFFERS"]).split(","):
                    key, mine, other = item.split()
                    if key not in KNOWN:
                        problem(where, "unknown reason " + key)
                    ours_skip.setdefault(str(ev["UID"]), set()).add(mine)
                    if other != "-":
                        theirs_skip.setdefault(str(ev["UID"]), set()).add(other)
        a = datetime.datetime.fromtimestamp(entry["from"], datetime.timezone.utc)
        b = datetime.datetime.fromtimestamp(entry["to"], datetime.timezone.utc)
        theirs = {}
        for ev in recurring_ical_events.UnfoldableCalendar(cal).between(a, b):
            s = to_utc(ev["DTSTART"].dt)
            e = to_utc(ev["DTEND"].dt) if "DTEND" in ev else s
            if s >= entry["to"] or (e <= entry["from"] and s != e):
                continue  # the oracle's span is inclusive at both ends
            theirs.setdefault(str(ev["UID"]), []).append((s, e))
        ours = {}
        for s in entry["series"]:
            if "error" in s:
                problem(where, "%s: we refused it: %s" % (s["uid"], s["error"]))
                continue
            ours.setdefault(s["uid"], []).extend(tuple(x) for x in s["instances"])
        for uid in sorted(set(ours) | set(theirs)):
            found = {stamp(x[0]) for x in ours.get(uid, [])}
            for m in ours_skip.get(uid, set()) - found:
                problem(where, "%s: the listed difference at %s is gone from our side" % (uid, m))
            mine = sorted(x for x in ours.get(uid, []) if stamp(x[0]) not in ours_skip.get(uid, set()))
            other = sorted(x for x in theirs.get(uid, []) if stamp(x[0]) not in theirs_skip.get(uid, set()))
            if mine != other:
                show = lambda xs: [stamp(x[0]) + "-" + stamp(x[1]) for x in xs][:6]
                problem(where, "%s: only ours %s; only the oracle %s" % (
                    uid, show(sorted(set(mine) - set(other))), show(sorted(set(other) - set(mine)))))
            elif not mine:
                problem(where, "%s: no instances on either side (the case tests nothing)" % uid)


# ---- written: our iMIP messages, REPLY calendars and PARTSTAT edits ---------------

def cmd_written(outdir):
    import email
    import email.header
    from email import policy
    expected = json.load(open(os.path.join(outdir, "expected.json"), encoding="utf-8"))
    for name, want in sorted(expected.items()):
        path = os.path.join(outdir, name)
        data = open(path, "rb").read()
        if name.endswith(".eml"):
            msg = email.message_from_bytes(data, policy=policy.default)
            if str(msg["Subject"]) != want["subject"]:
                problem(name, "subject %r, want %r" % (str(msg["Subject"]), want["subject"]))
            if msg["To"] is not None and [a.addr_spec for a in msg["To"].addresses] != want["to"]:
                problem(name, "To %r" % msg["To"])
            if want["bad_headers"] and any(h.lower() in ("bcc", "x-injected") for h in msg.keys()):
                problem(name, "a header field came from input text: %r" % msg.keys())
            cal_parts = [p for p in msg.walk() if p.get_content_type() == "text/calendar"]
            if len(cal_parts) != 1:
                problem(name, "%d text/calendar parts" % len(cal_parts))
                continue
            part = cal_parts[0]
            if part.get_param("method") != want["method"]:
                problem(name, "method parameter %r" % part.get_param("method"))
            text = part.get_payload(decode=True).decode("utf-8")
            if text != want["calendar"]:
                problem(name, "calendar part differs")
            icalendar.Calendar.from_ical(text)
            texts = [p.get_content() for p in msg.walk() if p.get_content_maintype() == "text" and
                     p.get_content_subtype() in ("plain", "html")]
            if not any(want["summary_html" if "<" in t else "summary"] in t for t in texts):
                problem(name, "the summary is not in the text parts: %r" % texts)
        else:
            cal = icalendar.Calendar.from_ical(data.decode("utf-8"))
            for line in data.split(b"\r\n"):
                if len(line) > 75:
                    problem(name, "a line of %d octets" % len(line))
            comp = [c for c in cal.subcomponents if c.name in ("VEVENT", "VTODO")][0]
            atts = comp.get("ATTENDEE")
            atts = atts if isinstance(atts, list) else [atts]
            got = {str(a).lower().replace("mailto:", ""): str(a.params.get("PARTSTAT")) for a in atts}
            for addr, status in want["partstat"].items():
                if got.get(addr) != status:
                    problem(name, "%s: PARTSTAT %r, want %r" % (addr, got.get(addr), status))
            for key, value in want.get("props", {}).items():
                if str(comp.get(key)) != value:
                    problem(name, "%s: %r, want %r" % (key, str(comp.get(key)), value))


# ---- rules / rulecheck: random rules against dateutil ------------------------------

def cmd_rules(outdir):
    import random
    rnd = random.Random(20250101)
    days = ["SU", "MO", "TU", "WE", "TH", "FR", "SA"]
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//oracle rules//EN",
             "X-ORACLE-WINDOW:20250301T000000Z/20251001T000000Z"]
    for n in range(400):
        freq = rnd.choice(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"])
        parts = ["FREQ=" + freq]
        if rnd.random() < 0.4:
            parts.append("INTERVAL=%d" % rnd.randint(2, 3))
        by_day = rnd.random() < 0.6
        ordinal = by_day and freq in ("MONTHLY", "YEARLY") and rnd.random() < 0.5
        by_month_day = not ordinal and freq != "WEEKLY" and rnd.random() < 0.35
        by_month = freq != "DAILY" and rnd.random() < 0.3 or freq == "YEARLY" and ordinal and rnd.random() < 0.5
        if by_day:
            chosen = rnd.sample(days, rnd.randint(1, 4))
            if ordinal:
                # Ordinals count in the month, or in the year (YEARLY without BYMONTH).
                limit = 52 if freq == "YEARLY" and not by_month else 4
                chosen = ["%d%s" % (rnd.choice([1, 2, 3, -1, -2, limit, -limit]), d) for d in chosen]
            parts.append("BYDAY=" + ",".join(chosen))
        if by_month_day:
            parts.append("BYMONTHDAY=" + ",".join(str(x) for x in rnd.sample([1, 2, 13, 15, 28, 29, 30, 31, -1, -2], rnd.randint(1, 3))))
        if by_month:
            parts.append("BYMONTH=" + ",".join(str(x) for x in sorted(rnd.sample(range(1, 13), rnd.randint(1, 4)))))
        # (BYSETPOS where a period holds several candidates: a daily rule
        # with a position past the first never occurs, and dateutil then
        # searches up to the year 9999.)
        if freq in ("WEEKLY", "MONTHLY", "YEARLY") and (by_day or by_month_day) and rnd.random() < 0.3:
            parts.append("BYSETPOS=" + ",".join(str(x) for x in rnd.sample([1, 2, -1, -2, 3], rnd.randint(1, 2))))
        if freq == "WEEKLY" and rnd.random() < 0.3:
            parts.append("WKST=" + rnd.choice(days))
        r = rnd.random()
        if r < 0.35:
            parts.append("COUNT=%d" % rnd.randint(1, 60))
        elif r < 0.6:
            parts.append("UNTIL=2025%02d%02dT%02d0000Z" % (rnd.randint(3, 12), rnd.randint(1, 28), rnd.randint(0, 23)))
        start = datetime.datetime(rnd.choice([2023, 2024, 2025]), rnd.randint(1, 12), rnd.randint(1, 28),
                                  rnd.randint(0, 23), rnd.choice([0, 15, 30]))
        lines += ["BEGIN:VEVENT", "UID:rule-%d" % n, "DTSTAMP:20250101T000000Z",
                  "DTSTART:" + start.strftime("%Y%m%dT%H%M%SZ"), "DURATION:PT1H", "RRULE:" + ";".join(parts),
                  "END:VEVENT"]
    lines.append("END:VCALENDAR")
    with open(os.path.join(outdir, "rules.ics"), "w", newline="") as f:
        f.write("\r\n".join(lines) + "\r\n")


def cmd_rulecheck(dump):
    from dateutil import rrule
    for line in open(dump, encoding="utf-8"):
        entry = json.loads(line)
        # The file is ours (cmd_rules): its events are read line by line, so
        # that only dateutil judges the rules.
        events, ev = [], None
        for l in open(entry["file"], encoding="utf-8", newline="").read().split("\r\n"):
            if l == "BEGIN:VEVENT":
                ev = {}
            elif l == "END:VEVENT":
                events.append(ev)
            elif ev is not None and ":" in l:
                k, v = l.split(":", 1)
                ev[k] = v
        ours = {s["uid"]: s for s in entry["series"]}
        compared = 0
        for ev in events:
            uid, text = ev["UID"], ev["RRULE"]
            start = datetime.datetime.strptime(ev["DTSTART"], "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
            mine = ours[uid]
            if "error" in mine:
                problem(uid, "%s: we refused it: %s" % (text, mine["error"]))
                continue
            a, b = entry["from"], entry["to"]
            rule = rrule.rrulestr(text, dtstart=start)
            if "COUNT=" not in text:
                # Nothing after the window matters: dateutil need not search further.
                hi_until = datetime.datetime.fromtimestamp(b + 7200, datetime.timezone.utc)
                if rule._until is None or rule._until > hi_until:
                    rule = rule.replace(until=hi_until)
            lo = datetime.datetime.fromtimestamp(a - 7200, datetime.timezone.utc)
            hi = datetime.datetime.fromtimestamp(b + 7200, datetime.timezone.utc)
            theirs = sorted(int(t.timestamp()) for t in rule.between(lo, hi, inc=True)
                            if int(t.timestamp()) < b and int(t.timestamp()) + 3600 > a)
            got = sorted(x[0] for x in mine["instances"])
            compared += 1
            if got != theirs:
                problem(uid, "%s from %s: only ours %s; only dateutil %s" % (
                    text, stamp(int(start.timestamp())), [stamp(x) for x in sorted(set(got) - set(theirs))][:4],
                    [stamp(x) for x in sorted(set(theirs) - set(got))][:4]))
        if compared < 300:
            problem(entry["file"], "only %d rules compared" % compared)


def main():
    cmd, arg = sys.argv[1], sys.argv[2]
    {"parse": cmd_parse, "generate": cmd_generate, "generated": cmd_generated, "expand": cmd_expand,
     "written": cmd_written, "rules": cmd_rules, "rulecheck": cmd_rulecheck}[cmd](arg)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
