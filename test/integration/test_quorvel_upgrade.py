"""The upgrade's fetch-and-verify step on this machine, against a release
origin the test serves on loopback: the digest list counts only when its
detached OpenPGP signature (made here with gpg) verifies against the pinned
keyring, every artifact must match the list, and the one dependency outside
the list must match its pinned digest. Tampered artifacts, unsigned lists,
lists signed by another key, a list edited after signing, hostile names and
plain-HTTP origins that are not loopback are refused; a good release
verifies and a re-run finds it done."""

import functools
import json
import hashlib
import http.server
import os
import shlex
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import Mirvakd, free_port, mirvakd_binary
from test_quorvel_ssh import helper

TARGET = "2.0"
FDB = "foundationdb-clients_7.3.63-1_amd64.deb"


def gpg(home, *args, **kw):
    return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--yes", "--pinentry-mode", "loopback",
                           "--passphrase", "", *args], capture_output=True, timeout=60, check=True, **kw)


def make_key(home, name):
    home.mkdir(mode=0o700)
    gpg(home, "--quick-gen-key", f"{name} <{name}@release.test>", "ed25519", "sign", "never")
    return home


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    root = tmp_path_factory.mktemp("keys")
    good, other = make_key(root / "good", "release"), make_key(root / "other", "intruder")
    keyring = root / "release-keyring.gpg"
    keyring.write_bytes(gpg(good, "--export").stdout)
    return good, other, keyring


class Origin:
    """A static release origin on loopback."""

    def __init__(self, root):
        self.root = root
        handler = functools.partial(Quiet, directory=str(root))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def publish(root, signer, files, sums_lines=None, sign=True):
    rel = root / "dl" / TARGET
    rel.mkdir(parents=True)
    for name, body in files.items():
        (rel / name).write_bytes(body)
    lines = sums_lines if sums_lines is not None else [
        f"{hashlib.sha256(body).hexdigest()}  {'./' if i == 0 else ''}{name}" for i, (name, body) in enumerate(files.items())]
    (rel / "SHA256SUMS").write_text("".join(line + "\n" for line in lines))
    if sign:
        gpg(signer, "--armor", "--detach-sign", "--output", str(rel / "SHA256SUMS.asc"), str(rel / "SHA256SUMS"))
    deps = root / "dl" / "deps"
    deps.mkdir()
    (deps / FDB).write_bytes(b"the pinned client package\n")
    return rel


FILES = {f"quorvel_{TARGET}_all.deb": b"meta package\n", f"quorvel-core_{TARGET}_amd64.deb": b"core\x00\xff bytes\n"}


