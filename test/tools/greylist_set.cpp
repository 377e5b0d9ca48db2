// mirvak-test-greylist DATA_DIR CLIENT_IP SENDER_DOMAIN FIRST_SEEN_SECS
//
// Writes, in the store of a stopped mirvakd, the greylist record of a client
// address and sender domain as if that pair had first been seen at the given
// time (Unix seconds), so that a test can hold records of any age. Exit 1 on
// any failure, with the reason on stderr. Used by the black-box test of the
// greylist prune.
#include <charconv>
#include <cstdio>
#include <string>

#include "open_store.hpp"
#include "core/bytes.hpp"
#include "hygiene/engine.hpp"
#include "kv/database.hpp"
#include "kv/transaction.hpp"
#include "net/runtime.hpp"

using namespace mirvak;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mirvak-test-greylist DATA_DIR CLIENT_IP SENDER_DOMAIN FIRST_SEEN_SECS\n");
    return 1;
  }
  const std::string first_text = argv[4];
  std::uint64_t first = 0;
  auto [p, ec] = std::from_chars(first_text.data(), first_text.data() + first_text.size(), first);
  if (ec != std::errc() || p != first_text.data() + first_text.size()) {
    std::fprintf(stderr, "mirvak-test-greylist: not a number of seconds: %s\n", argv[4]);
    return 1;
  }
  auto db = testtools::open_store(argv[1]);
  if (!db) {
    std::fprintf(stderr, "mirvak-test-greylist: open: %s\n", db.error().message().c_str());
    return 1;
  }
  const std::string key = hygiene::greylist_key(argv[2], argv[3]);
  net::Runtime rt(1);
  auto r = rt.block_on(db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(key, core::be64(first));
    co_return kv::Result<void>{};
  }));
  if (!r) {
    std::fprintf(stderr, "mirvak-test-greylist: write: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
