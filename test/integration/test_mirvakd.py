"""mirvakd as a whole program: start-up, listeners, seed, configuration errors, stop."""

import pathlib
import re
import signal
import subprocess
import time
import urllib.error
import urllib.request
from datetime import datetime

import pytest
import requests

from conftest import READY


def http_get(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def assert_stopped_cleanly(d):
    """The stop was logged and nothing went wrong after it (a background pass
    that was under way may still finish and log its line)."""
    lines = d.log.splitlines()
    stop = [i for i, line in enumerate(lines) if "mirvakd: shutting down" in line]
    assert stop, d.log
    after = lines[stop[0]:]
    assert not [line for line in after if " WARN " in line or " ERROR " in line], "\n".join(after)


def test_ready_metrics_and_interrupt(mirvakd):
    d = mirvakd.start()
    # The ready line ends the start-up, right after the note on the missing
    # DKIM key; only the background passes started before it may log after it.
    lines = d.log.splitlines()
    ready = [i for i, line in enumerate(lines) if READY in line]
    assert len(ready) == 1, d.log
    assert "submitted mail for other domains is refused" in lines[ready[0] - 1], d.log

    status, headers, body = http_get(f"http://{d.addr('metrics_addr')}/metrics")
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain")
    assert "mirvak_messages_accepted_total" in body
    check = subprocess.run(["promtool", "check", "metrics"], input=body, text=True, capture_output=True)
    # Status 1 is a text that does not parse; 3 lists style findings, of
    # which only the latency histograms' missing HELP lines are expected.
    findings = [line for line in (check.stdout + check.stderr).splitlines() if line.strip()]
    assert check.returncode in (0, 3), findings
    assert all(line.endswith(" no help text") for line in findings), findings
    # Only GET /metrics is routed there.
    assert http_get(f"http://{d.addr('metrics_addr')}/other")[0] == 404

    # Every answer of the main HTTP listener carries the CORS header.
    status, headers, _ = http_get(f"http://{d.addr('jmap_addr')}/nothing/here")
    assert status == 404
    assert headers.get("access-control-allow-origin") == "*"

    assert d.stop() == 0
    assert_stopped_cleanly(d)


def built_with_jemalloc():
    """Whether the build under test links mirvakd with jemalloc: its option on
    and no sanitizer (those keep their own allocator)."""
    from conftest import build_dir
    cache = dict(line.split("=", 1) for line in (build_dir() / "CMakeCache.txt").read_text().splitlines()
                 if "=" in line and not line.startswith(("#", "//")))
    return (cache.get("MIRVAK_JEMALLOC:BOOL", "ON").upper() in ("ON", "TRUE", "1")
            and cache.get("MIRVAK_SANITIZE:BOOL", "OFF").upper() in ("OFF", "FALSE", "0")
            and not cache.get("MIRVAK_SANITIZE_LIBS:STRING", ""))


def test_the_allocator_is_named_and_measured(mirvakd):
    # The start-up log names the allocator that serves the process, the one
    # actually mapped into it; with jemalloc its own counters are gauges.
    d = mirvakd.start()
    jemalloc = built_with_jemalloc()
    named = [line for line in d.log.splitlines() if "mirvakd: memory allocator" in line]
    assert len(named) == 1, d.log
    assert ("allocator=\"jemalloc " in named[0] or "allocator=jemalloc" in named[0]) == jemalloc, named[0]
    maps = open(f"/proc/{d.proc.pid}/maps").read()
    assert ("libjemalloc" in maps) == jemalloc
    _, _, body = http_get(f"http://{d.addr('metrics_addr')}/metrics")
    gauges = {m.group(1): int(m.group(2)) for m in
              re.finditer(r"^(mirvak_allocator_\w+) (\d+)$", body, re.M)}
    if jemalloc:
        assert 0 < gauges["mirvak_allocator_allocated_bytes"] <= gauges["mirvak_allocator_resident_bytes"], gauges
    else:
        assert not [name for name in gauges if name.startswith("mirvak_allocator_")], gauges
    # The build's setting gives freed pages back from jemalloc's own threads
    # (also while the daemon is idle); MALLOC_CONF still overrides it.
    assert (purgers(d.proc.pid) > 0) == jemalloc
    assert d.stop() == 0
    if jemalloc:
        d = mirvakd.start({"MALLOC_CONF": "background_thread:false"})
        assert purgers(d.proc.pid) == 0
        assert d.stop() == 0


def purgers(pid):
    """The process's threads that are jemalloc's background threads."""
    names = []
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass
    return names.count("jemalloc_bg_thd")


def test_terminate_signal_stops_like_the_interrupt(mirvakd):
    # A service manager stops with SIGTERM: the same clean stop as SIGINT.
    d = mirvakd.start()
    assert d.stop(signal.SIGTERM) == 0
    assert_stopped_cleanly(d)
    assert d.stderr == ""


def test_the_http_listener_says_what_it_serves(mirvakd):
    d = mirvakd.start()
    base = f"http://{d.addr('jmap_addr')}"
    assert d.lines_with("jmap + admin api listening jmap_addr=")
    # The admin API is mounted; without an admin credential it refuses every request.
    r = requests.get(f"{base}/admin/api/tenants", timeout=30)
    assert r.status_code == 503 and r.json()["title"] == "admin authentication not configured"
    assert d.stop() == 0


def test_a_recipient_digest_period_of_zero_is_one_second(mirvakd):
    # 0 is raised to the floor of one second, not a rebuild without pause.
    d = mirvakd.start({"MIRVAK_RECIPIENT_DIGEST_SECS": "0", "MIRVAK_LOG": "info,mirvak_admin::cells=debug"})
    deadline = time.monotonic() + 30
    while len(d.lines_with("published recipient digest")) < 3:
        assert time.monotonic() < deadline, d.log
        time.sleep(0.2)
    assert d.stop() == 0
    published = [datetime.strptime(line.split(" ", 1)[0][:26], "%Y-%m-%dT%H:%M:%S.%f")
                 for line in d.lines_with("published recipient digest")]
    gaps = [(b - a).total_seconds() for a, b in zip(published, published[1:])]
    assert min(gaps) >= 0.99, gaps


def test_restart_finds_the_seed_and_writes_nothing(mirvakd):
    first = mirvakd.start({"MIRVAK_DKIM_DOMAIN": "platform.example", "MIRVAK_LOG": "info,mirvakd=debug"})
    assert [line.split("DEBUG mirvakd: ")[1] for line in first.lines_with("seed:")] == [
        "seed: mailbox created address=postmaster@platform.example",
        "seed: mailbox created address=me@platform.example",
    ]
    assert not first.lines_with("platform tenant seed failed")
    assert first.stop() == 0

    seen = []
    for _ in range(2):
        d = mirvakd.start({"MIRVAK_DKIM_DOMAIN": "platform.example"})
        line = d.wait_for("seed: platform records already present")
        m = re.search(r"domain=platform\.example tenant=(\S+) domain_id=(\S+)", line)
        assert m, line
        seen.append(m.groups())
        assert not d.lines_with("no seed mailboxes were created")
        assert d.stop() == 0
    # One tenant and one domain, the same on every start.
    assert seen[0] == seen[1]
    assert all(len(x) == 36 for x in seen[0])

    # Another platform domain is created under the same Platform tenant; its
    # name is kept trimmed and lower-cased, as every lookup writes it.
    d = mirvakd.start({"MIRVAK_DKIM_DOMAIN": " Other.EXAMPLE"})
    assert not d.lines_with("seed:")
    assert d.stop() == 0
    d = mirvakd.start({"MIRVAK_DKIM_DOMAIN": "other.example"})
    line = d.wait_for("seed: platform records already present")
    assert f"domain=other.example tenant={seen[0][0]} " in line
    assert d.stop() == 0


@pytest.mark.embedded_only
def test_second_daemon_on_the_same_data_dir_is_refused(mirvakd):
    first = mirvakd.start()
    code, second = mirvakd.run_to_exit()
    assert code == 1
    assert second.stderr.startswith('Error: "store in use: ')
    assert second.stderr.endswith('"\n')
    # The first one is untouched.
    assert http_get(f"http://{first.addr('metrics_addr')}/metrics")[0] == 200
    assert first.stop() == 0


@pytest.mark.parametrize("env,code,text", [
    # (a cluster file that can be read: one that cannot ends the start before the library is looked at)
    ({"MIRVAK_FDB_CLUSTER_FILE": __file__, "MIRVAK_FDB_LIBRARY": "/nonexistent/libfdb_c.so"},
     1, "the FoundationDB client library /nonexistent/libfdb_c.so could not be loaded"),
    ({"MIRVAK_BLOB_GC_GRACE_SECS": "3600"}, 78,
     "MIRVAK_BLOB_GC_GRACE_SECS=3600 is shorter than the outbound retry window (58860s)"),
    ({"MIRVAK_S3_ENDPOINT": "http://127.0.0.1:9"}, 78, "MIRVAK_S3_SECRET_KEY is unset or empty"),
    ({"MIRVAK_S3_ENDPOINT": "http://127.0.0.1:9", "MIRVAK_S3_SECRET_KEY": ""}, 78, "MIRVAK_S3_SECRET_KEY"),
    # An object store that is not there: the transport's own account of why.
    ({"MIRVAK_S3_ENDPOINT": "http://127.0.0.1:9", "MIRVAK_S3_SECRET_KEY": "s"}, 1,
     "blob: dispatch failure (connect failed: "),
    ({"MIRVAK_KV_MEMTABLE": "RocksDB"}, 78,
     "MIRVAK_KV_MEMTABLE=RocksDB names no memtable (ours, the default, or rocksdb)"),
    # A listener address this host does not have (set empty, a setting is unset: the metrics listener would take
    # its default).
    ({"MIRVAK_METRICS_ADDR": "192.0.2.1:0"}, 1, 'Error: "MIRVAK_METRICS_ADDR=192.0.2.1:0: '),
    # Refused as configuration: exit status 78 (EX_CONFIG), which the service unit does not restart.
    ({"MIRVAK_JMAP_ADDR": "not an address"}, 78, "Error: "),
    ({"MIRVAK_OAUTH_ISSUER": "https://id.example"}, 78,
     "MIRVAK_OAUTH_* is set but incomplete: missing MIRVAK_OAUTH_AUDIENCE, MIRVAK_OAUTH_JWKS_URI"),
])
def test_bad_configuration_ends_start_up(mirvakd, env, code, text):
    logged = code < 0
    status, d = mirvakd.run_to_exit(env)
    assert status == abs(code), d.log + d.stderr
    assert text in (d.log if logged else d.stderr), d.log + d.stderr
    assert not d.lines_with(READY)
    if logged:
        assert d.stderr == ""
    else:
        assert d.stderr.startswith("Error: \"")


def test_a_listener_address_in_use_ends_start_up(mirvakd):
    first = mirvakd.start()
    metrics = first.addr("metrics_addr")
    first.stop()
    import socket
    host, port = metrics.rsplit(":", 1)
    with socket.socket() as s:
        s.bind((host, int(port)))
        s.listen()
        status, d = mirvakd.run_to_exit({"MIRVAK_METRICS_ADDR": metrics})
    assert status == 1
    assert d.stderr.startswith("Error: ")


# Each row: the environment, lines that must appear, texts that must not.
ENV_RULES = [
    # Unknown mode words: a warning naming the variable (and, where it has
    # them, the accepted words); the feature stays off.
    ({"MIRVAK_DMARC_REPORT": " Send "},
     ["INFO mirvakd: dmarc aggregate reporting: observing inbound authentication verdicts mode=Send",
      "ERROR mirvakd: MIRVAK_DMARC_REPORT=send but MIRVAK_DMARC_REPORT_FROM is unset; observations are being "
      "recorded and NO reports will be sent"],
     ["MIRVAK_DMARC_REPORT is not", "not built yet"]),
    ({"MIRVAK_DMARC_REPORT": "record"},
     ["INFO mirvakd: dmarc aggregate reporting: observing inbound authentication verdicts mode=Record"],
     ["reports will be sent", "MIRVAK_DMARC_REPORT_FROM", "not built yet"]),
    ({"MIRVAK_DMARC_REPORT": "false"}, [], ["MIRVAK_DMARC_REPORT", "dmarc"]),
    ({"MIRVAK_SPAM": "OFF"}, ["WARN mirvakd: MIRVAK_SPAM is not a value I recognise; the classifier is OFF value=OFF"],
     ["spam classifier", "MIRVAK_SPAM is set"]),
    ({"MIRVAK_SPAM": ""}, [], ["MIRVAK_SPAM is not", "MIRVAK_SPAM is set"]),
    ({"MIRVAK_ALARMS": "true"},
     ["ERROR mirvakd: MIRVAK_ALARMS is on but there is no sender (set MIRVAK_RECOVERY_FROM); calendar reminders "
      "will NOT be sent"], ["MIRVAK_ALARMS is not", "not built yet", "calendar alarms on"]),
    ({"MIRVAK_ALARMS": "on", "MIRVAK_RECOVERY_FROM": "notices@example.test", "MIRVAK_ALARM_INTERVAL_SECS": "2",
      "MIRVAK_ALARM_CATCHUP_SECS": "5", "MIRVAK_ALARM_BATCH": "16"},
     ["INFO mirvakd: calendar alarms on; EMAIL alarms are sent to the calendar's owner interval=2 catchup=5 "
      "batch=16"], ["no sender"]),
    ({"MIRVAK_THREADS": " ON "}, ["conversation threading on (run mirvak-backfill-threads first)"], []),
    ({"MIRVAK_FTS": "off"}, [], ["MIRVAK_FTS"]),
    ({"MIRVAK_MBOX_COUNT": "trust"}, ["mailbox count keys trusted for EXISTS/STATUS/total"], []),
    # Numbers that do not parse: the default is kept, and said where the
    # variable's rule says so.
    ({"MIRVAK_SPAM_THRESHOLD": " 80"},
     ['WARN mirvakd: not a number; the registry default applies key=spam.threshold value=" 80" fallback=90'], []),
    ({"MIRVAK_UNDELETE_DAYS": " 30 "}, ["purged messages stay recoverable", "days=30"], []),
    ({"MIRVAK_DELIVER_BATCH": "off"}, ["delivery batching off (per-message txns)"], ["group-commit"]),
    ({"MIRVAK_MAX_WATCHES": "0"}, [], ["outstanding-watch"]),
    ({"MIRVAK_BLOB_INLINE_MAX": "200000"}, ["inline_max=200000"], []),
    ({"MIRVAK_BLOB_INLINE_MAX": "off"}, [], ["kept inline"]),
    ({"MIRVAK_BLOB_GC_GRACE_SECS": "+90000"}, ["blob GC deferred", "secs=90000"], ["is unset"]),
    ({"MIRVAK_BLOB_GC_GRACE_SECS": "0"}, ["INFO mirvakd: MIRVAK_BLOB_GC_GRACE_SECS is 0: a blob whose last local "
                                          "reference is purged is deleted at once"], ["is unset"]),
    ({}, ["INFO mirvakd: MIRVAK_BLOB_GC_GRACE_SECS is unset (0): a blob"], []),
    ({"MIRVAK_MAX_MESSAGE_BYTES": "+1048576"}, ["max_message_bytes=1048576"], []),
    # Settings the registry refuses are reported and left to resolution.
    ({"MIRVAK_LINK_THRESHOLD": " 2048 "},
     ["WARN mirvakd::platform_defaults_from: the environment sets a settings value this build will not accept",
      "key=links.threshold_bytes"], []),
    ({"MIRVAK_SWITCH_REFRESH_SECS": "0", "MIRVAK_DOMAIN_SWITCH_REFRESH_SECS": "0"},
     ["platform switch refresh disabled", "domain switch overlay sweep disabled"], ["runtime-changeable"]),
    ({"MIRVAK_NATS_URL": "off"}, [], ["NATS"]),
    # Features that are not built yet say so instead of claiming to be on.
    ({"MIRVAK_SPAM": " Observe "},
     ["INFO mirvakd: spam classifier learning and scoring; nothing will be filed (watch X-Spam-Status before "
      "setting MIRVAK_SPAM=on)"], ["spam classifier on", "MIRVAK_SPAM is set"]),
    ({"MIRVAK_SPAM": "on", "MIRVAK_FTS": "on", "MIRVAK_SPAM_REFRESH_SECS": "0"},
     ["INFO mirvakd: spam classifier on; messages over the threshold are filed to Junk",
      "spam model refresh off: no model is loaded and nothing is scored",
      "INFO mirvakd::fts: full-text search on (run mirvak-backfill-fts first)",
      "INFO mirvakd::fts: full-text indexing wired to smtp ingress"],
     ["spam classifier learning", "MIRVAK_SPAM is set", "MIRVAK_FTS is set"]),
    ({"MIRVAK_FTS": "index"},
     ["INFO mirvakd::fts: full-text postings maintained; body search still scans (backfill then set on)",
      "full-text indexing wired to smtp ingress"],
     ["MIRVAK_FTS is set", "full-text search on"]),
    ({"MIRVAK_POP3_ADDR": "127.0.0.1:0", "MIRVAK_WEBHOOKS": "on",
      "MIRVAK_DAV": "on", "MIRVAK_MANAGESIEVE_ADDR": "127.0.0.1:0"},
     ["INFO mirvakd: caldav/carddav enabled at /dav strict_propfind=false",
      "WARN mirvakd: MIRVAK_WEBHOOKS is on but MIRVAK_WEBHOOK_KEY_FILE is unset; this node can DELIVER webhooks but "
      "cannot register an endpoint",
      "INFO mirvakd: webhook delivery on; endpoint snapshot warmed endpoints=0"],
     ["the POP3 server is not built", "the ManageSieve server is not built", "webhook delivery is not built"]),
    # Link attachments: a link domain without a download address rewrites mail that nothing serves.
    ({"MIRVAK_LINK_DOMAIN": "dl.mirvak.test"},
     ["ERROR mirvakd: link-attachments are REWRITING outgoing mail but MIRVAK_LINK_ADDR is unset, so nothing serves "
      "/d/<token>: set it, or unset MIRVAK_LINK_DOMAIN to turn the feature off domain=dl.mirvak.test",
      "link-attachments enabled on submission"],
     ["not built yet", "link-attachment downloads listening", "POST /account/links is mounted but"]),
    ({"MIRVAK_LINK_ADDR": "127.0.0.1:0", "MIRVAK_LINK_AV_CLAMD": "clamd"},
     ["POST /account/links is mounted but link-attachments are OFF (no MIRVAK_LINK_DOMAIN)",
      "ERROR mirvakd: MIRVAK_LINK_AV_CLAMD is not an address"],
     ["not built yet", "link-attachment downloads listening", "MIRVAK_LINK_ADDR is unset"]),
    # JMAP over WebSocket: on with the accepted words only; without an https base URL it is not advertised.
    ({"MIRVAK_JMAP_WS": "on", "MIRVAK_JMAP_BASE_URL": "https://mail.example/"},
     ["INFO mirvakd: jmap over websocket on url=wss://mail.example/jmap/ws"], ["not built", "NOT be advertised"]),
    ({"MIRVAK_JMAP_WS": "true"}, ["jmap websocket is enabled but will NOT be advertised", "jmap over websocket on"],
     []),
    # The JMAP base URL is honoured.
    ({"MIRVAK_JMAP_BASE_URL": "https://mail.example"}, [], ["MIRVAK_JMAP_BASE_URL"]),
    # The DAV server is mounted with exactly 1, true or on; any other word leaves it off without a warning.
    ({"MIRVAK_DAV": "true", "MIRVAK_DAV_STRICT_PROPFIND": "on"},
     ["INFO mirvakd: caldav/carddav enabled at /dav strict_propfind=true",
      "INFO mirvakd: inbound caldav scheduling wired to smtp ingress AND to hosted submission"], ["MIRVAK_DAV"]),
    ({"MIRVAK_WEBHOOKS": "on", "MIRVAK_WEBHOOK_KEY_FILE": ""}, ["MIRVAK_WEBHOOK_KEY_FILE is unset"], ["unreadable"]),
    # The admin job worker runs with exactly "on" (no trimming, no case folding).
    ({"MIRVAK_JOBS": "on"}, ["INFO mirvakd::jobworker: admin job worker started worker="], ["MIRVAK_JOBS"]),
    # The submission trace setting.
    ({"MIRVAK_SUBMISSION_TRACE": "on"}, ["INFO mirvakd: submission trace header on (private: no client IP)"], []),
    ({"MIRVAK_SUBMISSION_TRACE": "full"},
     ["WARN mirvakd: submission trace records the client IP and EHLO name in every submitted message"], []),
    ({"MIRVAK_SUBMISSION_TRACE": "off"}, [], ["submission trace"]),
    ({"MIRVAK_OTEL_ENDPOINT": ""}, [], ["MIRVAK_OTEL_ENDPOINT"]),
]


@pytest.mark.parametrize("env,present,absent", ENV_RULES, ids=[",".join(f"{k}={v!r}" for k, v in e.items())
                                                              for e, _, _ in ENV_RULES])
def test_environment_rules(mirvakd, env, present, absent):
    d = mirvakd.start(env)
    assert d.stop() == 0
    log = d.log
    for text in present:
        assert text in log, f"{text!r} missing from:\n{log}"
    for text in absent:
        assert text not in log, f"{text!r} unexpected in:\n{log}"


# Values that do not parse, or files that cannot be read, end the start with
# the variable named.
ENV_REFUSED = [
    ('MIRVAK_DMARC_REPORT', 'on', 'MIRVAK_DMARC_REPORT=on is not one of record|send|off|0|false'),
    ('MIRVAK_ALARMS', 'On', 'MIRVAK_ALARMS=On is not one of 1|on|true|0|off|false'),
    ('MIRVAK_MBOX_COUNT', 'ON', 'MIRVAK_MBOX_COUNT=ON is not one of on|1|trust|off'),
    ('MIRVAK_SPAM_MIN_CORPUS', 'many', 'MIRVAK_SPAM_MIN_CORPUS=many is not a whole number'),
    ('MIRVAK_UNDELETE_DAYS', '30d', 'MIRVAK_UNDELETE_DAYS=30d is not a whole number'),
    ('MIRVAK_DELIVER_BATCH', 'OFF', 'MIRVAK_DELIVER_BATCH=OFF is not a whole number nor one of 0|off'),
    ('MIRVAK_DELIVER_WORKERS', 'x', 'MIRVAK_DELIVER_WORKERS=x is not a whole number'),
    ('MIRVAK_MAX_WATCHES', 'many', 'MIRVAK_MAX_WATCHES=many is not a whole number'),
    ('MIRVAK_BLOB_INLINE_MAX', 'OFF', 'MIRVAK_BLOB_INLINE_MAX=OFF is not a whole number nor one of off'),
    ('MIRVAK_BLOB_GC_GRACE_SECS', 'soon', 'MIRVAK_BLOB_GC_GRACE_SECS=soon is not a whole number'),
    ('MIRVAK_MAX_MESSAGE_BYTES', '18446744073709551616', 'MIRVAK_MAX_MESSAGE_BYTES=18446744073709551616 is not a whole number (number too large to fit in target type)'),
    ('MIRVAK_JMAP_WS', 'yes', 'MIRVAK_JMAP_WS=yes is not one of on|1|true|off'),
    ('MIRVAK_WEBHOOKS', 'ON', 'MIRVAK_WEBHOOKS=ON is not one of on|off'),
    ('MIRVAK_DAV', 'yes', 'MIRVAK_DAV=yes is not one of 1|true|on|0|false|off'),
    ('MIRVAK_WEBHOOK_KEY_FILE', '/nonexistent/webhook.key', 'MIRVAK_WEBHOOK_KEY_FILE=/nonexistent/webhook.key: the file cannot be read'),
    ('MIRVAK_JOBS', 'ON', 'MIRVAK_JOBS=ON is not one of on|off'),
    ('MIRVAK_SUBMISSION_TRACE', 'On', 'MIRVAK_SUBMISSION_TRACE=On is not one of private|on|full|off'),
    ('MIRVAK_ALARM_BATCH', '-1', 'MIRVAK_ALARM_BATCH=-1 is not a whole number'),
]


@pytest.mark.parametrize("name,value,text", ENV_REFUSED, ids=[f"{n}={v!r}" for n, v, _ in ENV_REFUSED])
def test_environment_refusals(mirvakd, name, value, text):
    code, d = mirvakd.run_to_exit({name: value})
    assert code == 78, d.log
    assert text in d.stderr, d.stderr


def test_a_webhook_key_file_that_holds_no_key_ends_the_start(mirvakd, tmp_path):
    bad = tmp_path / "webhook.key"
    bad.write_text("not a key\n")
    code, d = mirvakd.run_to_exit({"MIRVAK_WEBHOOKS": "on", "MIRVAK_WEBHOOK_KEY_FILE": str(bad)})
    assert code == 78, d.log
    assert f"MIRVAK_WEBHOOK_KEY_FILE={bad}: " in d.stderr, d.stderr


@pytest.mark.parametrize("files,error", [
    (("cell.pem", "cell.key"), None),
    (("cell.pem", "cell.pem"), "MIRVAK_TLS_CERT/MIRVAK_TLS_KEY ({cert}, {key}) do not load: "),
    (("cell.pem", None), "MIRVAK_TLS_CERT is set ({cert}) but MIRVAK_TLS_KEY is not"),
    ((None, "cell.key"), "MIRVAK_TLS_KEY is set ({key}) but MIRVAK_TLS_CERT is not"),
    (("missing.pem", "cell.key"), "MIRVAK_TLS_CERT={cert}: the file cannot be read"),
    (("cell.pem", "missing.key"), "MIRVAK_TLS_KEY={key}: the file cannot be read"),
])
def test_tls_state_from_the_certificate_files(mirvakd, pki, files, error):
    # A certificate that cannot be used ends the start, naming the variable
    # and the file: the listeners never run without the TLS the operator
    # asked for (logins would then cross in the clear).
    cert, key = (str(pki / name) if name else None for name in files)
    env = {}
    if cert:
        env["MIRVAK_TLS_CERT"] = cert
    if key:
        env["MIRVAK_TLS_KEY"] = key
    if error is None:
        d = mirvakd.start(env)
        assert d.stop() == 0
        assert d.lines_with("no MIRVAK_TLS_CERT/MIRVAK_TLS_KEY; SMTP runs without STARTTLS") == []
        return
    code, d = mirvakd.run_to_exit(env)
    # Every one is a refusal of the configuration (78), made before the store is opened.
    assert code == 78, d.log
    assert not mirvakd.data_dir.exists(), "the store was opened"
    assert error.format(cert=cert, key=key) in d.stderr, d.stderr
    assert "listening" not in d.log


@pytest.mark.embedded_only
def test_the_memtable_setting_chooses_the_skip_list(mirvakd):
    # One data directory, reopened on each memtable in turn: the newest
    # options file the embedded store wrote names the chosen one.
    kv = mirvakd.data_dir / "kv"
    for value, factory in [("rocksdb", "SkipListFactory"), (None, "MirvakSkipListRepFactory"),
                           ("rocksdb", "SkipListFactory"), ("ours", "MirvakSkipListRepFactory")]:
        d = mirvakd.start({} if value is None else {"MIRVAK_KV_MEMTABLE": value})
        assert d.stop() == 0, d.log
        newest = max(kv.glob("OPTIONS-*[0-9]"), key=lambda p: int(p.name.split("-")[1]))
        memtable = [line.strip() for line in newest.read_text().splitlines()
                    if line.strip().startswith("memtable_factory=")]
        assert memtable == [f"memtable_factory={factory}"], (value, newest.name, memtable)


@pytest.mark.parametrize("program", ["mirvakd/mirvakd", "mirvak-seed/mirvak-seed", "mirvak-loadgen/mirvak-loadgen"])
def test_help_touches_nothing_and_unknown_arguments_are_refused(tmp_path, program):
    from conftest import build_dir
    binary = str(build_dir() / "app" / program)
    env = {"PATH": "/usr/bin:/bin", "MIRVAK_JMAP_ADDR": "127.0.0.1:0"}
    for flag in ("--help", "-h"):
        r = subprocess.run([binary, flag], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=20)
        assert r.returncode == 0, (flag, r.stdout, r.stderr)
        assert "Usage" in r.stdout or "usage" in r.stdout, r.stdout
    assert list(tmp_path.iterdir()) == [], "asking for help created files"
    r = subprocess.run([binary, "--no-such-option"], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=20)
    assert r.returncode == 2, (r.stdout, r.stderr)
    assert "--no-such-option" in r.stdout + r.stderr
    assert list(tmp_path.iterdir()) == []
