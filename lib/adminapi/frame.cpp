#include "adminapi/frame.hpp"

#include "adminapi/auth.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace mirvak::adminapi {

std::string caller_actor(const http::Request& request) {
  const Authority* authority = request.get<Authority>();
  if (!authority) {
    MIRVAK_ERROR("mirvak_admin", "a zone change reached a handler with no authenticated caller",
                 {"path", request.path()});
    return "unattributed";
  }
  if (authority->principal.empty()) return "unauthenticated";
  return "client:" + authority->principal;
}

std::optional<std::string> idem_key(const http::Request& request) {
  return admin::idem_key(request.headers.get("idempotency-key"));
}

boost::asio::awaitable<std::string> idem_body_digest(http::Request& request) {
  auto body = co_await request.read_body();
  co_return core::hex_encode(core::sha256(body ? std::string_view(*body) : std::string_view()));
}

std::optional<http::Response> idem_refusal(const admin::IdemEntry& held, std::string_view body_digest) {
  if (!held.body_digest.empty() && held.body_digest != body_digest)
    return http::Response::problem(422, "idempotency key reused",
                                   "this idempotency key was used with a different request body");
  if (held.resource_id == admin::kIdemPending)
    return http::Response::problem(409, "conflict",
                                   "a request with this idempotency key is still being processed; retry once it has "
                                   "finished");
  return std::nullopt;
}

std::variant<std::string, ForeignCell> list_scope(const std::optional<std::string>& local,
                                                 const std::optional<std::string>& requested) {
  const std::string label = local ? *local : "default";
  if (!requested || !local) return label;
  if (http::iequals(*requested, *local)) return label;
  return ForeignCell{*requested, *local};
}

http::Response foreign_cell_problem(std::string_view requested, std::string_view local) {
  std::string detail = "this admin API lists only cell ";
  detail += local;
  detail += "; query cell ";
  detail += requested;
  detail += "'s own admin API for its resources (listings are per-cell, not aggregated)";
  core::JsonWriter w;
  w.begin_object()
      .member("detail", detail)
      .member("status", 400)
      .member("title", "wrong cell")
      .member("type", "about:blank")
      .end_object();
  return http::Response::json(400, w.take());
}

namespace detail {

namespace {
// The positions of the first "+" of the local part and of the last "@",
// when the address has a detail.
std::optional<std::pair<std::size_t, std::size_t>> split(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view local = address.substr(0, at);
  const auto plus = local.find('+');
  if (plus == std::string_view::npos || plus == 0 || plus + 1 == local.size()) return std::nullopt;
  return std::pair{plus, at};
}
}  // namespace

std::optional<std::string> detail_of(std::string_view address) {
  auto s = split(address);
  if (!s) return std::nullopt;
  return std::string(address.substr(s->first + 1, s->second - s->first - 1));
}

std::optional<std::string> base_address(std::string_view address) {
  auto s = split(address);
  if (!s) return std::nullopt;
  std::string out(address.substr(0, s->first));
  out += address.substr(s->second);
  return out;
}

}  // namespace detail

}  // namespace mirvak::adminapi
