/*
 * Table-driven tests that pin the text the webhook admin routes accept and the JSON they return.
 * Subject strings and query strings go straight to the parsing functions, with no server or admin
 * state. The two view functions are compared with whole JSON strings, so a change in member order,
 * a default or time rounding fails here.
 */
#include "adminapi/webhook_routes.hpp"

#include <gtest/gtest.h>

namespace mirvak::adminapi::webhooks_api {
namespace {

TEST(WebhookRoutes, SubjectText) {
  struct Case {
    std::string text;
    std::optional<admin::Subject> subject;
  };
  // An id after "platform:" is dropped, yet "tenant:" with an empty id gives nothing. Keywords
  // match in lower case only.
  const Case cases[] = {
      {"platform", admin::Subject::platform()},
      {"platform:anything", admin::Subject::platform()},
      {" tenant:t1 ", admin::Subject::tenant("t1")},
      {"\u00a0\ttenant:t1\n", admin::Subject::tenant("t1")},
      {"tenant: t1", admin::Subject::tenant(" t1")},
      {"domain:d1", admin::Subject::domain("d1")},
      {"Tenant:t1", std::nullopt},
      {"tenant:", std::nullopt},
      {"tenant", std::nullopt},
      {"Platform", std::nullopt},
      {"", std::nullopt},
      {"group:g1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_subject(c.text), c.subject) << c.text;
}

TEST(WebhookRoutes, HistoryLimit) {
  struct Case {
    std::string query;
    std::uint64_t limit;
  };
  // Numbers out of range are clamped, but unreadable ones fall back to 50: twenty-one nines do not
  // fit in 64 bits, so the result is 50, not 200.
  const Case cases[] = {
      {"", 50},          {"limit=0", 1},         {"limit=1000", 200},   {"limit=-5", 50},
      {"limit=abc", 50}, {"limit=", 50},         {"limit=%2B7", 7},
      {"limit=" + std::string(21, '9'), 50},     {"limit=3&limit=9", 9}, {"other=4", 50},
      {"limit=12&x=y", 12}, {"limit=7 ", 50},
  };
  for (const auto& c : cases) EXPECT_EQ(history_limit(c.query), c.limit) << c.query;
}

TEST(WebhookRoutes, EndpointViewHoldsNoSecret) {
  admin::webhooks::Endpoint e;
  e.id = "e1";
  e.url = "https://x.example/h";
  e.subject_kind = "platform";
  e.events = {admin::webhooks::EventKind::DomainVerified, admin::webhooks::EventKind::JobCompleted};
  e.secret_sealed = "sealed-bytes";
  e.created_ms = 1700000000999;
  e.consecutive_failures = 3;
  // Milliseconds are truncated to whole seconds, not rounded: 1700000000999 shows as 1700000000.
  EXPECT_EQ(redacted(e),
            R"({"consecutiveFailures":3,"createdAt":1700000000,"enabled":true,)"
            R"("events":["domain.verified","job.completed"],"id":"e1","lastError":null,)"
            R"("subject":{"id":"","kind":"platform"},"url":"https://x.example/h"})");
  admin::webhooks::Delivery d{"d1", "e1", admin::webhooks::EventKind::AccountCreated, "{}", 2, 5999, 7, 4001};
  EXPECT_EQ(delivery_view(d), R"({"attempts":2,"dueAt":5,"event":"account.created","id":"d1","leased":true,)"
                              R"("maxAttempts":12,"occurredAt":4})");
}

}  // namespace
}  // namespace mirvak::adminapi::webhooks_api
