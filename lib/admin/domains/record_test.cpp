/*
 * Pins the JSON form of a stored domain record by comparing exact strings, so a change in member
 * order, spacing or defaults fails here. Tables of raw JSON fix what the reader accepts and
 * refuses, and round trips check that what is written reads back equal. The ownership cases
 * compare two readings of the same bytes: the full record, and the lighter stored_domain_routing,
 * which must agree on proof wherever the record decodes.
 */
#include "admin/domains/record.hpp"

#include <gtest/gtest.h>

namespace mirvak::admin {
namespace {

TEST(DomainRecord, MinimalRecordTakesDefaultsAndWritesSixMembers) {
  auto r = DomainRecord::decode(R"({"domain":"ex.org","tenant":"t1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->domain_id, "");
  EXPECT_TRUE(r->selectors.empty());
  EXPECT_EQ(r->active_selector, "");
  EXPECT_FALSE(r->dkim_published);
  EXPECT_EQ(r->created_at, 0u);
  EXPECT_EQ(r->at_rest, DomainAtRest::Optional);
  EXPECT_TRUE(r->settings.empty());
  EXPECT_EQ(r->dns_mode, DnsMode::External);
  EXPECT_FALSE(r->status_override);
  EXPECT_EQ(r->encode(),
            R"({"domainId":"","domain":"ex.org","tenant":"t1","selectors":[],"created_at":0,"atRest":"optional"})");
}

// Gives the optional members, ownership aside, a value other than their default, because a member
// at its default is left out of the text and its place in the order would go unchecked.
TEST(DomainRecord, FullRecordRoundTripsInMemberOrder) {
  DomainRecord r;
  r.domain_id = "0d5c";
  r.domain = "ex.org";
  r.tenant = "t1";
  r.selectors = {"qk1", "qk2"};
  r.active_selector = "qk2";
  r.dkim_published = DkimPublished{"qk2", 1700000000};
  r.created_at = 1690000000;
  r.at_rest = DomainAtRest::Required;
  r.settings.set("imap.enabled", settings::Layer{settings::Value::Bool(false), true});
  r.dns_mode = DnsMode::Internal;
  r.status_override = OperatorStatus::Disabled;
  const std::string text = r.encode();
  EXPECT_EQ(text,
            R"({"domainId":"0d5c","domain":"ex.org","tenant":"t1","selectors":["qk1","qk2"],"active_selector":"qk2",)"
            R"("dkim_published":{"selector":"qk2","verified_at":1700000000},"created_at":1690000000,"atRest":"required",)"
            R"("settings":{"imap.enabled":{"value":false,"locked":true}},"dnsMode":"internal","statusOverride":"disabled"})");
  auto back = DomainRecord::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// Unknown members are skipped whatever they nest, but a repeated member is refused even when both
// values are equal. Null stands for absent in statusOverride and dkim_published, yet is refused
// for settings and domainId. Enum words match by exact case, and created_at takes only a plain
// non-negative integer, so 1e3 fails although it equals 1000.
TEST(DomainRecord, ReaderRefusalsAndAcceptances) {
  const std::string base = R"("domain":"ex.org","tenant":"t1")";
  struct Case {
    std::string json;
    bool decodes;
  };
  const Case cases[] = {
      {"{" + base + R"(,"dnsMode":"external"})", true},
      {"{" + base + R"(,"dnsMode":"Internal"})", false},
      {"{" + base + R"(,"statusOverride":null})", true},
      {"{" + base + R"(,"statusOverride":"verified"})", false},
      {"{" + base + R"(,"dkim_published":{"selector":"qk1"}})", false},
      {"{" + base + R"(,"dkim_published":null})", true},
      {"{" + base + R"(,"dkim_published":{"selector":"qk1","verified_at":5,"x":1}})", true},
      {"{" + base + R"(,"created_at":1.5})", false},
      {"{" + base + R"(,"created_at":-1})", false},
      {"{" + base + R"(,"created_at":1e3})", false},
      {"{" + base + R"(,"created_at":"0"})", false},
      {"{" + base + R"(,"status":"verified","other":[1,{"a":null}]})", true},
      {R"({"domain":"ex.org","domain":"ex.org","tenant":"t1"})", false},
      {"{" + base + "} \n\r\t", true},
      {"{" + base + "} x", false},
      {"{" + base + R"(,"settings":{}})", true},
      {"{" + base + R"(,"settings":null})", false},
      {"{" + base + R"(,"domainId":null})", false},
      {"{" + base + R"(,"atRest":"Required"})", false},
      {"{" + base + R"(,"selectors":["a",1]})", false},
      {R"({"domain":"ex.org"})", false},
      {R"({"tenant":"t1"})", false},
      {"[]", false},
      {"", false},
  };
  // The cases share one assertion, so the JSON is printed to tell which of them failed.
  for (const auto& c : cases) EXPECT_EQ(DomainRecord::decode(c.json).has_value(), c.decodes) << c.json;
}

TEST(DomainRecord, UnknownMembersAndEmptySettingsAreDroppedOnWrite) {
  auto r = DomainRecord::decode(
      R"({"domain":"ex.org","tenant":"t1","status":"verified","settings":{},"dnsMode":"external"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->encode(),
            R"({"domainId":"","domain":"ex.org","tenant":"t1","selectors":[],"created_at":0,"atRest":"optional"})");
}

// Checks fragments only, the offending value and the position, so the rest of the message can be
// reworded freely.
TEST(DomainRecord, ReadNamesTheRefusalAndItsPosition) {
  auto r = DomainRecord::read(R"({"domain":"ex.org","tenant":"t1","dnsMode":"Internal"})");
  ASSERT_FALSE(r);
  const std::string m = r.error().to_string();
  EXPECT_NE(m.find("Internal"), std::string::npos) << m;
  EXPECT_NE(m.find("line 1 column"), std::string::npos) << m;
}

TEST(DomainRecord, OwnershipIsWrittenLastAndAbsentMeansProved) {
  auto legacy = DomainRecord::decode(R"({"domain":"ex.org","tenant":"t1"})");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->ownership);
  EXPECT_TRUE(legacy->ownership_verified());

  // The status override is set as well so that two optional members are written, which shows that
  // ownership follows statusOverride. A token alone leaves the claim unproved; setting verified_by
  // below turns it into a proof.
  DomainRecord r = *legacy;
  r.status_override = OperatorStatus::Disabled;
  r.ownership = DomainOwnership{"ab12", std::nullopt, 0};
  EXPECT_FALSE(r.ownership_verified());
  EXPECT_EQ(r.encode(), R"({"domainId":"","domain":"ex.org","tenant":"t1","selectors":[],"created_at":0,)"
                        R"("atRest":"optional","statusOverride":"disabled","ownership":{"token":"ab12"}})");
  EXPECT_EQ(DomainRecord::decode(r.encode()), r);

  r.ownership->verified_by = OwnershipProof::Dns;
  r.ownership->verified_at = 1700000000;
  EXPECT_TRUE(r.ownership_verified());
  EXPECT_TRUE(r.encode().ends_with(R"("ownership":{"token":"ab12","verifiedBy":"dns","verifiedAt":1700000000}})"));
  EXPECT_EQ(DomainRecord::decode(r.encode()), r);
  EXPECT_FALSE(DomainRecord::decode(R"({"domain":"a","tenant":"t","ownership":{"verifiedBy":"tenant"}})"));
}

// The routing read also takes rows the full reader refuses, such as those without a domain. Text
// that cannot be parsed yields an empty tenant together with verified set, so a caller has to look
// at the tenant before relying on the flag. An ownership value that is present but not understood
// counts as unproved.
TEST(DomainRecord, StoredRoutingReadsWhatTheMailPathsNeed) {
  struct Case {
    std::string stored;
    std::string tenant;
    bool disabled;
    bool verified;
  };
  const Case cases[] = {
      {R"({"domain":"a","tenant":"t1"})", "t1", false, true},  // written before ownership proofs
      {R"({"domainId":"d","tenant":"t1","statusOverride":"disabled"})", "t1", true, true},
      {R"({"domain":"a","tenant":"t2","ownership":{"token":"x"}})", "t2", false, false},
      {R"({"tenant":"t2","ownership":{"token":"x","verifiedBy":"dns","verifiedAt":1}})", "t2", false, true},
      {R"({"tenant":"t2","ownership":{"verifiedBy":"operator"}})", "t2", false, true},
      {R"({"tenant":"t2","ownership":{"token":"x","verifiedBy":"someone"}})", "t2", false, false},
      {R"({"tenant":"t2","ownership":{"token":"x","verifiedBy":true}})", "t2", false, false},
      {R"({"tenant":"t2","ownership":"verified"})", "t2", false, false},
      {R"({"tenant":"t2","ownership":null})", "t2", false, true},  // as the record's reader has it
      {"not json", "", false, true},
  };
  for (const auto& c : cases) {
    const StoredDomainRouting got = stored_domain_routing(c.stored);
    EXPECT_EQ(got.tenant, c.tenant) << c.stored;
    EXPECT_EQ(got.disabled, c.disabled) << c.stored;
    EXPECT_EQ(got.ownership_verified, c.verified) << c.stored;
    // Rows that lack a domain do not decode and skip this comparison; for the others both readings
    // must give the same answer.
    if (auto rec = DomainRecord::decode(c.stored)) {
      EXPECT_EQ(rec->ownership_verified(), c.verified) << c.stored;
    }
  }
}

// 32 hex digits are 128 bits, so two equal tokens in a row would in practice mean that the source
// is not random.
TEST(DomainRecord, OwnershipTokensAreFreshHex) {
  const std::string a = new_ownership_token(), b = new_ownership_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace mirvak::admin
