// A small client of the server's administration API ("/admin/api"): one
// client-credentials token, then bearer calls to find or create tenants,
// domains and accounts, fetch a domain's expected DNS records and ask the
// server to verify a domain.
#pragma once

#include "quorvel/httpc.hpp"

#include <boost/json/fwd.hpp>

#include <expected>
#include <optional>
#include <string>

namespace mirvak::quorvel::adminapi {

class AdminApi {
 public:
  explicit AdminApi(std::string addr) : addr_(std::move(addr)) {}

  const std::string& addr() const noexcept { return addr_; }
  bool has_token() const noexcept { return token_.has_value(); }

  std::expected<void, std::string> obtain_token(const std::string& client_id, const std::string& client_secret);
  std::expected<httpc::HttpResponse, std::string> get(const std::string& path) const;
  std::expected<httpc::HttpResponse, std::string> post_json(const std::string& path, const boost::json::value& body) const;

  std::expected<std::string, std::string> add_domain(const std::string& name, const std::string& tenant) const;
  std::expected<std::optional<std::string>, std::string> find_domain(const std::string& name) const;
  std::expected<std::string, std::string> verify_domain(const std::string& name) const;
  std::expected<boost::json::value, std::string> expected_dns_records(const std::string& domain_id) const;
  std::expected<std::optional<std::string>, std::string> find_tenant(const std::string& name) const;
  std::expected<std::string, std::string> create_tenant(const std::string& name) const;
  std::expected<bool, std::string> account_exists(const std::string& tenant_id, const std::string& address) const;
  std::expected<void, std::string> create_account(const std::string& tenant_id, const std::string& local_part,
                                                  const std::string& domain, const std::string& display_name,
                                                  const std::optional<std::string>& password) const;

 private:
  std::string addr_;
  std::optional<std::string> token_;
};

}  // namespace mirvak::quorvel::adminapi
