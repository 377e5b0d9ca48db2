// The assist routes on a real server with curl as the client, accounts in a
// scratch registry, and a scripted chat-completions server on loopback.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "assist/http.hpp"

#include "admin/dkimkeys/master_key.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "ai/respond.hpp"
#include "core/json.hpp"
#include "http/testing/harness.hpp"
#include "net/testing/http_test_server.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include <unistd.h>

namespace mirvak::assist::http {
namespace {

using admin::testing::ok;
using admin::testing::run_sync;
using net::testing::HttpTestServer;
using net::testing::Reply;
using namespace std::chrono_literals;

// Both accounts get this password. The request bodies below paste it into JSON without escaping,
// so it must contain no quote or backslash.
const std::string kPassword = "alice-password-1";

// One finished HTTP exchange as curl saw it. The status stays 0 when curl's output has no newline
// to split on.
struct Answer {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

// Runs curl once and splits its output into status and body. No option makes curl fail on an HTTP
// error status, so a 401 or 502 still exits with 0, and a non-zero exit means that the exchange
// itself broke. Leaving out `user` sends no Authorization header at all.
Answer call(const std::string& method, const std::string& url, const std::optional<std::string>& body,
            const std::optional<std::string>& user = std::nullopt) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-D", "/dev/stderr", "-o", "-", "-w",
                                   "\n%{http_code}", "-X", method, url};
  // The body goes through a file: one argument may not be longer than 128 KiB.
  const mirvak::net::testing::TempDir files("assist-curl");
  const std::string body_file = files.sub("body");
  if (body) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // curl opens the file. `--data-binary` then sends the bytes unchanged, where plain `-d` would
    // strip newlines.
    std::ofstream(body_file, std::ios::binary) << *body;
    argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + body_file});
  }
  if (user) argv.insert(argv.end(), {"-u", *user});
  // The headers go to a file so the body stays exact.
  const std::string head_file = files.sub("headers");
  // Index 5 is the value of `-D`, counting from "curl" at 0. The inserts above only append, so the
  // index holds, but an option added ahead of `-D` in the initial list would shift it.
  argv[5] = head_file;
  auto r = mirvak::http::testing::run(argv);
  EXPECT_EQ(r.exit_code, 0);
  Answer a;
  // The `-w` format puts a newline and the status after the body, so the last newline is the
  // separator even when the body has newlines of its own. Output of `{"a":1}`, newline, `200`
  // gives status 200 and body `{"a":1}`.
  const auto nl = r.out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::stoi(r.out.substr(nl + 1));
  a.body = r.out.substr(0, nl);
  a.headers = mirvak::http::testing::read_file(head_file);
  // Values are lowered along with names, so expected header text must be written wholly in lower
  // case. The inner cast is needed because std::tolower is undefined for a negative char.
  for (char& c : a.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a;
}

// Wraps `content` as the assistant message of a chat-completions answer. Quoting it lets the tests
// script newlines and control characters and still send valid JSON.
std::string completion(std::string_view content) {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + core::json_quote(content) + "}}]}";
}

// A fixed at-rest answer for every account.
class FixedAtRest final : public AtRestStatus {
 public:
  // The value is fixed at construction and never written again, so concurrent calls of `encrypted`
  // need no lock.
  explicit FixedAtRest(bool value) : value_(value) {}
  boost::asio::awaitable<bool> encrypted(std::string tenant, std::string account) override {
    (void)tenant;
    (void)account;
    co_return value_;
  }

 private:
  bool value_;
};

// Gives each test two accounts in separate tenants and builds route states over one shared
// database. Settings written through one state are therefore seen by a server that runs on
// another.
class AssistRouteTest : public admin::testing::RegistryTest {
 protected:
  // Alice and Bob are in different tenants so that the tests can tell per-account settings and
  // per-tenant consent apart. The ASSERTs stop a test early if a password could not be set, since
  // its later requests would all end in 401.
  void SetUp() override {
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    seed_tenant("t2", admin::TenantStatus::Active, {"other.org"});
    alice_ = create("t1", "alice", "example.org");
    ASSERT_TRUE(ok(run_sync(reg().set_password(alice_.id, kPassword))));
    bob_ = create("t2", "bob", "other.org");
    ASSERT_TRUE(ok(run_sync(reg().set_password(bob_.id, kPassword))));
  }

