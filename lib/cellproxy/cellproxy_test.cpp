#include "cellproxy/dialer.hpp"

#include "core/awaitable_ops.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::cellproxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::use_awaitable;
using net::testing::server_tls_context;
using namespace std::chrono_literals;
using namespace mirvak::core::awaitable_ops;

TEST(SplitEndpoint, Table) {
  struct Case {
    std::string endpoint;
    std::string host;  // empty: an error is expected
    std::uint16_t port = 0;
    std::string error;
  } cases[] = {
      {"imap.cell-b.example:1993", "imap.cell-b.example", 1993, ""},
      {"imap.cell-b.example", "imap.cell-b.example", 143, ""},
      {"imap.cell-b.example:+993", "imap.cell-b.example", 993, ""},
      {"imap.cell-b.example:0", "imap.cell-b.example", 0, ""},
      {"[imap.cell-b.example]", "imap.cell-b.example", 143, ""},
      {"[imap.cell-b.example]:2000", "imap.cell-b.example", 2000, ""},
      {"imap.cell-b.example:", "", 0, "bad port in \"imap.cell-b.example:\""},
      {"imap.cell-b.example:70000", "", 0, "bad port in \"imap.cell-b.example:70000\""},
      {"imap.cell-b.example:+", "", 0, "bad port in \"imap.cell-b.example:+\""},
      {"imap.cell-b.example:-1", "", 0, "bad port in \"imap.cell-b.example:-1\""},
      {"imap.cell-b.example:99a", "", 0, "bad port in \"imap.cell-b.example:99a\""},
      {"192.0.2.7:993", "", 0,
       "192.0.2.7 is an IP literal; a peer must publish a NAME so its certificate can be verified "
       "against one"},
      {"[2001:db8::1]:993", "", 0,
       "2001:db8::1 is an IP literal; a peer must publish a NAME so its certificate can be "
       "verified against one"},
      {"2001:db8::1", "", 0,
       "2001:db8::1 is an IP literal; a peer must publish a NAME so its certificate can be "
       "verified against one"},
      {"[2001:db8::1", "", 0, "unclosed bracket in \"[2001:db8::1\""},
      {"[host]x", "", 0, "trailing junk in \"[host]x\""},
      {"[host]:", "", 0, "bad port in \"[host]:\""},
      {":993", "", 0, "empty host"},
      {"", "", 0, "empty host"},
      {"[]", "", 0, "empty host"},
      {"a\"b[:x", "", 0, "bad port in \"a\\\"b[:x\""},
  };
  for (const auto& c : cases) {
    auto got = split_endpoint(c.endpoint, 143);
    if (c.host.empty()) {
      ASSERT_FALSE(got) << c.endpoint;
      EXPECT_EQ(got.error(), c.error) << c.endpoint;
    } else {
      ASSERT_TRUE(got) << c.endpoint << ": " << got.error();
      EXPECT_EQ(got->first, c.host);
      EXPECT_EQ(got->second, c.port) << c.endpoint;
    }
  }
}

// A test PKI per suite: the cell CA with a server certificate for
// "cell-b.test", and an unrelated CA with a certificate for the same name.
class CellProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(net::testing::temp_dir("cellproxy"));
    cell_ = new net::testing::TestPki(net::testing::make_test_pki(*dir_, "cell", {"cell-b.test"}));
    rogue_ = new net::testing::TestPki(net::testing::make_test_pki(*dir_, "rogue", {"cell-b.test"}));
    write("ca.pem", cell_->ca_pem);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete cell_;
    delete rogue_;
    delete dir_;
  }

  static std::string write(const std::string& name, const std::string& text) {
    auto p = (*dir_ / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string ca_file() { return (*dir_ / "ca.pem").string(); }

  // A dialer that sends the given names to a loopback port.
  CellDialer dialer(std::uint16_t port, std::vector<std::string> names = {"cell-b.test"},
                    std::chrono::milliseconds handshake = 10s) {
    auto connector = std::make_shared<net::MappedConnector>();
    for (auto& n : names) connector->map(n, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto d = CellDialer::create(ca_file(), DialerOptions{.connector = connector,
                                                         .handshake_timeout = handshake});
    EXPECT_TRUE(d) << d.error();
    return *d;
  }

  // Runs `main` with the other coroutines already spawned; stops when main
  // ends (or after a generous limit, which fails the test).
  static void run(asio::io_context& ioc, std::function<asio::awaitable<void>()> main) {
    bool finished = false;
    asio::co_spawn(ioc, main(), [&](std::exception_ptr e) {
      finished = true;
      ioc.stop();
      if (e) std::rethrow_exception(e);
    });
    ioc.run_for(30s);
    EXPECT_TRUE(finished) << "the test did not finish in time";
  }

  inline static std::filesystem::path* dir_ = nullptr;
  inline static net::testing::TestPki* cell_ = nullptr;
  inline static net::testing::TestPki* rogue_ = nullptr;
};

using Peer = std::function<asio::awaitable<void>(TlsStream&)>;

// Accepts one connection, runs the TLS handshake as a server, then `peer`.
asio::awaitable<void> serve_once(tcp::acceptor& acc, std::shared_ptr<asio::ssl::context> ctx,
                                 Peer peer) {
  auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(use_awaitable));
  if (ec) co_return;
  TlsStream s(std::move(sock), *ctx);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                          asio::as_tuple(use_awaitable));
  if (hec) co_return;
  co_await peer(s);
}

