// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/mailcheck.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>

#include "admin/testing/registry_fixture.hpp"
#include "net/resolver.hpp"
#include "net/testing/dns_zone_server.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {
namespace {

using net::testing::DnsZoneServer;
using net::testing::run;
using store::Keyspace;

// mx.mapped.mc.example is ::ffff:192.168.1.1.
const char* kZone = R"(
nullmx.mc.example.        300 IN MX    0 .
nomx.mc.example.          300 IN A     192.0.2.1
private.mc.example.       300 IN MX    10 mx.private.mc.example.
mx.private.mc.example.    300 IN A     10.0.0.5
mapped.mc.example.        300 IN MX    10 mx.mapped.mc.example.
mx.mapped.mc.example.     300 IN AAAA  ::ffff:c0a8:101
noaddr.mc.example.        300 IN MX    10 mx.noaddr.mc.example.
mx.noaddr.mc.example.     300 IN TXT   "no address here"
hosted.mc.example.        300 IN MX    10 mx.hosted.mc.example.
mx.hosted.mc.example.     300 IN A     192.0.2.7
)";

// The port is read from the running zone server, so the server has to exist before the MailCheck
// that asks it.
std::shared_ptr<MailCheck> check(const DnsZoneServer& server, ProbeMode mode) {
  auto mc = MailCheck::with_server("127.0.0.1:" + std::to_string(server.port()), mode);
  EXPECT_TRUE(mc) << mc.error().to_string();
  return *mc;
}

// Matches whole log lines exactly: the name with its final dot, a space and the record type, as in
// "hosted.mc.example. MX". A name asked in other letter case would not be counted.
std::size_t asked(const DnsZoneServer& server, const std::string& line) {
  std::size_t n = 0;
  for (const auto& q : server.queries())
    if (q == line) ++n;
  return n;
}

// The rows pin two rules: white space and letter case are ignored ("OFF " and " 0" both give Off),
// and an unknown word such as "dnsx" or "no" falls back to Full instead of being refused.
TEST(ProbeMode, FromTheEnvironment) {
  const std::vector<std::pair<std::optional<std::string>, ProbeMode>> cases = {
      {std::nullopt, ProbeMode::Full}, {"", ProbeMode::Full},      {"full", ProbeMode::Full},
      {"OFF ", ProbeMode::Off},        {" 0", ProbeMode::Off},     {"False", ProbeMode::Off},
      {"DNS", ProbeMode::Dns},         {"dnsx", ProbeMode::Full},  {"no", ProbeMode::Full},
  };
  for (const auto& [value, mode] : cases) {
    // nullopt builds a source without the variable at all, so "unset" and "set to an empty string"
    // are tested as separate cases.
    core::env::Source src = value ? core::env::Source{{"MIRVAK_RECOVERY_PROBE", *value}} : core::env::Source{};
    EXPECT_EQ(probe_mode_from_env(src), mode) << value.value_or("(unset)");
  }
  EXPECT_EQ(probe_mode_name(ProbeMode::Dns), "Dns");
}

TEST(MailCheckServer, ParsesTheServerText) {
  // The last colon may begin a port or belong to the address: "2001:db8::abcd" passes here, while
  // "2001:db8::1" is among the refused texts below.
  for (const char* good : {"127.0.0.1", "127.0.0.1:5353", "::1:53", "2001:db8::abcd"}) {
    auto mc = MailCheck::with_server(good, ProbeMode::Full);
    EXPECT_TRUE(mc) << good << ": " << mc.error().to_string();
  }
  // Host names are refused with or without a port, since the server must be given as an address.
  // Brackets around IPv6 are refused too, and 70000 does not fit a 16-bit port.
  for (const char* bad : {"dns.example", "dns.example:53", "[::1]:53", "2001:db8::1", "127.0.0.1:70000", ""}) {
    auto mc = MailCheck::with_server(bad, ProbeMode::Full);
    ASSERT_FALSE(mc) << bad;
    EXPECT_EQ(mc.error(), AdminError::invalid(std::string("invalid DNS server: ") + bad));
  }
  // The error quotes the value already trimmed. The first "invalid: " comes from to_string; the
  // message itself starts at the second.
  auto env = MailCheck::from_env(core::env::Source{{"MIRVAK_DNS_SERVER", " dns.example "}});
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().to_string(), "invalid: invalid DNS server: dns.example");
}