  // Each call returns a new state over the same `db_`. Tests use `state().config` to change
  // settings behind a running server. With no argument there is no operator backend.
  AssistState state(std::optional<ai::Backend> op = std::nullopt) {
    // The master key is the same in every state. A backend key stored through one state can then
    // be read by the server built from another, which the bearer token check in the draft test
    // depends on.
    auto key = std::make_shared<const admin::MasterKey>(admin::MasterKey::from_hex(std::string(64, 'c')).value());
    AssistState st(auth::Credentials(reg()), config::AiConfig(db_, key));
    st.operator_backend = std::move(op);
    // Well below curl's limit of 60 seconds, so a backend that hangs shows up as the route's own
    // answer and not as a curl failure.
    st.budget = 5s;
    // The scripted backends run on loopback, which the operator allows here.
    st.destinations = destination::Policy::parse("127.0.0.1").value();
    return st;
  }
  // The port is read from the running server, so the backend has to be started before its URL is
  // built.
  static std::string url_of(const HttpTestServer& model) {
    return "http://127.0.0.1:" + std::to_string(model.port()) + "/v1";
  }

  // The `address:password` form that curl's `-u` takes for Basic authentication.
  std::string alice() const { return "alice@example.org:" + kPassword; }
  std::string bob() const { return "bob@other.org:" + kPassword; }

  admin::AccountRecord alice_, bob_;
};

// The view with no operator backend and no own one. It has no `endpoint` or `model` member, and
// since tests compare the whole string, member order counts too.
const std::string kDefaultView =
    R"({"mode":"off","hasKey":false,"operatorAvailable":false,"declinedOperator":false,"atRestEncrypted":false,)"
    R"("maxOriginalBytes":6000,"maxDraftBytes":8000,"maxInstructionBytes":1000})";

// Covers who is refused and in which order: body errors come before authentication, and
// authentication before the work of the route.
TEST_F(AssistRouteTest, AuthenticationAndBodyRefusals) {
  mirvak::http::testing::TestServer server(router(state()));
  auto anonymous = call("GET", server.url("/account/ai"), std::nullopt);
  EXPECT_EQ(anonymous.status, 401);
  // The 401 for a missing sign-in has an empty body and a challenge header, unlike the JSON
  // refusal for a wrong current password.
  EXPECT_EQ(anonymous.body, "");
  EXPECT_NE(anonymous.headers.find("www-authenticate: basic realm=\"quorvel\""), std::string::npos)
      << anonymous.headers;
  for (const char* header : {"basic YWxpY2U=", "Basic YWxpY2U="}) {  // lower-case scheme; no ":" inside
    // The header is written by hand because curl's `-u` would build a well-formed one. Only the
    // status is printed, as the response body is discarded.
    auto r = mirvak::http::testing::run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                         std::string("Authorization: ") + header, server.url("/account/ai")});
    EXPECT_EQ(r.out, "401") << header;
  }
  EXPECT_EQ(call("GET", server.url("/account/ai"), std::nullopt, "alice@example.org:wrong").status, 401);
  // The body is complete and valid here, so the 401 can only come from the missing credentials.
  EXPECT_EQ(call("POST", server.url("/account/ai/draft"), R"({"task":"draft","instruction":"x"})").status, 401);

  // The body is read before anybody is authenticated.
  auto missing = call("POST", server.url("/account/ai/remove"), "{}");
  // The request carries no credentials, so a 422 in place of a 401 shows that the body was judged
  // first.
  EXPECT_EQ(missing.status, 422);
  EXPECT_NE(missing.body.find("missing field `password`"), std::string::npos) << missing.body;
  // Text that is not JSON gives 400, while JSON that parses but does not fit the request gives
  // 422.
  EXPECT_EQ(call("POST", server.url("/account/ai/remove"), "{nope").status, 400);
  auto shape = call("POST", server.url("/account/ai/draft"), "[1]");
  EXPECT_EQ(shape.status, 422);
  EXPECT_NE(shape.body.find("struct DraftRequest"), std::string::npos) << shape.body;
  // In turn: a negative and a fractional value for the unsigned `attempt`, a null where a string
  // is needed, a missing `task`, and a duplicate key. Valid credentials go along, so
  // authentication plays no part in the result.
  for (const char* bad : {R"({"task":"draft","attempt":-1})", R"({"task":"draft","attempt":1.5})",
                          R"({"task":null})", R"({"instruction":"x"})", R"({"task":"draft","task":"reply"})"}) {
    EXPECT_EQ(call("POST", server.url("/account/ai/draft"), bad, alice()).status, 422) << bad;
  }
  // The path exists but has no DELETE handler, so the answer is 405 and not 404.
  EXPECT_EQ(call("DELETE", server.url("/account/ai"), std::nullopt, alice()).status, 405);
}

