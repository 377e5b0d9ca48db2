"""scripts/install-deps: what `make run` installs brings no server, and the servers only the tests need come without
their system services. The first is read from this machine's package database (the run set and what it depends
on); the second is scripts/apt-install-quietly on a Debian 12 root booted with systemd (booted_root.BootedRoot),
installing a package made here that enables and starts its service as Debian's maintainer scripts do."""

import os
import re
import subprocess
import textwrap
from pathlib import Path

import pytest

from booted_root import BootedRoot, cached_root
from test_quorvel_booted import TEST_PACKAGES, runtime_depends
from test_quorvel_package import packages  # noqa: F401  (the fixture)

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
UNIT_FILE = re.compile(r"^((/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer|path)|/etc/init\.d/[^/]+)$")


def listed(*args):
    return subprocess.run([SCRIPTS / "install-deps", "--list", *args], capture_output=True, text=True,
                          check=True).stdout.split()


def installed_packages():
    """{package: (priority, essential, [names it depends on, first alternative present], [names it provides])}"""
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${db:Status-Status}\t${Priority}\t${Essential}\t"
                          "${Provides}\t${Depends},${Pre-Depends}\n"], capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        name, status, priority, essential, provides, depends = line.split("\t")
        if status == "installed":
            rows[name] = (priority, essential, depends, [p.split()[0] for p in provides.split(",") if p.strip()])
    return rows


def test_the_run_set_is_part_of_the_whole_list_and_brings_no_service():
    run, everything = listed(), listed("--test-packages")
    assert set(run) < set(everything) and len(everything) == len(set(everything))
    rows = installed_packages()
    missing = [p for p in run if p not in rows]
    if missing:
        pytest.skip(f"the run set is not installed here: {missing}")
    provided = {}
    for name, row in rows.items():
        for p in row[3]:
            provided.setdefault(p, name)
    # The run set and everything it depends on, less the base system every Debian host has (dpkg, procps, ...).
    seen, todo = set(), list(run)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for item in rows[name][2].split(","):
            for alternative in item.split("|"):
                dep = alternative.strip().split(" ")[0].split(":")[0]
                dep = dep if dep in rows else provided.get(dep)
                if dep:
                    todo.append(dep)
                    break
    services = {}
    for name in seen:
        priority, essential = rows[name][:2]
        if priority in ("required", "important") or essential == "yes":
            continue
        info = [Path(f"/var/lib/dpkg/info/{name}.list"), Path(f"/var/lib/dpkg/info/{name}:amd64.list")]
        files = [line for f in info if f.exists() for line in f.read_text().splitlines()]
        units = [f for f in files if UNIT_FILE.match(f)]
        if units:
            services[name] = units
    assert not services, f"packages of `make run` that bring a system service: {services}"
    # The servers the tests start themselves are in the test set only.
    for server in ("openssh-server", "slapd", "clamav-daemon", "nsd", "unbound", "prometheus", "nats-server",
                   "radicale", "pebble"):
        assert server in everything and server not in run, server


def fake_server(tmp_path, name):
    """A package with a service that Debian's maintainer scripts enable and start at install (as debhelper writes
    them), made with dpkg-deb."""
    root = tmp_path / name
    (root / "DEBIAN").mkdir(parents=True)
    (root / "lib/systemd/system").mkdir(parents=True)
    (root / "DEBIAN/control").write_text(f"Package: {name}\nVersion: 1.0\nArchitecture: all\n"
                                         f"Maintainer: mirvak tests <tests@example.test>\nDescription: a test server\n")
    unit = f"{name}.service"
    (root / f"lib/systemd/system/{unit}").write_text(
        "[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n")
    postinst = root / "DEBIAN/postinst"
    postinst.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        set -e
        if [ "$1" = configure ]; then
            deb-systemd-helper unmask '{unit}' >/dev/null || true
            if deb-systemd-helper --quiet was-enabled '{unit}'; then
                deb-systemd-helper enable '{unit}' >/dev/null || true
            else
                deb-systemd-helper update-state '{unit}' >/dev/null || true
            fi
            if [ -d /run/systemd/system ]; then
                systemctl --system daemon-reload >/dev/null || true
                deb-systemd-invoke start '{unit}' >/dev/null || true
            fi
        fi
        """))
    postinst.chmod(0o755)
    deb = tmp_path / f"{name}_1.0_all.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(root), str(deb)], check=True,
                   capture_output=True)
    return deb


def test_a_test_server_is_installed_with_its_service_neither_enabled_nor_started(packages, tmp_path):  # noqa: F811
    debs = sorted(packages.values())
    root = cached_root(runtime_depends(debs) + TEST_PACKAGES)
    host = BootedRoot(tmp_path, root, "deps" + os.urandom(3).hex())
    try:
        for name in ("mirvak-host-daemon", "mirvak-test-daemon"):
            host.put(f"/root/{name}.deb", fake_server(tmp_path, name).read_bytes())
        host.put("/root/apt-install-quietly", (SCRIPTS / "apt-install-quietly").read_bytes(), 0o755)
        host.boot()
        state = "systemctl is-enabled {0}.service; systemctl is-active {0}.service"

        # The host's own service, installed as apt installs it: enabled and started by its package.
        r = host.sh("apt-get install -y -q /root/mirvak-host-daemon.deb", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert host.sh(state.format("mirvak-host-daemon")).stdout.split() == ["enabled", "active"]

        r = host.run("/root/apt-install-quietly", "/root/mirvak-test-daemon.deb", timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        assert host.run("dpkg-query", "-W", "-f=${db:Status-Status}", "mirvak-test-daemon").stdout == "installed"
        assert host.sh(state.format("mirvak-test-daemon")).stdout.split() == ["disabled", "inactive"]
        assert "mirvak-test-daemon.service" in r.stdout, r.stdout
        # Neither the host's service nor its policy changed: no policy-rc.d is left behind.
        assert host.sh(state.format("mirvak-host-daemon")).stdout.split() == ["enabled", "active"]
        assert host.run("test", "-e", "/usr/sbin/policy-rc.d").returncode != 0
        # A reboot does not bring it up either.
        assert host.run("systemctl", "daemon-reload").returncode == 0
        assert "mirvak-test-daemon.service" not in host.run("systemctl", "list-dependencies",
                                                            "multi-user.target").stdout
    finally:
        host.close()
