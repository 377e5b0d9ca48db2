// The records of the message write path that callers see: the stored form of
// a message before its write transaction, the outcome of an append and the
// answer of a local delivery. The operations themselves are Store methods
// (store.hpp, "Message writes"); group-commit delivery is in batch.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "store/atrest.hpp"
#include "store/blobs/blob.hpp"
#include "store/blobs/blob_gc.hpp"

namespace mirvak::store {

// What will be kept of one message, decided before its write transaction
// (Store::prepare_stored). `blob` and `size` describe the stored bytes: the
// raw message, or the at-rest transform's replacement. When `inline_body` is
// absent the bytes are already in the object store under `blob`.
struct Prepared {
  MessageIds ids;  // empty when threading is off
  // Shared so that every retry of the write transaction reads the same
  // buffer without copying it.
  std::shared_ptr<const std::string> inline_body;
  BlobId blob;
  std::uint64_t size = 0;
  // Object-store bodies only: the claim taken before the object was stored,
  // which the write transaction checks (blob_gc.hpp), and the stored bytes,
  // kept to store them again when a deletion overtook the claim.
  std::optional<BlobClaim> claim;
  std::shared_ptr<const std::string> object_body;
  // The summarizer's record of the stored bytes; null without one.
  std::shared_ptr<const std::string> summary;
  // Its sort texts record of the stored bytes; null without one.
  std::shared_ptr<const std::string> sort_texts;
  // The at-rest transform replaced the bytes: nothing of the delivered
  // (plain) bytes may be kept, so no index terms are taken from them.
  bool replaced = false;
};

// The result of an append: stored now (Appended), or found stored by an
// earlier append with the same append token (Existing).
struct AppendedMessage {
  BlobId blob;
  std::uint64_t uid = 0;
  std::uint64_t modseq = 0;
  std::uint64_t size = 0;
  friend bool operator==(const AppendedMessage&, const AppendedMessage&) = default;
};
struct ExistingAppend {
  std::uint64_t uid = 0;
  std::string mailbox;
  friend bool operator==(const ExistingAppend&, const ExistingAppend&) = default;
};
struct AppendOutcome {
  using Appended = AppendedMessage;
  using Existing = ExistingAppend;
  std::variant<Appended, Existing> value;

  const Appended* appended() const { return std::get_if<Appended>(&value); }
  const Existing* existing() const { return std::get_if<Existing>(&value); }
};

// The answer of one local delivery, single or batched. On the single road
// `email_state` is the account's "Email" state read after the commit; on the
// batched road it is the state value given to this very message.
struct DeliveredMessage {
  BlobId blob_id;
  std::uint64_t uid = 0;
  std::uint64_t email_state = 0;
  std::uint64_t size = 0;
  friend bool operator==(const DeliveredMessage&, const DeliveredMessage&) = default;
};

}  // namespace mirvak::store
