/*
 * Follows a report from rows through XML to the finished mail, and checks the destination rules on
 * tables of inputs. The document is judged twice, by xmllint against the schema and by searching
 * for exact fragments, since a schema-valid report can still hold wrong values. row and kSpec
 * supply the shared sample data, which tests copy and alter. The tests run xmllint and gzip
 * through the shell, so both tools must be installed.
 */
#include "mailauth/dmarc_gen.hpp"

#include "mailauth/testing/fixture.hpp"
#include "mime/message.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace mirvak::mailauth::dmarc_gen {
namespace {

std::string schema() {
  // The environment variable wins over the path compiled in, so a built test can run against a
  // source tree elsewhere.
  const char* src = std::getenv("MIRVAK_SOURCE_DIR");
  return std::string(src ? src : MIRVAK_TEST_SOURCE_DIR) + "/lib/mailauth/testdata/rua.xsd";
}

// xmllint's verdict on the document against the aggregate-report schema.
bool valid(const std::string& xml, std::string* why = nullptr) {
  std::string dir = testing::temp_dir();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(dir + "/r.xml") << xml;
  std::string cmd = "xmllint --noout --schema " + schema() + " " + dir + "/r.xml > " + dir + "/out 2>&1";
  int rc = std::system(cmd.c_str());
  // Read before the directory is removed, as the tool's output lives there.
  if (why) {
    std::ifstream in(dir + "/out");
    why->assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove_all(dir);
  // A shell that cannot find xmllint also returns nonzero, so a lacking tool fails the test
  // instead of passing it.
  return rc == 0;
}

// A message that passed through DKIM while SPF was not aligned. The three DKIM results differ so
// that their order, and the folding of SoftFail, can be seen in the XML.
AggregateRow row(std::string ip, std::uint64_t count) {
  AggregateRow r;
  r.source_ip = std::move(ip);
  r.header_from = "example.net";
  r.envelope_from = "bounce.example.net";
  r.dkim = {{"example.net", "s1", AuthResultCode::Pass}, {"other.example", "s2", AuthResultCode::SoftFail},
            {"third.example", "s3", AuthResultCode::TempError}};
  r.spf_domain = "bounce.example.net";
  r.count = count;
  r.dkim_aligned = AlignedResult::Pass;
  r.spf_aligned = AlignedResult::Fail;
  r.disposition = 0;
  r.spf_result = AuthResultCode::SoftFail;
  return r;
}

// The angle brackets and ampersand in the name force escaping. The end lies 86400 seconds, one
// day, after the begin.
const ReportSpec kSpec{"mirvak <test> & co", "dmarc@mirvak.example", "r-1", "example.net", 1800000000, 1800086400};

TEST(DmarcReport, ValidAgainstTheSchema) {
  auto record = *parse_dmarc_record("v=DMARC1; p=quarantine; adkim=s; rua=mailto:agg@example.net");
  // The second count exceeds 32 bits to reach the cap in the XML; the third address is unreadable
  // and is used further down.
  std::vector<AggregateRow> rows{row("192.0.2.1", 5), row("2001:db8::7", 4294967296ull + 5), row("not-an-ip", 1)};
  rows[0].disposition = 3;
  auto built = build_report(kSpec, record, {rows[0], rows[1]});
  std::string why;
  EXPECT_TRUE(valid(built.xml(), &why)) << why << built.xml();
  // 5 plus 4294967301: the total is not capped, although the second row's own count is.
  EXPECT_EQ(built.messages, 4294967296ull + 10);
  EXPECT_EQ(built.omitted, 0u);
  const std::string xml = built.xml();
  EXPECT_NE(xml.find("<count>4294967295</count>"), std::string::npos);
  EXPECT_NE(xml.find("<org_name>mirvak &lt;test&gt; &amp; co</org_name>"), std::string::npos);
  EXPECT_NE(xml.find("<disposition>reject</disposition>"), std::string::npos);
  EXPECT_NE(xml.find("<source_ip>2001:db8:0:0:0:0:0:7</source_ip>"), std::string::npos);
  EXPECT_EQ(xml.find("<disposition>pass</disposition>"), std::string::npos);  // a passing row reports "none"
  EXPECT_NE(xml.find("<sp>quarantine</sp>"), std::string::npos);
  // DKIM results in order, softfail written as fail.
  auto s1 = xml.find("<selector>s1</selector>"), s2 = xml.find("<selector>s2</selector>"), s3 = xml.find("<selector>s3</selector>");
  // find gives npos, the largest value, for a lacking text; with s3 known to be found, the chain
  // proves that the other two were found as well.
  ASSERT_TRUE(s1 < s2 && s2 < s3 && s3 != std::string::npos);
  // The search starts at the second selector, so it meets that entry's result. 20 is the length of
  // the text compared, which ends before the closing bracket.
  EXPECT_EQ(xml.compare(xml.find("<result>", s2), 20, "<result>fail</result"), 0);
  // A row whose address does not parse is left out and said so; without an
  // SPF domain the SPF entry is still there (the format requires it).
  auto no_source = build_report(kSpec, record, {rows[0], rows[2]});
  ASSERT_EQ(no_source.rows.size(), 1u);
  ASSERT_EQ(no_source.errors.size(), 1u);
  EXPECT_EQ(no_source.errors[0], "1 source row(s) without a readable source address omitted");
  EXPECT_TRUE(valid(no_source.xml(), &why)) << why << no_source.xml();
  rows[0].spf_domain.clear();
  auto bounce = build_report(kSpec, record, {rows[0]}).xml();
  EXPECT_NE(bounce.find("<spf>\n        <domain></domain>\n        <scope>mfrom</scope>"), std::string::npos) << bounce;
  EXPECT_TRUE(valid(bounce, &why)) << why << bounce;
}

TEST(DmarcReport, TruncatesToTheLargestSources) {
  auto record = *parse_dmarc_record("v=DMARC1; p=none");
  std::vector<AggregateRow> rows;
  // Exactly kMaxRows rows with counts 2 to 5001, so the row with count 1 added later is the one
  // smallest.
  for (int i = 0; i < 5000; ++i) rows.push_back(row("192.0.2." + std::to_string(i % 250), static_cast<std::uint64_t>(i + 2)));
  auto exact = build_report(kSpec, record, rows);
  EXPECT_EQ(exact.omitted, 0u);
  EXPECT_TRUE(exact.errors.empty());
  EXPECT_EQ(exact.rows.front().count, 2u);  // given order kept
  // Placed near the front, so it can only disappear by its count and not by its position.
  rows.insert(rows.begin() + 10, row("198.51.100.1", 1));
  auto cut = build_report(kSpec, record, rows);
  EXPECT_EQ(cut.omitted, 1u);
  EXPECT_EQ(cut.rows.size(), 5000u);
  // Crossing the limit sorts the rows, so the largest count now leads where 2 did before.
  EXPECT_EQ(cut.rows.front().count, 5001u);
  for (const auto& r : cut.rows) EXPECT_NE(r.source_ip, "198.51.100.1");
  ASSERT_EQ(cut.errors.size(), 1u);
  EXPECT_EQ(cut.errors[0], "report truncated to the 5000 highest-volume sources; 1 lower-volume source rows omitted");
  std::string why;
  EXPECT_TRUE(valid(cut.xml(), &why)) << why;
}

TEST(DmarcReport, MessageCarriesTheCompressedReport) {
  auto record = *parse_dmarc_record("v=DMARC1; p=reject");
  auto built = build_report(kSpec, record, {row("192.0.2.1", 3)});
  auto msg = report_message(built, "mx.mirvak.example", "dmarc@mirvak.example", {"agg@example.net"});
  ASSERT_TRUE(msg) << msg.error();
  auto parsed = mime::parse(*msg);
  ASSERT_TRUE(parsed.subject());
  EXPECT_EQ(*parsed.subject(), "Report Domain: example.net Submitter: mx.mirvak.example Report-ID: <r-1>");
  ASSERT_TRUE(parsed.header("Auto-Submitted"));
  // 0 doubles as "not found": the whole multipart message comes first, so an attachment inside it
  // has a higher index.
  std::size_t attached = 0;
  for (std::size_t i = 0; i < parsed.parts().size(); ++i) {
    if (parsed.part(i).media_type() != "application/gzip") continue;
    attached = i;
    EXPECT_EQ(parsed.part(i).file_name(), "mx.mirvak.example!example.net!1800000000!1800086400.xml.gz");
  }
  ASSERT_NE(attached, 0u);
  auto gz = parsed.body_bytes(attached);
  std::string dir = testing::temp_dir();
  std::ofstream(dir + "/r.xml.gz", std::ios::binary) << gz.data;
  std::string xml = testing::shell("gzip -dc " + dir + "/r.xml.gz");
  // Unpacking with the separate gzip tool shows that the attachment is a real gzip file and that
  // the XML survives compression and mail encoding byte for byte.
  EXPECT_EQ(xml, built.xml());
  EXPECT_TRUE(parsed.plain_text(10000).starts_with("DMARC aggregate report from mx.mirvak.example"));
}

// The last URI holds a no-break space in UTF-8, which a check for ASCII blanks alone would let
// through.
TEST(DmarcReport, Destinations) {
  struct Uri {
    const char* in;
    std::optional<std::string> want;
  } uris[] = {
      {"  mailto:agg@example.net  ", "agg@example.net"},
      {"MAILTO:agg@example.net", "agg@example.net"},
      {"MailTo:agg@example.net", "MailTo:agg@example.net"},
      {"agg@example.net", "agg@example.net"},
      {"mailto:agg@example.net!10m", "agg@example.net!10m"},
      {"mailto:a@b@example.net", std::nullopt},
      {"mailto:@example.net", std::nullopt},
      {"mailto:agg%x@example.net", std::nullopt},
      {"mailto:agg @example.net", std::nullopt},
      {"mailto:agg@", std::nullopt},
      {"mailto:agg\xc2\xa0@example.net", std::nullopt},
  };
  for (const auto& u : uris) EXPECT_EQ(rua_mailbox(u.in), u.want) << u.in;
  for (const char* yes : {"v=DMARC1", " V = dmarc1 ; rua=x", "v=DMARC1;"}) EXPECT_TRUE(authorises_reporting(yes)) << yes;
  // The second text has the right tag in the wrong place: v=DMARC1 has to come first.
  for (const char* no : {"v=DMARC2", "DMARC1; v=DMARC1", "", "x=DMARC1"}) EXPECT_FALSE(authorises_reporting(no)) << no;
  EXPECT_TRUE(is_internal_destination("Example.NET.", "agg@MAIL.example.net"));
  EXPECT_TRUE(is_internal_destination("example.net", "agg@example.net."));
  // Shares the ending but not a whole label; the next line has the policy domain in front instead
  // of at the end.
  EXPECT_FALSE(is_internal_destination("example.net", "agg@badexample.net"));
  EXPECT_FALSE(is_internal_destination("example.net", "agg@example.net.evil"));
  EXPECT_FALSE(is_internal_destination("example.net", "no-at-sign"));
  EXPECT_EQ(external_authorisation_names("Example.NET.", "agg@Reports.Example"),
            (std::vector<std::string>{"example.net._report._dmarc.reports.example.", "*._report._dmarc.reports.example."}));
  EXPECT_TRUE(external_authorisation_names("example.net", "nobody").empty());
}

}  // namespace
}  // namespace mirvak::mailauth::dmarc_gen
