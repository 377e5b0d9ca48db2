// Mailbox names on the wire. Paths are stored as UTF-8; a client that has
// not enabled UTF8=ACCEPT reads and writes them in modified UTF-7 (the IMAP
// form of UTF-7: "&" shifts into base64 of UTF-16 with "," for "/", "-"
// shifts back, "&-" is a literal "&"). A session that enabled UTF8=ACCEPT
// uses UTF-8 both ways.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::imap {

// UTF-8 text in modified UTF-7. Printable ASCII other than "&" stands for
// itself; every other character goes into a base64 run. Ill-formed UTF-8
// octets are encoded as U+FFFD.
std::string encode_mailbox_utf7(std::string_view utf8);

// Modified UTF-7 back to UTF-8; none when the text is not well-formed: an
// octet outside printable ASCII, a run not closed by "-", a character
// outside base64, leftover bits that are not zero or do not fit, an
// unpaired surrogate, NUL, or printable ASCII spelled in base64 (it has
// exactly one spelling).
std::optional<std::string> decode_mailbox_utf7(std::string_view wire);

// A stored path as the client must see it.
std::string mailbox_name_out(std::string_view path, bool utf8_enabled);

// A name as the client wrote it, as the stored UTF-8 path; the error is a
// tagged-reply text without the tag.
std::expected<std::string, std::string> mailbox_name_in(std::string_view wire, bool utf8_enabled);

inline constexpr std::string_view kBadMailboxEncoding = "BAD mailbox name is not valid modified UTF-7";

}  // namespace mirvak::imap
