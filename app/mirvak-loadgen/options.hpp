// The command line of mirvak-loadgen.
//
// A mode word first (unless the first argument begins with "--"), then
// options as pairs of words, name then value, in any order; the value is
// the word after the name's first occurrence. A malformed number keeps the
// default. Options of a mode are read only when that mode runs. Words that
// are not options of the program (a misspelt name, --help) stop it before
// it connects anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.hpp"

namespace mirvak::loadgen {

// The accounts' domain when --domain is absent (the store filler's default).
inline constexpr std::string_view kTestDomain = "mirvak-load.test";
// The variable that may carry the accounts' password instead of --password
// (which other users of the machine can read in the process list).
inline constexpr std::string_view kPasswordVar = "MIRVAK_LOADGEN_PASSWORD";

// The word after the first occurrence of `name` (program name included in
// `args`); none when absent or last.
std::optional<std::string_view> arg(std::span<const std::string_view> args, std::string_view name);
// `arg` as an unsigned 64-bit decimal number (optional leading "+"), else `fallback`.
std::uint64_t argn(std::span<const std::string_view> args, std::string_view name, std::uint64_t fallback);

// The usage text printed by --help (and after a refused command line).
std::string usage();

// What the command line asks before anything runs: the usage (--help or -h
// anywhere), a refusal (a word that is neither a known option nor the value
// of one, or an option name with no word after it), or a run.
struct CommandLine {
  enum class Kind { Run, Help, Version, Refused } kind = Kind::Run;
  std::string error;  // for Refused: "unknown option X" or "X needs a value"
};
CommandLine check_command_line(std::span<const std::string_view> args);

// "all" with no argument or a first argument beginning with "--" (but one
// shorter than two characters is always a mode word).
std::string mode_word(std::span<const std::string_view> args);

struct Settings {
  std::string mode;
  std::uint64_t mailboxes = 1'000'000;
  std::string domain;
  std::string password;  // never printed; empty when none was given
  std::string source_ips;
  std::string prom_addr = "127.0.0.1:9500";
  std::uint64_t duration = 60;  // seconds: every run ends by itself
  std::uint64_t count = 0;      // messages to inject (0: as many as the duration allows)
};

// The run's common settings; the password from --password, else from kPasswordVar.
Settings read_settings(std::span<const std::string_view> args, const core::env::Source& env);

}  // namespace mirvak::loadgen
