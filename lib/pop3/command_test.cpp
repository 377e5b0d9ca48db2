#include <gtest/gtest.h>

#include <string>

#include "core/bytes.hpp"
#include "pop3/command.hpp"

namespace mirvak::pop3 {
namespace {

TEST(Pop3Command, SplitsTheWordAtTheFirstSpace) {
  struct Case {
    std::string line, word, arg;
  };
  const Case cases[] = {
      {"stat", "STAT", ""},
      {"Stat", "STAT", ""},
      {"STAT ", "STAT", ""},
      {" STAT", "", "STAT"},
      {"", "", ""},
      {"pass  my secret \t", "PASS", "my secret"},
      {"top 1 10", "TOP", "1 10"},
      {"\xc3\xa9tat x", "\xc3\xa9TAT", "x"},
  };
  for (const auto& c : cases) {
    auto got = split_command(c.line);
    EXPECT_EQ(got.word, c.word) << c.line;
    EXPECT_EQ(got.arg, c.arg) << c.line;
  }
}

TEST(Pop3Command, MessageNumbers) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> num;
  };
  const Case cases[] = {
      {"1", 1},
      {"+1", 1},
      {" 7\t", 7},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"1x", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_msg_num(c.text), c.num) << c.text;
  EXPECT_EQ(parse_line_count("0"), 0u);
  EXPECT_EQ(parse_line_count("+3"), 3u);
  EXPECT_EQ(parse_line_count("x"), std::nullopt);
}

