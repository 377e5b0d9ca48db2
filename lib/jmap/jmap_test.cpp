/*
 * Exercises the JMAP request path from request text to answer: parsing the envelope, resolving
 * result references, dispatching calls, and writing the Response whole, in pieces or as a stream.
 * Most tests walk a table of cases in one loop, comparing parsed JSON unless the exact text
 * matters. DispatchTest opens a database in a temporary directory and sends bodies through
 * parse_request and dispatch with a small method table that a test may extend before it runs a
 * request. SideBySideTest adds handlers that log their starts and ends, and HandOffTest adds cell
 * records and goes through the HTTP router. Coroutines are driven to their end within each test,
 * by run_sync or a local io_context.
 */
#include "jmap/answer_stream.hpp"
#include "jmap/dispatch.hpp"
#include "jmap/envelope.hpp"
#include "jmap/jmap.hpp"
#include "jmap/resultref.hpp"
#include "jmap/state.hpp"

#include "core/bytes.hpp"

#include "cells/records.hpp"
#include "core/bytes.hpp"
#include "core/span.hpp"
#include "http/router.hpp"
#include "kv/database.hpp"
#include "store/keys/keyspace.hpp"
#include "kv/testing/kv_testing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <mutex>
#include <string>

namespace mirvak::jmap {
namespace {

namespace json = boost::json;

// Comparing parsed values makes a check blind to member order and spacing, so tests that care
// about either compare the text itself. Malformed text throws, which makes a mistyped expectation
// fail its test instead of comparing as null.
json::value parsed_json(std::string_view text) { return json::parse(text); }

// ---- An answer sent as it is made ------------------------------------------

// The body a stream gives for each order of the handler's and the
// dispatcher's steps: the Response's text around the answer once both the
// handler opened it and the dispatcher prepared it; ended whole by the
// route's finish() or by the handler's complete() (after which neither
// finish() nor fail() changes it), cut by fail() or by the dispatcher
// ending first.
TEST(AnswerStream, OrdersOfSteps) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    const char* body;  // nullptr: cut
  };
  // The text around the answer is "[A" and "]", open gives "{" and push gives "B}", so a whole
  // answer reads "[A{B}]". The case without a push reads "[A{]", which shows that the closing text
  // follows whatever was opened.
  const Case cases[] = {
      {"finished by the route", {"prepare", "open", "push", "finish", "ended"}, "[A{B}]"},
      {"completed by the handler", {"prepare", "open", "push", "complete", "fail", "ended"}, "[A{B}]"},
      {"completed before it was prepared", {"open", "push", "complete", "prepare", "ended"}, "[A{B}]"},
      {"completed, then finished", {"open", "complete", "prepare", "finish", "ended"}, "[A{]"},
      {"completed, never prepared", {"open", "push", "complete", "ended"}, nullptr},
      {"failed", {"prepare", "open", "push", "fail", "ended"}, nullptr},
      {"neither finished nor failed", {"prepare", "open", "push", "ended"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    AnswerStream stream(io.get_executor());
    // Every step is taken before anything reads the stream, so the stream has to hold its text
    // until the reader below comes. A case therefore checks the state that an order of steps
    // leaves behind, not a reader woken halfway.
    for (const auto& step : c.steps) {
      // prepare takes a function that makes the surrounding text: a list of pieces to go before
      // the answer, and the one text to go after it.
      if (step == "prepare")
        stream.prepare([] { return std::pair(std::vector<std::string>{"[A"}, std::string("]")); });
      else if (step == "open") EXPECT_TRUE(stream.open("{"));
      else if (step == "push") stream.push("B}");
      else if (step == "complete") stream.complete();
      else if (step == "finish") stream.finish();
      else if (step == "fail") stream.fail();
      else if (step == "ended") stream.dispatch_ended();
    }
    std::string body;
    bool cut = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          // next() gives one text at a time and an empty result at the end, while a cut answer
          // leaves it by an exception. Text received before a cut stays in body but is not
          // compared, so a cut case says nothing about how much was sent.
          try {
            while (auto text = co_await stream.next()) body += *text;
          } catch (const std::exception&) {
            cut = true;
          }
        },
        boost::asio::detached);
    io.run();
    if (c.body) {
      EXPECT_FALSE(cut);
      EXPECT_EQ(body, c.body);
    } else {
      EXPECT_TRUE(cut);
    }
  }
}

// ---- The envelope ---------------------------------------------------------

struct EnvelopeCase {
  const char* name;
  std::string body;
  const char* type;  // empty: accepted
  // Compared for accepted rows only; the refused rows leave it at its default.
  std::size_t calls = 0;
};

// Builds a request of n echo calls with the ids c0 to c(n-1). For n = 2 the calls are
// ["Core/echo",{},"c0"],["Core/echo",{},"c1"]; for n = 0 the list is empty. It serves both sides
// of the limit, kMaxCallsInRequest and one more.
std::string calls_of(std::size_t n) {
  std::string s = R"({"using":[],"methodCalls":[)";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"(["Core/echo",{},"c)") + std::to_string(i) + "\"]";
  return s + "]}";
}

TEST(Envelope, Table) {
  const EnvelopeCase cases[] = {
      {"empty request", R"({"using":[],"methodCalls":[]})", "", 0},
      {"order free, createdIds ignored", R"({"createdIds":{"x":"y"},"methodCalls":[["A/b",{},"c1"]],"using":["u"]})", "", 1},
      {"array form", R"([["urn:ietf:params:jmap:core"],[["Core/echo",{"a":1},"c1"]]])", "", 1},
      {"arguments of any type", R"({"using":[],"methodCalls":[["Core/echo","text","c1"]]})", "", 1},
      {"the limit of calls", calls_of(kMaxCallsInRequest), "", kMaxCallsInRequest},
      {"not JSON", "{\"using\":", "urn:ietf:params:jmap:error:notJSON"},
      {"trailing garbage", R"({"using":[],"methodCalls":[]} x)", "urn:ietf:params:jmap:error:notJSON"},
      {"empty body", "", "urn:ietf:params:jmap:error:notJSON"},
      {"a number", "5", "urn:ietf:params:jmap:error:notRequest"},
      {"using missing", R"({"methodCalls":[]})", "urn:ietf:params:jmap:error:notRequest"},
      {"methodCalls missing", R"({"using":[]})", "urn:ietf:params:jmap:error:notRequest"},
      {"using twice", R"({"using":[],"using":[],"methodCalls":[]})", "urn:ietf:params:jmap:error:notRequest"},
      {"using not strings", R"({"using":[1],"methodCalls":[]})", "urn:ietf:params:jmap:error:notRequest"},
      {"invocation of two", R"({"using":[],"methodCalls":[["Core/echo",{}]]})", "urn:ietf:params:jmap:error:notRequest"},
      {"name a number", R"({"using":[],"methodCalls":[[5,{},"c1"]]})", "urn:ietf:params:jmap:error:notRequest"},
      {"call id a number", R"({"using":[],"methodCalls":[["Core/echo",{},1]]})", "urn:ietf:params:jmap:error:notRequest"},
      {"array of three", R"([[],[],[]])", "urn:ietf:params:jmap:error:notRequest"},
      {"one call too many", calls_of(kMaxCallsInRequest + 1), "urn:ietf:params:jmap:error:limit"},
      {"createdIds null", R"({"createdIds":null,"using":[],"methodCalls":[]})", "", 0},
      {"createdIds not an object", R"({"createdIds":["x"],"using":[],"methodCalls":[]})",
       "urn:ietf:params:jmap:error:notRequest"},
      {"createdIds with a number", R"({"createdIds":{"x":1},"using":[],"methodCalls":[]})",
       "urn:ietf:params:jmap:error:notRequest"},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.body);
    // An accepted row has "" and not a null pointer, because the string_view made here reads up to
    // the terminator.
    if (std::string_view(c.type).empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().detail;
      EXPECT_EQ(r->calls.size(), c.calls) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().type, c.type) << c.name << ": " << r.error().detail;
      // Each refusal has the same status, whether the text is not JSON, not a request or over the
      // limit; only the type tells them apart.
      EXPECT_EQ(r.error().status, 400u) << c.name;
    }
  }
}

