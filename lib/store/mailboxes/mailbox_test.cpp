/*
 * Checks the mailbox name rules, the role lookups, the stored form of the metadata and the error
 * texts, all without a database. Most tests are tables of inputs with the expected result, run
 * through one loop that prints the failing input. Validators return their refusal as text, so the
 * tables compare the whole sentence, and a success is turned into "ok" to fit the same column.
 * Where an input breaks several rules, the expected text also fixes the order in which the rules
 * are applied.
 */
#include "store/mailboxes/mailbox.hpp"

#include <gtest/gtest.h>

namespace mirvak::store {
namespace {

constexpr std::string_view kNameLength = "a mailbox name must be 1..=255 bytes";
constexpr std::string_view kDelimiter = "a mailbox name may not contain the hierarchy delimiter";
constexpr std::string_view kControl = "a mailbox name may not contain control characters";
constexpr std::string_view kUtf8 = "a mailbox name must be valid UTF-8";
constexpr std::string_view kPathLength = "a mailbox path must be 1..=1024 bytes";
constexpr std::string_view kEmptySegment = "a mailbox path may not contain an empty segment";

// Five names of 204 bytes and four delimiters: 1024 bytes; `extra` more
// bytes go into the last name.
std::string long_path(std::size_t extra = 0) {
  std::string out;
  for (int i = 0; i < 5; ++i) {
    if (i) out += '/';
    // With one extra byte the last name has 205 bytes, still within the 255 allowed for a name, so
    // the path length is the one rule that can refuse it.
    out += std::string(204 + (i == 4 ? extra : 0), 'n');
  }
  return out;
}

// Folds both outcomes into one string, so a table needs a single column for success and refusal.
std::string_view refusal(const std::expected<void, std::string_view>& r) {
  return r ? std::string_view("ok") : r.error();
}

// The length of the whole path is checked first, then the names from left to right. Within a name,
// control characters come before UTF-8: "\xFF\x01/x" breaks both rules and is refused for the
// control character. The byte 0x7F counts as a control character.
TEST(MailboxNames, PathValidation) {
  struct Case {
    std::string path;
    std::string_view want;
  } cases[] = {
      {"INBOX", "ok"},
      {"Projects/2024/Q1", "ok"},
      {"caf\xC3\xA9", "ok"},
      {"with space/and\"quote", "ok"},
      {long_path(), "ok"},
      {long_path(1), kPathLength},
      {std::string(1025, '/'), kPathLength},  // length comes before the names
      {"", kPathLength},
      {"a//b", kEmptySegment},
      {"/a", kEmptySegment},
      {"a/", kEmptySegment},
      {"/", kEmptySegment},
      {"a/" + std::string(256, 'x'), kNameLength},
      {std::string(256, 'x') + "//", kNameLength},  // first failing piece wins
      {"a/b\tc", kControl},
      {"a\x7F", kControl},
      {std::string("a\0b", 3), kControl},
      {"ok/caf\xC3", kUtf8},
      {"\xFF\x01/x", kControl},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(validate_mailbox_path(c.path)), c.want) << c.path;
  // Guards the helper itself: if long_path() were shorter than 1024 bytes, the two cases built on
  // it would no longer sit on either side of the limit.
  ASSERT_EQ(long_path().size(), 1024u);
}

// A single name differs from a path in two ways: the delimiter is refused, and an empty name
// breaks the length rule and not the empty segment rule. 254 letters and a two-byte character make
// 255 characters but 256 bytes, which is too long. "\xC0\xAF" is an overlong UTF-8 form of the
// slash and must be refused as invalid UTF-8.
TEST(MailboxNames, NameValidation) {
  struct Case {
    std::string name;
    std::string_view want;
  } cases[] = {
      {"Sent", "ok"},
      {std::string(255, 'x'), "ok"},
      {"caf\xC3\xA9", "ok"},
      {"", kNameLength},
      {std::string(256, 'x'), kNameLength},
      {std::string(254, 'x') + "\xC3\xA9", kNameLength},  // bytes, not characters
      {"a/b", kDelimiter},
      {"tab\there", kControl},
      {"del\x7F", kControl},
      {"\xC0\xAF", kUtf8},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(validate_mailbox_name(c.name)), c.want) << c.name;
}

TEST(MailboxNames, LeafParentAncestors) {
  EXPECT_EQ(leaf("INBOX"), "INBOX");
  EXPECT_EQ(leaf("a/b/c"), "c");
  // These helpers cut at the delimiter and do not validate, so a trailing delimiter gives an empty
  // leaf.
  EXPECT_EQ(leaf("a/"), "");
  EXPECT_EQ(parent_of("INBOX"), std::nullopt);
  EXPECT_EQ(parent_of("a/b/c"), "a/b");
  EXPECT_EQ(parent_of("a/"), "a");
  EXPECT_EQ(ancestors("x/y/z/w"), (std::vector<std::string>{"x", "x/y", "x/y/z"}));
  EXPECT_TRUE(ancestors("top").empty());
  // An ancestor is the text before a delimiter: cutting "a//b" at its first slash gives "a", at
  // its second "a/".
  EXPECT_EQ(ancestors("a//b"), (std::vector<std::string>{"a", "a/"}));
}

TEST(MailboxNames, InboxAndCanonicalSpelling) {
  for (std::string_view s : {"INBOX", "inbox", "Inbox", "iNbOx"}) {
    EXPECT_TRUE(is_inbox(s)) << s;
    EXPECT_EQ(canonical_mailbox_path(s), "INBOX") << s;
  }
  for (std::string_view s : {"INBOX/x", "INBOX ", "inbo", "\xC4\xB0NBOX", ""}) {
    EXPECT_FALSE(is_inbox(s)) << s;
    EXPECT_EQ(canonical_mailbox_path(s), s);
  }
  // Only the INBOX itself has a canonical spelling; a path below it is returned unchanged.
  EXPECT_EQ(canonical_mailbox_path("inbox/x"), "inbox/x");
}

// Names are matched whole and without regard to case, and SPAM is a second name for the junk role.
// "Archive/2024" gets no role because the lookup takes the full text and not its first segment.
TEST(MailboxNames, RolesAndSpecialUse) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> role;
  } cases[] = {
      {"INBOX", "inbox"},    {"inbox", "inbox"},    {"Sent", "sent"},   {"SPAM", "junk"},
      {"junk", "junk"},      {"Trash", "trash"},    {"DRAFTS", "drafts"}, {"Archive", "archive"},
      {"Archive/2024", std::nullopt}, {"Sent Items", std::nullopt}, {"Deleted", std::nullopt},
      {"Spam2", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(role_for_name(c.name), c.role) << c.name;

  EXPECT_EQ(special_use_attribute("archive"), "\\Archive");
  EXPECT_EQ(special_use_attribute("drafts"), "\\Drafts");
  EXPECT_EQ(special_use_attribute("junk"), "\\Junk");
  EXPECT_EQ(special_use_attribute("sent"), "\\Sent");
  EXPECT_EQ(special_use_attribute("trash"), "\\Trash");
  EXPECT_EQ(special_use_attribute("inbox"), std::nullopt);
  // Attributes are looked up by role, and roles, unlike names, are case-sensitive.
  EXPECT_EQ(special_use_attribute("Junk"), std::nullopt);
  // Must hold before the entries 0 and 4 are indexed, hence ASSERT.
  ASSERT_EQ(kSpecialUse.size(), 5u);
  EXPECT_EQ(kSpecialUse[0].default_name, "Archive");
  EXPECT_EQ(kSpecialUse[4].default_name, "Trash");
}

TEST(MailboxMetaForm, EncodeExactBytes) {
  EXPECT_EQ(MailboxMeta{}.encode(), R"({"isSubscribed":null,"role":null,"sortOrder":null})");
  EXPECT_EQ(MailboxMeta::with_role("sent").encode(),
            R"({"isSubscribed":null,"role":"sent","sortOrder":null})");
  EXPECT_EQ(MailboxMeta::with_role("junk").encode(),
            R"({"isSubscribed":null,"role":"junk","sortOrder":null})");
  MailboxMeta full{"a\"b\\c\n\x01\x1f\xC3\xA9/", 18446744073709551615ull, false};
  EXPECT_EQ(full.encode(),
            "{\"isSubscribed\":false,\"role\":\"a\\\"b\\\\c\\n\\u0001\\u001f\xC3\xA9/\","
            "\"sortOrder\":18446744073709551615}");
  // A sort order of 0 is a value of its own and must not be written as null.
  MailboxMeta sub{std::nullopt, 0, true};
  EXPECT_EQ(sub.encode(), R"({"isSubscribed":true,"role":null,"sortOrder":0})");
  for (const auto& m : {full, sub, MailboxMeta::with_role("")})
    EXPECT_EQ(MailboxMeta::decode(m.encode()), m);
}

// Decoding has no error result. A member of the wrong type or range reads as absent:
// 18446744073709551616 is one above the largest value, and 3.0 and 3e0 are not written as
// integers. Unknown members are ignored, while trailing text or a repeated member discards the
// whole record.
TEST(MailboxMetaForm, DecodeIsLenientPerMember) {
  struct Case {
    std::optional<std::string_view> stored;
    MailboxMeta want;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"not json", {}},
      {"[]", {}},
      {"\"role\"", {}},
      {R"({"role":7,"sortOrder":-1,"isSubscribed":"yes"})", {}},
      {R"({"sortOrder":3})", {std::nullopt, 3, std::nullopt}},
      {R"({"sortOrder":18446744073709551615})", {std::nullopt, 18446744073709551615ull, std::nullopt}},
      {R"({"sortOrder":18446744073709551616})", {}},
      {R"({"sortOrder":3.0})", {}},
      {R"({"sortOrder":3e0})", {}},
      {R"({"sortOrder":null,"role":null,"isSubscribed":null})", {}},
      {R"( {"role":"trash","isSubscribed":false,"other":[1,2]} )", {"trash", std::nullopt, false}},
      {R"({"role":"trash"} x)", {}},
      {R"({"role":"trash","role":"sent"})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MailboxMeta::decode(c.stored), c.want) << (c.stored ? *c.stored : "<absent>");
}

TEST(MailboxMetaForm, EffectiveRole) {
  EXPECT_EQ(MailboxMeta::with_role("archive").effective_role("Trash"), "archive");
  EXPECT_EQ(MailboxMeta{}.effective_role("Trash"), "trash");
  // A stored role wins over the name even when it is empty; just an absent role falls back on the
  // name.
  EXPECT_EQ(MailboxMeta::with_role("").effective_role("Trash"), "");
  // The fallback takes the whole path, so a Trash below another mailbox has no role.
  EXPECT_EQ(MailboxMeta{}.effective_role("Work/Trash"), std::nullopt);
}

TEST(MailboxOpErrorText, EveryVariant) {
  using K = MailboxOpError::Kind;
  struct Case {
    MailboxOpError error;
    std::string_view text;
  } cases[] = {
      {K::NotFound, "no such mailbox"},
      {K::AlreadyExists, "a mailbox with that name already exists"},
      {MailboxOpError::invalid(validate_mailbox_path("a//b").error()), kEmptySegment},
      {K::InboxProtected, "the INBOX cannot be renamed or deleted; it is where delivery goes"},
      {K::HasChildren, "the mailbox has child mailboxes"},
      {K::NotEmpty, "the mailbox is not empty"},
      {K::TooManyMessages, "too many messages to move or delete in one operation"},
      {K::TooManyMailboxes, "this account already holds the maximum number of mailboxes"},
      {StoreError::fdb("timed out"), "fdb: timed out"},
      {StoreError::policy(false, "451 4.3.2 mailbox temporarily unavailable, try later"),
       "451 4.3.2 mailbox temporarily unavailable, try later"},
  };
  // A StoreError converts into a MailboxOpError and keeps its own text, including the "fdb: "
  // prefix that its kind adds.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace mirvak::store
