// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/flagged.hpp"

#include "store/write/batch.hpp"
#include "store/store.hpp"

namespace mirvak::smtp {

// `svc` is held by reference and `message` as a view, so both must stay alive until the awaitable
// finishes; the other strings are owned by the coroutine and moved on.
boost::asio::awaitable<std::expected<store::DeliveredMessage, store::StoreError>> deliver_one_flagged(
    const DeliveryServices& svc, std::string tenant, std::string account, std::string mailbox,
    std::string_view message, std::string token, std::vector<std::string> flags,
    std::optional<std::string> audit_id, std::shared_ptr<const store::batch::TxnPart> also,
    std::shared_ptr<const store::trace::Note> trace, bool new_token) {
  // Both a missing holder and a holder whose get() yields null lead to the direct road below.
  if (auto batcher = svc.batcher ? svc.batcher->get() : nullptr)
    co_return co_await batcher->deliver_flagged(std::move(tenant), std::move(account), std::move(mailbox),
                                                    message, std::move(flags), std::move(audit_id),
                                                    std::move(token), std::move(also), std::move(trace),
                                                    new_token ? store::batch::TokenUse::New
                                                              : store::batch::TokenUse::MayExist);
  // Reported as a StoreError rather than thrown, so callers handle it like a failed write.
  if (!svc.store) co_return std::unexpected(store::StoreError::fdb("no store for local delivery"));
  // The token still guards against a second copy here, but `new_token` has no effect on this road.
  co_return co_await svc.store->deliver_flagged_once(std::move(tenant), std::move(account), std::move(mailbox),
                                                     message, std::move(flags), std::move(token),
                                                     std::move(audit_id));
}

}  // namespace mirvak::smtp
