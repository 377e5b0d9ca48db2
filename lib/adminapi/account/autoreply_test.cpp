/*
 * Pins down the auto-reply and forwarding Rules and split_message_id by comparing exact results.
 * Rules are exercised in three ways: validate must return the text of the first broken rule or
 * nothing, to_sieve and from_sieve are run against each other, and JSON is read in and written
 * out. Scripts, messages and documents are compared character for character, so a change of
 * wording or member order shows up as a failure. The tests share only the constant kHeader and
 * otherwise build their own values, so their order does not matter.
 */
#include "adminapi/account/autoreply.hpp"
#include "adminapi/account/spamtrain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::adminapi::autoreply {
namespace {

// The marker line with its newline. Scripts that to_sieve writes begin with it, and from_sieve
// needs it to recognise a script as the form's own.
const std::string kHeader = std::string(kRulesHeader) + "\n";

TEST(RulesValidate, FirstViolationInOrder) {
  struct Case {
    Rules rules;
    std::optional<std::string> want;
  };
  auto with = [](auto f) {
    Rules r;
    f(r);
    return r;
  };
  // Rows with two violations fix the order of the checks: 366 days with six addresses reports the
  // days, and six entries without an at sign report the count. The blank message ends in U+2003,
  // so blankness covers Unicode white space as well.
  const Case cases[] = {
      {Rules{}, std::nullopt},
      {with([](Rules& r) { r.vacation_enabled = true; r.vacation_message = " \t\xE2\x80\x83"; }),
       "an auto-reply needs a message"},
      {with([](Rules& r) { r.vacation_message = std::string(4097, 'x'); }),
       "the message is longer than 4096 characters"},
      // 4096 characters of two bytes each pass: the limit counts characters.
      {with([](Rules& r) {
         // This is 4096 x 2 = 8192 bytes, so the row also sits exactly on the byte limit and shows
         // that both limits are inclusive.
         for (int i = 0; i < 4096; ++i) r.vacation_message += "\xC3\xA9";
       }),
       std::nullopt},
      {with([](Rules& r) { r.vacation_subject = std::string(201, 's'); }), "the subject is longer than 200 characters"},
      {with([](Rules& r) { r.vacation_days = 366; }), "days must be 365 or fewer"},
      {with([](Rules& r) { r.vacation_days = 366; r.forward_to.assign(6, "x"); }), "days must be 365 or fewer"},
      {with([](Rules& r) { r.forward_to.assign(6, "no at sign"); }), "at most 5 forwarding addresses"},
      {with([](Rules& r) { r.forward_to = {"a@b", ""}; }), "\"\" is not a usable forwarding address"},
      {with([](Rules& r) { r.forward_to = {"a\"b@c"}; }), "\"a\\\"b@c\" is not a usable forwarding address"},
      {with([](Rules& r) { r.forward_to = {"a@b\n"}; }), "\"a@b\\n\" is not a usable forwarding address"},
      // Each entry must be an SMTP mailbox: a lone at sign, a NUL, two dots or
      // a second at sign are refused too.
      {with([](Rules& r) { r.forward_to = {"@", "@"}; }), "\"@\" is not a usable forwarding address"},
      {with([](Rules& r) { r.forward_to = {std::string("a@b\0c", 5)}; }),
       "\"a@b\\0c\" is not a usable forwarding address"},
      {with([](Rules& r) { r.forward_to = {"a..b@x.example"}; }), "\"a..b@x.example\" is not a usable forwarding address"},
      {with([](Rules& r) { r.forward_to = {"a@b@x.example"}; }), "\"a@b@x.example\" is not a usable forwarding address"},
      {with([](Rules& r) { r.forward_to = {"a@x.example", "a@x.example", "j\xc3\xb6rg@[192.0.2.1]"}; }),
       std::nullopt},
      {with([](Rules& r) { r.forward_to = {"a@b,c@d"}; }), "\"a@b,c@d\" is not a usable forwarding address"},
      // "${" would start a variable in a script that requires them.
      {with([](Rules& r) { r.forward_to = {"bob${x}@example.net"}; }),
       "\"bob${x}@example.net\" is not a usable forwarding address: it holds \"${\""},
      {with([](Rules& r) {
         // The euro sign takes three bytes: 4096 x 3 = 12288 is over the byte limit while the
         // character count is still allowed.
         for (int i = 0; i < 4096; ++i) r.vacation_message += "\xE2\x82\xAC";
       }),
       "the message is longer than 8192 bytes (characters outside ASCII take two to four)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rules.validate(), c.want) << c.rules.to_json();
}

TEST(RulesSieve, GeneratedScriptsReadBack) {
  Rules none;
  // Without an address the flag has no effect: the script stays empty, which leaves Sieve's
  // implicit keep in force.
  none.forward_keep_copy = false;
  EXPECT_EQ(none.to_sieve(), "");

  Rules all;
  all.vacation_enabled = true;
  all.vacation_message = "M \"q\" \\ end\nline";
  all.vacation_subject = "S";
  all.vacation_days = 5;
  all.forward_to = {"a@x.example", "a@x.example"};
  const std::string script = all.to_sieve();
  // The keep line is explicit because a redirect cancels Sieve's implicit keep. Quotes and
  // backslashes are escaped, while the line break goes in raw.
  EXPECT_EQ(script, kHeader +
                        "require [\"vacation\"];\nredirect \"a@x.example\";\nredirect \"a@x.example\";\nkeep;\n"
                        "vacation :days 5 :subject \"S\" \"M \\\"q\\\" \\\\ end\nline\";\n");
  const Rules back = Rules::from_sieve(script);
  EXPECT_FALSE(back.custom);
  EXPECT_TRUE(back.vacation_enabled);
  EXPECT_EQ(back.vacation_message, all.vacation_message);
  EXPECT_EQ(back.vacation_subject, "S");
  EXPECT_EQ(back.vacation_days, 5u);
  // Repeated addresses are written as given but read back once.
  EXPECT_EQ(back.forward_to, std::vector<std::string>{"a@x.example"});
  EXPECT_TRUE(back.forward_keep_copy);
  EXPECT_EQ(back.script, script);

  Rules fwd;
  fwd.forward_to = {"b@y"};
  // No keep line is written, and from_sieve takes its absence next to a redirect as false.
  fwd.forward_keep_copy = false;
  EXPECT_EQ(fwd.to_sieve(), kHeader + "redirect \"b@y\";\n");
  EXPECT_FALSE(Rules::from_sieve(fwd.to_sieve()).forward_keep_copy);

  Rules away;
  away.vacation_enabled = true;
  away.vacation_message = "m";
  // A blank subject is left out of the script, as is the default number of days, which reads back
  // as 7.
  away.vacation_subject = "  ";
  EXPECT_EQ(away.to_sieve(), kHeader + "require [\"vacation\"];\nvacation \"m\";\n");
  const Rules away_back = Rules::from_sieve(away.to_sieve());
  EXPECT_EQ(away_back.vacation_days, 7u);
  EXPECT_EQ(away_back.vacation_subject, "");
}

TEST(RulesSieve, CustomAndBlankScripts) {
  const Rules blank = Rules::from_sieve(" \n\t");
  EXPECT_FALSE(blank.custom);
  EXPECT_EQ(blank.script, " \n\t");
  EXPECT_TRUE(blank.forward_keep_copy);

  const Rules custom = Rules::from_sieve("keep;\n");
  EXPECT_TRUE(custom.custom);
  EXPECT_EQ(custom.script, "keep;\n");

  // The header alone is not enough: redirect without an address does not parse, so the script
  // counts as custom.
  const Rules broken = Rules::from_sieve(kHeader + "redirect;\n");
  EXPECT_TRUE(broken.custom);

  // The header anywhere, and a script that parses: the form's own.
  const Rules edited = Rules::from_sieve("discard;\n" + kHeader);
  EXPECT_FALSE(edited.custom);
  EXPECT_FALSE(edited.forward_keep_copy);
}

TEST(RulesJson, OutputMembersInOrderAndInputDefaults) {
  // "custom" and "script" are output only, so their input values are ignored; "replaceCustom" is
  // read but not written back.
  auto r = core::from_json<Rules>(R"({"custom":true,"script":"keep;","vacationDays":3,"replaceCustom":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->custom);
  EXPECT_EQ(r->script, "");
  EXPECT_TRUE(r->replace_custom);
  EXPECT_EQ(r->to_json(),
            R"({"vacationEnabled":false,"vacationMessage":"","vacationSubject":"","vacationDays":3,"forwardTo":[],)"
            R"("forwardKeepCopy":true,"custom":false,"script":""})");
  // 4294967296 is 2^32, one more than 32 unsigned bits hold. A repeated member is refused instead
  // of the last one winning.
  for (const char* bad : {R"({"vacationDays":-1})", R"({"vacationDays":1.5})", R"({"vacationDays":4294967296})",
                          R"({"vacationEnabled":null})", R"({"forwardTo":"a@b"})", R"({"vacationDays":1,"vacationDays":2})"})
    EXPECT_FALSE(core::from_json<Rules>(bad).has_value()) << bad;
}

}  // namespace
}  // namespace mirvak::adminapi::autoreply

namespace mirvak::adminapi::spamtrain {
namespace {

TEST(SplitMessageId, Table) {
  using Want = std::optional<std::pair<std::string, std::uint64_t>>;
  // The last colon splits, so "Archive:2024:7" names the mailbox "Archive:2024", and the mailbox
  // is not trimmed. One plus sign is accepted. 18446744073709551615 is 2^64 - 1; one more is
  // refused instead of wrapping to 0.
  const std::pair<const char*, Want> cases[] = {
      {"INBOX:7", Want{{"INBOX", 7}}},
      {"Archive:2024:7", Want{{"Archive:2024", 7}}},
      {"INBOX:+7", Want{{"INBOX", 7}}},
      {"INBOX:0", Want{{"INBOX", 0}}},
      {" INBOX:18446744073709551615", Want{{" INBOX", 18446744073709551615ull}}},
      {"INBOX", std::nullopt},
      {":7", std::nullopt},
      {"INBOX:", std::nullopt},
      {"INBOX:-7", std::nullopt},
      {"INBOX:+", std::nullopt},
      {"INBOX:++7", std::nullopt},
      {"INBOX: 7", std::nullopt},
      {"INBOX:7x", std::nullopt},
      {"INBOX:18446744073709551616", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(split_message_id(id), want) << id;
}

}  // namespace
}  // namespace mirvak::adminapi::spamtrain