def fetch_verify(workdir, keyring, origin, mode="apply", fdb_digest=None, fdb_installed="7.1.31-1"):
    """The fetch step on this machine, whose dpkg knows foundationdb-clients at FDB_INSTALLED (None: not installed)."""
    bindir = Path(workdir).parent / f"bin-{Path(workdir).name}"
    bindir.mkdir(exist_ok=True)
    (bindir / "dpkg-query").write_text("#!/bin/sh\n" + (f"printf %s {fdb_installed}\n" if fdb_installed else "exit 1\n"))
    (bindir / "dpkg-query").chmod(0o755)
    env = dict(os.environ, QUORVEL_BASE=origin, QUORVEL_RELEASE_KEYRING=str(keyring),
               QUORVEL_FDB_CLIENTS_SHA256=fdb_digest or hashlib.sha256(b"the pinned client package\n").hexdigest(),
               PATH=f"{bindir}:{os.environ['PATH']}")
    return subprocess.run([str(helper()), "fetch-verify", TARGET, str(workdir), mode], env=env, capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def origin(tmp_path):
    o = Origin(tmp_path / "origin")
    yield o
    o.close()


def made_dir(out):
    """The working directory the run says it made."""
    line = next(l for l in out.splitlines() if l.startswith("    + made the private working directory "))
    return Path(line.rsplit(" ", 1)[1])


def test_a_signed_release_is_fetched_and_verified_once(tmp_path, keys, origin):
    good, _, keyring = keys
    publish(origin.root, good, FILES)
    work = tmp_path / "work"
    dry = fetch_verify(work, keyring, origin.url, mode="dry")
    assert dry.returncode == 0 and "~ would: gpgv the digest list" in dry.stdout
    assert f"~ would: mktemp -d {work}.XXXXXXXX on the target" in dry.stdout and not list(tmp_path.glob("work*"))
    r = fetch_verify(work, keyring, origin.url)
    assert r.returncode == 0, r.stdout + r.stderr
    made = made_dir(r.stdout)
    assert made.parent == tmp_path and made.name.startswith("work.") and len(made.name) == len("work.") + 8
    assert made.stat().st_mode & 0o777 == 0o700 and made.stat().st_uid == os.geteuid()
    assert f"+ SHA256SUMS signature verified against {keyring}" in r.stdout
    assert f"+ fetched SHA256SUMS + 2 artifact(s) into {made}" in r.stdout
    assert "+ checksums verified" in r.stdout and f"+ fetched {FDB}" in r.stdout
    for name, body in FILES.items():
        assert (made / name).read_bytes() == body
    assert (made / ".verified").exists()
    # A second run trusts nothing the first left: it fetches and verifies again, in a directory of its own.
    again = fetch_verify(work, keyring, origin.url)
    assert again.returncode == 0 and "already done" not in again.stdout
    assert made_dir(again.stdout) != made and "+ checksums verified" in again.stdout


def bad_release(case, root, good, other):
    files = dict(FILES)
    if case == "unsigned":
        publish(root, good, files, sign=False)
        return "no signature at"
    if case == "signed by another key":
        publish(root, other, files)
        return "signature does NOT verify against the pinned release key"
    rel = publish(root, good, files)
    if case == "tampered artifact":
        (rel / f"quorvel-core_{TARGET}_amd64.deb").write_bytes(b"core with a backdoor\n")
        return "checksum verification FAILED"
    if case == "list edited after signing":
        # The attacker re-digests the tampered file, but cannot re-sign the list.
        body = b"core with a backdoor\n"
        (rel / f"quorvel-core_{TARGET}_amd64.deb").write_bytes(body)
        lines = (rel / "SHA256SUMS").read_text().splitlines()
        lines[1] = f"{hashlib.sha256(body).hexdigest()}  quorvel-core_{TARGET}_amd64.deb"
        (rel / "SHA256SUMS").write_text("\n".join(lines) + "\n")
        return "signature does NOT verify against the pinned release key"
    if case == "hostile name":
        (rel / "SHA256SUMS").write_text(f"{'0' * 64}  x;touch${{IFS}}pwned\n")
        gpg(good, "--armor", "--detach-sign", "--output", str(rel / "SHA256SUMS.asc"), str(rel / "SHA256SUMS"))
        return 'SHA256SUMS names "x;touch${IFS}pwned", which has characters no published artifact carries'
    if case == "empty list":
        (rel / "SHA256SUMS").write_text("\n\n")
        gpg(good, "--armor", "--detach-sign", "--output", str(rel / "SHA256SUMS.asc"), str(rel / "SHA256SUMS"))
        return "SHA256SUMS parsed to an empty list"
    if case == "dependency off its pin":
        return "does not match its pinned checksum. Refusing to install it."
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["unsigned", "signed by another key", "tampered artifact", "list edited after signing",
                                  "hostile name", "empty list", "dependency off its pin"])
def test_a_release_that_does_not_prove_itself_is_refused(tmp_path, keys, origin, case):
    good, other, keyring = keys
    expected = bad_release(case, origin.root, good, other)
    work = tmp_path / "work"
    r = fetch_verify(work, keyring, origin.url, fdb_digest="0" * 64 if case == "dependency off its pin" else None)
    assert r.returncode == 1, r.stdout
    assert "! failed: " in r.stdout and expected in r.stdout, r.stdout
    assert not (work / ".verified").exists()
    assert not (tmp_path / "pwned").exists() and not (work / "pwned").exists()


