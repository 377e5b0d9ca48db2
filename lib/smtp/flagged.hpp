// Storing one copy of an accepted message into one mailbox of one account,
// with its initial flags: through the delivery batcher when there is one,
// otherwise in its own transactions. The append token makes a repeated
// attempt harmless: a copy already stored under the token is answered with,
// not stored again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/delivery_steps.hpp"
#include "store/write/append.hpp"
#include "store/error.hpp"
#include "store/records/trace_alias.hpp"

namespace mirvak::smtp {

// `audit_id`: the accept-ledger record marked delivered with the copy.
// `also`: writes that commit in the copy's own transaction when the copy
// goes through the batcher (they are not run on the direct road, nor when
// the token finds the copy stored already; TxnPart::committed tells).
// `trace`: trace aliases written likewise (Note::written tells).
// `new_token`: the token was never used before (the message's first
// attempt), so the batcher does not look for a copy stored under it.
boost::asio::awaitable<std::expected<store::DeliveredMessage, store::StoreError>> deliver_one_flagged(
    const DeliveryServices& svc, std::string tenant, std::string account, std::string mailbox,
    std::string_view message, std::string token, std::vector<std::string> flags,
    std::optional<std::string> audit_id = std::nullopt,
    std::shared_ptr<const store::batch::TxnPart> also = nullptr,
    std::shared_ptr<const store::trace::Note> trace = nullptr, bool new_token = false);

}  // namespace mirvak::smtp
