// mirvak-test-usage DATA_DIR subscribe TENANT PLAN VERSION EFFECTIVE_SECS
// mirvak-test-usage DATA_DIR stock TENANT DAY SAMPLE_JSON
// mirvak-test-usage DATA_DIR period TENANT PERIOD RECORD_TEXT
// mirvak-test-usage DATA_DIR meter TENANT COUNTER DAY AMOUNT
//
// Writes, in the store of a stopped mirvakd, what no route of the daemon
// writes yet: a tenant's plan subscription (as the tenant change route will,
// through the plan catalogue), a daily stock sample (StockSample JSON), a
// frozen month (the record text as given, so a test can store one that does
// not decode) and an addition to a daily usage counter (signed; "msgs_in",
// "bytes_in", "msgs_out", "rcpts_out" or "bytes_out"). Exit 1 on any failure,
// with the reason on stderr. Used by the black-box tests of the plan and
// usage routes.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "open_store.hpp"
#include "admin/plans/registry.hpp"
#include "kv/database.hpp"
#include "kv/transaction.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"
#include "store/records/meter.hpp"

using namespace mirvak;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-usage: %s\n", text.c_str());
  return 1;
}

template <class T>
bool number(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

constexpr const char* kUsage =
    "usage: mirvak-test-usage DATA_DIR subscribe TENANT PLAN VERSION SECS | stock TENANT DAY JSON | "
    "period TENANT PERIOD TEXT | meter TENANT COUNTER DAY AMOUNT";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail(kUsage);
  const std::string verb = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  auto db = testtools::open_store(argv[1]);
  if (!db) return fail("open: " + db.error().message());
  net::Runtime rt(1);
  auto write = [&](auto body) -> int {
    auto r = rt.block_on(db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      body(tr);
      co_return kv::Result<void>{};
    }));
    if (!r) return fail("write: " + r.error().message());
    return 0;
  };
  if (verb == "subscribe" && args.size() == 4) {
    std::uint32_t version = 0;
    std::uint64_t secs = 0;
    if (!number(args[2], version) || !number(args[3], secs)) return fail(kUsage);
    const admin::plans::PlanRegistry plans(*db);
    auto r = rt.block_on(plans.subscribe(args[0], args[1], version, "test", secs));
    if (!r) return fail("subscribe: " + r.error().to_string());
    return 0;
  }
  if (verb == "stock" && args.size() == 3) {
    std::uint64_t day = 0;
    if (!number(args[1], day)) return fail(kUsage);
    if (!store::meter::decode_stock_sample(args[2])) return fail("not a stock sample: " + args[2]);
    return write([&](kv::Transaction& tr) { tr.set(store::Keyspace::meter_stock(args[0], day), args[2]); });
  }
  if (verb == "period" && args.size() == 3)
    return write([&](kv::Transaction& tr) { tr.set(store::Keyspace::usage_period(args[0], args[1]), args[2]); });
  if (verb == "meter" && args.size() == 4) {
    std::uint64_t day = 0;
    std::int64_t amount = 0;
    if (!number(args[2], day) || !number(args[3], amount)) return fail(kUsage);
    for (auto c : store::meter::kCounters)
      if (store::meter::counter_name(c) == args[1])
        return write([&](kv::Transaction& tr) {
          store::meter::add_in_txn(tr, args[0], c, day, static_cast<std::uint64_t>(amount));
        });
    return fail("unknown counter " + args[1]);
  }
  return fail(kUsage);
}
