/*
 * Pins the text the trace functions produce, by comparison with whole strings or fixed fragments.
 * Times mostly go in as arguments, so the expected dates are constants; forward_received_header
 * reads the clock itself, and its test therefore checks just the start and the end of the field.
 */
#include <gtest/gtest.h>

#include <string>

#include "smtp/trace.hpp"

namespace mirvak::smtp {
namespace {

TEST(Trace, DatesOfGeneratedHeaders) {
  struct Case {
    std::uint64_t secs;
    const char* text;
  };
  // The last two cases belong together: 4107542400 - 4102444800 = 5097600 seconds, or 59 days.
  // That is 31 + 28, so in 2100 March follows directly on 28 February.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00"},
      {951782400, "Tue, 29 Feb 2000 00:00:00"},  // leap day of a century leap year
      {951868799, "Tue, 29 Feb 2000 23:59:59"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00"},  // not a leap year
      {4107542400, "Mon, 01 Mar 2100 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_imf_gmt(c.secs), c.text) << c.secs;
}

TEST(Trace, CipherSuitesAndGroupsByTheirCodes) {
  EXPECT_EQ(tls_cipher_name(0x1301), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(tls_cipher_name(0x1302), "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(tls_cipher_name(0xC02F), "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
  EXPECT_EQ(tls_cipher_name(0xCCA9), "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");
  // A code without a name falls back to hex; 0x00ab shows that leading zeros stay and letters turn
  // upper-case.
  EXPECT_EQ(tls_cipher_name(0x1304), "0x1304");
  EXPECT_EQ(tls_cipher_name(0x00ab), "0x00AB");
  EXPECT_EQ(tls_group_name(29), "x25519");
  EXPECT_EQ(tls_group_name(23), "secp256r1");
  EXPECT_EQ(tls_group_name(4588), "X25519MLKEM768");
  // Unlike a cipher, an unnamed group has no hex fallback: 22 is next to the named 23 and gives
  // nothing.
  EXPECT_EQ(tls_group_name(22), std::nullopt);
  const auto header = submission_received_header("mx.example", "client", "192.0.2.1",
                                                 TlsFacts{"TLS_AES_256_GCM_SHA384", "x25519"}, true,
                                                 SubmissionTrace::Private, 0);
  EXPECT_NE(header.find("\r\n\ttls TLS_AES_256_GCM_SHA384 group x25519;\r\n"), std::string::npos) << header;
}

TEST(Trace, ReceivedTokenKeepsOnlySafeCharacters) {
  EXPECT_EQ(received_token("[192.0.2.1]"), "192.0.2.1");
  EXPECT_EQ(received_token("2001:db8::1"), "2001:db8::1");
  // CR, LF and the space are dropped while the colon stays, so a second header line in the input
  // collapses into the one token.
  EXPECT_EQ(received_token("mail.example.org\r\nX-Evil: 1"), "mail.example.orgX-Evil:1");
  EXPECT_EQ(received_token("()[] \t\xc3\xa9"), "unknown");
  EXPECT_EQ(received_token(""), "unknown");
  EXPECT_EQ(received_token(std::string(200, 'a') + "b"), std::string(128, 'a'));
}

TEST(Trace, SubmissionHeaderModes) {
  TlsFacts tls{"TLS_AES_128_GCM_SHA256", std::nullopt};
  EXPECT_EQ(submission_received_header("mx.example", "client", "198.51.100.7", std::nullopt, true,
                                       SubmissionTrace::Off, 0),
            "");
  EXPECT_EQ(submission_received_header("mx.example", "client", "198.51.100.7", std::nullopt, true,
                                       SubmissionTrace::Private, 0),
            "Received: by mx.example (Quorvel) with ESMTPA;\r\n\tThu, 01 Jan 1970 00:00:00 +0000\r\n");
  // The brackets around the greeting name are filtered out; those around the client address come
  // from the header's own format. In ESMTPSA the S stands for TLS and the A for authentication.
  EXPECT_EQ(submission_received_header("mx.example", "[198.51.100.7]", "198.51.100.7", tls, true,
                                       SubmissionTrace::Full, 0),
            "Received: from 198.51.100.7 ([198.51.100.7]) by mx.example (Quorvel) with ESMTPSA\r\n"
            "\ttls TLS_AES_128_GCM_SHA256;\r\n\tThu, 01 Jan 1970 00:00:00 +0000\r\n");
  tls.group = "X25519";
  EXPECT_EQ(submission_received_header("h", "", "", tls, false, SubmissionTrace::Full, 0),
            "Received: from unknown ([unknown]) by h (Quorvel) with ESMTPS\r\n"
            "\ttls TLS_AES_128_GCM_SHA256 group X25519;\r\n\tThu, 01 Jan 1970 00:00:00 +0000\r\n");
  EXPECT_EQ(submission_trace_from("on"), SubmissionTrace::Private);
  EXPECT_EQ(submission_trace_from("full"), SubmissionTrace::Full);
  EXPECT_EQ(submission_trace_from("yes"), SubmissionTrace::Off);
}

TEST(Trace, ForwardHeaderAndHopCount) {
  const std::string h = forward_received_header("mx.example", "abc-1");
  EXPECT_TRUE(h.starts_with("Received: by mx.example (Quorvel) with ESMTP id abc-1;\r\n\t")) << h;
  EXPECT_TRUE(h.ends_with(" +0000\r\n"));

  std::string msg;
  // Even rounds add a folded continuation line, which must not count: 12 fields in each spelling
  // make 24.
  for (int i = 0; i < 24; ++i) msg += (i % 2 ? "received: x\r\n" : "RECEIVED: y\r\n\tfolded\r\n");
  msg += "X-Received: no\r\nSubject: s\r\n\r\nReceived: in the body\r\n";
  EXPECT_EQ(count_received_headers(msg), 24u);
  // Bare LF line ends work too, and the empty line still ends the header section before the third
  // field.
  EXPECT_EQ(count_received_headers("Received: a\nReceived: b\n\nReceived: c\n"), 2u);
  EXPECT_EQ(count_received_headers(""), 0u);
}

}  // namespace
}  // namespace mirvak::smtp
