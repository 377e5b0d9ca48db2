// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "managesieve/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/testing/registry_fixture.hpp"
#include "auth/verify.hpp"
#include "cells/testing/cell_map.hpp"
#include "core/bytes.hpp"
#include "core/metrics.hpp"
#include "linesrv/testing/line_client.hpp"
#include "net/runtime.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::managesieve {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A blocking client on a plain connection: lines up to each status line.
class Client : public linesrv::testing::LineClient {
 public:
  using LineClient::LineClient;
  // Lines up to and including the next status line.
  std::vector<std::string> status() {
    // Data lines come back with the status line last, so a test can compare the whole reply or
    // take only back().
    std::vector<std::string> out;
    for (;;) {
      out.push_back(line());
      const auto& l = out.back();
      // "<closed>" counts as an end too: without it the loop would go on after the server hung up.
      // A listed script name begins with a double quote, so a script called "OK" does not end the
      // reply early.
      if (l.starts_with("OK") || l.starts_with("NO") || l.starts_with("BYE") || l == "<closed>") return out;
    }
  }
  // Sends one line and gives only the status line; the data lines before it are dropped. Commands
  // whose data matters, such as LISTSCRIPTS, go through send and status instead.
  std::string cmd(const std::string& text) {
    send(text + "\r\n");
    return status().back();
  }
};

// The PLAIN response is an empty authorization identity, NUL, user, NUL, password. The NULs are
// built as one-character strings because a "\0" literal would convert to an empty string.
std::string plain(const std::string& user, const std::string& password) {
  return core::base64_encode(std::string(1, '\0') + user + std::string(1, '\0') + password);
}

class ManageSieveServerTest : public admin::testing::RegistryTest {
 protected:
  ManageSieveServerTest() : runtime_(2) {
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    auto a = create("t1", "alice", "example.org");
    // Both levels are checked: the call itself may fail, or it may succeed with a false result. A
    // throw is used because a constructor cannot hold gtest's fatal assertions.
    auto set = admin::testing::run_sync(reg().set_password(a.id, "correct horse"));
    if (!set || !*set) throw std::runtime_error("set_password failed");
  }
  // The body runs before runtime_ and the base fixture are destroyed, so the runtime is stopped
  // while the registry still exists.
  ~ManageSieveServerTest() override { runtime_.stop(); }

  ManageSieveServer make() { return ManageSieveServer(auth::Credentials(reg())); }
  // Port 0 lets the system choose, so tests running at once do not fight over a port. A failed
  // bind throws, which fails the test before a client tries to connect.
  std::uint16_t start(ManageSieveServer& server, bool implicit_tls = false) {
    auto port = server.listen(runtime_.executor(), "127.0.0.1:0", implicit_tls);
    if (!port) throw std::runtime_error(port.error());
    return *port;
  }

  net::Runtime runtime_;
};

TEST_F(ManageSieveServerTest, ScriptCommandsFollowTheRegistry) {
  auto server = make();
  Client c(start(server));
  auto greeting = c.status();
  ASSERT_EQ(greeting.back(), "OK \"Quorvel ManageSieve ready\"");
  // The login is spelled with capitals while the account was created in lower case; the registry
  // checks below use the lower-case address.
  EXPECT_EQ(c.cmd("AUTHENTICATE \"PLAIN\" \"" + plain("Alice@Example.org", "correct horse") + "\""),
            "OK \"authenticated\"");
  EXPECT_EQ(c.cmd("PUTSCRIPT \"a\" \"keep;\""), "OK \"putscript done\"");
  EXPECT_EQ(c.cmd("SETACTIVE \"a\""), "OK \"setactive done\"");
  // What delivery reads is the active script's text.
  EXPECT_EQ(admin::testing::run_sync(reg().get_sieve("alice@example.org")).value(), std::optional<std::string>("keep;"));
  // Storing under the active name replaces what delivery reads at once, with no new SETACTIVE.
  EXPECT_EQ(c.cmd("PUTSCRIPT \"a\" \"discard;\""), "OK \"putscript done\"");
  EXPECT_EQ(admin::testing::run_sync(reg().get_sieve("alice@example.org")).value(),
            std::optional<std::string>("discard;"));
  // A script that does not parse changes nothing.
  EXPECT_EQ(c.cmd("PUTSCRIPT \"a\" \"discard\""), "NO \"line 1: expected \\\";\\\", got the end of the script\"");
  EXPECT_EQ(admin::testing::run_sync(reg().get_sieve("alice@example.org")).value(),
            std::optional<std::string>("discard;"));
  EXPECT_EQ(c.cmd("DELETESCRIPT \"a\""), "NO (ACTIVE) \"script is active\"");
  // Renaming a script to its own name is answered as an existing target, not as a success that
  // does nothing.
  EXPECT_EQ(c.cmd("RENAMESCRIPT \"a\" \"a\""), "NO (ALREADYEXISTS) \"target exists\"");
  // The active mark follows the script to its new name, as the listing after it shows.
  EXPECT_EQ(c.cmd("RENAMESCRIPT \"a\" \"b\""), "OK \"renamescript done\"");
  c.send("LISTSCRIPTS\r\n");
  EXPECT_EQ(c.status(), (std::vector<std::string>{"\"b\" ACTIVE", "OK \"listscripts done\""}));
  // An empty name deactivates whatever is active. The script stays stored, but delivery finds
  // none, and the DELETESCRIPT refused earlier is now possible.
  EXPECT_EQ(c.cmd("SETACTIVE \"\""), "OK \"setactive done\"");
  EXPECT_EQ(admin::testing::run_sync(reg().get_sieve("alice@example.org")).value(), std::nullopt);
  EXPECT_EQ(c.cmd("DELETESCRIPT \"b\""), "OK \"deletescript done\"");
  EXPECT_EQ(c.cmd("GETSCRIPT \"b\""), "NO (NONEXISTENT) \"no such script\"");
  // PUTSCRIPT whose content comes on the next line.
  c.send("PUTSCRIPT \"c\"\r\n");
  // No reply comes between the two lines, so the one status read here answers the completed
  // PUTSCRIPT.
  EXPECT_EQ(c.cmd("\"stop;\""), "OK \"putscript done\"");
  EXPECT_EQ(c.cmd("LOGOUT trailing words"), "OK \"bye\"");
}

