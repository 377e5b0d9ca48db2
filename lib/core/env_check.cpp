/*
 * Compares the MIRVAK_ variables of an environment with the table of known settings and reports
 * what does not fit. check_environment walks the set names: an unknown one gets a suggestion from
 * nearest_known, one of the program's own goes through refusal, and out_of_range sees only what
 * refusal accepted. startup_check logs or returns these results, while effective_settings lists
 * the table's rows with their values. The checks work on the Source they are given;
 * unset_blank_settings alone changes the process environment, so it has to run before the reads
 * that should see its effect.
 */
#include "core/env_check.hpp"

#include "core/guarded_open.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/log.hpp"
#include "core/unicode.hpp"

// The process's list of "NAME=value" strings, ended by a null pointer, which unset_blank_settings
// walks.
extern char** environ;

namespace mirvak::core::env {

namespace {

// The result is a view into the caller's text and must not outlive it. Only these four characters
// count as blank; a form feed or a non-breaking space stays.
std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Folds A to Z by hand, so the result does not depend on the C locale and bytes outside ASCII must
// match exactly.
bool same_word(std::string_view a, std::string_view b, bool any_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (any_case) {
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) return false;
  }
  return true;
}

std::string words_text(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += '|';
    out += w;
  }
  return out;
}

// Levenshtein distance kept in a single row: after round i, row[j] is the number of edits from the
// first i characters of a to the first j of b. "ADRR" to "ADDR" gives 1, one replaced letter.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the inner loop has already overwritten by the
    // time a replacement needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Matches anywhere in the name and in upper case only. It leans towards hiding: a name that merely
// contains TOKEN is masked as well.
bool is_secret(std::string_view name) {
  for (std::string_view part : {"PASSWORD", "SECRET", "API_KEY", "ACCESS_KEY", "TOKEN"})
    if (name.find(part) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Binary search, so the table must be in ascending name order or known names would be missed. The
// pointer refers to the table's own row and is null for an unknown name.
const KnownSetting* find_known(std::string_view name) {
  const auto table = known_settings();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const KnownSetting& s, std::string_view n) { return s.name < n; });
  // lower_bound stops at the first name not below the wanted one, which may be a different
  // setting, hence the comparison.
  return it != table.end() && it->name == name ? &*it : nullptr;
}

bool is_known_name(std::string_view name) {
  if (find_known(name)) return true;
  const auto others = other_known_names();
  return std::find(others.begin(), others.end(), name) != others.end();
}

std::string nearest_known(std::string_view name) {
  std::string_view best;
  // The largest possible value, so the first row always replaces it. The strict comparison below
  // then keeps the earlier name on a tie.
  std::size_t best_distance = static_cast<std::size_t>(-1);
  for (const KnownSetting& s : known_settings()) {
    const std::size_t d = edit_distance(name, s.name);
    if (d < best_distance) {
      best_distance = d;
      best = s.name;
    }
  }
  return std::string(best);
}

bool counts_as_unset(std::string_view name, std::string_view value) {
  // Tested before the lookup, so a value with any visible text never costs a search. An unknown
  // name is not treated as unset even when blank.
  if (!trim_blank(value).empty()) return false;
  const KnownSetting* known = find_known(name);
  return known != nullptr && !known->empty_is_value;
}

Source without_unset(const Source& env) {
  Source::Map kept;
  for (const std::string& name : env.names()) {
    const auto raw = env.raw(name);
    // Dereferencing raw without a test relies on each name from names() having a value in the same
    // Source.
    if (!counts_as_unset(name, *raw)) kept.emplace(name, std::string(*raw));
  }
  return Source(std::move(kept));
}

std::vector<std::string> unset_blank_settings() {
  std::vector<std::string> blank;
  // environ itself may be null, for instance after clearenv, so both the list and its entry are
  // tested.
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos || !kv.starts_with("MIRVAK_")) continue;
    if (counts_as_unset(kv.substr(0, eq), kv.substr(eq + 1))) blank.emplace_back(kv.substr(0, eq));
  }
  // Removal waits until the walk is over, because unsetenv may shift the entries of environ. The
  // names are owned copies for the same reason: the views above point into the environment's
  // strings.
  for (const std::string& name : blank) ::unsetenv(name.c_str());
  return blank;
}

