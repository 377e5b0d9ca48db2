// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "pop3/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>

#include "admin/testing/registry_fixture.hpp"
#include "auth/verify.hpp"
#include "cells/testing/cell_map.hpp"
#include "core/metrics.hpp"
#include "linesrv/testing/line_client.hpp"
#include "net/runtime.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/store.hpp"

namespace mirvak::pop3 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A blocking client on a plain connection: one reply line a command.
class Client : public linesrv::testing::LineClient {
 public:
  using LineClient::LineClient;
  // Reads a single line, so it suits one-line replies only; the rest of a multi-line answer would
  // be taken for the reply to the next command.
  std::string cmd(const std::string& text) {
    send(text + "\r\n");
    return line();
  }
};

class Pop3ServerTest : public admin::testing::RegistryTest {
 protected:
  Pop3ServerTest() : runtime_(2), store_(db_, nullptr) {
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    auto a = create("t1", "alice", "example.org");
    auto set = admin::testing::run_sync(reg().set_password(a.id, "correct horse"));
    // Throws because a fixture constructor cannot use a fatal assertion.
    if (!set || !*set) throw std::runtime_error("set_password failed");
  }
  // Stops the runtime before the members are destroyed, as detached coroutines may still be using
  // the store.
  ~Pop3ServerTest() override { runtime_.stop(); }

  // Each server shares the fixture's store and registry, so two of them can play two cells over
  // the same accounts.
  Pop3Server make() {
    Pop3Server server(store_);
    server.with_credentials(auth::Credentials(reg()));
    return server;
  }
  // Port 0 lets the system choose a free port, so servers in one test do not collide.
  std::uint16_t start(Pop3Server& server, bool implicit_tls = false) {
    auto port = server.listen(runtime_.executor(), "127.0.0.1:0", implicit_tls);
    if (!port) throw std::runtime_error(port.error());
    return *port;
  }

  net::Runtime runtime_;
  store::Store store_;
};

// Runs an owner and a front server, then covers a refusal there, a full proxied session, a
// password stopped before it is sent and a front without a proxy.
TEST_F(Pop3ServerTest, LoginForAnotherCellIsHandedOff) {
  auto dir = net::testing::temp_dir("pop3-proxy");
  auto pki = net::testing::make_test_pki(dir, "pop3-owner", {"localhost"});
  auto owner = make();
  owner.with_tls(net::testing::server_tls_context(pki));
  // Implicit TLS: the front's dialer has to trust the test CA enabled below.
  const auto owner_port = start(owner, true);

  cells::CellRegistry cells(db_, "cell-1");
  cells::CellRecord remote;
  remote.id = "cell-2";
  // The name has to match the "localhost" certificate made above.
  remote.pop3 = "localhost:" + std::to_string(owner_port);
  ASSERT_TRUE(cells::testing::serve_from(cells, remote, "example.org"));
  const auto ca = net::testing::write_ca_file(pki, dir);

  auto front = make();
  front.with_cell_router(cells);
  ASSERT_TRUE(front.enable_proxy(ca.string()));
  const auto front_port = start(front);
  {
    // The owning cell's refusal reaches the client as it was worded there.
    Client c(front_port);
    EXPECT_EQ(c.line(), "+OK Quorvel POP3 ready");
    EXPECT_EQ(c.cmd("USER alice@example.org"), "+OK send PASS");
    EXPECT_EQ(c.cmd("PASS wrong"), "-ERR [AUTH] bad credentials");
    // A proxied login ends the client's session even when refused, so no second PASS is possible
    // here.
    EXPECT_EQ(c.line(), "<closed>");
  }
  // The counters are shared by the whole process, so the test compares differences and not totals.
  const auto proxied = core::metrics::POP3_PROXIED.value();
  {
    Client c(front_port);
    c.line();
    EXPECT_EQ(c.cmd("USER alice@example.org"), "+OK send PASS");
    // A command pipelined behind the login reaches the owning cell.
    c.send("PASS correct horse\r\nSTAT\r\n");
    EXPECT_EQ(c.line(), "+OK logged in");
    // The reply to STAT comes from the owner, whose maildrop for alice is empty: no messages, 0
    // octets.
    EXPECT_EQ(c.line(), "+OK 0 0");
    EXPECT_EQ(c.cmd("QUIT"), "+OK Quorvel POP3 signing off");
  }
  EXPECT_EQ(core::metrics::POP3_PROXIED.value() - proxied, 1u);
  {
    // A password with a control character is never sent.
    const auto errors = core::metrics::POP3_PROXY_ERRORS.value();
    Client c(front_port);
    c.line();
    c.cmd("USER alice@example.org");
    EXPECT_EQ(c.cmd("PASS bad\x01pw"), "-ERR [SYS/TEMP] try later");
    EXPECT_EQ(core::metrics::POP3_PROXY_ERRORS.value() - errors, 1u);
  }

  // Without the proxy the front cell answers a temporary failure and the
  // session goes on.
  auto closed = make();
  closed.with_cell_router(cells);
  Client c(start(closed));
  c.line();
  c.cmd("USER alice@example.org");
  EXPECT_EQ(c.cmd("PASS correct horse"), "-ERR [SYS/TEMP] try later");
  // The reply shows that the connection outlived the refusal, unlike the failed proxy attempt
  // before it.
  EXPECT_EQ(c.cmd("NOOP"), "+OK");
}

}  // namespace
}  // namespace mirvak::pop3
