"""mirvakd's identity wiring: logins of a directory domain against a real LDAP directory (slapd,
started here on loopback with STARTTLS under the test CA), the verified-credential cache, the
tenant-move write fence on registry writes, and the TOTP sealing key.

Local accounts come from mirvak-seed; logins are made with python3's imaplib.
"""

import imaplib
import re
import secrets
import socket
import subprocess
import time
import urllib.request

import pytest

from conftest import free_port, run_seed, tool

DOMAIN = "dir.test"
LOCAL_PASSWORD = "local-pw-4-dir"
BASE = "dc=example,dc=org"
ADMIN_DN = f"cn=admin,{BASE}"
ADMIN_PW = "admin-secret"


def person(uid, mail, password, name):
    return (f"dn: uid={uid},ou=people,{BASE}\nobjectClass: inetOrgPerson\nuid: {uid}\ncn: {name}\nsn: {name}\n"
            f"displayName: {name}\nmail: {mail}\nuserPassword: {password}\n\n")


PEOPLE = (person("user0", f"user0@{DOMAIN}", "user0-dir-pw", "User Zero")
          + person("alice", f"alice@{DOMAIN}", "alice-dir-pw", "Alice")
          + person("bob", f"bob@{DOMAIN}", "bob-dir-pw", "Bob"))


class Slapd:
    """slapd on a loopback port with one mdb database under a temporary directory."""

    def __init__(self, d, pki, ldif):
        (d / "db").mkdir()
        (d / "slapd.conf").write_text(
            "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\ninclude /etc/ldap/schema/nis.schema\n"
            f"pidfile {d}/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
            f"TLSCACertificateFile {pki}/ca.pem\nTLSCertificateFile {pki}/cell.pem\n"
            f"TLSCertificateKeyFile {pki}/cell.key\n"
            f"database mdb\nmaxsize 16777216\nsuffix \"{BASE}\"\nrootdn \"{ADMIN_DN}\"\nrootpw {ADMIN_PW}\n"
            f"directory {d}/db\n"
            "access to attrs=userPassword by self read by anonymous auth by * none\n"
            "access to * by * read\n")
        (d / "base.ldif").write_text(
            f"dn: {BASE}\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
            f"dn: ou=people,{BASE}\nobjectClass: organizationalUnit\nou: people\n\n" + ldif)
        subprocess.run(["/usr/sbin/slapadd", "-q", "-f", str(d / "slapd.conf"), "-l", str(d / "base.ldif")],
                       check=True, capture_output=True)
        self.port = free_port()
        self.url = f"ldap://127.0.0.1:{self.port}"
        self.log = d / "slapd.log"
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(["/usr/sbin/slapd", "-d", "0", "-f", str(d / "slapd.conf"),
                                          "-h", self.url + "/"], stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise AssertionError("slapd did not start: " + self.log.read_text(errors="replace"))
                time.sleep(0.05)

    def delete(self, uid):
        subprocess.run(["ldapdelete", "-x", "-H", self.url, "-D", ADMIN_DN, "-w", ADMIN_PW,
                        f"uid={uid},ou=people,{BASE}"], check=True, capture_output=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@pytest.fixture
def slapd(tmp_path, pki):
    d = tmp_path / "slapd"
    d.mkdir()
    s = Slapd(d, pki, PEOPLE)
    yield s
    s.stop()


def seed(mirvakd, domain=DOMAIN, accounts=1):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": LOCAL_PASSWORD}), "--tenant", "Directory", "--domain",
             domain, "--mailboxes", str(accounts), "--msgs-per-mailbox", "1", "--bytes-per-mailbox", "2000",
             "--concurrency", "1")


def directory_env(slapd, pki, **extra):
    env = {"MIRVAK_LDAP_URL": slapd.url, "MIRVAK_LDAP_CA_FILE": str(pki / "ca.pem"),
           "MIRVAK_LDAP_DOMAINS": DOMAIN, "MIRVAK_LDAP_BASE": f"ou=people,{BASE}",
           "MIRVAK_LDAP_TIMEOUT_MS": "5000"}
    env.update(extra)
    return env


def imap_login(d, user, password):
    """The tagged answer to LOGIN: ("OK", text) or ("NO", text)."""
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port))
    try:
        typ, data = c.login(user, password)
        c.logout()
        return typ, data[0].decode()
    except imaplib.IMAP4.error as e:
        return "NO", str(e)


def metric(d, name):
    with urllib.request.urlopen(f"http://{d.addr('metrics_addr')}/metrics", timeout=10) as r:
        body = r.read().decode()
    m = re.search(rf"^{name} (\d+)", body, re.M)
    assert m, name
    return int(m.group(1))


