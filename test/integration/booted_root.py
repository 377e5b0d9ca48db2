"""A Debian 12 root booted with systemd as its PID 1, for the tests that need a real service manager: units started,
stopped and restarted by systemd, maintainer scripts calling it, the sandbox of a unit, `systemd-analyze security`.

The root is made once with debootstrap (minbase and the packages the tests name) and kept in a directory only root
can read, /var/cache/mirvak-tests, under a name of its package list, made under a lock: a second run (or a second
test worker) uses it as it is. Each test gets its own overlay of it (its changes land in the test's temporary
directory) and boots it with `systemd-nspawn --boot --private-network` (loopback only). This machine's init is not
systemd, so the container is neither registered nor put in a unit of its own (--register=no --keep-unit), and
commands reach it through nsenter into the namespaces of its PID 1. Its private network needs none: the packages'
dependencies are installed in the cached root, and apt's lists are there to resolve them."""

import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

CACHE = Path(os.environ.get("MIRVAK_TEST_ROOT_CACHE", "/var/cache/mirvak-tests"))
SUITE = "bookworm"
BOOT_PACKAGES = ["systemd", "systemd-sysv", "dbus", "iproute2"]
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def mirror():
    """The Debian mirror this machine's apt uses."""
    for source in [Path("/etc/apt/sources.list.d/debian.sources"), Path("/etc/apt/sources.list")]:
        if source.exists():
            for line in source.read_text().splitlines():
                line = line.strip()
                if line.startswith("URIs:"):
                    return line.split()[1]
                if line.startswith("deb ") and "security" not in line:
                    return [w for w in line.split() if w.startswith("http")][0]
    return "http://deb.debian.org/debian"


def _run(cmd, timeout, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)


def cached_root(packages):
    """The directory of a Debian 12 root with BOOT_PACKAGES and packages installed, and apt's package lists (so that
    apt inside resolves what it is given against them, without network). Skips the test when it cannot be made
    here."""
    if os.geteuid() != 0:
        pytest.skip("a booted root needs root")
    for tool in ("debootstrap", "systemd-nspawn", "nsenter"):
        if shutil.which(tool) is None:
            pytest.skip(f"a booted root needs {tool} (scripts/install-deps installs it)")
    wanted = sorted(set(packages) - set(BOOT_PACKAGES))
    key = hashlib.sha256(f"{SUITE}\n{' '.join(BOOT_PACKAGES)}\n{' '.join(wanted)}\n".encode()).hexdigest()[:16]
    CACHE.mkdir(mode=0o700, parents=True, exist_ok=True)
    os.chmod(CACHE, 0o700)
    root = CACHE / f"root-{key}"
    with open(CACHE / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (root / ".made").exists():
            return root
        shutil.rmtree(root, ignore_errors=True)
        made = _run(["debootstrap", "--variant=minbase", "--include=" + ",".join(BOOT_PACKAGES), SUITE, str(root),
                     mirror()], timeout=900)
        if made.returncode != 0:
            shutil.rmtree(root, ignore_errors=True)
            last = (made.stdout + made.stderr).strip().splitlines() or ["(no output)"]
            pytest.skip("debootstrap could not make a Debian 12 root here (no way to the Debian mirror?): "
                        + last[-1][:300])
        if wanted:
            # Installed with this machine's network, in the root (not booted).
            got = _run(["systemd-nspawn", "-q", "-D", str(root), "--register=no", "--keep-unit", "--pipe", "sh", "-c",
                        "apt-get update -qq && apt-get install -y -qq --no-install-recommends "
                        + " ".join(wanted) + " && apt-get clean"], timeout=900,
                       env={"PATH": PATH, "DEBIAN_FRONTEND": "noninteractive"})
            if got.returncode != 0:
                shutil.rmtree(root, ignore_errors=True)
                pytest.skip("the booted root's packages could not be installed: " + (got.stdout + got.stderr)[-300:])
        # A machine of its own: no id of the root it was made from.
        (root / "etc/machine-id").write_text("")
        (root / "etc/hostname").write_text("mx\n")
        (root / ".made").write_text(key + "\n")
    return root


class BootedRoot:
    """An overlay of a cached root booted with systemd. run() runs a command inside as root (its mount, network,
    PID and other namespaces, its root directory); put() places a file before or after the boot."""

    def __init__(self, tmp, root, name):
        self.tmp = tmp
        self.name = name
        self.merged = tmp / "root"
        self.upper = tmp / "upper"
        for d in (self.merged, self.upper, tmp / "work"):
            d.mkdir()
        mount = _run(["mount", "-t", "overlay", "overlay", "-o",
                      f"lowerdir={root},upperdir={self.upper},workdir={tmp / 'work'}", str(self.merged)], timeout=30)
        if mount.returncode != 0:
            pytest.skip("cannot mount an overlay of the cached root: " + mount.stderr.strip())
        self.nspawn = None
        self.leader = None
        self.log = tmp / "nspawn.log"

    def put(self, rel, data, mode=0o644):
        path = self.merged / rel.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        path.chmod(mode)
        return path

    def boot(self, timeout=60):
        with open(self.log, "wb") as log:
            self.nspawn = subprocess.Popen(
                ["systemd-nspawn", "-q", "-D", str(self.merged), "--boot", "--private-network", "--register=no",
                 "--keep-unit", "--console=passive", "-M", self.name], stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + timeout
        while self.leader is None:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the root did not boot: " + self.log.read_text(errors="replace")[-2000:])
            for pid in os.listdir("/proc"):
                if pid.isdigit():
                    try:
                        stat = Path(f"/proc/{pid}/stat").read_text()
                    except OSError:
                        continue
                    if int(stat.rsplit(")", 1)[1].split()[1]) == self.nspawn.pid and "(systemd)" in stat:
                        self.leader = pid
            time.sleep(0.1)
        state = ""
        while time.monotonic() < deadline:
            state = self.run("systemctl", "is-system-running").stdout.strip()
            if state in ("running", "degraded"):
                return state
            time.sleep(0.3)
        raise AssertionError(f"the root did not come up ({state}): " + self.run("systemctl", "--failed").stdout)

    def command(self, *args, env=None):
        """The command line that runs args inside."""
        full = {"PATH": PATH, "LANG": "C.UTF-8", "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive"}
        full.update(env or {})
        return ["nsenter", "-t", self.leader, "-m", "-u", "-i", "-n", "-p", "-C", "-r", "-w", "--", "/usr/bin/env",
                "-i"] + [f"{k}={v}" for k, v in full.items()] + list(args)

    def run(self, *args, timeout=180, env=None, input=None):
        return subprocess.run(self.command(*args, env=env), capture_output=True, text=True, timeout=timeout,
                              input=input)

    def sh(self, line, timeout=180, env=None):
        return self.run("/bin/sh", "-c", line, timeout=timeout, env=env)

    def close(self):
        if self.nspawn is not None and self.nspawn.poll() is None:
            if self.leader is not None:
                try:
                    self.run("systemctl", "poweroff", "--no-block", timeout=20)
                except subprocess.TimeoutExpired:
                    pass
            try:
                self.nspawn.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait()
        for _ in range(20):
            if _run(["umount", str(self.merged)], timeout=30).returncode == 0 or not os.path.ismount(self.merged):
                break
            time.sleep(0.5)
