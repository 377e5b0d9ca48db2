"""`quorvel doctor` against a real mirvakd started on loopback (its listeners,
SMTP greeting, the JMAP authentication probe, metrics and an implicit-TLS
listener), against certificates served by openssl s_server, and with
stand-ins for the host tools this machine has no real form of (systemd's
systemctl, fdbcli, fdbbackup and the separate mirvak-domain-reparent tool).
Each row's pass, warning and failure come from arranging the condition."""

import datetime
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import build_dir, free_port, mirvakd_binary
from quorvel_checks import (DOCTOR_ROWS, Listener, TlsServer, certificate, now, quorvel, rows, stand_ins)

ACTIVE = {"systemctl": 'echo active; exit 0'}


def env_file(tmp_path, **settings):
    path = tmp_path / "mirvakd.env"
    lines = ["# written by the test", ""]
    for k, v in settings.items():
        lines.append(f'{k}="{v}"' if k == "MIRVAK_SMTP_ADDR" else f"{k}={v}")
    path.write_text("\n".join(lines) + "\n")
    return path


def test_a_healthy_mirvakd_passes_every_probe(mirvakd, tmp_path):
    crt, key = certificate(tmp_path, "served", now() - datetime.timedelta(hours=1),
                           now() + datetime.timedelta(days=90, hours=1))
    d = mirvakd.start({"MIRVAK_TLS_CERT": str(crt), "MIRVAK_TLS_KEY": str(key), "MIRVAK_IMAPS_ADDR": "127.0.0.1:0"})
    addrs = {f"MIRVAK_{f.upper()}": d.addr(f.lower()) for f in
             ("SMTP_ADDR", "IMAP_ADDR", "JMAP_ADDR", "METRICS_ADDR", "IMAPS_ADDR", "POP3_ADDR")}
    env = env_file(tmp_path, MIRVAK_HOSTNAME="localhost", **addrs)
    tools = stand_ins(tmp_path / "bin", {
        **ACTIVE,
        "fdbcli": 'echo "The database is available."',
        "fdbbackup": 'echo "The backup on tag \\`default\' is restorable but continuing to default."',
        "mirvak-domain-reparent": 'echo \'{"accountsSeen":4,"domainsSeen":2,"danglingCount":0,'
                                  '"crossTenantCount":0,"truncated":false}\'',
    })
    r = quorvel("doctor", "--env", str(env), "--json", env=tools)
    got, doc = rows(r.stdout)
    assert list(got) == DOCTOR_ROWS
    assert {n: s for n, (s, _) in got.items()} == {n: "PASS" for n in DOCTOR_ROWS}, got
    assert (r.returncode, doc["ok"]) == (0, True)
    assert got["config"][1] == f"read {env} (7 settings)."
    assert got["listeners"][1].startswith("all 6 configured listeners answer: MIRVAK_IMAPS_ADDR=")
    assert got["smtp-banner"][1].startswith(f"{addrs['MIRVAK_SMTP_ADDR']} greets: 220 ")
    assert "401 and a WWW-Authenticate challenge" in got["jmap-auth"][1]
    assert got["parser-panics"][1] == "mirvak_parser_panics_total is 0."
    assert got["counters"][1].startswith("accepted=0 delivered=0 since this process started. (equal in this window)")
    cert = got["tls-cert"][1]
    assert cert.startswith(f"certificate on {addrs['MIRVAK_IMAPS_ADDR']} (SNI localhost) valid until ")
    assert "(90 days). The certificate is SELF-SIGNED" in cert
    assert got["domain-refs"][1] == ("4 account(s) across 2 domain(s) checked; every account's domain reference "
                                     "resolves, in its own tenant.")

    # The same report as text: rows, then the verdict.
    text = quorvel("doctor", "--env", str(env), env=tools)
    assert text.returncode == 0
    assert text.stdout.startswith("[ PASS ] config\n")
    assert text.stdout.endswith(f"verdict: ok ({len(DOCTOR_ROWS)} checks, 0 warnings)\n")

    # A listener that goes down fails the listener row and names it.
    d.stop()
    down = quorvel("doctor", "--env", str(env), env=tools)
    assert down.returncode == 1
    assert "[ FAIL ] listeners\n         configured listeners NOT answering:\n" in down.stdout
    assert f"MIRVAK_SMTP_ADDR={addrs['MIRVAK_SMTP_ADDR']} (Connection refused)" in down.stdout
    assert "verdict: fail — " in down.stdout