// Reads until end of stream; gives the bytes and the error that ended it.
template <class Stream>
asio::awaitable<std::pair<std::string, boost::system::error_code>> read_all(Stream& s) {
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    out.append(buf.data(), n);
    if (ec) co_return std::pair{out, ec};
  }
}

TEST_F(CellProxy, CaFileErrors) {
  auto missing = CellDialer::create((*dir_ / "absent.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (*dir_ / "absent.pem").string() + ": No such file or directory");

  std::string key_only = write("key-only.pem", slurp(cell_->server.key_file));
  auto none = CellDialer::create(key_only);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), key_only + ": no certificates \u2014 nothing would be trusted");

  std::string empty = write("empty.pem", "");
  EXPECT_EQ(CellDialer::create(empty).error(),
            empty + ": no certificates \u2014 nothing would be trusted");

  std::string with_key = write("with-key.pem", slurp(cell_->server.key_file) + cell_->ca_pem);
  EXPECT_TRUE(CellDialer::create(with_key));

  std::string bad = write("bad.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto refused = CellDialer::create(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(bad + ": invalid certificate")) << refused.error();

  std::string cut = write("cut.pem", cell_->ca_pem.substr(0, cell_->ca_pem.size() / 2));
  auto unended = CellDialer::create(cut);
  ASSERT_FALSE(unended);
  EXPECT_EQ(unended.error(), cut + ": section end \"-----END CERTIFICATE-----\" missing");
}

TEST_F(CellProxy, ConnectsToAPeerOfTheCellCa) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(ioc,
                 serve_once(acc, server_tls_context(*cell_),
                            [](TlsStream& s) -> asio::awaitable<void> {
                              co_await asio::async_write(s, asio::buffer(std::string("* OK cell-b\r\n")),
                                                         use_awaitable);
                              co_await s.async_shutdown(asio::as_tuple(use_awaitable));
                            }),
                 asio::detached);
  CellDialer d = dialer(acc.local_endpoint().port());
  CellDialer copy = d;  // copies share the configuration
  std::string greeting;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto s = co_await copy.connect("cell-b.test", acc.local_endpoint().port());
    EXPECT_TRUE(s) << s.error();
    if (!s) co_return;
    auto [text, ec] = co_await read_all(*s);
    greeting = text;
    EXPECT_EQ(ec, asio::error::eof);  // closed with a close notification
  });
  EXPECT_EQ(greeting, "* OK cell-b\r\n");
}

TEST_F(CellProxy, RefusesPeersOutsideTheCellCa) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acc.local_endpoint().port();
  auto quiet = [](TlsStream&) -> asio::awaitable<void> { co_return; };
  // A certificate valid for the name, issued by another CA.
  asio::co_spawn(ioc, serve_once(acc, server_tls_context(*rogue_), quiet), asio::detached);
  // A certificate of the cell CA, for another name.
  asio::co_spawn(ioc, serve_once(acc, server_tls_context(*cell_), quiet), asio::detached);
  CellDialer d = dialer(port, {"cell-b.test", "cell-c.test"});
  std::string wrong_ca, wrong_name;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto s1 = co_await d.connect("cell-b.test", port);
    EXPECT_FALSE(s1);
    if (!s1) wrong_ca = s1.error();
    auto s2 = co_await d.connect("cell-c.test", port);
    EXPECT_FALSE(s2);
    if (!s2) wrong_name = s2.error();
  });
  EXPECT_TRUE(wrong_ca.starts_with("tls handshake with cell-b.test: ")) << wrong_ca;
  EXPECT_NE(wrong_ca.find("certificate verify failed"), std::string::npos) << wrong_ca;
  EXPECT_TRUE(wrong_name.starts_with("tls handshake with cell-c.test: ")) << wrong_name;
  EXPECT_NE(wrong_name.find("hostname mismatch"), std::string::npos) << wrong_name;
}

