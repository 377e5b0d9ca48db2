// The alarm firings of a calendar inside a UTC window: VALARMs with absolute
// triggers and with triggers relative to the start or end of each
// occurrence, with their REPEAT and DURATION repetitions; events whose
// occurrences cannot be computed come back as refusals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/content.hpp"
#include "ical/recur.hpp"
#include "ical/tz.hpp"

namespace mirvak::ical::alarm {

inline constexpr std::int64_t kExpansionMargin = 31622400;  // 366 days
inline constexpr std::int64_t kTriggerReach = 31622400;
inline constexpr std::size_t kAlarmsPerComponent = 32;
inline constexpr std::size_t kFiringsPerScan = 256;
inline constexpr std::uint32_t kMaxRepeats = 24;

enum class Action { Email, Display, Audio, Procedure, Other };
// Absent or unknown: Other; trimmed, ASCII case ignored.
Action parse_action(std::optional<std::string_view> value);
const char* to_string(Action a) noexcept;  // "EMAIL", ..., "OTHER"

// Firings point into the calendar component passed to scan; they stay valid
// as long as it does.
struct Firing {
  const Component* alarm = nullptr;      // the VALARM
  const Component* component = nullptr;  // the event, or the override of this occurrence
  std::int64_t at = 0;                   // UTC
  // Relative trigger: the occurrence's start; absolute: the start of the
  // first occurrence at or after the trigger (else of the last before it).
  std::int64_t occurrence_start = 0;
  Action action = Action::Other;
};

struct Refusal {
  std::string uid;  // Component::uid of the event, raw; empty when none
  recur::RecurError reason;
};

struct Scan {
  std::vector<Firing> firings;  // the earliest, by at (stable), at most 256
  std::vector<Refusal> refusals;
};

// Whether TRIGGER parameters make an absolute trigger (VALUE=DATE-TIME).
bool is_absolute(const Property& trigger);

// The earliest firings with from <= at < to (with `only`, of that action
// alone); recurrences expanded over the window widened by 366 days on each
// side, paid from budget.
Scan scan(const tz::TzIndex& zones, const Component& calendar, std::int64_t from, std::int64_t to,
          std::uint64_t& budget, std::optional<Action> only = std::nullopt);

}  // namespace mirvak::ical::alarm