// Walks one account through its settings in sequence. Each step starts from what the previous one
// stored, so moving or removing a step changes the views expected after it.
TEST_F(AssistRouteTest, SettingsViewUpdateAndRemoval) {
  // This host is never contacted, because the settings routes only report whether an operator
  // backend exists.
  const ai::Backend op = ai::Backend::self_hosted("configured", "http://op.example/v1", "opm");
  {
    mirvak::http::testing::TestServer bare(router(state()));
    auto r = call("GET", bare.url("/account/ai"), std::nullopt, alice());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kDefaultView);
    EXPECT_NE(r.headers.find("content-type: application/json"), std::string::npos);
  }
  mirvak::http::testing::TestServer server(router(state(op)));
  const std::string url = server.url("/account/ai");
  auto put = [&](const std::string& body) { return call("PUT", url, body, alice()); };

  // Kept as the baseline: later steps compare against this body to show that nothing changed or
  // that everything was undone.
  auto first = call("GET", url, std::nullopt, alice());
  EXPECT_EQ(first.body, R"({"mode":"operator","hasKey":false,"operatorAvailable":true,"declinedOperator":false,)"
                        R"("atRestEncrypted":false,"maxOriginalBytes":6000,"maxDraftBytes":8000,)"
                        R"("maxInstructionBytes":1000})");

  // A wrong current password changes nothing and sends no challenge.
  auto wrong = put(R"({"password":"nope","delivery":"clientDirect","endpoint":"https://c","model":"m"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"unauthorized","description":"the current password is not correct"})");
  // A challenge here would make a browser open its own sign-in prompt, although the session itself
  // is valid and only the typed password is wrong.
  EXPECT_EQ(wrong.headers.find("www-authenticate"), std::string::npos);
  EXPECT_EQ(call("GET", url, std::nullopt, alice()).body, first.body);

  // Every body carries the right password, so each refusal comes from checking the settings.
  // Delivery names are case-sensitive, and an empty `apiKey` counts as no key. The third body also
  // has a bad endpoint and no model, yet the key is what gets reported. The last endpoint is 8 +
  // 2041 = 2049 characters long.
  struct Refusal {
    std::string body;
    int status;
    std::string answer;
  } refusals[] = {
      {R"({"password":")" + kPassword + R"(","delivery":"ServerProxied","endpoint":"https://a","model":"m"})", 400,
       R"({"error":"unknownDelivery","description":"delivery must be serverProxied or clientDirect"})"},
      {R"({"password":")" + kPassword + R"(","delivery":"serverProxied","endpoint":"https://a","model":"m",)"
       R"("external":true,"apiKey":"","declineOperator":true})",
       400, R"({"error":"keyRequired","description":"a third-party provider called by the server needs an API key"})"},
      {R"({"password":")" + kPassword + R"(","delivery":"clientDirect","endpoint":"nope","apiKey":"k"})", 400,
       R"({"error":"keyNotAcceptedHere","description":"a client-direct backend is called by your browser, so the )"
       R"(server will not hold its key; remove the key or choose server-proxied"})"},
      {R"({"password":")" + kPassword + R"(","delivery":"serverProxied","endpoint":"   ","model":"m"})", 400,
       R"({"error":"badEndpoint","description":"the endpoint is not usable: it must start with https:// or http://"})"},
      {R"({"password":")" + kPassword + R"(","delivery":"clientDirect","endpoint":"https://)" + std::string(2041, 'h') +
           R"(","model":"m"})",
       400, R"({"error":"tooLong","description":"endpoint is too long"})"},
  };
  for (const auto& r : refusals) {
    auto got = put(r.body);
    EXPECT_EQ(got.status, r.status) << r.body.substr(0, 120);
    EXPECT_EQ(got.body, r.answer) << r.body.substr(0, 120);
  }
  // The second body also asked for `declineOperator`, so this shows too that the decline is not
  // stored when the backend part of the same request is refused.
  EXPECT_EQ(call("GET", url, std::nullopt, alice()).body, first.body) << "refused updates change nothing";

  // An outside provider with a key: the key never comes back.
  const std::string with_key = R"({"password":")" + kPassword +
                               R"(","delivery":"serverProxied","endpoint":"  https://api.example/v1 ",)"
                               R"("model":" big ","external":true,"apiKey":" sk-very-secret "})";
  auto set = put(with_key);
  EXPECT_EQ(set.status, 200);
  // The blanks around the endpoint and model are gone. The key appears only as `hasKey`.
  EXPECT_EQ(set.body, R"({"mode":"serverProxied","endpoint":"https://api.example/v1","model":"big","hasKey":true,)"
                      R"("operatorAvailable":true,"declinedOperator":false,"atRestEncrypted":false,)"
                      R"("maxOriginalBytes":6000,"maxDraftBytes":8000,"maxInstructionBytes":1000})");
  EXPECT_EQ(put(with_key).body, set.body) << "the same request twice gives the same view";
  // Reads the stored record directly, bypassing the routes, to show that the key is not kept there
  // in plain text. The record is filed under tenant and address, not under the account id.
  EXPECT_EQ(get(store::Keyspace::ai_config("t1", "alice@example.org"))->find("sk-very-secret"), std::string::npos);

  // Sent again without a key, the stored key is dropped: self-hosted works
  // without one, an outside provider without one serves nobody.
  auto keyless = put(R"({"password":")" + kPassword +
                     R"(","delivery":"serverProxied","endpoint":"https://api.example/v1","model":"big",)"
                     R"("external":false})");
  EXPECT_EQ(core::JsonDocument::parse(keyless.body)->root().find("hasKey")->as_bool(), false);
  // Written through the config because the PUT route refuses this combination with `keyRequired`.
  // It puts the account in a state that the view still has to describe.
  ASSERT_TRUE(run_sync(state().config.set_backend(
      "t1", "alice@example.org", config::AccountBackend::server_proxied("https://x", "m", true, std::nullopt))));
  // An own backend that cannot be used blocks the fallback: `operatorAvailable` is true, yet the
  // mode is `off`. The unusable endpoint is not shown either.
  EXPECT_EQ(call("GET", url, std::nullopt, alice()).body,
            R"({"mode":"off","hasKey":false,"operatorAvailable":true,"declinedOperator":false,)"
            R"("atRestEncrypted":false,"maxOriginalBytes":6000,"maxDraftBytes":8000,"maxInstructionBytes":1000})")
      << "an outside provider without a key serves nobody, not even through the operator's backend";

  // A client-direct backend gets the prompt scaffolds.
  auto browser = put(R"({"password":")" + kPassword +
                     R"(","delivery":"clientDirect","endpoint":"https://b.example","model":"bm","apiKey":"",)"
                     R"("external":true,"declineOperator":true})");
  // The empty `apiKey` counts as absent, so it passes where the key `k` was refused earlier.
  // `external` without a key is accepted as well, since the server never calls a client-direct
  // backend.
  ASSERT_EQ(browser.status, 200) << browser.body;
  auto doc = core::JsonDocument::parse(browser.body).value();
  auto root = doc.root();
  EXPECT_EQ(root.find("mode")->as_string(), "clientDirect");
  EXPECT_EQ(root.find("endpoint")->as_string(), "https://b.example");
  EXPECT_EQ(root.find("model")->as_string(), "bm");
  EXPECT_FALSE(root.find("hasKey")->as_bool());
  EXPECT_TRUE(root.find("declinedOperator")->as_bool());
  auto prompt = root.find("prompt");
  ASSERT_TRUE(prompt);
  // This must be an ASSERT, because the lines below index three entries.
  ASSERT_EQ(prompt->size(), 3u);
  EXPECT_EQ(prompt->key_at(0), "draft");
  EXPECT_EQ(prompt->key_at(1), "reply");
  EXPECT_EQ(prompt->key_at(2), "rewrite");
  // The scaffolds come last in the object and match the respond module's own JSON byte for byte,
  // so the client gets the same text that module produces.
  EXPECT_TRUE(browser.body.ends_with(",\"prompt\":" + ai::respond::scaffolds_json() + "}"));

  // Removal keeps the decline; removing again answers the same view.
  const std::string remove_body = R"({"password":")" + kPassword + R"("})";
  // Removal asks for the current password as well. The sign-in is valid here and only the one in
  // the body is wrong.
  EXPECT_EQ(call("POST", server.url("/account/ai/remove"), R"({"password":"bad"})", alice()).status, 401);
  auto removed = call("POST", server.url("/account/ai/remove"), remove_body, alice());
  EXPECT_EQ(removed.status, 200);
  // `declinedOperator` is still true from the client-direct update above, so the mode is `off`
  // although an operator backend is available.
  const std::string declined_view =
      R"({"mode":"off","hasKey":false,"operatorAvailable":true,"declinedOperator":true,"atRestEncrypted":false,)"
      R"("maxOriginalBytes":6000,"maxDraftBytes":8000,"maxInstructionBytes":1000})";
  EXPECT_EQ(removed.body, declined_view);
  EXPECT_EQ(call("POST", server.url("/account/ai/remove"), remove_body, alice()).body, declined_view);

  // A request without "declineOperator" withdraws the decline.
  auto withdrawn = put(R"({"password":")" + kPassword + R"(","delivery":null})");
  // A null `delivery` stores no own backend, and a missing `declineOperator` reads as false.
  // Together they bring the account back to the view it started with.
  EXPECT_EQ(withdrawn.body, first.body);

  // Bob's settings are his own.
  EXPECT_EQ(core::JsonDocument::parse(call("GET", url, std::nullopt, bob()).body)->root().find("mode")->as_string(),
            "operator");
}

