"""`quorvel preflight` on this machine (no plan, and a solo plan) and over SSH
on a loopback sshd "host" (a small plan: one reachable mail host and one that
is not). Conditions are arranged on this machine: a wanted port held by the
test, a data path that does not exist yet, mail exchanger targets that
refuse or accept (QUORVEL_MX_PROBE_TARGETS on loopback) and reverse DNS
answered by the loopback DNS stub (QUORVEL_DNS_SERVER), so no probe leaves
the machine."""

import json
import os
import socket
import subprocess

import pytest

import dnsstub
from conftest import refusing_port
from quorvel_checks import PREFLIGHT_ROWS, Listener, quorvel, rows
from test_quorvel import base_plan, host
from test_quorvel_ssh import sshd  # noqa: F401 (the loopback sshd fixture)

SOLO_PORTS = [25, 143, 465, 587, 993, 995, 1110, 4190, 8080, 8081, 9000, 9464]


def route_source():
    out = subprocess.run(["ip", "-4", "route", "get", "1.1.1.1"], capture_output=True, text=True).stdout.split()
    return out[out.index("src") + 1] if "src" in out else None


def is_private(addr):
    a, b = (int(x) for x in addr.split(".")[:2])
    return a in (10, 127) or (a == 100 and 64 <= b <= 127) or (a, b) == (169, 254) or (a == 172 and 16 <= b <= 31) \
        or (a, b) == (192, 168)


def reverse_name(addr):
    return ".".join(reversed(addr.split("."))) + ".in-addr.arpa"


@pytest.fixture
def mail_path(tmp_path):
    """Settings that keep the mail-path probes on loopback: one target that
    refuses, one that accepts, and the DNS stub; gives (environment, the
    accepting port, the closed port)."""
    accepting = Listener()
    held, closed = refusing_port()
    env = dict(os.environ, QUORVEL_MX_PROBE_TARGETS=f"127.0.0.1:{closed}, 127.0.0.1:{accepting.port}",
               QUORVEL_DNS_SERVER=dnsstub.address())
    yield env, accepting.port, closed
    accepting.close()
    held.close()
    dnsstub.clear()


def hold_a_wanted_port():
    for port in (1110, 8081, 9464, 4190, 9000, 8080, 995, 993):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            s.listen(1)
            return s, port
        except OSError:
            s.close()
    pytest.fail("every port of the solo list is taken on this machine")


def test_this_machine_without_a_plan(mail_path):
    env, accepting, closed = mail_path
    src = route_source()
    if src and not is_private(src):
        dnsstub.add(reverse_name(src), "PTR", "ip-" + src.replace(".", "-") + ".provider.example.")
    r = quorvel("preflight", "--json", env=env)
    got, doc = rows(r.stdout)
    assert list(got) == PREFLIGHT_ROWS
    assert r.returncode == (0 if doc["ok"] else 1)
    assert doc["ok"] == all(status != "REFUSE" for status, _ in got.values())
    # This machine resolves through its resolv.conf, as mirvakd will.
    assert got["resolver"][0] == "PASS" and got["resolver"][1].startswith("/etc/resolv.conf names "), got["resolver"]
    assert {s for s, _ in got.values()} <= {"PASS", "WARN", "REFUSE"}
    assert got["outbound-25"] == ("PASS", f"outbound port 25 is open (connected to 127.0.0.1:{accepting}). This host "
                                          "can hand mail to the world's MXes.")
    assert got["root"] == (("PASS", "running as root.") if os.geteuid() == 0 else
                           ("REFUSE", f"running as uid {os.geteuid()}, not root.\nThe install writes /etc, creates a "
                                      "system user and manages systemd units. Re-run with: sudo quorvel install ..."))
    assert got["systemd"][0] == ("PASS" if os.path.isdir("/run/systemd/system") else "REFUSE")
    assert got["disk"][1].split(" under ")[1].startswith("/var/lib")
    # The packages are built on this machine's release, so its os row passes under that name.
    release = dict(l.split("=", 1) for l in open("/etc/os-release").read().splitlines() if "=" in l)
    os_id, version = release["ID"].strip("\"'").lower(), release["VERSION_ID"].strip("\"'").lower()
    if os_id != "ubuntu":
        assert got["os"] == ("PASS", f"{os_id} {version} — the release these packages are built and tested on.")
    # Without a plan a missing FoundationDB client only warns: the server runs on its embedded store.
    if not os.path.exists("/usr/lib/libfdb_c.so"):
        assert got["fdb-client"][0] == "WARN" and "mirvakd runs without it on its embedded store" in \
            got["fdb-client"][1] and "cannot start" not in got["fdb-client"][1]
    if src is None:
        assert got["ptr"][1].startswith("could not determine this host's default-route source address")
    elif is_private(src):
        assert got["ptr"][1].startswith(f"this host's route source is {src}, a private address (NAT).")
    else:
        # Without a plan there is no name to compare: a generic name is the finding.
        assert got["ptr"] == ("WARN", f'PTR of {src} is the provider-generic "ip-{src.replace(".", "-")}.provider.'
                                      'example". Generic reverse DNS is a spam signal at big receivers; ask the '
                                      "provider to set a real name (your mail hostname) before sending.")

    text = quorvel("preflight", env=env)
    assert text.returncode == r.returncode
    assert text.stdout.startswith("(no --plan given — checks that compare against a plan, like the PTR matching your "
                                  "mail hostname, report what they found instead)\n\n[")
    assert text.stdout.rstrip().splitlines()[-1].startswith("verdict: ")


