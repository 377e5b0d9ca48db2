/*
 * Drives HttpClient end to end over real loopback sockets and checks both sides of each exchange.
 * A scripted HttpTestServer hands the raw request text to a handler, and the Reply it returns
 * decides what the client meets: an answer, silence or an early close. The tests then compare the
 * client's result, or its error kind, with the requests and connections the server counted. Where
 * host names matter, a MappedConnector points them at the loopback server, and the HTTPS tests add
 * certificates made for the run. Tests about kept connections hold one Runtime across their sends,
 * because such connections end with the runtime that opened them.
 */
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "net/testing/http_test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mirvak::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::Reply;
using testing::http_response;
using testing::run;
namespace asio = boost::asio;

// Port 0 asks the system for a free port, which the caller then reads back from the bound socket.
asio::ip::tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// Runs the coroutine to its end and returns the plain result. The client is needed only for the
// duration of the call, so passing a temporary HttpClient is fine.
std::expected<HttpResponse, NetError> send(const HttpClient& c, HttpRequest r) {
  return run(c.send(std::move(r)));
}

TEST(HttpClient, ExchangeOverPlainHttp) {
  HttpTestServer server([](const std::string& req) {
    if (req.starts_with("PUT"))
      return Reply::bytes(http_response(201, "", {{"ETag", "\"x\""}}));
    // Two headers whose names differ only in case: the lookup of "x-THING" below must ignore case
    // and return the first one, "one".
    return Reply::bytes(http_response(200, "hello", {{"X-Thing", "one"}, {"x-thing", "two"}}));
  });
  HttpClient client;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  auto resp = send(client, {.method = "GET", .url = base + "/a/b?x=1&y=%20"});
  ASSERT_TRUE(resp) << resp.error().to_string();
  EXPECT_EQ(resp->status, 200u);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->header("x-THING"), "one");
  EXPECT_FALSE(resp->header("missing"));

  auto put = send(client, {.method = "PUT",
                           .url = base + "/obj",
                           .headers = {{"X-Custom", "v"}},
                           .body = std::string(3000, 'z')});
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(put->status, 201u);

  auto seen = server.requests();
  // The sizes are asserted before indexing, so a lost request ends the test instead of reading
  // past the vector.
  ASSERT_EQ(seen.size(), 2u);
  // The target must arrive exactly as written in the URL: the query is kept and %20 is neither
  // decoded nor escaped again.
  EXPECT_TRUE(seen[0].starts_with("GET /a/b?x=1&y=%20 HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(seen[0].find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(seen[1].find("X-Custom: v\r\n"), std::string::npos);
  // Neither this header nor Host was given in the request; the client derives the length from the
  // 3000-byte body.
  EXPECT_NE(seen[1].find("Content-Length: 3000\r\n"), std::string::npos);
  EXPECT_TRUE(seen[1].ends_with(std::string(3000, 'z')));
}

// No server runs here. Each request has to be turned down while it is being built, which the kind
// InvalidRequest tells apart from a failed lookup or connect.
TEST(HttpClient, RefusesRequestsItCannotBuild) {
  HttpClient client;
  // In turn: a scheme other than http and https, no scheme at all, an empty host, and user
  // information in front of the host.
  for (std::string url : {"ftp://example.test/", "not a url", "http:///path", "http://u:p@h.test/"}) {
    auto r = send(client, {.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, NetError::Kind::InvalidRequest) << url;
  }
  // A line break inside a header value would end that header and start another one on the wire, so
  // the value must be refused, not sent.
  auto bad_header = send(client, {.url = "http://127.0.0.1:9/", .headers = {{"X", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error().kind, NetError::Kind::InvalidRequest);
}

// One scripted server answer and the error kind it must lead to; the name only labels a failing
// case.
struct FailureCase {
  const char* name;
  Reply reply;
  NetError::Kind kind;
};

TEST(HttpClient, TimeoutsLimitsAndBrokenAnswers) {
  // Sizes are chosen around the limits set below, 4096 body bytes and 2048 header bytes. In the
  // chunked case 800 is hexadecimal for 2048, so two chunks reach exactly 4096 and the last
  // one-byte chunk makes 4097: the limit has to count the sum of the chunks, not each one. "closed
  // early" promises 10 bytes and delivers 3, which must be an error and not a short body.
  std::vector<FailureCase> cases = {
      {"no answer", Reply::never(), NetError::Kind::Timeout},
      {"body over the limit", Reply::bytes(http_response(200, std::string(5000, 'b'))),
       NetError::Kind::TooLarge},
      {"chunked body over the limit",
       Reply::bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "800\r\n" + std::string(2048, 'c') + "\r\n800\r\n" + std::string(2048, 'c') +
                    "\r\n1\r\nc\r\n0\r\n\r\n"),
       NetError::Kind::TooLarge},
      {"header over the limit",
       Reply::bytes("HTTP/1.1 200 OK\r\nX-Big: " + std::string(3000, 'h') +
                    "\r\nContent-Length: 0\r\n\r\n"),
       NetError::Kind::TooLarge},
      {"garbage", Reply::bytes("SMTP READY\r\n\r\n"), NetError::Kind::Protocol},
      {"closed early", Reply::bytes("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       NetError::Kind::Io},
      {"closed without answer", Reply::bytes(""), NetError::Kind::Io},
  };
  HttpClientOptions opts;
  // Bounds the "no answer" case, which would otherwise wait for the default of 60 seconds.
  opts.exchange_timeout = 300ms;
  opts.max_body = 4096;
  opts.max_header = 2048;
  for (auto& c : cases) {
    // A fresh server and client for each case, so that no connection or state carries over. The
    // handler refers to the loop's current case, which outlives the server.
    HttpTestServer server([&](const std::string&) { return c.reply; });
    HttpClient client(opts);
    auto r = send(client, {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
  }
  // Exactly at the limit is fine.
  HttpTestServer server([](const std::string&) {
    // 4096 equals max_body, so the limit is inclusive: only a body larger than it is refused.
    return Reply::bytes(http_response(200, std::string(4096, 'b')));
  });
  auto ok = send(HttpClient(opts), {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->body.size(), 4096u);
}

TEST(HttpClient, TimeoutsHoldOnAMultiThreadedRuntime) {
  // Timers and socket completions land on different threads here; the
  // client must still report each expiry as a time-out.
  HttpTestServer server([](const std::string&) { return Reply::never(); });
  Runtime rt(4, 1);
  HttpClientOptions opts;
  opts.exchange_timeout = 50ms;
  HttpClient client(opts);
  // Repeated because the order in which timer and socket completions arrive varies between runs.
  // Twenty expiries of 50 ms take about a second.
  for (int i = 0; i < 20; ++i) {
    auto r = rt.block_on(client.send({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetError::Kind::Timeout) << r.error().to_string();
  }
}

TEST(HttpClient, ReusesKeptConnectionsWhenAsked) {
  // Echoes the method as the body, so an answer matched to the wrong request on the shared
  // connection shows up. HEAD gets an empty body.
  HttpTestServer kept([](const std::string& req) {
    std::string method = req.substr(0, req.find(' '));
    return Reply::kept(http_response(200, method == "HEAD" ? "" : method, {}, /*keep_alive=*/true));
  });
  std::string url = "http://127.0.0.1:" + std::to_string(kept.port()) + "/";
  // Must outlive the whole series of sends, since its shutdown would close the kept connection and
  // change the counts below.
  Runtime rt(2, 1);
  HttpClientOptions reuse;
  reuse.reuse_connections = true;
  HttpClient client(reuse);
  for (const char* method : {"GET", "PUT", "DELETE", "HEAD", "GET"}) {
    auto r = rt.block_on(client.send({.method = method, .url = url}));
    ASSERT_TRUE(r) << method << ": " << r.error().to_string();
    EXPECT_EQ(r->body, std::string_view(method) == "HEAD" ? "" : method);
  }
  // Five requests with four different methods went over a single connection.
  EXPECT_EQ(kept.connections(), 1u);
  for (const auto& req : kept.requests()) EXPECT_EQ(req.find("Connection: close"), std::string::npos);

  // A runtime that ends first closes the connections it opened.
  {
    // Declared outside the inner block so that the client, still holding a kept connection, is
    // destroyed after the runtime that connection belonged to.
    HttpClient outliving(reuse);
    {
      Runtime short_lived(1, 1);
      ASSERT_TRUE(short_lived.block_on(outliving.send({.url = url})));
    }
  }

  // Without the option every request has a connection of its own.
  HttpClient plain;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(rt.block_on(plain.send({.url = url})));
  // One connection from the reusing client, one from the client that outlived its runtime, and two
  // from the plain client: 1 + 1 + 2 = 4.
  EXPECT_EQ(kept.connections(), 4u);

  // A server that closes after each answer without saying so: the closed
  // connection is noticed and a new one opened, request after request.
  HttpTestServer closing([](const std::string&) {
    // The headers announce keep-alive, yet the server closes after the answer, so the client has
    // reason to keep a connection that is already dead.
    return Reply::bytes(http_response(200, "once", {}, /*keep_alive=*/true));
  });
  std::string closing_url = "http://127.0.0.1:" + std::to_string(closing.port()) + "/";
  for (int i = 0; i < 4; ++i) {
    // PUT is among the methods that may be sent again; the retry on a new connection depends on
    // that.
    auto r = rt.block_on(client.send({.method = "PUT", .url = closing_url, .body = "b"}));
    ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    EXPECT_EQ(r->body, "once");
  }
  EXPECT_EQ(closing.connections(), 4u);
  // Four requests seen for four sends: going over to a new connection did not deliver any request
  // twice.
  EXPECT_EQ(closing.requests().size(), 4u);
}

TEST(HttpClient, ConnectTimesOut) {
  // A listener whose accept queue is full: further handshakes get no answer.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname writes it back into addr, which
  // both the fillers and the URL below use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  // Linux still queues a connection with a backlog of 0, so several fillers are used to make sure
  // the queue is full.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because connect on a filler that gets no answer would otherwise hang the test
    // itself.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // Gives the fillers' handshakes time to occupy the queue before the client tries.
  std::this_thread::sleep_for(100ms);
  HttpClientOptions opts;
  opts.connect_timeout = 200ms;
  Runtime rt(2, 1);
  for (int i = 0; i < 3; ++i) {
    auto r = rt.block_on(HttpClient(opts).send({.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetError::Kind::Timeout) << r.error().to_string();
  }
  // Closed only after the requests, as the fillers are what keeps the queue full.
  for (int c : fillers) ::close(c);
  ::close(listener);
}

TEST(HttpClient, ConnectorDecidesWhereNamesGo) {
  // Returns the request head as the body, letting the test read the Host header from the response.
  HttpTestServer server([](const std::string& req) {
    return Reply::bytes(http_response(200, req.substr(0, req.find("\r\n\r\n"))));
  });
  auto connector = std::make_shared<MappedConnector>();
  connector->map("api.example.test", loopback(server.port()));
  // A port nobody listens on: bind, note the port, close.
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, loopback(0));
  // Read while the acceptor is still open; a closed one has no local endpoint to ask for.
  std::uint16_t dead = a.local_endpoint().port();
  a.close();
  connector->map("down.example.test", loopback(dead));
  HttpClient client({}, connector);

  // The map replaces the URL's port 8080 with the server's real one for the connection, while the
  // Host header must still name 8080.
  auto ok = send(client, {.url = "http://api.example.test:8080/x"});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_NE(ok->body.find("Host: api.example.test:8080"), std::string::npos) << ok->body;

  // A name missing from the map fails as Resolve; one that is mapped but has no listener fails as
  // Connect. Callers can tell the two apart.
  auto unknown = send(client, {.url = "http://nowhere.example.test/"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, NetError::Kind::Resolve);
  auto refused = send(client, {.url = "http://down.example.test/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, NetError::Kind::Connect);
}

TEST(HttpClient, RedirectsOnlyWhenAsked) {
  // Captured by reference because the handler must exist before the server has a port. It is set
  // below, before the first request is sent.
  std::uint16_t port = 0;
  HttpTestServer server([&](const std::string& req) {
    if (req.starts_with("POST /start"))
      return Reply::bytes(http_response(303, "", {{"Location", "/next?q=1"}}));
    // Only a GET matches here, so a client that repeated the POST after the 303 would end at the
    // 404.
    if (req.starts_with("GET /next?q=1"))
      return Reply::bytes(http_response(200, req.find("Authorization") != std::string::npos ? "auth" : "noauth"));
    if (req.starts_with("GET /loop")) return Reply::bytes(http_response(302, "", {{"Location", "/loop"}}));
    if (req.starts_with("GET /away"))
      return Reply::bytes(http_response(307, "", {{"Location", "http://other.test:" + std::to_string(port) + "/next?q=1"}}));
    return Reply::bytes(http_response(404, ""));
  });
  port = server.port();
  auto connector = std::make_shared<MappedConnector>();
  connector->map("a.test", loopback(port));
  connector->map("other.test", loopback(port));
  std::string base = "http://a.test:" + std::to_string(port);

  // With the default of no redirects, the 303 and its relative Location come back untouched.
  auto plain = send(HttpClient({}, connector), {.method = "POST", .url = base + "/start", .body = "x"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 303u);
  EXPECT_EQ(plain->header("location"), "/next?q=1");

  HttpClientOptions follow;
  // Enough for the single hop of the first two requests, while /loop points to itself and uses up
  // any limit.
  follow.max_redirects = 3;
  HttpClient client(follow, connector);
  auto followed = send(client, {.method = "POST", .url = base + "/start",
                                .headers = {{"Authorization", "Bearer t"}}, .body = "x"});
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "auth");  // same origin keeps credentials

  // Both names lead to the same server and port, so the host name alone makes this a different
  // origin.
  auto away = send(client, {.url = base + "/away", .headers = {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(away) << away.error().to_string();
  EXPECT_EQ(away->body, "noauth");  // another origin does not get them

  auto loop = send(client, {.url = base + "/loop"});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, NetError::Kind::Redirect);
}

// The certificates are made once for the suite and shared by its tests through static pointers,
// which are null until SetUpTestSuite has run.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(testing::temp_dir("https"));
    // Covers a host name and an IP address. The second set below has its own CA but the same host
    // name, so a failure against it can come only from the issuer.
    good_ = new testing::TestPki(testing::make_test_pki(*dir_, "good", {"secure.test", "127.0.0.1"}));
    other_ = new testing::TestPki(testing::make_test_pki(*dir_, "other", {"secure.test"}));
  }
  static void TearDownTestSuite() {
    // The files go first, while dir_ still points to the path.
    std::filesystem::remove_all(*dir_);
    delete good_;
    delete other_;
    delete dir_;
  }
  static inline std::filesystem::path* dir_ = nullptr;
  static inline testing::TestPki* good_ = nullptr;
  static inline testing::TestPki* other_ = nullptr;
};

TEST_F(HttpsTest, VerifiesTheServerAgainstTheTrustStore) {
  HttpTestServer server([](const std::string&) { return Reply::bytes(http_response(200, "secret")); },
                        good_->server);
  auto connector = std::make_shared<MappedConnector>();
  connector->map("secure.test", loopback(server.port()));
  // A name the server's certificate does not list, leading to the same server: the CA is accepted
  // and the name check alone must fail.
  connector->map("wrong-name.test", loopback(server.port()));
  auto trust = TrustStore::from_pem(good_->ca_pem);
  ASSERT_TRUE(trust);
  auto wrong_ca = TrustStore::from_pem(other_->ca_pem);
  ASSERT_TRUE(wrong_ca);
  std::string port = std::to_string(server.port());

  auto ok = send(HttpClient({}, connector, *trust), {.url = "https://secure.test:" + port + "/"});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->body, "secret");
  // An address literal is checked against the certificate's IP addresses.
  auto by_ip = send(HttpClient({}, nullptr, *trust), {.url = "https://127.0.0.1:" + port + "/"});
  ASSERT_TRUE(by_ip) << by_ip.error().to_string();

  auto untrusted = send(HttpClient({}, connector, *wrong_ca), {.url = "https://secure.test:" + port + "/"});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, NetError::Kind::Tls) << untrusted.error().to_string();

  auto name = send(HttpClient({}, connector, *trust), {.url = "https://wrong-name.test:" + port + "/"});
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind, NetError::Kind::Tls) << name.error().to_string();

  // The system roots do not know the test CA.
  auto system = send(HttpClient({}, connector), {.url = "https://secure.test:" + port + "/"});
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().kind, NetError::Kind::Tls);
}

TEST_F(HttpsTest, KeptConnectionsStayVerified) {
  HttpTestServer server([](const std::string&) {
    return Reply::kept(http_response(200, "tls", {}, /*keep_alive=*/true));
  }, good_->server);
  auto trust = TrustStore::from_pem(good_->ca_pem);
  ASSERT_TRUE(trust);
  auto connector = std::make_shared<MappedConnector>();
  connector->map("secure.test", loopback(server.port()));
  HttpClientOptions reuse;
  reuse.reuse_connections = true;
  HttpClient client(reuse, connector, *trust);
  Runtime rt(2, 1);
  for (int i = 0; i < 3; ++i) {
    auto r = rt.block_on(client.send({.url = "https://secure.test:" + std::to_string(server.port()) + "/"}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, "tls");
  }
  // Three requests over one connection, so only the first one needed a TLS handshake.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpsTest, HandshakeTimesOut) {
  // Accepts the TCP connection but leaves the TLS handshake unanswered, so the connect step
  // succeeds and the client waits in the next one.
  HttpTestServer silent([](const std::string&) { return Reply::never(); }, good_->server,
                        /*handshake=*/false);
  auto trust = TrustStore::from_pem(good_->ca_pem);
  ASSERT_TRUE(trust);
  HttpClientOptions opts;
  // Only this limit is shortened; connect and exchange keep their 10 and 60 seconds.
  opts.tls_timeout = 200ms;
  auto r = send(HttpClient(opts, nullptr, *trust),
                {.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::Timeout) << r.error().to_string();
  EXPECT_FALSE(TrustStore::from_pem("not a certificate"));
}

}  // namespace
}  // namespace mirvak::net

namespace mirvak::net {
namespace {

TEST(GlobalOnlyConnector, ChecksEveryAddressItConnectsTo) {
  struct Case {
    const char* address;
    bool global;
  };
  std::vector<Case> cases = {
      {"8.8.8.8", true},          {"1.1.1.1", true},           {"100.63.255.255", true},
      {"127.0.0.1", false},       {"0.0.0.0", false},          {"10.1.2.3", false},
      {"172.16.0.1", false},      {"172.31.255.255", false},   {"172.32.0.1", true},
      {"192.168.1.1", false},     {"169.254.169.254", false},  {"100.64.0.1", false},
      {"192.0.2.1", false},       {"198.18.0.1", false},       {"198.51.100.7", false},
      {"203.0.113.9", false},     {"224.0.0.1", false},        {"255.255.255.255", false},
      {"2606:4700::1111", true},  {"::1", false},              {"::", false},
      {"fe80::1", false},         {"fc00::1", false},          {"fd12::1", false},
      {"ff02::1", false},         {"2001:db8::1", false},      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},   {"64:ff9b::a00:1", false},   {"2002:7f00:1::", false},
      {"2002:808:808::", true},   {"2001:4860::8888", true},   {"3fff::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_global_address(boost::asio::ip::make_address(c.address)), c.global) << c.address;

  // Loopback names and literals never get a connection.
  HttpTestServer server([](const std::string&) { return Reply::bytes(http_response(200, "no")); });
  HttpClient client({}, Connector::global_only());
  // Covers an IPv4 literal, a name that has to be resolved first, and a bracketed IPv6 literal, so
  // the check must apply to the resolved address too.
  for (std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    auto r = send(client, {.url = "http://" + host + ":" + std::to_string(server.port()) + "/"});
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().kind, NetError::Kind::Blocked) << host << ": " << r.error().to_string();
  }
  // The server was reachable on loopback throughout; an empty list confirms that no request got to
  // it.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace mirvak::net
