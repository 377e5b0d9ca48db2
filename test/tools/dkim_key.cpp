// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// mirvak-test-dkimkey DATA_DIR DOMAIN MASTER_KEY_FILE MODE
//
// Gives the hosted domain DOMAIN its own DKIM key, in the stopped daemon's
// embedded store under DATA_DIR: mints a first key ("qk1") sealed under the
// master key unless the domain has one, and marks what licenses the key to
// sign. MODE is "internal" (the platform serves the domain's DNS),
// "published" (verification has seen the active selector in DNS) or
// "external" (neither: the key is stored but may not sign). Prints
//   {"selector":"qk1","txt":"v=DKIM1; k=rsa; p=..."}
// the active key's selector and its DNS TXT value. Exit 1 on any failure,
// with the reason on stderr. Used by the black-box tests until domains get
// their keys over the admin API.
#include <cstdio>
#include <filesystem>
#include <string>

#include "open_store.hpp"
#include "admin/dkimkeys/dkimkeys.hpp"
#include "admin/domains/registry.hpp"
#include "core/json.hpp"
#include "kv/database.hpp"
#include "kv/transaction.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

using namespace mirvak;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-dkimkey: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: mirvak-test-dkimkey DATA_DIR DOMAIN MASTER_KEY_FILE internal|published|external");
  const std::filesystem::path data_dir = argv[1];
  const std::string domain = argv[2];
  const std::string mode = argv[4];
  if (mode != "internal" && mode != "published" && mode != "external") return fail("unknown mode " + mode);
  auto master = admin::MasterKey::from_file(argv[3]);
  if (!master) return fail(master.error().to_string());
  auto db = testtools::open_store(data_dir);
  if (!db) return fail("open: " + db.error().message());

  net::Runtime rt(2);
  std::string out, error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    admin::DomainRegistry registry(*db);
    auto rec = co_await registry.get_by_name(domain);
    if (!rec) {
      error = rec.error().to_string();
      co_return;
    }
    if (!*rec) {
      error = "domain not hosted: " + domain;
      co_return;
    }
    admin::DomainRecord record = std::move(**rec);
    auto active = co_await admin::dkimkeys::ensure(*db, *master, record.tenant, record.domain);
    if (!active) {
      error = active.error().to_string();
      co_return;
    }
    if (record.selectors.empty() || record.selectors.back() != active->selector) record.selectors.push_back(active->selector);
    record.active_selector = active->selector;
    record.dns_mode = mode == "internal" ? admin::DnsMode::Internal : admin::DnsMode::External;
    if (mode == "published")
      record.dkim_published = admin::DkimPublished{active->selector, admin::dkimkeys::now_secs()};
    else
      record.dkim_published.reset();
    // The same bytes under the tenant's key and both indexes, as every writer stores them.
    const std::string json = record.encode();
    auto written = co_await db->run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(store::Keyspace::domain(record.tenant, record.domain), json);
      tr.set(store::Keyspace::domain_index(record.domain), json);
      if (!record.domain_id.empty()) tr.set(store::Keyspace::domain_by_id(record.domain_id), json);
      co_return kv::Result<void>{};
    });
    if (!written) {
      error = kv::to_string(written.error());
      co_return;
    }
    core::JsonWriter w;
    w.begin_object();
    w.member("selector", active->selector);
    w.member("txt", active->txt);
    w.end_object();
    out = w.take();
  }());
  if (!error.empty()) return fail(error);
  std::printf("%s\n", out.c_str());
  return 0;
}
