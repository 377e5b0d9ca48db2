"""`quorvel add-cell --apply` end to end on this machine: two hosts, each a
real OpenSSH server on its own loopback address inside its own mount
namespace whose /etc is an overlay (so each has its own /etc/quorvel, its
own environment file and a mirvak group), each running the real mirvakd
(embedded store, own data directory and ports) through the stand-ins in
quorvel_cell_shims (systemctl, dpkg-query, the privilege wrapper, and
mirvak-cell-ops around the real tool). The join makes the authority,
issues both cells' feed certificates under it, installs the new cell's
material, identity and registration and the existing cell's feed, writes
both peer lists, and both daemons' /cellmap, read with curl and a feed
certificate, list both cells; a re-run changes nothing. Nothing dials an
address off this machine."""

import getpass
import json
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

import dnsstub
from conftest import build_dir, free_port, mirvakd_binary
from test_quorvel_deploy import quorvel_bin

pytestmark = pytest.mark.embedded_only

SHIMS = Path(__file__).resolve().parent / "quorvel_cell_shims"
SERVER_ENV = "/etc/quorvel/cell.env"
EXISTING_ID = "cell-mail-test-example"
SUFFIX = ".cellfeed.internal"


def cell_ops_binary():
    path = build_dir() / "app" / "mirvak-cell-ops" / "mirvak-cell-ops"
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return path


