"""Asynchronous admin jobs against a running mirvakd (MIRVAK_JOBS=on): the bulk
account import and the account removal, queued through the admin API, run by
the daemon's job worker and followed through the job endpoints.

The import is killed with SIGKILL part way through; the restarted daemon reaps
the job's lease once it has run out and runs the job again, which must leave
exactly the good rows as accounts. The removal purges the account's mail and
keys, and its address is refused at RCPT afterwards, while the other accounts
keep everything they had. Keys are counted with mirvak-test-keys, a read-only
view of the daemon's store.
"""

import imaplib
import json
import smtplib
import subprocess
import time

from conftest import run_seed, tool
from test_admin_api import CLIENT_ID, PASSWORD, SECRET, call, client_token, is_problem, seed

WAIT = 30
# A job whose worker was killed is taken up again once its lease (from the
# last report) has run out and a reap has put it back: the killed-import case
# shortens both (120 s and 60 s by default) to a few seconds.
RESUME_WAIT = 120
SHORT_LEASE = {"MIRVAK_JOB_LEASE_SECS": "8", "MIRVAK_JOB_REAP_SECS": "1"}
TERMINAL = ("succeeded", "failed", "partial", "canceled")


def start(mirvakd, jobs=True, extra=None):
    env = {"MIRVAK_ADMIN_CLIENT_ID": CLIENT_ID, "MIRVAK_ADMIN_CLIENT_SECRET": SECRET}
    if jobs:
        env["MIRVAK_JOBS"] = "on"
    env.update(extra or {})
    d = mirvakd.start(env)
    base = f"http://{d.addr('jmap_addr')}"
    return d, base, client_token(base)


def job(base, tok, job_id):
    r = call(base, "GET", f"/jobs/{job_id}", tok)
    assert r.status_code == 200, r.text
    return r.json()


