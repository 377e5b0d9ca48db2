// The decoded plain-text body that body tests without ":raw" read: the
// message's text parts with transfer encoding removed and charsets converted
// to UTF-8 (or its HTML parts without markup when it has no text part).
// Callers compute it when Script::needs_body_text() says so and put it into
// MessageCtx::text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirvak::sieve {

// Most bytes of decoded text handed to a run by default.
inline constexpr std::size_t kMaxBodyTextBytes = 4 << 20;

std::string decoded_body_text(std::string_view raw, std::size_t cap = kMaxBodyTextBytes);

}  // namespace mirvak::sieve
