/*
 * Exercises the logging from the pure parts outwards: first level and filter parsing, then the
 * formatting of a single event, then the options read from an environment, and last the macros
 * writing to captures and standard output. The table-driven tests work on values alone and leave
 * the process as it was. Those that install options, replace the filter or log through the macros
 * use the LogTest fixture, since filter, colour and address mode are shared by the whole process.
 * What was logged is read back through a Capture, or through gtest's redirection of standard
 * output when the written bytes matter.
 */
#include "core/log.hpp"

#include "core/env.hpp"
#include "core/msgtext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace env = mirvak::core::env;
namespace mlog = mirvak::core::log;
namespace logsafe = mirvak::core::logsafe;
using mlog::Level;

namespace {

// Restores the process-wide logging state after each test.
class LogTest : public ::testing::Test {
 protected:
  // Two things are saved because installing an Options value leaves the address mode alone;
  // restoring the options by themselves would let a redaction switch leak into the next test.
  void SetUp() override {
    saved_ = mlog::current_options();
    saved_redacted_ = logsafe::redacted();
  }
  void TearDown() override {
    mlog::install(saved_);
    logsafe::set_redacted(saved_redacted_);
  }

 private:
  mlog::Options saved_;
  bool saved_redacted_ = false;
};

// ---------------------------------------------------------------------------
// Levels and filters

TEST(LogLevel, Words) {
  struct Case {
    const char* text;
    std::optional<Level> level;
  } cases[] = {
      {"trace", Level::trace}, {"DEBUG", Level::debug}, {"Info", Level::info}, {"warn", Level::warn},
      {"error", Level::error}, {"off", Level::off},     {"5", Level::trace},   {"0", Level::off},
      {"3", Level::info},      {"warning", std::nullopt}, {"6", std::nullopt}, {"", std::nullopt},
      {" info", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mlog::parse_level(c.text), c.level) << c.text;
}

// Accepted filters are compared by their canonical text, which shows the normalising: blanks
// trimmed, level words in lower case, empty directives dropped, the bare level first. So " warn ,
// smtp = TRACE ," comes back as "warn,smtp=trace".
TEST(LogFilter, DirectiveParsing) {
  struct Case {
    const char* spec;
    std::optional<std::string> canonical;  // nullopt: refused
  } cases[] = {
      {"info", "info"},
      {"info,mirvak_store=debug", "info,mirvak_store=debug"},
      {"warn,smtp=trace", "warn,smtp=trace"},
      {" warn , smtp = TRACE ,", "warn,smtp=trace"},
      {"mirvak_store", "mirvak_store=trace"},
      {"a=debug,a::b=off", "a::b=off,a=debug"},  // longest target first
      {"a=debug,a=error", "a=error"},             // the later one wins
      {"debug,info", "info"},
      {"mirvak_smtp::session=4", "mirvak_smtp::session=debug"},
      {"info,[span]=debug", std::nullopt},
      {"foo=verbose", std::nullopt},
      {"a b=info", std::nullopt},
      {"=info", std::nullopt},
      {"a=", std::nullopt},
      {"a=info=debug", std::nullopt},
      {"smtp{peer}=debug", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto f = mlog::Filter::parse(c.spec);
    if (c.canonical) {
      // Has to be an ASSERT: the next line dereferences the result, which holds no filter after a
      // refusal.
      ASSERT_TRUE(f.has_value()) << f.error();
      EXPECT_EQ(f->to_string(), *c.canonical);
    } else {
      EXPECT_FALSE(f.has_value());
      // As MIRVAK_LOG, a filter that does not parse is "info" as a whole.
      EXPECT_EQ(mlog::Filter::from_env_value(std::string_view(c.spec)).to_string(), "info");
    }
  }
  EXPECT_EQ(mlog::Filter::from_env_value(std::nullopt).to_string(), "info");
  EXPECT_EQ(mlog::Filter::from_env_value(std::string_view("")).to_string(), "info");
  // Nothing but blanks and a comma counts as no directive at all, and so falls back to "info"
  // instead of switching everything off.
  EXPECT_EQ(mlog::Filter::from_env_value(std::string_view(" , ")).to_string(), "info");
}

// An event passes when its level is at or above the threshold of the longest matching target. With
// "a=error,a::b=trace", "a::b::c" matches both and takes trace, while "a::x" matches just "a", so
// a warn event (3) stays below error (4) and is refused.
TEST(LogFilter, Matching) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {"info", Level::info, "mirvakd", true},
      {"info", Level::debug, "mirvakd", false},
      {"info", Level::error, "anything", true},
      {"info,mirvak_store=debug", Level::debug, "mirvak_store", true},
      {"info,mirvak_store=debug", Level::debug, "mirvak_store::blob", true},
      {"info,mirvak_store=debug", Level::trace, "mirvak_store", false},
      {"info,mirvak_store=debug", Level::debug, "mirvak_smtp", false},
      {"info,mirvak_store=debug", Level::info, "mirvak_smtp", true},
      {"warn,smtp=trace", Level::trace, "smtp", true},
      {"warn,smtp=trace", Level::info, "imap", false},
      {"warn,smtp=trace", Level::warn, "imap", true},
      {"mirvak_store=debug", Level::error, "mirvak_smtp", false},  // no bare level: others are off
      {"mirvak_store=debug", Level::debug, "mirvak_store", true},
      {"a=error,a::b=trace", Level::trace, "a::b::c", true},  // longest prefix wins
      {"a=error,a::b=trace", Level::warn, "a::x", false},
      {"trace,noisy=off", Level::error, "noisy", false},
      {"trace,noisy=off", Level::trace, "quiet", true},
      {"off", Level::error, "mirvakd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " " + std::string(mlog::level_name(c.level)) + " " + c.target);
    auto f = mlog::Filter::parse(c.spec);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled);
  }
  EXPECT_EQ(mlog::Filter::parse("warn,smtp=trace")->max_level(), Level::trace);
  // The most verbose level is the numerically lowest one. Since off is 5, "smtp=off" cannot lower
  // the result below the bare warn (3), and a filter with nothing but off yields off itself.
  EXPECT_EQ(mlog::Filter::parse("warn,smtp=off")->max_level(), Level::warn);
  EXPECT_EQ(mlog::Filter::parse("off")->max_level(), Level::off);
}

// ---------------------------------------------------------------------------
// Formatting and escaping

std::string line_of(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<mlog::Field> fields) {
  // The event merely points at the caller's field list, which lives until the end of the calling
  // expression, so it has to be formatted before returning. The location recorded is that of this
  // helper, which does not show because format_event leaves locations out by default.
  mlog::Event ev{level, target, message, std::span<const mlog::Field>(fields.begin(), fields.size()),
                std::source_location::current()};
  return mlog::format_event(ev);
}

TEST(LogFormat, LineLayout) {
  EXPECT_EQ(line_of(Level::info, "mirvakd", "smtp ingress listening",
                    {{"smtp_addr", "127.0.0.1:2525"}, {"verify_rcpt", true}}),
            " INFO mirvakd: smtp ingress listening smtp_addr=127.0.0.1:2525 verify_rcpt=true");
  EXPECT_EQ(line_of(Level::error, "t", "m", {}), "ERROR t: m");
  EXPECT_EQ(line_of(Level::warn, "t", "m", {}), " WARN t: m");
  EXPECT_EQ(line_of(Level::trace, "t", "m", {}), "TRACE t: m");

  // An enum without a fmt formatter, so the field falls to the branch that writes the underlying
  // number, here 7.
  enum class Colour { red = 7 };
  std::optional<int> none;
  std::optional<int> some = 65536;
  // One field for each of several conversion branches: the largest 64-bit unsigned value must not
  // turn negative, a char is written as a letter and not as its code, and an optional gives its
  // content or "none". The error code becomes its message text, which is quoted because it
  // contains spaces.
  EXPECT_EQ(line_of(Level::debug, "t", "m",
                    {{"u", 18446744073709551615ULL}, {"i", -3}, {"d", 0.5}, {"c", 'x'}, {"e", Colour::red},
                     {"none", none}, {"some", some}, {"ec", std::make_error_code(std::errc::timed_out)}}),
            "DEBUG t: m u=18446744073709551615 i=-3 d=0.5 c=x e=7 none=none some=65536 "
            "ec=\"Connection timed out\"");
}

TEST(LogFormat, FieldValuesCannotForgeLinesOrFields) {
  struct Case {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"ümlaut", "ümlaut"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\nb", "\"a\\nb\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"tab\there", "\"tab\\there\""},
      {"\x1b[31mred", "\"\\u{1b}[31mred\""},
      {"nul\0x", "\"nul\\u{0}x\""},
      {"bad\xff", "\"bad\\xff\""},
      {"ls\xe2\x80\xa8sep", "\"ls\\u{2028}sep\""},
      {"\xe2\x80\xae" "evil", "\"\\u{202e}evil\""},
      {"c1\xc2\x85", "\"c1\\u{85}\""},
  };
  // The literal in the table stops at its NUL when converted to a string, leaving just "nul". The
  // explicit length of 5 keeps the NUL and the x. The index is the row's position, so adding or
  // removing a row above it means changing the 11.
  cases[11].value = std::string("nul\0x", 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(env::debug_quote(c.value));
    std::string out;
    mlog::append_value(out, c.value);
    EXPECT_EQ(out, c.written);
  }

