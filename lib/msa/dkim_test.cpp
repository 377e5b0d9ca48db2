/*
 * Runs DkimResolver over an embedded database in a temporary directory, with a clock that moves
 * only when a test moves it. The fixture writes domain and key records straight into the store the
 * resolver reads, and the tests check both the returned signer and the captured log lines. Set-up
 * has to come before the first resolve of a name: the answer, even none, is cached, so later
 * writes stay unseen until the clock has advanced far enough.
 */
#include "msa/dkim.hpp"

#include <gtest/gtest.h>

#include "admin/dkimkeys/dkimkeys.hpp"
#include "core/log.hpp"
#include "kv/testing/kv_testing.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::msa {
namespace {

using kv::testing::run_sync;
using store::Keyspace;
namespace dk = admin::dkimkeys;

// The keys sealed during set-up and the resolver that unseals them share this one object; with two
// different master keys the stored keys would not open. It is built on first use and lives until
// the program ends.
const admin::MasterKey& master() {
  static const admin::MasterKey k =
      admin::MasterKey::from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff").value();
  return k;
}

class DkimResolverTest : public ::testing::Test {
 protected:
  // The clock given to the resolver reads now_ through this, so advance() ages cache entries
  // without real waiting.
  DkimResolverTest() {
    kv::EmbeddedOptions options;
    options.sync = false;
    db_ = kv::Database::open(dir_.sub("db"), options).value();
    resolver_ = std::make_shared<DkimResolver>(db_, master(), admin::DomainRegistry(db_), [this] { return now_; });
  }

  // Commits one raw value in a transaction of its own. ASSERT_TRUE leaves only this helper, so
  // after a failed write the test is marked failed but its body goes on.
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    })));
  }
  // Removes the stored record only. The resolver's cached answer stays, which is how the tests
  // tell a cached answer from a fresh one.
  void erase(const std::string& key) {
    ASSERT_TRUE(run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear(key);
      co_return kv::Result<void>{};
    })));
  }
  // A hosted domain of tenant t1; `published` names the evidence's selector.
  void domain(const std::string& name, bool internal, std::optional<std::string> published = {},
              std::string tenant = "t1") {
    // The name is used as given, both in the record and in its index key, so it must be lower-case
    // to be found by the resolver, which looks up the folded name.
    admin::DomainRecord r;
    r.domain_id = "id-" + name;
    r.domain = name;
    r.tenant = std::move(tenant);
    r.dns_mode = internal ? admin::DnsMode::Internal : admin::DnsMode::External;
    // Without evidence the field stays unset, and an external domain then may not sign even with a
    // key stored.
    if (published) r.dkim_published = admin::DkimPublished{*published, 1};
    put(Keyspace::domain_index(name), r.encode());
  }
  // A first key ("qk1") for the domain, minted and stored.
  void key(const std::string& name) { ASSERT_TRUE(run_sync(dk::ensure(db_, master(), "t1", name))); }
  DkimResolver::Signer resolve(const std::string& name) { return run_sync(resolver_->resolve(name)); }
  void advance(int secs) { now_ += std::chrono::seconds(secs); }

  // Declared before db_ and resolver_, hence destroyed after them: the directory outlasts the
  // handles that use it. For the same reason now_ stands before the resolver whose clock reads it.
  kv::testing::TempDir dir_;
  kv::Database db_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::shared_ptr<DkimResolver> resolver_;
};

TEST_F(DkimResolverTest, CaseFoldedCacheEntryServesFor299SecondsThenIsRecomputed) {
  domain("ex.org", true);
  key("ex.org");
  core::log::Capture logs;
  auto s = resolve("EX.org");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signer().domain(), "ex.org");
  EXPECT_EQ(s->signer().selector(), "qk1");
  // Signing a real message shows that the unsealed private key works, not just that the domain and
  // selector were copied.
  auto signed_header = s->signature_header("From: a@ex.org\r\nSubject: x\r\n\r\nbody\r\n");
  ASSERT_TRUE(signed_header);
  EXPECT_NE(signed_header->find("d=ex.org"), std::string::npos);
  // One computation logs one line, and its licence field gives the ground for signing, here the
  // internal DNS mode.
  auto dbg = logs.find("dkim: per-domain signer");
  ASSERT_EQ(dbg.size(), 1u);
  EXPECT_EQ(*dbg[0].field("licence"), "internal");
  EXPECT_EQ(*dbg[0].field("domain"), "ex.org");

  // With the record gone, the other spelling is still answered from the cache.
  erase(Keyspace::domain_index("ex.org"));
  // At age 299 the same pointer comes back although the record is gone. One second more makes 300,
  // the answer is computed again, and the missing record gives none.
  advance(299);
  EXPECT_EQ(resolve("ex.ORG"), s);
  advance(1);
  EXPECT_EQ(resolve("ex.org"), nullptr);
}

