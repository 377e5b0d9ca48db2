"""mirvak-cell-ops against the embedded store of a stopped mirvakd that then serves what it wrote: cell
records in the cell-map feed, a domain bound to another cell relayed there over SMTP, a write pause
answered with a temporary failure until it is lifted or lapses, and the operator trail. The embedded
store has one owner, so each test stops the daemon, runs the tool and starts the daemon again."""

import json
import smtplib
import subprocess

import pytest

from conftest import Mirvakd, build_dir, faked_clock, free_port
from test_admin_api import PASSWORD, seed
from test_submission import sink  # noqa: F401 (fixture)

pytestmark = pytest.mark.embedded_only

WAIT = 30


def tool():
    path = build_dir() / "app" / "mirvak-cell-ops" / "mirvak-cell-ops"
    if not path.exists():
        pytest.fail(f"{path} is not built (run make build)")
    return path


def cell_ops(m, *args, cell="cell-a", **env):
    full = m.environment({"MIRVAK_CELL_ID": cell, **env})
    return subprocess.run([str(tool()), *args], env=full, capture_output=True, text=True, timeout=60)


def ok(m, *args, **env):
    r = cell_ops(m, *args, **env)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout


def feed_env(pki, **extra):
    return {"MIRVAK_CELL_FEED_CA": str(pki / "ca.pem"), "MIRVAK_CELL_FEED_CERT": str(pki / "cell.pem"),
            "MIRVAK_CELL_FEED_KEY": str(pki / "cell.key"), **extra}


def fetch_map(pki, port):
    r = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", str(pki / "ca.pem"),
                        "--cert", str(pki / "client.pem"), "--key", str(pki / "client.key"),
                        f"https://127.0.0.1:{port}/cellmap"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def rcpt(d, address):
    """One inbound transaction: the RCPT reply, then the DATA reply when the recipient is taken."""
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
        s.ehlo("sender.example")
        s.mail("someone@sender.example")
        code, text = s.rcpt(address)
        if code != 250:
            return code, text.decode()
        code, text = s.data(f"From: someone@sender.example\r\nTo: {address}\r\nSubject: cell ops\r\n\r\nhi\r\n")
        return code, text.decode()


def history(m):
    return [line.split(" ", 1)[1] for line in ok(m, "history", "--limit", "0").splitlines()]


def test_refusals_write_nothing_and_a_held_store_is_refused(mirvakd):
    # No store yet: nothing is created.
    r = cell_ops(mirvakd, "list")
    assert r.returncode == 1 and r.stderr.startswith('Error: Fdb("no store in '), r.stderr
    assert not (mirvakd.data_dir / "kv").exists()

    # While mirvakd holds the store, what writes is refused and what only reads looks on.
    d = mirvakd.start({"MIRVAK_CELL_ID": "cell-a"})
    r = cell_ops(mirvakd, "put", "--cell", "cell-b")
    assert r.returncode == 1 and r.stderr.startswith('Error: Fdb("store in use: ') and r.stdout == "", r.stderr
    assert ok(mirvakd, "route", "--domain", "a.test") == "a.test: LOCAL (cell-a)\n"
    assert d.stop() == 0

    refusals = [
        (["lsit"], 2, 'unknown subcommand "lsit"'),
        (["list", "--celll", "x"], 2, 'unknown option "--celll"'),
        (["put", "--cell", "cell-b", "--smtp", "mx.cell-b.test"], 2, "--smtp must be host:port"),
        (["put", "--cell", "cell-b", "--https", "http://cell-b.test/"], 2, "--https must be an https:// URL"),
        (["pause", "--domain", "a.test", "--reason", "r", "--secs", "301", "--yes"], 2, "--secs 301 exceeds the 300s"),
        (["pause", "--domain", "a.test", "--reason", "r", "--secs", "1m", "--yes"], 2,
         '--secs must be a positive number of seconds (got "1m")'),
        (["bind", "--domain", "a.test", "--cell", "cell-b"], 1, "Re-run with --yes to proceed."),
        (["bind", "--domain", "a b.test", "--cell", "cell-b", "--yes"], 2, "--domain must be a domain name"),
        (["put", "--cell", "a/b"], 1, "Error: Invalid(\"cell id must not contain NUL or '/'\")"),
    ]
    for args, status, text in refusals:
        r = cell_ops(mirvakd, *args)
        assert (r.returncode, r.stdout) == (status, ""), (args, r.stdout, r.stderr)
        assert text in r.stderr, (args, r.stderr)
    r = cell_ops(mirvakd, "bind", "--domain", "a.test", "--cell", "cell-b", "--yes")
    assert (r.returncode, r.stdout) == (1, 'refusing: no cell "cell-b" is registered. Add it with `put` first.\n')
    r = cell_ops(mirvakd, "list", cell="")
    assert r.returncode == 2 and r.stderr.startswith("MIRVAK_CELL_ID is not set."), r.stderr
    assert ok(mirvakd, "list") == "no cells registered (single-cell deployment; every route is local)\n"
    assert ok(mirvakd, "history") == "no changes recorded on cell-a\n"

    help_text = cell_ops(mirvakd, "pause", "--help", cell="")
    assert help_text.returncode == 0 and "--reason" in help_text.stdout and help_text.stderr == ""


