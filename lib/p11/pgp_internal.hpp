// The OpenPGP side of the key ring, on librnp (one FFI object per call, so
// any number of threads may call at once).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "p11/keys.hpp"

namespace mirvak::p11::pgp {

// The text reads as an armoured OpenPGP transferable secret key.
bool holds_secret_key(std::string_view text);

// The text is one armoured public key block and nothing else, and the
// block holds one public key with its user identities, subkeys and
// signatures: every packet is looked at. Secret key packets anywhere give
// PrivateKey; anything else out of place Invalid with what was found.
std::expected<void, KeyError> check_single_public_key(std::string_view text);

// Every RSA key of the certificate (primary and subkeys) has at least 2048
// bits; else Unusable "that key's RSA key is N bits; 2048 is the minimum."
std::expected<void, KeyError> check_key_sizes(std::string_view text);

// Reads an armoured public key and verifies its self-signatures and subkey
// binding signatures; gives the primary key's fingerprint (upper-case hex).
// Invalid with the reader's description, or Unusable "key bindings do not
// verify: ...".
std::expected<std::string, KeyError> check_public_key(std::string_view text);

// What an armoured OpenPGP message holds, from its packet headers alone: the
// key IDs its public-key encrypted session keys name (upper-case hex) and
// whether it is an encrypted message (session keys, then one encrypted data
// packet, nothing readable).
struct MessageShape {
  bool encrypted = false;
  std::vector<std::string> recipients;
};
MessageShape inspect_message(std::string_view armored);

}  // namespace mirvak::p11::pgp
