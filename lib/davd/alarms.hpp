// The alarm index of calendar objects: for each indexed object the time of
// its next EMAIL alarm, kept in the store (Store::alarm_schedule) so that
// the alarm worker finds what is due without reading every calendar; the
// alarm-aware object write and delete; and the reminders firing at one
// second, which the worker mails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ical/content.hpp"
#include "store/store.hpp"

namespace mirvak::davd::alarms {

inline constexpr std::int64_t kLookAhead = 34560000;  // 400 days
inline constexpr std::uint64_t kExpansionBudget = 50000;
inline constexpr std::size_t kMaxTextChars = 400;

struct Reminder {
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> location;
  std::int64_t anchor = 0;  // the occurrence's start (absolute trigger: the trigger)
};

// Calendars other than the schedule inbox and outbox.
bool indexable(store::dav::DavKind kind, std::string_view collection);
std::int64_t now_secs();

// The first EMAIL firing after `now` within 400 days; the end of that
// window when the object has an EMAIL alarm but none fires inside it; none
// otherwise (also for text that does not parse).
std::optional<std::int64_t> next_firing(std::string_view text, std::int64_t now);
// The EMAIL reminders firing exactly at `at`, in scan order.
std::vector<Reminder> firings_at(std::string_view text, std::int64_t at);
// A property's TEXT value, unescaped, cut at 400 characters, control
// characters as spaces, trimmed; none when absent or empty.
std::optional<std::string> text_of(const ical::Component& component, std::string_view name);

// Replaces the object's index entry; a failure is counted and logged, never
// returned.
boost::asio::awaitable<void> reschedule(const store::Store& store, std::string tenant, std::string account,
                                        store::dav::DavKind kind, std::string collection, std::string object,
                                        std::optional<std::int64_t> next);

// The store's object write and delete, with the index following when the
// store's alarm switch is on and the collection is indexable.
boost::asio::awaitable<std::expected<store::dav::PutOutcome, store::StoreError>> put_object(
    const store::Store& store, std::string tenant, std::string account, store::dav::DavKind kind,
    std::string collection, std::string object, std::string data, store::dav::WriteCondition condition,
    std::optional<std::string> uid = std::nullopt);
boost::asio::awaitable<std::expected<bool, store::StoreError>> delete_object(
    const store::Store& store, std::string tenant, std::string account, store::dav::DavKind kind,
    std::string collection, std::string object, store::dav::WriteCondition condition);

}  // namespace mirvak::davd::alarms
