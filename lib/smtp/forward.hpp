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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/registry/records.hpp"
#include "smtp/delivery_steps.hpp"
#include "smtp/sinks.hpp"
#include "smtp/trace.hpp"
#include "store/error.hpp"

namespace mirvak::store {
class Store;
}

namespace mirvak::smtp {

inline constexpr std::uint64_t kForwardHopLimit = kMaxReceivedHops;

// Where forwarded copies go; a null sink is an absent one.
struct ForwardSinks {
  std::string hostname;             // ours, in the forward Received field
  SubmitSink* redirect = nullptr;     // group forwards, Sieve redirects (and vacation replies)
  RelaySink* relay = nullptr;         // recipients owned by another cell
  SubmitSink* coexistence = nullptr;  // copies for a legacy mail system
};

// The sinks of the delivery services.
ForwardSinks forward_sinks(const DeliveryServices& svc);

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

// Submits a Sieve redirect to `redirects`, sent on for `account` (the
// address of the account whose script redirects). True when sent; false when
// it was not (hop limit, no sink, or the sink refused to send on for the
// account, whose domain is not proved and held by its tenant) and the copy
// must stay local; any other failure ends the delivery with a StoreError.
boost::asio::awaitable<std::expected<bool, store::StoreError>> sieve_redirect(
    const ForwardSinks& sinks, std::string_view rcpt, std::string_view account, std::string_view accept_id,
    const std::optional<std::string>& arc_seal, std::string_view body, std::string_view sender,
    const std::vector<std::string>& redirects);

// The copy for the legacy system of an account being migrated (phases
// "dual" and "rolled_back"); failures are logged only. `account` is the
// account address (or local part), `rcpt` the recipient text.
boost::asio::awaitable<void> relay_coexistence_copy(const ForwardSinks& sinks,
                                                    const std::optional<admin::Coexistence>& coexistence,
                                                    std::string_view account, std::string_view rcpt,
                                                    std::string_view body, std::string_view sender);

}  // namespace mirvak::smtp
