// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "acme/session.hpp"

#include "acme/csr.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

namespace mirvak::acme {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr const char* kTarget = "mirvak_acme";

std::string AcmeError::to_string() const {
  switch (kind) {
    case Kind::Http: return "http: " + std::string(acme::to_string(http));
    case Kind::Crypto: return "crypto: " + text;
    case Kind::Dns: return "dns: " + text;
    case Kind::Ca: return "ca error " + std::to_string(status) + ": " + text;
    case Kind::Protocol: return "protocol: " + text;
    case Kind::Timeout: return "timeout waiting for " + text;
    case Kind::Json: return "json: " + text;
  }
  return text;
}

namespace {

std::expected<json::value, AcmeError> parse(std::string_view body) {
  auto v = core::parse_json_strict(body);
  if (!v) return std::unexpected(AcmeError::json(v.error().to_string()));
  return std::move(*v);
}

const json::value* member(const json::value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(name);
}

const json::string* str_member(const json::value& v, std::string_view name) {
  const json::value* m = member(v, name);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::expected<std::string, AcmeError> str_field(const json::value& v, std::string_view name) {
  if (const json::string* s = str_member(v, name)) return std::string(s->data(), s->size());
  if (name == "newNonce") return std::unexpected(AcmeError::protocol("directory missing newNonce"));
  if (name == "newAccount") return std::unexpected(AcmeError::protocol("directory missing newAccount"));
  if (name == "newOrder") return std::unexpected(AcmeError::protocol("directory missing newOrder"));
  if (name == "finalize") return std::unexpected(AcmeError::protocol("order missing finalize"));
  return std::unexpected(AcmeError::protocol("missing required field"));
}

std::expected<Directory, AcmeError> parse_directory(std::string_view body) {
  auto v = parse(body);
  if (!v) return std::unexpected(v.error());
  Directory d;
  auto nn = str_field(*v, "newNonce");
  if (!nn) return std::unexpected(nn.error());
  auto na = str_field(*v, "newAccount");
  if (!na) return std::unexpected(na.error());
  auto no = str_field(*v, "newOrder");
  if (!no) return std::unexpected(no.error());
  return Directory{std::move(*nn), std::move(*na), std::move(*no)};
}

std::expected<Order, AcmeError> parse_order(std::string_view body) {
  auto v = parse(body);
  if (!v) return std::unexpected(v.error());
  const json::value* auths = member(*v, "authorizations");
  if (!auths || !auths->is_array()) return std::unexpected(AcmeError::protocol("order missing authorizations"));
  Order o;
  for (const auto& a : auths->as_array())
    if (a.is_string()) o.authorizations.emplace_back(a.as_string().data(), a.as_string().size());
  if (o.authorizations.empty()) return std::unexpected(AcmeError::protocol("order had no authorizations"));
  auto fin = str_field(*v, "finalize");
  if (!fin) return std::unexpected(fin.error());
  o.finalize_url = std::move(*fin);
  return o;
}

std::expected<AuthorizationView, AcmeError> parse_authorization(std::string_view body) {
  auto v = parse(body);
  if (!v) return std::unexpected(v.error());
  AuthorizationView out;
  if (const json::string* s = str_member(*v, "status"); s && *s == "valid") {
    out.valid = true;
    return out;
  }
  const json::value* ident = member(*v, "identifier");
  const json::string* value = ident ? str_member(*ident, "value") : nullptr;
  if (!value) return std::unexpected(AcmeError::protocol("authorization missing identifier"));
  out.identifier.assign(value->data(), value->size());
  const json::value* challenges = member(*v, "challenges");
  if (!challenges || !challenges->is_array())
    return std::unexpected(AcmeError::protocol("authorization missing challenges"));
  const json::value* dns01 = nullptr;
  for (const auto& c : challenges->as_array())
    if (const json::string* t = str_member(c, "type"); t && *t == "dns-01") {
      dns01 = &c;
      break;
    }
  if (!dns01) return std::unexpected(AcmeError::protocol("no dns-01 challenge offered"));
  const json::string* token = str_member(*dns01, "token");
  if (!token) return std::unexpected(AcmeError::protocol("dns-01 challenge missing token"));
  const json::string* url = str_member(*dns01, "url");
  if (!url) return std::unexpected(AcmeError::protocol("dns-01 challenge missing url"));
  out.token.assign(token->data(), token->size());
  out.challenge_url.assign(url->data(), url->size());
  return out;
}

asio::awaitable<std::expected<Directory, AcmeError>> fetch_directory(const Requester& http, std::string url) {
  auto r = co_await http.request("GET", std::move(url), std::nullopt, Headers{}, std::nullopt);
  if (!r) co_return std::unexpected(AcmeError::from_http(r.error()));
  if (r->status < 200 || r->status > 299)
    co_return std::unexpected(AcmeError::ca(r->status, core::decode_utf8_lossy(r->body)));
  co_return parse_directory(r->body);
}

asio::awaitable<std::expected<std::string, AcmeError>> fresh_nonce(const Requester& http, std::string url) {
  auto r = co_await http.request("GET", std::move(url), std::nullopt, Headers{}, std::nullopt);
  if (!r) co_return std::unexpected(AcmeError::from_http(r.error()));
  auto n = r->header("Replay-Nonce");
  if (!n) co_return std::unexpected(AcmeError::protocol("newNonce returned no Replay-Nonce"));
  co_return std::string(*n);
}

asio::awaitable<std::expected<Response, AcmeError>> Session::post(std::string url, std::optional<std::string> payload) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string_view> kid;
    if (kid_) kid = *kid_;
    std::optional<std::string_view> body;
    if (payload) body = *payload;
    auto signed_body = key_.jws(url, nonce_, body, kid);
    if (!signed_body) co_return std::unexpected(AcmeError::crypto(signed_body.error()));
    auto r = co_await config_.http.request("POST", url, std::string("application/jose+json"), Headers{},
                                           std::move(*signed_body));
    if (!r) co_return std::unexpected(AcmeError::from_http(r.error()));
    const auto fresh = r->header("Replay-Nonce");
    if (fresh) nonce_ = std::string(*fresh);
    if (r->status >= 200 && r->status <= 299) co_return std::move(*r);
    std::string text = core::decode_utf8_lossy(r->body);
    if (attempt == 0 && text.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) {
      if (!fresh) {
        auto n = co_await fresh_nonce(config_.http, directory_.new_nonce);
        if (!n) co_return std::unexpected(n.error());
        nonce_ = std::move(*n);
      }
      continue;
    }
    co_return std::unexpected(AcmeError::ca(r->status, std::move(text)));
  }
  co_return std::unexpected(AcmeError::protocol("missing required field"));  // not reached
}

asio::awaitable<std::expected<void, AcmeError>> Session::solve_authorization(std::string url) {
  auto r = co_await post(url, std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  auto view = parse_authorization(r->body);
  if (!view) co_return std::unexpected(view.error());
  if (view->valid) co_return std::expected<void, AcmeError>{};
  const std::string name = "_acme-challenge." + view->identifier;
  const std::string value = key_.dns01_txt(view->token);
  auto set = co_await provider_.set_txt(name, value);
  if (!set) co_return std::unexpected(AcmeError::dns(set.error()));
  published_.push_back(name);
  co_await sleep_for(config_.propagation_wait);
  auto answered = co_await post(view->challenge_url, std::string("{}"));
  if (!answered) co_return std::unexpected(answered.error());
  const auto deadline = std::chrono::steady_clock::now() + config_.poll_timeout;
  for (;;) {
    auto p = co_await post(url, std::nullopt);
    if (!p) co_return std::unexpected(p.error());
    auto v = parse(p->body);
    if (!v) co_return std::unexpected(v.error());
    const json::string* status = str_member(*v, "status");
    if (status && *status == "valid") co_return std::expected<void, AcmeError>{};
    if (status && *status == "invalid")
      co_return std::unexpected(AcmeError::ca(0, "authorization invalid: " + json::serialize(*v)));
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(AcmeError::timeout("authorization"));
    co_await sleep_for(config_.poll_interval);
  }
}

namespace {

std::string compact(const json::value& v) { return json::serialize(v); }

}  // namespace

asio::awaitable<std::expected<Issued, AcmeError>> Session::run() {
  // Account: created, or found by its key.
  {
    json::object payload;
    if (config_.contact) payload["contact"] = json::array{json::string("mailto:" + *config_.contact)};
    payload["termsOfServiceAgreed"] = true;
    auto r = co_await post(directory_.new_account, compact(payload));
    if (!r) co_return std::unexpected(r.error());
    auto loc = r->header("Location");
    if (!loc) co_return std::unexpected(AcmeError::protocol("newAccount returned no Location"));
    kid_ = std::string(*loc);
  }
  // Order.
  Order order;
  {
    json::array ids;
    for (const auto& d : config_.domains) {
      json::object id;
      id["type"] = "dns";
      id["value"] = d;
      ids.push_back(std::move(id));
    }
    json::object payload;
    payload["identifiers"] = std::move(ids);
    auto r = co_await post(directory_.new_order, compact(payload));
    if (!r) co_return std::unexpected(r.error());
    auto loc = r->header("Location");
    if (!loc) co_return std::unexpected(AcmeError::protocol("newOrder returned no Location"));
    auto parsed = parse_order(r->body);
    if (!parsed) co_return std::unexpected(parsed.error());
    order = std::move(*parsed);
    order.url = std::string(*loc);
  }
  // Authorizations, one after another.
  for (const auto& a : order.authorizations) {
    auto solved = co_await solve_authorization(a);
    if (!solved) co_return std::unexpected(solved.error());
  }
  // Finalize.
  std::optional<std::string_view> reuse;
  if (config_.key_pem) reuse = *config_.key_pem;
  auto request = csr::generate_with_key(config_.domains, reuse);
  if (!request) co_return std::unexpected(AcmeError::crypto(request.error()));
  {
    json::object payload;
    payload["csr"] = b64u(request->der);
    auto r = co_await post(order.finalize_url, compact(payload));
    if (!r) co_return std::unexpected(r.error());
  }
  // Order poll.
  std::string certificate_url;
  const auto deadline = std::chrono::steady_clock::now() + config_.poll_timeout;
  for (;;) {
    auto r = co_await post(order.url, std::nullopt);
    if (!r) co_return std::unexpected(r.error());
    auto v = parse(r->body);
    if (!v) co_return std::unexpected(v.error());
    const json::string* status = str_member(*v, "status");
    if (status && *status == "valid") {
      const json::string* cert = str_member(*v, "certificate");
      if (!cert) co_return std::unexpected(AcmeError::protocol("valid order has no certificate url"));
      certificate_url.assign(cert->data(), cert->size());
      break;
    }
    if (status && *status == "invalid")
      co_return std::unexpected(AcmeError::ca(0, "order invalid: " + compact(*v)));
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(AcmeError::timeout("order finalization"));
    co_await sleep_for(config_.poll_interval);
  }
  // Download.
  auto r = co_await post(certificate_url, std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  if (!core::is_valid_utf8(r->body)) co_return std::unexpected(AcmeError::protocol("certificate was not UTF-8 PEM"));
  if (r->body.find("BEGIN CERTIFICATE") == std::string::npos)
    co_return std::unexpected(AcmeError::protocol("downloaded body was not a PEM chain"));
  // The chain must certify the key it was requested for.
  if (auto match = csr::chain_matches_key(r->body, request->key_pem); !match)
    co_return std::unexpected(AcmeError::crypto("downloaded chain does not match the key: " + match.error()));
  co_return Issued{std::move(r->body), std::move(request->key_pem)};
}

asio::awaitable<void> Session::cleanup_all() {
  for (const auto& name : published_) {
    auto cleared = co_await provider_.clear_txt(name);
    if (!cleared)
      MIRVAK_WARN(kTarget, "acme: could not retract challenge record", {"record", name}, {"error", cleared.error()});
  }
}

asio::awaitable<std::expected<Issued, AcmeError>> issue(const AcmeConfig& config, const AccountKey& key,
                                                       Dns01Provider& provider) {
  if (config.domains.empty()) co_return std::unexpected(AcmeError::protocol("no domains requested"));
  auto directory = co_await fetch_directory(config.http, config.directory_url);
  if (!directory) co_return std::unexpected(directory.error());
  auto nonce = co_await fresh_nonce(config.http, directory->new_nonce);
  if (!nonce) co_return std::unexpected(nonce.error());
  Session session(std::move(*directory), std::move(*nonce), key, provider, config);
  auto result = co_await session.run();
  co_await session.cleanup_all();
  co_return result;
}

}  // namespace mirvak::acme
