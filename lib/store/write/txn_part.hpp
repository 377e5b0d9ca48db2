// Writes of another component that commit in the same transaction as a
// delivery (store/write/batch.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "kv/transaction.hpp"
#include "store/error.hpp"

namespace mirvak::store::batch {

// Writes of another component that must commit together with one delivery
// (a count kept beside the mail, say). The delivery's transaction runs
// `apply` on each of its attempts, after the delivery's own records, so
// `apply` must be idempotent like any transaction body; `committed` is
// called once that transaction has committed. An error from `apply` fails
// the delivery's whole commit group, as any error of the transaction does.
class TxnPart {
 public:
  virtual ~TxnPart() = default;
  virtual boost::asio::awaitable<std::expected<void, StoreError>> apply(kv::Transaction& tr) const = 0;
  virtual void committed() const {}
};

}  // namespace mirvak::store::batch
