/*
 * Serves the settings of the platform and of single domains: listing, setting and clearing. A
 * write goes through the same stages each time: read the path and body, find the declared setting,
 * check the write, store it, then answer with the value now in effect. That value comes from
 * resolving the layers, where a stored platform value replaces the one from the environment and a
 * domain may add its own. Answers are assembled as JSON text in SettingView, whose members hold
 * ready-made JSON.
 */
#include "adminapi/settings_routes.hpp"

#include "adminapi/problem.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "http/extract.hpp"
#include "settings/registry.hpp"
#include "settings/settings_map.hpp"

#include <algorithm>
#include <chrono>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::adminapi::settings_api {

namespace asio = boost::asio;
using settings::Invalid;
using settings::Layer;
using settings::Setting;
using settings::SettingScope;
using settings::Value;

void json_fields(core::JsonFields& f, SetPlatformSetting& r) { f.required("value", r.value); }
void json_fields(core::JsonFields& f, DomainSettingBody& r) {
  f.required("value", r.value);
  f.optional("locked", r.locked);
}

namespace {

constexpr std::string_view kSettingsLog = "mirvak_admin";
constexpr std::string_view kAckNote = "takes effect on every frontend within one refresh interval";
constexpr std::string_view kListingNote = "changes take effect on every frontend within one refresh interval";


// Returns the text with its quotes and escapes. Plain text has to pass through here before it
// enters the hand-built JSON below.
std::string json_quoted(std::string_view text) {
  core::JsonWriter w;
  w.string(text);
  return w.take();
}

std::string json_of(const Value& v) { return v.to_json(); }
std::string json_of(std::string_view s) { return json_quoted(s); }
// A string literal passed to json_of would choose this overload, because a pointer converts to
// bool ahead of the conversion to string_view, and the output would be true. That is why callers
// wrap literals and word choices in std::string_view.
std::string json_of(bool b) { return b ? "true" : "false"; }

std::string layer_json(const Layer& layer) {
  return "{\"value\":" + layer.value.to_json() + ",\"locked\":" + json_of(layer.locked) + "}";
}

std::uint64_t wall_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

http::Response unknown_setting(std::string_view key) {
  return http::Response::problem(404, "unknown setting",
                                 json_quoted(key) +
                                     " is not a declared setting; GET this collection for the list of settings "
                                     "and their bounds");
}

http::Response no_resolver() {
  return http::Response::problem(501, "not implemented", "this node has no settings resolver");
}

http::Response domain_missing(std::string_view id) { return not_found("domain", id); }

}  // namespace

// The second argument must already be valid JSON, since json() writes it out unchanged. Setting a
// name again replaces its value and keeps its position, so names stay unique.
void SettingView::set(std::string name, std::string json) {
  for (auto& [n, v] : members) {
    if (n == name) {
      v = std::move(json);
      return;
    }
  }
  members.emplace_back(std::move(name), std::move(json));
}

