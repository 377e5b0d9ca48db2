// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "auth/standing.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::auth {
namespace {

using kv::testing::run_sync;
using store::Keyspace;
using V = SessionStanding::Verdict;

// The password the fixture gives alice, set again before each case of the table below, so sessions
// opened with it start from a matching credential.
constexpr std::string_view kPassword = "correct horse";

// Writes one raw record in a transaction of its own. It returns void because ASSERT_TRUE needs
// that, and a failed ASSERT leaves only this helper, not its caller.
void standing_put(const kv::Database& db, std::string key, std::string value) {
  auto r = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  }));
  ASSERT_TRUE(r);
}

// Throws instead of asserting: it returns a value and runs in the fixture's initialiser list,
// where ASSERT cannot be used. GoogleTest reports the exception as a failure of the test.
kv::Database standing_db(const kv::testing::TempDir& dir) {
  kv::EmbeddedOptions options;
  options.sync = false;
  auto db = kv::Database::open(dir.sub("db"), options);
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

class StandingTest : public ::testing::Test {
 public:
  // The domain's index record is put straight into the store, under the same domain id "d1" and
  // the tenant's id that the account is then created with.
  StandingTest() : db_(standing_db(dir_)), registry_(db_), creds_(registry_) {
    auto t = run_sync(registry_.create_tenant("Tenant one", "p"));
    EXPECT_TRUE(t);
    tenant_ = t->id;
    standing_put(db_, Keyspace::domain_index("example.org"), R"({"domainId":"d1","tenant":")" + tenant_ + R"("})");
    auto a = run_sync(registry_.create_account_full(tenant_, "alice", "example.org", "d1", "Alice", {}, 0));
    EXPECT_TRUE(a) << a.error().to_string();
    alice_ = *a;
    // The star unwraps the store result, so the bool inside is what is tested, not merely that the
    // call went through.
    EXPECT_TRUE(*run_sync(registry_.set_password(alice_.id, std::string(kPassword))));
    // A long interval: a check that reads is one that must.
    set_session_recheck_interval(std::chrono::seconds(3600));
  }
  // The interval belongs to the whole process, so the default is put back for the tests that run
  // afterwards.
  ~StandingTest() override { set_session_recheck_interval(std::chrono::seconds(60)); }

  // Makes another application password at each call. All carry the name "phone", so the cases tell
  // them apart by secret and revoke them by id.
  std::string app_password() {
    auto made = run_sync(creds_.store().create_app_password(alice_.id, "phone", {admin::AppScope::Mail}));
    EXPECT_TRUE(made && *made);
    return (*made)->secret;
  }
  // Opens as a login that was no bearer token. Portal session tokens come this way too, so the
  // kind of credential has to be found from the secret.
  SessionStanding open(std::string secret) {
    return run_sync(SessionStanding::open(creds_, alice_.address, std::move(secret), false));
  }

  // The order matters: members are built from the top and destroyed from the bottom, so the
  // directory outlives the database in it, and the registry outlives the credentials built on it.
  kv::testing::TempDir dir_;
  kv::Database db_;
  admin::ProvisionRegistry registry_;
  Credentials creds_;
  std::string tenant_;
  admin::AccountRecord alice_;
};

// Each way a sign-in stops holding, for a session of each credential: the
// first writing command after the change sees it.
TEST_F(StandingTest, EachRevocationEndsTheSessionsItConcerns) {
  enum class Cred { Password, AppPassword, SessionToken };
  struct Case {
    const char* name;
    Cred cred;
    std::function<void(StandingTest&, const std::string& secret)> change;
    V expected;
  };
  // The rows expecting Good touch a different credential or write the status the account already
  // has; they show that activity on the account alone does not end a session. A password change,
  // by contrast, also ends sessions signed in with an application password.
  const std::vector<Case> cases = {
      {"password changed / password", Cred::Password,
       [](StandingTest& t, const std::string&) { ASSERT_TRUE(*run_sync(t.registry_.set_password(t.alice_.id, "new password 2"))); },
       V::Revoked},
      {"password changed / app password", Cred::AppPassword,
       [](StandingTest& t, const std::string&) { ASSERT_TRUE(*run_sync(t.registry_.set_password(t.alice_.id, "new password 2"))); },
       V::Revoked},
      {"its app password revoked", Cred::AppPassword,
       [](StandingTest& t, const std::string& secret) {
         // Revoking takes the record's id, so the session's own secret is first looked up to find
         // it.
         auto app = run_sync(t.creds_.store().find_app_password(t.alice_.id, secret));
         ASSERT_TRUE(app && *app);
         ASSERT_TRUE(*run_sync(t.creds_.store().revoke_app_password_of(t.alice_.id, (*app)->id)));
       },
       V::Revoked},
      {"another app password revoked", Cred::AppPassword,
       [](StandingTest& t, const std::string&) {
         // A second application password, made after the session opened and revoked at once; the
         // one the session signed in with is left alone.
         const std::string other = t.app_password();
         auto app = run_sync(t.creds_.store().find_app_password(t.alice_.id, other));
         ASSERT_TRUE(*run_sync(t.creds_.store().revoke_app_password_of(t.alice_.id, (*app)->id)));
       },
       V::Good},
      {"app password revoked / password session", Cred::Password,
       [](StandingTest& t, const std::string&) {
         const std::string other = t.app_password();
         auto app = run_sync(t.creds_.store().find_app_password(t.alice_.id, other));
         ASSERT_TRUE(*run_sync(t.creds_.store().revoke_app_password_of(t.alice_.id, (*app)->id)));
       },
       V::Good},
      {"portal sessions ended", Cred::SessionToken,
       [](StandingTest& t, const std::string&) { ASSERT_TRUE(run_sync(t.creds_.store().end_sessions(t.alice_.id))); },
       V::Revoked},
      {"account suspended", Cred::Password,
       [](StandingTest& t, const std::string&) {
         ASSERT_TRUE(run_sync(t.registry_.set_account_status(t.alice_.id, admin::AccountStatus::Suspended)));
       },
       V::Inactive},
      {"account deleted", Cred::AppPassword,
       [](StandingTest& t, const std::string&) {
         ASSERT_TRUE(run_sync(t.registry_.set_account_status(t.alice_.id, admin::AccountStatus::Deleted)));
       },
       V::Inactive},
      {"account purged", Cred::Password,
       [](StandingTest& t, const std::string&) { ASSERT_TRUE(run_sync(t.registry_.delete_account(t.alice_.id))); },
       V::Inactive},
      {"tenant suspended", Cred::SessionToken,
       [](StandingTest& t, const std::string&) {
         ASSERT_TRUE(run_sync(t.registry_.patch_tenant(t.tenant_, admin::TenantStatus::Suspended, std::nullopt)));
       },
       V::Inactive},
      {"status written again unchanged", Cred::Password,
       [](StandingTest& t, const std::string&) {
         ASSERT_TRUE(run_sync(t.registry_.set_account_status(t.alice_.id, admin::AccountStatus::Active)));
       },
       V::Good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh account state.
    if (!run_sync(registry_.account_by_id(alice_.id)).value()) {
      // The purge row removes the account altogether. The new record replaces alice_, since the
      // later steps and rows use its id.
      auto a = run_sync(registry_.create_account_full(tenant_, "alice", "example.org", "d1", "Alice", {}, 0));
      ASSERT_TRUE(a) << a.error().to_string();
      alice_ = *a;
    }
    // This has to come before the secret is made: a password change revokes application passwords,
    // so one made earlier would be dead before the session opened.
    ASSERT_TRUE(*run_sync(registry_.set_password(alice_.id, std::string(kPassword))));
    // Undoes the suspension or deletion an earlier row left behind; the next line does the same
    // for the tenant.
    ASSERT_TRUE(run_sync(registry_.set_account_status(alice_.id, admin::AccountStatus::Active)));
    ASSERT_TRUE(run_sync(registry_.patch_tenant(tenant_, admin::TenantStatus::Active, std::nullopt)));
    std::string secret(kPassword);
    if (c.cred == Cred::AppPassword) secret = app_password();
    if (c.cred == Cred::SessionToken) secret = *run_sync(creds_.store().mint_session(alice_.id));
    SessionStanding standing = open(secret);
    // Shows the session holds before the change, so a later verdict can only come from the change
    // itself.
    EXPECT_EQ(run_sync(standing.check(true)), V::Good);
    c.change(*this, secret);
    // A reading command within the interval is not held up by a read...
    EXPECT_EQ(run_sync(standing.check(false)), V::Good);
    // ...a writing one reads, and the verdict stays.
    EXPECT_EQ(run_sync(standing.check(true)), c.expected);
    // A reading command would not read the store within the 3600-second interval, so an ended
    // session answers from the verdict it kept.
    EXPECT_EQ(run_sync(standing.check(false)), c.expected);
  }
}

// The interval bounds how long a session that only reads goes on.
TEST_F(StandingTest, ReadingSessionsReadAgainOnceTheIntervalHasPassed) {
  // Set before the session opens: due() adds the session's own copy of the interval to its last
  // read, and is tested below before any check has run.
  set_session_recheck_interval(std::chrono::seconds(1));
  SessionStanding standing = open(std::string(kPassword));
  ASSERT_TRUE(run_sync(registry_.set_account_status(alice_.id, admin::AccountStatus::Suspended)));
  EXPECT_LE(standing.due(), std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // The 20 milliseconds put the check clearly past due() instead of right on its edge.
  std::this_thread::sleep_until(standing.due() + std::chrono::milliseconds(20));
  // The command changes no data, so only the elapsed interval makes it read and find the
  // suspension.
  EXPECT_EQ(run_sync(standing.check(false)), V::Inactive);
}

// An application-password-shaped password is the password.
TEST_F(StandingTest, APasswordShapedLikeAnApplicationPasswordIsThePassword) {
  const std::string shaped = "abcd efgh jkmn pqrs tuvw";
  ASSERT_TRUE(*run_sync(registry_.set_password(alice_.id, shaped)));
  SessionStanding standing = open(shaped);
  // No application password with this secret exists, so Good here means the session was tied to
  // the account's password; the change below must then revoke it.
  EXPECT_EQ(run_sync(standing.check(true)), V::Good);
  ASSERT_TRUE(*run_sync(registry_.set_password(alice_.id, "another password")));
  EXPECT_EQ(run_sync(standing.check(true)), V::Revoked);
}

TEST(SessionRecheckSetting, ReadsTheIntervalAndRefusesValuesOutOfRange) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t secs;
    bool warns;
  };
  // The order is part of the test: "0" follows "3600" and still expects 60, so a refused value
  // installs the default and does not keep the interval set before it.
  for (const Case& c : {Case{std::nullopt, 60, false}, Case{"5", 5, false}, Case{"3600", 3600, false},
                        Case{"0", 60, true}, Case{"3601", 60, true}, Case{"soon", 60, true}}) {
    core::env::Source::Map env;
    if (c.value) env["MIRVAK_SESSION_RECHECK_SECS"] = *c.value;
    std::vector<std::string> warnings;
    session_recheck_from_env(core::env::Source(env), &warnings);
    EXPECT_EQ(session_recheck_interval().count(), c.secs) << c.value.value_or("unset");
    EXPECT_EQ(!warnings.empty(), c.warns) << c.value.value_or("unset");
  }
  // There is no fixture here to restore the process-wide interval, so the test does it.
  set_session_recheck_interval(std::chrono::seconds(60));
}

}  // namespace
}  // namespace mirvak::auth
