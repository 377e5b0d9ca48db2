"""Mailbox commands against the real mirvakd: LIST (patterns, LIST-EXTENDED,
LIST-STATUS, SPECIAL-USE), LSUB, STATUS, CREATE with USE, RENAME, COPY and
MOVE with COPYUID, EXPUNGE and UID EXPUNGE seen from a second session, and
mailbox names in modified UTF-7 or, after ENABLE UTF8=ACCEPT, in UTF-8.

One mirvakd serves the module; every test logs in as an account of its own,
seeded by mirvak-seed with a few INBOX messages.
"""

import imaplib
import re

import pytest

from conftest import Mirvakd, run_seed
from test_imap_seeded import Raw

DOMAIN = "mbox.example"
PASSWORD = "mailboxespw4imap"
ACCOUNTS = 10
MESSAGES = 3
WAIT = 10


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    m = Mirvakd(tmp_path_factory.mktemp("mbox"))
    m.data_dir.mkdir(parents=True, exist_ok=True)
    env = m.environment({"MIRVAK_SEED_PASSWORD": PASSWORD})
    run_seed(env, "--tenant", "Mbox", "--domain", DOMAIN, "--mailboxes", str(ACCOUNTS), "--msgs-per-mailbox",
             str(MESSAGES), "--bytes-per-mailbox", str(MESSAGES * 2000), "--concurrency", "2")
    d = m.start({"MIRVAK_IMAP_UTF8": "on"})
    host, port = d.addr("imap_addr").rsplit(":", 1)
    yield host, int(port)
    assert d.stop() == 0
    m.cleanup()


def address(i):
    return f"user{i}@{DOMAIN}"


def message(subject):
    return (f"From: a@{DOMAIN}\r\nTo: {address(0)}\r\nSubject: {subject}\r\n\r\nbody\r\n").encode()


def session(server, i):
    s = Raw(*server)
    _, done = s.command(f'LOGIN "{address(i)}" "{PASSWORD}"')
    assert b" OK " in done, done
    return s


def ok(s, text):
    """Runs a command that must succeed; gives its untagged lines and completion text."""
    untagged, done = s.command(text)
    assert done.split()[1] == b"OK", (text, untagged, done)
    return untagged, done


def refused(s, text, word=b"NO"):
    untagged, done = s.command(text)
    assert done.split()[1] == word, (text, untagged, done)
    return done.split(b" ", 1)[1].rstrip(b"\r\n")


def append(s, mailbox, n, flags=""):
    for k in range(n):
        body = message(f"{mailbox} {k}")
        s.send(f"a{k} APPEND {mailbox} {flags} {{{len(body)}+}}".replace("  ", " "))
        s.sock.sendall(body + b"\r\n")
        while True:
            line = s.line()
            if line.startswith(f"a{k} ".encode()):
                assert b" OK " in line, line
                break


def listing(lines):
    """(attributes, name) of each LIST/LSUB line."""
    out = []
    for line in lines:
        m = re.match(rb'\* (?:LIST|LSUB) \(([^)]*)\) "/" "((?:[^"\\]|\\.)*)"', line)
        if m:
            out.append((m.group(1).decode(), m.group(2).decode()))
    return out


