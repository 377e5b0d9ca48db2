// mirvak_bench_zonebuild: the zone build over the embedded store for N signed
// hosted domains (default 10,000): the first build (zone keys minted, serials
// stored), a second build that signs everything again (no cache), one as a
// restarted process makes it (every key record opened anew, every zone
// signed), a build from the signed-zone cache, and a build after one
// domain's record set changed, which signs that zone alone; then the size
// and writing time of the zone feed document.
//
// Every domain is given a DKIM record up front (one RSA key minted once and
// stored under each domain: the build reads only its public half), so that
// the figures are those of a platform whose domains already have keys.
//
// Usage: mirvak_bench_zonebuild [N [THREADS]]; THREADS is the build's worker
// threads (default: the CPUs the process may run on; 0: the build signs in
// its own thread, one zone after another). With MIRVAK_BENCH_ZONEBUILD_STORE
// set to a directory, the N domains are stored in a store there (<dir>/kv,
// as mirvakd opens MIRVAK_DATA_DIR) and nothing is built: a mirvakd started
// on it with the master key 00112233...eeff serves them (scripts/bench-dns-feed).
#include <boost/asio/awaitable.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/dnsrecords/dnsrecords.hpp"
#include "admin/domains/record.hpp"
#include "admin/zonebuild/zonebuild.hpp"
#include "core/cores.hpp"
#include "dns/feed.hpp"
#include "kv/testing/kv_testing.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace {

namespace asio = boost::asio;
using namespace mirvak;
using kv::testing::run_sync;
using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds of the whole process (every thread), user and system.
double cpu_secs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::size_t threads = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : core::usable_cores();
  kv::testing::TempDir dir;
  kv::EmbeddedOptions options;
  options.sync = false;
  const char* keep = std::getenv("MIRVAK_BENCH_ZONEBUILD_STORE");
  auto opened = kv::Database::open(keep && *keep ? std::string(keep) + "/kv" : dir.sub("db"), options);
  if (!opened) throw std::runtime_error(opened.error().message());
  kv::Database db = *opened;
  const admin::MasterKey master =
      admin::MasterKey::from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff").value();
  const std::string dkim = admin::dkimkeys::generate_record(master, "t1", "d0.bench.test").value();

  const auto t0 = Clock::now();
  for (int base = 0; base < n; base += 500) {
    auto r = run_sync(db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<void>> {
      for (int i = base; i < std::min(n, base + 500); ++i) {
        admin::DomainRecord d;
        d.domain_id = "id" + std::to_string(i);
        d.domain = "d" + std::to_string(i) + ".bench.test";
        d.tenant = "t1";
        d.dns_mode = admin::DnsMode::Internal;
        d.selectors = {"qk1"};
        d.active_selector = "qk1";
        const std::string json = d.encode();
        tr.set(store::Keyspace::domain("t1", d.domain), json);
        tr.set(store::Keyspace::domain_index(d.domain), json);
        tr.set(store::Keyspace::domain_by_id(d.domain_id), json);
        tr.set(store::Keyspace::dkim_key("t1", d.domain), dkim);
      }
      co_return kv::Result<void>{};
    }));
    if (!r) throw std::runtime_error(r.error().message());
  }
  std::printf("%d domains stored in %.2f s\n", n, secs_since(t0));
  if (keep && *keep) return 0;

  std::printf("build worker threads: %zu\n", threads);
  admin::zonebuild::BuildPolicy plain;
  plain.threads = threads;
  admin::zonebuild::BuildPolicy cached;
  cached.threads = threads;
  cached.cache = std::make_shared<admin::zonebuild::SignCache>();
  cached.keys = plain.keys;  // the opened keys of the first build serve every later one
  const admin::DomainRegistry registry(db);
  const auto build = [&](const admin::zonebuild::BuildPolicy& p, const char* what) {
    const auto t = Clock::now();
    const double cpu = cpu_secs();
    auto built = run_sync(admin::zonebuild::build_zones_checked(registry, {}, master, p));
    const double wall = secs_since(t);
    std::printf("%-50s %6zu zones  %7.2f s  (cpu %6.2f s)\n", what, built.zones.size(), wall, cpu_secs() - cpu);
    return built;
  };
  build(plain, "first build (zone keys minted and opened)");
  build(plain, "full build, every zone signed");
  admin::zonebuild::BuildPolicy restarted;
  restarted.threads = threads;  // and a key-set cache of its own, empty
  build(restarted, "full build, every key opened, every zone signed");
  const dns::BuiltZones warm = build(cached, "full build filling the signed-zone cache");
  build(cached, "build from the cache, nothing changed");

  admin::dnsrecords::Proposed txt{"d7.bench.test", "TXT", {"changed"}, 300};
  if (!run_sync(admin::dnsrecords::upsert_rrset(db, "t1", "d7.bench.test", std::move(txt), "system:bench")))
    throw std::runtime_error("upsert failed");
  const dns::BuiltZones after = build(cached, "build after one domain changed");
  std::size_t resigned = 0;
  for (std::size_t i = 0; i < after.zones.size() && i < warm.zones.size(); ++i)
    resigned += after.zones[i] != warm.zones[i];
  std::printf("zones signed again after the change: %zu\n", resigned);

  dns::FeedDocument doc;
  doc.version = 1;
  doc.zones = after.zones;
  const auto t = Clock::now();
  const std::string feed = dns::dnsfeed::write_feed(doc);
  std::printf("feed document %.1f MiB (%.1f KB a zone), written in %.2f s\n", feed.size() / 1048576.0,
              feed.size() / 1000.0 / std::max<std::size_t>(1, doc.zones.size()), secs_since(t));
  return 0;
}
