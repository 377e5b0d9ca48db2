/*
 * Holds the stored JSON and the address rules to exact results. The codec tests decode a text and
 * compare the new encoding byte for byte, so a changed member name, order or default shows up
 * here. The rule tests mostly run tables of inputs with the wanted answer and print the input when
 * one fails. The tests share no state and need no store.
 */
#include "admin/registry/records.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace mirvak::admin {
namespace {

TEST(AccountRecordCodec, MinimalRecordTakesDefaultsAndReencodesInOrder) {
  // Status stands first in the input but seventh in the output, since the order comes from
  // write_json and not from the text read. The unknown member "extra" is skipped and does not come
  // back.
  auto r = AccountRecord::decode(
      R"({"status":"suspended","id":"i1","tenantId":"t1","address":"a@x.test","domain":"x.test","extra":{"k":[1,2]}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, AccountStatus::Suspended);
  EXPECT_EQ(r->domain_id, "");
  EXPECT_EQ(r->quota_bytes, 0u);
  EXPECT_TRUE(r->aliases.empty());
  EXPECT_FALSE(r->coexistence);
  EXPECT_TRUE(r->settings.empty());
  EXPECT_EQ(r->encode(),
            R"({"id":"i1","tenantId":"t1","address":"a@x.test","domain":"x.test","domainId":"",)"
            R"("displayName":"","status":"suspended","quotaBytes":0,"aliases":[],"createdAtSecs":0,"createdAt":""})");
}

TEST(AccountRecordCodec, FullRecordRoundTripsByteForByte) {
  // Gathers values that are easily damaged on the way: escaped quotes, a control character, a
  // letter outside ASCII, and 18446744073709551615, the largest 64-bit number, which a reader
  // going through double would round. In a raw string the backslashes reach the decoder as JSON
  // escapes.
  const std::string full =
      R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","domainId":"d","displayName":"Ann \"A\" é\u0001",)"
      R"("status":"maintenance","quotaBytes":18446744073709551615,"aliases":["b@x","c@x"],"createdAtSecs":5,)"
      R"("createdAt":"1970-01-01T00:00:05Z","coexistence":{"phase":"rolled_back","relayTo":"r","relayHost":"h"},)"
      R"("settings":{"mail.a":{"value":true},"mail.b":{"value":-3,"locked":true}}})";
  auto r = AccountRecord::decode(full);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->encode(), full);
  // A coexistence object with only its phase is written back whole.
  auto c = AccountRecord::decode(
      R"({"id":"i","tenantId":"t","address":"a","domain":"x","status":"active","coexistence":{"phase":"dual"}})");
  ASSERT_TRUE(c);
  // The two relay members were absent from the input; they come back because write_json for
  // Coexistence has no conditions.
  EXPECT_NE(c->encode().find(R"("coexistence":{"phase":"dual","relayTo":"","relayHost":""})"), std::string::npos);
  // null coexistence reads as none and is not written back.
  auto n = AccountRecord::decode(
      R"({"id":"i","tenantId":"t","address":"a","domain":"x","status":"active","coexistence":null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->encode().find("coexistence"), std::string::npos);
}

TEST(AccountRecordCodec, RefusedRecords) {
  // Has each required member except the status, so a case built on it fails for the one thing it
  // adds or leaves out.
  const std::string base = R"("id":"i","tenantId":"t","address":"a","domain":"x")";
  struct Case {
    std::string json;
    std::string error_part;
  };
  // "Active" shows that enumeration words are matched with case, and aliases[1] that the error
  // counts elements from zero. 18446744073709551616 is one more than 64 bits can hold.
  const Case cases[] = {
      {"{" + base + "}", "missing field `status`"},
      {"{" + base + R"(,"status":"Active"})", "Active"},
      {"{" + base + R"(,"status":"active","settings":null})", "settings"},
      {"{" + base + R"(,"status":"active","displayName":null})", "displayName"},
      {"{" + base + R"(,"status":"active","quotaBytes":-1})", "quotaBytes"},
      {"{" + base + R"(,"status":"active","createdAtSecs":18446744073709551616})", ""},
      {"{" + base + R"(,"status":"active","aliases":["a",1]})", "aliases[1]"},
      {"{" + base + R"(,"status":"active","status":"locked"})", "duplicate field `status`"},
      {"{" + base + R"(,"status":"active"} x)", ""},
      {"{" + base + R"(,"status":"active","coexistence":{"relayTo":"x"}})", "phase"},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    auto r = AccountRecord::decode(c.json);
    // Must stop the test, not just record a failure, because error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos)
        << c.json << " -> " << r.error().to_string();
  }
}

TEST(TenantRecordCodec, MembersAndRequiredOnes) {
  const std::string full =
      R"({"id":"t1","name":"Acme","status":"deprovisioning","planId":"p","homeCell":"c1","createdAtSecs":7,"createdAt":"1970-01-01T00:00:07Z"})";
  auto t = TenantRecord::decode(full);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->encode(), full);
  auto no_created = TenantRecord::decode(R"({"id":"t","name":"n","status":"active","planId":"p","homeCell":"c"})");
  ASSERT_TRUE(no_created);
  EXPECT_EQ(no_created->created_at, "");
  // This and the next line each drop one member, first homeCell and then planId, to show that both
  // are required on their own. The third uses a word that is not in the status table.
  EXPECT_FALSE(TenantRecord::decode(R"({"id":"t","name":"n","status":"active","planId":"p"})"));
  EXPECT_FALSE(TenantRecord::decode(R"({"id":"t","name":"n","status":"active","homeCell":"c"})"));
  EXPECT_FALSE(TenantRecord::decode(R"({"id":"t","name":"n","status":"closed","planId":"p","homeCell":"c"})"));
}

