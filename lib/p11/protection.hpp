// Whether a message arrives already protected by its sender. The top
// Content-Type names a claim (signed, encrypted, neither); a claim of
// encryption is believed only when the body really is ciphertext for one of
// the account's own keys: an OpenPGP/MIME entity (or a bare armoured
// message) whose session keys name one of the account's OpenPGP keys and
// that holds nothing but session keys and encrypted data, or S/MIME
// enveloped data with a key-transport recipient for one of the account's
// certificates.
#pragma once

#include <string>
#include <string_view>

#include "p11/keys.hpp"

namespace mirvak::p11::protection {

enum class Protection { Signed, Encrypted, Unprotected };

// The value of the first Content-Type field of the header (at most its first
// 65536 bytes, CR LF folding undone), trimmed; empty when there is none.
std::string top_content_type(std::string_view message);

Protection sender_protection(std::string_view content_type);

// The message's body is ciphertext for one of the recipients' keys.
bool encrypted_for(std::string_view message, const Recipients& recipients);

}  // namespace mirvak::p11::protection