// Follows one account on one running server from the operator's backend to its own, then to
// client-direct and to none. The request counts and stored settings carry over from step to step.
TEST_F(AssistRouteTest, DraftThroughTheOperatorAndTheAccountBackend) {
  // Guards `answer`, which the test rewrites between requests while the backend's handler reads
  // it. Both are declared before `model`, so they outlive the handler that captures them by
  // reference.
  std::mutex mu;
  std::string answer = "Sure, see you at 10.";
  HttpTestServer model([&](const std::string&) {
    std::lock_guard lock(mu);
    return Reply::bytes(net::testing::http_response(200, completion(answer)));
  });
  // Answers with a different text, so the response shows which backend was called.
  HttpTestServer own([&](const std::string&) {
    return Reply::bytes(net::testing::http_response(200, completion("From my own model.")));
  });
  mirvak::http::testing::TestServer server(router(state(ai::Backend::self_hosted("configured", url_of(model), "m"))));
  const std::string url = server.url("/account/ai/draft");

  // The task name is accepted with blanks around it and in mixed case.
  auto r = call("POST", url, R"({"task":" Reply ","original":"Can we meet at 10?","instruction":"accept"})", alice());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"text":"Sure, see you at 10.","truncated":false,"source":"operator"})");
  // An ASSERT, because the next lines index the first request.
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_NE(model.requests()[0].find("BEGIN ORIGINAL MESSAGE"), std::string::npos);
  // This is 0.7 held as a 32-bit float and printed with double precision. The text would change if
  // the temperature were kept as a double.
  EXPECT_NE(model.requests()[0].find("\"temperature\":0.699999988079071"), std::string::npos) << model.requests()[0];

  // A hostile answer is cleaned before it is shown.
  {
    std::lock_guard lock(mu);
    answer = "```html\nDear Bob,\r\nok.\x1b[31m\x07\r\n```";
  }
  r = call("POST", url, R"({"task":"draft","instruction":"x"})", alice());
  // The code fence with its `html` tag is gone, CRLF has become a single newline, and the escape
  // and bell characters are dropped. `[31m` stays because it is ordinary printable text once the
  // escape byte is removed.
  EXPECT_EQ(r.body, R"({"text":"Dear Bob,\nok.[31m","truncated":false,"source":"operator"})");
  {
    std::lock_guard lock(mu);
    answer = std::string(20000, 'a');
  }
  r = call("POST", url, R"({"task":"draft","instruction":"x"})", alice());
  // 20000 characters are cut to 16000 and reported through `truncated`. An overlong answer is
  // still a success.
  EXPECT_EQ(r.body, R"({"text":")" + std::string(16000, 'a') + R"(","truncated":true,"source":"operator"})");
  {
    std::lock_guard lock(mu);
    answer = "``` ... ```";
  }
  r = call("POST", url, R"({"task":"draft","instruction":"x"})", alice());
  EXPECT_EQ(r.status, 502);
  // The model did answer, but cleaning left nothing to show. That gets its own error, although the
  // status is the same 502 as for a failed backend.
  EXPECT_EQ(r.body, R"({"error":"emptySuggestion","description":"the model returned nothing usable"})");
  {
    std::lock_guard lock(mu);
    answer = "   ";
  }
  r = call("POST", url, R"({"task":"draft","instruction":"x"})", alice());
  EXPECT_EQ(r.status, 502);
  // An answer of blanks alone is reported as a backend failure and not as `emptySuggestion`, which
  // is for text that cleaning emptied.
  EXPECT_EQ(r.body, R"({"error":"backendUnavailable","description":"the model could not be reached"})");

  // Refusals before any backend call.
  const std::size_t before = model.requests().size();
  // The first body is over the size bound too, yet it gets `unknownTask`, so the task name is
  // checked first. The second has 131073 bytes, one more than kMaxMaterialBytes. A reply needs an
  // original even when there is an instruction, and a draft of blanks counts as empty.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"task":"summarize","original":")" + std::string(140000, 'o') + "\"}", 400, "unknownTask"},
      {R"({"task":"draft","instruction":")" + std::string(131073, 'i') + "\"}", 413, "tooLarge"},
      {R"({"task":"reply","original":"","instruction":"hi"})", 400, "nothingToWorkFrom"},
      {R"({"task":"rewrite","draft":"  "})", 400, "nothingToWorkFrom"},
  };
  for (const auto& c : cases) {
    auto got = call("POST", url, c.body, alice());
    EXPECT_EQ(got.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(core::JsonDocument::parse(got.body)->root().find("error")->as_string(), c.error) << got.body;
  }
  EXPECT_EQ(model.requests().size(), before);
  // Exactly at the bound the request goes through (the prompt then cuts it).
  {
    std::lock_guard lock(mu);
    answer = "Fine.";
  }
  // The bound applies to the sum of the fields: 65536 + 65536 = 131072, exactly kMaxMaterialBytes.
  r = call("POST", url,
           R"({"task":"rewrite","draft":")" + std::string(65536, 'd') + R"(","original":")" +
               std::string(65536, 'o') + "\"}",
           alice());
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);

  // The account's own server-proxied backend serves it instead.
  ASSERT_TRUE(run_sync(state().config.set_backend(
      "t1", "alice@example.org", config::AccountBackend::server_proxied(url_of(own), "mine", false, "own-token"))));
  // The server was not restarted. It reads the account's settings for each request, so the change
  // made through another state takes effect at once.
  r = call("POST", url, R"({"task":"draft","instruction":"x"})", alice());
  EXPECT_EQ(r.body, R"({"text":"From my own model.","truncated":false,"source":"account"})");
  ASSERT_EQ(own.requests().size(), 1u);
  // The account's own stored key goes out in readable form to its own backend.
  EXPECT_NE(own.requests()[0].find("Authorization: Bearer own-token\r\n"), std::string::npos);

  // Client-direct: never relayed, whatever the material.
  ASSERT_TRUE(run_sync(
      state().config.set_backend("t1", "alice@example.org", config::AccountBackend::client_direct("https://b", "m"))));
  // The bodies hold nothing but a task. A reply without an original would otherwise be
  // `nothingToWorkFrom`, so the 409 shows that the delivery mode is checked before the material.
  for (const char* task : {"draft", "reply", "rewrite"}) {
    auto got = call("POST", url, std::string(R"({"task":")") + task + "\"}", alice());
    EXPECT_EQ(got.status, 409) << task;
    EXPECT_EQ(got.body, R"({"error":"clientDirect","description":"this account's backend is called by your browser; )"
                        R"(the server will not relay the prompt"})");
  }
  // Declined, with no own backend: nothing serves the account.
  ASSERT_TRUE(run_sync(state().config.clear_backend("t1", "alice@example.org")));
  // The operator's backend is still configured and running, so it is the decline alone that leaves
  // the account without one.
  ASSERT_TRUE(run_sync(state().config.set_declined_operator("t1", "alice@example.org", true)));
  r = call("POST", url, R"({"task":"draft","instruction":"x"})", alice());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"noBackend","description":"no response-assist backend is configured for this account"})");
}

