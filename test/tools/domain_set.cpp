// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// mirvak-test-domain DATA_DIR add DOMAIN TENANT [MASTER_KEY_FILE]
// mirvak-test-domain DATA_DIR remove DOMAIN [purge]
// mirvak-test-domain DATA_DIR account ADDRESS TENANT
// mirvak-test-domain DATA_DIR group ADDRESS TENANT MEMBER
//
// Drives the domain lifecycle of the admin library on the stopped daemon's
// store (the embedded store under DATA_DIR, or the FoundationDB cluster named
// by MIRVAK_FDB_CLUSTER_FILE), as the admin routes will:
//   add     adds DOMAIN for TENANT (a tenant id or name), minting its first
//           DKIM key under the master key when one is given, as the platform
//           operator who vouches for its ownership (POST "/domains" with
//           "verified": true), so it routes mail at once; prints the answer
//           {"domain","domainId","ok"} or {"error","ok":false}.
//   remove  removes the hosted domain named DOMAIN (any spelling of it);
//           prints the success answer, or {"status","title","detail"}.
//   account creates an account ADDRESS of TENANT (id or name) in a hosted domain.
//   group   creates a distribution group ADDRESS of TENANT (id or name) owned
//           by MEMBER, its one member.
// Exit 0 on success, 2 on a refusal (the answer printed), 1 on a failure
// with the reason on stderr. Used by the black-box tests until the admin API
// serves these routes.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "open_store.hpp"
#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/lifecycle.hpp"
#include "admin/domains/names.hpp"
#include "admin/registry/registry.hpp"
#include "core/json.hpp"
#include "net/runtime.hpp"

using namespace mirvak;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-domain: %s\n", text.c_str());
  return 1;
}

constexpr const char* kUsage =
    "usage: mirvak-test-domain DATA_DIR add DOMAIN TENANT [MASTER_KEY_FILE] | remove DOMAIN [purge] | "
    "account ADDRESS TENANT | group ADDRESS TENANT MEMBER";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail(kUsage);
  const std::filesystem::path data_dir = argv[1];
  const std::string verb = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  std::optional<admin::MasterKey> master;
  if (verb == "add") {
    if (args.size() != 2 && args.size() != 3) return fail(kUsage);
    if (args.size() == 3) {
      auto m = admin::MasterKey::from_file(args[2]);
      if (!m) return fail(m.error().to_string());
      master = std::move(*m);
    }
  } else if (verb == "remove") {
    if (args.size() != 1 && !(args.size() == 2 && args[1] == "purge")) return fail(kUsage);
  } else if (verb == "account") {
    if (args.size() != 2) return fail(kUsage);
  } else if (verb == "group") {
    if (args.size() != 3) return fail(kUsage);
  } else {
    return fail(kUsage);
  }
  auto db = testtools::open_store(data_dir);
  if (!db) return fail("open: " + db.error().message());

  net::Runtime rt(2);
  std::string out, error;
  bool refused = false;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    const admin::DomainRegistry domains(*db);
    const admin::ProvisionRegistry provision(*db);
    if (verb == "add") {
      // A named request: GCC 12 mishandles braced temporaries in co_await operands.
      admin::AddDomain request{args[0], args[1], {}, true};
      auto a = co_await admin::add_domain(domains, provision, master, std::move(request));
      refused = !a.ok;
      out = a.to_json();
    } else if (verb == "remove") {
      auto name = admin::normalize_domain(args[0]);
      if (!name) {
        error = name.error().to_string();
        co_return;
      }
      auto rec = co_await domains.get_by_name(name->ascii);
      if (!rec) {
        error = rec.error().to_string();
        co_return;
      }
      // An unknown name is answered as the route answers an unknown id.
      const std::string id = *rec ? (*rec)->domain_id : name->ascii;
      const std::string actor = "system:mirvak-test-domain";
      auto r = co_await admin::remove_domain(domains, id, actor, args.size() == 2);
      if (r.kind == admin::RemoveDomainAnswer::Kind::Failed) {
        error = r.error.to_string();
        co_return;
      }
      if (r.kind == admin::RemoveDomainAnswer::Kind::Refused) {
        refused = true;
        core::JsonWriter w;
        w.begin_object();
        w.member("status", r.status);
        w.member("title", r.title);
        w.member("detail", r.detail);
        w.end_object();
        out = w.take();
      } else {
        out = r.to_json();
      }
    } else {
      const std::string& address = args[0];
      const auto at = address.rfind('@');
      if (at == std::string::npos) {
        error = "not an address: " + address;
        co_return;
      }
      const std::string local = address.substr(0, at), domain = address.substr(at + 1);
      auto tenant = co_await admin::resolve_tenant_id(provision, args[1]);
      if (!tenant) {
        error = tenant.error();
        co_return;
      }
      // Named arguments: GCC 12 mishandles literals and braced temporaries in
      // co_await operands inside a lambda.
      const std::string none;
      const std::vector<std::string> no_aliases, members{args[2 % args.size()]};
      if (verb == "account") {
        auto acc = co_await provision.create_account_full(*tenant, local, domain, none, none, no_aliases, 0);
        if (!acc) {
          error = acc.error().to_string();
          co_return;
        }
        out = acc->encode();
      } else {
        auto g = co_await provision.create_group(*tenant, address, args[2], none, members, admin::Posting::Open);
        if (!g) {
          error = g.error().to_string();
          co_return;
        }
        out = g->encode();
      }
    }
  }());
  if (!error.empty()) return fail(error);
  std::printf("%s\n", out.c_str());
  return refused ? 2 : 0;
}
