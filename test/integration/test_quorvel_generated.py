"""The deployment files quorvel generates from a multi-host plan, read back by
the real Ansible: every plan value reaches the playbooks as exactly one
value. A text that tries to close its quote, start a line, add a
`key=value` word, carry template syntax or control characters either reads
back unchanged (variables file) or is refused before anything is written
(inventory), and the plan's validation refuses the same inventory values."""

import json
import os
import subprocess

import pytest

from conftest import build_dir
from test_quorvel_ssh import helper


def small_plan(**changes):
    host = {"name": "cellhost", "address": "203.0.113.7", "ssh_user": "ops", "ssh_port": 2222,
            "ssh_key_file": "/home/ops/.ssh/id_ed25519", "roles": ["edge", "cell"]}
    host.update(changes.pop("host", {}))
    plan = {"plan_version": 2, "preset": "small", "mail_domain": "mail-test.example",
            "mail_hostname": "mx.mail-test.example", "ehlo_name": "mx.mail-test.example",
            "acme_contact": "ops@mail-test.example", "dns_mode": "external",
            "admin_address": "admin@mail-test.example", "data_root": "/var/lib/quorvel", "hosts": [host]}
    plan.update(changes)
    return plan


def generate(tmp_path, plan):
    plan_path = tmp_path / "p.plan.json"
    plan_path.write_text(json.dumps(plan))
    out = tmp_path / "out"
    out.mkdir(exist_ok=True)
    r = subprocess.run([str(helper()), "generate", str(plan_path), str(out)], capture_output=True, text=True,
                       timeout=30)
    return r, out, plan_path


def validate(plan_path):
    return subprocess.run([str(build_dir() / "app" / "quorvel" / "quorvel"), "plan", "validate", "--plan",
                           str(plan_path)], capture_output=True, text=True, timeout=30)


def ansible_env(tmp_path, out):
    return dict(os.environ, HOME=str(tmp_path), ANSIBLE_CONFIG=str(out / "ansible.cfg"),
                ANSIBLE_LOCAL_TEMP=str(tmp_path / "ansible-tmp"))


# What the playbooks see: the variables file loaded as extra variables, each
# value used in a template (where template syntax inside a value would run).
SHOW_VARS = """- hosts: localhost
  connection: local
  gather_facts: false
  tasks:
    - copy:
        content: "{{ {'acme_email': acme_email, 'base_domain': base_domain, 'serve_dns': serve_dns,
                       'mta_sts_mx': mta_sts_mx} | to_json }}"
        dest: "{{ lookup('env', 'QVL_SEEN') }}"
"""

CONTACTS = [
    ("a quote", "o'brien@example.com"),
    ("a quote and lines that set a switch", "x'\nserve_dns: true\nz: 'y@example.com"),
    ("a quote and a mapping on one line", "x' serve_dns: true '@example.com"),
    ("double quotes and backslashes", 'say "hi" \\n\\@example.com'),
    ("template syntax", "{{ lookup('pipe', 'touch PWNED') }}{% raw %}@example.com"),
    ("control characters", "tab\tcr\r esc\x1b[31m del\x7f nul\x00 bell\x07@example.com"),
    ("a comment and a key", "a: b # c@example.com"),
    ("key=value words", "x ansible_connection=local serve_dns=true@example.com"),
    ("non-ASCII and a line separator", "caf\u00e9 \u2603 \u2028 \U0001F4EE \u0085@example.com"),
]


@pytest.mark.parametrize("name, contact", CONTACTS, ids=[c[0] for c in CONTACTS])
def test_every_variables_value_reads_back_as_itself(tmp_path, name, contact):
    r, out, _ = generate(tmp_path, small_plan(acme_contact=contact))
    assert r.returncode == 0, r.stderr
    play = tmp_path / "show.yml"
    play.write_text(SHOW_VARS)
    seen = tmp_path / "seen.json"
    run = subprocess.run(["ansible-playbook", "-i", str(out / "inventory.ini"), "-e", f"@{out / 'extra_vars.yml'}",
                          str(play)], env=dict(ansible_env(tmp_path, out), QVL_SEEN=str(seen)),
                         capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert json.loads(seen.read_text()) == {"acme_email": contact, "base_domain": "mail-test.example",
                                            "serve_dns": False, "mta_sts_mx": ["mx.mail-test.example"]}
    assert not (tmp_path / "PWNED").exists()


def test_the_inventory_reads_back_host_by_host(tmp_path):
    r, out, _ = generate(tmp_path, small_plan(host={"ssh_key_file": "~/.ssh/id+ops@deploy-1.key"}))
    assert r.returncode == 0, r.stderr
    inv = subprocess.run(["ansible-inventory", "-i", str(out / "inventory.ini"), "--list"],
                         env=ansible_env(tmp_path, out), capture_output=True, text=True, timeout=60)
    assert inv.returncode == 0, inv.stderr
    host = json.loads(inv.stdout)["_meta"]["hostvars"]["cellhost"]
    assert host == {"ansible_host": "203.0.113.7", "ansible_user": "ops", "ansible_port": 2222,
                    "ansible_ssh_private_key_file": "~/.ssh/id+ops@deploy-1.key", "cell_id": "cell-mail-test-example",
                    "public_ip": "203.0.113.7", "private_ip": "203.0.113.7", "edge_fqdn": "mx.mail-test.example",
                    "public_frontend": "true", "manage_storage": "true", "expected_data_devs": 1,
                    "serve_blackbox": "false"}


# Host values that would add an inventory variable or end the line: the
# generator refuses each (nothing is written), and so does the plan's
# validation, naming the field.
HOSTILE_HOSTS = [
    ("key path with a space", {"ssh_key_file": "/keys/k ansible_connection=local"}, "ssh_key_file"),
    ("key path with a tab", {"ssh_key_file": "/keys/k\tansible_ssh_common_args=-oProxyCommand=id"}, "ssh_key_file"),
    ("key path with a newline", {"ssh_key_file": "/keys/k\n[edges]\nevil ansible_connection=local"}, "ssh_key_file"),
    ("key path with a NUL", {"ssh_key_file": "/keys/k\x00x"}, "ssh_key_file"),
    ("key path with an escape", {"ssh_key_file": "/keys/k\x1b[2J"}, "ssh_key_file"),
    ("key path with quotes", {"ssh_key_file": "/keys/\"k\" 'x'"}, "ssh_key_file"),
    ("key path with a comment", {"ssh_key_file": "/keys/k#x"}, "ssh_key_file"),
    ("key path with a template", {"ssh_key_file": "/keys/{{lookup('pipe','id')}}"}, "ssh_key_file"),
    ("key path with key=value", {"ssh_key_file": "/keys/k=ansible_connection=local"}, "ssh_key_file"),
    ("address with key=value", {"address": "203.0.113.7 ansible_connection=local"}, "address"),
    ("address with a command", {"address": "127.0.0.1$(id>PWN)"}, "address"),
    ("user with key=value", {"ssh_user": "ops ansible_become=true"}, "ssh_user"),
]


@pytest.mark.parametrize("name, change, field", HOSTILE_HOSTS, ids=[h[0] for h in HOSTILE_HOSTS])
def test_an_inventory_value_that_is_not_one_value_is_refused(tmp_path, name, change, field):
    r, out, plan_path = generate(tmp_path, small_plan(host=change))
    assert r.returncode == 1
    assert "the plan holds a value the generated files cannot carry as one value" in r.stderr
    assert not any(out.iterdir())
    v = validate(plan_path)
    assert v.returncode == 1 and field in v.stdout and "cellhost" in v.stdout, v.stdout + v.stderr
