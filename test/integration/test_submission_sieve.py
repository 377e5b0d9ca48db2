"""A recipient's Sieve rules apply to mail another local account submits, as
to mail from outside: the script goes in over ManageSieve (python3-sievelib),
the same message comes once through the inbound listener and once through
submission (swaks), and IMAP shows both copies filed by the rule; a vacation
rule answers the local sender."""

import imaplib
import subprocess
import time

from sievelib.managesieve import Client as SieveClient

from conftest import host_port, run_seed

DOMAIN = "localrules.example"
PASSWORD = "localrulespw4tests"
SENDER = f"user0@{DOMAIN}"
RCPT = f"user1@{DOMAIN}"
WAIT = 15

SCRIPT = ('require ["fileinto", "vacation"];\r\n'
          'if header :contains "subject" "archive me" {\r\n'
          '  fileinto "Archive";\r\n'
          '  stop;\r\n'
          '}\r\n'
          'if header :contains "subject" "are you there" {\r\n'
          '  vacation :days 1 :subject "Out of office" "Back on Monday.";\r\n'
          '}\r\n')


def start(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "LocalRules", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")
    return mirvakd.start({"MIRVAK_MAILAUTH": "off"})


def swaks(d, listener, sender, subject, *auth):
    host, port = host_port(d.addr(listener))
    r = subprocess.run(["swaks", "--server", f"{host}:{port}", "--from", sender, "--to", RCPT,
                        "--helo", "client.localrules.example", "--header", f"Subject: {subject}",
                        "--header", f"To: {RCPT}", *auth], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "queued as" in r.stdout, r.stdout + r.stderr


def submit(d, subject):
    swaks(d, "submission_addr", SENDER, subject, "--auth", "PLAIN", "--auth-user", SENDER, "--auth-password",
          PASSWORD)


def subjects(d, user, folder):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    try:
        assert c.login(user, PASSWORD)[0] == "OK"
        typ, data = c.select(folder, readonly=True)
        assert typ == "OK", data
        if int(data[0]) == 0:
            return []
        typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (Subject)])")
        return sorted(p[1].decode().strip() for p in data if isinstance(p, tuple))
    finally:
        c.logout()


def wait_for(d, user, folder, count):
    deadline = time.monotonic() + WAIT
    while True:
        got = subjects(d, user, folder)
        if len(got) >= count or time.monotonic() > deadline:
            return got
        time.sleep(0.1)


def test_the_recipients_rules_file_submitted_mail_and_answer_the_local_sender(mirvakd):
    d = start(mirvakd)
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=WAIT)
    c.login(RCPT, PASSWORD)
    c.create("Archive")
    c.logout()
    sieve = SieveClient(*host_port(d.addr("managesieve_addr")))
    assert sieve.connect(RCPT, PASSWORD, authmech="PLAIN"), sieve.errmsg
    assert sieve.putscript("rules", SCRIPT), sieve.errmsg
    assert sieve.setactive("rules"), sieve.errmsg
    sieve.logout()

    # The same rule files the message whichever way it came.
    swaks(d, "smtp_addr", "someone@remote.example", "archive me (inbound)")
    submit(d, "archive me (submitted)")
    assert wait_for(d, RCPT, "Archive", 2) == ["Subject: archive me (inbound)", "Subject: archive me (submitted)"]
    assert subjects(d, RCPT, "INBOX") == []

    # The vacation rule answers the local sender once; the message itself is kept.
    submit(d, "are you there?")
    submit(d, "are you there, again?")
    assert wait_for(d, RCPT, "INBOX", 2) == ["Subject: are you there, again?", "Subject: are you there?"]
    assert wait_for(d, SENDER, "INBOX", 1) == ["Subject: Out of office"]
    time.sleep(0.5)
    assert subjects(d, SENDER, "INBOX") == ["Subject: Out of office"]
    assert d.stop() == 0
