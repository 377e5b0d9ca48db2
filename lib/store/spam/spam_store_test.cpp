// Spam lessons, snapshots and the filter cache on a real embedded store:
// marks and counts per lesson, retraction, refusals in their order, tenant
// isolation, per-account overlays, the snapshot bounds' ordinary paths and
// the cache's loading, minimum corpus and capacity.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/crypto.hpp"
#include "core/metrics.hpp"
#include "store/keys/values.hpp"
#include "store/spam/model.hpp"
#include "store/spam/spamcache.hpp"
#include "store/testing/print_error.hpp"
#include "store/testing/store_fixture.hpp"

namespace mirvak::store {

namespace {

using spam::Counts;
using spam::Training;
using testing::ok;

const std::string kSpamMsg = "From: promo@deals.example\r\nSubject: cheap pills\r\n\r\nwinner lottery prize\r\n";
const std::string kHamMsg = "From: boss@work.example\r\nSubject: meeting agenda\r\n\r\nproject report budget\r\n";

class SpamStore : public testing::StoreTest {
 protected:
  SpamStore() { store_.set_spam(SpamMode::Learn); }

  spam::TrainOutcome teach(const std::string& tenant, const std::string& account, const std::string& msg,
                           Training t) {
    return ok(run(store_.spam_train_checked(tenant, account, msg, t)));
  }
  Counts counts(const std::string& key) {
    auto v = get(key);
    return v ? Counts::decode(*v) : Counts{};
  }
  spam::Model model(const std::string& tenant) {
    auto snap = ok(run(store_.spam_snapshot(tenant)));
    return std::get<spam::Model>(std::move(snap));
  }
  // A stored message in t/a's mailbox, its body inline.
  void stored(const std::string& mailbox, std::uint64_t uid, const std::string& body) {
    BlobId id = BlobId::for_bytes(body);
    put({{Keyspace::message("t", "a", mailbox, uid), encode_message_meta(id, body.size(), std::nullopt)},
         {Keyspace::blob_data(std::span<const std::uint8_t, 32>(
              reinterpret_cast<const std::uint8_t*>(id.raw().data()), 32)),
          body}});
  }
};

TEST_F(SpamStore, LessonsAreMarkedCountedAndRetracted) {
  const auto trained_before = core::metrics::SPAM_TRAINED.value();
  auto first = teach("t", "a", kSpamMsg, Training::Spam);
  ASSERT_TRUE(std::holds_alternative<spam::Trained>(first));
  EXPECT_FALSE(std::get<spam::Trained>(first).retracted);
  EXPECT_TRUE(std::holds_alternative<spam::AlreadyMarked>(teach("t", "a", kSpamMsg, Training::Spam)));
  EXPECT_EQ(core::metrics::SPAM_TRAINED.value(), trained_before + 1);
  EXPECT_EQ(counts(Keyspace::spam_token("t", "winner")), (Counts{1, 0}));
  EXPECT_EQ(counts(Keyspace::spam_account_token("t", "a", "s:cheap")), (Counts{1, 0}));
  EXPECT_EQ(counts(Keyspace::spam_corpus("t")), (Counts{1, 0}));
  EXPECT_EQ(ok(run(store_.spam_generation("t"))), 1u);
  EXPECT_EQ(get(Keyspace::spam_mark("t", "a", core::sha256(kSpamMsg))), "s");

  auto flipped = teach("t", "a", kSpamMsg, Training::Ham);
  ASSERT_TRUE(std::holds_alternative<spam::Trained>(flipped));
  EXPECT_EQ(std::get<spam::Trained>(flipped).retracted, Training::Spam);
  for (const auto& key : std::vector<std::string>{Keyspace::spam_token("t", "winner"), Keyspace::spam_account_token("t", "a", "winner"),
                                Keyspace::spam_corpus("t"), Keyspace::spam_overlay_account("t", "a")})
    EXPECT_EQ(counts(key), (Counts{0, 1})) << key;
  EXPECT_EQ(ok(run(store_.spam_generation("t"))), 2u);

  // A mark of an unknown kind retracts nothing and is overwritten.
  const std::string other = kHamMsg + "x\r\n";
  put({{Keyspace::spam_mark("t", "a", core::sha256(other)), "?"}});
  auto fresh = teach("t", "a", other, Training::Spam);
  ASSERT_TRUE(std::holds_alternative<spam::Trained>(fresh));
  EXPECT_FALSE(std::get<spam::Trained>(fresh).retracted);
  EXPECT_EQ(get(Keyspace::spam_mark("t", "a", core::sha256(other))), "s");
}

TEST_F(SpamStore, RefusalsComeInTheirOrder) {
  // No features.
  auto none = teach("t", "a", "X-Only: 1\r\n\r\n", Training::Spam);
  EXPECT_EQ(std::get<spam::Refused>(none).reason, spam::kRefusedNoFeatures);
  // A missing message; then a stored one.
  auto missing = ok(run(store_.spam_train_message("t", "a", "INBOX", 9, Training::Spam)));
  EXPECT_EQ(std::get<spam::Refused>(missing).reason, spam::kRefusedMissing);
  stored("INBOX", 1, kSpamMsg);
  auto read = ok(run(store_.spam_train_message("t", "a", "INBOX", 1, Training::Spam)));
  EXPECT_TRUE(std::holds_alternative<spam::Trained>(read));
  // The mode off comes before the message read.
  store_.set_spam(SpamMode::Off);
  auto off = ok(run(store_.spam_train_message("t", "a", "INBOX", 9, Training::Spam)));
  EXPECT_EQ(std::get<spam::Refused>(off).reason, spam::kRefusedOff);
  // A paused tenant gets the fence's error even with the mode off.
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<testing::TenantFence>(std::vector<std::string>{"t"})));
  auto fenced = run(store_.spam_train_message("t", "a", "INBOX", 9, Training::Spam));
  ASSERT_FALSE(fenced);
  EXPECT_EQ(fenced.error().to_string(), "451 4.3.2 mailbox temporarily unavailable, try later");
}

