// The sign-up route on a real server with curl as the client.

#include "admin/account/invite.hpp"
#include "admin/account/signup.hpp"
#include "admin/account/tokens.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "http/testing/harness.hpp"

#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace mirvak::admin::account {
namespace {

using testing::ok;
using testing::run_sync;

// A status of 0 remains when the output has no status line; it equals none of the codes the tests
// expect.
struct Answer {
  int status = 0;
  std::string body;
};

// Curl prints the body, then a newline and the status code. Splitting at the last newline keeps a
// body that has newlines of its own whole: the output {"a":1}, newline, 201 gives status 201 and
// body {"a":1}.
Answer post(const std::string& url, const std::string& body) {
  auto r = http::testing::run({"curl", "-sS", "--max-time", "60", "-o", "-", "-w", "\n%{http_code}", "-X", "POST",
                               url, "-H", "Content-Type: application/json", "--data-binary", body});
  // Curl exits with 0 for a 4xx or 5xx answer too, as -f is not passed; another exit code means
  // the transfer itself failed.
  EXPECT_EQ(r.exit_code, 0);
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::stoi(r.out.substr(nl + 1)), r.out.substr(0, nl)};
}

// The arguments are pasted in without JSON escaping, so a quote or backslash in one would change
// the document. The default password has 14 characters; the table below shows that 11 are refused.
std::string body(const std::string& code, const std::string& local, const std::string& password = "long-enough-pw") {
  return R"({"inviteCode":")" + code + R"(","localPart":")" + local + R"(","password":")" + password + R"("})";
}

// Used up, expired, unknown and throttled codes share this one answer, so a client cannot tell
// which case it met.
const std::string kBadInvite = R"({"error":"invalidInvite","description":"that invite code is not valid"})";
// Likewise shared by reserved names, existing addresses and domains outside the invitation's
// tenant.
const std::string kTaken = R"({"error":"addressUnavailable","description":"that address is not available"})";

class SignupRouteTest : public testing::RegistryTest {
 protected:
  // other.org has to belong to a real second tenant, so that CROSS-4 names a domain that exists
  // but is not t1's.
  void SetUp() override {
    seed_tenant("t1", TenantStatus::Active, {"example.org"});
    seed_tenant("t2", TenantStatus::Active, {"other.org"});
  }
  void invite(const std::string& code, const std::string& tenant, const std::string& domain, std::uint32_t max_uses,
              std::optional<std::int64_t> expires_at = std::nullopt) {
    put(invite_key(code),
        InviteRecord{"i", tenant, domain, 5000, expires_at, max_uses, 0, "", 0}.to_json());
  }
  std::uint32_t used(const std::string& code) { return InviteRecord::from_json(*get(invite_key(code)))->used; }
  std::string url(const http::testing::TestServer& s) { return s.url("/signup"); }
};

TEST_F(SignupRouteTest, InvitationDecidesTenantDomainAndQuota) {
  // Each code sets up one situation, and MANY-3 has uses to spare, so its refusals below come from
  // the rest of the request.
  invite("ONE-1", "t1", "example.org", 1);
  invite("OLD-2", "t1", "example.org", 5, unix_now() - 1);
  invite("MANY-3", "t1", "example.org", 10);
  invite("CROSS-4", "t1", "other.org", 10);  // not a domain of t1
  http::testing::TestServer server(signup_router(SignupState(reg(), nullptr, "", true)));

  // "one 1" and ONE-1 both normalise to one1, and the local part is trimmed and lower-cased before
  // it becomes an address.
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
  // The rows depend on the sign-up above, which spent ONE-1 and took new.user. The three bad codes
  // stay below the ten that block a source, so the later rows still get their own answers.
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
  EXPECT_FALSE(ok(run_sync(reg().account_by_address("intruder@other.org"))));
  // Still 1: the refused second attempt must not raise the count past max_uses.
  EXPECT_EQ(used("ONE-1"), 1u);
  EXPECT_EQ(used("MANY-3"), 0u) << "refusals after the use was taken give it back";
  EXPECT_EQ(used("CROSS-4"), 0u);
}

TEST_F(SignupRouteTest, ConcurrentSignupsOfOneAddressMakeOneAccount) {
  // Twenty uses for eight requests, so the code cannot run out and the address alone decides who
  // wins.
  invite("RACE", "t1", "example.org", 20);
  http::testing::TestServer server(signup_router(SignupState(reg(), nullptr, "", true)));
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = post(url(server), body("RACE", "racer"));
      // Locked after the request has finished, so the posts overlap and just the shared vector is
      // guarded.
      std::lock_guard lock(mu);
      statuses.push_back(r.status);
    });
  }
  for (auto& t : threads) t.join();
  // The winner may finish at any position, so the statuses are sorted before the comparison.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 409, 409, 409, 409, 409, 409, 409}));
  // The seven losers must leave no use spent, which makes the count equal to the accounts created.
  EXPECT_EQ(used("RACE"), 1u);
  EXPECT_EQ(count_range(store::Keyspace::prov_account_prefix("t1")), 1u);
}

TEST_F(SignupRouteTest, SwitchAndThrottle) {
  invite("GOOD", "t1", "example.org", 5);
  {
    http::testing::TestServer off(signup_router(SignupState(reg(), nullptr, "", false)));
    auto r = post(url(off), body("GOOD", "someone"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"signupDisabled","description":"self-service signup is not enabled on this server"})");
  }
  // Twelve malformed requests are more than the ten that block a source, so counting them would
  // turn the later 400 answers into 403.
  http::testing::TestServer server(signup_router(SignupState(reg(), nullptr, "", true)));
  // Local refusals are not counted; bad codes are, ten of them block the source.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(post(url(server), body("GOOD", "a..b")).status, 400);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(post(url(server), body("bad", "someone")).status, 403);
  // A blocked source gets the same answer as a bad code, so the block shows only with a valid one:
  // GOOD has five uses left, yet it is refused and its counter stays at 0.
  auto blocked = post(url(server), body("GOOD", "someone"));
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(blocked.body, kBadInvite);
  EXPECT_EQ(used("GOOD"), 0u);

  EXPECT_TRUE(signup_enabled(core::env::Source{{"MIRVAK_SIGNUP", "on"}}));
  EXPECT_TRUE(signup_enabled(core::env::Source{{"MIRVAK_SIGNUP", "1"}}));
  // The value is matched exactly, with no trimming or case folding, and a variable that is not set
  // leaves sign-up off.
  for (const char* v : {"ON", " on", "yes", "true ", ""})
    EXPECT_FALSE(signup_enabled(core::env::Source{{"MIRVAK_SIGNUP", v}})) << v;
  EXPECT_FALSE(signup_enabled(core::env::Source{}));
}

}  // namespace
}  // namespace mirvak::admin::account
