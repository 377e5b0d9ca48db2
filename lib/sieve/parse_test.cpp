/*
 * Feeds small Sieve scripts to the parser and checks either the exact error text or the parts of
 * the resulting tree that a script should produce. The helpers split the work: error_of turns a
 * refusal into a string to compare, while parsed records a test failure if a script is refused and
 * otherwise hands over its tree. Many limits are pinned from both sides, with the largest accepted
 * input in one test and the smallest refused one in another, so changing a limit means changing
 * both. Later tests cover queries over a finished tree, the flag and name validators, line numbers
 * in errors and the vacation sender.
 */
#include "sieve/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace mirvak::sieve {
namespace {

// Yields "(parsed)" for an accepted script, so a row that wrongly parses fails as an ordinary text
// mismatch and error() is never read from a successful result.
std::string error_of(const std::string& script) {
  auto s = parse(script);
  if (s) return "(parsed)";
  return s.error();
}

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void. A refused
// script is therefore reported here, with its error, and the caller receives an empty Script.
Script parsed(const std::string& script) {
  auto s = parse(script);
  EXPECT_TRUE(s.has_value()) << script << " -> " << (s ? "" : s.error());
  return s ? std::move(*s) : Script{};
}

// Two levels around "keep;\n" give "if true {\nif true {\nkeep;\n}\n}\n". The inner text must
// bring its own line break if the first closing brace is to stand on a new line.
std::string nested_ifs(int levels, const std::string& inner) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "if true {\n";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "}\n";
  return s;
}

// The error is the complete message, not a fragment, so rewording a message in the parser means
// editing its row.
struct Refusal {
  std::string script;
  std::string error;
};

