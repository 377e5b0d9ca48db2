/*
 * Checks the address reader with whole messages as input, from plain From: lines to malformed
 * ones, and then its two outer results: an empty list for a missing field, and none when the
 * header runs past the bytes read.
 */
#include "msa/header_from.hpp"

#include <gtest/gtest.h>

namespace mirvak::msa {
namespace {

TEST(HeaderFromAddress, Table) {
  struct Case {
    std::string message;
    std::optional<std::string> want;
  };
  // The first CRLF ends the header line put before it and the second makes the empty line that
  // closes the header.
  const std::string body = "\r\n\r\nbody\r\n";
  // The two long rows sit on either side of the size limit: 310 letters and the ten bytes of
  // "@x.example" make 320 and pass, 311 letters make 321 and are refused.
  const Case cases[] = {
      {"From: Some One <Some.One@Example.ORG>" + body, "some.one@example.org"},
      {"from : a@b.example" + body, "a@b.example"},
      {"From: \"Doe, <John>\" <john@x.example>" + body, "john@x.example"},
      {"From: a@b.example (comment)" + body, std::nullopt},
      {"From: Name (a comment) <n@x.example>" + body, "n@x.example"},
      {"From: a@x.example, b@x.example" + body, std::nullopt},
      {"From: group: a@x.example;" + body, std::nullopt},
      {"From: <n@x.example> (x, y)" + body, std::nullopt},
      {"From: a@x.example\r\nFrom: b@x.example" + body, std::nullopt},
      {"From: <>" + body, std::nullopt},
      {"From: <a@x.example" + body, std::nullopt},
      {"From: @x.example" + body, std::nullopt},
      {"From: a@" + body, std::nullopt},
      {"From: a@b@x.example" + body, std::nullopt},
      {"From: <a b@x.example>" + body, std::nullopt},
      {"From: \"unclosed <a@x.example>" + body, std::nullopt},
      {"From: Display Name\r\n <folded@x.example>" + body, "folded@x.example"},
      {"Subject: no from" + body, std::nullopt},
      {"From: <" + std::string(311, 'a') + "@x.example>" + body, std::nullopt},
      {"From: <" + std::string(310, 'a') + "@x.example>" + body, std::string(310, 'a') + "@x.example"},
      // A From: after the blank line is body, not header.
      {"Subject: s\r\n\r\nFrom: a@x.example\r\n", std::nullopt},
      // Bare LF line ends work the same.
      {"From: a@x.example\n\nbody", "a@x.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_from_address(c.message), c.want) << c.message;
}

TEST(HeaderFromAddress, HeaderMustEndWithinTheFirst64KiB) {
  // The From: field is well within the bytes read, but the padding pushes the end of the header
  // past them, so a second From: could not be ruled out.
  std::string long_header = "From: a@x.example\r\nX-Pad: " + std::string(70000, 'p') + "\r\n\r\nbody";
  EXPECT_EQ(header_from_address(long_header), std::nullopt);
  // Here only the body crosses the limit; the empty line was seen early, so the cut does not
  // matter.
  std::string short_header = "From: a@x.example\r\n\r\n" + std::string(70000, 'b');
  EXPECT_EQ(header_from_address(short_header), "a@x.example");
}

TEST(HeaderFieldAddresses, EveryFieldOfTheName) {
  using List = std::vector<std::optional<std::string>>;
  const std::string body = "\r\n\r\nbody\r\n";
  // A missing field gives an empty list, which differs from the none of the last case.
  EXPECT_EQ(header_field_addresses("From: a@x.example" + body, "Sender"), List{});
  EXPECT_EQ(header_field_addresses("From: a@x.example\r\nsender: B <B@X.example>" + body, "Sender"),
            (List{"b@x.example"}));
  // Fields are judged one by one: the two mailboxes in the second spoil that entry and leave the
  // first intact.
  EXPECT_EQ(header_field_addresses("Resent-From: a@x.example\r\nResent-From: c@y.example, d@y.example" + body,
                                   "Resent-From"),
            (List{"a@x.example", std::nullopt}));
  EXPECT_EQ(header_field_addresses("Subject: s\r\n\r\nSender: a@x.example\r\n", "Sender"), List{});
  EXPECT_EQ(header_field_addresses("Sender: a@x.example\r\nX-Pad: " + std::string(70000, 'p') + body, "Sender"),
            std::nullopt);
}

}  // namespace
}  // namespace mirvak::msa
