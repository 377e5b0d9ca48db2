// The shapes and digests of the two kinds of secret a client may present in
// place of the account password: application passwords (20 characters of an
// unambiguous alphabet, handed out in five groups of four) and portal session
// tokens (43 characters). Neither is ever stored: records are keyed by a
// domain-separated SHA-256 digest of the secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::admin {

// Dav: calendars and address books; Calendar and Contacts: one of them.
enum class AppScope : std::uint8_t { Mail, Dav, Calendar, Contacts };
std::string_view app_scope_name(AppScope s);  // "mail", "dav", "calendar", "contacts"
// Whether a password holding `held` may be used where `needed` is asked
// for: the same scope; "dav" covers "calendar" and "contacts"; and where
// any DAV scope will do (discovery), "calendar" and "contacts" count too.
bool scope_admits(AppScope held, AppScope needed);

namespace apppw {

// A new secret: "abcd efgh jkmn pqrs tuvw".
std::string generate_secret();
// Exactly 20 alphabet characters, ignoring white space, "-" and letter case.
bool looks_like_secret(std::string_view text);
// The 32-byte digest the record is stored under.
std::string secret_hash(std::string_view text);
// The first four digest bytes in lower-case hexadecimal.
std::string app_password_id(std::string_view digest);
// "mail", "dav", "calendar", "contacts" (trimmed, any case).
std::optional<AppScope> parse_scope(std::string_view text);

}  // namespace apppw

namespace session {

inline constexpr std::uint64_t kLifetimeSecs = 43200;
inline constexpr std::size_t kTokenLen = 43;

// 43 characters of the token alphabet.
std::string generate_token();
// Exactly 43 bytes, each of the token alphabet.
bool looks_like_session_token(std::string_view text);
// The 32-byte digest of the token, trimmed of white space.
std::string session_hash(std::string_view token);

}  // namespace session

}  // namespace mirvak::admin
