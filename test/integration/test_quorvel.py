"""quorvel, the install and operations command, run as a program: `plan new`
(the interview on standard input), then `plan validate` and `plan show` on a
table of plans, valid ones and each kind of refusal, with the exit statuses
and the streams each message goes to. Nothing here touches the machine."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import build_dir

FOOTER = ("(unknown fields are refused on purpose — a typo'd key silently ignored is a setting you believe is "
          "in force and is not)")


def quorvel(*args, cwd=None, stdin=""):
    binary = build_dir() / "app" / "quorvel" / "quorvel"
    if not binary.exists():
        pytest.fail(f"{binary} is not built (run make build)")
    return subprocess.run([str(binary), *args], cwd=cwd, input=stdin, capture_output=True, text=True, timeout=30)


def base_plan(**changes):
    plan = {
        "plan_version": 2, "preset": "solo", "mail_domain": "example.com", "mail_hostname": "mail.example.com",
        "ehlo_name": "mail.example.com", "acme_contact": "postmaster@example.com", "dns_mode": "external",
        "admin_address": "admin@example.com", "data_root": "/var/lib/quorvel",
    }
    plan.update(changes)
    return plan


def host(name, address, roles, **extra):
    return {"name": name, "address": address, "ssh_user": "ops", "roles": roles, **extra}


SMALL = base_plan(preset="small", hosts=[host("mail", "203.0.113.7", ["edge", "cell"], data_disks=1),
                                         host("bak", "203.0.113.8", ["backup"], ssh_port=2222)])
STANDARD = base_plan(preset="standard", hosts=[
    host("edge1", "203.0.113.7", ["edge"]), host("fdb-1", "10.0.0.1", ["fdb"], ssh_key_file="~/.ssh/id_ed25519"),
    host("fdb-2", "10.0.0.2", ["fdb"]), host("fdb-3", "10.0.0.3", ["fdb"]), host("blob", "2001:db8::9", ["blob"])])


def test_plan_new_writes_a_plan_that_validates_and_shows(tmp_path):
    # Enter at every question with a default; the domain has none.
    answers = "\nexample.org\n\n\n\n\n\n\n\n\n"
    r = quorvel("plan", "new", cwd=tmp_path, stdin=answers)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\nwrote quorvel.plan.json\nreview it:   quorvel plan show --plan quorvel.plan.json\n"
                             "then:        quorvel install --plan quorvel.plan.json --dry-run\n")
    text = (tmp_path / "quorvel.plan.json").read_text()
    assert text.endswith("}\n") and not text.endswith("}\n\n")
    plan = json.loads(text)
    assert plan["mail_hostname"] == "mail.example.org" and plan["admin_address"] == "admin@example.org"
    assert next(x for x in plan["derived"]["secrets"] if x["name"] == "admin API client credential") == {
        "name": "admin API client credential", "path": "/etc/quorvel/admin.env",
        "minted": "minted on the target at install; never in this file"}

    v = quorvel("plan", "validate", "--plan", "quorvel.plan.json", cwd=tmp_path)
    assert (v.returncode, v.stdout, v.stderr) == (0, "quorvel.plan.json: valid (plan_version 2)\n", "")
    s = quorvel("plan", "show", "--plan", "quorvel.plan.json", cwd=tmp_path)
    assert s.returncode == 0, s.stderr
    assert s.stdout.startswith("Quorvel deployment plan (plan_version 2)\n" + "=" * 50 + "\n\npreset: solo\n")
    assert "mail domain:   example.org\n" in s.stdout
    assert "topology" not in s.stdout

    # A second plan new refuses to overwrite, and asks nothing.
    again = quorvel("plan", "new", cwd=tmp_path, stdin=answers)
    assert again.returncode == 1 and again.stdout == ""
    assert again.stderr.startswith("quorvel.plan.json already exists — refusing to overwrite")
    assert (tmp_path / "quorvel.plan.json").read_text() == text
    other = quorvel("plan", "new", "--out", "other.json", cwd=tmp_path, stdin=answers)
    assert other.returncode == 0 and (tmp_path / "other.json").exists()

    # An interview cut short writes nothing.
    cut = quorvel("plan", "new", "--out", "cut.json", cwd=tmp_path, stdin="1\n")
    assert (cut.returncode, cut.stderr) == (1, "input ended mid-interview (EOF) — nothing was written\n")
    assert not (tmp_path / "cut.json").exists()


VALID = [
    ("solo", base_plan()),
    ("version 1 solo", base_plan(plan_version=1)),
    ("small", SMALL),
    ("standard", STANDARD),
    ("nulls for the optional members", base_plan(derived=None, hosts=[])),
]


@pytest.mark.parametrize("name, plan", VALID, ids=[v[0] for v in VALID])
def test_valid_plans_validate_and_show(tmp_path, name, plan):
    path = tmp_path / "p.json"
    path.write_text(json.dumps(plan, indent=1))
    v = quorvel("plan", "validate", "--plan", "p.json", cwd=tmp_path)
    assert (v.returncode, v.stdout, v.stderr) == (0, "p.json: valid (plan_version 2)\n", "")
    s = quorvel("plan", "show", "--plan", str(path))
    assert s.returncode == 0 and s.stderr == ""
    if plan.get("hosts"):
        assert f"\ntopology ({len(plan['hosts'])} host(s))\n" in s.stdout
        assert "\nworth knowing before you install:\n" in s.stdout
    if name == "standard":
        assert "  fdb-1  10.0.0.1     ops (key file)      fdb\n" in s.stdout
        assert "3 fdb node(s) at `double`" in s.stdout


# Files the reader refuses: message on standard error, status 1.
UNREADABLE = [
    ("not JSON", "{plan", "this file is not a valid quorvel plan: "),
    ("empty", "", "this file is not a valid quorvel plan: "),
    ("text after the object", json.dumps(base_plan()) + " x", "this file is not a valid quorvel plan: "),
    ("unknown top-level field", json.dumps(base_plan(colour="blue")), "unknown field `colour`, expected one of "
     "`plan_version`, `preset`, `mail_domain`, `mail_hostname`, `ehlo_name`, `acme_contact`, `dns_mode`, "
     "`admin_address`, `data_root`, `store`, `blobs`, `public_ipv4`, `hosts`, `derived` at line 1"),
    ("unknown host field", json.dumps(base_plan(hosts=[host("a", "10.0.0.1", ["edge"], port=22)])),
     "unknown field `port`, expected one of `name`, `address`, `ssh_user`, `ssh_key_file`, `ssh_port`, `roles`, "
     "`data_disks`"),
    ("missing field", json.dumps({k: v for k, v in base_plan().items() if k != "data_root"}), "missing field `data_root`"),
    ("duplicate field", json.dumps(base_plan())[:-1] + ', "preset": "solo"}', "duplicate field `preset`"),
    ("port out of range", json.dumps(base_plan(hosts=[host("a", "10.0.0.1", ["edge"], ssh_port=70000)])), "70000"),
    ("negative version", json.dumps(base_plan(plan_version=-1)), "-1"),
    ("unknown role", json.dumps(base_plan(hosts=[host("a", "10.0.0.1", ["db"])])),
     "unknown variant `db`, expected one of `edge`, `cell`, `fdb`, `blob`, `obs`, `backup`"),
    ("unknown dns mode", json.dumps(base_plan(dns_mode="self")), "expected `mirvak-hosted` or `external`"),
    ("hosts null", json.dumps(base_plan(hosts=None)), "invalid type: null"),
    ("a secret value in the derived part", json.dumps(base_plan(derived={
        "listeners": {}, "units": [], "secrets": [{"name": "a", "path": "/p", "minted": "m", "value": "hunter2"}]})),
     "unknown field `value`"),
]


@pytest.mark.parametrize("name, text, detail", UNREADABLE, ids=[u[0] for u in UNREADABLE])
def test_unreadable_plans_are_refused_on_standard_error(tmp_path, name, text, detail):
    (tmp_path / "p.json").write_text(text)
    for command in ("validate", "show"):
        r = quorvel("plan", command, "--plan", "p.json", cwd=tmp_path)
        assert r.returncode == 1 and r.stdout == ""
        first, second = r.stderr.rstrip("\n").split("\n")
        assert first.startswith("this file is not a valid quorvel plan: ") and detail in first, first
        assert second == FOOTER


@pytest.mark.parametrize("kind", ["an endless device", "a FIFO nobody writes", "a file above the size cap"])
def test_plan_and_environment_files_that_are_not_small_regular_files_are_refused(tmp_path, kind):
    if kind == "an endless device":
        path, detail = "/dev/zero", "not a regular file"
    elif kind == "a FIFO nobody writes":
        path, detail = str(tmp_path / "fifo"), "not a regular file"
        os.mkfifo(path)
    else:
        path, detail = str(tmp_path / "big.json"), "larger than 1048576 bytes — not a file this command reads"
        Path(path).write_text(json.dumps(base_plan(acme_contact="a" * (1 << 20) + "@example.com")))
    for args in (["plan", "validate", "--plan", path], ["install", "--plan", path, "--dry-run"]):
        r = quorvel(*args, cwd=tmp_path)
        assert r.returncode == 1 and r.stderr == f"cannot read plan {path}: {detail}\n", r.stderr
    r = quorvel("doctor", "--env", path, "--json", cwd=tmp_path)
    config = json.loads(r.stdout)["checks"][0]
    assert config["name"] == "config" and f"cannot read {path} ({detail})" in config["detail"], config


def test_multi_cell_preset_has_its_own_message(tmp_path):
    (tmp_path / "p.json").write_text(json.dumps(base_plan(preset="multi-cell")))
    r = quorvel("plan", "validate", "--plan", "p.json", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.startswith("this file asks for a multi-cell preset, which arrives with P3")
    assert "\n(parser: unknown variant `multi-cell`, expected one of `solo`, `small`, `standard` at line 1" in r.stderr


# Plans that read but break the rules: the problem list on standard output, status 1, nothing else.
INVALID = [
    ("version 3", base_plan(plan_version=3, mail_domain="x"),
     ["plan_version is 3 — this build understands plan_version 1 through 2. A newer plan wants a newer quorvel; "
      "anything else wants the interview re-run (`quorvel plan new`)."]),
    ("names", base_plan(mail_domain="https://example.com", ehlo_name="localhost"),
     ['mail_domain "https://example.com": looks like a URL — give the bare name (example.com, no scheme)',
      'ehlo_name "localhost": has no dot — a public mail domain needs at least two labels',
      'admin_address is on "example.com" but the mail domain is "https://example.com" — the admin mailbox is '
      'created BY this install, so it lives on the domain this install creates. Use admin@https://example.com.']),
    ("data root with dots and no slash", base_plan(data_root="../srv"),
     ['data_root "../srv" is not an absolute path — systemd units and backup destinations are written from it '
      'verbatim.']),
    ("shell metacharacters in host values", base_plan(preset="small", hosts=[
        host("mail;rm", "$(reboot)", ["edge", "cell"], ssh_user="ops x", ssh_key_file="keys/$(id)")]),
     ['host name "mail;rm": one lowercase label: a-z, 0-9 and hyphen only (fdb-1, edge)',
      'host mail;rm address "$(reboot)": holds "$" — a host name or an IP address is ASCII letters, digits and . - _ '
      '(: in IPv6) only',
      'host mail;rm: ssh_user "ops x" — a single login name, no spaces.',
      'host mail;rm: ssh_key_file "keys/$(id)" is relative — the installer may run from any directory, so a '
      'relative key path resolves to luck. Use an absolute path or ~/…']),
    ("a data root that climbs out", base_plan(data_root="/srv/../etc"),
     ['data_root "/srv/../etc" holds white space, a control character or a ".." segment']),
    ("a data root a unit line cannot carry", base_plan(data_root="/srv/o'mail"),
     ['data_root "/srv/o\'mail" holds "\'" — systemd units, environment files and the backup\'s unit line are '
      'written from it, so it is letters, digits and / . _ - + : , = @ only.']),
    ("a mailbox name the server refuses", base_plan(admin_address="first last@example.com"),
     ['admin_address local part "first last" holds white space — the admin mailbox is created BY this install']),
    ("control characters in an address", base_plan(acme_contact="ops\x1b[2J@example.com",
                                                   admin_address="a\u009b31m@example.com"),
     ['acme_contact "ops\\u{1b}[2J@example.com": the local part holds a control character',
      'admin_address "a\\u{9b}31m@example.com": the local part holds a control character']),
    ("option-like ssh values", base_plan(preset="small", hosts=[
        host("mail", "-oProxyCommand=touch", ["edge", "cell"], ssh_user="-oProxyCommand=id")]),
     ['host mail address "-oProxyCommand=touch": begins with "-" or holds a control character',
      'host mail: ssh_user "-oProxyCommand=id" — a single login name, no spaces.']),
    ("address forms", base_plan(preset="small", hosts=[host("mail", "ops@203.0.113.7:22", ["edge", "cell"])]),
     ['host mail address "ops@203.0.113.7:22": carries a user@ — the user goes in ssh_user']),
    ("a host without roles and a doubled role", base_plan(preset="small", hosts=[
        host("mail", "10.0.0.1", ["edge", "cell", "cell"]), host("obs", "10.0.0.2", [])]),
     ['host mail lists role "cell" twice.',
      'host obs has no roles — a host with nothing to be is not part of a deployment. Roles: edge, cell, fdb, '
      'blob, obs, backup.']),
    ("one machine under two names", base_plan(preset="small", hosts=[
        host("mail", "203.0.113.7", ["edge", "cell"]), host("bak", "203.0.113.7", ["backup"], ssh_port=22)]),
     ['hosts mail and bak both dial "203.0.113.7" on SSH port 22 — two entries for one machine would put both '
      'sets of roles on it unchecked. List the machine once, with all of its roles.']),
    ("solo with hosts", base_plan(hosts=[host("mail", "10.0.0.1", ["edge", "cell"])]),
     ["the solo preset installs onto THIS machine and takes no `hosts` (1 listed). For one remote machine use "
      "the small preset with roles [edge, cell] on it."]),
    ("standard with four fdb hosts", dict(STANDARD, hosts=STANDARD["hosts"] + [host("fdb-4", "10.0.0.4", ["fdb"])]),
     ["4 fdb host(s) — the standard preset asks for 3 or 5."]),
    ("a stale derived part", base_plan(derived={"listeners": {}, "units": [], "secrets": []}),
     ["the `derived` section no longer matches what the answers above imply"]),
]


@pytest.mark.parametrize("name, plan, problems", INVALID, ids=[i[0] for i in INVALID])
def test_invalid_plans_list_their_problems(tmp_path, name, plan, problems):
    (tmp_path / "p.json").write_text(json.dumps(plan))
    for command in ("validate", "show"):
        r = quorvel("plan", command, "--plan", "p.json", cwd=tmp_path)
        assert r.returncode == 1 and r.stderr == "", r.stderr
        lines = r.stdout.splitlines()
        assert lines[0] == "the plan at p.json is not installable:"
        assert len(lines) == 1 + len(problems), r.stdout
        for line, problem in zip(lines[1:], problems):
            assert line.startswith("  - " + problem), line
        # Whatever the plan holds, nothing reaches the terminal as a control character.
        assert not any(ord(c) < 0x20 and c != "\n" or 0x7f <= ord(c) < 0xa0 for c in r.stdout), r.stdout


@pytest.mark.parametrize("args, status, err", [
    ([], 2, ""),
    (["plan"], 2, "plan takes one of: new, show, validate\n\n"),
    (["plan", "validate"], 2, "plan validate needs --plan FILE\n\n"),
    (["plan", "show", "--out", "x"], 2, 'unknown argument "--out" here (this command takes: --plan)\n\n'),
    (["plan", "validate", "--plan"], 2, "--plan needs a value\n\n"),
    (["--plan", "x", "install"], 2, 'unknown command "--plan"\n\n'),
    (["install", "--plan=a.json"], 2,
     'unknown argument "--plan=a.json" here (this command takes: --plan --dry-run --yes --payload)\n\n'),
    (["doctor", "--plan", "p.json"], 2, 'unknown argument "--plan" here (this command takes: --env --json)\n\n'),
    (["plan", "validate", "--plan", "missing.json"], 1, "cannot read plan missing.json: No such file or directory\n"),
])
def test_command_line_refusals(tmp_path, args, status, err):
    r = quorvel(*args, cwd=tmp_path)
    assert (r.returncode, r.stderr) == (status, err)
    if status == 2:
        assert r.stdout.startswith("quorvel — install and look after a Quorvel mail platform\n\nUSAGE\n")
        assert r.stdout.endswith("  /etc/quorvel/           configuration + keys, minted at install\n\n")


def test_help_and_version():
    assert quorvel("help", "extra").returncode == 0
    v = quorvel("--version")
    assert (v.returncode, v.stdout) == (0, "quorvel 0.1.0 (plan_version 2)\n")