def test_an_unreadable_environment_falls_back_to_the_defaults(tmp_path):
    missing = tmp_path / "absent.env"
    r = quorvel("doctor", "--env", str(missing), "--json")
    got, doc = rows(r.stdout)
    assert got["config"] == ("WARN", f"cannot read {missing} (No such file or directory) — it is 640 root:mirvak on "
                             "fleet hosts, so run doctor as root to check the real configuration. Falling back to "
                             "mirvakd's compiled-in defaults; every listener check below is about THOSE, not about "
                             "what this host actually runs.")
    assert got["tls-cert"][0] == "WARN" and got["tls-cert"][1].startswith("no MIRVAK_IMAPS_ADDR configured")
    assert "MIRVAK_IMAP_ADDR=127.0.0.1:1143" in got["listeners"][1]
    assert r.returncode == (1 if not doc["ok"] else 0)


def greeter(banner):
    """A loopback peer that sends a fixed greeting and closes."""
    import socket
    import threading
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)

    def serve():
        while True:
            try:
                c, _ = srv.accept()
            except OSError:
                return
            try:
                if banner:
                    c.sendall(banner)
                    c.recv(100)
            except OSError:
                pass
            c.close()
    threading.Thread(target=serve, daemon=True).start()
    return srv


@pytest.mark.parametrize("banner,status,detail", [
    (b"220-first\r\n220 second\r\n", "PASS", "greets: 220-first"),
    (b"554 go away\r\n", "FAIL", 'answered "554 go away" where an SMTP greeting starts "220".'),
    (b"220-" + b"x" * 9000, "FAIL", ": greeting exceeded 8KB without terminating. Inbound mail is down"),
    (b"", "FAIL", ": connection closed before a greeting. Inbound"),
])
def test_smtp_greetings(tmp_path, banner, status, detail):
    srv = greeter(banner)
    try:
        env = env_file(tmp_path, MIRVAK_SMTP_ADDR=f"127.0.0.1:{srv.getsockname()[1]}")
        got, _ = rows(quorvel("doctor", "--env", str(env), "--json").stdout)
    finally:
        srv.close()
    assert got["smtp-banner"][0] == status and detail in got["smtp-banner"][1], got["smtp-banner"]


@pytest.mark.parametrize("case", ["expired", "expiring", "not yet valid", "issued"])
def test_the_certificate_probe_reads_what_is_served(tmp_path, case):
    t = now()
    window = {"expired": (t - datetime.timedelta(days=10), t - datetime.timedelta(days=1)),
              "expiring": (t - datetime.timedelta(days=10), t + datetime.timedelta(days=3, hours=1)),
              "not yet valid": (t + datetime.timedelta(days=1), t + datetime.timedelta(days=10)),
              "issued": (t - datetime.timedelta(days=1), t + datetime.timedelta(days=40))}[case]
    crt, key = certificate(tmp_path, "c", *window, cn="mail.example.test",
                           issuer_cn="Test Issuer" if case == "issued" else None)
    server = TlsServer(crt, key)
    try:
        target = f"127.0.0.1:{server.port}"
        env = env_file(tmp_path, MIRVAK_IMAPS_ADDR=target, MIRVAK_HELO="mail.example.test")
        got, _ = rows(quorvel("doctor", "--env", str(env), "--json").stdout)
    finally:
        server.stop()
    status, detail = got["tls-cert"]
    expected = {
        "expired": ("FAIL", f"the certificate on {target} EXPIRED at "),
        "expiring": ("FAIL", f"the certificate on {target} expires in 3 day(s) ("),
        "not yet valid": ("FAIL", f"the certificate on {target} is NOT YET VALID (notBefore "),
        "issued": ("PASS", f"certificate on {target} (SNI mail.example.test) valid until "),
    }[case]
    assert status == expected[0] and detail.startswith(expected[1]), detail
    assert ("SELF-SIGNED" in detail) == (case in ("expired", "expiring")), detail