TEST(Pop3Command, DotStuffing) {
  struct Case {
    std::string body, out;
  };
  const Case cases[] = {
      {"", ".\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"..x\r\n.\r\n", "...x\r\n..\r\n.\r\n"},
      {"a\r\r\n", "a\r\r\n.\r\n"},
      {"\r\n\r\n", "\r\n\r\n.\r\n"},
      {std::string("a\0b\n", 4), std::string("a\0b\r\n.\r\n", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dot_stuffed(c.body), c.out) << c.body;
    // The size RETR announces is what it sends less the doubled dots and
    // the terminating line.
    std::size_t doubled = 0;
    for (std::size_t at = 0; at < c.out.size(); at = c.out.find('\n', at) + 1)
      if (c.out.compare(at, 2, "..") == 0) ++doubled;
    EXPECT_EQ(wire_size(c.body), c.out.size() - doubled - 3) << c.body;
  }
}

TEST(Pop3Command, TopSlice) {
  const std::string msg = "Subject: x\r\nFrom: y\r\n\r\none\r\ntwo\r\nthree\r\n";
  EXPECT_EQ(top_slice(msg, 0), "Subject: x\r\nFrom: y\r\n\r\n");
  EXPECT_EQ(top_slice(msg, 2), "Subject: x\r\nFrom: y\r\n\r\none\r\ntwo\r\n");
  EXPECT_EQ(top_slice(msg, 99), "Subject: x\r\nFrom: y\r\n\r\none\r\ntwo\r\nthree\r\n");
  // Without an empty line the whole message is the header.
  EXPECT_EQ(top_slice("a\nb\nc", 0), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(dot_stuffed(top_slice("S: x\n\n.hidden\n", 1)), "S: x\r\n\r\n..hidden\r\n.\r\n");
}

// The multi-line form made a piece at a time is the one made of the whole
// body, wherever the pieces are cut (inside a CRLF, before a leading dot).
TEST(Pop3Command, MultiLineInPieces) {
  const std::string bodies[] = {
      "",
      "a\r\nb\r\n",
      "a\nb",
      "..x\r\n.\r\n",
      "a\r\r\n",
      "\r\n\r\n",
      "abc\r",
      "abc\n\r",
      "x\ry\r\n.\r.\n",
      std::string("a\0b\n", 4),
      "Subject: x\r\nFrom: y\r\n\r\none\r\n.two\r\nthree\r\n",
      "S: x\n\n.hidden\nmore\nlast",
      "S: x\r\n\r\n\r\n\r\n.\r\n",
      "no empty line\r\nat all",
  };
  const std::optional<std::uint64_t> tops[] = {std::nullopt, 0, 1, 2, 99};
  for (const auto& body : bodies)
    for (const auto& top : tops) {
      const std::string want = top ? dot_stuffed(top_slice(body, *top)) : dot_stuffed(body);
      for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, body.size() + 1}) {
        MultiLine lines(top);
        std::string got;
        for (std::size_t at = 0; at < body.size(); at += piece)
          lines.feed(std::string_view(body).substr(at, piece), got);
        lines.finish(got);
        EXPECT_EQ(got, want) << "body " << testing::PrintToString(body) << " top " << top.value_or(-1) << " piece "
                             << piece;
      }
    }
}

TEST(Pop3Command, SaslPlain) {
  auto b64 = [](std::string_view raw) { return core::base64_encode(raw); };
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string response;
    std::optional<Pair> got;
  };
  const Case cases[] = {
      {b64(std::string("\0u@x\0pw", 7)), Pair{"u@x", "pw"}},
      {"  " + b64(std::string("\0u@x\0pw", 7)) + " ", Pair{"u@x", "pw"}},
      {b64(std::string("admin\0u\0", 8)), Pair{"u", ""}},
      {b64(std::string("\0u\0pw\0", 6)), std::nullopt},
      {b64(std::string("u\0pw", 4)), std::nullopt},
      {b64(std::string("\0u\0\xff", 4)), std::nullopt},
      {"AHVAeABwdw", std::nullopt},  // no padding
      {"=", std::nullopt},
      {"AH-AeABwdw==", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_auth_plain(c.response), c.got) << c.response;
}

Maildrop three() {
  Maildrop m;
  m.entries = {{10, 100, false}, {11, 200, false}, {15, 300, false}};
  return m;
}

TEST(Pop3Command, MaildropCommands) {
  auto m = three();
  EXPECT_EQ(stat_reply(m), "+OK 3 600\r\n");
  EXPECT_EQ(list_reply(m, "", false), "+OK 3 messages (600 octets)\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n");
  EXPECT_EQ(list_reply(m, "", true), "+OK 3 messages (600 octets)\r\n1 10\r\n2 11\r\n3 15\r\n.\r\n");
  for (std::string bad : {"0", "-1", "1x", "1 2", "99", "4"})
    EXPECT_EQ(list_reply(m, bad, false), "-ERR no such message\r\n") << bad;
  EXPECT_EQ(list_reply(m, "+1", false), "+OK 1 100\r\n");
  EXPECT_EQ(list_reply(m, "3", true), "+OK 3 15\r\n");

  EXPECT_EQ(dele_reply(m, "1"), "+OK message 1 deleted\r\n");
  EXPECT_EQ(dele_reply(m, "1"), "-ERR message 1 already deleted\r\n");
  EXPECT_EQ(dele_reply(m, "4"), "-ERR no such message\r\n");
  EXPECT_EQ(dele_reply(m, "x"), "-ERR no such message\r\n");
  EXPECT_EQ(stat_reply(m), "+OK 2 500\r\n");
  EXPECT_EQ(list_reply(m, "1", false), "-ERR no such message\r\n");
  EXPECT_EQ(list_reply(m, "2", false), "+OK 2 200\r\n");
  // Marked messages keep their numbers and are left out.
  EXPECT_EQ(list_reply(m, "", true), "+OK 2 messages (500 octets)\r\n2 11\r\n3 15\r\n.\r\n");
  EXPECT_EQ(m.live(1), nullptr);
  ASSERT_NE(m.live(3), nullptr);
  EXPECT_EQ(m.live(3)->uid, 15u);
  EXPECT_EQ(rset_reply(m), "+OK maildrop has 3 messages (600 octets)\r\n");
  EXPECT_EQ(list_reply(m, "1", false), "+OK 1 100\r\n");

  Maildrop empty;
  EXPECT_EQ(maildrop_reply(empty), "+OK maildrop has 0 messages (0 octets)\r\n");
  EXPECT_EQ(list_reply(empty, "", false), "+OK 0 messages (0 octets)\r\n.\r\n");
}

TEST(Pop3Command, Capabilities) {
  EXPECT_EQ(capa_reply(false, false),
            "+OK capability list follows\r\nUSER\r\nSASL PLAIN\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\n"
            "AUTH-RESP-CODE\r\nIMPLEMENTATION Quorvel\r\n.\r\n");
  auto both = capa_reply(true, true);
  EXPECT_NE(both.find("\r\nSASL PLAIN XOAUTH2 OAUTHBEARER\r\n"), std::string::npos);
  EXPECT_NE(both.find("\r\nSTLS\r\n"), std::string::npos);
  // Where no login is taken yet (no TLS off loopback) neither way to give one is listed.
  EXPECT_EQ(capa_reply(true, true, false),
            "+OK capability list follows\r\nSTLS\r\nTOP\r\nUIDL\r\nPIPELINING\r\nRESP-CODES\r\n"
            "AUTH-RESP-CODE\r\nIMPLEMENTATION Quorvel\r\n.\r\n");
}

}  // namespace
}  // namespace mirvak::pop3
