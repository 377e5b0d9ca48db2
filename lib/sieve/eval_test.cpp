/*
 * Tests the evaluator mostly from the outside: script text is parsed, run against a small message,
 * and the whole Outcome is compared. Msg holds the message and its envelope, run joins parsing and
 * evaluation, and holds wraps a single condition in a script that files into "yes" when it is
 * true. A few tests call match_values, glob_match, address_part and the Vacation checks directly,
 * where a script would hide the detail. A failed run shows up as keep_outcome(), a plain keep in
 * INBOX without flags, vacation or explicit_, so filings made before the error must be missing
 * too.
 */
#include "sieve/dates.hpp"
#include "sieve/eval.hpp"
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::sieve {
namespace {

using Strings = std::vector<std::string>;

Script must_parse(const std::string& text) {
  auto s = parse(text);
  // A parse error is reported with the script and the parser's message, but the test goes on.
  EXPECT_TRUE(s.has_value()) << text << "\n-> " << (s ? "" : s.error());
  // The stand-by empty script evaluates to a plain keep, so a test that expects keep_outcome()
  // would pass with it; the failed expectation above is what reveals the parse error.
  return s ? std::move(*s) : Script{};
}

// A message with the given header lines and body; the envelope sender and
// recipient and the clock fixed for the test.
struct Msg {
  // raw is the complete message, so a test has to supply the empty line between header and body
  // itself.
  explicit Msg(std::string r) : raw(std::move(r)) {}
  std::string raw;
  std::string sender = "sender@example.org";
  std::string recipient = "me@example.com";
  // Left empty, this means that no decoded body text is available, which is not the same as an
  // empty text.
  std::optional<std::string> text;
  std::int64_t now = core::days_from_civil(2007, 7, 2) * 86400 + 10 * 3600;  // Mon, 2 Jul 2007 10:00 UTC

  // Built from the members at the time of the call, so a test changes the sender, the recipient,
  // the text or the clock before it runs the script.
  MessageCtx view() const {
    MessageCtx m = MessageCtx::from_raw(raw, sender);
    m.envelope_recipient = recipient;
    if (text) m.text = *text;
    m.now = now;
    return m;
  }
};

Outcome run(const std::string& script, const Msg& msg, const Includes& inc = {}) {
  const Script s = must_parse(script);
  const MessageCtx view = msg.view();
  return eval_with(s, view, inc);
}

// The result of a script that did not cancel the implicit keep, and also of one that failed. Flags
// can be given for the first case alone, since an error drops them.
Outcome keep_outcome(Strings flags = {}) {
  Outcome o;
  o.mailboxes = {"INBOX"};
  o.flags = std::move(flags);
  return o;
}

// The result of a script that filed the message itself. The order of the boxes and flags matters,
// as vectors are compared element by element.
Outcome filed(Strings boxes, Strings flags = {}) {
  Outcome o;
  o.mailboxes = std::move(boxes);
  o.flags = std::move(flags);
  o.explicit_ = true;
  return o;
}

// Whether the condition holds for the message, under a require of every capability.
bool holds(const std::string& condition, const Msg& msg) {
  const std::string script =
      "require [\"envelope\", \"imap4flags\", \"date\", \"body\", \"relational\", \"subaddress\", "
      "\"comparator-i;ascii-numeric\", \"variables\", \"fileinto\"];\n"
      "if " + condition + " { fileinto \"yes\"; }";
  // A run-time error files into INBOX and so reads as "does not hold", just like a false
  // condition.
  const Outcome o = run(script, msg);
  return o.mailboxes == Strings{"yes"};
}

// Made to give different counts and zones: three Received fields, two To addresses of which one
// has a detail, a Cc group with two members, an empty field, and a Date whose written hour, 11,
// differs from the UTC hour, 09.
const Msg kMessage{
    "Received: from a by b; Mon, 2 Jul 2007 09:00:00 +0000\r\n"
    "Received: from c by d; Mon, 2 Jul 2007 08:59:00 +0000\r\n"
    "Received: from e by f; Mon, 2 Jul 2007 08:58:00 +0000\r\n"
    "Date: Mon, 2 Jul 2007 11:30:00 +0200\r\n"
    "From: \"Boss, The\" <Boss+Work@Example.COM>\r\n"
    "To: me@example.com, \"Friend\" <friend+lists@example.net>\r\n"
    "Cc: team: a@example.com, b@example.com;\r\n"
    "Subject: Make Money Fast\r\n"
    "X-Priority: 2\r\n"
    "X-Empty:\r\n"
    "\r\n"
    "Hello, this is the raw body.\r\n"};

struct Cond {
  std::string condition;
  bool want;
};

// One table covers each kind of test. Worth knowing are the pairs that differ by little: :contains
// "" holds for the empty X-Empty field but not for a missing one, which has no value. A count of 3
// is less than "many", because a key without digits is infinite. A message of exactly N bytes is
// neither over nor under N. In zone -1100 the clock, 10:00 UTC on 2 July, reads 23:00 on 1 July.
TEST(SieveEval, TestsAgainstOneMessage) {
  Msg m = kMessage;
  // Shares no phrase with the raw body, so the cases show which of the two a body test read.
  m.text = "decoded project schedule";
  const std::vector<Cond> cases = {
      {"true", true},
      {"false", false},
      {"not not true", true},
      {"anyof(false, true)", true},
      {"allof(true, false)", false},
      // header
      {"header :is \"subject\" \"make money fast\"", true},
      {"header :is :comparator \"i;octet\" \"subject\" \"make money fast\"", false},
      {"header :contains \"Subject\" \"Money\"", true},
      {"header :contains \"x-empty\" \"\"", true},
      {"header :contains \"missing\" \"\"", false},
      {"header :matches \"subject\" \"*money*\"", true},
      {"header :matches \"subject\" \"money*\"", false},
      {"header :count \"eq\" \"received\" \"3\"", true},
      {"header :count \"lt\" \"received\" \"many\"", true},
      {"header :count \"gt\" \"received\" \"many\"", false},
      {"header :count \"eq\" \"missing\" \"0\"", true},
      {"header :value \"lt\" :comparator \"i;ascii-numeric\" \"x-priority\" \"3\"", true},
      {"header :value \"gt\" \"subject\" \"Make\"", true},
      // address
      {"address :is \"from\" \"boss+work@example.com\"", true},
      {"address :localpart \"from\" \"boss+work\"", true},
      {"address :domain \"from\" \"example.com\"", true},
      {"address :user \"from\" \"boss\"", true},
      {"address :detail \"from\" \"work\"", true},
      {"address :detail \"to\" \"lists\"", true},
      {"address :count \"eq\" :detail \"to\" \"1\"", true},
      {"address :count \"eq\" \"to\" \"2\"", true},
      {"address :is \"cc\" \"b@example.com\"", true},
      {"address :is \"cc\" \"a@example.com\"", true},
      {"address :is :comparator \"i;octet\" \"from\" \"boss+work@example.com\"", false},
      // envelope
      {"envelope :is \"from\" \"sender@example.org\"", true},
      {"envelope :domain \"to\" \"example.com\"", true},
      {"envelope :detail \"to\" \"\"", false},
      // exists
      {"exists [\"from\", \"to\"]", true},
      {"exists [\"from\", \"bcc\"]", false},
      // size (the message is this many bytes)
      {"size :over " + std::to_string(m.raw.size()), false},
      {"size :under " + std::to_string(m.raw.size()), false},
      {"size :under " + std::to_string(m.raw.size() + 1), true},
      {"size :over 100", true},
      {"size :over 1K", false},
      // date and currentdate
      {"date :is \"date\" \"hour\" \"09\"", true},
      {"date :originalzone :is \"date\" \"hour\" \"11\"", true},
      {"date :zone \"+0530\" :is \"date\" \"time\" \"15:00:00\"", true},
      {"date :is \"date\" \"date\" \"2007-07-02\"", true},
      {"date :count \"eq\" \"received\" \"date\" \"3\"", true},
      {"date :count \"eq\" \"x-priority\" \"date\" \"0\"", true},
      {"date :is \"x-priority\" \"year\" \"2007\"", false},
      {"currentdate :is \"weekday\" \"1\"", true},
      {"currentdate :zone \"-1100\" :is \"date\" \"2007-07-01\"", true},
      {"currentdate :value \"ge\" \"date\" \"2007-06-30\"", true},
      // body
      {"body :raw :contains \"raw body\"", true},
      {"body :contains \"project schedule\"", true},
      {"body :text :contains \"raw body\"", false},
      {"body :content \"text\" :contains \"schedule\"", true},
      // string
      {"string :is \"${undefined}\" \"\"", true},
      {"string :count \"eq\" [\"a\", \"\", \"c\"] \"3\"", true},
      // hasflag with no flags set
      {"hasflag :contains \"x\"", false},
  };
  // The table goes through parser and evaluator together; the condition is printed because the
  // line number is the same for all cases.
  for (const auto& c : cases) EXPECT_EQ(holds(c.condition, m), c.want) << c.condition;

  // text is unset here. A missing text gives no value, so even the empty key fails, while the raw
  // body still gives one.
  Msg no_text = kMessage;
  EXPECT_FALSE(holds("body :contains \"\"", no_text));
  EXPECT_TRUE(holds("body :raw :contains \"\"", no_text));
}

// Header, address and envelope tests compare the text that RFC 2047 encoded
// words stand for, in any charset and encoding, also across folded lines.
TEST(SieveEval, EncodedWordsAreDecodedBeforeComparing) {
  Msg m{"From: =?ISO-8859-1?Q?J=F6rg_M=FCller?= <joerg@example.de>\r\n"
        "To: =?utf-8?q?=C3=BCber?=@example.org\r\n"
        "Subject: =?UTF-8?B?UsO8Y2tmcmFnZSB6dW0gQW5nZWJvdA==?=\r\n"
        "X-Split: =?UTF-8?Q?caf=C3?=\r\n =?UTF-8?Q?=A9_au_lait?= ok\r\n"
        "X-Plain: =?not an encoded word\r\n"
        "\r\nbody\r\n"};
  // The envelope sender is encoded as well, since envelope tests decode their parts just as header
  // and address tests do.
  m.sender = "=?utf-8?q?m=C3=BCller?=@example.de";
  // The X-Split words hold one byte each of a two-byte character, so decoding them separately
  // would break it. X-Plain contains "=?" without being an encoded word and must come back
  // unchanged. The case with "UsO8" checks that the encoded form itself is no longer found.
  const std::vector<Cond> cases = {
      {"header :is \"subject\" \"R\xC3\xBC" "ckfrage zum Angebot\"", true},
      {"header :contains \"subject\" \"R\xC3\xBC" "ckfrage\"", true},
      {"header :matches \"subject\" \"*Angebot\"", true},
      {"header :contains \"subject\" \"UsO8\"", false},
      {"header :contains \"from\" \"J\xC3\xB6rg M\xC3\xBCller\"", true},
      // Adjacent words joined: a character split over two words comes out whole.
      {"header :is \"x-split\" \"caf\xC3\xA9 au lait ok\"", true},
      {"header :is \"x-plain\" \"=?not an encoded word\"", true},
      {"address :localpart \"to\" \"\xC3\xBC" "ber\"", true},
      {"address :is \"from\" \"joerg@example.de\"", true},
      {"envelope :localpart \"from\" \"m\xC3\xBCller\"", true},
      {"envelope :domain \"from\" \"example.de\"", true},
      // Other tests see the field as written.
      {"exists \"subject\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.condition, m), c.want) << c.condition;
  // A match variable holds the decoded text.
  EXPECT_EQ(run("require [\"variables\", \"fileinto\"];\n"
                "if header :matches \"subject\" \"*zum*\" { fileinto \"${1}/${2}\"; }",
                m),
            filed({"R\xC3\xBC" "ckfrage / Angebot"}));
}

// The first two scripts do not require "variables", so their references stay text; the third one
// does and gets the value.
TEST(SieveEval, StringsAreLiteralWithoutVariables) {
  // "${...}" is a reference only in a script that requires "variables".
  const Msg m{"Subject: x\r\n\r\nbody\r\n"};
  Outcome o = run("redirect \"bob${x}@example.net\";", m);
  EXPECT_EQ(o.redirects, Strings{"bob${x}@example.net"});
  // The key is the literal text "${1}", which the subject "x" does not equal, so the else branch
  // files into a mailbox of exactly that name.
  EXPECT_EQ(run("require \"fileinto\"; if header :is \"subject\" \"${1}\" { keep; } else { fileinto \"${1}\"; }", m),
            filed({"${1}"}));
  EXPECT_EQ(run("require [\"fileinto\", \"variables\"]; set \"x\" \"y\"; fileinto \"a${x}\";", m),
            filed({"ay"}));
}

TEST(SieveEval, NoFilingIntoTheSharedNamespace) {
  // A name made at run time into another account's mailbox fails the
  // script: the message is kept. Names that only look alike are the
  // account's own.
  auto message = [](const std::string& subject) { return Msg{"Subject: " + subject + "\r\n\r\nbody\r\n"}; };
  // The lone star captures the whole subject, so the mailbox name comes straight from the message
  // and takes the run-time check in fileinto.
  const std::string filing = "require [\"variables\", \"fileinto\"];\n"
                             "if header :matches \"subject\" \"*\" { fileinto \"${1}\"; }";
  // Both the shared prefix followed by a path and the bare prefix are refused, and the run ends as
  // a plain keep.
  EXPECT_EQ(run(filing, message("Other Users/alice@t1.test/INBOX")), keep_outcome());
  EXPECT_EQ(run(filing, message("Other Users")), keep_outcome());
  // The prefix counts when it is a complete first component in this exact case. A longer word,
  // lower case or a deeper position makes an ordinary name.
  for (std::string own : {"Other Usersx", "other users/x", "Archive/Other Users/x"})
    EXPECT_EQ(run(filing, message(own)), filed({own})) << own;
}

// Calls match_values directly to pair comparators and match types freely. rel has an effect for
// Value and Count alone.
TEST(SieveEval, MatchValues) {
  struct Case {
    MatchType type;
    RelOp rel;
    Comparator cmp;
    Strings values, keys;
    bool want;
  };
  using MT = MatchType;
  using C = Comparator;
  // The numeric cases rest on numeric_prefix: "abc" has no digits and is greater than "9" but
  // equal to "xyz", "7abc" counts as 7, and twenty nines saturate to 18446744073709551615. Case
  // folding is ASCII only, so the two accented letters stay different. The long :contains cases
  // put near misses before or instead of the real match. For Count the values' text is irrelevant:
  // two values satisfy "ge" through the second key, "2", and an empty list counts as 0.
  const std::vector<Case> cases = {
      {MT::Value, RelOp::Gt, C::AsciiNumeric, {"10"}, {"9"}, true},
      {MT::Value, RelOp::Gt, C::AsciiNumeric, {"abc"}, {"9"}, true},
      {MT::Value, RelOp::Gt, C::AsciiNumeric, {"abc"}, {"xyz"}, false},
      {MT::Value, RelOp::Eq, C::AsciiNumeric, {"abc"}, {"xyz"}, true},
      {MT::Value, RelOp::Lt, C::AsciiCasemap, {"Apple"}, {"banana"}, true},
      {MT::Value, RelOp::Lt, C::Octet, {"ab"}, {"abc"}, true},
      {MT::Is, RelOp::Eq, C::AsciiNumeric, {"007"}, {"7"}, true},
      {MT::Is, RelOp::Eq, C::AsciiNumeric, {"7abc"}, {"7"}, true},
      {MT::Is, RelOp::Eq, C::AsciiNumeric, {"abc"}, {"xyz"}, true},
      {MT::Is, RelOp::Eq, C::AsciiNumeric, {"8"}, {"7"}, false},
      {MT::Is, RelOp::Eq, C::AsciiNumeric, {"99999999999999999999"}, {"18446744073709551615"}, true},
      {MT::Is, RelOp::Eq, C::AsciiCasemap, {"\xc3\x89"}, {"\xc3\xa9"}, false},
      {MT::Contains, RelOp::Eq, C::AsciiCasemap, {""}, {""}, true},
      {MT::Contains, RelOp::Eq, C::AsciiCasemap, {"abc"}, {""}, true},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {""}, {"*"}, true},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {"abc"}, {"a?c"}, true},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {"ac"}, {"a?c"}, false},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {"a*c"}, {"a\\*c"}, true},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {"abc"}, {"a\\*c"}, false},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {"a\\"}, {"a\\"}, true},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {"x\xc3\xa9y"}, {"x?y"}, true},
      {MT::Matches, RelOp::Eq, C::AsciiCasemap, {"ABC"}, {"a*"}, true},
      {MT::Matches, RelOp::Eq, C::Octet, {"ABC"}, {"a*"}, false},
      {MT::Contains, RelOp::Eq, C::Octet, {std::string(5000, 'a') + "abcabd" + std::string(10, 'b')},
       {"aaaaaaaaaaaaaaaaaaaaaaaaaabcabd"}, true},
      {MT::Contains, RelOp::Eq, C::Octet, {std::string(5000, 'a') + "abcabcabd"},
       {"abcabcabdaaaaaaaaaaaaaa"}, false},
      {MT::Contains, RelOp::Eq, C::Octet, {"xx" + std::string(20000, 'a') + "b"},
       {std::string(9000, 'a') + "b"}, true},
      {MT::Contains, RelOp::Eq, C::Octet, {std::string(20000, 'a')},
       {std::string(9000, 'a') + "b"}, false},
      {MT::Count, RelOp::Ne, C::AsciiNumeric, {"a", "b"}, {"x"}, true},
      {MT::Count, RelOp::Ge, C::AsciiNumeric, {"a", "b"}, {"3", "2"}, true},
      {MT::Count, RelOp::Eq, C::AsciiNumeric, {}, {"0"}, true},
  };
  for (const auto& c : cases) {
    // A fresh state per case gives each one full budgets and no match values from the case before.
    EvalState st;
    std::vector<vars::Template> keys;
    // Keys are parsed as templates because match_values expands them itself.
    for (const auto& k : c.keys) keys.push_back(vars::Template::parse(k));
    EXPECT_EQ(match_values(c.type, c.rel, c.cmp, c.values, keys, st), c.want)
        << c.values.size() << " values, first key " << (c.keys.empty() ? "" : c.keys[0]);
  }
}

