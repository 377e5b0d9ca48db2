// The generic calendar and contact methods: ids from names, state strings,
// text matching, filters, sorting and the query window (pure), then the
// methods through the dispatcher on an embedded store, with objects written
// by the DAV storage as the DAV server writes them.
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/groupware.hpp"
#include "jmap/groupware/methods.hpp"
#include "jmap/groupware/projection_cache.hpp"
#include "net/blocking.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include <boost/json.hpp>

#include "jmap/envelope.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::jmap::groupware {
namespace {

namespace json = boost::json;
using store::dav::DavKind;
using store::testing::ok;

// Parses literal JSON and throws on malformed text, which fails the test. The raised depth is
// needed by the nested filters in the Query test: each AND level costs an object and an array, so
// 33 levels plus the arguments object and the innermost condition nest 33 * 2 + 2 = 68 deep, past
// the parser's default limit of 32.
json::value J(std::string_view s) {
  json::parse_options options;
  options.max_depth = 128;
  return json::parse(s, {}, options);
}

// Space, "_" and "-" act as separators and a run of them becomes one "-", so "Team_A  - 2024"
// gives "team-a-2024". Tabs, "!" and non-ASCII bytes vanish without leaving a separator: "a\tb"
// gives "ab", and a name made up of such bytes gives an empty id.
TEST(Groupware, Slug) {
  // The third input is split into two literals because a hex escape takes as many hex digits as
  // follow it: joined, "\xAF" would swallow the "c" of "code".
  const std::pair<const char*, const char*> cases[] = {
      {"Work Calendar", "work-calendar"},
      {"Team_A  - 2024", "team-a-2024"},
      {"\xC3\x9Cn\xC3\xAF" "code 2024!", "ncode-2024"},
      {"a\tb", "ab"},
      {"--x--", "x"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slug(in), want) << in;
  // Names are cut to 64 bytes, not refused: 100 letters give the first 64, lower-cased.
  EXPECT_EQ(slug(std::string(100, 'A')), std::string(64, 'a'));
}

// A state must survive encoding and parsing unchanged, since clients hand it back as sinceState,
// and text that is nearly a state must be refused instead of being read as some other position.
TEST(Groupware, StateStrings) {
  // The second id holds each character the format itself uses. It is written "a%2Eb%2Cc%25", so
  // its dot and comma cannot be taken for the separators between fields and between collections.
  const std::vector<Position> positions = {{"personal", 7, name_tag("Personal")}, {"a.b,c%", 0, 1}};
  const std::string text = encode_state(positions);
  // A raw "a.b" in the text would mean that the dot went out unescaped, and parsing would then cut
  // the id at "a".
  EXPECT_EQ(text.find("a.b"), std::string::npos) << text;
  auto back = parse_state(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->uniform);
  // The comparison covers id, token and tag of each position as well as their order, so unescaping
  // has to restore the exact bytes of "a.b,c%".
  EXPECT_EQ(back->positions, positions);
  EXPECT_EQ(encode_state({}), "0");
  // "0" is the state without collections: every collection is new since it.
  EXPECT_FALSE(parse_state("0")->uniform);
  // Both halves matter: "0" must not be read as the bare number zero, so uniform stays empty, and
  // it names no collection either.
  EXPECT_TRUE(parse_state("0")->positions.empty());
  // Bare numbers stand for one position in every collection.
  EXPECT_EQ(parse_state("+7")->uniform, 7u);
  // The largest 64-bit value is still a valid position. One more, 18446744073709551616 in the list
  // below, overflows and is refused rather than wrapped to 0.
  EXPECT_EQ(parse_state("18446744073709551615")->uniform, UINT64_MAX);
  // Refused in turn: no text, a sign without digits, a negative number, trailing letters,
  // overflow, a missing tag, a tag with a non-hex digit, a broken escape, a trailing comma and an
  // empty id.
  for (const char* bad : {"", "+", "-1", "7a", "18446744073709551616", "x.1", "x.1.0000000g", "%zz.1.00000000",
                          "x.1.00000000,", ".1.00000000"})
    EXPECT_FALSE(parse_state(bad)) << bad;
}

// The text argument must already be lower-cased by the caller; the query is lower-cased inside,
// beyond ASCII too, so a capital E with acute finds its small form. Accents are not folded: "cafe"
// does not hold the accented word.
TEST(Groupware, TextMatching) {
  struct Case {
    const char* text;
    const char* query;
    bool want;
  };
  // Words match as substrings in any order, so "Bob Smith" finds "smithson, bob", while the quoted
  // phrase must appear in one piece. A blank query has no word that could be missing and matches.
  // A lone quote mark opens no phrase and is looked up as a plain character.
  const Case cases[] = {
      {"smithson, bob", "Bob Smith", true},
      {"smithson, bob", "\"Bob Smith\"", false},
      {"bob smith", "'bob smith'", true},
      {"anything", "   ", true},
      {"say \"hi", "\"", true},
      {"caf\xC3\xA9", "CAF\xC3\x89", true},
      {"cafe", "caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_matches(c.text, c.query), c.want) << c.text << " / " << c.query;
}

// Three events in item-id order, the order query_items keeps for ties and for queries without a
// sort. They differ in what they leave out: just the first has "updated" and a location, the
// second has the participant, and the third has no uid.
std::vector<Item> events() {
  auto ev = [](std::string id, std::string_view json) {
    // The parameter named json does not get in the way of json::parse: lookup of a name before
    // "::" skips variables and finds the namespace alias.
    json::object o = json::parse(json).get_object();
    // Both parts are views into id, so id has to stay intact until the object is built. That is
    // why the next statement copies it into the Item: the initialisers run left to right, and
    // moving it there would pull the text from under coll before with_ids reads it.
    auto [coll, name] = *split_item_id(id);
    return Item{id, with_ids(std::move(o), calendars::kind(), coll, id)};
  };
  return {
      ev("personal:1", R"({"@type":"Event","uid":"u1","title":"Lunch","start":"2024-03-02T12:00:00",
                           "updated":"2024-03-01T00:00:00Z","locations":{"0":{"@type":"Location","name":"Cafe"}}})"),
      ev("personal:2", R"({"@type":"Event","uid":"u2","title":" lunch ","start":"2024-03-01T12:00:00",
                           "participants":{"b@x":{"email":"b@x","name":"Bob Smithson"}}})"),
      ev("work:3", R"({"@type":"Event","title":"Board","start":"2024-02-01T09:00:00"})"),
  };
}

// Each case runs one query over the same three events and compares the whole answer, so a refused
// filter must give exactly its error object and no ids.
TEST(Groupware, Query) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;  // {"ids", "position", "total"} or the error
  };
  // The innermost condition is empty and matches everything. Wrapped in 32 ANDs it sits at depth
  // 32, which kMaxFilterDepth still allows, and all three events come back; the 33rd AND pushes it
  // to depth 33 and the query is refused.
  std::string deep = R"({})";
  for (int i = 0; i < 32; ++i) deep = R"({"operator":"AND","conditions":[)" + deep + "]}";
  const std::string too_deep = R"({"operator":"AND","conditions":[)" + deep + "]}";
  const std::string deep_args = R"({"filter":)" + deep + "}";
  const std::string too_deep_args = R"({"filter":)" + too_deep + "}";
  // Edge rules behind the answers: updatedAfter includes an equal date and updatedBefore excludes
  // it, and an event without "updated" meets neither. A non-string uid argument matches events
  // that have no uid. Titles "Lunch" and " lunch " tie, so they keep id order even when
  // descending, and comparators after the first are not examined. A negative position becomes 0, a
  // fractional limit is ignored, and a position past the end is echoed with no ids. A missing
  // "conditions" is reported before an unknown operator name.
  const Case cases[] = {
      {"no filter, id order", R"({})", R"({"ids":["personal:1","personal:2","work:3"],"position":0,"total":3})"},
      {"empty OR", R"({"filter":{"operator":"OR","conditions":[]}})", R"({"ids":[],"position":0,"total":0})"},
      {"NOT of in-calendar", R"({"filter":{"operator":"NOT","conditions":[{"inCalendar":"work"}]}})",
       R"({"ids":["personal:1","personal:2"],"position":0,"total":2})"},
      {"text sees locations and ids", R"({"filter":{"text":"cafe personal"}})",
       R"({"ids":["personal:1"],"position":0,"total":1})"},
      {"participants text", R"({"filter":{"participants":"smith"}})", R"({"ids":["personal:2"],"position":0,"total":1})"},
      {"location text on an item without locations", R"({"filter":{"location":"cafe"}})",
       R"({"ids":["personal:1"],"position":0,"total":1})"},
      {"uid number matches events without uid", R"({"filter":{"uid":5}})", R"({"ids":["work:3"],"position":0,"total":1})"},
      {"updatedAfter equal", R"({"filter":{"updatedAfter":"2024-03-01T00:00:00Z"}})",
       R"({"ids":["personal:1"],"position":0,"total":1})"},
      {"updatedBefore equal", R"({"filter":{"updatedBefore":"2024-03-01T00:00:00Z"}})",
       R"({"ids":[],"position":0,"total":0})"},
      {"title descending, ties keep order", R"({"sort":[{"property":"title","isAscending":false},{"property":"x"}]})",
       R"({"ids":["personal:1","personal:2","work:3"],"position":0,"total":3})"},
      {"start ascending", R"({"sort":[{"property":"start"}]})",
       R"({"ids":["work:3","personal:2","personal:1"],"position":0,"total":3})"},
      {"window", R"({"position":1,"limit":1})", R"({"ids":["personal:2"],"position":1,"total":3})"},
      {"past the end", R"({"position":5})", R"({"ids":[],"position":5,"total":3})"},
      {"negative and fractional positions", R"({"position":-1,"limit":1.5})",
       R"({"ids":["personal:1","personal:2","work:3"],"position":0,"total":3})"},
      {"32 levels", deep_args.c_str(), R"({"ids":["personal:1","personal:2","work:3"],"position":0,"total":3})"},
      {"33 levels", too_deep_args.c_str(), R"({"type":"unsupportedFilter","description":"filter nesting is too deep"})"},
      {"null filter", R"({"filter":null})", R"({"type":"invalidArguments","description":"filter must be an object"})"},
      {"lower-case operator", R"({"filter":{"operator":"and","conditions":[{}]}})",
       R"({"type":"invalidArguments","description":"operator must be AND, OR or NOT"})"},
      {"operator without conditions", R"({"filter":{"operator":"XOR"}})",
       R"({"type":"invalidArguments","description":"conditions must be an array"})"},
      {"numeric operator is a condition", R"({"filter":{"operator":1}})",
       R"({"type":"invalidArguments","description":"operator must be a string"})"},
      {"unknown condition", R"({"filter":{"colour":"red"}})",
       R"({"type":"unsupportedFilter","description":"unknown CalendarEvent filter condition: colour"})"},
      {"text not a string", R"({"filter":{"text":1}})",
       R"({"type":"invalidArguments","description":"text must be a string"})"},
      {"date not a string", R"({"filter":{"createdAfter":1}})",
       R"({"type":"invalidArguments","description":"createdAfter must be a UTCDate string"})"},
      {"time bound without its zone", R"({"filter":{"after":"2024-01-01T00:00:00"}})",
       R"({"type":"invalidArguments","description":"after must be a UTCDate string"})"},
      {"time bound not a string", R"({"filter":{"before":20240101}})",
       R"({"type":"invalidArguments","description":"before must be a UTCDate string"})"},
      {"sort on uid", R"({"sort":[{"property":"uid"}]})",
       R"({"type":"unsupportedSort","description":"cannot sort CalendarEvent on uid"})"},
      {"sort comparator without property", R"({"sort":["title"]})",
       R"({"type":"invalidArguments","description":"each sort comparator needs a property"})"},
  };
  const auto items = events();
  // Both sides are parsed JSON, and objects compare equal whatever the order of their members, so
  // the expected text need not follow the order in which the answer is built.
  for (const auto& c : cases) EXPECT_EQ(query_items(calendars::kind(), items, J(c.args)), J(c.want)) << c.name;
  // With no items the filter is never examined.
  EXPECT_EQ(query_items(calendars::kind(), {}, J(R"({"filter":null})")), J(R"({"ids":[],"position":0,"total":0})"));
}