def test_the_environment_file_is_read_as_the_unit_reads_it(mirvakd, tmp_path):
    """--env-file reads the server's file (never through a shell): its settings win over the
    process's; a file that cannot be read is an error, a quote left open refuses the run."""
    d = mirvakd.start({"MIRVAK_CELL_ID": "cell-a"})
    assert d.stop() == 0
    env_file = tmp_path / "mirvakd.env"
    settings = {k: v for k, v in mirvakd.environment({"MIRVAK_CELL_ID": "cell-a"}).items() if k.startswith("MIRVAK_")}
    env_file.write_text("# the server's settings\n" + "".join(f"{k}={v}\n" for k, v in settings.items())
                        + "MIRVAK_HOSTNAME=$(touch " + str(tmp_path / "ran") + ")\n")
    bare = {k: v for k, v in mirvakd.environment().items() if not k.startswith("MIRVAK_")}
    run = lambda *args, env=bare: subprocess.run([str(tool()), *args], env=env, capture_output=True, text=True,
                                                 timeout=60)
    r = run("--env-file", str(env_file), "route", "--domain", "a.test")
    assert (r.returncode, r.stdout) == (0, "a.test: LOCAL (cell-a)\n"), r.stderr
    assert not (tmp_path / "ran").exists()
    r = run(f"--env-file={env_file}", "route", "--domain", "a.test", env={**bare, "MIRVAK_CELL_ID": "cell-z"})
    assert (r.returncode, r.stdout) == (0, "a.test: LOCAL (cell-a)\n"), r.stderr
    r = run("--env-file", str(tmp_path / "absent.env"), "list")
    assert (r.returncode, r.stderr) == (1, f"Error: cannot read {tmp_path / 'absent.env'}: No such file or directory\n")
    broken = tmp_path / "broken.env"
    broken.write_text(env_file.read_text() + 'MIRVAK_LOG="warn\n')
    r = run("--env-file", str(broken), "list")
    assert r.returncode == 1 and "the quote that opens the value of MIRVAK_LOG is not closed" in r.stderr, r.stderr


def test_a_cell_record_put_by_the_tool_is_published_in_the_feed(mirvakd, pki):
    port = free_port()
    env = feed_env(pki, MIRVAK_CELL_ID="cell-a", MIRVAK_CELL_FEED_ADDR=f"127.0.0.1:{port}")
    d = mirvakd.start(env)
    assert fetch_map(pki, port)["cells"] == []
    assert d.stop() == 0

    out = ok(mirvakd, "put", "--cell", "cell-b", "--smtp", "mx.cell-b.test:25", "--https", "https://cell-b.test/",
             "--capacity", "5000")
    assert out.startswith("cell-b     active    smtp=mx.cell-b.test:25 "), out
    ok(mirvakd, "put", "--cell", "cell-a", "--status", "draining")
    assert ok(mirvakd, "show", "--cell", "cell-a").rstrip().endswith("capacity=0")

    d = mirvakd.start(env)
    cells = {c["id"]: c for c in fetch_map(pki, port)["cells"]}
    assert list(cells) == ["cell-a", "cell-b"]
    b = cells["cell-b"]
    assert list(b) == ["id", "status", "smtp", "https", "imap", "pop3", "sieve", "download", "mailboxes", "capacity",
                       "updated_ms"]
    assert (b["status"], b["smtp"], b["https"], b["capacity"]) == ("active", "mx.cell-b.test:25",
                                                                    "https://cell-b.test/", 5000)
    assert cells["cell-a"]["status"] == "draining"
    assert d.stop() == 0

    trail = history(mirvakd)
    assert len(trail) == 2 and all(t.startswith("put by ") for t in trail), trail
    assert trail[0].split(": ", 1)[1].startswith('cell-b {"id":"cell-b","status":"active"'), trail