TEST(Envelope, LimitProblemNamesTheLimit) {
  // The expected text spells out 17 and 16, so it pins the value of kMaxCallsInRequest as well as
  // the wording. Changing the constant means changing this text too.
  auto r = parse_request(calls_of(kMaxCallsInRequest + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(parsed_json(problem_json(r.error())),
            parsed_json(R"({"detail":"the request has 17 method calls; at most 16 are allowed",
      "limit":"maxCallsInRequest","status":400,"type":"urn:ietf:params:jmap:error:limit"})"));
}

TEST(Envelope, ResponseWritesSortedArguments) {
  // The members are given out of order on both levels, b before a and d before c, and the result
  // is compared as text because parsed values would compare equal in any order. With no created
  // ids there is no createdIds member at all.
  JmapResponse r{{{"Core/echo", parsed_json(R"({"b":1,"a":{"d":2,"c":3}})"), "c1"}}, "0", std::nullopt};
  EXPECT_EQ(response_json(r), R"({"methodResponses":[["Core/echo",{"a":{"c":3,"d":2},"b":1},"c1"]],"sessionState":"0"})");
}

// A Response whose large answers are kept as text reads the same when the
// largest one's text becomes the buffer of the whole.
TEST(Envelope, ResponseAroundItsLargestAnswer) {
  // Two large texts of different sizes, with the largest neither first nor last, so that text must
  // be put both before and after it when its buffer is reused.
  const std::string big = "{\"list\":[\"" + std::string(70000, 'x') + "\"]}";
  const std::string bigger = "{\"list\":[\"" + std::string(90000, 'y') + "\"]}";
  // The fourth member is an answer kept as JSON text, and the value beside it stays null. The
  // first answer has no such text and is written from its value, so both kinds meet in one
  // Response.
  JmapResponse r{{{"Core/echo", parsed_json(R"({"b":1})"), "c0"},
                  {"Email/get", json::value(), "c1", big},
                  {"Email/get", json::value(), "c2", bigger},
                  {"Email/query", json::value(), "c3", R"({"ids":[]})"}},
                 "0",
                 std::map<std::string, std::string, std::less<>>{{"k", "E1"}}};
  // Writing from the lvalue leaves r intact, which gives the reference text before the second call
  // is allowed to take r's buffers.
  const std::string want = response_json(r);
  // This ties the reference text itself to the inputs: both large texts appear unchanged, in call
  // order and each with its own call id. Without it the next check would only show that the two
  // ways of writing agree.
  EXPECT_NE(want.find("[\"Email/get\"," + big + ",\"c1\"],[\"Email/get\"," + bigger + ",\"c2\"]"), std::string::npos);
  EXPECT_EQ(response_json(std::move(r)), want);
  // The same comparison with a single short answer. The literal below fixes the result, so the two
  // ways of writing cannot be wrong together here.
  JmapResponse small{{{"Email/query", json::value(), "c0", R"({"ids":[]})"}}, "0", std::nullopt};
  const std::string small_want = response_json(small);
  EXPECT_EQ(response_json(std::move(small)), small_want);
  EXPECT_EQ(small_want, R"({"methodResponses":[["Email/query",{"ids":[]},"c0"]],"sessionState":"0"})");
}

// The pieces a large Response is sent in make its text: each large answer
// its own piece, whatever its place (first, last, side by side, none).
TEST(Envelope, ResponseInPieces) {
  // Measured against the 256 passed to response_pieces below, a (313 characters) and b (513) are
  // large, while small (10) is not.
  const std::string a = "{\"list\":[\"" + std::string(300, 'a') + "\"]}";
  const std::string b = "{\"list\":[\"" + std::string(500, 'b') + "\"]}";
  const std::string small = R"({"ids":[]})";
  struct Case {
    std::string name;
    std::vector<std::string> texts;  // empty: an answer kept as a value
    std::size_t large_pieces;
  };
  // large_pieces counts the texts of the row that are longer than 256. An empty text stands for an
  // answer kept as a value, which is never counted as large.
  const std::vector<Case> cases = {
      {"none large", {small, "", small}, 0},
      {"first and last", {a, small, "", b}, 2},
      {"side by side", {small, a, b, small}, 2},
      {"alone", {b}, 1},
  };
  for (const auto& c : cases) {
    // Created ids are written after the answers, so they change the text that follows the last
    // large piece. Both forms are tried for each layout.
    for (const bool created : {false, true}) {
      JmapResponse r{{}, "7", std::nullopt};
      if (created) r.created_ids = std::map<std::string, std::string, std::less<>>{{"k", "E1"}};
      // An answer with an empty text gets a real value to write; one with a text gets a null
      // value, as the text is what must appear.
      for (std::size_t i = 0; i < c.texts.size(); ++i)
        r.responses.push_back({"Email/get", c.texts[i].empty() ? parsed_json(R"({"b":[1,2]})") : json::value(),
                               "c" + std::to_string(i), c.texts[i]});
      // The whole text has to be taken first, because response_pieces is given r to consume.
      const std::string want = response_json(r);
      const auto pieces = response_pieces(std::move(r), 256);
      // Each large answer is a piece with Response text on both sides of it, so n large answers
      // give n + 1 texts around them: 2 * 2 + 1 = 5 for "first and last". The count holds for
      // neighbours too, since the call id and the next method name still lie between them. With
      // none large, all of it is one piece.
      EXPECT_EQ(pieces.size(), c.large_pieces == 0 ? 1 : 2 * c.large_pieces + 1) << c.name;
      std::string got;
      for (const auto& p : pieces) got += p;
      EXPECT_EQ(got, want) << c.name << (created ? " with createdIds" : "");
    }
  }
}

// ---- Result references ----------------------------------------------------

std::vector<MethodResponse> earlier() {
  json::array many;
  for (int i = 0; i < 4097; ++i) many.push_back(i);
  // The odd member names are there for JSON Pointer escapes: "a/b" and "a~b" can only be reached
  // escaped, "~1" looks like an escape itself, and "" is reached by the path "/".
  json::value args = parsed_json(R"({"ids":["m1","m2"],"list":[{"id":"a","ids":["x","y"]},{"id":"b","ids":["z"]}],
      "nested":[[1,2],[3]],"a/b":1,"a~b":2,"~1":3,"":"empty","s":"text",
      "five":[0,1,2,3,4]})");
  args.get_object()["many"] = many;
  json::array wide;  // 60 x 50 = 3000 values through two "*" steps
  for (int i = 0; i < 60; ++i) {
    json::array inner;
    for (int k = 0; k < 50; ++k) inner.push_back(json::object{{"v", k}});
    wide.push_back(json::object{{"items", inner}});
  }
  args.get_object()["wide"] = wide;
  // The error for c0 comes first and the Email/query answer for c1 second. Tests that index this
  // list rely on that order.
  return {{"error", parsed_json(R"({"type":"unknownMethod"})"), "c0"}, {"Email/query", args, "c1"}};
}

// Builds a reference object; the defaults name the second response of earlier(), so most cases
// need to give only the path.
json::value ref(std::string_view path, std::string_view of = "c1", std::string_view name = "Email/query") {
  return json::object{{"resultOf", of}, {"name", name}, {"path", path}};
}

// The places of Email/query pages are found by id, a later page's place of
// an id replacing an earlier one, for the account first learnt of only, and
// no more than the cap.
TEST(KnownPlaces, PagesAreLookedUpById) {
  KnownPlaces known;
  // Gives the ids consecutive places in one mailbox, starting at first: {"E1","E2"} from 10 puts
  // E1 at 10 and E2 at 11. The places are filled before ids is moved away, since the loop still
  // needs its size.
  auto page = [](std::vector<std::string> ids, std::string mailbox, std::uint64_t first) {
    auto p = std::make_shared<EmailPage>();
    for (std::size_t i = 0; i < ids.size(); ++i) p->places.emplace_back(mailbox, first + i);
    p->ids = std::move(ids);
    return std::shared_ptr<const EmailPage>(std::move(p));
  };
  known.add_page("t", "a", page({"E1", "E2"}, "INBOX", 10));
  known.add_page("t", "b", page({"E3"}, "INBOX", 1));  // another account: not learnt
  // A page with ids but no places teaches nothing, which the lookup of E4 below confirms. The two
  // lists are matched by position, so the reader of a page has to cope with places being empty.
  auto no_places = std::make_shared<EmailPage>();
  no_places->ids = {"E4"};
  known.add_page("t", "a", no_places);
  ASSERT_TRUE(known.find("t", "a", "E2"));
  // The extra parentheses keep the comma in the template arguments from being taken as a separator
  // of the macro's arguments.
  EXPECT_EQ(*known.find("t", "a", "E2"), (std::pair<std::string, std::uint64_t>{"INBOX", 11}));
  // Only E2 is in this page, so only E2 moves; E1 keeps the place it got from the first one.
  known.add_page("t", "a", page({"E2"}, "Archive", 7));
  EXPECT_EQ(*known.find("t", "a", "E2"), (std::pair<std::string, std::uint64_t>{"Archive", 7}));
  EXPECT_EQ(*known.find("t", "a", "E1"), (std::pair<std::string, std::uint64_t>{"INBOX", 10}));
  // E3 came with a page for account b after a had been learnt, so it is found under neither
  // account.
  EXPECT_FALSE(known.find("t", "a", "E3"));
  EXPECT_FALSE(known.find("t", "b", "E3"));
  EXPECT_FALSE(known.find("t", "a", "E4"));
  std::vector<std::string> many;
  // With ten ids more than the cap, the tail cannot fit whatever was known before. F0 gets in, the
  // last id does not, and E1 is still found afterwards: a full table turns new ids away and does
  // not push out old ones.
  for (std::size_t i = 0; i < KnownPlaces::kMaxKnownPlaces + 10; ++i) many.push_back("F" + std::to_string(i));
  known.add_page("t", "a", page(many, "Big", 1));
  EXPECT_TRUE(known.find("t", "a", "F0"));
  EXPECT_FALSE(known.find("t", "a", many.back()));
  EXPECT_TRUE(known.find("t", "a", "E1"));
}

TEST(ResultRef, Paths) {
  const auto responses = earlier();
  struct Case {
    const char* path;
    const char* want;  // JSON of the value, or the description of the failure
    bool ok;
  };
  // 32 steps are still walked and fail on the missing "x"; 33 are refused for depth before the
  // missing member is noticed. Both strings must outlive the table, whose rows keep only their
  // c_str() pointers.
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += "/x";
  std::string too_deep = deep + "/x";
  const Case cases[] = {
      {"/ids", R"(["m1","m2"])", true},
      {"/list/*/id", R"(["a","b"])", true},
      {"/list/*/ids", R"(["x","y","z"])", true},
      {"/nested/*", "[1,2,3]", true},
      {"/five/0", "0", true},
      {"/five/+0", "0", true},
      {"/five/00", "0", true},
      {"/a~1b", "1", true},
      {"/a~0b", "2", true},
      {"/~01", "3", true},
      {"/", R"("empty")", true},
      {"/five/-", R"("-" is not an array index)", false},
      {"/five/", R"("" is not an array index)", false},
      {"/five/5", "index 5 is past the end of the referenced array", false},
      {"/nope", R"(no "nope" in the referenced result)", false},
      {"/s/x", R"(the path continues at "x" but the value there is not an object or array)", false},
      {"/list/*/id/*", "'*' was used where the value is not an array", false},
      {"/*", "'*' was used where the value is not an array", false},
      {"ids", "a JSON Pointer must be empty or begin with '/'", false},
      {deep.c_str(), R"(no "x" in the referenced result)", false},
      {too_deep.c_str(), "the path is too deep", false},
      {"/many/*", "the reference expands to more than 4096 values", false},
  };
  for (const auto& c : cases) {
    auto r = resultref::resolve_one(ref(c.path), responses);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << json::serialize(r.error());
      EXPECT_EQ(*r, parsed_json(c.want)) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      // The whole error object is compared, so an additional member would fail as well. The
      // parentheses are needed because commas inside braces would split the macro's arguments.
      EXPECT_EQ(r.error(), (json::value{{"description", c.want}, {"type", "invalidResultReference"}})) << c.path;
    }
  }
  // The empty path refers to the whole of the answer's arguments, here those of c1 at index 1.
  auto whole = resultref::resolve_one(ref(""), responses);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, responses[1].arguments);
  auto wide = resultref::resolve_one(ref("/wide/*/items/*/v"), responses);
  ASSERT_TRUE(wide) << json::serialize(wide.error());
  // 60 times 50 values, under the limit, show that two "*" steps in one path flatten into a single
  // list.
  EXPECT_EQ(wide->get_array().size(), 3000u);
  json::array exact;
  for (int i = 0; i < 4096; ++i) exact.push_back(i);
  std::vector<MethodResponse> at_limit{{"X/y", json::object{{"l", exact}}, "c9"}};
  EXPECT_TRUE(resultref::resolve_one(ref("/l/*", "c9", "X/y"), at_limit));
}

