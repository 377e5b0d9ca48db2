#include "core/admission.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mirvak::core {
namespace {

TEST(KeyedCap, EachKeyHasItsOwnPlacesGivenBackWithTheSlot) {
  auto cap = KeyedCap::make(2);
  auto a1 = cap->try_take("a");
  auto a2 = cap->try_take("a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(cap->try_take("a"));
  auto b1 = cap->try_take("b");  // another key is not touched
  EXPECT_TRUE(b1);
  EXPECT_EQ(cap->held("a"), 2u);
  a1.reset();
  EXPECT_EQ(cap->held("a"), 1u);
  auto moved = std::move(*a2);  // a moved slot gives its place back once
  a2.reset();
  EXPECT_EQ(cap->held("a"), 1u);
  EXPECT_TRUE(cap->try_take("a"));  // (taken and given back at once)
  moved.release();
  b1.reset();
  EXPECT_EQ(cap->held("a"), 0u);
  EXPECT_EQ(cap->held("b"), 0u);
}

TEST(KeyedCap, ZeroMeansNoCap) {
  auto cap = KeyedCap::make(0);
  std::vector<KeyedSlot> held;
  for (int i = 0; i < 100; ++i) {
    auto slot = cap->try_take("a");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(cap->held("a"), 0u);  // nothing is counted
}

TEST(KeyedCap, ConcurrentTakersNeverPassTheCap) {
  auto cap = KeyedCap::make(5);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<KeyedSlot>> kept(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (auto slot = cap->try_take("k")) {
          ++granted;
          kept[t].push_back(std::move(*slot));
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 5);
  kept.clear();
  EXPECT_EQ(cap->held("k"), 0u);
}

// Tenants under a share that shrinks as their cap fills: each takes all it
// can in turn, and every later tenant still gets in, however many came
// before it (a tenant that holds nothing is never refused for the share).
TEST(KeyedCap, AShareOfACapLeavesRoomForOneMoreTenant) {
  struct Case {
    std::uint64_t cap, share;
    std::vector<std::uint64_t> got;  // what each tenant in turn gets
  };
  const Case cases[] = {
      {8, 4, {4, 2, 1, 1}},       // the static share first, then half of what is free
      {100, 50, {50, 25, 13, 6, 3, 2, 1}},
      {10, 10, {5, 3, 1, 1}},  // a static share of the whole cap: the free part alone
  };
  for (const auto& c : cases) {
    auto conns = ConnCap::make(c.cap);
    auto share = KeyedCap::make_share(c.share, conns);
    std::vector<ConnSlot> open;
    std::vector<KeyedSlot> held;
    for (std::size_t t = 0; t < c.got.size(); ++t) {
      const std::string tenant = "t" + std::to_string(t);
      std::uint64_t got = 0;
      for (;;) {
        auto slot = conns->try_take();  // the connection that logs in
        if (!slot) break;                // the cap is full (after the last tenant's)
        auto place = share->try_take(tenant);
        if (!place) break;  // refused: its connection ends
        slot->logged_in();
        open.push_back(std::move(*slot));
        held.push_back(std::move(*place));
        ++got;
      }
      EXPECT_EQ(got, c.got[t]) << c.cap << " tenant " << t;
    }
  }
}

// The part of a cap kept for logins is kept of what logged-in sessions
// leave free: once they hold most of the cap, a few connections without
// credentials are in the reserve already.
TEST(ConnCap, ThePartKeptForLoginsIsKeptOfWhatSessionsLeaveFree) {
  auto cap = ConnCap::make(8);
  cap->keep_for_logins(2);  // a quarter
  EXPECT_EQ(cap->pending_room(0), 6u);
  EXPECT_EQ(cap->pending_room(4), 3u);
  EXPECT_EQ(cap->pending_room(8), 0u);
  std::vector<ConnSlot> open;
  for (int i = 0; i < 4; ++i) {
    auto slot = cap->try_take();
    ASSERT_TRUE(slot && !slot->in_reserve());
    slot->logged_in();
    open.push_back(std::move(*slot));
  }
  EXPECT_EQ(cap->logged_in(), 4u);
  for (int i = 0; i < 3; ++i) {
    auto slot = cap->try_take();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->in_reserve()) << i;
    open.push_back(std::move(*slot));
  }
  auto late = cap->try_take();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->in_reserve());
  EXPECT_EQ(cap->free(), 0u);
}

// A tenant's bytes under the budget stop at what is still free of it: two
// tenants holding all they may leave room for a third's request.
TEST(AccountByteShares, ATenantsShareShrinksAsTheBudgetFills) {
  auto budget = ByteBudget::make(1000);
  auto shares = std::make_shared<AccountByteShares>(1000, 500);
  std::vector<std::unique_ptr<ShareHold>> holds;
  auto take = [&](const std::string& tenant, int account, std::uint64_t n) {
    auto hold = std::make_unique<ShareHold>(budget, shares, tenant + '\0' + std::to_string(account));
    if (hold->add(n)) return false;
    holds.push_back(std::move(hold));
    return true;
  };
  int a = 0, b = 0;
  while (take("a", a, 100)) ++a;
  while (take("b", b, 100)) ++b;
  EXPECT_EQ(a, 5);  // its static share
  EXPECT_EQ(b, 3);  // a fourth would take it past the 200 still free
  EXPECT_TRUE(take("c", 0, 100));  // another tenant still gets in
  EXPECT_EQ(budget->used(), 900u);
  // A tenant's first hold is never refused for the share, only for want of room.
  ShareHold last(budget, shares, std::string("d") + '\0' + "0");
  EXPECT_EQ(last.add(200), ShareHold::Short::budget);
  EXPECT_EQ(last.add(100), std::nullopt);
  EXPECT_EQ(budget->used(), 1000u);
}

TEST(RefusalNote, CountsEveryRefusalAndLogsOncePerInterval) {
  metrics::Counter counter;
  RefusalNote note(&counter, std::chrono::seconds(3600));
  auto first = note.note();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  for (int i = 0; i < 99; ++i) EXPECT_FALSE(note.note());
  EXPECT_EQ(counter.value(), 100u);

  RefusalNote often(nullptr, std::chrono::seconds(0));
  EXPECT_EQ(often.note(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(often.note(), std::optional<std::uint64_t>(1));  // due again at once: one each
}

TEST(RefusalNote, ABurstIsCarriedOutOnceItsIntervalEnds) {
  RefusalNote note(nullptr, std::chrono::seconds(1));
  ASSERT_EQ(note.note(), std::optional<std::uint64_t>(1));
  for (int i = 0; i < 59; ++i) EXPECT_FALSE(note.note());
  EXPECT_FALSE(note.take_overdue());  // the interval runs yet
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(note.take_overdue(), std::optional<std::uint64_t>(59));
  EXPECT_FALSE(note.take_overdue());  // carried out once
  // The line just written starts an interval: the next refusal waits for it.
  EXPECT_FALSE(note.note());
}

TEST(ByteBudget, AHoldGrowsAsLongAsThereIsRoomAndGivesEverythingBackAtOnce) {
  auto budget = ByteBudget::make(100);
  BudgetHold hold;
  EXPECT_TRUE(budget->try_add(hold, 60));
  EXPECT_TRUE(budget->try_add(hold, 40));
  EXPECT_EQ(hold.bytes(), 100u);
  EXPECT_EQ(budget->used(), 100u);
  // No room: the hold stays as it was.
  EXPECT_FALSE(budget->try_add(hold, 1));
  EXPECT_EQ(hold.bytes(), 100u);
  // A hold of another budget is not mixed in.
  auto other = ByteBudget::make(100);
  EXPECT_FALSE(other->try_add(hold, 1));
  EXPECT_EQ(other->used(), 0u);
  hold.release();
  EXPECT_EQ(budget->used(), 0u);
  {
    BudgetHold scoped;
    EXPECT_TRUE(budget->try_add(scoped, 30));
    EXPECT_EQ(budget->used(), 30u);
  }
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
}  // namespace mirvak::core
