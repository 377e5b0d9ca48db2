/*
 * Builds the state that the account routes share and turns small values into the forms they answer
 * with. The AccountState constructor makes two limiters from one configuration, and the with_
 * methods then add optional parts to a temporary and move it on. port_of reads a port out of an
 * address setting, in the type ClientConfig stores; to_json and the two problem functions write
 * the documents sent to clients.
 */
#include "adminapi/account/frame.hpp"

#include "core/json.hpp"
#include "hygiene/limits.hpp"

#include <charconv>

namespace mirvak::adminapi::account {

namespace {

hygiene::LimitsConfig limiter_config() {
  hygiene::LimitsConfig c;
  c.window_secs = 900;
  c.auth_fails = 10;
  c.conns_per_ip = 0;
  c.conn_rate = 0;
  c.rcpt_fails = 0;
  return c;
}

// A missing port is written as null, so the member is present either way.
void optional_port(core::JsonWriter& w, std::string_view name, const std::optional<std::uint16_t>& port) {
  w.key(name);
  if (port) w.uint64(*port);
  else w.null();
}

}  // namespace

// The limiters are held by shared pointer, so copies of the state count on the same pair.
AccountState::AccountState(auth::Credentials credentials_in, std::shared_ptr<MailSender> mailer_in, std::string base_url_in)
    : base_url(std::move(base_url_in)),
      credentials(std::move(credentials_in)),
      limiter(std::make_shared<const hygiene::ConnLimiter>(limiter_config())),
      recovery_limiter(std::make_shared<const hygiene::ConnLimiter>(limiter_config())),
      mailer(std::move(mailer_in)) {}

AccountState AccountState::with_clients(ClientConfig c) && {
  clients = std::move(c);
  return std::move(*this);
}

AccountState AccountState::with_mail_check(std::shared_ptr<admin::MailCheck> check) && {
  mail_check = std::move(check);
  return std::move(*this);
}

std::string ClientConfig::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("host", host);
  optional_port(w, "imap", imap);
  optional_port(w, "pop3", pop3);
  optional_port(w, "submissions", submissions);
  optional_port(w, "submission", submission);
  w.key("davUrl");
  if (dav_url) w.string(*dav_url);
  else w.null();
  w.key("davAutodiscover").boolean(dav_autodiscover);
  w.key("autoconfig").boolean(autoconfig);
  w.end_object();
  return w.take();
}

std::optional<std::uint16_t> port_of(std::optional<std::string_view> address) {
  if (!address) return std::nullopt;
  // The last colon is taken because an IPv6 address has colons of its own: "[::1]:993" gives 993.
  const auto colon = address->rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = address->substr(colon + 1);
  // std::from_chars does not accept a plus sign, so one is removed here; "++25" still fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Wider than the result, so 70000 is parsed and refused by the range test instead of being cut
  // to 16 bits.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

http::Response problem(unsigned status, std::string_view error, std::string_view description) {
  core::JsonWriter w;
  w.begin_object();
  w.key("error").string(error);
  w.key("description").string(description);
  w.end_object();
  return http::Response::json(status, w.take());
}

http::Response problem_owned(unsigned status, std::string_view error, std::string description) {
  core::JsonWriter w;
  w.begin_object();
  w.key("description").string(description);
  w.key("error").string(error);
  w.end_object();
  return http::Response::json(status, w.take());
}

}  // namespace mirvak::adminapi::account
