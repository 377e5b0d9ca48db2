"""quorvel's admin API client and `quorvel dns-check` against a running
mirvakd: the client takes a token with the client credential, finds or
creates a tenant, a domain and an account (a second run finds them all and
creates nothing), and turns the server's refusals into its guided messages;
dns-check lists what the platform expects a domain to publish and, with
--wait, polls the server's own verification (which looks the records up in
the loopback DNS stub) until every probed record is live."""

import json
import os
import subprocess
import uuid

import pytest
import requests

import dnsstub
from conftest import build_dir

CLIENT_ID = "quorvel-ops"
SECRET = "a-long-random-admin-secret-for-quorvel-tests"
ADMIN = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET}


def binary(*parts):
    path = build_dir().joinpath(*parts)
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return str(path)


def provision(addr, *args, secret=SECRET):
    r = subprocess.run([binary("test", "tools", "quorvel-test-run"), "provision", addr, CLIENT_ID, secret, *args],
                       capture_output=True, text=True, timeout=60)
    return r.returncode, (json.loads(r.stdout) if r.returncode == 0 else r.stderr)


def dns_check(*args, env=None):
    return subprocess.run([binary("app", "quorvel", "quorvel"), "dns-check", *args], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, **(env or {})))


def token(addr):
    r = requests.post(f"http://{addr}/admin/api/oauth/token", timeout=10, data={
        "grant_type": "client_credentials", "client_id": CLIENT_ID, "client_secret": SECRET})
    return {"Authorization": f"Bearer {r.json()['access_token']}"}


def unique_domain():
    return f"q{uuid.uuid4().hex[:10]}.example"


def test_provisioning_creates_once_and_then_finds_everything(mirvakd):
    d = mirvakd.start(ADMIN)
    addr = d.addr("jmap_addr")
    domain = unique_domain()
    code, first = provision(addr, "Acme Mail", domain, "alice", "Alice Example", "a-password-for-alice-42")
    assert code == 0, first
    assert (first["tenantCreated"], first["domainCreated"], first["accountCreated"]) == (True, True, True)
    code, second = provision(addr, "Acme Mail", domain, "alice", "Alice Example", "a-password-for-alice-42")
    assert code == 0, second
    assert (second["tenantCreated"], second["domainCreated"], second["accountCreated"]) == (False, False, False)
    assert (second["tenantId"], second["domainId"]) == (first["tenantId"], first["domainId"])

    # What the server holds: one tenant of that name, one account, one domain.
    auth = token(addr)
    tenants = requests.get(f"http://{addr}/admin/api/tenants?limit=50", headers=auth, timeout=10).json()["items"]
    assert [t["id"] for t in tenants if t["name"] == "Acme Mail"] == [first["tenantId"]]
    accounts = requests.get(f"http://{addr}/admin/api/tenants/{first['tenantId']}/accounts", headers=auth,
                            timeout=10).json()["items"]
    assert [a["address"] for a in accounts] == [f"alice@{domain}"]
    domains = requests.get(f"http://{addr}/admin/api/domains", headers=auth, timeout=10).json()["items"]
    assert [x["domainId"] for x in domains if x["domain"] == domain] == [first["domainId"]]

    # A second account in the same tenant and domain is created beside the first.
    code, bob = provision(addr, "Acme Mail", domain, "bob", "Bob", "a-password-for-bob-4242")
    assert code == 0 and (bob["tenantCreated"], bob["domainCreated"], bob["accountCreated"]) == (False, False, True)


def test_refusals_carry_the_servers_answer(mirvakd):
    d = mirvakd.start(ADMIN)
    addr = d.addr("jmap_addr")
    code, wrong = provision(addr, "Acme", unique_domain(), "alice", "Alice", secret="not-the-secret-at-all-000")
    assert code == 3
    assert wrong == ("the admin API refused the client credential (401). The credential in /etc/quorvel/admin.env "
                     "does not match what mirvakd loaded — if the file changed after mirvakd started, restart "
                     "mirvakd.\n")
    domain = unique_domain()
    code, bad = provision(addr, "Acme", domain, "bad local", "Bad")
    assert code == 3
    assert bad.startswith(f"creating bad local@{domain} answered 400: "), bad


