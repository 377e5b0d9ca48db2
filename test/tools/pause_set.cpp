// mirvak-test-pause DATA_DIR DOMAIN set|clear
//
// Sets (for an hour from now) or clears the write pause of DOMAIN in the
// store of a stopped mirvakd, as the cell operator does while the domain's
// tenant moves. Exit 1 on any failure, with the reason on stderr. Used by the
// black-box tests of the write fence, which no other program writes yet.
#include <cstdio>
#include <filesystem>
#include <string>

#include "open_store.hpp"
#include "cells/records.hpp"
#include "core/time.hpp"
#include "kv/database.hpp"
#include "kv/transaction.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

using namespace mirvak;

int main(int argc, char** argv) {
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "mirvak-test-pause: %s\n", text.c_str());
    return 1;
  };
  if (argc != 4) return fail("usage: mirvak-test-pause DATA_DIR DOMAIN set|clear");
  const std::string domain = argv[2], action = argv[3];
  if (action != "set" && action != "clear") return fail("unknown action " + action);
  auto db = testtools::open_store(argv[1]);
  if (!db) return fail("open: " + db.error().message());
  const auto now = static_cast<std::uint64_t>(core::now_ms());
  cells::PauseRecord pause{domain, now + 3'600'000, now, "tenant move (test)"};
  const std::string key = store::Keyspace::domain_pause(domain);
  net::Runtime rt(1);
  auto written = rt.block_on(db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    if (action == "set")
      tr.set(key, pause.encode());
    else
      tr.clear(key);
    co_return kv::Result<void>{};
  }));
  if (!written) return fail("write: " + written.error().message());
  return 0;
}
