/*
 * These tests feed JSON text to the filter and sort parsers and compare either the error they
 * return or the typed result. Filter cases go through a helper that turns each outcome into one
 * string, so accepted and refused inputs share a table. Separate tests look into parsed values,
 * since the tables cannot show that a field landed in the right place or kept its default.
 */
#include "jmap/query/filter.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace mirvak::jmap::query {
namespace {

namespace json = boost::json;

// Depth 0 gives the bare condition {}, and each round wraps it in one more AND. So nested(32) has
// 32 operators plus the leaf, 33 levels, which just fits kMaxFilterDepth, and nested(33) is one
// too many.
std::string nested(int depth) {
  std::string f = "{}";
  for (int i = 0; i < depth; ++i) f = R"({"operator":"AND","conditions":[)" + f + "]}";
  return f;
}

// The error text of a filter that fails, or "" when it parses.
std::string filter_error(const std::string& text) {
  // Each operator adds an object and an array, so nested(33) is 67 JSON levels deep. The JSON
  // parser's default limit of 32 would throw before parse_filter could report its own error.
  json::parse_options deep;
  deep.max_depth = 200;
  auto r = parse_filter(json::parse(text, {}, deep), 0);
  if (r) return "";
  return std::string(r.error().at("type").as_string()) + ": " + std::string(r.error().at("description").as_string());
}

// Two rows pin which error wins: with z before b the message names b, and with a bad "to" before a
// bad "after" it names after, so the order of the text does not decide.
TEST(QueryFilter, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", ""},
      {nested(32), ""},
      {nested(33), "unsupportedFilter: filter nesting is too deep"},
      {R"({"operator":"and","conditions":[{}]})", "unsupportedFilter: operator must be AND, OR or NOT"},
      {R"({"operator":"AND","conditions":[{}],"z":1,"b":2})",
       "unsupportedFilter: unexpected member in a FilterOperator: b"},
      {R"({"operator":"NOT","conditions":[]})", "unsupportedFilter: conditions must not be empty"},
      {R"({"operator":"NOT"})", "unsupportedFilter: conditions must be an array"},
      {R"({"to":1,"after":"x"})", "invalidArguments: after must be a UTCDate"},
      {R"({"after":"2024-01-01T00:00:00Z"})", ""},
      {R"({"after":"2024-01-01T00:00:00+00:00"})", "invalidArguments: after must be a UTCDate"},
      {R"({"minSize":0})", ""},
      {R"({"minSize":-1})", "invalidArguments: minSize must be a number"},
      {R"({"minSize":1.5})", "invalidArguments: minSize must be a number"},
      {R"({"header":["X"]})", ""},
      {R"({"header":[]})", "invalidArguments: header must be [name] or [name, value]"},
      {R"({"header":["a","b","c"]})", "invalidArguments: header must be [name] or [name, value]"},
      {R"({"header":[1]})", "invalidArguments: header must be a string"},
      {R"({"inMailboxOtherThan":[]})", ""},
      {R"({"allInThreadHaveKeyword":"x"})", "unsupportedFilter: unsupported filter condition: allInThreadHaveKeyword"},
      {"[]", "unsupportedFilter: a filter must be a FilterCondition or FilterOperator object"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(filter_error(text), want) << text;
}

TEST(QueryFilter, ParsedFieldsAndBodyTest) {
  auto f = parse_filter(json::parse(R"({"header":["X-Spam"],"inMailboxOtherThan":["a","b"],"minSize":7})"), 0);
  ASSERT_TRUE(f && f->cond);
  EXPECT_EQ(f->cond->header->first, "X-Spam");
  EXPECT_FALSE(f->cond->header->second);
  EXPECT_EQ(*f->cond->in_mailbox_other_than, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*f->cond->min_size, 7u);
  EXPECT_FALSE(filter_reads_body(*f));
  // The body condition sits under NOT inside OR, beside a subject test that needs no body, so
  // filter_reads_body must descend through every operator to find it.
  auto g = parse_filter(json::parse(R"({"operator":"OR","conditions":[{"subject":"a"},
      {"operator":"NOT","conditions":[{"text":"x"}]}]})"), 0);
  ASSERT_TRUE(g);
  EXPECT_TRUE(filter_reads_body(*g));
}

TEST(QuerySort, Table) {
  // A null pointer and a JSON null both mean no sort and give an empty list rather than an error.
  EXPECT_TRUE(parse_sort(nullptr)->empty());
  json::value null_sort;
  EXPECT_TRUE(parse_sort(&null_sort)->empty());
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"property":"size"})", "sort must be an array of Comparator objects"},
      {R"([{"property":"hasKeyword"}])", "sorting on hasKeyword needs a `keyword`"},
      {R"([{}])", "each Comparator needs a `property`"},
      {R"([{"property":"someInThreadHaveKeyword"}])",
       "someInThreadHaveKeyword sorts on a keyword aggregated across a whole Thread, which this server does not compute"},
      {R"([{"property":"color"}])", "unsupported sort property: color"},
  };
  for (const auto& [text, want] : bad) {
    const json::value v = json::parse(text);
    auto r = parse_sort(&v);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().at("description").as_string(), want);
  }
  // An isAscending that is not a boolean leaves the default true, and a keyword is kept even on a
  // property that does not use it.
  const json::value v = json::parse(R"([{"property":"size","keyword":"k","isAscending":"no"},
      {"property":"receivedAt","isAscending":false}])");
  auto r = parse_sort(&v);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].property, SortProperty::Size);
  EXPECT_EQ((*r)[0].keyword, "k");
  EXPECT_TRUE((*r)[0].is_ascending);
  EXPECT_FALSE((*r)[1].is_ascending);
}

}  // namespace
}  // namespace mirvak::jmap::query
