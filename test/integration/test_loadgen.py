"""mirvak-loadgen against the real mirvakd over a store filled by mirvak-seed.

The load generator's accounts are the seeded ones (user<n>@<domain>, one
password); its counters are read from its own metrics endpoint, checked
with Prometheus' promtool, and what it delivered is read back over IMAP.
"""

import imaplib
import re
import subprocess
import time
import urllib.request

import pytest

from conftest import build_dir, free_port, refusing_port, run_seed

DOMAIN = "loadgen.example"
PASSWORD = "loadgenpw4imap"
ACCOUNTS = 2
MESSAGES = 1
WAIT = 20


def binary(name):
    path = build_dir() / "app" / name / name
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return path


@pytest.fixture
def seeded(mirvakd):
    """mirvakd over a store holding ACCOUNTS accounts with MESSAGES messages each."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Load", "--domain", DOMAIN,
             "--mailboxes", str(ACCOUNTS), "--msgs-per-mailbox", str(MESSAGES), "--bytes-per-mailbox", "2000",
             "--concurrency", "2")
    d = mirvakd.start()
    yield d
    assert d.stop() == 0


class Loadgen:
    def __init__(self, args, env_password=True):
        self.prom = f"127.0.0.1:{free_port()}"
        env = {"PATH": "/usr/bin:/bin", "NO_COLOR": "1"}
        if env_password:
            env["MIRVAK_LOADGEN_PASSWORD"] = PASSWORD
        self.proc = subprocess.Popen([str(binary("mirvak-loadgen"))] + args +
                                     ["--domain", DOMAIN, "--prom-addr", self.prom],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def scrape(self):
        with urllib.request.urlopen(f"http://{self.prom}/metrics", timeout=5) as r:
            assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
            return r.read().decode()

    def value(self, text, name):
        m = re.search(rf"^{name} (\S+)$", text, re.M)
        assert m, text
        return float(m.group(1))

    def wait_until(self, name, at_least):
        deadline = time.monotonic() + WAIT
        last = None
        while time.monotonic() < deadline:
            try:
                text = self.scrape()
                last = text
                if self.value(text, name) >= at_least:
                    return text
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError(f"{name} did not reach {at_least}:\n{last}")

    def finish(self):
        out, err = self.proc.communicate(timeout=60)
        assert out == "", out
        return self.proc.returncode, err


def inbox_sizes(d):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    sizes = []
    for n in range(ACCOUNTS):
        c = imaplib.IMAP4(host, int(port), timeout=WAIT)
        c.login(f"user{n}@{DOMAIN}", PASSWORD)
        typ, data = c.select("INBOX", readonly=True)
        assert typ == "OK", data
        sizes.append(int(data[0]))
        c.logout()
    return sizes


def test_idle_run_holds_its_sessions_hears_exists_and_serves_valid_metrics(seeded):
    imap = seeded.addr("imap_addr")
    lg = Loadgen(["idle", "--imap", imap, "--mailboxes", str(ACCOUNTS), "--idle", "4", "--ramp", "2",
                  "--duration", "12"])
    lg.wait_until("loadgen_imap_idle_active", 4)

    # A message appended to user1 reaches its two idling sessions as EXISTS.
    host, port = imap.rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    c.login(f"user1@{DOMAIN}", PASSWORD)
    typ, data = c.append("INBOX", None, None, b"Subject: wake up\r\n\r\nhello\r\n")
    assert typ == "OK", data
    c.logout()
    text = lg.wait_until("loadgen_imap_idle_exists_total", 2)
    assert lg.value(text, "loadgen_imap_idle_active") == 4
    assert lg.value(text, "loadgen_imap_idle_errors_total") == 0

    # Prometheus' own checker accepts the exposition.
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr

    code, err = lg.finish()
    assert code == 0, err
    assert f"loadgen mode=idle mailboxes={ACCOUNTS} domain={DOMAIN}" in err
    assert "idle: 4 of 4 sessions held at most, 0 errors, 2 EXISTS heard" in err, err
    assert PASSWORD not in err


def test_wrong_password_is_counted_and_retried(seeded):
    lg = Loadgen(["idle", "--imap", seeded.addr("imap_addr"), "--mailboxes", "1", "--idle", "1",
                  "--password", "not-the-password", "--duration", "5"], env_password=False)
    text = lg.wait_until("loadgen_imap_idle_errors_total", 2)
    assert lg.value(text, "loadgen_imap_idle_active") == 0
    code, err = lg.finish()
    assert code == 0, err
    assert "not-the-password" not in err


def test_inject_run_delivers_the_counted_messages(seeded):
    before = inbox_sizes(seeded)
    lg = Loadgen(["inject", "--smtp", seeded.addr("smtp_addr"), "--mailboxes", str(ACCOUNTS),
                  "--count", "20", "--inject-conns", "4", "--inject-rate", "0", "--body-size", "2000",
                  "--duration", "60"])
    code, err = lg.finish()
    assert code == 0, err
    assert re.search(r"inject: 20 messages in [0-9.]+s \([0-9.]+/s\), 0 errors, 0 unanswered", err), err
    deadline = time.monotonic() + WAIT
    while sum(inbox_sizes(seeded)) < sum(before) + 20 and time.monotonic() < deadline:
        time.sleep(0.5)
    assert sum(inbox_sizes(seeded)) == sum(before) + 20


def test_combined_run_times_push_to_idling_sessions(seeded):
    lg = Loadgen(["all", "--smtp", seeded.addr("smtp_addr"), "--imap", seeded.addr("imap_addr"),
                  "--mailboxes", str(ACCOUNTS), "--idle", str(ACCOUNTS), "--ramp", "0",
                  "--inject-conns", "1", "--inject-rate", "5", "--duration", "8"])
    text = lg.wait_until("loadgen_push_latency_seconds_count", 3)
    assert lg.value(text, "loadgen_smtp_errors_total") == 0
    code, err = lg.finish()
    assert code == 0, err
    assert re.search(r"push latency ms p50 [0-9.]+ ", err), err


def test_every_inject_run_stores_all_its_messages(seeded):
    """A second run sends new messages, not the first run's bytes again (which
    the server would accept and store only once)."""
    start = sum(inbox_sizes(seeded))
    for run in (1, 2):
        lg = Loadgen(["inject", "--smtp", seeded.addr("smtp_addr"), "--mailboxes", str(ACCOUNTS),
                      "--count", "12", "--inject-conns", "3", "--inject-rate", "0", "--body-size", "1000",
                      "--duration", "60"])
        code, err = lg.finish()
        assert code == 0, err
        assert re.search(r"inject: 12 messages in [0-9.]+s \([0-9.]+/s\), 0 errors, 0 unanswered", err), err
        deadline = time.monotonic() + WAIT
        while sum(inbox_sizes(seeded)) < start + 12 * run and time.monotonic() < deadline:
            time.sleep(0.5)
        assert sum(inbox_sizes(seeded)) == start + 12 * run, f"after run {run}"


def test_no_server_to_reach_fails_the_run():
    held, port = refusing_port()  # nothing listens there
    for mode, flag in (("inject", "--smtp"), ("idle", "--imap")):
        lg = Loadgen([mode, flag, f"127.0.0.1:{port}", "--mailboxes", "1", "--idle", "1",
                      "--inject-conns", "1", "--duration", "2"])
        code, err = lg.finish()
        assert code == 1, err
        assert f"{mode}: no connection could be made to 127.0.0.1:{port}" in err, err


def test_help_and_unknown_options_start_nothing(tmp_path):
    data = tmp_path / "data"
    env = {"PATH": "/usr/bin:/bin", "NO_COLOR": "1", "MIRVAK_DATA_DIR": str(data),
           "MIRVAK_SEED_PASSWORD": PASSWORD}
    for name in ("mirvak-seed", "mirvak-loadgen"):
        r = subprocess.run([str(binary(name)), "--help"], env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(f"usage: {name} "), r.stdout
        assert "--mailboxes N" in r.stdout
        assert r.stderr == ""
        r = subprocess.run([str(binary(name)), "--mailbox", "5"], env=env, capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 2, r.stderr
        assert 'unknown option "--mailbox"' in r.stderr, r.stderr
        assert f"usage: {name} " in r.stderr
    # The store filler opened nothing.
    assert not data.exists()


def test_seed_with_a_refused_password_fails_before_it_creates_anything(mirvakd):
    """A password the accounts could not take is refused before the store is opened, so a run again with a good one
    makes the accounts with it (not accounts left without a password, and their mail twice)."""
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    args = [str(binary("mirvak-seed")), "--tenant", "Load", "--domain", DOMAIN, "--mailboxes", "2",
            "--msgs-per-mailbox", "1", "--bytes-per-mailbox", "1000"]
    for given in (["--password", "short"], []):
        env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": "shortpw"} if not given else None)
        r = subprocess.run(args + given, env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, r.stderr
        assert r.stderr == ("Error: the password is refused (password too short (min 8 chars)): nothing was created; "
                            "give --password or MIRVAK_SEED_PASSWORD of 8 characters or more\n"), r.stderr
        assert list(mirvakd.data_dir.iterdir()) == [], "the store was opened"
    r = subprocess.run(args + ["--password", "long-enough"], env=mirvakd.environment(), capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "done: 2 accounts, 2 messages, 0 errors in " in r.stderr, r.stderr
    d = mirvakd.start()
    host, port = d.addr("imap_addr").rsplit(":", 1)
    for user in ("user0", "user1"):
        c = imaplib.IMAP4(host, int(port), timeout=WAIT)
        c.login(f"{user}@{DOMAIN}", "long-enough")
        assert c.select("INBOX") == ("OK", [b"1"])
        c.logout()
    assert d.stop() == 0


def test_jmap_run_answers_as_the_accounts_and_counts_refusals(seeded):
    url = f"http://{seeded.addr('jmap_addr')}/"
    lg = Loadgen(["jmap", "--jmap", url, "--mailboxes", str(ACCOUNTS), "--jmap-rate", "50", "--jmap-conns", "2",
                  "--duration", "4"])
    text = lg.wait_until("loadgen_jmap_requests_total", 5)
    code, err = lg.finish()
    assert code == 0, err
    m = re.search(r"^jmap: (\d+) requests answered, (\d+) errors, latency ms p50 ", err, re.M)
    assert m, err
    assert int(m.group(1)) >= 5 and int(m.group(2)) == 0, err
    assert lg.value(text, "loadgen_jmap_errors_total") == 0
    assert PASSWORD not in err
    check = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr

    # With a wrong password every request is refused and counted as an error.
    lg = Loadgen(["jmap", "--jmap", url, "--mailboxes", str(ACCOUNTS), "--jmap-rate", "20", "--jmap-conns", "1",
                  "--password", "not-the-password", "--duration", "3"], env_password=False)
    text = lg.wait_until("loadgen_jmap_errors_total", 2)
    assert lg.value(text, "loadgen_jmap_requests_total") == 0
    code, err = lg.finish()
    assert code == 0 and "not-the-password" not in err, err