// The cards are opposites: the first has a kind, a member and a name but no email, the second has
// just an email. Each condition is thereby also tried on a card that lacks the property.
TEST(Groupware, ContactConditions) {
  const std::vector<Item> cards = {
      Item{"contacts:a", with_ids(J(R"({"kind":"group","members":{"m1":true},
             "name":{"@type":"Name","components":[{"kind":"given","value":"Ann"}]}})").get_object(),
                                  contacts::kind(), "contacts", "contacts:a")},
      Item{"contacts:b", with_ids(J(R"({"emails":{"0":{"address":"bob@example.com"}}})").get_object(), contacts::kind(),
                                  "contacts", "contacts:b")},
  };
  struct Case {
    const char* filter;
    const char* want;
  };
  // A card without "kind" is not taken for an individual, and null is what finds it. "name"
  // searches the name's whole content, including the component's kind word "given", whereas
  // "name/given" looks at the given name itself, "Ann", and finds nothing. A non-string
  // inAddressBook matches no card and is not an error.
  const Case cases[] = {
      {R"({"kind":"individual"})", R"([])"},
      {R"({"kind":null})", R"(["contacts:b"])"},
      {R"({"hasMember":"m1"})", R"(["contacts:a"])"},
      {R"({"name":"given"})", R"(["contacts:a"])"},
      {R"({"name/given":"given"})", R"([])"},
      {R"({"email":"BOB"})", R"(["contacts:b"])"},
      {R"({"inAddressBook":"contacts"})", R"(["contacts:a","contacts:b"])"},
      {R"({"inAddressBook":1})", R"([])"},
  };
  for (const auto& c : cases) {
    json::value r = query_items(contacts::kind(), cards, J(std::string(R"({"filter":)") + c.filter + "}"));
    // An error object has no "ids", and the lookup below would throw without saying which filter
    // was refused, so the error is ruled out and printed first.
    ASSERT_FALSE(is_error(r)) << c.filter << ": " << json::serialize(r);
    EXPECT_EQ(r.at("ids"), J(c.want)) << c.filter;
  }
  // Contacts do not know createdAfter, so the condition's name is refused before its malformed
  // date is looked at; for events a bad createdAfter value is invalidArguments.
  EXPECT_EQ(query_items(contacts::kind(), cards, J(R"({"filter":{"createdAfter":"x"}})")).at("type"),
            "unsupportedFilter");
}