  // A whole line built from hostile input stays one line with one field.
  std::string hostile = "x\n2026-01-01T00:00:00.000000Z ERROR mirvakd: forged admin=true";
  std::string line = line_of(Level::info, "t", "login failed", {{"user", hostile}});
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line,
            " INFO t: login failed user=\"x\\n2026-01-01T00:00:00.000000Z ERROR mirvakd: forged admin=true\"");

  // Messages built from input are escaped too (quotes stay as they are).
  EXPECT_EQ(line_of(Level::warn, "t", "bad \"peer\"\nINFO x: y", {}), " WARN t: bad \"peer\"\\nINFO x: y");
  // Keys are code, but a strange one cannot break the layout either.
  EXPECT_EQ(line_of(Level::info, "t", "m", {{"a b=c", 1}, {"", 2}}), " INFO t: m a_b_c=1 _=2");
}

TEST(LogFormat, ColourAndLocation) {
  mlog::Field f("k", "v");
  mlog::Event ev{Level::info, "t", "m", std::span<const mlog::Field>(&f, 1), std::source_location::current()};
  std::string plain = mlog::format_event(ev, false, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string coloured = mlog::format_event(ev, true, false);
  // The colour codes enclose the padded level, leading blank included, so the columns line up as
  // in plain output. For fields the key alone is styled; "=v" follows after the reset.
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[3mk\x1b[0m=v"), std::string::npos);
  std::string located = mlog::format_event(ev, false, true);
  // The line number is taken from the event, so edits above do not break the test. The path must
  // start at lib/ directly after "at ", with no directory before it.
  EXPECT_NE(located.find(" INFO t: m k=v at lib/core/log_test.cpp:" + std::to_string(ev.location.line())),
            std::string::npos)
      << located;
}

// ---------------------------------------------------------------------------
// Options from the environment

TEST(LogOptions, FromEnvironment) {
  struct Case {
    env::Source::Map vars;
    bool terminal;
    std::string filter;
    bool colour;
  } cases[] = {
      {{}, true, "info", true},
      {{}, false, "info", false},  // not a terminal: never colour
      {{{"NO_COLOR", ""}}, true, "info", true},
      {{{"NO_COLOR", "1"}}, true, "info", false},
      {{{"NO_COLOR", "\xff"}}, true, "info", true},  // not UTF-8: as if unset
      {{{"MIRVAK_LOG", "warn,smtp=trace"}}, true, "warn,smtp=trace", true},
      {{{"MIRVAK_LOG", "debug,bad filter"}}, true, "info", true},
      {{{"MIRVAK_LOG", ""}}, true, "info", true},
  };
  // One bad directive discards the whole filter: "debug,bad filter" gives "info", not "debug".
  for (const auto& c : cases) {
    auto o = mlog::options_from_env(env::Source(c.vars), c.terminal);
    EXPECT_EQ(o.filter.to_string(), c.filter);
    EXPECT_EQ(o.colour, c.colour);
  }
}

// ---------------------------------------------------------------------------
// Log-safe addresses: the switch is decided by install, from its environment

TEST_F(LogTest, AddressesFollowTheProcessMode) {
  // The capture is created before both installs and must keep recording across them.
  mlog::Capture cap;
  mlog::install(env::Source{{"MIRVAK_LOG_ADDRESSES", "redacted"}});
  EXPECT_TRUE(logsafe::redacted());
  MIRVAK_INFO("t", "delivered", {"rcpt", logsafe::Addr("abc@example.org")});
  // The pseudonym replaces the part before the @ and keeps the domain, so lines can still be
  // grouped by domain.
  EXPECT_EQ(fmt::format("{}", logsafe::Addr("abc@example.org")), "e25ef552@example.org");

  // An environment without the variable switches redaction off again; it does not keep the earlier
  // mode.
  mlog::install(env::Source{});
  EXPECT_FALSE(logsafe::redacted());
  MIRVAK_INFO("t", "delivered", {"rcpt", logsafe::Addr("abc@example.org")});

  auto ev = cap.find("delivered");
  ASSERT_EQ(ev.size(), 2u);
  // Read after the mode went back to whole addresses, yet still pseudonymised: the text is fixed
  // when the event is logged, not when the capture is read.
  EXPECT_EQ(*ev[0].field("rcpt"), "e25ef552@example.org");
  EXPECT_EQ(*ev[1].field("rcpt"), "abc@example.org");
}

// ---------------------------------------------------------------------------
// Macros, capture, source location, cheap level check

TEST_F(LogTest, MacrosCarrySourceLocationAndFields) {
  mlog::Capture cap;
  // Must stay directly above the MIRVAK_WARN call, because the expected line number is computed as
  // the one after this.
  const int line = __LINE__ + 1;
  MIRVAK_WARN("mirvak_test", "something odd", {"count", 3}, {"what", "two words"});
  MIRVAK_ERROR("mirvak_test", "no fields");
  auto ev = cap.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].level, Level::warn);
  EXPECT_EQ(ev[0].target, "mirvak_test");
  EXPECT_EQ(ev[0].message, "something odd");
  EXPECT_EQ(*ev[0].field("count"), "3");
  // Captured fields hold the plain text, without the quotes that the formatted line below puts
  // around the same value.
  EXPECT_EQ(*ev[0].field("what"), "two words");
  EXPECT_EQ(ev[0].field("missing"), nullptr);
  EXPECT_EQ(ev[0].line, " WARN mirvak_test: something odd count=3 what=\"two words\"");
  EXPECT_TRUE(ev[0].file.ends_with("log_test.cpp")) << ev[0].file;
  EXPECT_EQ(ev[0].line_number, static_cast<std::uint32_t>(line));
  // gtest builds the name of the test's class from the suite and test names, so the enclosing
  // function's name contains it.
  EXPECT_NE(ev[0].function.find("MacrosCarrySourceLocationAndFields"), std::string::npos);
  EXPECT_EQ(ev[1].line, "ERROR mirvak_test: no fields");
}

TEST_F(LogTest, DisabledEventsDoNotEvaluateTheirFields) {
  mlog::set_filter(*mlog::Filter::parse("warn"));
  int evaluated = 0;
  // Counts how often a macro evaluates its field arguments; the count is the evidence that a
  // disabled event does no such work.
  auto costly = [&] {
    ++evaluated;
    return 1;
  };
  MIRVAK_DEBUG("t", "hidden", {"x", costly()});
  MIRVAK_INFO("t", "hidden", {"x", costly()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(mlog::enabled(Level::info, "t"));
  {
    // A capture at debug makes debug events go somewhere again.
    mlog::Capture cap(Level::debug);
    MIRVAK_TRACE("t", "still hidden", {"x", costly()});
    MIRVAK_DEBUG("t", "seen", {"x", costly()});
    // Exactly one: trace lies below the capture's debug level, so the first macro stops at the
    // level check, and the second evaluates its field once although the filter is still "warn".
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(cap.contains("seen"));
    EXPECT_FALSE(cap.contains("still hidden"));
  }
  // With the capture gone, the level wanted by any output must have gone back up to that of the
  // filter.
  EXPECT_FALSE(mlog::enabled(Level::debug, "t"));
  mlog::set_filter(*mlog::Filter::parse("warn,chatty=trace"));
  EXPECT_TRUE(mlog::enabled(Level::trace, "chatty::x"));
  // The trace directive for "chatty" lowers the shared minimum level, so this event gets past the
  // quick atomic compare and has to be refused by the scan of the directives.
  EXPECT_FALSE(mlog::enabled(Level::info, "quiet"));
}

TEST_F(LogTest, WritesOneTimestampedLinePerEventToStdout) {
  // Default options mean filter "info" and no colour, whatever the environment says; colour codes
  // would keep the line from matching.
  mlog::install(mlog::Options{});
  ::testing::internal::CaptureStdout();
  MIRVAK_INFO("mirvakd", "ready", {"listeners", 9});
  MIRVAK_DEBUG("mirvakd", "not shown");
  mlog::flush();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The two blanks before INFO are the separator and the padding to five columns. As regex_match
  // has to cover the whole output, a second line, such as the debug event, would fail the test.
  static const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO mirvakd: ready listeners=9\n)");
  EXPECT_TRUE(std::regex_match(out, kLine)) << out;
}

TEST_F(LogTest, ManyThreadsLogWholeLines) {
  mlog::install(mlog::Options{});
  mlog::Capture cap;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) MIRVAK_INFO("mt", "tick", {"thread", t}, {"i", i}, {"pad", "some text here"});
    });
  }
  // Replacing the filter while others log is safe.
  std::thread changer([&] {
    while (!go.load()) std::this_thread::yield();
    // Both filters let info events of "mt" through, so swapping them must not lose a single tick,
    // and the counts below can be exact.
    for (int i = 0; i < 50; ++i) mlog::set_filter(*mlog::Filter::parse(i % 2 ? "info" : "info,mt=trace"));
  });
  // Releases the waiting threads together, so that logging and filter changes overlap as much as
  // possible.
  go = true;
  for (auto& th : threads) th.join();
  changer.join();
  mlog::flush();
  std::string out = ::testing::internal::GetCapturedStdout();

  // 4 threads times 300 events make 1200, expected both in the capture and on standard output.
  EXPECT_EQ(cap.count("tick"), static_cast<std::size_t>(kThreads * kEach));
  static const std::regex kLine(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO mt: tick thread=\d i=\d+ pad="some text here")");
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    // Text left without a closing line break means a line was cut off.
    ASSERT_NE(nl, std::string::npos);
    std::string l = out.substr(start, nl - start);
    // Lines of other targets are passed over. A tick mangled so far that it lacks this marker is
    // not matched against the pattern, but it leaves the final count short.
    if (l.find(" mt: ") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(l, kLine)) << l;
      ++lines;
    }
    start = nl + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
