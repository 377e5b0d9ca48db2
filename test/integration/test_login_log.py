"""Failed logins and the password lock they earn, in mirvakd's log at its default level, with real clients: each
failure names the protocol, the login name (in the log's form of an address: pseudonymised with
MIRVAK_LOG_ADDRESSES=redacted) and the client's address; the failure that locks the name says so at WARN with
the lock's length; a login refused under the lock is logged as a failure too. The lines are throttled (one a
second of each kind), and what a line did not show is counted in the next one or in a line of its own, so the
counts add up to the failures there were."""

import imaplib
import poplib
import re
import smtplib
import time

import pytest
import requests

from conftest import host_port, run_seed
from test_quick_start import README

DOMAIN = "loginlog.example"
PASSWORD = "loginlog-password"
USER = f"user0@{DOMAIN}"


def imap(d, password):
    host, port = host_port(d.addr("imap_addr"))
    with imaplib.IMAP4(host, port, timeout=30) as c:
        try:
            c.login(USER, password)
            return "ok"
        except imaplib.IMAP4.error as e:
            return e.args[0].decode() if isinstance(e.args[0], bytes) else str(e)


def pop3(d, password):
    host, port = host_port(d.addr("pop3_addr"))
    c = poplib.POP3(host, port, timeout=30)
    try:
        c.user(USER)
        c.pass_(password)
        return "ok"
    except poplib.error_proto as e:
        return e.args[0].decode()
    finally:
        c.close()


def submission(d, password):
    host, port = host_port(d.addr("submission_addr"))
    with smtplib.SMTP(host, port, timeout=30) as c:
        c.ehlo("client.example")
        c.user, c.password = USER, password
        try:
            c.auth("PLAIN", c.auth_plain)  # one attempt (login() would try the next mechanism after a refusal)
            return "ok"
        except smtplib.SMTPAuthenticationError as e:
            return f"{e.smtp_code} {e.smtp_error.decode()}"


def counted(d):
    """The failures the log has accounted for: the `failures=` of the failure lines and the `refused=` of the
    lines that carry what the throttle held back."""
    total = 0
    for line in d.lines_with("login failed"):
        total += int(re.search(r"\bfailures=(\d+)", line).group(1))
    for line in d.lines_with("limit=mirvak_auth_failures_total"):
        total += int(re.search(r"\brefused=(\d+)", line).group(1))
    return total


def settle(d, failures):
    """Waits until the log has accounted for `failures` failures, and no more."""
    deadline = time.monotonic() + 10
    while counted(d) < failures and time.monotonic() < deadline:
        time.sleep(0.1)
    assert counted(d) == failures, d.lines_with("login failed") + d.lines_with("mirvak_auth_failures_total")


def metric(d, name):
    text = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=30).text
    return int(float(re.search(rf"^{name} (\S+)$", text, re.M).group(1)))


@pytest.mark.parametrize("addresses, shown", [
    (None, re.escape(USER)),
    ("redacted", rf"[0-9a-f]{{8}}@{re.escape(DOMAIN)}"),
], ids=["plain", "redacted"])
def test_failed_logins_and_the_lock_are_logged(mirvakd, addresses, shown):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "LoginLog", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0")
    d = mirvakd.start({"MIRVAK_LOG_ADDRESSES": addresses} if addresses else None)

    # One wrong password: its line at once, at the default level.
    assert imap(d, "wrong-1") == "bad credentials"
    line = d.wait_for("login failed")
    assert re.search(rf' INFO mirvak_admin::provision: login failed reason="bad credentials" surface=imap '
                     rf'login={shown} source=127\.0\.0\.1 failures=1$', line), line
    if addresses:
        assert USER not in d.log

    # Four more over other protocols: the fifth locks the name for this network, at WARN, with the lock's length.
    assert [pop3(d, "wrong-2"), pop3(d, "wrong-3"), submission(d, "wrong-4")] == \
        ["-ERR [AUTH] bad credentials"] * 2 + ["535 5.7.8 authentication failed"], d.log
    fifth = submission(d, "wrong-5")
    assert fifth.startswith("454 4.7.0 password locked for logins from this network"), fifth
    lock = d.wait_for("password locked for logins from this network after repeated failed logins")
    assert re.search(rf" WARN mirvak_admin::provision: .* surface=smtp login={shown} source=127\.0\.0\.1 "
                     r"lock_secs=900 locks=1$", lock), lock
    # What the README tells a newcomer about it.
    readme = " ".join(README.read_text().split())
    assert "lock its password for logins from that client address for 15 minutes (900 s), on every protocol" in readme
    assert '"password locked for logins from this network after repeated failed logins"' in readme

    # Once the five are accounted for (what the throttle held back is written within a second or two), the right
    # password a second later: refused under the lock, and logged as a failure of its own.
    settle(d, 5)
    time.sleep(1.1)
    assert imap(d, PASSWORD) == "[UNAVAILABLE] password locked for logins from this network, try later"
    refused = d.wait_for('reason="password locked"')
    assert re.search(rf'surface=imap login={shown} source=127\.0\.0\.1 failures=\d+$', refused), refused

    # Every failure is accounted for, whatever the throttle held back: six, and one lock.
    settle(d, 6)
    assert (metric(d, "mirvak_auth_failures_total"), metric(d, "mirvak_auth_locks_total")) == (6, 1)
    assert d.stop() == 0
