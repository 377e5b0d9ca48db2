/*
 * Checks what spawn logs for each way a task can end: an exception, an error value or success.
 * Small coroutines supply the endings, and logged_while runs them on a private io_context while a
 * log capture is in place. The failure cases form a table, so a new kind of failure needs one
 * coroutine and one row.
 */
#include "net/spawn.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <expected>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace mirvak::net {
namespace {

using boost::asio::awaitable;

// Has a message(), the first form describe_error looks for, so the text "no such mailbox" is
// logged as "store: no such mailbox".
struct StoreError {
  std::string text;
  std::string message() const { return "store: " + text; }
};

awaitable<void> throws_runtime_error() {
  throw std::runtime_error("disk on fire");
  // Never reached, but it makes the function a coroutine: without it the throw would leave the
  // call itself, before spawn had a task.
  co_return;
}

awaitable<void> throws_int() {
  throw 42;
  co_return;
}

awaitable<std::expected<int, StoreError>> fails_with_value() {
  co_return std::unexpected(StoreError{"no such mailbox"});
}

// A std::string error has no message(), so describe_error falls through to its string_view branch
// and logs the text as it is.
awaitable<std::expected<void, std::string>> fails_with_text() { co_return std::unexpected("plain text"); }

awaitable<std::expected<int, StoreError>> succeeds() { co_return 7; }

awaitable<void> quiet(bool& ran) {
  ran = true;
  co_return;
}

// Runs `start` (which spawns on the context) to completion and returns the
// events logged meanwhile.
template <class Start>
std::vector<core::log::Captured> logged_while(Start start) {
  core::log::Capture capture;
  boost::asio::io_context context;
  start(context.get_executor());
  // Returns once the context has no work left, so the spawned tasks have ended and reported before
  // the events are read.
  context.run();
  return capture.events();
}

TEST(Spawn, FailedTasksAreLoggedWithTheirNameAndReason) {
  struct Case {
    std::function<void(const boost::asio::any_io_executor&)> start;
    std::string task;
    std::string error;
  };
  const Case cases[] = {
      {[](auto ex) { spawn(ex, throws_runtime_error(), "imap session"); }, "imap session",
       "disk on fire"},
      {[](auto ex) { spawn(ex, throws_int(), "odd"); }, "odd", "a non-standard exception"},
      {[](auto ex) { spawn(ex, fails_with_value(), "delivery"); }, "delivery",
       "store: no such mailbox"},
      {[](auto ex) { spawn(ex, fails_with_text(), "sweep"); }, "sweep", "plain text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    const auto events = logged_while(c.start);
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events.front();
    EXPECT_EQ(event.level, core::log::Level::error);
    EXPECT_EQ(event.target, "mirvak_net");
    EXPECT_EQ(event.message, "task failed");
    ASSERT_NE(event.field("task"), nullptr);
    EXPECT_EQ(*event.field("task"), c.task);
    ASSERT_NE(event.field("error"), nullptr);
    EXPECT_EQ(*event.field("error"), c.error);
  }
}

TEST(Spawn, SuccessfulTasksLogNothing) {
  bool ran = false;
  const auto events = logged_while([&](auto ex) {
    spawn(ex, quiet(ran), "quiet");
    spawn(ex, succeeds(), "succeeds");
  });
  // Shows that the task really ran; otherwise an empty log would prove nothing.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace mirvak::net
