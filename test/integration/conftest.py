"""Fixtures that run the real mirvakd on loopback with a temporary data directory.

    def test_something(mirvakd):
        d = mirvakd.start({"MIRVAK_THREADS": "on"})   # waits for the ready line
        d.wait_for("conversation threading on")
        url = f"http://{d.addr('metrics_addr')}/metrics"
        d.stop()                                     # SIGINT, exit status 0

Listeners not given in the environment are bound to port 0 (any free port);
the addresses actually bound are read back from the log ("jmap_addr=...").
"""

import array
import base64
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import termios
import threading
import time
from pathlib import Path

import pytest

import dnsstub

READY = "mirvakd up (spec 1.0.0)"
# The first line of a sanitizer's report on standard error.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: ")
START_TIMEOUT = 30


FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


def faked_clock(offset):
    """The environment that runs a program with its wall clock moved by OFFSET ("+2h", "-40m").

    libfaketime also shifts the absolute deadlines of monotonic timerfds, which
    Asio arms at 1 ns for a timer due now: the deadline then lies OFFSET in the
    future or is refused as negative, and a reactor (mirvakd's, or the
    FoundationDB client's) sleeps through due work, so a start could hang. The
    test library preloaded first (test/tools/monotonic_timers.cpp) passes those
    timerfds to the kernel unchanged.

    jemalloc's background threads stay off: the first of them starts with the
    process's first allocation, before libfaketime has set itself up, and its
    first timed wait enters libfaketime while the main thread is still setting
    it up. On a loaded machine libfaketime then takes its start time as zero
    and the daemon's clock reads two days after 1970 instead of two days from
    now: an expired link is served, a certificate is not yet valid.
    """
    timers = build_dir() / "test" / "tools" / "libmirvak-test-monotonic-timers.so"
    assert timers.exists(), f"{timers} was not built"
    return {"LD_PRELOAD": f"{timers}:{FAKETIME_LIBRARY}", "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1",
            "MALLOC_CONF": "background_thread:false"}
STOP_TIMEOUT = 10


