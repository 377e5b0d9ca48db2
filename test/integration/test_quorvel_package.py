"""The Debian packages of `make package`, made by CPack from the build under test, and a real solo install from
them: in a private mount and network namespace (test_quorvel_install.Sandbox) dpkg installs the package files,
`quorvel install --plan` from the package sets the host up, the unit it wrote starts the packaged mirvakd on the
store its environment file names (a real FoundationDB from /opt/fdb when this machine has one, else the embedded
store), a message sent to the created mailbox over SMTP is read back over IMAP, and a second run changes nothing.
Then a multi-host deploy with the packaged quorvel and playbooks: two namespaces joined to this machine, each with
its own address and sshd, get the real ansible-playbook run over SSH; the mail host comes up answering SMTP from the
programs of the packages the plays installed, and a one-host plan of a second cell deployed onto the other host makes
both hosts answer SMTP."""

import email
import fcntl
import hashlib
import json
import os
import re
import shutil
import smtplib
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import build_dir, free_port
from test_quorvel_install import (ARTIFACT_PORT, FDB_PREFIX, RELEASE, SHIMS, STEPS, Sandbox, solo_plan, step_blocks,
                                  write_plan)

PROGRAMS = {"quorvel-core": ["mirvakd"], "quorvel-dns": ["mirvak-dnsd"],
            "quorvel-tools": ["mirvak-cell-ops", "mirvak-loadgen", "mirvak-seed", "mirvak-sieve-scan"],
            "quorvel-installer": ["quorvel"]}


def project_version():
    text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"^project\(mirvak VERSION (\S+) ", text, re.M).group(1)


@pytest.fixture(scope="module")
def packages():
    """The packages of the build under test, made once for all test workers (under a lock, again only when a
    program, the packaging rules, the playbooks or the docs changed)."""
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool} to make the Debian packages")
    out = build_dir() / "test-packages"
    out.mkdir(exist_ok=True)
    source = Path(__file__).resolve().parents[2]
    inputs = [build_dir() / "app" / p / p for ps in PROGRAMS.values() for p in ps] + [build_dir() / "CPackConfig.cmake"]
    inputs += sorted(f for d in ("deploy", "docs") for f in (source / d).rglob("*") if f.is_file())
    stamp = "\n".join(f"{p} {p.stat().st_mtime_ns}" for p in inputs)
    with open(out / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (out / ".stamp").exists() or (out / ".stamp").read_text() != stamp:
            for old in out.glob("*.deb"):
                old.unlink()
            r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=build_dir(), capture_output=True,
                               text=True, timeout=600)
            assert r.returncode == 0, r.stdout + r.stderr
            shutil.rmtree(out / "_CPack_Packages", ignore_errors=True)
            (out / ".stamp").write_text(stamp)
    return {f.name: f for f in out.glob("*.deb")}


def deb_field(path, field):
    return subprocess.run(["dpkg-deb", "-f", str(path), field], capture_output=True, text=True,
                          check=True).stdout.strip()


def deb_files(path):
    listing = subprocess.run(["dpkg-deb", "-c", str(path)], capture_output=True, text=True, check=True).stdout
    return sorted(line.split()[-1].removeprefix(".") for line in listing.splitlines() if not line.endswith("/"))


@pytest.mark.parametrize("program", [p for ps in PROGRAMS.values() for p in ps])
def test_every_program_gives_the_project_version_and_starts_nothing(program, tmp_path):
    for word in ("--version", "-V"):
        r = subprocess.run([str(build_dir() / "app" / program / program), word], capture_output=True, text=True,
                           timeout=30, cwd=tmp_path, env={"PATH": os.environ["PATH"]})
        suffix = " (plan_version 2)" if program == "quorvel" else ""
        assert (r.returncode, r.stdout, r.stderr) == (0, f"{program} {project_version()}{suffix}\n", ""), word
    assert list(tmp_path.iterdir()) == []  # no store, no directory


