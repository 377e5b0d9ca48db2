// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist/config.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "kv/testing/kv_testing.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

namespace mirvak::assist::config {
namespace {

using kv::testing::run_sync;
using Delivery = AccountBackend::Delivery;

// Tests the settings in two layers: tables for the pure functions (validation, JSON, resolving),
// then a fixture with a real embedded database for AiConfig. The fixture can read and write raw
// values past AiConfig, which lets the tests see the sealed form and plant clear, copied or
// damaged records. Coroutines are driven to their end with run_sync, so each step sees the writes
// before it. This default master key is 64 hex digits, that is 32 bytes.
const std::string kKeyHex(64, 'a');

// Compares the full error text, so both the check that fires and its wording are pinned. Where a
// row breaks several rules, it also fixes the order of the checks.
TEST(AccountBackendValidate, Table) {
  const std::string long_text(2049, 'x');
  struct Case {
    AccountBackend backend;
    std::optional<std::string> error;  // the error's text; none: valid
  } cases[] = {
      {AccountBackend::client_direct("https://llm.example/v1", "m"), std::nullopt},
      {AccountBackend::client_direct("http://llm.example", ""), std::nullopt},
      {AccountBackend::client_direct("https://", "m"), "the endpoint is not usable: it has no host"},
      {AccountBackend::client_direct("https:///v1", "m"), "the endpoint is not usable: it has no host"},
      {AccountBackend::client_direct("http://?q", "m"), "the endpoint is not usable: it has no host"},
      {AccountBackend::client_direct("http://#f", "m"), "the endpoint is not usable: it has no host"},
      {AccountBackend::client_direct("https://user:pw@llm.example/v1", "m"),
       "the endpoint is not usable: put credentials in the key field, not in the URL"},
      {AccountBackend::client_direct("https://llm.example/v1?u=a@b", "m"), std::nullopt},
      {AccountBackend::client_direct("HTTPS://llm.example", "m"),
       "the endpoint is not usable: it must start with https:// or http://"},
      {AccountBackend::client_direct("ftp://llm.example", "m"),
       "the endpoint is not usable: it must start with https:// or http://"},
      {AccountBackend::client_direct("", "m"), "the endpoint is not usable: it must start with https:// or http://"},
      {AccountBackend::client_direct(long_text, "m"), "endpoint is too long"},
      {AccountBackend::client_direct("https://" + std::string(2040, 'h'), "m"), std::nullopt},
      {AccountBackend::client_direct("https://llm.example", long_text), "model is too long"},
      {AccountBackend::server_proxied("http://10.0.0.1:8000", "m", false, std::nullopt), std::nullopt},
      {AccountBackend::server_proxied("http://10.0.0.1:8000", "m", false, ""), std::nullopt},
      {AccountBackend::server_proxied("https://api.example", "m", true, std::nullopt),
       "a third-party provider called by the server needs an API key"},
      {AccountBackend::server_proxied("https://api.example", "m", true, ""),
       "a third-party provider called by the server needs an API key"},
      {AccountBackend::server_proxied("https://api.example", "m", true, std::string(2048, 'k')), std::nullopt},
      {AccountBackend::server_proxied("https://api.example", "m", true, std::string(2049, 'k')),
       "apiKey is too long"},
      {AccountBackend::server_proxied("https://u@api.example", "m", true, "k"),
       "the endpoint is not usable: put credentials in the key field, not in the URL"},
      // The host and path go into the request's head as they are.
      {AccountBackend::server_proxied("http://10.0.0.1/v1 HTTP/1.1\r\nX-Injected: 1", "m", false, std::nullopt),
       "the endpoint is not usable: it holds a space or a control character"},
      {AccountBackend::client_direct("https://llm.example/a b", "m"),
       "the endpoint is not usable: it holds a space or a control character"},
      {AccountBackend::client_direct("https://llm.example\t/v1", "m"),
       "the endpoint is not usable: it holds a space or a control character"},
  };
  for (const auto& c : cases) {
    auto got = c.backend.validate();
    if (c.error) {
      // Must be an ASSERT: calling error() on a result that holds a value is undefined. The
      // endpoint is cut to 40 characters to keep the long rows readable in a failure message.
      ASSERT_FALSE(got) << c.backend.endpoint.substr(0, 40);
      EXPECT_EQ(got.error().to_string(), *c.error) << c.backend.endpoint.substr(0, 40);
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not touched
      // on a valid result.
      EXPECT_TRUE(got) << c.backend.endpoint.substr(0, 40) << ": " << got.error().to_string();
    }
  }
}

// Covers both cases that give no gateway backend, then the external and self-hosted forms,
// including that a self-hosted one keeps an optional key.
TEST(AccountBackend, ToGatewayBackend) {
  EXPECT_FALSE(AccountBackend::client_direct("https://a", "m").to_gateway_backend());
  EXPECT_FALSE(AccountBackend::server_proxied("https://a", "m", true, std::nullopt).to_gateway_backend());
  auto external = AccountBackend::server_proxied("https://a", "m", true, "sk").to_gateway_backend();
  ASSERT_TRUE(external);
  EXPECT_EQ(external->name, "account");
  EXPECT_TRUE(external->external);
  EXPECT_EQ(external->api_key, "sk");
  auto hosted = AccountBackend::server_proxied("http://h", "m2", false, "tok").to_gateway_backend();
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->name, "account");
  EXPECT_FALSE(hosted->external);
  EXPECT_EQ(hosted->endpoint, "http://h");
  EXPECT_EQ(hosted->model, "m2");
  EXPECT_EQ(hosted->api_key, "tok");
  // Dereferences without a check, relying on a self-hosted backend being produced even when it has
  // no key.
  EXPECT_EQ(AccountBackend::server_proxied("http://h", "m", false, std::nullopt).to_gateway_backend()->api_key,
            std::nullopt);
}

// Compares whole strings, so member order, the explicit nulls and the absence of spaces are all
// part of the expected form. A change here alters what is written to the store.
TEST(AccountAiJson, WritesTheStoredForm) {
  EXPECT_EQ(to_json(AccountAi{}), R"({"backend":null,"declinedOperator":false})");
  EXPECT_EQ(to_json(AccountAi{AccountBackend::server_proxied("http://h", "m", false, std::nullopt), true}),
            R"({"backend":{"delivery":"serverProxied","endpoint":"http://h","model":"m","external":false,)"
            R"("api_key":null},"declinedOperator":true})");
  // The endpoint holds quotes to show that they are escaped. The text is not a valid URL, but
  // to_json does not check that.
  EXPECT_EQ(to_json(AccountAi{AccountBackend::client_direct("https://c/\"x\"", "m"), false}),
            R"({"backend":{"delivery":"clientDirect","endpoint":"https://c/\"x\"","model":"m"},)"
            R"("declinedOperator":false})");
}

// The readable rows come first: unknown members are ignored, and external on a clientDirect
// backend is dropped. The refused rows cover a wrong case in delivery, missing required members, a
// repeated member and wrong types.
TEST(AccountAiJson, ReadsWhatItMustAndRefusesMalformedRecords) {
  struct Case {
    std::string text;
    // None means refused, which differs from a default record: "{}" gives AccountAi{}, "not json"
    // gives none.
    std::optional<AccountAi> want;
  } cases[] = {
      {"{}", AccountAi{}},
      {R"({"backend":null,"other":1})", AccountAi{}},
      {R"({"declinedOperator":true})", AccountAi{std::nullopt, true}},
      {R"({"backend":{"delivery":"clientDirect","endpoint":"e","model":"m","external":true,"x":1}})",
       AccountAi{AccountBackend::client_direct("e", "m"), false}},
      {R"({"backend":{"delivery":"serverProxied","endpoint":"e","model":"m","external":true}})",
       AccountAi{AccountBackend::server_proxied("e", "m", true, std::nullopt), false}},
      {R"({"backend":{"delivery":"serverProxied","endpoint":"e","model":"m","external":false,"api_key":"k"}})",
       AccountAi{AccountBackend::server_proxied("e", "m", false, "k"), false}},
      {"not json", std::nullopt},
      {R"({"backend":{"delivery":"ServerProxied","endpoint":"e","model":"m","external":true}})", std::nullopt},
      {R"({"backend":{"delivery":"serverProxied","endpoint":"e","model":"m"}})", std::nullopt},
      {R"({"backend":{"delivery":"clientDirect","endpoint":"e"}})", std::nullopt},
      {R"({"backend":{"endpoint":"e","model":"m"}})", std::nullopt},
      {R"({"declinedOperator":true,"declinedOperator":false})", std::nullopt},
      {R"({"declinedOperator":"yes"})", std::nullopt},
      {R"({"backend":{"delivery":"clientDirect","endpoint":null,"model":"m"}})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_json(c.text), c.want) << c.text;
}

// Crosses the account's own backend with the declined flag and the presence of an operator
// backend. The keyless external row has an operator backend on offer and still expects Off, so it
// guards against a silent fallback.
TEST(Resolve, Table) {
  const ai::Backend op = ai::Backend::self_hosted("configured", "http://op", "m");
  const auto proxied = AccountBackend::server_proxied("http://mine", "m", false, std::nullopt);
  const auto keyless_external = AccountBackend::server_proxied("https://ext", "m", true, std::nullopt);
  const auto browser = AccountBackend::client_direct("https://browser", "bm");
  struct Case {
    // Points at the locals above, which outlive the table.
    const AccountBackend* own;  // null: none
    bool declined;
    bool with_operator;
    Resolved::Kind kind;
    // Compared for Gateway rows only; in the others it merely repeats the default.
    ai::BackendScope scope;
    std::string endpoint;  // of the backend (Gateway) or the browser's
  } cases[] = {
      {nullptr, false, true, Resolved::Kind::Gateway, ai::BackendScope::Operator, "http://op"},
      {nullptr, false, false, Resolved::Kind::Off, ai::BackendScope::Operator, ""},
      {nullptr, true, true, Resolved::Kind::Off, ai::BackendScope::Operator, ""},
      {&proxied, true, true, Resolved::Kind::Gateway, ai::BackendScope::Account, "http://mine"},
      {&proxied, false, false, Resolved::Kind::Gateway, ai::BackendScope::Account, "http://mine"},
      {&keyless_external, false, true, Resolved::Kind::Off, ai::BackendScope::Operator, ""},
      {&browser, true, true, Resolved::Kind::Browser, ai::BackendScope::Operator, "https://browser"},
      {&browser, false, false, Resolved::Kind::Browser, ai::BackendScope::Operator, "https://browser"},
  };
  // Rows carry no name, so the index is what identifies a failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    AccountAi record;
    if (c.own) record.backend = *c.own;
    record.declined_operator = c.declined;
    const Resolved r = resolve_record(record, c.with_operator ? std::optional(op) : std::nullopt);
    EXPECT_EQ(r.kind, c.kind) << i;
    // Off rows need no further check. For Gateway the kind must be tested first, because backend
    // is dereferenced below.
    if (r.kind == Resolved::Kind::Gateway) {
      EXPECT_EQ(r.scope, c.scope) << i;
      EXPECT_EQ(r.backend->endpoint, c.endpoint) << i;
    } else if (r.kind == Resolved::Kind::Browser) {
      EXPECT_EQ(r.endpoint, c.endpoint) << i;
      EXPECT_EQ(r.model, "bm") << i;
    }
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory and
// an empty database.
class AiConfigTest : public ::testing::Test {
 protected:
  AiConfigTest() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed open
    // throws, which GoogleTest reports as a test failure.
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
  }
  // Passing another hex string gives a different master key, as the tests need for a key that must
  // not open.
  std::shared_ptr<const admin::MasterKey> master(const std::string& hex = kKeyHex) {
    return std::make_shared<const admin::MasterKey>(admin::MasterKey::from_hex(hex).value());
  }
  // Reads the stored text without AiConfig, so a sealed key is seen as it lies in the store. None
  // means that the account has no record.
  std::optional<std::string> raw(const std::string& tenant, const std::string& account) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(store::Keyspace::ai_config(tenant, account));
    }));
    return r.value();
  }
  // Writes any text under the account's key, with no sealing or format check.
  void put(const std::string& tenant, const std::string& account, const std::string& value) {
    auto r = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.set(store::Keyspace::ai_config(tenant, account), value);
      co_return kv::Result<void>{};
    }));
    // Ends put itself on failure, not the test that called it.
    ASSERT_TRUE(r);
  }

  // Declared before db_ so that it is destroyed after it: the database handle goes first, then the
  // directory it lives in.
  kv::testing::TempDir dir_;
  kv::Database db_;
};