def build_dir():
    return Path(os.environ.get("MIRVAK_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))


def tool(name):
    """The path of a program of the build (NAME below the build directory); fails the test when it is not built."""
    path = build_dir() / name
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return path


def seed_binary():
    return tool("app/mirvak-seed/mirvak-seed")


def run_seed(env, *args, timeout=60, ids_file=None):
    """Runs mirvak-seed with ARGS in the environment ENV (a Mirvakd's environment(), with the accounts'
    password in MIRVAK_SEED_PASSWORD) and fails the test unless it exits 0. Gives the finished process
    (its stdout and stderr), or with IDS_FILE the ids it wrote there as JSON (--ids-file IDS_FILE ends ARGS)."""
    argv = [str(seed_binary()), *(str(a) for a in args)]
    if ids_file is not None:
        argv += ["--ids-file", str(ids_file)]
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    if ids_file is not None:
        return json.loads(Path(ids_file).read_text())
    return r


def mirvakd_binary():
    path = build_dir() / "app" / "mirvakd" / "mirvakd"
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return path


# Ports chosen before a listener starts (for a listener whose port another
# program must know first; every other listener binds port 0 and reports its
# port). They come from outside the kernel's ephemeral range, so no socket
# bound to port 0 (or connecting out) can take one between the choice and the
# bind; each pytest-xdist worker has its own slice of that range, and a lock
# file per port keeps two concurrent runs on this machine apart.
PORT_LOCK_DIR = Path("/tmp") / f"mirvak-test-ports-{os.getuid()}"
_port_state = {"next": None, "locks": {}}


def _ephemeral_range():
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _worker_slice():
    """(first, last) ports of this worker's slice, or None when the ephemeral range leaves too little."""
    low, high = _ephemeral_range()
    spans = [(10000, low - 1), (high + 1, 65535)]
    first, last = max(spans, key=lambda r: r[1] - r[0])
    if last - first < 1000:
        return None
    workers = max(int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1") or 1), 1)
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    index = int(worker[2:]) if worker.startswith("gw") and worker[2:].isdigit() else 0
    size = (last - first + 1) // max(workers, 8)
    start = first + (index % max(workers, 8)) * size
    return start, start + size - 1


def _port_lock_dir():
    """The private directory of the port locks (None if another user holds its name)."""
    try:
        PORT_LOCK_DIR.mkdir(mode=0o700, exist_ok=True)
        st = os.lstat(PORT_LOCK_DIR)
    except OSError:
        return None
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        return None
    return PORT_LOCK_DIR


def _lock_port(port):
    """Holds this port for this process (until it ends); False when another process holds it."""
    locks = _port_state["locks"]
    if port in locks:
        return True
    d = _port_lock_dir()
    if d is None:
        return True
    fd = os.open(d / str(port), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    locks[port] = fd
    return True


def _bindable(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def free_port():
    """A loopback port for a listener that must be known before it starts (TCP and UDP free now,
    and outside the range the kernel hands out, so only this worker's later choices could take
    it). Not for an address that must refuse connections: use refusing_port() instead."""
    span = _worker_slice()
    if span is None:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]
    first, last = span
    size = last - first + 1
    at = _port_state["next"]
    if at is None or not first <= at <= last:
        at = first
    for _ in range(size):
        port = at
        at = first + (at - first + 1) % size
        if _lock_port(port) and _bindable(port):
            _port_state["next"] = at
            return port
    raise RuntimeError(f"no free port in {first}-{last}")


def refusing_port():
    """A bound loopback socket never listened on, and its port: every connection to the port is
    refused for as long as the caller keeps the socket (no other listener can take the port)."""
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    return held, held.getsockname()[1]


def host_port(addr):
    """(host, port) of an address "host:port" as the daemon logs it."""
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def unverified():
    """A TLS client context that takes any certificate (the self-signed one of the `cert` fixture)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def rsa_key(path):
    """A new RSA key at `path`; gives its PEM bytes and its public half as DKIM TXT strings."""
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(path)], check=True, capture_output=True)
    der = subprocess.run(["openssl", "pkey", "-in", str(path), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    p = base64.b64encode(der).decode()
    return path.read_bytes(), '"v=DKIM1; k=rsa; p=" ' + " ".join(f'"{p[i:i + 200]}"' for i in range(0, len(p), 200))


@pytest.fixture
def cert(tmp_path):
    """A self-signed certificate for localhost, as the daemon's MIRVAK_TLS_CERT and MIRVAK_TLS_KEY."""
    key, crt = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", str(key), "-out", str(crt), "-days", "1"], check=True, capture_output=True)
    return {"MIRVAK_TLS_CERT": str(crt), "MIRVAK_TLS_KEY": str(key)}


def start_clamd(directory, marker, extra_conf=""):
    """clamd on a loopback port whose only signature matches `marker` (no
    signature download); gives (process, "tcp://127.0.0.1:PORT") once it
    answers PING. The caller kills the process."""
    (directory / "db").mkdir()
    (directory / "db" / "mirvak.ndb").write_text(f"Mirvak.Test.Marker:0:*:{marker.encode().hex()}\n")
    port = free_port()
    (directory / "clamd.conf").write_text(
        f"DatabaseDirectory {directory / 'db'}\nTCPSocket {port}\nTCPAddr 127.0.0.1\nForeground yes\n"
        f"LogFile {directory / 'clamd.log'}\nMaxThreads 4\n{extra_conf}")
    proc = subprocess.Popen(["/usr/sbin/clamd", "-c", str(directory / "clamd.conf")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(b"zPING\0")
                if s.recv(16).startswith(b"PONG"):
                    return proc, f"tcp://127.0.0.1:{port}"
        except OSError:
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise AssertionError("clamd did not start: " + (directory / "clamd.log").read_text(errors="replace"))
        time.sleep(0.1)


class Daemon:
    """One mirvakd process; its standard output is collected line by line.
    With `netns` it runs in that network namespace (netns.py)."""

    def __init__(self, env, data_dir, netns=None):
        self.data_dir = data_dir
        self.lines = []
        self.stderr = ""
        self._cond = threading.Condition()
        # `ip netns exec` enters the namespace and becomes mirvakd (exec).
        prefix = ["ip", "netns", "exec", netns] if netns else []
        self.proc = subprocess.Popen(
            prefix + [str(mirvakd_binary())],
            env=env,
            cwd=str(data_dir.parent),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self._out = threading.Thread(target=self._read_stdout, daemon=True)
        self._out.start()
        self._err = threading.Thread(target=self._read_stderr, daemon=True)
        self._err.start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def _settle(self, limit=2.0):
        """Lets the reader take in what mirvakd has written so far: a line
        logged just before an answer can still be in the pipe when the test
        has the answer."""
        deadline = time.monotonic() + limit
        waiting = array.array("i", [0])
        while time.monotonic() < deadline:
            try:
                fcntl.ioctl(self.proc.stdout.fileno(), termios.FIONREAD, waiting, True)
            except (OSError, ValueError):
                return
            seen = len(self.lines)
            time.sleep(0.02)
            if waiting[0] == 0 and len(self.lines) == seen:
                return

    @property
    def log(self):
        self._settle()
        with self._cond:
            return "\n".join(self.lines)

    def wait_for(self, text, timeout=START_TIMEOUT):
        """The first log line containing `text`; fails when the process ends or time runs out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                if self.proc.poll() is not None and not self._out.is_alive():
                    raise AssertionError(f"mirvakd ended ({self.proc.returncode}) before {text!r}:\n"
                                         + "\n".join(self.lines) + "\n" + self.stderr)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {text!r} within {timeout}s:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def lines_with(self, text):
        self._settle()
        with self._cond:
            return [line for line in self.lines if text in line]

    def addr(self, field):
        """The address a listener bound, from its log line's `field=` value."""
        m = re.search(rf"\b{field}=(\S+)", self.wait_for(f"{field}="))
        return m.group(1)

    def stop(self, sig=signal.SIGINT):
        """Sends the signal and waits (bounded) for the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"mirvakd did not stop within {STOP_TIMEOUT}s of {sig!r}")
        self._out.join(5)
        self._err.join(5)
        return code

    def wait_exit(self, timeout=START_TIMEOUT):
        code = self.proc.wait(timeout)
        self._out.join(5)
        self._err.join(5)
        return code


# The FoundationDB cluster the whole suite runs on instead of the embedded
# store (the Makefile's second integration run sets it); unset = embedded.
FDB_CLUSTER_FILE = os.environ.get("MIRVAK_INTEGRATION_FDB_CLUSTER_FILE", "")


def clear_fdb_cluster():
    """Empties the test cluster, so each test starts from an empty store as it does on a fresh data directory."""
    fdbcli = os.environ.get("MIRVAK_FDBCLI", "/opt/fdb/bin/fdbcli")
    subprocess.run([fdbcli, "-C", FDB_CLUSTER_FILE, "--timeout", "30", "--exec",
                    "writemode on; clearrange \"\" \\xff"], check=True, capture_output=True, timeout=60)


def pytest_configure(config):
    config.addinivalue_line("markers", "embedded_only: needs the embedded store (its directory and lock)")


def pytest_collection_modifyitems(config, items):
    if not FDB_CLUSTER_FILE:
        return
    skip = pytest.mark.skip(reason="needs the embedded store; this run is on FoundationDB")
    for item in items:
        if "embedded_only" in item.keywords:
            item.add_marker(skip)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A test that passed leaves no stores behind: its temporary directory is removed once its
    fixtures have ended (a failing test's directory is kept to look into)."""
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item._mirvak_failed = True
    if report.when != "teardown" or getattr(item, "_mirvak_failed", False):
        return
    tmp = (getattr(item, "funcargs", None) or {}).get("tmp_path")
    if isinstance(tmp, Path) and tmp.is_dir():
        remove_tree(tmp)


def pytest_sessionfinish(session, exitstatus):
    """A run (or an xdist worker's share of it) that passed leaves no temporary directories either
    (the stores of module-scoped servers, keys, certificates)."""
    factory = getattr(session.config, "_tmp_path_factory", None)
    if factory is None or exitstatus != 0 or session.testsfailed:
        return
    try:
        base = factory.getbasetemp()
    except (OSError, ValueError):
        return
    if base.is_dir():
        for child in base.iterdir():
            if child.is_dir() and not child.is_symlink():
                remove_tree(child)


def remove_tree(path):
    """Removes a directory tree, also the parts a test left without write permission."""
    def writable(func, name, _exc):
        try:
            os.chmod(os.path.dirname(name), 0o700)
            if os.path.isdir(name) and not os.path.islink(name):
                os.chmod(name, 0o700)
            func(name)
        except OSError:
            pass
    shutil.rmtree(path, onerror=writable)


class Mirvakd:
    """Starts mirvakd processes that share one temporary data directory."""

    def __init__(self, tmp_path):
        tmp_path.mkdir(parents=True, exist_ok=True)
        self.data_dir = tmp_path / "data"
        self.running = []
        if FDB_CLUSTER_FILE:
            clear_fdb_cluster()

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")}
        env.update({
            "MIRVAK_DATA_DIR": str(self.data_dir),
            "MIRVAK_SMTP_ADDR": "127.0.0.1:0",
            "MIRVAK_SUBMISSION_ADDR": "127.0.0.1:0",
            "MIRVAK_IMAP_ADDR": "127.0.0.1:0",
            "MIRVAK_POP3_ADDR": "127.0.0.1:0",
            "MIRVAK_MANAGESIEVE_ADDR": "127.0.0.1:0",
            "MIRVAK_JMAP_ADDR": "127.0.0.1:0",
            "MIRVAK_METRICS_ADDR": "127.0.0.1:0",
            # Name lookups stay on this machine (dnsstub.py).
            "MIRVAK_DNS_SERVER": dnsstub.address(),
            "NO_COLOR": "1",
        })
        if FDB_CLUSTER_FILE:
            env["MIRVAK_FDB_CLUSTER_FILE"] = FDB_CLUSTER_FILE
            if os.environ.get("MIRVAK_FDB_LIBRARY"):
                env["MIRVAK_FDB_LIBRARY"] = os.environ["MIRVAK_FDB_LIBRARY"]
        env.update(extra or {})
        return env

    def spawn(self, extra=None, netns=None):
        """Starts mirvakd without waiting for anything (in the network namespace `netns`, when given)."""
        d = Daemon(self.environment(extra), self.data_dir, netns)
        self.running.append(d)
        return d

    def start(self, extra=None, netns=None):
        """Starts mirvakd and waits for its ready line."""
        d = self.spawn(extra, netns)
        d.wait_for(READY)
        return d

    def run_to_exit(self, extra=None):
        """Runs a mirvakd expected to end by itself; gives (exit status, daemon)."""
        d = self.spawn(extra)
        return d.wait_exit(), d

    def cleanup(self):
        for d in self.running:
            if d.proc.poll() is None:
                d.proc.kill()
                d.proc.wait()
            d._err.join(5)

    def sanitizer_reports(self):
        """The AddressSanitizer / UndefinedBehaviorSanitizer reports the daemons
        printed (a sanitized build, make asan); none for a release build."""
        return [d.stderr for d in self.running if any(m in d.stderr for m in SANITIZER_MARKS)]


@pytest.fixture
def mirvakd(tmp_path):
    m = Mirvakd(tmp_path)
    yield m
    m.cleanup()
    reports = m.sanitizer_reports()
    if reports:
        pytest.fail("mirvakd printed a sanitizer report:\n" + "\n".join(reports), pytrace=False)


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    """A test CA (ca.pem, ca.key) and two certificates under it for localhost and 127.0.0.1:
    cell.pem/cell.key for servers and client.pem/client.key for clients."""
    d = tmp_path_factory.mktemp("pki")

    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=d)

    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=mirvak test cells CA")
    (d / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for name in ("cell", "client"):
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        run("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", "san.ext")
    return d
