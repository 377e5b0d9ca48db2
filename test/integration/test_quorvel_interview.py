"""`quorvel plan new` driven through a pseudo-terminal, as an operator types:
every refused answer is explained and asked again, and the plan it writes is
one `plan validate` accepts, holding exactly the answers given."""

import json
import os
import pty
import select
import subprocess
import time

import pytest

from conftest import build_dir


class Terminal:
    """quorvel on the slave side of a pty; the test reads prompts from the master."""

    def __init__(self, *args, cwd, env=None):
        binary = build_dir() / "app" / "quorvel" / "quorvel"
        if not binary.exists():
            pytest.fail(f"{binary} is not built (run make build)")
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen([str(binary), *args], stdin=slave, stdout=slave, stderr=subprocess.PIPE,
                                     cwd=cwd, close_fds=True, env=env)
        os.close(slave)
        self.seen = ""

    def expect(self, text, limit=10):
        """Reads until text appears after what was already consumed; gives what came before it."""
        deadline = time.monotonic() + limit
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise AssertionError(f"no {text!r} on the terminal; it shows:\n{self.seen}")
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError(f"the terminal closed before {text!r}:\n{self.seen}")
            self.seen += chunk.decode("utf-8", "replace").replace("\r\n", "\n")
        before, _, self.seen = self.seen.partition(text)
        return before

    def answer(self, prompt, line):
        before = self.expect(prompt)
        os.write(self.master, line.encode() + b"\n")
        return before

    def finish(self):
        rest = b""
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            rest += chunk
        code = self.proc.wait(10)
        os.close(self.master)
        return code, self.seen + rest.decode("utf-8", "replace").replace("\r\n", "\n"), self.proc.stderr.read().decode()


