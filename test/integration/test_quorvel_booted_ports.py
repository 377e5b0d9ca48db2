"""The server's ports and store on a Debian 12 host booted with systemd (booted_root.BootedRoot), installed from the
packages on the embedded store. In one boot, with a local user's bind loop waiting on every port of the server above
1023 throughout: a changed server unit and the install's re-run, an address edit of one listener (the endless
failing restart it causes) and the re-run, the documented edit of a socket unit, the documented backup and an upgrade
between two versions of the packages with `quorvel upgrade` leave the loop without a port and the server up. Then,
with links to root's paths planted at the store's lock files by the service's user, every program root runs on the
store per the docs creates nothing there and leaves no file of root's under the data directory."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import time

from booted_root import BootedRoot, cached_root
from test_quorvel_booted import (SQUAT, TEST_PACKAGES, answers, docs_block, journal, runtime_depends, show,
                                 wait_until)
from test_quorvel_install import solo_plan
from test_quorvel_package import packages, project_version  # noqa: F401  (the fixture)
from test_quorvel_upgrade import gpg, make_key

AS_MIRVAK = ["setpriv", "--reuid=mirvak", "--regid=mirvak", "--init-groups", "--"]
AS_NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
CELL_OPS = ["mirvak-cell-ops", "--env-file", "/etc/quorvel/mirvakd.env", "--env-file", "/root/cell.env"]
SEED = ["env", "MIRVAK_DATA_DIR=/var/lib/quorvel/data", "mirvak-seed", "--mailboxes", "1", "--msgs-per-mailbox", "1",
        "--bytes-per-mailbox", "4000", "--domain", "seed.test", "--password", "seeded-password", "--concurrency", "1"]


# As a local user: listens on 127.0.0.1:9465, says so, and holds it until its standard input ends.
TAKE_9465 = """
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 9465))
s.listen()
print("ready", flush=True)
sys.stdin.read()
"""


# The layout an earlier version's install wrote, made from this one's: one socket unit holding every address.
LEGACY = r"""
set -e
cd /etc/systemd/system
systemctl stop mirvakd.service mirvakd-sockets.service mirvakd-*.socket
units=$(ls mirvakd-*.socket)
systemctl disable $units
{ printf '[Unit]\nDescription=the sockets of an earlier version\n\n[Socket]\n'
  grep -h '^ListenStream=' $units
  printf 'FreeBind=true\nService=mirvakd-sockets.service\n\n[Install]\nWantedBy=sockets.target\n'; } > mirvakd.socket
