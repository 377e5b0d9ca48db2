"""Password guessing spread over many client networks, against the running
mirvakd: the lock-out counts failures per login name and source network
(nobody can lock another's name), and beside it a ceiling counts a name's
failures from all networks together (MIRVAK_AUTH_NAME_FAIL_MAX, here 12).

- IPv4: 37 loopback addresses (127.0.0.2 and on, bound as source addresses),
  four wrong passwords each (below the per-network lock-out), spread over
  IMAP, POP3, SMTP AUTH, ManageSieve, JMAP and DAV (HTTP Basic). The first
  12 are judged, the other 136 refused unread; then the right password is
  refused from a fresh address on every protocol, while the owner's
  address, which logged in before, and another name keep working.
- IPv6, in a private network namespace (netns.py) where mirvakd runs: one
  wrong password from each of 16 /64s; a fresh /64 is refused, another
  address of the owner's /64 (one network) is not.
- The count and the owner's networks live in the store: a restart keeps
  both, and another account's logins from many networks do not push the
  owner's out.
- What the counters may take: a name longer than any address is refused
  with nothing stored, and one network's counters are bounded
  (MIRVAK_AUTH_FAIL_RECORDS_PER_NETWORK, here 4), the oldest going first.
- With no limit set, failed logins are limited per address all the same.
"""

import base64
import http.client
import socket
import ssl

import pytest

from conftest import host_port, run_seed, unverified
from netns import NetNs

DOMAIN = "ceiling.example"
PASSWORD = "ceilingpw4login"
OWNER = f"user0@{DOMAIN}"
OTHER = f"user1@{DOMAIN}"
CEILING = 12


def seed(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Ceiling", "--domain", DOMAIN,
             "--mailboxes", "2", "--msgs-per-mailbox", "0", "--bytes-per-mailbox", "0", "--concurrency", "1")


def connect(addr, src, tls=False):
    host, port = host_port(addr)
    s = socket.create_connection((host.strip("[]"), port), timeout=20, source_address=(src, 0))
    return unverified().wrap_socket(s, server_hostname="localhost") if tls else s


def b64_plain(user, password):
    return base64.b64encode(f"\0{user}\0{password}".encode()).decode()


# What a password locked out from the client's network is answered (not a suspended account's words).
LOCKED = "password locked for logins from this network, try later"


# Each gives the answers to `passwords` tried for `user` from `src`, one
# connection per call: "ok", "bad" (judged and refused) or "locked".
def imap(d, src, user, passwords, field="imap_addr", tls=False):
    s = connect(d.addr(field), src, tls)
    f = s.makefile("rb")
    f.readline()
    out = []
    for i, pw in enumerate(passwords):
        s.sendall(f'a{i} LOGIN "{user}" "{pw}"\r\n'.encode())
        while not (line := f.readline().decode()).startswith(f"a{i} "):
            assert line, "connection closed"
        out.append({"a%d OK logged in" % i: "ok", "a%d NO bad credentials" % i: "bad",
                    f"a{i} NO [UNAVAILABLE] {LOCKED}": "locked"}.get(line.strip(), line))
    s.close()
    return out


def pop3(d, src, user, passwords):
    s = connect(d.addr("pop3_addr"), src)
    f = s.makefile("rb")
    f.readline()
    out = []
    for pw in passwords:
        s.sendall(f"USER {user}\r\nPASS {pw}\r\n".encode())
        f.readline()
        line = f.readline().decode().strip()
        out.append("ok" if line.startswith("+OK") else {"-ERR [AUTH] bad credentials": "bad",
                                                        f"-ERR [AUTH] {LOCKED}": "locked"}.get(line, line))
    s.close()
    return out


def smtp(d, src, user, passwords):
    s = connect(d.addr("submission_addr"), src)
    f = s.makefile("rb")

    def reply():
        while (line := f.readline().decode())[3:4] == "-":
            pass
        return line.strip()

    reply()
    s.sendall(b"EHLO ceiling.test\r\n")
    reply()
    out = []
    for pw in passwords:
        s.sendall(f"AUTH PLAIN {b64_plain(user, pw)}\r\n".encode())
        line = reply()
        out.append({"235": "ok", "535": "bad", "454": "locked"}.get(line[:3], line))
    s.close()
    return out


