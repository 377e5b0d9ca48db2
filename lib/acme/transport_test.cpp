// The requester and the GoDaddy provider against scripted HTTPS servers on
// loopback: the size cap, redirects returned as they are, the registrar's
// request form and its answers.
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "acme/dns.hpp"
#include "acme/http.hpp"

#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

namespace mirvak::acme {
namespace {

namespace t = net::testing;

class AcmeTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(t::temp_dir("acme-transport"));
    pki_ = new t::TestPki(t::make_test_pki(*dir_, "ca", {"127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    // Must come before the deletes, as it still reads the path through dir_.
    std::filesystem::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }
  static Requester requester() { return Requester(net::TrustStore::from_pem(pki_->ca_pem).value()); }
  static inline std::filesystem::path* dir_ = nullptr;
  static inline t::TestPki* pki_ = nullptr;
};

// Checks the size limit on both sides of its edge: a body of exactly kMaxResponseBytes is returned
// whole, one byte more is ResponseTooLarge.
TEST_F(AcmeTransport, BodyCapRedirectsAndUntrustedServers) {
  struct Case {
    std::size_t body_bytes;
    unsigned status;
    // Empty when the request is expected to succeed, whatever its status.
    std::optional<HttpError> error;
  };
  const Case cases[] = {
      {kMaxResponseBytes, 200, std::nullopt},
      {kMaxResponseBytes + 1, 200, HttpError::ResponseTooLarge},
      {10u << 20, 200, HttpError::ResponseTooLarge},
      {0, 302, std::nullopt},  // a redirect is an answer, not followed
  };
  for (const auto& c : cases) {
    t::HttpTestServer server(
        [&](const std::string&) {
          std::vector<std::pair<std::string, std::string>> h;
          if (c.status == 302) h.emplace_back("Location", "/dir");
          return t::Reply::bytes(t::http_response(c.status, std::string(c.body_bytes, 'x'), h));
        },
        pki_->server);
    auto r = t::run(requester().request("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/dir",
                                        std::nullopt, {}, std::nullopt));
    if (c.error) {
      ASSERT_FALSE(r) << c.body_bytes;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << to_string(r.error());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body.size(), c.body_bytes);
    }
    // For the 302 row this is the proof that nothing was followed: its Location leads back to this
    // same server, so a second request would be counted here.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // A server the trust store does not vouch for: Connect; a bad URL sends nothing.
  t::HttpTestServer server([](const std::string&) { return t::Reply::bytes(t::http_response(200, "{}")); },
                           pki_->server);
  // The system store does not hold the test CA, so the TLS handshake fails although the server is
  // up and its certificate names the right address.
  Requester system_only(net::TrustStore::system());
  auto r = t::run(system_only.request("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/",
                                      std::nullopt, {}, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), HttpError::Connect);
  // Differs from a good URL in the scheme: plain http is refused.
  auto bad = t::run(requester().request("GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/",
                                        std::nullopt, {}, std::nullopt));
  EXPECT_EQ(bad.error(), HttpError::BadUrl);
  // A CR LF inside the content type would end that header line and start another, so the call must
  // fail; which error it gives is left open.
  auto injected = t::run(requester().request("POST", "https://127.0.0.1:" + std::to_string(server.port()) + "/",
                                             std::string("a/b\r\nX-Evil: 1"), {}, std::nullopt));
  EXPECT_FALSE(injected);
}

// Each row is one provider call answered with a scripted status, and must lead to exactly one
// request.
TEST_F(AcmeTransport, GoDaddyRequestsAndAnswers) {
  struct Case {
    // True calls set_txt (PUT), false calls clear_txt (DELETE).
    bool set;
    unsigned status;
    std::string error;  // empty: success
  };
  // A 404 on DELETE counts as success, since the record is gone either way. The server sends the
  // same body text in each row, yet the PUT error quotes it and the DELETE error stops at the
  // status.
  const Case cases[] = {
      {true, 200, ""},
      {true, 422, "godaddy PUT _acme-challenge.mail -> HTTP 422: {\"code\":\"INVALID\"}"},
      {false, 204, ""},
      {false, 404, ""},
      {false, 500, "godaddy DELETE _acme-challenge.mail -> HTTP 500"},
  };
  for (const auto& c : cases) {
    t::HttpTestServer server(
        [&](const std::string&) { return t::Reply::bytes(t::http_response(c.status, "{\"code\":\"INVALID\"}")); },
        pki_->server);
    GoDaddyDns gd("example.com", "KEY", "SECRET", requester(), "https://127.0.0.1:" + std::to_string(server.port()));
    // One name ends in a dot and the other does not; both must become "_acme-challenge.mail"
    // relative to the zone example.com.
    auto r = c.set ? t::run(gd.set_txt("_acme-challenge.mail.example.com.", "VALUE"))
                   : t::run(gd.clear_txt("_acme-challenge.mail.example.com"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // Error texts may end up in logs, so the API secret must not appear in them.
      EXPECT_EQ(r.error().find("SECRET"), std::string::npos);
    }
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string req = server.requests()[0];
    const std::string line = std::string(c.set ? "PUT" : "DELETE") +
                             " /v1/domains/example.com/records/TXT/_acme-challenge.mail HTTP/1.1\r\n";
    // rfind with position 0 matches at the very start only, so this is a prefix test of the
    // request line.
    EXPECT_EQ(req.rfind(line, 0), 0u) << req;
    EXPECT_NE(req.find("Authorization: sso-key KEY:SECRET\r\n"), std::string::npos) << req;
    if (c.set) {
      EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
      // Matching the end of the request shows that the body is a one-record array with nothing
      // after it.
      EXPECT_TRUE(req.ends_with("\r\n\r\n[{\"data\":\"VALUE\",\"ttl\":600}]")) << req;
    }
  }
  // Outside the zone: refused before any request.
  GoDaddyDns gd("example.com", "KEY", "SECRET", requester(), "https://127.0.0.1:1");
  // The name ends in example.org, not example.com. No scripted server stands behind this provider,
  // so getting the zone message and not a transport error shows the check came first.
  auto r = t::run(gd.set_txt("_acme-challenge.mail.example.org", "V"));
  EXPECT_EQ(r.error(), "_acme-challenge.mail.example.org is not within zone example.com");
}

}  // namespace
}  // namespace mirvak::acme
