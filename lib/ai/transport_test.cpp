/*
 * Checks the chat transport in two layers. The first tests call the pure wire functions with
 * literal text and compare exact bytes: URL splitting, request building and answer reading. The
 * later ones send real requests through HttpsTransport to a local server, plain and over TLS, and
 * look at both the returned answer and what the server recorded. Error kinds are compared closely
 * because they tell where a call stopped: before or during connecting, while reading, or in
 * decoding.
 */
#include "ai/transport.hpp"

#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirvak::ai::transport {
namespace {

using net::testing::HttpTestServer;
using net::testing::Reply;
using net::testing::http_response;
using net::testing::run;
using K = TransportError::Kind;

// The content is spliced in without escaping, so callers pass text that is already valid inside a
// JSON string; a backslash followed by n in the argument becomes a newline only when the body is
// parsed.
std::string completion(std::string_view content) {
  return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":")" + std::string(content) +
         R"("}}]})";
}

// Equality on Endpoint compares host, path, port and TLS flag together, so each accepted row fixes
// all four.
TEST(AiTransport, SplitsEndpointUrls) {
  struct Case {
    std::string url;
    std::optional<Endpoint> want;
  };
  // Some rows look odd but are intended: a "+" before the port is accepted, the query stays in the
  // path, and the last colon splits off the port, so "[::1]:8080" keeps its brackets in the host.
  // Ports end at 65535, and a colon with no digits is an error, not the default port. The NUL row
  // needs its length of 17, or the string would end at the slash.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8000/v1", Endpoint{"127.0.0.1", "/v1", 8000, false}},
      {"https://api.example.com", Endpoint{"api.example.com", "/", 443, true}},
      {"http://h.test", Endpoint{"h.test", "/", 80, false}},
      {"http://h.test:+81/a/b/?q=1", Endpoint{"h.test", "/a/b/?q=1", 81, false}},
      {"http://h.test:65535", Endpoint{"h.test", "/", 65535, false}},
      {"http://[::1]:8080/v1", Endpoint{"[::1]", "/v1", 8080, false}},
      {"https://", std::nullopt},
      {"https:///v1", std::nullopt},
      {"HTTPS://h.test/", std::nullopt},
      {"ftp://h.test/", std::nullopt},
      {"h.test:80", std::nullopt},
      {"http://h.test:65536/", std::nullopt},
      {"http://h.test:/", std::nullopt},
      {"http://h.test:+/", std::nullopt},
      {"http://h.test:8a/", std::nullopt},
      {"http://:80/", std::nullopt},
      // What would end up in the request's head as it is.
      {"http://10.0.0.1/v1 HTTP/1.1\r\nX-Injected: 1\r\n", std::nullopt},
      {"http://h.test\r\nX: 1/v1", std::nullopt},
      {"http://h.test/a b", std::nullopt},
      {std::string("http://h.test/\0v1", 17), std::nullopt},
      {"http://h.test/\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_url(c.url), c.want) << c.url;
}

TEST(AiTransport, BuildsTheRequest) {
  // The quote in the model name shows that values are escaped in the body, and port 9 makes the
  // Host line carry a port.
  const Backend plain = Backend::self_hosted("configured", "http://h.test:9/v1/", "m\"1");
  EXPECT_EQ(build_body(plain, Purpose::Classify, "hi\n"),
            R"({"messages":[{"content":"You label email. Reply with one word from: personal, transactional, )"
            R"(promotional, social, junk. Reply with the word only.","role":"system"},{"content":"hi\n","role":)"
            R"("user"}],"model":"m\"1","temperature":0.0})");
  // This is 0.7 rounded to single precision and printed as a double. The closing brace in the
  // pattern also pins temperature as the last member.
  EXPECT_NE(build_body(plain, Purpose::DraftReply, "x").find(R"("temperature":0.699999988079071})"),
            std::string::npos);

  // The prompt is cut to 32768 bytes, never inside a character.
  const std::string long_prompt = std::string(32767, 'a') + "\xC3\xA9" + "tail";
  const std::string body = build_body(plain, Purpose::Summarize, long_prompt);
  // The two-byte character occupies bytes 32767 and 32768, so the limit of 32768 falls in its
  // middle. It is dropped whole, and the closing quote follows the last "a".
  EXPECT_NE(body.find(std::string(32767, 'a') + "\",\"role\":\"user\""), std::string::npos);

  // Every trailing slash is dropped, not just one, and the root path shrinks to nothing before the
  // suffix is added.
  for (auto [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/chat/completions"}, {"/v1", "/v1/chat/completions"}, {"/v1/", "/v1/chat/completions"},
           {"/a/b//", "/a/b/chat/completions"}}) {
    EXPECT_EQ(request_path(path), want) << path;
  }

  const Endpoint ep = *split_url(plain.endpoint);
  EXPECT_EQ(request_text(ep, plain, "{}"),
            "POST /v1/chat/completions HTTP/1.1\r\nHost: h.test:9\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  // Host names a port that is not the scheme's own.
  for (auto [url, host] : std::vector<std::pair<std::string, std::string>>{
           {"http://h.test:80/v1", "h.test"}, {"https://h.test:443/v1", "h.test"},
           {"http://h.test:8443/v1", "h.test:8443"}, {"https://h.test:80/v1", "h.test:80"}}) {
    // The default port depends on the scheme: 80 is left out for http but written for https.
    const Backend b = Backend::self_hosted("configured", url, "m");
    EXPECT_NE(request_text(*split_url(url), b, "{}").find("\r\nHost: " + host + "\r\n"), std::string::npos) << url;
  }
  const Backend keyed = Backend::external_provider("configured", plain.endpoint, "m", "sk-1");
  EXPECT_NE(request_text(ep, keyed, "{}").find("Connection: close\r\nAuthorization: Bearer sk-1\r\n\r\n{}"),
            std::string::npos);
  // An empty key is still a key: the header is written with nothing after "Bearer ". Only a
  // backend without one, like the self-hosted one, omits the line.
  const Backend empty_key = Backend::external_provider("configured", plain.endpoint, "m", "");
  EXPECT_NE(request_text(ep, empty_key, "{}").find("Authorization: Bearer \r\n\r\n"), std::string::npos);

  // A key that would break its header line is not sent.
  EXPECT_TRUE(key_sendable(plain));
  EXPECT_TRUE(key_sendable(keyed));
  // Each key is built as std::string, the last with its length, so that the NUL is part of it. CR,
  // LF and NUL are each enough to refuse the key.
  for (std::string key : {std::string("sk-1\r\nX-Injected: 1"), std::string("sk\n"), std::string("sk\0x", 4)})
    EXPECT_FALSE(key_sendable(Backend::external_provider("configured", plain.endpoint, "m", key))) << key;
}