TEST_F(ManageSieveServerTest, LoginForAnotherCellIsHandedOff) {
  auto dir = net::testing::temp_dir("managesieve-proxy");
  // The certificate names localhost because that is the host the cell record below gives for the
  // owner.
  auto pki = net::testing::make_test_pki(dir, "sieve-owner", {"localhost"});
  auto owner = make();
  owner.with_tls(net::testing::server_tls_context(pki));
  // The owner listens with implicit TLS, the kind of listener the proxy dials.
  const auto owner_port = start(owner, true);

  // This map is seen from cell-1 and gives example.org to cell-2, whose address is the owner's
  // port. The owner has no cell router, so it handles the login itself.
  cells::CellRegistry cells(db_, "cell-1");
  cells::CellRecord remote;
  remote.id = "cell-2";
  remote.sieve = "localhost:" + std::to_string(owner_port);
  ASSERT_TRUE(cells::testing::serve_from(cells, remote, "example.org"));
  const auto ca = net::testing::write_ca_file(pki, dir);

  auto front = make();
  front.with_cell_router(cells);
  ASSERT_TRUE(front.enable_proxy(ca.string()));
  const auto front_port = start(front);
  {
    // The owning cell refuses wrong credentials in its own words.
    Client c(front_port);
    // The greeting must be read first, or its OK would be taken for the answer to the next
    // command.
    c.status();
    EXPECT_EQ(c.cmd("AUTHENTICATE \"PLAIN\" \"" + plain("alice@example.org", "wrong") + "\""),
              "NO \"bad credentials\"");
    EXPECT_EQ(c.line(), "<closed>");
  }
  // Metrics outlive a single test, so the count is compared by difference. It is taken after the
  // refused login, which leaves just the next session to count.
  const auto proxied = core::metrics::SIEVE_PROXIED.value();
  {
    Client c(front_port);
    c.status();
    // A command pipelined behind the login reaches the owning cell.
    c.send("AUTHENTICATE \"PLAIN\" \"" + plain("alice@example.org", "correct horse") + "\"\r\nPUTSCRIPT \"x\" \"keep;\"\r\n");
    // One send carried two commands, so two status lines are read, in the order of the commands.
    EXPECT_EQ(c.status().back(), "OK \"authenticated\"");
    EXPECT_EQ(c.status().back(), "OK \"putscript done\"");
    c.send("LISTSCRIPTS\r\n");
    EXPECT_EQ(c.status(), (std::vector<std::string>{"\"x\"", "OK \"listscripts done\""}));
    EXPECT_EQ(c.cmd("LOGOUT"), "OK \"bye\"");
  }
  EXPECT_EQ(core::metrics::SIEVE_PROXIED.value() - proxied, 1u);
  {
    // A response the owning cell could not read back as sent (here a tab
    // before the base64 text) is never sent: a temporary refusal, counted.
    const auto errors = core::metrics::SIEVE_PROXY_ERRORS.value();
    Client c(front_port);
    c.status();
    EXPECT_EQ(c.cmd("AUTHENTICATE \"PLAIN\" \"\t" + plain("alice@example.org", "correct horse") + "\""),
              "NO (TRYLATER) \"try later\"");
    EXPECT_EQ(core::metrics::SIEVE_PROXY_ERRORS.value() - errors, 1u);
  }

  // Without the proxy, and for a bearer login, the front cell answers a
  // temporary failure and the session goes on.
  auto closed = make();
  // This front has the cell map but no proxy, so it knows the domain is served elsewhere and
  // cannot hand the login over.
  closed.with_cell_router(cells);
  Client c(start(closed));
  c.status();
  EXPECT_EQ(c.cmd("AUTHENTICATE \"PLAIN\" \"" + plain("alice@example.org", "correct horse") + "\""),
            "NO (TRYLATER) \"try later\"");
  // An answered NOOP proves the connection is still open, unlike after the refusal relayed from
  // the owner.
  EXPECT_EQ(c.cmd("NOOP"), "OK \"noop\"");
}

}  // namespace
}  // namespace mirvak::managesieve