// The first element of matches is the whole value, followed by one entry per wildcard in pattern
// order.
TEST(SieveEval, MatchVariablesCaptures) {
  struct Case {
    std::string value, key;
    Strings matches;
  };
  // The first star takes as little as possible, so "*-*" splits "A-B-C" into "A" and "B-C". "Hello
  // World" is matched in lower case but captured as written. A star at the end may capture an
  // empty string, and "?" takes a whole two-byte character.
  for (const auto& c : std::vector<Case>{
           {"Big-Apple", "*-*", {"Big-Apple", "Big", "Apple"}},
           {"A-B-C", "*-*", {"A-B-C", "A", "B-C"}},
           {"Hello World", "h?llo *", {"Hello World", "e", "World"}},
           {"abc", "abc*", {"abc", ""}},
           {"\xc3\xa9t\xc3\xa9", "?*", {"\xc3\xa9t\xc3\xa9", "\xc3\xa9", "t\xc3\xa9"}}}) {
    EvalState st;
    // Without this flag match_views takes the loop that records no captures, and matches would
    // keep its old content.
    st.vars.uses_match_vars = true;
    // A leftover from an earlier match, which a success has to replace completely rather than
    // extend.
    st.vars.matches = {"old"};
    ASSERT_TRUE(match_values(MatchType::Matches, RelOp::Eq, Comparator::AsciiCasemap, {c.value},
                             {vars::Template::parse(c.key)}, st))
        << c.value;
    EXPECT_EQ(st.vars.matches, c.matches) << c.value;
  }
  EvalState st;
  st.vars.uses_match_vars = true;
  // Here the match fails, and the earlier values must survive, since a failed test does not touch
  // the match variables.
  st.vars.matches = {"old"};
  EXPECT_FALSE(match_values(MatchType::Matches, RelOp::Eq, Comparator::AsciiCasemap, {"abc"},
                            {vars::Template::parse("x*")}, st));
  EXPECT_EQ(st.vars.matches, Strings{"old"});
}

