// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/cellproxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>

#include "links/serve.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::links {
namespace {

namespace asio = boost::asio;
using net::testing::HttpTestServer;
using net::testing::Reply;

TEST(CrossCellRequest, RequestLines) {
  EXPECT_EQ(build_request("dl.test", "cell-b", "abcdefghjkmnpqrs", std::nullopt),
            "GET /d/cell-b/abcdefghjkmnpqrs HTTP/1.1\r\nHost: dl.test\r\nConnection: close\r\n"
            "User-Agent: mirvak-cell-download-proxy\r\nAccept: */*\r\n\r\n");
  const std::string post = build_request("dl.test", "c", "t", std::string(""));
  EXPECT_TRUE(post.starts_with("POST /d/c/t HTTP/1.1\r\n"));
  EXPECT_TRUE(post.ends_with("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\npassword="));
  // Every byte outside the unreserved set is escaped: the password reads
  // back through the form decoding, and a cell or token cannot add a line.
  const std::string secret = "a b&c=d+e%f\xc3\xa9-._~";
  const std::string with = build_request("dl.test", "c", "t", secret);
  const std::string body = with.substr(with.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, "password=a%20b%26c%3Dd%2Be%25f%C3%A9-._~");
  EXPECT_NE(with.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(form_field(body, "password"), secret);
  const std::string evil = build_request("dl.test", "c\r\nX-Evil: 1", "t/../x", std::nullopt);
  EXPECT_TRUE(evil.starts_with("GET /d/c%0D%0AX-Evil%3A%201/t%2F..%2Fx HTTP/1.1\r\n")) << evil;
  // The client's address is passed on only when it is one.
  for (const auto& [client, line] : std::vector<std::pair<std::string, std::string>>{
           {"203.0.113.7", "X-Forwarded-For: 203.0.113.7\r\n"},
           {"2001:db8::1", "X-Forwarded-For: 2001:db8::1\r\n"},
           {"", ""},
           {"203.0.113.7\r\nX-Evil: 1", ""},
           {"not-an-address", ""}}) {
    const std::string r = build_request("dl.test", "c", "t", std::nullopt, client);
    EXPECT_EQ(r.find("X-Evil"), std::string::npos) << r;
    if (line.empty())
      EXPECT_EQ(r.find("X-Forwarded-For"), std::string::npos) << r;
    else
      EXPECT_NE(r.find(line), std::string::npos) << r;
  }
}

TEST(CrossCellResponse, Answers) {
  struct Case {
    std::string raw;
    std::optional<std::uint16_t> status;
    std::string error;  // the error's text when there is no status
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, ""},
      {"HTTP/1.1 410 Gone\r\nContent-Type: text/plain\r\n\r\ngone", 410, ""},
      {"", std::nullopt, "upstream: no header terminator"},
      {"HTTP/1.1 200 OK\r\nContent-Type: x\r\n", std::nullopt, "upstream: no header terminator"},
      {"\r\n\r\n", std::nullopt, "upstream: empty response"},
      {"HTTP/1.1\r\n\r\n", std::nullopt, "upstream: unparseable status line \"HTTP/1.1\""},
      {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt, "upstream: unparseable status line \"HTTP/1.1 70000 Big\""},
      {"HTTP/1.1 abc\r\n\r\n", std::nullopt, "upstream: unparseable status line \"HTTP/1.1 abc\""},
      // A body cut short by the owning cell is not passed on as the file.
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", 200, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nbody", std::nullopt,
       "upstream: body shorter than its Content-Length"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nbody", std::nullopt,
       "upstream: body longer than its Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\nbody", 200, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_response(c.raw);
    if (c.status) {
      ASSERT_TRUE(got) << c.raw;
      EXPECT_EQ(got->status, *c.status);
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  auto headers = parse_response(
      "HTTP/1.1 200 OK\r\n Content-TYPE : image/png \r\nContent-Disposition: a\r\ncontent-disposition: b\r\n"
      "X: y\r\nno colon\r\n\r\nbody\r\n\r\nmore");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->content_type, "image/png");
  EXPECT_EQ(headers->content_disposition, "b");
  EXPECT_EQ(headers->body, "body\r\n\r\nmore");
  auto tabbed = parse_response("HTTP/1.1 200 OK\r\nContent-Type: a\tb\r\n\r\n");
  ASSERT_TRUE(tabbed);
  EXPECT_FALSE(tabbed->content_type);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  EXPECT_TRUE(parse_response(head + std::string(kMaxForeignBody, 'x')));
  EXPECT_EQ(parse_response(head + std::string(kMaxForeignBody + 1, 'x')).error().kind, ForeignError::Kind::TooLarge);
}

class FixedEndpoints : public CellEndpoints {
 public:
  asio::awaitable<std::optional<std::string>> download_endpoint(std::string cell) const override {
    if (cell == "cell-b") co_return std::string("cell-b.test:8443");
    if (cell == "cell-noport") co_return std::string("cell-b.test");
    co_return std::nullopt;
  }
};

// The owning cell: a TLS server under the cell CA for "cell-b.test".
class CrossCell : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(net::testing::temp_dir("linkproxy"));
    cell_ = new net::testing::TestPki(net::testing::make_test_pki(*dir_, "cell", {"cell-b.test"}));
    rogue_ = new net::testing::TestPki(net::testing::make_test_pki(*dir_, "rogue", {"cell-b.test"}));
    std::ofstream(*dir_ / "ca.pem") << cell_->ca_pem;
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete cell_;
    delete rogue_;
    delete dir_;
  }

