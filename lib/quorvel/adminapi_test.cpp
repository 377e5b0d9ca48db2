#include "quorvel/adminapi.hpp"

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

namespace mirvak::quorvel::adminapi {
namespace {

// A loopback HTTP server that answers every request with what `answer`
// makes of it (status and body), and keeps the requests it saw.
class Scripted {
 public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& request_line, const std::string& body)>;

  explicit Scripted(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Scripted() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  void serve() {
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t head_end = req.find("\r\n\r\n");
      std::size_t want = 0;
      if (const std::size_t cl = req.find("Content-Length: "); cl != std::string::npos && cl < head_end)
        want = std::stoul(req.substr(cl + 16));
      while (req.size() < head_end + 4 + want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string line = req.substr(0, req.find("\r\n"));
      const std::string body = req.substr(head_end + 4);
      {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        bodies_.push_back(body);
      }
      const auto [status, answer] = answer_(line, body);
      const std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" + answer;
      ::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_, bodies_;
};

std::pair<int, std::string> token_or(const std::string& line, std::pair<int, std::string> other) {
  if (line.starts_with("POST /admin/api/oauth/token ")) return {200, R"({"access_token":"tok","token_type":"Bearer"})"};
  return other;
}

TEST(AdminApi, TokenAnswers) {
  struct Case {
    int status;
    std::string body, error;
  };
  const Case cases[] = {
      {200, R"({"access_token":"t"})", ""},
      {200, R"({"token_type":"Bearer"})", "token response had no access_token"},
      {200, "<html>", "response was not JSON: "},
      {401, "{}", "the admin API refused the client credential (401)."},
      {503, "{}", "the admin API answered 503 — mirvakd is running with NO admin client configured (fail-closed)."},
      {400, std::string(400, 'x'), "token endpoint answered 400: " + std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    Scripted server([&](const std::string&, const std::string&) { return std::pair{c.status, c.body}; });
    AdminApi api(server.addr());
    auto r = api.obtain_token("ops", "s3cret & more");
    if (c.error.empty()) {
      EXPECT_TRUE(r && api.has_token());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      if (c.status == 400) {
        EXPECT_EQ(r.error(), c.error);
      }
    }
    EXPECT_EQ(server.bodies().at(0), "grant_type=client_credentials&client_id=ops&client_secret=s3cret+%26+more");
  }
}

TEST(AdminApi, NothingIsSentWithoutAToken) {
  Scripted server([](const std::string&, const std::string&) { return std::pair{200, std::string("{}")}; });
  AdminApi api(server.addr());
  EXPECT_EQ(api.get("/domains").error(), "no token — obtain_token first (this is a bug)");
  EXPECT_EQ(api.find_domain("example.com").error(), "no token — obtain_token first (this is a bug)");
  EXPECT_TRUE(server.lines().empty());
}

TEST(AdminApi, DomainAnswers) {
  std::string domains = R"({"ok":true})";
  int status = 200;
  Scripted server([&](const std::string& line, const std::string&) { return token_or(line, {status, domains}); });
  AdminApi api(server.addr());
  ASSERT_TRUE(api.obtain_token("ops", "s"));
  EXPECT_EQ(api.add_domain("example.com", "Acme").value(), "");
  EXPECT_EQ(server.bodies().back(), R"({"domain":"example.com","tenant":"Acme"})");
  domains = R"({"ok":false})";
  EXPECT_EQ(api.add_domain("example.com", "Acme").error(), "POST /domains refused: (no error text)");
  domains = R"({"type":"about:blank","title":"storage error","status":500})";
  status = 500;
  EXPECT_EQ(api.add_domain("example.com", "Acme").error(), "POST /domains refused: (no error text)");
  status = 200;
  domains = R"({"items":[{"domain":"EXAMPLE.com","domainId":"x"},{"domain":"example.com","domainId":"d1"}]})";
  EXPECT_EQ(api.find_domain("example.com").value(), std::optional<std::string>("d1"));
  EXPECT_EQ(api.find_domain("other.example").value(), std::nullopt);
  domains = R"({"status":"verified"})";
  EXPECT_EQ(api.verify_domain("example.com").value(), "verified");
  EXPECT_EQ(server.bodies().back(), R"({"domain":"example.com"})");
  domains = R"({"auth":{}})";
  EXPECT_EQ(api.verify_domain("example.com").value(), "unknown");
  status = 404;
  domains = R"({"title":"not found"})";
  EXPECT_EQ(api.expected_dns_records("d/1").error(), R"(GET /domains/d/1/dns-records answered 404: {"title":"not found"})");
  EXPECT_EQ(server.lines().back(), "GET /admin/api/domains/d%2F1/dns-records HTTP/1.1");
}

TEST(AdminApi, PagedSearches) {
  // Tenants: the one sought is on the third page; cursors are sent encoded.
  Scripted tenants([](const std::string& line, const std::string&) {
    return token_or(line, [&]() -> std::pair<int, std::string> {
      if (line.find("cursor=") == std::string::npos) return {200, R"({"items":[{"id":"1","name":"a"}],"nextCursor":"c 1&x"})"};
      if (line.find("cursor=c%201%26x") != std::string::npos)
        return {200, R"({"items":[{"id":"2","name":"b"}],"nextCursor":"c2"})"};
      return {200, R"({"items":[{"id":"3","name":"Acme"}],"nextCursor":null})"};
    }());
  });
  AdminApi api(tenants.addr());
  ASSERT_TRUE(api.obtain_token("ops", "s"));
  EXPECT_EQ(api.find_tenant("Acme").value(), std::optional<std::string>("3"));
  const auto lines = tenants.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "GET /admin/api/tenants?limit=50 HTTP/1.1");
  EXPECT_EQ(lines[2], "GET /admin/api/tenants?limit=50&cursor=c%201%26x HTTP/1.1");

  // A listing that never ends is cut off: 100 pages of tenants, 1000 of accounts.
  Scripted endless([](const std::string& line, const std::string&) {
    return token_or(line, {200, R"({"items":[{"id":"x","name":"x","address":"a@x.example"}],"nextCursor":"more"})"});
  });
  AdminApi e(endless.addr());
  ASSERT_TRUE(e.obtain_token("ops", "s"));
  EXPECT_EQ(e.find_tenant("Acme").error(), "tenant listing did not terminate in 100 pages — refusing to loop");
  EXPECT_EQ(endless.lines().size(), 101u);
  EXPECT_EQ(e.account_exists("t1", "A@x.example").error(), "account listing did not terminate — refusing to loop");
  EXPECT_EQ(endless.lines().size(), 1101u);
  EXPECT_TRUE(e.account_exists("t1", "a@x.example").value());
}

TEST(AdminApi, CreateAnswers) {
  int status = 201;
  std::string body = R"({"id":"t9"})";
  Scripted server([&](const std::string& line, const std::string&) { return token_or(line, {status, body}); });
  AdminApi api(server.addr());
  ASSERT_TRUE(api.obtain_token("ops", "s"));
  EXPECT_EQ(api.create_tenant("Acme").value(), "t9");
  EXPECT_EQ(server.bodies().back(), R"({"name":"Acme"})");
  body = "{}";
  EXPECT_EQ(api.create_tenant("Acme").error(), "tenant record had no id");
  status = 409;
  body = R"({"title":"conflict","detail":"tenant name already exists: Acme"})";
  EXPECT_EQ(api.create_tenant("Acme").error(), "POST /tenants answered 409: " + body);

  status = 201;
  ASSERT_TRUE(api.create_account("t9", "alice", "example.com", "Alice \"A\"", std::nullopt));
  EXPECT_EQ(server.bodies().back(), R"({"displayName":"Alice \"A\"","domain":"example.com","localPart":"alice"})");
  ASSERT_TRUE(api.create_account("t9", "bob", "example.com", "Bob", "pw"));
  EXPECT_EQ(server.bodies().back(), R"({"displayName":"Bob","domain":"example.com","localPart":"bob","password":"pw"})");
  EXPECT_EQ(server.lines().back(), "POST /admin/api/tenants/t9/accounts HTTP/1.1");
  status = 400;
  body = R"({"title":"invalid"})";
  EXPECT_EQ(api.create_account("t9", "x", "example.com", "X", std::nullopt).error(),
            R"(creating x@example.com answered 400: {"title":"invalid"})");
}

}  // namespace
}  // namespace mirvak::quorvel::adminapi
