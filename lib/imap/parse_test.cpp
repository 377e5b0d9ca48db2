/*
 * Feeds the command parsers fixed inputs and compares their results, with no shared fixture, so
 * the tests do not depend on their order. Larger sets of inputs sit in tables whose loops print
 * the failing text. One round-trip test ties the quoting function to its three readers, so a
 * change of escaping on one side alone shows up there.
 */
#include "imap/parse.hpp"

#include <gtest/gtest.h>

#include "imap/search_program.hpp"

#include "core/bytes.hpp"
#include "core/time.hpp"

namespace mirvak::imap {
namespace {

// An unclosed quote comes back as the single token "<unclosed>" instead of an empty optional being
// dereferenced. It passes a size check of 1 and then fails on the content.
std::vector<std::string> search_tokens_for_test(std::string_view text) {
  auto t = search_tokens(text);
  return t ? *t : std::vector<std::string>{"<unclosed>"};
}

// The limit is inclusive: 32 octets are a tag, 33 give "*". A bad octet counts only inside the
// first word, so "a1 NOOP\xff" still yields "a1" while "a\x80" does not.
TEST(ImapParse, TagOfRawBytes) {
  struct Case {
    std::string raw, tag;
  } cases[] = {
      {"a1 NOOP\xff\r\n", "a1"},
      {std::string(32, 'x') + " NOOP", std::string(32, 'x')},
      {std::string(33, 'x'), "*"},
      {"a+1 NOOP", "*"},
      {" NOOP", "*"},
      {"\r\n", "*"},
      {"a\x80 NOOP", "*"},
      {"(*%\" NOOP", "(*%\""},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_of_bytes(c.raw), c.tag) << c.raw;
}

// Only the command word changes case; "fetch" stays as typed in the arguments. A doubled space
// gives an empty word and pushes NOOP into the arguments.
TEST(ImapParse, CommandLineSplitsAtSingleSpaces) {
  auto c = split_command("a1 uid fetch 1:* FLAGS");
  EXPECT_EQ(c.tag, "a1");
  EXPECT_EQ(c.word, "UID");
  EXPECT_EQ(c.args, "fetch 1:* FLAGS");
  c = split_command(" NOOP");
  EXPECT_EQ(c.tag, "");
  EXPECT_EQ(c.word, "NOOP");
  c = split_command("a1");
  EXPECT_EQ(c.word, "");
  c = split_command("a1  NOOP");
  EXPECT_EQ(c.word, "");
  EXPECT_EQ(c.args, "NOOP");
}

// An empty pair of quotes is one empty argument, while white space alone gives none. A backslash
// outside quotes is an ordinary character, and an unclosed quote runs to the end of the text.
TEST(ImapParse, SplitArgs) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V args;
  } cases[] = {
      {"\"My Box\" INBOX", {"My Box", "INBOX"}},
      {R"("a\"b")", {"a\"b"}},
      {R"(a\b)", {R"(a\b)"}},
      {"\"\"", {""}},
      {"   ", {}},
      {"a \"open rest", {"a", "open rest"}},
      {"a\"b c\"d", {"ab cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_args(c.text), c.args) << c.text;
  EXPECT_EQ(split_two_args("one"), (std::pair<std::string, std::string>{"one", ""}));
  EXPECT_EQ(split_two_args("a b c"), (std::pair<std::string, std::string>{"a", "b"}));
}

// Unlike split_args, take_arg refuses an unclosed quote. The rest keeps its leading space, and
// parentheses do not end an atom.
TEST(ImapParse, TakeArgAndQuoted) {
  auto t = take_arg(R"(   "a\"b" rest)");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "a\"b");
  EXPECT_EQ(t->second, " rest");
  EXPECT_FALSE(take_arg("\"unterminated"));
  EXPECT_FALSE(take_arg("   "));
  t = take_arg("(a)b c");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "(a)b");

  EXPECT_EQ(quoted(R"(a"b\c)"), R"("a\"b\\c")");
  EXPECT_EQ(quoted(""), "\"\"");
  // The literal counts octets, not characters: one accented letter is announced as {2}.
  EXPECT_EQ(quoted("\xC3\xA9"), "{2}\r\n\xC3\xA9");
  EXPECT_EQ(quoted("a\nb"), "{3}\r\na\nb");
}

