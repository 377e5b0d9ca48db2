// Variables of a Sieve run: string templates with ${name} and ${N}
// references, parsed once with the script and expanded at evaluation, the
// per-run variable store and the six modifiers of the set command.
#pragma once


#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::sieve::vars {

// Limits of one run's store.
inline constexpr std::size_t kMaxVariables = 128;
inline constexpr std::size_t kMaxValueBytes = 4096;
// Longest text one template expands to; the rest is cut off. Only a template
// holding hundreds of references to long values reaches it.
inline constexpr std::size_t kMaxExpansionBytes = 1 << 20;

// One piece of a template.
struct Part {
  enum class Kind : std::uint8_t { Literal, Variable, Match };
  Kind kind = Kind::Literal;
  std::string text;         // Literal: the text; Variable: the name, ASCII lower-cased
  std::uint8_t index = 0;   // Match: 0..9
  bool operator==(const Part&) const = default;
};

class Vars;

// A string argument that may hold references.
struct Template {
  std::vector<Part> parts;
  // Present exactly when the template holds no reference; then it equals the
  // text of the single literal part.
  std::optional<std::string> literal;

  // Never fails: what is not a valid reference stays literal text.
  static Template parse(std::string_view text);
  static Template literal_of(std::string_view text);

  std::string expand(const Vars& vars) const;
  bool has_match_reference() const;
  bool operator==(const Template&) const = default;
};

// The variable store of one evaluation run.
class Vars {
 public:
  std::vector<std::string> matches;
  std::map<std::string, std::string> variables;
  bool uses_match_vars = false;
  bool failed = false;

  // Stores name (ASCII lower-cased) = value; false, with failed set and the
  // value dropped, when the value is over 4096 bytes or a 129th name is new.
  bool set(std::string_view name, std::string value);
  // The value of a variable, or the empty text.
  std::string_view get(std::string_view lower_name) const;
};

enum class Modifier : std::uint8_t { Lower, Upper, LowerFirst, UpperFirst, QuoteWildcard, Length };

// The tag name written after the colon, and the rank that orders application.
std::string_view modifier_name(Modifier m);
int modifier_rank(Modifier m);
std::optional<Modifier> modifier_from_name(std::string_view tag);

std::string apply(Modifier m, std::string_view value);
// All modifiers, ordered by rank (stable), applied in turn.
std::string apply_modifiers(const std::vector<Modifier>& modifiers, std::string value);

// True when name is a dotted identifier: non-empty segments that begin with
// an ASCII letter or "_" and go on with ASCII letters, digits and "_".
bool vars_name_ok(std::string_view name);

// ASCII lower case (core/text.hpp).
using core::ascii_lower;

}  // namespace mirvak::sieve::vars
