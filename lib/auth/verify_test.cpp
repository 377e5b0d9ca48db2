// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <future>
#include <set>

#include "admin/credentials/account.hpp"
#include "auth/testing/jwt_mint.hpp"
#include "auth/totp.hpp"
#include "auth/verify.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"
#include "ldap/testing/slapd.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::auth {
namespace {

using kv::testing::run_sync;
using K = AuthOutcome::Kind;
using store::Keyspace;

constexpr std::uint64_t T0 = 1800000000;

kv::Database open_db(const kv::testing::TempDir& dir) {
  kv::EmbeddedOptions options;
  options.sync = false;
  auto db = kv::Database::open(dir.sub("db"), options);
  if (!db) throw std::runtime_error(db.error().message());
  return *db;
}

void put(const kv::Database& db, std::string key, std::string value) {
  auto r = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
    tr.set(key, value);
    co_return kv::Result<void>{};
  }));
  ASSERT_TRUE(r);
}

std::optional<std::string> get(const kv::Database& db, std::string key) {
  auto r = run_sync(db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  }));
  return *r;
}

void put_tenant(const kv::Database& db, std::string id, admin::TenantStatus status) {
  admin::TenantRecord t;
  t.id = id;
  t.name = "Tenant " + id;
  t.status = status;
  t.plan_id = "p";
  t.home_cell = "c";
  put(db, Keyspace::prov_tenant(id), t.encode());
}

class VerifyTest : public ::testing::Test {
 protected:
  VerifyTest() : db_(open_db(dir_)), registry_(db_), creds_(registry_) {
    put_tenant(db_, "t1", admin::TenantStatus::Active);
    put(db_, Keyspace::domain_index("example.org"), R"({"domainId":"d1","tenant":"t1"})");
    creds_.set_clock_for_tests(T0);
  }

  admin::AccountRecord account(std::string local, std::optional<std::string> password = "correct horse") {
    auto a = run_sync(registry_.create_account_full("t1", local, "example.org", "d1", local, {}, 0));
    EXPECT_TRUE(a) << a.error().to_string();
    if (password) {
      auto set = run_sync(registry_.set_password(a->id, *password));
      EXPECT_TRUE(set && *set);
    }
    return *a;
  }

  K check(const Credentials& c, std::string login, std::string secret, AuthSurface s = AuthSurface::Imap) {
    auto r = run_sync(c.verify_credential(login, secret, s));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->kind : K::BadCredentials;
  }
  K check(std::string login, std::string secret, AuthSurface s = AuthSurface::Imap) {
    return check(creds_, std::move(login), std::move(secret), s);
  }
  authfail::Counter counter(std::string login) {
    return *run_sync(creds_.store().read_authfail(CredentialStore::authfail_key(login)));
  }

  kv::testing::TempDir dir_;
  kv::Database db_;
  admin::ProvisionRegistry registry_;
  Credentials creds_;
};

TEST_F(VerifyTest, PasswordsFailuresAndLockOut) {
  const admin::AccountRecord alice = account("alice");
  auto ok = run_sync(creds_.verify_credential("Alice@Example.org", "correct horse", AuthSurface::Imap));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->kind, K::Ok);
  EXPECT_EQ(ok->account->id, alice.id);

  for (int i = 1; i <= 4; ++i) EXPECT_EQ(check("alice@example.org", "wrong"), K::BadCredentials) << i;
  EXPECT_EQ(counter("alice@example.org").count, 4u);
  // The fifth failure (typed in another case: the same name) locks.
  EXPECT_EQ(check("ALICE@example.org", "wrong"), K::PasswordLocked);
  EXPECT_EQ(counter("alice@example.org").locked_until, T0 + 900);
  // Locked: even the right password is refused, and nothing is counted.
  EXPECT_EQ(check("alice@example.org", "correct horse"), K::PasswordLocked);
  EXPECT_EQ(counter("alice@example.org").count, 5u);
  // At exactly locked-until the name is free again: a wrong secret locks anew.
  creds_.set_clock_for_tests(T0 + 900);
  EXPECT_EQ(check("alice@example.org", "wrong"), K::PasswordLocked);
  EXPECT_EQ(counter("alice@example.org").count, 6u);
  creds_.set_clock_for_tests(T0 + 1800);
  EXPECT_EQ(check("alice@example.org", "correct horse"), K::Ok);
  EXPECT_EQ(counter("alice@example.org"), authfail::Counter{});

  // An unknown name is counted and locked too, and never hashed.
  const auto misses = core::metrics::CRED_CACHE_MISSES.value();
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(check("nobody@example.org", "x"), K::BadCredentials);
  EXPECT_EQ(check("nobody@example.org", "x"), K::PasswordLocked);
  EXPECT_EQ(core::metrics::CRED_CACHE_MISSES.value(), misses);

  // An account without a stored password fails (and is counted).
  account("nopass", std::nullopt);
  EXPECT_EQ(check("nopass@example.org", ""), K::BadCredentials);
  EXPECT_EQ(counter("nopass@example.org").count, 1u);
}

TEST(SourceNetwork, Table) {
  struct Case {
    std::string address, network;
  };
  for (const auto& c : {Case{"192.0.2.7", "192.0.2.7"}, Case{"::ffff:192.0.2.7", "192.0.2.7"},
                        Case{"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"}, Case{"2001:db8:1:2::", "2001:db8:1:2::/64"},
                        Case{"::1", "::/64"}, Case{"", ""}, Case{"example.org", ""}, Case{"192.0.2.7:25", ""}})
    EXPECT_EQ(CredentialStore::source_network(c.address), c.network) << c.address;
}

TEST_F(VerifyTest, ALockOutRefusesOnlyPasswordsFromItsNetwork) {
  const admin::AccountRecord a = account("held");
  auto app = run_sync(creds_.store().create_app_password(a.id, "phone", {admin::AppScope::Mail}));
  ASSERT_TRUE(app && *app);
  const std::string app_secret = (*app)->secret;
  CredentialStore sessions = creds_.store();
  sessions.set_clock_for_tests(T0);
  const std::string token = *run_sync(sessions.mint_session(a.id));
  auto from = [&](std::string source, std::string secret) {
    auto r = run_sync(creds_.verify_credential("held@example.org", secret, AuthSurface::Imap, CheckOptions{source}));
    EXPECT_TRUE(r);
    return r ? r->kind : K::BadCredentials;
  };
  for (const std::string stranger : {"192.0.2.7", "2001:db8:1:2::1"}) {
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(from(stranger, "guess"), K::BadCredentials) << stranger << i;
    EXPECT_EQ(from(stranger, "guess"), K::PasswordLocked) << stranger;
  }
  struct Case {
    std::string source, secret;
    K want;
  };
  const std::vector<Case> cases = {
      // The password is locked from the strangers' networks (an IPv6 /64 as one)...
      {"192.0.2.7", "correct horse", K::PasswordLocked},
      {"::ffff:192.0.2.7", "correct horse", K::PasswordLocked},
      {"2001:db8:1:2:ffff::9", "correct horse", K::PasswordLocked},
      // ...but not the holder's other credentials there...
      {"192.0.2.7", app_secret, K::Ok},
      {"2001:db8:1:2::1", token, K::Ok},
      // ...nor the password from anywhere else.
      {"192.0.2.8", "correct horse", K::Ok},
      {"2001:db8:1:3::1", "correct horse", K::Ok},
      {"", "correct horse", K::Ok},
  };
  for (const auto& c : cases) EXPECT_EQ(from(c.source, c.secret), c.want) << c.source << " " << c.secret;
  // Setting the password clears every lock of the name.
  ASSERT_TRUE(*run_sync(registry_.set_password(a.id, "a battery staple")));
  EXPECT_EQ(from("192.0.2.7", "a battery staple"), K::Ok);
  EXPECT_EQ(from("2001:db8:1:2::1", "a battery staple"), K::Ok);
}

