/*
 * Pins down how environment variables are read, from single lookups and text parsers up to tables
 * of declared variables. Most declaration tests follow one path: build a Source from literal
 * pairs, pass it with a constexpr Var table to env::read, then check the Config for the value, the
 * outcome and the issues raised. The tables are shaped like start-up rules, so a changed row
 * changes what its cases must expect. Exact message texts are part of what is checked. The real
 * process environment is touched by one test only; the others use their own Source and do not
 * depend on each other.
 */
#include "core/env.hpp"

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace env = mirvak::core::env;
namespace mlog = mirvak::core::log;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Basic reads

TEST(EnvRead, GetAndEnvOrTreatUnsetEmptyAndNonUtf8AsTheStartUpRulesSay) {
  // The byte 0xff cannot occur in UTF-8, so BAD stands for a variable that is present but
  // unreadable. It must look the same as UNSET through both functions, while EMPTY must not:
  // env_or gives the empty text there and not the default.
  env::Source src{{"SET", "value"}, {"EMPTY", ""}, {"BAD", "ab\xff"}, {"SPACES", "  x "}};
  struct Case {
    const char* name;
    std::optional<std::string> get;
    std::string env_or;
  } cases[] = {
      {"SET", "value", "value"},
      {"EMPTY", "", ""},             // set to the empty text: set
      {"BAD", std::nullopt, "dflt"}, // not UTF-8: as if unset
      {"SPACES", "  x ", "  x "},    // never trimmed here
      {"UNSET", std::nullopt, "dflt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env::get(src, c.name), c.get);
    EXPECT_EQ(env::env_or(src, c.name, "dflt"), c.env_or);
  }
}

TEST(EnvRead, ProcessSnapshotSeesTheRealEnvironment) {
  ::setenv("MIRVAK_ENV_TEST_PROBE", "probe value", 1);
  // The variable is removed again before the lookup, so "probe value" can only come from the copy
  // taken here. The second call to process() then proves that a fresh snapshot sees the removal.
  env::Source src = env::Source::process();
  ::unsetenv("MIRVAK_ENV_TEST_PROBE");
  EXPECT_EQ(env::get(src, "MIRVAK_ENV_TEST_PROBE"), "probe value");
  // A snapshot: later changes do not show.
  EXPECT_EQ(env::get(env::Source::process(), "MIRVAK_ENV_TEST_PROBE"), std::nullopt);
}

// ---------------------------------------------------------------------------
// Parsers

TEST(EnvParse, UnsignedNumbers) {
  // bits is the width the number must fit and plus says whether a leading "+" is accepted. The
  // narrow widths show that the limit is computed from bits and not picked from the usual sizes: 2
  // bits hold 0 to 3, so "3" passes and "4" is too large; 3 bits hold 0 to 7, so "9" is too large.
  // Blanks are refused on either side, so a caller that wants them ignored has to trim first.
  // Syntax errors, the empty text and overflow each have their own message.
  struct Case {
    std::string text;
    unsigned bits;
    bool plus;
    std::optional<std::uint64_t> value;
    std::string error;
  } cases[] = {
      {"0", 64, true, 0, ""},
      {"104857600", 64, true, 104857600, ""},
      {"+60", 64, true, 60, ""},
      {"18446744073709551615", 64, true, kU64Max, ""},
      {"18446744073709551616", 64, true, std::nullopt, "number too large to fit in target type"},
      {"", 64, true, std::nullopt, "cannot parse integer from empty string"},
      {"+", 64, true, std::nullopt, "invalid digit found in string"},
      {"++1", 64, true, std::nullopt, "invalid digit found in string"},
      {"-1", 64, true, std::nullopt, "invalid digit found in string"},
      {" 5", 64, true, std::nullopt, "invalid digit found in string"},
      {"5 ", 64, true, std::nullopt, "invalid digit found in string"},
      {"60s", 64, true, std::nullopt, "invalid digit found in string"},
      {"+1", 64, false, std::nullopt, "invalid digit found in string"},
      {"65535", 16, true, 65535, ""},
      {"65536", 16, true, std::nullopt, "number too large to fit in target type"},
      {"3", 2, true, 3, ""},
      {"4", 2, true, std::nullopt, "number too large to fit in target type"},
      {"9", 3, true, std::nullopt, "number too large to fit in target type"},
      {"\xd9\xa3", 64, true, std::nullopt, "invalid digit found in string"},  // Arabic-Indic three
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = env::parse_unsigned(c.text, c.bits, c.plus);
    // value and error are alternatives: a case with a value leaves error empty, and a case without
    // one must match the error text exactly. The ASSERT guards the dereference of r on the next
    // line.
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The signed range is lopsided, so both ends are tried at each width: 2 bits hold -2 to 1, hence
// "1" and "-2" pass while "2" is too large and "-3" too small. The lowest 64-bit value matters
// most, since its digits without the sign, 9223372036854775808, do not fit a signed 64-bit number;
// a parser that reads the digits first and negates afterwards would refuse it. A leading "+" is
// accepted here without an option.
TEST(EnvParse, SignedNumbers) {
  struct Case {
    std::string text;
    unsigned bits;
    std::optional<std::int64_t> value;
    std::string error;
  } cases[] = {
      {"-1", 64, -1, ""},
      {"+80", 64, 80, ""},
      {"-", 64, std::nullopt, "invalid digit found in string"},
      {"--1", 64, std::nullopt, "invalid digit found in string"},
      {"9223372036854775807", 64, std::numeric_limits<std::int64_t>::max(), ""},
      {"9223372036854775808", 64, std::nullopt, "number too large to fit in target type"},
      {"-9223372036854775808", 64, std::numeric_limits<std::int64_t>::min(), ""},
      {"-9223372036854775809", 64, std::nullopt, "number too small to fit in target type"},
      {"2147483647", 32, 2147483647, ""},
      {"2147483648", 32, std::nullopt, "number too large to fit in target type"},
      {"-2147483648", 32, -2147483648LL, ""},
      {"", 32, std::nullopt, "cannot parse integer from empty string"},
      {"1", 2, 1, ""},
      {"2", 2, std::nullopt, "number too large to fit in target type"},
      {"-2", 2, -2, ""},
      {"-3", 2, std::nullopt, "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = env::parse_signed(c.text, c.bits);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(EnvParse, Addresses) {
  using F = env::HostPort::Family;
  // Each text goes through both parsers. parse_host_port takes names as well as IP literals,
  // parse_socket_addr only the literals, so the two differ just for the name rows. The expected
  // host is the canonical text: without brackets, lower case and with zeros compressed, so
  // "[0:0:0::1]:25" gives "::1". The cases with a zero byte pass an explicit length, because a
  // std::string built from the bare literal would end at that byte and the case would test
  // something else.
  struct Case {
    std::string text;
    std::optional<env::HostPort> host_port;  // names allowed
    bool ip_literal;                         // also accepted by parse_socket_addr
  } cases[] = {
      {"127.0.0.1:2525", env::HostPort{"127.0.0.1", 2525, F::ipv4}, true},
      {"0.0.0.0:0", env::HostPort{"0.0.0.0", 0, F::ipv4}, true},
      {"[::1]:25", env::HostPort{"::1", 25, F::ipv6}, true},
      {"[0:0:0::1]:25", env::HostPort{"::1", 25, F::ipv6}, true},  // canonical form
      {"[2001:DB8::5]:5335", env::HostPort{"2001:db8::5", 5335, F::ipv6}, true},
      {"mail.example.org:587", env::HostPort{"mail.example.org", 587, F::name}, false},
      {"localhost:65535", env::HostPort{"localhost", 65535, F::name}, false},
      {"127.0.0.1", std::nullopt, false},        // no port
      {"127.0.0.1:", std::nullopt, false},
      {"127.0.0.1:65536", std::nullopt, false},
      {"127.0.0.1:+25", std::nullopt, false},
      {"127.0.0.1:-1", std::nullopt, false},
      {":25", std::nullopt, false},
      {"::1:25", std::nullopt, false},           // IPv6 needs brackets
      {"[::1]", std::nullopt, false},
      {"[::1]25", std::nullopt, false},
      {"[not-v6]:25", std::nullopt, false},
      {"[127.0.0.1]:25", std::nullopt, false},
      {"1.2.3:25", std::nullopt, false},         // digits and dots must be an IPv4 address
      {"256.1.1.1:25", std::nullopt, false},
      {" 127.0.0.1:25", std::nullopt, false},
      {"127.0.0.1:25 ", std::nullopt, false},
      {"a b:25", std::nullopt, false},
      // The address functions read up to a zero byte; the rest must not ride along.
      {std::string("127.0.0.1\0junk:25", 17), std::nullopt, false},
      {std::string("[::1\0junk]:25", 13), std::nullopt, false},
      {"", std::nullopt, false},
  };
  // One error text covers every refusal, whether the port is missing, out of range or signed, or
  // the host is malformed, so callers cannot tell the reasons apart from the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = env::parse_host_port(c.text);
    auto sa = env::parse_socket_addr(c.text);
    if (c.host_port) {
      ASSERT_TRUE(hp.has_value()) << hp.error();
      EXPECT_EQ(*hp, *c.host_port);
    } else {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error(), "invalid socket address syntax");
    }
    EXPECT_EQ(sa.has_value(), c.ip_literal);
  }
  // to_string puts the brackets back around an IPv6 host, which makes its result readable by
  // parse_host_port again; an IPv4 host is printed without them.
  EXPECT_EQ(env::parse_host_port("[0:0::1]:25")->to_string(), "[::1]:25");
  EXPECT_EQ(env::parse_host_port("10.0.0.1:25")->to_string(), "10.0.0.1:25");
}

TEST(EnvParse, Lists) {
  // Items are trimmed and empty ones dropped, so a text of nothing but commas and blanks gives an
  // empty list and not a list of empty items. Dropping also has to follow the stripping of dots:
  // in " Zen.Example.ORG. , bl.example..,." the last item is a lone dot, becomes empty and
  // vanishes, while "bl.example.." loses both of its dots. Without the lower option the case is
  // kept, and a colon has no meaning to the splitter.
  struct Case {
    std::string text;
    env::ListOptions options;
    std::vector<std::string> items;
  } cases[] = {
      {"a, b,,c ", {}, {"a", "b", "c"}},
      {"", {}, {}},
      {" , ,, ", {}, {}},
      {"One,TWO", {}, {"One", "TWO"}},
      {"One,TWO", {.lower = true}, {"one", "two"}},
      {" Zen.Example.ORG. , bl.example..,.", {.lower = true, .strip_trailing_dots = true},
       {"zen.example.org", "bl.example"}},
      {"a:1:x, b:2:y", {}, {"a:1:x", "b:2:y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(env::parse_list(c.text, c.options), c.items);
  }
}

TEST(EnvParse, NormaliseAndQuote) {
  // The three modes build on each other: exact changes nothing, trimmed removes blanks and tabs at
  // both ends, trimmed_lower folds case as well. Only ASCII letters are folded, so the two bytes
  // of a capital U with umlaut come back unchanged.
  EXPECT_EQ(env::normalise(" On\t", env::Match::exact), " On\t");
  EXPECT_EQ(env::normalise(" On\t", env::Match::trimmed), "On");
  EXPECT_EQ(env::normalise(" On\t", env::Match::trimmed_lower), "on");
  EXPECT_EQ(env::normalise("\xc3\x9c", env::Match::trimmed_lower), "\xc3\x9c");  // only ASCII folds
  EXPECT_EQ(env::debug_quote("Observe"), "\"Observe\"");
  EXPECT_EQ(env::debug_quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(EnvParse, DurationsConvertAndSaturate) {
  // 30 days are 30 * 86400 = 2592000 seconds. One day more than kU64Max / 86400 no longer fits 64
  // bits, and the result must stay at the maximum instead of wrapping round to a small number.
  // Going the other way, 1500 milliseconds are cut to 1 second, not rounded to 2.
  EXPECT_EQ((env::Duration{30, env::Unit::days}).seconds(), 2592000u);
  EXPECT_EQ((env::Duration{kU64Max / 86400 + 1, env::Unit::days}).seconds(), kU64Max);
  EXPECT_EQ((env::Duration{1500, env::Unit::milliseconds}).seconds(), 1u);
  EXPECT_EQ((env::Duration{60, env::Unit::seconds}).milliseconds(), 60000u);
  EXPECT_EQ((env::Duration{kU64Max, env::Unit::seconds}).milliseconds(), kU64Max);
  EXPECT_EQ((env::Duration{2, env::Unit::seconds}).chrono(), std::chrono::milliseconds(2000));
  // std::chrono::milliseconds counts in a signed type, so the largest unsigned count cannot be
  // represented; it is held at max() and must not turn negative.
  EXPECT_EQ((env::Duration{kU64Max, env::Unit::milliseconds}).chrono(), std::chrono::milliseconds::max());
}

// ---------------------------------------------------------------------------
// Declarations: the start-up's own rules, written as table rows.

enum class Trace { off = 0, private_ = 1, full = 2 };
// Several words may share one number, and the number is what the code acts on: "on" and "private"
// both give mode 1.
constexpr env::Word kTraceWords[] = {{"off", 0}, {"on", 1}, {"private", 1}, {"full", 2}};
// The empty text is a word of its own here, so a variable set to nothing is an accepted way to say
// off. "on" and "true" are left out on purpose of the rule under test and must warn.
constexpr env::Word kDmarcWords[] = {{"send", 2}, {"record", 1}, {"", 0}, {"0", 0}, {"off", 0}, {"false", 0}};
constexpr env::Word kSpamWords[] = {{"1", 2}, {"on", 2}, {"enforce", 2}, {"train", 1}, {"observe", 1}};
// These texts turn the classifier off without a warning. They are matched as given, before
// trimming and lower-casing: the cases expect "off" to be quiet but "OFF" to warn, although the
// row for MIRVAK_SPAM normalises its words.
constexpr std::string_view kSpamQuiet[] = {"", "off"};
constexpr env::Word kAlarmWords[] = {{"1", 1}, {"on", 1}, {"true", 1}, {"", 0}, {"0", 0}, {"off", 0}, {"false", 0}};
constexpr env::Word kFallbackWords[] = {{"1", 1}, {"on", 1},  {"yes", 1},  {"true", 1},
                                        {"0", 0}, {"no", 0}, {"off", 0}, {"false", 0}};
constexpr env::Word kCountWords[] = {{"1", 1}, {"on", 1}, {"trust", 1}};
constexpr env::Word kThreadWords[] = {{"1", 2}, {"on", 2}, {"trust", 2}, {"index", 1}};
constexpr env::Word kOnWord[] = {{"on", 1}};
constexpr env::Word kRblWords[] = {{"off", 0}, {"observe", 1}, {"enforce", 2}};
constexpr env::Word kOffIsZero[] = {{"off", 0}};
// Extra pairs copied into the issue for the log. They describe a fallback and do not set one: the
// variable that uses them stays without a value after a bad text.
constexpr env::Field kThresholdFields[] = {{"key", "spam.threshold"}, {"fallback", "90"}};

// Each row states one complete rule: how the text is matched, which words it may be, and what an
// unknown word does. on_bad decides between a warning (when it is not given), silence and a fatal
// issue. fallback is the mode used for an unknown word; without it the default stays, as for
// MIRVAK_OUTBOUND_TLS_FALLBACK, which remains on. Each row whose default text is missing from its
// own words, such as MIRVAK_SPAM with "off", gives a fallback, and the unset variable takes that
// mode too.
constexpr env::Var kVars[] = {
    {.name = "MIRVAK_SUBMISSION_TRACE",
     .kind = env::Kind::word,
     .default_text = "off",
     .words = kTraceWords,
     .message = "MIRVAK_SUBMISSION_TRACE is not one of off|private|full; no submission trace header will be written"},
    {.name = "MIRVAK_DMARC_REPORT",
     .kind = env::Kind::word,
     .default_text = "off",
     .match = env::Match::trimmed_lower,
     .words = kDmarcWords,
     .message = "MIRVAK_DMARC_REPORT is not a value I recognise (off|record|send); dmarc aggregate reporting is OFF"},
    {.name = "MIRVAK_SPAM",
     .kind = env::Kind::word,
     .default_text = "off",
     .match = env::Match::trimmed_lower,
     .words = kSpamWords,
     .fallback = 0,
     .quiet = kSpamQuiet,
     .message = "MIRVAK_SPAM is not a value I recognise; the classifier is OFF"},
    {.name = "MIRVAK_ALARMS",
     .kind = env::Kind::word,
     .default_text = "off",
     .words = kAlarmWords,
     .message = "MIRVAK_ALARMS is not a value I recognise; calendar alarms are OFF"},
    {.name = "MIRVAK_OUTBOUND_TLS_FALLBACK",
     .kind = env::Kind::word,
     .default_text = "on",
     .match = env::Match::trimmed_lower,
     .words = kFallbackWords,
     .message = "MIRVAK_OUTBOUND_TLS_FALLBACK not recognised (on|off); using the default, on",
     .value_normalised = true},
    {.name = "MIRVAK_MBOX_COUNT",
     .kind = env::Kind::word,
     .default_text = "off",
     .words = kCountWords,
     .on_bad = env::OnBad::silent,
     .fallback = 0},
    {.name = "MIRVAK_THREADS",
     .kind = env::Kind::word,
     .default_text = "off",
     .match = env::Match::trimmed_lower,
     .words = kThreadWords,
     .on_bad = env::OnBad::silent,
     .fallback = 0},
    {.name = "MIRVAK_P11",
     .kind = env::Kind::word,
     .default_text = "off",
     .match = env::Match::trimmed_lower,
     .words = kOnWord,
     .on_bad = env::OnBad::silent,
     .fallback = 0},
    {.name = "MIRVAK_RBL",
     .kind = env::Kind::word,
     .default_text = "off",
     .words = kRblWords,
     .on_bad = env::OnBad::fail,
     .message = "MIRVAK_RBL must be off|observe|enforce, got {value:?}"},
};

// One variable, one input and everything that should come of it. An empty message means that no
// issue at all may be raised, so a quiet or accepted case cannot hide a stray warning.
struct WordCase {
  const char* var;
  std::optional<std::string> value;  // nullopt: unset
  // Expected even for a failed outcome: after the bad text "Observe", MIRVAK_RBL still holds 0,
  // the mode of its default.
  std::int64_t mode;
  env::Outcome outcome;
  std::string message;  // of the issue, empty when none
  // Normally the text as it was given, blanks included, as in " true". The row with
  // value_normalised reports the trimmed and lower-cased form instead, so " Maybe " is expected as
  // "maybe".
  std::string field;    // the issue's value field
};

TEST(EnvDeclarations, ModeWordsFollowEachVariablesOwnRule) {
  using O = env::Outcome;
  const WordCase cases[] = {
      // exact, case-sensitive words; the empty text is not accepted
      {"MIRVAK_SUBMISSION_TRACE", std::nullopt, 0, O::defaulted, "", ""},
      {"MIRVAK_SUBMISSION_TRACE", "on", 1, O::ok, "", ""},
      {"MIRVAK_SUBMISSION_TRACE", "private", 1, O::ok, "", ""},
      {"MIRVAK_SUBMISSION_TRACE", "full", 2, O::ok, "", ""},
      {"MIRVAK_SUBMISSION_TRACE", "Full", 0, O::warned,
       "MIRVAK_SUBMISSION_TRACE is not one of off|private|full; no submission trace header will be written", "Full"},
      {"MIRVAK_SUBMISSION_TRACE", "", 0, O::warned,
       "MIRVAK_SUBMISSION_TRACE is not one of off|private|full; no submission trace header will be written", ""},
      // trimmed and lower-cased, with recognised off words
      {"MIRVAK_DMARC_REPORT", " Send ", 2, O::ok, "", ""},
      {"MIRVAK_DMARC_REPORT", "record", 1, O::ok, "", ""},
      {"MIRVAK_DMARC_REPORT", "FALSE", 0, O::ok, "", ""},
      {"MIRVAK_DMARC_REPORT", "", 0, O::ok, "", ""},
      {"MIRVAK_DMARC_REPORT", "on", 0, O::warned,
       "MIRVAK_DMARC_REPORT is not a value I recognise (off|record|send); dmarc aggregate reporting is OFF", "on"},
      {"MIRVAK_DMARC_REPORT", " true", 0, O::warned,
       "MIRVAK_DMARC_REPORT is not a value I recognise (off|record|send); dmarc aggregate reporting is OFF", " true"},
      // only "" and exactly "off" are quiet; "OFF" is off with a warning
      {"MIRVAK_SPAM", std::nullopt, 0, O::defaulted, "", ""},
      {"MIRVAK_SPAM", "", 0, O::quiet, "", ""},
      {"MIRVAK_SPAM", "off", 0, O::quiet, "", ""},
      {"MIRVAK_SPAM", "OFF", 0, O::warned, "MIRVAK_SPAM is not a value I recognise; the classifier is OFF", "OFF"},
      {"MIRVAK_SPAM", " Enforce", 2, O::ok, "", ""},
      {"MIRVAK_SPAM", "observe", 1, O::ok, "", ""},
      // exact words with recognised off words
      {"MIRVAK_ALARMS", "true", 1, O::ok, "", ""},
      {"MIRVAK_ALARMS", "", 0, O::ok, "", ""},
      {"MIRVAK_ALARMS", "On", 0, O::warned, "MIRVAK_ALARMS is not a value I recognise; calendar alarms are OFF", "On"},
      {"MIRVAK_ALARMS", "yes", 0, O::warned, "MIRVAK_ALARMS is not a value I recognise; calendar alarms are OFF",
       "yes"},
      // unknown word keeps the default (on); the field holds the normalised text
      {"MIRVAK_OUTBOUND_TLS_FALLBACK", "No", 0, O::ok, "", ""},
      {"MIRVAK_OUTBOUND_TLS_FALLBACK", " Maybe ", 1, O::warned,
       "MIRVAK_OUTBOUND_TLS_FALLBACK not recognised (on|off); using the default, on", "maybe"},
      {"MIRVAK_OUTBOUND_TLS_FALLBACK", "", 1, O::warned,
       "MIRVAK_OUTBOUND_TLS_FALLBACK not recognised (on|off); using the default, on", ""},
      // silent rules
      {"MIRVAK_MBOX_COUNT", "trust", 1, O::ok, "", ""},
      {"MIRVAK_MBOX_COUNT", "ON", 0, O::quiet, "", ""},
      {"MIRVAK_MBOX_COUNT", " on", 0, O::quiet, "", ""},
      {"MIRVAK_THREADS", " ON ", 2, O::ok, "", ""},
      {"MIRVAK_THREADS", "index", 1, O::ok, "", ""},
      {"MIRVAK_THREADS", "yes", 0, O::quiet, "", ""},
      {"MIRVAK_P11", " On ", 1, O::ok, "", ""},
      {"MIRVAK_P11", "true", 0, O::quiet, "", ""},
      // an unknown word that ends start-up, quoting what was given
      {"MIRVAK_RBL", "enforce", 2, O::ok, "", ""},
      {"MIRVAK_RBL", "Observe", 0, O::failed, "MIRVAK_RBL must be off|observe|enforce, got \"Observe\"", "Observe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + (c.value ? env::debug_quote(*c.value) : "(unset)"));
    env::Source::Map m;
    // Unset is modelled by leaving the name out of the map. Storing an empty text would be a
    // different case with a different outcome: MIRVAK_SPAM is defaulted when unset and quiet when
    // empty.
    if (c.value) m[c.var] = *c.value;
    env::Config cfg = env::read(env::Source(m), kVars);
    const env::Setting& s = cfg.setting(c.var);
    EXPECT_EQ(s.outcome, c.outcome);
    // get returns a pointer that is null when the setting holds no Mode, so this must stop the
    // test before the next line dereferences it.
    ASSERT_NE(cfg.get<env::Mode>(c.var), nullptr);
    EXPECT_EQ(cfg.get<env::Mode>(c.var)->value, c.mode);
    if (c.message.empty()) {
      EXPECT_TRUE(cfg.issues().empty());
    } else {
      // Exactly one issue also proves that the other variables of the table, all unset here, raise
      // nothing by themselves.
      ASSERT_EQ(cfg.issues().size(), 1u);
      EXPECT_EQ(cfg.issues()[0].name, c.var);
      EXPECT_EQ(cfg.issues()[0].message, c.message);
      EXPECT_EQ(cfg.issues()[0].value, c.field);
      // Fatal goes with the failed outcome alone; a warning leaves start-up free to go on.
      EXPECT_EQ(cfg.issues()[0].fatal, c.outcome == O::failed);
    }
  }
}

TEST(EnvDeclarations, TypedAccessToModes) {
  // Both set variables hold accepted words and the rest are unset, so no error may appear. on()
  // reads a mode as a yes or no, with 1 true and 0 false. text_or_default gives the text that was
  // set, or the default text of the row for an unset variable, so it returns "full" for one and
  // "off" for the other.
  env::Config cfg = env::read(env::Source{{"MIRVAK_SUBMISSION_TRACE", "full"}, {"MIRVAK_P11", "on"}}, kVars);
  EXPECT_EQ(cfg.mode<Trace>("MIRVAK_SUBMISSION_TRACE"), Trace::full);
  EXPECT_TRUE(cfg.on("MIRVAK_P11"));
  EXPECT_FALSE(cfg.on("MIRVAK_ALARMS"));
  EXPECT_EQ(cfg.text_or_default("MIRVAK_SUBMISSION_TRACE"), "full");
  EXPECT_EQ(cfg.text_or_default("MIRVAK_ALARMS"), "off");
  EXPECT_EQ(cfg.first_error(), nullptr);
}

// The same rules as for words, applied to numbers and durations. Rows differ in three choices:
// whether an empty text counts as unset, whether a bad text keeps the default or takes the
// fallback, and whether it is silent, warns or ends start-up. A row with words accepts those texts
// besides digits, which is how "off" gives 0 for MIRVAK_DELIVER_BATCH. Rows without a message get
// a generated one that names the unit, the parse error and the value in use.
constexpr env::Var kNumberVars[] = {
    // Unparsable: the default, silently.
    {.name = "MIRVAK_MAX_MESSAGE_BYTES",
     .kind = env::Kind::number,
     .default_text = "104857600",
     .on_bad = env::OnBad::silent},
    // "0" and "off" switch it off; anything else that does not parse too, with a warning.
    {.name = "MIRVAK_DELIVER_BATCH",
     .kind = env::Kind::number,
     .default_text = "64",
     .words = kOffIsZero,
     .fallback = 0,
     .message = "unparseable MIRVAK_DELIVER_BATCH; batching off"},
    // Signed 32-bit.
    {.name = "MIRVAK_MAX_WATCHES",
     .kind = env::Kind::number,
     .default_text = "250000",
     .number = {.is_signed = true, .bits = 32},
     .on_bad = env::OnBad::silent},
    // No default: empty sets nothing; a bad text warns and sets nothing.
    {.name = "MIRVAK_SPAM_THRESHOLD",
     .kind = env::Kind::number,
     .empty_is_unset = true,
     .number = {.is_signed = true},
     .message = "not a number; the registry default applies",
     .fields = kThresholdFields},
    // Days, trimmed, empty counts as unset, a bad value warns and gives 0.
    {.name = "MIRVAK_UNDELETE_DAYS",
     .kind = env::Kind::duration,
     .match = env::Match::trimmed,
     .empty_is_unset = true,
     .unit = env::Unit::days,
     .fallback = 0,
     .message = "MIRVAK_UNDELETE_DAYS is not a number; deleted-message                          recovery is OFF"},
    // Empty gives the default; anything else that does not parse ends start-up.
    {.name = "MIRVAK_MILTER_REPLY_TIMEOUT_MS",
     .kind = env::Kind::duration,
     .default_text = "10000",
     .empty_is_unset = true,
     .unit = env::Unit::milliseconds,
     .on_bad = env::OnBad::fail},
    // A generated warning.
    {.name = "MIRVAK_CELL_PEER_INTERVAL_SECS", .kind = env::Kind::duration, .default_text = "60"},
    {.name = "MIRVAK_GENERIC_COUNT", .kind = env::Kind::number, .default_text = "8"},
    {.name = "MIRVAK_GENERIC_STRICT", .kind = env::Kind::number, .default_text = "0", .on_bad = env::OnBad::fail},
};

TEST(EnvDeclarations, NumbersAndDurations) {
  using O = env::Outcome;
  struct Case {
    const char* var;
    std::optional<std::string> value;
    // The literals spell out the type as well as the number: std::uint64_t for a plain number,
    // std::int64_t where the row sets is_signed, a Duration in the unit of its row, and
    // std::monostate when nothing is set.
    env::Value expect;
    O outcome;
    std::string message;
  } cases[] = {
      {"MIRVAK_MAX_MESSAGE_BYTES", std::nullopt, std::uint64_t{104857600}, O::defaulted, ""},
      {"MIRVAK_MAX_MESSAGE_BYTES", "+1048576", std::uint64_t{1048576}, O::ok, ""},
      {"MIRVAK_MAX_MESSAGE_BYTES", "0", std::uint64_t{0}, O::ok, ""},
      {"MIRVAK_MAX_MESSAGE_BYTES", "", std::uint64_t{104857600}, O::quiet, ""},
      {"MIRVAK_MAX_MESSAGE_BYTES", "18446744073709551616", std::uint64_t{104857600}, O::quiet, ""},
      {"MIRVAK_MAX_MESSAGE_BYTES", " 5", std::uint64_t{104857600}, O::quiet, ""},
      {"MIRVAK_DELIVER_BATCH", "off", std::uint64_t{0}, O::ok, ""},
      {"MIRVAK_DELIVER_BATCH", "1", std::uint64_t{1}, O::ok, ""},
      {"MIRVAK_DELIVER_BATCH", "OFF", std::uint64_t{0}, O::warned, "unparseable MIRVAK_DELIVER_BATCH; batching off"},
      {"MIRVAK_DELIVER_BATCH", "", std::uint64_t{0}, O::warned, "unparseable MIRVAK_DELIVER_BATCH; batching off"},
      {"MIRVAK_MAX_WATCHES", "-5", std::int64_t{-5}, O::ok, ""},
      {"MIRVAK_MAX_WATCHES", "2147483648", std::int64_t{250000}, O::quiet, ""},
      {"MIRVAK_SPAM_THRESHOLD", "", std::monostate{}, O::unset, ""},
      {"MIRVAK_SPAM_THRESHOLD", "-20", std::int64_t{-20}, O::ok, ""},
      {"MIRVAK_SPAM_THRESHOLD", " 80", std::monostate{}, O::warned, "not a number; the registry default applies"},
      {"MIRVAK_UNDELETE_DAYS", std::nullopt, std::monostate{}, O::unset, ""},
      {"MIRVAK_UNDELETE_DAYS", "   ", std::monostate{}, O::unset, ""},
      {"MIRVAK_UNDELETE_DAYS", " 30 ", env::Duration{30, env::Unit::days}, O::ok, ""},
      {"MIRVAK_UNDELETE_DAYS", "30d", env::Duration{0, env::Unit::days}, O::warned,
       "MIRVAK_UNDELETE_DAYS is not a number; deleted-message                          recovery is OFF"},
      {"MIRVAK_UNDELETE_DAYS", "-1", env::Duration{0, env::Unit::days}, O::warned,
       "MIRVAK_UNDELETE_DAYS is not a number; deleted-message                          recovery is OFF"},
      {"MIRVAK_MILTER_REPLY_TIMEOUT_MS", "", env::Duration{10000, env::Unit::milliseconds}, O::defaulted, ""},
      {"MIRVAK_MILTER_REPLY_TIMEOUT_MS", "+2500", env::Duration{2500, env::Unit::milliseconds}, O::ok, ""},
      {"MIRVAK_MILTER_REPLY_TIMEOUT_MS", "abc", env::Duration{10000, env::Unit::milliseconds}, O::failed,
       "MIRVAK_MILTER_REPLY_TIMEOUT_MS must be a whole number of milliseconds, got \"abc\""},
      {"MIRVAK_CELL_PEER_INTERVAL_SECS", "1m", env::Duration{60, env::Unit::seconds}, O::warned,
       "MIRVAK_CELL_PEER_INTERVAL_SECS is not a whole number of seconds (invalid digit found in string); using 60"},
      {"MIRVAK_GENERIC_COUNT", "eight", std::uint64_t{8}, O::warned,
       "MIRVAK_GENERIC_COUNT is not a number (invalid digit found in string); using 8"},
      {"MIRVAK_GENERIC_COUNT", "", std::uint64_t{8}, O::warned,
       "MIRVAK_GENERIC_COUNT is not a number (cannot parse integer from empty string); using 8"},
      {"MIRVAK_GENERIC_STRICT", "-1", std::uint64_t{0}, O::failed, "MIRVAK_GENERIC_STRICT must be a whole number, got \"-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + (c.value ? env::debug_quote(*c.value) : "(unset)"));
    env::Source::Map m;
    if (c.value) m[c.var] = *c.value;
    env::Config cfg = env::read(env::Source(m), kNumberVars);
    const env::Setting& s = cfg.setting(c.var);
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_TRUE(s.value == c.expect);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the check fails, and then the list has an
      // element, so indexing it is valid.
      EXPECT_TRUE(cfg.issues().empty()) << cfg.issues()[0].message;
    } else {
      ASSERT_EQ(cfg.issues().size(), 1u);
      EXPECT_EQ(cfg.issues()[0].message, c.message);
      // The dereference relies on the table: each case that expects a message also gives a value.
      // A new case with a message for an unset variable would break that.
      EXPECT_EQ(cfg.issues()[0].value, *c.value);
    }
  }
}

TEST(EnvDeclarations, WarningsCarryTheirExtraFields) {
  // The fields keep the order of kThresholdFields, which is why they are compared by position. The
  // bad text itself travels in value and is not repeated among them.
  env::Config cfg = env::read(env::Source{{"MIRVAK_SPAM_THRESHOLD", "ninety"}}, kNumberVars);
  ASSERT_EQ(cfg.warnings().size(), 1u);
  const env::Issue& w = *cfg.warnings()[0];
  EXPECT_EQ(w.value, "ninety");
  ASSERT_EQ(w.fields.size(), 2u);
  EXPECT_EQ(w.fields[0], (std::pair<std::string, std::string>{"key", "spam.threshold"}));
  EXPECT_EQ(w.fields[1], (std::pair<std::string, std::string>{"fallback", "90"}));
}

// required turns a list that comes out empty into a bad value. It is judged after the items are
// cleaned, so " , .," fails although the text is not empty.
constexpr env::ListOptions kZones{.lower = true, .strip_trailing_dots = true, .required = true};
// Addresses, lists, paths and plain text. MIRVAK_RBL_RESOLVER asks for ip_port syntax, so a host
// name is refused there, and its message holds an {error} placeholder that is replaced by the
// parser's text. MIRVAK_METRICS_ADDR leaves out on_bad and so shows the warning that keeps the
// default. MIRVAK_HELO lacks empty_is_unset, which makes an empty text a value like any other.
constexpr env::Var kOtherVars[] = {
    {.name = "MIRVAK_SMTP_ADDR", .kind = env::Kind::address, .default_text = "127.0.0.1:2525",
     .on_bad = env::OnBad::fail},
    {.name = "MIRVAK_SUBMISSIONS_ADDR", .kind = env::Kind::address, .empty_is_unset = true,
     .on_bad = env::OnBad::fail},
    {.name = "MIRVAK_RBL_RESOLVER", .kind = env::Kind::address, .address = env::AddressSyntax::ip_port,
     .on_bad = env::OnBad::fail, .message = "MIRVAK_RBL_RESOLVER: {error}"},
    {.name = "MIRVAK_METRICS_ADDR", .kind = env::Kind::address, .default_text = "127.0.0.1:9464"},
    {.name = "MIRVAK_RBL_ZONES", .kind = env::Kind::list, .default_text = "zen.spamhaus.org", .list = kZones,
     .on_bad = env::OnBad::fail},
    {.name = "MIRVAK_DNS_ALSO_SERVE", .kind = env::Kind::list, .list = {.lower = true}},
    {.name = "MIRVAK_TLS_CERT", .kind = env::Kind::path, .empty_is_unset = true},
    {.name = "MIRVAK_HELO", .kind = env::Kind::text, .default_text = "mail.mirvak.test", .help = "our HELO name"},
};

TEST(EnvDeclarations, AddressesListsAndPaths) {
  env::Config cfg = env::read(env::Source{{"MIRVAK_SUBMISSIONS_ADDR", ""},
                                          {"MIRVAK_RBL_RESOLVER", "[::1]:5335"},
                                          {"MIRVAK_RBL_ZONES", " ZEN.Spamhaus.org., b.example "},
                                          {"MIRVAK_DNS_ALSO_SERVE", "A.example,,b.example"},
                                          {"MIRVAK_TLS_CERT", "/etc/mirvak/cert.pem"},
                                          {"MIRVAK_HELO", ""}},
                              kOtherVars);
  // MIRVAK_SMTP_ADDR and MIRVAK_METRICS_ADDR are left out of the Source; falling back to a default
  // is no issue.
  EXPECT_TRUE(cfg.issues().empty());
  ASSERT_NE(cfg.address("MIRVAK_SMTP_ADDR"), nullptr);
  EXPECT_EQ(cfg.address("MIRVAK_SMTP_ADDR")->to_string(), "127.0.0.1:2525");
  // empty_is_unset together with no default leaves nothing to point to, so callers have to test
  // address() for null before using it.
  EXPECT_EQ(cfg.address("MIRVAK_SUBMISSIONS_ADDR"), nullptr);  // empty: the listener does not exist
  EXPECT_EQ(cfg.address("MIRVAK_RBL_RESOLVER")->host, "::1");
  EXPECT_EQ(cfg.address("MIRVAK_RBL_RESOLVER")->port, 5335);
  // The zones were given in mixed case, with blanks and a trailing dot, and come back in the form
  // kZones asks for and in the order they were written.
  EXPECT_EQ(std::vector<std::string>(cfg.list("MIRVAK_RBL_ZONES").begin(), cfg.list("MIRVAK_RBL_ZONES").end()),
            (std::vector<std::string>{"zen.spamhaus.org", "b.example"}));
  EXPECT_EQ(cfg.list("MIRVAK_DNS_ALSO_SERVE").size(), 2u);
  EXPECT_EQ(cfg.text("MIRVAK_TLS_CERT"), "/etc/mirvak/cert.pem");
  EXPECT_EQ(cfg.opt_text("MIRVAK_HELO"), "");  // set to empty: kept, as env_or does
}

TEST(EnvDeclarations, RefusedAddressesAndListsEndStartUpWithTheirTexts) {
  // Each row is read on its own, so the one error found belongs to it. The first two use the
  // message of the table row, and the last two show generated texts. In those the empty address is
  // quoted as \"\", which keeps it visible at the end of the line.
  struct Case {
    const char* var;
    const char* value;
    std::string message;
  } cases[] = {
      {"MIRVAK_RBL_RESOLVER", "127.0.0.1", "MIRVAK_RBL_RESOLVER: invalid socket address syntax"},
      {"MIRVAK_RBL_RESOLVER", "localhost:53", "MIRVAK_RBL_RESOLVER: invalid socket address syntax"},
      {"MIRVAK_RBL_ZONES", " , .,", "MIRVAK_RBL_ZONES parsed to nothing"},
      {"MIRVAK_SMTP_ADDR", "", "MIRVAK_SMTP_ADDR: invalid socket address syntax: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    env::Config cfg = env::read(env::Source{{c.var, c.value}}, kOtherVars);
    // first_error is null when there is no fatal issue, so this has to hold before its message is
    // read.
    ASSERT_NE(cfg.first_error(), nullptr);
    EXPECT_EQ(cfg.first_error()->message, c.message);
    EXPECT_EQ(cfg.errors().size(), 1u);
    EXPECT_TRUE(cfg.warnings().empty());
  }
  // A generated address warning keeps the default.
  env::Config cfg = env::read(env::Source{{"MIRVAK_METRICS_ADDR", "9464"}}, kOtherVars);
  ASSERT_EQ(cfg.warnings().size(), 1u);
  EXPECT_EQ(cfg.warnings()[0]->message,
            "MIRVAK_METRICS_ADDR is not a host:port address (invalid socket address syntax); using 127.0.0.1:9464");
  EXPECT_EQ(cfg.address("MIRVAK_METRICS_ADDR")->port, 9464);
}

TEST(EnvDeclarations, NonUtf8ValuesCountAsUnset) {
  // The first Source also holds a variable that kOtherVars does not declare, and read accepts
  // that; names matter only when a Config is asked for them. The unreadable MIRVAK_HELO is
  // defaulted and not warned about, just as if it were missing.
  env::Config cfg = env::read(env::Source{{"MIRVAK_HELO", "mx\xff"}, {"MIRVAK_SUBMISSION_TRACE", "\xfe"}}, kOtherVars);
  EXPECT_EQ(cfg.text("MIRVAK_HELO"), "mail.mirvak.test");
  EXPECT_EQ(cfg.setting("MIRVAK_HELO").outcome, env::Outcome::defaulted);
  // The same bytes given to a word variable must not count as an unknown word either. That would
  // have raised the warning of its row, whereas here no issue is expected and the mode is the
  // default.
  env::Config words = env::read(env::Source{{"MIRVAK_SUBMISSION_TRACE", "\xfe"}}, kVars);
  EXPECT_TRUE(words.issues().empty());
  EXPECT_EQ(words.mode<Trace>("MIRVAK_SUBMISSION_TRACE"), Trace::off);
}

// Switches built from the shared word sets of env.hpp. The fallback sets the direction: a row that
// is normally on lists only its off words and falls back to 1, so a mistyped text leaves it on,
// and the rows that are normally off do the reverse. All are silent, so a wrong word shows in the
// mode and nowhere else.
constexpr env::Var kSwitchVars[] = {
    {.name = "MIRVAK_WEBHOOKS", .kind = env::Kind::word, .default_text = "off", .words = env::kWordsOn,
     .on_bad = env::OnBad::silent, .fallback = 0},
    {.name = "MIRVAK_DAV", .kind = env::Kind::word, .default_text = "off", .words = env::kWordsOnTrue1,
     .on_bad = env::OnBad::silent, .fallback = 0},
    {.name = "MIRVAK_RCPT_VERIFY", .kind = env::Kind::word, .default_text = "on", .words = env::kWordsOff,
     .on_bad = env::OnBad::silent, .fallback = 1},
    {.name = "MIRVAK_IMAP_SPECIAL_USE", .kind = env::Kind::word, .default_text = "on",
     .words = env::kWordsOffFalse0, .on_bad = env::OnBad::silent, .fallback = 1},
    {.name = "MIRVAK_LINK_AV_FAIL_OPEN", .kind = env::Kind::word, .match = env::Match::trimmed_lower,
     .words = env::kWordsYesNo, .on_bad = env::OnBad::silent, .fallback = 0},
};

TEST(EnvDeclarations, CommonSwitchWordSets) {
  struct Case {
    const char* var;
    std::optional<std::string> value;
    // Unset without a default is a third state besides on and off. MIRVAK_LINK_AV_FAIL_OPEN has it
    // when missing, yet an empty or unknown text such as "y" takes the fallback and counts as set
    // and off.
    std::optional<bool> on;  // nullopt: unset
  } cases[] = {
      {"MIRVAK_WEBHOOKS", std::nullopt, false}, {"MIRVAK_WEBHOOKS", "on", true},
      {"MIRVAK_WEBHOOKS", "ON", false},         {"MIRVAK_WEBHOOKS", "on ", false},
      {"MIRVAK_DAV", "true", true},             {"MIRVAK_DAV", "1", true},
      {"MIRVAK_DAV", "yes", false},             {"MIRVAK_DAV", "TRUE", false},
      {"MIRVAK_RCPT_VERIFY", std::nullopt, true}, {"MIRVAK_RCPT_VERIFY", "off", false},
      {"MIRVAK_RCPT_VERIFY", "OFF", true},      {"MIRVAK_RCPT_VERIFY", "", true},
      {"MIRVAK_IMAP_SPECIAL_USE", "false", false}, {"MIRVAK_IMAP_SPECIAL_USE", "no", true},
      {"MIRVAK_LINK_AV_FAIL_OPEN", std::nullopt, std::nullopt}, {"MIRVAK_LINK_AV_FAIL_OPEN", " YES ", true},
      {"MIRVAK_LINK_AV_FAIL_OPEN", "y", false}, {"MIRVAK_LINK_AV_FAIL_OPEN", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + (c.value ? env::debug_quote(*c.value) : "(unset)"));
    env::Source::Map m;
    if (c.value) m[c.var] = *c.value;
    env::Config cfg = env::read(env::Source(m), kSwitchVars);
    EXPECT_TRUE(cfg.issues().empty());
    EXPECT_EQ(cfg.has(c.var), c.on.has_value());
    // on() is asked only when a value is expected, since has() has just been checked to be false
    // in the other case.
    if (c.on) {
      EXPECT_EQ(cfg.on(c.var), *c.on);
    }
  }
}

constexpr env::Word kOnOff[] = {{"on", 1}, {"off", 0}};
// None of these rows gives a message, so the texts have to be built from the row itself. The words
// are joined in table order, which makes them read on|off. What follows depends on the row: the
// default in use, "leaving it unset" where there is none, or the refused text in quotes for the
// fatal one.
constexpr env::Var kGenerated[] = {
    {.name = "MIRVAK_FEATURE", .kind = env::Kind::word, .default_text = "off", .words = kOnOff},
    {.name = "MIRVAK_STRICT", .kind = env::Kind::word, .default_text = "on", .words = kOnOff,
     .on_bad = env::OnBad::fail},
    {.name = "MIRVAK_NODEFAULT", .kind = env::Kind::word, .words = kOnOff},
};

TEST(EnvDeclarations, GeneratedTextsNameTheVariableAndTheAcceptedWords) {
  env::Config cfg = env::read(
      env::Source{{"MIRVAK_FEATURE", "yes"}, {"MIRVAK_STRICT", "ON"}, {"MIRVAK_NODEFAULT", "maybe"}}, kGenerated);
  // The issues follow the order of the table, with MIRVAK_STRICT before MIRVAK_NODEFAULT. The
  // fatal one in the middle does not end the reading, so a single start shows every mistake at
  // once.
  ASSERT_EQ(cfg.issues().size(), 3u);
  EXPECT_EQ(cfg.issues()[0].message, "MIRVAK_FEATURE is not one of on|off; using off");
  EXPECT_EQ(cfg.issues()[1].message, "MIRVAK_STRICT must be on|off, got \"ON\"");
  EXPECT_TRUE(cfg.issues()[1].fatal);
  EXPECT_EQ(cfg.issues()[2].message, "MIRVAK_NODEFAULT is not one of on|off; leaving it unset");
  // Safe states: the default, the default (even for the fatal one), unset.
  EXPECT_FALSE(cfg.on("MIRVAK_FEATURE"));
  EXPECT_TRUE(cfg.on("MIRVAK_STRICT"));
  EXPECT_FALSE(cfg.has("MIRVAK_NODEFAULT"));
}

TEST(EnvDeclarations, IssuesAreLoggedWithTheValueField) {
  // Set up before log_issues runs, so that the records written there are collected and can be
  // searched by message.
  mlog::Capture cap;
  env::Config cfg = env::read(env::Source{{"MIRVAK_SPAM", "OFF"}, {"MIRVAK_RBL", "x"}}, kVars);
  env::log_issues(cfg, "mirvakd");
  auto warned = cap.find("MIRVAK_SPAM is not a value I recognise; the classifier is OFF");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, mlog::Level::warn);
  EXPECT_EQ(warned[0].target, "mirvakd");
  // field returns a pointer that is null for a missing field, so this check must pass before the
  // next one follows it.
  ASSERT_NE(warned[0].field("value"), nullptr);
  EXPECT_EQ(*warned[0].field("value"), "OFF");
  auto failed = cap.find("MIRVAK_RBL must be off|observe|enforce, got \"x\"");
  ASSERT_EQ(failed.size(), 1u);
  // A fatal issue is logged as an error and the other one as a warning, so the level tells which
  // of them stops start-up.
  EXPECT_EQ(failed[0].level, mlog::Level::error);
}

TEST(EnvDeclarations, DescribeListsEveryVariable) {
  // The lines are searched for as parts of the text, so rows may be added without breaking the
  // test. The line end after the first default matters: it proves that a variable without help
  // gets no extra line, while the help of MIRVAK_HELO follows on a line of its own, indented by
  // four spaces.
  std::string text = env::describe(kOtherVars);
  EXPECT_NE(text.find("MIRVAK_SMTP_ADDR (address), default \"127.0.0.1:2525\"\n"), std::string::npos);
  EXPECT_NE(text.find("MIRVAK_HELO (text), default \"mail.mirvak.test\"\n    our HELO name\n"), std::string::npos);
  EXPECT_NE(env::describe(kVars).find("MIRVAK_RBL (word), default \"off\", accepts off|observe|enforce"),
            std::string::npos);
}

// Two rows that differ in nothing, since the name alone is what has to be unique.
constexpr env::Var kDuplicate[] = {{.name = "MIRVAK_X"}, {.name = "MIRVAK_X"}};
// "maybe" is not in kOnOff and the row has no fallback to give it a meaning, so the default could
// never be turned into a mode.
constexpr env::Var kBadDefault[] = {{.name = "MIRVAK_Y", .kind = env::Kind::word, .default_text = "maybe",
                                     .words = kOnOff}};

TEST(EnvDeclarationsDeathTest, TableMistakesStopAtOnce) {
  // In this style the child process starts the test program anew and runs only this test, instead
  // of continuing from a fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against what it
  // writes to stderr, so the stop does not end the test run itself.
  EXPECT_DEATH(env::read(env::Source(), kDuplicate), "MIRVAK_X: declared twice");
  EXPECT_DEATH(env::read(env::Source(), kBadDefault), "MIRVAK_Y: the default is not accepted");
  env::Config cfg = env::read(env::Source(), kVars);
  // The table is correct this time and the mistake is in the lookup: asking for an undeclared name
  // stops the program, where returning an empty text would hide the typing error.
  EXPECT_DEATH((void)cfg.text("MIRVAK_TYPO"), "MIRVAK_TYPO: not declared");
}

}  // namespace
