// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The IMAP server on loopback over a scratch store, with an account made
// through the registry, driven by python3's imaplib and by raw sockets
// (imap_client.py next to this file).

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "admin/testing/registry_fixture.hpp"
#include "auth/verify.hpp"
#include "cells/testing/cell_map.hpp"
#include "core/metrics.hpp"
#include "imap/server.hpp"
#include "imap/testing/session_fixture.hpp"
#include "net/runtime.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/store.hpp"

namespace mirvak::imap {
namespace {

std::string script() {
  return MIRVAK_IMAP_CLIENT_SCRIPT;
}

// Runs one case of the client script; gives its exit status and output.
std::pair<int, std::string> run_client(const std::string& args) { return testing::run_python(script(), args); }

class ImapServerTest : public testing::ImapSessionTest {
 protected:
  ImapServer make(ImapLimits limits = {}) {
    ImapServer server(store_);
    server.with_credentials(auth::Credentials(reg())).with_limits(limits).with_utf8_accept(false);
    return server;
  }

  std::uint16_t start(ImapServer& server, bool implicit_tls = false) {
    auto port = server.listen(runtime_.executor(), "127.0.0.1:0", implicit_tls);
    if (!port) throw std::runtime_error(port.error());
    return *port;
  }

  void expect_case(const std::string& name, std::uint16_t port, const std::string& extra = "") {
    auto [rc, out] = run_client(name + " " + std::to_string(port) + " " + extra);
    EXPECT_EQ(rc, 0) << name << ":\n" << out;
  }
};

TEST(ImapLimitsEnv, PreloginSettings) {
  struct Case {
    core::env::Source env;
    std::uint32_t cap;
    std::chrono::seconds timeout;
    std::size_t warnings;
  } cases[] = {
      {core::env::Source{}, 100, std::chrono::seconds(60), 0},
      {core::env::Source{{"MIRVAK_IMAP_PRELOGIN_CONNS_PER_IP", "0"}}, 0, std::chrono::seconds(60), 0},
      {core::env::Source{{"MIRVAK_IMAP_PRELOGIN_CONNS_PER_IP", "+5"}, {"MIRVAK_IMAP_PRELOGIN_TIMEOUT_SECS", "7"}},
       5, std::chrono::seconds(7), 0},
      {core::env::Source{{"MIRVAK_IMAP_PRELOGIN_CONNS_PER_IP", "many"}, {"MIRVAK_IMAP_PRELOGIN_TIMEOUT_SECS", "0"}},
       100, std::chrono::seconds(60), 2},
      {core::env::Source{{"MIRVAK_IMAP_PRELOGIN_TIMEOUT_SECS", " 30"}}, 100, std::chrono::seconds(60), 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto limits = ImapLimits::from_env(c.env, &warnings);
    EXPECT_EQ(limits.prelogin_conns_per_ip, c.cap);
    EXPECT_EQ(limits.prelogin_idle_timeout, c.timeout);
    EXPECT_EQ(warnings.size(), c.warnings);
    // The other limits keep their defaults.
    EXPECT_EQ(limits.idle_timeout, ImapLimits{}.idle_timeout);
  }
}

// Cases over a plain loopback listener, each a function of the client script.
TEST_F(ImapServerTest, ClientCases) {
  ImapLimits limits;
  limits.auth_fail_limit = 3;
  auto server = make(limits);
  auto port = start(server);
  for (auto name : {"basics", "append", "literal_plus", "huge_literal", "idle", "expunge_order", "mailboxes",
                    "authenticate", "framing"})
    expect_case(name, port);
  // Last: it leaves the loopback address throttled.
  expect_case("throttle", port);
}

TEST_F(ImapServerTest, TlsAndLoginDisabled) {
  auto dir = net::testing::temp_dir("imap-tls");
  auto pki = net::testing::make_test_pki(dir, "imap", {"localhost", "127.0.0.1"});
  ImapLimits limits;
  limits.cleartext_login_on_loopback = false;
  limits.tls_handshake_timeout = std::chrono::seconds(2);
  auto server = make(limits);
  server.with_tls(net::testing::server_tls_context(pki));
  auto plain = start(server);
  auto tls = start(server, true);
  expect_case("starttls", plain);
  expect_case("implicit_tls", tls);
  expect_case("stalled_handshake", tls);
}

TEST_F(ImapServerTest, IdleTimeoutAndLineLimit) {
  ImapLimits limits;
  limits.idle_timeout = std::chrono::seconds(1);
  limits.prelogin_idle_timeout = std::chrono::seconds(1);
  limits.max_line = 1024;
  auto server = make(limits);
  auto port = start(server);
  expect_case("timeouts", port);
}

// A login for a domain another cell serves is proxied there over TLS: the
// owning cell checks the password, and its refusals count against the
// client's own address at the front cell.
TEST_F(ImapServerTest, CrossCellProxy) {
  auto dir = net::testing::temp_dir("imap-proxy");
  auto pki = net::testing::make_test_pki(dir, "imap-owner", {"localhost"});
  auto owner = make();
  owner.with_tls(net::testing::server_tls_context(pki));
  auto owner_port = start(owner, true);

  cells::CellRegistry cells(db_, "cell-1");
  cells::CellRecord remote;
  remote.id = "cell-2";
  remote.imap = "localhost:" + std::to_string(owner_port);
  ASSERT_TRUE(cells::testing::serve_from(cells, remote, "example.org"));

  ImapLimits limits;
  limits.auth_fail_limit = 2;
  auto front = make(limits);
  front.with_cell_router(cells);
  const auto ca = net::testing::write_ca_file(pki, dir);
  ASSERT_TRUE(front.enable_proxy(ca.string()));
  const auto proxied = core::metrics::IMAP_PROXIED.value();
  const auto front_port = start(front);
  expect_case("proxy", front_port);
  EXPECT_GT(core::metrics::IMAP_PROXIED.value(), proxied);

  // Without the proxy the front cell answers a temporary failure.
  auto closed = make();
  closed.with_cell_router(cells);
  expect_case("proxy_unavailable", start(closed));

  // An owning cell that cannot be reached: the same answer, and the failure is counted.
  cells::CellRecord down;
  down.id = "cell-3";
  down.imap = "localhost:1";
  ASSERT_TRUE(admin::testing::run_sync(cells.merge_cell_record(down)));
  cells::Binding moved;
  moved.tenant = "example.org";
  moved.cell = "cell-3";
  moved.epoch = 2;
  ASSERT_TRUE(admin::testing::run_sync(cells.merge_domain_binding(moved)));
  auto fresh = make();  // the first front has throttled this address
  fresh.with_cell_router(cells);
  ASSERT_TRUE(fresh.enable_proxy(ca.string()));
  const auto errors = core::metrics::IMAP_PROXY_ERRORS.value();
  expect_case("proxy_unavailable", start(fresh));
  EXPECT_EQ(core::metrics::IMAP_PROXY_ERRORS.value() - errors, 1u);
}

TEST(ImapCapabilities, LineFollowsTheConnection) {
  kv::testing::TempDir dir;
  kv::EmbeddedOptions options;
  options.sync = false;
  auto db = kv::Database::open(dir.sub("db"), options);
  ASSERT_TRUE(db);
  ImapServer server{store::Store(*db, nullptr)};
  server.with_utf8_accept(false);
  const std::string base =
      "* CAPABILITY IMAP4rev1 IDLE UIDPLUS MOVE CONDSTORE QRESYNC ENABLE ID NAMESPACE SPECIAL-USE "
      "CREATE-SPECIAL-USE SORT THREAD=ORDEREDSUBJECT ACL RIGHTS=texk";
  const std::string tail = " UNSELECT ESEARCH LIST-EXTENDED LIST-STATUS STATUS=SIZE";
  const std::string limit = " APPENDLIMIT=104857600\r\n";
  EXPECT_EQ(server.capabilities(false, true), base + " AUTH=PLAIN" + tail + limit);
  EXPECT_EQ(server.capabilities(false, false), base + " LOGINDISABLED" + tail + limit);
  server.with_tls(std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server));
  EXPECT_EQ(server.capabilities(false, false), base + " STARTTLS LOGINDISABLED" + tail + limit);
  EXPECT_EQ(server.capabilities(true, false), base + " AUTH=PLAIN" + tail + limit);
  server.with_utf8_accept(true);
  EXPECT_EQ(server.capabilities(true, false), base + " AUTH=PLAIN" + tail + " UTF8=ACCEPT" + limit);
  ImapLimits smaller;
  smaller.max_literal = 4000000;
  server.with_limits(smaller);
  EXPECT_EQ(server.capabilities(true, false), base + " AUTH=PLAIN" + tail + " UTF8=ACCEPT APPENDLIMIT=4000000\r\n");
}

}  // namespace
}  // namespace mirvak::imap
