"""The packages as an operator meets them on a Debian 12 host booted with systemd (booted_root.BootedRoot): apt
installs the package files, `quorvel install` sets the host up and systemd runs the packaged mirvakd and the MinIO
stand-in under the units it wrote. In one boot: the daemon's user cannot touch what root reads (and its sandbox lets
it write only its own places), mail passes over SMTP and IMAP under the sandbox, `systemd-analyze security` rates
both units, a refused configuration leaves the unit failed instead of restarting it, and the maintainer scripts
restart the server on an upgrade, stop it on remove (no restart loop on a missing program), bring it back on a
reinstall and drop its unit on purge, keeping the configuration and the mail. FoundationDB is not in Debian: its
programs are the install tests' stand-ins, and the server runs on the embedded store."""

import hashlib
import json
import os
import re
import subprocess
import time
from pathlib import Path
from booted_root import BootedRoot, cached_root
from test_quorvel_install import SHIMS, solo_plan
from test_quorvel_package import packages  # noqa: F401  (the fixture)

# What the tests run inside besides the packages' own dependencies: the MinIO stand-in and the mail client.
TEST_PACKAGES = ["python3", "ca-certificates"]
# systemd-analyze security's exposure, measured 1.7 (mirvakd) and 1.5 (MinIO) on systemd 252 (6.2 and 9.0 before
# the sandbox).
EXPOSURE_BOUND = 2.5


def runtime_depends(debs):
    """The packages the .debs depend on and recommend, other than each other (first alternatives, no versions)."""
    names = set()
    for deb in debs:
        for field in ("Depends", "Recommends"):
            text = subprocess.run(["dpkg-deb", "-f", str(deb), field], capture_output=True, text=True).stdout
            for item in text.split(","):
                name = item.split("|")[0].strip().split(" ")[0].split(":")[0]
                if name and not name.startswith("quorvel"):
                    names.add(name)
    return sorted(names)


def show(host, unit, *props):
    out = host.run("systemctl", "show", unit, "-p", ",".join(props)).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def wait_until(probe, timeout=30, step=0.3):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


MAIL = """
import imaplib, json, smtplib, sys, time
big = "".join("line %05d of the large message, which the object store keeps\\r\\n" % i for i in range(6000))
sent = {sys.argv[2] + " small": "Delivered under the sandbox.\\r\\n", sys.argv[2] + " large": big}
with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
    s.ehlo("client.elsewhere.test")
    for subject, body in sent.items():
        s.sendmail("someone@elsewhere.test", ["admin@example.com"],
                   "From: someone@elsewhere.test\\r\\nTo: admin@example.com\\r\\nSubject: %s\\r\\n\\r\\n%s" % (subject, body))
c = imaplib.IMAP4("127.0.0.1", 143, timeout=20)
c.login("admin@example.com", sys.argv[1])
got = {}
for subject in sent:
    for _ in range(100):
        c.select("INBOX")
        found = c.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()
        if found:
            break
        time.sleep(0.2)
    got[subject] = c.fetch(found[0], "(BODY[TEXT])")[1][0][1].decode().replace("\\r\\n", "\\n") == \\
        sent[subject].replace("\\r\\n", "\\n")
c.select("INBOX")
count = len(c.search(None, "ALL")[1][0].split())
c.logout()
print(json.dumps({"got": got, "count": count}))
"""