TEST_F(SpamStore, TenantsAreIsolatedAndAccountsOverlay) {
  // Tenant t: account a1 teaches "quokka" as spam, a2 as ham; each also
  // teaches one message of the other class without it.
  teach("t", "a1", "Subject: hi\r\n\r\nquokka sunrise\r\n", Training::Spam);
  teach("t", "a1", "Subject: hi\r\n\r\nmeadow dawn\r\n", Training::Ham);
  teach("t", "a2", "Subject: hi\r\n\r\nquokka sunset\r\n", Training::Ham);
  teach("t", "a2", "Subject: hi\r\n\r\nriver dusk\r\n", Training::Spam);
  const spam::Model before = model("t");
  // Another tenant's lessons, the opposite way, many times.
  for (int i = 0; i < 5; ++i)
    teach("u", "b", "Subject: hi\r\n\r\nquokka sunrise " + std::to_string(i) + "\r\n", Training::Ham);
  const spam::Model after = model("t");
  EXPECT_EQ(after.tokens.at("quokka"), before.tokens.at("quokka"));
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(model("u").tokens.at("quokka"), (Counts{0, 5}));
  EXPECT_EQ(model("nobody").tokens.size(), 0u);

  ASSERT_EQ(after.overlays.size(), 2u);
  const spam::Model* a1 = after.overlay("a1");
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->tokens.at("quokka"), (Counts{1, 0}));
  EXPECT_EQ(a1->spam_messages, 1u);
  EXPECT_EQ(a1->ham_messages, 1u);

  const spam::FeatureSet probe{"quokka"};
  // The tenant's counts alone are even; each account's own lessons tip it.
  EXPECT_NEAR(after.score(probe).probability, 0.5, 1e-12);
  EXPECT_LT(after.score(probe, after.overlay("a2")).probability, 0.5);
  EXPECT_GT(after.score(probe, a1).probability, after.score(probe, after.overlay("a2")).probability);
  EXPECT_GT(after.score(probe, a1).probability, after.score(probe).probability);
}