@pytest.mark.parametrize("origin_url, refused", [
    ("http://192.0.2.10", "is plain HTTP to a host that is not this machine's loopback"),
    ("http://mirror.example.test:8080", "is plain HTTP to a host that is not this machine's loopback"),
    ("ftp://127.0.0.1", "is not an https:// URL"),
    ("https://origin.example.test/$(id)", "carries characters a release origin has no use for"),
])
def test_origins_that_cannot_be_trusted_are_refused_before_anything_runs(tmp_path, keys, origin_url, refused):
    r = fetch_verify(tmp_path / "work", keys[2], origin_url)
    assert r.returncode == 3 and refused in r.stderr, r.stderr
    assert not (tmp_path / "work").exists()


def test_what_sits_at_the_working_directory_name_is_never_used(tmp_path, keys, origin):
    publish(origin.root, keys[0], FILES)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / "work").symlink_to(elsewhere)
    r = fetch_verify(tmp_path / "work", keys[2], origin.url)
    assert r.returncode == 0, r.stdout + r.stderr
    assert made_dir(r.stdout).parent == tmp_path and not any(elsewhere.iterdir())


def test_without_the_pinned_key_nothing_verifies(tmp_path, keys, origin):
    publish(origin.root, keys[0], FILES)
    r = fetch_verify(tmp_path / "work", tmp_path / "no-such-keyring.gpg", origin.url)
    assert r.returncode == 1 and "no pinned release key at" in r.stdout
    assert "no package ships one" in r.stdout


@pytest.mark.parametrize("place, refused", [
    ("group-writable file", "can be changed by someone other than root"),
    ("group-writable directory", "can be changed by someone other than root"),
    ("file of another user", "can be changed by someone other than root"),
    ("link to a file in a group-writable directory", "can be changed by someone other than root"),
    ("a directory", "is not a file"),
])
def test_a_keyring_others_can_change_is_not_trusted(tmp_path, keys, origin, place, refused):
    publish(origin.root, keys[0], FILES)
    d = tmp_path / "keys"
    d.mkdir()
    ring = d / "release.gpg"
    if place == "a directory":
        ring.mkdir()
    elif place != "link to a file in a group-writable directory":
        shutil.copy(keys[2], ring)
    if place == "group-writable file":
        ring.chmod(0o664)
    elif place == "group-writable directory":
        d.chmod(0o775)
    elif place == "file of another user":
        os.chown(ring, 65534, 65534)
    elif place == "link to a file in a group-writable directory":
        shared = tmp_path / "shared"
        shared.mkdir(mode=0o777)
        shared.chmod(0o777)
        shutil.copy(keys[2], shared / "release.gpg")
        ring.symlink_to(shared / "release.gpg")
    r = fetch_verify(tmp_path / "work", ring, origin.url)
    assert r.returncode == 1 and refused in r.stdout, r.stdout
    assert "+ SHA256SUMS signature verified" not in r.stdout


def test_the_foundationdb_client_is_fetched_only_for_a_host_that_has_an_older_one(tmp_path, keys, origin):
    publish(origin.root, keys[0], FILES)
    for installed, line in ((None, "+ foundationdb-clients is not installed (this host's server runs without "
                                   "FoundationDB); dep not fetched"),
                            ("7.3.63-1", "+ foundationdb-clients 7.3.63-1 already >= 7.3.63-1; dep not fetched"),
                            ("7.1.31-1", f"+ fetched {FDB} (installed foundationdb-clients 7.1.31-1 is older than "
                                         "7.3.63-1)")):
        r = fetch_verify(tmp_path / f"work-{installed}", keys[2], origin.url, fdb_installed=installed)
        assert r.returncode == 0 and line in r.stdout, r.stdout + r.stderr


# The whole `quorvel upgrade` of this machine. Package and service management
# are recording stand-ins on PATH (dpkg-query answers from a state file,
# apt-get records its arguments and moves that state, systemctl reports the
# test's own mirvakd as the unit); the release, the signature, the digests,
# the listeners (ss) and the metrics are real.

