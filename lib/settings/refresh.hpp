// The pure steps of the two switch refresh tasks: resolving the twelve
// protocol switches and the two spam numbers for the platform (from the
// stored platform layer over the environment-seeded defaults) and for one
// domain (its own layer over the platform). The tasks themselves read the
// stored records and call these on each pass.
#pragma once

#include "settings/settings_map.hpp"
#include "settings/switches.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::settings {

// The twelve switch settings resolved in switch-list order, with the given
// domain layer map (nullptr: none) over the platform input.
std::array<Value, SWITCH_COUNT> resolve_switches(const SettingsMap* stored_platform,
                                                 const PlatformDefaults* defaults,
                                                 const SettingsMap* domain);

// The platform spam threshold and minimum corpus: each resolved with its
// platform value only; a non-integer result takes the registry default, and
// a negative number becomes 0.
struct SpamPolicy {
  std::uint64_t threshold = 90;
  std::uint64_t min_corpus = 50;
};
SpamPolicy platform_spam_policy(const SettingsMap* stored_platform,
                                const PlatformDefaults* defaults);

// The warnings of the two refresh tasks when a resolution list does not
// hold one value per switch; nothing is changed then.
inline constexpr std::string_view kSnapshotLengthMismatchText =
    "the switch list and the resolution list disagree in length; the snapshot was NOT updated";
inline constexpr std::string_view kOverlayLengthMismatchText =
    "the switch list and the resolution list disagree in length; the domain overlay was NOT "
    "replaced";

// Installs resolved platform switch values (switch-list order) with now_ms.
// A list of another length changes nothing, is logged as a warning
// (kSnapshotLengthMismatchText) and gives false.
bool apply_platform_switches(Switches& switches, std::span<const Value> resolved,
                             std::uint64_t now_ms);

// One pass of the platform refresh: applies the resolved switches with
// now_ms and publishes the spam numbers.
void refresh_platform(Switches& switches, const SettingsMap* stored_platform,
                      const PlatformDefaults* defaults, std::uint64_t now_ms);

// Whether a domain's own settings map gives it an entry in the overlay: it
// holds any of the ten domain-overridable switch settings ("av.enabled",
// "mailauth.enabled", "mailauth.enforce", "smtp.subaddress",
// "smtp.verify_recipients", "spam.autofile", "spam.autolearn",
// "spam.enabled", "spam.threshold", "spam.min_corpus"), with any value,
// locked or not. Other domains follow the platform values.
bool overrides_domain_policy(const SettingsMap& domain);

// A domain's policy from its resolved switch values (switch-list order) and
// spam numbers; a list of another length gives kOverlayLengthMismatchText.
std::expected<DomainPolicy, std::string> policy_from_values(std::span<const Value> resolved,
                                                            const Value& threshold,
                                                            const Value& min_corpus);

// A domain's policy: its twelve switches and the two spam numbers resolved
// with the domain layer over the platform layer.
std::expected<DomainPolicy, std::string> domain_policy(const SettingsMap& domain,
                                                       const SettingsMap* stored_platform,
                                                       const PlatformDefaults* defaults);

}  // namespace mirvak::settings
