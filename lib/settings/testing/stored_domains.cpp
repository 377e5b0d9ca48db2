/*
 * Looks up a domain's settings in the store: builds the index key, reads the record in a
 * transaction and hands its text to the JSON reader. An empty optional means different things at
 * the two levels: the reader returns it for a record without settings, the lookup for a record
 * that is not there.
 */
#include "settings/testing/stored_domains.hpp"

#include "core/json.hpp"
#include "store/keys/keyspace.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::settings::testing {

namespace asio = boost::asio;

std::expected<std::optional<SettingsMap>, std::string> domain_record_settings(std::string_view json) {
  auto doc = core::JsonDocument::parse(json);
  if (!doc) return std::unexpected(doc.error().to_string());
  core::JsonValue root = doc->root();
  if (!root.is_object()) return std::unexpected(std::string("the domain record is not a JSON object"));
  for (const char* required : {"domain", "tenant"}) {
    auto m = root.find(required);
    if (!m || !m->is_string())
      return std::unexpected(std::string("the domain record has no text member \"") + required + "\"");
  }
  auto member = root.find("settings");
  // An explicit null counts as a missing member, so it is not refused as a bad map.
  if (!member || member->is_null()) return std::optional<SettingsMap>{};
  auto map = core::from_json_value<SettingsMap>(*member);
  if (!map) return std::unexpected("settings: " + map.error().to_string());
  return std::optional<SettingsMap>(std::move(*map));
}

asio::awaitable<std::expected<std::optional<SettingsMap>, std::string>> StoredDomainSource::domain_settings(
    std::string domain) const {
  const std::string key = store::Keyspace::domain_index(domain);
  // The lambda holds key by reference; this coroutine's frame keeps it alive across the co_await.
  auto read = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    auto v = co_await tr.get(key);
    co_return v;
  });
  if (!read) co_return std::unexpected(read.error().message());
  if (!*read) co_return std::optional<SettingsMap>{};
  auto settings = domain_record_settings(**read);
  if (!settings) co_return std::unexpected(std::move(settings).error());
  // A record without settings becomes an empty map, which keeps a known domain distinct from an
  // unknown one.
  co_return std::optional<SettingsMap>(settings->value_or(SettingsMap{}));
}

}  // namespace mirvak::settings::testing
