/*
 * Turns admin errors into HTTP answers: errors the caller can act on keep their text, the others
 * are logged and answered with a fixed one.
 */
#include "adminapi/problem.hpp"

#include "core/log.hpp"

#include <string>

namespace mirvak::adminapi {

http::Response problem_of(const admin::AdminError& error) {
  // Without a default case compilers can warn about a new Kind; unhandled, it takes the logged 500
  // path.
  switch (error.kind) {
    case admin::AdminError::Kind::Invalid: return http::Response::problem(400, "invalid request", error.text);
    case admin::AdminError::Kind::Conflict: return http::Response::problem(409, "conflict", error.text);
    case admin::AdminError::Kind::Fdb:
    case admin::AdminError::Kind::Dns:
    case admin::AdminError::Kind::Internal: break;
  }
  MIRVAK_ERROR("mirvak_admin", "admin api internal error", {"error", error.to_string()});
  return http::Response::problem(500, "internal error", "the request could not be processed");
}

http::Response not_found(std::string_view kind, std::string_view id) {
  std::string detail(kind);
  detail += ' ';
  detail += id;
  detail += " does not exist";
  return http::Response::problem(404, "not found", detail);
}

}  // namespace mirvak::adminapi