TEST(ResultRef, Resolve) {
  const auto responses = earlier();
  struct Case {
    const char* name;
    const char* args;
    const char* want;  // resolved arguments or the error object
    bool ok;
  };
  // A resolved "#ids" is replaced by "ids", and arguments that are not an object pass through
  // unchanged. A reference matches on both the call id and the name of the response, so c0, which
  // was answered as "error", cannot be reached as "Email/query" but can be as "error". When
  // several references are bad, the names' order and not the text's order picks the one reported:
  // "#a" wins over "#b" although it is written second.
  const Case cases[] = {
      {"no references", R"({"a":1,"b":[2]})", R"({"a":1,"b":[2]})", true},
      {"not an object", R"("text")", R"("text")", true},
      {"ids from c1", R"({"accountId":"x","#ids":{"resultOf":"c1","name":"Email/query","path":"/ids"}})",
       R"({"accountId":"x","ids":["m1","m2"]})", true},
      {"only answered as error",
       R"({"#ids":{"resultOf":"c0","name":"Email/query","path":"/ids"}})",
       R"({"type":"invalidResultReference","description":"no earlier method call with id \"c0\" answered as \"Email/query\""})",
       false},
      {"error responses can be referenced", R"({"#t":{"resultOf":"c0","name":"error","path":"/type"}})",
       R"({"t":"unknownMethod"})", true},
      {"both given", R"({"ids":[],"#ids":{"resultOf":"c1","name":"Email/query","path":"/ids"}})",
       R"({"type":"invalidArguments","description":"\"#ids\" and \"ids\" were both given; use one or the other"})",
       false},
      {"not an object", R"({"#ids":"c1"})",
       R"({"type":"invalidResultReference","description":"a result reference must be an object"})", false},
      {"a member missing", R"({"#ids":{}})",
       R"({"type":"invalidResultReference","description":"a result reference needs resultOf, name and path, all strings"})",
       false},
      {"first in name order decides", R"({"#b":{"resultOf":"c1","name":"Email/query","path":"/nope"},"#a":5})",
       R"({"type":"invalidResultReference","description":"a result reference must be an object"})", false},
  };
  for (const auto& c : cases) {
    auto r = resultref::resolve(parsed_json(c.args), responses);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << json::serialize(r.error());
      EXPECT_EQ(*r, parsed_json(c.want)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), parsed_json(c.want)) << c.name;
    }
  }
}

