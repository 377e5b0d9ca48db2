// Copies that delivery hands on instead of storing: group forwards to a
// group's outside members, the relay of a recipient to the cell that owns
// it, Sieve redirects, and the coexistence copy for a legacy mail system.
// Each copy gets a forward "Received" field in front, and none is sent once
// the message already carries kForwardHopLimit "Received" fields (a loop
// between servers, cells or legacy systems).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/vacation.hpp"
#include "store/error.hpp"

namespace mirvak::store {
class Store;
}

namespace mirvak::smtp {

inline constexpr std::uint64_t kForwardHopLimit = 25;

// Relays a message to another cell: (next hop, envelope sender, recipients,
// message) -> a text, or the failure text.
using RelayFn = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    std::string, std::string, std::vector<std::string>, std::string)>;
// Submits through a given next hop: (next hop, account, envelope sender,
// recipients, message).
using SubmitViaFn = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    std::string, std::string, std::string, std::vector<std::string>, std::string)>;

// Where forwarded copies go; an empty function is an absent sink.
struct ForwardSinks {
  std::string hostname;     // ours, in the forward Received field
  SubmitFn redirect;        // group forwards, Sieve redirects (and vacation replies)
  RelayFn relay;            // recipients owned by another cell
  // The coexistence sink: its submit (without a legacy host) and submit_via
  // (to the legacy host); the sink counts as present when `coexistence` is.
  SubmitFn coexistence;
  SubmitViaFn coexistence_via;
};

// The copy of a group message for its members outside the address index;
// failures are logged and never end the delivery.
boost::asio::awaitable<void> forward_group_copies(const ForwardSinks& sinks, std::string_view list_id,
                                                  std::string_view list_address, std::string_view owner,
                                                  const std::vector<std::string>& remote,
                                                  std::string_view message);

// Relays one recipient (`rcpt`: local, "@", domain) to its cell; success
// records the accept id's audit state 1. Any failure ends the delivery
// with the StoreError (kind Fdb for the relay's own refusals).
boost::asio::awaitable<std::expected<void, store::StoreError>> relay_to_cell(
    const ForwardSinks& sinks, const store::Store& store, std::string_view rcpt, std::string_view cell,
    std::string_view endpoint, std::string_view accept_id, const std::optional<std::string>& arc_seal,
    std::string_view body, std::string_view sender);

// Submits a Sieve redirect to `redirects`. True when sent; false when it was
// not (hop limit, no sink) and the copy must stay local; a refused
// submission ends the delivery with a StoreError.
boost::asio::awaitable<std::expected<bool, store::StoreError>> sieve_redirect(
    const ForwardSinks& sinks, std::string_view rcpt, std::string_view accept_id,
    const std::optional<std::string>& arc_seal, std::string_view body, std::string_view sender,
    const std::vector<std::string>& redirects);

// A recipient's coexistence state, as copied at RCPT time.
struct CoexistenceCopy {
  std::string relay_to;    // target address; empty: the recipient's own
  std::string relay_host;  // legacy host[:port]; empty: none
  std::string phase;       // "pending", "migrating", "dual", "cutover", "rolled_back"
};

// The copy for the legacy system of an account being migrated (phases
// "dual" and "rolled_back"); failures are logged only. `account` is the
// account address (or local part), `rcpt` the recipient text.
boost::asio::awaitable<void> relay_coexistence_copy(const ForwardSinks& sinks,
                                                    const std::optional<CoexistenceCopy>& coexistence,
                                                    std::string_view account, std::string_view rcpt,
                                                    std::string_view body, std::string_view sender);

}  // namespace mirvak::smtp
