// Delivery of an accepted inbound message to every recipient of its
// transaction: group forwards first, then each recipient in order, relayed
// to its cell or routed by its Sieve script into one stored copy per target
// mailbox.
//
// Repeated attempts. A client that gets a temporary refusal sends the whole
// message again. Every recipient's accept id is derived from the message as
// the client sent it, the envelope sender, the recipient and its position,
// never from anything random or from header fields added here, so a retry
// meets the same ids: a copy already stored under its append token is not
// stored again, and a recipient whose delivery an earlier attempt finished
// (its accept-ledger record says delivered) is skipped.
//
// One recipient's failure does not stop the others: every recipient is
// tried, and the first failure (a temporary one before a permanent one) is
// the answer, so the client's retry completes what is missing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "smtp/delivery_steps.hpp"
#include "store/error.hpp"

namespace mirvak::smtp {

// What identifies a message across attempts: the SHA-256 of its bytes as the
// client sent them (before any field added here) and its envelope sender.
struct MessageKey {
  std::string digest;  // 32 raw bytes
  std::string sender;
  static MessageKey of(std::string_view client_bytes, std::string_view sender);
};

// "<12 hex of the digest>-<position>-<domain>-<32 hex>", where the last part
// is a digest of the key and the recipient (local part, detail, domain, and
// the account it resolved to).
std::string accept_id(const MessageKey& key, std::size_t position, const Recipient& rcpt);

// The reply id of a stored copy: 12 hex digits of its body id, "-", its UID.
std::string reply_id_of(const store::DeliveredMessage& copy);

// Delivers `message` (the working message, with acceptance's fields in
// front) to every recipient of `record`, all of which are resolved to an
// account. Gives the reply id of the first stored copy ("accepted" when
// nothing was stored), or the failure the client must retry after.
boost::asio::awaitable<std::expected<std::string, store::StoreError>> deliver_all(
    const DeliveryServices& svc, const TransactionRecord& record, std::string_view message, const MessageKey& key,
    const std::optional<std::string>& arc_seal, bool quarantine);

}  // namespace mirvak::smtp