# Inside the booted host: a DNS server on 127.0.0.1:53 (the host's resolver) that gives 127.0.0.1 for every A
# question (no other records), and an SMTP server on 127.0.0.1:2525 that keeps what it is sent in /root/relayed.
PEERS = r"""
import socket, socketserver, struct, sys, threading

def dns():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 53))
    while True:
        q, peer = s.recvfrom(512)
        end = q.index(b"\0", 12) + 5
        qtype = struct.unpack("!H", q[end - 4:end - 2])[0]
        answer = b"\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\x7f\0\0\x01" if qtype == 1 else b""
        s.sendto(q[:2] + b"\x81\x80" + q[4:6] + struct.pack("!HHH", 1 if answer else 0, 0, 0) + q[12:end] + answer,
                 peer)

class Smtp(socketserver.StreamRequestHandler):
    def handle(self):
        say = lambda line: self.wfile.write(line.encode() + b"\r\n")
        say("220 relay.elsewhere.test")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            verb = line[:4].upper()
            if verb == b"DATA":
                say("354 go on")
                body = b""
                while (line := self.rfile.readline()) not in (b".\r\n", b""):
                    body += line
                with open("/root/relayed", "ab") as f:
                    f.write(body)
                say("250 kept")
            elif verb == b"QUIT":
                say("221 bye")
                return
            elif verb in (b"EHLO", b"HELO"):
                say("250 relay.elsewhere.test")
            else:
                say("250 ok")

threading.Thread(target=dns, daemon=True).start()
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(("127.0.0.1", 2525), Smtp).serve_forever()
"""

SUBMIT = """
import smtplib, ssl, sys
with smtplib.SMTP("127.0.0.1", 587, timeout=20) as s:
    s.starttls(context=ssl._create_unverified_context())
    s.login("admin@example.com", sys.argv[1])
    s.sendmail("admin@example.com", ["friend@elsewhere.test"],
               "From: admin@example.com\\r\\nTo: friend@elsewhere.test\\r\\nSubject: out through the relay\\r\\n\\r\\nhi\\r\\n")
"""


# As a local user: binds the server's unprivileged ports in a loop for argv[1] seconds (SO_REUSEADDR, as a squatter
# would), printing each bind that succeeds as it does and at the end how many did; it ends early once the file
# argv[2] (if given) exists.
SQUAT = """
import os, socket, sys, time
won, end = 0, time.monotonic() + float(sys.argv[1])
while time.monotonic() < end and not (len(sys.argv) > 2 and os.path.exists(sys.argv[2])):
    for addr in (("127.0.0.1", 8080), ("0.0.0.0", 4190), ("127.0.0.1", 1110), ("127.0.0.1", 9464)):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(addr)
            s.listen()
            won += 1
            print("won", addr, flush=True)
        except OSError:
            pass
        s.close()
    time.sleep(0.0005)
print(won)
"""

# As a local user: listens on the admin port, says so, then prints how many bytes its first connection sent.
FAKE_ADMIN = """
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080))
s.listen()
print("ready", flush=True)
s.settimeout(60)
c, _ = s.accept()
c.settimeout(20)
got = b""
while chunk := c.recv(4096):
    got += chunk
print(len(got), flush=True)
"""

# As a local user: listens on the admin and metrics ports, answering each connection with a 503, until its standard
# input ends.
FAKE_LISTENERS = """
import socket, sys, threading, time
for port in (8080, 9464):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    def serve(s=s):
        while True:
            c, _ = s.accept()
            c.sendall(b"HTTP/1.1 503 Busy\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n")
            c.close()
    threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
"""


def docs_block(after):
    """The first code block of docs/operations.md after the line that starts with `after`."""
    text = (Path(__file__).resolve().parents[2] / "docs" / "operations.md").read_text()
    rest = text[text.index("\n" + after):]
    return rest.split("```\n", 2)[1]


def sockets_held(host):
    """Every socket unit of the server's listens."""
    units = host.sh("cd /etc/systemd/system && ls mirvakd-*.socket").stdout.split()
    return len(units) >= 8 and all(show(host, u, "ActiveState")["ActiveState"] == "active" for u in units)