TEST_F(VerifyTest, GuessingSpreadOverNetworksMeetsTheNameCeiling) {
  const admin::AccountRecord a = account("spread");
  account("other");
  auto app = run_sync(creds_.store().create_app_password(a.id, "phone", {admin::AppScope::Mail}));
  ASSERT_TRUE(app && *app);
  auto ceiling = std::make_shared<NameCeiling>(NameCeiling::Limits{.max_failures = 12, .window_secs = 3600});
  Credentials c = creds_.with_name_ceiling(ceiling);
  auto from = [&](std::string login, std::string source, std::string secret) {
    auto r = run_sync(c.verify_credential(login, secret, AuthSurface::Imap, CheckOptions{source}));
    EXPECT_TRUE(r);
    return r ? r->kind : K::BadCredentials;
  };
  // The owner logs in from home; then four wrong guesses from each of many
  // networks (below each network's lock-out), for the account and for a
  // name nobody has.
  EXPECT_EQ(from("spread@example.org", "192.0.2.1", "correct horse"), K::Ok);
  const auto misses = core::metrics::CRED_CACHE_MISSES.value();
  std::vector<K> answers;
  for (int net = 10; net < 16; ++net)
    for (int i = 0; i < 4; ++i) answers.push_back(from("spread@example.org", "198.51.100." + std::to_string(net), "guess"));
  // Twelve are judged, the rest refused unread (no hashing).
  EXPECT_EQ(std::count(answers.begin(), answers.end(), K::BadCredentials), 12);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), K::PasswordLocked), 12);
  EXPECT_EQ(core::metrics::CRED_CACHE_MISSES.value(), misses + 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(from("ghost@example.org", "203.0.113." + std::to_string(i), "x"), K::BadCredentials);
  EXPECT_EQ(from("ghost@example.org", "203.0.113.99", "x"), K::PasswordLocked);

  struct Case {
    std::string login, source, secret;
    K want;
  };
  const std::vector<Case> cases = {
      // A fresh network is refused even with the right password, for that name...
      {"spread@example.org", "192.0.2.200", "correct horse", K::PasswordLocked},
      {"SPREAD@example.org", "2001:db8:9::1", "correct horse", K::PasswordLocked},
      // ...but not the owner's network, nor the owner's application password...
      {"spread@example.org", "192.0.2.1", "correct horse", K::Ok},
      {"spread@example.org", "192.0.2.200", (*app)->secret, K::Ok},
      // ...nor another name.
      {"other@example.org", "192.0.2.200", "correct horse", K::Ok},
  };
  for (const auto& k : cases) EXPECT_EQ(from(k.login, k.source, k.secret), k.want) << k.login << " " << k.source;
  // Refused attempts wrote nothing: the fresh network has no counter.
  EXPECT_EQ(*run_sync(creds_.store().read_authfail(CredentialStore::authfail_key("spread@example.org", "192.0.2.200"))),
            authfail::Counter{});
  // After the window the name is judged again everywhere.
  c.set_clock_for_tests(T0 + 3600);
  EXPECT_EQ(from("spread@example.org", "192.0.2.200", "correct horse"), K::Ok);
}

TEST(NameCeiling, CountsWithinAWindowFromTheFirstFailure) {
  const NameCeiling c({.max_failures = 3, .window_secs = 100});
  authfail::Counter n;
  for (int i = 0; i < 2; ++i) n = c.next(n, 10);
  EXPECT_FALSE(c.over(n, 10));
  n = c.next(n, 20);
  EXPECT_TRUE(c.over(n, 20));
  EXPECT_EQ(n.locked_until, 110u);  // kept by the sweep until the window ends
  EXPECT_TRUE(c.over(n, 109));
  EXPECT_FALSE(c.over(n, 110));
  // A failure after the window starts the count again.
  n = c.next(n, 110);
  EXPECT_EQ(n.count, 1u);
  EXPECT_EQ(n.window_start, 110u);
  EXPECT_FALSE(c.over(n, 110));
  EXPECT_EQ(authfail::decode(authfail::encode(n)), n);
}

TEST_F(VerifyTest, TheCeilingAndItsKnownNetworksLiveInTheStore) {
  const admin::AccountRecord owner = account("owner");
  account("other");
  const NameCeiling::Limits limits{.max_failures = 6, .window_secs = 3600};
  auto from = [&](const Credentials& c, std::string login, std::string source, std::string secret) {
    auto r = run_sync(c.verify_credential(login, secret, AuthSurface::Imap, CheckOptions{source}));
    EXPECT_TRUE(r);
    return r ? r->kind : K::BadCredentials;
  };
  {
    Credentials first = creds_.with_name_ceiling(std::make_shared<NameCeiling>(limits));
    EXPECT_EQ(from(first, "owner@example.org", "192.0.2.1", "correct horse"), K::Ok);
  }
  // Another process (or this one restarted): it counts on with the store.
  Credentials second = creds_.with_name_ceiling(std::make_shared<NameCeiling>(limits));
  // Another account logs in from many networks: the owner's stay hers.
  for (int i = 0; i < 3 * static_cast<int>(kKnownNetworks); ++i)
    EXPECT_EQ(from(second, "other@example.org", "198.18.0." + std::to_string(i), "correct horse"), K::Ok);
  for (int i = 0; i < 8; ++i) (void)from(second, "owner@example.org", "203.0.113." + std::to_string(i), "guess");
  EXPECT_EQ(from(second, "owner@example.org", "203.0.113.200", "correct horse"), K::PasswordLocked);
  EXPECT_EQ(from(second, "owner@example.org", "192.0.2.1", "correct horse"), K::Ok);
  // The other account keeps only its last few networks.
  EXPECT_FALSE(*run_sync(creds_.store().network_known(owner.id, "198.18.0.1", T0, 86400)));
  auto last = run_sync(creds_.store().network_known(run_sync(registry_.account_by_address("other@example.org"))->value().id,
                                                    "198.18.0.23", T0, 86400));
  EXPECT_TRUE(last && *last);
  auto early = run_sync(creds_.store().network_known(run_sync(registry_.account_by_address("other@example.org"))->value().id,
                                                     "198.18.0.0", T0, 86400));
  EXPECT_TRUE(early && !*early);
}