// ---- Through the dispatcher on a store ------------------------------------

class GroupwareMethodsTest : public store::testing::StoreTest {
 protected:
  // The store belongs to the base class and is therefore constructed before state_ is built from
  // it. Tests that need projection workers or a projection cache set them on state_ afterwards.
  GroupwareMethodsTest() : state_{store_, std::nullopt, "", nullptr, std::nullopt} {}

  // One call's [name, arguments]; accountId filled in unless given.
  std::pair<std::string, json::value> call(std::string_view method, std::string_view args_text,
                                           const Identity* who = nullptr) {
    json::object args = J(args_text).get_object();
    // A test can name another account explicitly, as the accountNotFound case does.
    if (!args.contains("accountId")) args["accountId"] = "alice@example.com";
    JmapRequest req;
    req.using_ = {"urn:ietf:params:jmap:core"};
    req.calls.push_back({std::string(method), json::value(std::move(args)), "c"});
    // The dispatch is run to completion here, so when call returns the method's writes are done
    // and the next call or direct store read sees them.
    auto r = run(dispatch(state_, who ? *who : alice_, std::move(req)));
    EXPECT_TRUE(r);
    auto& first = r->responses.at(0);
    // An answer written out as text reads back as its arguments.
    if (first.arguments.is_null() && !first.written.empty()) return {first.name, json::parse(first.written)};
    return {first.name, first.arguments};
  }
  // A refused method answers under the name "error" instead of its own, so comparing the names is
  // the success check. On a mismatch the error object is printed, and the test goes on with it.
  json::value ok_call(std::string_view method, std::string_view args) {
    auto [name, result] = call(method, args);
    EXPECT_EQ(name, method) << json::serialize(result);
    return result;
  }
  // Writes straight to the store without a precondition, so an existing object of that name is
  // replaced. The text need not be valid: tests store "not a calendar" this way to get an object
  // that has no projection.
  void put(DavKind kind, const std::string& coll, const std::string& name, const std::string& text) {
    ok(run(store_.dav_put_object("t1", "alice@example.com", kind, coll, name, text, store::dav::WriteCondition::none())));
  }
  // The uid doubles as the summary, so tests can predict title order from the uid they pass. The
  // start is the same for each event made here.
  static std::string event(const std::string& uid) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTART:20240301T100000Z\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }

  JmapState state_;
  // The same tenant and account that put writes under, so what it stores is what the calls made as
  // alice_ read.
  Identity alice_{"alice@example.com", "t1", "alice@example.com"};
};

