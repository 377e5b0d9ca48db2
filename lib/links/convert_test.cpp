/*
 * Exercises the conversion through its public functions with messages assembled in memory. Small
 * builders put together multipart text around the fixed boundary b1, and tables of cases then
 * compare the chosen file names or the refusal. The bodies are sized just around the limits, so
 * the same cases pin thresholds, tie-breaking and the cap on delimiter searches. Further checks
 * cover byte offsets, decoding, dates and the exact replacement text.
 */
#include "links/convert.hpp"

#include <gtest/gtest.h>

#include "core/bytes.hpp"

namespace mirvak::links::convert {
namespace {

struct PartSpec {
  std::string headers;  // CR LF separated, without the blank line
  std::string body;
};

// The delimiter lines are always "--b1", so a caller passing its own content type must name that
// boundary for the parts to be found. The preamble line checks that text before the first
// delimiter is ignored.
std::string message(const std::vector<PartSpec>& parts, std::string ctype = "multipart/mixed; boundary=\"b1\"",
                    bool close = true) {
  std::string m = "From: a@x.test\r\nSubject: s\r\nContent-Type: " + ctype + "\r\n\r\npreamble\r\n";
  for (const auto& p : parts) m += "--b1\r\n" + p.headers + "\r\n\r\n" + p.body + "\r\n";
  if (close) m += "--b1--\r\n";
  return m;
}

PartSpec attachment(std::string name, std::size_t size) {
  // The filler has no line breaks or dashes, so the body's measured size equals the size asked
  // for.
  return {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" + name + "\"",
          std::string(size, 'x')};
}

// A refusal gives an empty list, so a case expecting names fails by comparison and does not throw.
std::vector<std::string> names(const std::variant<std::vector<Oversized>, Refusal>& got) {
  std::vector<std::string> out;
  if (const auto* v = std::get_if<std::vector<Oversized>>(&got))
    for (const auto& o : *v) out.push_back(o.filename);
  return out;
}

constexpr std::uint64_t MiB = 1048576;

TEST(ConvertOversized, Selection) {
  const PartSpec small_text{"Content-Type: text/plain", "hello"};
  struct Case {
    std::string name;
    std::string msg;
    std::uint64_t threshold, max_outbound;
    std::vector<std::string> want;
  };
  // The two limits act separately. In the equal-size case no part reaches 10 MiB, yet 27 MiB is
  // over 25 MiB, so the second round takes one. In the last two cases one byte decides: 65535 is
  // never eligible, 65536 is.
  const Case cases[] = {
      {"one big attachment", message({small_text, attachment("big.bin", 12 * MiB)}), 10 * MiB, 25 * MiB, {"big.bin"}},
      {"big inline text is chosen too",
       message({{"Content-Type: text/plain", std::string(11 * MiB, 't')}, attachment("big.bin", 12 * MiB)}), 10 * MiB,
       25 * MiB, {"attachment.bin", "big.bin"}},
      {"8 MiB inline body is left", message({{"Content-Type: text/plain", std::string(8 * MiB, 't')},
                                             attachment("big.bin", 12 * MiB)}),
       10 * MiB, 25 * MiB, {"big.bin"}},
      {"equal sizes: the later goes",
       message({attachment("a", 9 * MiB), attachment("b", 9 * MiB), attachment("c", 9 * MiB)}), 10 * MiB, 25 * MiB,
       {"c"}},
      {"65535 bytes never estimated", message({attachment("a", 65535), attachment("b", 65535)}), 10 * MiB, 65536, {}},
      {"65536 bytes can be", message({attachment("a", 65536), attachment("b", 100)}), 10 * MiB, 65536, {"a"}},
  };
  for (const auto& c : cases) {
    auto got = convert_oversized(c.msg, c.threshold, c.max_outbound);
    // An empty list of names stands for the NothingToConvert refusal.
    if (c.want.empty()) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(got)) << c.name;
      EXPECT_EQ(std::get<Refusal>(got), Refusal::NothingToConvert) << c.name;
    } else {
      EXPECT_EQ(names(got), c.want) << c.name;
    }
  }
  // Offsets: the part spans from after its delimiter line to its body end.
  const std::string m = message({small_text, attachment("big.bin", 200000)});
  // The outbound limit of 1 GiB keeps the second round out, so the 100000-byte threshold alone
  // selects the part. std::get throws on a refusal, which fails the test.
  auto got = std::get<std::vector<Oversized>>(convert_oversized(m, 100000, 1 << 30));
  ASSERT_EQ(got.size(), 1u);
  // Also shows that the CR LF before the closing delimiter is not part of the body.
  EXPECT_EQ(m.substr(got[0].body_start, got[0].body_end - got[0].body_start), std::string(200000, 'x'));
  EXPECT_TRUE(m.substr(got[0].part_start).starts_with("Content-Type: application/octet-stream"));
  EXPECT_EQ(got[0].encoding, "7bit");
  EXPECT_EQ(got[0].content_type, "application/octet-stream");
}

