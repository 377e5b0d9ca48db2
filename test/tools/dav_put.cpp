// mirvak-test-dav DATA_DIR ADDRESS mkcol KIND COLLECTION DISPLAY_NAME
// mirvak-test-dav DATA_DIR ADDRESS put KIND COLLECTION NAME FILE
// mirvak-test-dav DATA_DIR ADDRESS delete KIND COLLECTION NAME
//
// Writes, in the store of a stopped mirvakd, the calendar and address-book
// data a CalDAV or CardDAV client would (KIND "cal" or "abook"): a
// collection, an object whose body is FILE's bytes, or an object's
// removal, through the same store operations the DAV server uses, so object
// counters, sync tokens and change logs move as they do for DAV writes.
// Exit 1 on any failure, with the reason on stderr. Used by the black-box
// tests of the JMAP calendar and contact methods.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "open_store.hpp"
#include "admin/registry/registry.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "store/dav/dav.hpp"
#include "store/store.hpp"

using namespace mirvak;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-dav: %s\n", text.c_str());
  return 1;
}

constexpr const char* kUsage =
    "usage: mirvak-test-dav DATA_DIR ADDRESS mkcol KIND COLLECTION NAME | put KIND COLLECTION NAME FILE | "
    "delete KIND COLLECTION NAME";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return fail(kUsage);
  const std::string address = argv[2];
  const std::string verb = argv[3];
  const std::string kind_word = argv[4];
  const std::string collection = argv[5];
  const std::vector<std::string> rest(argv + 6, argv + argc);
  if (kind_word != "cal" && kind_word != "abook") return fail("KIND must be cal or abook");
  const auto kind = kind_word == "cal" ? store::dav::DavKind::Calendar : store::dav::DavKind::AddressBook;
  if (!((verb == "mkcol" && rest.size() == 1) || (verb == "put" && rest.size() == 2) ||
        (verb == "delete" && rest.size() == 1)))
    return fail(kUsage);
  std::string body;
  if (verb == "put") {
    std::ifstream in(rest[1], std::ios::binary);
    if (!in) return fail("cannot read " + rest[1]);
    std::ostringstream s;
    s << in.rdbuf();
    body = s.str();
  }

  auto db = testtools::open_store(argv[1]);
  if (!db) return fail("open: " + db.error().message());
  net::Runtime rt(1);
  store::Store st(*db, nullptr);
  admin::ProvisionRegistry registry(*db);
  std::string error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto account = co_await registry.account_by_address(address);
    if (!account || !*account) {
      error = account ? "no account " + address : "account: " + account.error().to_string();
      co_return;
    }
    const std::string tenant = (*account)->tenant_id;
    const std::string owner = (*account)->address;
    if (verb == "mkcol") {
      auto r = co_await st.dav_create_collection(tenant, owner, kind, collection, rest[0]);
      if (!r) error = r.error().to_string();
    } else if (verb == "put") {
      auto r = co_await st.dav_put_object(tenant, owner, kind, collection, rest[0], body,
                                          store::dav::WriteCondition::none());
      if (!r) error = r.error().to_string();
      else if (r->kind == store::dav::PutOutcome::Kind::PreconditionFailed) error = "no collection " + collection;
    } else {
      auto r = co_await st.dav_delete_object(tenant, owner, kind, collection, rest[0],
                                             store::dav::WriteCondition::none());
      if (!r) error = r.error().to_string();
      else if (!*r) error = "no object " + rest[0];
    }
  }());
  if (!error.empty()) return fail(error);
  return 0;
}
