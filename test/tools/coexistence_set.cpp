// mirvak-test-coexistence DATA_DIR ADDRESS PHASE RELAY_TO RELAY_HOST
//
// Sets the migration (coexistence) state of the account ADDRESS in the store
// of a stopped mirvakd: PHASE is one of pending, migrating, dual, cutover,
// rolled_back. Exit 1 on any failure, with the reason on stderr. Used by the
// black-box tests to reach the dual-delivery road, which no other program
// writes yet.
#include <cstdio>
#include <filesystem>
#include <string>

#include "open_store.hpp"
#include "admin/registry/registry.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

using namespace mirvak;

int main(int argc, char** argv) {
  auto fail = [](const std::string& text) {
    std::fprintf(stderr, "mirvak-test-coexistence: %s\n", text.c_str());
    return 1;
  };
  if (argc != 6) return fail("usage: mirvak-test-coexistence DATA_DIR ADDRESS PHASE RELAY_TO RELAY_HOST");
  const std::filesystem::path data_dir = argv[1];
  const std::string address = argv[2], phase = argv[3];
  admin::Coexistence co;
  bool known = false;
  for (auto [value, name] : admin::json_enum_names(admin::MigrationPhase{}))
    if (name == phase) {
      co.phase = value;
      known = true;
    }
  if (!known) return fail("unknown phase " + phase);
  co.relay_to = argv[4];
  co.relay_host = argv[5];

  auto db = testtools::open_store(data_dir);
  if (!db) return fail("open: " + db.error().message());
  net::Runtime rt(1);
  admin::ProvisionRegistry registry(*db);
  std::string error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto account = co_await registry.account_by_address(address);
    if (!account || !*account) {
      error = account ? "no account " + address : "account: " + account.error().to_string();
      co_return;
    }
    admin::AccountRecord rec = std::move(**account);
    rec.coexistence = co;
    const std::string json = rec.encode();
    auto written = co_await db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(store::Keyspace::prov_account(rec.tenant_id, rec.address), json);
      tr.set(store::Keyspace::prov_addr(rec.address), json);
      for (const auto& a : rec.aliases) tr.set(store::Keyspace::prov_addr(a), json);
      co_return kv::Result<void>{};
    });
    if (!written) error = "write: " + written.error().message();
  }());
  if (!error.empty()) return fail(error);
  return 0;
}
