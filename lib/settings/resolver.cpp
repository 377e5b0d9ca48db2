/*
 * Answers which value of a setting applies to an account by gathering platform, domain and account
 * layers and passing them to Setting::resolve. for_account_many takes the account layer from the
 * cache or its source, learns the domain from it, fetches that layer the same way and hands both
 * to resolve_all. The platform layer comes from a map shared by copies of the handle and swapped
 * whole under a lock. Writing the platform record changes only the database, so a later
 * install_platform has to bring the new map in.
 */
#include "settings/resolver.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "kv/transaction.hpp"
#include "settings/refresh.hpp"
#include "settings/registry.hpp"
#include "settings/switch_refresh.hpp"
#include "store/keys/keyspace.hpp"

#include <mutex>
#include <shared_mutex>

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::settings {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "mirvak_settings::resolver";

using core::ascii_lower;

// One shared empty map gives the platform pointer a non-null start, so readers need no null test
// before the first install.
std::shared_ptr<const SettingsMap> empty_map() {
  static const auto empty = std::make_shared<const SettingsMap>();
  return empty;
}

}  // namespace

// ---- Resolver --------------------------------------------------------------------

struct SettingsResolver::Shared {
  kv::Database db;
  std::shared_ptr<const DomainSource> domains;
  std::shared_ptr<const AccountSource> accounts;
  std::shared_ptr<const PlatformDefaults> defaults;

  // The stored platform copy, replaced whole by install_platform.
  mutable std::shared_mutex mu;
  std::shared_ptr<const SettingsMap> platform = empty_map();
  std::optional<std::uint64_t> loaded_at_ms;
};

SettingsResolver::SettingsResolver(kv::Database db, std::shared_ptr<const DomainSource> domains,
                                   std::shared_ptr<const AccountSource> accounts,
                                   std::shared_ptr<const PlatformDefaults> defaults)
    : s_(std::make_shared<Shared>()) {
  s_->db = std::move(db);
  s_->domains = std::move(domains);
  s_->accounts = std::move(accounts);
  // The defaults are dereferenced elsewhere without a test, so null becomes an empty object here.
  // The two sources may stay null; the code that calls them tests first.
  s_->defaults = defaults ? std::move(defaults) : std::make_shared<const PlatformDefaults>();
}

SettingsResolver SettingsResolver::with_cache(std::shared_ptr<LayerCache> cache) const {
  // The copy shares s_, so a platform install through either handle is seen by both; only the
  // cache differs.
  SettingsResolver r = *this;
  r.own_cache_ = std::move(cache);
  return r;
}

LayerCache& SettingsResolver::cache() const { return own_cache_ ? *own_cache_ : layer_cache(); }

const PlatformDefaults& SettingsResolver::defaults() const { return *s_->defaults; }

std::optional<Value> SettingsResolver::platform_layer(const Setting& setting) const {
  std::optional<Layer> stored;
  {
    std::shared_lock lock(s_->mu);
    stored = s_->platform->get(setting);
  }
  // The entry was copied under the lock, so it can be read after release. The defaults need no
  // lock: their pointer is set once, at construction.
  if (stored) return stored->value;
  return s_->defaults->get(setting);
}

std::pair<std::shared_ptr<const SettingsMap>, std::optional<std::uint64_t>> SettingsResolver::platform_snapshot()
    const {
  std::shared_lock lock(s_->mu);
  // The returned pointer keeps this map alive and unchanged even if an install swaps in a new one
  // meanwhile.
  return {s_->platform, s_->loaded_at_ms};
}

void SettingsResolver::install_platform(SettingsMap map, std::uint64_t loaded_at_ms) const {
  // Built before locking, so the allocation does not hold up readers.
  auto fresh = std::make_shared<const SettingsMap>(std::move(map));
  std::unique_lock lock(s_->mu);
  s_->platform = std::move(fresh);
  s_->loaded_at_ms = loaded_at_ms;
}

asio::awaitable<std::expected<SettingsMap, std::string>> SettingsResolver::read_platform_settings() const {
  // The qualifier is needed: the bare name would find this member, not the free function.
  return settings::read_platform_settings(s_->db);
}

asio::awaitable<std::expected<SettingsMap, std::string>> SettingsResolver::write_platform_setting(
    const Setting& setting, std::optional<Value> value) const {
  const std::string key = store::Keyspace::platform_settings();
  // The lambda borrows locals of this coroutine, whose frame lives until the await ends. It builds
  // its map afresh from the stored bytes, so a repeated run would carry nothing over.
  auto written = co_await s_->db.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<SettingsMap>> {
    auto stored = co_await tr.get(key);
    if (!stored) co_return std::unexpected(stored.error());
    SettingsMap map;
    if (*stored) {
      // A record that does not decode is replaced; the refresh reports it.
      if (auto decoded = core::from_json<SettingsMap>(**stored)) map = std::move(*decoded);
    }
    if (value)
      map.set(setting, Layer{*value, false});
    else
      map.clear(setting);
    // After an undecodable record the map started empty: setting a value then stores a record with
    // that one entry, while removing one ends here and clears the key.
    if (map.empty()) {
      tr.clear(key);
    } else {
      core::JsonWriter w;
      write_json(w, map);
      tr.set(key, w.take());
    }
    co_return map;
  });
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::move(*written);
}

void SettingsResolver::publish_spam_policy(Switches& switches) const {
  auto [platform, at] = platform_snapshot();
  (void)at;
  const SpamPolicy policy = platform_spam_policy(platform.get(), s_->defaults.get());
  switches.set_spam_policy(policy.threshold, policy.min_corpus);
}

