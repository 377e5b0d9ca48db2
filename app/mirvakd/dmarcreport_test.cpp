// DMARC aggregate reporting: which record governs a domain, where its report
// may go, the flush of observations into a real store, and the report run
// that reads them back, renders the report and claims it once per day.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "dmarcreport.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kv/testing/kv_testing.hpp"
#include "mailauth/testing/fixture.hpp"
#include "mime/message.hpp"
#include "net/testing/dns_zone_server.hpp"

namespace mirvak::daemon::dmarcreport {
namespace {

using kv::testing::run_sync;
using mailauth::testing::shell;

// Answers from a table and remembers every name asked.
class TableTxt : public TxtLookup {
 public:
  // Keys must be written as the code asks for them, fully qualified with a trailing dot; a key
  // such as _dmarc.example.com without it would never match.
  explicit TableTxt(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {}
  boost::asio::awaitable<std::optional<std::string>> txt(std::string name) const override {
    // Noted before the table is searched, so names that have no answer also appear in asked and
    // the tests can count every lookup.
    asked.push_back(name);
    auto it = answers_.find(name);
    if (it == answers_.end()) co_return std::nullopt;
    co_return it->second;
  }
  // Mutable because txt() is const: the job holds its lookup as a pointer to const.
  mutable std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> answers_;
};

// Records what it is given; refuses when `refusal` is set.
class RecordingSender : public ReportSender {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string from, std::vector<std::string> rcpts,
                                                                std::string message) override {
    // Recorded before the refusal check, so a refused attempt also counts in calls.
    calls.push_back({std::move(from), std::move(rcpts), std::move(message)});
    if (refusal) co_return std::unexpected(*refusal);
    co_return std::expected<void, std::string>{};
  }
  struct Call {
    std::string from;
    std::vector<std::string> rcpts;
    std::string message;
  };
  std::vector<Call> calls;
  // Stays in force for each later send until a test resets it.
  std::optional<std::string> refusal;
};

// Builds a job with fixed identity strings, which the tests look for again in the file name and
// the XML. The floor is 1 so that a single message is enough for a report; a test of the floor
// raises min_messages itself.
ReportJob job_with(std::shared_ptr<const TxtLookup> txt, std::shared_ptr<ReportSender> sender, store::Store store) {
  return ReportJob{.txt = std::move(txt),
                   .sender = std::move(sender),
                   .org_name = "Mirvak Test",
                   .submitter = "mx.mirvak.test",
                   .from = "dmarc@mirvak.test",
                   .contact = "postmaster@mirvak.test",
                   .store = std::move(store),
                   .min_messages = 1};
}

// The walk drops one leading label at a time and stops once two labels are left. For
// a.b.example.com that makes three lookups: the name itself, b.example.com and example.com; com is
// not asked, although the table holds a record for it.
TEST(DmarcPolicy, DiscoveryWalksUpToTheLastTwoLabels) {
  const std::string sub_record = "v=DMARC1; p=quarantine; rua=mailto:a@sub.example.com";
  const std::string org_record = "v=DMARC1; p=reject; rua=mailto:b@example.com";
  struct Case {
    const char* name;
    std::string domain;
    std::map<std::string, std::string> txt;
    std::optional<std::string> want_rua;  // first rua of the record found
    std::vector<std::string> asked;
  } cases[] = {
      {"no dot: no record, no lookup", "localhost", {{"_dmarc.localhost.", org_record}}, std::nullopt, {}},
      {"own record first", "sub.example.com",
       {{"_dmarc.sub.example.com.", sub_record}, {"_dmarc.example.com.", org_record}}, "mailto:a@sub.example.com",
       {"_dmarc.sub.example.com."}},
      {"parent record governs a deeper name; never the last label alone", "a.b.example.com",
       {{"_dmarc.example.com.", org_record}, {"_dmarc.com.", sub_record}}, "mailto:b@example.com",
       {"_dmarc.a.b.example.com.", "_dmarc.b.example.com.", "_dmarc.example.com."}},
      {"a text that is no DMARC record does not stop the walk", "sub.example.com",
       {{"_dmarc.sub.example.com.", "google-site-verification=abc"}, {"_dmarc.example.com.", org_record}},
       "mailto:b@example.com", {"_dmarc.sub.example.com.", "_dmarc.example.com."}},
      {"nothing anywhere", "x.example.org", {}, std::nullopt, {"_dmarc.x.example.org.", "_dmarc.example.org."}},
  };
  for (const auto& c : cases) {
    auto txt = std::make_shared<TableTxt>(c.txt);
    // These cases store nothing; the database exists because a job cannot be built without a
    // store. A fresh lookup per case keeps asked limited to that case.
    kv::testing::TempDir dir;
    auto db = kv::Database::open(dir.sub("db"), {});
    ASSERT_TRUE(db);
    const ReportJob job = job_with(txt, std::make_shared<RecordingSender>(), store::Store(*db, nullptr));
    auto policy = run_sync(job.policy_for(c.domain));
    if (c.want_rua) {
      // ASSERT rather than EXPECT, since the next lines dereference the policy and read the front
      // of rua.
      ASSERT_TRUE(policy) << c.name;
      ASSERT_FALSE(policy->record.rua.empty()) << c.name;
      EXPECT_EQ(policy->record.rua.front(), *c.want_rua) << c.name;
      // The domain that published the record: the last name asked.
      EXPECT_EQ("_dmarc." + policy->domain + ".", c.asked.back()) << c.name;
    } else {
      EXPECT_FALSE(policy) << c.name;
    }
    // Compares the whole sequence, so an additional lookup, a missing one or a changed order fails
    // the case.
    EXPECT_EQ(txt->asked, c.asked) << c.name;
    db->close();
  }
}

// A mailbox outside the reported domain is accepted only if its own domain publishes a consent
// text, looked up first under the specific name and then under the wildcard. Each case checks both
// the accepted mailboxes and the exact lookups spent on them.
TEST(DmarcPolicy, DestinationsNeedConsentOutsideTheReportedDomain) {
  const std::string consent = "v=DMARC1";
  struct Case {
    const char* name;
    std::string domain;
    std::string rua;  // the record's rua value
    std::map<std::string, std::string> txt;
    // Mailbox and size limit in bytes, in the order of the record; 0 means that the URI named no
    // limit. The mailbox keeps the spelling of the record even though the lookup names are lower
    // case.
    std::vector<Destination> want;
    std::vector<std::string> asked;
  } cases[] = {
      {"inside the domain and below it: no lookup", "example.com",
       "mailto:agg@example.com,mailto:x@reports.EXAMPLE.com.", {},
       {{"agg@example.com", 0}, {"x@reports.EXAMPLE.com.", 0}}, {}},
      {"another domain without consent is refused", "example.com", "mailto:agg@reports.example.net", {}, {},
       {"example.com._report._dmarc.reports.example.net.", "*._report._dmarc.reports.example.net."}},
      {"the specific consent name is asked first and suffices", "Example.COM", "mailto:agg@Reports.Example.NET",
       {{"example.com._report._dmarc.reports.example.net.", consent}}, {{"agg@Reports.Example.NET", 0}},
       {"example.com._report._dmarc.reports.example.net."}},
      {"the wildcard consent name", "example.com", "mailto:agg@example.net",
       {{"*._report._dmarc.example.net.", "v = dmarc1 ; rest"}}, {{"agg@example.net", 0}},
       {"example.com._report._dmarc.example.net.", "*._report._dmarc.example.net."}},
      {"a parent of a reported subdomain is external", "sub.example.com", "mailto:agg@example.com", {}, {},
       {"sub.example.com._report._dmarc.example.com.", "*._report._dmarc.example.com."}},
      {"consent texts that do not authorise", "example.com",
       "mailto:a@one.example,mailto:b@two.example,mailto:c@three.example",
       {{"example.com._report._dmarc.one.example.", "v=DMARC1x"},
        {"example.com._report._dmarc.two.example.", "p=none; v=DMARC1"},
        {"example.com._report._dmarc.three.example.", ""}},
       {},
       {"example.com._report._dmarc.one.example.", "*._report._dmarc.one.example.",
        "example.com._report._dmarc.two.example.", "*._report._dmarc.two.example.",
        "example.com._report._dmarc.three.example.", "*._report._dmarc.three.example."}},
      {"at most two; later URIs cost no lookup", "example.com",
       "mailto:a@example.com,mailto:b@example.com,mailto:c@example.net", {},
       {{"a@example.com", 0}, {"b@example.com", 0}}, {}},
      {"a repeated mailbox keeps its first size limit", "example.com",
       "mailto:a@example.com!10m,mailto:a@example.com!1k,mailto:c@example.com!50k", {},
       {{"a@example.com", 10ull << 20}, {"c@example.com", 50ull << 10}}, {}},
      {"URIs without a mailbox are passed over", "example.com",
       "mailto:a@b@example.com,mailto:x%y@example.com,mailto:@example.com,mailto:a@,https://example.com/r,"
       "mailto:ok@example.com",
       {}, {{"ok@example.com", 0}}, {}},
  };
  for (const auto& c : cases) {
    auto txt = std::make_shared<TableTxt>(c.txt);
    kv::testing::TempDir dir;
    auto db = kv::Database::open(dir.sub("db"), {});
    ASSERT_TRUE(db);
    const ReportJob job = job_with(txt, std::make_shared<RecordingSender>(), store::Store(*db, nullptr));
    // The URI list goes through the real record parser, so these cases also depend on how it
    // splits the commas and keeps the size suffixes.
    auto record = mailauth::parse_dmarc_record("v=DMARC1; p=none; rua=" + c.rua);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(run_sync(job.authorised_destinations(c.domain, *record)), c.want) << c.name;
    EXPECT_EQ(txt->asked, c.asked) << c.name;
    db->close();
  }
}

// A suffix after the exclamation mark is a number with an optional unit in powers of 1024, in
// either case: 2K is 2 * 1024 = 2048. Values too large for 64 bits saturate: 20000000t is about
// 2.2e19, above the maximum of about 1.8e19. A suffix that is no number stays part of the URI, and
// the limit is 0.
TEST(DmarcPolicy, SizeLimits) {
  struct Case {
    std::string in, uri;
    std::uint64_t limit;
  } cases[] = {
      {"mailto:a@x.example", "mailto:a@x.example", 0},
      {"mailto:a@x.example!100", "mailto:a@x.example", 100},
      {"mailto:a@x.example!2K", "mailto:a@x.example", 2048},
      {"mailto:a@x.example!1t", "mailto:a@x.example", 1ull << 40},
      {"mailto:a@x.example!99999999999999999999", "mailto:a@x.example", ~0ull},
      {"mailto:a@x.example!20000000t", "mailto:a@x.example", ~0ull},
      {"mailto:a@x.example!x", "mailto:a@x.example!x", 0},
      {"mailto:a@x.example!", "mailto:a@x.example!", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(split_size_limit(c.in), std::make_pair(c.uri, c.limit)) << c.in;
}

// The daemon's lookup against a real name server. The strings of one record
// are joined in order; two records are joined in the order of the answer,
// which the resolver may vary.
TEST(DmarcPolicy, LiveTxtJoinsRecordsAndFindsNothingElse) {
  net::testing::DnsZoneServer dns(
      "_dmarc.one.example. 60 IN TXT \"v=DMARC1; \" \"p=none; \" \"rua=mailto:a@one.example\"\n"
      "_dmarc.two.example. 60 IN TXT \"v=DMARC1; p=none; \"\n"
      "_dmarc.two.example. 60 IN TXT \"rua=mailto:a@two.example\"\n"
      "a.example. 60 IN A 192.0.2.1\n");
  net::ResolverConfig config;
  // Points the resolver at the local zone server, so the answers come from the zone text above and
  // not from the network of the machine.
  config.upstreams = {dns.upstream()};
  auto live = LiveTxt::from_system(config);
  ASSERT_TRUE(live) << live.error();
  // Asked without the final dot, unlike the names below; both spellings have to work.
  EXPECT_EQ(run_sync((*live)->txt("_dmarc.one.example")), "v=DMARC1; p=none; rua=mailto:a@one.example");
  const auto two = run_sync((*live)->txt("_dmarc.two.example."));
  ASSERT_TRUE(two);
  EXPECT_TRUE(*two == "v=DMARC1; p=none; rua=mailto:a@two.example" ||
              *two == "rua=mailto:a@two.examplev=DMARC1; p=none; ")
      << *two;
  // This name exists but has only an address record. The lookup must give the same empty result as
  // for a name that does not exist, not an error.
  EXPECT_EQ(run_sync((*live)->txt("a.example.")), std::nullopt);
  EXPECT_EQ(run_sync((*live)->txt("absent.example.")), std::nullopt);
}

// Builds an observation in which one domain serves as header sender, envelope sender, SPF domain
// and DKIM domain. The policy results use 0 for pass and 1 for fail.
mailauth::DmarcObservation observation(std::string from, std::string source, bool dkim_pass, bool spf_pass) {
  mailauth::DmarcObservation o;
  o.source = std::move(source);
  o.header_from = from;
  o.envelope_from = from;
  // One passing mechanism is enough: the disposition is 1 only when both DKIM and SPF fail.
  o.disposition = dkim_pass || spf_pass ? 0 : 1;
  o.dkim_eval = dkim_pass ? 0 : 1;
  o.spf_eval = spf_pass ? 0 : 1;
  o.spf_domain = from;
  // The field is a plain byte, unlike the result in the DKIM entry below, which keeps the enum
  // type; hence the cast.
  o.spf_result = static_cast<std::uint8_t>(spf_pass ? mailauth::AuthResultCode::Pass : mailauth::AuthResultCode::Fail);
  o.dkim = {{from, "s1", dkim_pass ? mailauth::AuthResultCode::Pass : mailauth::AuthResultCode::Fail}};
  return o;
}

// Gives each test its own database on disk and one sender that collects the messages of all jobs.
// Tests put observations in through deliver() or a flush of their own, then run a job built by
// job() and look at the summary and at sender_.
class ReportRun : public ::testing::Test {
 protected:
  // Days are counted from the Unix epoch, so day 20000 starts at 20000 * 86400 = 1728000000.
  static constexpr std::uint64_t kDay = 20000;
  // Half an hour after the observed day has ended: 20001 * 86400 + 1800 = 1728088200.
  static constexpr std::uint64_t kNow = (kDay + 1) * 86400 + 1800;

  ReportRun() { open(); }
  ~ReportRun() override { close(); }
  void open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    // Throws because the tests dereference db_ and store_ without checking them; going on with
    // empty optionals would be undefined behaviour.
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
    store_ = store::Store(*db_, nullptr);
  }
  void close() {
    // The store works on the database, so it goes first. Both optionals end up empty, which lets
    // open() follow and makes a second call, such as the one from the destructor, do nothing.
    store_.reset();
    if (db_) db_->close();
    db_.reset();
  }

  // Records `n` copies of the observation on `day` and flushes them.
  void deliver(std::uint64_t day, const mailauth::DmarcObservation& o, int n) {
    // Equal observations are merged into one tuple with a count, so the limit of 100 is not used
    // up by a large n.
    mailauth::DmarcAggregator aggregator(100);
    for (int i = 0; i < n; ++i) aggregator.record(day, o);
    // The aggregator is passed along with its drained content so that the flush has somewhere to
    // put back what it could not write.
    auto flushed = run_sync(flush_dmarc_observations(*store_, aggregator, aggregator.drain()));
    // A failure here returns from deliver() only; the calling test continues.
    ASSERT_TRUE(flushed) << flushed.error().to_string();
  }

  // Each job gets a lookup table of its own, but all share sender_, so calls accumulate over the
  // jobs of a test.
  ReportJob job(std::map<std::string, std::string> txt) { return job_with(std::make_shared<TableTxt>(txt), sender_, *store_); }

  // Declared before the database so that it is destroyed after it. The directory also outlives
  // close() and open(), which is how a reopened database finds the earlier data.
  kv::testing::TempDir dir_;
  std::optional<kv::Database> db_;
  std::optional<store::Store> store_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
};

// The gzip attachment of a report message, uncompressed.
std::string report_xml(const std::string& message, std::string* file_name = nullptr) {
  auto parsed = mime::parse(message);
  for (std::size_t i = 0; i < parsed.parts().size(); ++i) {
    if (parsed.part(i).media_type() != "application/gzip") continue;
    if (file_name) *file_name = parsed.part(i).file_name().value_or("");
    const std::string dir = mailauth::testing::temp_dir();
    // The stream is a temporary that ends with this statement, which writes out and closes the
    // file before gzip reads it.
    std::ofstream(dir + "/r.xml.gz", std::ios::binary) << parsed.body_bytes(i).data;
    // Unpacking and removal share one command, because the directory is no longer needed once the
    // output has been captured.
    return shell("gzip -dc " + dir + "/r.xml.gz; rm -rf " + dir);
  }
  // Without a gzip part the result is empty. Checks that a text is absent pass on an empty string,
  // so callers also need one that requires content, such as the count or the schema.
  return {};
}

// xmllint's verdict against the aggregate-report schema kept with the tests.
bool schema_valid(const std::string& xml, std::string* why) {
  // The environment variable lets the tests run against a source tree at another place than the
  // one compiled in.
  const char* src = std::getenv("MIRVAK_SOURCE_DIR");
  const std::string schema = std::string(src ? src : MIRVAK_TEST_SOURCE_DIR) + "/lib/mailauth/testdata/rua.xsd";
  const std::string dir = mailauth::testing::temp_dir();
  std::ofstream(dir + "/r.xml") << xml;
  *why = shell("xmllint --noout --schema " + schema + " " + dir + "/r.xml 2>&1; echo rc=$?; rm -rf " + dir);
  // The command prints the exit status of xmllint before rm can replace it, so the output ends in
  // rc=0 only for a valid report. Error output is merged in, so why explains a refusal.
  return why->ends_with("rc=0\n");
}

// The sum of the <count> elements of a report.
std::uint64_t counted(const std::string& xml) {
  std::uint64_t sum = 0;
  // The 7 is the length of the opening tag; stoull then reads the digits and stops at the closing
  // tag. A report without such an element gives 0.
  for (std::size_t at = xml.find("<count>"); at != std::string::npos; at = xml.find("<count>", at + 1))
    sum += std::stoull(xml.substr(at + 7));
  return sum;
}

TEST_F(ReportRun, ReportsEachDomainOnceToItsAuthorisedDestinations) {
  // pass.example: two sources, five messages, its own mailbox and an
  // external one that consented. unauth.example: only an external mailbox
  // without consent. norua.example: a record without rua. none.example: no
  // record. few.example: below the floor.
  deliver(kDay, observation("pass.example", "192.0.2.1", true, true), 3);
  // Passes by SPF alone and comes from a second address, so it needs a row of its own beside the
  // three messages above.
  deliver(kDay, observation("pass.example", "2001:db8::7", false, true), 2);
  deliver(kDay, observation("unauth.example", "192.0.2.2", true, false), 4);
  deliver(kDay, observation("norua.example", "192.0.2.3", true, true), 2);
  deliver(kDay, observation("none.example", "192.0.2.4", false, false), 2);
  // One message, against the floor of 2 set below.
  deliver(kDay, observation("few.example", "192.0.2.5", true, true), 1);
  // Its source address must not turn up in the report for kDay.
  deliver(kDay + 1, observation("pass.example", "192.0.2.9", true, true), 7);  // another day

  // The counts live in the store: a new database handle sees them.
  close();
  open();

  const std::map<std::string, std::string> txt = {
      {"_dmarc.pass.example.", "v=DMARC1; p=reject; rua=mailto:agg@pass.example,mailto:dmarc@reports.example"},
      {"pass.example._report._dmarc.reports.example.", "v=DMARC1"},
      {"_dmarc.unauth.example.", "v=DMARC1; p=none; rua=mailto:dmarc@reports.example"},
      {"_dmarc.norua.example.", "v=DMARC1; p=none"},
      {"_dmarc.few.example.", "v=DMARC1; p=none; rua=mailto:a@few.example"},
  };
  ReportJob j = job(txt);
  j.min_messages = 2;
  auto first = run_sync(j.run_for_day(kDay, kNow));
  ASSERT_TRUE(first) << first.error();
  // Each of the five domains falls into exactly one group: 1 + 2 + 1 + 1 = 5. A missing record and
  // a record without rua both count as no_rua.
  EXPECT_EQ(*first, (RunSummary{.domains = 5, .sent = 1, .no_rua = 2, .below_floor = 1, .unauthorised = 1}));

  ASSERT_EQ(sender_->calls.size(), 1u);
  const auto& call = sender_->calls[0];
  EXPECT_EQ(call.from, "dmarc@mirvak.test");
  EXPECT_EQ(call.rcpts, (std::vector<std::string>{"agg@pass.example", "dmarc@reports.example"}));
  std::string name;
  const std::string xml = report_xml(call.message, &name);
  // The period is inclusive: it ends at 23:59:59, that is 1728000000 + 86399 = 1728086399, one
  // second before the next day.
  const std::string begin = std::to_string(kDay * 86400), end = std::to_string(kDay * 86400 + 86399);
  EXPECT_EQ(name, "mx.mirvak.test!pass.example!" + begin + "!" + end + ".xml.gz");
  std::string why;
  EXPECT_TRUE(schema_valid(xml, &why)) << why << xml;
  // 3 + 2 messages; the 7 of the following day are not included.
  EXPECT_EQ(counted(xml), 5u) << xml;
  EXPECT_NE(xml.find("<report_id>pass.example:" + std::to_string((kDay + 1) * 86400) + "</report_id>"),
            std::string::npos);
  EXPECT_NE(xml.find("<org_name>Mirvak Test</org_name>"), std::string::npos);
  EXPECT_NE(xml.find("<email>postmaster@mirvak.test</email>"), std::string::npos);
  // The address was recorded as 2001:db8::7, but the report has to write out all eight groups.
  EXPECT_NE(xml.find("<source_ip>2001:db8:0:0:0:0:0:7</source_ip>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("192.0.2.9"), std::string::npos);

  // The same day again: nothing more is sent.
  auto second = run_sync(j.run_for_day(kDay, kNow + 3600));
  ASSERT_TRUE(second) << second.error();
  // Only the sent report moves, from sent to already_sent; the other domains are judged anew and
  // land in the same groups as before.
  EXPECT_EQ(*second, (RunSummary{.domains = 5, .no_rua = 2, .below_floor = 1, .unauthorised = 1, .already_sent = 1}));
  EXPECT_EQ(sender_->calls.size(), 1u);

  // A day without observations.
  auto empty = run_sync(j.run_for_day(kDay - 5, kNow));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RunSummary{});
}

// A destination whose limit is smaller than the report is dropped. For big.example the mailbox
// without a limit remains; for tiny.example limits of 500 and 10 bytes leave nobody, so nothing is
// sent and the domain counts as unauthorised.
TEST_F(ReportRun, SizeLimitsChooseTheDestinations) {
  deliver(kDay, observation("big.example", "192.0.2.1", true, true), 2);
  deliver(kDay, observation("tiny.example", "192.0.2.1", true, true), 2);
  auto run = run_sync(job({
                              {"_dmarc.big.example.", "v=DMARC1; p=none; rua=mailto:all@big.example,mailto:small@big.example!100"},
                              {"_dmarc.tiny.example.", "v=DMARC1; p=none; rua=mailto:a@tiny.example!500,mailto:b@tiny.example!10"},
                          })
                          .run_for_day(kDay, kNow));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(*run, (RunSummary{.domains = 2, .sent = 1, .unauthorised = 1}));
  ASSERT_EQ(sender_->calls.size(), 1u);
  EXPECT_EQ(sender_->calls[0].rcpts, std::vector<std::string>{"all@big.example"});
  const auto parsed = mime::parse(sender_->calls[0].message);
  const mime::Header* to = parsed.header("To");
  ASSERT_TRUE(to);
  EXPECT_NE(to->value.find("all@big.example"), std::string_view::npos);
  // The dropped mailbox must be missing from the visible header too, not just from the envelope
  // recipients.
  EXPECT_EQ(to->value.find("small@"), std::string_view::npos) << to->value;
}

TEST_F(ReportRun, ARefusedReportIsTriedAgainByTheNextPassAndSentOnce) {
  deliver(kDay, observation("pass.example", "192.0.2.1", true, true), 1);
  sender_->refusal = "451 4.3.0 try later";
  ReportJob j = job({{"_dmarc.pass.example.", "v=DMARC1; p=none; rua=mailto:a@pass.example"}});
  auto first = run_sync(j.run_for_day(kDay, kNow));
  ASSERT_TRUE(first);
  // A refusal counts as a failure of that domain, but the run as a whole still succeeds. The day
  // must not stay claimed, or the next pass would report already_sent.
  EXPECT_EQ(*first, (RunSummary{.domains = 1, .failures = 1}));
  sender_->refusal.reset();
  auto second = run_sync(j.run_for_day(kDay, kNow + 600));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (RunSummary{.domains = 1, .sent = 1}));
  auto third = run_sync(j.run_for_day(kDay, kNow + 1200));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (RunSummary{.domains = 1, .already_sent = 1}));
  // One refused and one accepted attempt; the third pass does not reach the sender.
  EXPECT_EQ(sender_->calls.size(), 2u);
}

TEST_F(ReportRun, SubdomainMailIsReportedForTheDomainThatPublishedTheRecord) {
  // Mail from two subdomains and the domain itself, governed by the
  // organisational domain's record: one report about pass.example, sent to
  // its own rua mailbox (no consent record needed), its rows from all three.
  deliver(kDay, observation("a.pass.example", "192.0.2.1", true, true), 2);
  deliver(kDay, observation("b.a.pass.example", "192.0.2.2", false, true), 1);
  deliver(kDay, observation("pass.example", "192.0.2.3", true, true), 1);
  ReportJob j = job({{"_dmarc.pass.example.", "v=DMARC1; p=quarantine; rua=mailto:agg@pass.example"}});
  auto run = run_sync(j.run_for_day(kDay, kNow));
  ASSERT_TRUE(run) << run.error();
  // The summary counts the three sender domains, while sent counts reports, and the three share
  // one.
  EXPECT_EQ(*run, (RunSummary{.domains = 3, .sent = 1}));
  ASSERT_EQ(sender_->calls.size(), 1u);
  EXPECT_EQ(sender_->calls[0].rcpts, std::vector<std::string>{"agg@pass.example"});
  const std::string xml = report_xml(sender_->calls[0].message);
  // Matches the line break and indentation of the rendered XML, so a change of layout breaks this
  // check even if the content is right.
  EXPECT_NE(xml.find("<policy_published>\n    <domain>pass.example</domain>"), std::string::npos) << xml;
  // 2 + 1 + 1 messages from the three sender domains.
  EXPECT_EQ(counted(xml), 4u) << xml;
  // The row keeps the sender domain as it was seen, although the report is about its parent.
  EXPECT_NE(xml.find("<header_from>b.a.pass.example</header_from>"), std::string::npos) << xml;
  std::string why;
  EXPECT_TRUE(schema_valid(xml, &why)) << why << xml;
}

// A pass takes the day number of its time and reports the day before. It returns no summary here,
// so the number of messages sent is the evidence.
TEST_F(ReportRun, PassesThroughTheDayReportTheDayBefore) {
  deliver(kDay, observation("pass.example", "192.0.2.1", true, true), 1);
  ReportJob j = job({{"_dmarc.pass.example.", "v=DMARC1; p=none; rua=mailto:a@pass.example"}});
  // This time lies in day 0, which has no day before it; a plain subtraction on unsigned values
  // would wrap around.
  run_sync(report_pass(j, 86399));                      // before the second day: nothing
  // Still within kDay, so this pass looks at kDay - 1, for which nothing was recorded.
  run_sync(report_pass(j, kDay * 86400 + 86399));       // the day itself is not over
  EXPECT_TRUE(sender_->calls.empty());
  run_sync(report_pass(j, (kDay + 1) * 86400));         // 00:00 of the next day
  run_sync(report_pass(j, (kDay + 1) * 86400 + 86399)); // 23:59:59: already sent
  EXPECT_EQ(sender_->calls.size(), 1u);
}

TEST_F(ReportRun, OnlyTheBusiestFiveHundredDomainsAreReported) {
  // 501 domains, d000 with the most messages, d500 tied with d499 and last
  // in byte order: d500 is left out.
  mailauth::DmarcAggregator aggregator(1000);
  for (int i = 0; i <= 500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%03d.example", i);
    aggregator.record(kDay, observation(name, "192.0.2.1", true, true));
    // The second message puts d000 first by count; the other 500 domains tie at one message each
    // and are ordered by name.
    if (i == 0) aggregator.record(kDay, observation(name, "192.0.2.1", true, true));
  }
  ASSERT_TRUE(run_sync(flush_dmarc_observations(*store_, aggregator, aggregator.drain())));
  // With no records at all, each domain that is kept ends as no_rua after a single lookup. The
  // list of names asked therefore shows which domains were kept and in what order.
  auto txt = std::make_shared<TableTxt>(std::map<std::string, std::string>{});
  const ReportJob j = job_with(txt, sender_, *store_);
  auto run = run_sync(j.run_for_day(kDay, kNow));
  ASSERT_TRUE(run);
  // 500 domains looked up plus 1 over the cap make the 501 counted.
  EXPECT_EQ(*run, (RunSummary{.domains = 501, .no_rua = 500, .over_cap = 1}));
  ASSERT_FALSE(txt->asked.empty());
  EXPECT_EQ(txt->asked.front(), "_dmarc.d000.example.");
  EXPECT_EQ(txt->asked.back(), "_dmarc.d499.example.");
}

// A flush whose commit is reported unknown is rerun by the store's retry
// loop: the day's counts come out once whether or not that commit went
// through, and the flush reports success with nothing put back.
TEST_F(ReportRun, FlushAfterAnUnknownCommitResultCountsOnce) {
  const auto o = observation("once.example", "192.0.2.9", true, false);
  std::uint64_t want = 0;
  // The two faults differ in whether the commit took effect before its result was lost. Rerunning
  // blindly would count the first kind twice, and giving up would lose the second. The last round
  // repeats the first kind on top of data already stored.
  for (auto fault : {kv::CommitFault::unknown_after_apply, kv::CommitFault::unknown_before_apply,
                     kv::CommitFault::unknown_after_apply}) {
    SCOPED_TRACE(static_cast<int>(fault));
    // New in each round, so the store alone carries counts from one round to the next.
    mailauth::DmarcAggregator aggregator(100);
    for (int i = 0; i < 3; ++i) aggregator.record(kDay, o);
    // Set directly before the flush so that it strikes the commit of that flush.
    db_->inject_commit_fault(fault);
    auto flushed = run_sync(flush_dmarc_observations(*store_, aggregator, aggregator.drain()));
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    EXPECT_EQ(flushed->tuples, 1u);
    EXPECT_EQ(flushed->retried, 0u);
    // Anything put back would be written again by a later flush and counted twice.
    EXPECT_TRUE(aggregator.drain().empty());
    // The stored total must go 3, 6, 9.
    want += 3;
    auto stored = run_sync(dmarc_observations_for_day(*store_, kDay));
    ASSERT_TRUE(stored);
    // The rounds record the same observation, so they add to one stored tuple instead of creating
    // three.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().count, want);
  }
}

TEST_F(ReportRun, FlushWritesInChunksAndAddsUp) {
  mailauth::DmarcAggregator aggregator(10000);
  for (int i = 0; i < 4500; ++i)
    aggregator.record(kDay, observation("many.example", "10.0." + std::to_string(i / 250) + "." +
                                                            std::to_string(i % 250), true, true));
  // Repeats the source made for i = 0, so there are 4501 messages but still 4500 distinct tuples.
  aggregator.record(kDay, observation("many.example", "10.0.0.0", true, true));
  auto flushed = run_sync(flush_dmarc_observations(*store_, aggregator, aggregator.drain()));
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  EXPECT_EQ(flushed->tuples, 4500u);
  EXPECT_EQ(flushed->messages, 4501u);
  EXPECT_EQ(flushed->retried, 0u);
  // A second process's flush of the same observation adds to it.
  deliver(kDay, observation("many.example", "10.0.0.0", true, true), 3);
  auto stored = run_sync(dmarc_observations_for_day(*store_, kDay));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 4500u);
  std::uint64_t total = 0;
  for (const auto& s : *stored) {
    total += s.count;
    if (s.observation.source == "10.0.0.0") {
      // 1 from the loop, 1 from the repeat and 3 from the second flush.
      EXPECT_EQ(s.count, 5u);
    }
  }
  // 4501 messages from the first flush plus 3 from the second.
  EXPECT_EQ(total, 4504u);
  auto grouped = group(*stored);
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped["many.example"].messages, 4504u);
  // Grouping by domain adds up the messages but keeps one row per distinct observation.
  EXPECT_EQ(grouped["many.example"].rows.size(), 4500u);
}

