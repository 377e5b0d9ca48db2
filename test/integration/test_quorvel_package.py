"""The Debian packages of `make package`, made by CPack from the build under test, and a real solo install from
them: in a private mount and network namespace (test_quorvel_install.Sandbox) dpkg installs the package files,
`quorvel install --plan` from the package sets the host up, the unit it wrote starts the packaged mirvakd on the
store its environment file names (a real FoundationDB from /opt/fdb when this machine has one, else the embedded
store), a message sent to the created mailbox over SMTP is read back over IMAP, and a second run changes nothing."""

import email
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import build_dir
from test_quorvel_install import FDB_PREFIX, SHIMS, STEPS, Sandbox, solo_plan, step_blocks, write_plan

PROGRAMS = {"quorvel-core": ["mirvakd"], "quorvel-dns": ["mirvak-dnsd"],
            "quorvel-tools": ["mirvak-cell-ops", "mirvak-loadgen", "mirvak-seed"], "quorvel-installer": ["quorvel"]}


def project_version():
    text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    return re.search(r"^project\(mirvak VERSION (\S+) ", text, re.M).group(1)


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool} to make the Debian packages")
    out = tmp_path_factory.mktemp("packages")
    r = subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=build_dir(), capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    shutil.rmtree(out / "_CPack_Packages", ignore_errors=True)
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
        expected = [f"/usr/bin/{p}" for p in programs] + [f"/usr/share/man/man1/{p}.1" for p in programs]
        assert [f for f in files if not f.startswith("/usr/share/quorvel/")] == sorted(expected), files
        # The shared libraries the programs link are the package's dependencies.
        if package == "quorvel-core":
            assert "libc6" in deb_field(deb, "Depends") and "passwd" in deb_field(deb, "Depends")
    meta = packages[f"quorvel_{v}_all.deb"]
    assert deb_field(meta, "Depends") == f"quorvel-core (= {v}), quorvel-tools (= {v}), quorvel-installer (= {v})"
    docs = deb_files(meta)
    for name in ("README.md", "configuration.md", "operations.md", "quorvel.md"):
        assert f"/usr/share/doc/quorvel/{name}" in docs
    # A man page is the program's own --help text.
    core = packages[f"quorvel-core_{v}_{arch}.deb"]
    page = subprocess.run(f"dpkg-deb --fsys-tarfile {core} | tar -xO ./usr/share/man/man1/mirvakd.1", shell=True,
                          capture_output=True, text=True, check=True).stdout
    assert page.startswith(f'.TH MIRVAKD 1 "" "mirvak {v}" "mirvak"\n.SH NAME\nmirvakd \\- ')
    assert "mirvakd --version  print the version and exit" in page
    # The server package makes the service user and starts nothing; no package ships a unit.
    scripts = subprocess.run(["dpkg-deb", "-I", str(core), "postinst"], capture_output=True, text=True,
                             check=True).stdout
    assert "useradd --system --user-group --home-dir /nonexistent --shell /usr/sbin/nologin mirvak" in scripts
    assert "systemctl" not in scripts.replace("`systemctl", "") and "deb-systemd" not in scripts
    assert not any("/systemd/" in f for deb in packages.values() for f in deb_files(deb))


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
    log = (sandbox.state / "mirvakd.log").read_text() if (sandbox.state / "mirvakd.log").exists() else ""
    assert r.returncode == 0, r.stdout + r.stderr + log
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
    verify = sandbox.run("systemd-analyze", "verify", "--man=no", "/etc/systemd/system/mirvakd.service",
                         extra={"SYSTEMD_LOG_LEVEL": "warning"})
    assert verify.returncode == 0, verify.stdout + verify.stderr

    # A message to the created mailbox, over SMTP on the public port, read back over IMAP.
    script = """
import imaplib, smtplib, sys, time
body = "From: someone@elsewhere.test\\r\\nTo: admin@example.com\\r\\nSubject: first mail\\r\\n" \\
       "Message-ID: <first@elsewhere.test>\\r\\n\\r\\nDelivered by the packaged server.\\r\\n"
with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
    s.ehlo("client.elsewhere.test")
    s.sendmail("someone@elsewhere.test", ["admin@example.com"], body)
c = imaplib.IMAP4("127.0.0.1", 143, timeout=20)
c.login("admin@example.com", sys.argv[1])
for _ in range(50):
    c.select("INBOX")
    found = c.search(None, "SUBJECT", '"first mail"')[1][0].split()
    if found:
        break
    time.sleep(0.2)
sys.stdout.write(c.fetch(found[0], "(RFC822)")[1][0][1].decode())
c.logout()
"""
    got = sandbox.run("/usr/bin/python3", "-c", script, password)
    assert got.returncode == 0, got.stderr + (sandbox.state / "mirvakd.log").read_text()
    message = email.message_from_string(got.stdout)
    assert message["Subject"] == "first mail" and message["Message-ID"] == "<first@elsewhere.test>"
    assert message.get_payload().strip() == "Delivered by the packaged server."

    # A second run finds every step done and touches nothing.
    conf = sandbox.etc("quorvel")
    before = {p: p.read_bytes() for p in list(conf.iterdir()) + [sandbox.etc("systemd/system/mirvakd.service")]}
    calls = len(sandbox.transcript())
    again = sandbox.run("/usr/bin/quorvel", "install", "--plan", plan, "--yes", extra=pinned)
    assert again.returncode == 0, again.stdout + again.stderr
    assert [b for b, lines in step_blocks(again.stdout).items()
            if not any(l.startswith("    = already done: ") for l in lines)] == []
    assert f"steps: 0 applied (-), 14 already done ({', '.join(STEPS)}); 0 action(s) performed\n" in again.stdout
    assert {p: p.read_bytes() for p in before} == before
    assert all(l.startswith(("systemctl is-active", "fdbcli --exec status", "fdbbackup status"))
               for l in sandbox.transcript()[calls:])