TEST(ConvertOversized, Refusals) {
  std::string many;
  // With the closing delimiter these parts use exactly 1024 passes; the last case adds one more
  // part and goes over.
  for (int i = 0; i < 1023; ++i) many += "--b1\r\nContent-Type: text/plain\r\n\r\nx\r\n";
  const std::string head = "Content-Type: multipart/mixed; boundary=b1\r\n\r\n";
  struct Case {
    std::string name;
    std::string msg;
    Refusal want;
  };
  // The signed case has no parts at all, so the top-level type alone must refuse it. The
  // part-level cases carry a one-byte body, showing that protection is judged regardless of size.
  const Case cases[] = {
      {"signed", message({}, "multipart/signed; boundary=b1; protocol=x"), Refusal::Signed},
      {"enveloped part",
       message({{"Content-Type: application/pkcs7-mime; smime-type=enveloped-data", "x"}}), Refusal::Encrypted},
      {"pkcs7 without smime-type", message({{"Content-Type: application/pkcs7-mime", "x"}}), Refusal::Signed},
      {"pgp", message({{"Content-Type: application/pgp-encrypted", "x"}}), Refusal::Encrypted},
      {"not multipart", "Content-Type: text/plain\r\n\r\nhello", Refusal::NotMultipart},
      {"no boundary", "Content-Type: multipart/mixed\r\n\r\nhello", Refusal::Unparseable},
      {"empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\r\n\r\nhello", Refusal::Unparseable},
      {"no header block", "Content-Type: multipart/mixed; boundary=b1", Refusal::Unparseable},
      {"one byte", "x", Refusal::Unparseable},
      {"all small", message({{"Content-Type: text/plain", "x"}}), Refusal::NothingToConvert},
      {"1023 parts", head + many + "--b1--\r\n", Refusal::NothingToConvert},
      {"1024 parts", head + many + "--b1\r\nContent-Type: text/plain\r\n\r\nx\r\n--b1--\r\n", Refusal::Unparseable},
  };
  for (const auto& c : cases) {
    // The messages are far below both limits, so a multipart one that is readable and unprotected
    // can only end in NothingToConvert.
    auto got = convert_oversized(c.msg, 10 * MiB, 25 * MiB);
    ASSERT_TRUE(std::holds_alternative<Refusal>(got)) << c.name;
    EXPECT_EQ(std::get<Refusal>(got), c.want) << c.name;
  }
  EXPECT_EQ(explain(Refusal::NotMultipart, 104857600), "The message is over the 100 MB attachment limit.");
  // Half a mebibyte over one is cut off, not rounded up.
  EXPECT_EQ(explain(Refusal::NothingToConvert, 1572864), "The message is over the 1 MB attachment limit.");
  EXPECT_TRUE(explain(Refusal::Signed, 104857600).starts_with("The message is over the 100 MB attachment limit and "
                                                              "is digitally signed."));
}

