// State strings of an account's mail data types: the account's "Email"
// state counter, which the store's write path raises whenever the account's
// mail or mailboxes change, written in decimal. The Email, Thread, Mailbox
// and Quota types all report it.
#pragma once

#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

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

// {"Email": state, "Quota": state}: the per-account value of a StateChange.
boost::json::value type_state(std::string_view state);

}  // namespace mirvak::jmap