TEST(MailCheckServer, AskedOnTheGivenPortAndTheDefault) {
  DnsZoneServer server(kZone);
  auto mc = MailCheck::from_env(core::env::Source{{"MIRVAK_DNS_SERVER", "127.0.0.1:" + std::to_string(server.port())},
                                                  {"MIRVAK_RECOVERY_PROBE", "dns"}});
  ASSERT_TRUE(mc);
  EXPECT_EQ((*mc)->mode(), ProbeMode::Dns);
  EXPECT_EQ(run((*mc)->probe("hosted.mc.example")), MailVerdict{});
  EXPECT_EQ(asked(server, "hosted.mc.example. MX"), 1u);
}

TEST(PublicAddress, Table) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"0.0.0.0", false},        {"0.255.1.1", false},       {"10.0.0.5", false},       {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.128.0.1", true},      {"127.0.0.1", false},      {"169.254.9.9", false},
      {"172.16.0.1", false},     {"172.31.255.255", false},  {"172.32.0.1", true},      {"192.0.2.55", false},
      {"192.0.0.9", true},       {"192.0.3.1", true},        {"192.168.1.1", false},    {"198.51.100.7", false},
      {"198.18.0.1", true},      {"203.0.113.9", false},     {"203.0.114.1", true},     {"224.0.0.1", false},
      {"239.255.255.255", false}, {"240.0.0.1", false},      {"255.255.255.255", false}, {"8.8.8.8", true},
      {"::", false},             {"::1", false},             {"2001:db8::1", false},    {"2001:db9::1", true},
      {"fe80::1", false},        {"febf::1", false},         {"fec0::1", true},         {"fc00::1", false},
      {"fdff::1", false},        {"ff02::1", false},         {"::ffff:192.168.1.1", false},
      {"::ffff:8.8.8.8", true},  {"2a00:1450::1", true},     {"not an address", false},
  };
  for (const auto& [ip, ok] : cases) EXPECT_EQ(may_connect(ip), ok) << ip;
}

// A loopback peer that writes `greeting` to the first connection (nothing
// when empty), then reads what the client sends until it closes.
class Greeter {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once the
  // initializer list is done, so a client may connect as soon as the constructor returns, even
  // before the thread reaches accept.
  explicit Greeter(std::string greeting) : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // The thread holds `this`, so the object must stay in place until the thread has ended. The
    // greeting is moved into the lambda because the parameter is gone once the constructor
    // returns.
    thread_ = std::thread([this, greeting = std::move(greeting)] {
      boost::system::error_code ec;
      auto sock = acceptor_.accept(ec);
      if (ec) return;
      if (!greeting.empty()) boost::asio::write(sock, boost::asio::buffer(greeting), ec);
      std::array<char, 256> buf{};
      // Asio reports end of stream as an error code, so the break is the normal way out once the
      // client closes. Appending after every read keeps a command whole even when it arrives in
      // pieces.
      for (;;) {
        auto n = sock.read_some(boost::asio::buffer(buf), ec);
        if (ec) break;
        received_.append(buf.data(), n);
      }
    });
  }
  // Destroying a thread that is still joinable would terminate the program. The wait ends after a
  // client has connected and closed, so every Greeter needs one connection.
  ~Greeter() { join(); }
  std::uint16_t port() const { return port_; }
  // received_ has no lock: joining first makes the thread's writes visible and final. Call this
  // after the client is done, or it blocks until then.
  std::string received() {
    join();
    return received_;
  }

 private:
  // The joinable test lets the destructor run after received() has already joined.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Empty at first and started in the constructor's body, by which time received_, declared after
  // it, has been built.
  std::thread thread_;
  std::string received_;
};

// Both the final form "220 " and the first line of a longer reply, "220-", count. After "22" the
// peer sends nothing more and keeps the connection open, so the client must end the exchange by
// itself.
TEST(Greeting, OnlyA220GreetingCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"220 mx.example ESMTP\r\n", true},
      {"220-mx.example first line\r\n", true},
      {"554 no service here\r\n", false},
      {"22", false},
  };
  for (const auto& [greeting, ok] : cases) {
    Greeter peer(greeting);
    EXPECT_EQ(run(greets_on("127.0.0.1", peer.port())), ok) << greeting;
    // QUIT is expected after a refused or cut-off greeting as well as after a good one. received()
    // returns once the client has closed, so this line also shows that greets_on does not leave
    // its connection open.
    EXPECT_EQ(peer.received(), "QUIT\r\n") << greeting;
  }
}