TEST_F(VerifyTest, FailureCountersAreBoundedPerNetworkAndOverall) {
  Credentials c = creds_.with_failure_bounds({.per_network = 3, .total = 5});
  auto guess = [&](std::string login, std::string source) {
    auto r = run_sync(c.verify_credential(login, "guess", AuthSurface::Imap, CheckOptions{source}));
    EXPECT_TRUE(r);
  };
  const std::string longest = std::string(kMaxLoginNameBytes - std::string("@example.org").size(), 'n');
  // One network, many names: its oldest counters go first.
  for (int i = 0; i < 10; ++i) {
    c.set_clock_for_tests(T0 + static_cast<std::uint64_t>(i));
    guess(std::to_string(i) + longest.substr(1) + "@example.org", "192.0.2.1");
  }
  auto kept = [&](int i, std::string network) {
    return get(db_, CredentialStore::authfail_key(std::to_string(i) + longest.substr(1) + "@example.org", network))
        .has_value();
  };
  EXPECT_EQ(*run_sync(c.store().counted_failures()), 3);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kept(i, "192.0.2.1"), i >= 7) << i;
  // Many networks: past the bound of all, the network failed from longest
  // ago goes.
  for (int n = 0; n < 4; ++n) {
    c.set_clock_for_tests(T0 + 20 + static_cast<std::uint64_t>(n));
    guess("9" + longest.substr(1) + "@example.org", "198.51.100." + std::to_string(n));
  }
  EXPECT_EQ(*run_sync(c.store().counted_failures()), 4);
  EXPECT_FALSE(kept(9, "192.0.2.1"));
  for (int n = 0; n < 4; ++n) EXPECT_TRUE(kept(9, "198.51.100." + std::to_string(n))) << n;
  // A name longer than any address is refused with nothing stored.
  const auto before = *run_sync(c.store().counted_failures());
  auto r = run_sync(c.verify_credential("x" + longest + "@example.org", "guess", AuthSurface::Imap,
                                        CheckOptions{"192.0.2.99"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, K::BadCredentials);
  EXPECT_EQ(*run_sync(c.store().counted_failures()), before);
  EXPECT_FALSE(get(db_, CredentialStore::authfail_key("x" + longest + "@example.org", "192.0.2.99")));
  // A success clears its counter from the count as well.
  account("typo");
  guess("typo@example.org", "198.51.100.0");
  EXPECT_EQ(*run_sync(c.store().counted_failures()), 5);
  auto ok = run_sync(c.verify_credential("typo@example.org", "correct horse", AuthSurface::Imap,
                                         CheckOptions{"198.51.100.0"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kind, K::Ok);
  EXPECT_EQ(*run_sync(c.store().counted_failures()), 4);
}

TEST(NameCeiling, FromTheEnvironment) {
  using core::env::Source;
  auto defaults = NameCeiling::from_env(Source{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->limits().max_failures, 50u);
  EXPECT_EQ(defaults->limits().window_secs, 3600u);
  auto set = NameCeiling::from_env(Source{{"MIRVAK_AUTH_NAME_FAIL_MAX", "7"}, {"MIRVAK_AUTH_NAME_FAIL_WINDOW_SECS", "60"}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->limits().max_failures, 7u);
  EXPECT_EQ(set->limits().window_secs, 60u);
  EXPECT_FALSE(NameCeiling::from_env(Source{{"MIRVAK_AUTH_NAME_FAIL_MAX", "0"}}));
}

TEST_F(VerifyTest, APasswordOnlyCheckRefusesSessionTokens) {
  const admin::AccountRecord a = account("reauth");
  CredentialStore sessions = creds_.store();
  sessions.set_clock_for_tests(T0);
  const std::string token = *run_sync(sessions.mint_session(a.id));
  auto proof = [&](std::string secret) {
    auto r = run_sync(creds_.verify_credential("reauth@example.org", secret, AuthSurface::Interactive,
                                               CheckOptions{{}, true}));
    EXPECT_TRUE(r);
    return r ? r->kind : K::BadCredentials;
  };
  EXPECT_EQ(proof(token), K::BadCredentials);
  EXPECT_EQ(proof("correct horse"), K::Ok);
  EXPECT_EQ(check("reauth@example.org", token, AuthSurface::Interactive), K::Ok);
  // Other sessions end; the one kept stays.
  const std::string other = *run_sync(sessions.mint_session(a.id));
  ASSERT_TRUE(run_sync(sessions.end_sessions(a.id, token)));
  EXPECT_TRUE(*run_sync(sessions.session_valid(a.id, token)));
  EXPECT_FALSE(*run_sync(sessions.session_valid(a.id, other)));
  ASSERT_TRUE(run_sync(sessions.end_sessions(a.id)));
  EXPECT_FALSE(*run_sync(sessions.session_valid(a.id, token)));
}

TEST_F(VerifyTest, AccountAndTenantState) {
  const admin::AccountRecord a = account("state");
  struct Case {
    admin::AccountStatus status;
    K want;
  };
  for (const auto& c : {Case{admin::AccountStatus::Maintenance, K::Ok}, Case{admin::AccountStatus::Suspended, K::Locked},
                        Case{admin::AccountStatus::Locked, K::Locked}, Case{admin::AccountStatus::Deleted, K::Locked},
                        Case{admin::AccountStatus::Active, K::Ok}}) {
    ASSERT_TRUE(run_sync(registry_.set_account_status(a.id, c.status)));
    EXPECT_EQ(check("state@example.org", "correct horse"), c.want) << static_cast<int>(c.status);
  }
  EXPECT_EQ(counter("state@example.org").count, 0u);  // a state refusal is not a failure
  put_tenant(db_, "t1", admin::TenantStatus::Suspended);
  EXPECT_EQ(check("state@example.org", "correct horse"), K::Locked);
}

TEST_F(VerifyTest, ApplicationPasswordsAndSessions) {
  const admin::AccountRecord a = account("apps");
  auto dav = run_sync(creds_.store().create_app_password(a.id, " Phone ", {admin::AppScope::Dav, admin::AppScope::Dav}));
  ASSERT_TRUE(dav && *dav);
  const std::string secret = (*dav)->secret;
  EXPECT_EQ((*dav)->record.scopes, std::vector<admin::AppScope>{admin::AppScope::Dav});
  EXPECT_EQ((*dav)->record.label, "Phone");

  auto wrong = run_sync(creds_.verify_credential("apps@example.org", secret, AuthSurface::Imap));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->kind, K::WrongScope);
  EXPECT_EQ(wrong->scope, admin::AppScope::Mail);
  EXPECT_EQ(counter("apps@example.org").count, 0u);
  std::string typed;  // without spaces, upper case
  for (char c : secret)
    if (c != ' ') typed.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  EXPECT_EQ(check("apps@example.org", typed, AuthSurface::Dav), K::Ok);
  auto listed = run_sync(creds_.list_app_passwords("APPS@example.org"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NE((*listed)[0].last_used_secs, 0u);
  // Not accepted where a person signs in interactively: judged as a password.
  EXPECT_EQ(check("apps@example.org", secret, AuthSurface::Interactive), K::BadCredentials);
  EXPECT_EQ(counter("apps@example.org").count, 1u);
  // Revoked by its id in any case.
  std::string upper_id = (*dav)->record.id;
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(*run_sync(creds_.revoke_app_password("apps@example.org", upper_id)));
  EXPECT_EQ(check("apps@example.org", secret, AuthSurface::Dav), K::BadCredentials);

  // Limits: no scope, a long label, the 25th password.
  EXPECT_EQ(run_sync(creds_.store().create_app_password(a.id, "x", {}))->error(), AppPasswordRefusal::NoScope);
  EXPECT_EQ(run_sync(creds_.store().create_app_password(a.id, std::string(65, 'x'), {admin::AppScope::Mail}))->error(),
            AppPasswordRefusal::LabelTooLong);
  for (int i = 0; i < 24; ++i)
    ASSERT_TRUE(*run_sync(creds_.store().create_app_password(a.id, std::string(64, 'y'), {admin::AppScope::Mail})));
  EXPECT_EQ(run_sync(creds_.store().create_app_password(a.id, "x", {admin::AppScope::Mail}))->error(),
            AppPasswordRefusal::LimitReached);

  // A portal session token works on every surface until it expires.
  CredentialStore sessions = creds_.store();
  sessions.set_clock_for_tests(T0);
  const std::string token = *run_sync(sessions.mint_session(a.id));
  EXPECT_EQ(check("apps@example.org", token, AuthSurface::Smtp), K::Ok);
  EXPECT_EQ(check("apps@example.org", token, AuthSurface::Interactive), K::Ok);
  const admin::AccountRecord other = account("other");
  EXPECT_EQ(check("other@example.org", token), K::BadCredentials);
  sessions.set_clock_for_tests(T0 + admin::session::kLifetimeSecs - 1);
  EXPECT_TRUE(*run_sync(sessions.session_valid(a.id, token)));
  sessions.set_clock_for_tests(T0 + admin::session::kLifetimeSecs);
  EXPECT_FALSE(*run_sync(sessions.session_valid(a.id, token)));
  EXPECT_FALSE(get(db_, Keyspace::prov_session(a.id, admin::session::session_hash(token))));
  // A password change ends every session.
  const std::string token2 = *run_sync(sessions.mint_session(other.id));
  ASSERT_TRUE(*run_sync(registry_.set_password(other.id, "another horse")));
  sessions.set_clock_for_tests(T0 + admin::session::kLifetimeSecs + 1);
  EXPECT_FALSE(*run_sync(sessions.session_valid(other.id, token2)));
}

TEST_F(VerifyTest, SecondFactor) {
  const admin::AccountRecord a = account("totp");
  const std::string key(32, 'm');
  Credentials sealed = creds_.with_totp_key(key);
  CredentialStore store = sealed.store();
  store.set_clock_for_tests(T0);
  auto enrol = run_sync(store.totp_begin(a.id));
  ASSERT_TRUE(enrol && *enrol);
  const std::string secret = (*enrol)->secret;
  // Sealed at rest: neither the raw nor the base32 secret is in the record.
  const std::string stored = *get(db_, Keyspace::prov_totp(a.id));
  EXPECT_EQ(stored.find(totp::base32_encode(secret)), std::string::npos);
  EXPECT_EQ(*run_sync(store.totp_status(a.id)), TotpState::Pending);
  // Without the key the record does not open.
  EXPECT_FALSE(creds_.store().totp_secret(a.id, *TotpRecord::from_json(stored)));

  auto code = [&](std::uint64_t t) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", totp::hotp(secret, t / 30, 6));
    return std::string(buf);
  };
  // Before confirmation the password alone logs in; recovery codes do not count.
  EXPECT_EQ(check(sealed, "totp@example.org", "correct horse"), K::Ok);
  EXPECT_FALSE(*run_sync(store.totp_check(a.id, (*enrol)->recovery_codes[0])));
  ASSERT_TRUE(*run_sync(store.totp_confirm(a.id, code(T0))));
  EXPECT_EQ(*run_sync(store.totp_status(a.id)), TotpState::Enabled);

  // A wrong password is counted; the right one needs the second factor and
  // clears the counter.
  EXPECT_EQ(check(sealed, "totp@example.org", "wrong"), K::BadCredentials);
  EXPECT_EQ(check(sealed, "totp@example.org", "correct horse"), K::TotpRequired);
  EXPECT_EQ(counter("totp@example.org").count, 0u);

  // The confirming code cannot be used again; the next step's code once.
  EXPECT_FALSE(*run_sync(store.totp_check(a.id, code(T0))));
  store.set_clock_for_tests(T0 + 30);
  EXPECT_TRUE(*run_sync(store.totp_check(a.id, code(T0 + 30))));
  EXPECT_FALSE(*run_sync(store.totp_check(a.id, code(T0 + 30))));
  // Recovery codes: once each, typed in any case.
  std::string rc = (*enrol)->recovery_codes[3];
  for (auto& c : rc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(*run_sync(store.totp_check(a.id, rc)));
  EXPECT_FALSE(*run_sync(store.totp_check(a.id, rc)));
  EXPECT_EQ(*run_sync(store.totp_recovery_remaining(a.id)), 9u);
  // Wrong codes pause the checks: the fifth in a row refuses even a right
  // code until the pause ends.
  store.set_clock_for_tests(T0 + 90);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*run_sync(store.totp_check(a.id, "000000")));
  EXPECT_FALSE(*run_sync(store.totp_check(a.id, code(T0 + 90))));
  EXPECT_FALSE(*run_sync(store.totp_check(a.id, (*enrol)->recovery_codes[4])));
  store.set_clock_for_tests(T0 + 90 + kTotpPauseSecs);
  EXPECT_TRUE(*run_sync(store.totp_check(a.id, code(T0 + 90 + kTotpPauseSecs))));
  // Enabled: a new enrolment is refused until TOTP is turned off.
  EXPECT_FALSE(*run_sync(store.totp_begin(a.id)));
  ASSERT_TRUE(run_sync(store.totp_disable(a.id)));
  EXPECT_EQ(*run_sync(store.totp_recovery_remaining(a.id)), 0u);
  EXPECT_EQ(check(sealed, "totp@example.org", "correct horse"), K::Ok);
}

TEST_F(VerifyTest, RepeatedGuessingPausesLongerEachTimeUntilACodeIsAccepted) {
  const admin::AccountRecord a = account("guesser");
  CredentialStore store = creds_.store();
  store.set_clock_for_tests(T0);
  auto enrol = *run_sync(store.totp_begin(a.id));
  ASSERT_TRUE(enrol);
  auto code = [&](std::uint64_t t) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", totp::hotp(enrol->secret, t / 30, 6));
    return std::string(buf);
  };
  ASSERT_TRUE(*run_sync(store.totp_confirm(a.id, code(T0))));
  // A wrong code for every time: "000000" unless that happens to be right.
  auto wrong = [&](std::uint64_t t) {
    for (const char* w : {"000000", "111111"})
      if (w != code(t - 30) && w != code(t) && w != code(t + 30)) return std::string(w);
    return std::string("222222");
  };
  // Five wrong codes in a row start a pause; a right code is refused until
  // its last second has passed. Each round of guesses pauses twice as long
  // as the one before, up to a day.
  const std::vector<std::uint64_t> pauses = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400};
  std::uint64_t t = T0 + 60;
  for (std::size_t round = 0; round < pauses.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    store.set_clock_for_tests(t);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(*run_sync(store.totp_check(a.id, wrong(t))));
    EXPECT_EQ(totp_pause_secs(static_cast<std::uint32_t>(round)), pauses[round]);
    store.set_clock_for_tests(t + pauses[round] - 1);
    EXPECT_FALSE(*run_sync(store.totp_check(a.id, code(t + pauses[round] - 1))));
    t += pauses[round];
  }
  // The stored record carries the count of pauses across checks.
  EXPECT_EQ(TotpRecord::from_json(*get(db_, Keyspace::prov_totp(a.id)))->pauses, pauses.size());
  // An accepted code ends the series: the next five wrong codes pause for
  // the first length again.
  store.set_clock_for_tests(t);
  EXPECT_TRUE(*run_sync(store.totp_check(a.id, code(t))));
  t += 60;
  store.set_clock_for_tests(t);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*run_sync(store.totp_check(a.id, wrong(t))));
  store.set_clock_for_tests(t + 299);
  EXPECT_FALSE(*run_sync(store.totp_check(a.id, code(t + 299))));
  store.set_clock_for_tests(t + 300);
  EXPECT_TRUE(*run_sync(store.totp_check(a.id, code(t + 300))));
  // So does a recovery code, after a second pause.
  t += 400;
  for (int round = 0; round < 2; ++round) {
    store.set_clock_for_tests(t);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(*run_sync(store.totp_check(a.id, wrong(t))));
    t += totp_pause_secs(static_cast<std::uint32_t>(round));
  }
  store.set_clock_for_tests(t);
  EXPECT_TRUE(*run_sync(store.totp_check(a.id, enrol->recovery_codes[0])));
  EXPECT_EQ(TotpRecord::from_json(*get(db_, Keyspace::prov_totp(a.id)))->pauses, 0u);
}

TEST_F(VerifyTest, ParallelCodeChecksAcceptOnce) {
  const admin::AccountRecord a = account("race");
  CredentialStore store = creds_.store();
  store.set_clock_for_tests(T0);
  auto enrol = *run_sync(store.totp_begin(a.id));
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", totp::hotp(enrol->secret, T0 / 30 - 1, 6));
  ASSERT_TRUE(*run_sync(store.totp_confirm(a.id, buf)));
  std::snprintf(buf, sizeof buf, "%06u", totp::hotp(enrol->secret, T0 / 30, 6));
  const std::string code = buf;
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::expected<bool, admin::AdminError>>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(boost::asio::co_spawn(pool, store.totp_check(a.id, code), boost::asio::use_future));
  int accepted = 0;
  for (auto& f : results) accepted += *f.get() ? 1 : 0;
  pool.join();
  EXPECT_EQ(accepted, 1);
}

TEST_F(VerifyTest, ParallelGuessesAreAllCounted) {
  // Recording is one read-modify-write transaction: parallel failures of one
  // name each count.
  boost::asio::thread_pool pool(4);
  const std::string key = CredentialStore::authfail_key("target@example.org");
  std::vector<std::future<std::expected<bool, admin::AdminError>>> recorded;
  for (int i = 0; i < 12; ++i)
    recorded.push_back(boost::asio::co_spawn(pool, creds_.store().record_authfail(key, T0), boost::asio::use_future));
  for (auto& f : recorded) ASSERT_TRUE(f.get());
  EXPECT_EQ(counter("target@example.org").count, 12u);
  EXPECT_EQ(counter("target@example.org").locked_until, T0 + 900);

  // Through verify_credential: every guess judged is counted, so parallel
  // guesses lock the name (those that arrive after the lock are refused
  // unjudged).
  account("guessed");
  std::vector<std::future<std::expected<AuthOutcome, admin::AdminError>>> results;
  for (int i = 0; i < 12; ++i)
    results.push_back(boost::asio::co_spawn(
        pool, creds_.verify_credential("guessed@example.org", "guess", AuthSurface::Imap), boost::asio::use_future));
  std::size_t judged = 0;
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r);
    if (r->kind == K::BadCredentials) ++judged;
  }
  pool.join();
  EXPECT_GE(counter("guessed@example.org").count, 5u);
  EXPECT_GE(counter("guessed@example.org").count, judged);
  EXPECT_EQ(counter("guessed@example.org").locked_until, T0 + 900);
}

