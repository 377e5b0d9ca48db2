// Whether one stored calendar or contact object satisfies a query filter
// (dav/filter.hpp), and the 403 body of a refused filter or collation.
//
// Queries fail open: an object that does not parse, or whose evaluation
// needs more than its work budget, counts as matching, so a query may
// return more objects than the filter strictly admits, never fewer. The
// text budget is 1 MiB of compared bytes per object (both sides of every
// comparison); recurrence expansion (and finding each series' overrides
// among its siblings) has its own step budget per object, and a series it
// cannot expand is judged by its coarse window (every range that ends
// after its first start).
//
// Time ranges: a component without RRULE or RDATE is judged by its
// interval in UTC (its own VTIMEZONEs; floating times and dates through
// the fallback zone, else as UTC); a recurring one by its occurrences in
// the range, with EXDATE, RDATE and the RECURRENCE-ID overrides among its
// siblings (an overridden occurrence is judged as the override itself).
//
// Pure functions: no state, no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "dav/filter.hpp"
#include "http/message.hpp"
#include "ical/content.hpp"
#include "ical/tz.hpp"
#include "store/dav/dav.hpp"

namespace mirvak::davd::filter {

inline constexpr std::uint64_t kTextBudget = 1048576;
inline constexpr std::uint64_t kRecurBudget = 200000;
// Open bounds of a time range: -2^61 and 2^61 - 1.
inline constexpr std::int64_t kOpenStart = -2305843009213693952;
inline constexpr std::int64_t kOpenEnd = 2305843009213693951;

// The time zones of one object: its own VTIMEZONEs (read from its first
// top-level component, only once a time range needs them) and the zone
// that stands in for floating times and dates.
class Zones {
 public:
  Zones(const ical::Component& root, const ical::tz::VTimezone* fallback) : root_(&root), fallback_(fallback) {}
  const ical::tz::TzIndex& index() const {
    if (!index_) index_.emplace(*root_);
    return *index_;
  }
  const ical::tz::VTimezone* fallback() const { return fallback_; }

 private:
  const ical::Component* root_;
  const ical::tz::VTimezone* fallback_;
  mutable std::optional<ical::tz::TzIndex> index_;
};

// The work one object may cost.
struct Budget {
  std::uint64_t remaining = kTextBudget;  // text bytes
  std::uint64_t recur = kRecurBudget;     // recurrence steps
  bool exhausted = false;                 // the text budget ran out
};

// True when the object satisfies the filter or cannot be judged.
bool matches_in(std::string_view object_text, const dav::Filter& filter, const ical::tz::VTimezone* fallback);

bool comp_matches(const std::vector<const ical::Component*>& candidates, const dav::CompFilter& f, const Zones& zones,
                  Budget& budget);
bool prop_matches(const ical::Component& component, const dav::PropFilter& f, Budget& budget);
bool text_hit(const dav::TextMatch& m, std::string_view text, Budget& budget);
// Byte-wise on texts already lowered by the collation; an empty needle is
// contained in every text.
bool compare(std::string_view text, std::string_view needle, dav::MatchType type);

// A time-range bound: the UTC seconds of a DATE or DATE-TIME (with or
// without "Z"), else the open bound given.
std::int64_t bound(const std::optional<std::string>& text, std::int64_t open);

// 403 application/xml: <D:error> holding the empty CalDAV (calendar) or
// CardDAV (address book) element `name` ("supported-filter",
// "supported-collation").
http::Response filter_precondition(store::dav::DavKind kind, std::string_view name);

}  // namespace mirvak::davd::filter