def test_list_patterns_special_use_and_subscriptions(server):
    s = session(server, 0)
    # The delimiter question reads nothing and creates nothing.
    untagged, done = ok(s, 'LIST "" ""')
    assert untagged == [b'* LIST (\\Noselect) "/" ""\r\n'] and done.endswith(b"OK LIST done\r\n")

    # The first LIST creates the standard special-use mailboxes.
    untagged, _ = ok(s, 'LIST "" *')
    assert listing(untagged) == [
        ("\\HasNoChildren \\Archive", "Archive"), ("\\HasNoChildren \\Drafts", "Drafts"),
        ("\\HasNoChildren", "INBOX"), ("\\HasNoChildren \\Junk", "Junk"),
        ("\\HasNoChildren \\Sent", "Sent"), ("\\HasNoChildren \\Trash", "Trash")]

    for name in ["Work", "Work/2024", "Work 2", "Work/2024/Q1"]:
        ok(s, f'CREATE "{name}"')
    cases = [
        ('"" %', ["Archive", "Drafts", "INBOX", "Junk", "Sent", "Trash", "Work", "Work 2"]),
        ('"" Work*', ["Work", "Work 2", "Work/2024", "Work/2024/Q1"]),
        ('Work/ %', ["Work/2024"]),
        ('"" Work/%/%', ["Work/2024/Q1"]),
        ('"" inbox', ["INBOX"]),
        ('"" In%', ["INBOX"]),
        ('"" ("Work" Dr*)', ["Drafts", "Work"]),
        ('"" nothing*', []),
    ]
    for args, names in cases:
        untagged, _ = ok(s, f"LIST {args}")
        assert [n for _, n in listing(untagged)] == names, (args, untagged)
    untagged, _ = ok(s, 'LIST "" Work')
    assert listing(untagged) == [("\\HasChildren", "Work")]

    # Subscriptions: Work is not, Work/2024 is. RECURSIVEMATCH reports the
    # subscribed child of a parent that is not subscribed itself.
    ok(s, "UNSUBSCRIBE Work")
    ok(s, 'UNSUBSCRIBE "Work/2024/Q1"')
    untagged, _ = ok(s, 'LIST (SUBSCRIBED RECURSIVEMATCH) "" %')
    work = [line for line in untagged if b'"Work"' in line]
    assert work == [b'* LIST (\\HasChildren) "/" "Work" ("CHILDINFO" ("SUBSCRIBED"))\r\n'], untagged
    untagged, _ = ok(s, 'LIST (SUBSCRIBED) "" Work*')
    assert listing(untagged) == [("\\HasNoChildren \\Subscribed", "Work 2"),
                                 ("\\HasChildren \\Subscribed", "Work/2024")]
    untagged, _ = ok(s, 'LIST "" Work* RETURN (SUBSCRIBED)')
    assert listing(untagged)[0] == ("\\HasChildren", "Work")
    untagged, done = ok(s, 'LSUB "" Work*')
    assert [n for _, n in listing(untagged)] == ["Work 2", "Work/2024"] and done.endswith(b"OK LSUB done\r\n")

    # LIST-STATUS: each STATUS line follows its LIST line.
    untagged, _ = ok(s, 'LIST "" (INBOX "Work 2") RETURN (STATUS (MESSAGES UNSEEN))')
    assert untagged == [b'* LIST (\\HasNoChildren) "/" "INBOX"\r\n',
                        f'* STATUS "INBOX" (MESSAGES {MESSAGES} UNSEEN {MESSAGES})\r\n'.encode(),
                        b'* LIST (\\HasNoChildren) "/" "Work 2"\r\n',
                        b'* STATUS "Work 2" (MESSAGES 0 UNSEEN 0)\r\n'], untagged

    for args, text in [('(FOO) "" *', b"unsupported LIST selection option FOO"),
                       ('(RECURSIVEMATCH) "" *', b"RECURSIVEMATCH must accompany another selection option"),
                       ('"" * RETURN (STATUS (BOGUS))', b"unknown STATUS item BOGUS"),
                       ('"" * extra', b"unexpected LIST argument extra")]:
        assert refused(s, f"LIST {args}", b"BAD") == b"BAD " + text
    # A second LIST creates nothing more.
    untagged, _ = ok(s, 'LIST "" %')
    assert len(listing(untagged)) == 8


def test_status_items(server):
    s = session(server, 1)
    ok(s, "CREATE Box")
    append(s, "Box", 3, r"(\Seen)")
    append(s, "Box", 1, r"(\Deleted)")
    untagged, done = ok(s, "STATUS Box (messages UNSEEN uidnext UIDVALIDITY RECENT DELETED SIZE messages)")
    m = re.match(rb'\* STATUS "Box" \(MESSAGES 4 UNSEEN 1 UIDNEXT 5 UIDVALIDITY 1 RECENT 0 DELETED 1 '
                 rb'SIZE (\d+) MESSAGES 4\)\r\n', untagged[0])
    assert m and int(m.group(1)) == sum(len(message(f"Box {k}")) for k in (0, 1, 2, 0)), untagged
    assert done.endswith(b"OK status done\r\n")
    # HIGHESTMODSEQ is the account's and the same for every mailbox.
    a, _ = ok(s, "STATUS Box (HIGHESTMODSEQ)")
    b, _ = ok(s, "STATUS inbox (HIGHESTMODSEQ)")
    assert a[0].split()[-1] == b[0].split()[-1] and b[0].startswith(b'* STATUS "INBOX" ')
    ok(s, 'CREATE "My Box"')
    untagged, _ = ok(s, 'STATUS "My Box" (MESSAGES UIDNEXT)')
    assert untagged == [b'* STATUS "My Box" (MESSAGES 0 UIDNEXT 1)\r\n']

    for args, reply in [("Box ()", b"BAD STATUS needs at least one item"),
                        ("Box MESSAGES", b"BAD STATUS needs a parenthesised item list"),
                        ("(MESSAGES)", b"BAD STATUS needs a mailbox"),
                        ("Box (MESSAGES Bogus)", b"BAD unknown STATUS item Bogus"),
                        ("Nowhere (MESSAGES)", b"NO [NONEXISTENT] no such mailbox")]:
        assert refused(s, f"STATUS {args}", reply.split()[0]) == reply