// ---- Dispatch -------------------------------------------------------------

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() : db_(open()), state_{store::Store(db_, nullptr), std::nullopt, "", nullptr, std::nullopt} {}

  // Failure is thrown because this runs while the members are being initialised, where a fatal
  // gtest assertion cannot be used.
  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }

  // A refusal by the parser and one by the dispatcher come back as the same kind of Problem. An
  // exception from a handler is not turned into one; it leaves this function, and a test may
  // expect it. rows_ is read at each call, so rows added or changed beforehand count.
  std::expected<JmapResponse, Problem> run(std::string_view body) {
    auto req = parse_request(body);
    if (!req) return std::unexpected(req.error());
    return kv::testing::run_sync(dispatch(state_, identity_, std::move(*req), rows_));
  }

  // Goes through response_json, so each dispatch table checks the written form too. A refused
  // request is reported as a failure here and yields null, which then fails the caller's
  // comparison as well.
  json::value responses(std::string_view body) {
    auto r = run(body);
    if (!r) {
      ADD_FAILURE() << r.error().detail;
      return nullptr;
    }
    return parsed_json(response_json(*r)).at("methodResponses");
  }

  // The order of these members matters: db_ is opened inside dir_, and state_ is built on db_.
  // They are initialised in the order declared and destroyed in reverse, so dir_ has to come
  // first.
  kv::testing::TempDir dir_;
  kv::Database db_;
  JmapState state_;
  Identity identity_{"Alice@example.org", "t1", "Alice@example.org"};
  // Core/echo and a method that binds the account and answers with it.
  std::vector<MethodRow> rows_ = {
      method_table()[0],
      {"Test/account", true,
       [](const CallContext& ctx, json::value) -> boost::asio::awaitable<json::value> {
         // The true in this row has the dispatcher bind the account named by accountId before the
         // handler starts, so ctx.account can be used without a check. Rows with false, as added
         // by other tests, accept arguments without an accountId.
         co_return json::object{{"accountId", ctx.account->account_id}, {"tenant", ctx.account->tenant}};
       }},
  };
};

TEST_F(DispatchTest, Table) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // methodResponses
  };
  // A call that fails is answered as "error" in its own place and the calls after it still run.
  // Method names are matched exactly, so "core/echo" is unknown, while account ids are matched
  // regardless of case. When two calls share an id, a reference to it reads the first answer that
  // fits: n is 1 and not 2.
  const Case cases[] = {
      {"empty", R"({"using":[],"methodCalls":[]})", "[]"},
      {"echo", R"({"using":["urn:ietf:params:jmap:core"],"methodCalls":[["Core/echo",{"a":1},"c1"],["Core/echo",[1,"x"],"c2"]]})",
       R"([["Core/echo",{"a":1},"c1"],["Core/echo",[1,"x"],"c2"]])"},
      {"unknown method between", R"({"using":[],"methodCalls":[["Core/echo",{},"c1"],["core/echo",{},"c2"],["Core/echo",{"z":0},"c3"]]})",
       R"([["Core/echo",{},"c1"],["error",{"type":"unknownMethod"},"c2"],["Core/echo",{"z":0},"c3"]])"},
      {"reference across calls",
       R"({"using":[],"methodCalls":[["Core/echo",{"ids":["a","b"]},"c1"],["Core/echo",{"#x":{"resultOf":"c1","name":"Core/echo","path":"/ids/1"}},"c2"]]})",
       R"([["Core/echo",{"ids":["a","b"]},"c1"],["Core/echo",{"x":"b"},"c2"]])"},
      {"failed reference, later calls run",
       R"({"using":[],"methodCalls":[["Core/echo",{"#x":{"resultOf":"c9","name":"Core/echo","path":""}},"c1"],["Core/echo",{},"c2"]]})",
       R"([["error",{"description":"no earlier method call with id \"c9\" answered as \"Core/echo\"","type":"invalidResultReference"},"c1"],["Core/echo",{},"c2"]])"},
      {"same call id twice", R"({"using":[],"methodCalls":[["Core/echo",{"n":1},"c"],["Core/echo",{"n":2},"c"],["Core/echo",{"#n":{"resultOf":"c","name":"Core/echo","path":"/n"}},"d"]]})",
       R"([["Core/echo",{"n":1},"c"],["Core/echo",{"n":2},"c"],["Core/echo",{"n":1},"d"]])"},
      {"account in another case", R"({"using":[],"methodCalls":[["Test/account",{"accountId":"alice@EXAMPLE.org"},"c1"]]})",
       R"([["Test/account",{"accountId":"Alice@example.org","tenant":"t1"},"c1"]])"},
      {"another account", R"({"using":[],"methodCalls":[["Test/account",{"accountId":"bob@example.org"},"c1"]]})",
       R"([["error",{"type":"accountNotFound"},"c1"]])"},
      {"account missing, empty, a number",
       R"({"using":[],"methodCalls":[["Test/account",{},"c1"],["Test/account",{"accountId":""},"c2"],["Test/account",{"accountId":5},"c3"]]})",
       R"([["error",{"description":"accountId required","type":"invalidArguments"},"c1"],["error",{"description":"accountId required","type":"invalidArguments"},"c2"],["error",{"description":"accountId required","type":"invalidArguments"},"c3"]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(responses(c.body), parsed_json(c.want)) << c.name;
}