TEST(SieveEval, GlobWorkIsBounded) {
  // A pattern that makes the single-backtrack matcher quadratic.
  const std::string value(5000, 'a');
  // From each starting point about 1000 letters match before the "b" does not, which costs some
  // 1001 steps. The limit of 250000 is gone after roughly 249 of the 4000 possible starts.
  const std::string key = "*" + std::string(1000, 'a') + "b";
  std::uint64_t steps = kGlobStepLimit;
  EXPECT_FALSE(glob_match(compile_glob(key), value, steps));
  // Zero steps left shows that the match ended on the limit and not because the pattern was tried
  // in full.
  EXPECT_EQ(steps, 0u);
  // The run-wide budget ends matching work across many header fields.
  std::string raw;
  // One field costs its 250000 steps plus about 6000 bytes of reading, so the run budget of
  // 20000000 ends within the 79th of these 200 fields.
  for (int i = 0; i < 200; ++i) raw += "X: " + value + "\r\n";
  Msg m{raw + "\r\n"};
  const Outcome o = run("require \"fileinto\"; if header :matches \"x\" \"" + key +
                            "\" { fileinto \"no\"; } if header :matches \"x\" \"a*\" { fileinto \"late\"; }",
                        m);
  // "a*" would match the first field at once, as the last check of this test shows, but after the
  // expensive test no budget is left for it. A spent glob budget is no error, so the message is
  // simply not filed.
  EXPECT_EQ(o.mailboxes, Strings{"INBOX"});
  // Each character costs a step: "*" matches 200000 characters but not 300000.
  for (const auto& [length, want] : std::vector<std::pair<std::size_t, bool>>{{200000, true}, {300000, false}}) {
    Msg longer{"X: " + std::string(length, 'a') + "\r\n\r\n"};
    EXPECT_EQ(holds("header :matches \"x\" \"*\"", longer), want) << length;
    // No earlier match has set ${1}, so this key must act like a bare "*", and the limit has to be
    // the same for a key that is computed.
    EXPECT_EQ(holds("header :matches \"x\" \"*${1}\"", longer), want) << length;
  }
  // A plain match still works within the budget.
  EXPECT_EQ(run("require \"fileinto\"; if header :matches \"x\" \"a*\" { fileinto \"ok\"; }", m).mailboxes,
            Strings{"ok"});
}

