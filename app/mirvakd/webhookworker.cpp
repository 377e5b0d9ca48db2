// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "webhookworker.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "core/version.hpp"
#include "net/connector.hpp"
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace mirvak::daemon::webhookworker {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace wh = admin::webhooks;

namespace {

constexpr std::string_view kWebhookLog = "mirvakd::webhookworker";
// Deliveries of one claim run one after the other, so the sixteenth can wait while each of the
// other fifteen uses up to 10 seconds to resolve and 30 for the exchange. A larger batch stretches
// that wait and the time leases are held.
constexpr std::size_t kBatch = 16;
constexpr std::chrono::seconds kPause{5};
constexpr std::chrono::seconds kRefreshPause{30};
// The resolution of the delivery-time check, and the three steps of the
// exchange: 30 seconds in all.
constexpr std::chrono::seconds kResolveTimeout{10};
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kTlsTimeout{10};
constexpr std::chrono::seconds kExchangeTimeout{10};
// That is 512 KiB. A reply past the limit comes back from the client as an error, so deliver
// reports Failed and the status the receiver sent is not looked at.
constexpr std::uint64_t kMaxResponseBytes = 524288;

// as_tuple hands the wait's error code back as a value, which is dropped here, so a cancelled
// timer ends the sleep early instead of throwing into the loop that called it.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Connects only to the addresses the URL check vetted (whatever the name
// resolves to by now), each checked against the policy once more.
class VettedConnector final : public net::Connector {
 public:
  VettedConnector(std::vector<asio::ip::address> addresses, wh::AddressPolicy policy)
      : addresses_(std::move(addresses)), policy_(policy) {}

  // Tries the addresses in their given order under one shared deadline, and the first that
  // connects wins. With a timeout of 10000 ms, a first address that fails after 4000 ms leaves
  // 6000 ms for the second. The host serves only for the error texts; it is not resolved here.
  asio::awaitable<std::expected<tcp::socket, net::NetError>> connect(std::string host, std::uint16_t port,
                                                                     std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<net::NetError> last;
    for (const auto& a : addresses_) {
      // A skipped address leaves `last` unset, so a list with no allowed address ends as Blocked
      // and not as a connection error.
      if (!policy_.allows(a)) continue;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Less than one millisecond left truncates to 0 and counts as expired. Timeout is then
      // returned even when an earlier address failed for another reason.
      if (left.count() <= 0) co_return std::unexpected(net::NetError{net::NetError::Kind::Timeout, "connect to " + host});
      auto socket = co_await net::connect_endpoint(tcp::endpoint(a, port), left);
      if (socket) co_return std::move(*socket);
      // Overwritten on each failure, so the caller sees the error of the last address tried.
      last = std::move(socket).error();
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(net::NetError{net::NetError::Kind::Blocked, host + " has no allowed address"});
  }

 private:
  std::vector<asio::ip::address> addresses_;
  wh::AddressPolicy policy_;
};

// Folds the client's error kinds into the few texts the Attempt type documents; a blocked address
// and a failed TLS handshake both read "connect". The switch has no default label, so a compiler
// can warn when a new kind is not handled, and the return after it covers values outside the
// enumerators.
std::string failure_text(const net::NetError& e) {
  using K = net::NetError::Kind;
  switch (e.kind) {
    case K::InvalidRequest: return "bad url";
    case K::Timeout: return "timeout";
    case K::Resolve:
    case K::Connect:
    case K::Blocked:
    case K::Tls: return "connect";
    case K::TooLarge: return "response too large";
    case K::Io:
    case K::Protocol:
    case K::Redirect: return "io";
  }
  return "io";
}

}  // namespace

HttpsSender::HttpsSender(wh::AddressPolicy policy, std::shared_ptr<const net::TrustStore> trust)
    : policy_(policy), trust_(std::move(trust)) {}

// Vets first, then builds a client for this one delivery around the vetted addresses. Headers and
// payload are taken by value because they are moved into the request.
asio::awaitable<Attempt> HttpsSender::deliver(std::string url, std::vector<std::pair<std::string, std::string>> headers,
                                              std::string payload) {
  // This is the one resolution of the name. Its addresses go to the connector, because a second
  // lookup could give a different answer from the one that was checked.
  auto vetted = co_await wh::vet_url(url, policy_, kResolveTimeout);
  // attempt_one compares this text with the message of the Unresolved error to choose its log
  // line, so it must stay exactly as vet_url gives it.
  if (!vetted) co_return Attempt{Attempt::Kind::Refused, 0, std::string(vetted.error().message())};
  if (vetted->port == 0) co_return Attempt{Attempt::Kind::Failed, 0, "bad url"};
  net::HttpClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.tls_timeout = kTlsTimeout;
  options.exchange_timeout = kExchangeTimeout;
  options.max_body = kMaxResponseBytes;
  options.max_header = 64u << 10;
  // A redirect target would not have passed vet_url, and the connector knows only the addresses of
  // the original host.
  options.max_redirects = 0;
  options.user_agent = fmt::format("mirvak-webhook/{}", core::version());
  net::HttpClient client(options, std::make_shared<VettedConnector>(std::move(vetted->addresses), policy_), trust_);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(wh::without_fragment(url));
  request.headers.push_back({"Accept", "*/*"});
  request.headers.push_back({"Content-Type", "application/json"});
  for (auto& [name, value] : headers) request.headers.push_back({std::move(name), std::move(value)});
  request.body = std::move(payload);
  auto response = co_await client.send(std::move(request));
  if (!response) co_return Attempt{Attempt::Kind::Failed, 0, failure_text(response.error())};
  // The clamp keeps the narrowing from wrapping: without it a status of 65736 would become 200 and
  // count as delivered.
  co_return Attempt{Attempt::Kind::Answered, static_cast<std::uint16_t>(std::min(response->status, 65535u)), {}};
}

// Expects a delivery that claim_due has leased. Each path either drops it, settles it, or leaves
// it untouched so that it comes back when its lease runs out.
asio::awaitable<void> attempt_one(const wh::WebhookRegistry& registry, const std::shared_ptr<WebhookSender>& sender,
                                  const wh::Delivery& d) {
  // 1-3. The endpoint; gone or disabled endpoints lose their deliveries.
  auto endpoint = co_await registry.endpoint(d.endpoint_id);
  // A failed read says nothing about whether the endpoint exists, so the delivery is neither
  // dropped nor settled.
  if (!endpoint) {
    MIRVAK_ERROR(kWebhookLog, "could not read the webhook endpoint", {"error", endpoint.error().to_string()},
                 {"delivery", d.id});
    co_return;
  }
  // The outer value is the result of the read, the inner one whether there is an endpoint, hence
  // the two dereferences.
  if (!*endpoint || !(*endpoint)->enabled) {
    const bool orphan = !*endpoint;
    if (auto dropped = co_await registry.drop_orphan(d); !dropped)
      MIRVAK_WARN(kWebhookLog,
                  orphan ? "could not drop an orphaned delivery" : "could not drop a disabled endpoint's delivery",
                  {"error", dropped.error().to_string()}, {"delivery", d.id});
    co_return;
  }
  const wh::Endpoint& e = **endpoint;

  // 4-5. The secret and the size: give-ups without a request.
  auto secret = registry.secret_for(e);
  // Settled as a give-up, so it leaves the queue with its reason instead of being retried.
  if (!secret) {
    MIRVAK_ERROR(kWebhookLog, "webhook secret unreadable", {"error", secret.error().to_string()}, {"endpoint", e.id});
    // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
    const wh::Next give_up = wh::GiveUp{"endpoint secret could not be opened: " + secret.error().to_string()};
    (void)co_await registry.settle(d, give_up);
    co_return;
  }
  // The limit itself still passes: 65536 bytes are sent, 65537 are given up.
  if (d.payload.size() > wh::kMaxPayloadBytes) {
    const wh::Next give_up =
        wh::GiveUp{fmt::format("payload is {} bytes, over the {}-byte limit", d.payload.size(), wh::kMaxPayloadBytes)};
    (void)co_await registry.settle(d, give_up);
    co_return;
  }

  // 6-7. Sign and send.
  auto headers = wh::delivery_headers(*secret, d, wh::now_ms() / 1000);
  // The payload must go out byte for byte as it was signed above, or the receiver's signature
  // check fails. It is copied, since `d` is still needed to settle.
  const Attempt attempt = co_await sender->deliver(e.url, std::move(headers), d.payload);

  // 8-10. Classify, count, log.
  std::optional<std::uint16_t> status;
  // Left empty for Refused and Failed, so both follow the same schedule as a receiver that gave no
  // answer.
  if (attempt.kind == Attempt::Kind::Answered) status = attempt.status;
  const wh::Next next = wh::next_after_attempt(status, d.attempts, wh::now_ms());
  switch (attempt.kind) {
    case Attempt::Kind::Answered:
      if (attempt.status >= 200 && attempt.status <= 299)
        core::metrics::WEBHOOK_DELIVERED.inc();
      else
        core::metrics::WEBHOOK_FAILED.inc();
      break;
    case Attempt::Kind::Failed: core::metrics::WEBHOOK_FAILED.inc(); break;
    case Attempt::Kind::Refused:
      core::metrics::WEBHOOK_REFUSED.inc();
      if (attempt.text == wh::UrlShapeError{wh::UrlShapeError::Kind::Unresolved}.message())
        MIRVAK_WARN(kWebhookLog, "refused to deliver a webhook: the endpoint's hostname does not resolve",
                    {"endpoint", e.id}, {"reason", attempt.text});
      else
        MIRVAK_WARN(kWebhookLog,
                    "refused to deliver a webhook: the endpoint's hostname now resolves inside a private network",
                    {"endpoint", e.id}, {"reason", attempt.text});
      break;
  }
  if (const auto* give_up = std::get_if<wh::GiveUp>(&next))
    MIRVAK_WARN(kWebhookLog, "gave up on a webhook delivery \u2014 this subscriber has stopped receiving events",
                {"endpoint", e.id}, {"delivery", d.id}, {"attempts", static_cast<std::uint64_t>(d.attempts)},
                {"reason", give_up->reason});

  // 11. Settle.
  if (auto settled = co_await registry.settle(d, next); !settled)
    MIRVAK_ERROR(kWebhookLog, "could not settle a webhook delivery", {"error", settled.error().to_string()},
                 {"delivery", d.id});
}

asio::awaitable<std::optional<std::size_t>> claim_and_attempt(const wh::WebhookRegistry& registry,
                                                              const std::shared_ptr<WebhookSender>& sender) {
  auto claimed = co_await registry.claim_due(wh::now_ms(), kBatch);
  if (!claimed) {
    MIRVAK_ERROR(kWebhookLog, "could not claim webhook deliveries", {"error", claimed.error().to_string()});
    co_return std::nullopt;
  }
  // Each `d` refers into `claimed`, which this frame keeps alive only until the loop ends, so an
  // attempt must be awaited here and not spawned. Awaiting them in turn also keeps the order of
  // the claim.
  for (const auto& d : *claimed) co_await attempt_one(registry, sender, d);
  co_return claimed->size();
}

// Registry and sender are held by value in this coroutine's frame, which keeps them alive for the
// references passed down on each round.
asio::awaitable<void> run(std::string worker, wh::WebhookRegistry registry, std::shared_ptr<WebhookSender> sender) {
  MIRVAK_INFO(kWebhookLog, "webhook delivery worker started", {"worker", worker});
  for (;;) {
    auto n = co_await claim_and_attempt(registry, sender);
    // A claim that found work is followed by the next one at once: a backlog of 40 goes as 16, 16
    // and 8, and the empty claim after them brings the pause.
    if (!n || *n == 0) co_await sleep_for(kPause);
  }
}

asio::awaitable<void> refresh_loop(wh::WebhookRegistry registry) {
  for (;;) {
    auto n = co_await registry.refresh_snapshot();
    // Tests whether the refresh succeeded, not the count, so a snapshot with 0 endpoints is still
    // a success.
    if (n)
      MIRVAK_DEBUG(kWebhookLog, "webhook endpoint snapshot refreshed", {"endpoints", static_cast<std::uint64_t>(*n)});
    else
      MIRVAK_WARN(kWebhookLog,
                  "could not refresh the webhook endpoint snapshot; keeping the previous one \u2014 endpoints "
                  "registered since then will not receive events until this succeeds",
                  {"error", n.error().to_string()});
    co_await sleep_for(kRefreshPause);
  }
}

// The process id tells workers on one host apart: HOSTNAME "mail1" and process 4242 give
// "mail1:4242".
std::string worker_id() {
  const char* host = std::getenv("HOSTNAME");
  std::string name = host && core::is_valid_utf8(host) ? std::string(host) : std::string("mirvakd");
  return name + ":" + std::to_string(::getpid());
}

}  // namespace mirvak::daemon::webhookworker