// Scripts that must be refused, each with the one line that says why.
TEST(SieveParse, RefusedScriptsGiveTheirErrorLine) {
  // Prepended to rows whose subject lies beyond the capability check; without it they would stop
  // at "needs `require ...`". It leaves out comparator-i;ascii-numeric on purpose of one row
  // below, which uses this prefix and still expects that capability to be reported as absent.
  const std::string req = "require [\"fileinto\", \"imap4flags\", \"variables\", \"vacation\", "
                          "\"include\", \"relational\", \"body\", \"date\", \"envelope\"];\n";
  // Rows rely on which check speaks first. A redirect address of 317 + 4 = 321 bytes is "too
  // long", while 316 + 4 = 320 bytes gets past that check and is refused by the 254-octet mailbox
  // rule. "text:\naway\n." at the end of the script does close the string, so the complaint is
  // about the semicolon. The literal "k\xc3\xa9" "ep;" is split because a hex escape takes as many
  // hex digits as follow, and would swallow the "e".
  const std::vector<Refusal> cases = {
      // Lexical errors.
      {"keep; \"abc", "unterminated string"},
      {"keep; \"abc\\", "unterminated escape"},
      {"keep / keep;", "stray '/' (bracketed comments open with /*)"},
      {"/* keep;", "unterminated bracketed comment"},
      {"keep :;", "empty tagged argument"},
      {"keep $;", "unexpected character '$'"},
      {"keep\f;", "unexpected character '\\u{c}'"},
      {"k\xc3\xa9" "ep;", "unexpected character '\xc3\xa9'"},
      // Multi-line strings: a line break or comment must follow "text:", a
      // line holding only "." must end them, and their text is checked like
      // any other string.
      {"require \"fileinto\";\nfileinto text:\nfoo\n.\n;", "mailbox name contains a control character (0x0a)"},
      {"require \"vacation\";\nvacation text: away\n.\n;",
       "text: must be followed by a line break or a comment (RFC 5228 §2.4.2)"},
      {"require \"vacation\";\nvacation text:\rx\n.\n;",
       "text: must be followed by a line break or a comment (RFC 5228 §2.4.2)"},
      {"require \"vacation\";\nvacation text:", "text: must be followed by a line break or a comment (RFC 5228 §2.4.2)"},
      {"require \"vacation\";\nvacation text:\naway\n. \n;", "unterminated multi-line string"},
      {"require \"vacation\";\nvacation text:\naway\n..\n;", "unterminated multi-line string"},
      {"require \"vacation\";\nvacation text:\naway", "unterminated multi-line string"},
      {"require \"vacation\";\nvacation text: # no line break", "unterminated multi-line string"},
      {"require \"vacation\";\nvacation text:\naway\n.", "expected \";\", got the end of the script"},
      {"require \"vacation\";\nvacation text:\n.\n;", "vacation needs a non-empty reason"},
      {"require \"vacation\";\nvacation text :\naway\n.\n;", "empty tagged argument"},
      // Frame.
      {"keep", "expected \";\", got the end of the script"},
      {"discard", "expected \";\", got the end of the script"},
      {"\"x\";", "expected a command, got the string \"x\""},
      {"if true keep;", "expected \"{\", got the name \"keep\""},
      {"if true { keep;", "unterminated block"},
      {"keep; require \"fileinto\";", "require must appear before any other command (RFC 5228 §3.2)"},
      {"if true { require \"fileinto\"; }", "require is only allowed at the top level"},
      {"require \"Fileinto\";", "unsupported capability: Fileinto"},
      {"require [];", "expected a string in the list, got \"]\""},
      {"require [\"fileinto\" \"body\"];", "expected \",\" or \"]\", got the string \"body\""},
      {"require 5;", "expected a string or a list of strings, got the number 5"},
      {"fileinto \"a\";", "fileinto needs `require \"fileinto\";` (RFC 5228 §2.10.5)"},
      {"if envelope \"from\" \"a\" { keep; }",
       "the envelope test needs `require \"envelope\";` (RFC 5228 §2.10.5)"},
      {nested_ifs(33, "keep;\n"), "test too deeply nested"},
      // Tests.
      {"if \"x\" { keep; }", "expected a test, got the string \"x\""},
      {"if frobnicate { keep; }", "unknown test: frobnicate"},
      {"if anyof() { keep; }", "expected a test, got \")\""},
      {"if anyof(true false) { keep; }", "expected \",\" or \")\", got the name \"false\""},
      {"if size 100 { keep; }", "expected :over or :under, got the number 100"},
      {"if size :over \"100\" { keep; }", "expected a number, got the string \"100\""},
      {"if address \"Subject\" \"a\" { keep; }",
       "address test on non-address header \"Subject\" (RFC 5228 §5.1)"},
      {req + "if envelope \"Received\" \"a\" { keep; }", "unsupported envelope part: received"},
      {req + "if date :is \"date\" { keep; }", "expected a date part, got \"{\""},
      {req + "if date :is 5 \"year\" \"2025\" { keep; }", "date needs a header name, got the number 5"},
      {req + "if date \"date\" \"years\" \"2025\" { keep; }",
       "\"years\" is not a date part (RFC 5260 §4)"},
      {req + "if date :is :zone \"+0100\" \"date\" \"year\" \"2025\" { keep; }",
       "unknown tagged argument :zone"},
      {req + "if date :zone 100 \"date\" \"year\" \"2025\" { keep; }",
       ":zone needs an offset like \"+0530\", got the number 100"},
      {req + "if date :zone \"+2400\" \"date\" \"year\" \"2025\" { keep; }",
       "\"+2400\" is not a valid time zone offset"},
      {req + "if date :zone \"0530\" \"date\" \"year\" \"2025\" { keep; }",
       "\"0530\" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4)"},
      {req + "if date :zone \"+05:30\" \"date\" \"year\" \"2025\" { keep; }",
       "\"+05:30\" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)"},
      {"if currentdate \"year\" \"2025\" { keep; }",
       "currentdate needs `require \"date\";` (RFC 5228 §2.10.5)"},
      {req + "if body :raw :text \"x\" { keep; }", "duplicate body transform"},
      {req + "if body :contains :raw :is \"x\" { keep; }", "duplicate match arguments"},
      {"if header :is :contains \"a\" \"b\" { keep; }", "duplicate match type"},
      {req + "if header :value \"GT\" \"a\" \"b\" { keep; }",
       "\"GT\" is not a relational operator; expected gt, ge, lt, le, eq or ne (RFC 5231 §3)"},
      {req + "if header :count 5 \"a\" \"b\" { keep; }",
       ":count needs a relational operator in quotes, got the number 5"},
      {"if header :count \"ge\" \"a\" \"1\" { keep; }",
       ":count needs `require \"relational\";` (RFC 5228 §2.10.5)"},
      {req + "if header :count \"ge\" :comparator \"i;ascii-casemap\" \"a\" \"1\" { keep; }",
       ":count compares a number and needs :comparator \"i;ascii-numeric\" (RFC 5231 §5); "
       "ordering a count as text makes 10 come before 9"},
      {req + "if header :count \"ge\" :comparator \"i;ascii-numeric\" \"a\" \"1\" { keep; }",
       ":comparator \"i;ascii-numeric\" needs `require \"comparator-i;ascii-numeric\";` (RFC 5228 "
       "§2.10.5)"},
      {"require \"comparator-i;ascii-numeric\";\n"
       "if header :contains :comparator \"i;ascii-numeric\" \"a\" \"1\" { keep; }",
       "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are "
       "undefined under it (RFC 4790 §9.1)"},
      {"if header :localpart \"from\" \"a\" { keep; }",
       ":localpart is an address part; it is only valid on address/envelope"},
      {"if address :user \"from\" \"a\" { keep; }",
       ":user needs `require \"subaddress\";` (RFC 5228 §2.10.5)"},
      {"if address :all :domain \"from\" \"a\" { keep; }", "duplicate address part"},
      {"if header :comparator \"i;octet\" :comparator \"i;octet\" \"a\" \"b\" { keep; }",
       "duplicate :comparator"},
      {"if header :comparator 1 \"a\" \"b\" { keep; }", ":comparator needs a name, got the number 1"},
      {"if header :comparator \"I;OCTET\" \"a\" \"b\" { keep; }", "unsupported comparator: I;OCTET"},
      {"if header :frob \"a\" \"b\" { keep; }", "unknown tagged argument :frob"},
      {req + "if hasflag \"a\" \"b\" { keep; }", "expected \"{\", got the string \"b\""},
      // Commands.
      {"else { keep; }", "else without a matching if (RFC 5228 §3.1)"},
      {"keep; else { keep; }", "else without a matching if (RFC 5228 §3.1)"},
      {"if true { keep; } else { keep; } elsif true { keep; }",
       "elsif without a matching if (RFC 5228 §3.1)"},
      {"frobnicate;", "unknown command: frobnicate"},
      {"keep :flags \"\\\\Seen\";", ":flags needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
      {req + "fileinto :copy \"a\";", "fileinto needs a mailbox, got the tag \":copy\""},
      {req + "fileinto \"\";", "fileinto needs a non-empty mailbox"},
      {req + "fileinto \"a\tb\";", "mailbox name contains a control character (0x09)"},
      {req + "fileinto \"Other Users/alice@t1.test/INBOX\";",
       "fileinto cannot file into the shared namespace (\"Other Users/\")"},
      {req + "fileinto \"Other Users\";", "fileinto cannot file into the shared namespace (\"Other Users/\")"},
      {"redirect :copy \"a@b\";", "redirect needs an address, got the tag \":copy\""},
      {"redirect \"\";", "redirect needs a non-empty address"},
      {"redirect \"" + std::string(317, 'a') + "@bcd\";", "redirect address too long"},
      {"redirect \"a b@c\";", "redirect address contains a control character or space (0x20)"},
      {"redirect \"a@b\r\nRCPT TO:<x@y>\";",
       "redirect address contains a control character or space (0x0d)"},
      {"redirect \"<a@b\";", "redirect address contains '<'"},
      {"redirect \"a@\";", "redirect address is not local@domain"},
      {"redirect \"@a\";", "redirect address is not local@domain"},
      {"redirect \"ab\";", "redirect address is not local@domain"},
      {"redirect \"a..b@example.net\";",
       "redirect address is not a valid mailbox (the local part holds two dots in a row)"},
      {"redirect \"" + std::string(316, 'a') + "@bcd\";",
       "redirect address is not a valid mailbox (the address is longer than 254 octets)"},
      {"redirect \"a@b@c\";",
       "redirect address is not a valid mailbox (the domain holds a character a host name cannot have)"},
      {"redirect \"a@b@example.net\";",
       "redirect address is not a valid mailbox (the domain holds a character a host name cannot have)"},
      {"redirect \"a@example.net.\";", "redirect address is not a valid mailbox (the domain has an empty label)"},
      {"redirect \"" + std::string(65, 'a') + "@example.net\";",
       "redirect address is not a valid mailbox (the local part is longer than 64 octets)"},
      {req + "vacation :from \"me@-example.net\" \"r\";",
       "vacation :from address is not a valid mailbox (a domain label begins or ends with a hyphen)"},
      {req + "vacation :from \"Me <me@-example.net>\" \"r\";",
       "vacation :from address is not a valid mailbox (a domain label begins or ends with a hyphen)"},
      {req + "vacation :from \"Me <>\" \"r\";", "vacation :from needs a non-empty address"},
      {req + "vacation :from \"M<e <me@example.net>\" \"r\";", "vacation :from name contains '<'"},
      {req + "vacation :from \"M\te <me@example.net>\" \"r\";",
       "vacation :from name contains a control character (0x09)"},
      {req + "vacation :from \"me@example.net>\" \"r\";", "vacation :from address contains '>'"},
      {req + "set :upper :lower \"a\" \"b\";", "conflicting or duplicate set modifier :lower"},
      {req + "set :length :length \"a\" \"b\";", "conflicting or duplicate set modifier :length"},
      {req + "set :frob \"a\" \"b\";", "unknown set modifier :frob"},
      {req + "set 1 \"b\";", "set needs a variable name, got the number 1"},
      {req + "set \"1a\" \"b\";", "\"1a\" is not a valid variable name (RFC 5229 §3)"},
      {req + "set \"a..b\" \"b\";", "\"a..b\" is not a valid variable name (RFC 5229 §3)"},
      {req + "set \"a\";", "set needs a value, got \";\""},
      {"set \"a\" \"b\";", "set needs `require \"variables\";` (RFC 5228 §2.10.5)"},
      {req + "vacation :days \"1\" \"r\";", ":days needs a number, got the string \"1\""},
      {req + "vacation :subject 1 \"r\";", ":subject needs a string, got the number 1"},
      {req + "vacation :from 1 \"r\";", ":from needs an address, got the number 1"},
      {req + "vacation :from \"nobody\" \"r\";", "vacation :from address is not local@domain"},
      {req + "vacation :addresses [\"a@b\", \"x y@z\"] \"r\";",
       "vacation :addresses address contains a control character or space (0x20)"},
      {req + "vacation :handle \"h\" \"r\";",
       ":handle is not supported on vacation (supported: :days :subject :from :addresses)"},
      {req + "vacation :days 3;", "vacation needs a reason string, got \";\""},
      {req + "vacation \"   \";", "vacation needs a non-empty reason"},
      {req + "vacation \"" + std::string(8193, 'r') + "\";", "vacation reason is longer than 8192 bytes"},
      {req + "include :frob \"a\";", "unknown include tag :frob"},
      {req + "include 1;", "include needs a script name, got the number 1"},
      {req + "include \"\";", "include needs a non-empty script name"},
      {req + "include \"a/b\";", "include script name contains '/', which cannot appear in a script name"},
      {req + "include \"" + std::string(129, 'a') + "\";", "include script name too long"},
      {req + "include \"${name}\";",
       "include needs a constant script name, without variable references (RFC 6609)"},
      {req + "if true { include :optional \"x-${1}\"; }",
       "include needs a constant script name, without variable references (RFC 6609)"},
      {"return;", "return needs `require \"include\";` (RFC 5228 §2.10.5)"},
      {req + "global \"a.\";", "\"a.\" is not a valid variable name (RFC 5229 §3)"},
      // Flag lists.
      {req + "addflag \"a(b\";", "flag \"a(b\" contains '(', which IMAP cannot carry in an atom"},
      {req + "addflag \"\\\\\";", "a lone backslash is not a flag"},
      {req + "keep :flags \"\\\\Seen x%\";", "flag \"x%\" contains '%', which IMAP cannot carry in an atom"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and printing the script tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.script), c.error) << c.script;
}

TEST(SieveParse, LimitsOnScriptSizeNestingAndFlags) {
  // The script is 1048577 blanks, so its size is the only thing there is to refuse.
  EXPECT_EQ(error_of(std::string(kMaxScriptBytes + 1, ' ')), "script is larger than 1048576 bytes");
  // The byte 0xff cannot occur in UTF-8. With a valid byte there, the script would still fail, for
  // having a string where a command belongs, so this also shows that the encoding complaint takes
  // precedence.
  EXPECT_EQ(error_of("keep; \"\xff\";"), "script is not valid UTF-8");
  // 32 levels is the deepest nesting accepted; the refusal table holds the same script with 33.
  parsed(nested_ifs(32, "keep;\n"));
  // Deep not-chains are bounded too.
  std::string nots = "if ";
  // 70 is well past the bound rather than right at it, so this shows that a chain of "not" is
  // limited but does not pin the exact depth.
  for (int i = 0; i < 70; ++i) nots += "not ";
  EXPECT_EQ(error_of(nots + "true { keep; }"), "test too deeply nested");
  std::string flags64, flags65;
  // The conditional picks which string to append to: flags64 receives f0 to f63 and flags65 only
  // f64. The names all differ, so dropping duplicates could not lower the count. Each name is
  // followed by a space, and the accepted case shows that the trailing one does not count as
  // another flag.
  for (int i = 0; i < 65; ++i) (i < 64 ? flags64 : flags65) += "f" + std::to_string(i) + " ";
  parsed("require \"imap4flags\"; addflag \"" + flags64 + "\";");
  // Joining the two strings gives 64 + 1 = 65 flags, one over the limit.
  EXPECT_EQ(error_of("require \"imap4flags\"; addflag \"" + flags64 + flags65 + "\";"),
            "too many flags: 65 (max 64)");
}

// A require command takes a place in the action list. Scripts below that begin with one are
// therefore checked at actions[1], and those without at actions[0]; adding or removing a require
// in a script shifts the index.
TEST(SieveParse, AcceptedScriptsAndTheirTrees) {
  EXPECT_TRUE(parsed("").actions.empty());
  EXPECT_TRUE(parsed("# only a comment\n/* and\n another */\n").actions.empty());

  // Case-insensitive identifiers and tags.
  Script upper = parsed("IF TRUE { KEEP; }");
  ASSERT_EQ(upper.actions.size(), 1u);
  EXPECT_EQ(upper.actions[0].kind, Action::Kind::If);
  // The sieve:: prefix is needed because the TEST macro makes this body a member of a class
  // derived from testing::Test, whose own name would be found first.
  EXPECT_EQ(upper.actions[0].branches[0].test.kind, sieve::Test::Kind::True);

  // Naming a capability twice is accepted, and so is naming "redirect", although the redirect
  // command works without any require.
  parsed("require [\"fileinto\", \"fileinto\", \"redirect\"]; fileinto \"a\";");

  // Numbers and quantifiers.
  struct NumCase {
    std::string text;
    std::uint64_t limit;
  };
  // K, M and G multiply by 1024, 1024² and 1024³, in either letter case. Values that do not fit
  // stop at the 64-bit maximum instead of wrapping: 99999999999999999999 is already too large as
  // digits, whereas 20000000000 fits and only passes the maximum, about 1.8e19, once multiplied by
  // 2^30.
  for (const auto& c : std::vector<NumCase>{{"1K", 1024},
                                             {"1g", 1073741824},
                                             {"1M", 1048576},
                                             {"99999999999999999999", 18446744073709551615ull},
                                             {"20000000000G", 18446744073709551615ull}}) {
    Script s = parsed("if size :over " + c.text + " { keep; }");
    EXPECT_EQ(s.actions[0].branches[0].test.limit, c.limit) << c.text;
  }
  // 10 followed by x is a number and an identifier.
  EXPECT_EQ(error_of("if size :over 10x { keep; }"), "expected \"{\", got the name \"x\"");

  // Escapes and multi-line strings.
  Script esc = parsed("require \"fileinto\"; fileinto \"a\\b\\\"c\\\\d\";");
  EXPECT_EQ(*esc.actions[1].target.literal, "ab\"c\\d");
  // A quoted string may run over a line break, which stays in the value.
  Script lines = parsed("require \"vacation\"; vacation \"line one\nline two\";");
  EXPECT_EQ(lines.actions[1].vacation.reason, "line one\nline two");
  struct MultiLine {
    std::string written, text;
  };
  // The break before the closing "." belongs to the text, which is why each expected value ends in
  // one. In the last row "..." loses a single dot, and ". " with a trailing blank is content, not
  // the terminator.
  for (const auto& c : std::vector<MultiLine>{
           // CR LF kept as written; a leading ".." loses one dot, "." plus text stays.
           {"text:\r\nI am away.\r\n..dots\r\n.x\r\n.\r\n", "I am away.\r\n.dots\r\n.x\r\n"},
           {"text:\nline one\n\nline three\n.\n", "line one\n\nline three\n"},
           // Blanks and a hash comment after the colon; the word in any case.
           {"TEXT: \t# the reason follows\r\nback soon\r\n.\r\n", "back soon\r\n"},
           // No escapes: quotes, backslashes, "#" and "/*" are plain text.
           {"text:\nsay \"hi\" \\o/ # not a comment /* nor this */\n.\n",
            "say \"hi\" \\o/ # not a comment /* nor this */\n"},
           {"text:\n...\n. \n.\n", "..\n. \n"},
       }) {
    // The subject is a multi-line string as well, so two of them follow each other within one
    // command. The keep after the semicolon shows that normal reading resumes once the text has
    // ended.
    Script v = parsed("require \"vacation\";\nvacation :subject text:\nSubj\n.\n " + c.written + ";\nkeep;");
    // Three actions are the require, the vacation and the keep. The check is fatal because the
    // next lines index into the list.
    ASSERT_EQ(v.actions.size(), 3u) << c.written;
    EXPECT_EQ(v.actions[1].vacation.reason, c.text) << c.written;
    EXPECT_EQ(v.actions[1].vacation.subject, "Subj\n") << c.written;
  }
  // Variable references in a multi-line value are recognised as in any string.
  Script ml_set = parsed("require \"variables\"; set \"a\" text:\n${b}!\n.\n;");
  // literal is set only for a string whose value is known at parse time, as in the fileinto check
  // above; a reference such as ${b} leaves it empty.
  EXPECT_FALSE(ml_set.actions[1].target.literal);

  // Match arguments.
  Script hdr = parsed("if header :COMPARATOR \"i;octet\" :CONTAINS \"Subject\" \"x\" { keep; }");
  EXPECT_EQ(hdr.actions[0].branches[0].test.match.comparator, Comparator::Octet);
  EXPECT_EQ(hdr.actions[0].branches[0].test.match.match_type, MatchType::Contains);
  // With :count and no :comparator the numeric comparator is chosen, without needing its own
  // require. Writing that comparator out does need one, and naming a text comparator is refused.
  Script cnt = parsed("require \"relational\"; if header :count \"ge\" \"to\" \"2\" { keep; }");
  EXPECT_EQ(cnt.actions[1].branches[0].test.match.comparator, Comparator::AsciiNumeric);
  EXPECT_EQ(cnt.actions[1].branches[0].test.match.relation, RelOp::Ge);
  // The header name is kept as written, not lowercased.
  Script addr = parsed("if address :domain \"Reply-To\" \"x\" { keep; }");
  EXPECT_EQ(addr.actions[0].branches[0].test.names, std::vector<std::string>{"Reply-To"});
  EXPECT_EQ(addr.actions[0].branches[0].test.match.address_part, AddressPart::Domain);
  parsed("require \"envelope\"; if envelope \"TO\" \"x\" { keep; }");
  // The transform and the match type may come in either order, so both spellings are tried.
  parsed("require \"body\"; if body :raw :contains \"x\" { keep; }");
  parsed("require \"body\"; if body :contains :raw \"x\" { keep; }");
  // The zone "-0000" is stored as a plain offset of 0, and the date part is recognised in any
  // letter case.
  Script date = parsed("require \"date\"; if date :zone \"-0000\" \"date\" \"WEEKDAY\" \"1\" { keep; }");
  EXPECT_EQ(date.actions[1].branches[0].test.date_part, DatePart::Weekday);
  EXPECT_EQ(date.actions[1].branches[0].test.zone.kind, ZoneSpec::Kind::Offset);
  EXPECT_EQ(date.actions[1].branches[0].test.zone.offset, 0);

  // Commands.
  Script set = parsed("require \"variables\"; set :lower :upperfirst :length \"A.b_1\" \"v\";");
  EXPECT_EQ(set.actions[1].name, "a.b_1");
  EXPECT_EQ(set.actions[1].modifiers.size(), 3u);
  struct DaysCase {
    std::string tag;
    std::uint32_t days;
  };
  // Without :days the period is 7. Zero is raised to 1, and 1K shows that the number suffixes work
  // here too. 5000000000 exceeds the 32-bit maximum of 4294967295 and also gives 1, rather than
  // its low 32 bits.
  for (const auto& c : std::vector<DaysCase>{{"", 7}, {":days 0", 1}, {":days 1K", 1024},
                                              {":days 5000000000", 1}, {":days 30", 30}}) {
    Script v = parsed("require \"vacation\"; vacation " + c.tag + " \"away\";");
    EXPECT_EQ(v.actions[1].vacation.days, c.days) << c.tag;
  }
  // Exactly at the reason limit; the refusal table has 8193.
  parsed("require \"vacation\"; vacation \"" + std::string(8192, 'r') + "\";");
  // Giving both :global and :personal is no error; with :personal written last, the include is not
  // global.
  Script inc = parsed("require \"include\"; include :global :personal :optional \"x\";");
  EXPECT_FALSE(inc.actions[1].global);
  EXPECT_TRUE(inc.actions[1].optional);
  // The longest mailbox SMTP carries: a 64-octet local part, 254 octets in all.
  parsed("redirect \"" + std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(61, 'd') + "\";");
  // A computed mailbox is checked only when it is evaluated.
  parsed("require [\"fileinto\", \"variables\"]; fileinto \"${box}\";");
}

TEST(SieveParse, ScriptQueries) {
  Script s = parsed(R"(require ["include", "variables", "body"];
include "one";
include :global :optional "two";
if true { include :once "three"; } else { include "four"; }
include "one";
)");
  // The list follows script order, enters both the if and the else block, and keeps the repeated
  // "one". "three" has neither flag set, so :once leaves no trace here.
  const std::vector<IncludeRef> want = {{"one", false, false},
                                        {"two", true, true},
                                        {"three", false, false},
                                        {"four", false, false},
                                        {"one", false, false}};
  EXPECT_EQ(s.includes(), want);
  // Requiring "body" or "variables" is not enough to set these; the script has to use the feature.
  EXPECT_FALSE(s.needs_body_text());
  EXPECT_FALSE(s.uses_match_vars);

  // A :raw test does not ask for the body text, but a body test with no transform does. The third
  // script hides its test under if, not and anyof, so the search has to go through blocks and
  // nested tests alike.
  EXPECT_FALSE(parsed("require \"body\"; if body :raw \"x\" { keep; }").needs_body_text());
  EXPECT_TRUE(parsed("require \"body\"; if body \"x\" { keep; }").needs_body_text());
  EXPECT_TRUE(parsed("require \"body\"; if true { if not anyof(false, body :content \"text\" \"x\") "
                     "{ keep; } }")
                  .needs_body_text());

  struct MatchVarCase {
    std::string script;
    bool uses;
  };
  const std::string req = "require [\"fileinto\", \"variables\", \"include\", \"vacation\"];\n";
  // Only single-digit references count, so ${0} and ${9} do and ${10} does not. They are found in
  // command arguments, in test keys and inside nested blocks, yet in the vacation :from and
  // :subject they are not counted.
  for (const auto& c : std::vector<MatchVarCase>{
           {req + "fileinto \"${1}\";", true},
           {req + "redirect \"${0}@x\";", true},
           {req + "set \"a\" \"${2}\";", true},
           {req + "if header :is \"x\" \"${1}\" { keep; }", true},
           {req + "if not string \"${3}\" \"\" { keep; }", true},
           {req + "if true { if true { fileinto \"${9}\"; } }", true},
           {req + "vacation :from \"${1}@x\" \"r\";", false},
           {req + "vacation :subject \"${1}\" \"r\";", false},
           {req + "fileinto \"${10}\";", false},
           {req + "set \"a\" \"${b}\";", false}}) {
    EXPECT_EQ(parsed(c.script).uses_match_vars, c.uses) << c.script;
  }
}

TEST(SieveParse, FlagListsAndValidators) {
  // Each string is split at runs of spaces, and a repeated flag is dropped while the first one
  // keeps its place: four words give three keys.
  EXPECT_EQ(split_flag_keys({"\\Seen  \\Flagged", "\\Seen $Work"}),
            (std::vector<std::string>{"\\Seen", "\\Flagged", "$Work"}));
  EXPECT_EQ(split_flag_list({"ok\x7fno"}).error(),
            "flag \"ok\\u{7f}no\" contains '\\u{7f}', which IMAP cannot carry in an atom");
  EXPECT_TRUE(vars_name_ok("a.b_1"));
  EXPECT_TRUE(vars_name_ok("_x"));
  // Each part between dots must be non-empty and must not start with a digit, which is why "a.1"
  // fails although "a.b_1" passes.
  for (const char* bad : {"", "a..b", ".a", "a.", "1a", "a-b", "a.1"}) EXPECT_FALSE(vars_name_ok(bad)) << bad;
  // Quotes and backslashes gain a backslash, a tab becomes \t, and other control characters are
  // written in hex without leading zeros.
  EXPECT_EQ(display_string("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\u{1}\"");
  // Only the delimiter in use needs escaping: the single quote is escaped here, and the double
  // quote below is not.
  EXPECT_EQ(display_char('\''), "'\\''");
  EXPECT_EQ(display_char('"'), "'\"'");
  EXPECT_EQ(display_char('\n'), "'\\n'");
}

TEST(SieveParse, ErrorsNameTheLine) {
  struct Case {
    const char* script;
    std::size_t line;
  };
  const Case cases[] = {
      {"keep;\nkeep;\n@", 3},                          // a character the lexer refuses
      {"keep;\r\n\r\nfileinto \"\";", 3},             // a bad argument
      {"require \"fileinto\";\nif true {\n  keep\n}", 4},  // the token after a missing ';'
      {"keep;\n\"open", 2},                             // an unterminated string
      {"frobnicate;", 1},
  };
  for (const auto& c : cases) {
    // This local variable hides the helper function of the same name for the rest of the loop
    // body.
    auto parsed = parse_located(c.script);
    ASSERT_FALSE(parsed) << c.script;
    EXPECT_EQ(parsed.error().line, c.line) << c.script << ": " << parsed.error().message;
    // The same message as parse gives.
    EXPECT_EQ(parsed.error().message, parse(c.script).error());
  }
  EXPECT_TRUE(parse_located("keep;\nstop;\n"));
}

TEST(SieveParse, VacationFromTakesADisplayName) {
  // (:from as written, the address, the name)
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"alice@example.org", "alice@example.org", ""},
      {"Alice <alice@example.org>", "alice@example.org", "Alice"},
      {"  Alice Smith   <alice@example.org> ", "alice@example.org", "Alice Smith"},
      {"\\\"Alice\\\" <alice@example.org>", "alice@example.org", "Alice"},
      {"<alice@example.org>", "alice@example.org", ""},
      {"\u00c5sa <asa@example.org>", "asa@example.org", "\u00c5sa"},
  };
  // The written form is pasted into a quoted Sieve string, so its quotes carry backslashes for the
  // script as well as for C++. Blanks around the name and the address are trimmed, those inside
  // the name stay, and quotes enclosing the name are removed. Without a name the phrase is empty,
  // with or without angle brackets.
  for (const auto& [written, address, phrase] : cases) {
    auto v = parse("require \"vacation\"; vacation :from \"" + written + "\" \"r\";");
    ASSERT_TRUE(v) << written << ": " << v.error();
    EXPECT_EQ(v->actions[1].vacation.from, address) << written;
    EXPECT_EQ(v->actions[1].vacation.from_phrase, phrase) << written;
  }
}

}  // namespace
}  // namespace mirvak::sieve
