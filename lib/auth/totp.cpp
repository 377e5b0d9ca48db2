/*
 * Implements time-based one-time passwords for a second login factor, with the recovery codes and
 * the secret storage that go with them. A new secret is raw bytes: it goes to the authenticator
 * app as base32 inside a URI, and to storage sealed under a key derived from the master key. At
 * login the sealed text is opened with the same key and account id, and verify compares the typed
 * code with the HOTP values of the time steps around now. Nothing is remembered here: replay is
 * stopped only if the caller keeps the step verify returns and passes it back as last_step.
 */
#include "auth/totp.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/unicode.hpp"

namespace mirvak::auth::totp {

namespace {

// A character's position is its 5-bit value: A to Z are 0 to 25, and 2 to 7 are 26 to 31.
// base32_decode computes the same mapping from ranges, so the two must agree.
constexpr std::string_view kB32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Leaves out i, l, o, 0 and 1, which are easily confused. It is lower case because normalise_code
// lowers what is typed.
constexpr std::string_view kCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
// Domain separation of recovery-code digests (26 bytes).
constexpr std::string_view kRecoveryLabel{"mirvak totp recovery v1\0\0\0", 26};
// The label ends in three NUL bytes, which a view built without an explicit length would drop. Any
// change to the label changes every digest, so stored ones would no longer match.
static_assert(kRecoveryLabel.size() == 26);

// Keeps only ASCII letters and digits, lowered: "ABCDE-FGH23" and "abcde fgh23" both become
// "abcdefgh23".
std::string normalise_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

}  // namespace

std::string generate_secret() { return core::random_bytes(kSecretLen); }

// Writes no "=" padding. The single byte 0x66 (01100110) gives 01100, "M", and the remaining 110
// filled up to 11000, "Y": "MY".
std::string base32_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kB32[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kB32[(acc << (5 - bits)) & 31]);
  return out;
}

// Takes secrets as people type them: either case, with white space, hyphens and "=" skipped
// anywhere. Any other character gives nullopt, while empty text gives an empty string. Bits left
// over at the end are dropped, so "MY" gives back the one byte 0x66.
std::optional<std::string> base32_decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Read by code point, since Unicode white space can take several bytes. A malformed sequence
    // becomes U+FFFD, which is refused below.
    const auto d = core::decode_utf8_one(text.substr(i));
    const char32_t c = d.valid ? d.code_point : U'\uFFFD';
    // Moves on by at least one byte, so the loop always ends.
    i += d.length == 0 ? 1 : d.length;
    if (core::is_white_space(c) || c == U'-' || c == U'=') continue;
    unsigned v;
    if (c >= U'a' && c <= U'z') v = static_cast<unsigned>(c - U'a');
    else if (c >= U'A' && c <= U'Z') v = static_cast<unsigned>(c - U'A');
    else if (c >= U'2' && c <= U'7') v = static_cast<unsigned>(c - U'2') + 26;
    else return std::nullopt;
    acc = (acc << 5) | v;
    bits += 5;
    // At most 7 bits wait from before and 5 are added, so one character never completes more than
    // one byte.
    if (bits >= 8) {
      out.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

namespace {

std::string uri_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 0x7F give a table index from 0 to 15 in the shift below.
  for (unsigned char c : s) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '@';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// The algorithm, digits and period are literal text here and must agree with hotp, kDigits and
// kPeriod, or the app would show codes that verify refuses. A ":" inside a name is escaped as %3A,
// so the one between issuer and account stays the only separator.
std::string otpauth_uri(std::string_view issuer, std::string_view account, std::string_view secret) {
  return "otpauth://totp/" + uri_encode(issuer) + ":" + uri_encode(account) + "?secret=" +
         base32_encode(secret) + "&issuer=" + uri_encode(issuer) + "&algorithm=SHA1&digits=6&period=30";
}

std::string issuer_from_base_url(std::optional<std::string_view> base_url) {
  if (!base_url || base_url->empty()) return "Quorvel";
  std::string_view s = *base_url;
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  return std::string(s);
}

std::uint32_t hotp(std::string_view key, std::uint64_t counter, std::uint32_t digits) {
  const std::string mac = core::hmac_sha1(key, core::be64(counter));
  // The low four bits of the last byte pick a start from 0 to 15, so the four bytes read end at
  // index 18 at most, within the 20 of a SHA-1 MAC.
  const unsigned offset = static_cast<unsigned char>(mac[19]) & 0x0F;
  // The mask clears the top bit, leaving a 31-bit number. With six digits, 2147483647 gives
  // 483647.
  const std::uint32_t value = ((static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset])) & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 1])) << 16) |
                              (static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 2])) << 8) |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(mac[offset + 3]));
  if (digits == 0) return 0;
  std::uint64_t mod = 1;
  for (std::uint32_t i = 0; i < digits; ++i) mod *= 10;
  return static_cast<std::uint32_t>(value % mod);
}

