"""Hosted domains added and removed through the admin library, against the running mirvakd.

mirvak-test-domain drives the domain lifecycle (add, remove) and creates
accounts and groups on the stopped daemon's store, as the admin routes will;
mail goes in with smtplib and is read back with mirvak-test-mailbox.
"""

import json
import smtplib
import subprocess

from test_delivery import message, seed, tool, wait_for_count, MESSAGES, DOMAIN

IDN = "xn--bcher-kva.example"  # "bücher.example"


def domain_tool(mirvakd, *args):
    """(exit status, printed answer) of one mirvak-test-domain run."""
    r = subprocess.run([str(tool("test/tools/mirvak-test-domain")), str(mirvakd.data_dir), *args],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=60)
    assert r.returncode in (0, 2), r.stdout + r.stderr
    return r.returncode, json.loads(r.stdout)


def smtp(d):
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    return smtplib.SMTP(host, int(port), timeout=30)


def deliver(d, to, subject):
    with smtp(d) as s:
        s.sendmail("sender@remote.example", [to], message(subject, to))


def rcpt_answer(d, to):
    with smtp(d) as s:
        s.ehlo("client.example")
        s.mail("sender@remote.example")
        return s.rcpt(to)


def test_added_domain_receives_mail_and_stops_after_removal(mirvakd, tmp_path):
    seed(mirvakd, accounts=1)  # tenant "Deliver" with user0@deliver.example
    master = tmp_path / "master.key"
    master.write_text("ab" * 32)
    member = f"user0@{DOMAIN}"

    # Adding: any spelling of the name is one domain, stored in its A-label form.
    code, added = domain_tool(mirvakd, "add", "B\u00dcCHER.Example", "Deliver", str(master))
    assert code == 0 and added["ok"] and added["domain"] == IDN, added
    code, again = domain_tool(mirvakd, "add", "xn--BCHER-kva.example", "Deliver", str(master))
    assert code == 0 and again["domainId"] == added["domainId"], again
    code, bad = domain_tool(mirvakd, "add", "mail_box.example", "Deliver")
    assert code == 2 and not bad["ok"] and "underscore" in bad["error"], bad
    code, plain = domain_tool(mirvakd, "add", "Team.Example", "Deliver")
    assert code == 0 and plain["domain"] == "team.example", plain

    domain_tool(mirvakd, "account", f"owner@{IDN}", "Deliver")
    domain_tool(mirvakd, "group", "list@team.example", "Deliver", member)

    d = mirvakd.start()
    deliver(d, f"owner@XN--BCHER-KVA.example", "to the idn domain")
    deliver(d, "list@team.example", "to the group")
    assert len(wait_for_count(mirvakd, f"owner@{IDN}", 1)) == 1
    assert len(wait_for_count(mirvakd, member, MESSAGES + 1)) == MESSAGES + 1
    assert d.stop() == 0

    # A domain with an account is not removed; it keeps receiving mail.
    code, refused = domain_tool(mirvakd, "remove", "b\u00fccher.example")
    assert code == 2 and refused["status"] == 409, refused
    assert refused["title"] == "domain still has mailboxes"
    assert refused["detail"].startswith(f"{IDN} still has 1 account(s)"), refused
    assert refused["detail"].endswith(f"For example: owner@{IDN}"), refused

    # A domain without accounts goes, its group address with it.
    code, removed = domain_tool(mirvakd, "remove", "TEAM.example")
    assert code == 0 and removed["ok"] and removed["domainId"] == plain["domainId"], removed
    assert removed["keysPurged"] is False
    assert removed["removed"] == {"auditEntries": 1, "hasDkimKey": False, "hasDnssecKey": False, "records": 0}

    d = mirvakd.start()
    code, reply = rcpt_answer(d, "list@team.example")
    assert code == 550 and b"team.example is not hosted here" in reply, reply
    assert rcpt_answer(d, f"owner@{IDN}")[0] == 250
    assert d.stop() == 0
    assert len(wait_for_count(mirvakd, member, MESSAGES + 1)) == MESSAGES + 1

    # Removing it again answers "not found".
    code, gone = domain_tool(mirvakd, "remove", "team.example")
    assert code == 2 and gone["status"] == 404, gone
