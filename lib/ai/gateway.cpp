// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "ai/gateway.hpp"

#include "core/awaitable_ops.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace mirvak::ai {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "mirvak_ai";
}

std::string_view scope_name(BackendScope scope) {
  switch (scope) {
    case BackendScope::Account: return "Account";
    case BackendScope::Tenant: return "Tenant";
    case BackendScope::Operator: return "Operator";
  }
  return "Operator";
}

// ---- Registry ------------------------------------------------------------------

void Registry::set_operator(Backend backend) { operator_ = std::move(backend); }

// Registering the same tenant and account again replaces the earlier backend.
void Registry::set_account(std::string tenant, std::string account, Backend backend) {
  accounts_.insert_or_assign({std::move(tenant), std::move(account)}, std::move(backend));
}

void Registry::set_tenant(std::string tenant, Backend backend) {
  tenants_.insert_or_assign(std::move(tenant), std::move(backend));
}

// The most specific entry wins: account, then tenant, then operator. The result points into the
// registry instead of copying the backend, and Gateway::infer holds that pointer across its
// awaits, so the entry must stay in place and unchanged until the request ends.
std::optional<Registry::Resolved> Registry::resolve(std::string_view tenant, std::string_view account) const {
  if (auto it = accounts_.find(std::pair<std::string, std::string>(tenant, account)); it != accounts_.end())
    return Resolved{&it->second, BackendScope::Account};
  if (auto it = tenants_.find(tenant); it != tenants_.end()) return Resolved{&it->second, BackendScope::Tenant};
  if (operator_) return Resolved{&*operator_, BackendScope::Operator};
  return std::nullopt;
}

// ---- Errors --------------------------------------------------------------------

std::string InferError::to_string() const {
  // Only Unavailable carries a reason into the text; for the other kinds the field is ignored.
  switch (kind) {
    case Kind::NoBackend: return "no ai backend for this account";
    case Kind::ConsentRequired: return "the tenant has not consented to an external ai backend";
    case Kind::TimedOut: return "ai inference exceeded its budget";
    case Kind::Unavailable: return "ai backend unavailable: " + reason;
  }
  return "ai backend unavailable";
}

// ---- Cache ---------------------------------------------------------------------

Cache::Cache(std::chrono::steady_clock::duration ttl, std::size_t capacity, Clock now)
    : ttl_(ttl), capacity_(capacity), now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Each field is preceded by its length as eight big-endian bytes, hence the 32 reserved for four
// fields. Without the lengths, tenant "ab" with backend "c" and tenant "a" with backend "bc" would
// both frame as "abc" and share an answer.
std::string Cache::key(std::string_view tenant, std::string_view backend_name, std::string_view purpose,
                       std::string_view prompt) {
  std::string framed;
  framed.reserve(32 + tenant.size() + backend_name.size() + purpose.size() + prompt.size());
  for (std::string_view field : {tenant, backend_name, purpose, prompt}) {
    const std::uint64_t n = field.size();
    for (int shift = 56; shift >= 0; shift -= 8) framed.push_back(static_cast<char>((n >> shift) & 0xFF));
    framed.append(field);
  }
  return core::sha256(framed);
}

std::optional<std::string> Cache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // An entry exactly ttl_ old has already expired. Expired entries are erased only when looked up,
  // so size() may still count some.
  if (now_() - it->second.second < ttl_) return it->second.first;
  entries_.erase(it);
  return std::nullopt;
}

void Cache::put(const std::string& key, std::string answer) {
  std::lock_guard lock(mu_);
  // A full cache is emptied whole instead of dropping one entry, even when the key is already
  // present: with a capacity of 2, the third put leaves one entry. A capacity of 0 still keeps the
  // latest answer.
  if (!entries_.empty() && entries_.size() >= capacity_) entries_.clear();
  entries_.insert_or_assign(key, std::make_pair(std::move(answer), now_()));
}

std::size_t Cache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- Gateway -------------------------------------------------------------------

