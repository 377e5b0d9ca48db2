"""mirvakd's listeners as the host sees them: a start that stops on a port another process holds prints no
"listening" line and names the address once; sockets a service manager hands over (LISTEN_FDS) are served and
outlive the process; TLS 1.2 is forward-secret AEAD only on every listener; the plain-HTTP listener off loopback is
warned about and takes no credential from another host; mirvak-sieve-scan finds a `make run` store by the server's
own default."""

import base64
import http.client
import os
import pwd
import socket
import ssl
import subprocess
import time

import pytest

from conftest import READY, build_dir, free_port, host_port
from netns import NetNs

SECRET = "s3cret-client-secret-of-the-test"


# Puts the descriptors named in argv[1] at 3, 4, ... and becomes argv[2] with LISTEN_PID set to its own pid.
HAND_OVER = """
import os, sys
fds = [int(f) for f in sys.argv[1].split(",")]
moved = [os.dup(f) for f in fds]
for i, f in enumerate(moved):
    if f != 3 + i:
        os.dup2(f, 3 + i)
    os.set_inheritable(3 + i, True)
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], [sys.argv[2]])
"""


def activated(mirvakd, sockets, extra):
    """mirvakd started as a service manager starts it: the listening sockets from descriptor 3 on, LISTEN_FDS,
    LISTEN_FDNAMES and LISTEN_PID."""
    env = mirvakd.environment(extra)
    env.update({"LISTEN_FDS": str(len(sockets)), "LISTEN_FDNAMES": ":".join(["s"] * len(sockets))})
    fds = [s.fileno() for s in sockets]
    return subprocess.Popen(["/usr/bin/python3", "-c", HAND_OVER, ",".join(map(str, fds)),
                             str(build_dir() / "app/mirvakd/mirvakd")],
                            env=env, cwd=str(mirvakd.data_dir.parent), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, pass_fds=fds)


def wait_ready(proc):
    lines = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        if READY in line:
            return "".join(lines)
    raise AssertionError("mirvakd did not come up:\n" + "".join(lines))


def jmap_status(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", "/jmap/session")
    status = c.getresponse().status
    c.close()
    return status


def test_sockets_handed_over_are_served_and_outlive_the_process(mirvakd):
    # Held here as the service manager holds them: mirvakd could not bind these addresses itself.
    http_sock, metrics_sock, spare = (socket.socket() for _ in range(3))
    for s in (http_sock, metrics_sock, spare):
        s.bind(("127.0.0.1", 0))
        s.listen()
    http_port, metrics_port, spare_port = (s.getsockname()[1] for s in (http_sock, metrics_sock, spare))
    extra = {"MIRVAK_JMAP_ADDR": f"127.0.0.1:{http_port}", "MIRVAK_METRICS_ADDR": f"127.0.0.1:{metrics_port}"}
    waiting = None
    try:
        for run in range(2):
            proc = activated(mirvakd, [http_sock, metrics_sock, spare], extra)
            try:
                log = wait_ready(proc)
                # Three handed over, two taken (by the listeners of their addresses).
                assert "listening sockets handed over by the service manager sockets=3" in log, log
                assert "listening sockets taken over from the service manager sockets=2" in log, log
                assert f"jmap + admin api listening jmap_addr=127.0.0.1:{http_port}" in log, log
                # The third socket is of no listener: said, and left alone.
                assert "no listener of this configuration takes" in log and f"addr=127.0.0.1:{spare_port}" in log, log
                assert jmap_status(http_port) == 401
                if waiting:
                    # The request sent while no mirvakd ran is answered by this one.
                    waiting.settimeout(10)
                    assert waiting.recv(4096).startswith(b"HTTP/1.1 401"), "no answer"
            finally:
                proc.send_signal(2)
                assert proc.wait(30) == 0
            if run == 0:
                # Between the two processes the port stays held: a connection waits for the next one.
                waiting = socket.create_connection(("127.0.0.1", http_port), timeout=5)
                waiting.sendall(b"GET /jmap/session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    finally:
        for s in (http_sock, metrics_sock, spare):
            s.close()
        if waiting:
            waiting.close()


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    from conftest import Mirvakd
    tmp = tmp_path_factory.mktemp("tls")
    key, crt = tmp / "key.pem", tmp / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-keyout", str(key), "-out", str(crt), "-days", "1"], check=True, capture_output=True)
    m = Mirvakd(tmp)
    d = m.start({"MIRVAK_TLS_CERT": str(crt), "MIRVAK_TLS_KEY": str(key), "MIRVAK_IMAPS_ADDR": "127.0.0.1:0",
                 "MIRVAK_HTTPS_ADDR": "127.0.0.1:0", "MIRVAK_SUBMISSIONS_ADDR": "127.0.0.1:0"})
    yield {name: host_port(d.addr(field))[1] for name, field in
           (("imaps", "imaps_addr"), ("https", "https_addr"), ("submissions", "submissions_addr"))}
    d.stop()
    m.cleanup()


# (suite asked for under TLS 1.2, taken?)
SUITES = [("ECDHE-RSA-AES256-GCM-SHA384", True), ("ECDHE-RSA-AES128-GCM-SHA256", True),
          ("ECDHE-RSA-CHACHA20-POLY1305", True),
          ("AES256-GCM-SHA384", False),           # static RSA key exchange: no forward secrecy
          ("ECDHE-RSA-AES256-SHA384", False),     # CBC
          ("ECDHE-RSA-AES128-SHA", False),        # CBC
          ("DHE-RSA-AES256-GCM-SHA384", False)]   # finite-field DH: not in the policy


@pytest.mark.parametrize("listener", ["imaps", "https", "submissions"])
def test_tls12_takes_only_forward_secret_aead_suites(tls_server, listener):
    port = tls_server[listener]
    for suite, taken in SUITES:
        r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2", "-cipher",
                            suite + ":@SECLEVEL=0"], input="", capture_output=True, text=True, timeout=30)
        agreed = f"Cipher is {suite}" in r.stdout
        assert agreed == taken, (listener, suite, r.stdout[-400:], r.stderr[-400:])
    # TLS 1.3 is untouched.
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_3"], input="",
                       capture_output=True, text=True, timeout=30)
    assert "TLSv1.3" in r.stdout, r.stdout[-400:]


