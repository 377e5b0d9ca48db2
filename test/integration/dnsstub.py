"""A loopback DNS server for the daemons the tests start.

Every mirvakd a test starts asks this server (MIRVAK_DNS_SERVER), so no
lookup leaves the machine. It answers from the records tests add with
`add(name, type, rdata_text)` and NXDOMAIN for everything else.
"""

import socketserver
import threading
from contextlib import contextmanager

from dnslib import DNSRecord, QTYPE, RCODE, RR

_records = {}  # (lower-case name without final dot, type name) -> [zone-file rdata text]
_ttls = {}     # (name, type) -> TTL of its answers (60 unless added with another)
_failing = {}  # lower-case name -> "servfail" or "drop" (no answer at all)
_negative_ttl = None  # set: negative answers carry an SOA with this TTL, so resolvers keep them that long
_asked = []    # (lower-case name without final dot, type name) of every question, in order
_lock = threading.Lock()
_server = None


def add(name, qtype, rdata, ttl=60):
    with _lock:
        key = (name.lower().rstrip("."), qtype.upper())
        _records.setdefault(key, []).append(rdata)
        _ttls[key] = ttl


def remove(name, qtype=None):
    """Drops the records of a name (of one type, or all)."""
    with _lock:
        name = name.lower().rstrip(".")
        for key in [k for k in _records if k[0] == name and (qtype is None or k[1] == qtype.upper())]:
            del _records[key]


def fail(name, how="servfail"):
    """Answers every query for the name with SERVFAIL ("servfail") or not at all ("drop"); None: normal again."""
    with _lock:
        name = name.lower().rstrip(".")
        if how is None:
            _failing.pop(name, None)
        else:
            _failing[name] = how


def negative_ttl(ttl):
    """Negative answers name an SOA with this TTL and minimum (None: no SOA, as before)."""
    global _negative_ttl
    with _lock:
        _negative_ttl = ttl


def clear():
    global _negative_ttl
    with _lock:
        _negative_ttl = None
        _records.clear()
        _ttls.clear()
        _failing.clear()


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        try:
            query = DNSRecord.parse(data)
        except Exception:
            return
        reply = query.reply()
        name = str(query.q.qname).lower().rstrip(".")
        qtype = QTYPE[query.q.qtype]
        with _lock:
            _asked.append((name, qtype))
            found = list(_records.get((name, qtype), []))
            ttl = _ttls.get((name, qtype), 60)
            known = any(k[0] == name for k in _records)
            failing = _failing.get(name)
            neg = _negative_ttl
        if failing == "drop":
            return
        if failing == "servfail":
            reply.header.rcode = RCODE.SERVFAIL
            sock.sendto(reply.pack(), self.client_address)
            return
        for rdata in found:
            reply.add_answer(*RR.fromZone(f"{name}. {ttl} IN {qtype} {rdata}"))
        if not found and not known:
            reply.header.rcode = RCODE.NXDOMAIN
        if not found and neg is not None:
            reply.add_auth(*RR.fromZone(f"{name}. {neg} IN SOA ns.stub. host.stub. 1 {neg} {neg} {neg} {neg}"))
        sock.sendto(reply.pack(), self.client_address)


def address():
    """Starts the server once per test process; gives "127.0.0.1:<port>"."""
    global _server
    with _lock:
        if _server is None:
            _server = socketserver.ThreadingUDPServer(("127.0.0.1", 0), _Handler)
            _server.daemon_threads = True
            threading.Thread(target=_server.serve_forever, daemon=True).start()
        return f"127.0.0.1:{_server.server_address[1]}"


def asked(name):
    """The types asked of a name so far (any server of this process), in order."""
    name = name.lower().rstrip(".")
    with _lock:
        return [t for n, t in _asked if n == name]


@contextmanager
def serve_here():
    """One more server with the same records, its socket made in the calling thread's network
    namespace (netns.py: enter it while entered); gives "127.0.0.1:<port>" as seen from there, and
    stops at the end."""
    server = socketserver.ThreadingUDPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
