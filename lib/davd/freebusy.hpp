// Free/busy: when an account is busy, computed from the stored objects of
// its calendars and written as a VFREEBUSY, for the free-busy-query REPORT.
// One answer reads at most 5000 objects and spends at most 200000
// recurrence-expansion steps; beyond that the answer is partial. Objects
// are read in batches, and those that plainly lie outside the window are
// left out before they are parsed (may_be_busy).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "davd/server.hpp"
#include "ical/content.hpp"

namespace mirvak::davd::freebusy {

inline constexpr std::size_t kObjectCap = 5000;
inline constexpr std::uint64_t kExpansionBudget = 200000;
inline constexpr std::int64_t kMaxRange = 31622400;
// The most recipients one posted request may name: each costs up to the
// object cap and the expansion budget.
inline constexpr std::size_t kMaxRecipients = 20;
// Objects read in one store transaction while scanning a collection.
inline constexpr std::size_t kReadBatch = 128;
// Recipients of one posted request worked out at the same time: all that
// one request may name. Each holds at most two pages of objects.
inline constexpr std::size_t kParallelRecipients = kMaxRecipients;

enum class FbType { Busy, BusyTentative };

struct BusyPeriod {
  std::int64_t start = 0;
  std::int64_t end = 0;
  FbType type = FbType::Busy;
};

using Period = std::pair<std::int64_t, std::int64_t>;

std::optional<FbType> blocks_time(const ical::Component& component);
// Whether a stored object's text may give busy time in [start, end), read
// line by line without building its tree: false only when every VEVENT
// directly under a root lies wholly outside the window by its DTSTART,
// DTEND, DURATION and RRULE (UNTIL, or COUNT of a plain daily or weekly
// rule), with two days' margin for any zone. Anything it does not read
// plainly (RDATE, an unreadable time or rule, an override without an end)
// counts as possibly busy, so the scan only leaves out objects whose
// expansion would give nothing in the window.
bool may_be_busy(std::string_view text, std::int64_t start, std::int64_t end);
std::vector<BusyPeriod> object_busy(const ical::Component& root, std::int64_t start, std::int64_t end,
                                    std::uint64_t& budget);
std::vector<Period> merge(std::vector<Period> periods);
std::vector<std::pair<FbType, std::vector<Period>>> merge_typed(const std::vector<BusyPeriod>& periods);
// Without a party (organizer, attendee): the REPORT form.
std::string vfreebusy(const std::optional<std::pair<std::string, std::string>>& party, std::int64_t start,
                      std::int64_t end, const std::vector<std::pair<FbType, std::vector<Period>>>& groups);

// A VFREEBUSY REQUEST posted to the schedule outbox.
struct FreeBusyRequest {
  std::string organizer;
  std::vector<std::string> recipients;  // never empty, at most kMaxRecipients
  std::int64_t start = 0;
  std::int64_t end = 0;
};
enum class ParseError { NotFreeBusy, NoOrganizer, OrganizerIsNotYou, NoRecipients, BadRange, TooManyRecipients };
const char* to_string(ParseError e) noexcept;
std::variant<FreeBusyRequest, ParseError> parse_request(const ical::Component& root, std::string_view asker);

struct RecipientResult {
  std::string recipient;
  std::optional<std::string> calendar_data;
  std::string request_status;
};
// One result per recipient, in request order; recipients are looked up in
// the asker's tenant.
boost::asio::awaitable<std::vector<RecipientResult>> answer(const store::Store& store, const std::string& tenant,
                                                            const FreeBusyRequest& request);
std::string schedule_response(const std::vector<RecipientResult>& results);

// The free-busy-query REPORT on a calendar collection (its name) or on the
// calendar home (none).
boost::asio::awaitable<http::Response> free_busy_report(const DavState& state, const Principal& principal,
                                                        std::optional<std::string> collection, bool address_books,
                                                        std::string start_text, std::string end_text);

}  // namespace mirvak::davd::freebusy
