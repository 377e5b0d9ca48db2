// The command line of mirvak-seed and the sizes derived from it.
//
// Options are pairs of words, name then value, in any order; the value is
// the word after the name's first occurrence, whatever it looks like. A
// malformed value gives the option's default. There is no "name=value"
// form. --help (or -h) asks for the usage; any other word that is neither
// an option name nor the value of one, and an option name with nothing
// after it, refuse the command line before anything is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/env.hpp"

namespace mirvak::seed {

// The word after the first occurrence of `name` in `args` (program name
// included); none when `name` is absent or its first occurrence is last.
std::optional<std::string_view> arg(std::span<const std::string_view> args, std::string_view name);

// `arg` read as an unsigned 64-bit decimal number (an optional leading "+",
// then digits only, no overflow); `fallback` otherwise.
std::uint64_t argn(std::span<const std::string_view> args, std::string_view name,
                   std::uint64_t fallback);

// The usage text printed by --help (and after a refused command line).
std::string usage();

// What the command line asks before anything runs: the usage, a refusal
// ("unknown option X", "X needs a value"), or a run.
struct CommandLine {
  enum class Kind { Run, Help, Version, Refused } kind = Kind::Run;
  std::string error;
};
CommandLine check_command_line(std::span<const std::string_view> args);

// The variable that may carry the common password instead of --password
// (which other users of the machine can read in the process list).
inline constexpr std::string_view kPasswordVar = "MIRVAK_SEED_PASSWORD";

struct Settings {
  std::uint64_t mailboxes = 1'000'000;
  std::uint64_t start_index = 0;
  std::uint64_t msgs_per_mailbox = 20;
  std::string profile = "nvme_8tb";
  std::uint64_t bytes_per_mailbox = 1'300'000;
  std::string domain;
  std::string tenant = "LoadTest";
  std::string password;  // never printed
  std::uint64_t concurrency = 512;
  // --sieve-file: a Sieve script stored as "seed" and made active for every
  // account of the run (empty: none).
  std::string sieve_file;
  std::string sieve_script;  // its text, read by main before the run
  // --ids-file: where to write {"tenantId":..,"domainId":..,"accounts":{address: id}}
  // after the run (empty: nowhere).
  std::string ids_file;
  // --summaries: whether messages get their summary record as at delivery
  // ("off": none, as mail stored before summaries existed; anything else: on).
  bool summaries = true;

  // bytes_per_mailbox / msgs_per_mailbox (a divisor of 0 counts as 1),
  // never below 256.
  std::uint64_t message_size() const;
  // msgs x message size x mailboxes (wrapping) in units of 10^9 bytes.
  double volume_gb() const;
  // The start line, newline included. Shows neither profile nor password.
  std::string start_line() const;
};

// Reads every option; the password comes from --password, else from
// kPasswordVar (empty when neither gives one).
Settings read_settings(std::span<const std::string_view> args, const core::env::Source& env);

// The inline-body threshold from the text of MIRVAK_BLOB_INLINE_MAX (none:
// unset or not valid text): "off" gives 0, an optional "+" and decimal
// digits that fit give that number, anything else 65536.
std::uint64_t inline_threshold(std::optional<std::string_view> value);

// The run's lines on standard error: the progress line (totals, messages
// per second over the last ten seconds, elapsed seconds) and the closing
// line. Seconds are rounded to whole numbers.
std::string progress_line(std::uint64_t accounts, std::uint64_t delivered, std::uint64_t errors,
                          std::uint64_t rate, double seconds);
std::string closing_line(std::uint64_t accounts, std::uint64_t delivered, std::uint64_t errors,
                         double seconds);

}  // namespace mirvak::seed
