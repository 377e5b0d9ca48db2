#include "jmap/query/sort_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::jmap::query {
namespace {

// The keys of a message's header lines: the base subject and the address
// texts lower-cased, encoded words decoded, the Date's instant; none of
// them for a field the message lacks.
TEST(SortTexts, KeysOfTheHeaderLines) {
  struct Case {
    std::string head;
    SortKeys want;
  };
  const Case cases[] = {
      {"From: Alice Able <Alice@A.example>\r\nTo: bob@b.example, Carol <c@c.example>\r\nSubject: Re: FWD:  Budget\r\n"
       "Date: Thu, 01 Jan 2026 00:00:01 +0000\r\n",
       {"budget", "alice able alice@a.example", " bob@b.example carol c@c.example", 1767225601}},
      {"From: =?UTF-8?Q?=C3=84rger?= <x@x.example>\r\nSubject: =?UTF-8?Q?=C3=84rger_im_B=C3=BCro?=\r\n",
       {"ärger im büro", "ärger x@x.example", "", std::nullopt}},
      {"Subject:   fw: re:  \r\n", {"", "", "", std::nullopt}},
      {"X-Other: 1\r\n", {"", "", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    const std::string raw = c.head + "\r\nbody From: not@this.example\r\n";
    EXPECT_EQ(sort_keys_of(raw), c.want) << c.head;
    // The record gives the same keys back.
    const std::string record = MailSummarizer().sort_texts(raw);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(record[0]), kSortTextsFormat);
    EXPECT_EQ(decode_sort_texts(record), c.want) << c.head;
  }
}

// A record of another format, a damaged one or one with bytes after its
// end decodes to nothing; keys too large for a record give none.
TEST(SortTexts, RecordsThatDoNotDecodeAndKeysTooLarge) {
  const std::string record = encode_sort_texts({"s", "f", "t", -5});
  EXPECT_EQ(decode_sort_texts(record), (SortKeys{"s", "f", "t", -5}));
  EXPECT_FALSE(decode_sort_texts(record.substr(0, record.size() - 1)));
  EXPECT_FALSE(decode_sort_texts(record + "x"));
  EXPECT_FALSE(decode_sort_texts("\x02" + record.substr(1)));
  EXPECT_FALSE(decode_sort_texts(""));
  const std::string many = "From: " + std::string(kSortTextsMaxBytes, 'a') + "@b.example\r\n\r\nx";
  EXPECT_TRUE(MailSummarizer().sort_texts(many).empty());
  // The IMAP records are the IMAP summarizer's.
  const std::string raw = "Subject: x\r\n\r\nbody\r\n";
  EXPECT_EQ(MailSummarizer().summarize(raw), imap::ImapSummarizer().summarize(raw));
  EXPECT_EQ(MailSummarizer().version(), imap::ImapSummarizer().version());
}

}  // namespace
}  // namespace mirvak::jmap::query