TEST_F(VerifyTest, OldCountersAreSwept) {
  const CredentialStore& s = creds_.store();
  ASSERT_TRUE(*run_sync(s.record_authfail(CredentialStore::authfail_key("old@x"), T0)) == false);
  for (int i = 0; i < 5; ++i) (void)run_sync(s.record_authfail(CredentialStore::authfail_key("locked@x"), T0 + 86400));
  ASSERT_TRUE(run_sync(s.record_authfail(CredentialStore::authfail_key("recent@x"), T0 + 86000)));
  // A sweep may start where an earlier one (of this process) ended; two
  // passes cover the whole family.
  auto swept = run_sync(s.sweep_authfail(T0 + 86400, 86400, 100));
  auto again = run_sync(s.sweep_authfail(T0 + 86400, 86400, 100));
  ASSERT_TRUE(swept && again);
  EXPECT_EQ(*swept + *again, 1u);
  EXPECT_FALSE(get(db_, CredentialStore::authfail_key("old@x")));
  EXPECT_TRUE(get(db_, CredentialStore::authfail_key("locked@x")));
  EXPECT_TRUE(get(db_, CredentialStore::authfail_key("recent@x")));

  // Bounded slices, continued from one sweep to the next.
  for (int i = 0; i < 10; ++i)
    (void)run_sync(s.record_authfail(CredentialStore::authfail_key("gone" + std::to_string(i) + "@x"), T0));
  std::size_t total = 0;
  for (int pass = 0; pass < 8; ++pass) {
    auto n = run_sync(s.sweep_authfail(T0 + 86400, 86400, 3));
    ASSERT_TRUE(n);
    EXPECT_LE(*n, 3u);
    total += *n;
  }
  EXPECT_EQ(total, 10u);
}

