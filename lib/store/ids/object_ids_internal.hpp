// The object-id index (object_ids.hpp) inside the write transactions of the
// message and mailbox writers. Each helper only adds reads and writes to the
// caller's transaction; an error fails the caller's attempt.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kv/error.hpp"

namespace mirvak::kv {
class Transaction;
}

namespace mirvak::store::ids {

// A message was stored at mailbox:uid: gives it its id (the one derived from
// the place; a random one, recorded in a place entry, in the unlikely case
// that another message holds the derived one) and writes its id entry.
boost::asio::awaitable<kv::Result<std::string>> assign_email_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                                   std::string_view account,
                                                                   std::string_view mailbox, std::uint64_t uid);

// Messages stored by one transaction, each at its place.
struct StoredEmail {
  std::string_view tenant;
  std::string_view account;
  std::string_view mailbox;
  std::uint64_t uid = 0;
};
// assign_email_in_txn for each of them, their id entries read in one round
// rather than one after the other.
boost::asio::awaitable<kv::Result<void>> assign_emails_in_txn(kv::Transaction& tr,
                                                             const std::vector<StoredEmail>& stored);

// The message at from:uid moved to to:n: it keeps its id, which the new
// place's entry records and the id entry now points to.
boost::asio::awaitable<kv::Result<std::string>> carry_email_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                                  std::string_view account, std::string_view from,
                                                                  std::uint64_t uid, std::string_view to,
                                                                  std::uint64_t n);

// The message at mailbox:uid was expunged: its id entry goes (when it still
// points there); the place entry stays for the change log.
boost::asio::awaitable<kv::Result<void>> drop_email_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                          std::string_view account, std::string_view mailbox,
                                                          std::uint64_t uid);

// A message was filed into the thread stored under `thread_name`: the
// thread's id entry (written without reading; the value is fixed).
void note_thread_in_txn(kv::Transaction& tr, std::string_view tenant, std::string_view account,
                        std::string_view thread_name);

// The mailbox at `path` was removed: its id entries go.
boost::asio::awaitable<kv::Result<void>> drop_mailbox_in_txn(kv::Transaction& tr, std::string_view tenant,
                                                            std::string_view account, std::string_view path);

}  // namespace mirvak::store::ids