// The marker must be the very end of the line, so a space or ")" after it cancels it. Offsets
// count from 0: "a1 LOGIN alice " is 15 octets long, which puts the brace at 15. A size of 2^64 no
// longer fits and gives none.
TEST(ImapParse, TrailingLiteral) {
  struct Case {
    std::string line;
    std::optional<LineLiteral> lit;
  } cases[] = {
      {"a1 LOGIN alice {8}", LineLiteral{15, 8, false}},
      {"a1 LOGIN {5}", LineLiteral{9, 5, false}},
      {"a1 SEARCH CHARSET UTF-8 SUBJECT {6+}", LineLiteral{32, 6, true}},
      {"{0}", LineLiteral{0, 0, false}},
      {"a1 NOOP", std::nullopt},
      {"a1 APPEND INBOX ~{5}", std::nullopt},
      {"a1 X {}", std::nullopt},
      {"a1 X {+}", std::nullopt},
      {"a1 X {1x}", std::nullopt},
      {"a1 X { 5}", std::nullopt},
      {"a1 X {-5}", std::nullopt},
      {"a1 X {5++}", std::nullopt},
      {"a1 X {5} ", std::nullopt},
      {"a1 X {18446744073709551616}", std::nullopt},
      {"a1 STORE 1 +FLAGS (evil) UID 999 BODY[] {4})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trailing_literal(c.line), c.lit) << c.line;
}

TEST(ImapParse, QuotedArgReadsBackWhole) {
  // A literal's octets become a quoted string that every argument reader
  // gives back unchanged, whatever they hold.
  const std::string values[] = {
      "p\"a\\ss w{rd}", "", "Gr\xC3\xBC\xC3\x9F" "e", "two\r\nlines", std::string("nul\0in", 6), "\\", "\"", "(x)",
  };
  for (const auto& v : values) {
    const std::string q = quote_arg(v);
    // The extra word proves that the value ends at its own closing quote; an unescaped quote or
    // backslash in the value would shift that end.
    EXPECT_EQ(split_args(q + " next"), (std::vector<std::string>{v, "next"})) << q;
    auto taken = take_arg(q + " next");
    ASSERT_TRUE(taken) << q;
    EXPECT_EQ(taken->first, v) << q;
    auto tokens = search_tokens_for_test(q);
    ASSERT_EQ(tokens.size(), 1u) << q;
    // The search tokeniser leaves the opening quote on a quoted token and drops the closing one,
    // so the expected token is one octet longer than the value.
    EXPECT_EQ(tokens[0], "\"" + v) << q;
  }
}

// The form follows from what precedes the brace: "~" alone means Binary, "UTF8 (~" means Utf8.
// That marker and the space before it are cut from the head, while a flag list stays in it.
TEST(ImapParse, AppendLiteral) {
  using F = AppendLiteral::Form;
  struct Ok {
    std::string text, head;
    std::uint64_t size;
    F form;
    bool non_sync;
  } oks[] = {
      {"INBOX {12}", "INBOX", 12, F::Plain, false},
      {"INBOX (\\Seen) {12+}", "INBOX (\\Seen)", 12, F::Plain, true},
      {"INBOX ~{5}", "INBOX", 5, F::Binary, false},
      {"INBOX UTF8 (~{7+}", "INBOX", 7, F::Utf8, true},
      {"INBOX {18446744073709551615}", "INBOX", 18446744073709551615ull, F::Plain, false},
      {"{0}", "", 0, F::Plain, false},
  };
  for (const auto& c : oks) {
    auto r = parse_append_literal(c.text);
    // The streamed std::get<1> runs only when the assertion fails, when the variant does hold the
    // error text; on success it would throw.
    ASSERT_EQ(r.index(), 0u) << c.text << ": " << std::get<1>(r);
    const auto& lit = std::get<0>(r);
    EXPECT_EQ(lit.head, c.head) << c.text;
    EXPECT_EQ(lit.size, c.size) << c.text;
    EXPECT_EQ(lit.form, c.form) << c.text;
    EXPECT_EQ(lit.non_sync, c.non_sync) << c.text;
  }
  // No brace at all is "missing literal", a brace without its partner is "bad literal", and
  // anything but a 64-bit number between them is "bad literal size". The UTF8 form is malformed
  // without "~", and also when ")" is already on this line, since it belongs after the octets.
  struct Bad {
    std::string text, error;
  } bads[] = {
      {"INBOX", "missing literal"},
      {"INBOX {", "bad literal"},
      {"INBOX {12", "bad literal"},
      {"INBOX {}", "bad literal size"},
      {"INBOX {1x}", "bad literal size"},
      {"INBOX {+}", "bad literal size"},
      {"INBOX {18446744073709551616}", "bad literal size"},
      {"INBOX UTF8 ({12}", std::string(kMalformedUtf8Literal)},
      {"INBOX UTF8 (~{12})", std::string(kMalformedUtf8Literal)},
  };
  for (const auto& c : bads) {
    auto r = parse_append_literal(c.text);
    ASSERT_EQ(r.index(), 1u) << c.text;
    EXPECT_EQ(std::get<1>(r), c.error) << c.text;
  }
}

TEST(ImapParse, AppendDateTime) {
  EXPECT_EQ(parse_append_datetime("\"01-Jan-1970 00:00:00 +0000\""), 0u);
  // The zone is subtracted: 06:00 at +0100 is 05:00 UTC, the same second as the next case.
  EXPECT_EQ(parse_append_datetime("17-Dec-2026 06:00:00 +0100"), 1797483600u);
  EXPECT_EQ(parse_append_datetime("17-dec-2026 05:00:00 -0000"), 1797483600u);
  // Day 31 is accepted in any month and runs over: February 2026 has 28 days, so the 31st becomes
  // 3 March.
  EXPECT_EQ(parse_append_datetime("31-Feb-2026 00:00:00 +0000"), parse_append_datetime("03-Mar-2026 00:00:00 +0000"));
  EXPECT_FALSE(parse_append_datetime("32-Dec-2026 00:00:00 +0000"));
  EXPECT_FALSE(parse_append_datetime("17-Dez-2026 00:00:00 +0000"));
  EXPECT_FALSE(parse_append_datetime("17-Dec-2026 24:00:00 +0000"));
  EXPECT_FALSE(parse_append_datetime("17-Dec-2026"));
  EXPECT_FALSE(parse_append_datetime("01-Jan-1960 00:00:00 +0000"));
  EXPECT_EQ(core::days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(core::days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(month_from_abbrev("DEC"), 12);
  EXPECT_FALSE(month_from_abbrev("Decem"));
}

TEST(ImapParse, Headers8bit) {
  EXPECT_TRUE(headers_have_8bit("Subject: caf\xC3\xA9\r\n\r\nbody"));
  EXPECT_FALSE(headers_have_8bit("Subject: cafe\r\n\r\nbody \xC3\xA9"));
}

TEST(ImapParse, TraceHidesSecrets) {
  EXPECT_EQ(traceable_args("LOGIN", "alice secret"), "<redacted>");
  EXPECT_EQ(traceable_args("AUTHENTICATE", "PLAIN AAAA"), "<redacted>");
  EXPECT_EQ(traceable_args("APPEND", "INBOX {3}"), "<redacted>");
  // UID is judged by the command inside its arguments, in any case of letters: fetch is shown,
  // LOGIN is hidden, and so is a UID with nothing after it.
  EXPECT_EQ(traceable_args("UID", "fetch 1:* FLAGS"), "fetch 1:* FLAGS");
  EXPECT_EQ(traceable_args("UID", ""), "<redacted>");
  EXPECT_EQ(traceable_args("UID", "LOGIN x"), "<redacted>");
  // The literal is split because "b" is a hex digit and would otherwise join the \x01 escape.
  EXPECT_EQ(traceable_args("SELECT", " a\x01" "b\x7f "), "ab");
  EXPECT_EQ(traceable_args("SELECT", std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(traceable_args("SELECT", std::string(301, 'x')), std::string(300, 'x') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace mirvak::imap
