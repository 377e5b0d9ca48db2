/*
 * Runs the extractors end to end: app builds a router whose handlers echo what they extracted, and
 * the tests send requests through call and compare status and body. The records above app are
 * shaped so that their field types and their order of declaration produce the messages expected in
 * the tables. A refusal reaches the test exactly as the handler got it, because each handler
 * returns the error unchanged. Tables list the accepted and refused inputs, and the failing input
 * is printed with most checks.
 */
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/testing/harness.hpp"

#include <gtest/gtest.h>

namespace mirvak::http {
namespace {

using boost::asio::awaitable;
using testing::call;

// Read both from JSON and from query text, through the one table of names below.
enum class Posting { Open, MembersOnly };
// Found through the argument's type, so it has to stand in the namespace of Posting; the value
// passed is ignored. The order here is the order in the "expected `open` or `membersOnly`"
// message.
constexpr std::array<std::pair<Posting, std::string_view>, 2> json_enum_names(Posting) {
  return {{{Posting::Open, "open"}, {Posting::MembersOnly, "membersOnly"}}};
}

// Nested in GroupCreate::items to give errors a path with an index, such as items[2].quotaBytes.
struct Row {
  std::optional<std::uint64_t> quota_bytes;
};
void json_fields(core::JsonFields& f, Row& r) { f.optional("quotaBytes", r.quota_bytes); }

struct GroupCreate {
  std::string address;
  std::string owner;
  std::vector<std::string> members;
  Posting posting = Posting::Open;
  std::vector<Row> items;
};
// address comes before owner, which is why "{}" is refused for address. An optional field whose
// member is not a std::optional keeps its default when absent, but an explicit null is refused, as
// the posting case shows.
void json_fields(core::JsonFields& f, GroupCreate& g) {
  f.required("address", g.address);
  f.required("owner", g.owner);
  f.optional("members", g.members);
  f.optional("posting", g.posting);
  f.optional("items", g.items);
}

// Every member may be absent, so "/list" alone is accepted. The types cover the unsigned, signed,
// text, bool and enum branches of read_form_value, each inside a std::optional.
struct ListParams {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
  std::optional<std::string> cell;
  std::optional<bool> deep;
  std::optional<std::int32_t> offset;
  std::optional<Posting> posting;
};
void form_fields(FormFields& f, ListParams& p) {
  f.optional("limit", p.limit);
  f.optional("cursor", p.cursor);
  f.optional("cell", p.cell);
  f.optional("deep", p.deep);
  f.optional("offset", p.offset);
  f.optional("posting", p.posting);
}

// Plain strings, both declared required: an absent one is refused, and an empty one would count as
// present.
struct Login {
  std::string user;
  std::string password;
};
void form_fields(FormFields& f, Login& l) {
  f.required("user", l.user);
  f.required("password", l.password);
}

// Builds a fresh router for each test.
Router app() {
  Router r;
  r.post("/groups", [](Request& req) -> awaitable<Response> {
    auto g = co_await json<GroupCreate>(req);
    if (!g) co_return std::move(g).error();
    co_return Response::text(200, g->address + "|" + g->owner + "|" + std::to_string(g->members.size()) + "|" +
                                      (g->posting == Posting::Open ? "open" : "membersOnly"));
  });
  r.get("/list", [](Request& req) -> awaitable<Response> {
    auto p = query<ListParams>(req);
    if (!p) co_return std::move(p).error();
    // deep, offset and posting are not echoed; the tests see them only through their refusals.
    co_return Response::text(200, "limit=" + (p->limit ? std::to_string(*p->limit) : "none") +
                                      " cursor=" + p->cursor.value_or("none") + " cell=" + p->cell.value_or("none"));
  });
  r.post("/login", [](Request& req) -> awaitable<Response> {
    auto l = co_await form<Login>(req);
    if (!l) co_return std::move(l).error();
    co_return Response::text(200, l->user + ":" + l->password);
  });
  r.get("/items/{id}/{name}", [](Request& req) -> awaitable<Response> {
    // 32 bits wide, which is where the `u32` in the expected message comes from.
    auto id = path_param<std::uint32_t>(req, "id");
    if (!id) co_return std::move(id).error();
    auto name = path_param<std::string>(req, "name");
    if (!name) co_return std::move(name).error();
    // "nope" is not in the route's pattern, so this must fail. The next statement reads error()
    // without a check and would be undefined if a value came back.
    auto missing = path_param<std::string>(req, "nope");
    co_return Response::text(200, std::to_string(*id) + " " + *name + " " + std::to_string(missing.error().status));
  });
  return r;
}

// An empty content_type sends no header at all. text is the start of the expected body in the JSON
// test and the whole of it in the form test.
struct Case {
  std::string content_type;
  std::string body;
  unsigned status;
  std::string text;
};

// Covers the three stages in the order json runs them: content type (415), syntax (400), shape
// (422). "{}" sent as "application/jsonx" gets 415 because the body is not looked at before the
// type is accepted.
TEST(Extract, JsonBodyRefusals) {
  const auto r = app();
  const std::string json = "application/json";
  const std::vector<Case> cases = {
      {json, R"({"address":"a@x","owner":"o","comment":"ignored"})", 200, "a@x|o|0|open"},
      {"application/json; charset=utf-8", R"({"owner":"o","address":"a@x","posting":"membersOnly"})", 200,
       "a@x|o|0|membersOnly"},
      {"Application/JSON", R"({"address":"a","owner":"o"})", 200, "a|o|0|open"},
      {"application/merge-patch+json", R"({"address":"a","owner":"o"})", 200, "a|o|0|open"},
      {"", R"({"address":"a","owner":"o"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"address":"a","owner":"o"})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {json, R"({"address":"a",)", 400, "Failed to parse the request body as JSON: "},
      {json, "", 400, "Failed to parse the request body as JSON: "},
      {json, R"({"address":"a","owner":"o"} x)", 400, "Failed to parse the request body as JSON: "},
      {json, "{}", 422, "Failed to deserialize the JSON body into the target type: missing field `address`"},
      {json, R"({"address":"a"})", 422, "Failed to deserialize the JSON body into the target type: missing field `owner`"},
      {json, R"({"address":"a","address":"b","owner":"o"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `address`"},
      {json, R"({"address":"a","owner":"o","posting":null})", 422,
       "Failed to deserialize the JSON body into the target type: posting: invalid type: null"},
      {json, R"({"address":"a","owner":"o","members":[1]})", 422,
       "Failed to deserialize the JSON body into the target type: members[0]: invalid type: integer `1`"},
      {json, R"({"address":"a","owner":"o","items":[{},{},{"quotaBytes":-1}]})", 422,
       "Failed to deserialize the JSON body into the target type: items[2].quotaBytes: invalid value: integer `-1`"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
    auto resp = call(r, "POST", "/groups", c.body, headers);
    EXPECT_EQ(resp.status, c.status) << c.body;
    // Only a prefix is compared, since the reader adds its own detail and position to the message.
    EXPECT_EQ(resp.body.substr(0, c.text.size()), c.text) << c.body;
    // Holds for accepted requests too, as the handlers also answer with Response::text.
    EXPECT_EQ(resp.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // The reader's messages end with where reading stopped.
  auto located = call(r, "POST", "/groups", "{}", {{"content-type", json}});
  // The column number is left out of the search so that the check does not depend on it.
  EXPECT_NE(located.body.find(" at line 1 column "), std::string::npos) << located.body;
}

TEST(Extract, QueryRefusals) {
  const auto r = app();
  const std::string prefix = "Failed to deserialize query string: ";
  // "%2B7" decodes to "+7", whose leading plus is allowed, while a bare "+" would become a blank.
  // The repeated "other" passes because undeclared names are not tracked. The last number is 2^64
  // - 1, the largest that fits.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"/list", "limit=none cursor=none cell=none"},
      {"/list?limit=5&cursor=t%2F1&other=x&other=y", "limit=5 cursor=t/1 cell=none"},
      {"/list?limit=%2B7&cell=", "limit=7 cursor=none cell="},
      {"/list?cursor=a+b%20c", "limit=none cursor=a b c cell=none"},
      {"/list?limit=18446744073709551615", "limit=18446744073709551615 cursor=none cell=none"},
  };
  for (const auto& [target, body] : ok) {
    auto resp = call(r, "GET", target);
    EXPECT_EQ(resp.status, 200u) << target;
    EXPECT_EQ(resp.body, body) << target;
  }
  // 18446744073709551616 is one too many: at its last digit v is 1844674407370955161 and the bound
  // is 1844674407370955160. -2147483649 is one below the 32-bit minimum. In the last case the
  // second "cell" ends the reading before "limit=x" is reached.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/list?limit=1&limit=2", "duplicate field `limit`"},
      {"/list?limit=x&limit=2", "limit: invalid digit found in string"},
      {"/list?limit=", "limit: cannot parse integer from empty string"},
      {"/list?limit", "limit: cannot parse integer from empty string"},
      {"/list?limit=-1", "limit: invalid digit found in string"},
      {"/list?limit=%2B", "limit: invalid digit found in string"},
      {"/list?limit=18446744073709551616", "limit: number too large to fit in target type"},
      {"/list?deep=yes", "deep: provided string was not `true` or `false`"},
      {"/list?offset=-2147483649", "offset: number too small to fit in target type"},
      {"/list?posting=closed", "posting: unknown variant `closed`, expected `open` or `membersOnly`"},
      {"/list?cell=a&cell=b&limit=x", "duplicate field `cell`"},
  };
  for (const auto& [target, message] : refused) {
    auto resp = call(r, "GET", target);
    EXPECT_EQ(resp.status, 400u) << target;
    EXPECT_EQ(resp.body, prefix + message) << target;
  }
}

// Form bodies and path parameters share the integer parser but word their refusals differently: a
// path error names the value and the type, not the parser's message.
TEST(Extract, FormAndPathRefusals) {
  const auto r = app();
  const std::string form = "application/x-www-form-urlencoded";
  // "p%26w+d" arrives as "p&w d": the escaped "&" does not split the pair. The fields may come in
  // either order, and "extra" is ignored.
  const std::vector<Case> cases = {
      {form, "user=ann&password=p%26w+d", 200, "ann:p&w d"},
      {form + "; charset=UTF-8", "password=x&user=bob&extra=1", 200, "bob:x"},
      {"", "user=a&password=b", 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"Application/x-www-form-urlencoded", "user=a&password=b", 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {form, "user=a", 422, "Failed to deserialize form body: missing field `password`"},
      {form, "user=a&user=b&password=c", 422, "Failed to deserialize form body: duplicate field `user`"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("content-type", c.content_type);
    auto resp = call(r, "POST", "/login", c.body, headers);
    EXPECT_EQ(resp.status, c.status) << c.body;
    EXPECT_EQ(resp.body, c.text) << c.body;
  }
  // The two escapes make up one "é", and the closing 500 is the status for the "nope" parameter.
  EXPECT_EQ(call(r, "GET", "/items/42/caf%C3%A9").body, "42 café 500");
  auto bad_int = call(r, "GET", "/items/4x2/n");
  EXPECT_EQ(bad_int.status, 400u);
  EXPECT_EQ(bad_int.body, "Invalid URL: Cannot parse `id` with value `\"4x2\"` to a `u32`");
  // 0xFF occurs nowhere in valid UTF-8. The id has to be a good number here, because the handler
  // reads it first.
  auto bad_utf8 = call(r, "GET", "/items/1/%FF");
  EXPECT_EQ(bad_utf8.status, 400u);
  EXPECT_EQ(bad_utf8.body, "Invalid URL: Invalid UTF-8 in `name`");
}

}  // namespace
}  // namespace mirvak::http
