/*
 * Feeds hand-written text and bytes built in memory to the doctor's readers and to the TLS probe's
 * certificate parser, and compares the results, in many places down to the wording of a message.
 * The listener and socket unit tests pass their text through parse_env_file first, so they also
 * depend on how it treats empty and repeated variables. Most of the larger tests loop over a local
 * table of cases, so a new rule usually means a new row. Real certificates come from make_cert,
 * while malformed ones are spelled out byte by byte. The tests share no state and can run in any
 * order.
 */
#include "quorvel/doctor.hpp"
#include "quorvel/tlsprobe.hpp"
#include "quorvel/util.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace mirvak::quorvel {
namespace {

TEST(Doctor, ListenersFromTheEnvironment) {
  const auto l = doctor::configured_listeners(
      doctor::parse_env_file("MIRVAK_IMAP_ADDR=\nMIRVAK_POP3_ADDR=\nMIRVAK_IMAPS_ADDR=[::]:993\nMIRVAK_SMTP_ADDR=0.0.0.0:25\n"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : l) keys.push_back(k + "=" + v);
  // The order is the map's byte order: "S" (0x53) sorts before "_" (0x5F), which puts
  // MIRVAK_IMAPS_ADDR ahead of MIRVAK_IMAP_ADDR.
  EXPECT_EQ(keys, (std::vector<std::string>{"MIRVAK_IMAPS_ADDR=[::]:993", "MIRVAK_IMAP_ADDR=127.0.0.1:1143",
                                            "MIRVAK_JMAP_ADDR=127.0.0.1:8080", "MIRVAK_METRICS_ADDR=127.0.0.1:9464",
                                            "MIRVAK_SMTP_ADDR=0.0.0.0:25"}));
}

TEST(Doctor, TheSocketUnitsAreComparedWithTheEnvironment) {
  // The units as the install writes them from this environment: one per listener.
  const std::string env =
      "MIRVAK_SMTP_ADDR=0.0.0.0:25\nMIRVAK_IMAP_ADDR=127.0.0.1:143\nMIRVAK_JMAP_ADDR=127.0.0.1:8080\n"
      "MIRVAK_METRICS_ADDR=127.0.0.1:9464\nMIRVAK_POP3_ADDR=\nMIRVAK_LOG=info\n";
  const auto unit = [](const std::string& address) {
    return "[Unit]\nDescription=x\n\n[Socket]\nListenStream=" + address + "\nFreeBind=true\n";
  };
  const std::map<std::string, std::string> units = {{"mirvakd-smtp.socket", unit("0.0.0.0:25")},
                                                    {"mirvakd-imap.socket", unit("127.0.0.1:143")},
                                                    {"mirvakd-jmap.socket", unit("127.0.0.1:8080")},
                                                    {"mirvakd-metrics.socket", unit("127.0.0.1:9464")}};
  const auto listed = doctor::listen_units(doctor::parse_env_file(env));
  std::vector<std::string> names;
  for (const auto& u : listed) names.push_back(u.unit + "=" + u.address);
  // The order is the function's own and not alphabetical: smtp comes before imap here, although a
  // walk over the environment map would give imap first. The empty MIRVAK_POP3_ADDR gets no unit.
  EXPECT_EQ(names, (std::vector<std::string>{"mirvakd-smtp.socket=0.0.0.0:25", "mirvakd-imap.socket=127.0.0.1:143",
                                             "mirvakd-jmap.socket=127.0.0.1:8080",
                                             "mirvakd-metrics.socket=127.0.0.1:9464"}));
  EXPECT_EQ(doctor::socket_unit_name("MIRVAK_MANAGESIEVE_TLS_ADDR"), "mirvakd-managesieve-tls.socket");
  // The single unit of an earlier install, holding every address.
  std::string legacy = "[Socket]\n";
  for (const char* a : {"0.0.0.0:25", "127.0.0.1:143", "127.0.0.1:8080", "127.0.0.1:9464"})
    legacy += std::string("ListenStream=") + a + "\n";
  // extra_env is appended to the base environment, each text in says must occur in the row's
  // detail, and none in never may.
  struct Case {
    std::string what, extra_env;
    std::map<std::string, std::string> units;
    report::Level level;
    std::vector<std::string> says, never;
  };
  // The edited metrics address shows both halves of the comparison: 9465 is wanted but not held,
  // and 9464 is held but no longer wanted, so a single edit yields two findings. The restart
  // advice may name only the unit that changed, hence mirvakd-smtp.socket under never. An added
  // listener has no installed unit to restart yet, and a single mirvakd.socket is not offered one
  // either, so in those rows the advice must not contain "systemctl restart".
  const Case cases[] = {
      {"the same addresses", "", units, report::Level::Pass,
       {"the server's socket units hold the 4 listen address(es)"}, {}},
      {"a name and port 0 are the server's to bind", "MIRVAK_POP3S_ADDR=localhost:995\nMIRVAK_IMAPS_ADDR=127.0.0.1:0\n",
       units, report::Level::Pass, {}, {}},
      {"an address edited after the install", "MIRVAK_METRICS_ADDR=127.0.0.1:9465\n", units, report::Level::Warn,
       {"not held by its socket unit (mirvakd binds them itself, and another local user can take such a port while "
        "it restarts): 127.0.0.1:9465 (MIRVAK_METRICS_ADDR, mirvakd-metrics.socket)\n",
        "held by a socket unit but no listener's (its connections wait for a server that never answers them): "
        "127.0.0.1:9464 (mirvakd-metrics.socket)\n",
        "Re-run `quorvel install --plan <plan> --yes`",
        "then: systemctl daemon-reload; systemctl restart mirvakd-metrics.socket; systemctl start mirvakd; only those "
        "ports are free for a moment)"},
       {"mirvakd-smtp.socket"}},
      {"a listener added: a unit to write, the install's", "MIRVAK_MANAGESIEVE_ADDR=0.0.0.0:4190\n", units,
       report::Level::Warn,
       {"not held by its socket unit (mirvakd binds them itself, and another local user can take such a port while "
        "it restarts): 0.0.0.0:4190 (MIRVAK_MANAGESIEVE_ADDR, mirvakd-managesieve.socket)\n"},
       {"systemctl restart"}},
      {"an earlier install's single unit with the same addresses", "", {{"mirvakd.socket", legacy}},
       report::Level::Pass, {"mirvakd.socket holds the 4 listen address(es)"}, {}},
      {"an earlier install's single unit, an address edited", "MIRVAK_JMAP_ADDR=0.0.0.0:8080\n",
       {{"mirvakd.socket", legacy}}, report::Level::Warn,
       {"0.0.0.0:8080 (MIRVAK_JMAP_ADDR, mirvakd-jmap.socket)", "127.0.0.1:8080 (mirvakd.socket)",
        "Re-run `quorvel install"},
       {"systemctl restart"}},
  };
  for (const Case& c : cases) {
    // Appending works as an override because the last duplicate of a variable wins: a row that
    // sets MIRVAK_METRICS_ADDR again replaces the base value.
    const auto row = doctor::compare_socket_units(c.units, doctor::parse_env_file(env + c.extra_env));
    EXPECT_EQ(row.name, "socket-unit") << c.what;
    EXPECT_EQ(row.level, c.level) << c.what << ": " << row.detail;
    for (const std::string& text : c.says) EXPECT_NE(row.detail.find(text), std::string::npos) << c.what << ": " << row.detail;
    for (const std::string& text : c.never) EXPECT_EQ(row.detail.find(text), std::string::npos) << c.what << ": " << row.detail;
  }
}

TEST(Doctor, MetricLines) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  const std::string n = "mirvak_parser_panics_total";
  // A name matches only as a whole, so the _created line is passed over and the 7 on the next line
  // is found. Values are brought into the unsigned range: 2.9 is cut to 2, -4 becomes 0 and 1e30
  // becomes UINT64_MAX. A missing value or an unclosed label brace gives no value instead of 0,
  // which would read as a healthy counter.
  const Case cases[] = {
      {"# HELP x\n" + n + "{kind=\"mime\"} 3\n", 3},
      {n + " 0 1700000000000\n", std::nullopt},
      {n + "_created 5\n" + n + " 7\n", 7},
      {n + " 2.9\n", 2},
      {n + "\t-4\n", 0},
      {n + " 1e30\n", UINT64_MAX},
      {n + "\n", std::nullopt},
      {n + "{broken 3\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(doctor::parse_metric(c.text, n), c.value) << c.text;
}

TEST(Doctor, BackupStatusAndAuditReaders) {
  auto s = doctor::summarize_backup_status("Backup tag: default\nThe backup on tag `default' is restorable\nnoise\n");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.summary, "Backup tag: default\nThe backup on tag `default' is restorable");
  // The words "is in progress" do not make this status count as running when the text also says
  // that no previous backups were found.
  EXPECT_FALSE(doctor::summarize_backup_status("backup is in progress\nNo previous backups found\n").running);
  std::string many;
  for (int i = 0; i < 10; ++i) many += "snapshot " + std::to_string(i) + "\n";
  // Of ten lines the ninth must be gone, so a long status text cannot flood the report.
  EXPECT_EQ(doctor::summarize_backup_status(many).summary.find("snapshot 8"), std::string::npos);

  const std::string audit = R"({"accountsSeen":12,"domainsSeen": 3,"truncated":false,"undecodable":x})";
  EXPECT_EQ(doctor::parse_audit_json(audit, "accountsSeen"), 12u);
  // The digits must follow the colon directly; the space in "domainsSeen": 3 is enough to give no
  // value.
  EXPECT_EQ(doctor::parse_audit_json(audit, "domainsSeen"), std::nullopt);
  EXPECT_EQ(doctor::parse_audit_json(audit, "undecodable"), std::nullopt);
  EXPECT_EQ(doctor::parse_audit_json(audit, "missing"), std::nullopt);
  EXPECT_EQ(doctor::first_line("\n  \n  first \nsecond"), "first");
}

using tlsprobe::Bytes;

// Builds a DER certificate whose validity bounds are offsets in seconds from now. It is signed
// with its own key whatever the two names are, so issuer_cn and subject_cn alone decide whether it
// looks self-signed to a reader that compares names.
std::vector<std::uint8_t> make_cert(const char* issuer_cn, const char* subject_cn, long not_before_offset,
                                    long not_after_offset, bool v1) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The encoded version counts from zero, so 2 means v3. Without this call the certificate stays
  // v1, whose version field DER leaves out, and the parser must then find the serial number as the
  // first element.
  if (!v1) X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), not_after_offset);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer_cn), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
  X509_set_pubkey(x.get(), key.get());
  // The signature covers all the fields set above, so signing has to come last.
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself; the bytes are copied into
  // the vector before OPENSSL_free releases it.
  const int len = i2d_X509(x.get(), &der);
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The outer SEQUENCE length spans the whole certificate, so even a cut inside the signature, well
// after the validity dates, must fail.
TEST(TlsProbe, CertificateWalk) {
  const std::int64_t now = std::time(nullptr);
  const auto self = make_cert("mail.example.com", "mail.example.com", -3600, 86400 * 30, false);
  auto v = tlsprobe::parse_cert_validity(self);
  ASSERT_TRUE(v) << v.error();
  EXPECT_TRUE(v->self_signed);
  // The five seconds of tolerance cover the clock moving on between reading now and building the
  // certificate.
  EXPECT_NEAR(static_cast<double>(v->not_before), static_cast<double>(now - 3600), 5);
  EXPECT_NEAR(static_cast<double>(v->not_after), static_cast<double>(now + 86400 * 30), 5);
  // The names differ only in their last letter and have equal length, so comparing lengths or a
  // prefix would wrongly report self-signed. This one is also v1, which covers the certificate
  // without a version field.
  const auto issued = make_cert("mail.example.con", "mail.example.com", 0, 60, true);
  v = tlsprobe::parse_cert_validity(issued);
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->self_signed);

  // Every cut of a real certificate is refused with a text, never read past its end.
  for (std::size_t n = 0; n < self.size(); ++n)
    EXPECT_FALSE(tlsprobe::parse_cert_validity(Bytes(self.data(), n))) << n;
}