class Host:
    """An SSH server on `ip` in a mount namespace of its own with an overlay /etc."""

    def __init__(self, root, ip, cell_id=None):
        root.mkdir()
        self.root, self.ip = root, ip
        self.state = root / "state"
        self.state.mkdir()
        self.port = free_port()
        upper, work = root / "etc-upper", root / "etc-work"
        (upper / "qvtest").mkdir(parents=True)
        (upper / "quorvel").mkdir()
        work.mkdir()
        group = Path("/etc/group").read_text()
        if not any(line.startswith("mirvak:") for line in group.splitlines()):
            group += "mirvak:x:64999:\n"
        (upper / "group").write_text(group)
        (upper / "qvtest" / "host.env").write_text("\n".join([
            f"PATH={SHIMS}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            f"QVTEST_STATE={self.state}", f"QVTEST_SERVER_ENV={SERVER_ENV}", f"QVTEST_MIRVAKD={mirvakd_binary()}",
            f"QVTEST_CELL_OPS={cell_ops_binary()}", ""]))
        env = [f"MIRVAK_DATA_DIR={self.state / 'data'}", "NO_COLOR=1", f"MIRVAK_DNS_SERVER={dnsstub.address()}",
               "MIRVAK_CELL_PEER_INTERVAL_SECS=1"]
        env += [f"MIRVAK_{k}_ADDR={ip}:0" for k in ("SMTP", "SUBMISSION", "IMAP", "POP3", "MANAGESIEVE", "JMAP",
                                                   "METRICS")]
        if cell_id:
            env.append(f"MIRVAK_CELL_ID={cell_id}")
        (upper / "quorvel" / "cell.env").write_text("\n".join(env) + "\n")
        for name in ("host_key", "user_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(root / name)], check=True)
        (root / "authorized_keys").write_text((root / "user_key.pub").read_text())
        (root / "sshd_config").write_text("\n".join([
            f"Port {self.port}", f"ListenAddress {ip}", f"HostKey {root / 'host_key'}",
            f"AuthorizedKeysFile {root / 'authorized_keys'}", f"PidFile {root / 'sshd.pid'}", "StrictModes no",
            "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PermitRootLogin prohibit-password", "PubkeyAuthentication yes", "LogLevel ERROR", ""]))
        Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        script = (f"mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc && "
                  f"exec /usr/sbin/sshd -D -e -f {root / 'sshd_config'}")
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection((ip, self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("sshd did not start: " + (self.proc.stderr.read() or ""))
                time.sleep(0.05)

    def sh(self, script, stdin=None, check=True):
        """A shell command on the host, as the join's commands run there."""
        r = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "--", str(SHIMS / "as-root"), "sh", "-c",
                            script], input=stdin, capture_output=True, timeout=120,
                           text=not isinstance(stdin, bytes))
        if check:
            assert r.returncode == 0, (script, r.stdout, r.stderr)
        return r

    def read(self, path):
        return self.sh(f"cat {path}").stdout

    def cell_ops(self, args):
        return self.sh(f"mirvak-cell-ops --env-file {SERVER_ENV} {args}").stdout

    def transcript(self):
        path = self.state / "transcript"
        return path.read_text() if path.exists() else ""

    def stop(self):
        pid_file = self.state / "mirvakd.pid"
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), 9)
            except (OSError, ValueError):
                pass
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def hosts(tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("nsenter") is None:
        pytest.skip("needs root, unshare and nsenter for the hosts' private mounts")
    made = []
    try:
        made.append(Host(tmp_path / "cella", "127.0.0.2", cell_id=EXISTING_ID))
        made.append(Host(tmp_path / "cellb", "127.0.0.3"))
        yield made
    finally:
        for h in made:
            h.stop()


def feed_map(ca, client, server_id, host, port):
    """GET /cellmap of a cell's feed with a feed certificate, the name checked as a peer checks it."""
    name = server_id + SUFFIX
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", str(ca / "ca.crt"),
                        "--cert", str(ca / "issued" / f"{client}.crt"), "--key", str(ca / "issued" / f"{client}.key"),
                        "--resolve", f"{name}:{port}:{host.ip}", f"https://{name}:{port}/cellmap"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def cell_ids(snapshot):
    return sorted(c["id"] for c in snapshot["cells"])


def test_apply_joins_a_second_cell_and_both_maps_converge(tmp_path, hosts):
    cella, cellb = hosts
    feed_port = free_port()
    # Control-machine side: the system ssh client with a known-hosts file of
    # the test's, reaching the new host's sshd on its port as ~/.ssh/config would.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (tmp_path / "ssh_config").write_text(f"Host {cellb.ip}\n  Port {cellb.port}\n")
    (bindir / "ssh").write_text(f"#!/bin/sh\nexec /usr/bin/ssh -F {tmp_path / 'ssh_config'} -o UserKnownHostsFile="
                                f"{tmp_path / 'known_hosts'} -o GlobalKnownHostsFile=/dev/null \"$@\"\n")
    (bindir / "ssh").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("MIRVAK_", "QUORVEL_"))}
    env.update({"PATH": f"{bindir}:{os.environ['PATH']}", "HOME": str(tmp_path),
                "QUORVEL_REMOTE_PRIVILEGE": str(SHIMS / "as-root"), "QUORVEL_SERVER_ENV": SERVER_ENV,
                "QUORVEL_CELL_FEED_PORT": str(feed_port), "QUORVEL_CELL_FEED_LISTEN": "address",
                "QUORVEL_ADD_CELL_POLL_SECS": "1"})
    plan = {"plan_version": 2, "preset": "small", "mail_domain": "mail-test.example",
            "mail_hostname": "mx.mail-test.example", "ehlo_name": "mx.mail-test.example",
            "acme_contact": "ops@mail-test.example", "dns_mode": "external", "admin_address": "admin@mail-test.example",
            "data_root": "/var/lib/quorvel",
            "hosts": [{"name": "cella", "address": cella.ip, "ssh_user": getpass.getuser(), "ssh_port": cella.port,
                       "ssh_key_file": str(cella.root / "user_key"), "roles": ["edge", "cell"]}]}
    plan_path = tmp_path / "prod.plan.json"
    plan_path.write_text(json.dumps(plan))
    ca = tmp_path / "prod.deploy" / "cellfeed-ca"

    def add_cell(*extra):
        args = ["add-cell", "--plan", str(plan_path), "--cell-id", "cell-b", "--host", "cellb", "--address",
                cellb.ip, "--ssh-user", getpass.getuser(), "--ssh-key", str(cellb.root / "user_key"),
                "--public-hostname", "cell-b.mail-test.example", "--apply", *extra]
        return subprocess.run([str(quorvel_bin()), *args], capture_output=True, text=True, timeout=300, env=env,
                              cwd=tmp_path)

    # A running platform: the existing cell serves its own record; the new
    # host is an ordinary packaged one-host cell.
    for h in hosts:
        h.sh("systemctl start mirvakd")
    cella.sh(f"mirvak-cell-ops --env-file {SERVER_ENV} put --cell {EXISTING_ID} "
             "--smtp mx.mail-test.example:25 --https https://mx.mail-test.example --yes")
    before = cella.read(SERVER_ENV)
    assert "MIRVAK_CELL_FEED" not in before

    # The join: the authority is made; the new cell is given its material,
    # identity, registration and peers; the existing cell its feed
    # certificate and then the new cell as a peer; the map converges.
    r = add_cell("--init-ca")
    out = r.stdout
    assert r.returncode == 0, out + r.stderr
    assert out.startswith("Joining a cell.")
    assert f"(peer entries dial the addresses above on :{feed_port} " in out
    for step in ("prerequisite: cellb is already a running packaged cell", "cell-feed CA present on this machine",
                 "issue the feed certificate for cell-b", "install the feed material on cellb",
                 "cell identity on cellb (ID and feed server — no peers yet)", "register cell-b in the routing map",
                 "peers on cellb (it pulls every existing cell)", "feed certificate on cella (it serves and pulls the map)",
                 "peer mesh on cella (gains the new cell)", "verify the map converged (asked on cella)"):
        assert f"] {step}\n" in out, step
    assert out.count("= already done: ") in (1, 2), out  # the prerequisite, and convergence when the pull was quick
    issued = ca / "issued"
    assert f"    + issued {issued}/{EXISTING_ID}.crt (SAN DNS:{EXISTING_ID}{SUFFIX}, serverAuth+clientAuth, 3y)" in out

    cellb_env = cellb.read(SERVER_ENV)
    for line in ("MIRVAK_CELL_ID=cell-b", f"MIRVAK_CELL_FEED_ADDR={cellb.ip}:{feed_port}",
                 "MIRVAK_CELL_FEED_CA=/etc/quorvel/cellfeed/ca.crt", "MIRVAK_CELL_FEED_CERT=/etc/quorvel/cellfeed/cell-b.crt",
                 "MIRVAK_CELL_FEED_KEY=/etc/quorvel/cellfeed/cell-b.key",
                 f"MIRVAK_CELL_PEERS={cella.ip}:{feed_port}:{EXISTING_ID}{SUFFIX}"):
        assert cellb_env.count(line.split("=", 1)[0] + "=") == 1 and line + "\n" in cellb_env, (line, cellb_env)
    cella_env = cella.read(SERVER_ENV)
    assert cella_env.startswith(before)  # its own lines, its cell id among them, stay as they were
    for line in (f"MIRVAK_CELL_FEED_ADDR={cella.ip}:{feed_port}", "MIRVAK_CELL_FEED_CA=/etc/quorvel/cellfeed/ca.crt",
                 f"MIRVAK_CELL_FEED_CERT=/etc/quorvel/cellfeed/{EXISTING_ID}.crt",
                 f"MIRVAK_CELL_FEED_KEY=/etc/quorvel/cellfeed/{EXISTING_ID}.key",
                 f"MIRVAK_CELL_PEERS={cellb.ip}:{feed_port}:cell-b{SUFFIX}"):
        assert cella_env.count(line.split("=", 1)[0] + "=") == 1 and line + "\n" in cella_env, (line, cella_env)
    for h, cell in ((cellb, "cell-b"), (cella, EXISTING_ID)):
        modes = h.sh(f"stat -c '%a %U %G' /etc/quorvel/cellfeed /etc/quorvel/cellfeed/ca.crt "
                     f"/etc/quorvel/cellfeed/{cell}.crt /etc/quorvel/cellfeed/{cell}.key").stdout.splitlines()
        assert modes == ["750 root mirvak", "644 root mirvak", "644 root mirvak", "640 root mirvak"], (cell, modes)
        assert h.read(f"/etc/quorvel/cellfeed/{cell}.key") == (issued / f"{cell}.key").read_text()
        assert h.sh("systemctl is-active mirvakd").stdout == "active\n"
    assert cellb.cell_ops("show --cell cell-b").startswith("cell-b ")
    assert "cell-b " in cella.cell_ops("list")
    # Every remote command went through the wrapper, and the restarts through the service manager.
    assert "systemctl restart mirvakd" in cellb.transcript() and "systemctl restart mirvakd" in cella.transcript()
    wrapped = (cellb.state / "privileged").read_text().splitlines()
    assert "sh -c systemctl is-active mirvakd >/dev/null 2>&1 && dpkg-query -W quorvel >/dev/null 2>&1" in wrapped
    assert any(line.startswith("sh -c umask 077 && cat > /etc/quorvel/cellfeed/cell-b.key.tmp") for line in wrapped)

    # Both leaves chain to the authority the join made.
    for cell in ("cell-b", EXISTING_ID):
        v = subprocess.run(["openssl", "verify", "-CAfile", str(ca / "ca.crt"), str(issued / f"{cell}.crt")],
                           capture_output=True, text=True)
        assert v.returncode == 0 and v.stdout.strip().endswith(": OK"), v.stdout + v.stderr
    # Both feeds list both cells (each pulls the other about once a second).
    deadline = time.monotonic() + 30
    while True:
        maps = {"a": feed_map(ca, "cell-b", EXISTING_ID, cella, feed_port),
                "b": feed_map(ca, EXISTING_ID, "cell-b", cellb, feed_port)}
        if all(cell_ids(m) == sorted(["cell-b", EXISTING_ID]) for m in maps.values()):
            break
        assert time.monotonic() < deadline, maps
        time.sleep(0.2)
    assert (maps["a"]["origin"], maps["b"]["origin"]) == (EXISTING_ID, "cell-b")

    # The same join again finds every step done and changes nothing.
    envs = (cella.read(SERVER_ENV), cellb.read(SERVER_ENV))
    leaves = [(issued / f"{cell}.crt").read_bytes() for cell in ("cell-b", EXISTING_ID)]
    transcripts = (cella.transcript(), cellb.transcript())
    r = add_cell()
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("= already done: ") == 10, r.stdout
    assert (cella.read(SERVER_ENV), cellb.read(SERVER_ENV)) == envs
    assert [(issued / f"{cell}.crt").read_bytes() for cell in ("cell-b", EXISTING_ID)] == leaves
    for before_run, h in zip(transcripts, hosts):
        assert "restart" not in h.transcript()[len(before_run):]