// Follows one account from empty to a destroyed calendar, feeding each returned state into the
// next /changes call. The steps depend on one another: s1 is taken after the creations, s2 after
// an object write and s3 after a rename.
TEST_F(GroupwareMethodsTest, ContainersAndStates) {
  // Reading creates no default calendar: an account without collections stays at state "0".
  auto empty = ok_call("Calendar/get", R"({"ids":null})");
  EXPECT_EQ(empty.at("state"), "0");
  auto set = ok_call("Calendar/set", R"({"create":{"b":{"name":"  Work  "},"a":{"name":"Work"},
      "c":{"name":"\u65e5"},"d":{"name":" "},"e":{"name":"x\ny"}},"update":{"work":{}},"destroy":["personal",5,"nope"]})");
  // Creation ids in byte order: "a" takes "work", "b" the next free id.
  EXPECT_EQ(set.at("created"), J(R"({"a":{"id":"work","isDefault":false},"b":{"id":"work-2","isDefault":false}})"));
  // The name is a single non-ASCII character, so its slug is empty and there is no id to give the
  // calendar.
  EXPECT_EQ(set.at("notCreated").at("c").at("description"), "name must contain at least one alphanumeric character");
  // Names are trimmed before their length is checked, so a single space counts as empty.
  EXPECT_EQ(set.at("notCreated").at("d").at("description"), "name must be 1..=255 octets");
  EXPECT_EQ(set.at("notCreated").at("e").at("type"), "invalidProperties");
  // Even an empty patch to an existing calendar is refused, since container updates are not
  // supported at all.
  EXPECT_EQ(set.at("notUpdated").at("work"),
            J(R"({"type":"invalidProperties","description":"this server stores no mutable Calendar properties"})"));
  // "personal" does not exist in this account, yet it is answered forbidden and not notFound: the
  // default's id is checked before existence. The number 5 in the destroy list is no id and
  // appears in neither result.
  EXPECT_EQ(set.at("notDestroyed"),
            J(R"({"personal":{"type":"forbidden","description":"the default Calendar cannot be destroyed"},
                  "nope":{"type":"notFound"}})"));
  EXPECT_EQ(set.at("updated"), J("{}"));
  const std::string s1(set.at("newState").get_string());
  // Refusals in the same call do not hold back the creations that succeeded; "work" and "work-2"
  // now stand in the state.
  EXPECT_NE(s1, set.at("oldState").get_string());

  auto got = ok_call("Calendar/get", R"({"ids":["work","zzz"]})");
  EXPECT_EQ(got.at("list"), J(R"([{"color":null,"description":null,"id":"work","isDefault":false,"isSubscribed":true,
      "isVisible":true,"myRights":{"mayDelete":true,"mayRead":true,"mayShare":false,"mayWrite":true},"name":"Work",
      "shareWith":null,"sortOrder":0,"timeZone":null}])"));
  EXPECT_EQ(got.at("notFound"), J(R"(["zzz"])"));
  // With no write in between, a get reports the very state the set ended on, so a client may pass
  // either one to /changes.
  EXPECT_EQ(got.at("state"), json::value(s1));

  // An object written by DAV moves the state; container changes name the collection.
  put(DavKind::Calendar, "work", "e1.ics", event("e1"));
  // The write raised the token of "work" alone. "work-2" stands at the same position in s1 and
  // now, so it is not listed.
  auto ch = ok_call("Calendar/changes", R"({"sinceState":")" + s1 + R"("})");
  EXPECT_EQ(ch.at("updated"), J(R"(["work"])"));
  EXPECT_EQ(ch.at("created"), J("[]"));
  const std::string s2(ch.at("newState").get_string());
  EXPECT_NE(s1, s2);
  // Containers and items of a kind share one state, so s1 from Calendar/set is valid here. The new
  // event is listed under "updated", the list this method uses for any object written since the
  // state.
  auto items = ok_call("CalendarEvent/changes", R"({"sinceState":")" + s1 + R"("})");
  EXPECT_EQ(items.at("updated"), J(R"(["work:e1.ics"])"));
  EXPECT_EQ(items.at("newState"), json::value(s2));

  // A DAV rename moves the state without any object write.
  ok(run(store_.dav_patch_collection_props("t1", "alice@example.com", DavKind::Calendar, "work-2",
                                            {{"{DAV:}displayname", "Renamed"}}, {})));
  // No object in "work-2" changed, so its token cannot show the rename; the tag of the display
  // name differs, and that marks the calendar as updated.
  auto renamed = ok_call("Calendar/changes", R"({"sinceState":")" + s2 + R"("})");
  EXPECT_EQ(renamed.at("updated"), J(R"(["work-2"])"));
  const std::string s3(renamed.at("newState").get_string());

  // Destroying a calendar with events needs onDestroyRemoveContents.
  auto refused = ok_call("Calendar/set", R"({"destroy":["work"]})");
  // The refusal leaves the calendar and its event in place, which the next call relies on to
  // destroy them.
  EXPECT_EQ(refused.at("notDestroyed").at("work"), J(R"({"type":"calendarHasEvents"})"));
  // Ids are handled one after another: the first "work" is destroyed, the second finds nothing
  // left, so the same id ends up in both results.
  auto gone = ok_call("Calendar/set", R"({"destroy":["work","work"],"onDestroyRemoveContents":true})");
  EXPECT_EQ(gone.at("destroyed"), J(R"(["work"])"));
  EXPECT_EQ(gone.at("notDestroyed").at("work"), J(R"({"type":"notFound"})"));
  // s3 still names "work" while the account no longer has it, and that difference is how the
  // destruction is found.
  auto after = ok_call("Calendar/changes", R"({"sinceState":")" + s3 + R"("})");
  EXPECT_EQ(after.at("destroyed"), J(R"(["work"])"));
  // The client cannot be told which events went with it.
  auto [name, err] = call("CalendarEvent/changes", R"({"sinceState":")" + s3 + R"("})");
  EXPECT_EQ(name, "error");
  EXPECT_EQ(err, J(R"({"type":"cannotCalculateChanges"})"));
}

