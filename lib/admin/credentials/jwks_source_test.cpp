// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>

#include "admin/credentials/jwks_source.hpp"
#include "admin/credentials/testing/jwt_mint.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::admin {
namespace {

using net::testing::HttpTestServer;
using net::testing::Reply;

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

}  // namespace
}  // namespace mirvak::admin