TEST_F(CellProxy, ConnectFailures) {
  asio::io_context ioc;
  // A listener that accepts and never speaks: the handshake times out.
  tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<tcp::socket> held;
  silent.async_accept([&](boost::system::error_code, tcp::socket s) { held.emplace(std::move(s)); });
  auto silent_port = silent.local_endpoint().port();
  // A port nobody listens on.
  std::uint16_t closed_port;
  {
    tcp::acceptor tmp(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = tmp.local_endpoint().port();
  }
  CellDialer slow = dialer(silent_port, {"cell-b.test"}, 300ms);
  CellDialer nowhere = dialer(closed_port);
  std::vector<std::string> errors;
  run(ioc, [&]() -> asio::awaitable<void> {
    for (auto [d, endpoint] : {std::pair{&slow, std::string("cell-b.test")},
                               std::pair{&nowhere, std::string("cell-b.test")},
                               std::pair{&nowhere, std::string("127.0.0.1:143")},
                               std::pair{&nowhere, std::string("bad_name-.test")},
                               std::pair{&nowhere, std::string("unmapped.test:99")}}) {
      auto s = co_await d->connect(endpoint, d == &slow ? silent_port : closed_port);
      errors.push_back(s ? "connected" : s.error());
    }
  });
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "tls handshake with cell-b.test: timed out");
  EXPECT_EQ(errors[1], "connect to cell-b.test:" + std::to_string(closed_port) + ": Connection refused");
  EXPECT_TRUE(errors[2].starts_with("127.0.0.1 is an IP literal")) << errors[2];
  EXPECT_EQ(errors[3], "server name \"bad_name-.test\": invalid dns name");
  EXPECT_TRUE(errors[4].starts_with("connect to unmapped.test:99: ")) << errors[4];
}

TEST_F(CellProxy, ConnectsThroughTheSystemResolver) {
  // "localhost" with a certificate for it; the system resolver may offer
  // ::1 first, which is refused, and then 127.0.0.1.
  auto local = net::testing::make_test_pki(*dir_, "local", {"localhost"});
  std::string ca = write("local-ca.pem", local.ca_pem);
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(ioc,
                 serve_once(acc, server_tls_context(local),
                            [](TlsStream& s) -> asio::awaitable<void> {
                              co_await asio::async_write(s, asio::buffer(std::string("hi")), use_awaitable);
                              co_await s.async_shutdown(asio::as_tuple(use_awaitable));
                            }),
                 asio::detached);
  auto d = CellDialer::create(ca);
  ASSERT_TRUE(d) << d.error();
  std::string got;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto s = co_await d->connect("localhost:" + std::to_string(acc.local_endpoint().port()), 1);
    EXPECT_TRUE(s) << s.error();
    if (s) got = (co_await read_all(*s)).first;
  });
  EXPECT_EQ(got, "hi");
}

// The client side of a splice: a plain loopback connection whose far end
// the test drives as the user.
struct ClientPair {
  tcp::socket user;
  tcp::socket conn;  // handed to splice
};

asio::awaitable<ClientPair> client_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket user(ex);
  co_await user.async_connect(acc.local_endpoint(), use_awaitable);
  tcp::socket conn = co_await acc.async_accept(use_awaitable);
  co_return ClientPair{std::move(user), std::move(conn)};
}

struct SpliceRun {
  std::optional<std::expected<void, std::string>> result;
};

