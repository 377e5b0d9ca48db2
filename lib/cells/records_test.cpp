/*
 * Checks the JSON form, defaults and refusals of the cell map's records, then the base64 codec,
 * sizing, probes, membership and verdicts of the recipient digest. Expected JSON is spelled out as
 * text, so a renamed or moved member fails here even while encode() and decode() still agree with
 * each other. The tests share no state and need no store. Random input has a fixed seed, and times
 * are passed in as numbers except in the check of now_ms(), so results repeat from run to run.
 */
#include "cells/digest.hpp"
#include "cells/records.hpp"

#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace mirvak::cells {
namespace {

TEST(CellRecords, CellRecordDecodesDefaultsAndWritesAllMembersInOrder) {
  // The members come in another order than the writer's, and "extra" is unknown and nested, so the
  // reader has to skip a whole value and not just one token.
  auto r = CellRecord::decode(R"({"status":"draining","id":"c1","extra":{"x":[1]}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->id, "c1");
  EXPECT_EQ(r->status, CellStatus::Draining);
  EXPECT_EQ(r->encode(),
            R"({"id":"c1","status":"draining","smtp":"","https":"","imap":"","pop3":"","sieve":"","download":"",)"
            R"("mailboxes":0,"capacity":0,"updated_ms":0})");
  // Round trip of a full record.
  CellRecord full{"c2", CellStatus::Down, "s:25", "https://c2", "i:993", "p:995", "v:4190", "d:8080", 5, 9, 77};
  // Every field of the record differs from its default and from the other fields, so a member that
  // is dropped or swapped on either side breaks the equality.
  EXPECT_EQ(CellRecord::decode(full.encode()).value(), full);
}

TEST(CellRecords, RefusedRecords) {
  // The last number tried for updated_ms is 2^64, one more than a std::uint64_t can hold; it has
  // to be refused and not wrapped to 0.
  const char* bad_cells[] = {
      R"({"id":"c1","status":"Active"})",            // status words are case-sensitive
      R"({"id":"c1"})",                              // status missing
      R"({"status":"active"})",                      // id missing
      R"({"id":"c1","status":"active","id":"c2"})",  // member given twice
      R"({"id":"c1","status":"active","mailboxes":-1})",
      R"({"id":"c1","status":"active","capacity":1.5})",
      R"({"id":"c1","status":"active","smtp":5})",
      R"({"id":"c1","status":"active","updated_ms":18446744073709551616})",
      "not json",
  };
  for (const char* text : bad_cells) EXPECT_FALSE(CellRecord::decode(text)) << text;

  const char* bad_bindings[] = {
      R"({"tenant":"t","cell":"c"})",  // epoch missing
      R"({"tenant":"t","epoch":1})",
      R"({"cell":"c","epoch":1})",
      R"({"tenant":"t","cell":"c","epoch":1,"deleted":"yes"})",
      R"({"tenant":"t","cell":"c","epoch":"1"})",
  };
  for (const char* text : bad_bindings) EXPECT_FALSE(Binding::decode(text)) << text;

  // Only "reason" is absent here; a pause has no optional members.
  EXPECT_FALSE(PauseRecord::decode(R"({"domain":"d","until_ms":1,"set_at_ms":1})"));
  auto p = PauseRecord::decode(R"({"reason":"move","domain":"d","until_ms":5,"set_at_ms":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->encode(), R"({"domain":"d","until_ms":5,"set_at_ms":1,"reason":"move"})");
}

TEST(CellRecords, BindingDefaults) {
  auto b = Binding::decode(R"({"epoch":3,"cell":"c","tenant":"t"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->updated_ms, 0u);
  EXPECT_FALSE(b->deleted);
  EXPECT_EQ(b->encode(), R"({"tenant":"t","cell":"c","epoch":3,"updated_ms":0,"deleted":false})");
}

TEST(CellRecords, EndpointSelector) {
  CellRecord r;
  r.imap = "   ";
  r.smtp = " mx.c:25 ";
  // Trimming that knew only ASCII white space would return this slot as an endpoint.
  r.https = "\u3000";  // ideographic space only
  r.download = "dl:8080";
  EXPECT_EQ(r.endpoint(CellService::Imap), std::nullopt);
  EXPECT_EQ(r.endpoint(CellService::Smtp), " mx.c:25 ");
  EXPECT_EQ(r.endpoint(CellService::Https), std::nullopt);
  EXPECT_EQ(r.endpoint(CellService::Pop3), std::nullopt);
  EXPECT_EQ(r.endpoint(CellService::Download), "dl:8080");
}

TEST(CellRecords, ValidateCellId) {
  struct Case {
    std::string id;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"Cell A", ""},
      {"eu-1", ""},
      {"", "invalid: cell id must not be empty"},
      {"   ", "invalid: cell id must not be empty"},
      {"a/b", "invalid: cell id must not contain NUL or '/'"},
      {std::string("a\0b", 3), "invalid: cell id must not contain NUL or '/'"},
  };
  for (const auto& c : cases) {
    // The cases go through to_string(), which puts the error kind, "invalid: ", before the
    // message.
    auto r = validate_cell_id(c.id);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.id;
    else
      EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.id;
  }
}

TEST(CellRecords, SyncTimeAndDomainNames) {
  // The explicit length is needed because the literal begins with NUL; without it the string would
  // be built empty.
  EXPECT_EQ(encode_sync_time(258), std::string("\0\0\0\0\0\0\x01\x02", 8));
  EXPECT_EQ(decode_sync_time(encode_sync_time(258)), 258u);
  // Seven and nine bytes sit on either side of the only accepted length.
  EXPECT_EQ(decode_sync_time(std::string(7, '\0')), std::nullopt);
  EXPECT_EQ(decode_sync_time(std::string(9, '\0')), std::nullopt);
  EXPECT_EQ(normalise_domain("  Example.COM\t"), "example.com");
  EXPECT_EQ(normalise_domain("ÄBC.de"), "Äbc.de");  // only ASCII letters fold
  // A clock that counted seconds would give a number about a thousand times smaller and fail.
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

// ---- Digests ------------------------------------------------------------------

TEST(RecipientDigests, Base64Codec) {
  EXPECT_EQ(b64::encode("abc"), "YWJj");
  EXPECT_EQ(b64::encode("ab"), "YWI=");
  EXPECT_EQ(b64::encode("a"), "YQ==");
  EXPECT_EQ(b64::encode(""), "");
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Decoding stops at the first "=" and ignores what follows, hence "YWI=garbage!!" gives "ab". A
  // single left-over character carries six bits, too few for a byte, so "Y" and "YWJjZ" are
  // refused. White space before the "=" and the URL-safe characters "-" and "_" are refused as
  // well.
  const Case cases[] = {
      {"YWI=", "ab"},         {"YWI", "ab"},      {"YWI=garbage!!", "ab"}, {"YWJj", "abc"},
      {"", ""},               {"=", ""},          {"Y", std::nullopt},     {"YW I=", std::nullopt},
      {"YWI\n=", std::nullopt}, {"YQ", "a"},      {"YR", "a"},  // unused low bits ignored
      {"YWJjZ", std::nullopt}, {"-_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(b64::decode(c.text), c.bytes) << c.text;
  std::mt19937_64 rng(7);
  // Lengths 0 to 39 cover each remainder modulo 3, and so each form of padding, many times over.
  for (int n = 0; n < 40; ++n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += char(rng());
    EXPECT_EQ(b64::decode(b64::encode(bytes)), bytes);
  }
}

TEST(RecipientDigests, SizeRuleAndProbes) {
  // The rule is 16 bits per entry between a floor and a ceiling: 256 * 16 = 4096 is the floor, 257
  // * 16 = 4112 is the first size above it, and 4194304 * 16 = 67108864 is the ceiling, which the
  // largest count also gets.
  EXPECT_EQ(digest_bits_for(0), 4096u);
  EXPECT_EQ(digest_bits_for(256), 4096u);
  EXPECT_EQ(digest_bits_for(257), 4112u);
  EXPECT_EQ(digest_bits_for(1000), 16000u);
  EXPECT_EQ(digest_bits_for(4194304), 67108864u);
  EXPECT_EQ(digest_bits_for(~0ull), 67108864u);

  // Probe i is big-endian word i of SHA-256 of the normalised address, mod m.
  const std::string h = core::sha256("ann@example.com");
  auto p = probes("  ANN@Example.COM ", 4096);
  // Four words of eight bytes use up all 32 bytes of the hash.
  for (int i = 0; i < 4; ++i) {
    std::uint64_t w = 0;
    for (int b = 0; b < 8; ++b) w = (w << 8) | std::uint8_t(h[i * 8 + b]);
    EXPECT_EQ(p[i], w % 4096);
  }
  // Full Unicode lower case, not only ASCII.
  EXPECT_EQ(probes("ÉLODIE@x.fr", 1 << 20), probes("élodie@x.fr", 1 << 20));
}

TEST(RecipientDigests, BuildAndContain) {
  auto empty = RecipientDigest::build("c", {}, 5);
  // The smallest filter has 4096 bits, which is 512 bytes, all zero when there are no addresses.
  EXPECT_EQ(empty.bits, std::string(512, '\0'));
  EXPECT_EQ(empty.entries, 0u);
  EXPECT_FALSE(empty.may_contain("anyone@x"));

  RecipientDigest no_bits{"c", 1, 0, ""};
  // A filter without bits knows nothing and has to answer yes. The head of a digest stored in
  // parts relies on this when it is read as a plain digest.
  EXPECT_TRUE(no_bits.may_contain("anyone@x"));
  auto decoded = RecipientDigest::decode(R"({"cell":"c","built_ms":1,"entries":0,"bits":""})");
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->may_contain("x@y"));

  auto d = RecipientDigest::build("c", {"ann@x.org", "Bob@X.org", "ann@x.org"}, 9);
  EXPECT_EQ(d.entries, 3u);
  EXPECT_TRUE(d.may_contain(" ANN@x.org "));
  EXPECT_TRUE(d.may_contain("bob@x.org"));
  // A filter of this kind may answer yes for an address it never saw, but the hash is fixed, so
  // the answer for this one does not change between runs.
  EXPECT_FALSE(d.may_contain("carol@x.org"));
  // Bit numbering: bit k is bit k%8 of byte k/8.
  for (auto k : probes("ann@x.org", 4096)) EXPECT_TRUE(std::uint8_t(d.bits[k / 8]) & (1u << (k % 8)));

  auto json = d.encode();
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(json.rfind(R"({"cell":"c","built_ms":9,"entries":3,"bits":")", 0), 0u);
  EXPECT_EQ(RecipientDigest::decode(json).value(), d);
  auto bad = RecipientDigest::decode(R"({"cell":"c","built_ms":1,"entries":0,"bits":"A"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("recipient digest: bad base64"), std::string::npos);
  // "entries" is absent, and it is a required member.
  EXPECT_FALSE(RecipientDigest::decode(R"({"cell":"c","built_ms":1,"bits":""})"));
}

TEST(RecipientDigests, Classify) {
  // With a maximum age of 21,600,000 ms (six hours), this build time is fresh up to and including
  // 22,600,000.
  auto d = RecipientDigest::build("c", {"ann@x.org", "a@x.org"}, 1'000'000);
  const std::uint64_t max = 21'600'000;
  const std::uint64_t fresh = 1'000'000 + max;
  struct Case {
    std::optional<RecipientDigest> digest;
    std::string address;
    bool try_base;
    std::uint64_t now;
    RecipientVerdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, "ann@x.org", true, fresh, RecipientVerdict::Unverifiable},
      {d, "ann@x.org", false, fresh, RecipientVerdict::Possible},          // exactly max age: fresh
      {d, "ann@x.org", false, fresh + 1, RecipientVerdict::Unverifiable},  // one ms older
      {d, "ann@x.org", false, 5, RecipientVerdict::Possible},              // built in the future
      {d, "ann+lists@x.org", true, fresh, RecipientVerdict::Possible},
      {d, "ann+lists@x.org", false, fresh, RecipientVerdict::Absent},
      {d, "a+b+c@x.org", true, fresh, RecipientVerdict::Possible},
      {d, "+x@x.org", true, fresh, RecipientVerdict::Absent},
      {d, "ann+@x.org", true, fresh, RecipientVerdict::Absent},
      {d, "carol@x.org", true, fresh, RecipientVerdict::Absent},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify(c.digest, c.address, c.try_base, c.now, max), c.verdict) << c.address << " " << c.now;
  EXPECT_EQ(detail::base_address("ann+lists@x.org"), "ann@x.org");
  EXPECT_EQ(detail::base_address("a+b+c@x"), "a@x");
  EXPECT_EQ(detail::base_address("a+b@c@x"), "a@x");  // split at the last "@"
  EXPECT_EQ(detail::base_address("ann+lists"), std::nullopt);
}

// The measured false-positive rate on 100,000 addresses against the
// standard estimate (1 - e^(-kn/m))^k with k = 4 probes and m = 16n bits.
TEST(RecipientDigests, FalsePositiveRateMatchesItsFormula) {
  constexpr std::uint64_t n = 100'000;
  std::vector<std::string> members;
  members.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) members.push_back("member" + std::to_string(i) + "@example.com");
  auto d = RecipientDigest::build("c", members, 1);
  // 100,000 addresses need 1,600,000 bits, well between floor and ceiling, so the 16 bits per
  // address in the formula really hold.
  ASSERT_EQ(d.bits.size() * 8, 16 * n);
  // A member must never be reported missing; the step of 997 samples 101 of them.
  for (std::uint64_t i = 0; i < n; i += 997) ASSERT_TRUE(d.may_contain(members[i]));

  constexpr std::uint64_t trials = 200'000;
  std::uint64_t hits = 0;
  // No "stranger" name equals a "member" name, so each yes counted here is a false positive.
  for (std::uint64_t i = 0; i < trials; ++i)
    if (d.may_contain("stranger" + std::to_string(i) + "@example.com")) ++hits;
  const double measured = double(hits) / trials;
  const double k = 4, m = 16.0 * n;
  // k * n / m is 4 / 16 = 0.25; 1 - e^-0.25 is about 0.221, and its fourth power is about 0.0024.
  const double expected = std::pow(1 - std::exp(-k * n / m), k);  // about 0.0024
  // Binomial standard deviation of the measurement is about 0.00011; allow
  // five of them either way.
  const double sigma = std::sqrt(expected * (1 - expected) / trials);
  // The accepted band is roughly 0.0019 to 0.0029. The addresses are fixed, so the measured rate
  // is the same in each run.
  EXPECT_NEAR(measured, expected, 5 * sigma) << "measured " << measured << " expected " << expected;
}

}  // namespace
}  // namespace mirvak::cells
