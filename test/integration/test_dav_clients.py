"""Plain WebDAV clients against mirvakd's DAV server: cadaver driven by a script (make a
collection, put, list, get back byte for byte, delete) and the litmus suite's basic and
props groups.

litmus groups skipped: copymove (COPY and MOVE are not served), locks (LOCK and UNLOCK are
not served and locking is not advertised) and http (it PUTs plain files). Within basic and
props, the tests that PUT non-calendar content into a collection, make collections inside a
collection or set properties on stored objects fail by design (a calendar collection holds
only iCalendar objects and no sub-collections, and objects carry no dead properties): the
tests below name the litmus tests that must pass."""

import functools
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from test_dav import ALICE, PASSWORD, dav, event  # noqa: F401 (fixture)

WAIT = 60


def host_of(base):
    return base.removeprefix("http://").rsplit(":", 1)[0]


def test_cadaver_collection_put_get_delete(dav, tmp_path):  # noqa: F811
    _, base = dav
    home = tmp_path / "home"
    home.mkdir()
    netrc = home / ".netrc"
    netrc.write_text(f"machine {host_of(base)} login {ALICE} password {PASSWORD}\n")
    netrc.chmod(0o600)
    body = event("cadaver-1", "Written by cadaver")
    src = tmp_path / "ev.ics"
    src.write_bytes(body.encode())
    back = tmp_path / "back.ics"
    script = "\n".join([
        "mkcol cadav",
        "cd cadav",
        f"put {src} ev.ics",
        "ls",
        f"get ev.ics {back}",
        "propget ev.ics",
        "delete ev.ics",
        "ls",
        "cd ..",
        "rmcol cadav",
        "ls",
        "quit",
    ]) + "\n"
    url = f"{base}/dav/calendars/{ALICE}/"
    r = subprocess.run(["cadaver", "-t", url], input=script, capture_output=True, text=True, timeout=WAIT,
                       env={**os.environ, "HOME": str(home)})
    out = r.stdout + r.stderr
    assert "Creating `cadav': succeeded." in out, out
    assert re.search(r"Uploading .*ev\.ics.*succeeded", out, re.S), out
    assert re.search(r"ev\.ics\s+\d+", out), out
    assert back.read_bytes() == body.encode()
    assert re.search(r'"[0-9a-f]{32}"', out), out
    assert "Deleting `ev.ics': succeeded." in out, out
    assert "Deleting collection `cadav': succeeded." in out, out


# The litmus tests that pass against a calendar home.
LITMUS_MUST_PASS = {
    "basic": {"init", "begin", "options", "put_no_parent", "delete_null", "mkcol_no_parent", "mkcol_with_body",
              "finish"},
    "props": {"init", "begin", "propfind_invalid", "propfind_invalid2", "propfind_d0", "propextended", "finish"},
    "http": {"init", "begin", "expect100", "finish"},
}
# Tests that must pass without a warning (a missing parent is a conflict, 409).
LITMUS_NO_WARNING = {"put_no_parent", "mkcol_no_parent"}


def litmus_results(out):
    """{test: first verdict} from litmus's output, whose progress lines are overwritten with CR."""
    results, current = {}, None
    for piece in re.split(r"[\r\n]+", out):
        m = re.match(r"\s*\d+\.\s+(\w+)\.+\s*(.*)", piece)
        if m:
            current, piece = m.group(1), m.group(2)
        verdict = re.search(r"\b(pass|FAIL|SKIPPED)\b", piece)
        if current and verdict and current not in results:
            results[current] = verdict.group(1)
    return results


@functools.cache
def own_tmp_possible():
    """Whether a program can be run here with a directory of its own mounted over /tmp."""
    if shutil.which("unshare") is None:
        return False
    with tempfile.TemporaryDirectory(prefix="mirvak-ns-") as probe:
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            'mount --bind "$0" /tmp && touch /tmp/probe', probe], capture_output=True, timeout=WAIT)
        return r.returncode == 0 and os.path.exists(os.path.join(probe, "probe"))


@pytest.mark.parametrize("group", sorted(LITMUS_MUST_PASS))
def test_litmus(dav, tmp_path, group):  # noqa: F811
    _, base = dav
    url = f"{base}/dav/calendars/{ALICE}/"
    # litmus leaves the files of the bodies it uploads in /tmp (whatever
    # TMPDIR says): where it may, it runs with a private directory of its own
    # mounted over /tmp, removed with what it holds.
    with tempfile.TemporaryDirectory(prefix="mirvak-litmus-") as scratch:
        command = ["litmus", "-k", url, ALICE, PASSWORD]
        if own_tmp_possible():
            command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                       'mount --bind "$0" /tmp && exec "$@"', scratch, *command]
        r = subprocess.run(command, capture_output=True, timeout=WAIT,
                           cwd=tmp_path, env={**os.environ, "TESTS": group, "TMPDIR": scratch})
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    results = litmus_results(out)
    missing = {t for t in LITMUS_MUST_PASS[group] if results.get(t) != "pass"}
    assert not missing, out
    for test in LITMUS_NO_WARNING & LITMUS_MUST_PASS[group]:
        assert not re.search(rf"\b{test}\b[^\n]*\n?[^\n]*WARNING", out), out