// Running out of expansion bytes fails the whole run, unlike running out of glob steps, which
// merely makes matches fail.
TEST(SieveEval, ExpansionWorkIsBounded) {
  // Each key expands to 400 KB; thousands of them would need gigabytes.
  std::string refs;
  // One hundred references to a 4096-byte variable make 409600 bytes per key. The 16 MiB budget
  // covers 40 such keys, and the 41st fails the run, long before the 2000 keys are expanded.
  for (int i = 0; i < 100; ++i) refs += "${a}";
  std::string keys;
  for (int i = 0; i < 2000; ++i) keys += std::string(i ? ", " : "") + "\"" + refs + "\"";
  const std::string script = "require [\"variables\", \"fileinto\"]; set \"a\" \"" +
                             std::string(4096, 'x') + "\"; fileinto \"before\"; if header :is \"subject\" [" +
                             keys + "] { fileinto \"no\"; } fileinto \"after\";";
  // The fileinto "before" had already been recorded, yet it is dropped with everything else when
  // the run fails.
  EXPECT_EQ(run(script, kMessage), keep_outcome());
  // Ordinary use of variables stays far below the budget.
  EXPECT_EQ(run("require [\"variables\", \"fileinto\"]; set \"a\" \"" + std::string(4096, 'x') +
                    "\"; if string :is \"${a}${a}\" \"\" { keep; } fileinto \"f${a}\";",
                kMessage)
                .mailboxes,
            Strings{"f" + std::string(4096, 'x')});
}

// Checks the cut itself, without the address parsing and decoding that tests in a script add.
TEST(SieveEval, AddressParts) {
  struct Case {
    std::string address;
    AddressPart part;
    // Empty means that the address has no such part, as distinct from a part that is there but
    // empty.
    std::optional<std::string> want;
  };
  using P = AddressPart;
  // "a+b@x@y" is split at its last "@", and "ken+foo+bar" at its first "+", which leaves "foo+bar"
  // as the detail. "ken+@x" has an empty detail and "ken@x" has none. Without an "@" the domain is
  // empty and the text is all local part, so "u+d" still has the detail "d".
  for (const auto& c : std::vector<Case>{{"a+b@x@y", P::LocalPart, "a+b@x"},
                                          {"a+b@x@y", P::Domain, "y"},
                                          {"nodomain", P::Domain, ""},
                                          {"nodomain", P::LocalPart, "nodomain"},
                                          {"ken+foo+bar@x", P::User, "ken"},
                                          {"ken+foo+bar@x", P::Detail, "foo+bar"},
                                          {"ken+@x", P::Detail, ""},
                                          {"ken@x", P::Detail, std::nullopt},
                                          {"ken@x", P::User, "ken"},
                                          {"u+d", P::Detail, "d"},
                                          {"", P::All, ""}})
    EXPECT_EQ(address_part(c.address, c.part), c.want) << c.address;
}

struct ScriptRun {
  std::string script;
  Outcome want;
};

// No mailbox is expected, because a redirect cancels the implicit keep. No flags either, because
// nothing was filed.
Outcome with_redirects(Strings r) {
  Outcome o;
  o.redirects = std::move(r);
  o.explicit_ = true;
  return o;
}

// Compares whole outcomes, so each case also proves the absence of what it does not list.
TEST(SieveEval, DriverOutcomes) {
  const std::string req = "require [\"fileinto\", \"imap4flags\", \"vacation\", \"variables\"];\n";
  Outcome discarded;
  discarded.discarded = true;
  discarded.explicit_ = true;
  // A vacation does not cancel the implicit keep, so the expected value starts from a plain keep
  // and explicit_ stays false.
  Outcome vacation = keep_outcome();
  vacation.vacation = Vacation{"away", 7, std::nullopt, std::nullopt, {}};
  // When a script gives two vacations the first one counts, so "second" must not appear.
  Outcome filed_vacation = filed({"a"});
  filed_vacation.vacation = Vacation{"first", 3, "Subj", "me@example.com", {"alt@example.com"}};
  std::string nine, nine_same;
  // nine holds nine distinct addresses, one more than kMaxRedirects. nine_same repeats one address
  // nine times, which counts once.
  for (int i = 0; i < 9; ++i) {
    nine += "redirect \"r" + std::to_string(i) + "@example.net\";";
    nine_same += "redirect \"r@example.net\";";
  }
  // An error discards everything: with nine distinct redirects the flag "x" and the vacation are
  // lost as well. The same plain keep results from a computed mailbox that is empty or holds a
  // tab, and from a computed address with a line break or two dots in a row. Flags keep the order
  // of first use and differ by case, so "\Seen" and "\seen" are both kept. A filing with its own
  // flags puts y and z before the x that a later plain fileinto brings in.
  const std::vector<ScriptRun> runs = {
      {"", keep_outcome()},
      {"stop;", keep_outcome()},
      {"discard;", discarded},
      {"discard; keep;", filed({"INBOX"})},
      {"redirect \"a@example.net\";", with_redirects({"a@example.net"})},
      {req + "fileinto \"a\"; fileinto \"a\";", filed({"a"})},
      {"keep; keep;", filed({"INBOX"})},
      {req + "addflag \"\\\\Seen\"; addflag \"\\\\Seen\";", keep_outcome({"\\Seen"})},
      {req + "addflag \"\\\\Seen\"; addflag \"\\\\seen\";", keep_outcome({"\\Seen", "\\seen"})},
      {req + "addflag \"x\"; fileinto :flags \"y z\" \"a\"; fileinto \"b\";",
       filed({"a", "b"}, {"y", "z", "x"})},
      {req + "setflag \"a b c\"; removeflag \"b\";", keep_outcome({"a", "c"})},
      {req + "setflag \"a\"; setflag \"b\";", keep_outcome({"b"})},
      {req + "vacation \"away\";", vacation},
      {req + "vacation :days 3 :subject \"Subj\" :from \"me@example.com\" :addresses "
             "\"alt@example.com\" \"first\"; vacation \"second\"; fileinto \"a\";",
       filed_vacation},
      {req + "addflag \"x\"; vacation \"away\"; " + nine, keep_outcome()},
      {nine_same, with_redirects({"r@example.net"})},
      {req + "keep; fileinto \"a\"; stop; fileinto \"b\";", filed({"INBOX", "a"})},
      {req + "set \"box\" \"\"; fileinto \"${box}\";", keep_outcome()},
      {req + "set \"box\" \"a\tb\"; fileinto \"x${box}\";", keep_outcome()},
      {req + "set \"to\" \"a@b\r\nRCPT TO:<evil@x>\"; redirect \"${to}\";", keep_outcome()},
      {req + "set \"to\" \"a..b\"; redirect \"${to}@example.net\";", keep_outcome()},
      {req + "set \"to\" \"list\"; redirect \"${to}@example.net\";",
       with_redirects({"list@example.net"})},
      {req + "set :upper \"big\" \"" + std::string(4096, 'a') + "\"; set \"x\" \"${big}b\"; keep;",
       keep_outcome()},
      {req + "if true { if true { stop; } fileinto \"no\"; } fileinto \"no\";", keep_outcome()},
      {req + "if false { fileinto \"a\"; } elsif false { fileinto \"b\"; } elsif true { fileinto "
             "\"c\"; } else { fileinto \"d\"; }",
       filed({"c"})},
      {req + "if false { fileinto \"a\"; } else { fileinto \"d\"; }", filed({"d"})},
  };
  for (const auto& r : runs) EXPECT_EQ(run(r.script, kMessage), r.want) << r.script;
}

