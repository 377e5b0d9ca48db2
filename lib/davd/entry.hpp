// The pure steps of DAV request entry: HTTP Basic credentials from the
// Authorization header and the confinement of a path to the caller's own
// account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dav/path.hpp"
#include "http/message.hpp"

namespace mirvak::davd {

inline constexpr std::string_view kBasicChallenge = "Basic realm=\"Quorvel DAV\"";

struct BasicCredentials {
  std::string user;
  std::string secret;  // everything after the first ':'
  friend bool operator==(const BasicCredentials&, const BasicCredentials&) = default;
};

// "Basic " (exactly), then canonical standard base64 of UTF-8 "user:secret";
// anything else is no credentials.
std::optional<BasicCredentials> basic_credentials(const http::Headers& headers);

// Root passes; every other location must name the caller's own address
// (ASCII letters folded, equal lengths).
bool confined_to(const dav::DavUrl& url, std::string_view address);

}  // namespace mirvak::davd
