#include "adminapi/ops/ops.hpp"
#include "adminapi/ops/queue_routes.hpp"
#include "adminapi/ops/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace mirvak::adminapi::ops {
namespace {

TEST(OpsTime, StampsAreUtcCivilTime) {
  EXPECT_EQ(utc_stamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_stamp(951782400), "2000-02-29T00:00:00Z");  // leap day of a century leap year
  EXPECT_EQ(utc_stamp(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(utc_stamp(4102444800), "2100-01-01T00:00:00Z");
  EXPECT_EQ(utc_stamp(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(utc_stamp(253402300800), "10000-01-01T00:00:00Z");
}

TEST(OpsText, ReasonsAreCutByCharactersNotBytes) {
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("abc", 3), "abc");
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars("\xE2\x82\xAC" "x", 1), "\xE2\x82\xAC");
  EXPECT_EQ(first_chars("", 5), "");
}

// A cancel reason goes into the bounce's Diagnostic-Code header: one line of
// text, trimmed and cut, or refused.
TEST(OpsText, OperatorReasonsAreOneLineOfText) {
  EXPECT_EQ(operator_reason(std::nullopt), "");
  EXPECT_EQ(operator_reason(std::string("  spam run \u00e9 ")), "spam run \u00e9");
  EXPECT_EQ(operator_reason(std::string(" \t\r\n ")), "");
  EXPECT_EQ(operator_reason(std::string(300, 'x')), std::string(kReasonChars, 'x'));
  EXPECT_EQ(operator_reason(std::string(kReasonChars - 1, 'x') + " y"), std::string(kReasonChars - 1, 'x'));
  for (std::string bad : {std::string("spam\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3),
                          std::string("a\x7f" "b"), std::string("a\xc2\x85" "b"), std::string("a\xff" "b"),
                          std::string("a\tb")})
    EXPECT_FALSE(operator_reason(bad)) << bad;
}

TEST(OpsAlerts, ResponsesAreCheckedAndPassedThroughSorted) {
  struct Case {
    std::string raw;
    std::string want;  // "!" + error text for a refusal
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[]", "[]"},
      {"HTTP/1.0 200 OK\r\n\r\n{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\n[1,2]\r\n0\r\n\r\n", "[1,2]"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\n[1,\r\n12\r\n2]\r\n0\r\n\r\n", "[1,2]"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "!upstream said HTTP/1.1 204 No Content"},
      {"HTTP/1.1 200 OK\r\n\r\nnot json", "!upstream body is not json: "},
      {"HTTP/1.1 200 OK\r\n", "!malformed http response"},
      {"\r\n\r\n[]", "!upstream said ?"},
  };
  for (const auto& c : cases) {
    auto got = parse_json_response(c.raw);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_TRUE(got.error().starts_with(c.want.substr(1))) << got.error();
    } else {
      ASSERT_TRUE(got) << c.raw << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OpsAlerts, OnlyPlainHttpUrlsAreAsked) {
  boost::asio::io_context io;
  for (const std::string url : {"https://127.0.0.1:1/", "HTTP://127.0.0.1:1/", "http:/"}) {
    std::optional<std::expected<std::string, std::string>> got;
    boost::asio::co_spawn(io, http_get_json(url), [&](std::exception_ptr, auto r) { got = std::move(r); });
    io.run();
    io.restart();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), "only http:// urls");
  }
}

TEST(OpsDeliverability, BlocklistRecordGetsItsStatusAndAge) {
  EXPECT_EQ(render_blocklist(std::nullopt, 10),
            "{\"detail\":\"no blocklist self-check has ever recorded a result on this cluster\",\"status\":\"neverRan\"}");
  EXPECT_EQ(render_blocklist(std::string(R"({"checkedAt": 100, "status": "ok", "lists": []})"), 160),
            R"({"ageSeconds":60,"checkedAt":100,"lists":[],"status":"recorded"})");
  EXPECT_EQ(render_blocklist(std::string(R"({"checkedAt": -5})"), 160),
            R"({"ageSeconds":160,"checkedAt":-5,"status":"recorded"})");
  EXPECT_EQ(render_blocklist(std::string(R"({"checkedAt": 200})"), 160),
            R"({"ageSeconds":0,"checkedAt":200,"status":"recorded"})");
  EXPECT_EQ(render_blocklist(std::string("[]"), 160), "[]");
  EXPECT_TRUE(render_blocklist(std::string("{"), 1).find("\"status\":\"unreadable\"") != std::string::npos);
}

DmarcSummary summary(std::uint64_t begin, std::string org, std::vector<DmarcSourceRow> rows = {}) {
  DmarcSummary s;
  s.report_id = "r" + std::to_string(begin);
  s.org = std::move(org);
  s.policy = "none";
  s.date_begin = begin;
  s.date_end = begin + 86400;
  s.total = 10;
  s.passing = 7;
  s.failing = 3;
  s.rows = std::move(rows);
  return s;
}

TEST(OpsDeliverability, DmarcSummariesDecodeAndRenderNewestFirst) {
  const DmarcSummary one = summary(5, "google.com", {{"192.0.2.1", 4, "none", false, false, "a.example"},
                                                      {"192.0.2.2", 1, "none", true, false, "a.example"}});
  auto back = decode_dmarc_summary(encode_dmarc_summary(one));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows.size(), 2u);
  EXPECT_EQ(back->rows[0].source_ip, "192.0.2.1");
  EXPECT_TRUE(back->rows[1].dkim_pass);
  std::string v3 = encode_dmarc_summary(one);
  v3[0] = 3;
  EXPECT_FALSE(decode_dmarc_summary(v3));
  EXPECT_FALSE(decode_dmarc_summary(encode_dmarc_summary(one).substr(0, 40)));

  std::vector<DmarcSummary> all;
  for (std::uint64_t i = 0; i < 70; ++i) all.push_back(summary(i, "org" + std::to_string(i)));
  all[3].rows = {{"198.51.100.9", 2, "reject", false, false, "b.example"}};
  const std::string out = render_dmarc("example.org", all);
  EXPECT_NE(out.find(R"("totals":{"failing":210,"messages":700,"passing":490,"reports":70})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("reports":[{"dateBegin":69,)"), std::string::npos);
  EXPECT_EQ(out.find("\"org9\""), std::string::npos);  // beyond the 60 newest
  // A failing source of a report beyond the 60 newest still counts.
  EXPECT_NE(out.find(R"("failingSources":[{"count":2,"dateBegin":3,"disposition":"reject","dkimPass":false,)"),
            std::string::npos);
  EXPECT_EQ(render_dmarc("d", {}),
            R"({"domain":"d","failingSources":[],"reports":[],"status":"recorded","totals":{"failing":0,"messages":0,"passing":0,"reports":0}})");
}

}  // namespace
}  // namespace mirvak::adminapi::ops
