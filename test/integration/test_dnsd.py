"""mirvak-dnsd against independent DNS tools: dig and delv (BIND), kdig (Knot),
drill and ldns-verify-zone (ldns), dnssec-verify, dnspython, and unbound as a
validating resolver whose only trust anchor is our DS. The zones come from a
zone feed served over mutual TLS by the test itself."""

import errno
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

import dns.dnssec
import dns.flags
import dns.message
import dns.name
import dns.query
import dns.rdatatype
import dns.rrset
import pytest

from conftest import FDB_CLUSTER_FILE, SANITIZER_MARKS, build_dir, free_port

DNSD = build_dir() / "app" / "mirvak-dnsd" / "mirvak-dnsd"
ZONES_TOOL = build_dir() / "test" / "tools" / "mirvak-test-dnszones"
ZONE = "example.test"


def free_udp_tcp_port():
    for _ in range(50):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port")


def make_zones(tmp_path, *domains, expiration=None):
    out = tmp_path / f"zones-{len(list(tmp_path.iterdir()))}"
    out.mkdir()
    args = [str(ZONES_TOOL), "--sign", "--feed", str(out / "feed.json"), "--zonedir", str(out / "z"),
            "--ds", str(out / "ds")]
    for d in domains:
        args += ["--domain", d]
    if expiration is not None:
        args += ["--expiration", str(expiration)]
    subprocess.run(args, check=True, env={**os.environ, "MIRVAK_DNS_MAIL_IPV4": "192.0.2.25"})
    return out


