// The process-wide protocol switches: the twelve switch settings as resolved
// for the platform, the platform spam threshold and minimum training corpus,
// and a per-domain overlay of `DomainPolicy` values for the domains whose own
// settings change any of them. Every SMTP and delivery decision reads it.
//
// `Switches` is a handle: copies share one snapshot, which lives as long as
// the last copy. Platform values, spam numbers, refresh times and the overlay
// size are independent atomic cells read and written without a lock (a
// reader may see a mix of old and new platform values during a refresh; each
// cell is itself consistent). The overlay is replaced whole under a
// read-write lock held only for the swap and for single lookups.
//
// Switch numbers (the index every reader uses):
//   0 hygiene.enabled     1 hygiene.greylist   2 rbl.enabled       3 rbl.enforce
//   4 mailauth.enabled    5 mailauth.enforce   6 av.enabled        7 smtp.verify_recipients
//   8 smtp.subaddress     9 spam.enabled      10 spam.autofile    11 spam.autolearn
// Switches 0 to 3 exist at the platform only; 4 to 11 may differ per domain.
#pragma once

#include "settings/setting.hpp"
#include "settings/value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::settings {

inline constexpr std::size_t SWITCH_COUNT = 12;

// Switch number -> registry row.
extern const std::array<const Setting*, SWITCH_COUNT> SWITCH_ROWS;
// The switch list: the order (ascending key) in which the refresh resolves
// the twelve settings and in which `apply` and `from_resolved` take them,
// given as switch numbers: 6, 0, 1, 4, 5, 2, 3, 8, 7, 10, 11, 9.
extern const std::array<std::size_t, SWITCH_COUNT> SWITCH_LIST;

// A resolved-value list of the wrong length.
struct LengthMismatch {
  std::size_t expected = SWITCH_COUNT;
  std::size_t got = 0;
  std::string message() const;
};

// One domain's switch values in the overlay.
struct DomainPolicy {
  std::uint32_t min_corpus = 50;
  std::uint16_t bits = 0;  // bit n = switch n, for n from 4 to 11 only
  std::uint16_t threshold = 90;

  bool get(std::size_t number) const { return number < 16 && ((bits >> number) & 1u) != 0; }

  // From the twelve resolved switch values (switch-list order) and the
  // resolved "spam.threshold" and "spam.min_corpus" values. A threshold that
  // is not an integer in 0..65535 gives 90; a minimum corpus that is not an
  // integer in 0..2^32-1 gives 50.
  static std::expected<DomainPolicy, LengthMismatch> from_resolved(std::span<const Value> resolved,
                                                                   Value threshold,
                                                                   Value min_corpus);
  friend bool operator==(const DomainPolicy&, const DomainPolicy&) = default;
};

class Switches {
 public:
  // A snapshot holding the fallbacks: switches 0, 1, 4, 7 and 8 on, the rest
  // off; threshold 90, minimum corpus 50; never refreshed; empty overlay.
  static Switches from_fallbacks();

  // Platform switch `number` (0 to 11; other numbers read as off and are
  // ignored by set).
  void set(std::size_t number, bool on);
  bool get(std::size_t number) const;
  // The switch for a domain: the domain's policy for switches 4 to 11 when
  // the overlay holds one, else the platform value (no lock taken for 0 to 3
  // or while the overlay is empty).
  bool get_for(std::size_t number, std::string_view domain) const;

  // Replaces the twelve platform switches from resolved values in
  // switch-list order (each becomes the value's truth), then records now_ms.
  // A list of another length changes nothing.
  std::expected<void, LengthMismatch> apply(std::span<const Value> resolved, std::uint64_t now_ms);
  // None when never refreshed; else now_ms minus the refresh time, 0 when
  // the clock went backwards.
  std::optional<std::uint64_t> age_ms(std::uint64_t now_ms) const;
  std::optional<std::uint64_t> refreshed_ms() const;

  std::uint64_t spam_threshold() const;
  std::uint64_t spam_min_corpus() const;
  void set_spam_policy(std::uint64_t threshold, std::uint64_t min_corpus);
  std::uint64_t spam_threshold_for(std::string_view domain) const;
  std::uint64_t spam_min_corpus_for(std::string_view domain) const;

  // The domain's policy: exact lookup first, then (only when the name holds
  // ASCII capitals) a lookup of its ASCII-lower-cased copy.
  std::optional<DomainPolicy> policy_for(std::string_view domain) const;
  // Replaces the whole overlay (names are ASCII-lower-cased; of two names
  // equal after that the later wins), then records its size and now_ms.
  void apply_domains(std::vector<std::pair<std::string, DomainPolicy>> overlay,
                     std::uint64_t now_ms);
  std::uint64_t domain_count() const;
  std::optional<std::uint64_t> domains_age_ms(std::uint64_t now_ms) const;
  std::optional<std::uint64_t> domains_refreshed_ms() const;

  // True when both handles share one snapshot.
  bool same_as(const Switches& other) const { return state_ == other.state_; }

  struct State;

 private:
  explicit Switches(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::settings