def test_a_domain_bound_to_another_cell_is_relayed_there(tmp_path, pki, sink):
    handler, sink_port = sink
    a, b = Mirvakd(tmp_path / "a"), Mirvakd(tmp_path / "b")
    try:
        # Cell b hosts beta.test and serves its map (with its recipient digest).
        seed(b, "Beta", "beta.test", 1)
        feed = free_port()
        cell_b = b.start(feed_env(pki, MIRVAK_CELL_ID="cell-b", MIRVAK_CELL_FEED_ADDR=f"127.0.0.1:{feed}"))

        # Cell a: a store of its own, in which the tool registers cell b and binds the domain to it.
        seed(a, "Alpha", "alpha.test", 1)
        ok(a, "put", "--cell", "cell-a")
        ok(a, "put", "--cell", "cell-b", "--smtp", "mx.cell-b.test:25")
        assert ok(a, "bind", "--domain", "Beta.Test", "--cell", "cell-b", "--yes") == \
            "Beta.Test: bound to cell-b (epoch 1)\n"
        assert ok(a, "route", "--domain", "beta.test") == "beta.test: REMOTE -> cell-b (mx.cell-b.test:25)\n"
        r = cell_ops(a, "audit", "--domains", "BETA.test, alpha.test")
        assert r.returncode == 1, r.stderr
        assert r.stdout.splitlines()[1:] == ["FENCED beta.test -> cell-b (epoch 1)"]

        # The outbound path of cell a leaves through the sink (it stands for cell b's MX).
        cell_a = a.start(feed_env(pki, MIRVAK_CELL_ID="cell-a", MIRVAK_CELL_PEERS=f"127.0.0.1:{feed}:localhost",
                                  MIRVAK_CELL_PEER_INTERVAL_SECS="0",
                                  MIRVAK_SMARTHOST=f"127.0.0.1:{sink_port}", MIRVAK_SMARTHOST_TLS="opportunistic"))
        line = cell_a.wait_for("cell map refresh")
        assert "peers_ok=1" in line, line
        code, text = rcpt(cell_a, "user0@beta.test")
        assert code == 250, text
        received = handler.wait(1)
        assert received[0][1] == ["user0@beta.test"]
        assert b"Subject: cell ops" in received[0][2]
        # An address cell b does not have is refused from its digest.
        assert rcpt(cell_a, "nobody@beta.test")[0] == 550
        assert cell_a.stop() == 0
        assert cell_b.stop() == 0
    finally:
        a.cleanup()
        b.cleanup()


def test_a_write_pause_tempfails_delivery_until_it_is_lifted_or_lapses(mirvakd):
    seed(mirvakd, "Alpha", "alpha.test", 1)
    env = {"MIRVAK_CELL_ID": "cell-a"}
    ok(mirvakd, "put", "--cell", "cell-a")
    ok(mirvakd, "bind", "--domain", "alpha.test", "--cell", "cell-a", "--yes")
    out = ok(mirvakd, "pause", "--domain", "Alpha.Test", "--secs", "300", "--reason", " moving to cell-b ", "--yes")
    assert out.startswith("alpha.test: WRITES PAUSED for 300s \u2014 moving to cell-b\n"), out
    assert ok(mirvakd, "pauses").startswith("alpha.test: paused, ")
    assert "PAUSED \u2014 this cell owns it" in ok(mirvakd, "route", "--domain", "alpha.test")

    d = mirvakd.start(env)
    assert rcpt(d, "user0@alpha.test") == (451, "4.3.2 mailbox temporarily unavailable, try later")
    assert d.stop() == 0

    # Lifted by resume.
    assert ok(mirvakd, "resume", "--domain", " ALPHA.test ") == " ALPHA.test : writes resumed on cell-a\n"
    assert ok(mirvakd, "pauses") == "no write-pause is in force on cell-a\n"
    d = mirvakd.start(env)
    code, text = rcpt(d, "user0@alpha.test")
    assert code == 250, text
    assert d.stop() == 0

    # Lapsed: the same pause again, and the daemon's clock past its end.
    ok(mirvakd, "pause", "--domain", "alpha.test", "--secs", "300", "--reason", "second window", "--yes")
    d = mirvakd.start({**env, **faked_clock("+400s")})
    code, text = rcpt(d, "user0@alpha.test")
    assert code == 250, text
    assert d.stop() == 0

    # Every command that changed the map left its entry, in order, and nothing else did.
    trail = history(mirvakd)
    assert [t.split(" by ")[0] + " " + t.split(": ", 1)[1].split(" ")[0] for t in trail] == [
        "put cell-a", "bind alpha.test", "pause alpha.test", "resume alpha.test", "pause alpha.test"]
    assert '"reason":"moving to cell-b"' in trail[2]
