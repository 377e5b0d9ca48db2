// DkimResolver: the per-domain DKIM signer choice of the submission pipeline.
//
// For one domain it answers: the signer of the domain's own stored key, or
// none (the caller then signs with the platform key). The domain's key may
// sign when the platform serves the domain's DNS ("internal"), or when
// domain verification has seen the signing key published. The private key
// is read from the key store and unsealed under the master key. Every
// refusal or failure is logged and answered with none; nothing reaches the
// submitter.
//
// Answers, failures included, are cached per ASCII-lower-cased domain for
// 300 seconds (an entry aged 299 whole seconds still serves). The cache lock
// is held only for one lookup or one insertion, never across the store reads
// or key parsing; two concurrent misses both compute, the later insert wins.
// Entries are never pruned: one per distinct domain resolved.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "admin/dkimkeys/master_key.hpp"
#include "admin/domains/registry.hpp"
#include "kv/database.hpp"
#include "mailauth/dkim.hpp"

namespace mirvak::msa {

inline constexpr std::string_view kDkimTarget = "mirvakd::dkim";

class DkimResolver {
 public:
  using Signer = std::shared_ptr<const mailauth::DkimSignerRsa>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` is the monotonic clock of the cache (tests pass their own).
  DkimResolver(kv::Database db, admin::MasterKey master, admin::DomainRegistry registry, Clock clock = {});

  // The domain's own signer, or none. Never fails.
  boost::asio::awaitable<Signer> resolve(std::string domain);

  // The key-store step: (selector, PEM text) of the domain's active key,
  // nothing when the domain has no stored key record, or the error.
  // `domain` is the lower-cased name; the record gives the tenant.
  boost::asio::awaitable<std::expected<std::optional<std::pair<std::string, std::string>>, admin::KeyError>>
  signer_for(std::string domain, admin::DomainRecord record);

 private:
  boost::asio::awaitable<Signer> compute(const std::string& key);

  kv::Database db_;
  admin::MasterKey master_;
  admin::DomainRegistry registry_;
  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::chrono::steady_clock::time_point, Signer>> cache_;
};

}  // namespace mirvak::msa
