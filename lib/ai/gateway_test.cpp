/*
 * Drives the registry, the answer cache and the whole gateway through their public calls. The
 * gateway tests use the default transport against a small HTTP server on the loopback address, so
 * what the server counted shows whether a question left the process or was answered from the
 * cache. Cache time is moved by hand: a lambda hands the cache a local variable that the test
 * advances, while the request budget still runs in real time. Failures are compared as whole
 * InferError values, and some also through the log event they leave.
 */
#include "ai/gateway.hpp"

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace mirvak::ai {
namespace {

using namespace std::chrono_literals;
using net::testing::HttpTestServer;
using net::testing::Reply;
using net::testing::http_response;
using net::testing::run;
using K = InferError::Kind;

// The content is spliced in without JSON escaping, so a caller passes text that is already valid
// inside a JSON string.
std::string completion(std::string_view content) {
  return R"({"choices":[{"message":{"role":"assistant","content":")" + std::string(content) + R"("}}]})";
}

// Built as self-hosted, which is why the tests using it get answers while passing no consent.
Backend local(std::string name, const HttpTestServer& server) {
  return Backend::self_hosted(std::move(name), "http://127.0.0.1:" + std::to_string(server.port()), "m");
}

TEST(AiRegistry, ResolvesAccountThenTenantThenOperator) {
  Registry empty;
  EXPECT_FALSE(empty.resolve("t", "a"));

  Registry r;
  r.set_operator(Backend::self_hosted("op", "http://op", "m"));
  r.set_account("t1", "alice", Backend::self_hosted("acct", "http://a", "m"));
  r.set_tenant("t2", Backend::self_hosted("ten", "http://t", "m"));
  struct Case {
    std::string tenant, account, name;
    BackendScope scope;
  };
  // Only alice has an account binding in t1, and t1 has no tenant binding, so bob drops straight
  // to the operator. "T1" differs from "t1" by letter case alone and must miss alice's binding.
  for (const auto& c : std::vector<Case>{{"t1", "alice", "acct", BackendScope::Account},
                                         {"t1", "bob", "op", BackendScope::Operator},
                                         {"t2", "alice", "ten", BackendScope::Tenant},
                                         {"T1", "alice", "op", BackendScope::Operator},
                                         {"t3", "carol", "op", BackendScope::Operator}}) {
    auto got = r.resolve(c.tenant, c.account);
    ASSERT_TRUE(got) << c.tenant << "/" << c.account;
    EXPECT_EQ(got->backend->name, c.name) << c.tenant << "/" << c.account;
    EXPECT_EQ(got->scope, c.scope) << c.tenant << "/" << c.account;
  }
  // A later binding of the same pair replaces the earlier one.
  r.set_account("t1", "alice", Backend::self_hosted("acct2", "http://a", "m"));
  EXPECT_EQ(r.resolve("t1", "alice")->backend->name, "acct2");
  EXPECT_EQ(scope_name(BackendScope::Tenant), "Tenant");
}

TEST(AiCache, KeysExpiryAndCapacity) {
  // The key frames each field with its length: moving a byte between fields
  // gives another key.
  EXPECT_EQ(Cache::key("t", "b", "classify", "p").size(), 32u);
  // Both pairs join to "abc"; just the lengths, 2 and 1 against 1 and 2, keep the digests apart.
  EXPECT_NE(Cache::key("ab", "c", "classify", "p"), Cache::key("a", "bc", "classify", "p"));
  EXPECT_EQ(core::hex_encode(Cache::key("", "", "", "")),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");  // SHA-256 of 32 zero bytes
  // A pinned digest notices a change in field order or framing, which storing and reading back
  // under the same function would not.
  EXPECT_EQ(core::hex_encode(Cache::key("t", "b", "classify", "p")),
            "44c80a685e7fbc7f8a8d003d858d85d957779af81f430b3f68a5c6f01e27bf76");

  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // The lambda captures `now` by reference, so each later `now +=` moves the cache's clock.
  Cache cache(300s, 4096, [&] { return now; });
  cache.put("k", "v");
  now += 299s;
  EXPECT_EQ(cache.get("k"), "v");
  now += 1s;  // exactly the ttl: gone
  EXPECT_EQ(cache.get("k"), std::nullopt);
  // The expired lookup also removed the entry, so the fill below starts from an empty map.
  EXPECT_EQ(cache.size(), 0u);

  // 4096 distinct keys reach the capacity exactly, which must not yet clear anything.
  for (int i = 0; i < 4096; ++i) cache.put(std::to_string(i), "v");
  EXPECT_EQ(cache.size(), 4096u);
  // The 4097th key clears the map first and is stored afterwards, hence a size of 1 and not 0.
  cache.put("one more", "w");
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("one more"), "w");
}

TEST(AiGateway, AnswersCachesAndRefuses) {
  std::atomic<int> n{0};
  HttpTestServer server([&](const std::string&) {
    ++n;
    // The first request gets a different text from all later ones, so the answer itself tells a
    // cached result from a new request.
    return Reply::bytes(http_response(200, completion(n == 1 ? "promotional" : "second")));
  });
  auto now = std::chrono::steady_clock::now();
  Registry registry;
  registry.set_operator(local("configured", server));
  Gateway gw(std::move(registry), 5s, nullptr, [&] { return now; });

  auto first = run(gw.infer("t", "a", Purpose::Classify, "p", std::nullopt));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, "promotional");
  // Another account of the tenant asking the same: from the cache.
  auto again = run(gw.infer("t", "b", Purpose::Classify, "p", std::nullopt));
  // The account is not part of the cache key, so a different account of tenant "t" shares the
  // entry.
  EXPECT_EQ(again, "promotional");
  EXPECT_EQ(server.requests().size(), 1u);
  // Another tenant: its own entry.
  EXPECT_EQ(run(gw.infer("u", "a", Purpose::Classify, "p", std::nullopt)), "second");
  EXPECT_EQ(server.requests().size(), 2u);
  // 300 seconds later the question goes out again.
  now += 300s;
  // The age equals the ttl, which already counts as expired; "second" shows the answer is a new
  // one.
  EXPECT_EQ(run(gw.infer("t", "a", Purpose::Classify, "p", std::nullopt)), "second");
  EXPECT_EQ(server.requests().size(), 3u);
  // Drafts are never cached.
  run(gw.infer("t", "a", Purpose::DraftReply, "d", std::nullopt));
  // The same draft question twice adds two requests to the three so far, 3 + 2 = 5.
  run(gw.infer("t", "a", Purpose::DraftReply, "d", std::nullopt));
  EXPECT_EQ(server.requests().size(), 5u);

  Gateway none(Registry{}, 5s);
  EXPECT_EQ(run(none.infer("t", "a", Purpose::Classify, "p", std::nullopt)).error(), InferError{K::NoBackend});
}

TEST(AiGateway, ExternalBackendNeedsTheTenantsConsent) {
  HttpTestServer server([](const std::string&) { return Reply::bytes(http_response(200, completion("junk"))); });
  Registry registry;
  // The address is loopback here too; being declared an external provider is what brings in the
  // consent check.
  registry.set_operator(Backend::external_provider(
      "configured", "http://127.0.0.1:" + std::to_string(server.port()), "m", "sk-never-logged"));
  Gateway gw(std::move(registry), 5s);
  // No consent, consent for another tenant, and consent whose tenant differs by letter case: the
  // tenant must match exactly.
  for (auto consent : std::vector<std::optional<ExternalConsent>>{std::nullopt, ExternalConsent{"other", "ref"},
                                                                  ExternalConsent{"T", "ref"}}) {
    EXPECT_EQ(run(gw.infer("t", "a", Purpose::Classify, "p", consent)).error(), InferError{K::ConsentRequired});
  }
  // Counting connections is stricter than counting requests: a refusal may not even open a socket.
  EXPECT_EQ(server.connections(), 0u);
  // Capturing starts before the one call that reaches the provider, since that is where the key is
  // in use.
  core::log::Capture capture;
  EXPECT_EQ(run(gw.infer("t", "a", Purpose::Classify, "p", ExternalConsent{"t", "ref"})), "junk");
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(capture.text().find("sk-never-logged"), std::string::npos);
}

TEST(AiGateway, FailuresAreValues) {
  core::log::Capture capture(core::log::Level::debug);
  // A server that never answers (nor closes) holds the request until the
  // budget runs out.
  {
    HttpTestServer server([](const std::string&) { return Reply::never(); });
    Registry registry;
    registry.set_operator(local("configured", server));
    Gateway gw(std::move(registry), 150ms);
    EXPECT_EQ(run(gw.infer("t", "a", Purpose::Classify, "p", std::nullopt)).error(), InferError{K::TimedOut});
    auto events = capture.find("ai inference exceeded its budget; caller falls back");
    // ASSERT stops the test here, because events[0] below would be out of range on an empty
    // result.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("budget_ms"), "150");
    EXPECT_EQ(*events[0].field("scope"), "Operator");
    EXPECT_EQ(*events[0].field("purpose"), "classify");
  }
  // Undecodable and blank answers.
  {
    std::atomic<int> n{0};
    HttpTestServer server([&](const std::string&) {
      // The doubled backslashes reach the server as JSON escapes, so the second body is valid JSON
      // whose content decodes to blanks.
      return Reply::bytes(++n == 1 ? http_response(200, "not json") : http_response(200, completion(" \\n\\t ")));
    });
    Registry registry;
    registry.set_operator(local("configured", server));
    Gateway gw(std::move(registry), 5s);
    EXPECT_EQ(run(gw.infer("t", "a", Purpose::Classify, "p", std::nullopt)).error(),
              (InferError{K::Unavailable, "decode"}));
    auto events = capture.find("ai inference unavailable");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("error"), "decode");
    // Repeating the same question gives a different error, so the first failure was not kept as an
    // answer.
    EXPECT_EQ(run(gw.infer("t", "a", Purpose::Classify, "p", std::nullopt)).error(),
              (InferError{K::Unavailable, "empty completion"}));
    EXPECT_EQ(gw.cache().size(), 0u);
  }
  // Nothing listens.
  {
    Registry registry;
    // Relies on nothing listening on port 1; a listener there would change the reason from
    // "connect".
    registry.set_operator(Backend::self_hosted("configured", "http://127.0.0.1:1", "m"));
    Gateway gw(std::move(registry), 5s);
    EXPECT_EQ(run(gw.infer("t", "a", Purpose::Classify, "p", std::nullopt)).error(),
              (InferError{K::Unavailable, "connect"}));
  }
}

}  // namespace
}  // namespace mirvak::ai
