// The AI gateway: one way for the daemon to ask a language model something.
//
// A caller names the tenant and account it asks for, the purpose and the
// prompt. The gateway picks the backend serving that account (Registry),
// refuses to send anything to an external provider without the tenant's
// consent, answers repeated questions from a short-lived cache, and otherwise
// sends one chat-completions request that must finish within the budget.
// Every failure is a small InferError value so the caller can fall back to
// something cheap.
//
// lib/ai: the AI gateway, its backends and their HTTPS transport. It may
// include core/ and net/ only.
#pragma once

#include "ai/backend.hpp"
#include "ai/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace mirvak::ai {

// The registry level a backend came from: "Account", "Tenant", "Operator".
enum class BackendScope { Account, Tenant, Operator };
std::string_view scope_name(BackendScope scope);

// The backends one gateway knows. Read-only once the gateway is built.
class Registry {
 public:
  struct Resolved {
    const Backend* backend = nullptr;  // borrowed from the registry
    BackendScope scope = BackendScope::Operator;
  };

  // Replaces the operator-wide default.
  void set_operator(Backend backend);
  // Binds a backend to one account of one tenant (replacing an earlier one).
  void set_account(std::string tenant, std::string account, Backend backend);
  // Binds a backend to every account of a tenant without one of its own.
  void set_tenant(std::string tenant, Backend backend);

  // First match: the account's binding, the tenant's, the operator's.
  // Ids are compared byte for byte.
  std::optional<Resolved> resolve(std::string_view tenant, std::string_view account) const;

 private:
  std::optional<Backend> operator_;
  std::map<std::pair<std::string, std::string>, Backend, std::less<>> accounts_;
  std::map<std::string, Backend, std::less<>> tenants_;
};

struct InferError {
  enum class Kind {
    NoBackend,        // nothing serves this tenant and account
    ConsentRequired,  // external backend without the tenant's consent; nothing was sent
    TimedOut,         // the budget ran out first
    Unavailable,      // the request failed; `reason` says how
  };
  Kind kind;
  // For Unavailable: a transport failure name ("connect", "http", "decode",
  // "too_large") or "empty completion".
  std::string reason{};

  std::string to_string() const;
  friend bool operator==(const InferError&, const InferError&) = default;
};

// A bounded map of recent answers, keyed by a 32-byte digest. When a store
// would exceed the capacity the map starts over empty; an entry as old as
// the ttl is gone. Thread-safe; the lock is held only inside get and put.
class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` (default: the steady clock) lets tests move time.
  Cache(std::chrono::steady_clock::duration ttl, std::size_t capacity, Clock now = {});

  // SHA-256 over (tenant, backend name, purpose name, prompt), each as its
  // length (64-bit big-endian) followed by its bytes.
  static std::string key(std::string_view tenant, std::string_view backend_name, std::string_view purpose,
                         std::string_view prompt);
  std::optional<std::string> get(const std::string& key);
  void put(const std::string& key, std::string answer);
  std::size_t size() const;

 private:
  const std::chrono::steady_clock::duration ttl_;
  const std::size_t capacity_;
  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>> entries_;
};

inline constexpr std::size_t kCacheCapacity = 4096;
inline constexpr std::chrono::seconds kCacheTtl{300};

// Shared by reference counting (std::shared_ptr<Gateway>); safe to use from
// any number of tasks at once.
class Gateway {
 public:
  // Null transport: HttpsTransport with the system connector and roots.
  Gateway(Registry registry, std::chrono::milliseconds budget,
          std::shared_ptr<transport::Transport> transport = nullptr, Cache::Clock now = {});

  // The answer (exactly as the transport gave it) or why there is none.
  // At most one request is sent; DraftReply answers are never cached.
  boost::asio::awaitable<std::expected<std::string, InferError>> infer(std::string tenant, std::string account,
                                                                      Purpose purpose, std::string prompt,
                                                                      std::optional<ExternalConsent> consent);

  const Registry& registry() const { return registry_; }
  std::chrono::milliseconds budget() const { return budget_; }
  Cache& cache() { return cache_; }

 private:
  Registry registry_;
  std::chrono::milliseconds budget_;
  Cache cache_;
  std::shared_ptr<transport::Transport> transport_;
};

}  // namespace mirvak::ai