def test_the_packages_carry_the_programs_their_pages_and_the_docs_under_one_version(packages):
    v = project_version()
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    assert sorted(packages) == sorted([f"quorvel_{v}_all.deb"] + [f"{p}_{v}_{arch}.deb" for p in PROGRAMS])
    for package, programs in PROGRAMS.items():
        deb = packages[f"{package}_{v}_{arch}.deb"]
        assert (deb_field(deb, "Package"), deb_field(deb, "Version")) == (package, v)
        files = deb_files(deb)
        expected = [f"/usr/bin/{p}" for p in programs] + [f"/usr/share/man/man1/{p}.1.gz" for p in programs]
        expected += [f"/usr/share/doc/{package}/copyright", f"/usr/share/doc/{package}/changelog.gz"]
        assert [f for f in files if not f.startswith("/usr/share/quorvel/")] == sorted(expected), files
        # The shared libraries the programs link are the package's dependencies.
        if package == "quorvel-core":
            assert "libc6" in deb_field(deb, "Depends") and "passwd" in deb_field(deb, "Depends")
    meta = packages[f"quorvel_{v}_all.deb"]
    assert deb_field(meta, "Depends") == f"quorvel-core (= {v}), quorvel-tools (= {v}), quorvel-installer (= {v})"
    docs = deb_files(meta)
    for name in ("README.md", "configuration.md", "operations.md", "quorvel.md", "copyright", "changelog.gz"):
        assert f"/usr/share/doc/quorvel/{name}" in docs
    # A man page is the program's own --help text.
    core = packages[f"quorvel-core_{v}_{arch}.deb"]
    page = subprocess.run(f"dpkg-deb --fsys-tarfile {core} | tar -xO ./usr/share/man/man1/mirvakd.1.gz | gunzip",
                          shell=True, capture_output=True, text=True, check=True).stdout
    assert page.startswith(f'.TH MIRVAKD 1 "" "mirvak {v}" "mirvak"\n.SH NAME\nmirvakd \\- ')
    assert "mirvakd --version  print the version and exit" in page
    # The server package makes the service user; no package ships a unit (the server package's scripts look after
    # the one `quorvel install` writes: test_quorvel_booted.py).
    scripts = subprocess.run(["dpkg-deb", "-I", str(core), "postinst"], capture_output=True, text=True,
                             check=True).stdout
    assert "useradd --system --user-group --home-dir /nonexistent --shell /usr/sbin/nologin mirvak" in scripts
    assert not any("/systemd/" in f for deb in packages.values() for f in deb_files(deb))
    # A solo host gets what the solo install runs; the multi-host control machine's tools are only suggested.
    installer = packages[f"quorvel-installer_{v}_{arch}.deb"]
    assert deb_field(installer, "Recommends") == "ca-certificates"
    assert deb_field(installer, "Suggests") == "ansible-core | ansible, openssh-client"
    assert "@" in deb_field(core, "Maintainer") and "localhost" not in deb_field(core, "Maintainer")


# lintian's informational notes that are no fault of the packages: "spelling" hits in the programs that are no word
# of any text (the stemmer's suffix "ment"; pieces such as "lengH" of a longer constant the compiler split into
# immediates).
LINTIAN_TOLERATED = {"spelling-error-in-binary"}


def test_lintian_finds_no_error_and_no_warning_in_the_packages(packages):
    if shutil.which("lintian") is None:
        pytest.skip("needs lintian (scripts/install-deps installs it)")
    r = subprocess.run(["lintian", "--info", "--display-info", "--tag-display-limit", "0",
                        *[str(p) for p in sorted(packages.values())]], capture_output=True, text=True, timeout=600)
    tags = [l for l in r.stdout.splitlines() if re.match(r"^[EWIXP]: ", l)]
    assert not [l for l in tags if l.startswith(("E: ", "W: "))], r.stdout
    assert not [l for l in tags if l.split()[2] not in LINTIAN_TOLERATED], tags
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_solo_install_from_the_packages_delivers_mail_and_a_second_run_changes_nothing(packages, tmp_path):
    fdb = (FDB_PREFIX / "bin/fdbserver").exists() and (FDB_PREFIX / "bin/fdbcli").exists()
    sandbox = Sandbox(tmp_path, server=False, fdb=fdb)
    try:
        run_solo_install(sandbox, packages, tmp_path, fdb)
    finally:
        sandbox.close()