// Follows one key through its life: sealed on save, opened on load, unreadable under another
// account or master key, accepted in the clear, and refused without a master key.
TEST_F(AiConfigTest, SaveSealsTheKeyAndLoadOpensIt) {
  AiConfig cfg(db_, master());
  EXPECT_EQ(run_sync(cfg.load("t1", "a@x")).value(), AccountAi{});
  // Passed to save by value, so its key is still plain for the comparison after load.
  const AccountAi record{AccountBackend::server_proxied("https://api.example", "gpt", true, "sk-secret"), true};
  ASSERT_TRUE(run_sync(cfg.save("t1", "a@x", record)));
  const std::string stored = raw("t1", "a@x").value();
  // Two checks are needed: the secret must be absent, and the sealed form must be there in its
  // place.
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("api_key":"sealed:v1:)"), std::string::npos) << stored;
  EXPECT_EQ(run_sync(cfg.load("t1", "a@x")).value(), record);

  // The sealed key is bound to its account and to the master key: copied
  // elsewhere, or read with another master key, it reads as no key.
  put("t1", "b@x", stored);
  // Same master key and same sealed bytes; only the account in the sealing context differs. The
  // backend itself must still load, just without its key.
  auto copied = run_sync(cfg.load("t1", "b@x")).value();
  ASSERT_TRUE(copied.backend);
  EXPECT_EQ(copied.backend->api_key, std::nullopt);
  AiConfig other(db_, master(std::string(64, 'b')));
  EXPECT_EQ(run_sync(other.load("t1", "a@x")).value().backend->api_key, std::nullopt);
  // The backend is external, so once its key fails to open there is nothing to call and the result
  // is Off.
  EXPECT_EQ(run_sync(other.resolve("t1", "a@x", std::nullopt)).value().kind, Resolved::Kind::Off);

  // A key stored in the clear is used as it is, and sealed by the next save.
  put("t1", "c@x", R"({"backend":{"delivery":"serverProxied","endpoint":"http://h","model":"m","external":false,)"
                   R"("api_key":"plain-key"}})");
  EXPECT_EQ(run_sync(cfg.load("t1", "c@x")).value().backend->api_key, "plain-key");
  // Changes an unrelated flag on purpose: the save inside rewrites the whole record and so seals
  // the key on the way.
  ASSERT_TRUE(run_sync(cfg.set_declined_operator("t1", "c@x", true)));
  EXPECT_EQ(raw("t1", "c@x")->find("plain-key"), std::string::npos);
  EXPECT_EQ(run_sync(cfg.load("t1", "c@x")).value().backend->api_key, "plain-key");

  // Without a master key nothing with a key is stored.
  AiConfig unsealed(db_, nullptr);
  auto refused = run_sync(unsealed.save("t1", "d@x", record));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConfigError::Kind::NoSealingKey);
  // Confirms that the refusal came before any write, not just that an error was returned.
  EXPECT_FALSE(raw("t1", "d@x"));
}

