/*
 * Pins down the ManageSieve syntax helpers with plain strings, without a server or connection.
 * Well-formed and refused input sit side by side, with sizes tested on both edges of their limits.
 * Two tests pass output back through tokenize, so a change to the escaping has to be made in both
 * directions.
 */
#include "managesieve/syntax.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace mirvak::managesieve {
namespace {

using Toks = std::vector<Tok>;

// Fixes what counts as a separator and where quotes and braces have meaning. A tab stays inside an
// atom, a quoted string may touch the next one, and a brace in the middle of an atom announces
// nothing.
TEST(ManageSieveSyntax, TokenizeWellFormedLines) {
  struct Case {
    std::string line;
    Toks toks;
  };
  const Case cases[] = {
      {"NOOP", Toks{std::string("NOOP")}},
      {"  noop  ", Toks{std::string("noop")}},
      {"\"NOOP\"", Toks{std::string("NOOP")}},
      {"NOOP\tx", Toks{std::string("NOOP\tx")}},
      {"", Toks{}},
      {"   ", Toks{}},
      {"PUTSCRIPT \"my script\" {5+}", Toks{std::string("PUTSCRIPT"), std::string("my script"), Literal{5}}},
      {"X {12}", Toks{std::string("X"), Literal{12}}},
      {"X {+1+2+}", Toks{std::string("X"), Literal{12}}},
      {"X {0+}", Toks{std::string("X"), Literal{0}}},
      {"\"a\\\"b\\\\c\\d\"", Toks{std::string("a\"b\\cd")}},
      {"\"a\"\"b\"", Toks{std::string("a"), std::string("b")}},
      {"ab\"c x{1}", Toks{std::string("ab\"c"), std::string("x{1}")}},
      {"X {18446744073709551615}", Toks{std::string("X"), Literal{18446744073709551615ULL}}},
  };
  // The fatal check comes first because the comparison dereferences the result.
  for (const auto& c : cases) {
    auto got = tokenize(c.line);
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, c.toks) << c.line;
  }
}

// Each line breaks one rule. The least obvious are the space after a closing brace, braces holding
// only a plus sign, and a size one above the 64-bit maximum.
TEST(ManageSieveSyntax, TokenizeRefusesMalformedLines) {
  for (const char* line : {"\"open", "\"ends in backslash\\", "X {5+} more", "X {5+} ", "X {}", "X {+}", "X {1a}",
                           "X {18446744073709551616}", "X {5"})
    EXPECT_FALSE(tokenize(line)) << line;
}

TEST(ManageSieveSyntax, QuotedEscapesQuoteAndBackslashOnly) {
  EXPECT_EQ(managesieve::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // CR and LF pass through unescaped, so callers that need a one-line reply must replace them
  // first, as parse_error_reply does.
  EXPECT_EQ(managesieve::quoted("x\r\ny"), "\"x\r\ny\"");
  // What quoted writes, tokenize reads back.
  for (std::string text : {"plain", "with \"quotes\"", "back\\slash", ""}) {
    // The empty text matters here: it must come back as one empty token, not as no tokens.
    auto t = tokenize(managesieve::quoted(text));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, Toks{text});
  }
}

TEST(ManageSieveSyntax, ScriptNames) {
  // 128 bytes is exactly kMaxName and 129 is the first length refused.
  EXPECT_TRUE(valid_name(std::string(128, 'n')));
  EXPECT_FALSE(valid_name(std::string(129, 'n')));
  EXPECT_FALSE(valid_name(""));
  EXPECT_FALSE(valid_name(" \t "));
  // Spaces around a name are allowed as long as something else remains after trimming.
  EXPECT_TRUE(valid_name(" padded "));
  EXPECT_TRUE(valid_name("tab\tinside"));
  EXPECT_FALSE(valid_name("line\nfeed"));
  EXPECT_FALSE(valid_name("carriage\rreturn"));
  // The length 5 keeps the NUL and the x behind it; built from the literal alone, the name would
  // be just "nul", which is valid.
  EXPECT_FALSE(valid_name(std::string("nul\0x", 5)));
}

TEST(ManageSieveSyntax, HavespaceSizes) {
  EXPECT_EQ(parse_size("131072"), 131072u);
  // One leading plus is accepted, but a plus with no digit after it is not a size.
  EXPECT_EQ(parse_size("+5"), 5u);
  EXPECT_FALSE(parse_size("-5"));
  EXPECT_FALSE(parse_size("five"));
  EXPECT_FALSE(parse_size(""));
  EXPECT_FALSE(parse_size("+"));
  // One more than the largest 64-bit value, so it must be refused and not wrap to zero.
  EXPECT_FALSE(parse_size("18446744073709551616"));
}

