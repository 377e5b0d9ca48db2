#!/usr/bin/env python3
"""Time-range answers of calendar queries from an independent expander.

Usage:
  filter_oracle.py windows OUTDIR CALENDAR...

Each calendar (with an X-ORACLE-WINDOW "from/to" property) is split into one
object per UID (its events and the calendar's VTIMEZONEs), as a collection
stores them: OUTDIR/<n>.ics. For each object, seeded random windows inside
the calendar's window get the answer of recurring_ical_events (on dateutil):
does any occurrence of the object overlap the window. Window bounds fall on
odd seconds, so no bound meets an occurrence's start or end and the answer
does not hang on how either side treats a touching boundary. Events marked
X-ORACLE-DIFFERS (where the expansion and this oracle are known to part)
are left out. OUTDIR/windows.json: [{"object": path, "windows": [[from, to,
expected], ...]}], UTC seconds.
"""
import datetime
import json
import os
import random
import sys

import icalendar
import recurring_ical_events

UTC = datetime.timezone.utc
LENGTHS = [3600, 6 * 3600, 86400, 3 * 86400, 7 * 86400, 31 * 86400]


def to_utc(v):
    if isinstance(v, datetime.datetime):
        if v.tzinfo is None:
            v = v.replace(tzinfo=UTC)
        return int(v.timestamp())
    return int(datetime.datetime(v.year, v.month, v.day, tzinfo=UTC).timestamp())


def parse_window(cal):
    lo, hi = str(cal["X-ORACLE-WINDOW"]).split("/")
    f = "%Y%m%dT%H%M%SZ"
    return (int(datetime.datetime.strptime(lo, f).replace(tzinfo=UTC).timestamp()),
            int(datetime.datetime.strptime(hi, f).replace(tzinfo=UTC).timestamp()))


def spans(obj, a, b):
    out = []
    for ev in recurring_ical_events.of(obj).between(datetime.datetime.fromtimestamp(a, UTC),
                                                    datetime.datetime.fromtimestamp(b, UTC)):
        s = to_utc(ev["DTSTART"].dt)
        if "DTEND" in ev:
            e = to_utc(ev["DTEND"].dt)
        elif "DURATION" in ev:
            e = s + int(ev["DURATION"].dt.total_seconds())
        elif not isinstance(ev["DTSTART"].dt, datetime.datetime):
            e = s + 86400
        else:
            e = s
        out.append((s, max(s, e)))
    return out


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "windows":
        print(__doc__)
        return 2
    outdir = sys.argv[2]
    rng = random.Random(20250101)
    entries = []
    n = 0
    for path in sys.argv[3:]:
        cal = icalendar.Calendar.from_ical(open(path, encoding="utf-8").read())
        lo, hi = parse_window(cal)
        zones = [c for c in cal.subcomponents if c.name == "VTIMEZONE"]
        groups = {}
        for ev in cal.subcomponents:
            if ev.name == "VEVENT":
                groups.setdefault(str(ev["UID"]), []).append(ev)
        for uid, events in groups.items():
            if any("X-ORACLE-DIFFERS" in ev for ev in events):
                continue
            obj = icalendar.Calendar()
            obj.add("VERSION", "2.0")
            obj.add("PRODID", "-//mirvak//filter oracle//EN")
            for z in zones:
                obj.add_component(z)
            for ev in events:
                obj.add_component(ev)
            n += 1
            name = os.path.join(outdir, "%d.ics" % n)
            with open(name, "wb") as f:
                f.write(obj.to_ical())
            windows = []
            for _ in range(60):
                length = rng.choice(LENGTHS) + 17
                a = rng.randrange(lo - 86400, hi) // 60 * 60 + 31
                b = a + length
                hit = any(s < b and a < e if s != e else a <= s <= b for s, e in spans(obj, a - 86400, b + 86400))
                windows.append([a, b, hit])
            entries.append({"object": name, "windows": windows})
    with open(os.path.join(outdir, "windows.json"), "w") as f:
        json.dump(entries, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