// Shows that changing one setting keeps the other, that clearing twice is harmless, and that
// damaged records act as default settings until a change replaces them.
TEST_F(AiConfigTest, ChangesKeepTheOtherFieldAndBadRecordsReadAsDefault) {
  AiConfig cfg(db_, master());
  const auto browser = AccountBackend::client_direct("https://b", "m");
  ASSERT_TRUE(run_sync(cfg.set_backend("t1", "a@x", browser)));
  ASSERT_TRUE(run_sync(cfg.set_declined_operator("t1", "a@x", true)));
  // The extra parentheses are required: the preprocessor would split the macro's arguments at the
  // comma inside the braces.
  EXPECT_EQ(run_sync(cfg.load("t1", "a@x")).value(), (AccountAi{browser, true}));
  ASSERT_TRUE(run_sync(cfg.clear_backend("t1", "a@x")));
  EXPECT_EQ(raw("t1", "a@x"), R"({"backend":null,"declinedOperator":true})");
  ASSERT_TRUE(run_sync(cfg.clear_backend("t1", "a@x")));
  EXPECT_EQ(raw("t1", "a@x"), R"({"backend":null,"declinedOperator":true})");

  // One value that is not JSON, and one that is well formed but has a delivery with a capital S.
  for (const char* bad : {"garbage", R"({"backend":{"delivery":"ServerProxied","endpoint":"e","model":"m","external":true}})"}) {
    put("t1", "u@x", bad);
    EXPECT_EQ(run_sync(cfg.load("t1", "u@x")).value(), AccountAi{}) << bad;
    EXPECT_EQ(raw("t1", "u@x"), bad) << "reading leaves the bad value in place";
    // The change starts from the default record, so the bad value is replaced by a clean one
    // holding just the new flag.
    ASSERT_TRUE(run_sync(cfg.set_declined_operator("t1", "u@x", true)));
    EXPECT_EQ(raw("t1", "u@x"), R"({"backend":null,"declinedOperator":true})");
  }

  const ai::Backend op = ai::Backend::self_hosted("configured", "http://op", "m");
  // This account was not written before, so the default record applies and the operator's backend
  // serves it.
  auto r = run_sync(cfg.resolve("t1", "fresh@x", op)).value();
  EXPECT_EQ(r.kind, Resolved::Kind::Gateway);
  EXPECT_EQ(r.scope, ai::BackendScope::Operator);
  // By now this account has no backend and has declined the operator's, so it gets Off although
  // one is offered.
  EXPECT_EQ(run_sync(cfg.resolve("t1", "a@x", op)).value().kind, Resolved::Kind::Off);
}

}  // namespace
}  // namespace mirvak::assist::config
