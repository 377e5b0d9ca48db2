/*
 * Pins the webhook rules with tables of inputs and expected outcomes, from the shape of a URL
 * through address vetting and signing to the retry decision. The pure functions are called
 * directly, while the vetting coroutine is run to its result through run_sync. Most vetting cases
 * use IP literals or fail on shape and so need no look-up; localhost and a reserved name go
 * through the resolver. Refusals are compared by kind, so the order in which the checks run is
 * tested too.
 */
#include "admin/webhooks/rules.hpp"

#include "kv/testing/kv_testing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace mirvak::admin::webhooks {
namespace {

using K = UrlShapeError::Kind;
namespace ip = boost::asio::ip;

TEST(WebhookUrlShape, Table) {
  struct Case {
    std::string url;
    // No value means the URL must be refused, with the kind in refusal.
    std::optional<std::string> host;
    K refusal = K::Malformed;
  };
  // The prefix has 20 characters, so the tail has 1980 and the URL is exactly at the 2000-byte
  // limit. One more 'a' must give TooLong.
  const std::string long_tail(2000 - std::string("https://example.com/").size(), 'a');
  const Case cases[] = {
      {"https://example.com", "example.com"},
      {"https://example.com:8443/hook/x?a=b#f", "example.com"},
      {"https://example.com?x", "example.com"},
      {"https://[2001:db8::1]/p", "2001:db8::1"},
      {"https://[2001:db8::1]:8443/p", "2001:db8::1"},
      {"https://1.2.3.4:99", "1.2.3.4"},
      {"http://example.com/", std::nullopt, K::NotHttps},
      {"HTTPS://example.com/", std::nullopt, K::NotHttps},
      {"", std::nullopt, K::NotHttps},
      {"https:/", std::nullopt, K::NotHttps},
      {"https://", std::nullopt, K::Malformed},
      {"https:///path", std::nullopt, K::Malformed},
      {"https://user@example.com/", std::nullopt, K::Malformed},
      {"https://u:p@example.com/", std::nullopt, K::Malformed},
      {"https://:443/", std::nullopt, K::Malformed},
      {"https://example.com/" + long_tail, "example.com"},
      {"https://example.com/" + long_tail + "a", std::nullopt, K::TooLong},
      {"http://" + std::string(2000, 'a'), std::nullopt, K::TooLong},
      // Nothing the request line or Host header could not carry as it is.
      {"https://example.com/\r\nX-Injected: 1", std::nullopt, K::Malformed},
      {"https://example.com/a b", std::nullopt, K::Malformed},
      {std::string("https://example.com/\0", 21), std::nullopt, K::Malformed},
      {"https://exa\nmple.com/", std::nullopt, K::Malformed},
      {"https://example.com/\xc3\xa9", std::nullopt, K::Malformed},
      {"https://%65xample.com/", std::nullopt, K::Malformed},
      {"https://example.com\\@evil.example/", std::nullopt, K::Malformed},
      {"https://[[2001:db8::1]]/", std::nullopt, K::Malformed},
      {"https://example.com/a%20b", "example.com"},
  };
  for (const auto& c : cases) {
    auto got = check_url_shape(c.url);
    if (c.host) {
      // ASSERT ends the test here, because the next line reads a value that a refusal does not
      // hold.
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, *c.host) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().kind, c.refusal) << c.url;
    }
  }
  // The fragment stays with the endpoint but is never sent.
  EXPECT_EQ(without_fragment("https://example.com:8443/hook/x?a=b#f"), "https://example.com:8443/hook/x?a=b");
  // With no '#' the URL must come back whole.
  EXPECT_EQ(without_fragment("https://example.com"), "https://example.com");
  // The wording is compared in full since it is shown to users; changing the message means
  // changing this text.
  EXPECT_EQ(UrlShapeError{K::NotHttps}.message(),
            "a webhook URL must be https \u2014 the body carries account addresses, and the signature protects "
            "integrity, not privacy");
}

