"""Where outbound delivery connects, against the running mirvakd. The recipient domain's DNS names
the hosts, so the daemon runs in a private network namespace (netns.py) with its own loopback DNS
stub (dnsstub.py) and listeners, and mail goes direct to MX (no smarthost):

- an MX host at `localhost.`, with an MTA-STS record whose policy host is loopback too: no listener
  sees a connection, and the sender's notification says it is a mail loop without a word of what
  the internal listener would have said;
- an MX host at a private address (a local route in the namespace): refused and bounced, unless
  MIRVAK_OUTBOUND_ALLOW_NETWORKS names its network, when the listener there takes the message;
  the address questions of the MX host went to the configured resolver (the system's knows no
  such name).
"""

import email
import email.policy
import smtplib
import socket
import ssl
import threading
import time
from contextlib import ExitStack

import pytest

import dnsstub
from conftest import run_seed
from netns import NetNs
from test_bounces import report
from test_delivery import mailbox
from test_smtp import make_cert
from test_submission import DKIM_DOMAIN, dkim_key  # noqa: F401 (fixture)

DOMAIN = "reach-sender.example.net"
PASSWORD = "reachpw4smtp"
BANNER = "INTERNAL-ONLY-SECRET-BANNER"
PRIVATE_NET = "10.77.0.0/24"
PRIVATE_MX = "10.77.0.9"
WAIT = 30


class Listener:
    """A TCP listener made in the calling thread's namespace. As SMTP (`smtp=True`) it takes one
    message per connection (or, with `refuse`, answers everything with that line); otherwise it
    only counts connections."""

    def __init__(self, address, port, smtp=True, refuse=None):
        self.sock = socket.create_server((address, port), family=socket.AF_INET6 if ":" in address else socket.AF_INET)
        self.smtp, self.refuse = smtp, refuse
        self.connections = 0
        self.messages = []
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        with conn:
            if not self.smtp:
                return
            conn.settimeout(WAIT)
            f = conn.makefile("rwb")
            say = lambda line: (f.write(line.encode() + b"\r\n"), f.flush())  # noqa: E731
            say(self.refuse or "220 sink.reach.example ESMTP")
            data = None
            while True:
                line = f.readline()
                if not line:
                    return
                if data is not None:
                    if line in (b".\r\n", b".\n"):
                        with self.lock:
                            self.messages.append(b"".join(data))
                        data = None
                        say("250 2.0.0 taken")
                    else:
                        data.append(line)
                    continue
                verb = line[:4].upper()
                if self.refuse:
                    say(self.refuse)
                elif verb == b"QUIT":
                    say("221 bye")
                    return
                elif verb == b"DATA":
                    data = []
                    say("354 go on")
                else:
                    say("250 sink.reach.example")

    def close(self):
        self.sock.close()


def start(mirvakd, tmp_path, ns, dns, key, extra=None):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Reach", "--domain", DOMAIN,
             "--mailboxes", "1", "--msgs-per-mailbox", "0", "--concurrency", "1")
    cert, tls_key = make_cert(tmp_path)
    env = {"MIRVAK_TLS_CERT": str(cert), "MIRVAK_TLS_KEY": str(tls_key), "MIRVAK_MAILAUTH": "off",
           "MIRVAK_DKIM_KEY": str(key), "MIRVAK_DKIM_DOMAIN": DKIM_DOMAIN, "MIRVAK_DNS_SERVER": dns}
    env.update(extra or {})
    return mirvakd.start(env, netns=ns.name)


def submit(d, ns, rcpt, subject):
    account = f"user0@{DOMAIN}"
    msg = (f"From: {account}\r\nTo: {rcpt}\r\nSubject: {subject}\r\n"
           f"Message-ID: <{subject}@{DOMAIN}>\r\n\r\nwhere does this go\r\n").encode()
    host, port = d.addr("submission_addr").rsplit(":", 1)
    with ns.entered(), smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.starttls(context=ssl._create_unverified_context())
        s.login(account, PASSWORD)
        assert s.sendmail(account, [rcpt], msg) == {}
    return account


def notification(mirvakd, account):
    deadline = time.monotonic() + WAIT
    while True:
        got = mailbox(mirvakd, account)
        if got:
            return got[0][2]
        assert time.monotonic() < deadline, "no delivery status notification arrived"
        time.sleep(0.2)