// The Request's creation ids: seeded by "createdIds", extended by each
// creation, read by later calls, and sent back when the Request had them.
TEST_F(DispatchTest, CreationIdsLastTheRequest) {
  // Takes each member of its arguments as a creation id and the id made for it, so {"k":"M1"}
  // records M1 under k. Its empty answer leaves the effect to be seen only through Test/resolve or
  // the Response's createdIds.
  rows_.push_back({"Test/create", false, [](const CallContext& ctx, json::value args) -> boost::asio::awaitable<json::value> {
                     for (const auto& kv : args.as_object()) ctx.created(kv.key(), kv.value().as_string());
                     co_return json::object{};
                   }});
  rows_.push_back({"Test/resolve", false, [](const CallContext& ctx, json::value args) -> boost::asio::awaitable<json::value> {
                     json::object out;
                     // Looks up each string and reports a failed lookup as null, so it stays
                     // visible in the answer. "#k" is looked up among the creation ids, "k"
                     // without the mark is returned as it stands, and a lone "#" resolves to
                     // nothing.
                     for (const auto& id : args.as_array()) {
                       auto got = ctx.resolve_id(id.as_string());
                       out[id.as_string()] = got ? json::value(*got) : json::value(nullptr);
                     }
                     co_return out;
                   }});
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // the Response
  };
  // In the second case a starts as X1 and the first call reads that; the creation then overwrites
  // it with Y1 and adds c, and the last call sees Y1, X2 and Y3. The ids go back only if the
  // request had a createdIds member, even an empty one; in the first case they are used but not
  // sent.
  const Case cases[] = {
      {"within the Request, no createdIds given: none sent back",
       R"({"using":[],"methodCalls":[["Test/create",{"k":"M1"},"c1"],["Test/resolve",["#k","#j","k","#"],"c2"]]})",
       R"({"methodResponses":[["Test/create",{},"c1"],["Test/resolve",{"#k":"M1","#j":null,"k":"k","#":null},"c2"]],"sessionState":"0"})"},
      {"seeded, replaced and extended",
       R"({"createdIds":{"a":"X1","b":"X2"},"using":[],"methodCalls":[["Test/resolve",["#a"],"c1"],["Test/create",{"a":"Y1","c":"Y3"},"c2"],["Test/resolve",["#a","#b","#c"],"c3"]]})",
       R"({"methodResponses":[["Test/resolve",{"#a":"X1"},"c1"],["Test/create",{},"c2"],["Test/resolve",{"#a":"Y1","#b":"X2","#c":"Y3"},"c3"]],"createdIds":{"a":"Y1","b":"X2","c":"Y3"},"sessionState":"0"})"},
      {"an empty createdIds comes back with what was created",
       R"({"createdIds":{},"using":[],"methodCalls":[["Test/create",{"n":"Z"},"c1"]]})",
       R"({"methodResponses":[["Test/create",{},"c1"]],"createdIds":{"n":"Z"},"sessionState":"0"})"},
  };
  for (const auto& c : cases) {
    auto r = run(c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(parsed_json(response_json(*r)), parsed_json(c.want)) << c.name;
  }
  // Compared as text to fix where createdIds stands: after methodResponses and before
  // sessionState. It also shows that ids come back when no call ran at all.
  auto r = run(R"({"createdIds":{"x":"y"},"using":[],"methodCalls":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(response_json(*r), R"({"methodResponses":[],"createdIds":{"x":"y"},"sessionState":"0"})");
}

TEST(Dispatch, IfInStateTable) {
  struct Case {
    const char* args;
    const char* want;  // null: the method goes on
  };
  // The current state is "7" for every row. Null counts as not given, but an empty string is a
  // state that does not match. The number 7 is refused for its type even though its digits agree.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"ifInState":null})", nullptr},
      {R"({"ifInState":"7"})", nullptr},
      {R"({"ifInState":"6"})", R"({"description":"the account has changed since that state; re-read and retry","type":"stateMismatch"})"},
      {R"({"ifInState":""})", R"({"description":"the account has changed since that state; re-read and retry","type":"stateMismatch"})"},
      {R"({"ifInState":7})", R"({"description":"ifInState must be a state string or null","type":"invalidArguments"})"},
  };
  for (const auto& c : cases) {
    auto got = check_if_in_state(parsed_json(c.args), "7");
    if (!c.want) {
      EXPECT_FALSE(got) << c.args;
    } else {
      ASSERT_TRUE(got) << c.args;
      EXPECT_EQ(*got, parsed_json(c.want)) << c.args;
    }
  }
}

// Each handler with a span name runs inside that span; the others in none.
TEST_F(DispatchTest, HandlersRunInTheirSpans) {
  struct Recorder : core::trace::SpanExporter {
    void submit(core::trace::SpanData span) noexcept override {
      // The list is guarded because the exporter interface does not promise here which thread
      // hands over a span.
      std::lock_guard lock(mu);
      names.push_back(span.name);
    }
    std::mutex mu;
    std::vector<std::string> names;
  } recorder;
  // Index 1 is Test/account in the fixture's table. Core/echo keeps no span name, so the one call
  // that should be recorded is the accepted Test/account.
  rows_[1].span = "jmap.test_account";
  core::trace::install_exporter(&recorder);
  auto r = run(R"({"using":[],"methodCalls":[["Core/echo",{},"c1"],["Test/account",{"accountId":"Alice@example.org"},"c2"],)"
               R"(["Test/account",{"accountId":"Bob@example.org"},"c3"]]})");
  // The exporter is taken out before the assertion, because a failed ASSERT_TRUE returns at once
  // and would leave a pointer to the local recorder installed.
  core::trace::install_exporter(nullptr);
  ASSERT_TRUE(r);
  // The refused call (another account) never reaches its handler.
  EXPECT_EQ(recorder.names, std::vector<std::string>{"jmap.test_account"});
  // The server's table names the spans the handlers run in.
  for (const auto& row : method_table()) {
    if (row.name == "Email/get") {
      EXPECT_EQ(row.span, "jmap.email_get");
    } else if (row.name == "Core/echo" || row.name.ends_with("queryChanges")) {
      EXPECT_TRUE(row.span.empty()) << row.name;
    }
  }
}

TEST_F(DispatchTest, UnknownCapabilityRunsNothing) {
  // The second value is the core capability in capitals, so capability names are matched exactly.
  // One unknown name refuses the whole request with a problem, although a known capability stands
  // before it and the call itself is valid.
  for (const char* cap : {"urn:ietf:params:jmap:websocket", "URN:IETF:PARAMS:JMAP:CORE"}) {
    auto r = run(std::string(R"({"using":["urn:ietf:params:jmap:core",")") + cap +
                 R"("],"methodCalls":[["Core/echo",{},"c1"]]})");
    ASSERT_FALSE(r) << cap;
    EXPECT_EQ(parsed_json(problem_json(r.error())),
              (json::value{{"detail", std::string("unknown capability: ") + cap},
                           {"status", 400},
                           {"type", "urn:ietf:params:jmap:error:unknownCapability"}}));
  }
}

// ---- Calls side by side ---------------------------------------------------