TEST(AiTransport, ReadsTheAnswer) {
  struct Case {
    std::string response;
    std::expected<std::string, TransportError> want;
  };
  // The head is only searched for its end. Chunked framing is therefore not undone, and the chunk
  // size lines make the body invalid JSON. White space after the JSON is accepted, other trailing
  // text is not, and a content that is a number is a decode error, not converted.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n" + completion("  promotional \\n"), "promotional"},
      // The status is not examined: a 500 that carries choices is an answer.
      {"HTTP/1.1 500 Oops\r\nX: y\r\n\r\n" + completion("junk") + " \n", "junk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       std::unexpected(TransportError{K::Decode})},
      {"HTTP/1.1 200 OK\r\n", std::unexpected(TransportError{K::Http})},
      {"HTTP/1.1 200 OK\r\n\r\n{\"choices\":[]}", std::unexpected(TransportError{K::Decode})},
      {"HTTP/1.1 200 OK\r\n\r\n{\"choices\":[{\"message\":{\"content\":7}}]}",
       std::unexpected(TransportError{K::Decode})},
      {"HTTP/1.1 200 OK\r\n\r\n" + completion("x") + "trailing", std::unexpected(TransportError{K::Decode})},
  };
  for (const auto& c : cases) EXPECT_EQ(read_response(c.response), c.want) << c.response;
}

TEST(AiTransport, TalksToARealServer) {
  HttpTestServer server([](const std::string&) { return Reply::bytes(http_response(200, completion(" social "))); });
  HttpsTransport transport;
  // The trailing slash of "/v1/" must not show up as a double slash in the request line checked
  // below.
  const Backend backend =
      Backend::self_hosted("configured", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/", "tiny");
  auto answer = run(transport.chat(backend, Purpose::Classify, "the prompt"));
  ASSERT_TRUE(answer) << answer.error().name();
  EXPECT_EQ(*answer, "social");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                                   std::to_string(server.port()) + "\r\n"))
      << seen[0];
  // A self-hosted backend has no key, so no Authorization line may be sent at all.
  EXPECT_EQ(seen[0].find("Authorization"), std::string::npos);
  EXPECT_NE(seen[0].find(R"("content":"the prompt","role":"user")"), std::string::npos);
}