TEST(ConvertOversized, FileNames) {
  struct Case {
    std::string headers;
    std::string want;
    bool attachment;
  };
  // Each header block meets one rule of name lookup or clean-up. An unsupported charset falls back
  // to the default name, and a semicolon or "name=" inside quotes must not start a new parameter.
  // The escaped quote is first decoded and then dropped as a forbidden character, which gives
  // "ab;name=c.txt".
  const Case cases[] = {
      {"Content-Disposition: attachment; filename*=UTF-8''na%C3%AFve%20file.txt", "na\xc3\xafve file.txt", true},
      {"Content-Disposition: attachment; filename*=ISO-8859-1''na%EFve.txt", "attachment.bin", true},
      {"Content-Disposition: attachment; filename=\"../../etc/passwd\"", "etcpasswd", true},
      {"Content-Disposition: attachment; filename=\" . . \"", " ", true},
      {"Content-Disposition: attachment; filename=\"...\"", "attachment.bin", true},
      {"Content-Disposition: attachment; filename=\"" + std::string(200, 'n') + "\"", std::string(128, 'n'), true},
      {"Content-Disposition: inline", "attachment.bin", false},
      {"Content-Disposition: Attachment", "attachment.bin", true},
      {"Content-Disposition: attachment;\r\n filename=\"folded.txt\"", "folded.txt", true},
      {"Content-Type: application/pdf; name=\"by-type.pdf\"", "by-type.pdf", true},
      // Parameter names are matched whole, outside quoted values.
      {"Content-Type: application/pdf; filename=\"not-a-type-parameter.pdf\"", "attachment.bin", false},
      {"Content-Type: application/pdf; x=\"; name=evil.exe\"; name=\"good.pdf\"", "good.pdf", true},
      {"Content-Disposition: attachment; xfilename=\"other\"; filename=real.txt", "real.txt", true},
      {"Content-Disposition: attachment; filename=\"a\\\"b;name=c.txt\"", "ab;name=c.txt", true},
      {"Content-Disposition: attachment; filename*=UTF-8''right.txt; xfilename*=UTF-8''wrong.txt", "right.txt", true},
  };
  for (const auto& c : cases) {
    // The 70000-byte body passes the 65536 threshold, so the part is returned whether or not its
    // headers make it an attachment, and its name can be checked in each case.
    const std::string m = message({{c.headers, std::string(70000, 'y')}});
    auto got = convert_oversized(m, 65536, 1 << 30);
    ASSERT_TRUE(std::holds_alternative<std::vector<Oversized>>(got)) << c.headers;
    EXPECT_EQ(std::get<std::vector<Oversized>>(got)[0].filename, c.want) << c.headers;
  }
  // A part without header lines: its body starts after the blank line, and
  // header-like lines inside the body are body.
  const std::string inner = "Content-Disposition: attachment; filename=\"inner.txt\"\r\n\r\n" + std::string(70000, 'z');
  // Written out by hand because message() puts two line breaks after the headers; with empty
  // headers the second would fall into the body.
  const std::string bare = "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n\r\n" + inner + "\r\n--b1--\r\n";
  auto got = convert_oversized(bare, 65536, 1 << 30);
  ASSERT_TRUE(std::holds_alternative<std::vector<Oversized>>(got));
  const Oversized& part = std::get<std::vector<Oversized>>(got)[0];
  EXPECT_EQ(part.filename, "attachment.bin");
  // The two bytes are the CR LF that forms the whole header block.
  EXPECT_EQ(part.body_start, part.part_start + 2);
  EXPECT_EQ(bare.substr(part.body_start, part.body_end - part.body_start), inner);
  // The same field folded with a bare LF is not joined.
  EXPECT_FALSE(param(header_value("Content-Disposition: attachment;\n filename=\"x\"", "content-disposition").value(),
                     "filename"));
  // Blanks go first, leaving ". ."; then the dots go, leaving the space between them.
  EXPECT_EQ(sanitise_filename(" . . "), " ");
}

TEST(ConvertText, DecodingDatesAndReplacement) {
  EXPECT_EQ(decode_part("abc", "").value(), "abc");
  EXPECT_EQ(decode_part("abc", "8bit").value(), "abc");
  // The line break inside the data is dropped before decoding, and the encoding name is trimmed
  // and lower-cased.
  EXPECT_EQ(decode_part("aGVs\r\nbG8=", " BASE64 ").value(), "hello");
  // The same data without its padding is refused.
  EXPECT_FALSE(decode_part("aGVsbG8", "base64"));
  EXPECT_FALSE(decode_part("a=3D", "quoted-printable"));
  // 1804204800000 ms is exactly 20882 days, so this is midnight at the start of the day.
  EXPECT_EQ(human_date(1804204800000), "5 March 2027 (UTC)");
  // One millisecond before 1970 must fall on the previous day, not on 1 January.
  EXPECT_EQ(human_date(-1), "31 December 1969 (UTC)");
  const std::string part = replacement_part("r.pdf", 15728640, "https://dl.x.test/d/tok", "5 March 2027 (UTC)");
  // Comparing the whole text pins the CR LF line ends, the blank line after the headers and the
  // missing final line break.
  EXPECT_EQ(part,
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\nContent-Disposition: "
            "inline\r\n\r\nThe attachment \"r.pdf\" (15.0 MB) was too large to send by mail,\r\nso it is available as "
            "a download link instead:\r\n\r\nhttps://dl.x.test/d/tok\r\n\r\nThis link expires on 5 March 2027 "
            "(UTC).");
  // 10485760 plus 524288, divided by 1048576, gives 10 tenths, so the zero after the point is
  // still printed.
  EXPECT_NE(replacement_part("a", 1048576, "u", "d").find("(1.0 MB)"), std::string::npos);
  EXPECT_NE(replacement_part("a", 3670016, "u", "d").find("(3.5 MB)"), std::string::npos);
}

}  // namespace
}  // namespace mirvak::links::convert
