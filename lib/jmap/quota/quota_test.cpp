/*
 * Runs quota_matches_filter over a table of JSON filters against one fixed quota object, and
 * expects a match only where each condition of the filter holds.
 */
#include "jmap/quota/methods.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace mirvak::jmap {
namespace {

namespace json = boost::json;

json::object quota() {
  return json::object{{"id", "octets-account"}, {"resourceType", "octets"}, {"scope", "account"},
                      {"name", "ann@example.com"}, {"types", json::array{"Email"}}, {"used", 5},
                      {"hardLimit", 10}};
}

TEST(QuotaFilter, EveryMemberMustMatch) {
  const struct {
    const char* filter;
    bool matches;
  } cases[] = {
      {"null", true},
      {"[1]", true},
      {"{}", true},
      {R"({"name":""})", true},
      {R"({"name":"example"})", true},
      {R"({"name":"EXAMPLE"})", false},
      {R"({"type":"Email"})", true},
      {R"({"type":"email"})", false},
      {R"({"scope":"account","resourceType":"octets"})", true},
      {R"({"scope":"account","resourceType":"count"})", false},
      {R"({"scope":"domain"})", false},
      {R"({"used":"5"})", false},
      {R"({"scope":1})", false},
      {R"({"bogus":"x"})", false},
  };
  const json::object q = quota();
  for (const auto& c : cases) {
    const json::value f = json::parse(c.filter);
    EXPECT_EQ(quota_matches_filter(q, &f), c.matches) << c.filter;
  }
  // A null pointer, unlike the parsed JSON null above, means no filter was given.
  EXPECT_TRUE(quota_matches_filter(q, nullptr));
}

}  // namespace
}  // namespace mirvak::jmap