TEST(SieveEval, FlagsSeenByHasflag) {
  const std::string req = "require [\"fileinto\", \"imap4flags\"];\n";
  // One string with a space in it becomes two flags. hasflag compares without regard to case by
  // default, so "junk" finds "Junk", and the filing then takes both flags.
  EXPECT_EQ(run(req + "addflag \"Junk Other\"; if hasflag :contains \"junk\" { fileinto \"j\"; }",
                kMessage),
            filed({"j"}, {"Junk", "Other"}));
}

TEST(SieveEval, Includes) {
  Includes inc;
  // The action after the return must not run, yet the including script has to go on.
  inc.insert("lists", false, must_parse("require [\"fileinto\", \"include\"]; fileinto \"lists\"; return; fileinto \"never\";"));
  // This script takes "who" from the script that includes it and leaves "seen" behind for it,
  // which checks that variables are shared in both directions.
  inc.insert("vars", false, must_parse("require [\"variables\", \"include\"]; global \"who\"; set \"seen\" \"yes\";"));
  inc.insert("g", true, must_parse("require \"fileinto\"; fileinto \"global\";"));
  inc.insert("stopper", false, must_parse("stop;"));
  // d1 to d4 form a chain. Entered at d2 it is three levels deep and within the limit; entered at
  // d1 the include of d4 would be the fourth level and fails, which also drops the filing into
  // "deep3".
  inc.insert("d1", false, must_parse("require \"include\"; include \"d2\";"));
  inc.insert("d2", false, must_parse("require \"include\"; include \"d3\";"));
  inc.insert("d3", false, must_parse("require [\"include\", \"fileinto\"]; fileinto \"deep3\"; include \"d4\";"));
  inc.insert("d4", false, must_parse("require \"fileinto\"; fileinto \"deep4\";"));
  // Stores the same script under a name already in use. The insert replaces the entry, so there is
  // still one "lists".
  inc.insert("lists", false, must_parse("require [\"fileinto\", \"include\"]; fileinto \"lists\"; return; fileinto \"never\";"));
  const std::string req = "require [\"include\", \"fileinto\", \"variables\"];\n";
  // A missing script is an error unless ":optional" is given, and a second include of the same
  // script is one unless ":once" is given. "lists" exists as a personal script only, so asking for
  // it with ":global" fails. A stop inside an include ends the including script too, and as
  // nothing had cancelled the keep, the message is kept.
  const std::vector<ScriptRun> runs = {
      {req + "include \"lists\"; fileinto \"after\";", filed({"lists", "after"})},
      {req + "include :optional \"missing\"; fileinto \"after\";", filed({"after"})},
      {req + "fileinto \"before\"; include \"missing\";", keep_outcome()},
      {req + "include \"lists\"; include \"lists\";", keep_outcome()},
      {req + "include \"lists\"; include :once \"lists\";", filed({"lists"})},
      {req + "include :global \"g\";", filed({"global"})},
      {req + "include :global \"lists\";", keep_outcome()},
      {req + "include \"stopper\"; fileinto \"no\";", keep_outcome()},
      {req + "fileinto \"a\"; return; fileinto \"no\";", filed({"a"})},
      {req + "set \"who\" \"w\"; include \"vars\"; fileinto \"${global.who}-${seen}\";",
       filed({"w-yes"})},
      {req + "include \"d2\";", filed({"deep3", "deep4"})},
      {req + "include \"d1\";", keep_outcome()},
  };
  for (const auto& r : runs) EXPECT_EQ(run(r.script, kMessage, inc), r.want) << r.script;

  // Recursion is an error, ":once" or not: through the active script's own
  // name (when the caller names it) and through an include still running.
  Includes loops;
  // Naming the active script is what makes an include of "main" a loop, even though the scripts
  // run below are different texts.
  loops.active = "main";
  loops.insert("main", false, must_parse(req + "fileinto \"main-again\";"));
  // a and b include each other with ":once". Because a is still running when b asks for it, this
  // is an error and not a repeat to be skipped.
  loops.insert("a", false, must_parse(req + "fileinto \"a\"; include :once \"b\";"));
  loops.insert("b", false, must_parse(req + "fileinto \"b\"; include :once \"a\";"));
  // Reaches the active script at one remove, with both tags that excuse other problems. Neither
  // excuses a loop.
  loops.insert("c", false, must_parse(req + "include :optional :once \"main\"; fileinto \"c\";"));
  loops.insert("leaf", false, must_parse(req + "fileinto \"leaf\";"));
  // Includes "leaf" twice, one after the other. The first has finished by then, so ":once" skips
  // the second without an error.
  loops.insert("twice", false, must_parse(req + "include \"leaf\"; include :once \"leaf\";"));
  // In the loop cases the fileinto "after", or the filing made before the loop was met, must be
  // missing from the outcome.
  const std::vector<ScriptRun> loop_runs = {
      {req + "include \"main\"; fileinto \"after\";", keep_outcome()},
      {req + "include :once \"main\"; fileinto \"after\";", keep_outcome()},
      {req + "include :optional :once \"main\"; fileinto \"after\";", keep_outcome()},
      {req + "include \"c\";", keep_outcome()},
      {req + "include \"a\";", keep_outcome()},
      // The same name in the global location is another script.
      {req + "include :global :optional \"main\"; fileinto \"after\";", filed({"after"})},
      // Repeats that are not loops keep their rules.
      {req + "include \"twice\"; include :once \"leaf\"; fileinto \"after\";", filed({"leaf", "after"})},
  };
  for (const auto& r : loop_runs) EXPECT_EQ(run(r.script, kMessage, loops), r.want) << r.script;
  // Without the active name, an include of "main" is an ordinary one.
  loops.active.clear();
  EXPECT_EQ(run(req + "include \"main\"; fileinto \"after\";", kMessage, loops),
            filed({"main-again", "after"}));

  // Sixteen includes per run at most.
  Includes many;
  std::string script = req;
  // Makes seventeen distinct scripts and includes them all, one more than the limit of 16.
  for (int i = 0; i < 17; ++i) {
    many.insert("s" + std::to_string(i), false, must_parse("keep;"));
    script += "include \"s" + std::to_string(i) + "\";";
  }
  // Each included script says "keep;", so without the failure the outcome would be explicit.
  // keep_outcome() therefore shows that the seventeenth include failed the run.
  EXPECT_EQ(run(script, kMessage, many), keep_outcome());
  // Having many scripts stored is no problem: the limit is on the includes made in a run.
  EXPECT_TRUE(run(req + "include \"s0\"; include \"s15\";", kMessage, many).explicit_);
}