def test_a_server_without_an_admin_client_is_named(mirvakd):
    d = mirvakd.start()
    code, refused = provision(d.addr("jmap_addr"), "Acme", unique_domain(), "alice", "Alice")
    assert code == 3
    assert refused.startswith("the admin API answered 503 — mirvakd is running with NO admin client configured")


def test_nothing_listening_is_a_connect_error(tmp_path):
    from conftest import free_port
    addr = f"127.0.0.1:{free_port()}"
    code, refused = provision(addr, "Acme", unique_domain(), "alice", "Alice")
    assert code == 3 and refused.startswith(f"cannot connect to {addr}: "), refused


def env_file(tmp_path, addr, **extra):
    path = tmp_path / "mirvakd.env"
    lines = ["# written by the test", f"MIRVAK_JMAP_ADDR={addr}", f"MIRVAK_ADMIN_CLIENT_ID={CLIENT_ID}",
             f'MIRVAK_ADMIN_CLIENT_SECRET="{SECRET}"'] + [f"{k}={v}" for k, v in extra.items()]
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def test_dns_check_answers_when_the_resolver_never_does(mirvakd, tmp_path):
    """The platform checks DNS while it answers the domain routes: with a resolver that takes every query and
    answers none, the answers still come within the client's read limit, and the records read as not seen."""
    import socket
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 0))
    try:
        d = mirvakd.start({**ADMIN, "MIRVAK_DNS_SERVER": f"127.0.0.1:{sink.getsockname()[1]}"})
        addr = d.addr("jmap_addr")
        domain = unique_domain()
        code, made = provision(addr, "Dns Silent", domain, "alice", "Alice", "a-password-for-alice-42")
        assert code == 0, made
        r = dns_check("--domain", domain, "--env", env_file(tmp_path, addr))
        assert "timed out" not in r.stderr, r.stderr
        assert r.returncode == 1 and "\nverdict: not yet — " in r.stdout, r.stdout + r.stderr
        assert "VERIFIED" not in r.stdout
    finally:
        sink.close()


