#!/usr/bin/env python3
"""Third-party DKIM and SPF peer for tests (dkimpy and pyspf), answering DNS
from the loopback test server on the port given.

  peer.py PORT dkim-verify < message          prints "pass" or "fail"
  peer.py PORT dkim-sign DOMAIN SELECTOR KEYFILE ALG [IDENTITY] < message   prints the signed message
  peer.py PORT spf IP SENDER HELO             prints the result word
"""
import sys

import dns.resolver

port = int(sys.argv[1])
res = dns.resolver.Resolver(configure=False)
res.nameservers = ["127.0.0.1"]
res.port = port
res.lifetime = 5


def txt(name, timeout=5):
    try:
        ans = res.resolve(name.decode() if isinstance(name, bytes) else name, "TXT")
    except Exception:
        return None
    return b"".join(ans[0].strings)


def main():
    cmd = sys.argv[2]
    if cmd == "dkim-verify":
        import dkim
        msg = sys.stdin.buffer.read()
        d = dkim.DKIM(msg)
        ok = True
        n = len([l for l in msg.split(b"\r\n\r\n")[0].split(b"\r\n") if l.lower().startswith(b"dkim-signature:")])
        for i in range(max(n, 1)):
            try:
                ok = ok and d.verify(idx=i, dnsfunc=lambda name, timeout=5: txt(name))
            except dkim.DKIMException:
                ok = False
        print("pass" if ok and n else "fail")
    elif cmd == "dkim-sign":
        import dkim
        domain, selector, keyfile, alg = sys.argv[3:7]
        identity = sys.argv[7].encode() if len(sys.argv) > 7 else None
        msg = sys.stdin.buffer.read()
        key = open(keyfile, "rb").read()
        sig = dkim.sign(msg, selector.encode(), domain.encode(), key, identity=identity,
                        signature_algorithm=alg.encode(),
                        include_headers=[b"from", b"to", b"subject"],
                        canonicalize=(b"relaxed", b"simple"))
        sys.stdout.buffer.write(sig + msg)
    elif cmd == "arc-verify":
        import dkim
        msg = sys.stdin.buffer.read()
        try:
            cv, results, comment = dkim.arc_verify(msg, dnsfunc=lambda name, timeout=5: txt(name))
            print(cv.decode() if isinstance(cv, bytes) else cv)
        except dkim.DKIMException:
            print("fail")
    elif cmd == "arc-sign":
        import dkim
        domain, selector, keyfile, srv = sys.argv[3:7]
        msg = sys.stdin.buffer.read()
        key = open(keyfile, "rb").read()
        lines = dkim.arc_sign(msg, selector.encode(), domain.encode(), key, srv.encode(),
                              include_headers=[b"from", b"to", b"subject"], timestamp=None)
        sys.stdout.buffer.write(b"".join(lines) + msg)
    elif cmd == "spf":
        import spf
        import DNS  # noqa: F401  (pyspf's own DNS layer)
        ip, sender, helo = sys.argv[3:6]

        def lookup(name, qtype, *args, **kwargs):
            try:
                ans = res.resolve(name, qtype)
            except dns.resolver.NXDOMAIN:
                return []
            except dns.resolver.NoAnswer:
                return []
            except Exception as e:
                raise spf.TempError("DNS " + str(e))
            out = []
            for r in ans:
                if qtype == "TXT":
                    out.append(((name, qtype), tuple(r.strings)))
                elif qtype in ("A", "AAAA"):
                    out.append(((name, qtype), r.address))
                elif qtype == "MX":
                    out.append(((name, qtype), (r.preference, str(r.exchange).rstrip("."))))
                elif qtype == "PTR":
                    out.append(((name, qtype), str(r.target).rstrip(".")))
            return out

        spf.DNSLookup = lookup
        q = spf.query(ip, sender, helo)
        print(q.check()[0])


if __name__ == "__main__":
    main()
