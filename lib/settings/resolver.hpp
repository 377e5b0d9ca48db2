// SettingsResolver: which value of a setting is in force for an account, and
// where it comes from.
//
// Three layers feed the registry's resolution rule (`Setting::resolve`):
//   * platform: the stored platform settings record as last installed by the
//     platform switch refresh, else the value seeded from the environment;
//   * domain: the "settings" map of the account's hosted domain record, whose
//     entries may be locked (only a domain lock ever takes effect);
//   * account: the "settings" map of the account record.
// Domain and account layers are read through the process layer cache
// (layer_cache.hpp); the platform layer has its own in-process copy.
//
// The resolver reaches accounts and domains through two small sources, so
// that this library does not depend on the registries: the daemon gives it
// the account registry's adapter and the store-backed domain source below.
//
// The handle is cheap to copy; copies share all state. Resolution never
// fails: a layer that cannot be read counts as absent (and is logged).
//
// lib/settings: the settings registry, its layers and the switches. It may
// include core/, net/, kv/ and store/.
#pragma once

#include "kv/database.hpp"
#include "settings/layer_cache.hpp"
#include "settings/settings_map.hpp"
#include "settings/switches.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::settings {

// What resolution needs of an account record.
struct AccountLayer {
  std::string domain;    // the hosted domain whose layer applies to the account
  SettingsMap settings;  // the account's own layer (empty when it has none)
};

// The account registry as the resolver uses it.
class AccountSource {
 public:
  virtual ~AccountSource() = default;
  // The account holding the (lower-cased) address, aliases included; none
  // when no account holds it; the error text when the lookup failed.
  virtual boost::asio::awaitable<std::expected<std::optional<AccountLayer>, std::string>> account(
      std::string address) const = 0;
};

// The hosted-domain records as the resolver uses them.
class DomainSource {
 public:
  virtual ~DomainSource() = default;
  // The "settings" map of the domain's record (empty when the record has
  // none); none when the name is not hosted; the error text when the read
  // failed or the record does not decode.
  virtual boost::asio::awaitable<std::expected<std::optional<SettingsMap>, std::string>> domain_settings(
      std::string domain) const = 0;
};

class SettingsResolver {
 public:
  // `db` is where the platform settings record is read; the resolver starts
  // with an empty stored platform copy (the defaults alone apply until the
  // first install_platform).
  SettingsResolver(kv::Database db, std::shared_ptr<const DomainSource> domains,
                   std::shared_ptr<const AccountSource> accounts,
                   std::shared_ptr<const PlatformDefaults> defaults);

  // A copy that uses `cache` instead of the process cache (tests).
  SettingsResolver with_cache(std::shared_ptr<LayerCache> cache) const;

  // The layer cache in use: the process cache unless replaced.
  LayerCache& cache() const;
  const PlatformDefaults& defaults() const;

  // ---- Platform layer ------------------------------------------------------
  // The stored platform copy's value (lock dropped), else the seeded default.
  std::optional<Value> platform_layer(const Setting& setting) const;
  // The stored platform map (shared) and the wall-clock time it was read;
  // an empty map and none before the first install.
  std::pair<std::shared_ptr<const SettingsMap>, std::optional<std::uint64_t>> platform_snapshot() const;
  // Replaces the stored platform copy whole (the platform switch refresh).
  void install_platform(SettingsMap map, std::uint64_t loaded_at_ms) const;
  // One read of the platform settings record: empty when absent, empty (and
  // logged as an error) when it does not decode; the error text when the
  // read fails. Does not touch the stored copy.
  boost::asio::awaitable<std::expected<SettingsMap, std::string>> read_platform_settings() const;
  // Stores `value` as the platform layer of `setting` (unlocked), or removes
  // the setting from the record when none, in one transaction that reads
  // and rewrites the whole record (a record that does not decode is
  // replaced). The record is cleared when the map becomes empty. Gives the
  // map as written, or the store error text. Validates nothing, and changes
  // no in-process state: every process, this one included, picks the record
  // up with its next platform switch refresh.
  boost::asio::awaitable<std::expected<SettingsMap, std::string>> write_platform_setting(
      const Setting& setting, std::optional<Value> value) const;
  // Publishes the platform spam threshold and minimum corpus into `switches`.
  void publish_spam_policy(Switches& switches) const;

  // ---- Account resolution --------------------------------------------------
  // One answer per setting, in order, for the account holding `address`,
  // from one set of layers (at most an account and a domain lookup, none on
  // a double cache hit).
  boost::asio::awaitable<std::vector<Resolved>> for_account_many(std::span<const Setting* const> settings,
                                                                 std::string address) const;
  // The domain record's settings map, uncached; none when the name is empty,
  // not hosted, or the read failed (logged).
  boost::asio::awaitable<std::optional<SettingsMap>> domain_record(std::string domain) const;
  // The domain record's entry for one setting, uncached.
  boost::asio::awaitable<std::optional<Layer>> domain_layer(std::string domain, const Setting& setting) const;

  // Resolution from given layer maps (nullptr: absent), synchronously.
  std::vector<Resolved> resolve_all(std::span<const Setting* const> settings, const SettingsMap* account,
                                    const SettingsMap* domain) const;
  // `Setting::resolve`, logging a stored value that was refused as invalid.
  Resolved resolved(const Setting& setting, std::optional<Value> platform, std::optional<Layer> domain,
                    std::optional<Value> account) const;
  // The fallback answer (logged as an error) for a setting kept in a record
  // of its own; none for every other setting.
  std::optional<Resolved> refuse_dedicated(const Setting& setting) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
  std::shared_ptr<LayerCache> own_cache_;
};

}  // namespace mirvak::settings
