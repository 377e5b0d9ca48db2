// Test helper: RSA and EC keys and a set of JSON Web Tokens minted once per
// test process with python3-jwt and python3-cryptography, around a fixed time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "auth/oauth.hpp"

namespace mirvak::auth::testing {

inline constexpr std::uint64_t kNow = 1700000000;

struct Minted {
  Jwks jwks;
  std::map<std::string, std::string> tokens;
  std::string keys_json;
};

// Issuer "https://id.example", audience "mirvak", address " Alice@Example.ORG ".
const Minted& minted();

}  // namespace mirvak::auth::testing