TEST(WebhookUrlRules, IsGlobalTable) {
  struct Case {
    const char* address;
    bool global;
  };
  const Case cases[] = {
      {"10.1.2.3", false},    {"172.31.255.255", false}, {"192.168.0.1", false}, {"100.64.0.1", false},
      {"169.254.1.1", false}, {"127.0.0.1", false},      {"0.1.2.3", false},     {"203.0.113.9", false},
      {"240.0.0.1", false},   {"255.255.255.255", false}, {"192.0.2.1", false},  {"198.51.100.7", false},
      {"::ffff:10.0.0.1", false}, {"::", false},         {"::1", false},         {"fd00::1", false},
      {"fe80::1", false},
      // Every other non-global range is refused as well (multicast,
      // benchmarking, protocol assignments, documentation, NAT64 of a
      // private address).
      {"224.0.0.1", false},   {"198.18.0.1", false},     {"192.0.0.9", false},   {"2001:db8::1", false},
      {"ff02::1", false},     {"64:ff9b::a00:1", false},
      {"100.128.0.1", true},  {"172.32.0.1", true},      {"1.2.3.4", true},      {"2400::1", true},
      {"::ffff:1.2.3.4", true},
  };
  // make_address throws on text that is no address, so a typing error in the table fails the test
  // instead of being judged as some other address.
  for (const auto& c : cases) EXPECT_EQ(is_global(ip::make_address(c.address)), c.global) << c.address;

  AddressPolicy loopback{.allow_loopback = true};
  EXPECT_TRUE(loopback.allows(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(loopback.allows(ip::make_address("::1")));
  // Covers two things at once: the IPv4-mapped form, and a loopback address other than 127.0.0.1.
  EXPECT_TRUE(loopback.allows(ip::make_address("::ffff:127.0.0.2")));
  EXPECT_FALSE(loopback.allows(ip::make_address("10.0.0.1")));
  // Link-local stays refused even with the loopback opening.
  EXPECT_FALSE(loopback.allows(ip::make_address("169.254.169.254")));
  EXPECT_FALSE(AddressPolicy{}.allows(ip::make_address("127.0.0.1")));
}

TEST(WebhookUrlRules, VetResolvesAndChecksEveryAddress) {
  using kv::testing::run_sync;
  // The default policy here is the production one, so a case has to pass its own policy to reach
  // loopback.
  auto vet = [](std::string url, AddressPolicy p = {}) { return run_sync(vet_url(std::move(url), p)); };
  // localhost is the one name in this list; it depends on the machine's resolver giving a loopback
  // address. The others are literals.
  for (const char* url : {"https://10.0.0.1/", "https://127.0.0.1:8443/", "https://[::1]/", "https://[::1]:99/x",
                          "https://169.254.169.254/latest", "https://localhost/"}) {
    auto r = vet(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, K::Private) << url;
  }
  // A name that resolves to nothing is not called private.
  auto unresolved = run_sync(vet_url("https://no-such-host.invalid/", {}, std::chrono::seconds(3)));
  // The .invalid domain is reserved and never resolves. A failed look-up and one that runs out of
  // its 3 seconds both give Unresolved, so the case does not need a working name server.
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().kind, K::Unresolved);
  // Guards the text as well as the kind: the caller must not be told about private networks when
  // the name simply has no address.
  EXPECT_EQ(unresolved.error().message().find("private"), std::string_view::npos);
  // The address is public, so the refusal can come only from the shape check, whose error vet_url
  // passes on unchanged.
  auto shape = vet("http://1.2.3.4/");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().kind, K::NotHttps);

  // Vetting a literal opens no connection; the address is parsed and checked against the policy.
  auto literal = vet("https://1.2.3.4:8443/hook");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->host, "1.2.3.4");
  EXPECT_EQ(literal->port, 8443);
  EXPECT_EQ(literal->addresses, std::vector<ip::address>{ip::make_address("1.2.3.4")});
  EXPECT_EQ(vet("https://1.2.3.4/")->port, 443);
  // A port that is not a number does not fail vetting: the result is a success carrying port 0,
  // which is left for the exchange to refuse.
  EXPECT_EQ(vet("https://1.2.3.4:x/")->port, 0);

  // The test opening admits loopback and nothing else.
  AddressPolicy loopback{.allow_loopback = true};
  EXPECT_TRUE(vet("https://127.0.0.1:8443/", loopback));
  auto still_private = vet("https://10.0.0.1/", loopback);
  ASSERT_FALSE(still_private);
  EXPECT_EQ(still_private.error().kind, K::Private);
}

