#include "net/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <expected>
#include <stdexcept>
#include <string>

namespace mirvak::net {
namespace {

using boost::asio::awaitable;

struct StoreError {
  std::string text;
  std::string message() const { return "store: " + text; }
};

awaitable<void> throws_runtime_error() {
  throw std::runtime_error("disk on fire");
  co_return;
}

awaitable<void> throws_int() {
  throw 42;
  co_return;
}

awaitable<std::expected<int, StoreError>> fails_with_value() {
  co_return std::unexpected(StoreError{"no such mailbox"});
}

awaitable<std::expected<void, std::string>> fails_with_text() { co_return std::unexpected("plain text"); }

awaitable<std::expected<int, StoreError>> succeeds() { co_return 7; }

awaitable<void> quiet(bool& ran) {
  ran = true;
  co_return;
}

// Runs `start` (which spawns on the context) to completion and returns what
// was logged meanwhile.
template <class Start>
std::string logged_while(Start start) {
  boost::asio::io_context context;
  ::testing::internal::CaptureStderr();
  start(context.get_executor());
  context.run();
  return ::testing::internal::GetCapturedStderr();
}

TEST(Spawn, FailedTasksAreLoggedWithTheirNameAndReason) {
  struct Case {
    std::string name;
    std::function<void(const boost::asio::any_io_executor&)> start;
    std::string reason;
  };
  const Case cases[] = {
      {"exception", [](auto ex) { spawn(ex, throws_runtime_error(), "imap session"); },
       "task=\"imap session\" error=\"disk on fire\""},
      {"non-standard exception", [](auto ex) { spawn(ex, throws_int(), "odd"); },
       "task=\"odd\" error=\"a non-standard exception\""},
      {"error value with message()", [](auto ex) { spawn(ex, fails_with_value(), "delivery"); },
       "task=\"delivery\" error=\"store: no such mailbox\""},
      {"error value as text", [](auto ex) { spawn(ex, fails_with_text(), "sweep"); },
       "task=\"sweep\" error=\"plain text\""},
  };
  for (const auto& c : cases) {
    const std::string log = logged_while(c.start);
    EXPECT_NE(log.find(c.reason), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("ERROR"), std::string::npos) << c.name << ": " << log;
  }
}

TEST(Spawn, SuccessfulTasksLogNothing) {
  bool ran = false;
  const std::string log = logged_while([&](auto ex) {
    spawn(ex, quiet(ran), "quiet");
    spawn(ex, succeeds(), "succeeds");
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace mirvak::net