// The examples of the base language and its extensions.
TEST(SieveEval, Rfc5228Example) {
  const std::string script = R"(#
# Example Sieve Filter
# Declare any optional features or extension used by the script
#
require ["fileinto"];

#
# Handle messages from known mailing lists
# Move messages from IETF filter discussion list to filter mailbox
#
if header :is "Sender" "owner-ietf-mta-filters@imc.org"
        {
        fileinto "filter";  # move to "filter" mailbox
        }
#
# Keep all messages to or from people in my company
#
elsif address :DOMAIN :is ["From", "To"] "example.com"
        {
        keep;               # keep in "In" mailbox
        }

#
# Try and catch unsolicited email.  If a message is not to me,
# or it contains a subject known to be spam, file it away.
#
elsif anyof (NOT address :all :contains
               ["To", "Cc", "Bcc"] "me@example.com",
             header :matches "subject"
               ["*make*money*fast*", "*university*dipl*mas*"])
        {
        fileinto "spam";   # move to "spam" mailbox
        }
else
        {
        # Move all other (non-company) mail to "personal"
        # mailbox.
        fileinto "personal";
        }
)";
  struct Case {
    std::string headers;
    Strings boxes;
  };
  for (const auto& c : std::vector<Case>{
           {"Sender: owner-ietf-mta-filters@imc.org\r\nTo: x@y.org\r\n", {"filter"}},
           {"From: colleague@example.com\r\nTo: x@y.org\r\n", {"INBOX"}},
           {"From: a@b.org\r\nTo: someone@else.org\r\n", {"spam"}},
           {"From: a@b.org\r\nTo: me@example.com\r\nSubject: MAKE MONEY FAST now\r\n", {"INBOX"}},
           {"From: a@b.org\r\nTo: l@lists.org\r\nCc: me@example.com\r\nSubject: MAKE MONEY "
            "FAST now\r\n",
            {"spam"}},
           {"From: a@b.org\r\nCc: me@example.com\r\nSubject: Get university diplomas\r\n", {"spam"}},
           {"From: a@b.org\r\nCc: Me <me@example.com>\r\nSubject: lunch?\r\n", {"personal"}}}) {
    const Outcome o = run(script, Msg{c.headers + "\r\nbody\r\n"});
    EXPECT_EQ(o.mailboxes, c.boxes) << c.headers;
    // Each branch ends in a keep or a fileinto, so the implicit keep is cancelled even where the
    // mailbox is INBOX.
    EXPECT_TRUE(o.explicit_);
  }
  // Section 2 fragments: size with a quantifier, a header list.
  Msg big{"From: boss@example.com\r\n\r\n" + std::string(200 * 1024, 'x')};
  EXPECT_TRUE(run("if size :over 100K { discard; }", big).discarded);
  EXPECT_FALSE(run("if size :over 100K { discard; }", Msg{"From: a@b\r\n\r\nsmall"}).discarded);
  EXPECT_EQ(run("require \"fileinto\"; if header :contains [\"from\", \"cc\"] \"boss@example.com\" "
                "{ fileinto \"boss\"; }",
                big)
                .mailboxes,
            Strings{"boss"});
}

TEST(SieveEval, Rfc5229Examples) {
  const std::string script = R"(require ["fileinto", "variables"];
if header :matches "List-ID" "*<*@*" {
    fileinto "INBOX.lists.${2}"; stop;
}
# Imagine the header
# Subject: [acme-users] [fwd] version 1.0 is out
if header :matches "Subject" "[*] *" {
    # ${1} will hold "acme-users",
    # ${2} will hold "[fwd] version 1.0 is out"
    fileinto "INBOX.lists.${1}"; stop;
}
# Imagine the header
# To: coyote@ACME.Example.COM
if address :matches ["To", "Cc"] ["coyote@**.com",
        "wile@**.com"] {
    # ${0} is the matching address
    # ${1} is always the empty string
    # ${2} is part of the domain name ("ACME.Example")
    fileinto "INBOX.business.${2}"; stop;
} else {
    # Control wouldn't reach this block if any match was
    # successful, so no match variables are set at this
    # point.
}
if anyof (true, address :domain :matches "To" "*.com") {
    # The second test is never evaluated, so there are
    # still no match variables set.
    fileinto "INBOX.other${1}"; stop;
}
)";
  struct Case {
    std::string headers;
    Strings boxes;
  };
  // "coyote@**.com" leaves the first star empty and gives "ACME.Example" to the second, in the
  // capitals of the message although the match ignored case. The last message matches none of the
  // patterns, and "true" ends the anyof before its second test, so ${1} is empty and the mailbox
  // is plain "INBOX.other".
  for (const auto& c : std::vector<Case>{
           {"List-ID: Sieve list <sieve.example.org@lists.example.org>\r\n",
            {"INBOX.lists.sieve.example.org"}},
           {"Subject: [acme-users] [fwd] version 1.0 is out\r\n", {"INBOX.lists.acme-users"}},
           {"To: coyote@ACME.Example.COM\r\n", {"INBOX.business.ACME.Example"}},
           {"To: roadrunner@example.org\r\n", {"INBOX.other"}}}) {
    EXPECT_EQ(run(script, Msg{c.headers + "\r\n"}).mailboxes, c.boxes) << c.headers;
  }

  struct Mod {
    std::string set, want;
  };
  // ":upperfirst :lower" gives "Jumbled letters", so the text is lowered before its first letter
  // is raised, although the tags are written the other way round. The sample text has 15
  // characters, spaces included.
  for (const auto& c : std::vector<Mod>{{"set \"b\" \"${a}\";", "juMBlEd lETteRS"},
                                         {"set :length \"b\" \"${a}\";", "15"},
                                         {"set :lower \"b\" \"${a}\";", "jumbled letters"},
                                         {"set :upperfirst \"b\" \"${a}\";", "JuMBlEd lETteRS"},
                                         {"set :upperfirst :lower \"b\" \"${a}\";", "Jumbled letters"},
                                         {"set :quotewildcard \"b\" \"Rock*\";", "Rock\\*"}}) {
    // Files into a mailbox named after the variable, which makes its value visible in the outcome.
    const std::string s = "require [\"variables\", \"fileinto\"]; set \"a\" \"juMBlEd lETteRS\"; " +
                          c.set + " fileinto \"${b}\";";
    EXPECT_EQ(run(s, kMessage).mailboxes, Strings{c.want}) << c.set;
  }
  // Section 5: the string test.
  EXPECT_EQ(run("require [\"variables\", \"fileinto\"]; set \"state\" \"${state} pending\"; "
                "if string :matches \" ${state} \" \"* pending *\" { fileinto \"pending\"; }",
                kMessage)
                .mailboxes,
            Strings{"pending"});
}

