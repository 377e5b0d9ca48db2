"""quorvel's SSH runner against a real OpenSSH server that the test starts on
loopback (a free port, a throwaway host key and user key, the current user):
every argument arrives at the remote program exactly as given, whatever
quotes, spaces, command substitutions or option-like words it holds; exit
statuses and ssh's own refusals come back as data. The runner is driven
through the quorvel-test-run helper, which calls the library's runner; the
ssh it starts is the system client, behind a wrapper that keeps its known
hosts file in the test's directory."""

import getpass
import json
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import build_dir, free_port

SSHD = Path("/usr/sbin/sshd")


def helper():
    path = build_dir() / "test" / "tools" / "quorvel-test-run"
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return path


class Sshd:
    def __init__(self, root):
        if not SSHD.exists():
            pytest.fail("sshd is not installed (scripts/install-deps installs openssh-server)")
        self.root = root
        self.port = free_port()
        self.user = getpass.getuser()
        for name in ("host_key", "user_key", "other_key"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(root / name)], check=True)
        (root / "authorized_keys").write_text((root / "user_key.pub").read_text())
        (root / "sshd_config").write_text("\n".join([
            f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {root / 'host_key'}",
            f"AuthorizedKeysFile {root / 'authorized_keys'}", f"PidFile {root / 'sshd.pid'}",
            "StrictModes no", "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PermitRootLogin prohibit-password", "PubkeyAuthentication yes", "LogLevel ERROR", ""]))
        if os.geteuid() == 0:
            # sshd started by root wants its privilege-separation directory.
            Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
        self.proc = subprocess.Popen([str(SSHD), "-D", "-e", "-f", str(root / "sshd_config")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("sshd did not start: " + (self.proc.stderr.read() or ""))
                time.sleep(0.05)
        # The system ssh client, keeping what it learns about hosts in this directory.
        bindir = root / "bin"
        bindir.mkdir()
        wrapper = bindir / "ssh"
        wrapper.write_text("#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile="
                           f"{root / 'known_hosts'} -o GlobalKnownHostsFile=/dev/null \"$@\"\n")
        wrapper.chmod(0o755)
        self.env = dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}", HOME=str(root))
        self.control_dirs = set()

    def run(self, *command, user=None, key="~/user_key", address="127.0.0.1"):
        r = subprocess.run([str(helper()), "ssh", "cell1", address, user or self.user, str(self.port), key, "--",
                            *command], env=self.env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout)
        self.control_dirs.add(out["controlDir"])
        return out

    def stop(self):
        # The shared connections the runs left open end with the test, not 60 seconds later.
        for d in self.control_dirs:
            for socket_path in Path(d).glob("cm-*"):
                subprocess.run(["/usr/bin/ssh", "-F", "/dev/null", "-S", str(socket_path), "-O", "exit", "quorvel-test"],
                               capture_output=True, timeout=10)
            shutil.rmtree(d, ignore_errors=True)
        self.proc.terminate()
        self.proc.wait(10)


@pytest.fixture
def sshd(tmp_path):
    s = Sshd(tmp_path)
    yield s
    s.stop()


LITERAL = [
    "plain",
    "",
    "two words",
    "it's",
    'say "hi"',
    "$(touch {marker})",
    "`touch {marker}`",
    "a; touch {marker}",
    "x && touch {marker} || y",
    "${HOME}",
    "*",
    "tab\there",
    "line\nbreak",
    "back\\slash",
    "-n",
    "--",
    "caf\u00e9",
]


def test_every_argument_arrives_literally(sshd, tmp_path):
    marker = tmp_path / "substituted"
    words = [w.replace("{marker}", str(marker)) for w in LITERAL]
    out = sshd.run("printf", "[%s]", *words)
    assert out["code"] == 0, out["stderr"]
    assert out["stdout"] == "".join(f"[{w}]" for w in words)
    assert out["place"] == "on cell1 (127.0.0.1)"
    assert not marker.exists(), "a word was run by the remote shell"


def test_exit_status_and_output_come_back(sshd):
    out = sshd.run("sh", "-c", "echo out; echo err >&2; exit 3")
    # The first contact stores the host key (accept-new) and says so on standard error.
    assert (out["code"], out["stdout"]) == (3, "out\n")
    assert out["stderr"].endswith("err\n") and "Permanently added" in out["stderr"]
    again = sshd.run("sh", "-c", "echo err >&2; exit 4")
    assert (again["code"], again["stderr"]) == (4, "err\n")
    bytes_out = sshd.run("printf", "\\377ok")
    assert bytes_out["stdout"] == "\ufffdok"


@pytest.mark.parametrize("case", ["wrong key", "option-like user", "option-like address"])
def test_refusals_are_ssh_status_255_and_run_nothing(sshd, tmp_path, case):
    marker = tmp_path / "ran"
    args = {"wrong key": dict(key=str(tmp_path / "other_key")),
            "option-like user": dict(user=f"-oProxyCommand=touch {marker}"),
            "option-like address": dict(address=f"-oProxyCommand=touch {marker}")}[case]
    out = sshd.run("touch", str(marker), **args)
    assert out["code"] == 255, out
    assert not marker.exists()


def test_local_runner_runs_without_a_shell(tmp_path):
    marker = tmp_path / "substituted"
    r = subprocess.run([str(helper()), "local", "--", "printf", "[%s]", f"$(touch {marker})", "a b"],
                       capture_output=True, text=True, timeout=30)
    out = json.loads(r.stdout)
    assert out == {"code": 0, "place": "locally", "stderr": "", "stdout": f"[$(touch {marker})][a b]"}
    assert not marker.exists()
    missing = subprocess.run([str(helper()), "local", "--", "quorvel-no-such-program"], capture_output=True,
                             text=True, timeout=30)
    assert missing.returncode == 3
    assert missing.stderr == "could not run `quorvel-no-such-program`: No such file or directory\n"