TEST(AiTransport, BoundsTheResponse) {
  // A response of exactly the limit is read; one byte more is too large.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string json = completion("deal");
  // Spaces fill the response up to exactly kMaxResponse bytes. JSON allows white space after the
  // value, so the padded body still parses.
  const std::string exact = head + json + std::string(kMaxResponse - head.size() - json.size(), ' ');
  // The second entry is 262145 bytes long. The size is checked after each read and before the end
  // of the stream is looked at, so the extra byte counts even if it arrives last.
  for (auto [raw, ok] : std::vector<std::pair<std::string, bool>>{{exact, true}, {exact + " ", false}}) {
    HttpTestServer server([raw](const std::string&) { return Reply::bytes(raw); });
    HttpsTransport transport;
    // send_plain returns the raw response, head included, so its size can be compared with the
    // limit directly.
    auto answer = run(transport.send_plain("127.0.0.1", server.port(), "GET / HTTP/1.1\r\n\r\n"));
    if (ok) {
      ASSERT_TRUE(answer) << answer.error().name();
      EXPECT_EQ(answer->size(), kMaxResponse);
      EXPECT_EQ(read_response(*answer), "deal");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind, K::TooLarge);
    }
  }
}

TEST(AiTransport, UnusableEndpointsFailWithoutTheNetwork) {
  // A connector that maps nothing: any connection attempt would fail the same
  // way, so the server's request count proves no connection was made.
  HttpTestServer server([](const std::string&) { return Reply::bytes(http_response(200, completion("junk"))); });
  HttpsTransport transport;
  const std::string port = std::to_string(server.port());
  // Each URL fails in split_url: the scheme is in capitals or unknown, the host is empty, or the
  // port is above 65535. chat() returns Connect before it opens anything.
  for (std::string url : {"HTTP://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/", std::string("https://"),
                          std::string("http://127.0.0.1:99999/")}) {
    // chat() borrows the backend. The temporary lives until the end of this full expression, and
    // run() has finished the call by then.
    auto answer = run(transport.chat(Backend::self_hosted("c", url, "m"), Purpose::Classify, "p"));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, K::Connect) << url;
  }
  // Connections are counted, not requests, so even one that was opened and dropped without sending
  // would show.
  EXPECT_EQ(server.connections(), 0u);
  // Nothing listens: Connect.
  auto refused = run(transport.send_plain("127.0.0.1", 1, "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Connect);
}

TEST(AiTransport, SpeaksTlsWithVerification) {
  const auto dir = net::testing::temp_dir("ai-tls");
  const auto pki = net::testing::make_test_pki(dir, "ai", {"ai.test", "127.0.0.1"});
  HttpTestServer server([](const std::string&) { return Reply::bytes(http_response(200, completion("personal"))); },
                        pki.server);
  // The mapping leads the test names to the loopback server without DNS. TLS still checks the host
  // name from the URL, not the address that was dialled.
  auto connector = std::make_shared<net::MappedConnector>();
  connector->map("ai.test", {boost::asio::ip::make_address("127.0.0.1"), server.port()});
  auto trust = net::TrustStore::from_pem(pki.ca_pem);
  ASSERT_TRUE(trust);
  const Backend backend = Backend::external_provider(
      "configured", "https://ai.test:" + std::to_string(server.port()) + "/v1", "m", "sk-secret");

  HttpsTransport trusted(connector, *trust);
  auto answer = run(trusted.chat(backend, Purpose::Classify, "p"));
  ASSERT_TRUE(answer) << answer.error().name();
  EXPECT_EQ(*answer, "personal");
  // Read before the failing handshakes below, so exactly one request is expected here.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("Authorization: Bearer sk-secret\r\n"), std::string::npos);

  // The public roots do not know the test CA: the handshake fails.
  HttpsTransport public_roots(connector);
  // Same backend, server and name as the call that worked; only the trust store differs, so the
  // failure comes from the unknown issuer.
  auto refused = run(public_roots.chat(backend, Purpose::Classify, "p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, K::Connect);
  // A name the certificate does not carry fails too.
  connector->map("other.test", {boost::asio::ip::make_address("127.0.0.1"), server.port()});
  // Only the endpoint changes. The transport still trusts the test CA and shares the connector, so
  // it sees the new mapping, and the name check is what fails.
  Backend other = backend;
  other.endpoint = "https://other.test:" + std::to_string(server.port()) + "/v1";
  auto mismatch = run(trusted.chat(other, Purpose::Classify, "p"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, K::Connect);
}

}  // namespace
}  // namespace mirvak::ai::transport