TEST_F(GroupwareMethodsTest, ItemsAndErrors) {
  ASSERT_TRUE(run(store_.dav_create_collection("t1", "alice@example.com", DavKind::Calendar, "personal", "")));
  // The object name holds a colon itself. Item ids are split at the first one, so
  // "personal:a:b.ics" must lead to collection "personal" and object "a:b.ics".
  put(DavKind::Calendar, "personal", "a:b.ics", event("e1"));
  put(DavKind::Calendar, "personal", "bad.ics", "not a calendar");
  // An empty ids list loads no item but still gives the state, a cheap way to mark the point
  // before the writes below.
  const std::string s0(ok_call("CalendarEvent/get", R"({"ids":[]})").at("state").get_string());

  auto got = ok_call("CalendarEvent/get", R"({"ids":["personal:a:b.ics","personal:bad.ics","nocolon","other:x",
      "personal:nul\u0000"],"properties":["uid","uid","missing"]})");
  // A repeated property is given once, an unknown one is left out, and "id" is present though it
  // was not asked for.
  EXPECT_EQ(got.at("list"), J(R"([{"id":"personal:a:b.ics","uid":"e1"}])"));
  // An object that cannot be projected, an id without a colon, an unknown collection and a name
  // with a NUL byte all end as notFound, in the order they were asked for, and do not fail the
  // call.
  EXPECT_EQ(got.at("notFound"), J(R"(["personal:bad.ics","nocolon","other:x","personal:nul\u0000"])"));
  auto all = ok_call("CalendarEvent/get", R"({"ids":null,"properties":[]})");
  // When everything is asked for, the unreadable object is passed over silently, as no id was
  // named that could be reported. An empty property list still leaves "id".
  EXPECT_EQ(all.at("list"), J(R"([{"id":"personal:a:b.ics"}])"));

  // One object is added and one removed after s0, so the changes below must report both a write
  // and a delete from the same collection.
  put(DavKind::Calendar, "personal", "c.ics", event("e2"));
  ok(run(store_.dav_delete_object("t1", "alice@example.com", DavKind::Calendar, "personal", "a:b.ics",
                                  store::dav::WriteCondition::none())));
  auto ch = ok_call("CalendarEvent/changes", R"({"sinceState":")" + s0 + R"(","maxChanges":1})");
  EXPECT_EQ(ch.at("updated"), J(R"(["personal:c.ics"])"));
  EXPECT_EQ(ch.at("destroyed"), J(R"(["personal:a:b.ics"])"));
  EXPECT_EQ(ch.at("created"), J("[]"));
  EXPECT_EQ(ch.at("hasMoreChanges"), false);
  auto plus = ok_call("CalendarEvent/changes", R"({"sinceState":"+2"})");
  // The since-state comes back exactly as sent, sign included, and is not rewritten into the form
  // the server would produce.
  EXPECT_EQ(plus.at("oldState"), "+2");

  struct Case {
    const char* method;
    const char* args;
    const char* want;
  };
  // A sinceState that is not a string counts as missing, while a string that cannot be read gives
  // cannotCalculateChanges. The last case has no expected body: there it is enough that the query
  // is refused, the exact error being covered by the pure query cases.
  const Case cases[] = {
      {"CalendarEvent/changes", R"({})", R"({"type":"invalidArguments","description":"sinceState is required"})"},
      {"CalendarEvent/changes", R"({"sinceState":"-1"})", R"({"type":"cannotCalculateChanges"})"},
      {"Calendar/changes", R"({"sinceState":5})", R"({"type":"invalidArguments","description":"sinceState is required"})"},
      {"CalendarEvent/get", R"({"ids":{}})", R"({"type":"invalidArguments","description":"ids must be an array or null"})"},
      {"AddressBook/get", R"({"ids":[5]})", R"({"type":"invalidArguments","description":"each id must be a string"})"},
      {"ContactCard/get", R"({"accountId":"bob@example.com"})", R"({"type":"accountNotFound"})"},
      {"CalendarEvent/query", R"({"filter":{"before":"x"}})", nullptr},
  };
  for (const auto& c : cases) {
    auto [name, result] = call(c.method, c.args);
    EXPECT_EQ(name, "error") << c.method << " " << c.args;
    if (c.want) {
      EXPECT_EQ(result, J(c.want)) << c.method << " " << c.args;
    }
  }
  // Item writes are refused by name with the kind's reason, so a client learns why the method is
  // missing.
  auto [name, result] = call("CalendarEvent/participantReply", R"({})");
  EXPECT_EQ(name, "error");
  EXPECT_EQ(result.at("description"),
            json::value("CalendarEvent/participantReply is not implemented: " + std::string(kCalendarWriteReason)));
}

