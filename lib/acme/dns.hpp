// The GoDaddy domains API as a dns-01 provider: the challenge TXT record is
// written with PUT and withdrawn with DELETE under the registrar zone. The
// key and secret travel only in the Authorization header.
#pragma once

#include "acme/session.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace mirvak::acme {

inline constexpr std::string_view kGoDaddyApiBase = "https://api.godaddy.com";

class GoDaddyDns final : public Dns01Provider {
 public:
  // api_base: the API origin (kGoDaddyApiBase in production).
  GoDaddyDns(std::string domain, std::string key, std::string secret, Requester http = Requester(),
             std::string api_base = std::string(kGoDaddyApiBase))
      : domain_(std::move(domain)),
        key_(std::move(key)),
        secret_(std::move(secret)),
        http_(std::move(http)),
        api_base_(std::move(api_base)) {}

  // The owner name relative to the zone ("@" for the zone itself), or
  // "<name> is not within zone <domain>".
  std::expected<std::string, std::string> relative(std::string_view name) const;
  std::string auth() const { return "sso-key " + key_ + ":" + secret_; }

  // Dns01Provider
  boost::asio::awaitable<std::expected<void, std::string>> set_txt(std::string name, std::string value) override;
  boost::asio::awaitable<std::expected<void, std::string>> clear_txt(std::string name) override;

 private:
  std::string url_for(const std::string& rel) const;

  std::string domain_;
  std::string key_;
  std::string secret_;
  Requester http_;
  std::string api_base_;
};

}  // namespace mirvak::acme
