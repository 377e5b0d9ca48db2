// The sign-up route on a real server with curl as the client.

#include "admin/account/invite.hpp"
#include "admin/account/tokens.hpp"
#include "admin/domains/mailcheck.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "adminapi/account/signup.hpp"
#include "http/testing/harness.hpp"
#include "net/testing/dns_zone_server.hpp"

#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace mirvak::adminapi::account {
namespace {

using admin::testing::ok;
using admin::testing::run_sync;

using Answer = http::testing::CurlAnswer;

Answer post(const std::string& url, const std::string& body) { return http::testing::curl_post_json(url, body); }

// The arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. The default password has 14 characters and passes the length check.
std::string body(const std::string& code, const std::string& local, const std::string& password = "long-enough-pw") {
  return R"({"inviteCode":")" + code + R"(","localPart":")" + local + R"(","password":")" + password + R"("})";
}

// Whole bodies are compared as text, so the order of the members matters: "error" comes first in
// these answers.
const std::string kBadInvite = R"({"error":"invalidInvite","description":"that invite code is not valid"})";
const std::string kTaken = R"({"error":"addressUnavailable","description":"that address is not available"})";

// Each test starts with two tenants owning one domain each, and reads invitations straight from
// the store to see whether a use was taken or given back.
class SignupRouteTest : public admin::testing::RegistryTest {
 protected:
  void SetUp() override {
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    // other.org must belong to a different tenant, so that an invitation of t1 naming it crosses
    // the tenant border.
    seed_tenant("t2", admin::TenantStatus::Active, {"other.org"});
  }
  // Writes the record directly, so a test can set up states such as an expiry in the past. The
  // 5000 is the quota that the new account is expected to receive; the use count starts at 0.
  void invite(const std::string& code, const std::string& tenant, const std::string& domain, std::uint32_t max_uses,
              std::optional<std::int64_t> expires_at = std::nullopt) {
    put(admin::account::invite_key(code),
        admin::account::InviteRecord{"i", tenant, domain, 5000, expires_at, max_uses, 0, "", 0}.to_json());
  }
  // Dereferences the stored record without a test, so the code must have been created by the test
  // first.
  std::uint32_t used(const std::string& code) { return admin::account::InviteRecord::from_json(*get(admin::account::invite_key(code)))->used; }
  std::string url(const http::testing::TestServer& s) { return s.url("/signup"); }
};

TEST_F(SignupRouteTest, InvitationDecidesTenantDomainAndQuota) {
  invite("ONE-1", "t1", "example.org", 1);
  // Expired one second ago although it has uses left, so only the expiry can cause the refusal.
  invite("OLD-2", "t1", "example.org", 5, admin::account::unix_now() - 1);
  invite("MANY-3", "t1", "example.org", 10);
  invite("CROSS-4", "t1", "other.org", 10);  // not a domain of t1
  http::testing::TestServer server(signup_router(SignupState(reg(), nullptr, "", true)));

  // The code is typed as "one 1" and still finds ONE-1. The local part arrives with spaces and
  // capitals and must come out as new.user.
  auto a = post(url(server), body("one 1", " New.User "));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body, R"({"address":"new.user@example.org"})");
  auto acct = ok(run_sync(reg().account_by_address("new.user@example.org")));
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->tenant_id, "t1");
  EXPECT_EQ(acct->quota_bytes, 5000u);

  struct Case {
    std::string body;
    int status;
    std::string answer;  // empty: only the status is checked
  };
  // Three of these rows, the used-up, expired and unknown codes, count as failures. That stays
  // below the ten that would block the client and turn the later answers into 403.
  for (const auto& c : std::vector<Case>{
           {body("ONE-1", "second"), 403, kBadInvite},      // used up
           {body("OLD-2", "third"), 403, kBadInvite},       // expired
           {body("nope", "fourth"), 403, kBadInvite},       // unknown
           {body("MANY-3", "postmaster"), 409, kTaken},     // reserved
           {body("MANY-3", "New.User"), 409, kTaken},       // taken
           {body("CROSS-4", "intruder"), 409, kTaken},      // outside the invitation's tenant
           {body("MANY-3", "a..b"), 400, ""},
           {body("MANY-3", "-ab"), 400, ""},
           {body("MANY-3", "\u00e4"), 400, ""},
           {body("MANY-3", std::string(65, 'a')), 400, ""},
           {body("MANY-3", "shortpw", "elevenchars"), 400, ""},
           {R"({"inviteCode":"MANY-3","localPart":"rec","password":"long-enough-pw","recoveryAddress":"a@b.org"})",
            503, ""},  // no mailer
       }) {
    auto got = post(url(server), c.body);
    EXPECT_EQ(got.status, c.status) << c.body << " -> " << got.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(got.body, c.answer) << c.body;
    }
  }
  // The refused row must not have left an account behind in the other tenant's domain.
  EXPECT_FALSE(ok(run_sync(reg().account_by_address("intruder@other.org"))));
  EXPECT_EQ(used("ONE-1"), 1u);
  // Two rows, the reserved and the taken name, took a use and returned it. The 400 and 503 rows
  // stopped before taking one.
  EXPECT_EQ(used("MANY-3"), 0u) << "refusals after the use was taken give it back";
  EXPECT_EQ(used("CROSS-4"), 0u);
}

