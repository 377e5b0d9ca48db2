// MasterKey: the 32-byte key under which private key material kept in the
// store (DKIM private keys, zone keys) is sealed with ChaCha20-Poly1305.
//
// A sealed value is nonce (12 random bytes) || ciphertext || tag (16 bytes):
// always 28 bytes longer than the plaintext. The caller's associated data
// binds a sealed value to its place (tenant, domain, selector...), so a value
// copied elsewhere does not open. The key itself lives only in a file of 64
// hex digits; it is never logged, stored or sent anywhere.
//
// KeyError is the error of the master key and of the key stores built on it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mirvak::admin {

class KeyError {
 public:
  enum class Kind { MasterUnavailable, DecryptFailed, Unreadable, StorageFailed };

  static KeyError master_unavailable(std::string t) { return {Kind::MasterUnavailable, std::move(t)}; }
  static KeyError decrypt_failed(std::string t) { return {Kind::DecryptFailed, std::move(t)}; }
  static KeyError unreadable(std::string t) { return {Kind::Unreadable, std::move(t)}; }
  static KeyError storage_failed(std::string t) { return {Kind::StorageFailed, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The kind's template with the text put in, e.g.
  // "stored zone-key record is not readable: dkim record has no active key".
  std::string to_string() const;

  friend bool operator==(const KeyError&, const KeyError&) = default;

 private:
  KeyError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

class MasterKey {
 public:
  // Reads the whole file as UTF-8 text and hands it to from_hex. A read
  // failure is MasterUnavailable "{path}: {reason}".
  static std::expected<MasterKey, KeyError> from_file(const std::string& path);
  // 64 hex digits (either case) after trimming white space.
  static std::expected<MasterKey, KeyError> from_hex(std::string_view text);

  std::expected<std::string, KeyError> seal(std::string_view aad, std::string_view plaintext) const;
  // DecryptFailed "too short" under 12 bytes; otherwise every failure (wrong
  // key, tampering, other associated data, truncation) gives the same text.
  std::expected<std::string, KeyError> open(std::string_view aad, std::string_view sealed) const;

 private:
  struct Key;
  explicit MasterKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

}  // namespace mirvak::admin
