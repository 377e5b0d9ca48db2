/*
 * Turns hex text into a 32-byte key and uses that key to seal and open byte strings with
 * ChaCha20-Poly1305 through OpenSSL. from_file reads the text and passes it to from_hex, which
 * checks and decodes it into a Key that copies of a MasterKey share by pointer. seal builds nonce,
 * ciphertext and tag in one buffer, and open takes the same layout apart, so both depend on the
 * same three lengths. Failures come back as KeyError values, and to_string wraps their text in a
 * sentence for the kind.
 */
#include "admin/dkimkeys/master_key.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace mirvak::admin {

namespace {

// The cipher takes a 256-bit key, a 96-bit nonce and a 128-bit tag. seal and open derive their
// offsets from these lengths, so changing one makes values already stored unreadable.
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::string_view kOpenFailed = "AEAD open failed (wrong master key, or a ciphertext moved between slots)";
constexpr std::string_view kCipherFailed = "cipher failure";

// Lets unique_ptr release the context on every return path of seal and open.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A byte shown the way a character literal is: quoted, control characters escaped.
std::string char_literal(unsigned char c) {
  switch (c) {
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // A byte above 0x7f reads as the code point of the same value.
  std::string out = "'";
  // Two-byte UTF-8: the top two bits go into the lead byte and the low six into the second. 0xe9
  // becomes 0xc3 0xa9.
  out.push_back(static_cast<char>(0xc0 | (c >> 6)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  out.push_back('\'');
  return out;
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; from_hex tests for the negative value
// before it does arithmetic with the result.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Held through a shared_ptr, so the bytes exist once however often a MasterKey is copied, and are
// wiped when the last copy goes.
struct MasterKey::Key {
  std::array<unsigned char, kKeyLen> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string KeyError::to_string() const {
  switch (kind_) {
    case Kind::MasterUnavailable: return "master key unavailable: " + text_;
    case Kind::DecryptFailed:
      return "stored zone key did not decrypt (" + text_ +
             "); REFUSING to regenerate \u2014 check MIRVAK_DNS_MASTER_KEY_FILE before anything else";
    case Kind::Unreadable: return "stored zone-key record is not readable: " + text_;
    case Kind::StorageFailed: return "zone-key storage failed: " + text_;
  }
  return text_;
}

std::expected<MasterKey, KeyError> MasterKey::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(KeyError::master_unavailable(path + ": " + std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(KeyError::master_unavailable(path + ": " + std::strerror(errno)));
  // Checked before parsing, so that a binary file is reported as such and not as a bad hex digit
  // at some position.
  if (!core::is_valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(KeyError::master_unavailable(path + ": stream did not contain valid UTF-8"));
  }
  auto key = from_hex(text);
  // from_hex decodes into buffers of its own and its result does not refer to the text, so the
  // digits can be wiped before returning.
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

std::expected<MasterKey, KeyError> MasterKey::from_hex(std::string_view text) {
  text = core::trim_white_space(text);
  // With an even length, text[i + 1] in the loop below is in range. Positions in the error texts
  // count from 0 in the trimmed text, not in the raw input.
  if (text.size() % 2 != 0) return std::unexpected(KeyError::master_unavailable("not hex: Odd number of digits"));
  auto key = std::make_shared<Key>();
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = static_cast<unsigned char>(text[i]);
    const auto lo = static_cast<unsigned char>(text[i + 1]);
    if (hex_value(hi) < 0)
      return std::unexpected(
          KeyError::master_unavailable(fmt::format("not hex: Invalid character {} at position {}", char_literal(hi), i)));
    if (hex_value(lo) < 0)
      return std::unexpected(KeyError::master_unavailable(
          fmt::format("not hex: Invalid character {} at position {}", char_literal(lo), i + 1)));
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    decoded.push_back(static_cast<char>(hex_value(hi) * 16 + hex_value(lo)));
  }
  // The length is judged after the digits, so a bad character is reported first even in a text of
  // the wrong length. Empty input gets here and reports "got 0".
  if (decoded.size() != kKeyLen) {
    const auto n = decoded.size();
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return std::unexpected(KeyError::master_unavailable(fmt::format("need 32 bytes (64 hex chars), got {}", n)));
  }
  std::memcpy(key->bytes.data(), decoded.data(), kKeyLen);
  OPENSSL_cleanse(decoded.data(), decoded.size());
  if (EVP_chacha20_poly1305() == nullptr)
    return std::unexpected(KeyError::master_unavailable(std::string(kCipherFailed)));
  return MasterKey(std::move(key));
}

std::expected<std::string, KeyError> MasterKey::seal(std::string_view aad, std::string_view plaintext) const {
  std::string out(kNonceLen + plaintext.size() + kTagLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // A nonce must not repeat under the same key, because equal nonces give equal key streams. Each
  // call draws a new one, straight into the front of the result.
  if (RAND_bytes(p, static_cast<int>(kNonceLen)) != 1)
    return std::unexpected(KeyError::storage_failed(std::string(kCipherFailed)));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, then associated data before any
  // plaintext. The tag can be read only after the final call. This is a stream cipher, so the
  // ciphertext is as long as the plaintext and the tag starts at 12 + plaintext.size(). The first
  // failing step stops the chain.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_->bytes.data(), p) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())) == 1) &&
      (plaintext.empty() ||
       EVP_EncryptUpdate(ctx.get(), p + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                         static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), p + kNonceLen + plaintext.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                          p + kNonceLen + plaintext.size()) == 1;
  if (!ok) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(KeyError::storage_failed(std::string(kCipherFailed)));
  }
  return out;
}

std::expected<std::string, KeyError> MasterKey::open(std::string_view aad, std::string_view sealed) const {
  if (sealed.size() < kNonceLen) return std::unexpected(KeyError::decrypt_failed("too short"));
  const auto fail = [] { return std::unexpected(KeyError::decrypt_failed(std::string(kOpenFailed))); };
  // Also keeps the subtraction for n from wrapping. Exactly 28 bytes is valid and means an empty
  // plaintext.
  if (sealed.size() < kNonceLen + kTagLen) return fail();
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t n = sealed.size() - kNonceLen - kTagLen;
  std::string out(n, '\0');
  std::array<unsigned char, kTagLen> tag{};
  std::memcpy(tag.data(), p + kNonceLen + n, kTagLen);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag has to be set before the final call, which compares it. The update step has already
  // written plaintext to out by then, so out must not be used unless the whole chain succeeds.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_->bytes.data(), p) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())) == 1) &&
      (n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, p + kNonceLen,
                                   static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    // May hold decrypted bytes whose tag did not match.
    OPENSSL_cleanse(out.data(), out.size());
    return fail();
  }
  return out;
}

}  // namespace mirvak::admin