std::optional<std::string> refusal(const KnownSetting& setting, std::string_view value, const Source& env) {
  const std::string_view trimmed = trim_blank(value);
  if (trimmed.empty()) return std::nullopt;
  // Matters for the word kind alone: " on " passes there only if the row sets trimmed. Numbers,
  // addresses and paths always use the trimmed text.
  const std::string_view word = setting.trimmed ? trimmed : value;
  auto one_of = [&](std::string_view v) {
    return std::any_of(setting.words.begin(), setting.words.end(),
                       [&](std::string_view w) { return same_word(v, w, setting.any_case); });
  };
  switch (setting.kind) {
    case CheckKind::text: return std::nullopt;
    case CheckKind::number: {
      // Words come before digits, so a numeric setting whose row lists "off" accepts it without
      // reaching parse_unsigned.
      if (one_of(trimmed)) return std::nullopt;
      auto n = parse_unsigned(trimmed);
      if (n) return std::nullopt;
      std::string also = setting.words.empty() ? std::string() : " nor one of " + words_text(setting.words);
      return fmt::format("{}={} is not a whole number{} ({})", setting.name, value, also, n.error());
    }
    case CheckKind::word:
      if (one_of(word)) return std::nullopt;
      return fmt::format("{}={} is not one of {}", setting.name, value, words_text(setting.words));
    case CheckKind::address: {
      auto a = parse_host_port(trimmed);
      if (a) return std::nullopt;
      return fmt::format("{}={} is not a listen address: write host:port, 1.2.3.4:port or [v6]:port ({})",
                         setting.name, value, a.error());
    }
    case CheckKind::path: {
      // A certificate that ACME issues may not be on disk yet.
      if ((setting.name == "MIRVAK_TLS_CERT" || setting.name == "MIRVAK_TLS_KEY") &&
          env_or(env, "MIRVAK_ACME", "off") == "on")
        return std::nullopt;
      // Opened as a privileged caller must open it: no link followed where
      // another user can change the directory, no wait on a FIFO.
      auto head = read_guarded(std::string(trimmed), 1);
      if (head && !head->empty()) return std::nullopt;
      if (head) return fmt::format("{}={}: the file is empty", setting.name, std::string(trimmed));
      // An error starting with "is " completes the sentence after NAME=path, so it is passed on;
      // other errors get the general wording below.
      if (head.error().starts_with("is "))
        return fmt::format("{}={} {}", setting.name, std::string(trimmed), head.error());
      return fmt::format("{}={}: the file cannot be read", setting.name, std::string(trimmed));
    }
    case CheckKind::log: {
      auto parsed = log::Filter::parse(value);
      if (!parsed) return fmt::format("{}={}: {}", setting.name, value, parsed.error());
      // A bare word that is no level would switch every other log line off.
      std::string_view rest = value;
      // Splits at commas. For "info,x=debug" the first item is "info", a level; then no comma is
      // left, so the item is "x=debug", which passes for its '=', and the emptied rest ends the
      // loop. Blank items are skipped.
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trim_blank(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (!item.empty() && item.find('=') == std::string_view::npos && !log::parse_level(item))
          return fmt::format(
              "{}={}: {} is not a level (error, warn, info, debug, trace, off); name a target as target=level",
              setting.name, value, item);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> out_of_range(const KnownSetting& setting, std::string_view value) {
  // With the default bounds 0 and -1 there is no range, and this returns before -1 is cast to a
  // huge unsigned number. The casts below also expect low not to be negative.
  if (setting.kind != CheckKind::number || setting.high < setting.low) return std::nullopt;
  auto n = parse_unsigned(trim_blank(value));
  if (!n) return std::nullopt;  // a word, or refused
  const auto low = static_cast<std::uint64_t>(setting.low), high = static_cast<std::uint64_t>(setting.high);
  if (*n >= low && *n <= high) return std::nullopt;
  // An unsigned number cannot fall below 0, so with low 0 only the upper bound is worth naming.
  const std::string range = setting.low == 0 ? fmt::format("at most {}", high) : fmt::format("{} to {}", low, high);
  return fmt::format("{}={} is outside its range ({}); the program limits or ignores it", setting.name,
                     trim_blank(value), range);
}

std::vector<Issue> check_environment(const Source& env, unsigned program) {
  std::vector<Issue> issues;
  for (const std::string& name : env.names("MIRVAK_")) {
    const KnownSetting* known = find_known(name);
    if (!known) {
      // Known but without a row, so there is nothing to check the value against.
      if (is_known_name(name)) continue;
      const std::string nearest = nearest_known(name);
      Issue w;
      w.name = name;
      w.message = fmt::format("unknown setting {} is ignored (did you mean {}?)", name, nearest);
      // The value as set, so that the line shows what was meant; a secret's
      // (or a misspelt secret's) as "(set)".
      if (auto raw = env.raw(name)) w.value = is_secret(name) || is_secret(nearest) ? "(set)" : std::string(*raw);
      w.fields.emplace_back("nearest", nearest);
      issues.push_back(std::move(w));
      continue;
    }
    // programs is a bit set: a row with 3 is checked for both kMirvakd (1) and kDnsd (2). Another
    // program's setting is passed over silently, not called unknown.
    if ((known->programs & program) == 0) continue;
    auto raw = env.raw(name);
    if (!raw) continue;
    // Comes before refusal, whose messages quote the value. This issue names the variable only, so
    // the malformed bytes go no further.
    if (!is_valid_utf8(*raw)) {
      Issue e;
      e.name = name;
      e.message = name + " is not valid UTF-8";
      e.fatal = true;
      issues.push_back(std::move(e));
      continue;
    }
    if (auto why = refusal(*known, *raw, env)) {
      Issue e;
      e.name = name;
      e.message = std::move(*why);
      e.value = std::string(*raw);
      e.fatal = true;
      issues.push_back(std::move(e));
    } else if (auto wide = out_of_range(*known, *raw)) {
      Issue w;
      w.name = name;
      w.message = std::move(*wide);
      issues.push_back(std::move(w));
    }
  }
  return issues;
}

std::optional<std::string> startup_check(const Source& env, unsigned program, std::string_view target) {
  std::optional<std::string> first;
  // Runs to the end even after a fatal issue, so that later warnings are still logged. Further
  // fatal ones are dropped.
  for (const Issue& issue : check_environment(env, program)) {
    if (!issue.fatal) {
      log_issue(issue, target);
    } else if (!first) {
      first = issue.message;
    }
  }
  return first;
}

std::string effective_settings(const Source& env, unsigned program) {
  std::string out;
  for (const KnownSetting& s : known_settings()) {
    if ((s.programs & program) == 0) continue;
    auto v = get(env, s.name);
    out += s.name;
    out += '=';
    // Must precede the plain branch, or a blank value would be shown as set, and a blank secret as
    // "(set)", although it counts as unset.
    if (v && counts_as_unset(s.name, *v)) {
      out += "(empty, so unset: default ";
      out += s.default_text;
      out += ')';
    } else if (v) {
      out += is_secret(s.name) ? std::string("(set)") : debug_quote(*v);
    } else {
      out += "(default: ";
      out += s.default_text;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace mirvak::core::env
