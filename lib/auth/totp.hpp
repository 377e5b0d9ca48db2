// Time-based one-time passwords (RFC 6238 over HOTP, RFC 4226), single-use
// recovery codes, and the sealing of stored TOTP secrets: the pure half of
// the second factor. Parameters: 20-byte secrets, HMAC-SHA-1, 6 digits,
// 30-second steps, one step either side of the current one accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::auth::totp {

inline constexpr std::size_t kSecretLen = 20;
inline constexpr std::uint64_t kPeriod = 30;
inline constexpr unsigned kDigits = 6;
inline constexpr std::size_t kRecoveryCodes = 10;

// 20 bytes from the operating system's random source.
std::string generate_secret();
// RFC 4648 base32, upper case, no padding.
std::string base32_encode(std::string_view bytes);
// Skips white space, "-" and "="; accepts lower case; nullopt on any other
// character outside the alphabet.
std::optional<std::string> base32_decode(std::string_view text);
// otpauth://totp/<issuer>:<account>?secret=...&issuer=...&algorithm=SHA1&digits=6&period=30
std::string otpauth_uri(std::string_view issuer, std::string_view account, std::string_view secret);
// The enrolment issuer for a JMAP base URL (unset or empty: "Quorvel").
std::string issuer_from_base_url(std::optional<std::string_view> base_url);

std::uint32_t hotp(std::string_view key, std::uint64_t counter, std::uint32_t digits);

struct Verified {
  bool accepted = false;
  std::uint64_t step = 0;  // meaningful only when accepted
};
// Accepts a 6-digit code (other characters dropped) for the steps around
// `now` that lie above `last_step`.
Verified verify(std::string_view secret, std::string_view code, std::uint64_t now, std::uint64_t last_step);

// "abcde-fghjk": ten characters of the unambiguous alphabet around a dash.
std::string generate_recovery_code();
// The 32-byte digest a recovery code is stored under (case, dashes and
// spaces do not matter).
std::string recovery_hash(std::string_view code);

// Seals a TOTP secret for storage under a 32-byte key (AES-256-GCM, random
// nonce, bound to the account id): base64 of nonce, ciphertext and tag.
std::string seal_secret(std::string_view key, std::string_view account_id, std::string_view secret);
// The secret, or nullopt when the text was not sealed under this key for
// this account.
std::optional<std::string> open_secret(std::string_view key, std::string_view account_id,
                                       std::string_view sealed);

}  // namespace mirvak::auth::totp
