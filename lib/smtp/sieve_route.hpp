// Sieve routing at delivery: the recipient's active script, the personal
// scripts it includes, the message view the interpreter reads, and the run
// that decides where a copy goes. Routing never fails a delivery: every
// problem ends in a plain keep into "INBOX" (or a run without the include
// that could not be had), logged where it matters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "sieve/eval.hpp"
#include "smtp/server.hpp"

namespace mirvak::admin {
class ProvisionRegistry;
}

namespace mirvak::smtp {

// Most decoded body text handed to a script (a line feed may follow).
inline constexpr std::size_t kRouteBodyTextCap = 1048576;
// Most scripts fetched for one run, and include levels fetched below the top script.
inline constexpr std::size_t kRouteMaxFetches = 16;
inline constexpr std::size_t kRouteMaxLevels = 3;

// The outcome when no script runs: a keep into "INBOX" without flags.
sieve::Outcome default_outcome();

// The address a recipient's scripts are stored under: the local part in
// Unicode lower case, "@", the domain.
std::string script_owner(const Recipient& rcpt);
// The envelope recipient a script sees: the account address (else the
// owner address), with the sub-address put back before the last "@".
std::string envelope_recipient_shown(const Recipient& rcpt);

// The decoded text of the message's text parts, each followed by a line
// feed, at most kRouteBodyTextCap bytes (cut on a character boundary); none
// when extraction failed.
std::optional<std::string> route_body_text(std::string_view message);

// Fetches and parses the personal scripts the top script includes, level by
// level (at most three levels and 16 fetches; global includes are never
// fetched). `active` is the top script's own name when known: it is never
// fetched, and the run treats an include of it as a loop.
boost::asio::awaitable<sieve::Includes> resolve_includes(const admin::ProvisionRegistry& directory,
                                                         std::string owner, const sieve::Script& top,
                                                         std::string active = {});

// Routes one recipient's copy: runs its active script over the message.
// Without a directory, or with any problem, the default outcome.
boost::asio::awaitable<sieve::Outcome> sieve_route(const admin::ProvisionRegistry* directory,
                                                   const Recipient& rcpt, std::string_view message,
                                                   std::string_view sender);

}  // namespace mirvak::smtp
