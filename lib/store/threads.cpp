// Placeholder bodies of the threading entry points the write path calls.
// They keep no thread state: every message is its own thread until the
// threading code replaces this file.
#include "store/threads.hpp"

#include "kv/transaction.hpp"

namespace mirvak::store::thread {

MessageIds extract_ids(std::string_view) { return {}; }

boost::asio::awaitable<kv::Result<std::vector<std::string>>> link_in_txn(
    kv::Transaction&, std::string, std::string, std::vector<LinkItem> items) {
  co_return std::vector<std::string>(items.size());
}

}  // namespace mirvak::store::thread