TEST_F(CellProxy, SpliceDeliversTheAnswerAfterTheClientHalfCloses) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string payload(200'000, 'R');
  std::string upstream_saw;
  boost::system::error_code upstream_end;
  // The upstream reads the whole request (up to the client's close), and
  // only then answers with a large reply and closes.
  asio::co_spawn(ioc,
                 serve_once(acc, server_tls_context(*cell_),
                            [&](TlsStream& s) -> asio::awaitable<void> {
                              auto [text, ec] = co_await read_all(s);
                              upstream_saw = text;
                              upstream_end = ec;
                              co_await asio::async_write(s, asio::buffer(payload), use_awaitable);
                              co_await s.async_shutdown(asio::as_tuple(use_awaitable));
                            }),
                 asio::detached);
  CellDialer d = dialer(acc.local_endpoint().port());
  SpliceRun sr;
  std::string user_got;
  boost::system::error_code user_end;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto up = co_await d.connect("cell-b.test", acc.local_endpoint().port());
    EXPECT_TRUE(up) << up.error();
    if (!up) co_return;
    auto pair = co_await client_pair();
    auto ex = co_await asio::this_coro::executor;
    bool spliced = false;
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, splice(pair.conn, *up, "A1 LOGIN u p\r\n"),
                   [&](std::exception_ptr, std::expected<void, std::string> r) {
                     sr.result = std::move(r);
                     spliced = true;
                     done.cancel();
                   });
    co_await asio::async_write(pair.user, asio::buffer(std::string("A2 LOGOUT\r\n")), use_awaitable);
    pair.user.shutdown(tcp::socket::shutdown_send);
    std::tie(user_got, user_end) = co_await read_all(pair.user);
    while (!spliced) co_await done.async_wait(asio::as_tuple(use_awaitable));
  });
  EXPECT_EQ(upstream_saw, "A1 LOGIN u p\r\nA2 LOGOUT\r\n");
  EXPECT_EQ(upstream_end, asio::error::eof) << "the close must arrive as a TLS close notification";
  EXPECT_EQ(user_got.size(), payload.size());
  EXPECT_TRUE(user_got == payload);
  EXPECT_EQ(user_end, asio::error::eof);
  ASSERT_TRUE(sr.result);
  EXPECT_TRUE(*sr.result) << sr.result->error();
}

TEST_F(CellProxy, SpliceWhenTheUpstreamEndsFirst) {
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  boost::system::error_code upstream_shutdown = asio::error::would_block;
  asio::co_spawn(ioc,
                 serve_once(acc, server_tls_context(*cell_),
                            [&](TlsStream& s) -> asio::awaitable<void> {
                              co_await asio::async_write(s, asio::buffer(std::string("* BYE\r\n")),
                                                         use_awaitable);
                              auto [ec] = co_await s.async_shutdown(asio::as_tuple(use_awaitable));
                              upstream_shutdown = ec;
                            }),
                 asio::detached);
  CellDialer d = dialer(acc.local_endpoint().port());
  SpliceRun sr;
  std::string user_got;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto up = co_await d.connect("cell-b.test", acc.local_endpoint().port());
    if (!up) co_return;
    auto pair = co_await client_pair();
    auto ex = co_await asio::this_coro::executor;
    bool spliced = false;
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, splice(pair.conn, *up, ""),
                   [&](std::exception_ptr, std::expected<void, std::string> r) {
                     sr.result = std::move(r);
                     spliced = true;
                     done.cancel();
                   });
    auto [text, ec] = co_await read_all(pair.user);  // ends at the FIN passed on
    user_got = text;
    EXPECT_EQ(ec, asio::error::eof);
    pair.user.shutdown(tcp::socket::shutdown_send);
    while (!spliced) co_await done.async_wait(asio::as_tuple(use_awaitable));
  });
  EXPECT_EQ(user_got, "* BYE\r\n");
  ASSERT_TRUE(sr.result);
  EXPECT_TRUE(*sr.result) << sr.result->error();
  EXPECT_FALSE(upstream_shutdown) << upstream_shutdown.message();
}