def request(source, port, method, path, headers=None, body=None, ns=None):
    with ns.entered():
        c = http.client.HTTPConnection("198.51.100.1" if source != "127.0.0.1" else "127.0.0.1", port, timeout=10,
                                       source_address=(source, 0))
        c.connect()
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    out = r.status, r.read()
    c.close()
    return out


def test_the_plain_http_listener_off_loopback_takes_no_credential_from_another_host(mirvakd):
    basic = {"Authorization": "Basic " + base64.b64encode(b"alice@example.test:a-password").decode()}
    token_form = {"Content-Type": "application/x-www-form-urlencoded"}
    grant = f"grant_type=client_credentials&client_id=ops&client_secret={SECRET}"
    with NetNs(["198.51.100.0/24"]) as ns:
        d = mirvakd.start({"MIRVAK_JMAP_ADDR": "0.0.0.0:0", "MIRVAK_ADMIN_CLIENT_ID": "ops",
                           "MIRVAK_ADMIN_CLIENT_SECRET": SECRET, "MIRVAK_DAV": "on"}, netns=ns.name)
        port = host_port(d.addr("jmap_addr"))[1]
        assert "WARN mirvakd: the plain-HTTP listener is off loopback" in d.log, d.log
        # (source, method, path, headers, body, status)
        cases = [
            ("198.51.100.7", "POST", "/admin/api/oauth/token", token_form, grant, 403),
            ("198.51.100.7", "GET", "/jmap/session", basic, None, 403),
            ("198.51.100.7", "PROPFIND", "/dav/", {**basic, "Depth": "0"}, None, 403),
            ("198.51.100.7", "POST", "/account/password", {"Content-Type": "application/json"}, "{}", 403),
            ("198.51.100.7", "POST", "/signup", {"Content-Type": "application/json"}, "{}", 403),
            ("198.51.100.7", "GET", "/jmap/session", {}, None, 401),   # nothing given: answered as ever
            ("127.0.0.1", "POST", "/admin/api/oauth/token", token_form, grant, 200),
            ("127.0.0.1", "GET", "/jmap/session", basic, None, 401),   # checked, and wrong
        ]
        for source, method, path, headers, body, status in cases:
            got, text = request(source, port, method, path, headers, body, ns)
            assert got == status, (source, method, path, got, text)
            if status == 403:
                assert b"refused over plain HTTP from another host" in text, text
        assert d.stop() == 0