def test_create_with_special_use_and_rename(server):
    s = session(server, 2)
    ok(s, r"CREATE Outbox (USE (\sent))")
    for args, reply in [(r"X (USE (\Flagged))", b"NO [USEATTR] unsupported special use \\Flagged"),
                        (r"X (USE (\Sent \Trash))", b"NO [USEATTR] one special use per mailbox"),
                        (r'"Old Sent" (USE (\SENT))', b'NO [USEATTR] "Outbox" already has that special use'),
                        ("X (USE ())", b"BAD empty USE list"),
                        ("X (USE \\Sent)", b"BAD malformed USE list")]:
        assert refused(s, f"CREATE {args}", reply.split()[0]) == reply
    untagged, _ = ok(s, 'LIST "" *')
    names = listing(untagged)
    assert ("\\HasNoChildren \\Sent", "Outbox") in names and "Sent" not in [n for _, n in names], names

    for name in ["Work", "Work/2024", "Work/2024/Q1", "Work 2"]:
        ok(s, f'CREATE "{name}"')
        append(s, f'"{name}"', 2)
    ok(s, "RENAME Work Archive/Work")
    untagged, _ = ok(s, 'LIST "" *')
    names = [n for _, n in listing(untagged)]
    assert "Work" not in names and "Work/2024" not in names and "Work 2" in names, names
    for name in ["Archive/Work", "Archive/Work/2024", "Archive/Work/2024/Q1", "Work 2"]:
        untagged, _ = ok(s, f'STATUS "{name}" (MESSAGES)')
        assert untagged[0].endswith(b"(MESSAGES 2)\r\n"), (name, untagged)

    # The role travels with the mailbox.
    ok(s, "RENAME Outbox Outgoing")
    untagged, _ = ok(s, 'LIST "" Out*')
    assert listing(untagged) == [("\\HasNoChildren \\Sent", "Outgoing")]

    for args, reply in [("Outgoing", b"NO bad mailbox name"),
                        ("Outgoing Outgoing", b"NO [ALREADYEXISTS] mailbox already exists"),
                        ('"Work 2" Archive', b"NO [ALREADYEXISTS] mailbox already exists"),
                        ("Archive Archive/Inner", b"NO a mailbox cannot be renamed inside itself"),
                        ("Nowhere Elsewhere", b"NO [NONEXISTENT] no such mailbox"),
                        ("INBOX inbox", b"NO [ALREADYEXISTS] mailbox already exists")]:
        assert refused(s, f"RENAME {args}") == reply

    # Renaming INBOX moves its messages and keeps it.
    ok(s, 'RENAME INBOX "Old Mail"')
    untagged, _ = ok(s, 'STATUS "Old Mail" (MESSAGES)')
    assert untagged == [f'* STATUS "Old Mail" (MESSAGES {MESSAGES})\r\n'.encode()]
    untagged, _ = ok(s, "STATUS INBOX (MESSAGES)")
    assert untagged == [b'* STATUS "INBOX" (MESSAGES 0)\r\n']


