"""Helpers of the quorvel preflight and doctor tests: the program, certificates
with a chosen validity window, a TLS server (openssl s_server) presenting one,
a directory of stand-in programs put first on PATH for the host tools this
machine lacks (systemctl without systemd, fdbcli, the separate
mirvak-domain-reparent tool), and a loopback listener that takes connections."""

import datetime
import json
import os
import socket
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import build_dir, free_port

# Rows of each report, in the order the program writes them.
DOCTOR_ROWS = ["config", "mirvakd-unit", "foundationdb", "listeners", "smtp-banner", "jmap-auth", "parser-panics",
               "counters", "tls-cert", "backup", "domain-refs"]
PREFLIGHT_ROWS = ["os", "root", "systemd", "memory", "disk", "ports", "existing-mta", "outbound-25", "ptr",
                  "fdb-client", "clock", "resolver"]


def quorvel(*args, env=None, cwd=None, timeout=60):
    binary = build_dir() / "app" / "quorvel" / "quorvel"
    if not binary.exists():
        pytest.fail(f"{binary} is not built (run make build)")
    return subprocess.run([str(binary), *args], env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def rows(stdout):
    """The JSON report as {name: (status, detail)}, checking that it parses."""
    doc = json.loads(stdout)
    assert set(doc) == {"checks", "ok"}
    return {c["name"]: (c["status"], c["detail"]) for c in doc["checks"]}, doc


def certificate(directory, name, not_before, not_after, cn="localhost", issuer_cn=None):
    """A certificate and key (PEM files) valid from not_before to not_after (datetimes);
    self-signed unless issuer_cn names another issuer."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer_cn or cn)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(not_before).not_valid_after(not_after)
            .sign(key, hashes.SHA256()))
    crt, k = directory / f"{name}.pem", directory / f"{name}.key"
    crt.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    k.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    return crt, k


def now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def wait_listening(port, proc=None):
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if (proc is not None and proc.poll() is not None) or time.monotonic() > deadline:
                raise AssertionError(f"nothing listens on 127.0.0.1:{port}")
            time.sleep(0.05)


class TlsServer:
    """openssl s_server on a loopback port, presenting the given certificate."""

    def __init__(self, crt, key):
        self.port = free_port()
        self.proc = subprocess.Popen(["openssl", "s_server", "-quiet", "-accept", f"127.0.0.1:{self.port}",
                                      "-cert", str(crt), "-key", str(key)],
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def stand_ins(directory, programs):
    """A directory holding one shell script per program ({name: script body}),
    and an environment whose PATH looks there first."""
    directory.mkdir(exist_ok=True)
    for name, body in programs.items():
        path = directory / name
        path.write_text("#!/bin/sh\n" + body + "\n")
        path.chmod(0o755)
    return dict(os.environ, PATH=f"{directory}:{os.environ['PATH']}")


class Listener:
    """A loopback socket that accepts (in the kernel's backlog) and never answers."""

    def __init__(self, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()
