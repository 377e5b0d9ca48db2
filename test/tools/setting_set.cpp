// mirvak-test-setting domain NAME KEY VALUE [--locked]
// mirvak-test-setting account ADDRESS KEY VALUE
//
// Sets (or, with VALUE "unset", removes) one settings layer entry in the
// store of a stopped mirvakd: the "settings" member of a hosted domain's
// record (all three copies: tenant key, name index, id index, in one
// transaction) or of an account record (through the account registry, which
// also rewrites its address-index copies). VALUE is true, false or a decimal
// integer; KEY must be a registry key. The value is not checked against the
// setting's range or scopes: tests store refused values on purpose.
//
// The store is the one the daemon would open: MIRVAK_FDB_CLUSTER_FILE when
// set, else the embedded store under MIRVAK_DATA_DIR (default ./var/data).
// Exit 1 with the reason on stderr on any failure.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "open_store.hpp"
#include "admin/registry/registry.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "settings/registry.hpp"
#include "settings/settings_map.hpp"
#include "store/keys/keyspace.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace mirvak;
using store::Keyspace;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-setting: %s\n", text.c_str());
  return 1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::optional<settings::Value> parse_value(std::string_view text) {
  if (text == "true") return settings::Value::Bool(true);
  if (text == "false") return settings::Value::Bool(false);
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  auto n = core::env::parse_u64(text);
  if (!n || text.starts_with('+') || *n > std::uint64_t(INT64_MAX)) return std::nullopt;
  return settings::Value::Int(negative ? -std::int64_t(*n) : std::int64_t(*n));
}

// The record with its "settings" member replaced by `map` (removed when the
// map is empty); other members keep their place.
std::optional<std::string> with_settings(const std::string& record, const settings::SettingsMap& map) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(record, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  boost::json::object& obj = doc.as_object();
  if (map.empty()) {
    obj.erase("settings");
  } else {
    core::JsonWriter w;
    settings::write_json(w, map);
    obj["settings"] = boost::json::parse(w.take());
  }
  return boost::json::serialize(doc);
}

// A failure of the domain write: a store error or the reason in words.
struct Failure {
  std::string text;
  Failure(std::string t) : text(std::move(t)) {}
  Failure(const kv::Error& e) : text(e.message()) {}
};

boost::asio::awaitable<std::expected<void, Failure>> set_domain(kv::Database db, std::string domain,
                                                                    const settings::Setting& row,
                                                                    std::optional<settings::Layer> layer) {
  const std::string index_key = Keyspace::domain_index(domain);
  auto done = co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<std::expected<void, Failure>> {
    auto stored = co_await tr.get(index_key);
    if (!stored) co_return std::unexpected(Failure(stored.error()));
    if (!*stored) co_return std::unexpected("domain " + domain + " is not hosted");
    auto doc = core::JsonDocument::parse(**stored);
    if (!doc || !doc->root().is_object()) co_return std::unexpected(std::string("the domain record does not read"));
    auto tenant = doc->root().find("tenant");
    auto id = doc->root().find("domainId");
    if (!tenant || !tenant->is_string()) co_return std::unexpected(std::string("the domain record has no tenant"));
    settings::SettingsMap map;
    if (auto member = doc->root().find("settings"); member && !member->is_null()) {
      auto read = core::from_json_value<settings::SettingsMap>(*member);
      if (!read) co_return std::unexpected("the stored settings do not read: " + read.error().to_string());
      map = std::move(*read);
    }
    if (layer)
      map.set(row, *layer);
    else
      map.clear(row);
    auto json = with_settings(**stored, map);
    if (!json) co_return std::unexpected(std::string("the domain record does not read"));
    tr.set(Keyspace::domain(std::string(tenant->as_string()), domain), *json);
    tr.set(index_key, *json);
    if (id && id->is_string() && !id->as_string().empty())
      tr.set(Keyspace::domain_by_id(std::string(id->as_string())), *json);
    co_return std::expected<void, Failure>{};
  });
  co_return done;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool locked = args.size() == 5 && args[4] == "--locked";
  if (args.size() != 4 && !locked) {
    return fail("usage: mirvak-test-setting domain NAME KEY VALUE [--locked] | account ADDRESS KEY VALUE");
  }
  const std::string_view scope = args[0];
  if (scope != "domain" && scope != "account") return fail("the scope is domain or account");
  if (locked && scope != "domain") return fail("only a domain entry can be locked");
  const settings::Setting* row = settings::registry::get(args[2]);
  if (!row) return fail("unknown setting " + std::string(args[2]));
  std::optional<settings::Layer> layer;
  if (args[3] != "unset") {
    auto value = parse_value(args[3]);
    if (!value) return fail("the value is true, false, an integer or unset");
    layer = settings::Layer{*value, locked};
  }

  const core::env::Source env = core::env::Source::process();
  auto db = testtools::open_store(core::env::env_or(env, "MIRVAK_DATA_DIR", "./var/data"));
  if (!db) return fail("open: " + kv::to_string(db.error()));

  net::Runtime rt(2);
  std::string error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    if (scope == "domain") {
      auto done = co_await set_domain(*db, lower(args[1]), *row, layer);
      if (!done) error = done.error().text;
    } else {
      admin::ProvisionRegistry registry(*db);
      auto done = co_await registry.set_account_setting(std::string(args[1]), *row, layer);
      if (!done)
        error = done.error().to_string();
      else if (!*done)
        error = "no account holds " + std::string(args[1]);
    }
  }());
  if (!error.empty()) return fail(error);
  return 0;
}