TEST_F(VerifyTest, CacheSkipsArgonForARepeatedLogin) {
  const admin::AccountRecord a = account("cached");
  Credentials cached = creds_.with_cache(std::make_shared<CredCache>(std::chrono::seconds(300), 1024));
  const auto hits = core::metrics::CRED_CACHE_HITS.value();
  const auto misses = core::metrics::CRED_CACHE_MISSES.value();
  EXPECT_EQ(check(cached, "cached@example.org", "correct horse"), K::Ok);
  EXPECT_EQ(check(cached, "cached@example.org", "correct horse"), K::Ok);
  EXPECT_EQ(core::metrics::CRED_CACHE_HITS.value() - hits, 1u);
  EXPECT_EQ(core::metrics::CRED_CACHE_MISSES.value() - misses, 1u);
  // A wrong password is never cached; after a change the old pair misses.
  EXPECT_EQ(check(cached, "cached@example.org", "wrong"), K::BadCredentials);
  ASSERT_TRUE(*run_sync(registry_.set_password(a.id, "correct horse")));
  EXPECT_EQ(check(cached, "cached@example.org", "correct horse"), K::Ok);
  EXPECT_EQ(core::metrics::CRED_CACHE_HITS.value() - hits, 1u);
  // The epoch changes with the stored hash and the status, and only then.
  const auto e1 = *run_sync(cached.credential_epoch("cached@example.org"));
  EXPECT_EQ(*run_sync(cached.credential_epoch("cached@example.org")), e1);
  ASSERT_TRUE(*run_sync(registry_.set_password(a.id, "correct horse")));
  const auto e2 = *run_sync(cached.credential_epoch("cached@example.org"));
  EXPECT_NE(e1, e2);
  ASSERT_TRUE(run_sync(registry_.set_account_status(a.id, admin::AccountStatus::Maintenance)));
  EXPECT_NE(*run_sync(cached.credential_epoch("cached@example.org")), e2);
  EXPECT_FALSE(*run_sync(cached.credential_epoch("nobody@example.org")));
}