TEST(WebhookSignature, HmacOverSecondsDotBody) {
  // Values computed independently (python3 hmac).
  EXPECT_EQ(sign(std::string(64, 'k'), 1700000000, R"({"a":1})"),
            "t=1700000000,v1=2f4996f4c60949c3c19681a075b1a73aaa775cd8c471999a120d126d53a5263e");
  // With time 0 and an empty body the signed text is still "0.", so the separator is present even
  // when nothing follows it.
  EXPECT_EQ(sign("secret", 0, ""), "t=0,v1=3445798a051818ef95def46c2eb62b43d377ce6e3c29b4d0aec3da0e59577f79");

  // Sets just the fields that delivery_headers reads.
  Delivery d;
  d.id = "d-1";
  d.event = EventKind::AccountStatusChanged;
  d.payload = R"({"a":1})";
  auto headers = delivery_headers(std::string(64, 'k'), d, 1700000000);
  // Must stop the test on a wrong size, since the lines below index the vector.
  ASSERT_EQ(headers.size(), 3u);
  // Reuses the inputs of the first signature above, whose digest is fixed there, so comparing with
  // sign is enough here.
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Signature", sign(std::string(64, 'k'), 1700000000, d.payload)}));
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"X-Webhook-Id", "d-1"}));
  // Ties the enumerator to the name receivers see.
  EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"X-Webhook-Event", "account.status_changed"}));
}

TEST(WebhookRetry, ScheduleTable) {
  // Not zero, so a due time returned without the current time added would not match.
  constexpr std::uint64_t now = 1'000'000;
  struct Case {
    std::optional<std::uint16_t> status;
    std::uint32_t attempts;
    Next next;
  };
  // The waits follow 2000 << attempts: 4000 after attempt 1, 8000 after 2 and 2048000 after 10,
  // then the one-hour cap at 11. 199, 300 and 302 mark both sides of the 2xx range and must retry.
  // The 429 at attempt 13 shows that a count past the limit also gives up.
  const Case cases[] = {
      {200, 12, Delivered{}},
      {299, 1, Delivered{}},
      {404, 1, GiveUp{"endpoint answered 404; a 4xx will not change on a retry"}},
      {400, 3, GiveUp{"endpoint answered 400; a 4xx will not change on a retry"}},
      {408, 1, Retry{now + 4000}},
      {429, 1, Retry{now + 4000}},
      {500, 1, Retry{now + 4000}},
      {302, 1, Retry{now + 4000}},
      {199, 1, Retry{now + 4000}},
      {300, 2, Retry{now + 8000}},
      {std::nullopt, 10, Retry{now + 2'048'000}},
      {503, 11, Retry{now + 3'600'000}},
      {std::nullopt, 11, Retry{now + 3'600'000}},
      {503, 12, GiveUp{"gave up after 12 attempts; last status 503"}},
      {std::nullopt, 12, GiveUp{"gave up after 12 attempts; endpoint unreachable"}},
      {429, 13, GiveUp{"gave up after 13 attempts; last status 429"}},
  };
  // Comparing the variants checks the alternative and its contents, so due times and reason texts
  // must match exactly. value_or(0) only labels a failure where there was no status.
  for (const auto& c : cases)
    EXPECT_EQ(next_after_attempt(c.status, c.attempts, now), c.next) << c.attempts << " " << c.status.value_or(0);
  // Near the top of the time range the due time saturates.
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // Only 10 ms remain before the maximum while the wait is 4000, so a plain sum would wrap to a
  // small time that is already past.
  EXPECT_EQ(next_after_attempt(500, 1, top - 10), Next{Retry{top}});
}

}  // namespace
}  // namespace mirvak::admin::webhooks
