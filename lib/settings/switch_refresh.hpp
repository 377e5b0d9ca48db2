// The two background tasks that keep the process's `Switches` current from
// the store:
//
//   * the platform switch refresh: reads the stored platform settings record
//     (absent or undecodable: empty), resolves the twelve switches and the
//     spam numbers over the environment-seeded defaults and rewrites the
//     snapshot in place; every MIRVAK_SWITCH_REFRESH_SECS seconds (10; 0
//     turns it off, freezing the start-up values);
//   * the domain overlay sweep: walks the hosted-domain name index and gives
//     every domain whose own settings map sets a per-domain switch or spam
//     number its `DomainPolicy`, then replaces the overlay whole; every
//     MIRVAK_DOMAIN_SWITCH_REFRESH_SECS seconds (60; 0: off, every domain
//     follows the platform). When it cannot build a complete overlay (a
//     record that does not decode, more domains than MIRVAK_DOMAIN_OVERLAY_MAX
//     (50000), a failed read) the previous overlay stays in force and the
//     failure is counted.
//
// Both tasks never stop on an error: they log it and keep the last good state.
#pragma once

#include "core/env.hpp"
#include "kv/database.hpp"
#include "settings/settings_map.hpp"
#include "settings/switches.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace mirvak::settings {

inline constexpr std::array<core::env::Var, 3> SWITCH_REFRESH_VARS{{
    {.name = "MIRVAK_SWITCH_REFRESH_SECS",
     .kind = core::env::Kind::number,
     .default_text = "10",
     .help = "seconds between platform switch refreshes from the store; 0 turns them off"},
    {.name = "MIRVAK_DOMAIN_SWITCH_REFRESH_SECS",
     .kind = core::env::Kind::number,
     .default_text = "60",
     .help = "seconds between sweeps of the per-domain switch overlay; 0 turns them off"},
    {.name = "MIRVAK_DOMAIN_OVERLAY_MAX",
     .kind = core::env::Kind::number,
     .default_text = "50000",
     .help = "most hosted domains the overlay sweep reads; with more it keeps the last overlay"},
}};

struct SwitchRefreshConfig {
  std::uint64_t platform_secs = 10;
  std::uint64_t domain_secs = 60;
  std::uint64_t overlay_max = 50000;

  // Reads the three variables; a value that does not parse keeps the
  // default and is logged as a warning.
  static SwitchRefreshConfig from_env(const core::env::Source& env);
};

// The stored platform settings record: an empty map when absent, and an
// empty map (logged as an error) when it does not decode. Fails only when
// the store cannot be read.
boost::asio::awaitable<std::expected<SettingsMap, std::string>> read_platform_settings(
    kv::Database db);

// One platform refresh: reads the record, applies the resolved switches and
// publishes the spam numbers. Gives the map read (the settings resolver
// installs it as its stored platform copy) or the read failure, leaving the
// snapshot as it was.
boost::asio::awaitable<std::expected<SettingsMap, std::string>> refresh_platform_switches(
    kv::Database db, Switches switches, const PlatformDefaults& defaults);

// One overlay sweep against the given platform layer. Gives the number of
// domains in the new overlay, or why the previous one stays. Either way the
// overlay gauges are updated; a failure also counts in
// mirvak_switch_domain_sweep_failures_total.
boost::asio::awaitable<std::expected<std::size_t, std::string>> sweep_domain_overlay(
    kv::Database db, Switches switches, const SettingsMap& platform,
    const PlatformDefaults& defaults, std::uint64_t overlay_max);

// Sets the overlay gauges from the snapshot.
void publish_overlay_gauges(const Switches& switches, std::uint64_t now_ms);

// The loops. Each runs a pass at once and then every interval, until its
// task is cancelled; an interval of 0 returns at once. `on_platform` gets
// each map the refresh read and the time of the read; `platform` gives the
// platform layer the sweep resolves over.
boost::asio::awaitable<void> run_platform_refresh(
    kv::Database db, Switches switches, std::shared_ptr<const PlatformDefaults> defaults,
    std::chrono::seconds interval,
    std::function<void(const SettingsMap&, std::uint64_t)> on_platform = {});
boost::asio::awaitable<void> run_domain_sweep(kv::Database db, Switches switches,
                                              std::shared_ptr<const PlatformDefaults> defaults,
                                              std::chrono::seconds interval,
                                              std::uint64_t overlay_max,
                                              std::function<SettingsMap()> platform);

}  // namespace mirvak::settings