// A collection deleted and made again under its name starts its counter
// again: a state of its first life is not read against the second, even
// once the second's counter has passed it.
TEST_F(GroupwareMethodsTest, StatesOfAnEarlierLifeCannotCalculateChanges) {
  // Id and display name are the same in both lives, so those parts of the state cannot tell them
  // apart. Three writes in the second life against one in the first put the new counter ahead of
  // the old, where comparing counts alone would accept the old state and never report that a.ics
  // is gone.
  const std::string T = "t1", A = "alice@example.com";
  ASSERT_TRUE(run(store_.dav_create_collection(T, A, DavKind::Calendar, "reborn", "Reborn")));
  put(DavKind::Calendar, "reborn", "a.ics", event("a"));
  const std::string first(ok_call("CalendarEvent/get", R"({"ids":[]})").at("state").get_string());
  ASSERT_TRUE(run(store_.dav_delete_collection(T, A, DavKind::Calendar, "reborn")));
  ASSERT_TRUE(run(store_.dav_create_collection(T, A, DavKind::Calendar, "reborn", "Reborn")));
  for (int i = 0; i < 3; ++i) put(DavKind::Calendar, "reborn", "b" + std::to_string(i) + ".ics", event("b"));
  const std::string second(ok_call("CalendarEvent/get", R"({"ids":[]})").at("state").get_string());
  EXPECT_NE(first, second);
  auto [name, err] = call("CalendarEvent/changes", R"({"sinceState":")" + first + R"("})");
  EXPECT_EQ(name, "error");
  EXPECT_EQ(err, J(R"({"type":"cannotCalculateChanges"})"));
  // Within one life the changes are listed.
  put(DavKind::Calendar, "reborn", "c.ics", event("c"));
  // The refusal above belongs to the earlier life: a state taken in the current one works, and
  // just the object written after it is listed, not b0 to b2.
  auto ch = ok_call("CalendarEvent/changes", R"({"sinceState":")" + second + R"("})");
  EXPECT_EQ(ch.at("updated"), J(R"(["reborn:c.ics"])"));
}

// Bob's address book lies in the same tenant, so the account is all that separates it from alice.
// Her calls must get the same notFound as for an id that never existed.
TEST_F(GroupwareMethodsTest, OtherAccountsCollectionsAreNotFound) {
  ASSERT_TRUE(run(store_.dav_create_collection("t1", "bob@example.com", DavKind::AddressBook, "secret", "")));
  ok(run(store_.dav_put_object("t1", "bob@example.com", DavKind::AddressBook, "secret", "c.vcf",
                               "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Bob\r\nEND:VCARD\r\n",
                               store::dav::WriteCondition::none())));
  EXPECT_EQ(ok_call("AddressBook/get", R"({"ids":["secret"]})").at("notFound"), J(R"(["secret"])"));
  EXPECT_EQ(ok_call("ContactCard/get", R"({"ids":["secret:c.vcf"]})").at("notFound"), J(R"(["secret:c.vcf"])"));
  auto destroy = ok_call("AddressBook/set", R"({"destroy":["secret"],"onDestroyRemoveContents":true})");
  EXPECT_EQ(destroy.at("notDestroyed").at("secret"), J(R"({"type":"notFound"})"));
  // The notFound answer alone would not prove that nothing was removed, so the store is asked
  // directly whether bob's collection is still there.
  EXPECT_TRUE(ok(run(store_.dav_collection_exists("t1", "bob@example.com", DavKind::AddressBook, "secret"))));
}

// A get of every item stops at the cap; a query, which keeps only what
// matches, answers past it.
TEST_F(GroupwareMethodsTest, LoadAllStopsAtTheCapQueriesDoNot) {
  ASSERT_TRUE(run(store_.dav_create_collection("t1", "alice@example.com", DavKind::AddressBook, "contacts", "")));
  // The bound is inclusive, so i runs from 0 to 2500 and makes 2501 cards, 501 over the load cap.
  // Every third one, starting with 0, is a "Zed": 833 + 1 = 834 of them.
  for (std::size_t i = 0; i <= kMaxLoad + 500; ++i)
    put(DavKind::AddressBook, "contacts", "c" + std::to_string(i),
        "BEGIN:VCARD\r\nFN:" + std::string(i % 3 == 0 ? "Zed " : "Amy ") + std::to_string(i) + "\r\nEND:VCARD\r\n");
  // The same answers whether the request's own thread or the workers project.
  for (bool workers : {false, true}) {
    // Without a pool the request's own thread projects the cards; with one, three workers do. The
    // assertions below are the same for both passes.
    state_.projection_workers = workers ? std::make_shared<net::BlockingPool>(3) : nullptr;
    auto [name, result] = call("ContactCard/get", R"({})");
    EXPECT_EQ(name, "error");
    EXPECT_EQ(result, J(R"({"type":"requestTooLarge","description":"this account holds more than 2000 ContactCard objects; fetch them by id"})"));

    auto all = ok_call("ContactCard/query", R"({})");
    // The total counts everything that matched, while the ids beside it stop at kMaxQueryIds. The
    // rest is reached by position: from 2400 there are 2501 - 2400 = 101 left.
    EXPECT_EQ(all.at("total"), kMaxLoad + 501);
    EXPECT_EQ(all.at("ids").as_array().size(), kMaxQueryIds);
    EXPECT_EQ(all.at("ids").as_array().front(), "contacts:c0");
    auto tail = ok_call("ContactCard/query", R"({"position":2400})");
    EXPECT_EQ(tail.at("ids").as_array().size(), 101u);
    auto zeds = ok_call("ContactCard/query", R"({"filter":{"text":"zed"},"sort":[{"property":"name/given"}],"limit":3})");
    // The limit cuts the ids to 3 but leaves the total at the full number of matches.
    EXPECT_EQ(zeds.at("total"), 834);
    EXPECT_EQ(zeds.at("ids").as_array().size(), 3u);
    // A bad filter or sort is still the answer.
    EXPECT_EQ(call("ContactCard/query", R"({"filter":{"nosuch":"x"}})").first, "error");
    EXPECT_EQ(call("ContactCard/query", R"({"sort":[{"property":"nosuch"}]})").second.at("type"), "unsupportedSort");
  }
}

