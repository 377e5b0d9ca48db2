// mirvak-test-mailbox DATA_DIR ADDRESS MAILBOX
//
// Prints one mailbox of the account ADDRESS as JSON, read through a read-only
// view of the store of a running (or stopped) mirvakd:
//   {"tenant": "...", "account": "...", "messages": [{"uid": 1, "flags": [...], "hex": "..."}]}
// The message bytes are hex-encoded. Exit 1 on any failure, with the reason
// on stderr. Used by the black-box tests to read back what SMTP stored.
#include <cstdio>
#include <filesystem>
#include <string>

#include "open_store.hpp"
#include "admin/registry/registry.hpp"
#include "core/bytes.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"

using namespace mirvak;
using testtools::json_text;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-mailbox: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: mirvak-test-mailbox DATA_DIR ADDRESS MAILBOX");
  const std::filesystem::path data_dir = argv[1];
  const std::string address = argv[2];
  const std::string mailbox = argv[3];

  auto db = testtools::open_store(data_dir, true);
  if (!db) return fail("open: " + db.error().message());
  net::Runtime rt(2);
  auto blobs = store::BlobStore::from_env(data_dir, rt.blocking_pool());
  store::Store st(*db, blobs);
  admin::ProvisionRegistry registry(*db);

  std::string out;
  std::string error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto account = co_await registry.account_by_address(address);
    if (!account) {
      error = "account: " + account.error().to_string();
      co_return;
    }
    if (!*account) {
      error = "no account " + address;
      co_return;
    }
    const std::string tenant = (*account)->tenant_id;
    const std::string owner = (*account)->address;
    auto uids = co_await st.list_uids(tenant, owner, mailbox);
    if (!uids) {
      error = "uids: " + uids.error().to_string();
      co_return;
    }
    out = "{\"tenant\": " + json_text(tenant) + ", \"account\": " + json_text(owner) + ", \"messages\": [";
    bool first = true;
    for (std::uint64_t uid : *uids) {
      auto raw = co_await st.fetch(tenant, owner, mailbox, uid);
      if (!raw) {
        error = "fetch: " + raw.error().to_string();
        co_return;
      }
      if (!*raw) continue;
      auto flags = co_await st.get_flags(tenant, owner, mailbox, uid);
      if (!flags) {
        error = "flags: " + flags.error().to_string();
        co_return;
      }
      out += first ? "" : ", ";
      first = false;
      out += "{\"uid\": " + std::to_string(uid) + ", \"flags\": [";
      for (std::size_t i = 0; i < flags->size(); ++i) out += (i ? ", " : "") + json_text((*flags)[i]);
      out += "], \"hex\": \"" + core::hex_encode(**raw) + "\"}";
    }
    out += "]}";
  }());
  if (!error.empty()) return fail(error);
  std::printf("%s\n", out.c_str());
  return 0;
}
