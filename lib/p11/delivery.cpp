// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "p11/delivery.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "p11/p11.hpp"

namespace mirvak::p11 {

namespace asio = boost::asio;
namespace metrics = core::metrics;
using store::AtRestError;

namespace {
constexpr std::string_view kTarget = "mirvak_p11::delivery";
}

// An empty optional means that the message is kept as it came, a string is the sealed text to
// store in its place, and an error refuses the copy. No failure path falls back to the plain
// message.
asio::awaitable<std::expected<std::optional<std::string>, AtRestError>> P11AtRest::transform(
    std::string tenant, std::string account, std::string_view raw, store::MessageIds) {
  // The locked reference lives in the coroutine frame and so holds the store across the awaits
  // below. Once the store is gone the lock fails, which is reported as temporary so that the
  // sender may try again.
  auto st = store_.lock();
  if (!st) co_return std::unexpected(AtRestError::temporary("encryption unavailable (shutting down)"));
  const AtRestPolicy policy(*st);
  // The ring is read once, for the decision and for the keys it seals to.
  auto resolved = co_await policy.resolve_with_keys(tenant, account);
  if (!resolved) {
    MIRVAK_ERROR(kTarget, "p11: at-rest policy lookup failed; refusing the delivery", {"tenant", tenant},
                 {"error", resolved.error().to_string()});
    metrics::P11_REFUSED.inc();
    co_return std::unexpected(AtRestError::temporary("encryption policy unavailable, try again later"));
  }
  const AtRestDecision* decision = &resolved->decision;
  if (decision->required_by == RequiredBy::None) co_return std::optional<std::string>{};
  std::optional<Recipients> recipients;
  // Only the active keys are moved out of resolved; decision points into the same object and is
  // still read below.
  auto formed = Recipients::from_active(std::move(resolved->active));
  if (formed)
    recipients = std::move(*formed);
  else
    MIRVAK_WARN(kTarget, "p11: no usable credential set", {"tenant", tenant}, {"reason", formed.error().to_string()});
  // The first argument is true because accounts without a requirement have returned above. A
  // credential set that could not be formed arrives here as an empty optional.
  switch (decide(true, recipients, raw)) {
    case CopyDecision::StorePlain:
    case CopyDecision::AlreadyProtected: co_return std::optional<std::string>{};
    case CopyDecision::Refuse:
      // Permanent, unlike the other errors here: trying again does not give the account a key.
      MIRVAK_WARN(kTarget, "p11: account requires encryption and has no usable key; refusing delivery",
                  {"tenant", tenant}, {"required_by", std::string(required_by_word(decision->required_by))});
      metrics::P11_NO_KEY.inc();
      metrics::P11_REFUSED.inc();
      co_return std::unexpected(AtRestError::permanent_refusal("recipient requires encryption and has no usable key"));
    case CopyDecision::Encrypt: break;
  }
  // A key on the ring can still turn out to be unreadable when it is used, so this step can fail
  // after decide() has chosen encryption.
  auto sealed = seal(*recipients, raw);
  if (!sealed) {
    MIRVAK_ERROR(kTarget, "p11: encryption failed for an opted-in account; refusing the delivery", {"tenant", tenant},
                 {"error", sealed.error().to_string()});
    metrics::P11_REFUSED.inc();
    co_return std::unexpected(AtRestError::temporary("encryption failed, try again later"));
  }
  metrics::P11_ENCRYPTED.inc();
  co_return std::optional<std::string>(std::move(*sealed));
}

// Resolves the decision without the keys, so it answers true even for an account whose deliveries
// are being refused for want of one.
asio::awaitable<std::expected<bool, std::string>> P11AtRest::required_for(std::string tenant, std::string account) {
  auto st = store_.lock();
  if (!st) co_return std::unexpected(std::string("store is shutting down"));
  const AtRestPolicy policy(*st);
  auto decision = co_await policy.resolve(std::move(tenant), std::move(account));
  if (!decision) co_return std::unexpected(decision.error().to_string());
  co_return decision->required_by != RequiredBy::None;
}

// Any error answers true, so a policy that cannot be read hides the bodies from search instead of
// passing for a search that found nothing.
asio::awaitable<bool> P11AtRest::opaque_for(std::string tenant, std::string account) {
  auto required = co_await required_for(std::move(tenant), std::move(account));
  if (!required) {
    MIRVAK_WARN(kTarget,
                "p11: could not read the at-rest policy; treating the mailbox as unsearchable rather than answering a "
                "content search with nothing",
                {"error", required.error()});
    co_return true;
  }
  co_return *required;
}

}  // namespace mirvak::p11