// Separates three outcomes: no answer in time gives 504, an error answer from the backend gives
// 502, and no backend at all gives 409.
TEST_F(AssistRouteTest, SlowOrFailingBackendEndsInARefusal) {
  HttpTestServer slow([](const std::string&) { return Reply::never(); });
  HttpTestServer failing([](const std::string&) { return Reply::bytes(net::testing::http_response(500, "boom")); });
  AssistState st = state(ai::Backend::self_hosted("configured", url_of(slow), "m"));
  // Replaces the fixture's five seconds so that the wait for a backend that never replies stays
  // short. It has to be set before the state is moved into the router.
  st.budget = 300ms;
  mirvak::http::testing::TestServer slow_server(router(std::move(st)));
  auto r = call("POST", slow_server.url("/account/ai/draft"), R"({"task":"draft","instruction":"x"})", alice());
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, R"({"error":"timedOut","description":"the model did not answer in time"})");

  mirvak::http::testing::TestServer failing_server(
      router(state(ai::Backend::self_hosted("configured", url_of(failing), "m"))));
  r = call("POST", failing_server.url("/account/ai/draft"), R"({"task":"draft","instruction":"x"})", alice());
  EXPECT_EQ(r.status, 502);
  // The backend's own status and its text `boom` are not passed on to the client.
  EXPECT_EQ(r.body, R"({"error":"backendUnavailable","description":"the model could not be reached"})");

  mirvak::http::testing::TestServer none(router(state()));
  r = call("POST", none.url("/account/ai/draft"), R"({"task":"draft","instruction":"x"})", alice());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(core::JsonDocument::parse(r.body)->root().find("error")->as_string(), "noBackend");
}

