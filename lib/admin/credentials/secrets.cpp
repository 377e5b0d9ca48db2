#include "admin/credentials/secrets.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::admin {

namespace {

constexpr std::string_view kAppAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
// Domain separation of application-password digests: 17 characters and a zero byte.
constexpr std::string_view kAppLabel{"mirvak app passwd\0", 18};
static_assert(kAppLabel.size() == 18);
constexpr std::string_view kTokenAlphabet = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kTokenAlphabet.size() == 57);
// Domain separation of session-token digests (20 bytes).
constexpr std::string_view kSessionLabel{"mirvak session v1\0\0\0", 20};
static_assert(kSessionLabel.size() == 20);

}  // namespace

std::string_view app_scope_name(AppScope s) {
  switch (s) {
    case AppScope::Mail: return "mail";
    case AppScope::Dav: return "dav";
    case AppScope::Calendar: return "calendar";
    case AppScope::Contacts: return "contacts";
  }
  return "mail";
}

bool scope_admits(AppScope held, AppScope needed) {
  if (held == needed) return true;
  const auto one_dav = [](AppScope s) { return s == AppScope::Calendar || s == AppScope::Contacts; };
  if (held == AppScope::Dav) return one_dav(needed);
  return needed == AppScope::Dav && one_dav(held);
}

namespace apppw {

std::string generate_secret() {
  const std::string bytes = core::random_bytes(20);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(kAppAlphabet[static_cast<unsigned char>(bytes[i]) % kAppAlphabet.size()]);
  }
  return out;
}

bool looks_like_secret(std::string_view text) {
  std::size_t seen = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = core::decode_utf8_one(text.substr(i));
    i += d.length;
    if (!d.valid) return false;
    char32_t c = d.code_point;
    if (core::is_white_space(c) || c == U'-') continue;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    if (c > 0x7F || kAppAlphabet.find(static_cast<char>(c)) == std::string_view::npos) return false;
    if (++seen > 20) return false;
  }
  return seen == 20;
}

std::string secret_hash(std::string_view text) {
  std::string norm(kAppLabel);
  for (char c : text) {
    const char l = core::ascii_lower(c);
    if (core::is_ascii_lower(l) || (l >= '0' && l <= '9')) norm.push_back(l);
  }
  return core::sha256(norm);
}

std::string app_password_id(std::string_view digest) { return core::hex_encode(digest.substr(0, 4)); }

std::optional<AppScope> parse_scope(std::string_view text) {
  const std::string_view t = core::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  const std::string lower = core::ascii_lower(t);
  if (lower == "mail") return AppScope::Mail;
  if (lower == "dav") return AppScope::Dav;
  if (lower == "calendar") return AppScope::Calendar;
  if (lower == "contacts") return AppScope::Contacts;
  return std::nullopt;
}

}  // namespace apppw

namespace session {

std::string generate_token() {
  const std::string bytes = core::random_bytes(kTokenLen);
  std::string out;
  for (unsigned char b : bytes) out.push_back(kTokenAlphabet[b % kTokenAlphabet.size()]);
  return out;
}

bool looks_like_session_token(std::string_view text) {
  if (text.size() != kTokenLen) return false;
  for (char c : text)
    if (kTokenAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string session_hash(std::string_view token) {
  return core::sha256(std::string(kSessionLabel) + std::string(core::trim_white_space(token)));
}

}  // namespace session

}  // namespace mirvak::admin
