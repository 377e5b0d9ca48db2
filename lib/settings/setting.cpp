/*
 * Decides which values a setting accepts and which of the stored layers is in force. Writes pass
 * through validate_write, which adds the rules for locks and dedicated routes and then hands over
 * to validate; a refusal travels back as an Invalid, whose text is built only when message() is
 * called. Resolution does not reject: a bad layer is dropped and flagged, and the remaining ones
 * decide. No function here keeps state.
 */
#include "settings/setting.hpp"

#include <array>

namespace mirvak::settings {

const char* scope_word(SettingScope scope) {
  switch (scope) {
    case SettingScope::Platform: return "platform";
    case SettingScope::Domain: return "domain";
    case SettingScope::Account: return "account";
  }
  // Reached only by a value outside the enumeration.
  return "platform";
}

// Platform is bit 1, Domain 2 and Account 4, so a set of Domain and Account has bits 6 and gets
// kLists[6]. The span points into static storage and may outlive the set.
std::span<const SettingScope> ScopeSet::list() const {
  using S = SettingScope;
  // Every subset, widest scope first, indexed by the bit set.
  static constexpr std::array<std::array<S, 3>, 8> kLists{{
      {},
      {S::Platform},
      {S::Domain},
      {S::Platform, S::Domain},
      {S::Account},
      {S::Platform, S::Account},
      {S::Domain, S::Account},
      {S::Platform, S::Domain, S::Account},
  }};
  // The inner arrays have three slots each, and unused ones are zero, which is Platform. Without
  // these lengths the list for Account alone would appear to hold Platform twice more.
  static constexpr std::array<std::size_t, 8> kSizes{0, 1, 1, 2, 1, 2, 2, 3};
  return std::span<const S>(kLists[bits_].data(), kSizes[bits_]);
}

const char* origin_word(Origin origin) {
  switch (origin) {
    case Origin::Fallback: return "fallback";
    case Origin::Platform: return "platform";
    case Origin::Domain: return "domain";
    case Origin::DomainLocked: return "domain (locked)";
    case Origin::Account: return "account";
    case Origin::Union: return "union";
  }
  return "fallback";
}

// Reads only the fields that belong to the kind; the others keep their defaults.
std::string Invalid::message() const {
  switch (kind) {
    case Kind::WrongType:
      return std::string("expected ") + expected + ", got " + got;
    case Kind::OutOfRange:
      return std::to_string(value) + " is outside the accepted range " + std::to_string(min) +
             "..=" + std::to_string(max) +
             "; the value was refused rather than clamped, so that what you set is what is in force";
    case Kind::NotAtScope:
      return std::string("this setting cannot be set at the ") + scope_word(scope) + " level";
    case Kind::ManagedElsewhere:
      return "this setting is not written through the generic settings API; use " +
             std::string(managed_by);
    case Kind::ProtectiveLock:
      return "a protective setting cannot be locked: locking would mean forbidding a narrower "
             "scope from turning the protection ON, which is the one thing the union rule exists "
             "to make impossible";
  }
  return {};
}

std::optional<Invalid> Setting::check_type(Value value) const {
  if (value_type.is_int()) {
    if (value.is_bool()) {
      return Invalid{.kind = Invalid::Kind::WrongType, .expected = "a number", .got = "a boolean"};
    }
    // Read only after the boolean case has returned. Both bounds are inclusive.
    std::int64_t n = value.as_int();
    if (n < value_type.min || n > value_type.max) {
      return Invalid{.kind = Invalid::Kind::OutOfRange,
                     .min = value_type.min,
                     .max = value_type.max,
                     .value = n};
    }
    return std::nullopt;
  }
  if (value.is_int()) {
    return Invalid{.kind = Invalid::Kind::WrongType, .expected = "a boolean", .got = "a number"};
  }
  return std::nullopt;
}

std::expected<Value, Invalid> Setting::validate(SettingScope scope, Value value) const {
  // Scope comes first, so a value wrong in both scope and type is reported as NotAtScope.
  if (!scopes.contains(scope)) {
    return std::unexpected(Invalid{.kind = Invalid::Kind::NotAtScope, .scope = scope});
  }
  if (auto bad = check_type(value)) return std::unexpected(*bad);
  return value;
}

std::expected<Value, Invalid> Setting::validate_write(SettingScope scope, Value value,
                                                      bool lock) const {
  // Checked before lock, scope and type, so the caller is sent to the dedicated route whatever
  // else is wrong.
  if (managed_by) {
    return std::unexpected(
        Invalid{.kind = Invalid::Kind::ManagedElsewhere, .managed_by = *managed_by});
  }
  if (lock) {
    if (protective()) return std::unexpected(Invalid{.kind = Invalid::Kind::ProtectiveLock});
    // A locked account value is refused here even if the row allows accounts, with the same
    // message as a scope the row lacks.
    if (scope != SettingScope::Domain) {
      return std::unexpected(Invalid{.kind = Invalid::Kind::NotAtScope, .scope = scope});
    }
  }
  return validate(scope, value);
}

Resolved Setting::resolve(std::optional<Value> platform, std::optional<Layer> domain,
                          std::optional<Value> account) const {
  Resolved out{.value = default_value};
  // Admission: the scope must allow the value; operational rows also check
  // the type and range. A refused value takes no further part.
  auto admit = [&](std::optional<Value> v, SettingScope scope) -> std::optional<Value> {
    if (!v) return std::nullopt;
    bool ok = scopes.contains(scope) && (protective() || type_ok(*v));
    if (!ok) {
      // Set only for a value that was supplied and refused; an absent layer returned above.
      out.ignored_invalid = true;
      return std::nullopt;
    }
    return v;
  };
  std::optional<Value> p = admit(platform, SettingScope::Platform);
  std::optional<Value> d = admit(domain ? std::optional<Value>(domain->value) : std::nullopt,
                                 SettingScope::Domain);
  std::optional<Value> a = admit(account, SettingScope::Account);

  if (protective()) {
    out.origin = Origin::Union;
    out.on_platform = p && p->truth();
    // The default counts only without an admitted platform value, so a stored false overrides a
    // default of true.
    out.on_fallback = !p && default_value.truth();
    out.on_domain = d && d->truth();
    out.on_account = a && a->truth();
    out.value = Value::Bool(out.on_platform || out.on_fallback || out.on_domain || out.on_account);
    return out;
  }

  // d is set only if domain was, so domain->locked can be read. A refused value takes its lock
  // with it: in a range of 1 to 100, a locked -5 over an account value of 40 gives 40.
  if (d && domain->locked) {
    out.value = *d;
    out.origin = Origin::DomainLocked;
    out.locked = true;
  } else if (a) {
    out.value = *a;
    out.origin = Origin::Account;
  } else if (d) {
    out.value = *d;
    out.origin = Origin::Domain;
  } else if (p) {
    out.value = *p;
    out.origin = Origin::Platform;
  } else {
    out.value = default_value;
    out.origin = Origin::Fallback;
  }
  return out;
}

}  // namespace mirvak::settings
