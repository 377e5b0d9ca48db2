"""`quorvel install` of a solo plan, run for real inside a private mount and
network namespace: /etc, /usr and /srv are overlays whose changes land in the
test's temporary directory, the loopback interface is the namespace's own
(so the plan's fixed ports 25, 8080, 9000 are free), useradd, chmod, chown,
openssl, sha256sum, curl and uname are the real programs, MinIO is a test
artifact downloaded with curl from a loopback HTTP server and checked
against its digest, and mirvakd is the real server started from the written
unit, environment and credential files as the unit's user and nothing else,
on the store the environment file names and the object store of the MinIO
stand-in (an S3 server on the written address and credential). What this
machine cannot run (systemd as PID 1, a FoundationDB cluster) goes through
the recording stand-ins in quorvel_install_shims, whose transcript is
checked."""

import grp
import hashlib
import json
import os
import pty
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

from conftest import build_dir, mirvakd_binary

SHIMS = Path(__file__).resolve().parent / "quorvel_install_shims"
RELEASE = "RELEASE.2025-09-07T16-13-09Z"
ARTIFACT_PORT = 8765

STEPS = ["system-user", "data-dirs", "foundationdb", "minio-binary", "minio-credentials", "minio-service", "dkim-key",
         "tls-cert", "admin-credentials", "mirvakd-env", "mirvakd-service", "listeners", "first-boot-provisioning",
         "backup"]


def socket_unit(variable):
    """The socket unit that holds the listener variable's address (MIRVAK_SMTP_ADDR: mirvakd-smtp.socket)."""
    return "mirvakd-" + variable.removeprefix("MIRVAK_").removesuffix("_ADDR").lower().replace("_", "-") + ".socket"


def socket_units(conf):
    """The socket units the install writes for the environment file in conf, in its order."""
    return [socket_unit(line.split("=", 1)[0]) for line in (conf / "mirvakd.env").read_text().splitlines()
            if re.match(r"MIRVAK_\w+_ADDR=\S", line)]


def solo_plan(**changes):
    plan = {
        "plan_version": 2, "preset": "solo", "mail_domain": "example.com", "mail_hostname": "mail.example.com",
        "ehlo_name": "mail.example.com", "acme_contact": "postmaster@example.com", "dns_mode": "external",
        "admin_address": "admin@example.com", "data_root": "/srv/mail",
    }
    plan.update(changes)
    return plan


FDB_PREFIX = Path("/opt/fdb")


