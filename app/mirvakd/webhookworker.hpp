// The webhook delivery worker and the endpoint snapshot refresh, two
// long-lived tasks mirvakd starts when MIRVAK_WEBHOOKS is "on".
//
// run: leases due deliveries 16 at a time (claim_due) and carries each
// through one attempt (attempt_one), one after the other; it pauses 5
// seconds when a claim fails or finds nothing. refresh_loop: rereads the
// endpoint records into the registry's snapshot every 30 seconds.
//
// One attempt reads the delivery's endpoint (gone or disabled: the delivery
// is dropped), opens its secret, vets the URL again (a fresh resolution, and
// every address must be allowed), posts the signed body to exactly the
// addresses it vetted, and settles the outcome: delivered, retried on the
// schedule of admin/webhooks/rules.hpp, or given up. A receiver may see an
// event more than once (an attempt whose settle failed is retried after its
// lease); X-Webhook-Id stays the same across retries.
#pragma once

#include "admin/webhooks/registry.hpp"
#include "admin/webhooks/rules.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::net {
class TrustStore;
}

namespace mirvak::daemon::webhookworker {

// What one send produced.
struct Attempt {
  enum class Kind : std::uint8_t {
    Answered,  // an HTTP response: `status`
    Refused,   // the URL failed the delivery-time check: `text` is the reason
    Failed,    // no response: `text` is "bad url", "connect", "io", "response too large" or "timeout"
  };
  Kind kind = Kind::Failed;
  std::uint16_t status = 0;
  std::string text;
};

// Posts one delivery. Implementations are shared by the loop and hold no
// per-delivery state.
class WebhookSender {
 public:
  virtual ~WebhookSender() = default;
  virtual boost::asio::awaitable<Attempt> deliver(std::string url,
                                                  std::vector<std::pair<std::string, std::string>> headers,
                                                  std::string payload) = 0;
};

// The production sender: vets the URL (one resolution), then one HTTPS POST
// to exactly the vetted addresses on the URL's port, the server certificate
// checked for the URL's host against `trust` (null: the system roots). The
// whole exchange is limited to 30 seconds and 524288 response bytes; no
// redirect is followed.
class HttpsSender final : public WebhookSender {
 public:
  explicit HttpsSender(admin::webhooks::AddressPolicy policy = {},
                       std::shared_ptr<const net::TrustStore> trust = nullptr);
  boost::asio::awaitable<Attempt> deliver(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                          std::string payload) override;

 private:
  admin::webhooks::AddressPolicy policy_;
  std::shared_ptr<const net::TrustStore> trust_;
};

// Carries one claimed delivery through one attempt; every failure is
// logged, counted or settled inside.
boost::asio::awaitable<void> attempt_one(const admin::webhooks::WebhookRegistry& registry,
                                         const std::shared_ptr<WebhookSender>& sender,
                                         const admin::webhooks::Delivery& delivery);

// One claim and the attempts of what it leased; the number claimed, or
// none when the claim failed (logged).
boost::asio::awaitable<std::optional<std::size_t>> claim_and_attempt(
    const admin::webhooks::WebhookRegistry& registry, const std::shared_ptr<WebhookSender>& sender);

// The delivery loop; never returns.
boost::asio::awaitable<void> run(std::string worker, admin::webhooks::WebhookRegistry registry,
                                 std::shared_ptr<WebhookSender> sender);
// The endpoint snapshot refresh; never returns.
boost::asio::awaitable<void> refresh_loop(admin::webhooks::WebhookRegistry registry);

// HOSTNAME (or "mirvakd" when unset or not text), ":" and the process id.
std::string worker_id();

}  // namespace mirvak::daemon::webhookworker
