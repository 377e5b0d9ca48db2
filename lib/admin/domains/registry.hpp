// DomainRegistry: the handle through which hosted domains are read from the
// store. Reads here: one domain by name (global name index), one by id
// (global id index), and the walk over every hosted domain.
//
// Names are used byte for byte: the caller passes the form in which the
// domain was stored. A stored value that does not decode reads as a domain
// that is not hosted (and is counted by `scan`). The handle is cheap to copy
// and holds no cache.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/domains/record.hpp"
#include "admin/error.hpp"
#include "kv/database.hpp"

namespace mirvak::admin {

class WebhookSink;

struct DomainScan {
  std::vector<DomainRecord> domains;  // in byte order of the stored names
  std::size_t undecodable = 0;        // rows whose value did not decode
  bool truncated = false;             // the limit was reached with rows left unread
};

class DomainRegistry {
 public:
  explicit DomainRegistry(kv::Database db) : db_(std::move(db)) {}

  // Replaces the webhook sink the registry's writes enqueue into.
  DomainRegistry with_webhooks(std::shared_ptr<WebhookSink> webhooks) && {
    webhooks_ = std::move(webhooks);
    return std::move(*this);
  }

  // The record under the name index, or none (not hosted, or undecodable).
  boost::asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> get_by_name(
      std::string name) const;
  // The record under the id index, or none.
  boost::asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> get_by_id(
      std::string domain_id) const;
  // Stores `layer` under the setting key in the settings map of the domain
  // with that id, or removes the key when none, and writes the record back
  // under its three keys in one transaction; then drops the domain's cached
  // settings layer. The key is not checked against the settings registry.
  // Gives the updated record, or none when no domain has that id (or its
  // stored document does not decode; nothing is written then).
  boost::asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> set_setting(
      std::string domain_id, std::string key, std::optional<settings::Layer> layer) const;
  // Every hosted domain, at most `limit` decoded records, in one transaction.
  boost::asio::awaitable<std::expected<DomainScan, AdminError>> scan(std::size_t limit) const;

  const kv::Database& database() const { return db_; }

 private:
  boost::asio::awaitable<std::expected<std::optional<DomainRecord>, AdminError>> read_key(std::string key) const;

  kv::Database db_;
  std::shared_ptr<WebhookSink> webhooks_;
};

}  // namespace mirvak::admin