// Encodes and decodes an observation, then alters single bytes of the encoded record to check that
// the decoder refuses what the encoder would not write.
TEST(DmarcObservationRecord, RoundTripsAndRefusesMalformedRecords) {
  // Normalised before encoding, so that the decoded value can be compared directly with o; the
  // input has mixed case and padding on purpose.
  auto o = mailauth::normalise(observation("Pass.Example", " 192.0.2.1 ", true, false));
  o.dkim.push_back({"other.example", "s2", mailauth::AuthResultCode::TempError});
  const std::string record = mailauth::encode(o);
  auto back = mailauth::decode_observation(record);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
  EXPECT_EQ(mailauth::digest(o), mailauth::digest(*back));
  auto other = o;
  // A change in a single field has to give another digest, otherwise two different observations
  // would look alike.
  other.spf_result = 3;
  EXPECT_NE(mailauth::digest(o), mailauth::digest(other));

  auto with = [&](std::size_t at, char byte) {
    std::string r = record;
    r[at] = byte;
    return r;
  };
  // Offset of the disposition byte: one leading byte, then three strings, each with a two-byte
  // prefix. With a source of 9 characters and two names of 12 this is 1 + 11 + 14 + 14 = 40.
  const std::size_t disposition = 1 + (2 + o.source.size()) + (2 + o.header_from.size()) + (2 + o.envelope_from.size());
  // Behind the disposition and the two policy results come the prefixed SPF domain and one result
  // byte, then the number of DKIM entries: 40 + 3 + 2 + 12 + 1 = 58 in the same example. Both
  // offsets must follow any change of the encoding.
  const std::size_t dkim_count = disposition + 3 + 2 + o.spf_domain.size() + 1;
  EXPECT_FALSE(mailauth::decode_observation(with(0, 2)));
  EXPECT_FALSE(mailauth::decode_observation(with(disposition, 4)));
  EXPECT_FALSE(mailauth::decode_observation(with(disposition + 1, 2)));
  // Announces three DKIM entries where only two follow.
  EXPECT_FALSE(mailauth::decode_observation(with(dkim_count, 3)));
  // Bytes left over after the last entry are refused, just as a record cut short by one byte is.
  EXPECT_FALSE(mailauth::decode_observation(record + "x"));
  EXPECT_FALSE(mailauth::decode_observation(record.substr(0, record.size() - 1)));
  EXPECT_FALSE(mailauth::decode_observation(""));
}

}  // namespace
}  // namespace mirvak::daemon::dmarcreport