std::string SettingView::json(bool sorted) const {
  // Sorting works on a copy, so the insertion order of the view is kept for a later call.
  auto list = members;
  if (sorted) std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : list) {
    if (!first) out += ',';
    first = false;
    out += json_quoted(name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// Describes one setting together with the layers that were passed in. An absent layer leaves its
// member out and does not write null, so a reader can tell which layers took part. The order of
// the calls is the order of the output wherever json() is used unsorted, as the domain answers do.
SettingView view(const Setting& row, std::optional<Value> platform, std::optional<Layer> domain,
                 std::optional<Value> account, const settings::Resolved& resolved) {
  SettingView v;
  v.set("key", json_of(row.key));
  v.set("kind", json_of(std::string_view(row.protective() ? "protective" : "operational")));
  if (!row.unit.empty()) v.set("unit", json_of(row.unit));
  v.set("summary", json_of(row.summary));
  v.set("valueType", json_of(std::string_view(row.value_type.is_int() ? "integer" : "boolean")));
  if (row.value_type.is_int()) {
    v.set("min", std::to_string(row.value_type.min));
    v.set("max", std::to_string(row.value_type.max));
  }
  std::string scopes = "[";
  for (SettingScope s : row.scopes.list()) {
    // The opening bracket alone has length 1, so a comma is written only once an entry is there.
    if (scopes.size() > 1) scopes += ',';
    scopes += json_quoted(settings::scope_word(s));
  }
  scopes += ']';
  v.set("scopes", scopes);
  v.set("selfService", json_of(row.self_service));
  if (row.managed_by) v.set("managedBy", json_of(*row.managed_by));
  if (platform) v.set("platform", json_of(*platform));
  if (domain) v.set("domain", layer_json(*domain));
  // The account layer comes without a lock, so it is always shown as unlocked.
  if (account) v.set("account", layer_json(Layer{*account, false}));
  v.set("effective", json_of(resolved.value));
  v.set("origin", json_of(std::string_view(settings::origin_word(resolved.origin))));
  v.set("locked", json_of(resolved.locked));
  if (resolved.ignored_invalid) v.set("ignoredInvalid", "true");
  return v;
}

// Formats milliseconds since 1970 as UTC and drops the fraction. Example: 90061001 ms is 90061 s,
// which is 1 day and 3661 s, giving 1970-01-02T01:01:01Z.
std::string timestamp_text(std::uint64_t ms) {
  const std::uint64_t secs = ms / 1000;
  const std::int64_t days = static_cast<std::int64_t>(secs / 86400);
  const std::uint64_t rem = secs % 86400;
  const core::CivilDate c = core::civil_from_days(days);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02lluZ", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day),
                static_cast<unsigned long long>(rem / 3600), static_cast<unsigned long long>(rem / 60 % 60),
                static_cast<unsigned long long>(rem % 60));
  return buf;
}

std::string domain_overlay_view(const AdminState& state, std::uint64_t now_ms) {
  SettingView r;
  // A process without the snapshot still answers the listing; it says so in known and note.
  if (!state.switches) {
    r.set("known", "false");
    r.set("note", json_quoted("this process was not handed the live snapshot, so the per-domain overlay cannot be "
                         "reported from here"));
    return r.json(true);
  }
  r.set("known", "true");
  r.set("domains", std::to_string(state.switches->domain_count()));
  const auto at = state.switches->domains_refreshed_ms();
  // The time and the age are optional, and either one is written as null when the snapshot has
  // none to report.
  r.set("refreshedAt", at ? json_quoted(timestamp_text(*at)) : "null");
  const auto age = state.switches->domains_age_ms(now_ms);
  // Integer division rounds down: 1999 ms is shown as 1.
  r.set("ageSeconds", age ? std::to_string(*age / 1000) : "null");
  r.set("note", json_quoted("domains that override at least one domain-scoped setting; a domain absent from this count "
                       "answers the platform value"));
  return r.json(true);
}

// A value that does not fit answers 400, and a setting that may not be written at this place
// answers 403.
http::Response refusal(const Invalid& error) {
  switch (error.kind) {
    case Invalid::Kind::WrongType:
    case Invalid::Kind::OutOfRange:
      return http::Response::problem(400, "invalid value", error.message());
    case Invalid::Kind::NotAtScope:
    case Invalid::Kind::ManagedElsewhere:
      return http::Response::problem(403, "not settable here", error.message());
    // Leaves the switch for the general 400 below. With no default label, the compiler can warn
    // when a new kind is not handled.
    case Invalid::Kind::ProtectiveLock:
      break;
  }
  return http::Response::problem(400, "invalid request", error.message());
}

// Answers both a set and a clear; for a clear, stored is empty. It uses state.settings unchecked,
// so callers must have ruled out a null resolver.
http::Response platform_ack(const AdminState& state, const Setting& row, std::optional<Value> stored) {
  const std::optional<Value> environment = state.settings->defaults().get(row);
  // After a clear the environment value shows through again: with true in the environment and
  // nothing stored, the platform layer is true. No domain or account layer takes part, so the
  // answer describes the platform alone.
  const std::optional<Value> platform = stored ? stored : environment;
  const settings::Resolved result = row.resolve(platform, std::nullopt, std::nullopt);
  std::optional<std::string> warning;
  // The warning depends on the resulting value and not on the one written, so a clear that
  // uncovers a switch turned on by the environment warns as well.
  if (result.value.truth()) {
    if (auto it = state.unmet_prerequisites.find(row.key); it != state.unmet_prerequisites.end()) {
      warning = it->second;
      MIRVAK_WARN(kSettingsLog, "a platform switch was turned on without the configuration it needs",
                  {"setting", row.key}, {"warning", it->second});
    }
  }
  MIRVAK_INFO(kSettingsLog, "platform setting changed", {"setting", row.key},
              {"stored", stored ? stored->to_json() : std::string("null")}, {"effective", result.value.to_json()});
  SettingView ack;
  ack.set("effective", json_of(result.value));
  // Unlike view, this answer writes null for a missing value, so its members are the same each
  // time.
  ack.set("fromEnvironment", environment ? json_of(*environment) : "null");
  ack.set("key", json_of(row.key));
  ack.set("note", json_of(kAckNote));
  ack.set("origin", json_of(std::string_view(settings::origin_word(result.origin))));
  ack.set("stored", stored ? json_of(*stored) : "null");
  ack.set("warning", warning ? json_quoted(*warning) : "null");
  return http::Response::json(200, ack.json(true));
}

// Callers pass the record returned by the write, so the answer shows the domain as it is after the
// change.
http::Response one_domain_view(const AdminState& state, const admin::DomainRecord& record, const Setting& row) {
  const std::optional<Value> platform = state.settings->platform_layer(row);
  const std::optional<Layer> domain = record.settings.get(row);
  const settings::Resolved result = row.resolve(platform, domain, std::nullopt);
  return http::Response::json(200, view(row, platform, domain, std::nullopt, result).json());
}

asio::awaitable<http::Response> get_platform_settings(const AdminState& state, http::Request&) {
  if (!state.settings) co_return no_resolver();
  // The stored values are read anew for the listing and not taken from the snapshot in memory,
  // whose load time is reported separately as refreshedAt.
  auto stored = co_await state.settings->read_platform_settings();
  if (!stored) co_return http::Response::problem(500, "could not read platform settings", stored.error());
  std::string items = "[";
  for (const Setting* row : settings::registry::ALL) {
    if (!row->scopes.contains(SettingScope::Platform)) continue;
    const std::optional<Value> environment = state.settings->defaults().get(*row);
    const std::optional<Layer> layer = stored->get(*row);
    // A stored value replaces the environment value completely. With false stored and true in the
    // environment the platform layer is false, and the item still shows both.
    const std::optional<Value> platform = layer ? std::optional<Value>(layer->value) : environment;
    const settings::Resolved result = row->resolve(platform, std::nullopt, std::nullopt);
    SettingView item = view(*row, platform, std::nullopt, std::nullopt, result);
    // These are added after view has run; their place does not matter because the item is written
    // sorted.
    if (layer) item.set("stored", json_of(layer->value));
    if (environment) item.set("fromEnvironment", json_of(*environment));
    if (items.size() > 1) items += ',';
    items += item.json(true);
  }
  items += ']';
  const auto loaded = state.settings->platform_snapshot().second;
  SettingView listing;
  listing.set("domainOverlay", domain_overlay_view(state, wall_ms()));
  listing.set("items", items);
  listing.set("note", json_of(kListingNote));
  listing.set("refreshedAt", loaded ? json_quoted(timestamp_text(*loaded)) : "null");
  co_return http::Response::json(200, listing.json(true));
}

// The body is parsed before the key is looked up, so a malformed body for an unknown key is
// answered as a body error.
asio::awaitable<http::Response> set_platform_setting(const AdminState& state, http::Request& req) {
  auto key = http::path_param<std::string>(req, "key");
  if (!key) co_return std::move(key).error();
  auto body = co_await http::json<SetPlatformSetting>(req);
  if (!body) co_return std::move(body).error();
  if (!state.settings) co_return no_resolver();
  const Setting* row = settings::registry::get(*key);
  if (!row) co_return unknown_setting(*key);
  // The last argument is the lock flag, which a platform write does not have.
  auto checked = row->validate_write(SettingScope::Platform, body->value, false);
  if (!checked) co_return refusal(checked.error());
  auto written = co_await state.settings->write_platform_setting(*row, body->value);
  if (!written) co_return http::Response::problem(500, "could not store the setting", written.error());
  co_return platform_ack(state, *row, body->value);
}

asio::awaitable<http::Response> clear_platform_setting(const AdminState& state, http::Request& req) {
  auto key = http::path_param<std::string>(req, "key");
  if (!key) co_return std::move(key).error();
  if (!state.settings) co_return no_resolver();
  const Setting* row = settings::registry::get(*key);
  if (!row) co_return unknown_setting(*key);
  // With no value to validate, a clear tests the scope by itself.
  if (!row->scopes.contains(SettingScope::Platform))
    co_return refusal(Invalid{.kind = Invalid::Kind::NotAtScope, .scope = SettingScope::Platform});
  // An empty value removes the stored one.
  auto written = co_await state.settings->write_platform_setting(*row, std::nullopt);
  if (!written) co_return http::Response::problem(500, "could not clear the setting", written.error());
  co_return platform_ack(state, *row, std::nullopt);
}

asio::awaitable<http::Response> get_domain_settings(const AdminState& state, http::Request& req) {
  auto id = http::path_param<std::string>(req, "domain_id");
  if (!id) co_return std::move(id).error();
  if (!state.settings) co_return no_resolver();
  auto record = co_await state.domains.get_by_id(*id);
  if (!record) co_return problem_of(record.error());
  if (!*record) co_return domain_missing(*id);
  const admin::DomainRecord& rec = **record;
  std::string items = "[";
  for (const Setting* row : settings::registry::ALL) {
    std::optional<Layer> domain;
    // A managed setting is not read from the domain's own settings. The at-rest requirement is
    // derived from the domain record; other managed settings show no domain layer.
    if (row->managed_by) {
      // Comparing addresses works because the rows are the registry's own objects.
      if (row == &settings::registry::AT_REST_REQUIRED)
        domain = Layer{Value::Bool(rec.at_rest == admin::DomainAtRest::Required), false};
    } else {
      domain = rec.settings.get(*row);
    }
    const std::optional<Value> platform = state.settings->platform_layer(*row);
    const settings::Resolved result = row->resolve(platform, domain, std::nullopt);
    if (items.size() > 1) items += ',';
    // Items keep the member order of view, unlike the platform listing, which sorts them.
    items += view(*row, platform, domain, std::nullopt, result).json();
  }
  items += ']';
  std::string body = "{\"domainId\":" + json_quoted(rec.domain_id) + ",\"domain\":" + json_quoted(rec.domain) +
                     ",\"scope\":\"domain\",\"settings\":" + items + "}";
  co_return http::Response::json(200, std::move(body));
}

asio::awaitable<http::Response> set_domain_setting(const AdminState& state, http::Request& req) {
  auto id = http::path_param<std::string>(req, "domain_id");
  if (!id) co_return std::move(id).error();
  auto key = http::path_param<std::string>(req, "key");
  if (!key) co_return std::move(key).error();
  auto body = co_await http::json<DomainSettingBody>(req);
  if (!body) co_return std::move(body).error();
  if (!state.settings) co_return no_resolver();
  const Setting* row = settings::registry::get(*key);
  if (!row) co_return unknown_setting(*key);
  // The check precedes any access to the domain, so a bad value for an unknown domain answers with
  // the refusal and not with 404.
  auto checked = row->validate_write(SettingScope::Domain, body->value, body->locked);
  if (!checked) co_return refusal(checked.error());
  // Stores the layer and hands back the updated record; an empty result means no domain has this
  // id.
  auto record = co_await state.domains.set_setting(*id, std::string(row->key), Layer{body->value, body->locked});
  if (!record) co_return problem_of(record.error());
  if (!*record) co_return domain_missing(*id);
  MIRVAK_INFO(kSettingsLog, "domain setting changed", {"domain", (*record)->domain}, {"key", row->key},
              {"value", body->value.debug()}, {"locked", body->locked});
  co_return one_domain_view(state, **record, *row);
}

asio::awaitable<http::Response> clear_domain_setting(const AdminState& state, http::Request& req) {
  auto id = http::path_param<std::string>(req, "domain_id");
  if (!id) co_return std::move(id).error();
  auto key = http::path_param<std::string>(req, "key");
  if (!key) co_return std::move(key).error();
  if (!state.settings) co_return no_resolver();
  const Setting* row = settings::registry::get(*key);
  if (!row) co_return unknown_setting(*key);
  // A setting managed elsewhere is refused before the record is touched, and the refusal carries
  // the name of what manages it.
  if (row->managed_by)
    co_return refusal(Invalid{.kind = Invalid::Kind::ManagedElsewhere, .managed_by = *row->managed_by});
  // Removing the domain's layer, lock included, lets the platform layer apply again, as the answer
  // then shows.
  auto record = co_await state.domains.set_setting(*id, std::string(row->key), std::nullopt);
  if (!record) co_return problem_of(record.error());
  if (!*record) co_return domain_missing(*id);
  MIRVAK_INFO(kSettingsLog, "domain setting cleared", {"domain", (*record)->domain}, {"key", row->key});
  co_return one_domain_view(state, **record, *row);
}

}  // namespace mirvak::adminapi::settings_api
