#include "store/store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/testing/store_fixture.hpp"
#include "store/keys/values.hpp"

namespace mirvak::store {
namespace {

namespace asio = boost::asio;
using kv::testing::run_sync;

// A fresh embedded store in a temporary directory.
class StoreFixture : public testing::ScratchStoreTest {};

// ---- Handle, slots and fence ---------------------------------------------------

class FixedFence : public WriteFence {
 public:
  // Gives the same answer for every tenant: with true, `fence_check` refuses whatever name it is
  // asked about.
  explicit FixedFence(bool answer) : answer_(answer) {}
  bool paused(std::string_view) const override { return answer_; }
  std::string debug() const override { return "FixedFence"; }

 private:
  bool answer_;
};

TEST_F(StoreFixture, NewHandleHasDefaults) {
  EXPECT_EQ(store_.inline_max(), 0u);
  EXPECT_EQ(store_.blob_gc_grace_secs(), 0u);
  EXPECT_EQ(store_.undelete_retention_secs(), 0u);
  EXPECT_FALSE(store_.trust_counts());
  EXPECT_FALSE(store_.alarms());
  EXPECT_EQ(store_.threads(), ThreadMode::Off);
  EXPECT_EQ(store_.fts(), FtsMode::Off);
  EXPECT_EQ(store_.spam(), SpamMode::Off);
  EXPECT_EQ(store_.at_rest(), nullptr);
  EXPECT_EQ(store_.fence(), nullptr);
  EXPECT_EQ(store_.push(), nullptr);
}

TEST(StoreErrorFromKv, IsFdbWithTheKvText) {
  const kv::Error e(kv::Code::not_committed);
  // Copy-initialization compiles only while the conversion from a kv error is implicit. The source
  // is const, so its message can still be compared below.
  const StoreError converted = e;
  EXPECT_EQ(converted.kind(), StoreError::Kind::Fdb);
  EXPECT_EQ(converted.to_string(), "fdb: " + e.message());
}

TEST_F(StoreFixture, InlineMaxIsCapped) {
  // The setter changes `store_` itself, not only the handle it returns. A request of 1000000 is
  // cut to 90000, while 0 and 65536 lie within the cap and are kept as given.
  EXPECT_EQ(store_.with_inline_max(1000000).inline_max(), 90000u);
  EXPECT_EQ(store_.with_inline_max(0).inline_max(), 0u);
  EXPECT_EQ(store_.with_inline_max(65536).inline_max(), 65536u);
  // Copies share one state.
  Store copy = store_;
  EXPECT_EQ(copy.inline_max(), 65536u);
}

TEST_F(StoreFixture, NoFenceNeverRefuses) {
  for (const char* t : {"t1", "", "anything"}) EXPECT_TRUE(store_.fence_check(t)) << t;
}

TEST_F(StoreFixture, PauseSetFencesExactTenantsWithTheTemporaryRefusal) {
  auto fence = std::make_shared<PauseSet>();
  fence->install({"t1"}, 10);
  ASSERT_TRUE(store_.install_write_fence(fence));
  auto refused = store_.fence_check("t1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::Policy);
  EXPECT_FALSE(refused.error().permanent());
  EXPECT_EQ(refused.error().to_string(), "451 4.3.2 mailbox temporarily unavailable, try later");
  // Tenant names must match exactly: a different case, a trailing space or a longer name sharing
  // the prefix is not paused.
  for (const char* t : {"T1", "t1 ", "t10"}) EXPECT_TRUE(store_.fence_check(t)) << t;
  // The fence is consulted live: a later install lifts it.
  fence->install({}, 20);
  EXPECT_TRUE(store_.fence_check("t1"));
}

TEST_F(StoreFixture, SlotsAreFilledOnce) {
  ASSERT_TRUE(store_.install_write_fence(std::make_shared<FixedFence>(true)));
  auto second = store_.install_write_fence(std::make_shared<FixedFence>(false));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "invalid argument: a write fence is already installed");
  EXPECT_FALSE(store_.fence_check("any"));  // the first fence stays in force

  class NoAtRest : public AtRest {
    asio::awaitable<std::expected<std::optional<std::string>, AtRestError>> transform(
        std::string, std::string, std::string_view, MessageIds) override {
      co_return std::nullopt;
    }
    // Only account "sealed" is opaque.
    asio::awaitable<bool> opaque_for(std::string, std::string account) override {
      co_return account == "sealed";
    }
  };
  EXPECT_TRUE(run_sync(store_.body_searchable("t", "sealed")));  // no transform yet
  auto first = std::make_shared<NoAtRest>();
  ASSERT_TRUE(store_.install_at_rest(first));
  auto again = store_.install_at_rest(std::make_shared<NoAtRest>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "invalid argument: an at-rest transform is already installed");
  // Comparing addresses shows that the refused second installation left the first transform in
  // place.
  EXPECT_EQ(store_.at_rest(), first.get());
  EXPECT_FALSE(run_sync(store_.body_searchable("t", "sealed")));
  EXPECT_TRUE(run_sync(store_.body_searchable("t", "open")));
}

TEST_F(StoreFixture, RacingInstallationsHaveOneWinner) {
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // The result tests true only for the thread that filled the slot. The other three get an
      // error, so the count ends at 1.
      if (store_.install_write_fence(std::make_shared<PauseSet>())) wins.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(StoreFixture, BlobGcEligibleAtSaturates) {
  // The clock is read before and after the call, so the bounds hold even if a second passes in
  // between.
  const std::uint64_t before = now_secs();
  const std::uint64_t at = store_.set_blob_gc_grace_secs(100).blob_gc_eligible_at();
  EXPECT_GE(at, before + 100);
  EXPECT_LE(at, now_secs() + 100);
  // A plain sum would wrap around: the maximum plus the current time t gives t - 1, a moment
  // already past. The result must stay at the maximum instead.
  store_.set_blob_gc_grace_secs(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(store_.blob_gc_eligible_at(), std::numeric_limits<std::uint64_t>::max());
}

// ---- Change notices ---------------------------------------------------------------

class RecordingBus : public PushBus {
 public:
  explicit RecordingBus(bool accept) : accept_(accept) {}
  bool offer(std::string subject) noexcept override {
    // The subject is recorded before the answer is given, so refused offers are kept too. There is
    // no lock, so calls must not overlap.
    subjects.push_back(std::move(subject));
    return accept_;
  }
  std::vector<std::string> subjects;

 private:
  bool accept_;
};

TEST(PushSubject, DigestOfTenantZeroAccount) {
  // The full literal pins the subject's exact text, so a change to the prefix or the hashed input
  // fails here. The swapped pair below shows that argument order counts.
  EXPECT_EQ(push_subject("t", "a"),
            "mirvak.mbox.v1.bc6f9628ae35013a85e6690988f42959a083d5c67d20dddc7b3c41f76222d69b");
  EXPECT_NE(push_subject("a", "t"), push_subject("t", "a"));
}

TEST_F(StoreFixture, NotifyPushCountsQueuedAndDropped) {
  // The counters are global and may already be above zero, so the checks compare against these
  // starting values.
  auto notifies = core::metrics::PUSH_NOTIFIES.value();
  auto drops = core::metrics::PUSH_DROPS.value();
  store_.notify_push("t", "a");  // no bus: nothing
  EXPECT_EQ(core::metrics::PUSH_NOTIFIES.value(), notifies);
  EXPECT_EQ(core::metrics::PUSH_DROPS.value(), drops);

  auto bus = std::make_shared<RecordingBus>(true);
  store_.with_push_bus(bus);
  store_.notify_push("t", "a");
  EXPECT_EQ(bus->subjects, std::vector<std::string>{push_subject("t", "a")});
  EXPECT_EQ(core::metrics::PUSH_NOTIFIES.value(), notifies + 1);

  // Unlike the fence slot, the bus can be replaced. This one refuses the offer, so drops rise by
  // one while notifies stay at the one counted for the first bus.
  store_.with_push_bus(std::make_shared<RecordingBus>(false));
  store_.notify_push("t", "a");
  EXPECT_EQ(core::metrics::PUSH_DROPS.value(), drops + 1);
  EXPECT_EQ(core::metrics::PUSH_NOTIFIES.value(), notifies + 1);
}

}  // namespace
}  // namespace mirvak::store