def test_doctor_warns_of_the_plain_http_listener_off_loopback(tmp_path):
    env = tmp_path / "mirvakd.env"
    env.write_text("MIRVAK_JMAP_ADDR=0.0.0.0:8080\n")
    r = subprocess.run([str(build_dir() / "app/quorvel/quorvel"), "doctor", "--env", str(env)], capture_output=True,
                       text=True, timeout=120, env={"PATH": "/usr/bin:/bin"})
    assert "[ WARN ] http-plain" in r.stdout and "MIRVAK_JMAP_ADDR=0.0.0.0:8080 is off loopback" in r.stdout, r.stdout
    env.write_text("MIRVAK_JMAP_ADDR=127.0.0.1:8080\n")
    r = subprocess.run([str(build_dir() / "app/quorvel/quorvel"), "doctor", "--env", str(env)], capture_output=True,
                       text=True, timeout=120, env={"PATH": "/usr/bin:/bin"})
    assert "http-plain" not in r.stdout, r.stdout


def test_sieve_scan_reads_a_make_run_store_by_the_default_data_dir(mirvakd):
    # A store where `make run` keeps it: ./var/data of the directory it runs in.
    m = mirvakd
    m.data_dir = m.data_dir.parent / "var" / "data"
    m.data_dir.parent.mkdir()
    d = m.start()
    scan = str(build_dir() / "app/mirvak-sieve-scan/mirvak-sieve-scan")
    cwd = m.data_dir.parent.parent
    (cwd / "var" / "admin.env").write_text("MIRVAK_ADMIN_CLIENT_ID=ops\nMIRVAK_ADMIN_CLIENT_SECRET=x\n")
    for args in (["--env-file", "var/admin.env"], [] if not os.path.exists("/etc/quorvel/mirvakd.env") else None):
        if args is None:
            continue
        r = subprocess.run([scan, *args], cwd=cwd, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0 and "0 stored Sieve script(s) checked" in r.stdout, (args, r.stdout, r.stderr)
    assert d.stop() == 0


# A program of another user's making that holds a port, as on a `make run` machine.
HOLDER = """
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
sys.stdin.read()
"""
INSTALLED_HINT = ("; a socket of root's is the service manager's where a socket unit of the server's (mirvakd-*.socket) "
                  "holds another address of the port: "
                  "`quorvel doctor` names the difference")


@pytest.mark.parametrize("handed_over", [False, True], ids=["make-run", "sockets-handed-over"])
def test_a_start_that_stops_on_a_taken_port_names_the_holder(mirvakd, handed_over):
    """The error names the port's listening socket, its owner and the process that holds it; the hint that a
    socket of root's may be the service manager's comes only where the service manager handed sockets over (or a
    socket unit of mirvakd is installed), and no "listening" line is printed."""
    installed = any(n.startswith("mirvakd") and n.endswith(".socket")
                    for d in ("/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system",
                              "/lib/systemd/system") if os.path.isdir(d) for n in os.listdir(d))
    if installed and not handed_over:
        pytest.skip("this machine has a socket unit of mirvakd")
    holder = subprocess.Popen(["/usr/bin/python3", "-c", HOLDER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        port = int(holder.stdout.readline())
        # The metrics listener is the last of the start's listeners: all the others are bound before it.
        extra = {"MIRVAK_METRICS_ADDR": f"127.0.0.1:{port}"}
        if handed_over:
            http_sock = socket.socket()
            http_sock.bind(("127.0.0.1", 0))
            http_sock.listen()
            extra["MIRVAK_JMAP_ADDR"] = f"127.0.0.1:{http_sock.getsockname()[1]}"
            with http_sock:
                proc = activated(mirvakd, [http_sock], extra)
                out, _ = proc.communicate(timeout=30)
            code, log = proc.returncode, out
            error = next((line for line in out.splitlines() if line.startswith("Error: ")), out)
        else:
            code, d = mirvakd.run_to_exit(extra)
            log, error = d.log, d.stderr.strip()
    finally:
        holder.stdin.close()
        holder.wait(10)
    assert code == 1, log
    uid = os.getuid()
    owner = f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    hint = INSTALLED_HINT if uid == 0 and (handed_over or installed) else ""
    assert error == (f'Error: "MIRVAK_METRICS_ADDR=127.0.0.1:{port}: Address already in use (held by '
                     f'127.0.0.1:{port}, a listening socket of {owner}, process python3 (pid {holder.pid}){hint})"'), \
        error
    assert [line for line in log.splitlines() if " listening " in line and "_addr=" in line] == [], log
