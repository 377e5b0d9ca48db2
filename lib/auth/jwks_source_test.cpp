// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/jwks_source.hpp"
#include "auth/testing/jwt_mint.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

#include <boost/asio/detached.hpp>

namespace mirvak::auth {
namespace {

using net::testing::HttpTestServer;
using net::testing::Reply;

// A key-set provider on loopback under the name id.example, over TLS (or
// plain HTTP), and a client that reaches it.
struct Provider {
  explicit Provider(HttpTestServer::Handler handler, bool tls = true,
                    std::chrono::milliseconds exchange = std::chrono::seconds(30))
      : dir(net::testing::temp_dir("jwks")),
        pki(net::testing::make_test_pki(dir, "idp", {"id.example"})),
        server(std::move(handler), tls ? std::optional<net::testing::TlsFiles>(pki.server) : std::nullopt) {
    auto connector = std::make_shared<net::MappedConnector>();
    connector->map("id.example", {boost::asio::ip::make_address("127.0.0.1"), server.port()});
    net::HttpClientOptions options;
    options.max_body = HttpsJwks::kMaxBody + 1;
    options.exchange_timeout = exchange;
    client.emplace(options, connector, *net::TrustStore::from_pem(pki.ca_pem));
  }
  std::filesystem::path dir;
  net::testing::TestPki pki;
  HttpTestServer server;
  std::optional<net::HttpClient> client;
};

// Runs `n` calls of jwks() at once on one thread; their answers in the
// order the calls finished, each with its index.
std::vector<std::pair<int, std::optional<Jwks>>> concurrent(HttpsJwks& source, int n) {
  boost::asio::io_context ioc;
  std::vector<std::pair<int, std::optional<Jwks>>> done;
  for (int i = 0; i < n; ++i)
    boost::asio::co_spawn(
        ioc, [&source, &done, i]() -> boost::asio::awaitable<void> { done.emplace_back(i, co_await source.jwks()); },
        boost::asio::detached);
  ioc.run();
  return done;
}

TEST(HttpsJwks, FetchesCachesAndKeepsThePreviousSet) {
  const auto& minted = testing::minted();
  auto dir = net::testing::temp_dir("jwks");
  auto pki = net::testing::make_test_pki(dir, "idp", {"id.example"});
  std::atomic<int> mode{0};
  HttpTestServer server(
      [&](const std::string&) {
        switch (mode.load()) {
          case 0: return Reply::bytes(net::testing::http_response(200, minted.keys_json));
          case 1: return Reply::bytes(net::testing::http_response(500, "no"));
          case 2: return Reply::bytes(net::testing::http_response(200, "{\"keys\":[]}"));
          case 3: return Reply::bytes(net::testing::http_response(200, "not json"));
          default: return Reply::bytes(net::testing::http_response(200, std::string(300000, ' ')));
        }
      },
      pki.server);
  auto connector = std::make_shared<net::MappedConnector>();
  connector->map("id.example", {boost::asio::ip::make_address("127.0.0.1"), server.port()});
  net::HttpClientOptions options;
  options.max_body = HttpsJwks::kMaxBody + 1;
  net::HttpClient client(options, connector, *net::TrustStore::from_pem(pki.ca_pem));
  auto t = std::chrono::steady_clock::now();
  HttpsJwks source("https://id.example/jwks", client, [&] { return t; });

  auto first = net::testing::run(source.jwks());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->keys.size(), minted.jwks.keys.size());
  mode = 1;
  // Fresh for five minutes: no second fetch.
  EXPECT_TRUE(net::testing::run(source.jwks()));
  EXPECT_EQ(server.requests().size(), 1u);
  // Then every refusal keeps the previous set.
  for (int m : {1, 2, 3, 4}) {
    mode = m;
    t += std::chrono::seconds(301);
    auto again = net::testing::run(source.jwks());
    ASSERT_TRUE(again) << m;
    EXPECT_EQ(again->keys.size(), minted.jwks.keys.size()) << m;
  }
  EXPECT_EQ(server.requests().size(), 5u);

