/*
 * Turns the stored platform map, the defaults and an optional domain map into plain setting
 * values, then packs them for use. Lookups go through resolve_one, which keeps the value and drops
 * the rest of the resolution. The platform pass resolves the switches, applies them and, if that
 * succeeded, publishes the spam numbers. The domain pass resolves the same rows with the domain
 * map added and returns a policy without touching the live switches. The maps are borrowed and
 * only read.
 */
#include "settings/refresh.hpp"

#include "core/log.hpp"
#include "settings/registry.hpp"

namespace mirvak::settings {

namespace {

Value resolve_one(const Setting& row, const SettingsMap* stored_platform,
                  const PlatformDefaults* defaults, const SettingsMap* domain) {
  // Stays empty when there is no domain map, and also when the map has no entry for this row. The
  // account argument below is always empty, since these values apply to a whole platform or
  // domain.
  std::optional<Layer> domain_layer;
  if (domain) domain_layer = domain->get(row);
  return row.resolve(platform_input(row, stored_platform, defaults), domain_layer, std::nullopt)
      .value;
}

std::uint64_t spam_number(const Setting& row, const SettingsMap* stored_platform,
                          const PlatformDefaults* defaults) {
  Value v = resolve_one(row, stored_platform, defaults, nullptr);
  std::int64_t n = v.is_int() ? v.as_int()
                              : (row.default_value.is_int() ? row.default_value.as_int() : 0);
  // The negative case must be caught before the cast: -1 would otherwise wrap to
  // 18446744073709551615.
  return n < 0 ? 0 : std::uint64_t(n);
}

}  // namespace

std::array<Value, SWITCH_COUNT> resolve_switches(const SettingsMap* stored_platform,
                                                 const PlatformDefaults* defaults,
                                                 const SettingsMap* domain) {
  std::array<Value, SWITCH_COUNT> out{
      Value::Bool(false), Value::Bool(false), Value::Bool(false), Value::Bool(false),
      Value::Bool(false), Value::Bool(false), Value::Bool(false), Value::Bool(false),
      Value::Bool(false), Value::Bool(false), Value::Bool(false), Value::Bool(false)};
  for (std::size_t pos = 0; pos < SWITCH_COUNT; ++pos) {
    // SWITCH_LIST[pos] selects the row in SWITCH_ROWS, so the result follows the list's order, not
    // the row table's. The values carry no keys, so position alone tells them apart later.
    out[pos] = resolve_one(*SWITCH_ROWS[SWITCH_LIST[pos]], stored_platform, defaults, domain);
  }
  return out;
}

SpamPolicy platform_spam_policy(const SettingsMap* stored_platform,
                                const PlatformDefaults* defaults) {
  return SpamPolicy{
      .threshold = spam_number(registry::SPAM_THRESHOLD, stored_platform, defaults),
      .min_corpus = spam_number(registry::SPAM_MIN_CORPUS, stored_platform, defaults),
  };
}

bool apply_platform_switches(Switches& switches, std::span<const Value> resolved,
                             std::uint64_t now_ms) {
  auto applied = switches.apply(resolved, now_ms);
  if (applied) return true;
  MIRVAK_WARN("mirvak_settings::switches", kSnapshotLengthMismatchText,
              {"expected", std::uint64_t{applied.error().expected}},
              {"got", std::uint64_t{resolved.size()}});
  return false;
}

void refresh_platform(Switches& switches, const SettingsMap* stored_platform,
                      const PlatformDefaults* defaults, std::uint64_t now_ms) {
  auto values = resolve_switches(stored_platform, defaults, nullptr);
  // A rejected list ends the pass here, so the spam numbers keep their earlier values together
  // with the switches.
  if (!apply_platform_switches(switches, values, now_ms)) return;
  SpamPolicy spam = platform_spam_policy(stored_platform, defaults);
  switches.set_spam_policy(spam.threshold, spam.min_corpus);
}

bool overrides_domain_policy(const SettingsMap& domain) {
  using namespace registry;
  // Presence is what counts: a domain that stores spam.enabled with the platform's own value gives
  // true, while one that stores only links.ttl_days gives false.
  static const Setting* const kOverridable[] = {
      &MAIL_AV_ENABLED, &MAILAUTH_ENABLED, &MAILAUTH_ENFORCE, &SMTP_SUBADDRESS,
      &SMTP_VERIFY_RECIPIENTS, &SPAM_AUTOFILE, &SPAM_AUTOLEARN, &SPAM_ENABLED,
      &SPAM_THRESHOLD, &SPAM_MIN_CORPUS,
  };
  for (const Setting* row : kOverridable) {
    if (domain.get(*row)) return true;
  }
  return false;
}

std::expected<DomainPolicy, std::string> policy_from_values(std::span<const Value> resolved,
                                                            const Value& threshold,
                                                            const Value& min_corpus) {
  auto policy = DomainPolicy::from_resolved(resolved, threshold, min_corpus);
  if (!policy) return std::unexpected(std::string(kOverlayLengthMismatchText));
  return *policy;
}

std::expected<DomainPolicy, std::string> domain_policy(const SettingsMap& domain,
                                                       const SettingsMap* stored_platform,
                                                       const PlatformDefaults* defaults) {
  auto values = resolve_switches(stored_platform, defaults, &domain);
  // Both numbers go on as resolved Values; spam_number's fallback and clamp belong to the platform
  // path only.
  Value threshold = resolve_one(registry::SPAM_THRESHOLD, stored_platform, defaults, &domain);
  Value min_corpus = resolve_one(registry::SPAM_MIN_CORPUS, stored_platform, defaults, &domain);
  return policy_from_values(values, threshold, min_corpus);
}

}  // namespace mirvak::settings