STAND_INS = {
    "dpkg-query": """#!/bin/sh
for last; do :; done
case "$last" in
  quorvel) test -s "$QVL_STATE/quorvel" || exit 1; cat "$QVL_STATE/quorvel";;
  foundationdb-clients) printf 7.3.63-1;;
  *) exit 1;;
esac
""",
    "apt-get": """#!/bin/sh
echo "$*" >> "$QVL_STATE/apt.log"
# The package replaces the server binary: the running process keeps the deleted file.
cp "$QVL_BIN" "$QVL_BIN.new" && mv -f "$QVL_BIN.new" "$QVL_BIN"
for a; do case "$a" in ./quorvel_*_all.deb) v=${a#./quorvel_}; printf %s "${v%_all.deb}" > "$QVL_STATE/quorvel";; esac; done
""",
    # The unit is the test's mirvakd: restart ends the running process and
    # starts the binary at $QVL_BIN again (its environment from $QVL_STATE/env);
    # a started process that ended on its own leaves the unit failed.
    "systemctl": """#!/bin/sh
echo "$*" >> "$QVL_STATE/systemctl.log"
case "$1" in
  is-active) if kill -0 "$(cat "$QVL_STATE/pid")" 2>/dev/null; then echo active
    elif [ -s "$QVL_STATE/pid" ]; then echo failed; exit 3; else echo inactive; exit 3; fi;;
  is-enabled) echo enabled;;
  show) cat "$QVL_STATE/pid";;
  restart)
    if [ -s "$QVL_STATE/pid" ]; then kill "$(cat "$QVL_STATE/pid")"; while kill -0 "$(cat "$QVL_STATE/pid")" 2>/dev/null; do sleep 0.1; done; fi
    . "$QVL_STATE/env"
    "$QVL_BIN" >/dev/null 2>>"$QVL_STATE/mirvakd.err" </dev/null &
    echo $! > "$QVL_STATE/pid";;
esac
""",
}