def test_a_small_plan_through_the_terminal(tmp_path):
    t = Terminal("plan", "new", "--out", "p.json", cwd=tmp_path)
    t.answer("   Preset [1]: ", "SOLO")
    t.answer('"SOLO" is not one of the options — enter 1, 2 or 3.\n   Preset [1]: ', "2")
    t.answer("   Host 1 name (empty = done) []: ", "mail")
    t.answer("     address (IP or resolvable name): ", "-oProxyCommand=x")
    t.answer("     address (IP or resolvable name): ", "203.0.113.7")
    t.answer("     ssh user [ubuntu]: ", "")
    t.answer("     ssh key file (empty = agent) []: ", "~/.ssh/id_ed25519")
    t.answer("     ssh port [22]: ", "ssh")
    t.answer("   a port is 1-65535.\n     ssh port [22]: ", "2222")
    t.answer("     roles (comma-separated) [edge,cell]: ", "db")
    t.answer('   "db" is not a role (edge, cell, fdb, blob, obs, backup)\n     roles (comma-separated) [edge,cell]: ',
             "Edge, cell, edge")
    t.answer("     unpartitioned data disks on it [1]: ", "0")
    t.answer("   a count of at least 1.\n     unpartitioned data disks on it [1]: ", "2")
    t.answer("   Host 2 name (empty = done) []: ", "")
    t.answer("   Mail domain: ", "")
    t.answer("   Mail domain: ", "example.org")
    t.answer("   Mail hostname [mail.example.org]: ", "")
    t.answer("   EHLO name [mail.example.org]: ", "")
    t.answer("   ACME contact [postmaster@example.org]: ", "")
    t.answer("   DNS mode [1]: ", "3")
    t.answer('   "3" is not one of the options — enter 1 or 2.\n   DNS mode [1]: ', "2")
    t.answer("   Admin address [admin@example.org]: ", "postmaster")
    t.expect("   postmaster@ is a role mailbox created automatically")
    t.answer("   Admin address [admin@example.org]: ", "ops@example.net")
    t.expect('"ops@example.net" is not on example.org')
    t.answer("   Admin address [admin@example.org]: ", "alice")
    t.answer("   Data root [/var/lib/quorvel]: ", "var/mail")
    t.answer("   An absolute path, please (it is written into systemd units verbatim).\n   Data root [/var/lib/quorvel]: ",
             "/srv/mail")
    code, rest, err = t.finish()
    assert (code, err) == (0, ""), rest
    assert "\nwrote p.json\n" in rest

    v = subprocess.run([str(build_dir() / "app" / "quorvel" / "quorvel"), "plan", "validate", "--plan", "p.json"],
                       cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert (v.returncode, v.stdout) == (0, "p.json: valid (plan_version 2)\n")
    plan = json.loads((tmp_path / "p.json").read_text())
    assert plan["hosts"] == [{"name": "mail", "address": "203.0.113.7", "ssh_user": "ubuntu",
                              "ssh_key_file": "~/.ssh/id_ed25519", "ssh_port": 2222, "roles": ["edge", "cell"],
                              "data_disks": 2}]
    assert {k: plan[k] for k in ("preset", "mail_domain", "mail_hostname", "ehlo_name", "acme_contact", "dns_mode",
                                 "admin_address", "data_root")} == {
        "preset": "small", "mail_domain": "example.org", "mail_hostname": "mail.example.org",
        "ehlo_name": "mail.example.org", "acme_contact": "postmaster@example.org", "dns_mode": "mirvak-hosted",
        "admin_address": "alice@example.org", "data_root": "/srv/mail"}


def test_a_host_list_that_never_fits_ends_the_interview_and_writes_nothing(tmp_path):
    t = Terminal("plan", "new", "--out", "p.json", cwd=tmp_path)
    t.answer("   Preset [1]: ", "3")
    for attempt in range(3):
        for n, name in enumerate(("fdb-1", "fdb-2"), start=1):
            t.answer(f"   Host {n} name (empty = done) []: ", name)
            t.answer("     address (IP or resolvable name): ", f"10.0.0.{n}")
            for prompt in ("     ssh user [ubuntu]: ", "     ssh key file (empty = agent) []: ", "     ssh port [22]: "):
                t.answer(prompt, "")
            t.answer("     roles (comma-separated) [", "fdb")
        t.answer("   Host 3 name (empty = done) []: ", "")
        t.expect("   This host list does not fit the preset:\n")
    code, rest, err = t.finish()
    assert code == 1
    assert err == ("three host lists in a row did not fit the preset — the refusals above say what each needs. "
                   "Nothing was written.\n")
    assert not (tmp_path / "p.json").exists()


def test_answers_the_plan_would_refuse_are_asked_again(tmp_path):
    t = Terminal("plan", "new", "--out", "p.json", cwd=tmp_path)
    t.answer("   Preset [1]: ", "2")
    t.answer("   Host 1 name (empty = done) []: ", "mail")
    t.answer("     address (IP or resolvable name): ", "203.0.113.7;id")
    t.answer("     address (IP or resolvable name): ", "203.0.113.7")
    t.answer("     ssh user [ubuntu]: ", "ops ansible_become=true")
    t.answer("     ssh user [ubuntu]: ", "ops")
    t.answer("     ssh key file (empty = agent) []: ", "/keys/k ansible_connection=local")
    t.expect('"/keys/k ansible_connection=local": holds white space or a control character')
    t.answer("     ssh key file (empty = agent) []: ", "/keys/k'x")
    t.answer("     ssh key file (empty = agent) []: ", "/keys/ops_ed25519")
    t.answer("     ssh port [22]: ", "")
    t.answer("     roles (comma-separated) [edge,cell]: ", "")
    t.answer("     unpartitioned data disks on it [1]: ", "")
    t.answer("   Host 2 name (empty = done) []: ", "")
    t.answer("   Mail domain: ", "example.org")
    for prompt in ("   Mail hostname [mail.example.org]: ", "   EHLO name [mail.example.org]: "):
        t.answer(prompt, "")
    t.answer("   ACME contact [postmaster@example.org]: ", "ops\x1b[2J@example.org")
    t.answer("   ACME contact [postmaster@example.org]: ", "")
    t.answer("   DNS mode [1]: ", "")
    t.answer("   Admin address [admin@example.org]: ", "first last")
    t.expect('"first last@example.org": a mailbox name holds no white space.')
    t.answer("   Admin address [admin@example.org]: ", "")
    t.answer("   Data root [/var/lib/quorvel]: ", "/var/lib/my mail")
    t.expect('"/var/lib/my mail" holds white space')
    t.answer("   Data root [/var/lib/quorvel]: ", "/srv/o'mail")
    t.expect('"/srv/o\'mail" holds "\'"')
    t.answer("   Data root [/var/lib/quorvel]: ", "/srv/mail")
    code, rest, err = t.finish()
    assert (code, err) == (0, ""), rest
    plan = json.loads((tmp_path / "p.json").read_text())
    assert plan["hosts"][0]["ssh_user"] == "ops" and plan["hosts"][0]["ssh_key_file"] == "/keys/ops_ed25519"
    assert plan["data_root"] == "/srv/mail"


def test_install_without_a_plan_interviews_on_the_terminal_and_keeps_the_answers(tmp_path):
    t = Terminal("install", cwd=tmp_path, env=dict(os.environ, QUORVEL_INSTALL_PREFLIGHT="off"))
    t.answer("   Preset [1]: ", "1")
    t.answer("   Mail domain: ", "example.org")
    for prompt in ("   Mail hostname [mail.example.org]: ", "   EHLO name [mail.example.org]: ",
                   "   ACME contact [postmaster@example.org]: ", "   DNS mode [1]: ",
                   "   Admin address [admin@example.org]: ", "   Data root [/var/lib/quorvel]: ",
                   "   Data store [", "   Public IPv4 ["):
        t.answer(prompt, "")
    t.expect("\nwrote quorvel.plan.json — it is the record of these answers.\n")
    t.answer("About to install Quorvel (Solo) for example.org onto THIS machine.\nType the mail domain to confirm: ",
             "example.com")
    code, rest, err = t.finish()
    assert code == 1 and err.startswith('confirmation did not match "example.org" — nothing was changed.'), err
    v = subprocess.run([str(build_dir() / "app" / "quorvel" / "quorvel"), "plan", "validate", "--plan",
                        "quorvel.plan.json"], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert v.returncode == 0, v.stdout
    assert json.loads((tmp_path / "quorvel.plan.json").read_text())["mail_domain"] == "example.org"
