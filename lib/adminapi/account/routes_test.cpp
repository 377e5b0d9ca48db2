// The self-service router on a real server with curl as the client.

#include "admin/account/tokens.hpp"
#include "admin/testing/registry_fixture.hpp"
#include "adminapi/account/frame.hpp"
#include "http/testing/harness.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace mirvak::adminapi::account {
namespace {

namespace asio = boost::asio;
using admin::testing::ok;
using admin::testing::run_sync;

using Answer = http::testing::CurlAnswer;

Answer curl_post(const std::string& url, const std::string& body) { return http::testing::curl_post_json(url, body); }

// A sender whose mails never leave: each send waits for an hour.
class StuckMailer final : public MailSender {
 public:
  asio::awaitable<std::expected<void, std::string>> send(std::string to, std::string subject,
                                                         std::string body) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({std::move(to), std::move(subject), std::move(body)});
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::array<std::string, 3>> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::array<std::string, 3>> sent_;
};

class RecoverRouteTest : public admin::testing::RegistryTest {};

// The answer leaves before the address is even looked up, so neither its
// body nor its wait tells an address with a reset mail going out from one
// without an account: here the mail never finishes sending and the answer
// still comes.
TEST_F(RecoverRouteTest, AnswersBeforeLookingTheAddressUp) {
  seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
  const admin::AccountRecord alice = create("t1", "alice", "example.org");
  ok(run_sync(admin::account::set_recovery(reg(), alice.id, "rescue@example.net")));
  ASSERT_TRUE(ok(run_sync(admin::account::mark_recovery_verified(reg(), alice.id, "rescue@example.net"))));

  auto mailer = std::make_shared<StuckMailer>();
  http::testing::TestServer server(router(AccountState(auth::Credentials(reg()), mailer, "https://mail.example.org")));
  const std::string accepted =
      R"({"status":"If that address has an account with a verified recovery address, a reset link is on its way."})";

  for (const char* address : {" ALICE@example.org ", "nobody@example.org"}) {
    const Answer a = curl_post(server.url("/recover"), std::string(R"({"address":")") + address + "\"}");
    EXPECT_EQ(a.status, 202) << address;
    EXPECT_EQ(a.body, accepted) << address;
  }
  for (int i = 0; i < 400 && mailer->sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto sent = mailer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], "rescue@example.net");
  EXPECT_EQ(sent[0][1], "Reset your password");
  EXPECT_TRUE(sent[0][2].starts_with("A password reset was requested for alice@example.org.\n\n"
                                     "Open this link within 30 minutes to choose a new password:\n\n"
                                     "https://mail.example.org/mail?reset="))
      << sent[0][2];
}

TEST(PortOf, Table) {
  struct Case {
    std::optional<std::string_view> address;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"127.0.0.1:2587", 2587}, {"[::1]:993", 993}, {"0.0.0.0:+465", 465}, {"host:65535", 65535},
      {"host:65536", std::nullopt}, {"host", std::nullopt}, {"host:", std::nullopt}, {"host:-1", std::nullopt},
      {"host:99x", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(port_of(c.address), c.port) << c.address.value_or("(unset)");
}

}  // namespace
}  // namespace mirvak::adminapi::account