def run_solo_install(sandbox, packages, tmp_path, fdb):
    v = project_version()
    # dpkg installs the set; the postinst makes the service user and starts no service.
    r = sandbox.run("dpkg", "--force-confold", "-i", *[str(p) for p in sorted(packages.values())])
    assert r.returncode == 0, r.stdout + r.stderr
    assert sandbox.transcript() == []
    assert any(l.startswith("mirvak:") for l in sandbox.etc("passwd").read_text().splitlines())
    assert sandbox.run("dpkg-query", "-W", "-f=${Version}", "quorvel").stdout == v
    for programs in PROGRAMS.values():
        for p in programs:
            out = sandbox.run(f"/usr/bin/{p}", "--version").stdout
            assert out.split("\n")[0].split(" ")[:2] == [p, v], out

    plan = write_plan(tmp_path, solo_plan())
    digest = sandbox.serve_minio(b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes())
    pinned = {"QUORVEL_MINIO_SHA256": digest}
    r = sandbox.run("/usr/bin/quorvel", "install", "--plan", plan, "--yes", extra=pinned)
    assert r.returncode == 0, r.stdout + r.stderr + server_log(sandbox)
    assert "created system user mirvak" not in r.stdout  # the package made it
    assert "    + wrote + started mirvakd.service (ExecStart=/usr/bin/mirvakd)" in r.stdout
    password = r.stdout.split("  password (printed ONCE, stored only as a hash):  ")[1].split("\n")[0]

    # The server's store is the one its environment file names, and only that.
    server_env = sandbox.etc("quorvel/mirvakd.env").read_text()
    unit = sandbox.etc("systemd/system/mirvakd.service").read_text()
    assert "MIRVAK_DATA_DIR=/var/lib/quorvel/data\n" in server_env
    if fdb:
        assert "MIRVAK_FDB_CLUSTER_FILE=/etc/foundationdb/fdb.cluster\n" in server_env
        assert "AssertPathExists=/etc/foundationdb/fdb.cluster\n" in unit
        assert not (sandbox.upper["var"] / "lib/quorvel/data/kv").exists()
    else:
        assert "MIRVAK_FDB_CLUSTER_FILE" not in server_env and "foundationdb" not in unit
        assert (sandbox.upper["var"] / "lib/quorvel/data/kv").is_dir()
    assert len(list((sandbox.upper["srv"] / "mail/minio/.s3/buckets").iterdir())) == 1  # the object store
    verify = sandbox.run("systemd-analyze", "verify", "--man=no", "/etc/systemd/system/mirvakd.service",
                         extra={"SYSTEMD_LOG_LEVEL": "warning"})
    assert verify.returncode == 0, verify.stdout + verify.stderr

    # Two messages to the created mailbox over SMTP on the public port, read back over IMAP: a small one, kept in
    # the store, and one whose body goes to the object store.
    script = """
import imaplib, json, smtplib, sys, time
big = "".join("line %05d of the large message, which the object store keeps\\r\\n" % i for i in range(6000))
sent = {"first mail": "Delivered by the packaged server.\\r\\n", "large mail": big}
with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
    s.ehlo("client.elsewhere.test")
    for n, (subject, body) in enumerate(sent.items()):
        s.sendmail("someone@elsewhere.test", ["admin@example.com"],
                   "From: someone@elsewhere.test\\r\\nTo: admin@example.com\\r\\nSubject: %s\\r\\n"
                   "Message-ID: <m%d@elsewhere.test>\\r\\n\\r\\n%s" % (subject, n, body))
c = imaplib.IMAP4("127.0.0.1", 143, timeout=20)
c.login("admin@example.com", sys.argv[1])
got = {}
for subject in sent:
    for _ in range(50):
        c.select("INBOX")
        found = c.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()
        if found:
            break
        time.sleep(0.2)
    got[subject] = c.fetch(found[0], "(RFC822)")[1][0][1].decode()
c.logout()
print(json.dumps({"sent": sent, "got": got}))
"""
    got = sandbox.run("/usr/bin/python3", "-c", script, password)
    assert got.returncode == 0, got.stderr + server_log(sandbox)
    result = json.loads(got.stdout)
    for n, (subject, body) in enumerate(result["sent"].items()):
        message = email.message_from_string(result["got"][subject])
        assert (message["Subject"], message["Message-ID"]) == (subject, f"<m{n}@elsewhere.test>")
        assert message.get_payload().replace("\r\n", "\n") == body.replace("\r\n", "\n"), subject
    assert len(result["sent"]["large mail"]) > 300_000
    objects = [p for p in (sandbox.upper["srv"] / "mail/minio/.s3").iterdir() if p.suffix == ".key"]
    assert objects, "no body reached the object store"

    # A second run finds every step done and touches nothing.
    conf = sandbox.etc("quorvel")
    before = {p: p.read_bytes() for p in [f for f in conf.rglob("*") if f.is_file()] +
              [sandbox.etc("systemd/system/mirvakd.service")]}
    calls = len(sandbox.transcript())
    again = sandbox.run("/usr/bin/quorvel", "install", "--plan", plan, "--yes", extra=pinned)
    assert again.returncode == 0, again.stdout + again.stderr
    assert [b for b, lines in step_blocks(again.stdout).items()
            if not any(l.startswith("    = already done: ") for l in lines)] == []
    assert f"steps: 0 applied (-), 14 already done ({', '.join(STEPS)}); 0 action(s) performed\n" in again.stdout
    assert {p: p.read_bytes() for p in before} == before
    assert all(l.startswith(("systemctl is-active", "systemctl is-failed", "fdbcli --exec status", "fdbbackup status"))
               for l in sandbox.transcript()[calls:])
    return password


