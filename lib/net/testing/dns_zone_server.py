#!/usr/bin/env python3
"""Authoritative test DNS server on a loopback UDP and TCP port.

Serves the records of a zone file (dnslib's zone syntax). Names under a
label "drop" are never answered, names under "servfail" get SERVFAIL.
Prints the port on the first line of stdout, then serves until killed.
Every question is appended to the query log when one is given.
"""
import socket
import socketserver
import sys
import threading

from dnslib import DNSRecord, RR, QTYPE, RCODE


def load(path):
    with open(path) as f:
        return RR.fromZone(f.read())


def answer(records, data, log):
    request = DNSRecord.parse(data)
    reply = request.reply()
    reply.header.ra = 0
    q = request.q
    name = str(q.qname).lower()
    if log:
        with open(log, "a") as f:
            f.write("%s %s\n" % (name, QTYPE[q.qtype]))
    labels = name.rstrip(".").split(".")
    if "drop" in labels:
        return None
    if "servfail" in labels:
        reply.header.rcode = RCODE.SERVFAIL
        return reply.pack()
    exists = False
    for rr in records:
        rname = str(rr.rname).lower()
        if rname == name or rname.endswith("." + name):
            exists = True
        if rname != name:
            continue
        if rr.rtype == q.qtype or q.qtype == QTYPE.ANY:
            reply.add_answer(rr)
        elif rr.rtype == QTYPE.CNAME:
            reply.add_answer(rr)
    if not exists:
        reply.header.rcode = RCODE.NXDOMAIN
    reply.header.aa = 1
    return reply.pack()


def main():
    zone, log = sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else "")
    records = load(zone)

    class Tcp(socketserver.BaseRequestHandler):
        def handle(self):
            head = self.request.recv(2)
            if len(head) < 2:
                return
            n = int.from_bytes(head, "big")
            data = b""
            while len(data) < n:
                chunk = self.request.recv(n - len(data))
                if not chunk:
                    return
                data += chunk
            out = answer(records, data, log)
            if out is not None:
                self.request.sendall(len(out).to_bytes(2, "big") + out)

    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    # One port for both transports: retry until a free UDP port is also free for TCP.
    for _ in range(100):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        try:
            tcp = socketserver.ThreadingTCPServer(("127.0.0.1", port), Tcp)
            break
        except OSError:
            udp.close()
    else:
        sys.exit("no free port")
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    print(port, flush=True)
    while True:
        data, peer = udp.recvfrom(65535)
        try:
            out = answer(records, data, log)
        except Exception:
            continue
        if out is not None:
            udp.sendto(out, peer)


if __name__ == "__main__":
    main()
