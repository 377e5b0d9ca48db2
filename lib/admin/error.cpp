/*
 * Turns a store error into an admin error that keeps only its message, and renders an error as its
 * kind's prefix plus text, leaving existing_id out.
 */
#include "admin/error.hpp"

#include "kv/error.hpp"

namespace mirvak::admin {

AdminError::AdminError(const kv::Error& e) : kind(Kind::Fdb), text(e.message()) {}

std::string AdminError::to_string() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::Fdb: prefix = "fdb: "; break;
    case Kind::Dns: prefix = "dns: "; break;
    case Kind::Invalid: prefix = "invalid: "; break;
    case Kind::Conflict: prefix = "conflict: "; break;
    case Kind::Internal: prefix = "internal: "; break;
  }
  std::string out(prefix);
  out += text;
  return out;
}

}  // namespace mirvak::admin