def repack(deb, old, new, into):
    """DEB as version NEW: the Version of its control file and every "(= OLD)" of its relations moved to NEW."""
    tree = into / ("tree-" + deb.name)
    subprocess.run(["dpkg-deb", "-R", str(deb), str(tree)], check=True)
    control = tree / "DEBIAN/control"
    text = control.read_text()
    assert f"Version: {old}\n" in text
    control.write_text(text.replace(f"Version: {old}\n", f"Version: {new}\n").replace(f"(= {old})", f"(= {new})"))
    out = into / deb.name.replace(f"_{old}_", f"_{new}_")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(out)], check=True, capture_output=True)
    shutil.rmtree(tree)
    return out


def gpg(home, *args):
    return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--yes", "--pinentry-mode", "loopback",
                           "--passphrase", "", *args], capture_output=True, timeout=60, check=True)


SIEVE_SESSION = """
import base64, imaplib, socket, ssl, sys
c = imaplib.IMAP4("127.0.0.1", 143, timeout=20)
c.login("admin@example.com", sys.argv[1])
assert c.create("Filed")[0] == "OK"
c.logout()
s = socket.create_connection(("127.0.0.1", 4190), timeout=20)
f = s.makefile("rb")
def until_status():
    while True:
        line = f.readline()
        if line.startswith((b"OK", b"NO", b"BYE")):
            return line
def cmd(text):
    s.sendall(text + b"\\r\\n")
    return until_status()
until_status()
# The listener is not bound to loopback: a password goes only over TLS.
assert cmd(b"STARTTLS").startswith(b"OK"), "starttls"
tls = ssl.create_default_context()
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE
s = tls.wrap_socket(s)
f = s.makefile("rb")
until_status()
auth = base64.b64encode(b"\\0admin@example.com\\0" + sys.argv[1].encode())
assert cmd(b'AUTHENTICATE "PLAIN" "' + auth + b'"').startswith(b"OK"), "login"
script = b'require "fileinto";\\r\\nif header :contains "subject" "to be filed" { fileinto "Filed"; }\\r\\n'
assert cmd(b'PUTSCRIPT "rules" {%d+}\\r\\n' % len(script) + script).startswith(b"OK"), "putscript"
assert cmd(b'SETACTIVE "rules"').startswith(b"OK"), "setactive"
cmd(b"LOGOUT")
"""

AFTER_UPGRADE = """
import imaplib, smtplib, sys, time
with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
    s.sendmail("someone@elsewhere.test", ["admin@example.com"],
               "From: someone@elsewhere.test\\r\\nTo: admin@example.com\\r\\nSubject: to be filed\\r\\n\\r\\nafter\\r\\n")
c = imaplib.IMAP4("127.0.0.1", 143, timeout=20)
c.login("admin@example.com", sys.argv[1])
for _ in range(100):
    c.select("Filed")
    filed = c.search(None, "ALL")[1][0].split()
    if filed:
        break
    time.sleep(0.2)
c.select("INBOX")
inbox = [c.fetch(n, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1][0][1].decode().strip() for n in
         c.search(None, "ALL")[1][0].split()]
print(len(filed), "|".join(sorted(inbox)))
"""


