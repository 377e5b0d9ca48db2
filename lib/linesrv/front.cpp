#include "linesrv/front.hpp"

namespace mirvak::linesrv {

std::expected<void, std::string> FrontState::enable_proxy(const std::string& ca_path) {
  auto made = cellproxy::CellDialer::create(ca_path);
  if (!made) return std::unexpected(made.error());
  dialer = std::make_shared<const cellproxy::CellDialer>(std::move(*made));
  return {};
}

bool FrontState::auth_blocked(const std::string& ip) const {
  auto key = hygiene::IpKey::parse(ip);
  return key && throttle().auth_blocked(*key, std::chrono::steady_clock::now());
}

void FrontState::record_auth_failure(const std::string& ip) const {
  if (auto key = hygiene::IpKey::parse(ip)) throttle().record_auth_failure(*key, std::chrono::steady_clock::now());
}

}  // namespace mirvak::linesrv
