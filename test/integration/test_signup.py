"""Self-service sign-up on mirvakd's HTTP listener, driven with requests: an
invitation (written into the stopped daemon's store by mirvak-test-invite)
admits a sign-up whose account then logs in over IMAP; a used-up or expired
invitation is refused; a reserved name and an address taken by a concurrent
sign-up give the use back; an invitation cannot place an account in a domain
its tenant does not own; concurrent sign-ups of one address make exactly one
account; a recovery address whose domain cannot receive mail is refused
before the invitation is used (and only for a valid invitation); the switch
keeps "/signup" unrouted unless it is exactly on."""

import json
import subprocess
import threading
import time

import pytest
import requests

import dnsstub
from conftest import build_dir, run_seed
from test_portal import imap_login

DOMAIN = "signup.example"
OTHER = "elsewhere.example"
PASSWORD = "signuppw4tests-initial"
NEW_PASSWORD = "a-long-enough-password"


def seed(mirvakd, tenant, domain, tmp_path):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    ids = tmp_path / f"ids-{tenant}.json"
    return run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", tenant, "--domain", domain,
                    "--mailboxes", "1", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1",
                    ids_file=ids)["tenantId"]


def invite(mirvakd, code, tenant, domain, max_uses, expires_at="none"):
    r = subprocess.run([str(build_dir() / "test/tools/mirvak-test-invite"), str(mirvakd.data_dir), code, tenant,
                        domain, str(max_uses), str(expires_at)],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr


def stored_invite(mirvakd, code):
    r = subprocess.run([str(build_dir() / "test/tools/mirvak-test-invite"), str(mirvakd.data_dir), "--show", code],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture
def world(mirvakd, tmp_path):
    tenant = seed(mirvakd, "Signup", DOMAIN, tmp_path)
    other = seed(mirvakd, "Elsewhere", OTHER, tmp_path)
    invite(mirvakd, "ONCE-0001", tenant, DOMAIN, 1)
    invite(mirvakd, "OLD-0002", tenant, DOMAIN, 5, int(time.time()) - 10)
    invite(mirvakd, "MANY-0003", tenant, DOMAIN, 20)
    invite(mirvakd, "CROSS-0004", tenant, OTHER, 5)  # a domain its tenant does not own
    return {"tenant": tenant, "other": other}


def signup(base, **body):
    return requests.post(f"{base}/signup", json=body, timeout=30)


def test_invitation_signup_then_imap_login(mirvakd, world):
    d = mirvakd.start({"MIRVAK_SIGNUP": "on"})
    base = f"http://{d.addr('jmap_addr')}"
    r = signup(base, inviteCode="once-0001", localPart="  New.User ", password=NEW_PASSWORD, displayName="New")
    assert r.status_code == 201, r.text
    assert r.json() == {"address": f"new.user@{DOMAIN}"}
    assert imap_login(d, f"new.user@{DOMAIN}", NEW_PASSWORD)
    assert not imap_login(d, f"new.user@{DOMAIN}", "wrong-password-here")

    # The invitation admitted one sign-up: reusing it is refused, as is an expired one.
    bad = {"error": "invalidInvite", "description": "that invite code is not valid"}
    r = signup(base, inviteCode="ONCE-0001", localPart="second", password=NEW_PASSWORD)
    assert (r.status_code, r.json()) == (403, bad)
    r = signup(base, inviteCode="OLD-0002", localPart="third", password=NEW_PASSWORD)
    assert (r.status_code, r.json()) == (403, bad)
    r = signup(base, inviteCode="no-such-code", localPart="fourth", password=NEW_PASSWORD)
    assert (r.status_code, r.json()) == (403, bad)
    assert not imap_login(d, f"second@{DOMAIN}", NEW_PASSWORD)

    # Local checks come before the invitation is touched.
    r = signup(base, inviteCode="MANY-0003", localPart="a..b", password=NEW_PASSWORD)
    assert (r.status_code, r.json()["error"]) == (400, "invalidLocalPart")
    r = signup(base, inviteCode="MANY-0003", localPart="shortpw", password="elevenchars")
    assert (r.status_code, r.json()["error"]) == (400, "weakPassword")
    # A recovery address needs a mailer, which this daemon has not.
    r = signup(base, inviteCode="MANY-0003", localPart="rec", password=NEW_PASSWORD, recoveryAddress="x@y.example")
    assert (r.status_code, r.json()["error"]) == (503, "noMailer")

    # A reserved name, an address already taken, and a domain outside the
    # invitation's tenant: 409, and the use is given back each time.
    taken = {"error": "addressUnavailable", "description": "that address is not available"}
    for code, local in [("MANY-0003", "Postmaster"), ("MANY-0003", "user0"), ("CROSS-0004", "intruder")]:
        r = signup(base, inviteCode=code, localPart=local, password=NEW_PASSWORD)
        assert (r.status_code, r.json()) == (409, taken), (code, local)
    assert not imap_login(d, f"intruder@{OTHER}", NEW_PASSWORD)
    assert not imap_login(d, f"user0@{DOMAIN}", NEW_PASSWORD)
    d.stop()
    assert stored_invite(mirvakd, "ONCE-0001")["used"] == 1
    assert stored_invite(mirvakd, "MANY-0003")["used"] == 0
    assert stored_invite(mirvakd, "CROSS-0004")["used"] == 0


def test_concurrent_signups_of_one_address_make_one_account(mirvakd, world):
    d = mirvakd.start({"MIRVAK_SIGNUP": "on"})
    base = f"http://{d.addr('jmap_addr')}"
    results = []
    lock = threading.Lock()
    start = threading.Barrier(8)

    def one(i):
        start.wait()
        r = signup(base, inviteCode="MANY-0003", localPart="racer", password=f"{NEW_PASSWORD}-{i}")
        with lock:
            results.append((r.status_code, r.json(), i))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    codes = sorted(s for s, _, _ in results)
    assert codes == [201] + [409] * 7, results
    winner = next(i for s, _, i in results if s == 201)
    assert imap_login(d, f"racer@{DOMAIN}", f"{NEW_PASSWORD}-{winner}")
    d.stop()
    # Every losing request gave its use back.
    assert stored_invite(mirvakd, "MANY-0003")["used"] == 1


@pytest.mark.parametrize("value", [None, "off", "ON", " on", "yes"])
def test_signup_is_unrouted_unless_switched_on(mirvakd, world, value):
    if value not in (None, "off"):
        # A word the switch does not take ends the start instead of leaving sign-up off unsaid.
        code, d = mirvakd.run_to_exit({"MIRVAK_SIGNUP": value})
        assert code == 78 and f"MIRVAK_SIGNUP={value} is not one of on|1|true|off" in d.stderr, d.stderr
        return
    d = mirvakd.start({} if value is None else {"MIRVAK_SIGNUP": value})
    r = signup(f"http://{d.addr('jmap_addr')}", inviteCode="MANY-0003", localPart="nobody1",
               password=NEW_PASSWORD)
    assert r.status_code == 404
    assert not d.lines_with("self-service sign-up on")


def test_recovery_address_must_be_reachable(mirvakd, world):
    dnsstub.add("nullmx.signup-reach.example", "MX", "0 .")
    dnsstub.add("private.signup-reach.example", "MX", "10 mx.private.signup-reach.example.")
    dnsstub.add("mx.private.signup-reach.example", "A", "10.0.0.5")
    env = {"MIRVAK_SIGNUP": "on", "MIRVAK_MAILAUTH": "off", "MIRVAK_RECOVERY_FROM": f"user0@{DOMAIN}"}
    try:
        d = mirvakd.start(env)
        assert "mode=Full" in d.wait_for("recovery-address reachability check active")
        base = f"http://{d.addr('jmap_addr')}"
        cases = [
            ("someone@NULLMX.signup-reach.example",
             "that domain does not publish a mail server (no MX record), so a confirmation message could never "
             "arrive \u2014 please use an address you can receive mail at"),
            ("someone@private.signup-reach.example",
             "that domain's mail server does not resolve to a reachable address \u2014 please use an address you "
             "can receive mail at"),
        ]
        for address, description in cases:
            r = signup(base, inviteCode="MANY-0003", localPart="reach", password=NEW_PASSWORD,
                       recoveryAddress=address)
            assert r.status_code == 400, r.text
            assert r.json() == {"error": "unreachableRecoveryAddress", "description": description}
        # The second refusal's line may reach the log reader a moment after its answer.
        d.wait_for("reason=NoUsableHost")
        assert d.log.count("signup refused a recovery address its domain cannot receive mail for") == 2
        assert "reason=NoMailExchanger" in d.log and "reason=NoUsableHost" in d.log
        # A bad or expired invitation is refused before any domain is probed.
        for code in ["no-such-code", "OLD-0002"]:
            r = signup(base, inviteCode=code, localPart="reach", password=NEW_PASSWORD,
                       recoveryAddress="someone@never-asked.signup-reach.example")
            assert (r.status_code, r.json()["error"]) == (403, "invalidInvite")
        assert d.log.count("signup refused: invite (before the reachability check)") == 2
        assert "never-asked" not in d.log
        assert not imap_login(d, f"reach@{DOMAIN}", NEW_PASSWORD)
        d.stop()
        assert stored_invite(mirvakd, "MANY-0003")["used"] == 0

        # With the probe off the address passes and the account is made; the
        # verification mail cannot leave this test machine, which does not
        # change the answer.
        d = mirvakd.start({**env, "MIRVAK_RECOVERY_PROBE": "off"})
        base = f"http://{d.addr('jmap_addr')}"
        r = signup(base, inviteCode="MANY-0003", localPart="reach", password=NEW_PASSWORD,
                   recoveryAddress="someone@nullmx.signup-reach.example")
        assert r.status_code == 201, r.text
        assert imap_login(d, f"reach@{DOMAIN}", NEW_PASSWORD)
        d.stop()
    finally:
        for name in ["nullmx.signup-reach.example", "private.signup-reach.example",
                     "mx.private.signup-reach.example"]:
            dnsstub.remove(name)
