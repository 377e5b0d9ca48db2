// What the HTTP/1.1 and HTTP/2 loops share: the handler call and the check
// of response fields before they go on the wire.
#include "http/dispatch.hpp"

#include "core/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace mirvak::http {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "mirvak_http";
}

bool safe_header_value(std::string_view v) noexcept {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Refuses the empty name, controls, space, DEL and non-ASCII octets, and the colon, which would
// end the name early in an HTTP/1.1 field line.
bool safe_header_name(std::string_view v) noexcept {
  if (v.empty()) return false;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127 || c == ':') return false;
  }
  return true;
}

asio::awaitable<Response> dispatch(const Router& router, Request& request) {
  try {
    // Awaited inside the try block, so that what the handler throws while running, even after a
    // suspension, is caught here.
    co_return co_await router.handle(request);
  } catch (const boost::system::system_error& e) {
    // A cancelled operation is expected when a connection is torn down, so it is logged at debug
    // level only.
    if (e.code() == asio::error::operation_aborted) {
      MIRVAK_DEBUG(kTarget, "http handler cancelled", {"method", request.method});
    } else {
      MIRVAK_ERROR(kTarget, "http handler failed", {"error", std::string(e.what())}, {"method", request.method},
                   {"path", std::string(request.path())});
    }
  } catch (const std::exception& e) {
    MIRVAK_ERROR(kTarget, "http handler failed", {"error", std::string(e.what())},
                 {"method", request.method}, {"path", std::string(request.path())});
  }
  // Reached only from the catch blocks.
  co_return Response(500);
}

}  // namespace mirvak::http
