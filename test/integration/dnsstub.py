"""A loopback DNS server for the daemons the tests start.

Every mirvakd a test starts asks this server (MIRVAK_DNS_SERVER), so no
lookup leaves the machine. It answers from the records tests add with
`add(name, type, rdata_text)` and NXDOMAIN for everything else.
"""

import socketserver
import threading

from dnslib import DNSRecord, QTYPE, RCODE, RR

_records = {}  # (lower-case name without final dot, type name) -> [zone-file rdata text]
_lock = threading.Lock()
_server = None


def add(name, qtype, rdata):
    with _lock:
        _records.setdefault((name.lower().rstrip("."), qtype.upper()), []).append(rdata)


def clear():
    with _lock:
        _records.clear()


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
            found = list(_records.get((name, qtype), []))
            known = any(k[0] == name for k in _records)
        for rdata in found:
            reply.add_answer(*RR.fromZone(f"{name}. 60 IN {qtype} {rdata}"))
        if not found and not known:
            reply.header.rcode = RCODE.NXDOMAIN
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
