"""SEARCH, SORT, THREAD and ACL against the real mirvakd over a store filled
by mirvak-seed: python3's imaplib searches the seeded INBOX, and two seeded
accounts share a mailbox over two sessions (grant, use, revoke).
"""

import imaplib

from test_imap_seeded import ACCOUNTS, MESSAGES, PASSWORD, WAIT, address, seeded  # noqa: F401

SHARED = '"Other Users/%s/Shared"'


def session(host, port, i):
    c = imaplib.IMAP4(host, port, timeout=WAIT)
    assert c.login(address(i), PASSWORD)[0] == "OK"
    return c


def test_search_sort_thread_on_the_seeded_inbox(seeded):
    _, host, port = seeded
    assert ACCOUNTS >= 2 and MESSAGES == 4
    c = session(host, port, 0)
    assert c.select("INBOX")[0] == "OK"
    assert c.search(None, "ALL") == ("OK", [b"1 2 3 4"])
    # Every seeded message is from its own sender, with its own subject.
    for seq in range(1, MESSAGES + 1):
        typ, data = c.search(None, 'SUBJECT "seed 0/%d"' % (seq - 1))
        assert typ == "OK" and data == [str(seq).encode()], data
        assert c.search(None, "FROM sender%d@" % (seq - 1)) == ("OK", [str(seq).encode()])
    assert c.search(None, "SENTON 1-Jan-2026") == ("OK", [b"1 2 3 4"])
    # One-character words are no search terms: "seed 0/3" asks for "seed".
    assert c.search(None, "TEXT", '"seed 0/3"') == ("OK", [b"1 2 3 4"])
    assert c.search(None, "TEXT", "sender3") == ("OK", [b"4"])
    assert c.search(None, "NOT", "TEXT", "sender3") == ("OK", [b"1 2 3"])
    assert c.sort("(REVERSE ARRIVAL)", "UTF-8", "ALL")[0] == "OK"
    assert c.sort("(SUBJECT)", "UTF-8", "ALL") == ("OK", [b"1 2 3 4"])
    assert c.sort("(REVERSE SUBJECT)", "UTF-8", "ALL") == ("OK", [b"4 3 2 1"])
    # Equal Date headers: the threads follow the sequence numbers.
    assert c.thread("ORDEREDSUBJECT", "UTF-8", "ALL") == ("OK", [b"(1)(2)(3)(4)"])
    typ, data = c.uid("SEARCH", "ALL")
    uids = data[0].split()
    assert len(uids) == MESSAGES
    typ, data = c._simple_command("UID", "SEARCH", "RETURN", "(MIN MAX COUNT)", "ALL")
    assert typ == "OK"
    esearch = c.untagged_responses.pop("ESEARCH")[0]
    assert esearch.endswith(b"UID MIN %s MAX %s COUNT 4" % (uids[0], uids[-1])), esearch
    c.logout()


def test_acl_between_two_seeded_accounts(seeded):
    _, host, port = seeded
    owner = session(host, port, 0)
    reader = session(host, port, 1)
    shared = SHARED % address(0)
    assert owner.create("Shared")[0] == "OK"
    for k in range(3):
        msg = ("From: a@x.example\r\nSubject: %s\r\n\r\nbody %d\r\n" % (["Plan", "Re: plan", "Other"][k], k)).encode()
        assert owner.append("Shared", None, None, msg)[0] == "OK"

    # Nothing is visible before the grant.
    typ, data = reader.select(shared)
    assert typ == "NO" and b"NONEXISTENT" in data[0], data

    # Grant: the reader reads, searches and threads the owner's mailbox.
    assert owner.setacl("Shared", address(1), "lrs")[0] == "OK"
    typ, data = owner.getacl("Shared")
    assert data == [b'"Shared" "%s" lrswipkxteacd "%s" lrs' % (address(0).encode(), address(1).encode())], data
    typ, data = reader.myrights(shared)
    assert typ == "OK" and data[0].endswith(b" lrs"), data
    typ, data = reader.select(shared)
    assert typ == "OK" and data == [b"3"], data
    assert reader.search(None, "SUBJECT plan") == ("OK", [b"1 2"])
    assert reader.sort("(SUBJECT)", "UTF-8", "ALL") == ("OK", [b"3 1 2"])
    assert reader.thread("ORDEREDSUBJECT", "UTF-8", "ALL") == ("OK", [b"(1 2)(3)"])
    typ, data = reader.append(shared, None, None, b"Subject: x\r\n\r\ny\r\n")
    assert typ == "NO" and b"NOPERM" in data[0], data

    # Revoke: the reader's next command on the selected mailbox is refused.
    assert owner.deleteacl("Shared", address(1))[0] == "OK"
    typ, data = reader.search(None, "ALL")
    assert typ == "NO" and b"NONEXISTENT" in data[0], data
    typ, data = reader.myrights(shared)
    assert typ == "NO" and b"NONEXISTENT" in data[0], data
    owner.logout()
    reader.logout()