TEST(ManageSieveSyntax, ParseErrorReplyIsOneQuotedString) {
  // The message holds each character that needs care: quotes, a backslash, and a CR LF pair that
  // must turn into two spaces.
  const std::string reply = parse_error_reply("expected \"x\"\r\nor \\y", 3);
  EXPECT_EQ(reply, "NO \"line 3: expected \\\"x\\\"  or \\\\y\"\r\n");
  // A client reads the message back whole from the one line.
  auto toks = tokenize(std::string_view(reply).substr(3, reply.size() - 5));
  // The quoted part was cut out by dropping 5 characters: "NO " in front and CR LF behind.
  ASSERT_TRUE(toks);
  EXPECT_EQ(*toks, Toks{"line 3: expected \"x\"  or \\y"});
}

// The literal a refused line still announces: the octets that follow it
// must be read past, never taken as commands.
TEST(ManageSieveSyntax, TrailingLiteralOfAMalformedLine) {
  // A size means that many octets follow and must be skipped; nullopt means the next line is a
  // command again.
  struct Case {
    std::string_view line;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"PUTSCRIPT \"open {12+}", 12},
      {"{5}", 5},
      {"X \"a\\\" {0+}", 0},
      {"PUTSCRIPT x{5+}", std::nullopt},  // an atom, not an announcement
      {"PUTSCRIPT {5+} x", std::nullopt},
      {"PUTSCRIPT {+}", std::nullopt},
      {"PUTSCRIPT {5a}", std::nullopt},
      {"PUTSCRIPT \"open", std::nullopt},
  };
  // Zero and nullopt differ: {0+} is a real announcement of no octets.
  for (const auto& c : cases) EXPECT_EQ(trailing_literal(c.line), c.size) << c.line;
}

TEST(ManageSieveSyntax, Capabilities) {
  const std::string plain = capability_lines(false, false);
  // The whole text is compared, so a new extension or a changed order must be entered here too.
  EXPECT_EQ(plain,
            "\"IMPLEMENTATION\" \"Quorvel\"\r\n\"VERSION\" \"1.0\"\r\n\"SASL\" \"PLAIN\"\r\n"
            "\"SIEVE\" \"fileinto vacation envelope imap4flags date body relational subaddress comparator-i;octet "
            "comparator-i;ascii-casemap comparator-i;ascii-numeric variables include\"\r\n");
  EXPECT_NE(capability_lines(true, false).find("\"SASL\" \"PLAIN XOAUTH2 OAUTHBEARER\"\r\n"), std::string::npos);
  EXPECT_TRUE(capability_lines(false, true).ends_with("\"STARTTLS\"\r\n"));
  // No login before STARTTLS: no mechanism listed, bearer ones neither.
  const std::string before_tls = capability_lines(true, true, false);
  // Bearer was asked for as well, yet the mechanism list has to stay empty.
  EXPECT_NE(before_tls.find("\"SASL\" \"\"\r\n"), std::string::npos);
  EXPECT_EQ(before_tls.find("PLAIN"), std::string::npos);
}

TEST(ManageSieveSyntax, StatusLines) {
  // Lower case and leading white space, a tab included, are accepted, and a parenthesis may follow
  // the word directly.
  for (const char* yes : {"OK", "ok \"fine\"", "NO (TRYLATER) \"x\"", "  BYE", "\tOK(x)"}) EXPECT_TRUE(is_status(yes)) << yes;
  // Longer words that merely begin with OK, NO or BYE must not end an upstream reply.
  for (const char* no : {"OKAY", "\"SASL\" \"PLAIN\"", "", "NOPE", "BYEBYE"}) EXPECT_FALSE(is_status(no)) << no;
}

TEST(ManageSieveSyntax, PlainResponses) {
  auto b64 = [](std::string raw) { return core::base64_encode(raw); };
  // Spaces around the base64 text are tolerated. The explicit length 8 keeps the two NULs inside
  // the raw response.
  EXPECT_EQ(decode_auth_plain("  " + b64(std::string("\0user\0pw", 8)) + " "),
            (std::pair<std::string, std::string>{"user", "pw"}));
  // A third NUL after the password makes the response malformed; it is not cut off or kept as part
  // of the password.
  EXPECT_FALSE(decode_auth_plain(b64(std::string("\0user\0pw\0", 9))));
  EXPECT_FALSE(decode_auth_plain("AHVzZXIAcHc"));  // no padding
  EXPECT_FALSE(decode_auth_plain("!!!!"));
}

}  // namespace
}  // namespace mirvak::managesieve
