// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "acme/dns.hpp"

#include "core/unicode.hpp"

#include <boost/json.hpp>

namespace mirvak::acme {

namespace asio = boost::asio;

std::expected<std::string, std::string> GoDaddyDns::relative(std::string_view name) const {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name == domain_) return std::string("@");
  const std::string suffix = "." + domain_;
  if (name.size() > suffix.size() && name.ends_with(suffix))
    return std::string(name.substr(0, name.size() - suffix.size()));
  return std::unexpected(std::string(name) + " is not within zone " + domain_);
}

// Joins the parts without escaping, so both callers run path_safe on rel and domain_ beforehand.
std::string GoDaddyDns::url_for(const std::string& rel) const {
  return api_base_ + "/v1/domains/" + domain_ + "/records/TXT/" + rel;
}

namespace {

// A relative name or zone that could change the request path is refused.
bool path_safe(std::string_view s) {
  // An allow list, so '/', '?', '#' and '%' are refused without being named. '@' must stay in it,
  // since relative() returns that for the zone itself.
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '@' || c == '*'))
      return false;
  return !s.empty();
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> GoDaddyDns::set_txt(std::string name, std::string value) {
  auto rel = relative(name);
  if (!rel) co_return std::unexpected(rel.error());
  // Done before the Authorization header is built, so a refused name sends nothing. domain_ is
  // tested here because the constructor stores it as given.
  if (!path_safe(*rel) || !path_safe(domain_)) co_return std::unexpected("not a DNS name: " + name);
  boost::json::object record;
  record["data"] = value;
  record["ttl"] = 600;
  // The body is an array holding one record; serializing escapes whatever the value contains.
  const std::string body = boost::json::serialize(boost::json::array{record});
  Headers headers;
  headers.emplace_back("Authorization", auth());
  auto r = co_await http_.request("PUT", url_for(*rel), std::string("application/json"), std::move(headers), body);
  if (!r) co_return std::unexpected("godaddy PUT: " + std::string(to_string(r.error())));
  // The requester hands back every status as a result, so a refusal by the API becomes an error
  // only here.
  if (r->status < 200 || r->status > 299)
    co_return std::unexpected("godaddy PUT " + *rel + " -> HTTP " + std::to_string(r->status) + ": " +
                              core::decode_utf8_lossy(r->body));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> GoDaddyDns::clear_txt(std::string name) {
  auto rel = relative(name);
  if (!rel) co_return std::unexpected(rel.error());
  if (!path_safe(*rel) || !path_safe(domain_)) co_return std::unexpected("not a DNS name: " + name);
  Headers headers;
  headers.emplace_back("Authorization", auth());
  auto r = co_await http_.request("DELETE", url_for(*rel), std::nullopt, std::move(headers), std::nullopt);
  if (!r) co_return std::unexpected("godaddy DELETE: " + std::string(to_string(r.error())));
  // A 404 means there is no such record, which is the state wanted, so clearing twice succeeds.
  if ((r->status >= 200 && r->status <= 299) || r->status == 404) co_return std::expected<void, std::string>{};
  co_return std::unexpected("godaddy DELETE " + *rel + " -> HTTP " + std::to_string(r->status));
}

}  // namespace mirvak::acme
