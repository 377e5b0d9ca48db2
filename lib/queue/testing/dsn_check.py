#!/usr/bin/env python3
"""Reads delivery status notifications with Python's email package and prints
what it found, one "name=value" line per fact, for the C++ test to compare.

Usage: dsn_check.py FILE
"""
import email
import email.policy
import sys


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = []
    out.append("defects=%d" % len(msg.defects))
    out.append("content_type=%s" % msg.get_content_type())
    out.append("report_type=%s" % msg.get_param("report-type"))
    out.append("to=%s" % msg["To"])
    out.append("from=%s" % msg["From"])
    out.append("date_parsed=%s" % (msg["Date"].datetime is not None))
    parts = list(msg.iter_parts())
    out.append("parts=%s" % ",".join(p.get_content_type() for p in parts))
    for p in parts:
        for d in p.defects:
            out.append("part_defect=%s" % type(d).__name__)
    text = parts[0].get_content()
    out.append("text_has_sorry=%s" % ("could not" in text))
    status = parts[1]
    blocks = status.get_payload()
    out.append("status_blocks=%d" % len(blocks))
    per_message = blocks[0]
    out.append("reporting_mta=%s" % per_message["Reporting-MTA"])
    out.append("arrival_date=%s" % (per_message["Arrival-Date"] is not None))
    for i, block in enumerate(blocks[1:]):
        for name in ("Final-Recipient", "Action", "Status", "Remote-MTA", "Diagnostic-Code"):
            out.append("rcpt%d.%s=%s" % (i, name, block[name]))
    if len(parts) > 2:
        returned = parts[2].get_content()
        out.append("returned_subject=%s" % email.message_from_string(returned)["Subject"])
    for line in out:
        print(line)


if __name__ == "__main__":
    main()