def test_copy_and_move_with_copyuid(server):
    a = session(server, 3)
    ok(a, "CREATE Src")
    ok(a, "CREATE Dest")
    append(a, "Src", 5)
    ok(a, "SELECT Src")
    b = session(server, 3)
    ok(b, "SELECT Src")

    _, done = ok(a, "COPY 2,3,5 Dest")
    assert done.endswith(b"OK [COPYUID 1 2,3,5 1,2,3] copy done\r\n"), done
    _, done = ok(a, "UID COPY 4:* Dest")
    assert done.endswith(b"OK [COPYUID 1 4,5 4,5] copy done\r\n"), done
    _, done = ok(a, "UID COPY 99 Dest")
    assert done.endswith(b"OK nothing selected\r\n")
    assert refused(a, "COPY 1 Nowhere") == b"NO [TRYCREATE] [NONEXISTENT] no such mailbox"
    assert refused(a, "COPY 1:3", b"BAD") == b"BAD missing arguments"
    assert refused(a, "COPY x Dest", b"BAD") == b"BAD bad sequence set"

    untagged, done = ok(a, "MOVE 2,3,5 Dest")
    assert untagged == [b"* OK [COPYUID 1 2,3,5 6,7,8] moved\r\n", b"* 5 EXPUNGE\r\n",
                        b"* 3 EXPUNGE\r\n", b"* 2 EXPUNGE\r\n"], untagged
    assert done.endswith(b"OK move done\r\n")
    # The other session hears of the removals at its next command.
    untagged, _ = ok(b, "NOOP")
    assert untagged == [b"* 2 EXPUNGE\r\n", b"* 2 EXPUNGE\r\n", b"* 3 EXPUNGE\r\n", b"* 2 EXISTS\r\n"], untagged
    # Numbers now run 1 (UID 1) and 2 (UID 4).
    untagged, _ = ok(a, "UID MOVE 4 Dest")
    assert untagged == [b"* OK [COPYUID 1 4 9] moved\r\n", b"* 2 EXPUNGE\r\n"], untagged
    untagged, _ = ok(a, 'STATUS Dest (MESSAGES)')
    assert untagged == [b'* STATUS "Dest" (MESSAGES 9)\r\n']

    # Read-only: COPY works, MOVE is refused.
    ok(b, "EXAMINE Src")
    _, done = ok(b, "COPY 1 Dest")
    assert b"[COPYUID 1 1 10]" in done
    assert refused(b, "MOVE 1 Dest") == b"NO [NOPERM] the mailbox is selected read-only"
    assert refused(b, "EXPUNGE") == b"NO [NOPERM] the mailbox is selected read-only"


def test_expunge_and_uid_expunge(server):
    a = session(server, 4)
    ok(a, "CREATE Exp")
    for k in range(5):
        append(a, "Exp", 1, r"(\Deleted)" if k in (1, 3) else "")
    ok(a, "SELECT Exp")
    b = session(server, 4)
    ok(b, "SELECT Exp")

    untagged, done = ok(a, "EXPUNGE")
    assert untagged == [b"* 4 EXPUNGE\r\n", b"* 2 EXPUNGE\r\n"] and done.endswith(b"OK expunged\r\n"), untagged
    untagged, _ = ok(b, "NOOP")
    assert untagged == [b"* 2 EXPUNGE\r\n", b"* 3 EXPUNGE\r\n", b"* 3 EXISTS\r\n"], untagged
    untagged, _ = ok(a, "EXPUNGE")
    assert untagged == []

    # UIDs 6, 7, 8 arrive flagged; UID EXPUNGE of 7:8 leaves 6.
    append(a, "Exp", 3, r"(\Deleted)")
    untagged, _ = ok(a, "UID EXPUNGE 7:8")
    assert untagged == [b"* 6 EXISTS\r\n", b"* 6 EXPUNGE\r\n", b"* 5 EXPUNGE\r\n"], untagged
    assert refused(a, "UID EXPUNGE x", b"BAD") == b"BAD bad uid set"
    untagged, _ = ok(b, "NOOP")
    assert untagged == [b"* 4 EXISTS\r\n"], untagged

    # CLOSE removes the rest without a word and ends the selection.
    untagged, done = ok(a, "CLOSE")
    assert untagged == [] and done.endswith(b"OK closed\r\n")
    untagged, _ = ok(a, "STATUS Exp (MESSAGES)")
    assert untagged == [b'* STATUS "Exp" (MESSAGES 3)\r\n']
    assert refused(a, "EXPUNGE") == b"NO select a mailbox first"


