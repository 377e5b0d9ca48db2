// The per-account places for large answers.
#include "davd/answer_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirvak::davd {
namespace {

TEST(AnswerGate, HoldsEachAccountsPlacesUntilTheirPassesEnd) {
  std::optional<AnswerGate::Pass> outliving;
  {
    AnswerGate gate(2);
    auto a1 = gate.enter("a@x");
    auto a2 = gate.enter("a@x");
    ASSERT_TRUE(a1 && a2);
    EXPECT_FALSE(gate.enter("a@x"));
    auto b1 = gate.enter("b@x");  // another account has places of its own
    EXPECT_TRUE(b1);
    a1.reset();
    auto a3 = gate.enter("a@x");
    EXPECT_TRUE(a3);
    EXPECT_FALSE(gate.enter("a@x"));
    // A moved pass still holds one place; the moved-from one none.
    AnswerGate::Pass moved = std::move(*a3);
    a3.reset();
    EXPECT_FALSE(gate.enter("a@x"));
    // A pass assigned over gives its own place back.
    auto c1 = gate.enter("c@x");
    moved = std::move(*c1);
    c1.reset();
    auto a4 = gate.enter("a@x");
    EXPECT_TRUE(a4);
    outliving = std::move(b1);
  }
  outliving.reset();  // ends after its gate without harm
}

}  // namespace
}  // namespace mirvak::davd
