// AdminError: the error value of every registry and admin operation.
//
// Its display text is the kind's prefix followed by the message: "fdb: ",
// "dns: ", "invalid: ", "conflict: " or "internal: ". The admin API answers
// Invalid with 400, Conflict with 409 (the detail as the problem's detail;
// the existing id is never shown) and the others with 500.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace mirvak::kv {
class Error;
}

namespace mirvak::admin {

struct AdminError {
  enum class Kind { Fdb, Dns, Invalid, Conflict, Internal };

  Kind kind = Kind::Internal;
  // The message (Conflict: the detail text).
  std::string text;
  // Conflict only: the id of the existing resource; empty where none is named.
  std::string existing_id;

  AdminError() = default;
  AdminError(Kind k, std::string t, std::string existing = {})
      : kind(k), text(std::move(t)), existing_id(std::move(existing)) {}
  // A store failure after the retry loop gave up: Fdb with the error's text.
  AdminError(const kv::Error& e);  // NOLINT: implicit, so MIRVAK_TRY converts

  static AdminError fdb(std::string t) { return {Kind::Fdb, std::move(t)}; }
  static AdminError dns(std::string t) { return {Kind::Dns, std::move(t)}; }
  static AdminError invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
  static AdminError conflict(std::string detail, std::string existing = {}) {
    return {Kind::Conflict, std::move(detail), std::move(existing)};
  }
  static AdminError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  // "invalid: password too short (min 8 chars)"
  std::string to_string() const;

  friend bool operator==(const AdminError&, const AdminError&) = default;
};

}  // namespace mirvak::admin
