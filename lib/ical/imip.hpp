// The mail form of an iTIP message (iMIP, RFC 6047): a complete message with
// a plain-text and HTML summary and the calendar as a text/calendar part
// carrying the method; and the content-line folding, base64 and HTML
// escaping it uses. Nothing here fails; nothing is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ical/itip.hpp"

namespace mirvak::ical::imip {

struct ImipMessage {
  std::string from;             // the envelope sender, unchanged
  std::vector<std::string> to;  // the envelope recipients, in order
  std::string data;             // the message, CR LF line ends
};

enum class Layout {
  Attachment,  // multipart/mixed: the summaries as alternatives, the calendar attached (invite.ics)
  Inline,      // multipart/alternative: plain summary and the calendar part
};

// `date`: a UTC stamp (YYYYMMDDTHHMMSSZ); `domain`: of the Message-ID.
// Header text (sender, recipients, domain) has CR, LF and NUL removed, so
// no input adds a header field.
ImipMessage build_message(itip::Method method, std::string_view calendar, std::string_view sender,
                          const std::vector<std::string>& recipients, std::string_view summary,
                          std::string_view domain, std::string_view date);
ImipMessage build_message_with_layout(itip::Method method, std::string_view calendar, std::string_view sender,
                                      const std::vector<std::string>& recipients, std::string_view summary,
                                      std::string_view domain, std::string_view date, Layout layout);

// Content lines (cut at CR LF; empty ones dropped) folded at 75 octets with
// CR LF and one space, never inside a UTF-8 character; every line ends in CR LF.
std::string fold(std::string_view text);
std::string base64(std::string_view bytes);
// base64 in lines of 76 characters joined by CR LF (no CR LF after the last).
std::string base64_wrapped(std::string_view bytes);
std::string escape_html(std::string_view text);

// FNV-1a, 64 bits, as 16 lower-case hex digits.
std::string fnv1a_hex(std::string_view bytes);

}  // namespace mirvak::ical::imip