// CalendarEvent/query's time conditions: "after" holds when the event's
// last occurrence ends after the date, "before" when its first one starts
// before it. A window the whole filter needs is read from the time index
// (the other events are not read); the same conditions under OR or NOT are
// judged on every event, with the same answers.
TEST_F(GroupwareMethodsTest, TimeConditions) {
  for (const char* c : {"personal", "work"})
    ASSERT_TRUE(run(store_.dav_create_collection("t1", "alice@example.com", DavKind::Calendar, c, "")));
  // props goes directly in front of END:VEVENT, so each property line passed in must end with its
  // own CRLF.
  auto timed = [](const std::string& uid, const std::string& props) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
           "\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:" + uid + "\r\n" + props + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // A year of history: one event a day of 2025, none in June 2026.
  for (int d = 0; d < 365; ++d) {
    char start[32];
    // The day number is widened before the multiplication, so the sum is done in 64 bits. The last
    // event, d = 364, starts on 2025-12-31 at 10:00.
    const std::int64_t t = 1735725600 + std::int64_t{d} * 86400;  // 2025-01-01 10:00 UTC
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // Converted as UTC, matching the "Z" in the format below, so the time zone of the machine
    // running the test does not shift the events.
    gmtime_r(&tt, &tm);
    std::strftime(start, sizeof start, "%Y%m%dT%H%M%SZ", &tm);
    put(DavKind::Calendar, "personal", "h" + std::to_string(d) + ".ics",
        timed("h" + std::to_string(d), "DTSTART:" + std::string(start) + "\r\nDURATION:PT1H\r\n"));
  }
  put(DavKind::Calendar, "personal", "june.ics", timed("june", "DTSTART:20260610T090000Z\r\nDURATION:PT1H\r\n"));
  // Starts at 23:00 on 31 May and lasts an hour, so it ends exactly at midnight, on the very bound
  // the June window uses.
  put(DavKind::Calendar, "work", "edge.ics", timed("edge", "DTSTART:20260531T230000Z\r\nDURATION:PT1H\r\n"));
  // The first series has no end, so its span reaches over all later windows, even one without an
  // occurrence: 31 May 2026 is a Sunday and the series falls on Mondays, yet it matches there. The
  // second stops after 5, 12, 19 and 26 January, so its span is over before June.
  put(DavKind::Calendar, "work", "weekly.ics",
      timed("weekly", "DTSTART:20260105T080000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"));
  put(DavKind::Calendar, "work", "ended.ics",
      timed("ended", "DTSTART:20260105T080000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"));
  // An event without a start has no span. It meets neither bound but is still counted by a query
  // without a filter.
  put(DavKind::Calendar, "work", "todo.ics",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:t\r\nSUMMARY:no time\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // The calendars' matches in item-id order, which is how an unsorted query answers: "personal"
  // comes before "work".
  const std::vector<std::string> june{"personal:june.ics", "work:weekly.ics"};
  auto ids = [&](const std::string& args) {
    std::vector<std::string> out;
    const json::value answer = ok_call("CalendarEvent/query", args);
    for (const auto& v : answer.at("ids").as_array()) out.emplace_back(v.as_string());
    return out;
  };
  // June: the edge event ends as it begins, not after it.
  const std::uint64_t before = store_.dav_objects_read();
  // The counter of objects read, taken just before, shows whether the query touched the stored
  // events at all.
  EXPECT_EQ(ids(R"({"filter":{"after":"2026-06-01T00:00:00Z","before":"2026-07-01T00:00:00Z"}})"), june);
  EXPECT_EQ(store_.dav_objects_read() - before, 0u);  // bounds alone: the index's answer
  // With another condition, the index's candidates are read and judged.
  EXPECT_EQ(ids(R"({"filter":{"after":"2026-06-01T00:00:00Z","before":"2026-07-01T00:00:00Z","title":"june"}})"),
            std::vector<std::string>{"personal:june.ics"});
  // Still counted from before the first query, which read nothing. The two June candidates are
  // read to check their title, well within the limit, while a scan would read 365 + 5 = 370.
  EXPECT_LE(store_.dav_objects_read() - before, 3u);  // the candidates, not the 370 events
  EXPECT_EQ(ids(R"({"filter":{"after":"2026-06-01T00:00:00Z","before":"2026-07-01T00:00:00Z"},
                "sort":[{"property":"title","isAscending":false}]})"),
            (std::vector<std::string>{"work:weekly.ics", "personal:june.ics"}));
  // Its last second of May holds it.
  EXPECT_EQ(ids(R"({"filter":{"after":"2026-05-31T23:59:59Z","before":"2026-06-01T00:00:00Z"}})"),
            (std::vector<std::string>{"work:edge.ics", "work:weekly.ics"}));
  // Bounds spread over the conditions of a top AND form one window, and a fraction of a second is
  // accepted. The weekly series meets the time but lies in "work", so inCalendar drops it.
  EXPECT_EQ(ids(R"({"filter":{"operator":"AND","conditions":[{"after":"2026-06-01T00:00:00.000Z"},
                {"before":"2026-07-01T00:00:00Z"},{"inCalendar":"personal"}]}})"),
            std::vector<std::string>{"personal:june.ics"});
  // h0 and h1 start on 1 and 2 January; h2 starts at 10:00 on the 3rd, after the bound.
  EXPECT_EQ(ok_call("CalendarEvent/query", R"({"filter":{"before":"2025-01-03T00:00:00Z"}})").at("total"), 2);
  // The five are h364, which ends at 11:00 that day, and june, edge, weekly and ended. h363 was
  // over the day before, and the event without a time ends after nothing.
  EXPECT_EQ(ok_call("CalendarEvent/query", R"({"filter":{"after":"2025-12-31T00:00:00Z"}})").at("total"), 5);
  // Under OR and NOT every event is judged, with the same answers.
  EXPECT_EQ(ids(R"({"filter":{"operator":"OR","conditions":[{"after":"2026-06-01T00:00:00Z",
                "before":"2026-07-01T00:00:00Z"}]}})"),
            june);
  // (An event without a time has no span: it ends after nothing.)
  const auto all = ok_call("CalendarEvent/query", R"({})").at("total").to_number<std::int64_t>();
  EXPECT_EQ(ok_call("CalendarEvent/query", R"({"filter":{"operator":"NOT","conditions":[{"after":"2025-12-31T00:00:00Z"}]}})")
                .at("total"),
            all - 5);
  // A null bound counts as not given, so "before" alone decides, and h0 is the one event that
  // starts before 2 January.
  EXPECT_EQ(ids(R"({"filter":{"after":null,"before":"2025-01-02T00:00:00Z"}})"),
            std::vector<std::string>{"personal:h0.ics"});
}

