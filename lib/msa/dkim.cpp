// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/dkim.hpp"

#include "admin/dkimkeys/dkimkeys.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <openssl/crypto.h>

namespace mirvak::msa {

namespace asio = boost::asio;

namespace {

// Whole seconds an answer is served from the cache.
constexpr std::int64_t kCacheSecs = 299;

using core::ascii_lower;
}  // namespace

DkimResolver::DkimResolver(kv::Database db, admin::MasterKey master, admin::DomainRegistry registry, Clock clock)
    : db_(std::move(db)), master_(std::move(master)), registry_(std::move(registry)), clock_(std::move(clock)) {
  // An empty clock is replaced here, so resolve can call it without a check.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// Answers from the cache or computes anew. A null signer is cached like any other answer, so after
// a store error or before publication a domain stays on the fallback until the entry expires.
asio::awaitable<DkimResolver::Signer> DkimResolver::resolve(std::string domain) {
  const std::string key = ascii_lower(domain);
  {
    // The lock ends before the co_await below: the coroutine may resume on another thread, and a
    // mutex must be unlocked by the thread that locked it. Two callers that miss together both
    // compute, and the later one's answer stays.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      // The cast drops fractions: 299.9 seconds count as 299 and are still served, 300 are not.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - it->second.first).count();
      if (age <= kCacheSecs) co_return it->second.second;
    }
  }
  Signer answer = co_await compute(key);
  {
    std::lock_guard lock(mu_);
    // The time is taken after the computation, so a slow lookup does not shorten the entry's life.
    cache_[key] = {clock_(), answer};
  }
  co_return answer;
}

// Null means that the caller signs with the fallback. The key is held by reference, so it must
// outlive this coroutine; resolve keeps it in its own frame while it waits.
asio::awaitable<DkimResolver::Signer> DkimResolver::compute(const std::string& key) {
  auto record = co_await registry_.get_by_name(key);
  if (!record) {
    MIRVAK_WARN(kDkimTarget, "dkim: registry unavailable; using fallback signer", {"domain", key},
                {"error", record.error().to_string()});
    co_return nullptr;
  }
  if (!*record || (*record)->tenant.empty()) co_return nullptr;
  const bool internal = (*record)->dns_mode == admin::DnsMode::Internal;
  std::optional<std::string> published;
  if ((*record)->dkim_published) published = (*record)->dkim_published->selector;
  // An external domain signs with its own key only once that key was seen in DNS.
  if (!internal && !published) co_return nullptr;

  auto found = co_await signer_for(key, **record);
  if (!found) {
    MIRVAK_WARN(kDkimTarget, "dkim: key store error; fallback signer", {"domain", key},
                {"error", found.error().to_string()});
    co_return nullptr;
  }
  // No stored key is a normal state, so unlike the errors it is not logged.
  if (!*found) co_return nullptr;
  auto& [selector, pem] = **found;
  // Clears the key text on each return below, failures included. It is declared after found, so it
  // runs before that string is freed.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{pem};
  // An external domain without a published selector has already returned, so the dereference is
  // valid here.
  if (!internal && !core::iequals(*published, selector)) {
    MIRVAK_WARN(kDkimTarget,
                "dkim: publication evidence names a different selector than the one that signs; using the "
                "fallback signer until the signing key is seen in DNS",
                {"domain", key}, {"signing_selector", selector}, {"published_selector", *published});
    co_return nullptr;
  }
  auto signer = mailauth::DkimSignerRsa::from_pkcs8_pem(pem, key, selector);
  if (!signer) {
    MIRVAK_WARN(kDkimTarget, "dkim: stored key unusable; fallback", {"domain", key},
                {"error", signer.error().message()});
    co_return nullptr;
  }
  MIRVAK_DEBUG(kDkimTarget, "dkim: per-domain signer", {"domain", key}, {"selector", selector},
               {"licence", internal ? "internal" : "published"});
  co_return std::make_shared<const mailauth::DkimSignerRsa>(std::move(*signer));
}

// An empty optional means that nothing is stored for the domain; a later step that fails gives an
// error instead.
asio::awaitable<std::expected<std::optional<std::pair<std::string, std::string>>, admin::KeyError>>
DkimResolver::signer_for(std::string domain, admin::DomainRecord record) {
  namespace dk = admin::dkimkeys;
  auto raw = co_await dk::read_raw(db_, record.tenant, domain);
  if (!raw) co_return std::unexpected(std::move(raw).error());
  if (!*raw) co_return std::nullopt;
  auto keys = dk::decode_keys(**raw);
  if (!keys) co_return std::unexpected(std::move(keys).error());
  auto active = dk::active_of(*keys);
  if (!active) co_return std::unexpected(std::move(active).error());
  auto sealed = core::base64_decode(active->sealed_pkcs8_pem);
  if (!sealed) co_return std::unexpected(admin::KeyError::unreadable("sealed pem is not base64"));
  auto opened = master_.open(dk::aad_for(record.tenant, domain, active->selector), *sealed);
  if (!opened) co_return std::unexpected(std::move(opened).error());
  if (!core::is_valid_utf8(*opened)) {
    // The wipe in compute covers only a key that was returned, so this path clears its own.
    OPENSSL_cleanse(opened->data(), opened->size());
    co_return std::unexpected(admin::KeyError::unreadable("unsealed pem is not utf-8"));
  }
  // Moved, because a copy would leave key text behind that compute does not clear.
  co_return std::make_pair(active->selector, std::move(*opened));
}

}  // namespace mirvak::msa
