"""quorvel's multi-host deploy, run as a program: `install` over a small plan
whose two hosts are loopback OpenSSH servers started by the test, with a
payload of playbooks written here. The generated inventory and variables go
through the real ansible-playbook (syntax check, then apply over SSH); the
plays copy the staged binaries onto each host; a second run finds every step
done; an edited plan shows as a diff and re-applies; refusals stop the run
where they happen."""

import json
import os
import pty
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import build_dir, free_port
from test_quorvel_ssh import Sshd

PLAYS = {
    # Each play drops the staged binary and a note of what it saw on its host;
    # the destination is this test's directory, named through the environment.
    "edge.yml": """- hosts: edges
  gather_facts: false
  tasks:
    - name: the host's directory
      file:
        path: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}"
        state: directory
    - name: stage the server binary
      copy:
        src: artifacts/mirvakd
        dest: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}/mirvakd"
        mode: "0755"
    - name: note what this host was told
      copy:
        content: "{{ cell_id }} {{ edge_fqdn }} {{ base_domain }} {{ mta_sts_mode }}\\n"
        dest: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}/edge-vars"
    - name: note where this run keeps its shared ssh connections, and who may enter there
      shell: |
        d={{ lookup('env', 'ANSIBLE_SSH_CONTROL_PATH_DIR') | quote }}; echo "$d $(stat -c '%a %u' "$d") $(ls "$d" | wc -l)"
      register: control
    - copy:
        content: "{{ control.stdout }}\n"
        dest: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}/control-dir"
""",
    "cell-services.yml": """- hosts: compute
  gather_facts: false
  tasks:
    - name: the host's directory
      file:
        path: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}"
        state: directory
    - name: stage the cell tool
      copy:
        src: artifacts/mirvak-cell-ops
        dest: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}/mirvak-cell-ops"
        mode: "0755"
""",
    "site.yml": """- hosts: observability
  gather_facts: false
  tags: [obs]
  tasks:
    - name: the host's directory
      file:
        path: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}"
        state: directory
    - name: mark the observability host
      copy:
        content: "obs\\n"
        dest: "{{ lookup('env', 'QVL_DEST') }}/{{ inventory_hostname }}/obs"
""",
}


def quorvel_bin():
    path = build_dir() / "app" / "quorvel" / "quorvel"
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return path


@pytest.fixture
def fleet(tmp_path):
    if shutil.which("ansible-playbook") is None:
        pytest.fail("ansible-playbook is not installed (scripts/install-deps installs ansible-core)")
    hosts = []
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        hosts.append(Sshd(tmp_path / name))
    yield hosts
    for h in hosts:
        h.stop()


def make_env(tmp_path, base_env):
    # The packaged binaries are the build's; the ssh on PATH is the fixture's
    # wrapper (known hosts in the test directory).
    bindir = tmp_path / "pkgbin"
    bindir.mkdir(exist_ok=True)
    for name, rel in (("mirvakd", "app/mirvakd/mirvakd"), ("mirvak-cell-ops", "app/mirvak-cell-ops/mirvak-cell-ops")):
        link = bindir / name
        if not link.exists():
            link.symlink_to(build_dir() / rel)
    dest = tmp_path / "hosts"
    dest.mkdir(exist_ok=True)
    # The loopback hosts are no supported OS: the fleet preflight (shown
    # refusing below) is switched off for the runs that test the deploy.
    env = dict(base_env, QVL_DEST=str(dest), ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-tmp"),
               QUORVEL_INSTALL_PREFLIGHT="off",
               ANSIBLE_REMOTE_TEMP=str(tmp_path / "ansible-remote-tmp"))
    env["PATH"] = f"{bindir}:{env['PATH']}"
    return env, dest


def small_plan(fleet, root):
    def h(name, s, roles, **extra):
        return {"name": name, "address": "127.0.0.1", "ssh_user": s.user, "ssh_port": s.port,
                "ssh_key_file": str(s.root / "user_key"), "roles": roles, **extra}
    return {"plan_version": 2, "preset": "small", "mail_domain": "mail-test.example", "mail_hostname":
            "mx.mail-test.example", "ehlo_name": "mx.mail-test.example", "acme_contact": "ops@mail-test.example",
            "dns_mode": "external", "admin_address": "admin@mail-test.example", "data_root": "/var/lib/quorvel",
            "hosts": [h("cellhost", fleet[0], ["edge", "cell"]), h("obshost", fleet[1], ["obs"])]}


