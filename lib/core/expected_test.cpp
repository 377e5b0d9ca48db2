/*
 * Checks that the early-return macros hand over the value on success and pass the error on,
 * converted where the caller's error type differs. Wrappers apply a macro to helpers returning
 * std::expected, and the tests read the outcome through plain calls and through coroutines run on
 * an io_context.
 */
#include "core/expected.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace {

struct LowError {
  std::string text;
};
struct HighError {
  std::string text;
  // Were this explicit, returning std::unexpected<LowError> from a function whose error is
  // HighError would not compile.
  HighError(LowError e) : text("high: " + e.text) {}  // NOLINT: implicit on purpose
};

std::expected<int, LowError> parse(int x) {
  if (x < 0) return std::unexpected(LowError{"negative"});
  return x * 2;
}

std::expected<int, HighError> twice_plus_one(int x) {
  int y = MIRVAK_TRY(parse(x));
  return y + 1;
}

std::expected<void, LowError> check(bool ok) {
  if (!ok) return std::unexpected(LowError{"bad"});
  return {};
}

std::expected<int, LowError> after_check(bool ok) {
  // For expected<void, E> the macro is a void expression, so it can stand alone as a statement.
  MIRVAK_TRY(check(ok));
  return 7;
}

std::expected<std::unique_ptr<int>, LowError> boxed(int v) { return std::make_unique<int>(v); }

std::expected<int, LowError> unbox(int v) {
  auto p = MIRVAK_TRY(boxed(v));  // move-only values are moved out
  return *p;
}

boost::asio::awaitable<std::expected<int, HighError>> co_twice_plus_one(int x) {
  int y = MIRVAK_CO_TRY(parse(x));
  co_return y + 1;
}

TEST(Expected, TryReturnsValueOrConvertedError) {
  EXPECT_EQ(twice_plus_one(3).value(), 7);
  auto bad = twice_plus_one(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "high: negative");
  EXPECT_EQ(after_check(true).value(), 7);
  EXPECT_EQ(after_check(false).error().text, "bad");
  EXPECT_EQ(unbox(5).value(), 5);
}

TEST(Expected, CoTryInsideCoroutines) {
  boost::asio::io_context io;
  std::expected<int, HighError> ok = 0, bad = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        ok = co_await co_twice_plus_one(2);
        bad = co_await co_twice_plus_one(-2);
      },
      boost::asio::detached);
  // Returns once the coroutine has finished, so both results, captured by reference, are set
  // before they are checked.
  io.run();
  EXPECT_EQ(ok.value(), 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "high: negative");
}

}  // namespace
