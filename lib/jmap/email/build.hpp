// The message an Email/set creation object describes, composed with the
// shared MIME builder (mime/builder.hpp).
//
// Header fields, in this order: Date (from "sentAt", else the received
// time), From, Sender, To, Cc, Bcc, Reply-To, Subject, In-Reply-To,
// References, Message-ID (the client's "messageId", else generated), the
// fields of "header:{name}[:as{Form}][:all]" properties in property order,
// MIME-Version and the body's Content-Type. A field is given once: a
// "header:" property for a field a member also writes, or two for one
// field, are refused, as are "header:" properties for MIME-Version and
// Content-* (written from the body). Every value is checked against its
// form (message ids, addresses, dates, URLs); CR, LF, NUL and other controls
// are refused in header values, and the builder folds them. The body is the first "textBody" and/or "htmlBody"
// part's text from "bodyValues" (multipart/alternative when both), wrapped
// in multipart/mixed with one part per attachment when there are any.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap::build {

// One fetched attachment.
struct Attachment {
  std::string file_name;
  std::string media_type;
  std::string content;
  std::optional<std::string> content_id;
  bool inline_disposition = false;
};

// A refusal: the creation property it concerns and, except for members the
// builder does not accept, a description.
struct Refusal {
  std::string property;
  std::optional<std::string> description;
};

inline constexpr std::size_t kMaxFieldValue = 8192;
inline constexpr std::size_t kMaxMessageBytes = 104857600;

// The message octets (CRLF line ends). `date` goes into the Date field and
// the Message-ID, whose domain is `host`.
std::expected<std::string, Refusal> build_message(const boost::json::value& object, std::int64_t date,
                                                  std::string_view host, const std::vector<Attachment>& attachments);

// A message id (without its angle brackets) that can be written between
// "<" and ">" as it stands: not empty, UTF-8, no white space, no control
// character and no angle bracket. Ids stored mail already carries are taken
// as they are, so the RFC 5322 msg-id grammar is not enforced beyond this.
bool safe_message_id(std::string_view id);

// An attachment's file name as written: controls, "/" and "\" dropped, at
// most 120 characters, white space then dots trimmed; "attachment.bin" when
// nothing is left.
std::string clean_file_name(std::string_view name);
// An attachment's media type: the lower-cased type/subtype before any ";",
// or application/octet-stream when it is not a plain ASCII type/subtype.
std::string clean_media_type(std::string_view type);

}  // namespace mirvak::jmap::build
