// The renewal task's settings and decisions: the name list, the directory
// words, when a renewal is due, the atomic file writer, the account key file
// and the hosted-zone provider's nameserver list.
#include "acme.hpp"
#include "acme_dns.hpp"

#include "admin/dnsrecords/dnsrecords.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/keys/keyspace.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace mirvak::daemon::acme {
namespace {

namespace fs = std::filesystem;
using core::env::Source;

// The process id keeps runs at the same time apart. An ASSERT that fails leaves a test before its
// closing remove_all, so remains under the same name are deleted here and each test starts with an
// empty directory.
fs::path scratch(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("mirvak-acme-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// The stream is a temporary that is closed at the end of the statement, so the text is on file
// before the caller's next line reads it. Old content is truncated.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(AcmeSettings, DomainsAndDirectory) {
  struct Case {
    Source src;
    std::vector<std::string> domains;
  };
  // The first case shows the list's rules: blanks are trimmed, the empty piece is dropped, and
  // case, order and duplicates are kept. A variable that is set but empty gives no names;
  // MIRVAK_HELO steps in only when MIRVAK_ACME_DOMAINS is absent.
  const Case cases[] = {
      {Source{{"MIRVAK_ACME_DOMAINS", " a.example , ,B.example,a.example"}, {"MIRVAK_HELO", "h.example"}},
       {"a.example", "B.example", "a.example"}},
      {Source{{"MIRVAK_ACME_DOMAINS", ""}, {"MIRVAK_HELO", "h.example"}}, {}},
      {Source{{"MIRVAK_HELO", "h.example"}}, {"h.example"}},
  };
  for (const auto& c : cases) EXPECT_EQ(domains(c.src), c.domains);
  EXPECT_EQ(directory_url(Source{}), "https://acme-v02.api.letsencrypt.org/directory");
  EXPECT_EQ(directory_url(Source{{"MIRVAK_ACME_DIRECTORY", "staging"}}),
            "https://acme-staging-v02.api.letsencrypt.org/directory");
  // The directory word is matched with its case, so "Staging" is no keyword and comes back
  // unchanged, as a URL would.
  EXPECT_EQ(directory_url(Source{{"MIRVAK_ACME_DIRECTORY", "Staging"}}), "Staging");
  EXPECT_TRUE(enabled(Source{{"MIRVAK_ACME", "on"}}));
  for (const char* off : {"ON", "1", "yes", ""}) EXPECT_FALSE(enabled(Source{{"MIRVAK_ACME", off}})) << off;
}

TEST(AcmeRenewal, DueTable) {
  const fs::path d = scratch("due");
  const std::string cert = (d / "cert.pem").string();
  const std::string state = (d / "state").string();
  // The clock is an argument of renewal_due, which lets the cases sit exactly on the limit: 60 *
  // 86400 is 5,184,000 s, so a state of 994816000 is not due and 994815999 is.
  const std::uint64_t now = 1'000'000'000;
  struct Case {
    bool cert_exists;
    std::optional<std::string> state_text;
    bool due;
  };
  // A state text that is not a whole number counts as due: no digits, a minus sign, trailing
  // letters or overflow. Surrounding blanks, a plus sign and a newline are accepted. The future
  // case guards the unsigned arithmetic: a plain now minus state would wrap to a huge age and
  // report a renewal as due.
  const Case cases[] = {
      {false, std::to_string(now), true},                          // no certificate: due whatever the state
      {true, std::nullopt, true},                                  // no state file
      {true, "", true},  {true, "+", true}, {true, "-5", true}, {true, "12x", true},
      {true, "99999999999999999999999", true},                     // overflow
      {true, std::to_string(now - 60 * 86400), false},             // exactly 60 days: not yet
      {true, std::to_string(now - 60 * 86400 - 1), true},          // one second more
      {true, " +" + std::to_string(now - 10) + "\n", false},
      {true, std::to_string(now + 5000), false},                   // in the future: fresh
  };
  for (const auto& c : cases) {
    // The cases share both paths, so the files of the previous case must go first; otherwise a
    // case without a state file would read the one before it.
    fs::remove(cert);
    fs::remove(state);
    if (c.cert_exists) put(cert, "x");
    if (c.state_text) put(state, *c.state_text);
    EXPECT_EQ(renewal_due(state, cert, 60, now), c.due) << c.state_text.value_or("<none>");
  }
  fs::remove_all(d);
}

TEST(AcmeFiles, SecretFileAndAccountKey) {
  const fs::path d = scratch("files");
  const std::string target = (d / "key").string();
  // A link planted where a temporary file might be made receives nothing.
  const std::string victim = (d / "victim").string();
  // The link dangles, since victim does not exist. A writer that opened the fixed name key.tmp and
  // followed links would create victim, which the check further down would see.
  fs::create_symlink(victim, target + ".tmp");
  // The target already exists with a wide mode because a mode passed when opening a file applies
  // only to a newly created one. The 0600 expected below therefore can't come from simply
  // reopening and overwriting it.
  put(target, "old");
  ::chmod(target.c_str(), 0666);
  ASSERT_TRUE(write_secret_file(target, "secret", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(victim));
  std::ifstream secret_in(target);
  std::string written((std::istreambuf_iterator<char>(secret_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "secret");
  // Nothing is left beside the file but the planted link.
  std::vector<std::string> names;
  // The iterator lists directory entries themselves, so the dangling link appears too. Its order
  // is unspecified, hence the sort before comparing.
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key", "key.tmp"}));
  // A missing parent directory is reported as a failure.
  EXPECT_FALSE(write_secret_file((d / "missing" / "x").string(), "s", 0600));

  const std::string account = (d / "account.key").string();
  // The first call finds no file and creates the key, the second reads it back. Equal thumbprints
  // show that the stored key was loaded and no second one generated.
  auto made = load_or_create_account(account);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(::stat(account.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load_or_create_account(account);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->thumbprint(), made->thumbprint());
  // A damaged key file must give an error and not a fresh key, since a new key would mean another
  // ACME account and the old content would be lost.
  put(account, "not a key");
  auto bad = load_or_create_account(account);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "load account key (bad PKCS#8)");
  std::ifstream in(account);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a key");  // left untouched
  fs::remove_all(d);
}

// Hosted zones held in memory; records every write.
class FakeZones final : public HostedZoneRecords {
 public:
  std::vector<Domain> domains;
  // One line per call, in call order. The owner is kept as it was passed, so a test sees the exact
  // spelling handed on by the provider.
  std::vector<std::string> writes;
  boost::asio::awaitable<std::expected<std::vector<Domain>, std::string>> hosted_domains() override {
    co_return domains;
  }
  boost::asio::awaitable<std::expected<void, std::string>> upsert_txt(Domain zone, std::string owner,
                                                                      std::string value) override {
    writes.push_back("upsert " + zone.tenant + " " + zone.domain + " " + owner + " " + value);
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<void, std::string>> remove_txt(Domain zone, std::string owner) override {
    writes.push_back("remove " + zone.tenant + " " + zone.domain + " " + owner);
    co_return std::expected<void, std::string>{};
  }
};

TEST(AcmeHostedZones, PublishesInTheLongestZoneAndWaitsForEveryNameserver) {
  // Both servers answer from fixed text, so writes to FakeZones change nothing they serve: the
  // first has the value from the start, the second never gets it.
  net::testing::DnsZoneServer serving("_acme-challenge.mail.example.org. 60 IN TXT \"VALUE\"\n");
  net::testing::DnsZoneServer stale("_acme-challenge.mail.example.org. 60 IN TXT \"OLD\"\n");
  auto zones = std::make_shared<FakeZones>();
  // Two entries tie for the longest match. The one without a tenant comes first, yet t2 is
  // expected in the writes, so a domain with an empty tenant must be passed over.
  zones->domains = {{"t1", "example.org"}, {"", "mail.example.org"}, {"t2", "mail.example.org"}, {"t3", "org"}};
  const boost::asio::ip::udp::endpoint a(boost::asio::ip::make_address("127.0.0.1"), serving.port());
  const boost::asio::ip::udp::endpoint b(boost::asio::ip::make_address("127.0.0.1"), stale.port());

  // A limit of zero still has to allow one round of queries, or this call could not succeed; it
  // also lets the failing case below end without a long wait.
  MirvakDns one({a}, zones, std::chrono::seconds(0));
  auto ok = net::testing::run(one.set_txt("_acme-challenge.mail.example.org", "VALUE"));
  EXPECT_TRUE(ok) << ok.error();
  // The zone is found despite the capitals and the trailing dot, while the owner reaches
  // remove_txt exactly as given.
  auto cleared = net::testing::run(one.clear_txt("_acme-challenge.Mail.Example.org."));
  EXPECT_TRUE(cleared);
  EXPECT_EQ(zones->writes, (std::vector<std::string>{
                               "upsert t2 mail.example.org _acme-challenge.mail.example.org VALUE",
                               "remove t2 mail.example.org _acme-challenge.Mail.Example.org."}));

  // One nameserver with the value is not enough, and the error names only the one that lacks it.
  // This runs after the comparison of the writes because set_txt writes the record again.
  MirvakDns two({a, b}, zones, std::chrono::seconds(0));
  auto missing = net::testing::run(two.set_txt("_acme-challenge.mail.example.org", "VALUE"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "challenge TXT for _acme-challenge.mail.example.org still not served by 127.0.0.1:" +
                                 std::to_string(stale.port()) +
                                 " after 0s; the CA may query any of them, so this cannot proceed");

  auto outside = net::testing::run(one.set_txt("_acme-challenge.example.net", "V"));
  EXPECT_EQ(outside.error(), "no hosted zone serves _acme-challenge.example.net");
}

TEST(AcmeHostedZones, AnswerReader) {
  // The expected message is 12 bytes of header, 2 for "a", 8 for "example", 1 for the root and 4
  // for type and class: 27. The length is given because the literal holds NUL bytes, and the
  // literal is split because a hex escape would swallow a following letter such as a or e.
  auto q = txt_query_message(0x1234, "a.example..");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, std::string("\x12\x34\0\0\0\x01\0\0\0\0\0\0\x01" "a\x07" "example\0\0\x10\0\x01", 27));
  // Only trailing dots are dropped, so an empty label inside the name is refused, as is a label of
  // 64 bytes, one over the DNS limit of 63.
  EXPECT_FALSE(txt_query_message(1, "a..b"));
  EXPECT_FALSE(txt_query_message(1, std::string(64, 'x')));
  // The question echoed, then a TXT answer of two strings (compressed
  // owner) and an A answer, which is skipped.
  std::string m = std::string("\x12\x34\x84\0\0\x01\0\x02\0\0\0\0", 12) + q->substr(12);
  // The owner c0 0c points to offset 12, the question's name right after the header. The data
  // length 6 covers two strings of one length byte and two letters each, which the reader joins
  // into the single text "abcd".
  m += std::string("\xc0\x0c\0\x10\0\x01\0\0\0\x3c\0\x06\x02" "ab\x02" "cd", 18);
  m += std::string("\xc0\x0c\0\x01\0\x01\0\0\0\x3c\0\x04\xc0\0\x02\x01", 16);
  auto texts = txt_answers(m);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, std::vector<std::string>{"abcd"});
  // The header promises two answers, so every shorter message is malformed. Even a cut at 45,
  // right after the complete TXT record, must yield nothing rather than a partial result.
  for (std::size_t cut = 0; cut < m.size(); ++cut)
    EXPECT_FALSE(txt_answers(m.substr(0, cut))) << cut;
}

TEST(AcmeHostedZones, NameserverList) {
  struct Case {
    std::string check;
    std::string error;
  };
  // One bad piece refuses the whole list, even after a good one, and is quoted without its blanks.
  // Nameservers must be literal addresses with a port, and IPv6 needs brackets: "::1:53" alone
  // reads as an address without a port.
  const Case cases[] = {
      {"", "MIRVAK_ACME_DNS_CHECK lists no nameservers"},
      {" , ", "MIRVAK_ACME_DNS_CHECK lists no nameservers"},
      {"192.0.2.1:53, ns1.example:53", "MIRVAK_ACME_DNS_CHECK \"ns1.example:53\": invalid socket address syntax"},
      {"::1:53", "MIRVAK_ACME_DNS_CHECK \"::1:53\": invalid socket address syntax"},
  };
  kv::testing::TempDir dir;
  auto db = kv::Database::open(dir.sub("db"));
  ASSERT_TRUE(db);
  for (const auto& c : cases) {
    auto p = make_hosted_zone_provider(Source{}, c.check, *db);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.error) << c.check;
  }
  // The empty piece between the commas is skipped, and the endpoints keep the order of the text.
  auto two = MirvakDns::nameservers(" 192.0.2.1:53 ,  ,[2001:db8::1]:5353");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].port(), 53);
  EXPECT_TRUE((*two)[1].address().is_v6());
  EXPECT_TRUE(make_hosted_zone_provider(Source{}, "192.0.2.1:53", *db));
}


// The provider over a real store: the registry's domain index chooses the
// zone, the record set goes through the records' validation with its audit
// entries, and removal of a set already gone succeeds.
TEST(AcmeHostedZones, WritesIntoTheStoredZoneWithItsAudit) {
  using kv::testing::run_sync;
  kv::testing::TempDir dir;
  auto opened = kv::Database::open(dir.sub("db"));
  ASSERT_TRUE(opened);
  kv::Database db = *opened;
  // This hides the file-writing put above within the test. The coroutine uses key and value by
  // reference, which holds because run_sync returns only when the transaction has finished.
  auto put = [&](const std::string& key, const std::string& value) {
    auto r = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(key, value);
      co_return kv::Result<void>{};
    }));
    ASSERT_TRUE(r);
  };
  // Writes the index row directly as JSON text, without escaping, so name and tenant must be free
  // of quotes and backslashes.
  auto domain = [&](const std::string& name, const std::string& tenant) {
    put(store::Keyspace::domain_index(name),
        R"({"domainId":"dom-)" + name + R"(","domain":")" + name + R"(","tenant":")" + tenant + R"("})");
  };
  domain("example.org", "t1");
  domain("mail.example.org", "t2");
  domain("sub.example.org", "");
  net::testing::DnsZoneServer serving("_acme-challenge.mail.example.org. 60 IN TXT \"VALUE\"\n");
  const boost::asio::ip::udp::endpoint ns(boost::asio::ip::make_address("127.0.0.1"), serving.port());
  MirvakDns dns({ns}, store_zone_records(db), std::chrono::seconds(0));

  struct Case {
    std::string name, tenant, zone;
  };
  // The name under sub.example.org falls back to its parent, because the closer entry has no
  // tenant. A name equal to a hosted domain is served by it. "xample.org" is the tail of the text
  // "example.org" but no hosted domain, so it finds nothing; the empty zone marks that case as the
  // failing one.
  for (const Case& c : {Case{"_acme-challenge.Mail.Example.ORG.", "t2", "mail.example.org"},
                        Case{"_acme-challenge.sub.example.org", "t1", "example.org"},
                        Case{"example.org", "t1", "example.org"}, Case{"xample.org", "", ""}}) {
    auto z = net::testing::run(dns.zone_of(c.name));
    if (c.zone.empty()) {
      ASSERT_FALSE(z);
      EXPECT_EQ(z.error(), "no hosted zone serves " + c.name);
    } else {
      ASSERT_TRUE(z) << c.name << ": " << z.error();
      EXPECT_EQ(z->tenant + " " + z->domain, c.tenant + " " + c.zone) << c.name;
    }
  }

  auto set = net::testing::run(dns.set_txt("_acme-challenge.mail.example.org", "VALUE"));
  ASSERT_TRUE(set) << set.error();
  // The set is read back through the administrator's record functions and not through the
  // provider, which shows that it is stored as an ordinary record set.
  auto listed = run_sync(admin::dnsrecords::load(db, "t2", "mail.example.org"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const auto view = admin::dnsrecords::RecordView::from(listed->front());
  EXPECT_EQ(view.name + " " + view.type + " " + std::to_string(view.ttl), "_acme-challenge.mail.example.org TXT 60");
  EXPECT_EQ(view.values, std::vector<std::string>{"VALUE"});

  auto cleared = net::testing::run(dns.clear_txt("_acme-challenge.mail.example.org"));
  ASSERT_TRUE(cleared) << cleared.error();
  auto again = net::testing::run(dns.clear_txt("_acme-challenge.mail.example.org"));
  ASSERT_TRUE(again) << again.error();
  listed = run_sync(admin::dnsrecords::load(db, "t2", "mail.example.org"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // The audit trail: one upsert and one remove by system:acme (the second
  // removal found nothing and wrote nothing).
  const std::string prefix = store::Keyspace::dns_audit_prefix("t2", "mail.example.org");
  // The range covers every key that starts with the prefix. Rows come back in key order, and the
  // comparison below relies on that being the order of the writes.
  auto rows = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
    co_return co_await tr.get_range(prefix, store::Keyspace::prefix_end(prefix));
  }));
  ASSERT_TRUE(rows);
  std::vector<std::string> audit;
  for (const auto& row : rows->rows) {
    auto doc = boost::json::parse(row.value).as_object();
    // "after" holds the values left by the change: the new value after an upsert, an empty list
    // after a removal.
    audit.push_back(std::string(doc["actor"].as_string()) + " " + std::string(doc["action"].as_string()) + " " +
                    boost::json::serialize(doc["after"]));
  }
  EXPECT_EQ(audit, (std::vector<std::string>{"system:acme upsert [\"VALUE\"]", "system:acme remove []"}));

  // A name the records' validation refuses (a CNAME already there) is not
  // stored, and the refusal is named.
  auto cname = run_sync(admin::dnsrecords::upsert_rrset(
      db, "t1", "example.org", {.name = "_acme-challenge.www.example.org", .type = "CNAME",
                                .values = {"elsewhere.example.net"}, .ttl = 300},
      "client:test"));
  ASSERT_TRUE(cname);
  // The refusal comes from the write itself, so the error speaks of storing the record and not of
  // a nameserver that fails to serve it. DNS allows no other data beside a CNAME at the same name.
  auto refused = net::testing::run(dns.set_txt("_acme-challenge.www.example.org", "VALUE"));
  ASSERT_FALSE(refused);
  // rfind with position 0 matches only at the start, so this checks the prefix; the exact wording
  // after it is left open except for the reason below.
  EXPECT_EQ(refused.error().rfind("store challenge TXT: invalid: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("already has records of another type"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace mirvak::daemon::acme