TEST_F(SpamStore, EmptyTenantSnapshotAndGenerationWidths) {
  const spam::Model m = model("empty");
  EXPECT_EQ(m.generation, 0u);
  EXPECT_EQ(m.spam_messages + m.ham_messages, 0u);
  EXPECT_TRUE(m.tokens.empty());
  EXPECT_TRUE(m.overlays.empty());
  put({{Keyspace::spam_generation("g3"), std::string("\x01\x02\x00", 3)},
       {Keyspace::spam_generation("g12"), std::string("\x05\0\0\0\0\0\0\0\x09\x09\x09\x09", 12)}});
  EXPECT_EQ(ok(run(store_.spam_generation("g3"))), 513u);
  EXPECT_EQ(ok(run(store_.spam_generation("g12"))), 5u);
  // An overlay entry without token keys: counts and an empty token map.
  put({{Keyspace::spam_overlay_account("o", "acct"), Counts::operand(Training::Ham, 3)}});
  const spam::Model o = model("o");
  ASSERT_NE(o.overlay("acct"), nullptr);
  EXPECT_EQ(o.overlay("acct")->ham_messages, 3u);
  EXPECT_TRUE(o.overlay("acct")->tokens.empty());
}

TEST_F(SpamStore, FilterCacheLoadsScoresAndRebuildsOnNewLessons) {
  boost::asio::io_context io;
  auto filter = spamcache::SpamFilter::create(store_, io.get_executor());
  const spam::FeatureSet probe = spam::features(kSpamMsg);
  // The first message of a tenant is not scored; its load is queued.
  EXPECT_FALSE(filter->score("t", "a", probe, 0));
  EXPECT_FALSE(filter->ready("t"));
  EXPECT_TRUE(run(filter->refresh_tenant("t", false)));
  EXPECT_TRUE(filter->ready("t"));
  // Nothing known yet: no opinion, and the scored counter stays.
  const auto scored = core::metrics::SPAM_SCORED.value();
  EXPECT_FALSE(filter->score("t", "a", probe, 0));
  EXPECT_EQ(core::metrics::SPAM_SCORED.value(), scored);
  // Unchanged generation: no rebuild; one lesson: one rebuild.
  EXPECT_FALSE(run(filter->refresh_tenant("t", false)));
  teach("t", "a", kSpamMsg, Training::Spam);
  teach("t", "a", kHamMsg, Training::Ham);
  EXPECT_TRUE(run(filter->refresh_tenant("t", false)));
  EXPECT_FALSE(run(filter->refresh_tenant("t", false)));
  auto s = filter->score("t", "a", probe, 1);
  ASSERT_TRUE(s);
  EXPECT_GT(s->percent(), 50u);
  EXPECT_EQ(core::metrics::SPAM_SCORED.value(), scored + 1);
  // Fewer lessons of a class than the minimum corpus: no score.
  EXPECT_FALSE(filter->score("t", "a", probe, 2));
}

TEST_F(SpamStore, FilterCacheHoldsAtMost256Tenants) {
  boost::asio::io_context io;
  auto filter = spamcache::SpamFilter::create(store_, io.get_executor());
  for (std::size_t i = 0; i < spamcache::kCacheTenants; ++i) filter->request("t" + std::to_string(i));
  const auto errors = core::metrics::SPAM_MODEL_ERRORS.value();
  EXPECT_FALSE(filter->score("overflow", "a", {"x"}, 0));
  EXPECT_FALSE(filter->score("overflow", "a", {"x"}, 0));
  EXPECT_EQ(core::metrics::SPAM_MODEL_ERRORS.value(), errors + 2);
  EXPECT_EQ(spamcache::clamp_threshold(0), 50u);
  EXPECT_EQ(spamcache::clamp_threshold(95), 95u);
  EXPECT_EQ(spamcache::clamp_threshold(250), 100u);
}

}  // namespace
}  // namespace mirvak::store
