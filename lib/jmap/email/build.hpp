// The message an Email/set creation object describes, composed with the
// shared MIME builder (mime/builder.hpp).
//
// Header fields, in this order: Date, From, Sender, To, Cc, Bcc, Reply-To,
// Subject, In-Reply-To, Message-ID (always generated), MIME-Version and the
// body's Content-Type. The body is the first "textBody" and/or "htmlBody"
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

// An attachment's file name as written: controls, "/" and "\" dropped, at
// most 120 characters, white space then dots trimmed; "attachment.bin" when
// nothing is left.
std::string clean_file_name(std::string_view name);
// An attachment's media type: the lower-cased type/subtype before any ";",
// or application/octet-stream when it is not a plain ASCII type/subtype.
std::string clean_media_type(std::string_view type);

}  // namespace mirvak::jmap::build