TEST_F(CellProxy, SpliceWithATlsClient) {
  // The client side is TLS too (a client that started TLS before its
  // login was carried over); each close travels as a close notification.
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string upstream_saw;
  boost::system::error_code upstream_end;
  asio::co_spawn(ioc,
                 serve_once(acc, server_tls_context(*cell_),
                            [&](TlsStream& s) -> asio::awaitable<void> {
                              co_await asio::async_write(s, asio::buffer(std::string("* OK\r\n")),
                                                         use_awaitable);
                              std::tie(upstream_saw, upstream_end) = co_await read_all(s);
                              co_await asio::async_write(s, asio::buffer(std::string("* BYE\r\n")),
                                                         use_awaitable);
                              co_await s.async_shutdown(asio::as_tuple(use_awaitable));
                            }),
                 asio::detached);
  CellDialer d = dialer(acc.local_endpoint().port());
  auto front_ctx = server_tls_context(*cell_);
  asio::ssl::context user_ctx(asio::ssl::context::tls_client);
  user_ctx.add_certificate_authority(asio::buffer(cell_->ca_pem));
  user_ctx.set_verify_mode(asio::ssl::verify_peer);
  SpliceRun sr;
  std::string user_got;
  boost::system::error_code user_end;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto up = co_await d.connect("cell-b.test", acc.local_endpoint().port());
    EXPECT_TRUE(up) << up.error();
    if (!up) co_return;
    auto pair = co_await client_pair();
    TlsStream user(std::move(pair.user), user_ctx);
    TlsStream conn(std::move(pair.conn), *front_ctx);
    co_await (user.async_handshake(asio::ssl::stream_base::client, use_awaitable) &&
              conn.async_handshake(asio::ssl::stream_base::server, use_awaitable));
    auto ex = co_await asio::this_coro::executor;
    bool spliced = false;
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    asio::co_spawn(ex, splice(conn, *up, "A1 NOOP\r\n"),
                   [&](std::exception_ptr, std::expected<void, std::string> r) {
                     sr.result = std::move(r);
                     spliced = true;
                     done.cancel();
                   });
    // The user's close notification ends the request side; the answer
    // still arrives, then the upstream's close is passed on.
    co_await asio::async_write(user, asio::buffer(std::string("A2 LOGOUT\r\n")), use_awaitable);
    std::array<char, 64> buf;
    std::size_t n = co_await asio::async_read(user, asio::buffer(buf.data(), 6), use_awaitable);
    user_got.assign(buf.data(), n);  // "* OK\r\n"
    // Half-close the user's side the way the splice does it: alert only.
    SSL* ssl = user.native_handle();
    SSL_set_shutdown(ssl, SSL_RECEIVED_SHUTDOWN);
    bool sent = false;
    user.async_shutdown([&](boost::system::error_code) { sent = true; });
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
    auto [rest, ec] = co_await read_all(user);
    user_got += rest;
    user_end = ec;
    while (!spliced) co_await done.async_wait(asio::as_tuple(use_awaitable));
    EXPECT_TRUE(sent);
  });
  EXPECT_EQ(upstream_saw, "A1 NOOP\r\nA2 LOGOUT\r\n");
  EXPECT_EQ(upstream_end, asio::error::eof);
  EXPECT_EQ(user_got, "* OK\r\n* BYE\r\n");
  EXPECT_EQ(user_end, asio::error::eof);
  ASSERT_TRUE(sr.result);
  EXPECT_TRUE(*sr.result) << sr.result->error();
}

TEST_F(CellProxy, SpliceEndsAfterTheDrainLimitAndOnErrors) {
  for (bool truncate : {false, true}) {
    asio::io_context ioc;
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::steady_timer never(ioc, asio::steady_timer::time_point::max());
    asio::co_spawn(ioc,
                   serve_once(acc, server_tls_context(*cell_),
                              [&](TlsStream& s) -> asio::awaitable<void> {
                                if (truncate) {
                                  // Cut the connection without a close notification.
                                  co_await asio::async_write(s, asio::buffer(std::string("partial")),
                                                             use_awaitable);
                                  s.next_layer().close();
                                  co_return;
                                }
                                // Reads the client's close, then neither answers nor closes.
                                co_await read_all(s);
                                co_await never.async_wait(asio::as_tuple(use_awaitable));
                              }),
                   asio::detached);
    CellDialer d = dialer(acc.local_endpoint().port());
    SpliceRun sr;
    std::string user_got;
    run(ioc, [&]() -> asio::awaitable<void> {
      auto up = co_await d.connect("cell-b.test", acc.local_endpoint().port());
      if (!up) co_return;
      auto pair = co_await client_pair();
      if (!truncate) pair.user.shutdown(tcp::socket::shutdown_send);
      sr.result = co_await splice(pair.conn, *up, "", SpliceOptions{.drain_timeout = 200ms});
      pair.conn.close();
      user_got = (co_await read_all(pair.user)).first;
    });
    ASSERT_TRUE(sr.result) << truncate;
    if (truncate) {
      ASSERT_FALSE(*sr.result);
      EXPECT_TRUE(sr.result->error().starts_with("upstream to client: ")) << sr.result->error();
      EXPECT_EQ(user_got, "partial");
    } else {
      EXPECT_TRUE(*sr.result) << sr.result->error();
    }
  }
}

}  // namespace
}  // namespace mirvak::cellproxy
