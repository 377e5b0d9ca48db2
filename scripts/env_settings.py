#!/usr/bin/python3
"""Writes the table of known MIRVAK_ settings that every program checks its
environment against (lib/core/env_check.hpp), from the configuration
reference docs/configuration.md.

Usage: env_settings.py <docs/configuration.md> <output.cpp>

A row of the reference ("| `MIRVAK_X` | default | meaning | programs |") is a
known setting; a MIRVAK_ name written in backticks anywhere else in the file
(set for a child process, read by the tests) is a known name that is not
checked. What a value must look like is read from the row:

  * a name ending in _ADDR: a host:port address;
  * a default that is a whole number, a name ending in one of NUMBER_SUFFIXES
    (_SECS, _MS, _BYTES, _MB, _MIB, _DAYS, _THREADS, _WORKERS, _LANES,
    _CONNECTIONS, _PER_IP, _PER_ACCOUNT, _PER_CLIENT, _PER_NETWORK), a
    default written as a share of something ("30 % of the descriptors", "a
    tenth of `MIRVAK_HTTP_MAX_CONNECTIONS`"), or a meaning that says "a whole
    number": a whole number, or one of the words the meaning names in
    backticks (`off`). So a number whose default is written in words, or is
    "unset", is still checked as a number: its name, its default or its
    meaning says what it is (test/integration/test_environment_check.py
    walks every row and fails on a row that reads as a number but is not
    checked as one);
  * a default of on or off: one of the words the meaning names in backticks,
    or the default; "any case" and "trimmed" in the meaning relax the match;
  * a name ending in _FILE, _CA or _CERT, or a _KEY whose meaning says PEM: a
    file that can be read;
  * MIRVAK_LOG: a level filter;
  * anything else: any text.

A number whose meaning gives a range, "(at most N" or "(A to B", is also
checked against it: a value outside is warned about (the program limits or
ignores it), not refused.

An empty (or blank) value counts as unset, in the check and in the start
alike (env::unset_blank_settings), unless the row's meaning gives the empty
value a meaning of its own: "set but empty" or "set and empty".

So a new setting is on the list (and checked) once its row is in the
reference, which test/integration/test_docs.py already demands.
"""
import re
import sys

ROW = re.compile(r"^\|\s*`(MIRVAK_[A-Z0-9_]*[A-Z0-9])`[^|]*\|([^|]*)\|(.*)\|([^|]*)\|\s*$")
NAME = re.compile(r"`(MIRVAK_[A-Z0-9_]*[A-Z0-9])`")
WORD = re.compile(r"`([a-z0-9]+)`")
NUMBER_SUFFIXES = ("_SECS", "_MS", "_BYTES", "_MB", "_MIB", "_DAYS", "_THREADS", "_WORKERS", "_LANES",
                   "_CONNECTIONS", "_PER_IP", "_PER_ACCOUNT", "_PER_CLIENT", "_PER_NETWORK")
SHARE = re.compile(r"^\d+(\.\d+)? % of |\b(a|one) (half|third|quarter|fifth|tenth|twentieth) of ")
PROGRAMS = {"d": "kMirvakd", "dnsd": "kDnsd", "seed": "kSeed", "loadgen": "kLoadgen", "cellops": "kCellOps"}


def cpp(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def kind_of(name, default, meaning):
    if name == "MIRVAK_LOG":
        return "log"
    if name.endswith("_ADDR"):
        return "address"
    if default in ("on", "off"):
        return "word"
    if re.fullmatch(r"\d+( \(.*\))?", default) or name.endswith(NUMBER_SUFFIXES):
        return "number"
    if SHARE.search(default) or "a whole number" in meaning:
        return "number"
    if name.endswith(("_FILE", "_CA", "_CERT")) or (name.endswith("_KEY") and "PEM" in meaning):
        return "path"
    return "text"


def main():
    source, output = sys.argv[1], sys.argv[2]
    rows = []
    mentioned = set()
    with open(source, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                name, default, meaning, programs = (g.strip() for g in m.groups())
                rows.append((name, default, meaning, programs))
            else:
                mentioned.update(NAME.findall(line))
    names = {r[0] for r in rows}
    mentioned -= names
    out = ["// Generated from docs/configuration.md by scripts/env_settings.py: do not edit.",
           '#include "core/env_check.hpp"', "", "namespace mirvak::core::env {", "", "namespace {", ""]
    entries = []
    for i, (name, default, meaning, programs) in enumerate(sorted(rows)):
        kind = kind_of(name, default, meaning)
        words = []
        if kind in ("number", "word"):
            words = [w for w in dict.fromkeys(WORD.findall(meaning))]
            if kind == "word" and default not in words:
                words.append(default)
        if words:
            out.append(f"constexpr std::string_view kWords{i}[] = {{{', '.join(cpp(w) for w in words)}}};")
        mask = " | ".join(sorted({PROGRAMS[p.strip()] for p in programs.split(",") if p.strip() in PROGRAMS}))
        if programs.strip() == "all" or not mask:
            mask = "kAllPrograms"
        any_case = "true" if "any case" in meaning else "false"
        trimmed = "true" if "trimmed" in meaning or "any case" in meaning else "false"
        span = f"kWords{i}" if words else "{}"
        low, high = 0, -1
        if kind == "number":
            r = re.search(r"\((\d+) to (\d+)[);]", meaning)
            m = re.search(r"\(at most (\d+)[);]", meaning)
            if r:
                low, high = int(r.group(1)), int(r.group(2))
            elif m:
                high = int(m.group(1))
        empty_is_value = "true" if re.search(r"\bset (but|and) empty\b", meaning) else "false"
        entries.append(f"    {{{cpp(name)}, {cpp(default)}, {mask}, CheckKind::{kind}, {span}, {any_case}, {trimmed}, "
                       f"{low}, {high}, {empty_is_value}}},")
    out += ["", "constexpr KnownSetting kKnown[] = {"] + entries + ["};", ""]
    out.append("constexpr std::string_view kMentioned[] = {")
    out += [f"    {cpp(n)}," for n in sorted(mentioned)] or ['    "",']
    out += ["};", "", "}  // namespace", "",
            "std::span<const KnownSetting> known_settings() { return kKnown; }",
            "std::span<const std::string_view> other_known_names() { return kMentioned; }", "",
            "}  // namespace mirvak::core::env", ""]
    text = "\n".join(out)
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
