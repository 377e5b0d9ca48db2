// Digests, MACs and randomness over OpenSSL, and the text of its errors.
// Digests are returned as raw bytes (32 for SHA-256, 20 for SHA-1); use
// hex_encode for text forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvak::core {

std::string sha256(std::string_view data);
std::string sha1(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha1(std::string_view key, std::string_view data);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finish();  // 32 raw bytes; the object must not be updated afterwards

 private:
  void* ctx_;
};

// Bytes from the operating system's cryptographic random source. Aborts the
// process if the source fails: nothing sensible can continue without it.
std::string random_bytes(std::size_t n);

// Compares in time that depends only on the lengths, never on the contents.
bool constant_time_equal(std::string_view a, std::string_view b);

// The text of the oldest error in this thread's OpenSSL error queue
// (ERR_error_string_n), `fallback` when the queue is empty; the queue is
// emptied.
std::string openssl_error(std::string_view fallback);

}  // namespace mirvak::core
