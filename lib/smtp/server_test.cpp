// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The server on loopback listeners over a scratch store, driven by real
// clients: python3's smtplib and raw sockets (testing/client_checks.py), and
// swaks.
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include "auth/verify.hpp"
#include "hygiene/engine.hpp"
#include "hygiene/rbl.hpp"
#include "net/testing/dns_zone_server.hpp"
#include <map>
#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "net/testing/http_test_server.hpp"
#include "smtp/server.hpp"
#include "core/metrics.hpp"
#include "cells/digest.hpp"
#include "cells/registry.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::smtp {
namespace {

using kv::testing::run_sync;

// Runs SMTP listeners in the test process, lets external client programs talk to them, and
// compares what the server handed over with what is expected. One Env, built once for the suite,
// fills the store, configures the servers and starts the listeners; their ports go to the client
// script as JSON. The servers share one acceptance object, which records the messages in a list
// that grows through the suite. Most tests that read it therefore take its length first and judge
// by the difference. Stubs stand in for the relay and the at-rest gate.
class RecordingAcceptance : public Acceptance {
 public:
  boost::asio::awaitable<std::string> accept(const TransactionRecord& record, std::string message) override {
    // Sessions append from runtime threads while a test reads from its own. Nothing is awaited
    // under the lock, so the thread that locks is also the one that unlocks.
    std::lock_guard lock(mu_);
    got_.emplace_back(record, std::move(message));
    // The number is the list's length after the append, so the first message is answered with 1.
    // It is read while the lock is still held.
    co_return "250 2.0.0 queued as " + std::to_string(got_.size());
  }
  // Hands out a copy, so a caller can walk it without the lock while sessions keep adding.
  std::vector<std::pair<TransactionRecord, std::string>> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<TransactionRecord, std::string>> got_;
};

// Refuses one mailbox for want of an encryption key.
class OneKeylessMailbox : public AtRestGate {
 public:
  boost::asio::awaitable<std::expected<void, AtRestRefusal>> check(std::string first, std::string second) override {
    // Tenant and address must both match; carol's address under another tenant would pass.
    if (first == "t1" && second == "carol@example.org") co_return std::unexpected(AtRestRefusal::NoKey);
    co_return std::expected<void, AtRestRefusal>{};
  }
};

// Reports success at once and drops its arguments, so a recipient of another cell can be accepted
// without such a cell running.
class NullRelay : public RelaySink {
 public:
  boost::asio::awaitable<std::expected<std::string, std::string>> relay(std::string_view, std::string_view,
                                                                       const std::vector<std::string>&,
                                                                       std::string_view) override {
    co_return std::string("queued");
  }
};

// Writes one row directly, not through the registry, and waits for it. The lambda holds references
// to the arguments, so the wait must last until the transaction has ended. A failed write throws,
// which stops the setup rather than letting tests run on a half-filled store.
void put(const kv::Database& db, const std::string& key, const std::string& value) {
  auto r = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  }));
  if (!r) throw std::runtime_error(r.error().message());
}

