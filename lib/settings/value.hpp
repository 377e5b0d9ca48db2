// A setting value: a boolean or a signed 64-bit integer. There is no text
// value. In JSON a value is untagged: `true`, `false` or a bare integer.
#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace mirvak::settings {

class Value {
 public:
  enum class Kind : std::uint8_t { Bool, Int };

  constexpr Value() : Value(Kind::Bool, 0) {}  // Bool(false)

  // The two alternatives, named as they are shown in debug output.
  static constexpr Value Bool(bool b) { return Value(Kind::Bool, b ? 1 : 0); }
  static constexpr Value Int(std::int64_t n) { return Value(Kind::Int, n); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_bool() const { return kind_ == Kind::Bool; }
  constexpr bool is_int() const { return kind_ == Kind::Int; }
  // The payload of the alternative: only meaningful for that alternative.
  constexpr bool as_bool() const { return raw_ != 0; }
  constexpr std::int64_t as_int() const { return raw_; }

  // The truth of a value: a boolean is itself, an integer is true when not 0.
  constexpr bool truth() const { return raw_ != 0; }

  // "Bool(true)", "Int(42)".
  std::string debug() const;
  // `true`, `false` or the decimal integer (leading "-" for negatives).
  std::string to_json() const;

  friend constexpr bool operator==(const Value&, const Value&) = default;

 private:
  constexpr Value(Kind k, std::int64_t raw) : kind_(k), raw_(raw) {}
  Kind kind_;
  std::int64_t raw_;
};

// Type word of a value in validation messages: "a boolean" or "a number".
constexpr const char* type_word(Value::Kind k) { return k == Value::Kind::Bool ? "a boolean" : "a number"; }

// The refusal text of the JSON reader for anything that is not a value.
inline constexpr const char* VALUE_MISMATCH = "data did not match any variant of untagged enum Value";

// JSON form: a JSON boolean or an integer within the signed 64-bit range;
// anything else (a fraction, a larger integer, a string, null, an array, an
// object) is refused with VALUE_MISMATCH.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Value& out);
void write_json(core::JsonWriter& w, const Value& v);

}  // namespace mirvak::settings
