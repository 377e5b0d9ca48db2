"""The start-up check of the environment, against the real programs: a
misspelt MIRVAK_ name is warned about with the nearest known one, a value
that does not parse (or a key file that cannot be read) ends the start with
the variable's name, a listener that cannot be bound is named by its
variable, and `mirvakd --check` prints the effective settings without
opening a store or binding a port."""

import concurrent.futures
import os
import re
import shutil
import smtplib
import socket
import subprocess

import pytest

from conftest import Daemon, Mirvakd, mirvakd_binary, run_seed, tool
from test_docs import CONFIG_DOC, documented_rows

# (variable, value, what the refusal says)
REFUSED = [
    ("MIRVAK_LIMIT_CONNS_PER_IP", "lots", "MIRVAK_LIMIT_CONNS_PER_IP=lots is not a whole number"),
    ("MIRVAK_MAX_MESSAGE_BYTES", "abc", "MIRVAK_MAX_MESSAGE_BYTES=abc is not a whole number"),
    ("MIRVAK_CRED_CACHE_SECS", "-5", "MIRVAK_CRED_CACHE_SECS=-5 is not a whole number"),
    ("MIRVAK_DNS_TIMEOUT_MS", "abc", "MIRVAK_DNS_TIMEOUT_MS=abc is not a whole number"),
    ("MIRVAK_DELIVER_BATCH", "many", "MIRVAK_DELIVER_BATCH=many is not a whole number nor one of 0|off"),
    ("MIRVAK_DAV", "yes", "MIRVAK_DAV=yes is not one of 1|true|on|0|false|off"),
    ("MIRVAK_RCPT_VERIFY", "false", "MIRVAK_RCPT_VERIFY=false is not one of off|on"),
    ("MIRVAK_ACME", "yes", "MIRVAK_ACME=yes is not one of on|1|off"),
    ("MIRVAK_FTS", "maybe", "MIRVAK_FTS=maybe is not one of on|1|trust|index|off"),
    ("MIRVAK_LOG", "verbose", "MIRVAK_LOG=verbose: verbose is not a level"),
    ("MIRVAK_SMTP_ADDR", "nonsense", "MIRVAK_SMTP_ADDR=nonsense is not a listen address"),
    ("MIRVAK_IMAP_ADDR", "127.0.0.1:99999", "MIRVAK_IMAP_ADDR=127.0.0.1:99999 is not a listen address"),
    ("MIRVAK_DNS_MASTER_KEY_FILE", "/nonexistent/master.key",
     "MIRVAK_DNS_MASTER_KEY_FILE=/nonexistent/master.key: the file cannot be read"),
    # Numbers whose default is written in words.
    ("MIRVAK_SMTP_MAX_CONNECTIONS", "5OO", "MIRVAK_SMTP_MAX_CONNECTIONS=5OO is not a whole number"),
    ("MIRVAK_IMAP_MAX_CONNECTIONS", "abc", "MIRVAK_IMAP_MAX_CONNECTIONS=abc is not a whole number"),
    ("MIRVAK_HTTP_MAX_CONNECTIONS", "1.5", "MIRVAK_HTTP_MAX_CONNECTIONS=1.5 is not a whole number"),
    ("MIRVAK_POP3_MAX_CONNECTIONS", "-5", "MIRVAK_POP3_MAX_CONNECTIONS=-5 is not a whole number"),
    ("MIRVAK_MANAGESIEVE_MAX_CONNECTIONS", "x", "MIRVAK_MANAGESIEVE_MAX_CONNECTIONS=x is not a whole number"),
    ("MIRVAK_POP3_CONNS_PER_IP", "abc", "MIRVAK_POP3_CONNS_PER_IP=abc is not a whole number"),
    ("MIRVAK_MANAGESIEVE_CONNS_PER_IP", "-1", "MIRVAK_MANAGESIEVE_CONNS_PER_IP=-1 is not a whole number"),
    ("MIRVAK_HTTP_CONNS_PER_IP", "ten", "MIRVAK_HTTP_CONNS_PER_IP=ten is not a whole number"),
    ("MIRVAK_LINK_THRESHOLD", "10M", "MIRVAK_LINK_THRESHOLD=10M is not a whole number"),
]