// One store, one set of accounts and every listener, shared by the tests.
class SmtpServerTest : public ::testing::Test {
 protected:
  // Env starts threads and thirteen listeners, so it is built once and shared. What one test
  // leaves in the store is there for the next.
  static void SetUpTestSuite() { env_ = new Env(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  struct Env {
    // Members are destroyed in reverse order: the directory, declared first, outlives the database
    // opened inside it.
    kv::testing::TempDir dir;
    kv::Database db;
    std::optional<admin::ProvisionRegistry> registry;
    // Two shared threads and two lanes: most listeners run their sessions
    // on the lanes, as mirvakd does.
    net::Runtime rt{2, 0, 2};
    // Raised by the lane picker when a session is placed and read by the test thread, hence
    // atomic.
    std::atomic<std::uint64_t> lane_sessions{0};
    net::testing::DnsZoneServer dns{"1.0.0.127.bl.example.net. 300 IN A 127.0.0.2\nbl.example.net. 300 IN TXT \"zone\"\n"};
    std::shared_ptr<RecordingAcceptance> acceptance = std::make_shared<RecordingAcceptance>();
    std::vector<std::shared_ptr<Listener>> listeners;
    std::string config_json;

    Env() {
      kv::EmbeddedOptions options;
      options.sync = false;
      db = *kv::Database::open(dir.sub("db"), options);
      registry.emplace(db);
      admin::TenantRecord t;
      t.id = "t1";
      t.name = "Tenant";
      t.status = admin::TenantStatus::Active;
      t.plan_id = "p";
      t.home_cell = "c";
      put(db, store::Keyspace::prov_tenant("t1"), t.encode());
      // The ids t1 and d1 are the ones account() passes when it creates mailboxes, so these rows
      // and that method must agree.
      put(db, store::Keyspace::domain_index("example.org"), R"({"domainId":"d1","tenant":"t1"})");
      put(db, store::Keyspace::domain_index("disabled.example"),
          R"({"domainId":"d2","tenant":"t1","statusOverride":"disabled"})");
      // The swaks test logs in with this same password; change both together.
      account("alice", "correct horse", {"alice.alias@example.org"});
      account("bob", "bob pass", {});
      account("carol", "carol pass", {});
      {
        // Carol's own settings make her a spam trap.
        auto carol = run_sync(registry->account_by_address("carol@example.org"));
        // The first test catches a failed lookup, the second an address that has no account.
        if (!carol || !*carol) throw std::runtime_error("carol");
        (*carol)->settings.set("spam.trap", settings::Layer{settings::Value::Bool(true), false});
        // Stores the changed record back under its address. The inbound test then expects carol,
        // and no other recipient, to be marked as a trap.
        put(db, store::Keyspace::prov_addr("carol@example.org"), (*carol)->encode());
      }
      auto g = run_sync(registry->create_group("t1", "team@example.org", "alice@example.org", "Team",
                                               {"bob@example.org", "friend@far.test"}, admin::Posting::Open));
      if (!g) throw std::runtime_error(g.error().to_string());
      // With bob as its one member, this group shows up in the routing test as bob's address
      // carrying the list id <staff.example.org>.
      auto staff = run_sync(registry->create_group("t1", "staff@example.org", "alice@example.org", "Staff",
                                                   {"bob@example.org"}, admin::Posting::MembersOnly));
      if (!staff) throw std::runtime_error(staff.error().to_string());
      // Two cells: example.org is served here, b.test by cell-b, whose
      // digest holds one address.
      for (const auto& [id, smtp] : {std::pair{"cell-a", "mx.cell-a.test:25"}, {"cell-b", "mx.cell-b.test:25"}}) {
        cells::CellRecord c;
        c.id = id;
        c.smtp = smtp;
        put(db, store::Keyspace::cell_record(id), c.encode());
      }
      put(db, store::Keyspace::cell_domain("example.org"), cells::Binding{"example.org", "cell-a", 1, 0, false}.encode());
      put(db, store::Keyspace::cell_domain("b.test"), cells::Binding{"b.test", "cell-b", 1, 0, false}.encode());
      // The digest carries its build time. kDigestMaxAgeMs is 21,600,000 ms, or six hours, so a
      // digest stamped now stays far younger than that for the whole run.
      const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
      put(db, store::Keyspace::cell_digest("cell-b"),
          cells::RecipientDigest::build("cell-b", {"ann@b.test"}, now_ms).encode());
      // The registry speaks as cell-a, the cell bound to example.org, which makes b.test a domain
      // of another cell.
      cells::CellRegistry cells(db, "cell-a");
      if (!run_sync(cells.mark_map_synced())) throw std::runtime_error("mark_map_synced");

      std::filesystem::create_directories(dir.sub("pki"));
      // The certificate names mx.test, the same as base.hostname below. The swaks runs ask for
      // that name and verify it against the CA written to ca_file.
      auto pki = net::testing::make_test_pki(dir.sub("pki"), "smtp", {"mx.test", "127.0.0.1"});
      ca_file = dir.sub("ca.pem");
      std::ofstream(ca_file) << pki.ca_pem;
      auto tls = tls_from_files(pki.server.cert_file, pki.server.key_file);
      if (!tls) throw std::runtime_error(tls.error());
      auth::Credentials creds(*registry);

      SmtpConfig base;
      base.hostname = "mx.test";
      base.max_message_bytes = 10000;
      // The time limits are a few seconds each, because check() gives a client run 60 seconds in
      // all and the timeout checks have to wait for them to pass.
      base.data_timeout = std::chrono::seconds(2);
      base.idle_timeout = std::chrono::seconds(5);
      base.tls_handshake_timeout = std::chrono::seconds(2);
      // This and the servers below get the same acceptance object, so a message taken by any
      // listener lands in the one list that accepted() returns.
      SmtpServer inbound = SmtpServer(base).with_tls(*tls).with_directory(creds).with_acceptance(acceptance);
      SmtpServer sub_tls =
          SmtpServer(base).with_tls(*tls).with_directory(creds).with_submission().with_acceptance(acceptance);
      SmtpServer sub_plain = SmtpServer(base).with_directory(creds).with_submission().with_acceptance(acceptance);
      SmtpServer sub_open = SmtpServer(base).with_directory(creds).with_submission().with_acceptance(acceptance);
      SmtpConfig throttled = base;
      throttled.max_auth_failures = 3;
      SmtpServer sub_throttle =
          SmtpServer(throttled).with_directory(creds).with_submission().with_acceptance(acceptance);
      // The clients connect from loopback and so count as one address. A limit of one connection
      // per address would get in the way of other checks, so it has a server of its own.
      SmtpConfig one = base;
      one.max_connections_per_ip = 1;
      one.max_rcpt_failures = 3;
      one.rcpt_tarpit = std::chrono::seconds(2);
      SmtpServer limited = SmtpServer(one).with_directory(creds).with_acceptance(acceptance);
      SmtpConfig unverified = base;
      unverified.verify = false;
      SmtpServer no_verify = SmtpServer(unverified).with_directory(creds).with_acceptance(acceptance);
      // Inbound checks at MAIL: a blocklist that lists the loopback client
      // (enforced and observed), and greylisting.
      auto rbl = [&](bool enforce) {
        // Lookups go to the zone server inside Env, not to the machine's resolver. The two servers
        // built from this differ in the enforce flag alone.
        return std::make_shared<const hygiene::Rbl>(hygiene::RblConfig{
            {"bl.example.net"}, std::chrono::milliseconds(2000), dns.upstream(), enforce, true});
      };
      SmtpServer rbl_enforce = SmtpServer(base).with_directory(creds).with_rbl(rbl(true)).with_acceptance(acceptance);
      SmtpServer rbl_observe = SmtpServer(base).with_directory(creds).with_rbl(rbl(false)).with_acceptance(acceptance);
      SmtpServer grey = SmtpServer(base)
                            .with_directory(creds)
                            .with_hygiene(std::make_shared<const hygiene::Hygiene>(db, 60, 5, true))
                            .with_acceptance(acceptance);
      // The same with the switches turned off at the platform.
      auto off = settings::Switches::from_fallbacks();
      off.set(kHygieneGreylist, false);
      SmtpServer grey_off = grey.with_switches(off);

      // Captures Env by pointer, so the listeners holding it have to be stopped before Env's
      // members go, which the destructor does.
      const SmtpServer::SessionExecutors on_lanes = [this] {
        ++lane_sessions;
        return rt.lane_executor();
      };
      // Starts a listener and files its port under the given name. That name is also the key the
      // client script finds in the JSON, so renaming one means changing the script too.
      auto add = [&](const char* name, SmtpServer s, const char* addr, bool implicit) {
        // Two keep their sessions on the listener's own executor.
        const std::string_view n = name;
        // The comparison goes through a string_view, since comparing the char pointers themselves
        // would compare addresses and not text.
        if (n != "sub_open" && n != "no_verify") s = s.with_session_executors(on_lanes);
        // Port 0 lets the system pick a free port, so parallel runs do not collide; the port
        // actually bound is read back below.
        auto l = Listener::start(rt.executor(), std::move(s), addr, 0, implicit);
        if (!l) throw std::runtime_error(l.error());
        listeners.push_back(*l);
        ports[name] = (*l)->port();
      };
      add("inbound", inbound, "127.0.0.1", false);
      add("sub_tls", sub_tls, "127.0.0.1", false);
      // The same server as sub_tls, but TLS starts with the connection and not after a STARTTLS
      // command.
      add("sub_implicit", sub_tls, "127.0.0.1", true);
      add("sub_plain", sub_plain, "127.0.0.1", false);
      // Configured like sub_plain, but bound to every interface and not just loopback.
      add("sub_open", sub_open, "0.0.0.0", false);
      add("sub_throttle", sub_throttle, "127.0.0.1", false);
      add("limited", limited, "127.0.0.1", false);
      add("no_verify", no_verify, "127.0.0.1", false);
      // The one listener with a cell router, a relay sink and an at-rest gate, so the other
      // listeners' results do not depend on these steps.
      add("routed",
          inbound.with_cell_router(cells)
              .with_relay_sink(std::make_shared<NullRelay>())
              .with_at_rest_gate(std::make_shared<OneKeylessMailbox>()),
          "127.0.0.1", false);
      add("rbl_enforce", rbl_enforce, "127.0.0.1", false);
      add("rbl_observe", rbl_observe, "127.0.0.1", false);
      add("grey", grey, "127.0.0.1", false);
      add("grey_off", grey_off, "127.0.0.1", false);
      // Built last, once the ports are known. The result looks like
      // {"ca":"/x/ca.pem","grey":40001,"idle_timeout_secs":5} with a pair per listener. Values go
      // in without escaping and check() puts the text in single quotes for the shell, so none may
      // hold a quote or a backslash.
      std::string j = "{\"ca\":\"" + ca_file + "\"";
      for (auto& [k, v] : ports) j += ",\"" + k + "\":" + std::to_string(v);
      j += ",\"idle_timeout_secs\":" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(base.idle_timeout).count());
      config_json = j + "}";
    }
    // The body runs before any member is destroyed, so listeners and runtime are stopped while the
    // store, the acceptance and the counter that sessions use still exist.
    ~Env() {
      for (auto& l : listeners) l->stop();
      rt.stop();
    }

    void account(const std::string& local, const std::string& password, std::vector<std::string> aliases) {
      auto a = run_sync(registry->create_account_full("t1", local, "example.org", "d1", local, aliases, 0));
      if (!a) throw std::runtime_error(a.error().to_string());
      // The password is set in a second step, by the id the first one returned. The result has two
      // levels: an error, or a false that also counts as failure here.
      auto set = run_sync(registry->set_password(a->id, password));
      if (!set || !*set) throw std::runtime_error("set_password");
    }

    std::string ca_file;
    // Filled by add(). Indexing with a name that was never added inserts port 0, so a misspelt
    // name shows up as a failed connection.
    std::map<std::string, std::uint16_t> ports;
  };

  // Runs one check of the client script; its output on failure.
  static void check(const std::string& name) {
    // Must name the root of the source tree. A failed ASSERT here leaves check() only; the calling
    // test goes on with its next line.
    const char* src = std::getenv("MIRVAK_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::string script = std::string(src) + "/lib/smtp/testing/client_checks.py";
    // timeout ends a client that hangs, so a stuck session fails one test and does not block the
    // suite. Standard error joins the output, so a Python traceback ends up in the failure
    // message.
    std::string cmd = "timeout 60 python3 -X faulthandler '" + script + "' " + name + " '" + env_->config_json + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Called after the output has been read to its end, so the client cannot block on a full pipe.
    // The value is a wait status, not an exit code: a run ended by timeout exits with 124 and
    // shows here as 31744 (124 * 256).
    int status = ::pclose(p);
    EXPECT_EQ(status, 0) << name << ":\n" << out;
  }

  static std::vector<std::pair<TransactionRecord, std::string>> accepted() { return env_->acceptance->got(); }

  static Env* env_;
};
SmtpServerTest::Env* SmtpServerTest::env_ = nullptr;

TEST_F(SmtpServerTest, EhloCapabilitiesAndSessionCommands) {
  check("ehlo_inbound");
  check("line_limits");
  check("pipelining");
}

TEST_F(SmtpServerTest, InboundTransactionResolvesRecipientsAndNormalisesData) {
  // Earlier tests may have left messages in the shared list, so the length is noted and one more
  // is expected afterwards.
  const auto before = accepted().size();
  const auto on_lanes = env_->lane_sessions.load();
  check("deliver_inbound");
  // Each connection's session was placed on a lane.
  EXPECT_GT(env_->lane_sessions.load(), on_lanes);
  auto got = accepted();
  ASSERT_EQ(got.size(), before + 1);
  const auto& [rec, msg] = got.back();
  // What DATA must yield: the dotted line starts with a single dot, and every line ends in CR LF,
  // the one called bare lf included.
  EXPECT_EQ(msg, "Subject: one\r\n\r\n.dotted\r\nbare lf\r\n\r\nx\r\n");
  EXPECT_EQ(rec.sender, "sender@remote.test");
  EXPECT_TRUE(rec.smtputf8);
  EXPECT_TRUE(rec.eight_bit);
  EXPECT_EQ(rec.helo, "client.test");
  EXPECT_EQ(rec.client_addr, "127.0.0.1");
  std::vector<std::string> rcpts;
  for (const auto& r : rec.rcpts)
    rcpts.push_back(r.address() + (r.mailbox ? " mailbox" : "") + (r.detail.empty() ? "" : " +" + r.detail) +
                    (r.spam_trap ? " trap" : ""));
  // One entry per mailbox: the first RCPT that reached it stands.
  EXPECT_EQ(rcpts, (std::vector<std::string>{"alice@example.org mailbox", "postmaster@mx.test",
                                             "bob@example.org mailbox", "carol@example.org mailbox trap"}));
  EXPECT_EQ(rec.group_forwards, std::vector<std::string>{"friend@far.test"});
  EXPECT_EQ(rec.forwards.size(), 1u);
  // Each transaction has its own random id.
  EXPECT_TRUE(std::regex_match(rec.transaction_id, std::regex("[0-9a-f]{32}"))) << rec.transaction_id;
  // Compares with all earlier messages of the suite. Writing i + 1 < size leaves out the last
  // entry, which is this message itself.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i].first.transaction_id, rec.transaction_id);
  // Its first (and only) DATA.
  EXPECT_TRUE(rec.first_attempt);
}

TEST_F(SmtpServerTest, UnverifiedRecipientsThatNameNothingAreRefusedAtRcpt) {
  const auto before = accepted().size();
  check("no_verify");
  auto got = accepted();
  ASSERT_EQ(got.size(), before + 1);
  std::vector<std::string> rcpts;
  for (const auto& r : got.back().first.rcpts) rcpts.push_back(r.address() + (r.mailbox ? " mailbox" : ""));
  // With verify off, a postmaster address in a domain not set up here is still taken, but without
  // a mailbox.
  EXPECT_EQ(rcpts, (std::vector<std::string>{"alice@example.org mailbox", "postmaster@elsewhere.test",
                                             "bob@example.org mailbox"}));
}

TEST_F(SmtpServerTest, MalformedInputNeverDesynchronisesTheSession) {
  const auto before = accepted().size();
  check("bdat_extra_words");
  check("long_data_line");
  auto got = accepted();
  // The two checks together may deliver one message, so input misread as a further message would
  // change the count.
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().second, "Subject: chunk\r\n\r\n");
}

TEST_F(SmtpServerTest, CommandErrorsLimitsAndChunks) {
  check("mail_errors");
  check("recipient_cap");
  check("size_and_bare_cr");
  // Taken after the first three checks, so whatever they deliver is not counted; bdat alone has to
  // add one.
  const auto before = accepted().size();
  check("bdat");
  auto got = accepted();
  ASSERT_EQ(got.size(), before + 1);
  // Chunked data keeps its bytes: the bare LF after the dot and the lone CR inside the last line
  // remain, unlike the line ends expected from DATA in the inbound test.
  EXPECT_EQ(got.back().second, "line one\r\n.\nend\rof\n\r\n");
}

TEST_F(SmtpServerTest, RecipientsOfOtherCellsGroupsAndTheAtRestGate) {
  const auto before = accepted().size();
  check("rcpt_routing");
  auto got = accepted();
  ASSERT_EQ(got.size(), before + 1);
  std::vector<std::string> rcpts;
  for (const auto& r : got.back().first.rcpts)
    rcpts.push_back(r.address() + (r.relay ? " via " + r.relay->cell + " " + r.relay->endpoint : "") +
                    (r.list ? " list " + r.list->list_id : ""));
  // The endpoint comes from cell-b's seeded record. Recipients served here carry no relay, bob
  // arrives through the staff group, and carol, whom the gate refuses, must not appear.
  EXPECT_EQ(rcpts, (std::vector<std::string>{"ann@b.test via cell-b mx.cell-b.test:25", "alice@example.org",
                                             "postmaster@example.org", "bob@example.org list <staff.example.org>"}));
}

TEST_F(SmtpServerTest, BlocklistAndGreylistingAtMail) {
  // The counter belongs to the process, not to one server, so only its rise counts. One listener
  // enforces the blocklist and one observes it, and the whole script may add one refusal.
  const auto refused = core::metrics::RBL_REFUSED.value();
  check("inbound_checks");
  EXPECT_EQ(core::metrics::RBL_REFUSED.value() - refused, 1u);
}

TEST_F(SmtpServerTest, StartTlsDiscardsPipelinedInputOnlyWhenItUpgrades) {
  check("starttls_injection");
  check("starttls_not_offered");
}

TEST_F(SmtpServerTest, AuthMechanismsOwnershipAndThrottling) {
  check("auth_submission");
  check("auth_cleartext");
  check("auth_throttle");
  auto got = accepted();
  ASSERT_FALSE(got.empty());
  bool submitted = false;
  // Three checks have run, so the place of the wanted message is not fixed; the list is searched
  // for one by alice that came over TLS.
  for (const auto& [rec, msg] : got)
    if (rec.authenticated == std::optional<std::string>("alice@example.org") && rec.tls) submitted = true;
  EXPECT_TRUE(submitted);
}

// The waits come from Env: two seconds for data, the TLS handshake and the recipient tarpit, five
// for an idle session. Each check is a process that ends before the next starts, which matters on
// the listener that allows one connection per address.
TEST_F(SmtpServerTest, TimeoutsAndConnectionLimit) {
  check("stall_data");
  check("handshake_and_idle_timeouts");
  check("idle_deadline_moves");
  check("rcpt_tarpit");
  check("too_many_connections");
}

TEST_F(SmtpServerTest, SwaksDeliversOverStartTlsAndAuthenticates) {
  const auto before = accepted().size();
  // Three ways in: mail from outside over STARTTLS, an authenticated submission to a foreign
  // domain, and pipelined commands in clear text. The TLS cases verify the certificate against the
  // suite's CA.
  struct Case {
    std::string args;
  } cases[] = {
      {"--server 127.0.0.1:" + std::to_string(env_->ports["inbound"]) +
       " --from a@remote.test --to alice@example.org --tls --tls-verify --tls-ca-path " + env_->ca_file +
       " --tls-sni mx.test"},
      {"--server 127.0.0.1:" + std::to_string(env_->ports["sub_tls"]) +
       " --from alice@example.org --to x@far.test --tls --tls-verify --tls-ca-path " + env_->ca_file +
       " --tls-sni mx.test --auth PLAIN --auth-user alice@example.org --auth-password 'correct horse'"},
      {"--server 127.0.0.1:" + std::to_string(env_->ports["inbound"]) +
       " --from a@remote.test --to alice@example.org --pipeline"},
  };
  for (const auto& c : cases) {
    std::string cmd = "swaks --silent 2 --hide-informational " + c.args + " --helo client.test 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  }
  // Each swaks run has one recipient and must add one message, so the list grows by three.
  EXPECT_EQ(accepted().size(), before + std::size(cases));
}

}  // namespace
}  // namespace mirvak::smtp
