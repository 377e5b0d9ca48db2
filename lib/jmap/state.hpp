// State strings of an account's mail data types: the account's "Email"
// state counter, which the store's write path raises whenever the account's
// mail or mailboxes change, written in decimal. The Email, Mailbox, Thread
// and Quota types all report it; EmailSubmission and Identity report "0"
// (their changes are not tracked: their /changes methods report none).
#pragma once

#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap {

// The account's state string; "0" when the counter is absent or cannot be
// read (a method reporting a state never fails because of it).
boost::asio::awaitable<std::string> state_of(const store::Store& store, std::string tenant, std::string account);

// The data types push reports, in the order a type-state map lists them.
inline constexpr std::array<std::string_view, 6> kPushTypes{"Email",     "Mailbox",         "Thread",
                                                            "Quota",     "EmailSubmission", "Identity"};

// The push types a list of type names selects, in kPushTypes order; names
// that are not push types are left out.
std::vector<std::string_view> push_types(std::span<const std::string> names);

// The per-account value of a StateChange: each of `types` (push types)
// mapped to the state string its /get method reports, `state` for the mail
// types and "0" for EmailSubmission and Identity.
boost::json::value type_state(std::string_view state, std::span<const std::string_view> types = kPushTypes);

}  // namespace mirvak::jmap