class Sandbox:
    """A mount and network namespace held open by one process; commands enter it with nsenter.

    server: put the built mirvakd where a hand install would (/usr/local/bin); without it the server comes from
    whatever the test installs. fdb: run a real one-process FoundationDB from /opt/fdb inside the namespace (its
    cluster file where the packages put it, fdbcli the real one) instead of the stand-in. prepare(sandbox): changes
    to the upper directories, made before they are mounted (an overlay's upper directory is not to be changed while
    it is mounted)."""

    def __init__(self, tmp, server=True, fdb=False, prepare=None, fdb_packages=True):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            pytest.skip("needs root and unshare for a private mount and network namespace")
        self.tmp = tmp
        self.state = tmp / "state"
        self.state.mkdir()
        (self.state / "transcript").write_text("")
        self.fdb = fdb
        # The service manager and FoundationDB's tools as the install finds them on PATH.
        self.bin = tmp / "bin"
        self.bin.mkdir()
        for name in ("systemctl", "journalctl", "fdbbackup", "fdbcli") if fdb_packages else ("systemctl", "journalctl"):
            (self.bin / name).symlink_to(FDB_PREFIX / "bin/fdbcli" if fdb and name == "fdbcli" else SHIMS / name)
        self.upper = {}
        lines = ["set -e", "ip link set lo up", "sysctl -q -w net.ipv4.ip_unprivileged_port_start=0"]
        for top in ("etc", "usr", "srv", "var"):
            u, w = tmp / "upper" / top, tmp / "work" / top
            u.mkdir(parents=True)
            w.mkdir(parents=True)
            self.upper[top] = u
            lines.append(f"mount -t overlay overlay -o lowerdir=/{top},upperdir={u},workdir={w} /{top}")
        # FoundationDB's packages, as far as the install looks at them.
        for rel in ("sbin/fdbserver", "lib/foundationdb/backup_agent/backup_agent") if fdb_packages else ():
            p = self.upper["usr"] / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            if fdb and rel == "sbin/fdbserver":
                p.symlink_to(FDB_PREFIX / "bin/fdbserver")
                continue
            p.write_text("#!/bin/sh\nexit 0\n")
            p.chmod(0o755)
        if fdb:
            # What FoundationDB's packages leave: the client library and the local cluster's file.
            (self.upper["usr"] / "lib/libfdb_c.so").symlink_to(FDB_PREFIX / "lib/libfdb_c.so")
            conf = self.upper["etc"] / "foundationdb"
            conf.mkdir()
            (conf / "fdb.cluster").write_text(f"quorveltest:{os.urandom(4).hex()}@127.0.0.1:4500\n")
        if server:
            server = self.upper["usr"] / "local/bin/mirvakd"
            server.parent.mkdir(parents=True, exist_ok=True)
            server.symlink_to(mirvakd_binary())
        if prepare is not None:
            prepare(self)
        lines.append("echo $$")
        lines.append("exec sleep 600")
        self.holder = subprocess.Popen(["unshare", "--net", "--mount", "--fork", "--", "sh", "-c", "\n".join(lines)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.holder.stdout.readline().strip()
        if not first.isdigit():
            err = self.holder.stderr.read()
            pytest.skip(f"this machine cannot make the namespace: {err.strip()}")
        self.pid = first
        self.artifacts = tmp / "artifacts"
        self.server = None

    def enter(self):
        return ["nsenter", "-t", self.pid, "-n", "-m", "--"]

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MIRVAK_", "QUORVEL_"))}
        env.update({"PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                    "QUORVEL_TEST_STATE": str(self.state), "QUORVEL_INSTALL_PREFLIGHT": "off",
                    "QUORVEL_MINIO_BASE": f"http://127.0.0.1:{ARTIFACT_PORT}"})
        if self.fdb:
            env["QUORVEL_TEST_FDB_PREFIX"] = str(FDB_PREFIX)
        env.update(extra or {})
        return env

    def serve_minio(self, body):
        """Serves body as the pinned MinIO release; gives its digest."""
        path = self.artifacts / "server/minio/release/linux-amd64/archive" / f"minio.{RELEASE}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(body)
        if self.server is None:
            self.server = subprocess.Popen(
                self.enter() + ["/usr/bin/python3", "-u", "-m", "http.server", str(ARTIFACT_PORT), "--bind",
                                "127.0.0.1", "--directory", str(self.artifacts)],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            assert "Serving HTTP" in self.server.stdout.readline()
        return hashlib.sha256(body).hexdigest()

    def run(self, *args, extra=None, cwd=None):
        return subprocess.run(self.enter() + list(args), capture_output=True, text=True, timeout=180,
                              env=self.env(extra), cwd=cwd)

    def quorvel(self, *args, extra=None, cwd=None):
        return self.run(str(build_dir() / "app" / "quorvel" / "quorvel"), *args, extra=extra, cwd=cwd)

    def transcript(self):
        return (self.state / "transcript").read_text().splitlines()

    def etc(self, rel):
        return self.upper["etc"] / rel

    def close(self):
        for mark in self.state.glob("unit.*"):
            text = mark.read_text().strip()
            if text:
                try:
                    os.killpg(int(text), signal.SIGKILL)
                except OSError:
                    pass
        for p in (self.server, self.holder):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        # The namespace's holder (unshare's child, which outlives unshare).
        try:
            os.kill(int(self.pid), signal.SIGKILL)
        except (OSError, ValueError):
            pass


@pytest.fixture
def sandbox(tmp_path):
    s = Sandbox(tmp_path)
    yield s
    s.close()


def write_plan(tmp_path, plan):
    path = tmp_path / "quorvel.plan.json"
    path.write_text(json.dumps(plan, indent=1))
    return str(path)


def step_blocks(out):
    """{step name: the lines under its heading}."""
    blocks, current = {}, None
    for line in out.splitlines():
        if line.startswith("[") and "/14] " in line:
            current = line.split("] ", 1)[1]
            blocks[current] = []
        elif current is not None and line.startswith("    "):
            blocks[current].append(line)
        elif not line.strip():
            current = None
    return blocks


DRY_RUNS = [
    ("external DNS", solo_plan(), False),
    ("hosted DNS, another domain and data root",
     solo_plan(mail_domain="mail-test.org", mail_hostname="mx.mail-test.org", ehlo_name="mx.mail-test.org",
               acme_contact="ops@mail-test.org", admin_address="boss@mail-test.org", dns_mode="mirvak-hosted",
               data_root="/srv/q/data"), True),
]


@pytest.mark.parametrize("name, plan, hosted", DRY_RUNS, ids=[d[0] for d in DRY_RUNS])
def test_dry_run_on_a_fresh_machine_lists_every_step_and_changes_nothing(sandbox, tmp_path, name, plan, hosted):
    r = sandbox.quorvel("install", "--plan", write_plan(tmp_path, plan), "--dry-run")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    # No MinIO digest is set: the dry run names the refusal the real run would give, and goes on.
    assert ("DRY RUN — printing what each step would do; nothing on this machine changes.\n\nA real run would refuse "
            "to start here: no MinIO digest is pinned in this build or in QUORVEL_MINIO_SHA256: ") in out
    assert " (Or keep message bodies as files: \"blobs\": \"files\" in the plan.)\n\n[1/14] system-user\n" in out
    blocks = step_blocks(out)
    assert list(blocks) == STEPS
    for step, lines in blocks.items():
        assert any(l.startswith("    ~ would: ") for l in lines), (step, lines)
        assert not any(l.startswith(("    + ", "    = ", "    ! ")) for l in lines), (step, lines)
    would = "\n".join(l for l in out.splitlines() if l.startswith("    ~ would: "))
    d, h, root = plan["mail_domain"], plan["mail_hostname"], plan["data_root"]
    for expected in [f"mkdir {root}/minio; chown mirvak:mirvak (refused when it is a link)",
                     f"mkdir {root}/backup/fdb; chown mirvak:mirvak (refused when it is a link)",
                     f"download http://127.0.0.1:{ARTIFACT_PORT}/server/minio/release/linux-amd64/archive/minio.{RELEASE}",
                     f"-subj /CN={h} -addext subjectAltName=DNS:{h}", "write /etc/quorvel/mirvakd.env (0640 root:mirvak) with:",
                     "  MIRVAK_SMTP_ADDR=0.0.0.0:25", "  MIRVAK_JMAP_ADDR=127.0.0.1:8080", f"  MIRVAK_HOSTNAME={h}",
                     f"  MIRVAK_DKIM_DOMAIN={d}", "  MIRVAK_S3_SECRET_KEY=__S3_SECRET__",
                     f"ensure domain {d} exists under it (upsert)",
                     f"ensure {plan['admin_address']} exists with a minted 24-char password",
                     f"fdbbackup start -z -s 43200 -d file://{root}/backup/fdb (unless one is already running)"]:
        assert expected in would, expected
    assert "    ~ would:   \n" not in out and "    ~ would: \n" not in out
    assert (f"steps: 14 would run ({', '.join(STEPS)}), 0 already done; 0 action(s) performed\n\n" + "=" * 66 +
            "\nDRY RUN complete — this is the screen a real install ends with.\n") in out
    assert "  admin mailbox password: minted at the real run, printed once there.\n" in out
    assert ("      (/etc/quorvel/dkim.pem does not exist yet)\n" in out)
    assert ("DNS: mirvak-hosted mode is recorded" in out) == hosted
    # Only read-only probes ran, and nothing was written.
    assert not any("enable" in l or "configure" in l or "start" in l for l in sandbox.transcript()), sandbox.transcript()
    assert sorted(p.name for p in sandbox.upper["etc"].iterdir()) == []
    assert list(sandbox.upper["srv"].iterdir()) == []


def mode_owner(path):
    st = path.stat()
    return oct(stat.S_IMODE(st.st_mode)), pwd.getpwuid(st.st_uid).pw_name if st.st_uid == 0 else st.st_uid, st.st_gid


def test_install_resumes_after_a_refused_download_then_provisions_and_a_rerun_changes_nothing(sandbox, tmp_path):
    plan = write_plan(tmp_path, solo_plan())
    good = b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes()
    digest = sandbox.serve_minio(good)

    # A pin the served file does not match: the step refuses and leaves nothing behind.
    wrong = hashlib.sha256(b"another build").hexdigest()
    r = sandbox.quorvel("install", "--plan", plan, "--yes", extra={"QUORVEL_MINIO_SHA256": wrong})
    assert r.returncode == 1, r.stdout + r.stderr
    blocks = step_blocks(r.stdout)
    assert f"    ! failed: downloaded MinIO checksum {digest} does not match the pin {wrong}" in "\n".join(
        blocks["minio-binary"])
    assert "stopped. 10 step(s) were not attempted" in r.stdout and "steps:" not in r.stdout
    # The stopped run still says where things will be and what to publish, as far as it is known.
    stopped = r.stdout.split("Install STOPPED at step minio-binary — what is in place so far.\n")[1]
    assert "WHERE THINGS ARE\n" in stopped and "  example.com.  MX  10 mail.example.com.\n" in stopped
    assert "      (/etc/quorvel/dkim.pem does not exist yet)\n" in stopped
    assert "/etc/quorvel/minio.env" not in stopped  # named once it is written
    assert not (sandbox.upper["usr"] / "local/bin/quorvel-minio").exists()
    assert not (sandbox.upper["usr"] / "local/bin/quorvel-minio.tmp").exists()

    # With the right pin the run resumes at the download and completes.
    pinned = {"QUORVEL_MINIO_SHA256": digest}
    r = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert r.returncode == 0, r.stdout + r.stderr + (sandbox.state / "mirvakd.log").read_text()
    out = r.stdout
    blocks = step_blocks(out)
    for step in STEPS[:3]:
        assert any(l.startswith("    = already done: ") for l in blocks[step]), blocks[step]
    # The server may bring the tenant and postmaster@ into being on its own; the step then finds them.
    first_boot = "\n".join(blocks["first-boot-provisioning"])
    assert re.search(r"    \+ (created tenant Platform|tenant Platform already exists) \(", first_boot), first_boot
    assert "    + domain example.com present (id " in out
    assert re.search(r"    \+ (created postmaster@example.com \(role mailbox, no password\)|postmaster@example.com "
                     r"already exists)\n", first_boot + "\n"), first_boot
    assert "    + created abuse@example.com (role mailbox, no password)\n" in out
    # The mailbox the server's first start made is named, and how to give it a password or remove it.
    assert "    + me@example.com exists (made by mirvakd's first start; no password)\n" in out
    assert ("\nNOTE: me@example.com exists: mirvakd makes it, beside postmaster@, when it first starts on an empty "
            "store. It has no password, so mail to it is kept and nobody can read it. Give it one through the admin "
            "API (PUT /admin/api/accounts/{id}/password with a ticketRef) or remove it "
            "(DELETE /admin/api/accounts/{id}).\n") in out
    assert "    + created admin@example.com with a minted password (see summary)\n" in out
    assert "    + mirvak-invite not installed — invite batch skipped (noted)\n" in out
    # The listeners step waits for the server the service step started, however fast it came up: that is this
    # run's doing, not something it found done.
    steps = next((l for l in out.splitlines() if l.startswith("steps: ")), out)
    waited = f"steps: 11 applied ({', '.join(STEPS[3:])}), 3 already done (system-user, data-dirs, foundationdb);"
    assert steps.startswith(waited), out
    assert blocks["listeners"][-1] == "    + 127.0.0.1:25 and 127.0.0.1:8080 answer", blocks["listeners"]
    assert out.endswith("\nNOTE: mirvak-invite is not installed, so no invite batch was minted. It is a separate tool "
                        "that none of this system's packages ships (quorvel-tools has no such program). Sign-up stays "
                        "off (MIRVAK_SIGNUP=off in /etc/quorvel/mirvakd.env); make accounts through the admin API "
                        "(POST /admin/api/tenants/{tenant_id}/accounts, docs/admin-api.md).\n")

    group_line = next(l for l in sandbox.etc("group").read_text().splitlines() if l.startswith("mirvak:"))
    gid = int(group_line.split(":")[2])
    conf = sandbox.etc("quorvel")
    uid = int(next(l for l in sandbox.etc("passwd").read_text().splitlines() if l.startswith("mirvak:")).split(":")[2])
    assert mode_owner(conf) == ("0o750", "root", gid)
    assert mode_owner(conf / "tls") == ("0o750", uid, gid)
    for name in ("minio.env", "admin.env", "mirvakd.env", "dkim.pem", "tls/tls.key"):
        assert mode_owner(conf / name) == ("0o640", "root", gid), name
    assert oct(stat.S_IMODE((conf / "tls/tls.crt").stat().st_mode)) == "0o644"
    for rel in ("", "minio", "backup", "backup/fdb"):
        st = (sandbox.upper["srv"] / "mail" / rel).stat()
        assert (st.st_uid, st.st_gid) != (0, 0) and st.st_gid == gid, rel
    # The stand-in MinIO ran as the service user and could write its volume.
    assert (sandbox.upper["srv"] / "mail/minio/.written-by-the-service-user").read_text() != "0"
    # The server made its bucket there with the credential of its environment file.
    assert len(list((sandbox.upper["srv"] / "mail/minio/.s3/buckets").iterdir())) == 1

    admin_env = (conf / "admin.env").read_text()
    secret = admin_env.split("MIRVAK_ADMIN_CLIENT_SECRET=")[1].strip()
    assert len(secret) == 48 and int(secret, 16) >= 0
    assert admin_env.startswith("# Minted by `quorvel install` — admin API client credential.\n")
    minio_pw = (conf / "minio.env").read_text().split("MINIO_ROOT_PASSWORD=")[1].split("\n")[0]
    assert len(minio_pw) == 64
    server_env = (conf / "mirvakd.env").read_text()
    assert f"MIRVAK_S3_SECRET_KEY={minio_pw}\n" in server_env and "__S3_SECRET__" not in server_env
    for line in ("MIRVAK_SMTP_ADDR=0.0.0.0:25", "MIRVAK_IMAP_ADDR=127.0.0.1:143", "MIRVAK_METRICS_ADDR=127.0.0.1:9464",
                 "MIRVAK_HOSTNAME=mail.example.com", "MIRVAK_DKIM_DOMAIN=example.com", "MIRVAK_DKIM_SELECTOR=qvl1",
                 "MIRVAK_DAV=on", "MIRVAK_DNS_MAIL_HOST=mail.example.com", "#MIRVAK_DNS_MAIL_IPV4=",
                 "MIRVAK_ACME_CONTACT=postmaster@example.com"):
        assert line + "\n" in server_env
    # Without the plan's public address the closing screen says what the records will name until it is set.
    assert "\nNOTE: the plan names no public_ipv4, so the records `quorvel dns-check` lists give the mail host\n" in out
    # No cluster file on this host: the server's store is the embedded one the file names, in the unit's state
    # directory, and the unit does not wait for a cluster.
    assert "MIRVAK_DATA_DIR=/var/lib/quorvel/data\n" in server_env and "MIRVAK_FDB_CLUSTER_FILE" not in server_env
    assert (sandbox.upper["var"] / "lib/quorvel/data/kv").is_dir()
    assert "foundationdb" not in sandbox.etc("systemd/system/mirvakd.service").read_text()
    # No file secret reaches the screen; the admin password is shown once, on the closing screen.
    everything = r.stdout + r.stderr
    assert secret not in everything and minio_pw not in everything
    password = out.split("  password (printed ONCE, stored only as a hash):  ")[1].split("\n")[0]
    assert len(password) == 24 and everything.count(password) == 1

    # The certificate names the mail host, and the DKIM record is printed in 120-character pieces.
    cert = sandbox.run("openssl", "x509", "-in", "/etc/quorvel/tls/tls.crt", "-noout", "-subject", "-ext",
                       "subjectAltName").stdout
    assert "CN = mail.example.com" in cert and "DNS:mail.example.com" in cert
    assert "  qvl1._domainkey.example.com. TXT   (split into <=255-char strings)\n" in out
    pieces = [l.strip()[1:-1] for l in out.split("(split into <=255-char strings)\n")[1]
              .split("  mail.example.com.  A  ")[0].splitlines()]
    assert [len(p) for p in pieces[:-1]] == [120] * (len(pieces) - 1) and "".join(pieces).startswith(
        "v=DKIM1; k=rsa; p=MII")

    # The server started from the written files answers; the admin mailbox logs in over IMAP with the printed password.
    login = sandbox.run("/usr/bin/python3", "-c",
                        "import imaplib,sys; c=imaplib.IMAP4('127.0.0.1',143); c.login(sys.argv[1],sys.argv[2]); "
                        "print(c.select('INBOX')[0]); c.logout()", "admin@example.com", password)
    assert login.stdout.strip() == "OK", login.stderr

    # What went to the service manager and FoundationDB, in order.
    calls = [l for l in sandbox.transcript() if not l.startswith((
        "systemctl is-active", "systemctl is-failed", "systemctl is-enabled", "fdbcli --exec status",
        "fdbbackup status"))]
    assert calls == [
        "systemctl daemon-reload", "systemctl enable --now foundationdb", "fdbcli --exec configure new single ssd",
        "systemctl daemon-reload", "systemctl enable --now quorvel-minio",
        "systemctl daemon-reload", "systemctl enable --now " + " ".join(socket_units(conf)) + " mirvakd",
        "systemctl daemon-reload", "systemctl enable --now quorvel-backup-agent",
        "fdbbackup start -z -s 43200 -d file:///srv/mail/backup/fdb",
        "systemctl daemon-reload", "systemctl enable --now quorvel-backup-retention.timer"]

    # The generated units pass systemd's own checker.
    units = [f"/etc/systemd/system/{u}" for u in ("quorvel-minio.service", "mirvakd.service", *socket_units(conf),
                                                   "mirvakd-sockets.service",
                                                   "quorvel-backup-agent.service", "quorvel-backup-retention.service",
                                                   "quorvel-backup-retention.timer")]
    verify = sandbox.run("systemd-analyze", "verify", "--man=no", *units, extra={"SYSTEMD_LOG_LEVEL": "warning"})
    assert verify.returncode == 0, verify.stdout + verify.stderr
    unit = sandbox.etc("systemd/system/mirvakd.service").read_text()
    assert "ExecStart=/usr/local/bin/mirvakd\n" in unit and "User=mirvak\n" in unit
    # The service manager holds the listening sockets of every address the server's environment names.
    # The service manager holds the listening socket of every address the server's environment names, one socket
    # unit per listener, each holding that listener's address alone.
    names = " ".join(socket_units(conf))
    assert f"Requires={names}\nAfter={names}\n" in unit and f"\nSockets={names}\n" in unit
    listen = {l.split("=", 1)[0]: l.split("=", 1)[1] for l in (conf / "mirvakd.env").read_text().splitlines() if
              re.match(r"MIRVAK_\w+_ADDR=", l)}
    assert len(listen) == len(socket_units(conf)) >= 8, listen
    for variable, address in listen.items():
        text = sandbox.etc("systemd/system/" + socket_unit(variable)).read_text()
        assert [l.split("=", 1)[1] for l in text.splitlines() if l.startswith("ListenStream=")] == [address], text
    # What writes and removes under the service's data root runs as the service's user.
    for name in ("quorvel-backup-agent.service", "quorvel-backup-retention.service"):
        assert "User=mirvak\nGroup=mirvak\n" in sandbox.etc(f"systemd/system/{name}").read_text(), name

    # A second run finds everything in place and changes nothing.
    before = {p: p.read_bytes() for p in conf.rglob("*") if p.is_file()}
    transcript_len = len(sandbox.transcript())
    again = sandbox.quorvel("install", "--plan", write_plan(tmp_path, solo_plan(mail_hostname="other.example.com",
                                                                               ehlo_name="other.example.com")),
                            "--yes", extra=pinned)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.count("    = already done: ") == 14
    assert (f"steps: 0 applied (-), 14 already done ({', '.join(STEPS)}); 0 action(s) performed\n") in again.stdout
    assert ("  admin mailbox password: not minted this run (the account already \nexisted). If it is lost, set a "
            "new one for admin@example.com through the admin\n  API (PUT /admin/api/accounts/{id}/password with a "
            "ticketRef) — nobody can read it back.\n") in again.stdout
    assert password not in again.stdout
    assert {p: p.read_bytes() for p in conf.rglob("*") if p.is_file()} == before
    assert all(l.startswith(("systemctl is-active", "systemctl is-failed", "fdbcli --exec status", "fdbbackup status"))
               for l in sandbox.transcript()[transcript_len:])

    dry = sandbox.quorvel("install", "--plan", plan, "--dry-run", extra=pinned)
    assert dry.returncode == 0 and dry.stdout.count("    = already done: ") == 14, dry.stdout + dry.stderr
    assert f"steps: 0 would run (-), 14 already done ({', '.join(STEPS)}); 0 action(s) performed\n" in dry.stdout

    # Without the retention timer the backup step runs again: it leaves the running backup alone.
    assert sandbox.run("rm", "/etc/systemd/system/quorvel-backup-retention.timer").returncode == 0
    transcript_len = len(sandbox.transcript())
    third = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert third.returncode == 0, third.stdout + third.stderr
    backup_lines = [l for l in step_blocks(third.stdout)["backup"] if l.startswith("    + ")]
    assert backup_lines == ["    + backup agent unit running",
                            "    + a continuous backup is already running — not starting a second",
                            "    + retention timer enabled (daily, keep 7 restorable days)"]
    assert "steps: 1 applied (backup), 13 already done (" in third.stdout
    assert not any(l.startswith("fdbbackup start") for l in sandbox.transcript()[transcript_len:])
    assert sandbox.etc("systemd/system/quorvel-backup-retention.timer").exists()

    # A certificate without its key is made again, both files.
    old_cert = sandbox.etc("quorvel/tls/tls.crt").read_bytes()
    assert sandbox.run("rm", "/etc/quorvel/tls/tls.key").returncode == 0
    fourth = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert fourth.returncode == 0, fourth.stdout + fourth.stderr
    assert "steps: 1 applied (tls-cert), 13 already done (" in fourth.stdout
    assert sandbox.etc("quorvel/tls/tls.crt").read_bytes() != old_cert
    assert mode_owner(sandbox.etc("quorvel/tls/tls.key")) == ("0o640", "root", gid)

    # A re-minted admin credential is refused by the server still running with the old one, and the run says so.
    assert sandbox.run("rm", "/etc/quorvel/admin.env").returncode == 0
    fifth = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert fifth.returncode == 1, fifth.stdout + fifth.stderr
    assert "    + minted admin client credential into /etc/quorvel/admin.env\n" in fifth.stdout
    failed = [l for l in step_blocks(fifth.stdout)["first-boot-provisioning"] if l.startswith("    ! failed: ")]
    assert failed and "the admin API refused the client credential (401)" in failed[0], fifth.stdout
    new_secret = sandbox.etc("quorvel/admin.env").read_text().split("MIRVAK_ADMIN_CLIENT_SECRET=")[1].strip()
    assert new_secret != secret and new_secret not in fifth.stdout + fifth.stderr

    # The retention pass as systemd hands it to bash: a backup too young to expire is a pass, other failures are not.
    line = next(l for l in sandbox.etc("systemd/system/quorvel-backup-retention.service").read_text().splitlines()
                if l.startswith("ExecStart="))
    argv = [w.replace("$$", "$") for w in shlex.split(line.removeprefix("ExecStart="))]
    assert argv[:2] == ["/bin/bash", "-c"] and "expire -d file:///srv/mail/backup/fdb" in argv[2]
    fake = tmp_path / "fake-fdbbackup"
    fake.mkdir()
    for said, code, status, last in [
        ("ERROR: Cannot expire: the backup is not restorable for 7 days yet", 1, 0,
         "young backup — nothing old enough to expire (pass)"),
        ("ERROR: the cluster is unavailable", 3, 3, "ERROR: the cluster is unavailable"),
        ("All data before version 42 expired", 0, 0, "All data before version 42 expired"),
    ]:
        (fake / "fdbbackup").write_text(f"#!/bin/sh\necho '{said}'\nexit {code}\n")
        (fake / "fdbbackup").chmod(0o755)
        run = subprocess.run(argv, capture_output=True, text=True, timeout=30,
                             env=dict(os.environ, PATH=f"{fake}:/usr/bin:/bin"))
        assert (run.returncode, run.stdout.splitlines()[-1]) == (status, last), said
        assert run.stdout.splitlines()[0] == said


@pytest.mark.parametrize("pin, why", [
    (None, "no MinIO digest is pinned in this build or in QUORVEL_MINIO_SHA256"),
    ("abc123", "QUORVEL_MINIO_SHA256 is set but is not 64 hexadecimal digits"),
])
def test_without_a_minio_digest_the_install_stops_before_its_first_step(sandbox, tmp_path, pin, why):
    r = sandbox.quorvel("install", "--plan", write_plan(tmp_path, solo_plan()), "--yes",
                        extra={} if pin is None else {"QUORVEL_MINIO_SHA256": pin})
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"refusing to start: {why}: set QUORVEL_MINIO_SHA256 to the SHA-256 of minio.RELEASE." in r.stdout
    assert "Nothing was changed.\n" in r.stdout and "[1/14]" not in r.stdout
    assert list(sandbox.upper["etc"].iterdir()) == []
    assert all(l.startswith(("systemctl is-active", "systemctl is-failed", "fdbcli --exec status", "fdbbackup status"))
               for l in sandbox.transcript())
    # A dry run shows the same refusal, then goes on.
    dry = sandbox.quorvel("install", "--plan", write_plan(tmp_path, solo_plan()), "--dry-run",
                          extra={} if pin is None else {"QUORVEL_MINIO_SHA256": pin})
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert f"A real run would refuse to start here: {why}: set QUORVEL_MINIO_SHA256" in dry.stdout
    assert "[14/14] backup" in dry.stdout and list(sandbox.upper["etc"].iterdir()) == []


AS_MIRVAK = ["setpriv", "--reuid=mirvak", "--regid=mirvak", "--init-groups", "--"]


def test_a_rerun_gives_a_group_writable_etc_quorvel_back_to_root(sandbox, tmp_path):
    plan = write_plan(tmp_path, solo_plan())
    pinned = {"QUORVEL_MINIO_SHA256": sandbox.serve_minio(b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes())}
    r = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert r.returncode == 0, r.stdout + r.stderr
    # What an earlier version left: /etc/quorvel 2770 root:mirvak with the certificate in it, the environment and
    # the unit naming it there. The service's user can then replace root's files and add its own.
    old = sandbox.run("sh", "-c", "set -e; cd /etc/quorvel; chmod 2770 .; mv tls/tls.crt tls/tls.key .; rmdir tls; "
                      "sed -i 's|/etc/quorvel/tls/tls[.]|/etc/quorvel/tls.|' mirvakd.env; "
                      "sed -i 's|^ReadWritePaths=.*|ReadWritePaths=/var/lib/quorvel /etc/quorvel|' "
                      "/etc/systemd/system/mirvakd.service")
    assert old.returncode == 0, old.stderr
    cert = sandbox.etc("quorvel/tls.crt").read_bytes()
    # It replaces root's files with its own copies, adds an ACME key, a link and a file of its own.
    replaced = sandbox.run(*AS_MIRVAK, "sh", "-c", "cd /etc/quorvel && cat admin.env > admin.new && "
                           "mv admin.new admin.env && echo k > acme-account.key && cat tls.crt > tls.new && "
                           "mv tls.new tls.crt && ln -s /etc/planted-by-the-service service.link && "
                           "echo MIRVAK_X=1 > extra.env")
    assert replaced.returncode == 0, replaced.stderr
    uid = next(l for l in sandbox.etc("passwd").read_text().splitlines() if l.startswith("mirvak:")).split(":")[2]

    again = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert again.returncode == 0, again.stdout + again.stderr
    steps = step_blocks(again.stdout)
    user = "\n".join(steps["system-user"])
    assert "    + /etc/quorvel was 2770\n" in user and "    + /etc/quorvel is 0750 root:mirvak\n" in user, user
    assert "/etc/quorvel/admin.env is now 0640 root:mirvak (it was 0644 uid " in user and \
        "written by a service: check what it holds)" in user, user
    assert "    + moved /etc/quorvel/acme-account.key to /etc/quorvel/tls/acme-account.key" in user, user
    # What root did not write is moved aside and named, the link as the link; nothing follows it.
    aside = " — nothing reads it there: check what it holds, then delete it"
    for name, kind, block in (("extra.env", "a file", user), ("service.link", "a symbolic link", user)):
        assert (f"    + moved /etc/quorvel/{name} ({kind} of uid {uid}, which root did not write) to "
                f"/etc/quorvel/moved-aside/{name}{aside}\n") in block + "\n", block
    tls_block = "\n".join(steps["tls-cert"])
    assert "    + copied /etc/quorvel/tls.crt and its key into /etc/quorvel/tls" in tls_block
    # The certificate the service had rewritten is copied into tls/, then moved aside.
    assert (f"    + moved /etc/quorvel/tls.crt (a file of uid {uid}, which root did not write) to "
            f"/etc/quorvel/moved-aside/tls.crt{aside}") in tls_block, tls_block
    assert os.path.islink(conf_path := sandbox.etc("quorvel/moved-aside/service.link"))
    assert os.readlink(conf_path) == "/etc/planted-by-the-service" and not sandbox.etc("planted-by-the-service").exists()
    assert mode_owner(sandbox.etc("quorvel/moved-aside")) == ("0o700", "root", 0)
    left = [(p.name, p.lstat().st_uid) for p in sandbox.etc("quorvel").iterdir() if p.lstat().st_uid != 0]
    assert left == [("tls", int(uid))], left
    assert ("replaced the unit an earlier install wrote and restarted mirvakd on the sockets the service manager "
            "kept") in "\n".join(
        steps["mirvakd-service"])
    gid = int(next(l for l in sandbox.etc("group").read_text().splitlines() if l.startswith("mirvak:")).split(":")[2])
    conf = sandbox.etc("quorvel")
    assert mode_owner(conf) == ("0o750", "root", gid) and mode_owner(conf / "admin.env") == ("0o640", "root", gid)
    assert (conf / "tls/tls.crt").read_bytes() == cert and (conf / "tls/acme-account.key").exists()
    env = (conf / "mirvakd.env").read_text()
    assert "\nMIRVAK_TLS_CERT=/etc/quorvel/tls/tls.crt\nMIRVAK_TLS_KEY=/etc/quorvel/tls/tls.key\n" in env
    assert "ReadWritePaths=/var/lib/quorvel /etc/quorvel/tls\n" in sandbox.etc("systemd/system/mirvakd.service").read_text()
    # Now the service's user can neither replace nor add anything there, but can write its certificate directory.
    for cmd in (["mv", "/etc/quorvel/mirvakd.env", "/etc/quorvel/x"], ["touch", "/etc/quorvel/new.env"]):
        assert sandbox.run(*AS_MIRVAK, *cmd).returncode != 0, cmd
    assert sandbox.run(*AS_MIRVAK, "touch", "/etc/quorvel/tls/renewed").returncode == 0
    third = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert third.returncode == 0 and third.stdout.count("    = already done: ") == 14, third.stdout
    # A key the service's user swapped for a link is replaced by the next run, never written through.
    assert sandbox.run(*AS_MIRVAK, "sh", "-c", "cd /etc/quorvel/tls && rm -f tls.key tls.crt && "
                       "ln -s /etc/planted tls.key").returncode == 0
    fourth = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert fourth.returncode == 0 and "steps: 1 applied (tls-cert)" in fourth.stdout, fourth.stdout
    assert not sandbox.etc("planted").exists()
    assert (conf / "tls/tls.key").is_file() and not (conf / "tls/tls.key").is_symlink()
    assert mode_owner(conf / "tls/tls.key") == ("0o640", "root", gid)


PLANTED = [
    # (what the service's user plants, the path it names, the refusal)
    ("rm -rf backup && ln -s /srv/target backup", "/srv/mail/backup",
     "/srv/mail/backup is a symbolic link where a directory belongs: root does not follow it — move it away and "
     "re-run"),
    ("rmdir backup/fdb && ln -s /srv/target backup/fdb", "/srv/mail/backup/fdb",
     "/srv/mail/backup/fdb is a symbolic link where a directory belongs: root does not follow it — move it away and "
     "re-run"),
    ("rm -rf minio && ln -s /srv/target/ minio", "/srv/mail/minio",
     "/srv/mail/minio is a symbolic link where a directory belongs: root does not follow it — move it away and "
     "re-run"),
    ("rm -rf minio && echo x > minio", "/srv/mail/minio", "/srv/mail/minio is not a directory — move it away and re-run"),
]


def test_a_rerun_never_follows_a_link_the_service_planted_in_its_data_root(sandbox, tmp_path):
    plan = write_plan(tmp_path, solo_plan())
    sandbox.serve_minio(b"not the pinned build")
    wrong = {"QUORVEL_MINIO_SHA256": hashlib.sha256(b"another build").hexdigest()}
    # A run that stops at the download has made the user and the data directories.
    r = sandbox.quorvel("install", "--plan", plan, "--yes", extra=wrong)
    assert r.returncode == 1 and "[4/14] minio-binary" in r.stdout, r.stdout + r.stderr
    # A directory of root's, such as /etc/systemd/system or /root/.ssh.
    assert sandbox.run("sh", "-c", "mkdir -m 0700 /srv/target && touch /srv/target/root-file").returncode == 0
    target = sandbox.upper["srv"] / "target"
    for plant, path, refusal in PLANTED:
        planted = sandbox.run(*AS_MIRVAK, "sh", "-c", f"cd /srv/mail && {plant}")
        assert planted.returncode == 0, planted.stderr
        again = sandbox.quorvel("install", "--plan", plan, "--yes", extra=wrong)
        assert again.returncode == 1, again.stdout + again.stderr
        said = [l for l in step_blocks(again.stdout)["data-dirs"] if not l.startswith("    | ")]
        assert said == [f"    ! failed: {refusal}"], again.stdout
        assert "stopped. 12 step(s) were not attempted" in again.stdout
        assert mode_owner(target) == ("0o700", "root", 0) and sorted(p.name for p in target.iterdir()) == ["root-file"]
        # Moved away, the next run makes the directory again, the service's.
        assert sandbox.run("rm", "-f", path).returncode == 0
        fixed = sandbox.quorvel("install", "--plan", plan, "--yes", extra=wrong)
        assert f"    + created {path} (mirvak:mirvak)" in step_blocks(fixed.stdout)["data-dirs"], fixed.stdout
        assert (sandbox.upper["srv"] / path.removeprefix("/srv/")).stat().st_uid != 0
    # A directory of root's put there by root is given to the service, and said so.
    assert sandbox.run("sh", "-c", "rmdir /srv/mail/backup/fdb && mkdir /srv/mail/backup/fdb").returncode == 0
    fixed = sandbox.quorvel("install", "--plan", plan, "--yes", extra=wrong)
    assert "    + /srv/mail/backup/fdb is now mirvak:mirvak (it was uid 0, gid 0)" in fixed.stdout, fixed.stdout
    assert "    + /srv/mail exists (mirvak:mirvak)" in fixed.stdout


def test_a_step_failing_after_the_first_boot_still_shows_the_minted_password_once(sandbox, tmp_path):
    plan = write_plan(tmp_path, solo_plan())
    pinned = {"QUORVEL_MINIO_SHA256": sandbox.serve_minio(b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes())}
    (sandbox.state / "backup-refuses").touch()
    r = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "    + created admin@example.com with a minted password (see summary)\n" in r.stdout
    assert "    ! failed: " in "\n".join(step_blocks(r.stdout)["backup"]) and "Install complete." not in r.stdout
    assert "\nYOUR ADMIN MAILBOX — admin@example.com (created by this run before the failure)\n" in r.stdout
    stopped = r.stdout.split("Install STOPPED at step backup — what is in place so far.\n")[1]
    assert "  admin mailbox password: printed above (this run created the account).\n" in stopped
    dkim = stopped.split("  qvl1._domainkey.example.com. TXT   (split into <=255-char strings)\n")[1]
    assert dkim.startswith('      "v=DKIM1; k=rsa; p=MII') and "Install complete." not in r.stdout
    password = r.stdout.split("  password (printed ONCE, stored only as a hash):  ")[1].split("\n")[0]
    assert len(password) == 24 and (r.stdout + r.stderr).count(password) == 1
    login = sandbox.run("/usr/bin/python3", "-c",
                        "import imaplib,sys; c=imaplib.IMAP4('127.0.0.1',143); c.login(sys.argv[1],sys.argv[2]); "
                        "print(c.select('INBOX')[0]); c.logout()", "admin@example.com", password)
    assert login.stdout.strip() == "OK", login.stderr
    # The re-run resumes at the failed step and mints nothing.
    (sandbox.state / "backup-refuses").unlink()
    again = sandbox.quorvel("install", "--plan", plan, "--yes", extra=pinned)
    assert again.returncode == 0, again.stdout + again.stderr
    assert password not in again.stdout and "admin mailbox password: not minted this run" in again.stdout


# A stand-in for mirvak-invite that records its command line and the settings in its environment, and env(1)
# recording its arguments before it runs the real one: whatever the install runs, the transcript shows its argv.
INVITE_SHIM = """#!/usr/bin/python3
import json, os
state = os.environ["QUORVEL_TEST_STATE"]
with open(os.path.join(state, "transcript"), "a") as f:
    f.write(open("/proc/self/cmdline").read().replace("\\0", " ").strip() + "\\n")
with open(os.path.join(state, "invite-env.json"), "w") as f:
    json.dump({k: v for k, v in os.environ.items() if k.startswith("MIRVAK_")}, f)
print("QVL-INVITE-0001")
"""
ENV_SHIM = """#!/bin/sh
printf 'env %s\\n' "$*" >> "$QUORVEL_TEST_STATE/transcript"
exec /usr/bin/env "$@"
"""


def test_the_invite_tool_gets_the_servers_secrets_in_its_environment_never_as_arguments(sandbox, tmp_path):
    for name, text in (("mirvak-invite", INVITE_SHIM), ("env", ENV_SHIM)):
        (sandbox.bin / name).write_text(text)
        (sandbox.bin / name).chmod(0o755)
    pinned = {"QUORVEL_MINIO_SHA256": sandbox.serve_minio(b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes())}
    r = sandbox.quorvel("install", "--plan", write_plan(tmp_path, solo_plan()), "--yes", extra=pinned)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "    + minted one invite batch (codes in the summary)\n" in r.stdout
    assert "\n  QVL-INVITE-0001\n" in r.stdout
    conf = sandbox.etc("quorvel")
    secret = (conf / "admin.env").read_text().split("MIRVAK_ADMIN_CLIENT_SECRET=")[1].split("\n")[0]
    s3 = (conf / "minio.env").read_text().split("MINIO_ROOT_PASSWORD=")[1].split("\n")[0]
    got = json.loads((sandbox.state / "invite-env.json").read_text())
    assert got["MIRVAK_ADMIN_CLIENT_SECRET"] == secret and got["MIRVAK_S3_SECRET_KEY"] == s3
    assert got["MIRVAK_HOSTNAME"] == "mail.example.com"
    transcript = sandbox.transcript()
    invoked = [l for l in transcript if "mirvak-invite" in l]
    assert invoked == [f"/usr/bin/python3 {sandbox.bin}/mirvak-invite new --domain example.com --uses 5 --days 30 "
                       "--note first-boot"], transcript
    assert not [l for l in transcript if secret in l or s3 in l], transcript


MINIO_ENVS = [
    ("a quoted password is taken without its quotes",
     "MINIO_ROOT_USER=quorvel-root\nMINIO_ROOT_PASSWORD='s3cr3t-from-the-operator'\nMINIO_VOLUMES=/srv/mail/minio\n",
     0, "MIRVAK_S3_SECRET_KEY=s3cr3t-from-the-operator\n"),
    ("a file without the password stops the server environment step",
     "MINIO_ROOT_USER=quorvel-root\nMINIO_VOLUMES=/srv/mail/minio\n",
     1, "    ! failed: minio.env exists but has no MINIO_ROOT_PASSWORD — re-mint it\n"),
]


@pytest.mark.parametrize("name, minio_env, status, expected", MINIO_ENVS, ids=[m[0] for m in MINIO_ENVS])
def test_an_existing_minio_credential_is_kept_and_feeds_the_server_environment(sandbox, tmp_path, name, minio_env,
                                                                              status, expected):
    conf = sandbox.etc("quorvel")
    conf.mkdir()
    (conf / "minio.env").write_text(minio_env)
    digest = sandbox.serve_minio(b"#!/usr/bin/python3\n" + (SHIMS / "fake-minio").read_bytes())
    r = sandbox.quorvel("install", "--plan", write_plan(tmp_path, solo_plan()), "--yes",
                        extra={"QUORVEL_MINIO_SHA256": digest})
    assert r.returncode == status, r.stdout + r.stderr
    assert "    = already done: /etc/quorvel/minio.env exists\n" in r.stdout
    assert (conf / "minio.env").read_text() == minio_env
    if status == 0:
        assert expected in (conf / "mirvakd.env").read_text()
        assert "s3cr3t-from-the-operator" not in r.stdout + r.stderr
    else:
        assert expected in r.stdout
        assert not (conf / "mirvakd.env").exists()
        assert "stopped. 4 step(s) were not attempted" in r.stdout


NON_INTERACTIVE = ("refusing to install non-interactively without --yes (a script that installs a mail server should "
                   "have to say so).")
REFUSALS = [
    ("no plan in the working directory", None, [], "",
     "no plan file and no terminal to interview on. Write one first (quorvel plan new) or pass --plan FILE."),
    ("a confirmation piped in", solo_plan(), [], "yes\n", NON_INTERACTIVE),
    ("the mail domain piped in", solo_plan(), [], "example.com\n", NON_INTERACTIVE),
    ("end of input instead of a confirmation", solo_plan(), [], "", NON_INTERACTIVE),
]


@pytest.mark.parametrize("name, plan, args, stdin, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_install_refuses_before_any_step(tmp_path, name, plan, args, stdin, message):
    if plan is not None:
        write_plan(tmp_path, plan)
    r = subprocess.run([str(build_dir() / "app" / "quorvel" / "quorvel"), "install", *args], input=stdin,
                       capture_output=True, text=True, timeout=30, cwd=tmp_path,
                       env=dict(os.environ, QUORVEL_INSTALL_PREFLIGHT="off"))
    assert r.returncode == 1, r.stdout + r.stderr
    assert message in r.stderr
    assert "[1/14]" not in r.stdout


def test_the_plan_in_the_working_directory_is_used_whatever_its_preset(tmp_path):
    small = solo_plan(preset="small", hosts=[{"name": "cellhost", "address": "203.0.113.7", "ssh_user": "ops",
                                               "roles": ["edge", "cell"]}])
    write_plan(tmp_path, small)
    r = subprocess.run([str(build_dir() / "app" / "quorvel" / "quorvel"), "install", "--dry-run"], capture_output=True,
                       text=True, timeout=60, cwd=tmp_path, stdin=subprocess.DEVNULL,
                       env=dict(os.environ, QUORVEL_INSTALL_PREFLIGHT="off"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("using the existing quorvel.plan.json (delete it, or pass --plan, for a different "
                               "one)\n\n")
    assert "DRY RUN — printing what each step would do; nothing changes anywhere." in r.stdout
    assert "cellhost ansible_host=203.0.113.7 ansible_user=ops" in r.stdout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["quorvel.plan.json"]


@pytest.mark.parametrize("typed", ["yes", "EXAMPLE.COM", ""])
def test_on_a_terminal_only_the_mail_domain_typed_confirms(tmp_path, typed):
    write_plan(tmp_path, solo_plan())
    master, slave = pty.openpty()
    try:
        os.write(master, typed.encode() + b"\n")
        r = subprocess.run([str(build_dir() / "app" / "quorvel" / "quorvel"), "install", "--payload", "/x"],
                           stdin=slave, capture_output=True, text=True, timeout=30, cwd=tmp_path,
                           env=dict(os.environ, QUORVEL_INSTALL_PREFLIGHT="off"))
    finally:
        os.close(slave)
        os.close(master)
    assert r.returncode == 1, r.stdout + r.stderr
    assert r.stdout.endswith("About to install Quorvel (Solo) for example.com onto THIS machine.\n"
                             "Type the mail domain to confirm: ")
    assert r.stderr == ('confirmation did not match "example.com" — nothing was changed. (--dry-run shows the full '
                        "would-do; --yes skips this prompt.)\n")


def test_a_preflight_refusal_stops_the_install_and_a_dry_run_goes_on(sandbox, tmp_path):
    plan = write_plan(tmp_path, solo_plan())
    # The test machine is no supported host (Debian, no systemd running): preflight refuses it. Its probes stay on
    # loopback.
    env = {"QUORVEL_INSTALL_PREFLIGHT": "on", "QUORVEL_MX_PROBE_TARGETS": "127.0.0.1:25",
           "QUORVEL_DNS_SERVER": "127.0.0.1:53"}
    r = sandbox.quorvel("install", "--plan", plan, "--yes", extra=env)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "\nverdict: refuse" in r.stdout and "[1/14]" not in r.stdout
    assert r.stdout.startswith("== preflight ==\n\n")
    assert r.stdout.endswith("\npreflight refused — nothing was changed. Fix what it names above and re-run; "
                             "`quorvel preflight --plan …` re-checks without installing.\n") and r.stderr == ""
    assert list(sandbox.upper["etc"].iterdir()) == []
    dry = sandbox.quorvel("install", "--plan", plan, "--dry-run", extra=env)
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert ("\npreflight REFUSED — a real install stops right here. Continuing only because this is a --dry-run, "
            "which touches nothing; fix the refusals above before the real thing.\n\n\n"
            "DRY RUN — printing what each step would do") in dry.stdout
    assert list(sandbox.upper["etc"].iterdir()) == []


def dkim_p_of(key_file):
    """The p= value of a PEM private key: its public half as DER SubjectPublicKeyInfo, base64 (openssl)."""
    der = subprocess.run(["openssl", "pkey", "-in", str(key_file), "-pubout", "-outform", "DER"], capture_output=True,
                         check=True).stdout
    return __import__("base64").b64encode(der).decode()


MAIL_ROUND_TRIP = r"""
import imaplib, smtplib, ssl, sys, time
user, password, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
body = ("line of a message that goes through the blob files\r\n" * (size // 52 + 1))[:size]
msg = f"From: {user}\r\nTo: {user}\r\nSubject: solo round trip\r\n\r\n{body}"
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
with smtplib.SMTP_SSL("127.0.0.1", 465, context=ctx, timeout=30) as s:
    s.login(user, password)
    s.sendmail(user, [user], msg.encode())
c = imaplib.IMAP4("127.0.0.1", 143)
c.login(user, password)
for _ in range(60):
    c.select("INBOX")
    found = c.search(None, 'SUBJECT "solo round trip"')[1][0].split()
    if found:
        break
    time.sleep(0.5)
got = c.fetch(found[-1], "(BODY.PEEK[TEXT])")[1][0][1].decode()
print("SAME" if got.rstrip("\r\n") == body.rstrip("\r\n") else "DIFFERENT")
c.logout()
"""


# When the server's refusal comes against the install's read of its unit: before it (a busy host), or after it
# (the server takes a moment; a quiet host), with the words step 11 says then.
REFUSAL_ORDERS = [
    ("before the install looks", "settle", "5",
     "    + wrote + enabled mirvakd.service (ExecStart=/usr/local/bin/mirvakd) and requested its start: the service "
     "manager reports it failed — the next step says whether it came up"),
    ("after the install looked", "delay", "1.5",
     "    + wrote + started mirvakd.service (ExecStart=/usr/local/bin/mirvakd): the service manager reports it "
     "active"),
]


@pytest.mark.parametrize("order,knob,seconds,started", REFUSAL_ORDERS, ids=[o[0] for o in REFUSAL_ORDERS])
def test_a_server_that_refuses_to_start_is_reported_failed_with_its_journal(tmp_path, order, knob, seconds, started):
    """Whenever the server's refusal comes, the service step says what it did and what the service manager reported,
    and the listeners step neither waits out its budget on the failed unit nor calls it running: it says the unit
    failed and gives its last journal lines, where the server's refusal is."""
    sandbox = Sandbox(tmp_path, fdb_packages=False)
    try:
        (sandbox.state / "mirvakd.env").write_text("MIRVAK_BLOB_GC_GRACE_SECS=60\n")
        (sandbox.state / f"mirvakd.{knob}").write_text(seconds)
        plan = write_plan(tmp_path, solo_plan(store="embedded", blobs="files", public_ipv4="203.0.113.25"))
        started_at = time.monotonic()
        r = sandbox.quorvel("install", "--plan", plan, "--yes")
        assert r.returncode == 1, r.stdout + r.stderr
        assert time.monotonic() - started_at < 30, "the step waited out its budget on a failed unit"
        blocks = step_blocks(r.stdout)
        assert started in blocks["mirvakd-service"], blocks["mirvakd-service"]
        failed = "\n".join(blocks["listeners"])
        assert ("    ! failed: mirvakd is not running: the service manager reports its unit failed, and 127.0.0.1:25 / "
                "127.0.0.1:8080 did not come up. Its last journal lines (`journalctl -u mirvakd -n 50` has more):\n"
                in failed), failed
        assert "      Error: \"MIRVAK_BLOB_GC_GRACE_SECS=60 is shorter than the outbound retry window (58860s)" in failed
        assert "is running but" not in failed and "reported success but" not in r.stdout
        assert "stopped. 2 step(s) were not attempted" in r.stdout

        # Mended, a re-run starts the server again and goes on.
        (sandbox.state / "mirvakd.env").unlink()
        (sandbox.state / f"mirvakd.{knob}").unlink()
        again = sandbox.quorvel("install", "--plan", plan, "--yes")
        assert again.returncode == 0, again.stdout + again.stderr
        blocks = step_blocks(again.stdout)
        assert blocks["mirvakd-service"][-1].startswith("    + wrote + started mirvakd.service"), blocks
        # (Waited for, or up already when the step looked.)
        assert blocks["listeners"][-1].endswith(" 127.0.0.1:25 and 127.0.0.1:8080 answer"), blocks["listeners"]
    finally:
        sandbox.close()


def test_a_debian_only_host_installs_on_the_embedded_store_with_bodies_in_files(tmp_path):
    """No FoundationDB packages, no MinIO and no digest: the plan's embedded store and files run the packaged
    server, with calendars on and the DNS records naming the plan's address and the minted key."""
    sandbox = Sandbox(tmp_path, fdb_packages=False)
    try:
        plan = write_plan(tmp_path, solo_plan(store="embedded", blobs="files", public_ipv4="203.0.113.25"))
        r = sandbox.quorvel("install", "--plan", plan, "--yes")
        assert r.returncode == 0, r.stdout + r.stderr + (sandbox.state / "mirvakd.log").read_text()
        out = r.stdout
        blocks = step_blocks(out)
        assert list(blocks) == STEPS
        unused = ["foundationdb", "minio-binary", "minio-credentials", "minio-service", "backup"]
        for step in unused:
            # Only why: what the step would do is about a set-up this plan does not have.
            assert len(blocks[step]) == 1 and blocks[step][0].startswith("    - skipped: the plan"), (step, blocks[step])
        steps = next(l for l in out.splitlines() if l.startswith("steps: "))
        assert f", 5 skipped ({', '.join(unused)}); " in steps, steps
        # Only the server's unit went to the service manager; nothing of FoundationDB or MinIO was asked for.
        reads = ("systemctl is-active", "systemctl is-failed", "systemctl is-enabled")
        assert [l for l in sandbox.transcript() if not l.startswith(reads)] == [
            "systemctl daemon-reload",
            "systemctl enable --now " + " ".join(socket_units(sandbox.etc("quorvel"))) + " mirvakd"]
        conf = sandbox.etc("quorvel")
        assert not (conf / "minio.env").exists() and not sandbox.etc("systemd/system/quorvel-minio.service").exists()
        assert not (sandbox.upper["srv"] / "mail/minio").exists()
        env = (conf / "mirvakd.env").read_text()
        for line in ("MIRVAK_DATA_DIR=/var/lib/quorvel/data", "MIRVAK_DAV=on", "MIRVAK_DNS_MAIL_HOST=mail.example.com",
                     "MIRVAK_DNS_MAIL_IPV4=203.0.113.25", "MIRVAK_DKIM_SELECTOR=qvl1"):
            assert line + "\n" in env, line
        assert "\nMIRVAK_S3_" not in env and "MIRVAK_FDB_CLUSTER_FILE" not in env
        unit = sandbox.etc("systemd/system/mirvakd.service").read_text()
        assert "foundationdb" not in unit
        assert "  mail.example.com.  A  203.0.113.25\n" in out and "Install complete." in out
        assert "/etc/quorvel/minio.env" not in out and "NOTE: the plan names no public_ipv4" not in out
        password = out.split("  password (printed ONCE, stored only as a hash):  ")[1].split("\n")[0]

        # Mail passes submission -> IMAP, its 100 KB body kept as a file of the embedded store.
        trip = sandbox.run("/usr/bin/python3", "-c", MAIL_ROUND_TRIP, "admin@example.com", password, "100000")
        assert trip.stdout.strip() == "SAME", trip.stdout + trip.stderr
        data = sandbox.upper["var"] / "lib/quorvel/data"
        assert (data / "kv").is_dir() and any(p.is_file() for p in (data / "blobs").rglob("*"))

        # Calendars are served.
        dav = sandbox.run("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PROPFIND", "-H", "Depth: 1",
                          "-u", f"admin@example.com:{password}",
                          "http://127.0.0.1:8080/dav/calendars/admin@example.com/")
        assert dav.stdout == "207", dav.stdout + dav.stderr

        # The records dns-check offers carry the plan's address and the minted key under its selector.
        check = sandbox.quorvel("dns-check", "--domain", "example.com", "--json")
        assert check.returncode in (0, 1), check.stdout + check.stderr
        records = json.loads(check.stdout)["records"]
        assert "127.0.0.1" not in json.dumps(records)
        by = {(x["purpose"], x["recordType"], x["name"]): x["value"] for x in records}
        assert by[("mx", "A", "mail.example.com")] == "203.0.113.25"
        assert "ip4:203.0.113.25" in by[("spf", "TXT", "example.com")]
        dkim = [x for x in records if x["purpose"] == "dkim"]
        assert [x["name"] for x in dkim] == ["qvl1._domainkey.example.com"]
        assert dkim[0]["value"] == "v=DKIM1; k=rsa; p=" + dkim_p_of(conf / "dkim.pem")
        # The closing screen gave the same records to publish: one source for both.
        for x in records:
            if x["purpose"] in ("mx", "spf", "dmarc") and x["name"] in ("example.com", "_dmarc.example.com",
                                                                        "mail.example.com"):
                assert f"  {x['name']}.  {x['recordType']}  {x['value']}\n" in out, (x, out)
    finally:
        sandbox.close()