def sieve(d, src, user, passwords):
    s = connect(d.addr("managesieve_addr"), src)
    f = s.makefile("rb")

    def status():
        while not (line := f.readline().decode()).startswith(("OK", "NO", "BYE")):
            assert line, "connection closed"
        return line.strip()

    status()
    out = []
    for pw in passwords:
        s.sendall(f'AUTHENTICATE "PLAIN" "{b64_plain(user, pw)}"\r\n'.encode())
        line = status()
        out.append({'OK "authenticated"': "ok", 'NO "bad credentials"': "bad",
                    f'NO "{LOCKED}"': "locked"}.get(line, line))
    s.close()
    return out


def http_basic(method, path):
    # JMAP and DAV answer 401 to a refused password, locked or not.
    def attempt(d, src, user, passwords):
        host, port = host_port(d.addr("jmap_addr"))
        out = []
        for pw in passwords:
            c = http.client.HTTPConnection(host, port, timeout=20, source_address=(src, 0))
            token = base64.b64encode(f"{user}:{pw}".encode()).decode()
            c.request(method, path, headers={"Authorization": "Basic " + token, "Depth": "0"})
            status = c.getresponse().status
            c.close()
            out.append("ok" if status in (200, 207) else "refused" if status == 401 else status)
        return out
    return attempt


PROTOCOLS = {"imap": imap, "pop3": pop3, "smtp": smtp, "sieve": sieve,
             "jmap": http_basic("GET", "/jmap/session"), "dav": http_basic("PROPFIND", "/dav/")}


def test_guessing_spread_over_ipv4_addresses_meets_the_ceiling_on_every_protocol(mirvakd):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_DAV": "on",
                       "MIRVAK_AUTH_NAME_FAIL_MAX": str(CEILING), "MIRVAK_AUTH_NAME_FAIL_WINDOW_SECS": "3600"})
    # The owner logs in from 127.0.0.1 first.
    assert imap(d, "127.0.0.1", OWNER, [PASSWORD]) == ["ok"]
    names = list(PROTOCOLS)
    answers = []
    for i in range(37):
        answers += [(names[i % 6], a) for a in PROTOCOLS[names[i % 6]](d, f"127.0.0.{i + 2}", OWNER, ["guess"] * 4)]
    assert len(answers) == 148
    # The first twelve are judged; the others refused unread (the line
    # protocols say the account is locked, HTTP refuses as for a bad one).
    for n, (proto, got) in enumerate(answers):
        if proto in ("jmap", "dav"):
            assert got == "refused", (n, proto, got)
        else:
            assert got == ("bad" if n < CEILING else "locked"), (n, proto, got)
    (warned,) = d.lines_with("login name over its ceiling of failed passwords")
    assert f"failures={CEILING}" in warned, warned

    for proto, attempt in PROTOCOLS.items():
        fresh = "refused" if proto in ("jmap", "dav") else "locked"
        # The right password from a fresh address: refused for this name...
        assert attempt(d, "127.0.0.40", OWNER, [PASSWORD]) == [fresh], proto
        # ...while the owner's own address and another name go on.
        assert attempt(d, "127.0.0.1", OWNER, [PASSWORD]) == ["ok"], proto
        assert attempt(d, "127.0.0.40", OTHER, [PASSWORD]) == ["ok"], proto
    assert d.stop() == 0


def test_guessing_spread_over_ipv6_networks_meets_the_ceiling(mirvakd, cert):
    seed(mirvakd)
    with NetNs(["2001:db8::/48"]) as ns:
        d = mirvakd.start({**cert, "MIRVAK_MAILAUTH": "off", "MIRVAK_IMAPS_ADDR": "[::]:0",
                           "MIRVAK_AUTH_NAME_FAIL_MAX": str(CEILING)}, netns=ns.name)
        server = "[2001:db8::1]:" + d.addr("imaps_addr").rsplit(":", 1)[1]

        class At:
            def addr(self, field):
                return server

        def login(src, user, passwords):
            with ns.entered():
                return imap(At(), src, user, passwords, tls=True)

        assert login("2001:db8:0:1::1", OWNER, [PASSWORD]) == ["ok"]
        # One /64 is one network: five failures from its addresses lock it.
        assert login("2001:db8:0:2::1", OWNER, ["guess"] * 4) == ["bad"] * 4
        assert login("2001:db8:0:2::ffff", OWNER, ["guess", PASSWORD]) == ["locked", "locked"]
        # Spread over /64s, one guess each: seven more reach the ceiling.
        spread = [login(f"2001:db8:0:{0x10 + k:x}::7", OWNER, ["guess"])[0] for k in range(10)]
        assert spread == ["bad"] * 7 + ["locked"] * 3, spread
        assert login("2001:db8:0:99::1", OWNER, [PASSWORD]) == ["locked"]
        # Another address of the owner's /64, and another name, go on.
        assert login("2001:db8:0:1::abcd", OWNER, [PASSWORD]) == ["ok"]
        assert login("2001:db8:0:99::1", OTHER, [PASSWORD]) == ["ok"]
        assert d.stop() == 0