// A table of read-only methods (by their names: Email/get, Email/query,
// Thread/get) and one that writes (Email/set), each of them logging when it
// starts and ends, so the order the dispatcher ran them in shows.
class SideBySideTest : public DispatchTest {
 protected:
  // {"n": name, "turns": k}: logs "+name", gives up its thread k times,
  // logs "-name", answers {"n": name}. {"fail": true}: answers a method
  // error instead; {"throw": true}: throws. {"wait": gate}: waits until a
  // later call opens the gate ({"open": gate}), or for 3 s at most, and
  // answers whether it was opened. An "m" is answered as it came.
  // {"hook": true}: posts hook_ when it starts.
  SideBySideTest() {
    // The handler captures shared pointers, so the log and counters are the same ones the test
    // reads. A coroutine lambda reaches its captures through the closure and not through its own
    // frame, so the closure, kept in rows_, must outlive the running call.
    auto handler = [log = log_, gates = gates_, peak = peak_, hook = hook_](
                       const CallContext&, json::value args) -> boost::asio::awaitable<json::value> {
      auto& o = args.as_object();
      const std::string n = o.contains("n") ? std::string(o.at("n").as_string()) : std::string();
      auto ex = co_await boost::asio::this_coro::executor;
      // Logged before the first point where the call can give up its thread, so the "+" entries
      // follow the order in which the calls were started.
      log->push_back("+" + n);
      // Counts this call as running for as long as it lives, on every way out, including a throw.
      // Two overlapping calls take the pair from (0,0) to (1,1) and (2,2), then back to (0,2):
      // first is the present count and second the highest seen.
      struct Running {
        std::pair<std::size_t, std::size_t>& peak;
        explicit Running(std::pair<std::size_t, std::size_t>& p) : peak(p) {
          peak.second = std::max(peak.second, ++peak.first);
        }
        ~Running() { --peak.first; }
      } running(*peak);
      // The hook is posted and not called, so it runs from the event loop once this call gives up
      // its thread, never in the middle of it. An unset hook is an empty function and is skipped.
      if (o.contains("hook") && *hook) boost::asio::post(ex, *hook);
      if (auto* g = o.if_contains("open")) {
        const std::string name(g->as_string());
        // The gate is remembered as open before a waiting call is looked for, so the order does
        // not matter: a call that comes later finds it in opened, and one already waiting is woken
        // by cancelling its timer.
        gates->opened.insert(name);
        if (auto it = gates->waiting.find(name); it != gates->waiting.end()) it->second->cancel();
      }
      bool opened = false;
      if (auto* g = o.if_contains("wait")) {
        const std::string name(g->as_string());
        opened = gates->opened.contains(name);
        if (!opened) {
          // The time limit turns a missing overlap into a wrong answer, "opened" false, and not
          // into a test that hangs.
          boost::asio::steady_timer timer(ex, std::chrono::seconds(3));
          gates->waiting[name] = &timer;
          // The outcome is taken as a value so that a cancelled wait does not throw. The next line
          // can then remove the pointer to this local timer before the timer goes away.
          auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
          gates->waiting.erase(name);
          // A timer that ran out reports no error; operation_aborted means it was cancelled, which
          // is how an opened gate wakes the call.
          opened = ec == boost::asio::error::operation_aborted;
        }
      }
      const std::int64_t turns = o.contains("turns") ? o.at("turns").as_int64() : 0;
      // Each turn sends the call to the back of the executor's queue and lets other ready calls
      // run. This gives overlaps that depend on the order of queued work and not on the clock.
      for (std::int64_t i = 0; i < turns; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      // Logged before a throw or an error answer, so "-n" also marks the end of a call that fails.
      log->push_back("-" + n);
      if (o.contains("throw")) throw std::runtime_error("handler failed");
      // An answer of this shape is reported under the name "error", which is why a reference to
      // the method's own name then fails and one to "error" works.
      if (o.contains("fail")) co_return json::object{{"type", "serverFail"}};
      json::object out{{"n", n}};
      if (o.contains("wait")) out["opened"] = opened;
      if (auto* m = o.if_contains("m")) out["m"] = *m;
      co_return out;
    };
    // All four names share one handler, so any difference in how their calls are ordered comes
    // from the name alone. The fixture's own rows stay in front, which keeps Core/echo available.
    for (const char* name : {"Email/get", "Email/query", "Thread/get", "Email/set"})
      rows_.push_back({name, false, handler});
  }

  // The log's entries, joined by spaces.
  std::string log() const {
    std::string out;
    for (const auto& e : *log_) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  // Position of the entry's first occurrence. An entry that is absent gives log_->size(), so a
  // test can state that a call never started by comparing with the size, or that it did by
  // requiring less.
  std::size_t at(std::string_view entry) const {
    return static_cast<std::size_t>(std::find(log_->begin(), log_->end(), entry) - log_->begin());
  }

  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  // The gates opened, and the calls waiting for one (their own timers).
  struct Gates {
    std::set<std::string> opened;
    std::map<std::string, boost::asio::steady_timer*> waiting;
  };
  std::shared_ptr<Gates> gates_ = std::make_shared<Gates>();
  // What {"hook": true} posts when its call starts.
  std::shared_ptr<std::function<void()>> hook_ = std::make_shared<std::function<void()>>();
  // Calls running now, and the most at once.
  std::shared_ptr<std::pair<std::size_t, std::size_t>> peak_ = std::make_shared<std::pair<std::size_t, std::size_t>>();
};

TEST(Dispatch, ReadOnlyMethods) {
  // Each name here may run beside others. Membership is decided per method and not by the part
  // after the slash alone, as the next list has get and query names that are not in it.
  for (const char* name : {"Email/get", "Email/query", "Email/changes", "Email/queryChanges", "Thread/get",
                           "Core/echo", "SearchSnippet/get", "Identity/get", "Quota/query", "CalendarEvent/query"})
    EXPECT_TRUE(read_only_method(name)) << name;
  // Mailbox/get and Mailbox/query do not count as read-only here despite their names. The match is
  // exact, so another case, a trailing space or an empty name is not read-only either.
  for (const char* name : {"Email/set", "Email/copy", "Email/import", "EmailSubmission/set", "Mailbox/set",
                           "Mailbox/get", "Mailbox/query", "ContactCard/copy", "Blob/copy", "email/get", "Email/get ", ""})
    EXPECT_FALSE(read_only_method(name)) << name;
  // At least two calls must be allowed in flight, or the test with a gate opened by the second
  // call could not pass.
  EXPECT_GE(max_calls_in_flight(), 2u);
  EXPECT_LE(max_calls_in_flight(), 8u);
}

// Two reads overlap: the first waits for a gate only the second opens.
TEST_F(SideBySideTest, ReadsRunTogether) {
  // Run one after the other, the first call would wait out its timer and answer "opened" false.
  // The call that finishes its waiting later still comes first in the answer.
  auto got = responses(R"({"using":[],"methodCalls":[["Email/get",{"n":"a","wait":"g"},"c1"],)"
                       R"(["Thread/get",{"n":"b","open":"g"},"c2"]]})");
  EXPECT_EQ(got, parsed_json(R"([["Email/get",{"n":"a","opened":true},"c1"],["Thread/get",{"n":"b"},"c2"]])"));
}

// The order the calls run in, and the answers in call order whatever the
// order they finished in.
TEST_F(SideBySideTest, ReferencesAndWritesOrderTheCalls) {
  struct Case {
    const char* name;
    const char* calls;
    const char* want;  // methodResponses
    // Log entries that must come before others: "x<y".
    std::vector<std::pair<const char*, const char*>> before;
    const char* log = nullptr;  // the whole log, when it is fixed
  };
  // In the first case q gives up its thread six times; t starts and ends meanwhile, while g may
  // start only after "-q" because its argument m is q's answer. In the last case g takes the value
  // of the first call named c, yet still waits for the second, since the id alone does not say
  // which of them will fit.
  const Case cases[] = {
      {"a reference waits for the call it names, the others do not",
       R"(["Email/query",{"n":"q","turns":6},"c1"],["Email/get",{"n":"g","#m":{"resultOf":"c1","name":"Email/query","path":"/n"}},"c2"],)"
       R"(["Thread/get",{"n":"t"},"c3"])",
       R"([["Email/query",{"n":"q"},"c1"],["Email/get",{"m":"q","n":"g"},"c2"],["Thread/get",{"n":"t"},"c3"]])",
       {{"-q", "+g"}, {"+t", "-q"}, {"-t", "-q"}}},
      {"a write waits for every earlier call and holds back every later one",
       R"(["Email/get",{"n":"a","turns":3},"c1"],["Thread/get",{"n":"b","turns":1},"c2"],["Email/set",{"n":"s","turns":2},"c3"],)"
       R"(["Email/get",{"n":"c","turns":1},"c4"],["Email/query",{"n":"d"},"c5"])",
       R"([["Email/get",{"n":"a"},"c1"],["Thread/get",{"n":"b"},"c2"],["Email/set",{"n":"s"},"c3"],)"
       R"(["Email/get",{"n":"c"},"c4"],["Email/query",{"n":"d"},"c5"]])",
       {{"+b", "-a"}, {"+d", "-c"}},
       nullptr},
      {"a write first and last",
       R"(["Email/set",{"n":"s","turns":2},"c1"],["Email/get",{"n":"a","turns":1},"c2"],["Email/set",{"n":"u"},"c3"])",
       R"([["Email/set",{"n":"s"},"c1"],["Email/get",{"n":"a"},"c2"],["Email/set",{"n":"u"},"c3"]])", {},
       "+s -s +a -a +u -u"},
      {"a failed call leaves the independent ones alone; a reference to its name fails",
       R"(["Email/query",{"n":"f","fail":true,"turns":2},"c1"],["Thread/get",{"n":"t"},"c2"],)"
       R"(["Email/get",{"#n":{"resultOf":"c1","name":"Email/query","path":"/n"}},"c3"],)"
       R"(["Core/echo",{"#t":{"resultOf":"c1","name":"error","path":"/type"}},"c4"])",
       R"([["error",{"type":"serverFail"},"c1"],["Thread/get",{"n":"t"},"c2"],)"
       R"(["error",{"description":"no earlier method call with id \"c1\" answered as \"Email/query\"","type":"invalidResultReference"},"c3"],)"
       R"(["Core/echo",{"t":"serverFail"},"c4"]])",
       {{"+t", "-f"}}},
      {"the same call id twice: a reference waits for both",
       R"(["Email/query",{"n":"x","turns":4},"c"],["Email/query",{"n":"y"},"c"],)"
       R"(["Email/get",{"n":"g","#m":{"resultOf":"c","name":"Email/query","path":"/n"}},"d"])",
       R"([["Email/query",{"n":"x"},"c"],["Email/query",{"n":"y"},"c"],["Email/get",{"m":"x","n":"g"},"d"]])",
       {{"-x", "+g"}, {"-y", "+g"}}},
  };
  for (const auto& c : cases) {
    // The cases reuse the short names, so entries left by an earlier case would make the positions
    // meaningless.
    log_->clear();
    EXPECT_EQ(responses(std::string(R"({"using":[],"methodCalls":[)") + c.calls + "]}"), parsed_json(c.want)) << c.name;
    for (const auto& [x, y] : c.before) EXPECT_LT(at(x), at(y)) << c.name << ": " << x << " before " << y << " in " << log();
    // Only the case with writes at both ends has a single possible log, because nothing may
    // overlap a write.
    if (c.log) {
      EXPECT_EQ(log(), c.log) << c.name;
    }
  }
  // The write case: every entry of a and b before s, s before c and d.
  log_->clear();
  // Runs the second row of the table again and checks every early entry against the start of the
  // write, and every late one against its end. The index ties this to the order of the rows. The
  // answers were compared in the loop, so they are dropped here.
  responses(std::string(R"({"using":[],"methodCalls":[)") + cases[1].calls + "]}");
  for (const char* early : {"+a", "-a", "+b", "-b"}) EXPECT_LT(at(early), at("+s")) << log();
  for (const char* late : {"+c", "-c", "+d", "-d"}) EXPECT_GT(at(late), at("-s")) << log();
}

