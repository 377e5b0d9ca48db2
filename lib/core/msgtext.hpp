// Small message text helpers shared by the front ends:
//   mime::boundary_for   a multipart boundary that cannot occur in the content
//   mime::strip_bcc      the message without its Bcc header fields
//   received::count      the number of Received header fields (hop-count loop guard)
//   logsafe::Addr        a mail address in log events, whole or pseudonymised
// All are pure byte operations; only logsafe reads the environment
// (MIRVAK_LOG_ADDRESSES, once per process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mirvak::core {

// FNV-1a, 64-bit (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
std::uint64_t fnv1a64(std::string_view bytes);
// Low 32 bits of the digest XOR its high 32 bits.
inline std::uint32_t fnv1a32_fold(std::string_view bytes) {
  std::uint64_t h = fnv1a64(bytes);
  return std::uint32_t(h) ^ std::uint32_t(h >> 32);
}

namespace mime {

// Where the header block of a raw message ends: the offset of its first
// empty line, so that the block keeps the line ending of its last field;
// npos when the message has no empty line (then every line is a header
// line). Lines end at LF; a line is empty when nothing but an optional CR
// stands before its LF. A message whose first line is empty has an empty
// header block (0). Every helper that looks for the end of a message's
// header fields uses this one rule.
std::size_t header_block_end(std::string_view message);

// "=-=mirvak-" label "-" <16 hex digits of FNV-1a 64 of content> "-" <n in hex> "=-="
// with the smallest n from 0 up whose boundary does not occur in `content`.
std::string boundary_for(std::string_view label, std::string_view content);
// The same with the content digest given (boundary_for passes fnv1a64(content)).
std::string boundary_with_digest(std::string_view label, std::uint64_t digest,
                                 std::string_view content);

// The message with every Bcc header field (and its continuation lines)
// removed from the header block (header_block_end; the whole message when it
// has no empty line); every other byte is kept exactly. A field name followed
// by white space before its colon ("Bcc :") is a Bcc field too.
std::string strip_bcc(std::string_view message);

}  // namespace mime

namespace received {

// The number of lines of the header block (header_block_end; the whole
// message when it has no empty line) that begin with "Received:", compared
// ignoring ASCII case.
std::uint64_t count(std::string_view message);

}  // namespace received

namespace logsafe {

// The process-wide choice: true when addresses are pseudonymised in logs.
// Decided from MIRVAK_LOG_ADDRESSES at the first call and never re-read,
// unless start-up decides it first with set_redacted (log::install does, from
// the environment it is given).
bool redacted();
void set_redacted(bool redact);
// The rule behind it: redacted only for exactly "redacted".
bool redacted_from(std::optional<std::string_view> env_value);

// Writes `address` whole, or with its local part replaced by 8 hex digits of
// the 32-bit fold of its FNV-1a digest (the whole text when it has no usable
// "@"); the domain stays readable.
std::string render(std::string_view address, bool redact);

// A borrowed address wrapped for display in log events.
class Addr {
 public:
  explicit Addr(std::string_view address) : address_(address) {}
  std::string_view raw() const { return address_; }
  std::string to_string() const { return render(address_, redacted()); }

 private:
  std::string_view address_;
};

inline std::ostream& operator<<(std::ostream& os, const Addr& a) { return os << a.to_string(); }

}  // namespace logsafe
}  // namespace mirvak::core

template <>
struct fmt::formatter<mirvak::core::logsafe::Addr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const mirvak::core::logsafe::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