Gateway::Gateway(Registry registry, std::chrono::milliseconds budget, std::shared_ptr<transport::Transport> transport,
                 Cache::Clock now)
    : registry_(std::move(registry)),
      budget_(budget),
      cache_(kCacheTtl, kCacheCapacity, std::move(now)),
      transport_(transport ? std::move(transport) : std::make_shared<transport::HttpsTransport>()) {}

// The strings and the consent are taken by value so that the coroutine frame owns them while it is
// suspended. The steps run from backend to consent, cache, model call and store; each failure
// returns an InferError and is not cached, so the next call tries again.
asio::awaitable<std::expected<std::string, InferError>> Gateway::infer(std::string tenant, std::string account,
                                                                      Purpose purpose, std::string prompt,
                                                                      std::optional<ExternalConsent> consent) {
  using namespace mirvak::core::awaitable_ops;
  auto resolved = registry_.resolve(tenant, account);
  if (!resolved) co_return std::unexpected(InferError{InferError::Kind::NoBackend});
  const Backend& backend = *resolved->backend;
  // Consent is tested before the cache is read, so an answer cached from an external backend is
  // not given out without it either.
  if (backend.external && (!consent || consent->tenant != tenant))
    co_return std::unexpected(InferError{InferError::Kind::ConsentRequired});

  // Draft replies neither read nor fill the cache, so each request for one goes to the backend.
  const bool cacheable = purpose != Purpose::DraftReply;
  const std::string key = Cache::key(tenant, backend.name, purpose_name(purpose), prompt);
  if (cacheable) {
    // The cache lock is not held during the model call, so two equal requests in flight may both
    // miss and both ask the backend; the later put replaces the earlier one.
    if (auto hit = cache_.get(key)) co_return std::move(*hit);
  }

  // A budget too large to add to the current time means no deadline.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  // The comparison is made in milliseconds, because converting a huge budget to the clock's finer
  // unit could itself overflow, as could now + budget_.
  const bool bounded = budget_ < std::chrono::duration_cast<std::chrono::milliseconds>(room);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, bounded ? now + budget_ : std::chrono::steady_clock::time_point::max());

  // Whichever ends first wins; the loser is cancelled (the transport's
  // connection is closed with it).
  std::variant<std::expected<std::string, transport::TransportError>, std::monostate> outcome;
  try {
    // The operand order fixes the variant's index: 0 is the transport's result and 1 is the timer.
    outcome = co_await (transport_->chat(backend, purpose, prompt) || timer.async_wait(asio::use_awaitable));
  } catch (const std::exception&) {
    // An exception becomes a transport error at index 0, so it takes the same Unavailable path as
    // an error the transport returns.
    outcome = std::unexpected(transport::TransportError{transport::TransportError::Kind::Http});
  }

  if (outcome.index() == 1) {
    // The log entry names the tenant, purpose, scope and budget, but not the prompt, which holds
    // mail content.
    MIRVAK_DEBUG(kTarget, "ai inference exceeded its budget; caller falls back", {"tenant", tenant},
                 {"purpose", purpose_name(purpose)}, {"scope", scope_name(resolved->scope)},
                 {"budget_ms", static_cast<std::uint64_t>(budget_.count())});
    co_return std::unexpected(InferError{InferError::Kind::TimedOut});
  }
  auto& answer = std::get<0>(outcome);
  if (!answer) {
    MIRVAK_DEBUG(kTarget, "ai inference unavailable", {"tenant", tenant}, {"purpose", purpose_name(purpose)},
                 {"scope", scope_name(resolved->scope)}, {"error", answer.error().name()});
    co_return std::unexpected(InferError{InferError::Kind::Unavailable, std::string(answer.error().name())});
  }
  // A blank completion is refused before the store below; otherwise it would be served from the
  // cache until it expired. The trimming is for this test only, and the answer is returned as
  // received.
  if (core::trim_white_space(*answer).empty())
    co_return std::unexpected(InferError{InferError::Kind::Unavailable, "empty completion"});
  // The cache gets a copy first; storing after the move below would cache a moved-from string.
  if (cacheable) cache_.put(key, *answer);
  co_return std::move(*answer);
}

}  // namespace mirvak::ai