// However many reads a Request holds, at most max_calls_in_flight() run at
// once.
TEST_F(SideBySideTest, CallsInFlightAreBounded) {
  // Sixteen reads, more than the highest bound allowed for max_calls_in_flight(), and each takes
  // three turns so that the earlier ones are still running when later ones could start.
  std::string calls;
  for (int i = 0; i < 16; ++i)
    calls += std::string(i ? "," : "") + R"(["Email/get",{"n":")" + std::to_string(i) + R"(","turns":3},"c)" +
             std::to_string(i) + R"("])";
  auto got = responses(R"({"using":[],"methodCalls":[)" + calls + "]}");
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.as_array().size(), 16u);
  // Index 2 of a method response is its call id; finding c0 to c15 in order shows that the bound
  // does not disturb the order of the answers.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got.as_array()[i].as_array()[2], json::value("c" + std::to_string(i)));
  // Equality and not just an upper bound: the dispatcher has to use all the places it has.
  EXPECT_EQ(peak_->second, max_calls_in_flight());
}

// A call that throws: the calls running beside it finish, nothing starts
// after it, and the exception leaves dispatch.
TEST_F(SideBySideTest, AThrowingCallStopsTheRequest) {
  // x throws without giving up its thread, while t still needs three turns. The write s has to
  // wait for both, and z has to wait for s, so neither can have started by the time of the
  // failure.
  EXPECT_THROW(run(R"({"using":[],"methodCalls":[["Email/get",{"n":"x","throw":true},"c1"],)"
                   R"(["Thread/get",{"n":"t","turns":3},"c2"],["Email/set",{"n":"s"},"c3"],["Email/get",{"n":"z"},"c4"]]})"),
               std::runtime_error);
  EXPECT_EQ(at("+s"), log_->size()) << log();
  EXPECT_EQ(at("+z"), log_->size()) << log();
  // The "-t" entry is there only if dispatch let t finish before passing the exception on.
  EXPECT_LT(at("-t"), log_->size()) << log();
}

// A Request cancelled while its calls run: nothing more starts, and
// dispatch ends only after every started call has.
TEST_F(SideBySideTest, ACancelledRequestAwaitsItsCalls) {
  // a waits for a gate that b opens as it starts, and b also posts the hook that cancels the
  // request. b then has twenty turns left, so the cancellation arrives while it is running and
  // while the write s is still held back by both reads.
  auto req = parse_request(R"({"using":[],"methodCalls":[["Email/get",{"n":"a","wait":"g"},"c1"],)"
                           R"(["Thread/get",{"n":"b","turns":20,"hook":true,"open":"g"},"c2"],["Email/set",{"n":"s"},"c3"]]})");
  ASSERT_TRUE(req);
  boost::asio::io_context io;
  // Terminal is the kind of cancellation that a coroutine started by co_spawn heeds by default.
  // The signal must outlive the loop, because the hook refers to it and runs inside io.run().
  boost::asio::cancellation_signal cancel;
  *hook_ = [&] { cancel.emit(boost::asio::cancellation_type::terminal); };
  int ended = 0;
  std::exception_ptr failure;
  // Starts at a number that three calls cannot reach, so the check for zero passes only if the
  // completion handler has set it.
  std::size_t running_at_end = 99;
  boost::asio::co_spawn(io, dispatch(state_, identity_, std::move(*req), rows_),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                          ++ended;
                          failure = e;
                          running_at_end = peak_->first;
                        }));
  io.run();
  EXPECT_EQ(ended, 1);
  // Zero here means that no started call outlived dispatch; the "-a" and "-b" entries below show
  // that both reached their end and were not dropped halfway.
  EXPECT_EQ(running_at_end, 0u);
  EXPECT_TRUE(failure);
  EXPECT_EQ(at("+s"), log_->size()) << log();
  EXPECT_LT(at("+a"), log_->size()) << log();
  EXPECT_LT(at("-a"), log_->size()) << log();
  EXPECT_LT(at("-b"), log_->size()) << log();
}

using StateTest = DispatchTest;

TEST_F(StateTest, TheEmailCounterInDecimal) {
  // The state is read afresh at each use, so the checks below follow the counter: none stored
  // reads as "0", and creating one mailbox makes it "1".
  auto state = [&] { return kv::testing::run_sync(state_of(state_.store, "t1", "alice@example.org")); };
  EXPECT_EQ(state(), "0");  // no counter yet
  ASSERT_TRUE(kv::testing::run_sync(
      state_.store.create_mailbox("t1", "alice@example.org", "Work", store::MailboxMeta{})));
  EXPECT_EQ(state(), "1");
  // The largest counter, with all its digits and no sign.
  auto r = kv::testing::run_sync([](kv::Database db) -> boost::asio::awaitable<kv::Result<void>> {
    // The database is handed to the outer coroutine as a parameter and nothing is captured, so the
    // coroutine does not depend on the temporary closure staying alive.
    co_return co_await db.run([](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      // Writes the counter directly, past the store, with all 64 bits set. That is
      // 18446744073709551615 when unsigned; read as a signed number it would come out as -1.
      tr.set(store::Keyspace::state("t1", "alice@example.org", "Email"), core::le64(~std::uint64_t{0}));
      co_return kv::Result<void>{};
    });
  }(db_));
  ASSERT_TRUE(r);
  EXPECT_EQ(state(), "18446744073709551615");
  // A store error (a key text the store refuses) reads as "0".
  EXPECT_EQ(kv::testing::run_sync(state_of(state_.store, std::string("t\0x", 3), "alice@example.org")), "0");
  // The read methods answer such an error as serverFail instead.
  EXPECT_EQ(kv::testing::run_sync(checked_state(state_.store, "t1", "alice@example.org")), "18446744073709551615");
  // The length is given explicitly because the text holds a zero character; without it the string
  // would end after the "t" and be an ordinary key.
  auto failed = kv::testing::run_sync(checked_state(state_.store, std::string("t\0x", 3), "alice@example.org"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), parsed_json(R"({"type":"serverFail","description":"storage error"})"));
  // EmailSubmission and Identity report states of their own; one that could
  // not be read is left out.
  EXPECT_EQ(type_state(PushStates{"7", "3", "D0123456789abcdef", std::nullopt, std::nullopt}),
            parsed_json(R"({"Email":"7","Mailbox":"7","Thread":"7","Quota":"7","EmailSubmission":"3",)"
              R"("Identity":"D0123456789abcdef"})"));
  // The first value is repeated for Email, Mailbox, Thread and Quota; the second belongs to
  // EmailSubmission and the third to Identity. Leaving out the second drops one member and moves
  // nothing else.
  EXPECT_EQ(type_state(PushStates{"7", std::nullopt, "D1", std::nullopt, std::nullopt}),
            parsed_json(R"({"Email":"7","Mailbox":"7","Thread":"7","Quota":"7","Identity":"D1"})"));
  // Calendars and their events share one state, address books and cards another.
  EXPECT_EQ(type_state(PushStates{"7", "3", "D1", "c4", "a2"}),
            parsed_json(R"({"Email":"7","Mailbox":"7","Thread":"7","Quota":"7","EmailSubmission":"3","Identity":"D1",)"
              R"("Calendar":"c4","CalendarEvent":"c4","AddressBook":"a2","ContactCard":"a2"})"));
  // The types a list of names selects: push types only, in their own order.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string_view>>> selections{
      {{"Quota", "Email", "SieveScript"}, {"Email", "Quota"}},
      {{"ContactCard", "Email", "CalendarEvent"}, {"Email", "CalendarEvent", "ContactCard"}},
      {{"Identity", "Thread", "Thread"}, {"Thread", "Identity"}},
      {{"email", "MAILBOX", ""}, {}},
      {{}, {}},
  };
  // The result keeps its own order whatever the order asked for: "Identity", "Thread", "Thread"
  // gives Thread, then Identity, each once. Names that are no push type, or are in another case,
  // are skipped without an error.
  for (const auto& [names, want] : selections) EXPECT_EQ(push_types(names), want) << names.size();
}