def test_an_upgrade_to_a_signed_release_made_from_these_packages_keeps_serving_the_mail(packages, tmp_path):
    fdb = (FDB_PREFIX / "bin/fdbserver").exists() and (FDB_PREFIX / "bin/fdbcli").exists()
    old = project_version()
    new = old + "+up1"
    sandbox = Sandbox(tmp_path, server=False, fdb=fdb)
    try:
        password = run_solo_install(sandbox, packages, tmp_path, fdb)
        r = sandbox.run("/usr/bin/python3", "-c", SIEVE_SESSION, password)
        assert r.returncode == 0, r.stdout + r.stderr

        # The next release: the same build under a later version, published as a release is, its digest list signed
        # by a key of the publisher's own, whose public half the operator put where quorvel looks for it.
        release = sandbox.artifacts / "dl" / new
        release.mkdir(parents=True)
        files = [repack(deb, old, new, release) for deb in packages.values()]
        (release / "SHA256SUMS").write_text("".join(f"{hashlib.sha256(f.read_bytes()).hexdigest()}  {f.name}\n"
                                                    for f in sorted(files)))
        home = tmp_path / "gnupg"
        home.mkdir(mode=0o700)
        gpg(home, "--quick-gen-key", "releases <releases@example.com>", "ed25519", "sign", "never")
        gpg(home, "--armor", "--detach-sign", "--output", str(release / "SHA256SUMS.asc"), str(release / "SHA256SUMS"))
        (tmp_path / "release.gpg").write_bytes(gpg(home, "--export").stdout)
        keyring = "/etc/apt/keyrings/quorvel-release.gpg"
        assert sandbox.run("install", "-D", "-m", "0644", str(tmp_path / "release.gpg"), keyring).returncode == 0

        r = sandbox.run("/usr/bin/quorvel", "upgrade", "--version", new, "--yes",
                        extra={"QUORVEL_BASE": f"http://127.0.0.1:{ARTIFACT_PORT}"})
        assert r.returncode == 0, r.stdout + r.stderr + server_log(sandbox)
        for line in (f"  installed: {old}  ->  target: {new}", f"+ SHA256SUMS signature verified against {keyring}",
                     "+ foundationdb-clients is not installed" if not fdb else "+ checksums verified",
                     "+ every stored Sieve script parses under the candidate binary",
                     "+ the scan: 1 stored Sieve script(s) checked with the parser of mirvak ",
                     f"+ installed {len(files)} package(s) at {new} (was {old})", "+ restarted mirvakd",
                     "+ the service manager reports mirvakd active", "+ mirvak_parser_panics_total = 0"):
            assert line in r.stdout, line + "\n" + r.stdout
        assert re.search(r"\+ all \d+ configured listeners bound", r.stdout), r.stdout
        assert r.stdout.rstrip().endswith("upgraded and healthy. `quorvel doctor` is the fuller check.")
        versions = sandbox.run("dpkg-query", "-W", "-f=${Package} ${Version}\n", *(deb_field(f, "Package") for f in files))
        assert sorted(versions.stdout.split("\n")[:-1]) == sorted(f"{deb_field(f, 'Package')} {new}" for f in files)
        # The server that answers is the installed binary, with the data of before: the mail from before the
        # upgrade is there, and the filter stored before it still files the next delivery.
        pid = sandbox.run("systemctl", "show", "mirvakd", "-p", "MainPID", "--value").stdout.strip()
        assert sandbox.run("readlink", f"/proc/{pid}/exe").stdout.strip() == "/usr/bin/mirvakd"
        after = sandbox.run("/usr/bin/python3", "-c", AFTER_UPGRADE, password)
        assert after.returncode == 0, after.stderr + server_log(sandbox)
        assert after.stdout == "1 Subject: first mail|Subject: large mail\n", after.stdout
        # A second run has nothing to do.
        again = sandbox.run("/usr/bin/quorvel", "upgrade", "--version", new, "--yes",
                            extra={"QUORVEL_BASE": f"http://127.0.0.1:{ARTIFACT_PORT}"})
        assert again.returncode == 0 and f"quorvel {new} is already installed; nothing to do." in again.stdout
    finally:
        sandbox.close()