TEST_F(SignupRouteTest, ConcurrentSignupsOfOneAddressMakeOneAccount) {
  // Twenty uses for eight requests, so the code cannot run out and the losers must fail on the
  // address, with 409 rather than 403.
  invite("RACE", "t1", "example.org", 20);
  http::testing::TestServer server(signup_router(SignupState(reg(), nullptr, "", true)));
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The request is made outside the lock. Holding the mutex here would run the sign-ups one
      // after another and there would be no race to test.
      auto r = post(url(server), body("RACE", "racer"));
      std::lock_guard lock(mu);
      statuses.push_back(r.status);
    });
  }
  for (auto& t : threads) t.join();
  // The threads finish in any order; sorting puts the single 201 first and makes the comparison
  // stable.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409, 409, 409, 409, 409, 409, 409}));
  // Whatever uses the seven losers took must be back, which leaves the winner's one.
  EXPECT_EQ(used("RACE"), 1u);
  EXPECT_EQ(count_range(store::Keyspace::prov_account_prefix("t1")), 1u);
}

// Records what it is asked to send; sending always succeeds.
class RecordingMailer final : public MailSender {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string to, std::string subject,
                                                                std::string body) override {
    (void)subject;
    (void)body;
    // The server may call this on another thread than the one reading to(), hence the mutex.
    // Nothing is awaited while it is held.
    std::lock_guard lock(mu_);
    to_.push_back(std::move(to));
    co_return std::expected<void, std::string>{};
  }
  // Returns a copy made under the lock, so the caller can compare it without holding anything.
  std::vector<std::string> to() const {
    std::lock_guard lock(mu_);
    return to_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> to_;
};

std::string with_recovery(const std::string& code, const std::string& local, const std::string& recovery) {
  return R"({"inviteCode":")" + code + R"(","localPart":")" + local +
         R"(","password":"long-enough-pw","recoveryAddress":")" + recovery + R"("})";
}

// Counts exact matches with the recorded query lines, which have the form "name TYPE".
std::size_t asked(const net::testing::DnsZoneServer& dns, const std::string& line) {
  std::size_t n = 0;
  for (const auto& q : dns.queries())
    if (q == line) ++n;
  return n;
}

