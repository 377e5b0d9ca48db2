// mirvak-test-invite DATA_DIR CODE TENANT_ID DOMAIN MAX_USES [EXPIRES_AT|none] [QUOTA_BYTES]
// mirvak-test-invite DATA_DIR --show CODE
//
// Stores an invitation to sign-up (used 0) under the digest of CODE in the
// store of a stopped mirvakd, as the operators' invitation tool does; with
// --show prints the stored record (read-only view, also beside a running
// daemon). Exit 1 on any failure, with the reason on stderr.
#include <cstdio>
#include <filesystem>
#include <string>

#include "open_store.hpp"
#include "admin/account/invite.hpp"
#include "admin/account/tokens.hpp"
#include "kv/database.hpp"
#include "kv/transaction.hpp"
#include "net/runtime.hpp"

using namespace mirvak;

int main(int argc, char** argv) {
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "mirvak-test-invite: %s\n", text.c_str());
    return 1;
  };
  net::Runtime rt(1);
  if (argc == 4 && std::string(argv[2]) == "--show") {
    auto db = testtools::open_store(argv[1], true);
    if (!db) return fail("open: " + db.error().message());
    const std::string key = admin::account::invite_key(argv[3]);
    auto got = rt.block_on(db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(key, true);
    }));
    if (!got) return fail("read: " + got.error().message());
    if (!*got) return fail("no invitation");
    std::printf("%s\n", (*got)->c_str());
    return 0;
  }
  if (argc < 6 || argc > 8)
    return fail("usage: mirvak-test-invite DATA_DIR CODE TENANT_ID DOMAIN MAX_USES [EXPIRES_AT|none] [QUOTA_BYTES]");
  admin::account::InviteRecord rec;
  rec.id = "test";
  rec.tenant_id = argv[3];
  rec.domain = argv[4];
  rec.max_uses = static_cast<std::uint32_t>(std::stoul(argv[5]));
  if (argc >= 7 && std::string(argv[6]) != "none") rec.expires_at = std::stoll(argv[6]);
  rec.quota_bytes = argc >= 8 ? std::stoull(argv[7]) : 100'000'000;
  rec.note = "written by mirvak-test-invite";
  rec.created_at = admin::account::unix_now();
  auto db = testtools::open_store(argv[1]);
  if (!db) return fail("open: " + db.error().message());
  const std::string key = admin::account::invite_key(argv[2]);
  const std::string value = rec.to_json();
  auto written = rt.block_on(db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  }));
  if (!written) return fail("write: " + written.error().message());
  return 0;
}
