/*
 * Checks the JSON layer from three sides: parsing text, reading parsed values into C++ records,
 * and writing values back as text. The demo types join in through free functions that sit beside
 * them in their own namespace, where argument-dependent lookup can find them from the library's
 * templates. Reading goes through json_fields or read_json_value and writing through write_json,
 * while an enum needs just its table of names. Refusals are mostly held in tables that pin the
 * full message with path, line and column, so a change of wording or of position counting shows up
 * here as a failure. The tests share no mutable state and do not depend on the order they run in.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace demo {

using mirvak::core::JsonError;
using mirvak::core::JsonFields;
using mirvak::core::JsonValue;
using mirvak::core::JsonWriter;

enum class Status { Active, Draining, Down };

// The parameter has no name because its type alone selects this overload. The order of the table
// matters too: refusal texts list the names as they stand here, as in "expected one of `active`,
// `draining`, `down`".
constexpr std::array<std::pair<Status, std::string_view>, 3> json_enum_names(Status) {
  return {{{Status::Active, "active"}, {Status::Draining, "draining"}, {Status::Down, "down"}}};
}

// The initializers double as the values of members left out of the JSON, so changing 10 or false
// also changes what a short record reads as.
struct Limits {
  std::uint32_t per_hour = 10;
  bool strict = false;
  bool operator==(const Limits&) const = default;
};

// Fills the record in place, so a member that is absent keeps what the struct already holds. The
// JSON name "perHour" is independent of the C++ name per_hour.
void json_fields(JsonFields& f, Limits& l) {
  f.optional("perHour", l.per_hour);
  f.optional("strict", l.strict);
}

// The names here are a second copy of those in json_fields. If the two drift apart, written text
// no longer reads back as the same record.
void write_json(JsonWriter& w, const Limits& l) {
  w.begin_object().member("perHour", l.per_hour).member("strict", l.strict).end_object();
}

// A record shaped like the stored records of the system: required texts and
// counters, optional times, an enum, a nested record and a list.
struct Item {
  std::string name;
  std::uint64_t size = 0;
  std::int64_t created_ms = 0;
  // Empty both when the member is left out and when it is null, so the two cases cannot be told
  // apart after reading. Body::status shows the form that keeps them apart.
  std::optional<std::int64_t> used_ms;
  Status status = Status::Active;
  Limits limits;
  std::vector<std::string> tags;
  bool operator==(const Item&) const = default;
};

// The order of these calls is part of the format, because an array is matched to them by index:
// name is element 0, size is 1, and tags is 6. Moving a line or inserting one changes what
// existing arrays mean. The array form needs all seven elements, even for members that are
// optional in the object form.
void json_fields(JsonFields& f, Item& r) {
  f.allow_positional();
  f.required("name", r.name);
  f.required("size", r.size);
  f.required("created_ms", r.created_ms);
  f.optional("used_ms", r.used_ms);
  f.optional("status", r.status);
  f.optional("limits", r.limits);
  f.optional("tags", r.tags);
}

// Every member is written, even an empty one: used_ms without a value comes out as null, not as a
// gap. The order of the calls is the order in the text, which the record test compares exactly.
void write_json(JsonWriter& w, const Item& r) {
  w.begin_object();
  w.member("name", r.name);
  w.member("size", r.size);
  w.member("created_ms", r.created_ms);
  w.member("used_ms", r.used_ms);
  w.member("status", r.status);
  w.member("limits", r.limits);
  w.member("tags", r.tags);
  w.end_object();
}

// A value that is a boolean or a signed integer, with its own refusal text.
struct Setting {
  // With bool as the first alternative, a default Setting holds false.
  std::variant<bool, std::int64_t> v;
  bool operator==(const Setting&) const = default;
};

// Picks the alternative from the kind of the parsed value, with no conversion between them: true
// becomes a bool, -3 becomes an integer, and 1.5 or "on" is refused. The kind is tested before
// each as_ call, so the accessor matches what is stored.
std::expected<void, JsonError> read_json_value(JsonValue v, Setting& out) {
  if (v.is_bool()) {
    out.v = v.as_bool();
    return {};
  }
  if (v.kind() == mirvak::core::JsonKind::Int64) {
    out.v = v.as_int64();
    return {};
  }
  // The message given here has no path. Read as part of a Body, the error is shown with "value: "
  // in front and the line and column behind.
  return std::unexpected(mirvak::core::json_error_at(v, "data did not match any variant of untagged enum Value"));
}

struct Body {
  Setting value;
  bool locked = false;
  // The outer optional says whether the member was there, the inner one whether it held text. Left
  // out gives an empty outer, null gives a filled outer with an empty inner, and "on" fills both.
  std::optional<std::optional<std::string>> status;  // left out / null / text
  std::map<std::string, bool> features;
  std::vector<Item> items;
};

// There is no allow_positional call here, so an array is refused with "expected an object", where
// Item's message says "expected an object or an array".
void json_fields(JsonFields& f, Body& b) {
  f.required("value", b.value);
  f.optional("locked", b.locked);
  f.optional("status", b.status);
  f.optional("features", b.features);
  f.optional("items", b.items);
}

struct Strict {
  std::string a;
  std::optional<std::string> b;
};

// With deny_unknown an extra member is an error, whereas Item ignores one. The refusal lists the
// names declared below in their order.
void json_fields(JsonFields& f, Strict& s) {
  f.deny_unknown();
  f.required("a", s.a);
  f.optional("b", s.b);
}

}  // namespace demo

namespace {

using namespace mirvak::core;
using demo::Item;
using demo::Status;

struct ErrorCase {
  const char* text;
  JsonError::Kind kind;
  // May be null in the parse test, which then skips the text comparison. The other loops compare
  // it without a check, so their rows must supply a text.
  const char* shown;  // JsonError::to_string()
};

// Parsing alone: malformed text, trailing input and repeated member names at any depth.
TEST(JsonParse, RefusesMalformedRepeatedAndTrailing) {
  // One bracket more than the 128 levels accepted further down. It needs a named variable because
  // the table stores just its c_str() pointer, which must stay valid until the loop has run.
  const std::string too_deep(129, '[');
  const ErrorCase cases[] = {
      {"", JsonError::Kind::Syntax, "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", JsonError::Kind::Syntax, "a: EOF while parsing a value at line 1 column 5"},
      {"{} x", JsonError::Kind::Syntax, "trailing characters at line 1 column 4"},
      {"{}{}", JsonError::Kind::Syntax, "trailing characters at line 1 column 3"},
      {"1 2", JsonError::Kind::Syntax, "trailing characters at line 1 column 3"},
      {"[1,]", JsonError::Kind::Syntax, "[1]: syntax error at line 1 column 4"},
      {"{\"a\":1,}", JsonError::Kind::Syntax, "a: syntax error at line 1 column 8"},
      {"[1] // c", JsonError::Kind::Syntax, "trailing characters at line 1 column 5"},
      {"{'a':1}", JsonError::Kind::Syntax, "syntax error at line 1 column 2"},
      {"\"\xff\"", JsonError::Kind::Syntax, "invalid UTF-8 at line 1 column 2"},
      {"\"a\x01\"", JsonError::Kind::Syntax, "syntax error at line 1 column 3"},
      {"{\"a\":1,\"a\":2}", JsonError::Kind::Data, "duplicate field `a` at line 1 column 10"},
      {"{\"x\":{\"a\":1,\"a\":2}}", JsonError::Kind::Data, "x: duplicate field `a` at line 1 column 15"},
      {"[1,{\"b\":[{\"c\":1,\"c\":1}]}]", JsonError::Kind::Data, "[1].b[0]: duplicate field `c` at line 1 column 19"},
      {"{\"a\":1,\n \"b\":{},\n \"a\":{}}", JsonError::Kind::Data, "duplicate field `a` at line 3 column 4"},
      {"{\"a\":[1e400]}", JsonError::Kind::Syntax, "a[0]: number out of range at line 1 column 12"},
      {"\"\\udc00\"", JsonError::Kind::Syntax, "lone surrogate in hex escape at line 1 column 8"},
      {"01", JsonError::Kind::Syntax, "trailing characters at line 1 column 2"},
      {"\xef\xbb\xbf{}", JsonError::Kind::Syntax, "syntax error at line 1 column 1"},  // no byte order mark
      {"{\"a\\u0062\":1,\"ab\":2}", JsonError::Kind::Data, "duplicate field `ab` at line 1 column 17"},
      {too_deep.c_str(), JsonError::Kind::Syntax, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = JsonDocument::parse(c.text);
    // An ASSERT leaves the whole test, which is wanted here: error() may be read only when there
    // is no value.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, c.kind);
    if (c.shown) {
      EXPECT_EQ(d.error().to_string(), c.shown);
    }
  }
}

TEST(JsonParse, NumbersReadExactlySoWrittenDoublesReadBack) {
  // Texts that Boost.JSON 1.81 alone reads one step off the nearest double.
  for (double want : {-9.223372032233721e26, 9.223372032233721e26, 1.7976931348623157e308,
                      2.2250738585072014e-308, 0.1, 123456789012345678901234567890.0}) {
    std::string text = mirvak::core::to_json(want);
    auto doc = mirvak::core::JsonDocument::parse(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(doc->root().as_double(), want) << text;
    // Compares the text as well as the number, so the writer must give the same digits for the
    // value that was read back.
    EXPECT_EQ(mirvak::core::to_json(doc->root().as_double()), text);
  }
  // This integer has 27 digits, far outside 64 bits, so it is read as a double and must round to
  // the nearest one.
  auto big = mirvak::core::JsonDocument::parse("[-922337203223372036854775808]");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->root()[0].as_double(), -9.223372032233721e26);
}

TEST(JsonParse, AcceptsWhiteSpaceAroundAndKeepsMemberOrder) {
  auto d = JsonDocument::parse(" \t\r\n{\"b\":1,\"a\":[true,null,\"x\"],\"B\":2} \t\r\n");
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  JsonValue root = d->root();
  ASSERT_TRUE(root.is_object());
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.key_at(0), "b");
  EXPECT_EQ(root.key_at(1), "a");
  EXPECT_EQ(root.key_at(2), "B");  // names are case-sensitive: "B" is not "b"
  EXPECT_EQ(root.find("a")->size(), 3u);
  EXPECT_FALSE(root.find("c").has_value());
  EXPECT_EQ(to_json(root), "{\"b\":1,\"a\":[true,null,\"x\"],\"B\":2}");
  // Nesting up to 128 levels, escaped NUL and surrogate pairs are fine.
  EXPECT_TRUE(parse_json_strict(std::string(128, '[') + std::string(128, ']')).has_value());
  // The raw string leaves the escapes for the parser to decode. The explicit length 5 covers one
  // NUL and the four UTF-8 bytes of the surrogate pair; without it the expected string would end
  // at the NUL and be empty.
  EXPECT_EQ(*from_json<std::string>(R"("\u0000\ud83d\ude00")"), std::string("\0\xF0\x9F\x98\x80", 5));
  // The same names in different objects are not duplicates.
  EXPECT_TRUE(parse_json_strict("{\"a\":{\"a\":1},\"b\":{\"a\":2}}").has_value());
  // Many members: the check stays exact past the small-object path.
  std::string big = "{";
  // Builds k0 to k39 and ends with a comma, so that each check below can add its own last member
  // and the closing brace.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse_json_strict(big + "\"k40\":0}").has_value());
  // k33 is already among the forty, so the last member repeats it. The detail field compared below
  // holds the message without its position.
  auto dup = parse_json_strict(big + "\"k33\":0}");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().detail, "duplicate field `k33`");
}

TEST(JsonRead, RecordObjectAndPositionalForms) {
  // 18446744073709551615 is the largest unsigned 64-bit value, so a detour through a signed
  // integer or a double would change it.
  const Item want{"n\u00e9", 18446744073709551615ull, -5, std::nullopt, Status::Draining, {7, true}, {"a", "b"}};
  // The members come in a different order from json_fields, with an unknown "extra" among them, to
  // show that the object form goes by name and ignores what it does not know.
  auto obj = from_json<Item>(
      R"({"tags":["a","b"],"limits":{"perHour":7,"strict":true},"status":"draining","used_ms":null,)"
      R"("created_ms":-5,"size":18446744073709551615,"name":"n\u00e9","extra":{"any":[1,2]}})");
  ASSERT_TRUE(obj.has_value()) << obj.error().to_string();
  EXPECT_EQ(*obj, want);

  auto arr = from_json<Item>(
      R"(["n\u00e9",18446744073709551615,-5,null,"draining",{"perHour":7,"strict":true},["a","b"]])");
  ASSERT_TRUE(arr.has_value()) << arr.error().to_string();
  EXPECT_EQ(*arr, want);

  // Optional members left out keep their defaults.
  auto minimal = from_json<Item>(R"({"name":"x","size":0,"created_ms":0})");
  ASSERT_TRUE(minimal.has_value());
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas into several macro arguments.
  EXPECT_EQ(*minimal, (Item{"x", 0, 0, std::nullopt, Status::Active, {10, false}, {}}));

  // The written text reads back as the same record.
  const std::string text = to_json(want);
  EXPECT_EQ(text,
            R"({"name":"né","size":18446744073709551615,"created_ms":-5,"used_ms":null,"status":"draining",)"
            R"("limits":{"perHour":7,"strict":true},"tags":["a","b"]})");
  auto back = from_json<Item>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, want);
}

TEST(JsonRead, RecordRefusalsNameThePath) {
  // A wrong value is reported at its last byte: in the row with "size":-1 the number fills columns
  // 20 and 21, giving column 21. A missing member is reported at the closing brace. The wording
  // follows how the number was parsed: 9223372036854775808 still fits an unsigned integer, so for
  // created_ms it is an "invalid value", while 18446744073709551616 no longer does, becomes a
  // floating point number and is an "invalid type".
  const ErrorCase cases[] = {
      {R"({"size":1,"created_ms":0})", JsonError::Kind::Data, "missing field `name` at line 1 column 25"},
      {R"({"name":"x","created_ms":0})", JsonError::Kind::Data, "missing field `size` at line 1 column 27"},
      {R"({"name":"x","size":"3","created_ms":0})", JsonError::Kind::Data,
       "size: invalid type: string \"3\", expected u64 at line 1 column 22"},
      {R"({"name":"x","size":-1,"created_ms":0})", JsonError::Kind::Data,
       "size: invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"x","size":1.5,"created_ms":0})", JsonError::Kind::Data,
       "size: invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"name":"x","size":1e3,"created_ms":0})", JsonError::Kind::Data,
       "size: invalid type: floating point `1000.0`, expected u64 at line 1 column 22"},
      {R"({"name":"x","size":18446744073709551616,"created_ms":0})", JsonError::Kind::Data,
       "size: invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 39"},
      {R"({"name":"x","size":1,"created_ms":9223372036854775808})", JsonError::Kind::Data,
       "created_ms: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53"},
      {R"({"name":null,"size":1,"created_ms":0})", JsonError::Kind::Data,
       "name: invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"x","size":1,"created_ms":0,"status":"Active"})", JsonError::Kind::Data,
       "status: unknown variant `Active`, expected one of `active`, `draining`, `down` at line 1 column 53"},
      {R"({"name":"x","size":1,"created_ms":0,"status":null})", JsonError::Kind::Data,
       "status: invalid type: null, expected one of `active`, `draining`, `down` at line 1 column 49"},
      {R"({"name":"x","size":1,"created_ms":0,"limits":{"perHour":4294967296}})", JsonError::Kind::Data,
       "limits.perHour: invalid value: integer `4294967296`, expected u32 at line 1 column 66"},
      {R"({"name":"x","size":1,"created_ms":0,"tags":["a",2]})", JsonError::Kind::Data,
       "tags[1]: invalid type: integer `2`, expected a string at line 1 column 49"},
      {R"({"name":"x","size":1,"created_ms":0,"tags":"a"})", JsonError::Kind::Data,
       "tags: invalid type: string \"a\", expected a sequence at line 1 column 46"},
      {R"("item")", JsonError::Kind::Data,
       "invalid type: string \"item\", expected an object or an array at line 1 column 6"},
      // A wrong type anywhere wins over a missing member; the first in document order wins.
      {R"({"tags":[1],"size":"x"})", JsonError::Kind::Data,
       "tags[0]: invalid type: integer `1`, expected a string at line 1 column 10"},
      // Positional form: exactly one element per member, errors named by index.
      {R"(["x",1,0,null,"down",{}])", JsonError::Kind::Data, "invalid length 6, expected 7 elements at line 1 column 24"},
      {R"(["x",1,0,null,"down",{},[],3])", JsonError::Kind::Data,
       "invalid length 8, expected 7 elements at line 1 column 29"},
      {R"(["x",-1,0,null,"down",{},[]])", JsonError::Kind::Data,
       "[1]: invalid value: integer `-1`, expected u64 at line 1 column 7"},
      // Repeated members are refused even when the record ignores the name.
      {R"({"name":"x","size":1,"created_ms":0,"zz":1,"zz":2})", JsonError::Kind::Data,
       "duplicate field `zz` at line 1 column 47"},
      {R"({"name":"x","size":1,"size":1,"created_ms":0})", JsonError::Kind::Data,
       "duplicate field `size` at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json<Item>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().to_string(), c.shown);
  }
}

TEST(JsonRead, IntegerRanges) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The first argument is passed just for its type, which decltype turns into the target of
  // from_json. Naming Case in the parameter lets the callers pass plain braced lists, which a
  // deduced parameter could not accept.
  auto check = [](auto type_tag, std::initializer_list<Case> cases) {
    using T = decltype(type_tag);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(from_json<T>(c.text).has_value(), c.ok);
    }
  };
  check(std::uint8_t{}, {{"0", true}, {"255", true}, {"256", false}, {"-1", false}});
  // Integer targets go by the form of the number, not by its value: 1.0 is refused although it is
  // whole, as are 0.0 and 1E2 below. In contrast, -0 is accepted as unsigned.
  check(std::uint32_t{}, {{"4294967295", true}, {"4294967296", false}, {"1.0", false}});
  check(std::uint64_t{}, {{"18446744073709551615", true}, {"18446744073709551616", false}, {"-0", true},
                          {"0.0", false}, {"1E2", false}, {"true", false}});
  check(std::int32_t{}, {{"-2147483648", true}, {"-2147483649", false}, {"2147483647", true}});
  check(std::int64_t{}, {{"-9223372036854775808", true}, {"-9223372036854775809", false},
                         {"9223372036854775807", true}, {"9223372036854775808", false}});
  // A double also takes integers, even one too long to be held exactly, but it does not take a
  // number inside a string.
  check(double{}, {{"1", true}, {"-1.5e-3", true}, {"18446744073709551615", true}, {"\"1\"", false}});
  // The checks above show only that the limits are accepted; these two show that the values arrive
  // unchanged.
  EXPECT_EQ(*from_json<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*from_json<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(JsonRead, NullsDefaultsCustomReadersAndMaps) {
  auto b = from_json<demo::Body>(R"({"value":-3})");
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  EXPECT_EQ(b->value.v, (std::variant<bool, std::int64_t>(std::int64_t{-3})));
  EXPECT_FALSE(b->locked);
  EXPECT_FALSE(b->status.has_value());  // left out

  // Assigning replaces the whole result, so nothing from the previous read can satisfy the checks
  // that follow.
  b = from_json<demo::Body>(R"({"value":true,"status":null,"features":{"b":true,"a":false}})");
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->status.has_value());  // null: present but empty
  EXPECT_FALSE(b->status->has_value());
  EXPECT_EQ(b->features, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
  EXPECT_EQ(to_json(b->features), R"({"a":false,"b":true})");  // map order: sorted by bytes

  b = from_json<demo::Body>(R"({"value":true,"status":"on"})");
  ASSERT_TRUE(b.has_value());
  // The expected value is built in two steps so that both layers are plainly filled: the inner
  // optional holds the text and the outer one holds the inner.
  EXPECT_EQ(b->status, std::optional<std::optional<std::string>>(std::optional<std::string>("on")));

  // Paths join member names with dots and list positions with brackets, counting from 0, so
  // items[1].size is the size of the second record. A null is refused for "locked" because a plain
  // bool has no empty state, although the member may be left out.
  const ErrorCase cases[] = {
      {"{}", JsonError::Kind::Data, "missing field `value` at line 1 column 2"},
      {R"({"value":"on"})", JsonError::Kind::Data,
       "value: data did not match any variant of untagged enum Value at line 1 column 13"},
      {R"({"value":1.5})", JsonError::Kind::Data,
       "value: data did not match any variant of untagged enum Value at line 1 column 12"},
      {R"({"value":1,"locked":null})", JsonError::Kind::Data,
       "locked: invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"value":1,"features":{"a":1}})", JsonError::Kind::Data,
       "features.a: invalid type: integer `1`, expected a boolean at line 1 column 28"},
      {R"({"value":1,"items":[{"name":"x","size":1,"created_ms":0},{"name":"y","size":-1,"created_ms":0}]})",
       JsonError::Kind::Data, "items[1].size: invalid value: integer `-1`, expected u64 at line 1 column 78"},
      {"[true]", JsonError::Kind::Data, "invalid type: sequence, expected an object at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_json<demo::Body>(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.shown);
  }
}

TEST(JsonRead, DenyUnknownMembers) {
  EXPECT_TRUE(from_json<demo::Strict>(R"({"a":"x","b":null})").has_value());
  auto r = from_json<demo::Strict>(R"({"a":"x","c":1})");
  ASSERT_FALSE(r.has_value());
  // The position is that of the unknown member's value, not of its name: "c" ends at column 12 and
  // the 1 stands at column 14.
  EXPECT_EQ(r.error().to_string(), "unknown field `c`, expected one of `a`, `b` at line 1 column 14");
}

TEST(JsonRead, ErrorsFromADomHaveNoPosition) {
  // The strict parse result is a value tree without the source text, so the error below has a path
  // but no line or column.
  auto dom = parse_json_strict(R"({"name":"x","size":"big","created_ms":0})");
  ASSERT_TRUE(dom.has_value());
  auto r = from_json_value<Item>(*dom);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "size: invalid type: string \"big\", expected u64");
  // A document that owns its text keeps positions after the input is gone.
  std::optional<JsonDocument> doc;
  {
    std::string text = "{\n\"size\":true}";
    // The text dies at the end of this block while doc lives on outside it. That order is the
    // point of the test, since the error is made only afterwards.
    doc.emplace(std::move(*JsonDocument::parse(text)));
  }
  auto e = from_json_value<Item>(doc->root());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().to_string(), "size: invalid type: boolean `true`, expected u64 at line 2 column 11");
}

TEST(JsonWrite, EscapingIsExact) {
  // The slash and 0x7f are written unescaped, and control characters without a short form use four
  // lower-case hex digits. A cut-off sequence such as e2 82 gives one replacement character, while
  // c0 af gives two because c0 can never start a sequence. The literal "a\xff" "b" is split since
  // b would otherwise be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 stays as is
      // Ill-formed UTF-8: one U+FFFD per maximal subpart.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(json_quote(in), want);
    // What is written reads back (ill-formed input reads back repaired).
    auto back = from_json<std::string>(want);
    ASSERT_TRUE(back.has_value());
  }
  // Every byte below 0x80 survives a round trip.
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  // The 128 bytes include NUL, the quote, the backslash and all the control characters, so every
  // kind of ASCII escape takes part.
  EXPECT_EQ(*from_json<std::string>(json_quote(all)), all);
  // A long text is written the same as its short pieces one after another,
  // whichever piece straddles the writer's internal boundaries (a UTF-8
  // sequence, an escape, an ill-formed byte).
  const std::string pieces[] = {"ab", "\r\n", "\xc3\xa9", "\xe2\x82\xac", std::string("\x00", 1), "\xff",
                                "\xf0\x9f\x98\x80", "\"", "\xe2\x82"};
  // Each shift puts one more plain byte in front, which moves all later pieces against any fixed
  // block size.
  for (std::size_t shift = 0; shift < 5; ++shift) {
    std::string text(shift, 'x'), want(shift, 'x');
    for (std::size_t k = 0; text.size() < 20000; ++k) {
      // Stepping by 7 through nine pieces visits all of them before repeating, since 7 and 9 share
      // no factor. With shift 0 the order is 0, 7, 5, 3, 1, 8, 6, 4, 2.
      const std::string& p = pieces[(k * 7 + shift) % std::size(pieces)];
      // An ill-formed tail is only itself when no continuation byte follows.
      text += p;
      // Strips the outer quotes, so that the escaped pieces can be joined into one expected
      // string.
      const std::string q = json_quote(p);
      want += q.substr(1, q.size() - 2);
      // The z ends the cut-off sequence whatever piece comes next, and it is added to both strings
      // to keep them in step.
      if (p == "\xe2\x82") {
        text += 'z';
        want += 'z';
      }
    }
    EXPECT_EQ(json_quote(text), "\"" + want + "\"") << shift;
  }
  // Long plain runs (read sixteen or eight bytes at a time) with one byte
  // that is not itself at every offset of the blocks around it: each
  // written as alone.
  const std::string specials[] = {"\r", "\n", "\"", "\\", std::string("\x00", 1), "\x1f", " ", "\x7f",
                                  "\xc3\xa9", "\xe2\x82\xac", "\xff", "\x80", "!", "#", "[", "]"};
  // Some of the specials need no escape but are neighbours of bytes that do: the space follows
  // 0x1f, ! and # stand on either side of the quote, and [ and ] on either side of the backslash.
  // They would expose a comparison that is off by one.
  for (const auto& special : specials)
    for (std::size_t at = 0; at < 40; ++at) {
      // The two runs always add up to 47 bytes, so the special byte moves through offsets 0 to 39
      // and still has at least 8 plain bytes after it.
      const std::string before(at, 'a'), after(47 - at, 'b');
      const std::string q = json_quote(special);
      EXPECT_EQ(json_quote(before + special + after), "\"" + before + q.substr(1, q.size() - 2) + after + "\"")
          << at << " " << q;
    }
}

TEST(JsonWrite, TextGrowsPastItsRoom) {
  // Short names and values, plain and escaped, appended one after another
  // far past the writer's first room: each as alone, none lost or padded.
  JsonWriter w;
  std::string want = "[";
  for (int i = 0; i < 2000; ++i) {
    const std::string text = i % 7 == 0 ? "q\"" + std::to_string(i) : "E" + std::to_string(i * 7919);
    // Each round writes a complete array at the top level, and the writer itself puts a comma
    // between one and the next. The outer brackets are added by the test at the end, not by the
    // writer.
    w.begin_array().string(text).end_array();
    // Every seventh text contains a quote and so grows by one byte when escaped: q"0 is written as
    // "q\"0". The others run from E7919 to E15830081, so the lengths vary as well.
    const std::string quoted = i % 7 == 0 ? "\"q\\\"" + std::to_string(i) + "\"" : "\"" + text + "\"";
    want += (i ? ",[" : "[") + quoted + "]";
  }
  want += "]";
  EXPECT_EQ("[" + w.view() + "]", want);
}

TEST(JsonWrite, StructureNumbersAndOrder) {
  JsonWriter w;
  w.begin_object();
  w.member("z", 1).member("a", std::vector<int>{1, -2}).member("n", std::nullopt);
  // After key() the next call supplies the value, be it an object, an array or raw text; member()
  // does both in one call.
  w.key("o").begin_object().end_object();
  w.key("e").begin_array().end_array();
  w.member("u", UINT64_MAX).member("i", INT64_MIN);
  // Whole doubles keep a fraction or an exponent, as in 1.0 and 1e20, so they read back as
  // floating point and not as integers.
  w.member("d", std::vector<double>{1.0, 1.5, 1e20, 1e-7, -0.25});
  // Raw text goes in as it stands, without quotes or escapes, so the caller must pass one complete
  // JSON value. The writer still adds the comma before its key.
  w.key("raw").raw("{\"k\":[]}");
  w.end_object();
  EXPECT_EQ(w.view(),
            R"({"z":1,"a":[1,-2],"n":null,"o":{},"e":[],"u":18446744073709551615,"i":-9223372036854775808,)"
            R"("d":[1.0,1.5,1e20,1e-7,-0.25],"raw":{"k":[]}})");
  EXPECT_EQ(to_json(std::vector<Status>{Status::Down, Status::Active}), R"(["down","active"])");
}

TEST(JsonWrite, PrettyStyle) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.begin_object();
  // The second map is empty on purpose: empty objects and arrays stay on one line as {} and [],
  // even inside an indented list.
  w.member("checks", std::vector<std::map<std::string, std::string>>{{{"detail", "x\ny"}, {"name", "dns"}}, {}});
  w.member("empty", std::vector<int>{});
  w.key("nested").begin_object().key("list").begin_array().value(1).value(true).end_array().end_object();
  w.member("ok", false);
  w.end_object();
  EXPECT_EQ(w.view(),
            "{\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"detail\": \"x\\ny\",\n"
            "      \"name\": \"dns\"\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      true\n"
            "    ]\n"
            "  },\n"
            "  \"ok\": false\n"
            "}");
  EXPECT_EQ(to_json_pretty(std::vector<int>{}), "[]");
  EXPECT_EQ(to_json_pretty(7), "7");
  // The pretty text parses to the same value as the compact one.
  auto back = parse_json_strict(w.view());
  ASSERT_TRUE(back.has_value());
  // Wraps the parsed tree to write it again in the compact style. Member order survives the trip,
  // so the texts can be compared directly.
  EXPECT_EQ(to_json(JsonValue(*back)), R"({"checks":[{"detail":"x\ny","name":"dns"},{}],"empty":[],)"
                                       R"("nested":{"list":[1,true]},"ok":false})");
}

}  // namespace
