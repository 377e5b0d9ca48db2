/*
 * Checks the HTTP client at two levels: the parsing and encoding functions on literal strings, and
 * request end to end against a small server on the loopback interface. OneShot plays that server
 * in its own thread and gathers the bytes it receives, which a test compares only after joining
 * the thread. Many failure cases compare the error text, so the wording of those messages is
 * pinned here as well.
 */
#include "quorvel/httpc.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace mirvak::quorvel::httpc {
namespace {

TEST(Httpc, ParseResponse) {
  struct Case {
    std::string raw;
    std::optional<std::uint16_t> status;
    // The expected body when status is set, otherwise the exact error text.
    std::string body_or_error;
  };
  // Without chunked encoding the body is everything after the blank line, so Content-Length: 2
  // still yields all of "hi and more". The longer run of f digits is refused as a size; the
  // shorter one parses and must then fail for lack of data, so an end computed as offset plus size
  // must not wrap around. The last two cases sit on the limit: kBodyCap bytes pass, one more
  // fails.
  const Case cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi and more", 200, "hi and more"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", std::nullopt, "unparseable status line \"HTTP/1.1 2x0 OK\""},
      {"HTTP/1.1\r\n\r\n", std::nullopt, "unparseable status line \"HTTP/1.1\""},
      {"HTTP/1.1 200 OK\n\nbody", std::nullopt, "response had no header/body separator"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n0\r\nTrailer: x\r\n\r\n", 200, "Wiki"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4;name=value\r\nWiki\r\n0\r\n\r\n", 200, "Wiki"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt, "bad chunk size \"zz\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki", std::nullopt, "chunked body ended mid chunk"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWikiXY0\r\n\r\n", std::nullopt,
       "chunk data not followed by CRLF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4", std::nullopt, "chunked body ended mid chunk-size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", std::nullopt,
       "bad chunk size \"ffffffffffffffffff\""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n0\r\n\r\n", std::nullopt,
       "chunked body ended mid chunk"},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kBodyCap, 'a'), 200, std::string(kBodyCap, 'a')},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(kBodyCap + 1, 'a'), std::nullopt,
       "response body exceeded the 4194304-byte cap"},
  };
  for (const Case& c : cases) {
    auto r = parse_response(c.raw);
    if (c.status) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, *c.status);
      EXPECT_EQ(r->body, c.body_or_error);
    } else {
      ASSERT_FALSE(r) << c.raw.substr(0, 60);
      EXPECT_EQ(r.error(), c.body_or_error);
    }
  }
  // The blanks around the value are trimmed, and the line with no colon is dropped without failing
  // the parse, which leaves one header.
  auto headers = parse_response("HTTP/1.1 401 x\r\nWWW-Authenticate:  Bearer realm=\"a\" \r\nnocolon\r\n\r\n");
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->headers.size(), 1u);
  EXPECT_EQ(headers->headers[0].first, "WWW-Authenticate");
  EXPECT_EQ(headers->headers[0].second, "Bearer realm=\"a\"");
}

TEST(Httpc, FormEncodeAndJson) {
  EXPECT_EQ(form_encode({{"grant_type", "client_credentials"}, {"client_id", "a b&c"}}),
            "grant_type=client_credentials&client_id=a+b%26c");
  // Encoding works byte by byte: the two UTF-8 bytes of one letter become %C3%A9, while ~ - . _
  // stay as they are.
  EXPECT_EQ(form_encode({{"s", "\xC3\xA9=~-._"}}), "s=%C3%A9%3D~-._");
  // Unlike form_encode, which writes a space as +, percent_encode writes %20.
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  HttpResponse r;
  r.body = " {\"a\": 1} ";
  EXPECT_TRUE(r.json());
  // The body is 6 + 300 bytes long and the error quotes its first 200, hence "<html>" and 194 x's
  // below.
  r.body = "<html>" + std::string(300, 'x');
  auto bad = r.json();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("response was not JSON: "));
  EXPECT_TRUE(bad.error().ends_with("; body: <html>" + std::string(194, 'x')));
}

// A one-connection loopback server: records the request, sends the answer, closes.
struct OneShot {
  int listener = -1;
  int port = 0;
  // Filled by the server thread without a lock, so read it only after thread.join().
  std::string request;
  std::thread thread;

  explicit OneShot(std::string answer) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. Listening starts before the thread does, so a client can connect before accept is
    // reached.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The answer is copied because the thread outlives the constructor's argument; this is
    // captured too, so the object must stay where it is while the thread runs.
    thread = std::thread([this, answer] {
      const int c = ::accept(listener, nullptr, nullptr);
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t cl = request.find("Content-Length: ");
      if (cl != std::string::npos) {
        // 16 is the length of "Content-Length: " and 4 that of the blank line's CRLF CRLF. With a
        // length of 0, want equals the size of the header block and nothing more is read.
        const std::size_t want = std::stoul(request.substr(cl + 16)) + request.find("\r\n\r\n") + 4;
        while (request.size() < want) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
      }
      ::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~OneShot() {
    // Joins unless the test already did. The thread waits in accept, so each OneShot needs one
    // connection or this blocks.
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(Httpc, RequestOnLoopback) {
  {
    OneShot server("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n\r\n{\"id\":\"t1\"}");
    // An empty string is a body of zero bytes and sends Content-Length: 0; std::nullopt, as in the
    // GET below, sends no such header.
    auto r = request(server.addr(), "POST", "/admin/api/tenants", {{"Authorization", "Bearer tok"}}, std::string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "{\"id\":\"t1\"}");
    server.thread.join();
    EXPECT_EQ(server.request, "POST /admin/api/tenants HTTP/1.1\r\nHost: " + server.addr() +
                                  "\r\nConnection: close\r\nAuthorization: Bearer tok\r\nContent-Length: 0\r\n\r\n");
  }
  {
    OneShot server("HTTP/1.1 200 OK\r\n\r\n");
    auto r = request(server.addr(), "GET", "/metrics", {}, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    server.thread.join();
    EXPECT_EQ(server.request.find("Content-Length"), std::string::npos);
  }
  // A value with a line break never reaches the wire.
  for (const Headers& h : {Headers{{"X", "a\r\nInjected: 1"}}, Headers{{"X\n", "a"}}}) {
    // The error names the forbidden characters and not a failed connection, which shows that the
    // check comes before dialling.
    auto r = request("127.0.0.1:1", "GET", "/", h, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("CR, LF or NUL"), std::string::npos);
  }
  EXPECT_FALSE(request("127.0.0.1:1", "GET", "/a\r\nb", {}, std::nullopt));

  auto refused = request("127.0.0.1:1", "GET", "/", {}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cannot connect to 127.0.0.1:1: ")) << refused.error();
  // The .invalid domain is reserved and never resolves, so this takes the lookup failure path.
  auto unresolved = request("no-such-host.invalid:80", "GET", "/", {}, std::nullopt);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().starts_with("cannot resolve no-such-host.invalid:80: ")) << unresolved.error();
}

TEST(Httpc, RawResponseCap) {
  // The status line and blank line come on top of the body, so the answer passes kRawCap by more
  // than 10 bytes.
  OneShot server("HTTP/1.1 200 OK\r\n\r\n" + std::string(kRawCap + 10, 'z'));
  auto r = request(server.addr(), "GET", "/", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "response from " + server.addr() + " exceeded the 4194304-byte cap");
}

}  // namespace
}  // namespace mirvak::quorvel::httpc
