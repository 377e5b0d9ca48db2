// The errors of the ACME client: the transport's and the subsystem's, with
// their fixed display texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::acme {

// The transport error; display texts are fixed.
enum class HttpError { BadUrl, Connect, Io, ResponseTooLarge, Timeout };
std::string_view to_string(HttpError e) noexcept;

struct AcmeError {
  enum class Kind { Http, Crypto, Dns, Ca, Protocol, Timeout, Json };
  Kind kind;
  HttpError http = HttpError::Io;  // Http
  std::uint16_t status = 0;        // Ca
  std::string text;                // detail (Ca), message (Crypto, Dns, Json), constant (Protocol, Timeout)
  // The certificate key itself was refused: no request could be made with
  // it, or the authority refused the request as a bad CSR. Only then is
  // another key worth trying; any other failure is worth a later retry
  // with the same key.
  bool key_refused = false;

  static AcmeError from_http(HttpError e) { return {Kind::Http, e, 0, {}}; }
  static AcmeError crypto(std::string t) { return {Kind::Crypto, HttpError::Io, 0, std::move(t)}; }
  static AcmeError dns(std::string t) { return {Kind::Dns, HttpError::Io, 0, std::move(t)}; }
  static AcmeError ca(std::uint16_t s, std::string d) { return {Kind::Ca, HttpError::Io, s, std::move(d)}; }
  static AcmeError protocol(const char* t) { return {Kind::Protocol, HttpError::Io, 0, t}; }
  static AcmeError timeout(const char* t) { return {Kind::Timeout, HttpError::Io, 0, t}; }
  static AcmeError json(std::string t) { return {Kind::Json, HttpError::Io, 0, std::move(t)}; }

  // "http: io", "ca error 400: {…}", "protocol: …", "timeout waiting for …", …
  std::string to_string() const;
  friend bool operator==(const AcmeError&, const AcmeError&) = default;
};

}  // namespace mirvak::acme