// A password that passed is remembered while the registry is unchanged,
// and every change that bears on the login ends that at once: the very next
// check is a whole one and answers as a first check would.
TEST_F(VerifyTest, RememberedLoginsEndWithEveryChange) {
  const admin::AccountRecord a = account("memo");
  const admin::AccountRecord other = account("memo-other");
  Credentials cached = creds_.with_cache(std::make_shared<CredCache>(std::chrono::seconds(300), 1024));
  ASSERT_TRUE(cached.login_memo());
  const auto& memo = *cached.login_memo();
  const std::string name = "Memo@Example.org";
  auto remembered = [&] {
    // A login found under the count of now.
    std::string context(surface_name(AuthSurface::Imap));
    context.push_back('\0');
    context.push_back('0');
    return memo.find(memo.key(context, "memo@example.org", "correct horse")).has_value();
  };
  EXPECT_EQ(check(cached, name, "correct horse"), K::Ok);
  EXPECT_TRUE(remembered());
  EXPECT_EQ(check(cached, name, "correct horse"), K::Ok);
  // A wrong password is refused and counted as ever; the failure ends the
  // remembered login too.
  EXPECT_EQ(check(cached, name, "wrong"), K::BadCredentials);
  EXPECT_EQ(counter("memo@example.org").count, 1u);
  EXPECT_FALSE(remembered());
  EXPECT_EQ(check(cached, name, "correct horse"), K::Ok);
  EXPECT_EQ(counter("memo@example.org").count, 0u);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string secret;
    K want;
  } steps[] = {
      {"another account's change",
       [&] {
         auto set = run_sync(registry_.set_password(other.id, "another horse"));
         ASSERT_TRUE(set && *set);
       },
       "correct horse", K::Ok},
      {"a new password",
       [&] {
         auto set = run_sync(registry_.set_password(a.id, "battery staple"));
         ASSERT_TRUE(set && *set);
       },
       "correct horse", K::BadCredentials},
      {"the new password", [] {}, "battery staple", K::Ok},
      {"a suspended account",
       [&] { ASSERT_TRUE(run_sync(registry_.set_account_status(a.id, admin::AccountStatus::Suspended))); },
       "battery staple", K::Locked},
      {"an active account again",
       [&] { ASSERT_TRUE(run_sync(registry_.set_account_status(a.id, admin::AccountStatus::Active))); },
       "battery staple", K::Ok},
      {"a suspended tenant", [&] { put_tenant(db_, "t1", admin::TenantStatus::Suspended); }, "battery staple",
       K::Locked},
      {"an active tenant again", [&] { put_tenant(db_, "t1", admin::TenantStatus::Active); }, "battery staple", K::Ok},
      {"a deleted account", [&] { ASSERT_TRUE(run_sync(registry_.delete_account(a.id))); }, "battery staple",
       K::BadCredentials},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(check(cached, name, step.secret), step.want);
    // Asked again, unchanged: the same answer.
    EXPECT_EQ(check(cached, name, step.secret), step.want);
  }
  // Without the credential cache nothing is remembered.
  EXPECT_FALSE(creds_.login_memo());
}

TEST_F(VerifyTest, BearerTokens) {
  const auto& m = testing::minted();
  const admin::AccountRecord alice = account("alice", std::nullopt);
  const admin::AccountRecord bob = account("bob", std::nullopt);
  auto oauth = std::make_shared<OauthVerifier>();
  oauth->config.issuer = "https://id.example";
  oauth->config.audience = "mirvak";
  oauth->jwks = std::make_shared<StaticJwks>(m.jwks);
  Credentials c = creds_.with_oauth(oauth);
  c.set_clock_for_tests(testing::kNow);
  auto bearer = [&](std::string login, std::string token) {
    auto r = run_sync(c.verify_bearer(login, token, AuthSurface::Smtp));
    EXPECT_TRUE(r);
    return r ? r->kind : K::BadCredentials;
  };
  const std::string token = m.tokens.at("rs_ok");
  EXPECT_EQ(bearer("ALICE@example.org", token), K::Ok);
  EXPECT_EQ(bearer("bob@example.org", token), K::BadCredentials);
  EXPECT_EQ(bearer("nobody@example.org", token), K::BadCredentials);
  EXPECT_EQ(bearer("bob@example.org", m.tokens.at("bob")), K::Ok);
  EXPECT_EQ(bearer("alice@example.org", m.tokens.at("wrong_aud")), K::BadCredentials);
  EXPECT_EQ(bearer("alice@example.org", m.tokens.at("unverified")), K::BadCredentials);
  auto portal = run_sync(c.authenticate_bearer(token, AuthSurface::Interactive));
  ASSERT_TRUE(portal);
  EXPECT_EQ(portal->account->id, alice.id);

  // Re-authentication age: "iat" 30 seconds before the minting time.
  auto reauth = [&](std::uint64_t now, const std::string& name) {
    c.set_clock_for_tests(now);
    return *run_sync(c.bearer_inner(300, m.tokens.at(name), "alice@example.org", AuthSurface::Interactive));
  };
  EXPECT_EQ(reauth(testing::kNow + 330, "rs_ok"), BearerResult::Authenticated);  // 360 s
  EXPECT_EQ(reauth(testing::kNow + 331, "rs_ok"), BearerResult::ReauthRefused);  // 361 s
  EXPECT_EQ(reauth(testing::kNow, "no_times"), BearerResult::ReauthRefused);
  c.set_clock_for_tests(testing::kNow);

  ASSERT_TRUE(run_sync(registry_.set_account_status(alice.id, admin::AccountStatus::Suspended)));
  EXPECT_EQ(bearer("alice@example.org", token), K::Locked);
  ASSERT_TRUE(run_sync(registry_.set_account_status(alice.id, admin::AccountStatus::Maintenance)));
  EXPECT_EQ(bearer("alice@example.org", token), K::Ok);

  // No key set available, or OAuth off: refused.
  auto empty = std::make_shared<OauthVerifier>(*oauth);
  empty->jwks = std::make_shared<StaticJwks>(std::nullopt);
  Credentials no_keys = creds_.with_oauth(empty);
  no_keys.set_clock_for_tests(testing::kNow);
  EXPECT_EQ(run_sync(no_keys.verify_bearer("alice@example.org", token, AuthSurface::Imap))->kind, K::BadCredentials);
  EXPECT_EQ(run_sync(creds_.verify_bearer("alice@example.org", token, AuthSurface::Imap))->kind, K::BadCredentials);
  (void)bob;
}