@pytest.fixture
def machine(tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    (state / "quorvel").write_text("1.9")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name, script in STAND_INS.items():
        (bindir / name).write_text(script)
        (bindir / name).chmod(0o755)
    server = tmp_path / "server" / "mirvakd"
    server.parent.mkdir()
    # A link, not a copy: the stand-in package manager replaces the name,
    # never writes into the file.
    try:
        os.link(mirvakd_binary(), server)
    except OSError:
        shutil.copy(mirvakd_binary(), server)
    listeners = {f"MIRVAK_{f}_ADDR": f"127.0.0.1:{free_port()}" for f in
                 ("SMTP", "SUBMISSION", "IMAP", "POP3", "MANAGESIEVE", "JMAP", "METRICS")}
    env = Mirvakd(tmp_path).environment(listeners)
    (state / "env").write_text("".join(f"export {k}={shlex.quote(v)}\n" for k, v in env.items() if k.startswith(("MIRVAK_", "NO_COLOR"))))
    env_file = tmp_path / "mirvakd.env"
    env_file.write_text("".join(f"{k}={v}\n" for k, v in listeners.items()))
    m = dict(state=state, bindir=bindir, env_file=env_file, server=server)
    start = subprocess.run([str(bindir / "systemctl"), "restart", "mirvakd"], env=dict(os.environ, **machine_env(m)),
                           timeout=30)
    assert start.returncode == 0
    yield m
    pid = (state / "pid").read_text().strip()
    subprocess.run(["kill", pid], capture_output=True)


def machine_env(m):
    return {"QVL_STATE": str(m["state"]), "QVL_BIN": str(m["server"]),
            "PATH": f"{m['bindir']}:{os.environ['PATH']}"}


def release_files(version):
    return {f"quorvel_{version}_all.deb": b"meta\n", f"quorvel-core_{version}_amd64.deb": b"core\n",
            f"quorvel-tools_{version}_amd64.deb": b"tools, not a real package\n",
            f"quorvel-installer_{version}_amd64.deb": b"installer\n"}


def upgrade(machine, origin, keyring, *args):
    env = dict(os.environ, QUORVEL_BASE=origin.url, QUORVEL_RELEASE_KEYRING=str(keyring),
               QUORVEL_SERVER_ENV=str(machine["env_file"]), **machine_env(machine))
    binary = helper().parent.parent.parent / "app" / "quorvel" / "quorvel"
    return subprocess.run([str(binary), "upgrade", *args], env=env, capture_output=True, text=True, timeout=120,
                          stdin=subprocess.DEVNULL)


@pytest.fixture
def version(request):
    # The host's working directory is named after the target, so every test gets its own.
    v = f"2.0+t{os.getpid()}n{abs(hash(request.node.name)) % 100000}"
    yield v
    for left in Path("/tmp").glob(f"quorvel-upgrade-{v}*"):
        shutil.rmtree(left)


def publish_version(root, signer, version, tamper=False):
    global TARGET
    saved, TARGET = TARGET, version
    try:
        rel = publish(root, signer, release_files(version))
    finally:
        TARGET = saved
    if tamper:
        (rel / f"quorvel-core_{version}_amd64.deb").write_bytes(b"core with a backdoor\n")
    return rel


def test_upgrade_installs_a_verified_release_and_proves_health(machine, keys, origin, version):
    publish_version(origin.root, keys[0], version)
    r = upgrade(machine, origin, keys[2], "--version", version, "--yes", "--skip-sieve-scan")
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"target version: {version}  (from {origin.url})" in r.stdout
    assert f"  installed: 1.9  ->  target: {version}" in r.stdout
    assert "= already done: SKIPPED by --skip-sieve-scan" in r.stdout
    assert f"+ installed 4 package(s) at {version} (was 1.9)" in r.stdout
    assert "+ all 7 configured listeners bound" in r.stdout
    assert ("+ mirvak_parser_panics_total = 0" in r.stdout
            or "+ metrics answered but carry no mirvak_parser_panics_total" in r.stdout), r.stdout
    assert r.stdout.rstrip().endswith("upgraded and healthy. `quorvel doctor` is the fuller check.")
    apt = (machine["state"] / "apt.log").read_text().splitlines()
    assert apt == ["install -y -q --no-install-recommends " + " ".join(f"./{n}" for n in release_files(version))]
    # The process that answered the proof runs the installed binary, not the replaced one.
    pid = (machine["state"] / "pid").read_text().strip()
    assert os.readlink(f"/proc/{pid}/exe") == str(machine["server"])
    assert "+ restarted mirvakd" in r.stdout and "+ the service manager reports mirvakd active" in r.stdout
    again = upgrade(machine, origin, keys[2], "--version", version, "--yes", "--skip-sieve-scan")
    assert again.returncode == 0 and f"quorvel {version} is already installed; nothing to do." in again.stdout


@pytest.mark.parametrize("delay", [0, 1.5], ids=["at once", "after a moment"])
def test_a_server_that_refuses_its_configuration_after_the_restart_fails_the_health_check(machine, keys, origin,
                                                                                          version, delay):
    """Whether the refusal comes before or after the unit was first read active, the health check names the failed
    unit at once (not unbound listeners of a server said to be up) and carries the way back."""
    publish_version(origin.root, keys[0], version)
    env = machine["state"] / "env"
    env.write_text(env.read_text() + "export MIRVAK_BLOB_GC_GRACE_SECS=60\n")
    if delay:
        # The binary the package leaves takes a moment before it reads its configuration.
        real = machine["server"].with_name("mirvakd.real")
        machine["server"].rename(real)
        machine["server"].write_text(f"#!/bin/sh\nsleep {delay}\nexec {real} \"$@\"\n")
        machine["server"].chmod(0o755)
    started = time.monotonic()
    r = upgrade(machine, origin, keys[2], "--version", version, "--yes", "--skip-sieve-scan")
    assert r.returncode == 1, r.stdout + r.stderr
    assert time.monotonic() - started < 15, "the health check waited out its budget on a failed unit"
    assert ("! failed: HEALTH CHECK FAILED after the upgrade: mirvakd entered the failed state after restart\n"
            in r.stdout), r.stdout
    assert "NOT rolling back automatically" in r.stdout and "reported success but" not in r.stdout
    assert "MIRVAK_BLOB_GC_GRACE_SECS=60 is shorter" in (machine["state"] / "mirvakd.err").read_text()


def test_a_working_directory_another_user_prepared_is_not_trusted(machine, keys, origin, version):
    # Another local user lays out what a finished fetch looks like at the old fixed name: the signed list, the
    # release, both stamps and a client package of its own; then the upgrade runs as root.
    rel = publish_version(origin.root, keys[0], version)
    planted = Path(f"/tmp/quorvel-upgrade-{version}")
    planted.mkdir()
    for f in rel.iterdir():
        shutil.copy(f, planted / f.name)
    (planted / FDB).write_bytes(b"an unverified package of someone else's\n")
    (planted / ".verified").touch()
    (planted / ".sieve-scan-ok").touch()
    subprocess.run(["chown", "-R", "65534:65534", str(planted)], check=True)
    planted.chmod(0o777)
    before = {f.name: f.read_bytes() for f in planted.iterdir()}
    r = upgrade(machine, origin, keys[2], "--version", version, "--yes")
    # Everything is fetched again into this run's own directory, and the Sieve gate runs (and refuses: the
    # published tools package here has no scanner in it).
    assert r.returncode == 1, r.stdout + r.stderr
    assert "artifacts already fetched" not in r.stdout and "+ checksums verified" in r.stdout
    made = made_dir(r.stdout)
    assert made != planted and made.name.startswith(f"quorvel-upgrade-{version}.")
    assert "could not extract mirvak-sieve-scan from the fetched tools package" in r.stdout
    assert not (machine["state"] / "apt.log").exists()
    assert {f.name: f.read_bytes() for f in planted.iterdir()} == before
    assert not made.exists()


@pytest.mark.parametrize("case", ["tampered artifact", "signed by another key", "no scanner in the tools package"])
def test_upgrade_refuses_before_installing_anything(machine, keys, origin, version, case):
    good, other, keyring = keys
    publish_version(origin.root, other if case == "signed by another key" else good, version,
                    tamper=case == "tampered artifact")
    extra = () if case == "no scanner in the tools package" else ("--skip-sieve-scan",)
    r = upgrade(machine, origin, keyring, "--version", version, "--yes", *extra)
    assert r.returncode == 1, r.stdout + r.stderr
    expected = {"tampered artifact": "checksum verification FAILED",
                "signed by another key": "signature does NOT verify against the pinned release key",
                "no scanner in the tools package": "could not extract mirvak-sieve-scan from the fetched tools package"}
    assert expected[case] in r.stdout
    if case == "no scanner in the tools package":
        assert "nothing was installed on this host — the refusal above came before the apt transaction." in r.stdout
    assert not (machine["state"] / "apt.log").exists()
    assert (machine["state"] / "quorvel").read_text() == "1.9"


def tools_package(tmp_path, version, scanner):
    """A quorvel-tools package file whose mirvak-sieve-scan is the shell script SCANNER."""
    tree = tmp_path / "tools-tree"
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN/control").write_text(f"Package: quorvel-tools\nVersion: {version}\nArchitecture: all\n"
                                         "Maintainer: t <t@example.com>\nDescription: test\n")
    (tree / "usr/bin").mkdir(parents=True)
    (tree / "usr/bin/mirvak-sieve-scan").write_text("#!/bin/sh\n" + scanner)
    (tree / "usr/bin/mirvak-sieve-scan").chmod(0o755)
    out = tmp_path / "tools.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", str(tree), str(out)], check=True, capture_output=True)
    return out.read_bytes()