def test_dns_check_lists_and_waits_for_the_records(mirvakd, tmp_path):
    dnsstub.negative_ttl(0)  # a name looked up before it is published is not remembered as missing
    d = mirvakd.start(ADMIN)
    addr = d.addr("jmap_addr")
    domain = unique_domain()
    code, made = provision(addr, "Dns Check", domain, "alice", "Alice", "a-password-for-alice-42")
    assert code == 0, made
    # The environment file names the wildcard form of the listener; dns-check dials loopback.
    env = env_file(tmp_path, "0.0.0.0:" + addr.rsplit(":", 1)[1])

    r = dns_check("--domain", domain, "--env", env)
    assert r.returncode == 1, r.stderr
    assert r.stdout.startswith(f"DNS records the platform expects for {domain}\n" + "=" * 50 + "\n")
    assert "  status: not seen yet\n" in r.stdout
    assert "  status: not checked (publish it; the platform does not probe this type)\n" in r.stdout
    assert "\nverdict: not yet — " in r.stdout

    j = dns_check("--domain", domain, "--env", env, "--json")
    assert j.returncode == 1 and j.stderr == ""
    doc = json.loads(j.stdout)
    assert (doc["domain"], doc["domainId"], doc["ok"]) == (domain, made["domainId"], False)
    assert list(doc["records"][0]) == ["checked", "name", "purpose", "recordType", "value", "verified"]
    pending = [rec for rec in doc["records"] if rec["checked"] and not rec["verified"]]
    assert pending, doc

    # A limit longer than the clock can count is no limit: it keeps polling instead of timing out at once.
    endless = subprocess.Popen([binary("app", "quorvel", "quorvel"), "dns-check", "--domain", domain, "--addr", addr,
                                "--env", env, "--wait", "--timeout", "18446744073709551615"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(os.environ, QUORVEL_DNS_CHECK_POLL_SECS="1"))
    try:
        for line in endless.stdout:
            if line.startswith("--wait: polling"):
                assert line.startswith("--wait: polling every 1s for up to 18446744073709551615 minute(s).")
                break
        with pytest.raises(subprocess.TimeoutExpired):
            endless.wait(3)
    finally:
        endless.kill()
        rest, _ = endless.communicate(timeout=10)
    assert "timed out" not in rest

    # --wait polls the server's verification; the records are published while it waits.
    w = subprocess.Popen([binary("app", "quorvel", "quorvel"), "dns-check", "--domain", domain, "--addr", addr,
                          "--env", env, "--wait", "--timeout", "+1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, QUORVEL_DNS_CHECK_POLL_SECS="1"))
    head = []
    for line in w.stdout:
        head.append(line)
        if line.startswith("--wait: polling"):
            break
    for rec in pending:
        dnsstub.add(rec["name"], rec["recordType"], rec["value"], ttl=0)
    rest, err = w.communicate(timeout=90)
    w.stdout = "".join(head) + rest
    assert w.returncode == 0, w.stdout + err
    flips = [line for line in w.stdout.splitlines() if line.endswith(": not seen yet -> VERIFIED")]
    assert len(flips) == len(pending), w.stdout
    assert "\n--wait: polling every 1s for up to 1 minute(s)." in w.stdout
    assert "\nall checked records verified (domain status: " in w.stdout
    assert w.stdout.rstrip("\n").splitlines()[-1].startswith(
        "verdict: ok — every record the platform probes is live in public DNS (")

    # Once everything is live, --wait does not poll and --json prints only the document.
    again = dns_check("--domain", domain, "--env", env, "--wait", "--json")
    assert again.returncode == 0 and json.loads(again.stdout)["ok"] is True


def test_dns_check_refusals(mirvakd, tmp_path):
    d = mirvakd.start(ADMIN)
    addr = d.addr("jmap_addr")
    env = env_file(tmp_path, addr)
    missing = unique_domain()
    r = dns_check("--domain", missing, "--env", env)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == (f'the platform at {addr} does not host "{missing}" — dns-check reports what a REGISTERED '
                        "domain expects published. Register it first (the install's first-boot provisioning, or "
                        "POST /domains via the admin console), then re-run.\n")
    bad_secret = tmp_path / "bad.env"
    bad_secret.write_text(f"MIRVAK_JMAP_ADDR={addr}\nMIRVAK_ADMIN_CLIENT_ID={CLIENT_ID}\n"
                          "MIRVAK_ADMIN_CLIENT_SECRET=wrong-secret-for-this-test\n")
    r = dns_check("--domain", missing, "--env", str(bad_secret))
    assert r.returncode == 1 and r.stderr.startswith("the admin API refused the client credential (401).")
    assert f"The credential in {bad_secret} does not match" in r.stderr
    # The client secret goes only to this machine's loopback: nothing is dialled anywhere else.
    port = addr.rsplit(":", 1)[1]
    for elsewhere in ("192.0.2.1:80", f"10.0.0.1:{port}", "mail.example.com:8080", "127.0.0.1.example.net:80",
                      f"[2001:db8::1]:{port}"):
        r = dns_check("--domain", missing, "--env", env, "--addr", elsewhere)
        assert r.returncode == 1 and r.stdout == ""
        assert r.stderr.startswith(f'the admin API at "{elsewhere}" is not on this machine\'s loopback'), r.stderr
    for local in (addr, f"localhost:{port}"):
        r = dns_check("--domain", missing, "--env", env, "--addr", local)
        assert r.returncode == 1 and "does not host" in r.stderr, r.stderr
