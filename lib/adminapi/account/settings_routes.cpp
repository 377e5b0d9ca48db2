// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adminapi/account/settings_routes.hpp"

#include "adminapi/account/auth.hpp"
#include "adminapi/problem.hpp"
#include "adminapi/settings_routes.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "http/extract.hpp"
#include "settings/registry.hpp"

#include <fmt/format.h>

namespace mirvak::adminapi::account {

namespace asio = boost::asio;
using http::Request;
using http::Response;
using settings::Layer;
using settings::Setting;
using settings::SettingScope;
using settings::Value;

void json_fields(core::JsonFields& f, SetMySettingBody& r) { f.required("value", r.value); }

namespace {

constexpr std::string_view kAccountSettingsLog = "mirvak_admin::account";

// The gate of both writes: the row when the holder may change `key`, else
// the finished refusal.
asio::awaitable<std::expected<const Setting*, Response>> self_service_setting(const AccountSettingsState& st,
                                                                             const admin::AccountRecord& account,
                                                                             std::string_view key) {
  const Setting* row = settings::registry::get(key);
  if (!row)
    co_return std::unexpected(Response::problem(
        404, "unknown setting",
        core::json_quote(key) +
            " is not a declared setting; GET this collection for the list of settings and their bounds"));
  if (!row->self_service) {
    std::string detail = row->managed_by ? fmt::format("{} is not set through this surface; use {}", key, *row->managed_by)
                                         : fmt::format("{} is set by an administrator for the whole domain, not per account", key);
    co_return std::unexpected(Response::problem(403, "not settable here", detail));
  }
  auto domain = co_await st.resolver->domain_layer(account.domain, *row);
  if (domain && domain->locked)
    co_return std::unexpected(Response::problem(
        409, "setting locked by the domain",
        fmt::format("{} is pinned at the domain level by an administrator, so it cannot be set for one account. "
                    "Nothing was changed.",
                    key)));
  co_return row;
}

asio::awaitable<std::string> item_json(const AccountSettingsState& st, const admin::AccountRecord& account,
                                       const Setting& row) {
  std::optional<Value> mine;
  if (auto layer = account.settings.get(row)) mine = layer->value;
  const std::optional<Value> platform = st.resolver->platform_layer(row);
  const std::optional<Layer> domain = co_await st.resolver->domain_layer(account.domain, row);
  const settings::Resolved resolved = row.resolve(platform, domain, mine);
  co_return settings_api::view(row, platform, domain, mine, resolved).json();
}

asio::awaitable<Response> my_view(const AccountSettingsState& st, const admin::AccountRecord& account, const Setting& row) {
  std::string item = co_await item_json(st, account, row);
  co_return Response::json(200, std::move(item));
}

asio::awaitable<Response> get_my_settings(const AccountSettingsState& st, Request& req) {
  std::string source = req.connection ? req.connection->peer_address : std::string();
  auto account = co_await authenticate(st.credentials, req, std::move(source));
  if (!account) co_return std::move(account).error();
  std::string items = "[";
  for (const Setting* row : settings::registry::ALL) {
    if (!row->self_service) continue;
    if (items.size() > 1) items += ',';
    std::string item = co_await item_json(st, *account, *row);
    items += item;
  }
  items += ']';
  co_return Response::json(200, "{\"account\":" + core::json_quote(account->address) +
                                    ",\"scope\":\"account\",\"settings\":" + items + "}");
}

asio::awaitable<Response> write_my_setting(const AccountSettingsState& st, Request& req, bool clear) {
  auto key = http::path_param<std::string>(req, "key");
  if (!key) co_return std::move(key).error();
  std::optional<Value> value;
  if (!clear) {
    auto body = co_await http::json<SetMySettingBody>(req);
    if (!body) co_return std::move(body).error();
    value = body->value;
  }
  std::string source = req.connection ? req.connection->peer_address : std::string();
  auto account = co_await authenticate(st.credentials, req, std::move(source));
  if (!account) co_return std::move(account).error();
  auto row = co_await self_service_setting(st, *account, *key);
  if (!row) co_return std::move(row).error();
  std::optional<Layer> layer;
  if (value) {
    auto checked = (*row)->validate_write(SettingScope::Account, *value, false);
    if (!checked) co_return settings_api::refusal(checked.error());
    layer = Layer{*checked, false};
  }
  auto written = co_await st.credentials.registry().set_account_setting(account->address, **row, layer);
  if (!written) co_return problem_of(written.error());
  if (!*written)
    co_return Response::problem(404, "not found", fmt::format("account {} does not exist", account->address));
  if (value)
    MIRVAK_INFO(kAccountSettingsLog, "account setting changed", {"account", core::logsafe::Addr(account->address)},
                {"key", (*row)->key}, {"value", value->debug()});
  else
    MIRVAK_INFO(kAccountSettingsLog, "account setting cleared", {"account", core::logsafe::Addr(account->address)},
                {"key", (*row)->key});
  co_return co_await my_view(st, **written, **row);
}

}  // namespace

http::Router account_router(AccountSettingsState state) {
  http::Router r;
  r.get("/account/settings",
        [state](Request& req) -> asio::awaitable<Response> { co_return co_await get_my_settings(state, req); })
      .put("/account/settings/{key}",
           [state](Request& req) -> asio::awaitable<Response> { co_return co_await write_my_setting(state, req, false); })
      .del("/account/settings/{key}",
           [state](Request& req) -> asio::awaitable<Response> { co_return co_await write_my_setting(state, req, true); });
  return r;
}

}  // namespace mirvak::adminapi::account