def test_directory_domains_log_in_against_the_directory(mirvakd, slapd, pki):
    seed(mirvakd)
    d = mirvakd.start(directory_env(slapd, pki))
    line = d.wait_for(f"external directory on; these domains authenticate against it and their{' ' * 22}local "
                      "passwords are not consulted")
    assert DOMAIN in line and "auto_provision=true" in line, line

    # An account of the directory's domain that also has a local password:
    # the directory's password counts, the local one does not.
    assert imap_login(d, f"user0@{DOMAIN}", LOCAL_PASSWORD)[0] == "NO"
    assert imap_login(d, f"user0@{DOMAIN}", "user0-dir-pw")[0] == "OK"

    # A person only the directory knows is provisioned at the first login.
    assert imap_login(d, f"Alice@{DOMAIN.upper()}", "alice-dir-pw")[0] == "OK"
    d.wait_for("provisioned an account from the directory")
    assert imap_login(d, f"alice@{DOMAIN}", "wrong")[0] == "NO"
    assert imap_login(d, f"alice@{DOMAIN}", "alice-dir-pw")[0] == "OK"

    # Removed from the directory: no more mail access, whatever is stored.
    slapd.delete("user0")
    slapd.delete("alice")
    assert imap_login(d, f"user0@{DOMAIN}", "user0-dir-pw")[0] == "NO"
    assert imap_login(d, f"alice@{DOMAIN}", "alice-dir-pw")[0] == "NO"
    # A domain the directory does not own still uses local passwords.
    assert imap_login(d, "nobody@elsewhere.test", "x")[0] == "NO"
    assert d.stop() == 0


def test_an_unreachable_directory_is_a_temporary_failure(mirvakd, slapd, pki):
    seed(mirvakd)
    d = mirvakd.start(directory_env(slapd, pki, MIRVAK_LDAP_TIMEOUT_MS="2000"))
    slapd.stop()
    typ, text = imap_login(d, f"user0@{DOMAIN}", LOCAL_PASSWORD)
    assert typ == "NO" and "UNAVAILABLE" in text, text
    d.wait_for("the directory could not be consulted")
    assert d.stop() == 0


def test_registry_writes_of_a_paused_tenant_are_refused(mirvakd, slapd, pki):
    seed(mirvakd)
    pause = str(tool("test/tools/mirvak-test-pause"))

    def set_pause(action):
        r = subprocess.run([pause, str(mirvakd.data_dir), DOMAIN, action], env=mirvakd.environment(),
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr

    set_pause("set")
    d = mirvakd.start(directory_env(slapd, pki))
    d.wait_for("write fence active: writes are being refused for a tenant move tenants=1 domains=1")
    # Provisioning a directory user writes an account into the paused
    # tenant: refused, and the login is answered as a temporary failure.
    typ, text = imap_login(d, f"bob@{DOMAIN}", "bob-dir-pw")
    assert typ == "NO" and "UNAVAILABLE" in text, text
    line = d.wait_for("could not provision a directory user")
    assert "tenant move" in line or "paused" in line, line
    # A login that writes nothing still works.
    assert imap_login(d, f"user0@{DOMAIN}", "user0-dir-pw")[0] == "OK"
    assert d.stop() == 0

    set_pause("clear")
    d = mirvakd.start(directory_env(slapd, pki))
    assert imap_login(d, f"bob@{DOMAIN}", "bob-dir-pw")[0] == "OK"
    d.wait_for("provisioned an account from the directory")
    assert d.stop() == 0


@pytest.mark.parametrize("secs,cached", [(None, True), ("0", False)])
def test_the_credential_cache_answers_repeated_logins(mirvakd, secs, cached):
    seed(mirvakd)
    d = mirvakd.start({} if secs is None else {"MIRVAK_CRED_CACHE_SECS": secs})
    for _ in range(3):
        assert imap_login(d, f"user0@{DOMAIN}", LOCAL_PASSWORD)[0] == "OK"
    # A wrong password is never answered from the cache.
    assert imap_login(d, f"user0@{DOMAIN}", "wrong")[0] == "NO"
    hits, misses = metric(d, "mirvak_cred_cache_hits_total"), metric(d, "mirvak_cred_cache_misses_total")
    if cached:
        assert (hits, misses) == (2, 2)
    else:
        assert (hits, misses) == (0, 4)
    assert d.stop() == 0


def test_the_totp_sealing_key_is_the_master_key(mirvakd, tmp_path):
    good = tmp_path / "master.key"
    good.write_text(secrets.token_hex(32) + "\n")
    d = mirvakd.start({"MIRVAK_DNS_MASTER_KEY_FILE": str(good)})
    d.wait_for("TOTP secrets are sealed under the master key")
    assert d.stop() == 0

    bad = tmp_path / "short.key"
    bad.write_text("abcd\n")
    # A master key file that holds no key ends the start.
    code, d = mirvakd.run_to_exit({"MIRVAK_DNS_MASTER_KEY_FILE": str(bad)})
    assert code == 78, d.log
    assert "need 32 bytes" in d.stderr and "MIRVAK_DNS_MASTER_KEY_FILE=" in d.stderr, d.stderr
    assert not d.lines_with("TOTP secrets are sealed")