TEST(GroupRecordCodec, DefaultsAndAddressEntries) {
  // Carries only the required members, so the encoding below shows the default of each other one.
  // Its output is used again as a group entry in the table.
  auto g = GroupRecord::decode(R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o@x"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->posting, Posting::Open);
  EXPECT_TRUE(g->members.empty());
  EXPECT_EQ(g->encode(),
            R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x","domainId":"",)"
            R"("displayName":"","members":[],"owner":"o@x","posting":"open","createdAtSecs":0,"createdAt":""})");

  const std::string account = R"({"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"})";
  struct Case {
    std::string bytes;
    int want;  // 0 none, 1 account, 2 group
  };
  // "Group" with a capital is not the marker, so that entry is read as an account and fails for
  // want of a status; "other" and 7 go the same way but have one and succeed. The group without an
  // owner gives none, which shows that there is no second try as an account.
  const Case cases[] = {
      {account, 1},
      {g->encode(), 2},
      {R"({"entity":"Group","id":"g","tenantId":"t","address":"l@x","domain":"x","owner":"o@x"})", 0},
      {R"({"entity":"group","id":"g","tenantId":"t","address":"l@x","domain":"x"})", 0},
      {R"({"entity":"other","id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"})", 1},
      {R"({"entity":7,"id":"i","tenantId":"t","address":"a@x","domain":"x","status":"active"})", 1},
      {"not json", 0},
      {"[]", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto e = AddressEntry::decode(c.bytes);
    // With an entry present, one that is not an account must be a group, as the variant has just
    // these two alternatives.
    const int got = !e ? 0 : (e->account() ? 1 : 2);
    EXPECT_EQ(got, c.want) << c.bytes;
  }
}

TEST(RecordTime, Rfc3339AndUuid) {
  // Covers the epoch, the leap day of 2000 (a century year divisible by 400), and the step from
  // the last second of 9999 to a five-digit year, which must not be cut to four digits.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(rfc3339(secs), want);
  // The fixed 4 is the version digit of a random UUID, and [89ab] the digits its variant bits
  // allow.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = new_uuid(), b = new_uuid();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, b);
  // 1700000000 falls in November 2023, so a clock giving zero or a time since boot fails; the
  // machine's clock has to be set.
  EXPECT_GT(now_secs(), 1700000000u);
}

TEST(GroupRules, ValidAddress) {
  // 310 letters plus the 10 bytes of "@x.example" give exactly the limit; one more byte in the
  // table must be refused.
  const std::string long_ok = std::string(310, 'a') + "@x.example";  // 320 bytes
  ASSERT_EQ(long_ok.size(), 320u);
  // The string with a zero byte is built with its length, since it would otherwise end at that
  // byte. C2 85 is the control character U+0085 in UTF-8, while FF can't occur in UTF-8 at all.
  const std::pair<std::string, bool> cases[] = {
      {"a@b", true}, {"a@b@c", true}, {"o'neil@x", true}, {"\xC3\xBC@x", true}, {long_ok, true},
      {long_ok + "x", false}, {"", false}, {"@x", false}, {"x@", false}, {"nobody", false},
      {"a b@x", false}, {"a#b@x", false}, {"a,b@x", false}, {"a%b@x", false}, {"a/b@x", false},
      {"<a@x>", false}, {"a?@x", false}, {"a\\b@x", false}, {"\"a\"@x", false},
      {"a\x7f@x", false}, {"a\xC2\x85@x", false}, {std::string("a\0@x", 4), false}, {"a\xFF@x", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(valid_address(text), want) << text;
}

TEST(GroupRules, MembersListIdAndPosting) {
  // The first two differ only in case and outer white space, so one remains; the blank entries are
  // dropped without an error.
  auto m = normalise_members({"Bob@X.test", " bob@x.test", "", "  ", "carol@x.test"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"bob@x.test", "carol@x.test"}));

  auto bad = normalise_members({"ok@x", "b ad\"@x"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), R"(invalid: not a usable member address: "b ad\"@x")");
  // These all pass valid_address, so it is the mailbox check that refuses them. The valid member
  // in front shows that one bad entry fails the whole list.
  for (const std::string member : {"a..b@x.test", "a@x..test", "a@b@x.test", ".a@x.test", "a@-x.test"}) {
    auto refused = normalise_members({"ok@x.test", member});
    ASSERT_FALSE(refused) << member;
    EXPECT_EQ(refused.error().to_string(), "invalid: not a usable member address: \"" + member + "\"");
  }

  std::vector<std::string> many;
  for (int i = 0; i < 500; ++i) many.push_back("m" + std::to_string(i) + "@x");
  // These fold to m0@x up to m99@x, which are already in the list. So 600 entries shrink to 500,
  // and the limit is seen to apply after duplicates are dropped.
  for (int i = 0; i < 100; ++i) many.push_back("M" + std::to_string(i) + "@X");
  auto five_hundred = normalise_members(many);
  ASSERT_TRUE(five_hundred);
  EXPECT_EQ(five_hundred->size(), 500u);
  // The 501st distinct address, one over the limit.
  many.push_back("one-more@x");
  auto too_many = normalise_members(many);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().text, "a group may have at most 500 members");

  GroupRecord g;
  g.address = "team@a@b.test";
  EXPECT_EQ(g.list_id(), "<team.a.b.test>");
  g.owner = "boss@x.test";
  // Written as bytes so that the result does not depend on the source encoding. C3 A9 is the small
  // letter and C3 89 its capital: "M" matches "m", but the accented pair stays different because
  // only ASCII letters are folded.
  g.members = {"m\xC3\xA9@x.test"};  // mé@x.test
  g.posting = Posting::MembersOnly;
  EXPECT_TRUE(g.may_post("BOSS@X.TEST"));
  EXPECT_TRUE(g.may_post("M\xC3\xA9@x.test"));
  EXPECT_FALSE(g.may_post("m\xC3\x89@x.test"));  // É does not fold
  EXPECT_FALSE(g.may_post("stranger@x.test"));
  // The leading space makes the owner's address a different sender, as may_post does not trim.
  EXPECT_FALSE(g.may_post(" boss@x.test"));
  // The same stranger who was refused above is now accepted, so the posting mode alone decides.
  g.posting = Posting::Open;
  EXPECT_TRUE(g.may_post("stranger@x.test"));
}

}  // namespace
}  // namespace mirvak::admin