// With a mail check attached, a recovery address whose domain cannot receive
// mail is refused before the invitation is used, and only a caller holding a
// valid invitation gets a domain probed at all.
TEST_F(SignupRouteTest, RecoveryAddressMustBeReachable) {
  // Three ways of being unreachable: an MX record that names no host, a name with an address but
  // no MX, and a mail server whose only address is the private 10.0.0.5.
  net::testing::DnsZoneServer dns(R"(
nullmx.reach.example.     300 IN MX    0 .
nomx.reach.example.       300 IN A     192.0.2.1
private.reach.example.    300 IN MX    10 mx.private.reach.example.
mx.private.reach.example. 300 IN A     10.0.0.5
)");
  auto full = admin::MailCheck::with_server("127.0.0.1:" + std::to_string(dns.port()), admin::ProbeMode::Full);
  ASSERT_TRUE(full) << full.error().to_string();
  invite("MANY-3", "t1", "example.org", 20);
  // The expiry is 1000 seconds after the Unix epoch, long past.
  invite("OLD-2", "t1", "example.org", 5, 1000);
  // One use allowed and one already taken. The record is written out here because the invite
  // helper starts the count at 0.
  put(admin::account::invite_key("USED-1"), admin::account::InviteRecord{"i", "t1", "example.org", 5000, std::nullopt, 1, 1, "", 0}.to_json());
  auto mailer = std::make_shared<RecordingMailer>();
  http::testing::TestServer server(
      signup_router(SignupState(reg(), mailer, "", true).with_mail_check(*full)));

  // The expected text is the reason followed by the hint for failures that are not expected to
  // pass later; a temporary failure would end in "try again" instead.
  const std::string no_mx =
      "that domain does not publish a mail server (no MX record), so a confirmation message could never arrive "
      "\u2014 please use an address you can receive mail at";
  const std::string no_host =
      "that domain's mail server does not resolve to a reachable address \u2014 please use an address you can "
      "receive mail at";
  struct Case {
    std::string recovery;
    std::string description;
  } cases[] = {{"a@nullmx.reach.example", no_mx}, {"a@NOMX.reach.example", no_mx}, {"a@private.reach.example", no_host}};
  // These three refusals and the three bad codes below make six counted failures on this server,
  // still under the limit of ten.
  for (const auto& c : cases) {
    auto got = post(url(server), with_recovery("MANY-3", "rec", c.recovery));
    EXPECT_EQ(got.status, 400) << c.recovery;
    // Here "description" comes before "error", the reverse of the fixed answers above, and the
    // text is compared with that order.
    EXPECT_EQ(got.body, R"({"description":)" + core::json_quote(c.description) + R"(,"error":"unreachableRecoveryAddress"})")
        << c.recovery;
  }
  EXPECT_EQ(used("MANY-3"), 0u) << "an unreachable address leaves the invitation untouched";
  EXPECT_FALSE(ok(run_sync(reg().account_by_address("rec@example.org"))));

  // A missing, expired or used-up invitation is refused before any probe.
  for (const char* code : {"nope", "OLD-2", "USED-1"}) {
    auto got = post(url(server), with_recovery(code, "rec", "a@unasked.reach.example"));
    EXPECT_EQ(got.status, 403) << code;
    EXPECT_EQ(got.body, kBadInvite) << code;
  }
  // The name is used nowhere else in the test, so a single MX query for it would prove that a bad
  // code had triggered a probe.
  EXPECT_EQ(asked(dns, "unasked.reach.example MX"), 0u);
  EXPECT_EQ(used("OLD-2"), 0u);
  EXPECT_TRUE(mailer->to().empty());

  // With the probe switched off the invitation is still looked at first,
  // and then every plausible address passes.
  auto off = admin::MailCheck::with_server("127.0.0.1:" + std::to_string(dns.port()), admin::ProbeMode::Off);
  ASSERT_TRUE(off);
  // A new state brings a new limiter, so the failures counted by the first server do not carry
  // over.
  http::testing::TestServer unprobed(signup_router(SignupState(reg(), mailer, "", true).with_mail_check(*off)));
  auto refused = post(url(unprobed), with_recovery("nope", "rec", "a@nullmx.reach.example"));
  EXPECT_EQ(refused.status, 403);
  auto created = post(url(unprobed), with_recovery("MANY-3", "rec", "a@nullmx.reach.example"));
  EXPECT_EQ(created.status, 201) << created.body;
  // The early look and the sign-up together cost one use, not two.
  EXPECT_EQ(used("MANY-3"), 1u);
  // No waiting is needed: the route awaits the mailer before it answers 201, so the message is
  // already recorded.
  EXPECT_EQ(mailer->to(), std::vector<std::string>{"a@nullmx.reach.example"});
}

TEST_F(SignupRouteTest, SwitchAndThrottle) {
  invite("GOOD", "t1", "example.org", 5);
  {
    // The block stops this server before the next one starts. The code is valid, so only the
    // switch can cause the 404.
    http::testing::TestServer off(signup_router(SignupState(reg(), nullptr, "", false)));
    auto r = post(url(off), body("GOOD", "someone"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"signupDisabled","description":"self-service signup is not enabled on this server"})");
  }
  http::testing::TestServer server(signup_router(SignupState(reg(), nullptr, "", true)));
  // Local refusals are not counted; bad codes are, ten of them block the source.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(post(url(server), body("GOOD", "a..b")).status, 400);
  // These exactly reach the limit of ten. Had the twelve refusals above been counted, the 400 loop
  // itself would have turned to 403 before its end.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(url(server), body("bad", "someone")).status, 403);
  // A good code from the blocked source must get the same body as a bad one, and its use must
  // remain untaken.
  auto blocked = post(url(server), body("GOOD", "someone"));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, kBadInvite);
  EXPECT_EQ(used("GOOD"), 0u);

  EXPECT_TRUE(signup_enabled(core::env::Source{{"MIRVAK_SIGNUP", "on"}}));
  EXPECT_TRUE(signup_enabled(core::env::Source{{"MIRVAK_SIGNUP", "1"}}));
  // Near misses: upper case, surrounding spaces, another word for yes, and a variable that is set
  // but empty.
  for (const char* v : {"ON", " on", "yes", "true ", ""})
    EXPECT_FALSE(signup_enabled(core::env::Source{{"MIRVAK_SIGNUP", v}})) << v;
  EXPECT_FALSE(signup_enabled(core::env::Source{}));
}

}  // namespace
}  // namespace mirvak::adminapi::account