def test_a_listener_that_never_completes_a_handshake(tmp_path):
    silent = Listener()
    try:
        env = env_file(tmp_path, MIRVAK_IMAPS_ADDR=f"127.0.0.1:{silent.port}", MIRVAK_HELO="not a name")
        got, _ = rows(quorvel("doctor", "--env", str(env), "--json").stdout)
    finally:
        silent.close()
    # The server name is refused before anything is sent.
    assert got["tls-cert"] == ("FAIL", f'TLS probe of 127.0.0.1:{silent.port} failed: "not a name" is not a valid '
                                       "TLS server name: character \" \" not allowed in a DNS name")


def test_a_certificate_issued_to_another_name_fails(tmp_path):
    crt, key = certificate(tmp_path, "other", now() - datetime.timedelta(days=1), now() + datetime.timedelta(days=40),
                           cn="other.example.net", issuer_cn="Test Issuer")
    server = TlsServer(crt, key)
    try:
        target = f"127.0.0.1:{server.port}"
        env = env_file(tmp_path, MIRVAK_IMAPS_ADDR=target, MIRVAK_HELO="mail.example.test")
        got, _ = rows(quorvel("doctor", "--env", str(env), "--json").stdout)
    finally:
        server.stop()
    assert got["tls-cert"][0] == "FAIL"
    assert got["tls-cert"][1].startswith(f"the certificate on {target} is not issued to mail.example.test (the name "
                                         "clients ask for)"), got["tls-cert"]


class Dripper:
    """A loopback server that, on every connection, sends head and then one byte of drip a second, forever;
    or, when keep_open, sends the whole of head at once and then keeps the connection open without a word."""

    def __init__(self, head, drip=b"", keep_open=False):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stopped = threading.Event()
        self.head, self.drip, self.keep_open = head, drip, keep_open
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while not self.stopped.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(c,), daemon=True).start()

    def one(self, c):
        try:
            c.sendall(self.head)
            while not self.stopped.wait(1):
                if not self.keep_open:
                    c.sendall(self.drip[:1] or b"x")
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.stopped.set()
        self.sock.close()