TEST(SieveEval, Rfc5230Examples) {
  const std::string script = R"(require "vacation";
if header :contains "subject" "cyrus" {
    vacation "I'm out -- send mail to cyrus-bugs";
} else {
    vacation "I'm out -- call me at +1 304 555 0123";
}
)";
  // Also checks on the way that a vacation leaves the implicit keep in force.
  auto reason = [&](const std::string& subject) {
    const Outcome o = run(script, Msg{"Subject: " + subject + "\r\n\r\n"});
    EXPECT_EQ(o.mailboxes, Strings{"INBOX"});
    EXPECT_FALSE(o.explicit_);
    return o.vacation ? o.vacation->reason : std::string("(none)");
  };
  EXPECT_EQ(reason("cyrus crashed"), "I'm out -- send mail to cyrus-bugs");
  EXPECT_EQ(reason("hello"), "I'm out -- call me at +1 304 555 0123");

  // The reason runs over two lines in the script, and the line break and the indentation belong to
  // the text.
  const Outcome o = run(R"(require "vacation";
vacation :days 23 :addresses ["tjs@example.edu",
                              "ts4z@landru.example.edu"]
   "I'm away until October 19.
   If it's an emergency, call 911, I guess." ;
)",
                        kMessage);
  ASSERT_TRUE(o.vacation);
  EXPECT_EQ(o.vacation->days, 23u);
  EXPECT_EQ(o.vacation->addresses, (Strings{"tjs@example.edu", "ts4z@landru.example.edu"}));
  EXPECT_EQ(o.vacation->reason,
            "I'm away until October 19.\n   If it's an emergency, call 911, I guess.");

  const Outcome subj = run("require \"vacation\"; vacation :subject \"Out of office\" \"Gone\";", kMessage);
  ASSERT_TRUE(subj.vacation);
  EXPECT_EQ(subj.vacation->subject, "Out of office");
  // The MIME and handle forms of other dialects are refused.
  EXPECT_FALSE(parse("require \"vacation\"; vacation :mime \"x\";").has_value());
}

TEST(SieveEval, Rfc5231Examples) {
  const std::string req = "require [\"relational\", \"comparator-i;ascii-numeric\", \"fileinto\"];\n";
  const Msg m{
      "Received: ...\r\nReceived: ...\r\nSubject: example\r\n"
      "To: foo@example.com, baz@example.com\r\nCC: qux@example.com\r\nX-Priority: 1\r\n\r\n"};
  // Address tests count addresses and header tests count fields: To and Cc hold three addresses
  // but are two fields. Names listed in one test are counted together, while the anyof counts them
  // apart, 2 and 1, and so does not reach 3.
  const std::vector<Cond> cases = {
      {"address :count \"ge\" :comparator \"i;ascii-numeric\" [\"to\", \"cc\"] [\"3\"]", true},
      {"anyof ( address :count \"ge\" :comparator \"i;ascii-numeric\" [\"to\"] [\"3\"], "
       "address :count \"ge\" :comparator \"i;ascii-numeric\" [\"cc\"] [\"3\"] )",
       false},
      {"header :count \"ge\" :comparator \"i;ascii-numeric\" [\"received\"] [\"3\"]", false},
      {"header :count \"ge\" :comparator \"i;ascii-numeric\" [\"received\", \"subject\"] [\"3\"]", true},
      {"header :count \"ge\" :comparator \"i;ascii-numeric\" [\"to\", \"cc\"] [\"3\"]", false},
      {"header :value \"lt\" :comparator \"i;ascii-numeric\" [\"x-priority\"] [\"3\"]", true},
      {"header :value \"gt\" :comparator \"i;ascii-numeric\" [\"x-priority\"] [\"3\"]", false},
  };
  for (const auto& c : cases) {
    const Outcome o = run(req + "if " + c.condition + " { fileinto \"yes\"; }", m);
    EXPECT_EQ(o.mailboxes == Strings{"yes"}, c.want) << c.condition;
  }
}

TEST(SieveEval, Rfc5232Examples) {
  const std::string script = R"(require ["imap4flags", "fileinto"];
if header :contains "from" "boss@frobnitzm.example.edu" {
    setflag "\\Flagged";
    fileinto :flags "\\Flagged" "INBOX.From Boss";
}
if header :contains "subject" "money" {
    addflag ["\\Deleted", "Junk"];
    fileinto "INBOX.Junk";
}
if size :over 1M {
    addflag "$MailFlagBit0";
}
)";
  EXPECT_EQ(run(script, Msg{"From: boss@frobnitzm.example.edu\r\n\r\n"}),
            filed({"INBOX.From Boss"}, {"\\Flagged"}));
  EXPECT_EQ(run(script, Msg{"From: x@y\r\nSubject: money!\r\n\r\n"}),
            filed({"INBOX.Junk"}, {"\\Deleted", "Junk"}));
  // The body is longer than 1M, which is 1048576 bytes. No filing takes place, so the flag arrives
  // with the implicit keep.
  EXPECT_EQ(run(script, Msg{"From: x@y\r\n\r\n" + std::string(1100000, 'b')}),
            keep_outcome({"$MailFlagBit0"}));
  // "junk" finds the flag "Junk" without regard to case, and the branch swaps it for "Read". "Rea"
  // then finds that one, and the keep files with the flags as they stand at that point.
  EXPECT_EQ(run(R"(require ["imap4flags", "fileinto"];
addflag "Junk";
if hasflag :is "junk" { removeflag "Junk"; addflag "Read"; }
if hasflag :contains ["x", "Rea"] { keep; }
)",
                kMessage),
            filed({"INBOX"}, {"Read"}));
}

TEST(SieveEval, Rfc5233Examples) {
  const std::string script = R"(require ["envelope", "subaddress", "fileinto"];
# In this example the same user account receives mail for both
# "ken@example.com" and "postmaster@example.com"
# File all messages to postmaster into a single mailbox,
# ignoring the :detail part.
if envelope :user "to" "postmaster" {
    fileinto "inbox.postmaster";
    stop;
}
# File mailing list messages (subscribed as "ken+mta-filters").
if envelope :detail "to" "mta-filters" {
    fileinto "inbox.ietf-mta-filters";
}
# Redirect all mail sent to "ken+foo".
if envelope :detail "to" "foo" {
    redirect "ken@example.net";
}
)";
  struct Case {
    std::string recipient;
    Outcome want;
  };
  // "postmaster" with and without a detail ends in the same mailbox, because :user leaves the
  // detail out. "ken" has no detail, so neither detail test has a value to compare and the message
  // is kept.
  for (const auto& c : std::vector<Case>{
           {"postmaster+abuse@example.com", filed({"inbox.postmaster"})},
           {"postmaster@example.com", filed({"inbox.postmaster"})},
           {"ken+mta-filters@example.com", filed({"inbox.ietf-mta-filters"})},
           {"ken+foo@example.com", with_redirects({"ken@example.net"})},
           {"ken@example.com", keep_outcome()}}) {
    Msg m{"Subject: x\r\n\r\n"};
    // Envelope tests read this and not the To field, which the message does not even have.
    m.recipient = c.recipient;
    EXPECT_EQ(run(script, m), c.want) << c.recipient;
  }
}

TEST(SieveEval, Rfc5173Examples) {
  const std::string script = R"(require ["body", "fileinto"];
# Save any message with any text MIME part that contains the
# words "missile" or "coordinates" in the "secrets" folder.
if body :content "text" :contains ["missile", "coordinates"] {
        fileinto "secrets";
}
# Save any message with an audio attachment in the "music" folder.
elsif body :raw :contains "Content-Type: audio" {
        fileinto "music";
}
elsif body :text :contains "project schedule" {
        fileinto "project/schedule";
}
elsif body :raw :contains "MAKE MONEY FAST" {
        discard;
}
)";
  struct Case {
    std::string body;
    std::optional<std::string> text;
    Outcome want;
  };
  Outcome discarded;
  discarded.discarded = true;
  discarded.explicit_ = true;
  // The raw and the decoded body differ in most cases, so the branch taken shows which one was
  // read. "MAKE MONEY FAST" is discarded both with an empty text and with none: the two text tests
  // fail either way and the raw test still works.
  for (const auto& c : std::vector<Case>{
           {"see attachment", "the Missile is ready", filed({"secrets"})},
           {"--b\r\nContent-Type: audio/mpeg\r\n\r\n...", "", filed({"music"})},
           {"raw", "about the project schedule", filed({"project/schedule"})},
           {"MAKE MONEY FAST", "", discarded},
           {"MAKE MONEY FAST", std::nullopt, discarded},
           {"nothing", "nothing", keep_outcome()}}) {
    Msg m{"Subject: x\r\n\r\n" + c.body};
    m.text = c.text;
    EXPECT_EQ(run(script, m), c.want) << c.body;
  }
  // The script has body tests on decoded text, and callers can learn this from the parsed script
  // before they evaluate it.
  EXPECT_TRUE(must_parse(script).needs_body_text());
}