TEST(Greeting, ClosedWithoutAWordOrRefused) {
  {
    // Accepts and closes at once: end of stream, no greeting.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread t([&] {
      boost::system::error_code ec;
      // The accepted socket is local to the lambda, so returning from it closes the connection.
      auto s = acceptor.accept(ec);
    });
    // The probe has to run before the join: accept returns when the client connects, and joining
    // first would wait forever.
    EXPECT_FALSE(run(greets_on("127.0.0.1", port)));
    t.join();
  }
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // The system picks a free port, and leaving the block closes the acceptor. The number is then
    // known but nothing listens on it, so the connection is refused.
    closed_port = acceptor.local_endpoint().port();
  }
  EXPECT_FALSE(run(greets_on("127.0.0.1", closed_port)));
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own zone
// server and an empty query log.
class MailCheckProbe : public testing::RegistryTest {
 protected:
  // Stores the same bytes under the name index and the id index, so the record can be found by
  // either key. No ownership member is set, which counts as proved.
  void host(const std::string& name) {
    DomainRecord r;
    r.domain_id = "id-" + name;
    r.domain = name;
    r.tenant = "t1";
    put(Keyspace::domain_index(name), r.encode());
    put(Keyspace::domain_by_id(r.domain_id), r.encode());
  }
  DnsZoneServer server_{kZone};
};

TEST_F(MailCheckProbe, VerdictsFromRealAnswers) {
  auto full = check(server_, ProbeMode::Full);
  auto dns = check(server_, ProbeMode::Dns);
  // Wraps a reason as a failed verdict. A plain {} in the table is a pass.
  const auto no = [](Unreachable u) { return MailVerdict(std::unexpected(u)); };
  const std::vector<std::tuple<std::string, MailVerdict, MailVerdict>> cases = {
      // domain, Full, Dns
      {"nullmx.mc.example", no(Unreachable::NoMailExchanger), no(Unreachable::NoMailExchanger)},
      {"nomx.mc.example", no(Unreachable::NoMailExchanger), no(Unreachable::NoMailExchanger)},
      {"nxdomain.mc.example", no(Unreachable::NoMailExchanger), no(Unreachable::NoMailExchanger)},
      {"private.mc.example", no(Unreachable::NoUsableHost), {}},
      {"mapped.mc.example", no(Unreachable::NoUsableHost), {}},
      {"noaddr.mc.example", no(Unreachable::NoUsableHost), {}},
      {"x.servfail.mc.example", no(Unreachable::LookupFailed), no(Unreachable::LookupFailed)},
  };
  for (const auto& [domain, in_full, in_dns] : cases) {
    EXPECT_EQ(run(full->probe(domain)), in_full) << domain;
    EXPECT_EQ(run(dns->probe(domain)), in_dns) << domain;
  }
}

TEST_F(MailCheckProbe, HostedDomainsPassWithoutAConnectionButNeedAnMx) {
  host("hosted.mc.example");
  host("nomx.mc.example");
  auto mc = check(server_, ProbeMode::Full);
  // Without the registry, hosted.mc.example's exchanger is a documentation
  // address, refused before any connection.
  EXPECT_EQ(run(mc->probe("hosted.mc.example")), MailVerdict(std::unexpected(Unreachable::NoUsableHost)));
  // The same domain failed just above and passes below, so probe does not hold on to its earlier
  // verdict; caching is tested through check_address.
  mc->with_local_domains(DomainRegistry(db_));
  EXPECT_TRUE(run(mc->is_local("hosted.mc.example")));
  EXPECT_FALSE(run(mc->is_local("private.mc.example")));
  // The first probe has already looked this address up, so the count is compared with a snapshot
  // and not with zero.
  const auto before = asked(server_, "mx.hosted.mc.example. A");
  EXPECT_EQ(run(mc->probe("hosted.mc.example")), MailVerdict{});
  EXPECT_EQ(asked(server_, "mx.hosted.mc.example. A"), before) << "a hosted exchanger is not looked up";
  // This domain is hosted too but publishes no MX, so being local spares the address look-up and
  // the connection, not the MX check.
  EXPECT_EQ(run(mc->probe("nomx.mc.example")), MailVerdict(std::unexpected(Unreachable::NoMailExchanger)));
}

TEST_F(MailCheckProbe, CheckAddressCachesByLowerCaseDomain) {
  auto mc = check(server_, ProbeMode::Full);
  // Text without an "@" has no domain to ask about. It is refused, and the verdict is not put in
  // the cache.
  EXPECT_EQ(run(mc->check_address("someone")), MailVerdict(std::unexpected(Unreachable::NoMailExchanger)));
  EXPECT_FALSE(mc->cached("someone"));

  const auto failed = MailVerdict(std::unexpected(Unreachable::LookupFailed));
  // The domain is given in mixed case, yet the queries are counted and the cache is read in lower
  // case below, so it must be lowered before both.
  EXPECT_EQ(run(mc->check_address("a@X.Servfail.mc.example")), failed);
  const auto first = asked(server_, "x.servfail.mc.example. MX");  // the resolver's own retries
  EXPECT_GE(first, 1u);
  EXPECT_EQ(run(mc->check_address("b@x.servfail.mc.example")), failed);
  EXPECT_EQ(asked(server_, "x.servfail.mc.example. MX"), first) << "the second check is answered from the cache";
  EXPECT_EQ(mc->cached("x.servfail.mc.example"), failed);

  // A success found in the cache is returned without a look-up.
  mc->remember("cached.mc.example", MailVerdict{});
  // cached.mc.example is not in the zone, so a real look-up could not pass it. The verdict can
  // come only from the entry stored above.
  EXPECT_EQ(run(mc->check_address("who@CACHED.mc.example")), MailVerdict{});
  EXPECT_EQ(asked(server_, "cached.mc.example. MX"), 0u);
}

