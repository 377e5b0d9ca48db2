// At-rest encryption of stored mail to each account holder's own keys: what
// happens to one copy the store is about to keep (decide), and the sealed
// message that replaces it (seal).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "p11/keys.hpp"

namespace mirvak::p11 {

enum class CopyDecision { StorePlain, AlreadyProtected, Encrypt, Refuse };

// Not required: StorePlain. A message already encrypted by its sender to one
// of the recipients' keys: AlreadyProtected. Otherwise Encrypt when there are
// recipients, Refuse when there are none.
CopyDecision decide(bool required, const std::optional<Recipients>& recipients, std::string_view message);

// The OpenPGP/MIME or S/MIME message carrying the encrypted plain message.
std::expected<std::string, KeyError> seal(const Recipients& recipients, std::string_view plain);

}  // namespace mirvak::p11
