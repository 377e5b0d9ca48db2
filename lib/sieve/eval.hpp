// Evaluation of a parsed Sieve script against a message: the tests and
// their matching (comparators, match types, address parts), the actions,
// includes, the implicit keep, and the Outcome the caller carries out.
// Evaluation is synchronous, does no input or output and never fails
// towards the caller: a run-time error gives a plain keep in "INBOX".
#pragma once

#include "sieve/message.hpp"
#include "sieve/script.hpp"
#include "sieve/vars.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::sieve {

// Scripts a run may include, by name (compared byte for byte).
struct Includes {
  std::map<std::string, Script, std::less<>> personal;
  std::map<std::string, Script, std::less<>> global;
  // The personal name of the script being run (its active script), when
  // known: including it, directly or through other scripts, is a loop.
  std::string active;

  void insert(std::string name, bool is_global, Script script);
};

// What the caller must do with the message.
struct Outcome {
  std::vector<std::string> mailboxes;  // "INBOX" is the inbox
  std::vector<std::string> redirects;
  std::vector<std::string> flags;      // set on every filed copy
  std::optional<Vacation> vacation;
  bool discarded = false;  // nothing is filed or forwarded
  bool explicit_ = false;  // the script cancelled the implicit keep and ran without error
  bool operator==(const Outcome&) const = default;
};

// Most distinct redirect addresses in one run.
inline constexpr std::size_t kMaxRedirects = 8;
// Deepest include nesting below the main script, and most includes per run.
inline constexpr std::size_t kMaxIncludeDepth = 3;
inline constexpr std::size_t kMaxIncludes = 16;
// Steps one glob match may take before it counts as no match.
inline constexpr std::uint64_t kGlobStepLimit = 250000;
// Glob steps one whole run may take; once spent, further glob matches fail.
inline constexpr std::uint64_t kRunGlobBudget = 20'000'000;
// Bytes of computed template expansions one run may produce; past it the run fails.
inline constexpr std::uint64_t kRunExpansionBudget = 16 << 20;

struct EvalState {
  vars::Vars vars;
  std::vector<std::string> mailboxes;
  std::vector<std::string> flags;  // the internal flags variable
  std::vector<std::string> redirects;
  std::optional<std::vector<std::string>> filed_flags;
  std::optional<Vacation> vacation;
  std::size_t include_depth = 0;
  std::set<std::pair<bool, std::string>> included;
  // The scripts being run, outermost first (the main script when its name
  // is known, then each include that has not finished).
  std::vector<std::pair<bool, std::string>> running;
  bool returning = false;
  bool discard = false;
  bool keep_cancelled = false;
  bool stopped = false;
  bool failed = false;
  // Glob steps left in this run.
  std::uint64_t glob_budget = kRunGlobBudget;
  // Expansion bytes left in this run.
  std::uint64_t expansion_budget = kRunExpansionBudget;

  // Merges the flags of an explicit fileinto or keep (or, without a list,
  // the internal flags) into the filed flags.
  void file_flags(const std::optional<std::vector<std::string>>& explicit_flags);
};

Outcome eval_with(const Script& script, const MessageCtx& msg, const Includes& includes);
Outcome eval(const Script& script, const MessageCtx& msg);

void run_actions(const std::vector<Action>& actions, const MessageCtx& msg, EvalState& st,
                 const Includes& includes);

// Whether one test holds. May replace the match values.
bool eval_test(const Test& test, const MessageCtx& msg, EvalState& st);

// Matching of values against keys.
bool match_values(MatchType type, RelOp relation, Comparator comparator,
                  const std::vector<std::string>& values,
                  const std::vector<vars::Template>& keys, EvalState& st);

std::string fold(Comparator c, std::string_view s);
// The leading ASCII digits as a number (saturating), or nothing.
std::optional<std::uint64_t> numeric_prefix(std::string_view s);
// The address cut to a part, or nothing (a detail that is absent).
std::optional<std::string> address_part(std::string_view address, AddressPart part);

// Glob patterns of ":matches": code points, with two values beyond Unicode
// standing for the wildcards.
inline constexpr char32_t kGlobStar = 0x110000;
inline constexpr char32_t kGlobOne = 0x110001;
std::vector<char32_t> compile_glob(std::string_view key);

// Matches value against pattern within step_limit steps (spent steps are
// subtracted). When captures is given, it receives the whole value and the
// text of each wildcard, taken from original (the value before folding,
// which has the same characters as value apart from ASCII case).
bool glob_match(const std::vector<char32_t>& pattern, std::string_view value,
                std::uint64_t& steps_left, std::string_view original = {},
                std::vector<std::string>* captures = nullptr);

}  // namespace mirvak::sieve