def test_a_solo_plan_checks_its_own_paths_ports_and_names(mail_path, tmp_path):
    env, accepting, closed = mail_path
    env = dict(env, QUORVEL_MX_PROBE_TARGETS=f"127.0.0.1:{closed}")
    src = route_source()
    if src and not is_private(src):
        dnsstub.add(reverse_name(src), "PTR", "mail.example.com.")
    data_root = tmp_path / "not" / "yet" / "there"
    (tmp_path / "plan.json").write_text(json.dumps(base_plan(data_root=str(data_root))))
    held, port = hold_a_wanted_port()
    try:
        r = quorvel("preflight", "--plan", "plan.json", "--json", env=env, cwd=tmp_path)
    finally:
        held.close()
    got, doc = rows(r.stdout)
    assert (r.returncode, doc["ok"]) == (1, False)
    status, detail = got["ports"]
    assert status == "REFUSE" and detail.startswith("ports a Solo install needs are already taken:\n")
    assert f"\n  port {port} is held by " in detail
    # The data path is measured, and named, at its nearest existing parent.
    assert f" GiB free under {tmp_path}" in got["disk"][1]
    assert got["outbound-25"][0] == "WARN"
    assert got["outbound-25"][1].startswith("outbound port 25 looks BLOCKED — could not reach any well-known MX:\n"
                                            "  127.0.0.1: connection refused\n")
    # The FoundationDB plan wants the client library; an embedded one does not.
    if not os.path.exists("/usr/lib/libfdb_c.so"):
        assert got["fdb-client"][0] == "REFUSE" and "the plan's store is FoundationDB" in got["fdb-client"][1]
    (tmp_path / "embedded.json").write_text(json.dumps(base_plan(data_root=str(data_root), store="embedded",
                                                                 blobs="files")))
    emb, _ = rows(quorvel("preflight", "--plan", "embedded.json", "--json", env=env, cwd=tmp_path).stdout)
    assert emb["fdb-client"] == ("PASS", "not needed: the plan's store is embedded (mirvakd keeps its data on this "
                                         "machine; no FoundationDB).")
    if src and not is_private(src):
        assert got["ptr"] == ("PASS", f"PTR of {src} is mail.example.com — matches the mail hostname.")
        dnsstub.remove(reverse_name(src))
        again, _ = rows(quorvel("preflight", "--plan", "plan.json", "--json", env=env, cwd=tmp_path).stdout)
        assert again["ptr"][1].startswith(f"{src} has NO PTR record.")


