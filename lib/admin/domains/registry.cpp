#include "admin/domains/registry.hpp"

#include "admin/registry/registry.hpp"
#include "kv/transaction.hpp"
#include "settings/layer_cache.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin {

namespace asio = boost::asio;
using store::Keyspace;

namespace {

// Rows fetched per request of a scan; the walk continues after the last key.
constexpr std::size_t kScanPage = 256;

}  // namespace

asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> DomainRegistry::read_key(
    std::string key) const {
  auto stored = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<std::string>>> {
    co_return co_await tr.get(key);
  });
  if (!stored) co_return std::unexpected(AdminError(stored.error()));
  if (!*stored) co_return std::optional<DomainRecord>{};
  co_return DomainRecord::decode(**stored);
}

asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> DomainRegistry::get_by_name(
    std::string name) const {
  co_return co_await read_key(Keyspace::domain_index(name));
}

asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> DomainRegistry::get_by_id(
    std::string domain_id) const {
  co_return co_await read_key(Keyspace::domain_by_id(domain_id));
}

asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> DomainRegistry::set_setting(
    std::string domain_id, std::string key, std::optional<settings::Layer> layer) const {
  const std::string by_id = Keyspace::domain_by_id(domain_id);
  auto result = co_await db_.run(
      [&](kv::Transaction& tr) -> asio::awaitable<kv::Result<std::optional<DomainRecord>>> {
        auto stored = co_await tr.get(by_id);
        if (!stored) co_return std::unexpected(stored.error());
        if (!*stored) co_return std::optional<DomainRecord>{};
        auto rec = DomainRecord::decode(**stored);
        if (!rec) co_return std::optional<DomainRecord>{};
        if (layer)
          rec->settings.set(key, *layer);
        else
          rec->settings.clear(key);
        const std::string bytes = rec->encode();
        tr.set(Keyspace::domain(rec->tenant, rec->domain), bytes);
        tr.set(Keyspace::domain_index(rec->domain), bytes);
        tr.set(by_id, bytes);
        co_return std::move(rec);
      });
  if (!result) co_return std::unexpected(AdminError(result.error()));
  if (*result) settings::invalidate_domain_layer((*result)->domain);
  co_return std::move(*result);
}

asio::awaitable<std::expected<DomainScan, AdminError>> DomainRegistry::scan(std::size_t limit) const {
  const std::string begin = Keyspace::domain_index_prefix();
  const std::string end = Keyspace::prefix_end(begin);
  auto result = co_await db_.run([&](kv::Transaction& tr) -> asio::awaitable<kv::Result<DomainScan>> {
    // Every attempt starts afresh, so a rerun never repeats a record.
    DomainScan out;
    std::string from = begin;
    for (;;) {
      auto page = co_await tr.get_range(from, end, kScanPage);
      if (!page) co_return std::unexpected(page.error());
      for (const auto& row : page->rows) {
        if (out.domains.size() >= limit) {
          out.truncated = true;
          co_return out;
        }
        if (auto rec = DomainRecord::decode(row.value))
          out.domains.push_back(std::move(*rec));
        else
          ++out.undecodable;
      }
      if (!page->more || page->rows.empty()) break;
      from = page->rows.back().key + '\0';
    }
    co_return out;
  });
  if (!result) co_return std::unexpected(AdminError(result.error()));
  co_return std::move(*result);
}

}  // namespace mirvak::admin
