// Two cells in one process, each with its own store and its own cell-feed
// listener on loopback speaking mutual TLS with a CA made for the test.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cells/feed.hpp"

#include "core/log.hpp"
#include "http/server.hpp"
#include "http/testing/harness.hpp"
#include "http/tls.hpp"
#include "kv/testing/kv_testing.hpp"
#include "kv/transaction.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mirvak::cells {
namespace {

using store::Keyspace;
using namespace cellfeed_client;

template <class T>
T unwrap(std::expected<T, admin::AdminError> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Cell {
  Cell(net::Runtime& rt, const std::string& dir, const std::string& id, const std::string& cert,
       const std::string& key, const std::string& client_ca)
      : runtime(rt), registry(open(dir), id) {
    auto tls = http::TlsConfig::from_files(cert, key, client_ca);
    if (!tls) throw std::runtime_error(tls.error());
    server = std::make_unique<http::Server>(
        rt.executor(), cellfeed::router(registry.database(), std::make_shared<const std::string>(id)));
    auto bound = server->listen_tls("127.0.0.1:0", *tls);
    if (!bound) throw std::runtime_error(bound.error());
    url = "https://127.0.0.1:" + std::to_string(bound->port);
    peer = Peer{"127.0.0.1", bound->port, "localhost"};
  }
  ~Cell() { runtime.block_on(server->shutdown(std::chrono::milliseconds(200))); }

  static kv::Database open(const std::string& dir) {
    kv::EmbeddedOptions o;
    o.sync = false;
    auto db = kv::Database::open(dir, o);
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }
  void put(const std::string& key, const std::string& value) {
    auto r = runtime.block_on(registry.database().run(
        [&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
          tr.set(key, value);
          co_return kv::Result<void>{};
        }));
    if (!r) throw std::runtime_error(r.error().message());
  }
  template <class T>
  T wait(boost::asio::awaitable<std::expected<T, admin::AdminError>> task) {
    return unwrap(runtime.block_on(std::move(task)));
  }

  net::Runtime& runtime;
  CellRegistry registry;
  std::unique_ptr<http::Server> server;
  std::string url;
  Peer peer;
};

class CellFeedTest : public ::testing::Test {
 protected:
  CellFeedTest()
      : pki_(http::testing::make_pki("cells")),
        a_(rt_, dir_.sub("a"), "cell-a", pki_.server_cert, pki_.server_key, pki_.ca_cert),
        b_(rt_, dir_.sub("b"), "cell-b", pki_.server2_cert, pki_.server2_key, pki_.ca_cert) {
    auto client = CellFeedClient::create(pki_.ca_cert, pki_.client_cert, pki_.client_key);
    if (!client) throw std::runtime_error(client.error());
    client_ = *client;
  }
  ~CellFeedTest() override {
    std::error_code ec;
    std::filesystem::remove_all(pki_.dir, ec);
  }

  PassReport pull(Cell& into, const Cell& from, const CellFeedClient* client = nullptr) {
    return rt_.block_on(pull_pass(client ? *client : *client_, into.registry, {from.peer}));
  }

  kv::testing::TempDir dir_;
  net::Runtime rt_{2};
  http::testing::Pki pki_;
  Cell a_;
  Cell b_;
  std::shared_ptr<CellFeedClient> client_;
};

TEST_F(CellFeedTest, TwoCellsExchangeTheirMaps) {
  // Each cell knows itself; A also holds a newer binding for moved.com than B.
  for (Cell* c : {&a_, &b_}) {
    CellRecord r;
    r.id = c->registry.local_cell_id();
    r.https = c->url;
    c->put(Keyspace::cell_record(r.id), r.encode());
  }
  a_.put(Keyspace::cell_domain("moved.com"), Binding{"moved.com", "cell-c", 5}.encode());
  a_.put(Keyspace::cell_binding("t-home"), Binding{"t-home", "cell-a", 1}.encode());
  b_.put(Keyspace::cell_domain("moved.com"), Binding{"moved.com", "cell-b", 4}.encode());
  b_.put(Keyspace::cell_domain("b.com"), Binding{"b.com", "cell-b", 3}.encode());
  b_.put(Keyspace::cell_domain("grab.com"), Binding{"grab.com", "cell-a", 9}.encode());  // A holds nothing
  b_.put(Keyspace::cell_binding("t-home"), Binding{"t-home", "cell-a", 2, 0, true}.encode());
  b_.put(Keyspace::cell_binding("t-b"), Binding{"t-b", "cell-b", 1}.encode());
  b_.put(Keyspace::cell_digest("cell-c"), RecipientDigest::build("cell-c", {"x@c"}, 5).encode());
  ASSERT_TRUE(b_.wait(b_.registry.put_recipient_digest(RecipientDigest::build("cell-b", {"bob@b.com"}, 10))));
  ASSERT_TRUE(a_.wait(a_.registry.put_recipient_digest(RecipientDigest::build("cell-a", {"ann@a.com"}, 20))));

  // A pulls B.
  auto pass = pull(a_, b_);
  EXPECT_EQ(pass.peers_ok, 1u);
  EXPECT_EQ(pass.peers_failed, 0u);
  EXPECT_EQ(pass.cells, 1u);    // B's record; A's own is never taken
  EXPECT_EQ(pass.tenants, 2u);  // t-home (A holds a binding) and t-b
  EXPECT_EQ(pass.domains, 1u);  // b.com; moved.com is older here, grab.com refused
  EXPECT_EQ(pass.refused, 2u);  // grab.com, the digest of cell-c
  auto& ra = a_.registry;
  EXPECT_EQ(a_.wait(ra.get_cell("cell-b"))->https, b_.url);
  EXPECT_EQ(a_.wait(ra.domain_binding("moved.com"))->epoch, 5u);  // an older epoch never overwrites
  EXPECT_EQ(a_.wait(ra.domain_binding("b.com"))->cell, "cell-b");
  EXPECT_FALSE(a_.wait(ra.domain_binding("grab.com")));
  EXPECT_TRUE(a_.wait(ra.binding("t-home"))->deleted);
  EXPECT_TRUE(a_.wait(ra.recipient_digest("cell-b"))->may_contain("bob@b.com"));
  EXPECT_FALSE(a_.wait(ra.recipient_digest("cell-c")));
  EXPECT_TRUE(ra.fence_state().known());
  EXPECT_EQ(ra.fence_state().peers(), 1u);
  EXPECT_GT(ra.fence_state().last_sync_ms(), 0u);
  EXPECT_TRUE(a_.wait(ra.map_age_ms()));
  EXPECT_TRUE(std::holds_alternative<RouteRemote>(a_.wait(ra.route_for_domain("b.com"))));

  // B pulls A: A's newer binding and A's own digest travel; B's own digest
  // and record, which A now publishes too, are not taken back.
  pass = pull(b_, a_);
  EXPECT_EQ(pass.peers_ok, 1u);
  auto& rb = b_.registry;
  EXPECT_EQ(b_.wait(rb.domain_binding("moved.com"))->epoch, 5u);
  EXPECT_EQ(b_.wait(rb.domain_binding("moved.com"))->cell, "cell-c");
  EXPECT_EQ(b_.wait(rb.recipient_digest("cell-a"))->built_ms, 20u);
  EXPECT_EQ(b_.wait(rb.recipient_digest("cell-b"))->built_ms, 10u);
  EXPECT_EQ(b_.wait(rb.get_cell("cell-b"))->https, b_.url);
  EXPECT_EQ(pass.refused, 1u);  // the digest of cell-b, published by A

  // A second round changes no binding.
  pass = pull(a_, b_);
  EXPECT_EQ(pass.tenants + pass.domains, 0u);
}

TEST_F(CellFeedTest, WrongCertificatesAreRefused) {
  // A client certificate from another CA: B's listener refuses the handshake.
  auto stranger = CellFeedClient::create(pki_.ca_cert, pki_.other_client_cert, pki_.other_client_key);
  ASSERT_TRUE(stranger) << stranger.error();
  auto pass = pull(a_, b_, stranger->get());
  EXPECT_EQ(pass.peers_ok, 0u);
  EXPECT_EQ(pass.peers_failed, 1u);
  EXPECT_FALSE(a_.registry.fence_state().known());  // no good peer: no sync noted
  EXPECT_FALSE(a_.wait(a_.registry.map_age_ms()));

  // A client that trusts another CA refuses B's server certificate.
  auto distrustful = CellFeedClient::create(pki_.other_ca_cert, pki_.client_cert, pki_.client_key);
  ASSERT_TRUE(distrustful) << distrustful.error();
  auto fetched = rt_.block_on(distrustful.value()->fetch(b_.peer));
  EXPECT_FALSE(fetched);

  // Plain curl without a client certificate gets no map either.
  auto curl = http::testing::run({"curl", "-s", "--cacert", pki_.ca_cert, b_.url + "/cellmap"});
  EXPECT_NE(curl.exit_code, 0);
  // With one, the document is served, over HTTP/1.1 and HTTP/2 alike.
  for (const char* version : {"--http1.1", "--http2"}) {
    curl = http::testing::run({"curl", "-s", version, "--cacert", pki_.ca_cert, "--cert", pki_.client_cert,
                               "--key", pki_.client_key, b_.url + "/cellmap"});
    EXPECT_EQ(curl.exit_code, 0) << version;
    EXPECT_EQ(curl.out, R"({"origin":"cell-b","cells":[],"tenants":[],"domains":[],"digests":[]})") << version;
  }
}

TEST_F(CellFeedTest, AMapThatCannotBeMergedCountsThePeerAsFailed) {
  // B publishes a record whose cell id A refuses: the merge stops there,
  // the peer counts as failed and no sync time is recorded.
  b_.put(Keyspace::cell_record("a"), R"({"id":"bad/id","status":"active"})");
  core::log::Capture capture(core::log::Level::warn);
  auto pass = pull(a_, b_);
  EXPECT_EQ(pass.peers_ok, 0u);
  EXPECT_EQ(pass.peers_failed, 1u);
  auto failed = capture.find("cell map merge failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*failed[0].field("error"), "invalid: cell id must not contain NUL or '/'");
  EXPECT_FALSE(a_.registry.fence_state().known());

  // An unreachable peer next to a good one: the pass still syncs.
  b_.put(Keyspace::cell_record("a"), R"({"id":"cell-z","status":"active"})");
  auto report = rt_.block_on(pull_pass(*client_, a_.registry, {Peer{"127.0.0.1", 1, "localhost"}, b_.peer}));
  EXPECT_EQ(report.peers_ok, 1u);
  EXPECT_EQ(report.peers_failed, 1u);
  EXPECT_EQ(a_.registry.fence_state().peers(), 2u);
  EXPECT_TRUE(a_.wait(a_.registry.map_age_ms()));
  EXPECT_EQ(capture.count("cell map fetch failed"), 1u);
}

TEST_F(CellFeedTest, APeerIsReachedAtItsHostAndCheckedAgainstItsName) {
  // The host is where the connection goes; the server name is only what the
  // certificate must carry (here B's certificate names 127.0.0.1 and
  // localhost).
  const std::uint16_t port = b_.peer.port;
  auto by_address_name = rt_.block_on(client_->fetch(Peer{"localhost", port, "127.0.0.1"}));
  EXPECT_TRUE(by_address_name) << by_address_name.error();
  // A name nothing resolves is never looked up: the handshake with the host
  // fails because the certificate does not carry the name.
  auto unnamed = rt_.block_on(client_->fetch(Peer{"127.0.0.1", port, "cell-b.mirvak.invalid"}));
  ASSERT_FALSE(unnamed);
  EXPECT_TRUE(unnamed.error().starts_with("tls failed: ")) << unnamed.error();
  // A host that is not there fails at the connection, whatever the name.
  auto absent = rt_.block_on(client_->fetch(Peer{"127.0.0.1", 1, "localhost"}));
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("connect failed: ")) << absent.error();
}

TEST_F(CellFeedTest, ClientConfigurationErrors) {
  const std::string empty = dir_.sub("empty.pem");
  std::ofstream(empty) << "";
  auto r = CellFeedClient::create(empty, pki_.client_cert, pki_.client_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), empty + ": no certificates — nothing would be trusted");
  r = CellFeedClient::create(pki_.ca_cert, pki_.client_cert, pki_.other_client_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("client certificate and key do not match: ", 0), 0u) << r.error();
  r = CellFeedClient::create(pki_.ca_cert, dir_.sub("missing.pem"), pki_.client_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(dir_.sub("missing.pem") + ": ", 0), 0u);
  r = CellFeedClient::create(pki_.ca_cert, pki_.client_key, pki_.client_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pki_.client_key + ": no certificate");
}

}  // namespace
}  // namespace mirvak::cells