class Host:
    """A machine for the deploy: a Sandbox namespace (its own /etc, /usr, /srv, /var and network) joined to this
    machine by a veth pair, with its own address and an OpenSSH server on port 22 that lets root in with a key."""

    def __init__(self, tmp, key):
        fdb = (FDB_PREFIX / "bin/fdbserver").exists()
        self.sshd = None
        self.link = "qv" + os.urandom(4).hex()
        in_use = subprocess.run(["ip", "-o", "-4", "addr"], capture_output=True, text=True).stdout
        while True:  # a /30 of 10.100-249.x.y that this machine does not use yet
            net = f"10.{100 + os.urandom(1)[0] % 150}.{os.urandom(1)[0]}"
            if f" {net}." not in in_use:
                break
        self.address = f"{net}.2"
        self.gateway = f"{net}.1"  # this machine's end of the link

        def prepare(sb):
            if fdb:
                (sb.upper["usr"] / "local/bin").mkdir(parents=True, exist_ok=True)
                (sb.upper["usr"] / "local/bin/fdbcli").symlink_to(FDB_PREFIX / "bin/fdbcli")
            # The service manager of the host and FoundationDB's tools (the stand-ins where this machine has no
            # FoundationDB: a cluster that becomes available, no cluster file, so the embedded store), as the
            # sessions of its sshd find them.
            fdb_env = f"QUORVEL_TEST_FDB_PREFIX={FDB_PREFIX} " if fdb else ""
            for tool in ("systemctl", "fdbbackup") + (() if fdb else ("fdbcli",)):
                wrapper = sb.upper["usr"] / "local/sbin" / tool
                wrapper.parent.mkdir(parents=True, exist_ok=True)
                wrapper.write_text(f"#!/bin/sh\nexport {fdb_env}QUORVEL_TEST_STATE={sb.state}\n"
                                   f"exec /usr/bin/python3 {SHIMS / tool} \"$@\"\n")
                wrapper.chmod(0o755)
        self.sandbox = Sandbox(tmp, server=False, fdb=fdb, prepare=prepare)
        sb = self.sandbox
        try:
            for cmd in (["ip", "link", "add", self.link, "type", "veth", "peer", "name", self.link + "n"],
                        ["ip", "link", "set", self.link + "n", "netns", sb.pid],
                        ["ip", "addr", "add", f"{net}.1/30", "dev", self.link], ["ip", "link", "set", self.link, "up"]):
                r = subprocess.run(cmd, capture_output=True, text=True)
                if r.returncode != 0:
                    pytest.skip(f"this machine cannot join a namespace to it ({' '.join(cmd)}: {r.stderr.strip()})")
            for cmd in (["ip", "addr", "add", f"{self.address}/30", "dev", self.link + "n"],
                        ["ip", "link", "set", self.link + "n", "up"]):
                assert sb.run(*cmd).returncode == 0
            conf = tmp / "sshd"
            conf.mkdir()
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(conf / "host_key")], check=True)
            (conf / "authorized_keys").write_text(Path(str(key) + ".pub").read_text())
            (conf / "sshd_config").write_text("\n".join([
                "Port 22", f"ListenAddress {self.address}", f"HostKey {conf / 'host_key'}",
                f"AuthorizedKeysFile {conf / 'authorized_keys'}", f"PidFile {conf / 'sshd.pid'}", "StrictModes no",
                "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password", "PubkeyAuthentication yes", "Subsystem sftp internal-sftp",
                "LogLevel ERROR", ""]))
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
            self.sshd = subprocess.Popen(sb.enter() + ["/usr/sbin/sshd", "-D", "-e", "-f", str(conf / "sshd_config")],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection((self.address, 22), timeout=1).close()
                    break
                except OSError:
                    if self.sshd.poll() is not None or time.monotonic() > deadline:
                        raise AssertionError("sshd did not start: " + (self.sshd.stderr.read() or ""))
                    time.sleep(0.05)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.sshd is not None and self.sshd.poll() is None:
            self.sshd.kill()
            self.sshd.wait()
        self.sandbox.close()
        subprocess.run(["ip", "link", "del", self.link], capture_output=True)


def server_log(sandbox):
    log = sandbox.state / "mirvakd.log"
    return log.read_text() if log.exists() else "(mirvakd did not start)"


def extract(deb, into):
    subprocess.run(["dpkg-deb", "-x", str(deb), str(into)], check=True)


def test_a_deploy_applies_the_packaged_playbooks_over_ssh_and_the_mail_host_answers(packages, tmp_path):
    if shutil.which("ansible-playbook") is None:
        pytest.skip("needs ansible-playbook (ansible-core) to apply the playbooks")
    # The control machine has the packages unpacked: quorvel, its playbooks and the programs it stages.
    control = tmp_path / "control"
    for deb in packages.values():
        extract(deb, control)
    payload = control / "usr/share/quorvel/ansible"
    assert (payload / "edge.yml").is_file()
    key = tmp_path / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    bindir = tmp_path / "ssh-bin"
    bindir.mkdir()
    (bindir / "ssh").write_text(f"#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile={tmp_path}/known_hosts "
                                "-o GlobalKnownHostsFile=/dev/null \"$@\"\n")
    (bindir / "ssh").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIRVAK_", "QUORVEL_", "ANSIBLE_"))}
    # The plays install the programs from the package files; the control machine has them in one directory.
    debs = tmp_path / "debs"
    debs.mkdir()
    for deb in packages.values():
        shutil.copy(deb, debs / deb.name)
    env.update({"PATH": f"{bindir}:{control / 'usr/bin'}:{os.environ['PATH']}", "HOME": str(tmp_path),
                "QUORVEL_PACKAGES_DIR": str(debs),
                "QUORVEL_INSTALL_PREFLIGHT": "off", "ANSIBLE_LOCAL_TEMP": str(tmp_path / "ansible-local"),
                "ANSIBLE_REMOTE_TEMP": str(tmp_path / "ansible-remote")})
    hosts = []
    try:
        for name in ("mx1", "obs1"):
            (tmp_path / name).mkdir()
            hosts.append(Host(tmp_path / name, key))
        mail, obs = hosts
        # The MinIO release the cell play downloads, from this machine on the mail host's link, with its pin.
        artifact = tmp_path / "artifacts/server/minio/release/linux-amd64/archive" / f"minio.{RELEASE}"
        artifact.parent.mkdir(parents=True)
        artifact.write_bytes(b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes())
        minio_base = {}
        for host in (mail, obs):
            port = free_port()
            server = subprocess.Popen(["/usr/bin/python3", "-u", "-m", "http.server", str(port), "--bind",
                                       host.gateway, "--directory", str(tmp_path / "artifacts")],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            hosts.append(server)
            assert "Serving HTTP" in server.stdout.readline()
            minio_base[host] = f"http://{host.gateway}:{port}"
        env.update({"QUORVEL_MINIO_SHA256": hashlib.sha256(artifact.read_bytes()).hexdigest(),
                    "QUORVEL_MINIO_BASE": minio_base[mail]})

        def h(name, host, roles):
            return {"name": name, "address": host.address, "ssh_user": "root", "ssh_port": 22,
                    "ssh_key_file": str(key), "roles": roles}
        plan = {"plan_version": 2, "preset": "small", "mail_domain": "mail-test.example",
                "mail_hostname": "mx.mail-test.example", "ehlo_name": "mx.mail-test.example",
                "acme_contact": "ops@mail-test.example", "dns_mode": "external",
                "admin_address": "admin@mail-test.example", "data_root": "/srv/mail",
                "hosts": [h("mx1", mail, ["edge", "cell"]), h("obs1", obs, ["obs"])]}
        plan_path = tmp_path / "prod.plan.json"
        plan_path.write_text(json.dumps(plan))

        def install(plan_path=plan_path, base=minio_base[mail]):
            return subprocess.run([str(control / "usr/bin/quorvel"), "install", "--plan", str(plan_path), "--yes", "--payload",
                                   str(payload)], env=env | {"QUORVEL_MINIO_BASE": base}, capture_output=True,
                                  text=True, timeout=600, cwd=tmp_path)
        r = install()
        assert r.returncode == 0, r.stdout + r.stderr + server_log(mail.sandbox)
        assert r.stdout.count("    + ok: ansible-playbook") == 3 and "Playbooks complete." in r.stdout

        # The mail host: what the solo install makes, from the staged packaged programs.
        etc = mail.sandbox.upper["etc"]
        assert any(l.startswith("mirvak:") for l in (etc / "passwd").read_text().splitlines())
        assert oct((etc / "quorvel").stat().st_mode & 0o7777) == "0o750"
        assert oct((etc / "quorvel/tls").stat().st_mode & 0o7777) == "0o750"
        assert (etc / "quorvel/tls").stat().st_uid != 0
        for name in ("admin.env", "minio.env", "mirvakd.env", "dkim.pem", "tls/tls.key"):
            assert oct((etc / "quorvel" / name).stat().st_mode & 0o777) == "0o640", name
            assert (etc / "quorvel" / name).stat().st_uid == 0, name
        server_env = (etc / "quorvel/mirvakd.env").read_text()
        for line in ("MIRVAK_SMTP_ADDR=0.0.0.0:25", "MIRVAK_HOSTNAME=mx.mail-test.example",
                     "MIRVAK_DKIM_DOMAIN=mail-test.example", f"MIRVAK_METRICS_ADDR={mail.address}:9464",
                     "MIRVAK_DATA_DIR=/var/lib/quorvel/data"):
            assert line + "\n" in server_env, line
        assert ("MIRVAK_FDB_CLUSTER_FILE=/etc/foundationdb/fdb.cluster\n" in server_env) == mail.sandbox.fdb
        # Backups as the solo install sets them up: the agent first, then one continuous backup, and the timer.
        units = etc / "systemd/system"
        assert "-C /etc/foundationdb/fdb.cluster\n" in (units / "quorvel-backup-agent.service").read_text()
        # What writes and removes under the service's data root runs as the service's user.
        for unit in ("quorvel-backup-agent.service", "quorvel-backup-retention.service"):
            assert "User=mirvak\nGroup=mirvak\n" in (units / unit).read_text(), unit
        assert "fdbbackup expire -d file:///var/lib/quorvel/backup/fdb --min-restorable-days 7" in (
            units / "quorvel-backup-retention.service").read_text()
        assert "OnCalendar=daily\n" in (units / "quorvel-backup-retention.timer").read_text()
        calls = mail.sandbox.transcript()
        starts = [i for i, c in enumerate(calls) if c.startswith("fdbbackup start")]
        assert [calls[i] for i in starts] == ["fdbbackup start -z -s 43200 -d file:///var/lib/quorvel/backup/fdb"]
        agent = [i for i, c in enumerate(calls) if "quorvel-backup-agent" in c and "enable" in c]
        assert agent and agent[0] < starts[0], calls
        assert any("enable --now quorvel-backup-retention.timer" in c for c in calls), calls
        minio_pw = (etc / "quorvel/minio.env").read_text().split("MINIO_ROOT_PASSWORD=")[1].split("\n")[0]
        assert len(minio_pw) == 64 and f"MIRVAK_S3_SECRET_KEY={minio_pw}\n" in server_env
        assert minio_pw not in r.stdout + r.stderr
        # The server made its bucket in the MinIO the play installed and started.
        assert len(list((mail.sandbox.upper["var"] / "lib/quorvel/minio/.s3/buckets").iterdir())) == 1
        # The programs are the packages' (so `quorvel upgrade` can move them on), at the packages' paths.
        installed = mail.sandbox.run("dpkg-query", "-W", "-f=${Package} ${Version}\n", "quorvel", "quorvel-core",
                                     "quorvel-tools", "quorvel-installer")
        assert sorted(installed.stdout.split("\n")[:-1]) == [f"{n} {project_version()}" for n in
                                                             ("quorvel", "quorvel-core", "quorvel-installer",
                                                              "quorvel-tools")]
        assert (mail.sandbox.upper["usr"] / "bin/mirvakd").read_bytes() == (control / "usr/bin/mirvakd").read_bytes()
        assert not (mail.sandbox.upper["usr"] / "local/bin/mirvakd").exists()
        unit = (etc / "systemd/system/mirvakd.service").read_text()
        assert "ExecStart=/usr/bin/mirvakd\n" in unit
        # What ACME writes, once switched on, is writable for the server: /etc/quorvel/tls, not root's files.
        assert ("ReadWritePaths=/var/lib/quorvel /etc/quorvel/tls" + (" /etc/foundationdb" if mail.sandbox.fdb else "")
                + "\n") in unit
        assert "\nMIRVAK_TLS_CERT=/etc/quorvel/tls/tls.crt\n" in server_env
        assert "RestartPreventExitStatus=78\n" in unit and "SystemCallFilter=@system-service\n" in unit
        # It answers SMTP at its own address on the public port, and its metrics where the observability host
        # was told to scrape them.
        with smtplib.SMTP(mail.address, 25, timeout=20) as s:
            code, banner = s.ehlo("probe.mail-test.example")
            assert code == 250 and banner.decode().startswith("mx.mail-test.example")
        targets = (obs.sandbox.upper["etc"] / "quorvel/scrape-targets.yml").read_text()
        assert f"- {mail.address}:9464" in targets or f"- '{mail.address}:9464'" in targets, targets
        with urllib.request.urlopen(f"http://{mail.address}:9464/metrics", timeout=10) as resp:
            assert resp.status == 200
        assert not (obs.sandbox.upper["usr"] / "bin/mirvakd").exists()

        # First boot made the admin mailbox through the admin API, its password shown once: it logs in over IMAP.
        passwords = re.findall(r"admin mailbox admin@mail-test\.example password: ([0-9a-f]{24})\b", r.stdout)
        assert len(passwords) == 1, r.stdout
        login = mail.sandbox.run("/usr/bin/python3", "-c", "import imaplib, sys\n"
                                 "c = imaplib.IMAP4('127.0.0.1', 143, timeout=20)\n"
                                 "print(c.login('admin@mail-test.example', sys.argv[1])[0]); c.logout()", passwords[0])
        assert login.stdout == "OK\n", login.stdout + login.stderr

        # A second run finds every step done and runs no playbook.
        again = install()
        assert again.returncode == 0, again.stdout + again.stderr
        assert again.stdout.count("= already done:") == 6 and "PLAY [" not in again.stdout

        # A small plan has one mail host; a second host answering mail is a second cell, a one-host plan of its own
        # (the host `add-cell` then joins). Deployed onto the other host, both hosts answer SMTP.
        cell_b = dict(plan, mail_hostname="mx2.mail-test.example", ehlo_name="mx2.mail-test.example",
                      hosts=[h("mx2", obs, ["edge", "cell"])])
        cell_b_path = tmp_path / "cell-b.plan.json"
        cell_b_path.write_text(json.dumps(cell_b))
        r = install(cell_b_path, minio_base[obs])
        assert r.returncode == 0, r.stdout + r.stderr + server_log(obs.sandbox)
        assert r.stdout.count("    + ok: ansible-playbook") == 2 and "Playbooks complete." in r.stdout
        for host, name in ((mail, "mx.mail-test.example"), (obs, "mx2.mail-test.example")):
            with smtplib.SMTP(host.address, 25, timeout=20) as s:
                code, banner = s.ehlo("probe.mail-test.example")
                assert code == 250 and banner.decode().startswith(name), (host.address, banner)
        assert obs.sandbox.run("dpkg-query", "-W", "-f=${Version}", "quorvel").stdout == project_version()
    finally:
        for host in hosts:
            if isinstance(host, Host):
                host.close()
            else:
                host.kill()
                host.wait()
