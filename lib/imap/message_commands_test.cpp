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
#include "imap/testing/session_fixture.hpp"
#include "net/runtime.hpp"
#include "store/store.hpp"

namespace mirvak::imap {
namespace {

std::pair<int, std::string> run_fetch_client(const std::string& args) {
  return testing::run_python(MIRVAK_IMAP_FETCH_CLIENT_SCRIPT, args);
}

class MessageCommandsTest : public testing::ImapSessionTest {};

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