def diagnostic(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    part = next(p for p in msg.walk() if p.get_content_type() == "message/delivery-status")
    return str(part.get_payload()[1]["Diagnostic-Code"])


def test_an_mx_at_loopback_is_a_loop_and_connects_nowhere(mirvakd, tmp_path, dkim_key):
    domain = "loopmx.reach.example.net"
    dnsstub.add(domain, "MX", "10 localhost.")
    dnsstub.add(f"_mta-sts.{domain}", "TXT", '"v=STSv1; id=20270101"')
    dnsstub.add(f"mta-sts.{domain}", "A", "127.0.0.1")
    with NetNs() as ns, ExitStack() as stack:
        with ns.entered():
            listeners = [Listener("127.0.0.1", 25, refuse=f"554 5.7.1 {BANNER} refused"),
                         Listener("127.0.0.1", 443, smtp=False)]
            if socket.has_ipv6:
                listeners.append(Listener("::1", 25, refuse=f"554 5.7.1 {BANNER} refused"))
            dns = stack.enter_context(dnsstub.serve_here())
        for listener in listeners:
            stack.callback(listener.close)
        d = start(mirvakd, tmp_path, ns, dns, dkim_key[0], {"MIRVAK_MTA_STS": "enforce"})
        account = submit(d, ns, f"x@{domain}", "loop")
        raw = notification(mirvakd, account)
        assert report(raw) == [(f"rfc822; x@{domain}", "failed", "5.4.6")]
        said = diagnostic(raw)
        assert said.startswith("smtp; local: 5.4.6 mail loop: localhost resolves to "), said
        assert BANNER.encode() not in raw
        d.wait_for("an MX host was refused: its addresses are not reached by outbound delivery")
        assert [listener.connections for listener in listeners] == [0] * len(listeners)
        # The policy host's address was asked of the configured resolver, and not connected to.
        assert "A" in dnsstub.asked(f"mta-sts.{domain}")
        assert BANNER not in d.log
        assert d.stop() == 0


@pytest.mark.parametrize("allow,delivered", [(None, False), ("192.0.2.0/24, " + PRIVATE_NET, True)])
def test_an_mx_in_a_private_network_is_reached_only_when_allowed(mirvakd, tmp_path, dkim_key, allow, delivered):
    domain = f"private{int(delivered)}.reach.example.net"
    mx = f"mx.{domain}"
    dnsstub.add(domain, "MX", f"10 {mx}.")
    dnsstub.add(mx, "A", PRIVATE_MX)
    with NetNs([PRIVATE_NET]) as ns, ExitStack() as stack:
        with ns.entered():
            sink = Listener(PRIVATE_MX, 25)
            dns = stack.enter_context(dnsstub.serve_here())
        stack.callback(sink.close)
        extra = {"MIRVAK_OUTBOUND_ALLOW_NETWORKS": allow} if allow else {}
        d = start(mirvakd, tmp_path, ns, dns, dkim_key[0], extra)
        account = submit(d, ns, f"y@{domain}", f"private{int(delivered)}")
        if delivered:
            deadline = time.monotonic() + WAIT
            while not sink.messages:
                assert time.monotonic() < deadline, "the allowed relay got nothing"
                time.sleep(0.1)
            assert b"where does this go" in sink.messages[0]
            assert mailbox(mirvakd, account) == []
            d.wait_for("outbound delivery also reaches MX and MTA-STS hosts in these networks")
        else:
            raw = notification(mirvakd, account)
            assert report(raw) == [(f"rfc822; y@{domain}", "failed", "5.4.4")]
            said = diagnostic(raw)
            assert said == (f"smtp; local: 5.4.4 {mx} resolves to {PRIVATE_MX}, inside a private network, which "
                            "outbound connections do not reach; nothing was sent to it"), said
            assert sink.connections == 0
        # The MX host's addresses came from the configured resolver.
        assert {"A", "AAAA"} <= set(dnsstub.asked(mx))
        assert d.stop() == 0


def test_an_unreadable_network_list_stops_the_start(mirvakd):
    status, d = mirvakd.run_to_exit({"MIRVAK_OUTBOUND_ALLOW_NETWORKS": "10.0.0.0/8, intranet"})
    assert status == 78, d.log + d.stderr
    assert "invalid MIRVAK_OUTBOUND_ALLOW_NETWORKS: " in d.stderr and "intranet" in d.stderr, d.stderr
    assert "is not an IP address or network" in d.stderr, d.stderr