def install(plan_path, payload, env, *extra, yes=True):
    return subprocess.run([str(quorvel_bin()), "install", "--plan", str(plan_path), "--payload", str(payload), *extra,
                           *(["--yes"] if yes else [])],
                          env=env, capture_output=True, text=True, timeout=240, cwd=plan_path.parent,
                          stdin=subprocess.DEVNULL)


def write_payload(root, plays=PLAYS):
    root.mkdir(exist_ok=True)
    for name, text in plays.items():
        (root / name).write_text(text)
    return root


def control_dir_of(dest):
    """The directory of the shared ssh connections the edge play saw, its mode, owner and socket count."""
    path, mode, uid, count = (dest / "cellhost" / "control-dir").read_text().split()
    return path, mode, int(uid), int(count)


def masters_left(control_dir):
    """The processes still serving a shared ssh connection from that directory."""
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if control_dir.encode() in Path(f"/proc/{pid}/cmdline").read_bytes():
                left.append(pid)
        except OSError:
            pass
    return left


def test_deploy_checks_and_applies_the_playbooks_on_two_hosts(fleet, tmp_path):
    env, dest = make_env(tmp_path, fleet[0].env)
    payload = write_payload(tmp_path / "payload")
    plan_path = tmp_path / "prod.plan.json"
    plan_path.write_text(json.dumps(small_plan(fleet, tmp_path)))
    workdir = tmp_path / "prod.deploy"
    dry = install(plan_path, payload, env, "--dry-run")
    assert dry.returncode == 0, dry.stdout + dry.stderr
    assert "DRY RUN complete" in dry.stdout and not workdir.exists()

    r = install(plan_path, payload, env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"workdir: {workdir}" in r.stdout
    for step in ("syntax-check", "apply"):
        assert f"] {step}\n" in r.stdout
    assert r.stdout.count("    + ok: ansible-playbook") == 3
    assert "Playbooks complete." in r.stdout
    assert "  the mail host: cellhost (127.0.0.1) — IMAP mx.mail-test.example:993" in r.stdout
    # What the plays did on each host, from the staged binaries and the generated variables.
    assert (dest / "cellhost" / "mirvakd").read_bytes() == (build_dir() / "app/mirvakd/mirvakd").read_bytes()
    assert (dest / "cellhost" / "mirvak-cell-ops").exists()
    assert (dest / "cellhost" / "edge-vars").read_text() == "cell-mail-test-example mx.mail-test.example " \
                                                           "mail-test.example off\n"
    assert (dest / "obshost" / "obs").read_text() == "obs\n"
    assert not (dest / "obshost" / "mirvakd").exists()
    assert (workdir / "secrets").stat().st_mode & 0o777 == 0o700
    assert not (workdir / "secrets" / "standard-secrets.yml").exists()
    inventory = (workdir / "inventory.ini").read_text()
    assert "[observability]\nobshost ansible_host=127.0.0.1" in inventory
    # The playbooks' ssh shared its connections through a directory of this run's own, gone with the run.
    control, mode, uid, sockets = control_dir_of(dest)
    assert control.startswith("/tmp/qvl-ansible-") and mode == "700" and uid == os.geteuid() and sockets >= 1
    assert not os.path.exists(control) and masters_left(control) == []

    again = install(plan_path, payload, env)
    assert again.returncode == 0, again.stdout + again.stderr
    assert again.stdout.count("= already done:") == 6
    assert "+ running " not in again.stdout and "PLAY [" not in again.stdout

    # A changed payload file re-copies and names it; the playbook stamps stay.
    (payload / "site.yml").write_text(PLAYS["site.yml"] + "\n")
    changed = install(plan_path, payload, env)
    assert "changed since last copy: site.yml" in changed.stdout
    assert "already checked these exact inputs" in changed.stdout

    # An edited plan is a diff of the inventory, and both playbook steps run again.
    plan = small_plan(fleet, tmp_path)
    plan["hosts"][0]["data_disks"] = 2
    plan_path.write_text(json.dumps(plan))
    # The dry run of the edited plan is the review of that run: the playbooks would run again.
    review = install(plan_path, payload, env, "--dry-run")
    assert review.returncode == 0, review.stdout + review.stderr
    assert "these exact inputs" not in review.stdout and review.stdout.count("= already done:") == 3
    assert review.stdout.count("~ would: ANSIBLE_CONFIG=") == 6
    edited = install(plan_path, payload, env)
    assert edited.returncode == 0, edited.stdout + edited.stderr
    assert "inventory.ini CHANGED:" in edited.stdout and "extra_vars.yml unchanged" in edited.stdout
    assert "+ # ^ 2 unpartitioned data disk(s) expected" in edited.stdout
    assert "expected_data_devs=2" in edited.stdout
    assert edited.stdout.count("completed\n") == 3


def test_a_playbook_that_does_not_parse_stops_at_the_syntax_check(fleet, tmp_path):
    env, dest = make_env(tmp_path, fleet[0].env)
    plays = dict(PLAYS, **{"cell-services.yml": "- hosts: compute\n  tasks:\n    - copy: [unclosed\n"})
    payload = write_payload(tmp_path / "payload", plays)
    plan_path = tmp_path / "site.json"
    plan_path.write_text(json.dumps(small_plan(fleet, tmp_path)))
    r = install(plan_path, payload, env)
    assert r.returncode == 1
    assert "! failed: syntax-check failed (exit 4) for `ansible-playbook" in r.stdout
    assert "cell-services.yml`:" in r.stdout
    assert "1 step(s) not attempted" in r.stdout or "not attempted" in r.stdout
    assert not (tmp_path / "site.deploy" / ".qvl-syntax-ok").exists()
    assert not any(dest.iterdir())


@pytest.mark.parametrize("case", ["no edge.yml", "no mirvakd"])
def test_refusals_stop_the_deploy_at_their_step(fleet, tmp_path, case):
    env, _ = make_env(tmp_path, fleet[0].env)
    payload = write_payload(tmp_path / "payload")
    if case == "no edge.yml":
        (payload / "edge.yml").unlink()
        expected = "does not look like the Quorvel Ansible payload (no edge.yml)"
    else:
        (tmp_path / "pkgbin" / "mirvakd").unlink()
        env["PATH"] = ":".join(p for p in env["PATH"].split(":") if not (Path(p) / "mirvakd").exists())
        expected = "place a built mirvakd at /usr/local/bin/mirvakd"
    plan_path = tmp_path / "myplan"
    plan_path.write_text(json.dumps(small_plan(fleet, tmp_path)))
    r = install(plan_path, payload, env)
    assert r.returncode == 1, r.stdout
    assert expected in r.stdout
    assert "Playbooks complete." not in r.stdout
    if case == "no edge.yml":
        assert not (tmp_path / "myplan.deploy" / "payload").exists()


def test_a_standard_plan_mints_its_credentials_once_and_passes_them_to_every_run(tmp_path):
    # Five hosts on loopback addresses where nothing answers SSH: everything up to
    # the syntax check runs on this machine; the apply then fails on reaching them.
    port = free_port()

    def h(name, n, roles):
        return {"name": name, "address": f"127.0.0.{n}", "ssh_user": "ops", "ssh_port": port, "roles": roles}
    plan = {"plan_version": 2, "preset": "standard", "mail_domain": "mail-test.example",
            "mail_hostname": "mx.mail-test.example", "ehlo_name": "mx.mail-test.example",
            "acme_contact": "ops@mail-test.example", "dns_mode": "external", "admin_address": "admin@mail-test.example",
            "data_root": "/var/lib/quorvel",
            "hosts": [h("edge1", 21, ["edge"]), h("fdb1", 22, ["fdb", "blob"]), h("fdb2", 23, ["fdb"]),
                      h("fdb3", 24, ["fdb"]), h("app1", 25, ["cell"])]}
    plan_path = tmp_path / "std.plan.json"
    plan_path.write_text(json.dumps(plan))
    payload = write_payload(tmp_path / "payload")
    env, _ = make_env(tmp_path, dict(os.environ, HOME=str(tmp_path)))
    env["ANSIBLE_TIMEOUT"] = "5"
    first = install(plan_path, payload, env)
    secrets = tmp_path / "std.deploy" / "secrets" / "standard-secrets.yml"
    text = secrets.read_text()
    assert secrets.stat().st_mode & 0o777 == 0o600
    lines = text.splitlines()
    assert lines[0] == "# MINTED by `quorvel install` — the standard preset's credentials."
    assert lines[5].startswith("s3_secret_key: '") and len(lines[5]) == len("s3_secret_key: ''") + 64
    assert lines[6] == "admin_client_id: 'mirvak-ops'"
    assert lines[7].startswith("admin_client_secret: '") and len(lines[7]) == len("admin_client_secret: ''") + 48
    assert lines[5][16:-1] not in first.stdout and lines[7][22:-1] not in first.stdout
    assert first.stdout.count(f"-e @{secrets} --syntax-check") == 2
    assert first.returncode == 1 and "+ running edge.yml" not in first.stdout and "` exited " in first.stdout
    assert "  * TLS on the mail listeners." not in first.stdout
    again = install(plan_path, payload, env)
    assert f"= already done: {secrets} exists (kept; not re-minted)" in again.stdout
    assert secrets.read_text() == text


def install_on_terminal(plan_path, payload, env, typed):
    """install without --yes, its standard input a terminal on which typed was entered."""
    master, slave = pty.openpty()
    try:
        os.write(master, typed.encode())
        return subprocess.run([str(quorvel_bin()), "install", "--plan", str(plan_path), "--payload", str(payload)],
                              env=env, capture_output=True, text=True, timeout=240, cwd=plan_path.parent,
                              stdin=slave)
    finally:
        os.close(slave)
        os.close(master)


def test_a_fleet_install_checks_every_host_then_wants_the_domain_typed_on_a_terminal(fleet, tmp_path):
    env, dest = make_env(tmp_path, fleet[0].env)
    payload = write_payload(tmp_path / "payload")
    plan_path = tmp_path / "prod.plan.json"
    plan_path.write_text(json.dumps(small_plan(fleet, tmp_path)))
    workdir = tmp_path / "prod.deploy"

    # Every host is checked before anything changes; these refuse (no supported OS), so nothing runs.
    checked = install(plan_path, payload, dict(env, QUORVEL_INSTALL_PREFLIGHT="on"))
    assert checked.returncode == 1, checked.stdout + checked.stderr
    assert checked.stdout.startswith("== preflight ==\n")
    assert "==== cellhost (127.0.0.1) ====" in checked.stdout and "==== obshost (127.0.0.1) ====" in checked.stdout
    assert "[ PASS ] reach" in checked.stdout
    assert "\npreflight refused — nothing was changed." in checked.stdout
    assert not workdir.exists() and not any(dest.iterdir())

    # No --yes: a standard input that is not a terminal is refused, and a wrong answer on one is.
    piped = install(plan_path, payload, env, yes=False)
    assert piped.returncode == 1
    assert piped.stderr == ("refusing to install non-interactively without --yes (a script that installs a mail "
                            "server should have to say so).\n")
    wrong = install_on_terminal(plan_path, payload, env, "yes\n")
    assert wrong.returncode == 1
    assert ("About to install Quorvel (Small) for mail-test.example onto 2 host(s) over SSH.\n"
            "Type the mail domain to confirm: ") in wrong.stdout
    assert wrong.stderr.startswith('confirmation did not match "mail-test.example" — nothing was changed.')
    assert not workdir.exists() and not any(dest.iterdir())

    typed = install_on_terminal(plan_path, payload, env, "  mail-test.example \n")
    assert typed.returncode == 0, typed.stdout + typed.stderr
    assert "Playbooks complete." in typed.stdout and (dest / "cellhost" / "mirvakd").exists()


def test_the_playbooks_never_use_a_connection_socket_planted_in_tmp(fleet, tmp_path):
    env, dest = make_env(tmp_path, fleet[0].env)
    payload = write_payload(tmp_path / "payload")
    plan_path = tmp_path / "prod.plan.json"
    plan_path.write_text(json.dumps(small_plan(fleet, tmp_path)))
    # Another local user listens where a shared /tmp socket of each host's connection would be.
    planted, listeners = [], []
    for s in fleet:
        g = subprocess.run(["/usr/bin/ssh", "-G", "-F", "/dev/null", "-p", str(s.port), "-l", s.user,
                            "-o", "ControlPath=/tmp/qvl-cm-ansible-%C", "127.0.0.1"],
                           capture_output=True, text=True, timeout=10, check=True)
        path = next(line.split(" ", 1)[1] for line in g.stdout.splitlines() if line.startswith("controlpath "))
        code = ("import socket, sys\n"
                "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8)\n"
                "print('listening', flush=True)\n"
                "c, _ = s.accept(); print('connected', flush=True)\n")
        listeners.append(subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "/usr/bin/python3", "-c", code, path], stdout=subprocess.PIPE, text=True))
        planted.append(path)
    try:
        for listener in listeners:
            assert listener.stdout.readline() == "listening\n"
        r = install(plan_path, payload, env)
        assert r.returncode == 0, r.stdout + r.stderr
        assert (dest / "cellhost" / "mirvakd").exists() and (dest / "obshost" / "obs").exists()
    finally:
        for listener in listeners:
            listener.kill()
        seen = [listener.communicate(timeout=10)[0] for listener in listeners]
        for path in planted:
            if os.path.exists(path):
                os.unlink(path)
    assert seen == ["", ""], f"root's ssh connected to a socket planted at {planted}"
