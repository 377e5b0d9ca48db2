// State strings of an account's mail data types: the account's "Email"
// state counter, which the store's write path raises whenever the account's
// mail or mailboxes change, written in decimal. The Email, Mailbox, Thread
// and Quota types all report it; EmailSubmission and Identity have states of
// their own (submission/, their /get methods), which push reports beside it.
#pragma once

#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::admin {
class ProvisionRegistry;
}

namespace mirvak::jmap {

// The account's state string; "0" when the counter is absent or cannot be
// read (a method reporting a state never fails because of it).
boost::asio::awaitable<std::string> state_of(const store::Store& store, std::string tenant, std::string account);

// The account's state string, or, when the counter cannot be read, the
// method error {"type": "serverFail", "description": "storage error"}
// (logged): what a read method answers rather than a state of "0" that
// would tell the client nothing changed.
boost::asio::awaitable<std::expected<std::string, boost::json::value>> checked_state(const store::Store& store,
                                                                                    std::string tenant,
                                                                                    std::string account);

// The data types push reports, in the order a type-state map lists them.
inline constexpr std::array<std::string_view, 10> kPushTypes{
    "Email",    "Mailbox",       "Thread",      "Quota",      "EmailSubmission",
    "Identity", "Calendar",      "CalendarEvent", "AddressBook", "ContactCard"};

// The push types a list of type names selects, in kPushTypes order; names
// that are not push types are left out.
std::vector<std::string_view> push_types(std::span<const std::string> names);

// The states a push reports for one account: the mail state (Email,
// Mailbox, Thread, Quota), the "EmailSubmission" state, the Identity state
// and the calendar (Calendar, CalendarEvent) and contact (AddressBook,
// ContactCard) states, each the text its /get method answers; none for a
// state that could not be read.
struct PushStates {
  std::string mail = "0";
  std::optional<std::string> submission;
  std::optional<std::string> identity;
  std::optional<std::string> calendars;
  std::optional<std::string> contacts;
  friend bool operator==(const PushStates&, const PushStates&) = default;
};

// The account's push states, read now: the mail state as state_of gives it,
// the EmailSubmission state as EmailSubmission/get reports it, the
// Identity state of the addresses the account owns (`registry`: its
// aliases; none: its own address only) and the calendar and contact states
// as their /get methods report them.
boost::asio::awaitable<PushStates> push_states(const store::Store& store,
                                               const std::optional<admin::ProvisionRegistry>& registry,
                                               std::string tenant, std::string account);

// The per-account value of a StateChange: each of `types` (push types)
// mapped to the state string its /get method reports; a type whose state
// could not be read is left out, so a map never names a state the /get
// method would not report.
boost::json::value type_state(const PushStates& states, std::span<const std::string_view> types = kPushTypes);

}  // namespace mirvak::jmap
