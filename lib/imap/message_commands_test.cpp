// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// FETCH, STORE, CONDSTORE and QRESYNC against the IMAP server on loopback
// over a scratch store, driven by testing/fetch_client.py.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "admin/testing/registry_fixture.hpp"
#include "auth/verify.hpp"
#include "imap/server.hpp"
#include "net/runtime.hpp"
#include "store/store.hpp"

namespace mirvak::imap {
namespace {

std::pair<int, std::string> run_fetch_client(const std::string& args) {
  std::string cmd = "python3 " MIRVAK_IMAP_FETCH_CLIENT_SCRIPT " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  return {rc, out};
}

class MessageCommandsTest : public admin::testing::RegistryTest {
 protected:
  MessageCommandsTest() : runtime_(2), store_(db_, nullptr) {
    store_.with_inline_max(90000);
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    for (auto local : {"alice", "bob"}) {
      auto a = create("t1", local, "example.org");
      auto set = admin::testing::run_sync(reg().set_password(a.id, "correct horse"));
      if (!set || !*set) throw std::runtime_error("set_password failed");
    }
  }
  ~MessageCommandsTest() override { runtime_.stop(); }

  net::Runtime runtime_;
  store::Store store_;
};

TEST_F(MessageCommandsTest, ClientCases) {
  ImapServer server(store_);
  server.with_credentials(auth::Credentials(reg())).with_utf8_accept(false);
  auto port = server.listen(runtime_.executor(), "127.0.0.1:0", false);
  ASSERT_TRUE(port) << port.error();
  for (auto name : {"fetch", "implicit_seen", "store", "condstore", "qresync", "shared", "batches"}) {
    auto [rc, out] = run_fetch_client(std::string(name) + " " + std::to_string(*port));
    EXPECT_EQ(rc, 0) << name << ":\n" << out;
  }
}

}  // namespace
}  // namespace mirvak::imap