  // A source that never had a set answers nothing.
  HttpsJwks empty("https://id.example/jwks", client, [&] { return t; });
  EXPECT_FALSE(net::testing::run(empty.jwks()));
}

TEST(HttpsJwks, ConcurrentCallersShareOneFetch) {
  const auto& minted = testing::minted();
  Provider idp([&](const std::string&) { return Reply::bytes(net::testing::http_response(200, minted.keys_json)); });
  auto t = std::chrono::steady_clock::now();
  HttpsJwks source("https://id.example/jwks", idp.client, [&] { return t; });

  // Nothing cached: every caller waits for the one fetch and gets its set.
  auto first = concurrent(source, 8);
  ASSERT_EQ(first.size(), 8u);
  for (const auto& [i, keys] : first) {
    ASSERT_TRUE(keys) << i;
    EXPECT_EQ(keys->keys.size(), minted.jwks.keys.size()) << i;
  }
  EXPECT_EQ(idp.server.requests().size(), 1u);

  // Stale: again one fetch for all of them.
  t += HttpsJwks::kFresh;
  auto second = concurrent(source, 8);
  ASSERT_EQ(second.size(), 8u);
  for (const auto& [i, keys] : second) EXPECT_TRUE(keys) << i;
  EXPECT_EQ(idp.server.requests().size(), 2u);
}

TEST(HttpsJwks, WhileAStaleSetIsRefreshedOtherCallersGetItAtOnce) {
  const auto& minted = testing::minted();
  std::atomic<bool> hang{false};
  Provider idp(
      [&](const std::string&) {
        return hang ? Reply::never() : Reply::bytes(net::testing::http_response(200, minted.keys_json));
      },
      true, std::chrono::milliseconds(300));
  auto t = std::chrono::steady_clock::now();
  HttpsJwks source("https://id.example/jwks", idp.client, [&] { return t; });
  ASSERT_TRUE(net::testing::run(source.jwks()));

  // The provider stops answering: the caller that fetches waits for its
  // time-out; the others are answered with the stale set before it ends.
  hang = true;
  t += HttpsJwks::kFresh;
  auto done = concurrent(source, 4);
  ASSERT_EQ(done.size(), 4u);
  for (const auto& [i, keys] : done) EXPECT_TRUE(keys) << i;
  EXPECT_EQ(done.back().first, 0);  // the fetching call finished last
  EXPECT_EQ(idp.server.requests().size(), 2u);
}

TEST(HttpsJwks, FailedFetchesBackOffAndASuccessEndsThePauses) {
  const auto& minted = testing::minted();
  std::atomic<bool> up{false};
  Provider idp([&](const std::string&) {
    return Reply::bytes(up ? net::testing::http_response(200, minted.keys_json) : net::testing::http_response(503, "down"));
  });
  auto t = std::chrono::steady_clock::now();
  HttpsJwks source("https://id.example/jwks", idp.client, [&] { return t; });
  using std::chrono::seconds;
  EXPECT_EQ(HttpsJwks::pause_after(1), seconds(5));
  EXPECT_EQ(HttpsJwks::pause_after(2), seconds(10));
  EXPECT_EQ(HttpsJwks::pause_after(5), seconds(60));
  EXPECT_EQ(HttpsJwks::pause_after(1000), seconds(60));

  struct Step {
    seconds advance;
    bool provider_up;
    std::size_t requests;  // made so far after the call
    bool keys;
  };
  const std::vector<Step> steps = {
      {seconds(0), false, 1, false},   // fails: pause 5 s
      {seconds(4), false, 1, false},   // paused: no fetch
      {seconds(1), false, 2, false},   // fails again: pause 10 s
      {seconds(9), false, 2, false},
      {seconds(1), false, 3, false},   // pause 20 s
      {seconds(19), true, 3, false},   // back up, but still paused
      {seconds(1), true, 4, true},     // fetched
      {seconds(299), false, 4, true},  // fresh
      {seconds(1), false, 5, true},    // stale, the fetch fails: the old set, pause 5 s
      {seconds(1), false, 5, true},    // paused: the old set without a fetch
      {seconds(4), false, 6, true},    // fails again: pause 10 s
      {seconds(9), true, 6, true},
      {seconds(1), true, 7, true},     // fetched: pauses over
      {seconds(300), false, 8, true},  // stale, fails: the first pause again
      {seconds(5), false, 9, true},
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    t += s.advance;
    up = s.provider_up;
    auto got = net::testing::run(source.jwks());
    EXPECT_EQ(got.has_value(), s.keys) << "step " << k;
    EXPECT_EQ(idp.server.requests().size(), s.requests) << "step " << k;
  }
}

TEST(HttpsJwks, APlainHttpAddressIsNeverFetched) {
  const auto& minted = testing::minted();
  Provider idp([&](const std::string&) { return Reply::bytes(net::testing::http_response(200, minted.keys_json)); },
               false);
  auto t = std::chrono::steady_clock::now();
  for (const char* uri : {"http://id.example/jwks", "HTTP://id.example/jwks", "id.example/jwks"}) {
    HttpsJwks source(uri, idp.client, [&] { return t; });
    EXPECT_FALSE(net::testing::run(source.jwks())) << uri;
    t += HttpsJwks::kFresh + HttpsJwks::kMaxPause;
    EXPECT_FALSE(net::testing::run(source.jwks())) << uri;
  }
  EXPECT_EQ(idp.server.requests().size(), 0u);
  EXPECT_EQ(idp.server.connections(), 0u);
  // The same provider is reached by the client itself: only the fetcher refuses.
  auto direct = net::testing::run(idp.client->send({.method = "GET", .url = "http://id.example/jwks"}));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200u);
}

}  // namespace
}  // namespace mirvak::auth
