// The platform and domain settings routes of the admin API, and the
// per-setting documents every settings answer is built from.
//
//   GET    /settings                                 platform listing
//   PUT    /settings/{key}             {"value":V}   platform write (acknowledged)
//   DELETE /settings/{key}                           platform removal (acknowledged)
//   GET    /domains/{domain_id}/settings             domain listing
//   PUT    /domains/{domain_id}/settings/{key}       {"value":V,"locked":B}
//   DELETE /domains/{domain_id}/settings/{key}
//
// A platform write changes the stored record only: every process, this one
// included, installs it with its next platform switch refresh. A domain
// write goes through DomainRegistry::set_setting, which drops the domain's
// cached settings layer. Handlers answer 501 when the admin state holds no
// settings resolver.
#pragma once

#include "adminapi/frame.hpp"
#include "http/message.hpp"
#include "settings/setting.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::core {
class JsonFields;
}

namespace mirvak::adminapi::settings_api {

// The body of a platform write: only `value`; anything else is ignored. The
// row's validate_write checks the value.
struct SetPlatformSetting {
  settings::Value value;
};
void json_fields(core::JsonFields& f, SetPlatformSetting& r);

// The body of a domain write.
struct DomainSettingBody {
  settings::Value value;
  bool locked = false;
};
void json_fields(core::JsonFields& f, DomainSettingBody& r);

// One setting as shown to a client: its members as (name, JSON text) pairs
// in the document's own order.
struct SettingView {
  std::vector<std::pair<std::string, std::string>> members;

  void set(std::string name, std::string json);
  // The members in their own order, or sorted by name (the platform listing).
  std::string json(bool sorted = false) const;
};

// The row-derived members, the given layers (the account layer unlocked)
// and the outcome of `resolved`; no `stored` or `fromEnvironment`.
SettingView view(const settings::Setting& row, std::optional<settings::Value> platform,
                 std::optional<settings::Layer> domain, std::optional<settings::Value> account,
                 const settings::Resolved& resolved);

// "2026-12-15T06:25:16Z" from milliseconds since the Unix epoch.
std::string timestamp_text(std::uint64_t ms);

// The report on the per-domain switch overlay, members sorted by name.
std::string domain_overlay_view(const AdminState& state, std::uint64_t now_ms);

// The problem answer of a refused settings write.
http::Response refusal(const settings::Invalid& error);

// The acknowledgement of a platform write (`stored`) or removal (none).
http::Response platform_ack(const AdminState& state, const settings::Setting& row,
                            std::optional<settings::Value> stored);

// One domain setting after a domain write: platform and domain layers.
http::Response one_domain_view(const AdminState& state, const admin::DomainRecord& record,
                               const settings::Setting& row);

boost::asio::awaitable<http::Response> get_platform_settings(const AdminState& state, http::Request& req);
boost::asio::awaitable<http::Response> set_platform_setting(const AdminState& state, http::Request& req);
boost::asio::awaitable<http::Response> clear_platform_setting(const AdminState& state, http::Request& req);
boost::asio::awaitable<http::Response> get_domain_settings(const AdminState& state, http::Request& req);
boost::asio::awaitable<http::Response> set_domain_setting(const AdminState& state, http::Request& req);
boost::asio::awaitable<http::Response> clear_domain_setting(const AdminState& state, http::Request& req);

}  // namespace mirvak::adminapi::settings_api