// ---------------------------------------------------------------------------
// Directory logins against a real slapd

const std::string kPeople =
    "dn: uid=dana@example.org,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: dana@example.org\ncn: Dana\nsn: D\nmail: dana@example.org\n"
    "displayName: Dana Doe\nuserPassword: dana-pw\n\n"
    "dn: uid=eve@example.org,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: eve@example.org\ncn: Eve\nsn: E\nmail: Eve.Alias@Example.org \n"
    "userPassword: eve-pw\n\n"
    "dn: uid=finn@example.org,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: finn@example.org\ncn: Finn\nsn: F\nmail: finn@elsewhere.org\n"
    "userPassword: finn-pw\n\n"
    "dn: uid=gus@stray.org,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: gus@stray.org\ncn: Gus\nsn: G\nuserPassword: gus-pw\n\n";

class DirectoryLoginTest : public VerifyTest {
 protected:
  static void SetUpTestSuite() { slapd_ = new ldap::testing::Slapd(kPeople); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  Credentials with_directory(std::string url, bool auto_provision = true) {
    const std::string ca = dir_.sub("ca.pem");
    std::FILE* f = std::fopen(ca.c_str(), "w");
    std::fputs(slapd_->ca_pem().c_str(), f);
    std::fclose(f);
    auto d = LdapDirectory::from_env(core::env::Source{
        {"MIRVAK_LDAP_URL", url},
        {"MIRVAK_LDAP_CA_FILE", " " + ca + " "},
        {"MIRVAK_LDAP_DOMAINS", "example.org, stray.org"},
        {"MIRVAK_LDAP_USER_DN", "uid=%u,ou=people,dc=example,dc=org"},
        {"MIRVAK_LDAP_AUTO_PROVISION", auto_provision ? "on" : "off"},
        {"MIRVAK_LDAP_QUOTA_BYTES", "+5"},
        {"MIRVAK_LDAP_TIMEOUT_MS", "2000"}});
    EXPECT_TRUE(d && *d) << (d ? "" : d.error());
    Credentials c = creds_.with_ldap(**d);
    c.set_clock_for_tests(T0);
    return c;
  }

  static inline ldap::testing::Slapd* slapd_ = nullptr;
};

TEST_F(DirectoryLoginTest, FirstLoginProvisionsAndLaterLoginsBind) {
  Credentials c = with_directory(slapd_->ldap_url());
  const auto provisioned = core::metrics::LDAP_PROVISIONED.value();
  auto first = run_sync(c.verify_credential("Dana@Example.org", "dana-pw", AuthSurface::Imap));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, K::Ok);
  EXPECT_EQ(first->account->address, "dana@example.org");
  EXPECT_EQ(first->account->display_name, "Dana Doe");
  EXPECT_EQ(first->account->quota_bytes, 5u);
  EXPECT_EQ(first->account->tenant_id, "t1");
  EXPECT_EQ(core::metrics::LDAP_PROVISIONED.value() - provisioned, 1u);
  // Later logins find the account; the directory password is what counts.
  EXPECT_EQ(check(c, "dana@example.org", "dana-pw"), K::Ok);
  EXPECT_EQ(check(c, "dana@example.org", "wrong"), K::BadCredentials);
  EXPECT_EQ(counter("dana@example.org").count, 1u);
  EXPECT_EQ(check(c, "dana@example.org", ""), K::BadCredentials);
  // A local password is refused for a directory-owned address.
  auto set = run_sync(c.registry().set_password(first->account->id, "local password"));
  EXPECT_FALSE(set);
  // The mail attribute names the account (trimmed, lower-cased).
  auto eve = run_sync(c.verify_credential("eve@example.org", "eve-pw", AuthSurface::Imap));
  ASSERT_TRUE(eve);
  EXPECT_EQ(eve->account->address, "eve.alias@example.org");
  EXPECT_EQ(eve->account->display_name, "");
  // A mail attribute outside the directory's domains: the login is used.
  core::log::Capture capture(core::log::Level::warn);
  auto finn = run_sync(c.verify_credential("finn@example.org", "finn-pw", AuthSurface::Imap));
  ASSERT_TRUE(finn);
  EXPECT_EQ(finn->account->address, "finn@example.org");
  EXPECT_TRUE(capture.contains(
      "the directory returned a mail address outside the domains it is configured for; using the address that "
      "was presented"));
  // A domain the platform does not host: the directory knows the person but
  // there is no tenant for them.
  EXPECT_EQ(check(c, "gus@stray.org", "gus-pw"), K::DirectoryUnavailable);
  EXPECT_EQ(counter("gus@stray.org").count, 0u);
}

// The daemon attaches the directory to the registry and builds the
// credential checks over that registry: they consult the same directory.
TEST_F(DirectoryLoginTest, TheRegistrysDirectoryIsTheOneConsulted) {
  Credentials attached = with_directory(slapd_->ldap_url());
  Credentials c(registry_.with_ldap(attached.registry().directory()));
  c.set_clock_for_tests(T0);
  ASSERT_TRUE(c.registry().has_directory());
  EXPECT_TRUE(c.ldap_owns("Dana@Example.org"));
  EXPECT_EQ(check(c, "dana@example.org", "dana-pw"), K::Ok);
  EXPECT_EQ(check(c, "dana@example.org", "wrong"), K::BadCredentials);
  // A registry without a directory: the address is an unknown local one.
  Credentials plain(registry_);
  EXPECT_FALSE(plain.ldap_owns("dana@example.org"));
}