  static std::shared_ptr<const DownloadProxy> proxy(std::uint16_t port) {
    auto connector = std::make_shared<net::MappedConnector>();
    connector->map("cell-b.test", asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    auto dialer = cellproxy::CellDialer::create((*dir_ / "ca.pem").string(), {.connector = connector});
    EXPECT_TRUE(dialer) << dialer.error();
    return std::make_shared<const DownloadProxy>(std::make_shared<const FixedEndpoints>(), "dl.test", *dialer);
  }

  inline static std::filesystem::path* dir_ = nullptr;
  inline static net::testing::TestPki* cell_ = nullptr;
  inline static net::testing::TestPki* rogue_ = nullptr;
};

TEST_F(CrossCell, ReplaysTheDownloadOnTheOwningCell) {
  HttpTestServer owner(
      [](const std::string& req) {
        if (req.starts_with("POST"))
          return Reply::bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: "
                              "attachment; filename=\"f.txt\"\r\nConnection: close\r\n\r\nthe file");
        return Reply::bytes("HTTP/1.1 410 Gone\r\nConnection: close\r\n\r\nThis download link is no longer available.");
      },
      cell_->server);
  auto p = proxy(owner.port());
  auto gone = net::testing::run(p->fetch("cell-b", "abcdefghjkmnpqrs", std::nullopt, ""));
  ASSERT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ(gone->status, 410);
  EXPECT_EQ(gone->body, "This download link is no longer available.");
  auto served = net::testing::run(p->fetch("cell-b", "abcdefghjkmnpqrs", std::string("pw d"), ""));
  ASSERT_TRUE(served) << served.error().to_string();
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "the file");
  const auto requests = owner.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /d/cell-b/abcdefghjkmnpqrs HTTP/1.1\r\nHost: dl.test\r\n"));
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\npassword=pw%20d")) << requests[1];

  // Serving hands the owning cell's answer on, hardened; a foreign cell is
  // never looked up locally (this state has no link store at all).
  DownloadState state;
  state.host = "dl.test";
  state.cell = "cell-a";
  state.foreign = p;
  http::Headers headers;
  headers.add("Host", "dl.test");
  auto answer =
      net::testing::run(serve_link(state, std::string("cell-b"), "abcdefghjkmnpqrs", "127.0.0.1", headers,
                                   std::nullopt, false));
  EXPECT_EQ(answer.status, 410);
  EXPECT_EQ(answer.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(answer.headers.get("Content-Disposition"), "attachment");
  EXPECT_EQ(answer.headers.get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(answer.headers.get("Cache-Control"), "no-store");
  // The same cell in another letter case is this cell: no proxy, and
  // without a link store here a token that does not parse is 404.
  state.cell = "cell-b";
  auto local = net::testing::run(serve_link(state, std::string("CELL-B"), "x", "127.0.0.1", headers, std::nullopt,
                                            false));
  EXPECT_EQ(local.status, 404);
  EXPECT_EQ(owner.requests().size(), 3u);  // the two fetches and serving's one
}

TEST_F(CrossCell, FailuresAreTyped) {
  HttpTestServer silent([](const std::string&) { return Reply::bytes(""); }, cell_->server);
  auto p = proxy(silent.port());
  auto none = net::testing::run(p->fetch("cell-b", "t", std::nullopt, ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "upstream: no header terminator");
  auto unroutable = net::testing::run(p->fetch("cell-x", "t", std::nullopt, ""));
  ASSERT_FALSE(unroutable);
  EXPECT_EQ(unroutable.error().to_string(), "owning cell is unroutable");

  HttpTestServer rogue([](const std::string&) { return Reply::bytes("HTTP/1.1 200 OK\r\n\r\nx"); }, rogue_->server);
  auto r = proxy(rogue.port());
  auto refused = net::testing::run(r->fetch("cell-b", "t", std::nullopt, ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("upstream: tls handshake with cell-b.test")) << refused.error().to_string();

  // Without a proxy, serving answers 421.
  DownloadState state;
  state.host = "dl.test";
  state.cell = "cell-a";
  http::Headers headers;
  headers.add("Host", "dl.test");
  auto answer = net::testing::run(serve_link(state, std::string("cell-b"), "t", "127.0.0.1", headers, std::nullopt,
                                             false));
  EXPECT_EQ(answer.status, 421);
  EXPECT_EQ(answer.body, "this link is served by another cell");
}

}  // namespace
}  // namespace mirvak::links