def mail_round(host, password, tag):
    assert wait_until(lambda: answers(host, 25) and answers(host, 143)), journal(host)
    r = host.run("/usr/bin/python3", "-c", MAIL, password, tag, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr + journal(host)
    result = json.loads(r.stdout)
    assert all(result["got"].values()), result
    return result["count"]


def running(host, program):
    return host.sh(f"grep -lx {program} /proc/[0-9]*/comm").stdout.strip() != ""


def answers(host, port):
    return host.run("python3", "-c", f"import socket; socket.create_connection(('127.0.0.1', {port}), 2)").returncode == 0


def journal(host, unit="mirvakd"):
    return "\n--- journal of " + unit + ":\n" + host.run("journalctl", "-u", unit, "-n", "40", "--no-pager").stdout


def exposure(host, unit):
    out = host.run("systemd-analyze", "security", "--no-pager", unit).stdout
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", out)
    assert m, out
    return float(m.group(1))


def test_the_packages_under_systemd_from_install_to_purge(packages, tmp_path):  # noqa: F811
    debs = sorted(packages.values())
    root = cached_root(runtime_depends(debs) + TEST_PACKAGES)
    host = BootedRoot(tmp_path, root, "mx" + os.urandom(3).hex())
    try:
        # The package files, FoundationDB's stand-ins (its programs as far as the install runs them, a unit that
        # runs nothing) and the MinIO stand-in placed by hand with its digest, as an air-gapped host would.
        for deb in debs:
            host.put(f"/root/debs/{deb.name}", deb.read_bytes())
        for name in ("fdbcli", "fdbbackup"):
            host.put(f"/usr/local/bin/{name}", (SHIMS / name).read_bytes(), 0o755)
        host.put("/usr/sbin/fdbserver", "#!/bin/sh\nexit 0\n", 0o755)
        host.put("/usr/lib/foundationdb/backup_agent/backup_agent", "#!/bin/sh\nexec sleep infinity\n", 0o755)
        host.put("/etc/systemd/system/foundationdb.service",
                 "[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n")
        host.put("/root/state/fdb.configured", "")
        host.put("/root/state/transcript", "")
        minio = b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes()
        host.put("/usr/local/bin/quorvel-minio", minio, 0o755)
        host.put("/root/quorvel.plan.json", json.dumps(solo_plan()))
        host.boot()

        # apt installs the set with what it recommends, and nothing needs the network: no Ansible on a solo host.
        r = host.sh("cd /root/debs && apt-get install -y -q ./*.deb", timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        assert host.run("dpkg-query", "-W", "-f=${Status}", "ansible-core").stdout != "install ok installed"
        assert host.run("id", "-u", "mirvak").returncode == 0
        assert not host.sh("ls /etc/systemd/system/mirvakd.service").returncode == 0  # no unit before the install

        env = {"QUORVEL_INSTALL_PREFLIGHT": "off", "QUORVEL_TEST_STATE": "/root/state",
               "QUORVEL_MINIO_SHA256": hashlib.sha256(minio).hexdigest()}
        r = host.run("/usr/bin/quorvel", "install", "--plan", "/root/quorvel.plan.json", "--yes", env=env, timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr + journal(host) + journal(host, "quorvel-minio")
        password = r.stdout.split("  password (printed ONCE, stored only as a hash):  ")[1].split("\n")[0]
        assert show(host, "mirvakd", "ActiveState")["ActiveState"] == "active"

        # Only root writes /etc/quorvel: the service user can neither replace what root sources nor add to it.
        stat = host.run("stat", "-c", "%n %a %U:%G", "/etc/quorvel", "/etc/quorvel/tls", "/etc/quorvel/mirvakd.env",
                        "/etc/quorvel/admin.env", "/etc/quorvel/minio.env", "/etc/quorvel/dkim.pem").stdout
        assert stat.splitlines() == ["/etc/quorvel 750 root:mirvak", "/etc/quorvel/tls 750 mirvak:mirvak",
                                     "/etc/quorvel/mirvakd.env 640 root:mirvak", "/etc/quorvel/admin.env 640 root:mirvak",
                                     "/etc/quorvel/minio.env 640 root:mirvak", "/etc/quorvel/dkim.pem 640 root:mirvak"]
        as_mirvak = ["setpriv", "--reuid=mirvak", "--regid=mirvak", "--init-groups", "--"]
        for cmd in (["mv", "/etc/quorvel/mirvakd.env", "/etc/quorvel/x"], ["touch", "/etc/quorvel/new.env"],
                    ["sh", "-c", "echo 'MIRVAK_X=$(id)' >> /etc/quorvel/mirvakd.env"]):
            assert host.run(*as_mirvak, *cmd).returncode != 0, cmd
        # A link the service's user plants in its data root is not followed by root's next run of the install:
        # the run stops naming it, and the directory of root's it points at keeps its owner and stays empty.
        assert host.sh("mkdir -m 0700 /etc/kept-by-root").returncode == 0
        planted = host.run(*as_mirvak, "sh", "-c", "cd /srv/mail && mv backup backup.old && ln -s /etc/kept-by-root backup")
        assert planted.returncode == 0, planted.stderr
        again = host.run("/usr/bin/quorvel", "install", "--plan", "/root/quorvel.plan.json", "--yes", env=env, timeout=300)
        assert again.returncode == 1, again.stdout + again.stderr
        assert ("    ! failed: /srv/mail/backup is a symbolic link where a directory belongs: root does not follow it — "
                "move it away and re-run\n") in again.stdout, again.stdout
        assert host.sh("stat -c '%a %U:%G' /etc/kept-by-root && ls -A /etc/kept-by-root").stdout == "700 root:root\n"
        assert host.run(*as_mirvak, "sh", "-c", "cd /srv/mail && rm backup && mv backup.old backup").returncode == 0
        again = host.run("/usr/bin/quorvel", "install", "--plan", "/root/quorvel.plan.json", "--yes", env=env, timeout=300)
        assert again.returncode == 0 and "/srv/mail/backup/fdb exist (mirvak:mirvak)\n" in again.stdout, \
            again.stdout + again.stderr
        # In the running server's own sandbox: its certificate directory and state directory are writable,
        # the rest of /etc and /usr are not, and /tmp is its own.
        pid = show(host, "mirvakd", "MainPID")["MainPID"]
        inside = ["nsenter", "-t", pid, "-m", "--", *as_mirvak, "sh", "-c"]
        for path, writable in (("/etc/quorvel/tls/probe", True), ("/var/lib/quorvel/probe", True),
                               ("/etc/quorvel/probe", False), ("/usr/local/probe", False), ("/etc/probe", False)):
            w = host.run(*inside, f"touch {path} && rm {path}")
            assert (w.returncode == 0) == writable, (path, w.stderr)
        host.run("touch", "/tmp/outside")
        assert host.run(*inside, "test -e /tmp/outside").returncode != 0

        # Mail over SMTP and IMAP under the sandbox, a body through the object store (the MinIO stand-in under
        # its own sandbox).
        assert mail_round(host, password, "first") == 2
        assert host.sh("ls /srv/mail/minio/.s3 | grep -c key").stdout.strip() != "0"

        # The sandbox as systemd rates it.
        scores = {unit: exposure(host, unit) for unit in ("mirvakd.service", "quorvel-minio.service")}
        assert all(s <= EXPOSURE_BOUND for s in scores.values()), scores

        # The service manager holds the server's listening sockets across its restarts: a local user looping bind()
        # on its ports while it restarts never gets one, and the server comes back on them.
        assert sockets_held(host), journal(host, "mirvakd-jmap.socket")
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        squat = subprocess.Popen(host.command(*as_nobody, "/usr/bin/python3", "-c", SQUAT, "6"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        for _ in range(2):
            assert host.run("systemctl", "restart", "mirvakd").returncode == 0, journal(host)
        out, err = squat.communicate(timeout=60)
        assert out.strip() == "0", out + err
        assert wait_until(lambda: answers(host, 8080) and answers(host, 4190)), journal(host)
        assert "listening sockets taken over from the service manager" in journal(host)
        # With the server and its sockets stopped, a local user's listener on the admin port gets nothing from root's
        # dns-check, which names who holds the port instead.
        assert host.run("systemctl", "stop", "mirvakd.service", "mirvakd-*.socket").returncode == 0
        fake = subprocess.Popen(host.command(*as_nobody, "/usr/bin/python3", "-c", FAKE_ADMIN),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert fake.stdout.readline().strip() == "ready", fake.stderr.read()
        check = host.run("/usr/bin/quorvel", "dns-check", "--domain", "example.com", timeout=60)
        sent, err = fake.communicate(timeout=60)
        assert check.returncode == 1 and "the socket listening there belongs to nobody (uid 65534)" in check.stderr, \
            check.stdout + check.stderr
        assert sent.strip() == "0", sent + err
        # Doctor names such a listener's owner on its listeners row.
        fake = subprocess.Popen(host.command(*as_nobody, "/usr/bin/python3", "-c", FAKE_LISTENERS),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert fake.stdout.readline().strip() == "ready", fake.stderr.read()
            doctor = host.run("timeout", "90", "/usr/bin/quorvel", "doctor", timeout=120)
            assert doctor.returncode == 1, doctor.stdout
            for listener in ("MIRVAK_JMAP_ADDR=127.0.0.1:8080", "MIRVAK_METRICS_ADDR=127.0.0.1:9464"):
                assert f"  {listener} is answered by a socket of nobody (uid 65534)\n" in doctor.stdout, doctor.stdout
        finally:
            fake.communicate(input="", timeout=60)
        assert not answers(host, 8080)
        assert host.run("systemctl", "start", "mirvakd").returncode == 0
        assert wait_until(lambda: answers(host, 25) and answers(host, 8080)), journal(host)

        # The sockets stay held in every state the server reaches. A crash loop (six crashes within a minute, more
        # than any start limit would let through) and an address edit that makes every start fail, each with a local
        # user's bind loop waiting: the loop never gets a port, and the server is back once the cause is gone.
        def held(unit_state):
            return sockets_held(host) and unit_state

        squat = subprocess.Popen(host.command(*as_nobody, "/usr/bin/python3", "-c", SQUAT, "600", "/run/squat.stop"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for _ in range(6):
                pid = show(host, "mirvakd", "MainPID")["MainPID"]
                assert host.sh(f"kill -SEGV {pid}").returncode == 0
                assert wait_until(lambda: show(host, "mirvakd", "MainPID")["MainPID"] not in ("0", pid) and
                                  show(host, "mirvakd", "ActiveState")["ActiveState"] == "active", timeout=40), \
                    journal(host) + journal(host, "mirvakd-jmap.socket")
                assert sockets_held(host), journal(host, "mirvakd-jmap.socket")
            # (About 3 s apart: six restarts within a minute, where a start limit of five would have closed the ports.)
            assert show(host, "mirvakd", "NRestarts")["NRestarts"] == "6"
            assert wait_until(lambda: answers(host, 8080) and answers(host, 4190)), journal(host)
            assert mail_round(host, password, "after crashes") == 4

            # An address edit followed by a restart: every start fails on the address the socket unit holds (and
            # is retried), the sockets stay; doctor names the disagreement and what to run.
            host.sh("cp /etc/quorvel/mirvakd.env /root/mirvakd.env.held && "
                    "sed -i 's/^MIRVAK_JMAP_ADDR=127.0.0.1:8080$/MIRVAK_JMAP_ADDR=0.0.0.0:8080/' /etc/quorvel/mirvakd.env")
            host.run("systemctl", "restart", "mirvakd")
            assert wait_until(lambda: held(int(show(host, "mirvakd", "NRestarts")["NRestarts"]) >= 6), timeout=60), \
                journal(host) + journal(host, "mirvakd-jmap.socket")
            assert ("MIRVAK_JMAP_ADDR=0.0.0.0:8080: Address already in use (held by 127.0.0.1:8080, a listening socket "
                    "of root (uid 0); a socket of root's is the service manager's") in journal(host), journal(host)
            doctor = host.run("timeout", "90", "/usr/bin/quorvel", "doctor", timeout=120)
            assert ("[ WARN ] socket-unit" in doctor.stdout and "mirvakd binds them itself, and another local user can "
                    "take such a port while it restarts): 0.0.0.0:8080 (MIRVAK_JMAP_ADDR, mirvakd-jmap.socket)\n"
                    in doctor.stdout and "never answers them): 127.0.0.1:8080 (mirvakd-jmap.socket)\n" in doctor.stdout), \
                doctor.stdout
            # The edit undone: the next of the server's own restarts comes up on the held sockets.
            host.sh("cp /root/mirvakd.env.held /etc/quorvel/mirvakd.env")
            assert wait_until(lambda: held(show(host, "mirvakd", "ActiveState")["ActiveState"] == "active") and
                              answers(host, 8080) and answers(host, 143), timeout=30), journal(host)
        finally:
            host.run("touch", "/run/squat.stop")
            out, err = squat.communicate(timeout=60)
        assert "won" not in out and out.strip().endswith("0"), out + err
        assert mail_round(host, password, "after the edit") == 6

        # A connection while the server is stopped starts only the holder of its sockets; every documented way back
        # works from there: the restart sequence for an edited socket unit, and a re-run of the install.
        for way_back in ("systemctl daemon-reload; systemctl restart mirvakd-imap.socket; systemctl start mirvakd",
                         "quorvel install --plan /root/quorvel.plan.json --yes"):
            assert host.run("systemctl", "stop", "mirvakd").returncode == 0
            assert answers(host, 25)
            assert wait_until(lambda: show(host, "mirvakd-sockets", "ActiveState")["ActiveState"] == "active"), \
                journal(host, "mirvakd-sockets")
            # Preflight (of a re-run) counts the ports the service manager holds for the server as its own.
            pre = host.run("/usr/bin/quorvel", "preflight", "--plan", "/root/quorvel.plan.json", timeout=120)
            ports = pre.stdout.split("] ports\n", 1)[1].split("\n\n", 1)[0]
            assert ports.startswith("         held by what looks like Quorvel itself: 25 (systemd, for mirvakd-smtp.socket)"), \
                ports
            assert "9464 (systemd, for mirvakd-metrics.socket)" in ports and "9000 (quorvel-minio)" in ports, ports
            back = host.sh(way_back, timeout=300, env=env)
            assert back.returncode == 0, way_back + "\n" + back.stdout + back.stderr + journal(host, "mirvakd-imap.socket")
            assert wait_until(lambda: answers(host, 25) and answers(host, 8080)), journal(host)
            assert show(host, "mirvakd", "ActiveState")["ActiveState"] == "active", journal(host)

        # Root's doctor neither waits on a FIFO the service plants at its key nor follows a link it plants there, and
        # says so on the config row; the scanner of the upgrade recipe refuses a FIFO in the store at once.
        assert host.run(*as_mirvak, "sh", "-c", "cd /etc/quorvel/tls && mv tls.key tls.key.real && mkfifo tls.key"
                        ).returncode == 0
        doctor = host.run("timeout", "60", "/usr/bin/quorvel", "doctor", timeout=90)
        assert doctor.returncode not in (0, 124) and \
            "MIRVAK_TLS_KEY=/etc/quorvel/tls/tls.key is not a regular file" in doctor.stdout, doctor.stdout
        host.sh("install -m 0600 /dev/null /root/only-root.pem")
        assert host.run(*as_mirvak, "sh", "-c", "cd /etc/quorvel/tls && rm tls.key && ln -s /root/only-root.pem tls.key"
                        ).returncode == 0
        # (The check doctor runs in-process, as root's `mirvakd --check` runs it.)
        check = host.run("mirvakd", "--check", "--env-file", "/etc/quorvel/mirvakd.env", timeout=60)
        assert check.returncode == 1 and ("MIRVAK_TLS_KEY=/etc/quorvel/tls/tls.key is a symbolic link in "
                                          "/etc/quorvel/tls, a directory another user can change: not followed"
                                          ) in check.stderr, check.stdout + check.stderr
        assert host.run(*as_mirvak, "sh", "-c", "cd /etc/quorvel/tls && rm tls.key && mv tls.key.real tls.key"
                        ).returncode == 0
        assert host.run(*as_mirvak, "mkfifo", "/var/lib/quorvel/data/kv/CURRENT.planted").returncode == 0
        scan = host.run("timeout", "30", "mirvak-sieve-scan", timeout=60)
        assert scan.returncode == 2 and "/var/lib/quorvel/data/kv/CURRENT.planted is neither a regular file nor a " \
            "directory" in scan.stderr, scan.stdout + scan.stderr
        host.run("rm", "/var/lib/quorvel/data/kv/CURRENT.planted")
        scan = host.run("timeout", "30", "mirvak-sieve-scan", timeout=60)
        assert scan.returncode == 0 and "every one parses" in scan.stdout, scan.stdout + scan.stderr

        # The documented backup of an embedded install is root's alone; the backup agent writes its files 0600.
        r = host.sh(docs_block("The copy is as secret as `/etc/quorvel`"), timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        made = host.sh("stat -c '%a %U' /var/backups/quorvel /var/backups/quorvel/*.tgz").stdout.split("\n")
        assert made[:2] == ["700 root", "600 root"], made
        assert host.run(*as_nobody, "sh", "-c", "cat /var/backups/quorvel/*.tgz").returncode != 0
        assert show(host, "quorvel-backup-agent", "UMask")["UMask"] == "0077"
        assert wait_until(lambda: answers(host, 25) and answers(host, 8080)), journal(host)
        host.run("systemctl", "reset-failed", "mirvakd")  # these starts do not count towards the unit's start limit
        pid = show(host, "mirvakd", "MainPID")["MainPID"]

        # A crash is restarted.
        host.sh(f"kill -9 {pid}")
        assert wait_until(lambda: show(host, "mirvakd", "MainPID")["MainPID"] not in ("0", pid) and
                          show(host, "mirvakd", "ActiveState")["ActiveState"] == "active"), journal(host)
        assert show(host, "mirvakd", "NRestarts")["NRestarts"] == "1"

        # A value that does not parse: the unit ends failed with status 78 and the message, and systemd does not
        # restart it (a restart loop would show NRestarts climbing every 2 s).
        host.sh("cp /etc/quorvel/mirvakd.env /root/mirvakd.env.good && "
                "echo MIRVAK_LIMIT_CONNS_PER_IP=sixty >> /etc/quorvel/mirvakd.env")
        host.run("systemctl", "restart", "mirvakd")
        assert wait_until(lambda: show(host, "mirvakd", "ActiveState")["ActiveState"] == "failed"), journal(host)
        time.sleep(4.5)
        state = show(host, "mirvakd", "ActiveState", "Result", "ExecMainStatus", "NRestarts")
        assert state == {"ActiveState": "failed", "Result": "exit-code", "ExecMainStatus": "78", "NRestarts": "0"}, \
            state
        assert "MIRVAK_LIMIT_CONNS_PER_IP=sixty is not a whole number" in journal(host)
        # Outbound mail under the sandbox: a relay found through DNS (the server's resolver on a DNS server of
        # this host), reached over TCP, given the message signed with the domain's key.
        peers = subprocess.Popen(host.command("/usr/bin/python3", "-c", PEERS), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        try:
            host.sh("echo nameserver 127.0.0.1 > /etc/resolv.conf && cp /root/mirvakd.env.good /etc/quorvel/mirvakd.env "
                    "&& printf '%s\\n' MIRVAK_SMARTHOST=relay.elsewhere.test:2525 MIRVAK_SMARTHOST_TLS=opportunistic "
                    "MIRVAK_DNS_SERVER=127.0.0.1:53 >> /etc/quorvel/mirvakd.env")
            assert host.run("systemctl", "restart", "mirvakd").returncode == 0, journal(host) + journal(host, "mirvakd-smtp.socket")
            assert wait_until(lambda: answers(host, 587) and answers(host, 2525)), journal(host)
            sent = host.run("/usr/bin/python3", "-c", SUBMIT, password)
            assert sent.returncode == 0, sent.stderr
            assert wait_until(lambda: "out through the relay" in host.sh("cat /root/relayed").stdout), journal(host)
            assert "DKIM-Signature:" in host.sh("cat /root/relayed").stdout
        finally:
            peers.kill()
            peers.wait()
        host.sh("cp /root/mirvakd.env.good /etc/quorvel/mirvakd.env")
        assert host.run("systemctl", "restart", "mirvakd").returncode == 0
        assert wait_until(lambda: answers(host, 143)), journal(host)

        # An upgrade (the same package again: dpkg runs the upgrade's scripts) restarts the server on the program.
        before = show(host, "mirvakd", "MainPID")["MainPID"]
        r = host.sh("cd /root/debs && apt-get install -y -q --reinstall ./quorvel-core_*.deb", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_until(lambda: show(host, "mirvakd", "MainPID")["MainPID"] not in ("0", before)), journal(host)
        assert mail_round(host, password, "upgraded") == 8

        # Remove: the server stops, and a start finds no program: skipped, not failing and not restarting.
        r = host.run("apt-get", "remove", "-y", "-q", "quorvel", "quorvel-core", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert show(host, "mirvakd", "ActiveState")["ActiveState"] == "inactive"
        assert not running(host, "mirvakd")
        host.run("systemctl", "restart", "mirvakd")
        time.sleep(3)
        state = show(host, "mirvakd", "ActiveState", "ConditionResult", "NRestarts", "ExecMainStatus")
        assert state["ActiveState"] == "inactive" and state["ConditionResult"] == "no", state
        assert "203" not in state["ExecMainStatus"] and state["NRestarts"] == "0", state
        for kept in ("/etc/quorvel/mirvakd.env", "/etc/quorvel/dkim.pem", "/var/lib/quorvel/data",
                     "/etc/systemd/system/mirvakd.service"):
            assert host.run("test", "-e", kept).returncode == 0, kept

        # Reinstall: the server is back on its configuration and its mail.
        r = host.sh("cd /root/debs && apt-get install -y -q ./quorvel-core_*.deb ./quorvel_*.deb", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert wait_until(lambda: show(host, "mirvakd", "ActiveState")["ActiveState"] == "active"), journal(host)
        assert mail_round(host, password, "reinstalled") == 10

        # Purge: the server's unit goes; the configuration, the keys, the mail and the user stay.
        r = host.run("apt-get", "purge", "-y", "-q", "quorvel", "quorvel-core", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "/etc/quorvel (configuration, keys), /var/lib/quorvel (mail) and the mirvak user are kept" in r.stdout + r.stderr
        # The docs went with the purge: the message itself says how to remove the rest.
        assert "to remove them too, after a backup: rm -rf /etc/quorvel /var/lib/quorvel" in r.stdout + r.stderr
        assert "userdel mirvak" in r.stdout + r.stderr
        assert "(and the plan's data_root where it is not the default, /var/lib/quorvel)" in r.stdout + r.stderr
        assert host.run("test", "-e", "/etc/systemd/system/mirvakd.service").returncode != 0
        assert host.sh("ls /etc/systemd/system/mirvakd*.socket /etc/systemd/system/sockets.target.wants/mirvakd*"
                       ).stdout == ""
        assert host.run("test", "-e", "/etc/systemd/system/mirvakd-sockets.service").returncode != 0
        assert host.run("test", "-e", "/etc/systemd/system/multi-user.target.wants/mirvakd.service").returncode != 0
        assert show(host, "mirvakd", "LoadState")["LoadState"] == "not-found"
        assert not running(host, "mirvakd")
        for kept in ("/etc/quorvel/mirvakd.env", "/etc/quorvel/tls/tls.key", "/var/lib/quorvel/data",
                     "/etc/systemd/system/quorvel-minio.service"):
            assert host.run("test", "-e", kept).returncode == 0, kept
        assert host.run("id", "-u", "mirvak").returncode == 0
    finally:
        host.close()