TEST_F(MailCheckProbe, OffPassesEverythingWithoutAQuery) {
  auto mc = MailCheck::from_env(core::env::Source{{"MIRVAK_DNS_SERVER", "127.0.0.1:" + std::to_string(server_.port())},
                                                  {"MIRVAK_RECOVERY_PROBE", "OFF "}});
  ASSERT_TRUE(mc);
  // The null MX makes this domain fail in the other two modes, so a pass here shows that the mode
  // alone decided.
  EXPECT_EQ(run((*mc)->check_address("a@nullmx.mc.example")), MailVerdict{});
  EXPECT_TRUE(server_.queries().empty());
  // A pass given by Off is not stored, so the cache holds only verdicts that were looked up or
  // remembered.
  EXPECT_FALSE((*mc)->cached("nullmx.mc.example"));
}

TEST(MailCheckCache, FreshnessAndCap) {
  // Nothing is asked of this server: the test calls only remember and cached.
  auto mc = MailCheck::with_server("127.0.0.1:1", ProbeMode::Full);
  ASSERT_TRUE(mc);
  auto& c = **mc;
  // Every call gets its time as an offset from t0, so hours pass without sleeping.
  const auto t0 = MailCheck::Clock::now();
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  c.remember("ok.test", MailVerdict{}, t0);
  c.remember("no.test", std::unexpected(Unreachable::NoAnswerOnPort25), t0);
  // A pass is kept for 3600 seconds and a failure for 120, and the end is exclusive: a pass is
  // still fresh at 3599.999 s and gone at 3600 s.
  EXPECT_EQ(c.cached("ok.test", t0 + seconds(3599) + milliseconds(999)), MailVerdict{});
  EXPECT_FALSE(c.cached("ok.test", t0 + seconds(3600)));
  EXPECT_EQ(c.cached("no.test", t0 + seconds(119) + milliseconds(999)),
            MailVerdict(std::unexpected(Unreachable::NoAnswerOnPort25)));
  EXPECT_FALSE(c.cached("no.test", t0 + seconds(120)));
  // A later verdict replaces the earlier one.
  c.remember("no.test", MailVerdict{}, t0 + seconds(200));
  // Measured from t0 the entry would be 300 s old; measured from the new verdict it is 100 s old.
  // The replacement therefore renews the time as well as the verdict.
  EXPECT_EQ(c.cached("no.test", t0 + seconds(300)), MailVerdict{});

  // 4096 entries: the next remember empties the map before it stores.
  for (int i = 0; i < 4094; ++i) c.remember("d" + std::to_string(i) + ".test", {}, t0);
  // ok.test and no.test plus 4094 names make 4096, and nothing has been dropped yet. ok.test was
  // read as stale earlier and is still found at t0, so a stale read does not erase the entry.
  EXPECT_EQ(c.cached("ok.test", t0), MailVerdict{});
  EXPECT_EQ(c.cached("d4093.test", t0), MailVerdict{});
  // The 4097th name clears entries that are still fresh too, leaving itself as the one entry known
  // to remain.
  c.remember("last.test", {}, t0);
  EXPECT_FALSE(c.cached("ok.test", t0));
  EXPECT_FALSE(c.cached("d4093.test", t0));
  EXPECT_EQ(c.cached("last.test", t0), MailVerdict{});
}

TEST(Unreachable, TextsAndNames) {
  EXPECT_EQ(unreachable_text(Unreachable::NoMailExchanger),
            "that domain does not publish a mail server (no MX record), so a confirmation message could never arrive");
  EXPECT_EQ(unreachable_name(Unreachable::NoAnswerOnPort25), "NoAnswerOnPort25");
  // Separates lasting refusals from passing ones: a failed look-up may succeed on another try, an
  // unusable exchanger address is treated as settled.
  EXPECT_FALSE(unreachable_may_pass_later(Unreachable::NoUsableHost));
  EXPECT_TRUE(unreachable_may_pass_later(Unreachable::LookupFailed));
}

}  // namespace
}  // namespace mirvak::admin