// Covers two conditions for sending material out: the holder's agreement when stored mail is
// encrypted, and the tenant's consent when the operator's backend is an outside provider.
TEST_F(AssistRouteTest, EncryptedAccountsAndConsent) {
  HttpTestServer model([](const std::string&) {
    return Reply::bytes(net::testing::http_response(200, completion("Fine.")));
  });
  {
    AssistState st = state(ai::Backend::self_hosted("configured", url_of(model), "m"));
    // Without this object at-rest encryption counts as not in use, and the draft below would go
    // straight through.
    st.at_rest = std::make_shared<FixedAtRest>(true);
    mirvak::http::testing::TestServer server(router(std::move(st)));
    auto r = call("POST", server.url("/account/ai/draft"), R"({"task":"draft","instruction":"x"})", alice());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(core::JsonDocument::parse(r.body)->root().find("error")->as_string(), "encryptedAccount");
    // The refusal comes before any backend call, so no plaintext has left the server.
    EXPECT_TRUE(model.requests().empty());
    // The same request with the flag goes through. The agreement is part of the request and is not
    // a stored setting.
    r = call("POST", server.url("/account/ai/draft"),
             R"({"task":"draft","instruction":"x","sendPlaintextToServer":true})", alice());
    EXPECT_EQ(r.status, 200);
    auto v = call("GET", server.url("/account/ai"), std::nullopt, alice());
    EXPECT_NE(v.body.find(R"("atRestEncrypted":true)"), std::string::npos) << v.body;
  }
  {
    // An outside operator backend with the consent of tenant t1 only.
    AssistState st = state(ai::Backend::external_provider("configured", url_of(model), "m", "op-key"));
    // Consent names one tenant. Bob belongs to t2 and is refused, while Alice in t1 is served by
    // the same backend.
    st.consent = ai::ExternalConsent{"t1", "ref-1"};
    mirvak::http::testing::TestServer server(router(std::move(st)));
    // The first block already sent a request to this shared backend, so the checks below compare
    // against a starting count and not against zero.
    const std::size_t before = model.requests().size();
    auto r = call("POST", server.url("/account/ai/draft"), R"({"task":"draft","instruction":"x"})", bob());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"consentRequired","description":"this backend is a third-party provider and your )"
                      R"(organisation has not opted in to sending mail content to it"})");
    EXPECT_EQ(model.requests().size(), before);
    r = call("POST", server.url("/account/ai/draft"), R"({"task":"draft","instruction":"x"})", alice());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(model.requests().size(), before + 1);
  }
}

}  // namespace
}  // namespace mirvak::assist::http