// ---- The session's hand-off to the owning cell --------------------------------

class HandOffTest : public DispatchTest {
 protected:
  // Four cells with different fates: a is the one this state answers for, b is reachable but has
  // extra slashes after its address, c has a blank address and d is down.
  HandOffTest() {
    put_cell("cell-a", "https://a.example");
    put_cell("cell-b", "https://b.example//");
    put_cell("cell-c", "  ");
    put_cell("cell-d", "https://d.example", cells::CellStatus::Down);
    // The domain's first letter picks its cell, so "b.com" is bound to "cell-b"; home.com is the
    // exception and goes to cell-a. No binding is written for free.com, which a case below relies
    // on.
    for (const char* d : {"home.com", "b.com", "c.com", "d.com"})
      put(store::Keyspace::cell_domain(d),
          cells::Binding{d, d == std::string("home.com") ? "cell-a" : std::string("cell-") + d[0], 1, 0, false}
              .encode());
    state_.cells = cells::CellRegistry(db_, "cell-a");
  }

  // Writes one key in its own transaction. The outer coroutine owns copies of the key and value,
  // and the inner one may refer to them because it is awaited there. The assertion sits in this
  // function and not in the constructor, since a fatal gtest assertion needs a function that
  // returns void.
  void put(std::string key, std::string value) {
    auto r = kv::testing::run_sync(
        [](kv::Database db, std::string k, std::string v) -> boost::asio::awaitable<kv::Result<void>> {
          co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
            tr.set(k, v);
            co_return kv::Result<void>{};
          });
        }(db_, std::move(key), std::move(value)));
    ASSERT_TRUE(r);
  }
  void put_cell(const std::string& id, const std::string& https,
                cells::CellStatus status = cells::CellStatus::Active) {
    cells::CellRecord r;
    r.id = id;
    r.status = status;
    r.https = https;
    put(store::Keyspace::cell_record(id), r.encode());
  }

  // Asks through the HTTP router and not through a handler directly, so the route and the reading
  // of the header are covered too. The router is built for each call from state_ as it is then,
  // and lives until run_sync has returned.
  http::Response session(std::string authorization) {
    http::Router r = router(state_);
    return kv::testing::run_sync(
        [](http::Router& r, std::string authorization) -> boost::asio::awaitable<http::Response> {
          http::Request req;
          req.method = "GET";
          req.target = "/jmap/session";
          req.headers.add("authorization", std::move(authorization));
          co_return co_await r.handle(req);
        }(r, std::move(authorization)));
  }
  // The password is the same for every user, as no expected result depends on it.
  static std::string basic(std::string_view user) {
    return "Basic " + core::base64_encode(std::string(user) + ":secret");
  }
};

TEST_F(HandOffTest, Table) {
  struct Case {
    std::string authorization;
    unsigned status;
    const char* body;  // the plain-text body, or the apiUrl of the session
    const char* username = "";
  };
  const Case cases[] = {
      // Another cell's domain: its session, without any credential check here.
      {basic("Alice@B.COM"), 200, "https://b.example/jmap", "Alice@B.COM"},
      {basic("x@y@b.com"), 200, "https://b.example/jmap", "x@y@b.com"},
      {basic("a@c.com"), 503, "owning cell unreachable"},
      {basic("a@d.com"), 503, "owning cell unavailable"},
      // This cell's domain, an unbound one, no domain, a token: checked here
      // (no credential checks in this state, so refused).
      {basic("a@home.com"), 401, ""},
      {basic("a@free.com"), 401, ""},
      {basic("b.com@"), 401, ""},
      {basic("@b.com"), 401, ""},
      {"Bearer a.b.c", 401, ""},
  };
  for (const auto& c : cases) {
    auto r = session(c.authorization);
    EXPECT_EQ(r.status, c.status) << c.authorization;
    // Only a 200 carries a session to parse; the other bodies are plain text, compared whole.
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.authorization;
      continue;
    }
    auto s = parsed_json(r.body);
    EXPECT_EQ(s.at("apiUrl"), c.body);
    // Every 200 row leads to cell-b, so the address can be fixed here. {accountId} stays in the
    // text as a template for the client to fill in.
    EXPECT_EQ(s.at("uploadUrl"), "https://b.example/jmap/upload/{accountId}/");
    EXPECT_EQ(s.at("username"), c.username);
    // The accounts are keyed by the username in the spelling the client used.
    EXPECT_TRUE(s.at("accounts").as_object().contains(c.username));
  }
}

TEST(SessionUrls, HostGrammar) {
  // One trailing dot is allowed, an IPv6 address needs its brackets, and a port runs from 1 to
  // 65535.
  for (std::string_view good : {"mail.example", "Mail.Example:8080", "mail.example.", "192.0.2.1", "x:1",
                                "[::1]", "[2001:db8::1]:65535", "a-b.example"})
    EXPECT_TRUE(valid_host(good)) << good;
  // A colon must be followed by a port of digits within that range, so "mail.example:" and port 0
  // fail. Labels may not be empty, begin or end with a hyphen or hold an underscore, and nothing
  // but a port may follow a closing bracket.
  for (std::string_view bad : {"", "mail.example:", "mail.example:0", "mail.example:65536", "mail.example:1a",
                               "a b", "a/b", "a@b", "a..b", ".a", "-a.example", "a-.example", "a_b.example",
                               "[::1", "[]:80", "[::g]", "[::1]x", "mail.example\r\nX: y", "a:1:2"})
    EXPECT_FALSE(valid_host(bad)) << bad;
  // The scheme keeps its security, https becoming wss and http becoming ws, and the port is kept.
  // A trailing slash does not double the one before "jmap", and an address without a scheme gives
  // no URL.
  EXPECT_EQ(websocket_url_of("https://m.example/"), "wss://m.example/jmap/ws");
  EXPECT_EQ(websocket_url_of("http://m.example:8080"), "ws://m.example:8080/jmap/ws");
  EXPECT_EQ(websocket_url_of("/relative"), std::nullopt);
}

TEST(StringArray, Table) {
  struct Case {
    const char* args;
    const char* want;  // "absent", the list, or the error object
  };
  // A null member is the same as a missing one, but an empty list is a list and stays distinct
  // from both. A single member that is not a string refuses the whole list.
  const Case cases[] = {
      {"{}", "absent"},
      {R"({"ids":null})", "absent"},
      {R"({"ids":[]})", "[]"},
      {R"({"ids":["a","b"]})", R"(["a","b"])"},
      {R"({"ids":["a",1]})", R"({"description":"every member of ids must be a string","type":"invalidArguments"})"},
      {R"({"ids":"a"})", R"({"description":"ids must be an array or null","type":"invalidArguments"})"},
  };
  for (const auto& c : cases) {
    auto r = string_array(parsed_json(c.args), "ids");
    // The result has three outcomes, an error, nothing given or a list; they are folded into one
    // text so that one column of the table can state each of them.
    std::string got;
    if (!r) got = json::serialize(r.error());
    else if (!*r) got = "absent";
    else {
      json::array a;
      // The first star opens the expected and the second the optional, both known to hold
      // something by this branch.
      for (auto& s : **r) a.push_back(json::value(s));
      got = json::serialize(a);
    }
    // "absent" is not JSON, so it has to be compared as text before the other rows are parsed.
    // Naming it on both sides also catches a list returned where none was given.
    if (std::string_view(c.want) == "absent") EXPECT_EQ(got, "absent") << c.args;
    else EXPECT_EQ(parsed_json(got), parsed_json(c.want)) << c.args;
  }
}

}  // namespace
}  // namespace mirvak::jmap