@pytest.mark.parametrize("name,value,text", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_value_that_does_not_parse_ends_the_start(mirvakd, name, value, text):
    code, d = mirvakd.run_to_exit({name: value})
    assert code == 78, d.log  # EX_CONFIG: the service unit does not restart it
    assert text in d.stderr, d.stderr
    assert "listening" not in d.log
    assert not mirvakd.data_dir.exists(), "the store was opened"


def test_a_master_key_file_that_holds_no_key_ends_the_start(mirvakd, tmp_path):
    key = tmp_path / "master.key"
    key.write_text("not a key\n")
    code, d = mirvakd.run_to_exit({"MIRVAK_DNS_MASTER_KEY_FILE": str(key)})
    assert code == 78, d.log
    assert f"MIRVAK_DNS_MASTER_KEY_FILE={key}: " in d.stderr, d.stderr


def test_an_unknown_name_is_warned_about_with_the_nearest_known_one(mirvakd):
    d = mirvakd.start({"MIRVAK_SMTP_ADRR": "127.0.0.1:0", "MIRVAK_DAV_STRICT_PROPFND": "on",
                       "MIRVAK_BUILD_DIR": "/somewhere"})
    assert d.stop() == 0
    warned = d.lines_with("unknown setting")
    assert len(warned) == 2, warned
    assert "unknown setting MIRVAK_DAV_STRICT_PROPFND is ignored (did you mean MIRVAK_DAV_STRICT_PROPFIND?)" in warned[0]
    assert "unknown setting MIRVAK_SMTP_ADRR is ignored (did you mean MIRVAK_SMTP_ADDR?)" in warned[1]
    assert all(" WARN " in line for line in warned), warned
    # Each with the value it was given.
    assert " value=on " in warned[0] and " value=127.0.0.1:0 " in warned[1], warned


def test_a_number_outside_its_documented_range_is_warned_about(mirvakd):
    d = mirvakd.start({"MIRVAK_DELIVER_WORKERS": "1000"})
    assert d.stop() == 0
    assert d.lines_with("WARN mirvakd: MIRVAK_DELIVER_WORKERS=1000 is outside its range (at most 64)")


def test_the_test_daemons_set_only_known_names(mirvakd):
    d = mirvakd.start()
    assert d.stop() == 0
    assert d.lines_with("unknown setting") == []


def test_a_listener_that_cannot_be_bound_is_named_by_its_variable(mirvakd):
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        taken = f"127.0.0.1:{held.getsockname()[1]}"
        for name in ("MIRVAK_IMAP_ADDR", "MIRVAK_JMAP_ADDR", "MIRVAK_MANAGESIEVE_ADDR"):
            code, d = mirvakd.run_to_exit({name: taken})
            assert code == 1, d.log
            assert f"{name}={taken}: " in d.stderr and "in use" in d.stderr, d.stderr


def env_file(path, settings, *more):
    """An environment file of the MIRVAK_ settings given, then the extra lines."""
    lines = [f"{k}={v}" for k, v in settings.items() if k.startswith("MIRVAK_")]
    path.write_text("# written by the test\n" + "\n".join(lines + list(more)) + "\n")
    return path


def check(*files):
    """`mirvakd --check` on the files, with no MIRVAK_ variable in its own environment."""
    args = [str(mirvakd_binary()), "--check"]
    for f in files:
        args += ["--env-file", str(f)]
    env = {k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")}
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=30)


def test_check_prints_the_effective_settings_and_starts_nothing(mirvakd, tmp_path):
    env = mirvakd.environment({"MIRVAK_IMAP_ADDR": "127.0.0.1:1", "MIRVAK_SMTP_ADRR": "x"})
    main = env_file(tmp_path / "mirvakd.env", env)
    admin = env_file(tmp_path / "admin.env", {"MIRVAK_ADMIN_CLIENT_SECRET": "s3cret-value-x"})
    r = check(main, admin)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert 'MIRVAK_IMAP_ADDR="127.0.0.1:1"' in lines
    assert "MIRVAK_ADMIN_CLIENT_SECRET=(set)" in lines and "s3cret-value-x" not in r.stdout
    assert "MIRVAK_MAX_MESSAGE_BYTES=(default: 104857600)" in lines
    assert "did you mean MIRVAK_SMTP_ADDR?" in r.stdout
    assert lines[-1] == f"checked {main}, {admin}: 1 warning; the start would go ahead", lines[-1]
    assert not mirvakd.data_dir.exists(), "--check opened the store"

    env["MIRVAK_LIMIT_CONNS_PER_IP"] = "lots"
    r = check(env_file(main, env), admin)
    assert r.returncode == 1
    assert "MIRVAK_LIMIT_CONNS_PER_IP=lots is not a whole number" in r.stderr, r.stderr


# (case, lines after a good file or None for no file, exit status, text of the output)
CHECKS = [
    ("good", [], 0, "the start would go ahead"),
    ("misspelt name", ["MIRVAK_MAX_MESSAGE_BYTE=52428800"], 0,
     'warning: unknown setting MIRVAK_MAX_MESSAGE_BYTE is ignored (did you mean MIRVAK_MAX_MESSAGE_BYTES?) '
     'value="52428800"'),
    ("misspelt secret", ["MIRVAK_ADMIN_CLIENT_SECRT=hunter2-hunter2"], 0,
     "unknown setting MIRVAK_ADMIN_CLIENT_SECRT is ignored (did you mean MIRVAK_ADMIN_CLIENT_SECRET?) "
     'value="(set)"'),
    ("a line systemd skips", ["MIRVAK_HOSTNAME mx.example"], 0,
     'mirvakd.env:11: "MIRVAK_HOSTNAME mx.example" has no "="; systemd skips the line'),
    ("shell syntax the unit skips, and so does the check", ["export MIRVAK_LIMIT_CONNS_PER_IP=sixty"], 0,
     '"export MIRVAK_LIMIT_CONNS_PER_IP=" is shell syntax, which systemd does not read: it skips the line'),
    ("a value that does not parse", ["MIRVAK_LIMIT_CONNS_PER_IP=sixty"], 1,
     "MIRVAK_LIMIT_CONNS_PER_IP=sixty is not a whole number"),
    ("the smarthost is this node", ["MIRVAK_HELO=mx.check.example", "MIRVAK_SMARTHOST=MX.check.example:587"], 1,
     "MIRVAK_SMARTHOST is set but unusable: smarthost MX.check.example:587 is this node's own name"),
    ("a smarthost TLS word", ["MIRVAK_SMARTHOST=relay.example:587", "MIRVAK_SMARTHOST_TLS=sometimes"], 1,
     "MIRVAK_SMARTHOST is set but unusable: unrecognised TLS requirement sometimes"),
    ("a DNS server by name, the later line winning", ["MIRVAK_DNS_SERVER=dns.example"], 1,
     "invalid MIRVAK_DNS_SERVER: dns.example"),
    ("a quote left open", ['MIRVAK_HOSTNAME="mx.example', "MIRVAK_LOG=info"], 1,
     "the quote that opens the value of MIRVAK_HOSTNAME is not closed"),
    ("no file", None, 1, "No such file or directory"),
]


@pytest.mark.parametrize("case, lines, status, text", CHECKS, ids=[c[0] for c in CHECKS])
def test_check_reads_the_files_and_refuses_what_the_start_would(mirvakd, tmp_path, case, lines, status, text):
    path = tmp_path / "mirvakd.env"
    if lines is not None:
        env_file(path, mirvakd.environment(), *lines)
    r = check(path)
    assert r.returncode == status, r.stdout + r.stderr
    assert text in (r.stderr if status else r.stdout), r.stdout + r.stderr
    if status:
        assert r.stderr.startswith("Error: "), r.stderr
        if lines is None:
            assert r.stderr == f"Error: cannot read {path}: No such file or directory\n"
        else:
            assert r.stdout.endswith(f"checked {path}: the start would be refused\n")
    assert not mirvakd.data_dir.exists(), "--check opened the store"


def test_check_without_files_reads_the_units(tmp_path):
    r = check()
    unit_file = "/etc/quorvel/mirvakd.env"
    if os.path.exists(unit_file):
        pytest.skip("this machine has an installed server's environment file")
    assert r.returncode == 1
    assert r.stderr == f"Error: cannot read {unit_file}: No such file or directory\n", r.stderr


def test_the_start_refuses_an_unusable_smarthost_before_it_opens_anything(mirvakd):
    code, d = mirvakd.run_to_exit({"MIRVAK_HELO": "mx.check.example", "MIRVAK_SMARTHOST": "mx.check.example"})
    assert code == 78, d.log
    assert "MIRVAK_SMARTHOST is set but unusable: smarthost mx.check.example is this node's own name" in d.stderr
    assert "listening" not in d.log
    assert not mirvakd.data_dir.exists(), "the store was opened"


def test_the_other_programs_check_their_own_settings(mirvakd):
    env = mirvakd.environment({"MIRVAK_SEED_PASSWORD": "pw-for-the-check", "MIRVAK_ARGON2_THREADS": "many"})
    r = subprocess.run([str(tool("app/mirvak-seed/mirvak-seed")), "--tenant", "T", "--domain", "check.example", "--mailboxes", "1"],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "MIRVAK_ARGON2_THREADS=many is not a whole number" in r.stderr, r.stdout + r.stderr

    env = mirvakd.environment({"MIRVAK_DNS_ADDR": "127.0.0.1:0", "MIRVAK_DNS_RRL": "no"})
    r = subprocess.run([str(tool("app/mirvak-dnsd/mirvak-dnsd"))], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode != 0 and "MIRVAK_DNS_RRL=no is not one of off|on" in r.stderr, r.stdout + r.stderr

    env = mirvakd.environment({"MIRVAK_CELL_ID": "cell-a", "MIRVAK_CELL_IDD": "cell-b"})
    r = subprocess.run([str(tool("app/mirvak-cell-ops/mirvak-cell-ops")), "list"], env=env, capture_output=True, text=True, timeout=30)
    assert "unknown setting MIRVAK_CELL_IDD is ignored (did you mean MIRVAK_CELL_ID?)" in r.stdout + r.stderr


def key_and_certificate(tmp_path, name):
    """A private key and a self-signed certificate of it, as PEM files."""
    key, crt = tmp_path / f"{name}.key", tmp_path / f"{name}.crt"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", f"/CN={name}.example", "-days", "2", "-keyout", str(key), "-out", str(crt)],
                   check=True, capture_output=True)
    return key, crt


def start_refusals(tmp_path):
    """(case, settings, the text of the refusal) of every refusal of the configuration the start makes after the
    table's own checks, in the start's order."""
    key_a, crt_a = key_and_certificate(tmp_path, "a")
    key_b, _ = key_and_certificate(tmp_path, "b")
    no_key = tmp_path / "webhook.key"
    no_key.write_text("not a key\n")
    return [
        ("object store without its secret", {"MIRVAK_S3_ENDPOINT": "http://127.0.0.1:9"},
         "MIRVAK_S3_SECRET_KEY is unset or empty: the object store named by MIRVAK_S3_ENDPOINT needs the secret key"),
        ("memtable", {"MIRVAK_KV_MEMTABLE": "RocksDB"},
         "MIRVAK_KV_MEMTABLE=RocksDB names no memtable (ours, the default, or rocksdb)"),
        ("compaction", {"MIRVAK_KV_COMPACTION": "tiered"},
         "MIRVAK_KV_COMPACTION=tiered names no compaction (level, the default, or universal)"),
        ("body memory below what the largest message needs", {"MIRVAK_BODY_MEMORY_BYTES": "30000000"},
         "MIRVAK_BODY_MEMORY_BYTES=30000000 is less than three times MIRVAK_MAX_MESSAGE_BYTES (104857600), what one "
         "message of that size needs while it is stored, appended over IMAP or a part of it fetched: such a message "
         "could be accepted and never be read; raise MIRVAK_BODY_MEMORY_BYTES to 314572800 or more, or lower "
         "MIRVAK_MAX_MESSAGE_BYTES"),
        ("collection grace below the retry window", {"MIRVAK_BLOB_GC_GRACE_SECS": "3600"},
         "MIRVAK_BLOB_GC_GRACE_SECS=3600 is shorter than the outbound retry window (58860s), so a queued message can "
         "lose its body before its last attempt."),
        ("webhook key file without a key", {"MIRVAK_WEBHOOKS": "on", "MIRVAK_WEBHOOK_KEY_FILE": str(no_key)},
         f"MIRVAK_WEBHOOK_KEY_FILE={no_key}: "),
        ("OAuth incomplete", {"MIRVAK_OAUTH_ISSUER": "https://id.example"},
         "MIRVAK_OAUTH_* is set but incomplete: missing MIRVAK_OAUTH_AUDIENCE, MIRVAK_OAUTH_JWKS_URI"),
        ("LDAP incomplete", {"MIRVAK_LDAP_DOMAINS": "example.org"},
         "MIRVAK_LDAP_* is set but incomplete: MIRVAK_LDAP_DOMAINS is set but MIRVAK_LDAP_URL is not"),
        ("certificate without its key", {"MIRVAK_TLS_CERT": str(crt_a)},
         f"MIRVAK_TLS_CERT is set ({crt_a}) but MIRVAK_TLS_KEY is not: set both, or neither for no TLS"),
        ("a key that is not the certificate's", {"MIRVAK_TLS_CERT": str(crt_a), "MIRVAK_TLS_KEY": str(key_b)},
         f"MIRVAK_TLS_CERT/MIRVAK_TLS_KEY ({crt_a}, {key_b}) do not load: "),
        ("HTTPS without a certificate", {"MIRVAK_HTTPS_ADDR": "127.0.0.1:0"},
         "MIRVAK_HTTPS_ADDR is set but no TLS certificate is configured"),
    ]


def test_check_refuses_every_configuration_the_start_refuses_with_the_same_text(mirvakd, tmp_path):
    """Every refusal of the configuration ends the start with status 78 (the unit's RestartPreventExitStatus)
    before the store is opened, and `--check` refuses the same file with the same text."""
    for case, settings, text in start_refusals(tmp_path):
        code, d = mirvakd.run_to_exit(settings)
        assert code == 78, (case, d.stderr, d.log)
        assert d.stderr.startswith('Error: "') and text in d.stderr, (case, d.stderr)
        assert "listening" not in d.log and not mirvakd.data_dir.exists(), case
        started = d.stderr.split("\n")[0]
        r = check(env_file(tmp_path / "mirvakd.env", mirvakd.environment(settings)))
        assert r.returncode == 1, (case, r.stdout + r.stderr)
        assert r.stderr.split("\n")[0] == started, (case, r.stderr, started)
        assert r.stdout.endswith("the start would be refused\n"), case
    # The same settings made good go ahead, in both.
    key, crt = key_and_certificate(tmp_path, "good")
    good = {"MIRVAK_TLS_CERT": str(crt), "MIRVAK_TLS_KEY": str(key), "MIRVAK_BLOB_GC_GRACE_SECS": "58860",
            "MIRVAK_BODY_MEMORY_BYTES": "30000000", "MIRVAK_MAX_MESSAGE_BYTES": "10000000"}
    assert check(env_file(tmp_path / "mirvakd.env", mirvakd.environment(good))).returncode == 0
    d = mirvakd.start(good)
    assert d.stop() == 0


def test_no_resolver_configuration_is_a_refusal_of_the_configuration(mirvakd, tmp_path):
    """Without /etc/resolv.conf and without a DNS server named, the start refuses as configuration (status 78), with
    a message that says what to give it, and `--check` says the same."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private mount namespace")
    upper, work = tmp_path / "upper", tmp_path / "work"
    upper.mkdir()
    work.mkdir()
    env = mirvakd.environment()
    del env["MIRVAK_DNS_SERVER"]
    path = env_file(tmp_path / "mirvakd.env", env)
    # /etc as it is, with resolv.conf taken out (an overlay's whiteout), for this process alone.
    script = (f"{{ test -e {upper}/resolv.conf || mknod {upper}/resolv.conf c 0 0; }} && mount -t overlay overlay "
              f"-o lowerdir=/etc,upperdir={upper},workdir={work} /etc && test ! -e /etc/resolv.conf && "
              '"$@"; echo "status $?" >&2')
    run = lambda *args: subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *args],
                                       env=env, capture_output=True, text=True, timeout=60)
    started = run(str(mirvakd_binary()))
    assert started.stderr.endswith("status 78\n"), started.stdout + started.stderr
    first = started.stderr.split("\n")[0]
    assert first.startswith('Error: "no usable resolver configuration (dns setup: resolv.conf: '), first
    assert "give the host a resolv.conf with a nameserver line, or name a server in MIRVAK_DNS_SERVER" in first
    assert not mirvakd.data_dir.exists()
    checked = run(str(mirvakd_binary()), "--check", "--env-file", str(path))
    assert checked.stderr.endswith("status 1\n") and checked.stderr.split("\n")[0] == first, checked.stderr


# What tells the reader of a row that the setting is a number, whatever its name: a default that is a figure or a
# share of something, or a meaning that says so, gives a range, says what 0 does or opens with the unit counted.
NUMBER_DEFAULT = re.compile(r"^\d+( |$)|^\d+(\.\d+)? % |\b(half|third|quarter|fifth|tenth|twentieth) of\b|\btimes\b"
                            r"|\b(cores|CPUs)\b")
NUMBER_MEANING = re.compile(r"a whole number|(^|[;(,:] ?)0( =|:| or unset| turns| is| means| switches| stops)"
                            r"|\((at least|at most) \d|\(\d+ to \d+"
                            r"|^(the )?(most )?(seconds|milliseconds|bytes|days|minutes|threads|connections)\b")
NOT_NUMBERS = ("abc", "5OO", "1.5", "-1")


def documented_numbers():
    """[(name, programs)] of the rows of the configuration reference that read as numbers."""
    out = []
    for names, cells in documented_rows(CONFIG_DOC.read_text(encoding="utf-8")):
        if len(cells) < 4 or not cells[0].startswith("`MIRVAK_"):
            continue
        default, meaning = cells[1], "|".join(cells[2:-1])
        if NUMBER_DEFAULT.search(default) or NUMBER_MEANING.search(meaning):
            out.append((names[0], {p.strip() for p in cells[-1].split(",")}))
    return out


def test_the_walk_sees_the_numbers_of_the_reference():
    """The walk below holds every number of the reference; a change of the reference's wording that hid them
    from it would show here first."""
    numbers = dict(documented_numbers())
    assert len(numbers) >= 140, len(numbers)
    for name in ("MIRVAK_SMTP_MAX_CONNECTIONS", "MIRVAK_POP3_CONNS_PER_IP", "MIRVAK_IO_THREADS",
                 "MIRVAK_BODY_MEMORY_ACCOUNT_BYTES", "MIRVAK_LINK_MAX_DOWNLOADS", "MIRVAK_DNS_TCP_MAX_CONNECTIONS"):
        assert name in numbers, name
    for name in ("MIRVAK_HOSTNAME", "MIRVAK_DNS_MAIL_IPV4", "MIRVAK_SMTP_ADDR", "MIRVAK_ACME_DNS_CHECK"):
        assert name not in numbers, name


def test_every_number_of_the_reference_refuses_a_value_that_is_not_a_whole_number(tmp_path):
    """Every row of docs/configuration.md that reads as a number, whatever its default says, refuses a value that
    does not parse: mirvakd's settings in `mirvakd --check` (which refuses what the start refuses), mirvak-dnsd's
    own at its start. The values that are not numbers take turns over the rows."""
    numbers = documented_numbers()
    base = {k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")}

    def refused(i, name, programs):
        value = NOT_NUMBERS[i % len(NOT_NUMBERS)]
        if "d" in programs or "all" in programs:
            path = tmp_path / f"{i}.env"
            path.write_text(f"{name}={value}\n")
            r = subprocess.run([str(mirvakd_binary()), "--check", "--env-file", str(path)], env=base,
                               capture_output=True, text=True, timeout=60)
        elif "dnsd" in programs:
            env = dict(base, MIRVAK_DATA_DIR=str(tmp_path / f"dnsd-{i}"), MIRVAK_DNS_ADDR="127.0.0.1:0")
            env[name] = value
            try:
                r = subprocess.run([str(tool("app/mirvak-dnsd/mirvak-dnsd"))], env=env, capture_output=True,
                                   text=True, timeout=60)
            except subprocess.TimeoutExpired:
                return f"{name}={value}: mirvak-dnsd went ahead"
        else:
            return f"{name}: no program of {programs} to check it with"
        text = f"{name}={value} is not a whole number"
        if r.returncode == 0 or text not in r.stderr:
            return f"{name}={value}: status {r.returncode}, {r.stderr.strip()[-200:]!r}"
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda a: refused(*a), [(i, n, p) for i, (n, p) in enumerate(numbers)]))
    missed = [r for r in results if r]
    assert not missed, "\n".join(missed)


def mirvakd_settings():
    """[(name, default as the row writes it, the row gives the empty value a meaning)] of every row of the
    reference that mirvakd reads."""
    out = []
    for names, cells in documented_rows(CONFIG_DOC.read_text(encoding="utf-8")):
        if len(cells) < 4 or not cells[0].startswith("`MIRVAK_"):
            continue
        programs = {p.strip() for p in cells[-1].split(",")}
        if "d" in programs or "all" in programs:
            meaning = "|".join(cells[2:-1])
            out += [(n, cells[1], bool(re.search(r"\bset (but|and) empty\b", meaning))) for n in names]
    return out


def test_every_setting_set_empty_is_unset_in_the_check_and_in_the_start(tmp_path):
    """Each of mirvakd's settings of the reference set to the empty text, one at a time: `--check` takes it as
    unset and says the start would go ahead, and a real start agrees: it gets as far as its listeners, a listener's
    address at its default (the starts run in a network namespace of their own, where the default ports are
    free). A setting whose row gives the empty value a meaning of its own keeps it, in both alike."""
    from netns import NetNs

    settings = mirvakd_settings()
    assert len(settings) >= 250 and "MIRVAK_JMAP_ADDR" in {s[0] for s in settings}, len(settings)
    base = {k: v for k, v in os.environ.items() if not k.startswith("MIRVAK_")}

    def one(ns, i, name, default, kept):
        home = tmp_path / str(i)
        home.mkdir()
        env = Mirvakd(home).environment({name: ""})
        path = env_file(home / "mirvakd.env", env)
        checked = subprocess.run([str(mirvakd_binary()), "--check", "--env-file", str(path)], env=base,
                                 capture_output=True, text=True, timeout=60)
        shown = f'{name}=""' if kept else f"{name}=(empty, so unset: default {default})"
        if checked.returncode != 0 or shown not in checked.stdout.splitlines():
            return f"{name}=: --check status {checked.returncode}, {checked.stderr.strip()[-300:]!r}"
        d = Daemon(env, home / "data", ns.name)
        try:
            d.wait_for("listening")
            listening = d.lines_with("listening")
        except AssertionError as e:
            return f"{name}=: --check says the start would go ahead, the start: {str(e)[-400:]!r}"
        finally:
            if d.proc.poll() is None:
                d.proc.kill()
            d.proc.wait()
        if name.endswith("_ADDR"):
            bound = [m.group(1) for l in listening for m in [re.search(rf"\b{name[7:].lower()}=(\S+)", l)] if m]
            if bound and bound != [default]:
                return f"{name}=: listens on {bound}, not at its default {default}"
        return None

    with NetNs() as ns, concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda a: one(ns, *a), [(i, *s) for i, s in enumerate(settings)]))
    missed = [r for r in results if r]
    assert not missed, "\n".join(missed)


def test_an_empty_host_name_greets_with_the_default_one(mirvakd):
    d = mirvakd.start({"MIRVAK_HOSTNAME": ""})
    host, port = d.addr("smtp_addr").rsplit(":", 1)
    s = smtplib.SMTP(timeout=30)
    try:
        assert s.connect(host, int(port)) == (220, b"mail.mirvak.test Quorvel ESMTP")
        code, reply = s.ehlo("client.example")
        assert code == 250 and reply.decode().startswith("mail.mirvak.test greets you"), reply
    finally:
        s.close()
    assert d.stop() == 0
