"""A remote SMTP server for the delivery tests, on 127.0.0.1.

Writes its port to --port-file once it listens, and one JSON line per
accepted message to --out. Behaviour is chosen by flags; see main().
"""
import argparse
import asyncio
import base64
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP


class Handler:
    def __init__(self, args):
        self.args = args
        self.refuse = {}
        for item in args.refuse_rcpt:
            addr, reply = item.split("=", 1)
            self.refuse[addr] = reply
        self.refuse_once = {}
        for item in args.defer_rcpt_once:
            addr, reply = item.split("=", 1)
            self.refuse_once[addr] = reply
        self.deferred = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return self.refuse[address]
        if address in self.refuse_once:
            return self.refuse_once.pop(address)
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.stall_data:
            await asyncio.sleep(3600)
        if self.deferred < self.args.defer_first:
            self.deferred += 1
            return "451 4.3.0 try again later"
        if self.args.data_reply:
            return self.args.data_reply
        content = envelope.original_content or envelope.content
        if isinstance(content, str):
            content = content.encode("utf-8", "surrogateescape")
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "mail_options": envelope.mail_options,
            "tls": session.ssl is not None,
            "data": base64.b64encode(content).decode("ascii"),
        }
        with open(self.args.out, "a") as f:
            f.write(json.dumps(record) + "\n")
        return "250 2.0.0 queued as test"


async def raw_server(args):
    text = args.raw.encode("latin-1").decode("unicode_escape").encode("latin-1")

    async def serve(reader, writer):
        writer.write(text)
        await writer.drain()
        try:
            await asyncio.wait_for(reader.read(1), timeout=0.5)
        except Exception:
            pass
        writer.close()

    return await asyncio.start_server(serve, "127.0.0.1", 0)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--out", default="/dev/null")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--require-tls", action="store_true")
    p.add_argument("--tls-broken", action="store_true",
                   help="offer STARTTLS but speak only TLS 1.1, which clients refuse")
    p.add_argument("--refuse-rcpt", action="append", default=[])
    p.add_argument("--defer-rcpt-once", action="append", default=[],
                   help="ADDR=REPLY: refuse ADDR with REPLY the first time only")
    p.add_argument("--defer-first", type=int, default=0)
    p.add_argument("--data-reply")
    p.add_argument("--stall-data", action="store_true")
    p.add_argument("--seven-bit", action="store_true", help="do not offer 8BITMIME")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--raw", help="send these bytes on connect and close")
    args = p.parse_args()

    loop = asyncio.get_running_loop()
    if args.raw is not None:
        server = await raw_server(args)
    else:
        tls = None
        if args.tls_cert:
            tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            tls.load_cert_chain(args.tls_cert, args.tls_key)
            if args.tls_broken:
                tls.minimum_version = ssl.TLSVersion.TLSv1
                tls.maximum_version = ssl.TLSVersion.TLSv1_1
        handler = Handler(args)

        def factory():
            return SMTP(handler, hostname="peer.test", tls_context=tls,
                        require_starttls=args.require_tls,
                        decode_data=args.seven_bit,
                        enable_SMTPUTF8=args.smtputf8)

        server = await loop.create_server(factory, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.rename(args.port_file + ".tmp", args.port_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