@pytest.mark.parametrize("scanner, expected", [
    ("echo 'a@x.example: script \"old\" does not parse, line 4: expected \";\"'; exit 1",
     "REFUSING the upgrade: the candidate parser reports stored filters that would stop parsing. A stored filter "
     "that stops parsing means the implicit keep — mail would fall to INBOX instead of the user's folders, with "
     "nothing telling anyone. The scan's own output:\na@x.example: script \"old\" does not parse, line 4: "
     "expected \";\"\nFix or remove those scripts"),
    ("exit 1", "The scan's own output:\n(the scan printed nothing)\nFix or remove"),
    ("echo 'Error: no store' >&2; exit 2",
     "mirvak-sieve-scan exited 2 — not a parse verdict, so nothing can be concluded from it. Its output:\n\n"
     "Error: no store"),
])
def test_the_sieve_gate_runs_the_fetched_scanner_and_refuses_on_its_verdict(machine, keys, origin, version, tmp_path,
                                                                             scanner, expected):
    files = release_files(version)
    files[f"quorvel-tools_{version}_amd64.deb"] = tools_package(tmp_path, version, scanner)
    global TARGET
    saved, TARGET = TARGET, version
    try:
        publish(origin.root, keys[0], files)
    finally:
        TARGET = saved
    r = upgrade(machine, origin, keys[2], "--version", version, "--yes")
    assert r.returncode == 1, r.stdout + r.stderr
    assert expected in r.stdout, r.stdout
    assert "nothing was installed on this host — the refusal above came before the apt transaction." in r.stdout
    assert not (machine["state"] / "apt.log").exists()