rm $units
sed -i -E 's/^(Requires|After|Sockets)=mirvakd-smtp\.socket.*$/\1=mirvakd.socket/' mirvakd.service
sed -i -E 's/^(BindsTo|After)=.*$/\1=mirvakd.socket/' mirvakd-sockets.service
systemctl daemon-reload
systemctl enable --now mirvakd.socket mirvakd
"""


def next_version(version):
    parts = version.split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def repack(deb, old, new, out):
    """The package file deb as version new: its Version and its `(= old)` dependencies on the set changed."""
    work = out / (deb.name + ".d")
    subprocess.run(["dpkg-deb", "-R", str(deb), str(work)], check=True, capture_output=True)
    control = work / "DEBIAN" / "control"
    text = control.read_text().replace(f"(= {old})", f"(= {new})")
    control.write_text(re.sub(r"(?m)^Version: .*$", f"Version: {new}", text))
    target = out / deb.name.replace(f"_{old}_", f"_{new}_")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(work), str(target)], check=True, capture_output=True)
    shutil.rmtree(work)
    return target


def banner(host):
    """The server itself answers on 25 (a connect alone is taken by the held socket while it is down)."""
    r = host.run("python3", "-c", "import socket; s = socket.create_connection(('127.0.0.1', 25), 3); s.settimeout(3); "
                 "print(s.recv(64).decode())")
    return r.stdout.startswith("220 ")


def socket_units(host):
    return sorted(host.sh("cd /etc/systemd/system && ls mirvakd-*.socket").stdout.split())


def held(host):
    """Every socket unit of the server listens."""
    return all(show(host, u, "ActiveState")["ActiveState"] == "active" for u in socket_units(host))


def root_files(host):
    return host.sh("find /var/lib/quorvel/data -uid 0").stdout.split()


def test_ports_stay_held_through_the_documented_changes_and_root_never_opens_the_store_as_root(packages, tmp_path):  # noqa: F811
    debs = sorted(packages.values())
    version = project_version()
    newer = next_version(version)
    (tmp_path / "newer").mkdir()
    newer_debs = [repack(d, version, newer, tmp_path / "newer") for d in debs]
    root = cached_root(runtime_depends(debs) + TEST_PACKAGES)
    host = BootedRoot(tmp_path, root, "mx" + os.urandom(3).hex())
    # The release origin of the newer set: SHA256SUMS signed by a key of the test's, pinned on the host.
    signer = make_key(tmp_path / "gpg", "release")
    release = tmp_path / "origin" / "dl" / newer
    release.mkdir(parents=True)
    for deb in newer_debs:
        shutil.copy(deb, release / deb.name)
    (release / "SHA256SUMS").write_text("".join(f"{hashlib.sha256(d.read_bytes()).hexdigest()}  {d.name}\n"
                                                for d in newer_debs))
    gpg(signer, "--armor", "--detach-sign", "--output", str(release / "SHA256SUMS.asc"), str(release / "SHA256SUMS"))
    squat = origin = None
    out = err = ""
    try:
        for deb in debs:
            host.put(f"/root/debs/{deb.name}", deb.read_bytes())
        for f in release.iterdir():
            host.put(f"/root/origin/dl/{newer}/{f.name}", f.read_bytes())
        host.put("/etc/apt/keyrings/quorvel-release.gpg", gpg(signer, "--export").stdout)
        host.put("/root/quorvel.plan.json", json.dumps(solo_plan(store="embedded", blobs="files")))
        host.put("/root/cell.env", "MIRVAK_CELL_ID=cell-a\n")
        host.boot()
        r = host.sh("cd /root/debs && apt-get install -y -q ./*.deb", timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        env = {"QUORVEL_INSTALL_PREFLIGHT": "off"}

        def install():
            r = host.run("/usr/bin/quorvel", "install", "--plan", "/root/quorvel.plan.json", "--yes", env=env,
                         timeout=300)
            assert r.returncode == 0, r.stdout + r.stderr + journal(host)
            assert wait_until(lambda: banner(host) and held(host)), journal(host)
            return r.stdout

        install()
        assert len(socket_units(host)) == 10, socket_units(host)

        # The units of an earlier version: one mirvakd.socket for every address. The re-run moves each address to a
        # unit of its own (freeing every port once) and removes the single one.
        host.sh(LEGACY)
        assert wait_until(lambda: banner(host) and show(host, "mirvakd.socket", "ActiveState")["ActiveState"] ==
                          "active"), journal(host) + journal(host, "mirvakd.socket")
        assert socket_units(host) == []
        out = install()
        assert "removed the socket unit(s) no listener holds any more: mirvakd.socket" in out, out
        assert len(socket_units(host)) == 10 and host.run("test", "-e", "/etc/systemd/system/mirvakd.socket"
                                                          ).returncode != 0
        assert show(host, "mirvakd.socket", "LoadState")["LoadState"] == "not-found"

        # A local user's bind loop on the server's ports above 1023, from here to the end of the changes.
        squat = subprocess.Popen(host.command(*AS_NOBODY, "/usr/bin/python3", "-c", SQUAT, "900", "/run/squat.stop"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)

        # A changed server unit (as a new version's): the re-run restarts the server on the held sockets.
        before = show(host, "mirvakd", "MainPID")["MainPID"]
        host.sh("echo '# a later version of the unit' >> /etc/systemd/system/mirvakd.service")
        out = install()
        assert "replaced the unit an earlier install wrote and restarted mirvakd on the sockets the service manager " \
               "kept" in out, out
        assert show(host, "mirvakd", "MainPID")["MainPID"] not in ("0", before)

        # An address edit of one listener followed by a plain restart: every start fails on the address its socket
        # unit holds (and is retried). Doctor names the listener and its unit; the re-run restarts that unit alone.
        host.sh("sed -i 's/^MIRVAK_IMAP_ADDR=127.0.0.1:143$/MIRVAK_IMAP_ADDR=0.0.0.0:143/' /etc/quorvel/mirvakd.env")
        host.run("systemctl", "restart", "mirvakd")
        assert wait_until(lambda: int(show(host, "mirvakd", "NRestarts")["NRestarts"]) >= 2, timeout=60), journal(host)
        doctor = host.run("timeout", "90", "/usr/bin/quorvel", "doctor", timeout=120)
        assert "0.0.0.0:143 (MIRVAK_IMAP_ADDR, mirvakd-imap.socket)" in doctor.stdout and \
            "systemctl restart mirvakd-imap.socket;" in doctor.stdout, doctor.stdout
        out = install()
        assert "restarted mirvakd-imap.socket on the new address(es); every other socket unit kept its port" in out, out
        assert "0.0.0.0:143" in show(host, "mirvakd-imap.socket", "Listen")["Listen"]

        # The documented edit of a socket unit by hand, back to the address of the install.
        host.sh("sed -i 's/^MIRVAK_IMAP_ADDR=0.0.0.0:143$/MIRVAK_IMAP_ADDR=127.0.0.1:143/' /etc/quorvel/mirvakd.env && "
                "sed -i 's/^ListenStream=0.0.0.0:143$/ListenStream=127.0.0.1:143/' "
                "/etc/systemd/system/mirvakd-imap.socket")
        r = host.sh(docs_block("run (here for `MIRVAK_IMAP_ADDR`)"), timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr + journal(host, "mirvakd-imap.socket")
        assert wait_until(lambda: banner(host) and held(host) and answers(host, 143)), journal(host)
        assert "127.0.0.1:143" in show(host, "mirvakd-imap.socket", "Listen")["Listen"]
        doctor = host.run("timeout", "90", "/usr/bin/quorvel", "doctor", timeout=120)
        assert "[ PASS ] socket-unit" in doctor.stdout, doctor.stdout

        # The documented backup of an embedded install: it ends by saying the server is back.
        r = host.sh(docs_block("The copy is as secret as `/etc/quorvel`"), timeout=120)
        assert r.returncode == 0 and "active" in r.stdout, r.stdout + r.stderr + journal(host)

        # An upgrade to the newer set from its signed origin: the packages' restart and the upgrade's own.
        origin = subprocess.Popen(host.command("python3", "-m", "http.server", "8099", "--bind", "127.0.0.1",
                                               "--directory", "/root/origin"),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: answers(host, 8099))
        r = host.run("/usr/bin/quorvel", "upgrade", "--version", newer, "--yes", timeout=600,
                     env={"QUORVEL_BASE": "http://127.0.0.1:8099"})
        assert r.returncode == 0, r.stdout + r.stderr + journal(host)
        assert host.run("dpkg-query", "-W", "-f=${Version}", "quorvel-core").stdout == newer
        assert wait_until(lambda: banner(host) and held(host)), journal(host)
        stop_loops(host, origin, squat)
        out, err = squat.communicate(timeout=60)
        squat = origin = None
        assert "won" not in out and out.strip().endswith("0"), out + err

        # The service's user plants links to root's paths at both lock files of the store.
        assert not host.run("test", "-e", "/etc/nologin").returncode == 0
        plant = "cd /var/lib/quorvel/data/kv && ln -sf /etc/nologin mirvak.lock && ln -sf /root/created-by-root LOCK"
        assert host.run(*AS_MIRVAK, "sh", "-c", plant).returncode == 0
        # What root runs on the store per the docs, with the server running, then stopped.
        # (The scanner refuses a store directory holding links, naming one.)
        ran = {"cell-ops list, running": (host.run(*CELL_OPS, "list"), 0),
               "sieve-scan, running": (host.run("timeout", "60", "mirvak-sieve-scan", timeout=90), 2),
               "check": (host.run("mirvakd", "--check", timeout=60), 0)}
        assert host.run("systemctl", "stop", "mirvakd").returncode == 0
        ran.update({"cell-ops list, stopped": (host.run(*CELL_OPS, "list"), 0),
                    "cell-ops history, stopped": (host.run(*CELL_OPS, "history"), 0),
                    "sieve-scan, stopped": (host.run("timeout", "60", "mirvak-sieve-scan", timeout=90), 2)})
        for what, (r, status) in ran.items():
            assert r.returncode == status, (what, r.stdout + r.stderr)
        # A write opens the store as its owner, who is refused the links.
        put = host.run(*CELL_OPS, "put", "--cell", "cell-b", "--smtp", "mx.cell-b.example:25")
        assert put.returncode == 1 and "a symbolic link there is not followed" in put.stderr, put.stdout + put.stderr
        seed = host.run(*SEED, timeout=120)
        assert seed.returncode == 1 and "a symbolic link there is not followed" in seed.stderr, seed.stdout + seed.stderr
        for made in ("/etc/nologin", "/root/created-by-root"):
            assert host.run("test", "-e", made).returncode != 0, made
        assert root_files(host) == []
        # Without the links, the writes go in as the store's owner's.
        assert host.run(*AS_MIRVAK, "sh", "-c", "cd /var/lib/quorvel/data/kv && rm mirvak.lock LOCK").returncode == 0
        put = host.run(*CELL_OPS, "put", "--cell", "cell-b", "--smtp", "mx.cell-b.example:25")
        assert put.returncode == 0, put.stdout + put.stderr
        seed = host.run(*SEED, timeout=120)
        assert seed.returncode == 0, seed.stdout + seed.stderr
        assert root_files(host) == []
        assert "cell-b" in host.run(*CELL_OPS, "list").stdout
        assert host.run("systemctl", "start", "mirvakd").returncode == 0
        assert wait_until(lambda: banner(host) and held(host)), journal(host)

        # A new address another local user already holds: the re-run stops at the server's step naming the unit
        # and who holds its port, and comes back once the address is put back.
        taker = subprocess.Popen(host.command(*AS_NOBODY, "python3", "-c", TAKE_9465), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            assert taker.stdout.readline().strip() == "ready"
            host.sh("sed -i 's/^MIRVAK_METRICS_ADDR=127.0.0.1:9464$/MIRVAK_METRICS_ADDR=127.0.0.1:9465/' "
                    "/etc/quorvel/mirvakd.env")
            r = host.run("/usr/bin/quorvel", "install", "--plan", "/root/quorvel.plan.json", "--yes", env=env,
                         timeout=300)
            assert r.returncode == 1 and ("mirvakd-metrics.socket (MIRVAK_METRICS_ADDR=127.0.0.1:9465) is not "
                                          "listening: the port is held by 127.0.0.1:9465, a listening socket of "
                                          "nobody (uid 65534)") in r.stdout, r.stdout + r.stderr
        finally:
            taker.communicate(input="", timeout=60)
        host.sh("sed -i 's/^MIRVAK_METRICS_ADDR=127.0.0.1:9465$/MIRVAK_METRICS_ADDR=127.0.0.1:9464/' "
                "/etc/quorvel/mirvakd.env")
        install()
        assert "127.0.0.1:9464" in show(host, "mirvakd-metrics.socket", "Listen")["Listen"]
    finally:
        stop_loops(host, origin, squat)
        host.close()


def stop_loops(host, origin, squat):
    if origin is not None:
        origin.kill()
        origin.wait()
    if squat is not None:
        host.run("touch", "/run/squat.stop")
        if squat.poll() is None:
            try:
                squat.wait(60)
            except subprocess.TimeoutExpired:
                squat.kill()