// Pages of objects projected by the workers, with or without kept
// projections, give the answers of the request's own thread: the same
// items in the same order, the same ids not found.
TEST_F(GroupwareMethodsTest, WorkersAnswerAsTheRequestsOwnThread) {
  for (const char* c : {"personal", "work"})
    ASSERT_TRUE(run(store_.dav_create_collection("t1", "alice@example.com", DavKind::Calendar, c, "")));
  // Three pages and a part in one calendar, every seventh object not an event.
  for (int i = 0; i < 800; ++i)
    put(DavKind::Calendar, "personal", "e" + std::to_string(i) + ".ics",
        i % 7 == 3 ? std::string("not a calendar") : event("p" + std::to_string(799 - i)));
  // With "work" added, ids from two collections are mixed in one get, so the answer has to be put
  // back into request order across them.
  for (int i = 0; i < 30; ++i) put(DavKind::Calendar, "work", "w" + std::to_string(i) + ".ics", event("w" + std::to_string(i)));
  // Ids across both calendars, out of order, repeated, and some that name nothing.
  json::array ids;
  // 37 shares no factor with 800, so the 470 ids are distinct but jumbled: e0, e37, e74 and so on,
  // wrapping round at 800.
  for (int i = 0; i < 470; ++i) ids.emplace_back("personal:e" + std::to_string((i * 37) % 800) + ".ics");
  // This runs through w0, w7, w14, w21 and w28 five times over, so the 25 ids are five events,
  // each asked for repeatedly.
  for (int i = 0; i < 25; ++i) ids.emplace_back("work:w" + std::to_string((i * 7) % 35) + ".ics");
  // Another repeat: i = 65 already gave e5, as 65 * 37 = 2405 = 3 * 800 + 5. In all 470 + 25 + 2 =
  // 497 ids are asked for, just under kMaxGetIds.
  ids.emplace_back("personal:e5.ics");
  ids.emplace_back("personal:gone.ics");
  const std::string get = R"({"ids":)" + json::serialize(ids) + "}";
  // The limit equals kMaxQueryIds, so no match is cut off and the comparison covers the complete
  // sorted order.
  const std::string query = R"({"sort":[{"property":"title","isAscending":false}],"limit":2000})";

  // The reference answers are made with neither workers nor a cache; each combination below is
  // compared with them.
  state_.projection_workers = nullptr;
  state_.projection_cache = nullptr;
  const json::value got = ok_call("CalendarEvent/get", get);
  const json::value queried = ok_call("CalendarEvent/query", query);
  // Each mention of an id is answered, repeats included, so both lists together are as long as the
  // request. Comparing two runs would not notice an id that both of them dropped.
  ASSERT_EQ(got.at("list").as_array().size() + got.at("notFound").as_array().size(), ids.size());
  // The indexes 3, 10, up to 794 hold no event, 114 of the 800, so 686 are left in "personal" and
  // 30 in "work".
  EXPECT_EQ(queried.at("total"), 800 - 114 + 30);

  for (bool cache : {false, true}) {
    state_.projection_workers = std::make_shared<net::BlockingPool>(3);
    // A fresh cache for the pass, so round 0 starts empty and has to project, while round 1 can
    // take what round 0 kept. Without a cache both rounds project anew.
    state_.projection_cache = cache ? std::make_shared<ProjectionCache>(64u << 20) : nullptr;
    for (int round = 0; round < 2; ++round) {  // the second with every projection kept
      EXPECT_EQ(ok_call("CalendarEvent/get", get), got) << "cache " << cache << " round " << round;
      EXPECT_EQ(ok_call("CalendarEvent/query", query), queried) << "cache " << cache << " round " << round;
    }
  }
}

}  // namespace
}  // namespace mirvak::jmap::groupware

namespace mirvak::jmap::groupware {
namespace {

// A paused tenant: each create and destroy fails alone with the fence's
// refusal, and nothing is written.
TEST_F(GroupwareMethodsTest, PausedTenantWritesNothing) {
  // Made before the fence is installed, as the fence would refuse this write as well; it gives the
  // destroy below something real to fail on.
  ASSERT_TRUE(run(store_.dav_create_collection("t1", "alice@example.com", DavKind::Calendar, "old", "")));
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<store::testing::TenantFence>(std::vector<std::string>{"t1"})));
  // ok_call also checks that the method as a whole still answers under its own name: the refusal
  // is reported for each id and does not turn the call into an error.
  auto r = ok_call("Calendar/set", R"({"create":{"k":{"name":"New"}},"destroy":["old"]})");
  const json::value refusal = J(R"({"type":"serverFail","description":"451 4.3.2 mailbox temporarily unavailable, try later"})");
  EXPECT_EQ(r.at("notCreated").at("k"), refusal);
  EXPECT_EQ(r.at("notDestroyed").at("old"), refusal);
  // Equal states tell clients that there is nothing to fetch, which holds since neither the
  // creation nor the destruction took place.
  EXPECT_EQ(r.at("oldState"), r.at("newState"));
  // Reads still work for the paused tenant, and the single calendar listed is "old": it was not
  // destroyed, and "New" was not created.
  EXPECT_EQ(ok_call("Calendar/get", R"({})").at("list").as_array().size(), 1u);
}

}  // namespace
}  // namespace mirvak::jmap::groupware