TEST_F(DirectoryLoginTest, StateSecondFactorAndFailures) {
  Credentials off = with_directory(slapd_->ldaps_url(), /*auto_provision=*/false);
  EXPECT_EQ(check(off, "dana@example.org", "dana-pw"), K::BadCredentials);
  EXPECT_EQ(counter("dana@example.org").count, 1u);

  Credentials c = with_directory(slapd_->ldaps_url());
  auto first = run_sync(c.verify_credential("dana@example.org", "dana-pw", AuthSurface::Imap));
  ASSERT_TRUE(first && first->kind == K::Ok);
  EXPECT_EQ(counter("dana@example.org").count, 0u);
  const std::string id = first->account->id;
  // Suspended through the directory path: locked (and counted).
  ASSERT_TRUE(run_sync(registry_.set_account_status(id, admin::AccountStatus::Suspended)));
  auto eve = run_sync(c.verify_credential("eve@example.org", "eve-pw", AuthSurface::Imap));
  ASSERT_TRUE(eve && eve->kind == K::Ok);
  ASSERT_TRUE(run_sync(registry_.set_account_status(eve->account->id, admin::AccountStatus::Suspended)));
  EXPECT_EQ(check(c, "eve@example.org", "eve-pw"), K::Locked);
  EXPECT_EQ(counter("eve@example.org").count, 1u);
  ASSERT_TRUE(run_sync(registry_.set_account_status(eve->account->id, admin::AccountStatus::Active)));
  // A confirmed second factor: the right directory password needs it.
  CredentialStore store = c.store();
  store.set_clock_for_tests(T0);
  auto enrol = *run_sync(store.totp_begin(eve->account->id));
  char code[8];
  std::snprintf(code, sizeof code, "%06u", totp::hotp(enrol->secret, T0 / 30, 6));
  ASSERT_TRUE(*run_sync(store.totp_confirm(eve->account->id, code)));
  EXPECT_EQ(check(c, "eve@example.org", "eve-pw"), K::TotpRequired);
  EXPECT_EQ(counter("eve@example.org").count, 0u);

  // Five directory failures lock; then the directory is not asked.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(check(c, "finn@example.org", "no"), K::BadCredentials);
  EXPECT_EQ(check(c, "finn@example.org", "no"), K::BadCredentials);
  EXPECT_EQ(check(c, "finn@example.org", "finn-pw"), K::PasswordLocked);
}

TEST_F(DirectoryLoginTest, AnUnreachableDirectoryIsATemporaryRefusal) {
  const std::uint16_t closed = ldap::testing::free_port();
  Credentials c = with_directory("ldaps://127.0.0.1:" + std::to_string(closed));
  const auto unavailable = core::metrics::LDAP_UNAVAILABLE.value();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(check(c, "dana@example.org", "dana-pw"), K::DirectoryUnavailable);
  EXPECT_EQ(counter("dana@example.org").count, 0u);  // never locks anybody out
  EXPECT_EQ(core::metrics::LDAP_UNAVAILABLE.value() - unavailable, 6u);
  // A stopped server times out the same way.
  Credentials live = with_directory(slapd_->ldap_url());
  slapd_->pause();
  EXPECT_EQ(check(live, "dana@example.org", "dana-pw"), K::DirectoryUnavailable);
  slapd_->resume();
}

TEST_F(DirectoryLoginTest, ParallelFirstLoginsCreateOneAccount) {
  Credentials c = with_directory(slapd_->ldaps_url());
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::expected<AuthOutcome, admin::AdminError>>> results;
  for (int i = 0; i < 4; ++i)
    results.push_back(boost::asio::co_spawn(pool, c.verify_credential("dana@example.org", "dana-pw", AuthSurface::Imap),
                                            boost::asio::use_future));
  std::set<std::string> ids;
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->kind == K::Ok || r->kind == K::DirectoryUnavailable) << outcome_name(r->kind);
    if (r->kind == K::Ok) ids.insert(r->account->id);
  }
  pool.join();
  EXPECT_EQ(ids.size(), 1u);
  auto page = run_sync(registry_.list_accounts("t1", 200, std::nullopt));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->items.size(), 1u);
}

TEST(LdapDirectorySettings, FromEnvironment) {
  EXPECT_FALSE(*LdapDirectory::from_env(core::env::Source{}));
  auto missing = LdapDirectory::from_env(core::env::Source{{"MIRVAK_LDAP_CA_FILE", "/nonexistent/ca.pem"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("MIRVAK_LDAP_CA_FILE: ")) << missing.error();
  EXPECT_FALSE(*LdapDirectory::from_env(core::env::Source{{"MIRVAK_LDAP_CA_FILE", "  "}}));
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"1048576", 1048576}, {"+5", 5}, {"-5", 0}, {"1e9", 0}, {"", 0}, {"18446744073709551616", 0}}) {
    auto d = LdapDirectory::from_env(core::env::Source{{"MIRVAK_LDAP_URL", "ldaps://h"},
                                                       {"MIRVAK_LDAP_DOMAINS", "x.org"},
                                                       {"MIRVAK_LDAP_USER_DN", "uid=%u"},
                                                       {"MIRVAK_LDAP_QUOTA_BYTES", text}});
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((**d)->quota(), want) << text;
  }
}

}  // namespace
}  // namespace mirvak::auth

namespace mirvak::auth {
namespace {

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(PasswordHashInterop, HashesOfTheArgon2CommandVerify) {
  // The reference command with our parameters and with others (m=65536,
  // t=3, p=4): a stored hash verifies whatever parameters made it.
  for (const std::string params : {"-m 15 -t 2 -p 1", "-m 16 -t 3 -p 4"}) {
    const std::string phc =
        run_command("printf '%s' 'tr0ub4dor&3' | argon2 saltsaltsalt1234 -id -l 32 -e " + params);
    ASSERT_TRUE(phc.starts_with("$argon2id$v=19$")) << "argon2 command: " << phc;
    EXPECT_TRUE(admin::account::verify_secret(phc, "tr0ub4dor&3")) << phc;
    EXPECT_FALSE(admin::account::verify_secret(phc, "tr0ub4dor&4")) << phc;
  }
  // Our own hash, recomputed by the command with the same salt and cost.
  const std::string ours = *admin::account::hash_now("tr0ub4dor&3");
  ASSERT_EQ(ours.size(), 97u);
  ASSERT_TRUE(ours.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  const std::string salt_b64 = ours.substr(31, 22);
  const auto salt = core::base64_decode(salt_b64, core::Base64::Standard, core::Padding::Without);
  ASSERT_TRUE(salt);
  if (salt->find('\0') == std::string::npos && salt->back() != '\n') {
    // The command takes the salt as an argument: a salt with a NUL byte (or a
    // final newline, which the shell drops) cannot be passed.
    std::string printable_salt;  // octal escapes, which every shell's printf %b reads
    for (unsigned char c : *salt) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\0%03o", c);
      printable_salt += esc;
    }
    const std::string theirs = run_command("printf '%s' 'tr0ub4dor&3' | argon2 \"$(printf '%b' '" +
                                           printable_salt + "')\" -id -l 32 -e -k 19456 -t 2 -p 1");
    EXPECT_EQ(theirs, ours);
  }
}

}  // namespace
}  // namespace mirvak::auth