def test_the_owners_networks_survive_restarts_and_other_accounts_logins(mirvakd):
    # The default ceiling (50 failures of a name an hour), counted in the store.
    seed(mirvakd)
    env = {"MIRVAK_MAILAUTH": "off"}
    d = mirvakd.start(env)
    assert imap(d, "127.0.0.1", OWNER, [PASSWORD]) == ["ok"]
    assert d.stop() == 0
    d = mirvakd.start(env)
    # Another account logs in from many networks: the owner's stay hers.
    for i in range(24):
        assert imap(d, f"127.0.5.{i + 1}", OTHER, [PASSWORD]) == ["ok"], i
    # Strangers guess, four times per address (below each network's lock-out).
    answers = []
    for i in range(14):
        answers += imap(d, f"127.0.6.{i + 1}", OWNER, ["guess"] * 4)
    assert answers == ["bad"] * 50 + ["locked"] * 6, answers
    assert imap(d, "127.0.6.200", OWNER, [PASSWORD]) == ["locked"]
    assert imap(d, "127.0.0.1", OWNER, [PASSWORD]) == ["ok"]
    # The count, too, outlives a restart.
    assert d.stop() == 0
    d = mirvakd.start(env)
    assert imap(d, "127.0.6.201", OWNER, [PASSWORD]) == ["locked"]
    assert imap(d, "127.0.0.1", OWNER, [PASSWORD]) == ["ok"]
    assert d.stop() == 0


def test_failure_counters_take_no_over_long_name_and_are_bounded_per_network(mirvakd):
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off", "MIRVAK_AUTH_FAIL_RECORDS_PER_NETWORK": "4"})
    at = "@" + DOMAIN
    longest = "x" * (320 - len(at)) + at
    # The longest name an address can have is counted (and locked)...
    assert imap(d, "127.0.7.1", longest, ["guess"] * 5) == ["bad"] * 4 + ["locked"]
    # ...one byte more is nobody's: refused, and nothing is kept of it.
    assert imap(d, "127.0.7.2", "x" + longest, ["guess"] * 5) == ["bad"] * 5
    # One network's counters: past four, the one failed on longest ago goes.
    assert imap(d, "127.0.7.3", "a" + at, ["guess"] * 4) == ["bad"] * 4
    for i in range(4):
        assert imap(d, "127.0.7.3", f"b{i}{at}", ["guess"]) == ["bad"]
    assert imap(d, "127.0.7.3", "a" + at, ["guess"]) == ["bad"]
    assert d.stop() == 0


def test_failed_logins_are_limited_per_address_by_default(mirvakd):
    # No MIRVAK_LIMIT_* set: each password protocol limits failures per
    # address on its own (IMAP, POP3, ManageSieve, JMAP 10; submission 5),
    # loopback addresses like any other.
    seed(mirvakd)
    d = mirvakd.start({"MIRVAK_MAILAUTH": "off"})
    s = connect(d.addr("imap_addr"), "127.0.8.1")
    f = s.makefile("rb")
    f.readline()
    answers = []
    for i in range(11):
        s.sendall(f'a{i} LOGIN "nobody{i}@{DOMAIN}" "guess"\r\n'.encode())
        answers.append(f.readline().decode().strip())
    s.close()
    assert answers == [f"a{i} NO bad credentials" for i in range(10)] + [
        "a10 NO [LIMIT] too many failed attempts, try later"], answers
    jmap = [http_basic("GET", "/jmap/session")(d, "127.0.8.2", f"nobody{i}@{DOMAIN}", ["guess"])[0]
            for i in range(11)]
    assert jmap == ["refused"] * 10 + [429], jmap
    sub = [smtp(d, "127.0.8.3", f"nobody{i}@{DOMAIN}", ["guess"])[0] for i in range(6)]
    # (454, which smtp() reads as "locked": no name here failed twice.)
    assert sub == ["bad"] * 5 + ["locked"], sub
    # Another address is not touched.
    assert imap(d, "127.0.8.4", OWNER, [PASSWORD]) == ["ok"]
    assert d.stop() == 0
