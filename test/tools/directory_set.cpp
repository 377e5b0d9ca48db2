// mirvak-test-directory group ADDRESS OWNER open|membersOnly MEMBER...
// mirvak-test-directory cell CELL_ID SMTP_ENDPOINT DOMAIN
//
// Writes directory entries into the store of a stopped mirvakd, for the
// black-box tests of the roads no other program writes yet:
//   group  a distribution group in the tenant of its owner's account;
//   cell   another cell with the given SMTP endpoint, the binding of DOMAIN
//          to it and the domain's entry in the global domain index (so the
//          domain counts as hosted by the platform, served by that cell).
//
// The store is the one the daemon would open: MIRVAK_FDB_CLUSTER_FILE when
// set, else the embedded store under MIRVAK_DATA_DIR (default ./var/data).
// Exit 1 with the reason on stderr on any failure.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "open_store.hpp"
#include "cells/registry.hpp"
#include "admin/registry/registry.hpp"
#include "core/env.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace mirvak;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-directory: %s\n", text.c_str());
  return 1;
}

boost::asio::awaitable<std::string> add_group(kv::Database db, std::vector<std::string> args) {
  admin::ProvisionRegistry registry(db);
  auto owner = co_await registry.account_by_address(args[1]);
  if (!owner || !*owner) co_return owner ? "no account " + args[1] : "owner: " + owner.error().to_string();
  const admin::Posting posting = args[2] == "membersOnly" ? admin::Posting::MembersOnly : admin::Posting::Open;
  const std::vector<std::string> members(args.begin() + 3, args.end());
  const std::string tenant = (*owner)->tenant_id;
  const std::string display = "test group";
  auto made = co_await registry.create_group(tenant, args[0], args[1], display, members, posting);
  co_return made ? std::string() : "group: " + made.error().to_string();
}

boost::asio::awaitable<std::string> add_cell(kv::Database db, std::vector<std::string> args) {
  cells::CellRegistry cells(db, "");
  cells::CellRecord rec;
  rec.id = args[0];
  rec.smtp = args[1];
  auto merged = co_await cells.merge_cell_record(rec);
  if (!merged) co_return "cell: " + merged.error().to_string();
  // (Named values, not temporaries, around co_await: GCC 12 mishandles those.)
  cells::Binding binding;
  binding.tenant = args[2];
  binding.cell = args[0];
  binding.epoch = 1;
  auto bound = co_await cells.merge_domain_binding(binding);
  if (!bound) co_return "binding: " + bound.error().to_string();
  const std::string key = store::Keyspace::domain_index(args[2]);
  const std::string value = R"({"domain":")" + args[2] + R"("})";
  auto indexed = co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  });
  co_return indexed ? std::string() : "domain index: " + indexed.error().message();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> all(argv + 1, argv + argc);
  const bool group = all.size() >= 4 && all[0] == "group" && (all[3] == "open" || all[3] == "membersOnly");
  const bool cell = all.size() == 4 && all[0] == "cell";
  if (!group && !cell)
    return fail("usage: mirvak-test-directory group ADDRESS OWNER open|membersOnly MEMBER... | "
                "cell CELL_ID SMTP_ENDPOINT DOMAIN");
  const std::vector<std::string> args(all.begin() + 1, all.end());
  const core::env::Source env = core::env::Source::process();
  auto db = testtools::open_store(core::env::env_or(env, "MIRVAK_DATA_DIR", "./var/data"));
  if (!db) return fail("open: " + kv::to_string(db.error()));
  net::Runtime rt(2);
  const std::string error = rt.block_on(group ? add_group(*db, args) : add_cell(*db, args));
  if (!error.empty()) return fail(error);
  return 0;
}