TEST(SieveEval, Rfc5260Examples) {
  // The zone tag comes before the match arguments here; the order of the
  // published example is refused.
  const std::string boss = R"(require ["date", "relational", "fileinto"];
if allof(header :is "from" "boss@example.com",
         date :originalzone :value "ge" "date" "hour" "09",
         date :originalzone :value "lt" "date" "hour" "17")
{ fileinto "urgent"; }
)";
  // Checks the exact message of the parser for the order it does not accept.
  EXPECT_EQ(parse("require [\"date\", \"relational\"]; if date :value \"ge\" :originalzone "
                  "\"date\" \"hour\" \"09\" { keep; }")
                .error(),
            "unknown tagged argument :originalzone");
  auto from_boss = [](const std::string& date) {
    return Msg{"From: boss@example.com\r\nDate: " + date + "\r\n\r\n"};
  };
  // The written hour is 10 and lies within 9 to 17, although it is 17 in UTC, which "lt" would
  // refuse.
  EXPECT_EQ(run(boss, from_boss("Mon, 2 Jul 2007 10:00:00 -0700")).mailboxes, Strings{"urgent"});
  // The reverse case: 18:00 +0900 is 09:00 in UTC and would pass, but the written hour 18 does
  // not.
  EXPECT_EQ(run(boss, from_boss("Mon, 2 Jul 2007 18:00:00 +0900")).mailboxes, Strings{"INBOX"});
  // A date that cannot be parsed gives no value, so the date tests are false and the run does not
  // fail.
  EXPECT_EQ(run(boss, from_boss("not a date")).mailboxes, Strings{"INBOX"});

  // The dates are compared as text, which agrees with their order in time because year, month and
  // day have fixed widths.
  const std::string away = R"(require ["date", "relational", "vacation"];
if allof(currentdate :value "ge" "date" "2007-06-30",
         currentdate :value "le" "date" "2007-07-07")
{ vacation :days 7  "I'm away during the first week in July."; }
)";
  Msg now = kMessage;  // 2 July 2007
  EXPECT_TRUE(run(away, now).vacation.has_value());
  // Moves the clock to 12 July, past the upper bound of 7 July.
  now.now += 10 * 86400;
  EXPECT_FALSE(run(away, now).vacation.has_value());

  // Each "*" captures the whole date part, and ${1} must be stored at once because the next match
  // replaces it.
  const std::string archive = R"(require ["date", "variables", "fileinto"];
if currentdate :matches "month" "*" { set "month" "${1}"; }
if currentdate :matches "year"  "*" { set "year" "${1}"; }
fileinto "${month}-${year}";
)";
  EXPECT_EQ(run(archive, kMessage).mailboxes, Strings{"07-2007"});

  const std::string zone = R"(require ["date", "variables", "fileinto"];
if date :zone "-0500" :matches "date" "iso8601" "*" { fileinto "${0}"; }
)";
  // The Date field says 11:30 +0200, which is 09:30 in UTC and 04:30 at -0500. ${0} is the whole
  // matched value.
  EXPECT_EQ(run(zone, kMessage).mailboxes, Strings{"2007-07-02T04:30:00-05:00"});
}

TEST(SieveEval, VacationSuppression) {
  struct Case {
    std::string headers;
    std::string sender;
    std::optional<std::string_view> reason;
  };
  // The checks run in a fixed order, so a message that is both automatic and from a list reports
  // the former. A sender of blanks counts as empty. Of two Auto-Submitted fields the first
  // decides, and one without a value is not "no". "Precedence: lis" is too short to be "list". A
  // list field needs no content to count.
  const std::vector<Case> cases = {
      {"", "a@b", std::nullopt},
      {"", "", "null envelope sender (a bounce)"},
      {"", "   ", "null envelope sender (a bounce)"},
      {"Auto-Submitted: no\r\n", "a@b", std::nullopt},
      {"Auto-Submitted: No (manually)\r\n", "a@b", std::nullopt},
      {"auto-submitted: auto-replied\r\n", "a@b", "Auto-Submitted (another automaton)"},
      {"Auto-Submitted:\r\n", "a@b", "Auto-Submitted (another automaton)"},
      {"Auto-Submitted: no\r\nAuto-Submitted: auto-generated\r\n", "a@b", std::nullopt},
      {"Precedence: Bulk\r\n", "a@b", "bulk/list/junk precedence"},
      {"Precedence: first-class\r\n", "a@b", std::nullopt},
      {"Precedence: lis\r\n", "a@b", std::nullopt},
      {"List-Unsubscribe:\r\n", "a@b", "mailing-list headers"},
      {"Mailing-List: x\r\n", "a@b", "mailing-list headers"},
      {"Auto-Submitted: auto-replied\r\nList-Id: x\r\n", "a@b", "Auto-Submitted (another automaton)"},
  };
  for (const auto& c : cases) {
    const std::string raw = c.headers + "Subject: s\r\n\r\nbody";
    const MessageCtx m = MessageCtx::from_raw(raw, c.sender);
    EXPECT_EQ(Vacation::suppressed(m), c.reason) << c.headers;
  }

  Vacation v;
  // Written in mixed case to check that the vacation's own addresses are compared without regard
  // to case, as the main address is.
  v.addresses = {"Alt@Example.com"};
  struct To {
    std::string headers;
    bool want;
  };
  // The address may stand in To or Cc, alone, in angle brackets, before a comment or as a member
  // of a group. Bcc does not count, and neither does a display name that looks like the address.
  for (const auto& c : std::vector<To>{{"To: x@y\r\nCc: ME@example.COM\r\n", true},
                                        {"To: \"Me\" <me@example.com>\r\n", true},
                                        {"Bcc: me@example.com\r\n", false},
                                        {"To: other@example.com\r\n", false},
                                        {"To: alt@example.com\r\n", true},
                                        // Whole addresses, never substrings of others.
                                        {"To: notme@example.com\r\n", false},
                                        {"To: me@example.com.evil.org\r\n", false},
                                        {"Cc: \"me@example.com\" <x@evil.org>\r\n", false},
                                        {"To: a@b, Me@Example.com (me)\r\n", true},
                                        {"To: Friends: me@example.com, b@c;\r\n", true}}) {
    const std::string raw = c.headers + "\r\n";
    // The sender equals the address asked about, so the false cases also show that the envelope
    // sender is not taken for a recipient.
    const MessageCtx m = MessageCtx::from_raw(raw, "me@example.com");
    EXPECT_EQ(v.addressed_to_me(m, "me@example.com"), c.want) << c.headers;
  }
}

}  // namespace
}  // namespace mirvak::sieve
