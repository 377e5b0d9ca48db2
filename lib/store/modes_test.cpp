/*
 * Checks the word lists of the three switches and what the threading switch logs at start-up. The
 * parsers are called directly with text, while the start-up reader gets a hand-built environment
 * and a log capture.
 */
#include "store/modes.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace mirvak::store {
namespace {

TEST(Modes, ThreadAndFtsWords) {
  struct Case {
    const char* text;
    ThreadMode mode;
  };
  // The rows cover trimming, letter case, the empty text and near misses; "o n" shows that only
  // outer white space is removed.
  const Case cases[] = {{"1", ThreadMode::On},       {"on", ThreadMode::On},
                        {" TRUST\t", ThreadMode::On}, {"Index", ThreadMode::Index},
                        {"", ThreadMode::Off},       {"off", ThreadMode::Off},
                        {"yes", ThreadMode::Off},    {"o n", ThreadMode::Off}};
  for (const auto& c : cases) EXPECT_EQ(parse_thread_mode(c.text), c.mode) << c.text;
  EXPECT_EQ(parse_fts_mode(" ON "), FtsMode::On);
  EXPECT_EQ(parse_fts_mode("INDEX"), FtsMode::Index);
  // "enforce" turns on the spam switch only, so it must not leak into this one.
  EXPECT_EQ(parse_fts_mode("enforce"), FtsMode::Off);
}

TEST(Modes, ThreadSwitchAtStartUp) {
  // The capture is made before the first call and shared by all that follow, so the order of the
  // checks matters.
  core::log::Capture capture(core::log::Level::info);
  EXPECT_EQ(thread_mode_from_env(core::env::Source{}), ThreadMode::Off);
  EXPECT_EQ(thread_mode_from_env(core::env::Source{{"MIRVAK_THREADS", "maybe"}}), ThreadMode::Off);
  // This has to stand before the On case, whose message would end the emptiness. It shows that
  // both an unset and an unrecognised value stay silent.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(thread_mode_from_env(core::env::Source{{"MIRVAK_THREADS", "trust"}}), ThreadMode::On);
  EXPECT_EQ(capture.count("conversation threading on (run mirvak-backfill-threads first)"), 1u);
  EXPECT_EQ(thread_mode_from_env(core::env::Source{{"MIRVAK_THREADS", " index"}}), ThreadMode::Index);
  EXPECT_EQ(capture.count("conversation thread links maintained; reads still report one Thread per Email"),
            1u);
}

TEST(Modes, SpamWords) {
  EXPECT_EQ(parse_spam_mode("train"), SpamMode::Learn);
  EXPECT_EQ(parse_spam_mode(" Observe\n"), SpamMode::Learn);
  EXPECT_EQ(parse_spam_mode("1"), SpamMode::On);
  EXPECT_EQ(parse_spam_mode("ENFORCE"), SpamMode::On);
  EXPECT_EQ(parse_spam_mode("on"), SpamMode::On);
  // "index" is a valid word for the other two switches but not for this one.
  EXPECT_EQ(parse_spam_mode("index"), SpamMode::Off);
  EXPECT_EQ(parse_spam_mode(""), SpamMode::Off);
}

}  // namespace
}  // namespace mirvak::store
