"""`quorvel add-cell` run as a program: its refusals (command line, plan
shape, names), and a dry run against two loopback OpenSSH servers standing
for the existing cell and the new host, which reaches both for its checks,
prints every step's would-do (the feed certificate, the identity lines, the
registration, both halves of the peer mesh, the convergence poll) and
changes nothing."""

import json
import os
import subprocess

import pytest

from test_quorvel_deploy import quorvel_bin
from test_quorvel_ssh import Sshd


def plan_for(sshd, preset="small"):
    return {"plan_version": 2, "preset": preset, "mail_domain": "mail-test.example",
            "mail_hostname": "mx.mail-test.example", "ehlo_name": "mx.mail-test.example",
            "acme_contact": "ops@mail-test.example", "dns_mode": "external", "admin_address": "admin@mail-test.example",
            "data_root": "/var/lib/quorvel",
            "hosts": [{"name": "cella", "address": "127.0.0.1", "ssh_user": sshd.user if sshd else "ops",
                       "ssh_port": sshd.port if sshd else 22,
                       "ssh_key_file": str(sshd.root / "user_key") if sshd else "/k", "roles": ["edge", "cell"]}]}


def add_cell(plan_path, *extra, env=None):
    args = ["add-cell", "--plan", str(plan_path), "--cell-id", "cell-b", "--host", "cellb", "--address", "127.0.0.1",
            "--ssh-user", "root", "--public-hostname", "cell-b.mail-test.example", *extra]
    return subprocess.run([str(quorvel_bin()), *args], capture_output=True, text=True, timeout=120, env=env,
                          cwd=plan_path.parent)


@pytest.mark.parametrize("change, extra, refusal", [
    ({}, ["--cell-id", "cell-mail-test-example"], "is the EXISTING cell's id"),
    ({}, ["--host", "cella"], "is already a host in the plan"),
    ({}, ["--cell-id", "Cell-B"], '--cell-id "Cell-B": '),
    ({}, ["--public-hostname", "10.0.0.1"], '--public-hostname "10.0.0.1" is an IP literal. The routing map refuses '
                                            "IP-literal endpoints"),
    ({}, ["--public-hostname", "203.0.113.7.example.123"], "is an IP literal"),
    ({"hosts": [{"name": "obs", "address": "127.0.0.1", "ssh_user": "ops", "roles": ["obs"]},
                {"name": "e", "address": "127.0.0.2", "ssh_user": "ops", "roles": ["edge", "cell"]}]},
     ["--host", "e"], "is already a host in the plan"),
])
def test_refusals_name_what_is_wrong_and_contact_nothing(tmp_path, change, extra, refusal):
    plan = dict(plan_for(None), **change)
    path = tmp_path / "p.plan.json"
    path.write_text(json.dumps(plan))
    r = add_cell(path, *extra)
    assert r.returncode == 1 and refusal in r.stderr, r.stderr
    assert r.stdout == ""


@pytest.mark.parametrize("setting, value, refusal", [
    ("QUORVEL_CELL_FEED_PORT", "65536", 'QUORVEL_CELL_FEED_PORT must be a port from 1 to 65535 (got "65536")'),
    ("QUORVEL_SERVER_ENV", "mirvakd.env", "QUORVEL_SERVER_ENV must be an absolute path without control characters"),
    ("QUORVEL_REMOTE_PRIVILEGE", "sudo -n", 'one program (a name or a path of letters, digits and +-./_, no arguments)'),
    ("QUORVEL_CELL_FEED_LISTEN", "::", "QUORVEL_CELL_FEED_LISTEN must be an IPv4 address"),
])
def test_settings_are_checked_before_any_host_is_contacted(tmp_path, setting, value, refusal):
    path = tmp_path / "p.plan.json"
    path.write_text(json.dumps(plan_for(None)))
    r = add_cell(path, "--apply", env=dict(os.environ, **{setting: value}))
    assert r.returncode == 1 and refusal in r.stderr, r.stderr
    assert r.stdout == ""
    assert not (tmp_path / "p.deploy").exists()


def test_listening_on_each_cells_address_needs_ip_addresses(tmp_path):
    plan = plan_for(None)
    plan["hosts"][0]["address"] = "cella.internal"
    path = tmp_path / "p.plan.json"
    path.write_text(json.dumps(plan))
    r = add_cell(path, env=dict(os.environ, QUORVEL_CELL_FEED_LISTEN="address"))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == ("QUORVEL_CELL_FEED_LISTEN=address makes each feed listen on the address its cell is dialled "
                        'at, so every address must be an IPv4 address; "cella.internal" is not.\n')


@pytest.mark.parametrize("args, status, message", [
    (["--apply", "--dry-run"], 2, "--apply and --dry-run together contradict each other"),
    (["--mx-pref", "65536"], 2, "--mx-pref takes a number (an MX preference), not \"65536\""),
])
def test_command_line_refusals(tmp_path, args, status, message):
    path = tmp_path / "p.plan.json"
    path.write_text(json.dumps(plan_for(None)))
    r = add_cell(path, *args)
    assert r.returncode == status and message in r.stderr


def test_dry_run_reaches_the_hosts_and_changes_nothing(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    existing, new = Sshd(tmp_path / "a"), Sshd(tmp_path / "b")
    try:
        path = tmp_path / "prod.plan.json"
        path.write_text(json.dumps(plan_for(existing)))
        r = add_cell(path, "--init-ca", "--mx-pref", "+20", "--ssh-key", str(new.root / "user_key"), env=existing.env)
    finally:
        existing.stop()
        new.stop()
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert out.startswith("DRY RUN (the default)")
    assert "existing cell(s): cell-mail-test-example [cella] at 127.0.0.1" in out
    assert f"feed CA:       {tmp_path}/prod.deploy/cellfeed-ca" in out
    for step in ("prerequisite: cellb is already a running packaged cell", "cell-feed CA present on this machine",
                 "issue the feed certificate for cell-b", "install the feed material on cellb",
                 "cell identity on cellb (ID and feed server — no peers yet)", "register cell-b in the routing map",
                 "peers on cellb (it pulls every existing cell)",
                 "feed certificate on cella (it serves and pulls the map)", "peer mesh on cella (gains the new cell)",
                 "verify the map converged (asked on cella)"):
        assert f"] {step}\n" in out, step
    assert "~ would:   set MIRVAK_CELL_FEED_CERT=/etc/quorvel/cellfeed/cell-b.crt" in out
    assert ("~ would: on 127.0.0.1: mirvak-cell-ops put --cell cell-b --smtp cell-b.mail-test.example:25 "
            "--https https://cell-b.mail-test.example --imap cell-b.mail-test.example:993") in out
    assert "~ would: set MIRVAK_CELL_PEERS=127.0.0.1:8443:cell-mail-test-example.cellfeed.internal in" in out
    assert "MIRVAK_CELL_PEERS gains 127.0.0.1:8443:cell-b.cellfeed.internal" in out
    assert "        mail-test.example.  IN  MX  20  cell-b.mail-test.example.\n" in out
    assert out.rstrip().endswith("review done — run again with --apply to execute.")
    assert not (tmp_path / "prod.deploy").exists()