TEST_F(DkimResolverTest, FailureIsCachedWithoutRepeatedWarnings) {
  domain("bad.org", true);
  put(Keyspace::dkim_key("t1", "bad.org"), R"({"v":7})");
  core::log::Capture logs;
  EXPECT_EQ(resolve("bad.org"), nullptr);
  auto warn = logs.find("dkim: key store error; fallback signer");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(*warn[0].field("error"), "stored zone-key record is not readable: unknown dkim record version 7");

  // From here the store holds a good key, so none at age 299 can only be the cached failure, and
  // the warning count stays at one. At 300 the store is read again and the domain signs.
  erase(Keyspace::dkim_key("t1", "bad.org"));
  key("bad.org");
  advance(299);
  EXPECT_EQ(resolve("bad.org"), nullptr);
  EXPECT_EQ(logs.count("dkim: key store error; fallback signer"), 1u);
  advance(1);
  EXPECT_NE(resolve("bad.org"), nullptr);
}

TEST_F(DkimResolverTest, LicenceAndKeyStoreOutcomes) {
  // Each domain is set up, then resolved once.
  domain("noevidence.org", false);  // external, key stored, never seen in DNS
  key("noevidence.org");
  domain("oldevidence.org", true, "qk0");  // internal: the evidence's selector does not matter
  key("oldevidence.org");
  // The evidence says QK1 and the key is qk1: letter case does not keep a selector from matching.
  domain("case.org", false, "QK1");
  key("case.org");
  domain("other.org", false, "qk9");
  key("other.org");
  domain("nokey.org", true);
  domain("notenant.org", true, {}, "");
  domain("twoactive.org", true);
  {
    auto a = dk::mint_key(master(), "t1", "twoactive.org", "qk1", 1, "active").value();
    // The empty state counts as active too, so this record holds two active keys and is refused
    // rather than one being picked.
    auto b = dk::mint_key(master(), "t1", "twoactive.org", "qk2", 1, "").value();
    put(Keyspace::dkim_key("t1", "twoactive.org"), dk::encode_keys({a, b}).value());
  }
  domain("moved.org", true);  // a key sealed for another domain
  {
    // The seal is bound to the domain name, so a key sealed for elsewhere.org does not open under
    // moved.org.
    auto a = dk::mint_key(master(), "t1", "elsewhere.org", "qk1", 1, "active").value();
    put(Keyspace::dkim_key("t1", "moved.org"), dk::encode_keys({a}).value());
  }
  domain("notbase64.org", true);
  {
    auto a = dk::mint_key(master(), "t1", "notbase64.org", "qk1", 1, "active").value();
    // An asterisk is outside the base64 alphabet, so this value fails at decoding, before any
    // unsealing.
    a.sealed_pkcs8_pem = "***";
    put(Keyspace::dkim_key("t1", "notbase64.org"), dk::encode_keys({a}).value());
  }

  struct Case {
    std::string domain;
    bool signs;
    std::string warning;  // empty: no log line at warn level
    std::string detail;   // part of the error, or the published selector
  };
  const Case cases[] = {
      {"noevidence.org", false, "", ""},
      {"unknown.org", false, "", ""},
      {"nokey.org", false, "", ""},
      {"notenant.org", false, "", ""},
      {"oldevidence.org", true, "", ""},
      {"case.org", true, "", ""},
      {"other.org", false,
       "dkim: publication evidence names a different selector than the one that signs; using the fallback signer "
       "until the signing key is seen in DNS",
       "qk9"},
      {"twoactive.org", false, "dkim: key store error; fallback signer", "dkim record has two active keys"},
      {"moved.org", false, "dkim: key store error; fallback signer", "AEAD open failed"},
      {"notbase64.org", false, "dkim: key store error; fallback signer", "sealed pem is not base64"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case ties the events to one domain. The warn level leaves out the
    // lower-level lines that quiet refusals and successes may log.
    core::log::Capture logs(core::log::Level::warn);
    auto s = resolve(c.domain);
    EXPECT_EQ(s != nullptr, c.signs) << c.domain;
    if (s) {
      EXPECT_EQ(s->signer().domain(), c.domain);
    }
    auto events = logs.events();
    if (c.warning.empty()) {
      EXPECT_TRUE(events.empty()) << c.domain << ": " << logs.text();
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.domain << ": " << logs.text();
    EXPECT_EQ(events[0].message, c.warning);
    EXPECT_EQ(events[0].target, "mirvakd::dkim");
    EXPECT_NE(events[0].line.find(c.detail), std::string::npos) << events[0].line;
    // This warning carries two selectors: qk9 from the evidence was matched through detail above,
    // and the signing one is checked here.
    if (c.domain == "other.org") {
      EXPECT_EQ(*events[0].field("signing_selector"), "qk1");
    }
  }
}

}  // namespace
}  // namespace mirvak::msa
