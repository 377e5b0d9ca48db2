// The start-up check of a program's environment: every MIRVAK_ variable
// that is set is looked up among the known settings; an unknown name is
// warned about with the nearest known name (a misspelt variable would
// otherwise be ignored without a word), and a value of the running
// program's own settings that does not parse (a number, an on/off word, a
// listener address, a log filter) or names a file that cannot be read ends
// start-up with a message naming the variable.
//
// The known settings are the rows of the configuration reference,
// docs/configuration.md, turned into a table at build time
// (scripts/env_settings.py, which says how a row's default and meaning give
// the check). A new setting is known, and checked, once it has its row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace mirvak::core::env {

// The programs, as the reference's "program" column names them.
inline constexpr unsigned kMirvakd = 1;
inline constexpr unsigned kDnsd = 2;
inline constexpr unsigned kSeed = 4;
inline constexpr unsigned kLoadgen = 8;
inline constexpr unsigned kCellOps = 16;
inline constexpr unsigned kAllPrograms = 31;

enum class CheckKind : std::uint8_t {
  text,     // any text
  number,   // a whole number (digits, one optional "+"), or one of `words`
  word,     // one of `words`
  address,  // host:port
  path,     // a file that can be read
  log,      // a log filter ("info", "warn,mirvak_smtp=debug")
};

struct KnownSetting {
  std::string_view name;
  std::string_view default_text;  // as the reference writes it
  unsigned programs = kAllPrograms;
  CheckKind kind = CheckKind::text;
  std::span<const std::string_view> words = {};
  bool any_case = false;  // words compared ASCII case-insensitively
  bool trimmed = false;   // white space around the value is ignored
  // The documented range of a number (`high` below `low`: none). A value
  // outside it is warned about, not refused.
  std::int64_t low = 0;
  std::int64_t high = -1;
  // The row gives an empty value a meaning of its own ("set but empty"):
  // such a value is kept, not taken for unset.
  bool empty_is_value = false;
};

// The table written from the reference, in name order.
std::span<const KnownSetting> known_settings();
// Names the reference mentions outside its tables (set for child
// processes, read by the tests): known, never checked.
std::span<const std::string_view> other_known_names();

const KnownSetting* find_known(std::string_view name);
bool is_known_name(std::string_view name);
// The known name closest to `name` (fewest single-character edits; ties:
// the first in name order).
std::string nearest_known(std::string_view name);

// Whether a variable set to `value` counts as unset: a setting of the
// reference set to the empty text or to blanks alone, unless its row gives
// the empty value a meaning of its own.
bool counts_as_unset(std::string_view name, std::string_view value);
// `env` without the variables that count as unset: what `--check` reads.
Source without_unset(const Source& env);
// Removes the variables that count as unset from the process environment,
// so that every later read (a Source snapshot, the C library's getenv, a
// child's environment) finds them unset, as `--check` does; gives their
// names. Call at the start, before any other thread runs.
std::vector<std::string> unset_blank_settings();

// Why a set value is refused, or none when it is accepted. An empty value
// counts as unset and is accepted.
std::optional<std::string> refusal(const KnownSetting& setting, std::string_view value, const Source& env);
// The warning for an accepted number outside its documented range, or none.
std::optional<std::string> out_of_range(const KnownSetting& setting, std::string_view value);

// Every issue of the environment for `program`: a warning for each unknown
// MIRVAK_ name, an error (fatal) for each refused value of the program's own
// settings. Settings of other programs are not checked.
std::vector<Issue> check_environment(const Source& env, unsigned program);

// check_environment with its warnings logged under `target`; the text of
// the first error (the caller ends start-up with it), or none.
std::optional<std::string> startup_check(const Source& env, unsigned program, std::string_view target);

// The effective settings of `program`, one "NAME=value" line each in name
// order, each set value and then each default the reference gives; secrets
// (passwords, secret and API keys, tokens) are shown as "(set)", a value
// that counts as unset as "(empty, so unset: default ...)". What `--check`
// prints.
std::string effective_settings(const Source& env, unsigned program);

}  // namespace mirvak::core::env
