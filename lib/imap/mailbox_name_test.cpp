#include "imap/mailbox_name.hpp"

#include <gtest/gtest.h>

namespace mirvak::imap {
namespace {

struct Pair {
  std::string utf8;
  std::string wire;
};

// Names with exactly one spelling: encoding gives the wire form and
// decoding gives the name back.
TEST(MailboxName, EncodesAndDecodesBothWays) {
  const Pair cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"~peter/mail/\u53F0\u5317/\u65E5\u672C\u8A9E", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Entw\u00FCrfe", "Entw&APw-rfe"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"\u00E9&x", "&AOk-&-x"},
      {"\U0001F600", "&2D3eAA-"},  // a surrogate pair in one run
      {"\u00C4", "&AMQ-"},
      {"\x7f", "&AH8-"},
      {"a-b \"q\" \\", "a-b \"q\" \\"},
      {"Work/2024/\u00DCbersicht", "Work/2024/&ANw-bersicht"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_mailbox_utf7(c.utf8), c.wire) << c.wire;
    auto back = decode_mailbox_utf7(c.wire);
    ASSERT_TRUE(back.has_value()) << c.wire;
    EXPECT_EQ(*back, c.utf8) << c.wire;
  }
}

TEST(MailboxName, RefusesMalformedWireForms) {
  const std::string bad[] = {
      "A&B",           // "&" not closed by "-"
      "&",             // same, at the end
      "&U,BTFw",       // run not closed
      "&AGE-",         // "a" spelled in base64
      "&ACY-",         // "&" spelled in base64
      "&AMQ=-",        // "=" is not in the alphabet
      "&AM/-",         // "/" is not in the alphabet (it is ",")
      "&AMR-",         // leftover bits not zero
      "&A-",           // six bits: no whole unit
      "&AMQA-",        // a unit plus a whole extra sextet
      "&2D0-",         // high surrogate alone
      "&3gA-",         // low surrogate alone
      "&2D3YPQ-",      // high surrogate followed by another high surrogate
      "&AAA-",         // NUL
      "Entw\xc3\xbc" "rfe",  // raw 8-bit octets
      "tab\there",     // control character
  };
  for (const auto& w : bad) EXPECT_FALSE(decode_mailbox_utf7(w).has_value()) << w;
}

TEST(MailboxName, SessionModeChoosesTheForm) {
  EXPECT_EQ(mailbox_name_out("Entw\u00FCrfe", false), "Entw&APw-rfe");
  EXPECT_EQ(mailbox_name_out("Entw\u00FCrfe", true), "Entw\u00FCrfe");
  EXPECT_EQ(mailbox_name_out("A&B", true), "A&B");

  EXPECT_EQ(mailbox_name_in("Entw&APw-rfe", false).value(), "Entw\u00FCrfe");
  // With UTF-8 enabled the name is taken as written, "&" included.
  EXPECT_EQ(mailbox_name_in("Entw&APw-rfe", true).value(), "Entw&APw-rfe");
  EXPECT_EQ(mailbox_name_in("Entw\u00FCrfe", true).value(), "Entw\u00FCrfe");
  EXPECT_EQ(mailbox_name_in("Entw\u00FCrfe", false).error(), kBadMailboxEncoding);
  EXPECT_EQ(mailbox_name_in("A&B", false).error(), kBadMailboxEncoding);
  EXPECT_FALSE(mailbox_name_in("\xff", true).has_value());
}

}  // namespace
}  // namespace mirvak::imap
