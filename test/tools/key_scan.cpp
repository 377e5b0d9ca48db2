// mirvak-test-keys DATA_DIR TENANT ADDRESS
//
// Counts the keys of one account, read through a read-only view of the store
// of a running (or stopped) mirvakd, and prints them as JSON:
//   {"account_range": N, "address_index": true|false}
// account_range counts every key under the account's store key (its
// mailboxes, messages, counters, threads, ...) but the writes' idempotency
// markers, which the delivery batcher clears whenever it gets round to it;
// address_index says whether
// the registry still maps the address to an owner. Exit 1 on any failure.
#include <cstdio>
#include <filesystem>
#include <string>

#include "open_store.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

using namespace mirvak;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mirvak-test-keys DATA_DIR TENANT ADDRESS\n");
    return 1;
  }
  auto db = testtools::open_store(argv[1], true);
  if (!db) {
    std::fprintf(stderr, "mirvak-test-keys: open: %s\n", db.error().message().c_str());
    return 1;
  }
  const std::string account = store::Keyspace::account(argv[2], argv[3]);
  std::string begin = account;
  begin.push_back('\0');
  std::string end = account;
  end.push_back('\x01');
  const std::string markers = store::Keyspace::append_token(argv[2], argv[3], "");
  const std::string index = store::Keyspace::prov_addr(argv[3]);
  net::Runtime rt(1);
  std::size_t count = 0;
  bool indexed = false;
  std::string error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto r = co_await db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      auto rows = co_await tr.get_range(begin, end, 0, false, true);
      if (!rows) co_return std::unexpected(rows.error());
      for (const auto& row : rows->rows)
        if (!row.key.starts_with(markers)) ++count;
      auto entry = co_await tr.get(index, true);
      if (!entry) co_return std::unexpected(entry.error());
      indexed = entry->has_value();
      co_return kv::Result<void>{};
    });
    if (!r) error = r.error().message();
  }());
  if (!error.empty()) {
    std::fprintf(stderr, "mirvak-test-keys: %s\n", error.c_str());
    return 1;
  }
  std::printf("{\"account_range\": %zu, \"address_index\": %s}\n", count, indexed ? "true" : "false");
  return 0;
}