def test_settings_that_would_change_a_probe_are_refused(tmp_path):
    env = dict(os.environ, QUORVEL_MX_PROBE_TARGETS="mx.example;touch x", QUORVEL_DNS_SERVER="resolver.example")
    got, _ = rows(quorvel("preflight", "--json", env=env, cwd=tmp_path).stdout)
    assert got["outbound-25"] == ("WARN", 'QUORVEL_MX_PROBE_TARGETS "mx.example;touch x" is not a host name or IP '
                                          "address — nothing was probed.")
    assert got["ptr"] == ("WARN", 'QUORVEL_DNS_SERVER "resolver.example" is not an IP address with an optional :PORT '
                                  "— the PTR was not looked up.")
    assert not (tmp_path / "x").exists()


def test_a_small_fleet_over_ssh(sshd, mail_path, tmp_path):  # noqa: F811
    env, accepting, _ = mail_path
    env = dict(env, PATH=sshd.env["PATH"], HOME=sshd.env["HOME"])
    held, unreachable = refusing_port()
    plan = base_plan(preset="small", hosts=[
        host("mail", "127.0.0.1", ["edge", "cell"], ssh_user=sshd.user, ssh_key_file="~/user_key",
             ssh_port=sshd.port, data_disks=1),
        host("bak", "127.0.0.1", ["backup"], ssh_user=sshd.user, ssh_key_file="~/user_key", ssh_port=unreachable)])
    (tmp_path / "plan.json").write_text(json.dumps(plan))
    r = quorvel("preflight", "--plan", "plan.json", "--json", env=env, cwd=tmp_path)
    doc = json.loads(r.stdout)
    assert r.returncode == 1 and doc["ok"] is False
    mail, bak = doc["hosts"]
    assert (mail["host"], mail["address"], bak["host"]) == ("mail", "127.0.0.1", "bak")
    names = [c["name"] for c in mail["checks"]]
    assert names == ["reach", "sudo", "os", "systemd", "memory", "disk", "ports", "clock", "resolver", "existing-mta",
                     "outbound-25", "ptr"]
    by_name = {c["name"]: c for c in mail["checks"]}
    assert by_name["reach"] == {"name": "reach", "status": "PASS",
                                "detail": "SSH answers on mail (127.0.0.1) (key auth, no prompts)."}
    assert by_name["outbound-25"]["status"] == "PASS"
    assert f"connected to 127.0.0.1:{accepting}" in by_name["outbound-25"]["detail"]
    # /data does not exist on this "host": it is measured at /.
    assert by_name["disk"]["detail"].split(" under ")[1].startswith("/")
    assert [(c["name"], c["status"]) for c in bak["checks"]] == [("reach", "REFUSE"), ("rest", "WARN")]
    assert bak["checks"][0]["detail"].startswith("SSH reached something but the probe failed (exit 255): ")
    assert bak["ok"] is False

    text = quorvel("preflight", "--plan", "plan.json", env=env, cwd=tmp_path)
    assert text.returncode == 1
    assert text.stdout.startswith("==== mail (127.0.0.1) ====\n\n[ PASS ] reach\n")
    assert "==== bak (127.0.0.1) ====\n\n[REFUSE] reach\n" in text.stdout
    verdict = text.stdout.rstrip().splitlines()[-1]
    assert verdict.startswith("fleet verdict: refuse — ") and "bak" in verdict and "of 2 host(s) refused (" in verdict
    # The shared connections end with the command.
    leftover = [p for p in os.listdir("/tmp") if p.startswith("qvl-cm-")
                and os.path.isdir(f"/tmp/{p}") and any(os.scandir(f"/tmp/{p}"))
                and os.stat(f"/tmp/{p}").st_uid == os.geteuid()
                and any(str(sshd.port) in e.name for e in os.scandir(f"/tmp/{p}"))]
    assert leftover == []


@pytest.mark.parametrize("args,status,stderr", [
    (["preflight", "--plan", "absent.json"], 1, "cannot read plan absent.json: No such file or directory\n"),
    (["preflight", "--env", "x"], 2, 'unknown argument "--env" here (this command takes: --plan --json)\n\n'),
    (["preflight", "--plan"], 2, "--plan needs a value\n\n"),
    (["doctor", "--env"], 2, "--env needs a value\n\n"),
])
def test_command_line_refusals(tmp_path, args, status, stderr):
    r = quorvel(*args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (status, stderr)
    if status == 2:
        assert r.stdout.startswith("quorvel — install and look after")
