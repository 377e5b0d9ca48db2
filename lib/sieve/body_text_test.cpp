#include "sieve/body_text.hpp"
#include "sieve/eval.hpp"

#include <gtest/gtest.h>

namespace mirvak::sieve {
namespace {

TEST(SieveBodyText, BodyTestsReadTheDecodedText) {
  // "The missile is ready" in base64 inside a multipart message, and an
  // attachment whose words must not count as text.
  const std::string raw =
      "From: a@example.org\r\n"
      "Subject: plans\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
      "\r\n"
      "--b1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "VGhlIG1pc3NpbGUgaXMgcmVhZHk=\r\n"
      "--b1\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"x.bin\"\r\n"
      "\r\n"
      "coordinates\r\n"
      "--b1--\r\n";
  auto script = parse(R"(require ["body", "fileinto"];
if body :contains "missile" { fileinto "secrets"; }
elsif body :raw :contains "VGhlIG1pc3NpbGU" { fileinto "raw"; }
)");
  ASSERT_TRUE(script);
  ASSERT_TRUE(script->needs_body_text());
  const std::string text = decoded_body_text(raw);
  EXPECT_NE(text.find("The missile is ready"), std::string::npos) << text;
  EXPECT_EQ(text.find("coordinates"), std::string::npos) << text;

  MessageCtx with_text = MessageCtx::from_raw(raw, "a@example.org");
  with_text.text = text;
  EXPECT_EQ(eval(*script, with_text).mailboxes, std::vector<std::string>{"secrets"});
  // Without the decoded text only the raw test can match.
  const MessageCtx without = MessageCtx::from_raw(raw, "a@example.org");
  EXPECT_EQ(eval(*script, without).mailboxes, std::vector<std::string>{"raw"});

  // Quoted-printable Latin-1 converted to UTF-8; the cap cuts the text.
  const std::string latin =
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=E9 cr=E8me\r\n";
  EXPECT_NE(decoded_body_text(latin).find("caf\xc3\xa9 cr\xc3\xa8me"), std::string::npos);
  EXPECT_LE(decoded_body_text(latin, 4).size(), 4u);
}

}  // namespace
}  // namespace mirvak::sieve