std::optional<Resolved> SettingsResolver::refuse_dedicated(const Setting& setting) const {
  if (!setting.managed_by) return std::nullopt;
  MIRVAK_ERROR(kTarget,
               "the settings resolver was asked for a setting stored elsewhere; refusing to answer with a value that "
               "would be wrong",
               {"key", setting.key}, {"owner", *setting.managed_by});
  // The built-in default, named as such (a protective row would otherwise
  // come back as a union of nothing).
  Resolved fallback;
  fallback.value = setting.default_value;
  fallback.origin = Origin::Fallback;
  return fallback;
}

Resolved SettingsResolver::resolved(const Setting& setting, std::optional<Value> platform,
                                    std::optional<Layer> domain, std::optional<Value> account) const {
  Resolved r = setting.resolve(platform, domain, account);
  if (r.ignored_invalid)
    MIRVAK_WARN(kTarget, "a stored settings value was refused as invalid and skipped; it is NOT in force",
                {"key", setting.key}, {"effective", r.value.to_json()}, {"origin", origin_word(r.origin)});
  return r;
}

std::vector<Resolved> SettingsResolver::resolve_all(std::span<const Setting* const> settings,
                                                    const SettingsMap* account, const SettingsMap* domain) const {
  std::vector<Resolved> out;
  out.reserve(settings.size());
  for (const Setting* setting : settings) {
    // A refused setting still fills its slot, so out[i] answers settings[i].
    if (auto refused = refuse_dedicated(*setting)) {
      out.push_back(*refused);
      continue;
    }
    std::optional<Layer> domain_entry = domain ? domain->get(*setting) : std::nullopt;
    std::optional<Value> account_value;
    if (account) {
      // Only the value is passed on, whereas the domain entry above keeps its lock flag.
      if (auto entry = account->get(*setting)) account_value = entry->value;
    }
    out.push_back(resolved(*setting, platform_layer(*setting), domain_entry, account_value));
  }
  return out;
}

asio::awaitable<std::optional<SettingsMap>> SettingsResolver::domain_record(std::string domain) const {
  if (domain.empty() || !s_->domains) co_return std::nullopt;
  auto got = co_await s_->domains->domain_settings(domain);
  // An unhosted name is not an error: it passes through as an empty optional without a warning.
  // The caller cannot tell it from a failed read.
  if (!got) {
    MIRVAK_WARN(kTarget, "could not read the domain layer of a setting; the platform value applies",
                {"error", got.error()}, {"domain", domain});
    co_return std::nullopt;
  }
  co_return std::move(*got);
}

asio::awaitable<std::optional<Layer>> SettingsResolver::domain_layer(std::string domain,
                                                                     const Setting& setting) const {
  auto map = co_await domain_record(std::move(domain));
  if (!map) co_return std::nullopt;
  co_return map->get(setting);
}

// The resolver and the elements behind the span must stay alive until the coroutine finishes: only
// the span is copied, and the cache is held by reference across the awaits.
asio::awaitable<std::vector<Resolved>> SettingsResolver::for_account_many(std::span<const Setting* const> settings,
                                                                          std::string address) const {
  LayerCache& layers = cache();
  // One time serves both lookups and both stamps, so an entry's age counts from the start of the
  // call, not from the end of a slow read.
  const std::uint64_t t = now_ms();
  const std::string lowered = ascii_lower(address);
  const std::string akey = account_key(lowered);

  // Account layer: the cache, else the account registry.
  std::shared_ptr<const SettingsMap> account_map;  // null: absent
  std::string domain_name;
  if (auto hit = layers.get(akey, t)) {
    if (!hit->missing) account_map = hit->layer;
    domain_name = std::move(hit->domain_name);
  } else {
    // Starts as a successful lookup that found nothing, so a resolver without an account source
    // takes the missing-account path below.
    std::expected<std::optional<AccountLayer>, std::string> found{std::nullopt};
    if (s_->accounts) found = co_await s_->accounts->account(lowered);
    if (!found) {
      MIRVAK_WARN(kTarget, "could not read the account layer of a setting; the wider scope applies",
                  {"error", found.error()});
      // A failure is not cached, so the next call asks again. The domain layer is left out too,
      // because the account's domain is unknown here.
      co_return resolve_all(settings, nullptr, nullptr);
    }
    CachedLayer entry;
    entry.at_ms = t;
    if (*found) {
      domain_name = std::move((*found)->domain);
      account_map = std::make_shared<const SettingsMap>(std::move((*found)->settings));
      entry.layer = account_map;
    } else {
      const auto at = lowered.rfind('@');
      domain_name = at == std::string::npos ? std::string() : ascii_lower(std::string_view(lowered).substr(at + 1));
      entry.missing = true;
    }
    // Copied, not moved, since the domain lookup below still needs the name. A later cache hit
    // restores it from here, even for a missing account.
    entry.domain_name = domain_name;
    layers.put(akey, std::move(entry));
  }

  // Domain layer: the cache, else the domain record.
  std::shared_ptr<const SettingsMap> domain_map;
  const std::string dkey = domain_key(domain_name);
  if (auto hit = layers.get(dkey, t)) {
    if (!hit->missing) domain_map = hit->layer;
  } else {
    auto record = co_await domain_record(domain_name);
    CachedLayer entry;
    entry.at_ms = t;
    if (record) {
      domain_map = std::make_shared<const SettingsMap>(std::move(*record));
      entry.layer = domain_map;
    } else {
      // A failed read also arrives as none, so it is cached as missing just like an unhosted name,
      // and the platform value applies while the entry is served.
      entry.missing = true;
    }
    layers.put(dkey, std::move(entry));
  }

  co_return resolve_all(settings, account_map.get(), domain_map.get());
}

}  // namespace mirvak::settings