def wait_terminal(base, tok, job_id, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        j = job(base, tok, job_id)
        if j["status"] in TERMINAL:
            return j
        time.sleep(0.5)
    raise AssertionError(f"job {job_id} did not finish within {timeout}s: {j}")


def accounts_of(base, tok, tenant):
    """Every account address of the tenant, paging through the listing."""
    seen, cursor = [], None
    while True:
        path = f"/tenants/{tenant}/accounts?limit=200" + (f"&cursor={cursor}" if cursor else "")
        r = call(base, "GET", path, tok)
        assert r.status_code == 200, r.text
        page = r.json()
        seen += [a["address"] for a in page["items"]]
        cursor = page["nextCursor"]
        if not cursor:
            return seen


def keys(mirvakd, tenant, address):
    r = subprocess.run([str(tool("test/tools/mirvak-test-keys")), str(mirvakd.data_dir), tenant, address],
                       env=mirvakd.environment(), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


# ---- Bulk import -------------------------------------------------------------------

GOOD = 4000


def import_rows(domain_id):
    """GOOD good rows with bad ones and repeats mixed in: (rows, bad row numbers, good addresses)."""
    rows, bad, good = [], [], []
    for i in range(GOOD):
        if i % 100 == 37:
            kind = (i // 100) % 3
            bad.append(len(rows))
            if kind == 0:
                rows.append({"domainId": "no-such-domain", "localPart": f"lost{i}"})
            elif kind == 1:
                rows.append({"domainId": domain_id, "localPart": f"two words{i}"})
            else:
                rows.append({"domainId": domain_id, "localPart": f"alias{i}", "aliases": [f"a{i}@elsewhere.example"]})
        if i % 400 == 399:
            rows.append({"domainId": domain_id, "localPart": f"bulk{i - 5:05d}"})  # a repeat: skipped
        rows.append({"domainId": domain_id, "localPart": f"Bulk{i:05d}", "displayName": f"Bulk {i}"})
        good.append(f"bulk{i:05d}@import.example")
    return rows, bad, good


def test_import_killed_mid_run_resumes_and_creates_exactly_the_good_rows(mirvakd):
    ids = seed(mirvakd, "Importers", "import.example", 1)
    tenant = ids["tenantId"]
    rows, bad, good = import_rows(ids["domainId"])
    d, base, tok = start(mirvakd, extra=SHORT_LEASE)
    r = call(base, "POST", f"/tenants/{tenant}/accounts/bulk", tok, {"format": "inline", "items": rows})
    assert r.status_code == 202, r.text
    body = r.json()
    assert list(body) == ["dryRun", "jobId", "rows", "status"]
    assert body["dryRun"] is False and body["rows"] == len(rows) and body["status"] == "queued"
    job_id = body["jobId"]

    # Kill the daemon once the worker has reported some progress.
    deadline = time.monotonic() + 120
    while True:
        j = job(base, tok, job_id)
        assert j["status"] in ("queued", "running"), f"the import ended before it could be killed: {j}"
        if j["progress"]["done"] >= 500:
            break
        assert time.monotonic() < deadline, j
        time.sleep(0.05)
    d.proc.kill()
    d.proc.wait()
    created_before = len(accounts_of_stopped(mirvakd, tenant))

    d, base, tok = start(mirvakd, extra=SHORT_LEASE)
    try:
        j = wait_terminal(base, tok, job_id, RESUME_WAIT)
        assert j["status"] == "partial", j
        assert j["attempts"] == 2, j
        assert j["progress"] == {"done": len(rows) - len(bad), "failed": len(bad), "total": len(rows)}, j
        errors = j["errors"]
        claims = [e for e in errors if e.startswith("claimed by ")]
        assert len(claims) == 2 and claims[0] != claims[1], errors
        # Each bad row is reported with its row number (by the second run
        # here; the first run's messages died with it).
        for n in bad:
            assert any(e.startswith(f"row {n}: ") for e in errors), (n, errors)
        assert any(e.startswith(f"row {bad[0]}: invalid: unknown domainId: no-such-domain") for e in errors)
        summary = [e for e in errors if e.startswith("import: ")]
        assert len(summary) == 1, errors
        created = int(summary[0].split()[1])
        # The first run's accounts were there already: skipped, not made twice.
        assert 0 < created < GOOD and created_before > 0, (summary, created_before)
        assert summary[0] == (f"import: {created} created, 0 updated, {len(rows) - len(bad) - created} skipped, "
                              f"{len(bad)} failed, of {len(rows)} row(s) (onConflict=skip)")
        assert d.lines_with("re-queued job(s) whose worker stopped reporting"), "no reap was logged"

        listed = accounts_of(base, tok, tenant)
        assert len(listed) == len(set(listed))
        assert set(listed) == set(good) | {"user0@import.example"}
    finally:
        assert d.stop() == 0


def accounts_of_stopped(mirvakd, tenant):
    """The imported accounts a stopped daemon left behind (their address-index entries)."""
    return [a for a in (f"bulk{i:05d}@import.example" for i in range(0, 500, 100))
            if keys(mirvakd, tenant, a)["address_index"]]


def test_bulk_refusals_and_replays(mirvakd):
    ids = seed(mirvakd, "Bulkers", "bulk.example", 1)
    tenant, domain_id = ids["tenantId"], ids["domainId"]
    d, base, tok = start(mirvakd)
    try:
        row = {"domainId": domain_id, "localPart": "someone"}
        cases = [
            ({"format": "xml", "items": [row]}, 400, "invalid format",
             '"xml" is not a format this API defines (inline, jsonl, csv)'),
            ({"format": "csv"}, 501, "format not implemented", None),
            ({"format": "inline", "sourceUrl": "", "items": [row]}, 400, "invalid request", None),
            ({"format": "inline", "onConflict": "Skip"}, 400, "invalid onConflict",
             '"Skip" is not a value this API defines (skip, error, update)'),
            ({"format": "inline"}, 400, "empty request", None),
            ({"format": "inline", "items": [row] * 10001}, 400, "too many rows",
             "10001 rows, over the 10000 the API allows inline"),
            ({"format": "inline", "items": [{**row, "password": "x", "localPart": ""}]}, 400, "unsupported field",
             None),
            ({"format": "inline", "items": [row, {**row, "localPart": "   "}]}, 400, "invalid row",
             "row 1: localPart is required"),
        ]
        for req, status, title, detail in cases:
            doc = is_problem(call(base, "POST", f"/tenants/{tenant}/accounts/bulk", tok, req), status)
            assert doc["title"] == title, (req, doc)
            if detail:
                assert doc["detail"] == detail, doc
        doc = is_problem(call(base, "POST", "/tenants/no-such-tenant/accounts/bulk", tok,
                              {"format": "inline", "items": [{"localPart": ""}]}), 404)
        assert doc["detail"] == "tenant no-such-tenant does not exist"

        # A dry run with a key: stored and run, nothing written; the key
        # replays the job's id.
        req = {"format": "inline", "dryRun": True, "items": [row, {"domainId": "nope", "localPart": "x"}]}
        first = call(base, "POST", f"/tenants/{tenant}/accounts/bulk", tok, req, {"Idempotency-Key": "k-1"})
        assert first.status_code == 202 and first.json()["dryRun"] is True, first.text
        again = call(base, "POST", f"/tenants/{tenant}/accounts/bulk", tok, req, {"Idempotency-Key": "k-1"})
        assert again.status_code == 202 and again.json() == {"jobId": first.json()["jobId"], "replayed": True,
                                                             "status": "queued"}
        j = wait_terminal(base, tok, first.json()["jobId"], WAIT * 2)
        assert j["status"] == "partial" and j["progress"] == {"done": 1, "failed": 1, "total": 2}, j
        assert ("DRY RUN — nothing was written: 1 created, 0 updated, 0 skipped, 1 failed, of 2 row(s) "
                "(onConflict=skip)") in j["errors"], j
        assert "row 1: invalid: unknown domainId: nope" in j["errors"], j
        assert accounts_of(base, tok, tenant) == ["user0@bulk.example"]

        # The job is listed for the platform caller, filtered by type.
        listed = call(base, "GET", "/jobs?type=bulk_accounts&limit=abc", tok).json()
        assert [x["id"] for x in listed["items"]] == [first.json()["jobId"]] and listed["nextCursor"] is None
        doc = is_problem(call(base, "GET", "/jobs?type=bulk", tok), 400)
        assert doc["detail"] == 'type="bulk" is not a value this API defines'
        assert is_problem(call(base, "GET", "/jobs/no-such-job", tok), 404)["detail"] == "job no-such-job does not exist"
    finally:
        assert d.stop() == 0


def test_without_a_job_store_the_job_routes_answer_501(mirvakd):
    ids = seed(mirvakd, "NoJobs", "nojobs.example", 1)
    d, base, tok = start(mirvakd, jobs=False)
    try:
        account = ids["accounts"]["user0@nojobs.example"]
        for method, path, body in [("DELETE", f"/accounts/{account}", None),
                                   ("POST", f"/tenants/{ids['tenantId']}/accounts/bulk",
                                    {"format": "inline", "items": []}),
                                   ("GET", "/jobs?type=bogus", None), ("GET", "/jobs/x", None)]:
            doc = is_problem(call(base, method, path, tok, body), 501)
            assert doc["title"] == "no job store", doc
        assert call(base, "GET", f"/accounts/{account}", tok).status_code == 200
    finally:
        assert d.stop() == 0


# ---- Account removal ---------------------------------------------------------------

DOMAIN = "purge.example"
SEEDED = 3


def seed_with_mail(mirvakd):
    mirvakd.data_dir.mkdir(parents=True, exist_ok=True)
    ids = mirvakd.data_dir.parent / "ids-purge.json"
    return run_seed(mirvakd.environment({"MIRVAK_SEED_PASSWORD": PASSWORD}), "--tenant", "Purgers", "--domain",
                    DOMAIN, "--mailboxes", "3", "--msgs-per-mailbox", str(SEEDED), "--bytes-per-mailbox", "6000",
                    "--concurrency", "1", ids_file=ids)


def inbox_count(d, user):
    host, port = d.addr("imap_addr").rsplit(":", 1)
    c = imaplib.IMAP4(host, int(port), timeout=WAIT)
    try:
        c.login(user, PASSWORD)
    except imaplib.IMAP4.error:
        return None
    typ, data = c.select("INBOX", readonly=True)
    c.logout()
    return int(data[0])


def test_account_removal_purges_the_account_and_nothing_else(mirvakd):
    ids = seed_with_mail(mirvakd)
    tenant = ids["tenantId"]
    gone, kept = f"user0@{DOMAIN}", [f"user1@{DOMAIN}", f"user2@{DOMAIN}"]
    d, base, tok = start(mirvakd)
    try:
        host, port = d.addr("smtp_addr").rsplit(":", 1)
        with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
            s.sendmail("sender@remote.example", [gone, kept[0]],
                       b"From: sender@remote.example\r\nSubject: one more\r\n\r\nbody\r\n")
        deadline = time.monotonic() + WAIT
        while inbox_count(d, gone) != SEEDED + 1 or inbox_count(d, kept[0]) != SEEDED + 1:
            assert time.monotonic() < deadline, "the message was not delivered"
            time.sleep(0.2)
        before = {a: keys(mirvakd, tenant, a) for a in [gone] + kept}
        assert before[gone]["account_range"] > 0 and before[gone]["address_index"]

        account = ids["accounts"][gone]
        r = call(base, "DELETE", f"/accounts/{account}", tok)
        assert r.status_code == 202, r.text
        assert list(r.json()) == ["jobId", "status"] and r.json()["status"] == "queued"
        j = wait_terminal(base, tok, r.json()["jobId"], WAIT * 2)
        assert j["status"] == "succeeded", j
        assert j["type"] == "account_purge"
        assert j["progress"] == {"done": SEEDED + 1, "failed": 0, "total": SEEDED + 1}, j

        assert keys(mirvakd, tenant, gone) == {"account_range": 0, "address_index": False}
        for a in kept:
            assert keys(mirvakd, tenant, a) == before[a], a
        assert is_problem(call(base, "GET", f"/accounts/{account}", tok), 404)
        assert is_problem(call(base, "DELETE", f"/accounts/{account}", tok), 404)
        with smtplib.SMTP(host, int(port), timeout=WAIT) as s:
            s.ehlo("client.remote.example")
            s.mail("sender@remote.example")
            code, _ = s.rcpt(gone)
            assert 500 <= code < 600, code
            assert s.rcpt(kept[0])[0] == 250
        assert inbox_count(d, gone) is None
        assert inbox_count(d, kept[0]) == SEEDED + 1
        assert inbox_count(d, kept[1]) == SEEDED
        listed = call(base, "GET", f"/jobs?type=account_purge&status=succeeded", tok).json()["items"]
        assert [x["id"] for x in listed] == [j["id"]]
    finally:
        assert d.stop() == 0


# ---- Mailbox restore ---------------------------------------------------------------

RESTORE_DOMAIN = "restore.example"


def fake_restore_command(directory):
    """A restore program that records its arguments and environment, then
    exits with the code held in its job's ticket reference ("exit:N")."""
    record = directory / "restore-runs.jsonl"
    program = directory / "fake restore; tool"
    program.write_text(
        "#!/usr/bin/python3\n"
        "import json, os, sys\n"
        # The environment as started (Python itself may add LC_CTYPE later).
        "env = open('/proc/self/environ', 'rb').read().decode().split('\\0')\n"
        "env = dict(e.split('=', 1) for e in env if e)\n"
        f"with open({str(record)!r}, 'a') as f:\n"
        "    f.write(json.dumps({'argv': sys.argv[1:], 'env': env}) + '\\n')\n"
        "ticket = os.environ.get('MIRVAK_RESTORE_TICKET_REF', '')\n"
        "if ticket.startswith('exit:'):\n"
        "    sys.stderr.write('restore could not read the backup\\n')\n"
        "    sys.exit(int(ticket[5:]))\n")
    program.chmod(0o755)
    return program, record


def test_restore_runs_the_configured_command_and_its_exit_status_becomes_the_job(mirvakd, tmp_path):
    ids = seed(mirvakd, "Restorers", RESTORE_DOMAIN, 1)
    tenant, address = ids["tenantId"], f"user0@{RESTORE_DOMAIN}"
    account = ids["accounts"][address]
    program, record = fake_restore_command(tmp_path)
    d, base, tok = start(mirvakd, extra={"MIRVAK_RESTORE_COMMAND": str(program),
                                         "MIRVAK_RESTORE_SECRET_PROBE": "must not leak"})
    try:
        path = f"/accounts/{account}/restores"
        doc = is_problem(call(base, "POST", path, tok, {}), 400)
        assert doc["title"] == "invalid request", doc
        assert is_problem(call(base, "POST", path, tok, {"target": "in_place"}), 400)["title"] == "unsupported target"

        awkward_time = "2026-08-01T09:30:00Z; rm -rf / 'q' \"d\""
        awkward_prefix = "Restored $(id); `x` \"y\" 'z'"
        r = call(base, "POST", path, tok, {"target": "side_by_side", "scope": "folders",
                                           "folders": ["INBOX", "Sent Items", "a;b"],
                                           "pointInTime": awkward_time, "sideBySideFolderName": awkward_prefix})
        assert r.status_code == 202, r.text
        assert r.json() == {"jobId": r.json()["jobId"], "prefix": awkward_prefix, "status": "queued",
                            "target": "side_by_side"}
        done = wait_terminal(base, tok, r.json()["jobId"], WAIT * 2)
        assert done["status"] == "succeeded", done
        assert done["type"] == "mailbox_restore"
        assert done["progress"] == {"done": 1, "failed": 0, "total": 1}, done
        run = json.loads(record.read_text().splitlines()[-1])
        assert run["argv"] == []
        assert run["env"] == {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "MIRVAK_RESTORE_JOB_ID": done["id"],
            "MIRVAK_RESTORE_ADDRESS": address,
            "MIRVAK_RESTORE_TENANT": tenant,
            "MIRVAK_RESTORE_POINT_IN_TIME": awkward_time,
            "MIRVAK_RESTORE_PREFIX": awkward_prefix,
            "MIRVAK_RESTORE_FOLDERS": "INBOX,Sent Items,a;b",
            "MIRVAK_RESTORE_TICKET_REF": "",
            "MIRVAK_RESTORE_TARGET": "side_by_side",
        }

        r = call(base, "POST", path, tok, {"target": "side_by_side", "pointInTime": "2026-08-01T09:30:00Z",
                                           "ticketRef": "exit:3"})
        assert r.status_code == 202, r.text
        failed = wait_terminal(base, tok, r.json()["jobId"], WAIT * 2)
        assert failed["status"] == "failed", failed
        # The claim's own line comes first.
        assert failed["errors"][-1] == "the restore procedure exited 3; its own output is in this node's journal"
        assert len(failed["errors"]) == 2, failed
        assert failed["progress"] == {"done": 0, "failed": 0, "total": 0}, failed
        assert len(record.read_text().splitlines()) == 2

        # A side-by-side restore never goes into a live folder, and a folder
        # list is refused where the command could not tell its names apart.
        for body, status, title in [
            ({"sideBySideFolderName": "INBOX"}, 409, "folder exists"),
            ({"sideBySideFolderName": "inbox"}, 409, "folder exists"),
            ({"scope": "folders", "folders": ["INBOX", "a,b"]}, 400, "invalid folder"),
            # Names the restore program could take for another account's
            # folders, or for a path outside the account.
            ({"sideBySideFolderName": "Other Users/alice@elsewhere.test/x"}, 400, "invalid sideBySideFolderName"),
            ({"sideBySideFolderName": "other users/x"}, 400, "invalid sideBySideFolderName"),
            ({"sideBySideFolderName": "../x"}, 400, "invalid sideBySideFolderName"),
            ({"sideBySideFolderName": "/x"}, 400, "invalid sideBySideFolderName"),
            ({"scope": "folders", "folders": ["../../alice@elsewhere.test/INBOX"]}, 400, "invalid folder"),
            ({"scope": "folders", "folders": ["OTHER USERS/bob@x.test/INBOX"]}, 400, "invalid folder"),
            ({"scope": "folders", "folders": ["Archive/./2024"]}, 400, "invalid folder"),
            ({"scope": "folders", "folders": ["Archive//2024"]}, 400, "invalid folder"),
        ]:
            r = call(base, "POST", path, tok, {"target": "side_by_side", "pointInTime": "2026-08-01T09:30:00Z", **body})
            assert is_problem(r, status)["title"] == title, (body, r.text)
        assert len(record.read_text().splitlines()) == 2
    finally:
        assert d.stop() == 0


def test_without_a_restore_command_the_restore_route_answers_501(mirvakd):
    ids = seed(mirvakd, "NoRestore", "norestore.example", 1)
    d, base, tok = start(mirvakd, extra={"MIRVAK_RESTORE_COMMAND": "   "})
    try:
        account = ids["accounts"]["user0@norestore.example"]
        doc = is_problem(call(base, "POST", f"/accounts/{account}/restores", tok, {}), 501)
        assert doc["title"] == "no restore procedure", doc
    finally:
        assert d.stop() == 0
