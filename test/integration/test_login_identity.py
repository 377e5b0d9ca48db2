"""Who a login may act as, and whom a submitted message may name as its sender.

SASL PLAIN carries an authorization identity beside the login name: IMAP,
POP3, ManageSieve and submission refuse one that names another account
(imaplib, poplib, sievelib, smtplib as the clients). Submission checks the
Sender:, Resent-From: and Resent-Sender: fields as it checks From:.
"""

import base64
import imaplib
import poplib
import smtplib
from email.message import EmailMessage
from email.utils import formatdate, make_msgid

import pytest
from sievelib.managesieve import Client

from conftest import host_port, run_seed

DOMAIN = "ident.example"
PASSWORD = "identity-pw-4711"
ALICE, BOB = f"user0@{DOMAIN}", f"user1@{DOMAIN}"


@pytest.fixture
def daemon(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Ident", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--concurrency", "2")
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    yield d
    assert d.stop() == 0


def raw_plain(authzid, user, password=PASSWORD):
    return f"{authzid}\0{user}\0{password}"


def imap_auth(d, authzid):
    c = imaplib.IMAP4(*host_port(d.addr("imap_addr")), timeout=30)
    try:
        c.authenticate("PLAIN", lambda _: raw_plain(authzid, BOB).encode())
        return "OK"
    except imaplib.IMAP4.error as e:
        return str(e)
    finally:
        c.shutdown()


def pop3_auth(d, authzid):
    c = poplib.POP3(*host_port(d.addr("pop3_addr")), timeout=30)
    try:
        response = base64.b64encode(raw_plain(authzid, BOB).encode()).decode()
        return c._shortcmd("AUTH PLAIN " + response).decode()
    except poplib.error_proto as e:
        return e.args[0].decode()
    finally:
        c.close()


def sieve_auth(d, authzid):
    c = Client(*host_port(d.addr("managesieve_addr")))
    if c.connect(BOB, PASSWORD, authz_id=authzid.encode(), authmech="PLAIN"):
        c.logout()
        return "OK"
    return c.errmsg.decode() if isinstance(c.errmsg, bytes) else str(c.errmsg)


def smtp_auth(d, authzid):
    with smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=30) as s:
        s.ehlo()
        try:
            code, _ = s.auth("PLAIN", lambda challenge=None: raw_plain(authzid, BOB))
            return str(code)
        except smtplib.SMTPAuthenticationError as e:
            return f"{e.smtp_code} {e.smtp_error.decode()}"


REFUSED = {
    "imap": "[AUTHORIZATIONFAILED] the authorization identity must be empty or the login name",
    "pop3": "-ERR [AUTH] the authorization identity must be empty or the login name",
    "sieve": "the authorization identity must be empty or the login name",
    "smtp": "535 5.7.8 the authorization identity must be empty or the login name",
}
ACCEPTED = {"imap": "OK", "pop3": "+OK maildrop has 0 messages (0 octets)", "sieve": "OK", "smtp": "235"}


def test_plain_with_another_authorization_identity_is_refused(daemon):
    logins = {"imap": imap_auth, "pop3": pop3_auth, "sieve": sieve_auth, "smtp": smtp_auth}
    # Bob's right password each time; only the identity asked for changes.
    for authzid, accepted in (("", True), (BOB, True), (BOB.upper(), True),
                              (ALICE, False), ("user1@other.example", False)):
        for name, login in logins.items():
            got = login(daemon, authzid)
            want = ACCEPTED[name] if accepted else REFUSED[name]
            assert want in got, (name, authzid, got)


def message(header_from, **fields):
    m = EmailMessage()
    m["From"] = header_from
    m["To"] = ALICE
    m["Subject"] = "who sent this"
    m["Date"] = formatdate()
    m["Message-ID"] = make_msgid(domain=DOMAIN)
    for k, v in fields.items():
        m[k.replace("_", "-")] = v
    m.set_content("body\n")
    return m


def submit_as_bob(d, msg):
    with smtplib.SMTP(*host_port(d.addr("submission_addr")), timeout=30) as s:
        s.login(BOB, PASSWORD)
        try:
            s.send_message(msg, from_addr=BOB, to_addrs=[ALICE])
            return "250"
        except smtplib.SMTPDataError as e:
            return f"{e.smtp_code} {e.smtp_error.decode()}"


def test_sender_and_resent_fields_must_name_the_account(daemon):
    cases = [
        ({"Sender": ALICE}, "553 5.7.1 Sender: header address not owned by the authenticated account"),
        ({"Sender": f"Alice <{ALICE.upper()}>"},
         "553 5.7.1 Sender: header address not owned by the authenticated account"),
        ({"Resent_From": ALICE}, "553 5.7.1 Resent-From: header address not owned by the authenticated account"),
        ({"Resent_Sender": f"<{ALICE}>"},
         "553 5.7.1 Resent-Sender: header address not owned by the authenticated account"),
        ({"Sender": f"{BOB}, {ALICE}"},
         "550 5.7.1 the Sender: header must name exactly one address of the authenticated account"),
        ({"Resent_From": "nobody"},
         "550 5.7.1 the Resent-From: header must name exactly one address of the authenticated account"),
        # The account's own address in each is taken.
        ({"Sender": f"Bob <{BOB}>", "Resent_From": BOB, "Resent_Sender": BOB.upper()}, "250"),
    ]
    for fields, want in cases:
        assert submit_as_bob(daemon, message(f"Bob <{BOB}>", **fields)) == want, fields
    # A second Resent-From block naming another account is refused too.
    msg = message(f"Bob <{BOB}>", Resent_From=BOB)
    msg["Resent-From"] = ALICE
    assert submit_as_bob(daemon, msg) == \
        "553 5.7.1 Resent-From: header address not owned by the authenticated account"