def test_names_in_modified_utf7_and_utf8(server):
    s = session(server, 5)
    ok(s, 'CREATE "Entw&APw-rfe"')
    ok(s, 'CREATE "A&-B"')
    untagged, _ = ok(s, 'LIST "" "Entw*"')
    assert listing(untagged) == [("\\HasNoChildren", "Entw&APw-rfe")]
    untagged, _ = ok(s, 'LIST "" "A&-*"')
    assert listing(untagged) == [("\\HasNoChildren", "A&-B")]
    assert refused(s, 'CREATE "Bad&Name"', b"BAD") == b"BAD mailbox name is not valid modified UTF-7"
    assert refused(s, 'CREATE "Entw\u00fcrfe2"', b"BAD") == b"BAD mailbox name is not valid modified UTF-7"
    assert refused(s, 'STATUS "&AGE-" (MESSAGES)', b"BAD") == b"BAD mailbox name is not valid modified UTF-7"

    # After ENABLE UTF8=ACCEPT the same mailboxes go by their UTF-8 names,
    # written as literals since they hold 8-bit octets.
    untagged, _ = ok(s, "ENABLE UTF8=ACCEPT")
    assert untagged == [b"* ENABLED UTF8=ACCEPT\r\n"]
    untagged, _ = ok(s, 'LIST "" "Entw*"')
    name = "Entw\u00fcrfe".encode()
    assert untagged == [b'* LIST (\\HasNoChildren) "/" {%d}\r\n' % len(name), name + b"\r\n"], untagged
    untagged, _ = ok(s, 'STATUS "Entw\u00fcrfe" (MESSAGES)')
    assert untagged == [b"* STATUS {%d}\r\n" % len(name), name + b" (MESSAGES 0)\r\n"], untagged
    untagged, _ = ok(s, 'LIST "" "A&*"')
    assert listing(untagged) == [("\\HasNoChildren", "A&B")]


def test_imaplib_client_round_trip(server):
    c = imaplib.IMAP4(*server, timeout=WAIT)
    c.login(address(6), PASSWORD)
    assert c.create("Projects/Alpha")[0] == "OK"
    typ, data = c.list('""', "Proj*")
    assert typ == "OK" and data == [b'(\\HasChildren) "/" "Projects"', b'(\\HasNoChildren) "/" "Projects/Alpha"']
    typ, data = c.status("INBOX", "(MESSAGES UIDNEXT)")
    assert typ == "OK" and data == [b'"INBOX" (MESSAGES %d UIDNEXT %d)' % (MESSAGES, MESSAGES + 1)], data
    assert c.rename("Projects", "Done")[0] == "OK"
    typ, data = c.lsub('""', "Done*")
    assert data == [b'(\\HasChildren) "/" "Done"', b'(\\HasNoChildren) "/" "Done/Alpha"'], data
    c.select("INBOX")
    typ, data = c.copy("1:*", "Done/Alpha")
    assert typ == "OK" and data[0].startswith(b"[COPYUID 1 "), data
    c.logout()


def test_shared_mailboxes(server):
    owner = session(server, 7)
    ok(owner, "CREATE Team")
    append(owner, "Team", 2)
    ok(owner, f'SETACL INBOX "{address(6)}" lr')
    ok(owner, f'SETACL Team "{address(6)}" lrsi')
    shared = f"Other Users/{address(7)}"

    s = session(server, 6)
    untagged, _ = ok(s, 'LIST "" "Other Users/*" RETURN (STATUS (MESSAGES))')
    assert untagged == [f'* LIST (\\HasChildren) "/" "{shared}"\r\n'.encode(),
                        f'* STATUS "{shared}" (MESSAGES {MESSAGES})\r\n'.encode(),
                        f'* LIST (\\HasNoChildren) "/" "{shared}/Team"\r\n'.encode(),
                        f'* STATUS "{shared}/Team" (MESSAGES 2)\r\n'.encode()], untagged
    untagged, _ = ok(s, f'STATUS "{shared}/Team" (MESSAGES)')
    assert untagged == [f'* STATUS "{shared}/Team" (MESSAGES 2)\r\n'.encode()]

    # Emptying another account's INBOX by renaming it takes the rights to
    # delete and expunge there; looking and reading are not enough.
    reply = refused(s, f'RENAME "{shared}" "{shared}/Old"')
    assert reply == b'NO [NOPERM] insufficient rights: the "t" and "e" rights required', reply
    assert refused(s, f'RENAME "{shared}/Team" "Mine"') == b"NO renaming between accounts is not supported"
    ok(s, "SELECT INBOX")
    reply = refused(s, f'COPY 1 "{shared}/Team"')
    assert reply == b"NO copying between accounts is not supported; APPEND to the destination instead", reply
    untagged, _ = ok(owner, "STATUS INBOX (MESSAGES)")
    assert untagged == [f'* STATUS "INBOX" (MESSAGES {MESSAGES})\r\n'.encode()]


