"""The README's Quick start, run as written: its shell blocks in a directory of their own (standing for the clone's),
against the built mirvakd (what `make run` starts) with the blocks' addresses changed to the ones it bound. The
admin secret's file is private, the second terminal's block runs again on the kept store after a restart, the mail
commands print what the README says they print, and the delivery counter counts the submitted copy as it counts the
inbound one."""

import os
import re
import socket
import stat
import subprocess
from pathlib import Path

import requests

README = Path(__file__).resolve().parents[2] / "README.md"
# The listeners the blocks name, by the field of their "listening" log lines.
ADDRESSES = {"127.0.0.1:2525": "smtp_addr", "127.0.0.1:2587": "submission_addr", "127.0.0.1:1143": "imap_addr",
             "127.0.0.1:1110": "pop3_addr", "127.0.0.1:8080": "jmap_addr"}


def blocks():
    section = README.read_text().split("\n## Quick start\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```\n(.*?)^```$", section, re.S | re.M)


def bash(script, cwd):
    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=cwd, capture_output=True, text=True,
                       timeout=60, env={k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")})
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def on(d, block):
    for default, field in ADDRESSES.items():
        block = block.replace(default, d.addr(field))
    return block


def http_line(admin):
    """The second terminal's line that names the HTTP listener, which the mail block's JMAP line reads as well (the
    README runs both in one terminal)."""
    return next(line for line in admin.splitlines() if line.startswith("HTTP=")) + "\n"


def metric(d, name):
    text = requests.get(f"http://{d.addr('metrics_addr')}/metrics", timeout=30).text
    return int(float(re.search(rf"^{name} (\S+)$", text, re.M).group(1)))


def test_the_quick_start_as_written(mirvakd, tmp_path):
    start, admin, mail = blocks()[:3]
    clone = tmp_path / "clone"
    clone.mkdir()
    # The first block, less the `make run` it ends with (the server is started here instead), and once more over a
    # file another umask left readable: the secret's file is the owner's alone either way.
    assert start.rstrip().endswith("; make run")
    first = start.rstrip()[: -len("; make run")] + "\n"
    for _ in range(2):
        bash(first, clone)
        env = clone / "var" / "admin.env"
        assert stat.S_IMODE(env.stat().st_mode) == 0o600
        os.chmod(env, 0o644)
    settings = dict(line.split("=", 1) for line in env.read_text().splitlines())
    assert settings["MIRVAK_ADMIN_CLIENT_ID"] == "ops" and re.fullmatch("[0-9a-f]{64}", settings["MIRVAK_ADMIN_CLIENT_SECRET"])
    os.chmod(env, 0o600)

    d = mirvakd.start(settings)
    out = bash(on(d, admin), clone).splitlines()
    assert len(out) == 2 and all('"status":"active"' in line for line in out), out
    assert '"address":"alice@example.test"' in out[0] and '"address":"bob@example.test"' in out[1], out

    # The mail block: each line of output as the README gives it.
    out = bash(on(d, http_line(admin) + mail), clone)
    lines = out.splitlines()
    assert lines[:3] == ["sent", "sent", "* SEARCH 1 2"], lines
    assert "Authentication-Results: " in out and "Received: from " in out and "First message." in out
    pop = [line for line in lines if re.fullmatch(r"[12] \d+", line)]
    assert [p.split()[0] for p in pop] == ["1", "2"], lines
    text = README.read_text()
    assert f"`{pop[0]}` and `{pop[1]}`" in text, pop
    assert '"apiUrl":"http://' + d.addr("jmap_addr") + '/jmap"' in out
    # Both messages were accepted and both copies stored: the submitted one counts as a delivery too, in the
    # metrics and in the operations overview.
    assert metric(d, "mirvak_messages_accepted_total") == 2
    assert metric(d, "mirvak_messages_delivered_total") == 2
    token = bash(on(d, admin).split("\n\n")[0] + '\necho "$TOKEN"\n', clone).strip()
    overview = requests.get(f"http://{d.addr('jmap_addr')}/admin/api/ops/overview",
                            headers={"Authorization": f"Bearer {token}"}, timeout=30).json()
    assert (overview["counters"]["messagesAccepted"], overview["counters"]["messagesDelivered"]) == (2, 2), overview
    assert d.stop() == 0

    # After a restart on the kept store, the second terminal's block again: the tenant and domain are found, and
    # the accounts answer that they exist (not blank lines).
    d = mirvakd.start(settings)
    again = on(d, admin) + '\necho "TENANT=$TENANT DOMAIN=$DOMAIN"\n'
    out = bash(again, clone).splitlines()
    assert out[:2] == ['{"detail":"address already exists: alice@example.test","status":409,"title":"conflict",'
                       '"type":"about:blank"}',
                       '{"detail":"address already exists: bob@example.test","status":409,"title":"conflict",'
                       '"type":"about:blank"}'], out
    assert re.fullmatch(r"TENANT=[0-9a-f-]{36} DOMAIN=[0-9a-f-]{36}", out[2]), out
    # They are the first run's: the mail block reads alice's two messages again.
    assert bash(on(d, http_line(admin) + mail), clone).splitlines()[:3] == ["sent", "sent", "* SEARCH 1 2 3 4"]
    assert d.stop() == 0


def test_the_second_terminal_before_the_server_is_up_says_so(tmp_path):
    """Pasted into a shell (no -e) while nothing answers on the HTTP port, the second terminal's block prints why it
    has no token, creates nothing, prints no blank lines and ends with a failure status."""
    start, admin = blocks()[:2]
    clone = tmp_path / "clone"
    clone.mkdir()
    bash(start.rstrip()[: -len("; make run")] + "\n", clone)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = f"127.0.0.1:{s.getsockname()[1]}"
    r = subprocess.run(["bash", "-c", admin.replace("127.0.0.1:8080", closed)], cwd=clone, capture_output=True,
                       text=True, timeout=60, env={k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")})
    assert r.returncode != 0, r.stdout + r.stderr
    assert r.stdout == "", r.stdout
    assert "Failed to connect" in r.stderr, r.stderr
    assert f"no admin token from {closed}: is mirvakd up there, started with var/admin.env?" in r.stderr, r.stderr


def test_the_http_listener_is_named_once_and_its_token_request_ends_in_time(tmp_path):
    """The README's remedy for a taken port moves one listener: the second terminal's block and the mail block name
    the HTTP listener once, in `HTTP=`, so that the admin lines and the JMAP line follow it. And when the program on
    that port takes the connection but never answers, the token request ends at its time limit (cut to a second
    here) with the block's hint instead of hanging."""
    start, admin, mail = blocks()[:3]
    assert (admin + mail).count("8080") == 1 and http_line(admin).startswith("HTTP=127.0.0.1:8080 "), admin + mail
    clone = tmp_path / "clone"
    clone.mkdir()
    bash(start.rstrip()[: -len("; make run")] + "\n", clone)
    token_request = admin.split("TOKEN=", 1)[1].split(" | field", 1)[0]
    assert "--max-time 10 " in token_request, token_request
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # taken by the kernel, never answered
        port = silent.getsockname()[1]
        block = admin.replace("127.0.0.1:8080", f"127.0.0.1:{port}").replace("--max-time 10 ", "--max-time 1 ")
        r = subprocess.run(["bash", "-c", block], cwd=clone, capture_output=True, text=True, timeout=30,
                           env={k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")})
    assert r.returncode != 0 and r.stdout == "", r.stdout + r.stderr
    assert "curl: (28) " in r.stderr, r.stderr
    assert f"no admin token from 127.0.0.1:{port}: is mirvakd up there, started with var/admin.env?" in r.stderr


def test_the_submission_line_with_a_certificate_set(mirvakd, tmp_path):
    """With a certificate set, the login is offered only after STARTTLS: the README's submission line is refused
    with the text the README gives, and with what the README says to add it sends."""
    start, admin, mail = blocks()[:3]
    clone = tmp_path / "clone"
    clone.mkdir()
    bash(start.rstrip()[: -len("; make run")] + "\n", clone)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-keyout", "var/tls.key", "-out", "var/tls.pem", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1"], cwd=clone, check=True, capture_output=True)
    settings = dict(line.split("=", 1) for line in (clone / "var" / "admin.env").read_text().splitlines())
    d = mirvakd.start(dict(settings, MIRVAK_TLS_CERT=str(clone / "var" / "tls.pem"),
                           MIRVAK_TLS_KEY=str(clone / "var" / "tls.key")))
    bash(on(d, admin), clone)
    text = " ".join(README.read_text().split())
    addition = re.search(r"add `(--ssl-reqd --cacert [^`]+)` to that line", text).group(1)
    submit = next(p for p in mail.split("\n\n")[0].split("\ncurl ") if "2587" in p)
    message = mail.splitlines()[0]
    assert message.startswith("printf ") and message.endswith("> var/hello.eml"), message
    submit = message + "\n" + on(d, "curl " + submit.strip()).replace("\\\n", " ")
    assert "`curl: (55) MAIL failed: 530`" in text
    r = subprocess.run(["bash", "-c", submit], cwd=clone, capture_output=True, text=True, timeout=60)
    assert r.returncode == 55 and r.stdout == "", r.stdout + r.stderr
    assert "curl: (55) MAIL failed: 530" in r.stderr, r.stderr
    r = subprocess.run(["bash", "-c", submit.replace("curl -sS ", f"curl -sS {addition} ", 1)], cwd=clone,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout == "sent\n", r.stdout + r.stderr
    assert d.stop() == 0
