// "Received" trace header fields the SMTP component writes itself, the count
// of those a message already carries (the loop guard of forwarded copies),
// and the date format of generated header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::smtp {

// Copies that leave the server are not sent once the bytes carry this many
// "Received" fields.
inline constexpr std::size_t kMaxReceivedHops = 25;

// Whether and how the submission trace header is written.
enum class SubmissionTrace { Off, Private, Full };
// "off" (and anything unknown) -> Off, "private" or "on" -> Private, "full" -> Full.
SubmissionTrace submission_trace_from(std::string_view word);

// Negotiated TLS facts of a connection.
struct TlsFacts {
  std::string cipher;
  std::optional<std::string> group;
};

// The name of a TLS cipher suite by its two-byte code: the registered
// names of the suites in common use, else "0x" and four upper-case hex
// digits.
std::string tls_cipher_name(std::uint16_t code);
// The name of a key-exchange group by its registered code; none for a code
// outside the common ones.
std::optional<std::string> tls_group_name(std::uint16_t code);

// Seconds since the epoch now; 0 before it.
std::uint64_t now_secs();

// "Thu, 01 Jan 1970 00:00:00" (UTC, no zone).
std::string fmt_imf_gmt(std::uint64_t secs);

// Only A-Z a-z 0-9 - . : kept, at most 128 of them; "unknown" when none.
std::string received_token(std::string_view text);

// The submission trace header (ends with CR LF); empty when `mode` is Off.
std::string submission_received_header(std::string_view host, std::string_view helo, std::string_view client,
                                       const std::optional<TlsFacts>& tls, bool authenticated,
                                       SubmissionTrace mode, std::uint64_t time);

// "Received: by <host> (Quorvel) with ESMTP id <id>;\r\n\t<date> +0000\r\n", dated now.
std::string forward_received_header(std::string_view host, std::string_view id);

// Lines of the header section that begin with "Received:" in any case.
std::size_t count_received_headers(std::string_view message);

}  // namespace mirvak::smtp