def test_delete_and_subscribe_of_another_accounts_mailboxes(server):
    # DELETE and SUBSCRIBE find a mailbox shared under "Other Users/" like
    # every other command: the holder of "x" deletes it, messages and all;
    # without "x" the missing right is named; the subscribed mark lives in
    # the owner's records, so nobody else sets it.
    owner = session(server, 8)
    for name in ("Shared", "Shared/Old", "Shared/Kept"):
        ok(owner, f"CREATE {name}")
    append(owner, "Shared/Old", 2)
    ok(owner, f'SETACL Shared/Old "{address(9)}" lrx')
    ok(owner, f'SETACL Shared/Kept "{address(9)}" lr')
    base = f"Other Users/{address(8)}"

    s = session(server, 9)
    other = b"NO subscription state for another account's mailbox cannot be recorded"
    for command in ("SUBSCRIBE", "UNSUBSCRIBE"):
        assert refused(s, f'{command} "{base}/Shared/Kept"') == other
        assert refused(s, f'{command} "{base}/Shared/Missing"') == b"NO [NONEXISTENT] no such mailbox"
    assert refused(s, f'DELETE "{base}/Shared/Kept"') == b'NO [NOPERM] insufficient rights: the "x" right required'
    assert refused(s, f'DELETE "{base}/Shared/Missing"') == b"NO [NONEXISTENT] no such mailbox"
    ok(s, f'SELECT "{base}/Shared/Old"')
    ok(s, f'DELETE "{base}/Shared/Old"')
    assert refused(s, "FETCH 1 (FLAGS)") == b"NO select a mailbox first"
    untagged, _ = ok(owner, 'LIST "" "Shared/*"')
    assert [name for _, name in listing(untagged)] == ["Shared/Kept"], untagged
    assert refused(owner, "STATUS Shared/Old (MESSAGES)") == b"NO [NONEXISTENT] no such mailbox"

    # The user's own mailboxes are subscribed as before.
    ok(s, "CREATE Mine")
    ok(s, "SUBSCRIBE Mine")
    untagged, _ = ok(s, 'LSUB "" "Mine"')
    assert [name for _, name in listing(untagged)] == ["Mine"], untagged
    assert refused(s, "SUBSCRIBE Nowhere") == b"NO [NONEXISTENT] no such mailbox"


def test_copy_of_messages_gone_meanwhile_is_refused(server):
    a = session(server, 4)
    ok(a, "CREATE Vanish")
    ok(a, "CREATE VDest")
    append(a, "Vanish", 3, r"(\Deleted)")
    ok(a, "SELECT Vanish")
    # Another session expunges the first two; this one still numbers them
    # 1 and 2, and the third 3.
    b = session(server, 4)
    ok(b, "SELECT Vanish")
    ok(b, "STORE 3 -FLAGS (\\Deleted)")
    ok(b, "EXPUNGE")
    for command in ["COPY 1:2 VDest", "COPY 2:3 VDest", "MOVE 1 VDest", "MOVE 1:3 VDest"]:
        untagged, done = a.command(command)
        assert done.split(b" ", 1)[1] == b"NO [EXPUNGEISSUED] a requested message has been expunged\r\n", \
            (command, done)
        assert untagged == [], (command, untagged)
    # Nothing was copied or moved, not even the message that is still there.
    untagged, _ = ok(a, "STATUS VDest (MESSAGES)")
    assert untagged == [b'* STATUS "VDest" (MESSAGES 0)\r\n']
    # The UID forms first tell the client of the expunges, then skip the
    # UIDs that name no message.
    untagged, done = ok(a, "UID COPY 1:3 VDest")
    assert untagged == [b"* 1 EXPUNGE\r\n", b"* 1 EXPUNGE\r\n", b"* 1 EXISTS\r\n"], untagged
    assert done.endswith(b" OK [COPYUID 1 3 1] copy done\r\n"), done
    # Its numbers are right again.
    untagged, done = ok(a, "MOVE 1 VDest")
    assert untagged == [b"* OK [COPYUID 1 3 2] moved\r\n", b"* 1 EXPUNGE\r\n"], untagged
