#!/usr/bin/python3
# A milter filter on libmilter (python3-milter) for the client tests.
# usage: peer.py SOCKET MODE LOG
# Every callback appends one line to LOG; MODE picks what the filter answers.
import os
import sys
import time

import Milter

SOCKET, MODE, LOG = sys.argv[1], sys.argv[2], sys.argv[3]


def log(*words):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(" ".join(str(w) for w in words) + "\n")


class Peer(Milter.Base):
    def __init__(self):
        self.body_bytes = 0

    def connect(self, hostname, family, hostaddr):
        log("connect", hostname, family, hostaddr[0] if hostaddr else "-",
            self.getsymval("j"), self.getsymval("{daemon_name}"), self.getsymval("i"))
        if MODE == "accept-at-connect":
            return Milter.ACCEPT
        return Milter.CONTINUE

    def hello(self, name):
        log("helo", name)
        return Milter.CONTINUE

    def envfrom(self, sender, *params):
        log("mail", sender, self.getsymval("{mail_addr}"), self.getsymval("{auth_authen}"),
            self.getsymval("{tls_version}"), self.getsymval("{cipher}"))
        return Milter.CONTINUE

    def envrcpt(self, rcpt, *params):
        log("rcpt", rcpt, self.getsymval("{rcpt_addr}"))
        if MODE == "reject-second-rcpt" and rcpt == "<b@example.org>":
            return Milter.REJECT
        return Milter.CONTINUE

    def header(self, name, value):
        log("header", name, repr(value))
        return Milter.CONTINUE

    def eoh(self):
        log("eoh")
        return Milter.CONTINUE

    def body(self, chunk):
        self.body_bytes += len(chunk)
        log("body", len(chunk))
        if MODE == "die":
            os._exit(3)
        return Milter.CONTINUE

    def eom(self):
        log("eom", self.body_bytes)
        if MODE == "reject":
            return Milter.REJECT
        if MODE == "tempfail":
            return Milter.TEMPFAIL
        if MODE == "reply":
            self.setreply("554", "5.7.1", "spam detected")
            return Milter.REJECT
        if MODE == "headers":
            self.addheader("X-Scanned", "clean")
            self.addheader("X-First", "inserted", 0)
            return Milter.ACCEPT
        if MODE == "quarantine":
            self.quarantine("looks odd")
            return Milter.CONTINUE
        if MODE == "discard":
            return Milter.DISCARD
        if MODE == "hang":
            time.sleep(20)
        return Milter.ACCEPT


Milter.factory = Peer
Milter.set_flags(Milter.ADDHDRS | Milter.QUARANTINE)
Milter.runmilter("mirvak-test-peer", SOCKET, 240)