class FeedServer:
    """GET /zones over TLS that requires a client certificate from the test CA."""

    def __init__(self, pki):
        self.body = b""
        self.status = 200
        self.requests = 0
        self.etag = None  # with a tag: a request naming it gets 304
        self.conditions = []  # the If-None-Match of each request
        self.paths = []  # the target of each request
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests += 1
                owner.conditions.append(self.headers.get("If-None-Match"))
                owner.paths.append(self.path)
                if self.path != "/zones" or owner.status != 200:
                    self.send_response(owner.status if owner.status != 200 else 404)
                    self.end_headers()
                    return
                if owner.etag and self.headers.get("If-None-Match") == owner.etag:
                    self.send_response(304)
                    self.send_header("ETag", owner.etag)
                    self.end_headers()
                    return
                self.send_response(200)
                if owner.etag:
                    self.send_header("ETag", owner.etag)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(owner.body)))
                self.end_headers()
                self.wfile.write(owner.body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pki / "cell.pem", pki / "cell.key")
        ctx.load_verify_locations(pki / "ca.pem")
        ctx.verify_mode = ssl.CERT_REQUIRED
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Dnsd:
    def __init__(self, env):
        self.port = free_udp_tcp_port()
        full = {"PATH": os.environ["PATH"], "MIRVAK_DNS_ADDR": f"127.0.0.1:{self.port}", **env}
        # The sanitizers' options (make asan) reach the daemon too.
        full.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS")})
        # Direct mode reads the store mirvakd writes: on the FoundationDB run, that cluster.
        if FDB_CLUSTER_FILE and "MIRVAK_DATA_DIR" in full:
            full["MIRVAK_FDB_CLUSTER_FILE"] = FDB_CLUSTER_FILE
            if os.environ.get("MIRVAK_FDB_LIBRARY"):
                full["MIRVAK_FDB_LIBRARY"] = os.environ["MIRVAK_FDB_LIBRARY"]
        # Its own working directory: a daemon run without MIRVAK_DATA_DIR opens
        # the default store there (./var/data), never in the checkout.
        self.cwd = tempfile.mkdtemp(prefix="mirvak-dnsd-")
        self.proc = subprocess.Popen([str(DNSD)], env=full, cwd=self.cwd, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise AssertionError(f"mirvak-dnsd exited: {self.lines}")
                time.sleep(0.05)
        raise AssertionError("mirvak-dnsd did not listen")

    def _read(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def wait_for(self, text, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any(text in l for l in self.lines):
                return next(l for l in self.lines if text in l)
            time.sleep(0.05)
        raise AssertionError(f"no line with {text!r} in {self.lines}")

    def query(self, name, rdtype, tcp=False, **kw):
        q = dns.message.make_query(name, rdtype, **kw)
        if tcp:
            return dns.query.tcp(q, "127.0.0.1", port=self.port, timeout=3)
        return dns.query.udp(q, "127.0.0.1", port=self.port, timeout=3)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.cwd, ignore_errors=True)
        # A sanitized build (make asan) prints its reports on standard error.
        self._reader.join(5)
        reports = [l for l in self.lines if any(m in l for m in SANITIZER_MARKS)]
        if reports:
            pytest.fail("mirvak-dnsd printed a sanitizer report:\n" + "\n".join(self.lines), pytrace=False)


@pytest.fixture
def feed(pki):
    f = FeedServer(pki)
    yield f
    f.close()


@pytest.fixture
def started(pki, feed):
    procs = []

    def start(zone_dir, **env):
        feed.body = (zone_dir / "feed.json").read_bytes()
        base = {"MIRVAK_DNS_FEED_HOST": "127.0.0.1", "MIRVAK_DNS_FEED_PORT": str(feed.port),
                "MIRVAK_DNS_FEED_SERVER_NAME": "localhost", "MIRVAK_DNS_FEED_CA": str(pki / "ca.pem"),
                "MIRVAK_DNS_FEED_CERT": str(pki / "client.pem"), "MIRVAK_DNS_FEED_KEY": str(pki / "client.key")}
        d = Dnsd({**base, **env})
        procs.append(d)
        return d

    yield start
    for d in procs:
        d.stop()


def tool(*args, check=True):
    r = subprocess.run(args, capture_output=True, text=True, timeout=30)
    if check:
        assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout + r.stderr


def ds_of(zone_dir):
    return (zone_dir / "ds").read_text().split()


# ---- configuration ---------------------------------------------------------------


def test_configuration_refusals(tmp_path, pki):
    key = tmp_path / "master.key"
    key.write_text("ab\n")
    good_key = tmp_path / "good.key"
    good_key.write_text("00" * 32)
    only_key = tmp_path / "only-key.pem"
    only_key.write_text((pki / "client.key").read_text())
    feed = {"MIRVAK_DNS_FEED_HOST": "127.0.0.1", "MIRVAK_DNS_FEED_CA": str(pki / "ca.pem"),
            "MIRVAK_DNS_FEED_CERT": str(pki / "client.pem"), "MIRVAK_DNS_FEED_KEY": str(pki / "client.key")}
    cases = [
        ({"MIRVAK_DNSSEC": "Sign"}, 2, "Error: MIRVAK_DNSSEC=Sign is not one of sign|off"),
        ({"MIRVAK_DNSSEC": "sign", "MIRVAK_DNS_FEED_HOST": "x"}, 2,
         "dns: MIRVAK_DNSSEC=sign requires MIRVAK_DNS_MASTER_KEY_FILE"),
        ({"MIRVAK_DNSSEC": "sign", "MIRVAK_DNS_MASTER_KEY_FILE": str(key)}, 2,
         "dns: cannot load master key: master key unavailable: need 32 bytes (64 hex chars), got 1"),
        ({"MIRVAK_DNSSEC": "sign", "MIRVAK_DNS_MASTER_KEY_FILE": str(good_key), "MIRVAK_DNS_FEED_HOST": "x"}, 2,
         "dns: MIRVAK_DNS_FEED_HOST is set, so MIRVAK_DNS_FEED_CA is required"),
        ({**feed, "MIRVAK_DNSSEC": "sign", "MIRVAK_DNS_MASTER_KEY_FILE": str(good_key)}, 2,
         "dns: MIRVAK_DNSSEC=sign is meaningless in feed mode (the control plane signs); REMOVE the master key from this host"),
        ({**feed, "MIRVAK_DNS_FEED_PORT": "-1"}, 2, "Error: MIRVAK_DNS_FEED_PORT=-1 is not a whole number"),
        ({**feed, "MIRVAK_DNS_FEED_PORT": "65536"}, 2, "dns: MIRVAK_DNS_FEED_PORT must be a port number"),
        ({**feed, "MIRVAK_DNS_FEED_CA": str(only_key)}, 2,
         f"dns: feed client: {only_key}: no certificates \u2014 nothing would be trusted"),
        ({**feed, "MIRVAK_DNS_FEED_CERT": str(tmp_path / "missing.pem")}, 2,
         f"Error: MIRVAK_DNS_FEED_CERT={tmp_path / 'missing.pem'}: the file cannot be read"),
        ({**feed, "MIRVAK_DNS_FEED_KEY": str(pki / "cell.key")}, 2, "dns: feed client: client certificate and key do not match: "),
        ({"MIRVAK_DNS_ADDR": "localhost:53"}, 1, "Error: "),
    ]
    for env, status, text in cases:
        r = subprocess.run([str(DNSD)], env={"PATH": os.environ["PATH"], **env}, capture_output=True, text=True,
                           timeout=10)
        assert r.returncode == status, (env, r.stderr)
        assert r.stderr.startswith(text), (env, r.stderr)
    # Arguments: --help and --version answer on standard output; anything else is refused before
    # the store is opened or a port bound (the working directory stays empty).
    version = re.search(r"project\(mirvak VERSION (\S+)", (build_dir().parent / "CMakeLists.txt").read_text())
    for args, status, out, err in [
            (["--help"], 0, "usage: mirvak-dnsd [--help | --version]", ""),
            (["-h"], 0, "usage: mirvak-dnsd [--help | --version]", ""),
            (["--version"], 0, f"mirvak-dnsd {version.group(1)}\n" if version else "mirvak-dnsd ", ""),
            (["--verison"], 2, "", 'mirvak-dnsd: unknown argument "--verison"\nusage: mirvak-dnsd'),
            (["x", "--help"], 2, "", 'mirvak-dnsd: unknown argument "x"\nusage: mirvak-dnsd'),
            (["-help"], 2, "", 'mirvak-dnsd: unknown argument "-help"')]:
        cwd = tmp_path / f"cwd-{len(list(tmp_path.iterdir()))}"
        cwd.mkdir()
        r = subprocess.run([str(DNSD), *args], capture_output=True, text=True, timeout=10, cwd=cwd,
                           env={"PATH": os.environ["PATH"]})
        assert (r.returncode, r.stdout.startswith(out), r.stderr.startswith(err)) == (status, True, True), (args, r)
        assert list(cwd.iterdir()) == [], args
    usage = subprocess.run([str(DNSD), "--help"], capture_output=True, text=True, timeout=10).stdout
    assert "docs/operations.md" in usage and "dnssec-design" not in usage
    for name in ("MIRVAK_DNS_FEED_HOST", "MIRVAK_DNS_FEED_CA", "MIRVAK_DATA_DIR", "MIRVAK_FDB_CLUSTER_FILE"):
        assert name in usage, name


def test_a_listener_that_cannot_bind_stops_the_server(tmp_path):
    # The TCP side of the port is taken, the UDP side free: no UDP-only server.
    port = free_udp_tcp_port()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen(1)
        cwd = tmp_path / "cwd"
        cwd.mkdir()
        r = subprocess.run([str(DNSD)], capture_output=True, text=True, timeout=20, cwd=cwd,
                           env={"PATH": os.environ["PATH"], "MIRVAK_DNS_ADDR": f"127.0.0.1:{port}",
                                "MIRVAK_DNS_ALSO_SERVE": "named.test"})
    assert r.returncode == 1, r
    assert f"dns: cannot serve TCP on 127.0.0.1:{port} (MIRVAK_DNS_ADDR): Address already in use" in r.stderr, r


def test_the_ports_are_bound_before_the_server_says_it_serves(tmp_path):
    # A client that sends its first query on the "serving" line must find the
    # UDP port open (a datagram to an unbound port is lost): at that line the
    # port is taken, and the query is answered.
    port = free_udp_tcp_port()
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    proc = subprocess.Popen([str(DNSD)], cwd=cwd, stderr=subprocess.PIPE, text=True,
                            env={"PATH": os.environ["PATH"], "MIRVAK_DNS_ADDR": f"127.0.0.1:{port}",
                                 "MIRVAK_DNS_ALSO_SERVE": "named.test", "MIRVAK_DNS_RRL": "off"})
    try:
        for line in proc.stderr:
            if line.startswith("dns: serving"):
                break
        else:
            raise AssertionError("mirvak-dnsd ended before serving")
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            with socket.socket(socket.AF_INET, kind) as probe:
                with pytest.raises(OSError) as taken:
                    probe.bind(("127.0.0.1", port))
                assert taken.value.errno == errno.EADDRINUSE, kind
        r = dns.query.udp(dns.message.make_query("named.test", "SOA"), "127.0.0.1", port=port, timeout=3)
        assert r.rcode() == dns.rcode.NOERROR and r.answer, r
    finally:
        proc.kill()
        proc.wait()


def test_direct_mode_serves_named_domains(tmp_path):
    d = Dnsd({"MIRVAK_DNS_ALSO_SERVE": " Named.Test ,,", "MIRVAK_DNS_RRL": "off"})
    try:
        line = d.wait_for("dns: serving")
        assert line == f"dns: serving 1 zone(s) on 127.0.0.1:{d.port} (rrl OFF, dnssec off)"
        # The default plane is not fit to publish, and the server says so at start.
        assert "dns: WARNING the zones publish the mail address 127.0.0.1 (MIRVAK_DNS_MAIL_IPV4 unset)" in \
            d.wait_for("MIRVAK_DNS_MAIL_IPV4")
        assert "ns1.<domain> as its only name server" in d.wait_for("MIRVAK_DNS_NS is unset")
        out = tool("kdig", f"@127.0.0.1", "-p", str(d.port), "named.test", "MX", "+norec")
        assert "status: NOERROR" in out and "10 mail.named.test." in out
    finally:
        d.stop()
    named = Dnsd({"MIRVAK_DNS_ALSO_SERVE": "named.test", "MIRVAK_DNS_MAIL_IPV4": "192.0.2.25",
                  "MIRVAK_DNS_NS": "localhost,ns.nowhere.invalid"})
    try:
        named.wait_for("dns: serving")
        assert "localhost (MIRVAK_DNS_NS) resolves only to loopback" in named.wait_for("localhost (MIRVAK_DNS_NS)")
        assert "ns.nowhere.invalid (MIRVAK_DNS_NS) does not resolve" in named.wait_for("ns.nowhere.invalid")
        assert not any("MIRVAK_DNS_MAIL_IPV4" in l for l in named.lines)
    finally:
        named.stop()
    empty = Dnsd({})
    try:
        empty.wait_for("dns: WARNING serving no zones (no INTERNAL domains, none named)")
        assert empty.wait_for("dns: serving").endswith("(rrl on, dnssec off)")
        assert empty.query("named.test", "A").rcode() == dns.rcode.REFUSED
    finally:
        empty.stop()


# ---- answers -----------------------------------------------------------------------


def test_answers_with_dig_and_kdig(tmp_path, started):
    z = make_zones(tmp_path, ZONE)
    d = started(z, MIRVAK_DNS_RRL="off", MIRVAK_DNS_TCP_TIMEOUT_MS="1500")
    d.wait_for(f"dns: 1 zone(s) from the feed at 127.0.0.1:")
    p = str(d.port)
    out = tool("dig", "@127.0.0.1", "-p", p, ZONE, "SOA", "+norec")
    assert "status: NOERROR" in out and re.search(r"flags: qr aa;", out)
    assert re.search(r"AUTHORITY: 1", out)
    out = tool("dig", "@127.0.0.1", "-p", p, "nope." + ZONE, "A", "+tcp")
    assert "status: NXDOMAIN" in out and "SOA" in out
    out = tool("dig", "@127.0.0.1", "-p", p, "_tcp." + ZONE, "A")
    assert "status: NOERROR" in out and "ANSWER: 0" in out
    out = tool("kdig", "@127.0.0.1", "-p", p, "elsewhere.org", "A")
    assert "status: REFUSED" in out
    out = tool("kdig", "@127.0.0.1", "-p", p, "mail." + ZONE, "A", "+tcp")
    assert "192.0.2.25" in out
    out = tool("kdig", "@127.0.0.1", "-p", p, ZONE, "AXFR", check=False)
    assert "192.0.2.25" not in out
    # Zone transfers are refused, over TCP and UDP: (type, over TCP).
    for rdtype, tcp in [("AXFR", True), ("AXFR", False), ("IXFR", True), ("IXFR", False)]:
        r = d.query(ZONE, rdtype, tcp=tcp)
        assert r.rcode() == dns.rcode.REFUSED and not r.answer and not r.authority, (rdtype, tcp, r)
    out = tool("dig", "@127.0.0.1", "-p", p, ZONE, "AXFR", check=False)
    assert "Transfer failed" in out and "192.0.2.25" not in out, out
    # RRSIG over UDP, as ANY: the signatures of one signed type, not every one at the name; over
    # TCP every one. The datagram is no larger than the minimal ANY answer's.
    def rrsig_answer(args):
        out = tool("dig", "@127.0.0.1", "-p", p, ZONE, *args, "+dnssec", "+bufsize=4096", "+norec")
        section = out.split(";; ANSWER SECTION:")[1].split("\n\n")[0]
        covered = {l.split()[4] for l in section.splitlines() if "\tRRSIG\t" in l}
        return covered, int(re.search(r"MSG SIZE\s+rcvd: (\d+)", out).group(1))
    udp_covered, udp_size = rrsig_answer(["RRSIG"])
    tcp_covered, _ = rrsig_answer(["RRSIG", "+tcp"])
    _, any_size = rrsig_answer(["ANY"])
    assert len(udp_covered) == 1 and len(tcp_covered) > 2 and udp_covered < tcp_covered, (udp_covered, tcp_covered)
    assert udp_size <= any_size, (udp_size, any_size)
    out = tool("drill", "-p", p, "-D", "@127.0.0.1", "_imaps._tcp." + ZONE, "SRV")
    assert "993 mail.example.test." in out and "RRSIG" in out
    # ANY over UDP: one record set (RFC 8482); over TCP every one.
    udp = d.query(ZONE, "ANY")
    tcp = d.query(ZONE, "ANY", tcp=True)
    assert len(udp.answer) == 1 and len(tcp.answer) > 3
    # With DO, each signature once (RFC 2181 section 5.5).
    signed_any = d.query(ZONE, "ANY", tcp=True, want_dnssec=True)
    sigs = [r for rrset in signed_any.answer if rrset.rdtype == dns.rdatatype.RRSIG for r in rrset]
    assert sigs and len(sigs) == len({r.to_text() for r in sigs})
    out = tool("dig", "@127.0.0.1", "-p", p, ZONE, "ANY", "+tcp", "+dnssec", "+norec")
    answer_section = out.split(";; ANSWER SECTION:")[1].split(";; AUTHORITY SECTION:")[0]
    rrsig_lines = [l for l in answer_section.splitlines() if "\tRRSIG\t" in l]
    assert rrsig_lines and len(rrsig_lines) == len(set(rrsig_lines)), out
    # EDNS version 1: BADVERS with an OPT record advertising 1232.
    q = dns.message.make_query(ZONE, "SOA")
    q.use_edns(edns=1)
    r = dns.query.udp(q, "127.0.0.1", port=d.port, timeout=3)
    assert r.rcode() == dns.rcode.BADVERS and r.payload == 1232
    # One TCP connection carries queries in turn (kdig +keepopen), pipelined ones answered in
    # order (RFC 7766 section 6.2.1), until the client closes it or it stays idle for the time-out.
    out = tool("kdig", "@127.0.0.1", "-p", p, "+tcp", "+keepopen", ZONE, "SOA", "mail." + ZONE, "A",
               "_dmarc." + ZONE, "TXT")
    assert out.count("status: NOERROR") == 3 and "192.0.2.25" in out and "DMARC1" in out, out
    assert "can't receive reply" not in out, out
    with socket.create_connection(("127.0.0.1", d.port), timeout=5) as s:
        queries = [dns.message.make_query(n, t) for n, t in ((ZONE, "SOA"), ("mail." + ZONE, "A"), (ZONE, "MX"))]
        s.sendall(b"".join(struct.pack("!H", len(w)) + w for w in (q.to_wire() for q in queries)))
        data = b""
        answers = []
        while len(answers) < len(queries):
            chunk = s.recv(65536)
            assert chunk, answers
            data += chunk
            while len(data) >= 2 and len(data) >= 2 + struct.unpack("!H", data[:2])[0]:
                (n,) = struct.unpack("!H", data[:2])
                answers.append(dns.message.from_wire(data[2:2 + n]))
                data = data[2 + n:]
        assert [a.id for a in answers] == [q.id for q in queries]
        assert [a.answer[0].rdtype for a in answers] == [dns.rdatatype.SOA, dns.rdatatype.A, dns.rdatatype.MX]
        started_idle = time.time()
        assert s.recv(10) == b""  # closed by the server once idle
        assert 1.0 < time.time() - started_idle < 4.5


def test_signed_answers_validate(tmp_path, started):
    z = make_zones(tmp_path, ZONE)
    d = started(z, MIRVAK_DNS_RRL="off")
    d.wait_for("zone(s) from the feed")
    owner, _, _, _, tag, alg, digest_type, digest = ds_of(z)
    anchors = tmp_path / "anchors.conf"
    anchors.write_text(f'trust-anchors {{ {owner} static-ds {tag} {alg} {digest_type} "{digest}"; }};\n')
    p = str(d.port)
    out = tool("delv", "@127.0.0.1", "-p", p, "-a", str(anchors), f"+root={ZONE}", "mail." + ZONE, "A")
    assert "; fully validated" in out and "192.0.2.25" in out
    out = tool("delv", "@127.0.0.1", "-p", p, "-a", str(anchors), f"+root={ZONE}", "absent." + ZONE, "A",
               check=False)
    assert "; negative response, fully validated" in out, out
    out = tool("delv", "@127.0.0.1", "-p", p, "-a", str(anchors), f"+root={ZONE}", "mail." + ZONE, "TXT",
               check=False)
    assert "; negative response, fully validated" in out, out

    # dnspython: the DNSKEY set under its own RRSIG, the DS of its KSK, an A set under the ZSK.
    name = dns.name.from_text(ZONE)
    keys = d.query(ZONE, "DNSKEY", want_dnssec=True)
    dnskey = keys.find_rrset(keys.answer, name, dns.rdataclass.IN, dns.rdatatype.DNSKEY)
    sig = keys.find_rrset(keys.answer, name, dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.DNSKEY)
    dns.dnssec.validate(dnskey, sig, {name: dnskey})
    ksk = next(k for k in dnskey if k.flags == 257)
    assert dns.dnssec.make_ds(name, ksk, "SHA256").digest.hex() == digest
    r = d.query("mail." + ZONE, "A", want_dnssec=True)
    mail = dns.name.from_text("mail." + ZONE)
    dns.dnssec.validate(r.find_rrset(r.answer, mail, dns.rdataclass.IN, dns.rdatatype.A),
                        r.find_rrset(r.answer, mail, dns.rdataclass.IN, dns.rdatatype.RRSIG, dns.rdatatype.A),
                        {name: dnskey})
    # The zone as built verifies with ldns and BIND's checkers.
    zone_file = z / "z" / f"{ZONE}.zone"
    assert "Zone is verified and complete" in tool("ldns-verify-zone", str(zone_file))
    assert "Zone fully signed" in tool("dnssec-verify", "-o", ZONE, str(zone_file))


def test_validating_resolver_and_tcp_fallback(tmp_path, started):
    z = make_zones(tmp_path, ZONE)
    d = started(z, MIRVAK_DNS_RRL="off")
    d.wait_for("zone(s) from the feed")
    owner, _, _, _, tag, alg, digest_type, digest = ds_of(z)
    uport = free_udp_tcp_port()
    conf = tmp_path / "unbound.conf"
    conf.write_text(f"""server:
  interface: 127.0.0.1
  port: {uport}
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "{tmp_path}"
  pidfile: ""
  use-syslog: no
  logfile: ""
  do-not-query-localhost: no
  module-config: "validator iterator"
  trust-anchor: "{owner} DS {tag} {alg} {digest_type} {digest}"
  edns-buffer-size: 512
  local-zone: "test." nodefault
stub-zone:
  name: "{ZONE}"
  stub-addr: 127.0.0.1@{d.port}
""")
    ub = subprocess.Popen(["unbound", "-d", "-c", str(conf)], stderr=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        deadline = time.time() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", uport), timeout=0.2).close()
                break
            except OSError:
                assert time.time() < deadline and ub.poll() is None, ub.stderr.read()
                time.sleep(0.1)
        up = str(uport)
        out = tool("dig", "@127.0.0.1", "-p", up, "mail." + ZONE, "A", "+dnssec")
        assert "status: NOERROR" in out and re.search(r"flags: qr rd ra ad;", out), out
        out = tool("dig", "@127.0.0.1", "-p", up, "absent." + ZONE, "A", "+dnssec")
        assert "status: NXDOMAIN" in out and re.search(r"flags: qr rd ra ad;", out), out
        out = tool("dig", "@127.0.0.1", "-p", up, "mail." + ZONE, "MX", "+dnssec")
        assert "status: NOERROR" in out and re.search(r" ad;", out), out
    finally:
        ub.kill()
        ub.wait()
    # Truncation: the signed NXDOMAIN answer does not fit 512 octets; dig retries over TCP.
    out = tool("dig", "@127.0.0.1", "-p", str(d.port), "absent." + ZONE, "A", "+dnssec", "+bufsize=512")
    assert "Truncated, retrying in TCP mode" in out and "status: NXDOMAIN" in out and "NSEC3" in out


def test_rate_limiter_slips(tmp_path, started):
    z = make_zones(tmp_path, ZONE)
    d = started(z)
    d.wait_for("zone(s) from the feed")
    wire = dns.message.make_query(ZONE, "SOA").to_wire()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        for _ in range(50):
            s.sendto(wire, ("127.0.0.1", d.port))
        replies = []
        try:
            while True:
                replies.append(dns.message.from_wire(s.recv(4096)))
        except socket.timeout:
            pass
    full = [r for r in replies if not r.flags & dns.flags.TC]
    slipped = [r for r in replies if r.flags & dns.flags.TC]
    assert len(full) >= 40 and len(full) < 45, len(full)
    assert len(slipped) >= 3 and not any(r.answer for r in slipped)
    assert len(replies) < 50  # the rest were dropped
    # A client told to retry over TCP is answered there.
    assert d.query(ZONE, "SOA", tcp=True).answer


# ---- bad input and limits ----------------------------------------------------------------


def test_malformed_requests_never_stop_the_server(tmp_path, started):
    z = make_zones(tmp_path, ZONE)
    d = started(z, MIRVAK_DNS_RRL="off")
    d.wait_for("zone(s) from the feed")
    q = dns.message.make_query(ZONE, "SOA").to_wire()
    header = q[:12]
    bad = [b"", b"\x00", header[:11], header, q[:-1],
           header[:4] + b"\x00\x09" + q[6:],                             # a question count that lies
           header[:6] + b"\x00\x03" + q[8:],                             # answer records that are not there
           header[:4] + b"\x00\x01\x00\x00\x00\x00\x00\x00" + b"\xc0\x0c\x00\x01\x00\x01",  # pointer loop
           header + b"\x40" + b"a" * 64 + b"\x00\x00\x01\x00\x01",      # label of 64 octets
           header + (b"\x3f" + b"a" * 63) * 5 + b"\x00\x00\x01\x00\x01",  # name over 255 octets
           os.urandom(4096), b"\xff" * 600]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.3)
        for m in bad:
            s.sendto(m, ("127.0.0.1", d.port))
            with pytest.raises(socket.timeout):
                s.recv(4096)
    # EDNS options of every length: well-formed ones answered, broken ones FORMERR.
    for n in (0, 1, 2, 3, 255, 1000):
        opt = struct.pack("!HH", 10, n) + b"o" * n
        good = q[:11] + b"\x01" + q[12:] + b"\x00\x00\x29\x04\xd0\x00\x00\x00\x00" + struct.pack("!H", len(opt)) + opt
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.sendto(good, ("127.0.0.1", d.port))
            r = dns.message.from_wire(s.recv(4096))
            assert r.rcode() == dns.rcode.NOERROR and r.answer
        # The option claims one octet more than the OPT record holds (or, empty, is followed by a stray octet).
        head = good[:-(len(opt) + 2)]
        broken = head + struct.pack("!H", len(opt) - 1) + opt[:-1] if n else head + struct.pack("!H", 5) + opt + b"x"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.sendto(broken, ("127.0.0.1", d.port))
            assert dns.message.from_wire(s.recv(4096)).rcode() == dns.rcode.FORMERR
    # Questions of another class get no IN data; other opcodes than QUERY are not implemented
    # (RFC 1035 section 4.1.1): (dig arguments, status).
    p = str(d.port)
    cases = [(["-c", "CH", ZONE, "MX"], "REFUSED"), (["-c", "HS", ZONE, "SOA"], "REFUSED"),
             (["-c", "ANY", ZONE, "MX"], "REFUSED"), (["-c", "CLASS254", ZONE, "MX"], "REFUSED"),
             (["-c", "CH", "version.bind", "TXT"], "REFUSED"), (["-c", "IN", ZONE, "MX"], "NOERROR")]
    cases += [([f"+opcode={n}", ZONE, "SOA"], "NOTIMP") for n in (1, 2, 3, 4, 5, 6, 15)]
    for args, status in cases:
        out = tool("dig", "@127.0.0.1", "-p", p, "+norec", "+tries=1", "+time=3", *args, check=False)
        assert f"status: {status}" in out, (args, out)
        if status != "NOERROR":
            assert "ANSWER: 0" in out and not re.search(r"flags: qr aa", out), (args, out)
    notify = dns.message.make_query(ZONE, "SOA")
    notify.set_opcode(dns.opcode.NOTIFY)
    r = dns.query.udp(notify, "127.0.0.1", port=d.port, timeout=3)
    assert r.rcode() == dns.rcode.NOTIMP and r.id == notify.id and r.opcode() == dns.opcode.NOTIFY
    # A 64 KiB TCP message of garbage, and one cut short: the connection closes without a reply.
    for payload in (struct.pack("!H", 65535) + os.urandom(65535), struct.pack("!H", 100) + b"x" * 10):
        with socket.create_connection(("127.0.0.1", d.port), timeout=5) as s:
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            assert s.recv(10) == b""
    assert d.query(ZONE, "SOA").answer and d.query(ZONE, "SOA", tcp=True).answer


def test_tcp_connections_are_bounded(tmp_path, started):
    z = make_zones(tmp_path, ZONE)
    d = started(z, MIRVAK_DNS_TCP_MAX_PER_CLIENT="2", MIRVAK_DNS_TCP_TIMEOUT_MS="700")
    d.wait_for("zone(s) from the feed")
    idle = [socket.create_connection(("127.0.0.1", d.port), timeout=3) for _ in range(2)]
    time.sleep(0.1)
    with socket.create_connection(("127.0.0.1", d.port), timeout=3) as third:
        assert third.recv(10) == b""  # closed at once: over the per-client cap
    started_at = time.time()
    for s in idle:
        assert s.recv(10) == b""  # closed by the read time-out
        s.close()
    assert time.time() - started_at < 3
    assert d.query(ZONE, "SOA", tcp=True).answer


# ---- feed -----------------------------------------------------------------------------


def test_feed_outage_and_expiring_signatures(tmp_path, started, feed):
    z = make_zones(tmp_path, ZONE, "gone.test", expiration=int(time.time()) + 86400)
    d = started(z, MIRVAK_DNS_REFRESH_SECS="1")
    d.wait_for("dns: 2 zone(s) from the feed")
    feed.status = 503
    d.wait_for("dns: feed refresh failed (control plane answered 503); holding 2 zone(s) from the last good fetch")
    warning = d.wait_for("dns: WARNING 2 signed zone(s) held through this outage")
    assert "earliest" in warning and "Restore the zone feed" in warning
    assert d.query(ZONE, "SOA").answer  # still answered
    only = make_zones(tmp_path, ZONE)
    feed.body = (only / "feed.json").read_bytes()
    feed.status = 200
    d.wait_for("dns: gone.test: NO LONGER IN THE FEED")
    assert d.query("gone.test", "SOA").answer  # lapses only 300 s after its last put


def test_a_feed_refused_in_part_still_serves_its_sound_zones(tmp_path, started, feed):
    z = make_zones(tmp_path, ZONE, "second.test", "third.test")
    doc = json.loads((z / "feed.json").read_text())
    first, second, third = doc["zones"]
    big = {"origin": "big.test", "records": [{"name": "big.test", "ttl": 60, "rdata": {"Txt": "x" * 2000}}] * 600}
    broken = {"origin": "broken.test", "records": [{"name": "broken.test", "ttl": 60, "rdata": {"Nope": 1}}]}

    def body(zones):
        return json.dumps({"version": 1, "generated_at": 1, "zones": zones}).encode()

    # A zone that does not decode is left out; past the 1 MiB cap the zones read whole are taken.
    feed.body = body([first, broken, second, big, third])
    z2 = tmp_path / "partial"
    z2.mkdir()
    (z2 / "feed.json").write_bytes(feed.body)
    assert len(feed.body) > 1 << 20
    d = started(z2, MIRVAK_DNS_FEED_MAX_MIB="1", MIRVAK_DNS_REFRESH_SECS="1")
    assert d.wait_for("zone(s) from the feed") == f"dns: 2 zone(s) from the feed at 127.0.0.1:{feed.port} (mTLS)"
    warning = d.wait_for("dns: WARNING the feed was refused in part")
    assert "feed larger than 1 MiB; took the 2 zone(s) read whole within it; refused 1 that would not decode" in \
        warning, warning
    assert d.query(ZONE, "SOA").answer and d.query("second.test", "SOA").answer
    assert d.query("third.test", "SOA").rcode() == dns.rcode.REFUSED  # never delivered whole
    # Later passes hold what they cannot refresh: a zone cut off is held, not dropped.
    feed.body = body([first, second, third])
    deadline = time.time() + 10
    while time.time() < deadline and d.query("third.test", "SOA").rcode() != dns.rcode.NOERROR:
        time.sleep(0.2)
    assert d.query("third.test", "SOA").answer
    feed.body = body([big, first, third])
    line = d.wait_for("dns: feed refused in part (feed larger than 1 MiB; took the 0 zone(s)")
    assert "holding 3 other(s) from the last good fetch" in line, line
    assert not any("NO LONGER IN THE FEED" in l for l in d.lines)
    assert d.query("second.test", "SOA").answer


def test_an_unchanged_feed_is_not_sent_again(tmp_path, started, feed):
    z = make_zones(tmp_path, ZONE)
    feed.etag = '"one"'
    d = started(z, MIRVAK_DNS_REFRESH_SECS="1")
    d.wait_for("dns: 1 zone(s) from the feed")
    deadline = time.time() + 10
    while time.time() < deadline and feed.conditions.count('"one"') < 2:
        time.sleep(0.1)
    # A feed server without the index (it answers 404 to it) is pulled whole.
    assert feed.paths[:2] == ["/zones?index", "/zones"], feed.paths
    # The first pull names nothing; the later ones the tag of the document taken.
    assert feed.conditions[0] is None and feed.conditions.count('"one"') >= 2, feed.conditions
    assert d.query(ZONE, "SOA").answer
    assert not any("NO LONGER" in l or "failed" in l for l in d.lines), d.lines
    # A changed document (a new tag) is taken whole and served.
    other = make_zones(tmp_path, "other.test")
    feed.body = (other / "feed.json").read_bytes()
    feed.etag = '"two"'
    d.wait_for(f"dns: {ZONE}: NO LONGER IN THE FEED")
    assert d.query("other.test", "SOA").answer


def test_feed_requires_our_ca(tmp_path, pki, feed):
    other = tmp_path / "other"
    other.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(other / "ca.key"), "-out", str(other / "ca.pem"), "-days", "1", "-subj", "/CN=x"],
                   check=True, capture_output=True)
    feed.body = b"{}"
    d = Dnsd({"MIRVAK_DNS_FEED_HOST": "127.0.0.1", "MIRVAK_DNS_FEED_PORT": str(feed.port),
              "MIRVAK_DNS_FEED_SERVER_NAME": "localhost", "MIRVAK_DNS_FEED_CA": str(other / "ca.pem"),
              "MIRVAK_DNS_FEED_CERT": str(pki / "client.pem"), "MIRVAK_DNS_FEED_KEY": str(pki / "client.key")})
    try:
        line = d.wait_for("dns: WARNING first feed fetch failed (tls handshake:")
        assert line.endswith("; serving nothing until it succeeds")
        assert d.query(ZONE, "SOA").rcode() == dns.rcode.REFUSED
    finally:
        d.stop()
