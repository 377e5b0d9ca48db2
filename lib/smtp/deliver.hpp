// Delivery of an accepted inbound message to every recipient of its
// transaction: group forwards first, then each recipient in order, relayed
// to its cell or routed by its Sieve script into one stored copy per target
// mailbox.
//
// Delivery ids. Every mail transaction has its own random id, and each
// recipient's accept id derives from it, the message as the client sent it,
// the envelope sender, the recipient and its position. So an identical
// message in a new transaction is a new delivery (alerts and cron mail
// without Date or Message-ID are stored each time), and a client that
// resends after losing our 250 may get a second copy, as with any MTA.
// Within one transaction the ids repeat: the append token lets a store
// write whose commit result was unknown find its own copy, and a second
// DATA after a temporary failure skips the recipients that the first
// attempt finished (their accept-ledger record says delivered).
//
// Every recipient is routed first (relay, Sieve, redirects, vacation, the
// Junk decisions), then the copies to store commit together, as one unit:
// all of them or none. A temporary failure of any recipient's routing or of
// the commit stores no copy, so the client's retry gives no recipient the
// message twice. A permanent refusal of one recipient at routing does not
// stop the others' copies; the first failure (a temporary one before a
// permanent one) is the answer. The hooks of each stored copy (counters,
// classifier, index, scheduling) run after the commit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "smtp/delivery_steps.hpp"
#include "store/error.hpp"
#include "store/records/trace_alias.hpp"

namespace mirvak::smtp {

// What identifies one message of one transaction across that transaction's
// attempts: the SHA-256 of its bytes as the client sent them (before any
// field added here), its envelope sender and the transaction's id.
struct MessageKey {
  std::string digest;  // 32 raw bytes
  std::string sender;
  std::string transaction;
  static MessageKey of(std::string_view client_bytes, std::string_view sender, std::string_view transaction);
};

// "<12 hex of the digest>-<position>-<domain>-<32 hex>", where the last part
// is a digest of the key (the transaction's random id among it) and the
// recipient (local part, detail, domain, and the account it resolved to).
std::string accept_id(const MessageKey& key, std::size_t position, const Recipient& rcpt);

// The reply id of a stored copy: 12 hex digits of its body id, "-", its UID.
std::string reply_id_of(const store::DeliveredMessage& copy);

// Delivers `message` (the working message, with acceptance's fields in
// front) to every recipient of `record`, all of which are resolved to an
// account. Gives the reply id of the first stored copy ("accepted" when
// nothing was stored), or the failure the client must retry after.
// `last`: writes that commit with the message's stored copies, when every
// recipient was routed without failure and the copies go through the
// batcher; TxnPart::committed tells whether they did.
// `evidence`: what acceptance established about the sender, handed to the
// scheduling sink. `trace`: the message's trace aliases, written with its
// stored copies under the same conditions as `last` (completed here with
// the reply alias: of a copy an earlier attempt stored, or of the first copy);
// its `written` tells whether they were, else the caller writes them.
boost::asio::awaitable<std::expected<std::string, store::StoreError>> deliver_all(
    const DeliveryServices& svc, const TransactionRecord& record, std::string_view message, const MessageKey& key,
    const std::optional<std::string>& arc_seal, bool quarantine,
    std::shared_ptr<const store::batch::TxnPart> last = nullptr, ical::itip::SenderEvidence evidence = {},
    std::shared_ptr<store::trace::Note> trace = nullptr);

}  // namespace mirvak::smtp