// Accepts the current step and one on either side, for clocks that differ a little. With a
// 30-second period, now = 1700000000 is step 56666666, so 56666665 to 56666667 are tried.
// Characters other than digits are ignored, so "123 456" works.
Verified verify(std::string_view secret, std::string_view code, std::uint64_t now, std::uint64_t last_step) {
  std::string digits;
  for (char c : code)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() != kDigits) return {};
  const std::uint64_t current = now / kPeriod;
  for (int offset = -1; offset <= 1; ++offset) {
    // At step 0 there is no earlier step, and subtracting one would wrap around.
    if (offset < 0 && current == 0) continue;
    const std::uint64_t step = current + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    // A step is good once: with last_step 56666666, only 56666667 is still open in the example
    // above.
    if (step <= last_step) continue;
    char want[16];
    // Padded with zeros, as the comparison is of text: 42 has to be "000042".
    std::snprintf(want, sizeof want, "%06u", hotp(secret, step, kDigits));
    if (core::constant_time_equal(want, digits)) return Verified{true, step};
  }
  return {};
}

// Ten characters, one per random byte, in two groups of five such as "ab3de-fgh45". The hyphen is
// for reading only; recovery_hash drops it.
std::string generate_recovery_code() {
  const std::string bytes = core::random_bytes(10);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 5) out.push_back('-');
    out.push_back(kCodeAlphabet[static_cast<unsigned char>(bytes[i]) % kCodeAlphabet.size()]);
  }
  return out;
}

// Hashes the normalised code, so case, spaces and hyphens do not matter when it is typed back.
std::string recovery_hash(std::string_view code) {
  return core::sha256(std::string(kRecoveryLabel) + normalise_code(code));
}

namespace {

// Frees the context on every way out, including the early return when a tag does not match.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

constexpr std::size_t kNonce = 12;

// A key of its own for sealing, derived from the master key, so the master
// key itself is never used as a cipher key here.
std::string seal_key(std::string_view master) { return core::hmac_sha256(master, "mirvak totp secret sealing v1"); }

constexpr std::size_t kTag = 16;

}  // namespace

// The result is base64 of nonce, ciphertext and tag, in that order, which open_secret relies on.
// The nonce is new each time, so sealing the same secret twice gives different text. The account
// id is authenticated but not stored, so text moved to another account does not open.
std::string seal_secret(std::string_view key, std::string_view account_id, std::string_view secret) {
  const std::string nonce = core::random_bytes(kNonce);
  const std::string k = seal_key(key);
  CipherCtx ctx;
  std::string out(secret.size(), '\0');
  std::string tag(kTag, '\0');
  int len = 0;
  // The cipher is chosen first, without a key, because the nonce length must be set before the
  // nonce itself is given.
  EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr);
  EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // A null output marks this input as authenticated data only; it has to come before the secret.
  EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(account_id.data()),
                    static_cast<int>(account_id.size()));
  EVP_EncryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
  unsigned char fin[16];
  // GCM writes no further bytes here, but the tag can be fetched only after this call.
  EVP_EncryptFinal_ex(ctx.p, fin, &len);
  EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, tag.data());
  return core::base64_encode(nonce + out + tag);
}

// Returns nullopt for text that is not base64, is shorter than nonce and tag together (28 bytes),
// or fails authentication. Exactly 28 bytes is a sealed empty secret.
std::optional<std::string> open_secret(std::string_view key, std::string_view account_id, std::string_view sealed) {
  auto raw = core::base64_decode(sealed);
  if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
  const std::string k = seal_key(key);
  const std::string_view nonce = std::string_view(*raw).substr(0, kNonce);
  const std::string_view body = std::string_view(*raw).substr(kNonce, raw->size() - kNonce - kTag);
  std::string tag = raw->substr(raw->size() - kTag);
  CipherCtx ctx;
  std::string out(body.size(), '\0');
  int len = 0;
  EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr);
  EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(account_id.data()),
                    static_cast<int>(account_id.size()));
  EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
  EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
  unsigned char fin[16];
  // This is where the tag is compared, so it must be set beforehand and the decrypted bytes must
  // not be used until it succeeds. A different key, account id or altered byte ends here.
  if (EVP_DecryptFinal_ex(ctx.p, fin, &len) != 1) return std::nullopt;
  return out;
}

}  // namespace mirvak::auth::totp