@pytest.mark.parametrize("args, refusal", [
    (["--version", "1.2.3-1", "--yes"], "--version \"1.2.3-1\": contains '-'"),
    (["--version", "v1.0", "--yes"], "must start with a digit (Debian policy)"),
    (["--version", "2.0"], "refusing to upgrade non-interactively without --yes"),
])
def test_upgrade_command_line_refusals(machine, keys, origin, args, refusal):
    r = upgrade(machine, origin, keys[2], *args)
    assert r.returncode == 1 and refusal in r.stderr, r.stderr


def test_a_plan_rollout_moves_edges_last_and_stops_at_the_first_failure(tmp_path):
    # Nothing listens on the hosts' SSH port, so the first host cannot be probed.
    port = free_port()

    def host(name, n, roles):
        return {"name": name, "address": f"127.0.0.{n}", "ssh_user": "ops", "ssh_port": port, "roles": roles}
    plan = {"plan_version": 2, "preset": "standard", "mail_domain": "example.com", "mail_hostname": "mail.example.com",
            "ehlo_name": "mail.example.com", "acme_contact": "postmaster@example.com", "dns_mode": "external",
            "admin_address": "admin@example.com", "data_root": "/var/lib/quorvel",
            "hosts": [host("edge1", 11, ["edge"]), host("db1", 12, ["fdb", "blob"]), host("db2", 13, ["fdb"]),
                      host("db3", 14, ["fdb"]), host("c1", 15, ["cell"]), host("e2", 16, ["edge", "cell"]),
                      host("c2", 17, ["cell"])]}
    (tmp_path / "plan.json").write_text(json.dumps(plan))
    binary = helper().parent.parent.parent / "app" / "quorvel" / "quorvel"
    r = subprocess.run([str(binary), "upgrade", "--plan", "plan.json", "--version", "2.0", "--dry-run"],
                       env=dict(os.environ, QUORVEL_BASE="http://127.0.0.1:9", HOME=str(tmp_path)), cwd=tmp_path,
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    order = [line.split(". ", 1)[1].split(" ")[0] for line in r.stdout.splitlines() if line.startswith("  ") and ". " in line
             and line.strip()[0].isdigit()]
    assert order == ["c1", "c2", "db1", "db2", "db3", "edge1", "e2"]
    assert "== [1/7] c1 (127.0.0.15) ==\n  ! could not resolve on c1 (127.0.0.15): " in r.stdout
    assert "stopping the rollout: c1 failed. NOT attempted: c2, db1, db2, db3, edge1, e2." in r.stdout
