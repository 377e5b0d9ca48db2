// One row of the settings registry (`Setting`), the validation of values that
// are to stand at a scope (`Invalid` says why one was refused) and the
// resolution of the value in force from the platform, domain and account
// layers (`Resolved`).
//
// Operational settings follow layer precedence: a locked domain value, else
// the account value, else the domain value, else the platform value, else the
// built-in default. Protective settings (booleans that switch a protection on)
// follow the union rule: a narrower scope may switch the protection on but
// never off, and they can never be locked.
//
// Everything here is pure and allocation-free; rows are static data.
#pragma once

#include "settings/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::settings {

// The scopes at which a value may be stored, widest first.
enum class SettingScope : std::uint8_t { Platform, Domain, Account };

// "platform", "domain", "account".
const char* scope_word(SettingScope scope);

// The scopes of one row; always listed widest first.
class ScopeSet {
 public:
  constexpr ScopeSet() = default;
  constexpr ScopeSet(std::initializer_list<SettingScope> scopes) {
    for (SettingScope s : scopes) bits_ |= bit(s);
  }
  constexpr bool contains(SettingScope s) const { return (bits_ & bit(s)) != 0; }
  std::span<const SettingScope> list() const;

 private:
  static constexpr std::uint8_t bit(SettingScope s) { return std::uint8_t(1u << unsigned(s)); }
  std::uint8_t bits_ = 0;
};

enum class SettingKind : std::uint8_t { Protective, Operational };

// The type of a row's value: boolean, or integer with an inclusive range.
struct ValueType {
  Value::Kind kind = Value::Kind::Bool;
  std::int64_t min = 0;
  std::int64_t max = 0;

  static constexpr ValueType boolean() { return ValueType{Value::Kind::Bool, 0, 0}; }
  static constexpr ValueType integer(std::int64_t lo, std::int64_t hi) {
    return ValueType{Value::Kind::Int, lo, hi};
  }
  constexpr bool is_int() const { return kind == Value::Kind::Int; }
};

// Why a value was refused. The text is formed only by message().
struct Invalid {
  enum class Kind : std::uint8_t {
    WrongType,         // expected / got
    OutOfRange,        // min, max, value
    NotAtScope,        // scope
    ManagedElsewhere,  // managed_by
    ProtectiveLock,
  };
  Kind kind;
  const char* expected = "";  // "a boolean" or "a number"
  const char* got = "";
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::int64_t value = 0;
  SettingScope scope = SettingScope::Platform;
  std::string_view managed_by{};

  // The exact display text shown to administrators.
  std::string message() const;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

// One stored value of one setting at one scope. `locked` counts only on a
// domain-scope layer of an operational setting.
struct Layer {
  Value value;
  bool locked = false;
  friend bool operator==(const Layer&, const Layer&) = default;
};

// Where a resolved value came from.
enum class Origin : std::uint8_t { Fallback, Platform, Domain, DomainLocked, Account, Union };

// "fallback", "platform", "domain", "domain (locked)", "account", "union".
const char* origin_word(Origin origin);

struct Resolved {
  Value value;
  Origin origin = Origin::Fallback;
  bool locked = false;           // only when origin is DomainLocked
  bool ignored_invalid = false;  // a supplied value was refused and not used
  // Union rule only: which layer's truth was on.
  bool on_platform = false;
  bool on_domain = false;
  bool on_account = false;
  bool on_fallback = false;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

struct Setting {
  std::string_view key;  // dotted, lower case, unique
  ValueType value_type;
  Value default_value;  // used when no layer supplies a valid value
  ScopeSet scopes;      // where a value may be written (and is honoured)
  std::string_view unit;
  std::string_view summary;
  std::optional<std::string_view> managed_by;  // the dedicated route that writes it
  SettingKind kind;
  bool self_service;

  constexpr bool protective() const { return kind == SettingKind::Protective; }

  // Checks a value that is to stand at `scope`, without any lock. Gives the
  // value back unchanged; a value is never clamped or converted.
  std::expected<Value, Invalid> validate(SettingScope scope, Value value) const;

  // Checks a write through the generic settings routes, with or without a
  // lock. A lock exists only on a domain-scope value of an operational row.
  std::expected<Value, Invalid> validate_write(SettingScope scope, Value value, bool lock) const;

  // The value in force from the three layers. Locks are honoured only on the
  // domain layer. Pure; any thread may call it.
  Resolved resolve(std::optional<Value> platform, std::optional<Layer> domain,
                   std::optional<Value> account) const;

 private:
  std::optional<Invalid> check_type(Value value) const;
  // The type and range checks of check_type, without forming an Invalid.
  constexpr bool type_ok(Value value) const {
    if (value_type.is_int()) {
      return value.is_int() && value.as_int() >= value_type.min && value.as_int() <= value_type.max;
    }
    return value.is_bool();
  }
};

}  // namespace mirvak::settings
