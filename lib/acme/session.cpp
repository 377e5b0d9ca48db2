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

// Runs one certificate issuance as a chain of coroutines: `issue` reads the directory, fetches a
// first nonce, runs a Session and then withdraws the challenge records, whether `run` gave a chain
// or an error value. Inside the session each request goes through `post`, which signs with nonce_
// and replaces it from the answer, so requests must follow one another and not overlap. The
// account step fills kid_, which the later requests sign with. Failures travel up as AcmeError
// values, and the first one ends the run.
constexpr const char* kTarget = "mirvak_acme";

namespace {


// as_tuple hands the timer's error code back as a value, dropped here, so an aborted wait ends the
// sleep early instead of throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<std::expected<Directory, AcmeError>> fetch_directory(const Requester& http, std::string url) {
  auto r = co_await http.request("GET", std::move(url), std::nullopt, Headers{}, std::nullopt);
  if (!r) co_return std::unexpected(AcmeError::from_http(r.error()));
  // Redirects land here too: a 302 becomes a Ca error with its body as text, and its Location is
  // not tried.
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

// Sends at most two requests, each signed anew because the nonce is part of what is signed.
// Example: attempt 0 is answered 400 badNonce with a Replay-Nonce header; nonce_ takes that value
// and attempt 1 signs with it. A second badNonce is returned as an ordinary Ca error.
asio::awaitable<std::expected<Response, AcmeError>> Session::post(std::string url, std::optional<std::string> payload) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string_view> kid;
    // Empty just for newAccount, the first request of `run`; RFC 8555 has that one identified by
    // its public key, as no account URL is known yet.
    if (kid_) kid = *kid_;
    std::optional<std::string_view> body;
    // A view into the parameter, which lives in the coroutine frame and is not moved from, so it
    // holds for both attempts.
    if (payload) body = *payload;
    auto signed_body = key_.jws(url, nonce_, body, kid);
    if (!signed_body) co_return std::unexpected(AcmeError::crypto(signed_body.error()));
    auto r = co_await config_.http.request("POST", url, std::string("application/jose+json"), Headers{},
                                           std::move(*signed_body));
    if (!r) co_return std::unexpected(AcmeError::from_http(r.error()));
    const auto fresh = r->header("Replay-Nonce");
    // Taken before the status is looked at: error answers carry a nonce as well, and the one just
    // sent is spent.
    if (fresh) nonce_ = std::string(*fresh);
    if (r->status >= 200 && r->status <= 299) co_return std::move(*r);
    std::string text = core::decode_utf8_lossy(r->body);
    if (attempt == 0 && text.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) {
      // Without the header nonce_ still holds the refused value, and resending it would fail
      // again.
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

// Handles one name: publish the TXT record, wait for it to spread, tell the CA to check, then poll
// the authorization until it is valid, invalid or out of time.
asio::awaitable<std::expected<void, AcmeError>> Session::solve_authorization(std::string url) {
  auto r = co_await post(url, std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  auto view = parse_authorization(r->body);
  if (!view) co_return std::unexpected(view.error());
  // A CA may reuse an earlier authorization; then no record is published and no wait is spent.
  if (view->valid) co_return std::expected<void, AcmeError>{};
  const std::string name = "_acme-challenge." + view->identifier;
  const std::string value = key_.dns01_txt(view->token);
  auto set = co_await provider_.set_txt(name, value);
  if (!set) co_return std::unexpected(AcmeError::dns(set.error()));
  // Noted after set_txt succeeded but before the wait and the posts, so that a failure in those
  // still leaves the name for cleanup_all.
  published_.push_back(name);
  co_await sleep_for(config_.propagation_wait);
  // The empty object matters: it asks the CA to start validating, while an absent payload would
  // merely read the challenge.
  auto answered = co_await post(view->challenge_url, std::string("{}"));
  if (!answered) co_return std::unexpected(answered.error());
  // Counted from here, so propagation_wait does not use up the polling time.
  const auto deadline = std::chrono::steady_clock::now() + config_.poll_timeout;
  for (;;) {
    auto p = co_await post(url, std::nullopt);
    if (!p) co_return std::unexpected(p.error());
    auto v = detail::parse_json_body(p->body);
    if (!v) co_return std::unexpected(v.error());
    const json::string* status = detail::str_member(*v, "status");
    if (status && *status == "valid") co_return std::expected<void, AcmeError>{};
    // Status 0, since the HTTP answer itself was 2xx and the refusal stands in its body.
    if (status && *status == "invalid")
      co_return std::unexpected(AcmeError::ca(0, "authorization invalid: " + json::serialize(*v)));
    // Checked after the poll, so even a zero timeout gets one look at the status. A missing or
    // different status, such as "pending", counts as not finished and goes round again.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(AcmeError::timeout("authorization"));
    co_await sleep_for(config_.poll_interval);
  }
}

namespace {

std::string compact(const json::value& v) { return json::serialize(v); }

}  // namespace

// The order of steps is fixed: the account gives the kid for later posts, the order gives the
// authorization and finalize URLs, and the CA accepts finalization once the authorizations are
// valid.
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
    // Set after the move above, which replaces the whole struct and would wipe an earlier value.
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
  if (!request) {
    AcmeError e = AcmeError::crypto(request.error());
    // Marks the failure as the caller's key being refused only if one was supplied; with no key to
    // reuse, the flag is false.
    e.key_refused = reuse.has_value();
    co_return std::unexpected(std::move(e));
  }
  {
    json::object payload;
    payload["csr"] = b64u(request->der);
    auto r = co_await post(order.finalize_url, compact(payload));
    if (!r) {
      AcmeError e = r.error();
      if (e.kind == AcmeError::Kind::Ca && e.text.find("urn:ietf:params:acme:error:badCSR") != std::string::npos)
        e.key_refused = true;
      co_return std::unexpected(std::move(e));
    }
  }
  // Order poll.
  std::string certificate_url;
  // The finalize answer's body is not read; issuance may still be in progress, so the outcome
  // comes from polling the order.
  const auto deadline = std::chrono::steady_clock::now() + config_.poll_timeout;
  for (;;) {
    auto r = co_await post(order.url, std::nullopt);
    if (!r) co_return std::unexpected(r.error());
    auto v = detail::parse_json_body(r->body);
    if (!v) co_return std::unexpected(v.error());
    const json::string* status = detail::str_member(*v, "status");
    if (status && *status == "valid") {
      const json::string* cert = detail::str_member(*v, "certificate");
      if (!cert) co_return std::unexpected(AcmeError::protocol("valid order has no certificate url"));
      // Copied out because cert points into v, which is destroyed when this loop pass ends.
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

// A failed withdrawal does not stop the loop or change the result of `run`, so the remaining
// records still get their turn.
asio::awaitable<void> Session::cleanup_all() {
  for (const auto& name : published_) {
    auto cleared = co_await provider_.clear_txt(name);
    if (!cleared)
      MIRVAK_WARN(kTarget, "acme: could not retract challenge record", {"record", name}, {"error", cleared.error()});
  }
}

// The session keeps references to config, key and provider, so all three must outlive this
// coroutine. The early returns need no cleanup, as nothing has been published by then.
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