def test_slow_servers_do_not_hold_the_doctor(tmp_path):
    # A TLS record that never finishes arriving, a listener that never speaks, a metrics page that drips, and one
    # that answers in full and then keeps the connection open: each row has its answer within its own deadline.
    tls_drip = Dripper(b"\x16\x03\x03\x40\x00")
    silent = Listener()
    metrics_drip = Dripper(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n# HELP")
    body = b"mirvak_parser_panics_total 0\nmirvak_smtp_accepted_total 1\nmirvak_delivered_total 1\n"
    metrics_open = Dripper(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body,
                           keep_open=True)
    runs = {}
    try:
        for name, settings in {
            # In the order they are waited for, quickest first, so each elapsed time is its own.
            "metrics kept open": {"MIRVAK_METRICS_ADDR": f"127.0.0.1:{metrics_open.port}"},
            "tls drip": {"MIRVAK_IMAPS_ADDR": f"127.0.0.1:{tls_drip.port}"},
            "tls silent": {"MIRVAK_IMAPS_ADDR": f"127.0.0.1:{silent.port}"},
            "metrics drip": {"MIRVAK_METRICS_ADDR": f"127.0.0.1:{metrics_drip.port}"},
        }.items():
            (tmp_path / name).mkdir()
            env = env_file(tmp_path / name, MIRVAK_HELO="mail.example.test", **settings)
            runs[name] = (time.monotonic(), subprocess.Popen(
                [str(build_dir() / "app" / "quorvel" / "quorvel"), "doctor", "--env", str(env), "--json"],
                stdout=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL))
        done = {}
        for name, (started, proc) in runs.items():
            out, _ = proc.communicate(timeout=120)
            done[name] = (time.monotonic() - started, rows(out)[0])
    finally:
        for proc in (p for _, p in runs.values()):
            if proc.poll() is None:
                proc.kill()
        for server in (tls_drip, silent, metrics_drip, metrics_open):
            server.close()
    for name in ("tls drip", "tls silent"):
        elapsed, got = done[name]
        port = tls_drip.port if name == "tls drip" else silent.port
        assert got["tls-cert"] == ("FAIL", f"TLS probe of 127.0.0.1:{port} failed: TLS handshake with "
                                           f"127.0.0.1:{port} did not complete within 15s"), got["tls-cert"]
        assert elapsed < 60, (name, elapsed)
    elapsed, got = done["metrics drip"]
    assert got["metrics"] == ("WARN", f"metrics endpoint 127.0.0.1:{metrics_drip.port} unreachable (no complete answer "
                                      f"from 127.0.0.1:{metrics_drip.port} within 30s) — cannot read counters.")
    assert elapsed < 75, elapsed
    elapsed, got = done["metrics kept open"]
    assert got["parser-panics"] == ("PASS", "mirvak_parser_panics_total is 0."), got
    assert elapsed < 15, elapsed


AUDIT = {
    "clean": ("0", '{"accountsSeen":3,"domainsSeen":1,"danglingCount":0,"crossTenantCount":0,"truncated": true}',
              "WARN", "3 account(s) across 1 domain(s) checked, and nothing wrong was found — BUT the walk stopped"),
    "problems": ("1", '{"accountsSeen":9,"domainsSeen":2,"danglingCount":2,"crossTenantCount":1,"truncated":false,'
                      '"undecodable":1}',
                 "WARN", "9 account(s) across 2 domain(s) checked: 2 account(s) name a domainId that does not exist, "
                         "1 account(s) are in a different tenant from their domain. Also: 1 stored row(s) did not "
                         "decode and were not checked.\nMail is UNAFFECTED"),
    "shape": ("0", '{"accountsSeen": 3}', "WARN",
              'mirvak-domain-reparent audit did not answer in the expected shape, so account/domain references were '
              'NOT checked. Output: {"accountsSeen": 3}'),
    "failed": ("2", "", "WARN", "mirvak-domain-reparent audit failed, so references were NOT checked: cannot open"),
}


@pytest.mark.parametrize("case", sorted(AUDIT))
def test_the_domain_reference_audit(tmp_path, case):
    code, out, status, detail = AUDIT[case]
    tools = stand_ins(tmp_path / "bin", {
        "mirvak-domain-reparent": f"[ \"$1 $2\" = 'audit --json' ] || exit 9\necho '{out}'\n"
                                  f"echo 'cannot open the store' >&2\nexit {code}"})
    got, _ = rows(quorvel("doctor", "--env", str(tmp_path / "none.env"), "--json", env=tools).stdout)
    assert got["domain-refs"][0] == status and got["domain-refs"][1].startswith(detail), got["domain-refs"]


def test_without_the_audit_tool_the_row_says_so(tmp_path):
    got, _ = rows(quorvel("doctor", "--env", str(tmp_path / "none.env"), "--json").stdout)
    # Nothing to act on: a row that cannot apply passes and says why, so that a WARN always means something.
    assert got["domain-refs"][0] == "PASS"
    assert got["domain-refs"][1].startswith("not checked: mirvak-domain-reparent is not installed on this host.")
    # No package of this system ships the tool, so the advice names none.
    assert "None of this system's packages ships it" in got["domain-refs"][1]
    assert "quorvel-tools" not in got["domain-refs"][1]


# (case, lines of the environment file, status of the config row, its message)
CONFIG = [
    ("known names", ["MIRVAK_SMTP_ADDR=127.0.0.1:2525", "MIRVAK_HOSTNAME=mx.example"], "PASS", "read {} (2 settings)."),
    ("a misspelt name", ["MIRVAK_SMTP_ADDR=127.0.0.1:2525", "MIRVAK_MAX_MESSAGE_BYTE=52428800"], "WARN",
     "read {} (1 settings, and 1 name mirvakd does not know):\n  MIRVAK_MAX_MESSAGE_BYTE=\"52428800\": unknown "
     "setting MIRVAK_MAX_MESSAGE_BYTE is ignored (did you mean MIRVAK_MAX_MESSAGE_BYTES?)\nA name mirvakd does not "
     "know is ignored"),
    ("lines the unit does not get", ["MIRVAK_SMTP_ADDR 127.0.0.1:2525", "export MIRVAK_IMAP_ADDR=127.0.0.1:1143"],
     "WARN", "read {} (0 settings):\n  line 2: \"MIRVAK_SMTP_ADDR 127.0.0.1:2525\" has no \"=\"; systemd skips the "
     "line\n  line 3: \"export MIRVAK_IMAP_ADDR=\" is shell syntax, which systemd does not read"),
    ("a value mirvakd refuses", ["MIRVAK_LIMIT_CONNS_PER_IP=sixty", "MIRVAK_SMPT_ADDR=x"], "FAIL",
     "read {} (1 settings, and 1 name mirvakd does not know), which mirvakd refuses to start with:\n"
     "  MIRVAK_LIMIT_CONNS_PER_IP=sixty is not a whole number"),
]


def test_the_config_row_fails_what_the_start_refuses_of_the_settings_read_together(tmp_path):
    # A grace every value of which parses, but that the start refuses: mirvakd's own check, on this host's PATH.
    env = tmp_path / "mirvakd.env"
    env.write_text("MIRVAK_BLOB_GC_GRACE_SECS=3600\n")
    path = dict(os.environ, PATH=f"{mirvakd_binary().parent}:{os.environ['PATH']}")
    got, _ = rows(quorvel("doctor", "--env", str(env), "--json", env=path).stdout)
    assert got["config"][0] == "FAIL", got["config"]
    assert got["config"][1].startswith(f"read {env} (1 settings), which mirvakd refuses to start with:\n  "
                                       "MIRVAK_BLOB_GC_GRACE_SECS=3600 is shorter than the outbound retry window "
                                       "(58860s)"), got["config"][1]
    env.write_text("MIRVAK_BLOB_GC_GRACE_SECS=86400\n")
    got, _ = rows(quorvel("doctor", "--env", str(env), "--json", env=path).stdout)
    assert got["config"][0] == "PASS", got["config"]


@pytest.mark.parametrize("case, lines, status, message", CONFIG, ids=[c[0] for c in CONFIG])
def test_the_config_row_says_what_mirvakd_would_of_the_file(tmp_path, case, lines, status, message):
    env = tmp_path / "mirvakd.env"
    env.write_text("# written by the test\n" + "\n".join(lines) + "\n")
    got, _ = rows(quorvel("doctor", "--env", str(env), "--json").stdout)
    assert got["config"][0] == status, got["config"]
    assert got["config"][1].startswith(message.format(env)), got["config"][1]


@pytest.mark.parametrize("tool,script,row,status,detail", [
    ("fdbcli", 'echo "The database is unavailable; type status for more information."', "foundationdb", "FAIL",
     "the database is NOT available: The database is unavailable"),
    ("fdbbackup", 'echo "No previous backups found."', "backup", "WARN",
     "fdbbackup answered but reports NO running backup.\nNo previous backups found."),
    ("systemctl", "echo failed; exit 3", "mirvakd-unit", "FAIL", 'mirvakd.service is "failed". Look at'),
])
def test_host_tool_answers(tmp_path, tool, script, row, status, detail):
    tools = stand_ins(tmp_path / "bin", {tool: script})
    env = env_file(tmp_path, MIRVAK_FDB_CLUSTER_FILE="/etc/foundationdb/fdb.cluster")
    got, _ = rows(quorvel("doctor", "--env", str(env), "--json", env=tools).stdout)
    assert got[row][0] == status and got[row][1].startswith(detail), got[row]


def test_the_cluster_rows_pass_on_the_embedded_store_and_say_why(tmp_path):
    # Whatever the FoundationDB tools would say: the server's environment names no cluster.
    tools = stand_ins(tmp_path / "bin", {"fdbcli": "exit 1", "fdbbackup": 'echo "No previous backups found."'})
    env = env_file(tmp_path, MIRVAK_DATA_DIR="/var/lib/quorvel/data")
    got, _ = rows(quorvel("doctor", "--env", str(env), "--json", env=tools).stdout)
    assert got["foundationdb"] == ("PASS", "not used: the environment file names no MIRVAK_FDB_CLUSTER_FILE, so the "
                                           "server keeps its data in its embedded store under /var/lib/quorvel/data "
                                           "(no FoundationDB cluster to ask).")
    assert got["backup"] == ("PASS", "FoundationDB's backup does not apply: the server's store is the embedded one "
                                     "under /var/lib/quorvel/data, which is backed up by copying that directory "
                                     "(docs/operations.md, Backup and restore); this row cannot see such a copy.")
    # With a cluster named, the same tools' answers are findings.
    env = env_file(tmp_path, MIRVAK_FDB_CLUSTER_FILE="/etc/foundationdb/fdb.cluster")
    got, _ = rows(quorvel("doctor", "--env", str(env), "--json", env=tools).stdout)
    assert got["foundationdb"][0] == "FAIL" and got["backup"][0] == "WARN"