TEST(TlsProbe, DerHeadersAndTimes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  // The rows go deeper step by step: first the tag and length, then the walk through serial
  // number, signature algorithm, issuer and validity. 0x85 announces five length bytes, one over
  // the limit, and 0x82 announces two where only one follows. In the issuer row an empty INTEGER
  // and an empty SEQUENCE are stepped over, and 0x31 is met where the issuer should start.
  const Case cases[] = {
      {{}, "truncated DER (no tag)"},
      {{0x30}, "truncated DER (no length)"},
      {{0x30, 0x80, 0x00}, "indefinite DER length — refused (DER forbids it)"},
      {{0x30, 0x85, 1, 1, 1, 1, 1}, "DER length longer than 4 bytes — refused"},
      {{0x30, 0x82, 0x01}, "truncated DER (short length)"},
      {{0x30, 0x03, 0x01}, "truncated DER (short content)"},
      {{0x31, 0x00}, "not a certificate (outer tag is not SEQUENCE)"},
      {{0x30, 0x02, 0x02, 0x00}, "tbsCertificate is not a SEQUENCE"},
      {{0x30, 0x04, 0x30, 0x02, 0x30, 0x00}, "expected serialNumber (tag 0x02), found tag 0x30"},
      {{0x30, 0x08, 0x30, 0x06, 0x02, 0x00, 0x30, 0x00, 0x31, 0x00}, "expected issuer (tag 0x30), found tag 0x31"},
      {{0x30, 0x0a, 0x30, 0x08, 0x02, 0x00, 0x30, 0x00, 0x30, 0x00, 0x31, 0x00}, "validity is not a SEQUENCE"},
  };
  for (const Case& c : cases) {
    auto r = tlsprobe::parse_cert_validity(c.bytes);
    // This must stop the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  const auto time = [](std::uint8_t tag, std::string_view s) {
    return tlsprobe::parse_time(tag, Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  // Two-digit years turn at 50: 49 is read as 2049 and 50 as 1950.
  EXPECT_EQ(*time(0x17, "491231235959Z"), util::civil_to_unix(2049, 12, 31, 23, 59, 59));
  EXPECT_EQ(*time(0x17, "500101000000Z"), util::civil_to_unix(1950, 1, 1, 0, 0, 0));
  // The fraction of a second is dropped, so .123 leaves the time at second 5.
  EXPECT_EQ(*time(0x18, "20300102030405.123Z"), util::civil_to_unix(2030, 1, 2, 3, 4, 5));
  EXPECT_EQ(*time(0x17, "+70101000000Z"), util::civil_to_unix(2007, 1, 1, 0, 0, 0));
  EXPECT_EQ(time(0x18, "20300102030405").error(), "GeneralizedTime \"20300102030405\" not in YYYYMMDDHHMMSSZ form");
  EXPECT_EQ(time(0x17, "4912312359Z").error(), "UTCTime \"4912312359Z\" not in YYMMDDHHMMSSZ form");
  // The length and the final Z are right here, so the text passes the form check and fails only at
  // its last pair, "5x".
  EXPECT_EQ(time(0x17, "49123123595xZ").error(), "bad time digits \"5x\"");
  EXPECT_EQ(time(0x05, "").error(), "unexpected time tag 0x05");
}

TEST(TlsProbe, ServerNameIsCheckedBeforeAnyConnection) {
  // Port 9 on a documentation address: a connection attempt would hang or
  // fail differently; the refusal must come first.
  auto r = tlsprobe::probe("192.0.2.1:9", "bad name\r\n");
  ASSERT_FALSE(r);
  // The carriage return and line feed come back escaped, which keeps the message on one line. Only
  // the start is compared, since the reason follows it.
  EXPECT_TRUE(r.error().starts_with("\"bad name\\r\\n\" is not a valid TLS server name: ")) << r.error();
}

}  // namespace
}  // namespace mirvak::quorvel
