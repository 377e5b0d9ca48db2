"""The configuration reference against the code: every "MIRVAK_..." name the
programs read (a complete string literal in lib/ or app/, test sources and
testing/ folders left out) has a row in docs/configuration.md, and every row
names a variable the programs read, so the reference cannot drift."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CONFIG_DOC = ROOT / "docs" / "configuration.md"
PROGRAMS = {"d", "dnsd", "seed", "loadgen", "cellops", "all"}

LITERAL = re.compile(r'"(MIRVAK_[A-Z0-9_]*[A-Z0-9])"')
NAME = re.compile(r"`(MIRVAK_[A-Z0-9_]+)`")


def is_source(path, root):
    rel = path.relative_to(root)
    if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
        return False
    if path.name.endswith("_test.cpp") or "testing" in rel.parts[:-1]:
        return False
    return True


def names_read(root):
    """{name: ["file:line", ...]} of the quoted MIRVAK_ literals outside comments."""
    found = {}
    for top in ("lib", "app"):
        for path in sorted((root / top).rglob("*")):
            if not path.is_file() or not is_source(path, root):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                code = line.split("//", 1)[0] if line.lstrip().startswith("//") else line
                for name in LITERAL.findall(code):
                    found.setdefault(name, []).append(f"{path.relative_to(root)}:{number}")
    return found


def documented_rows(text):
    """[(names of the first cell, the row's cells)] of every table row that names a variable."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        names = NAME.findall(cells[0])
        if names:
            rows.append((names, cells))
    return rows


def documented(text):
    return {name for names, _ in documented_rows(text) for name in names}


@pytest.mark.parametrize("rel, body, expected", [
    ("lib/x/a.cpp", 'auto v = env::get(src, "MIRVAK_REAL");', {"MIRVAK_REAL"}),
    ("lib/x/a.cpp", '  // MIRVAK_IN_COMMENT is read elsewhere: "MIRVAK_IN_COMMENT"', set()),
    ("lib/x/a_test.cpp", 'set("MIRVAK_FROM_A_TEST");', set()),
    ("lib/x/testing/fixture.cpp", 'set("MIRVAK_FROM_A_FIXTURE");', set()),
    ("app/p/main.cpp", 'child_env.push_back("MIRVAK_SET_FOR_A_CHILD=" + v);', set()),
    ("app/p/main.cpp", 'env_or(src, "MIRVAK_A", "x"); env_or(src, "MIRVAK_B2", "");', {"MIRVAK_A", "MIRVAK_B2"}),
    ("app/p/notes.txt", '"MIRVAK_NOT_A_SOURCE"', set()),
])
def test_the_scan_takes_only_what_the_programs_read(tmp_path, rel, body, expected):
    path = tmp_path / rel
    path.parent.mkdir(parents=True)
    path.write_text(body + "\n")
    assert set(names_read(tmp_path)) == expected


def test_a_row_names_its_variables_only_in_the_first_cell():
    text = ("| variable | default | meaning | program |\n|---|---|---|---|\n"
            "| `MIRVAK_ONE` | `MIRVAK_TWO` | like `MIRVAK_THREE` | d |\n"
            "Prose naming `MIRVAK_FOUR` is not a row.\n")
    assert documented(text) == {"MIRVAK_ONE"}


def test_every_variable_the_programs_read_is_documented():
    read = names_read(ROOT)
    assert len(read) > 100, "the scan found almost nothing: has the tree moved?"
    missing = {name: places for name, places in read.items() if name not in documented(CONFIG_DOC.read_text())}
    assert not missing, "read by the code but missing from docs/configuration.md:\n" + "\n".join(
        f"  {name} ({', '.join(places[:3])})" for name, places in sorted(missing.items()))


def test_every_documented_variable_is_read_by_the_programs():
    read = names_read(ROOT)
    stale = sorted(documented(CONFIG_DOC.read_text()) - set(read))
    assert not stale, "listed in docs/configuration.md but read by no program: " + ", ".join(stale)


def test_every_row_gives_a_default_a_meaning_and_a_program():
    seen = {}
    bad = []
    for names, cells in documented_rows(CONFIG_DOC.read_text()):
        if len(cells) != 4 or not cells[1] or not cells[2]:
            bad.append(f"{names}: wants | variable | default | meaning | program |")
            continue
        programs = {p.strip() for p in cells[3].split(",")}
        if not programs or not programs <= PROGRAMS:
            bad.append(f"{names}: program column {cells[3]!r} is not a list of {sorted(PROGRAMS)}")
        for name in names:
            if name in seen:
                bad.append(f"{name}: listed twice")
            seen[name] = True
    assert not bad, "\n".join(bad)


def fenced_after(text, heading):
    """The first fenced block after a heading line."""
    rest = text.split("\n" + heading + "\n", 1)[1]
    return rest.split("```\n", 2)[1]


def test_the_uninstall_block_asks_nothing_and_removes_the_default_data_root():
    # Pasted or run as a script (bash -e), a command that asks would read no
    # answer and stop the block there.
    block = fenced_after((ROOT / "docs" / "operations.md").read_text(), "### Uninstall")
    apt = [line for line in block.splitlines() if re.match(r"\s*(\S+=\S+\s+)*apt(-get)?\s", line)]
    assert apt and all(re.search(r"\s-y\b", line) for line in apt), apt
    assert "apt purge" not in block and "/srv/mail" not in block
    interview = (ROOT / "lib" / "quorvel" / "interview.cpp").read_text()
    default = re.search(r'ask\(in, out, "   Data root", "([^"]+)"\)', interview).group(1)
    assert f"DATA_ROOT={default} " in block and 'rm -rf "$DATA_ROOT"' in block


def test_the_clients_table_names_the_addresses_the_install_binds():
    # A production cell that says it is what `quorvel install` binds names the
    # address the solo plan gives that listener.
    plan = (ROOT / "lib" / "quorvel" / "plan.cpp").read_text()
    derive = plan.split("Derived Plan::derive() const {", 1)[1]
    solo = derive.split("case Preset::Solo:", 1)[1].split("break;", 1)[0]
    binds = dict(re.findall(r'l\["(\w+)"\] = "([^"]+)";', solo))
    rows = {"MIRVAK_POP3_ADDR": "pop3", "MIRVAK_MANAGESIEVE_ADDR": "managesieve"}
    seen = set()
    for line in (ROOT / "docs" / "clients.md").read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) == 5 and cells[1].strip("`") in rows:
            assert "what `quorvel install` binds" in cells[3], cells
            assert cells[3].startswith(binds[rows[cells[1].strip("`")]] + " "), cells
            seen.add(cells[1])
    assert len(seen) == len(rows), seen
