// The message builder: RFC 5322 messages with MIME bodies, as every
// producer of mail here writes them (replies, notifications, reports,
// invitations, composed messages).
//
//   mime::MessageBuilder b;
//   b.add_address("From", {{"Zoë", "zoe@example.com"}});
//   b.add_text("Subject", "Ünïcode subject");       // RFC 2047 words when needed
//   b.add_raw("Message-ID", "<id@example.com>");    // structured value as given
//   b.set_body(mime::BodyPart::multipart("mixed", {
//       mime::BodyPart::text("plain", "Hello\n"),
//       mime::BodyPart::attachment("application/pdf", "résumé.pdf", pdf_bytes)}));
//   std::string octets = b.build();
//
// Output: line breaks are CRLF (text content is normalised to CRLF); header fields are folded at spaces to 78
// octets where the value allows; non-ASCII header text is written as RFC 2047
// encoded words (UTF-8, base64, each word at most 75 characters);
// parameters that are not plain ASCII use the RFC 2231 extended form;
// multipart boundaries are fresh for the content (they occur in none of the
// parts); each leaf's Content-Transfer-Encoding is chosen by its content
// (7bit when it is ASCII with short lines, else quoted-printable for mostly
// ASCII text, else base64). Values that would break the syntax (line breaks
// in a header value, an address with "<" or ">") are made harmless: line
// breaks become spaces, bad addresses are refused with an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::mime {

// One header field: name, ": ", the value broken at single spaces so that
// lines stay within 78 octets where words allow (a longer word stays whole;
// when the first word does not fit after the name, the field starts with
// "Name:" alone), continuation lines starting with one space; ends in CRLF.
std::string fold(std::string_view name, std::string_view value);

// Text for an unstructured field (Subject, Comments, display names): line
// breaks become spaces; words (between single spaces) that are ASCII and
// hold no "=?" stay as they are; each run of other words becomes RFC 2047
// "B" encoded words of UTF-8, at most 75 characters each, cut on character
// boundaries and separated by single spaces.
std::string encode_words(std::string_view text);

// A MIME parameter: name="value" for plain ASCII values (quotes and
// backslashes escaped), else name*=UTF-8''percent-encoded (RFC 2231): for
// non-ASCII values, controls, "%", ";", "=?" and the empty value.
std::string mime_parameter(std::string_view name, std::string_view value);

// Every LF not preceded by CR written as CRLF; lone CRs become CRLF too.
std::string normalise_line_ends(std::string_view text);

// RFC 5322 date-time ("Thu, 01 Jan 1970 00:00:00 +0000") of seconds since
// 1970 in the given offset east of UTC (minutes).
std::string format_date(std::int64_t unix_seconds, int tz_minutes = 0);

// A fresh "<random@host>" Message-ID (128 random bits, base 32).
std::string generate_message_id(std::string_view host);

struct MailAddress {
  std::string name;   // display name (may be empty)
  std::string email;  // local@domain
};

struct BuildError {
  std::string message;
};

// The value of an address field: the addresses joined with ", ", display
// names quoted or encoded as needed. Fails on an address that would break
// the field's syntax (empty, or holding white space, "<", ">", a quote,
// ",", ";" or a control character).
std::expected<std::string, BuildError> address_list_value(const std::vector<MailAddress>& addresses);
// One RFC 5322 group: the display name, ":", the addresses and ";".
std::expected<std::string, BuildError> address_group_value(std::string_view name,
                                                           const std::vector<MailAddress>& addresses);

struct BodyPart {
  std::string type = "text";  // lower-case media type
  std::string subtype = "plain";
  std::vector<std::pair<std::string, std::string>> params;  // besides charset/boundary/name
  std::optional<std::string> disposition;                   // "inline" or "attachment"
  std::optional<std::string> filename;
  std::optional<std::string> content_id;                    // without angle brackets
  std::optional<std::string> description;
  // Further fields of the part, name and (unencoded, unstructured) value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content;             // leaf content: text as UTF-8, anything else as bytes
  // The content is octets to carry unchanged, whatever the media type: no
  // charset is added, line ends and invalid UTF-8 are not rewritten, and the
  // transfer encoding is 7bit only for ASCII with CRLF line ends and short
  // lines, else base64. Attachments other than message/* are built so.
  bool verbatim = false;
  std::vector<BodyPart> children;  // multipart/* children

  // text/<subtype>; charset=utf-8 (line ends normalised to CRLF when built).
  static BodyPart text(std::string subtype, std::string utf8);
  // multipart/<subtype> of the children.
  static BodyPart multipart(std::string subtype, std::vector<BodyPart> children);
  // A leaf with Content-Disposition attachment (or inline) and a file name;
  // its bytes are carried verbatim (a message/* one as a message entity).
  static BodyPart attachment(std::string media_type, std::string filename, std::string bytes,
                             bool inline_disposition = false);
  // message/rfc822 holding a whole message.
  static BodyPart message(std::string octets);
};

class MessageBuilder {
 public:
  // A structured field written as given (line breaks replaced by spaces), folded.
  MessageBuilder& add_raw(std::string_view name, std::string_view value);
  // An unstructured field: encode_words, folded.
  MessageBuilder& add_text(std::string_view name, std::string_view text);
  // An address field: display names quoted or encoded as needed.
  MessageBuilder& add_address(std::string_view name, const std::vector<MailAddress>& addresses);
  // The body; without one the message has an empty text/plain body.
  MessageBuilder& set_body(BodyPart body);

  // The message octets: the fields in the order added, MIME-Version and the
  // body's fields, a blank line and the body. Fails on an address that would
  // break the field's syntax or a field name that is not one.
  std::expected<std::string, BuildError> build() const;

 private:
  std::vector<std::string> fields_;  // folded, CRLF-ended
  std::optional<BuildError> error_;
  BodyPart body_ = BodyPart::text("plain", "");
};

// The whole entity (its MIME fields, a blank line, its encoded content) of a
// body part, as it goes into a message or a multipart. Its content is
// written as given: text that does not end in a line break does not get one.
std::string render_part(const BodyPart& part);

}  // namespace mirvak::mime
