// The MIME message parser: one pass over the raw bytes of an RFC 5322
// message gives the tree of its parts with byte offsets into those bytes.
//
//   auto msg = mime::parse(raw);               // never fails; raw must outlive msg
//   const mime::Part& top = msg.root();        // part 0: the whole message
//   msg.header("Subject")                      // first field of that name (ASCII case-insensitive)
//   msg.headers_named("Received")              // every such field, in message order
//   h->value                                   // raw value bytes (after the colon, folding kept)
//   mime::decode_text(h->value)                // unfolded, RFC 2047 words decoded, UTF-8, trimmed
//   msg.parts()                                // flat list, depth first in message order; part 0 is
//                                              // the root, containers come before their children
//   msg.body_text(i, cap)                      // a text part's body: transfer decoding removed,
//                                              // charset converted to UTF-8, at most cap bytes
//   msg.body_bytes(i, cap)                     // any leaf part's body, transfer decoding removed
//   msg.plain_text(cap)                        // the message's readable text (its text body parts,
//                                              // or its HTML parts without tags), at most cap bytes
//   msg.subject(), msg.from(), msg.date() ...  // typed readings of the message's own fields
//   mime::body_lists(msg)                      // text body, HTML body and attachments as a client reads them
//   mime::imap_part(msg, {2, 1})               // the part an IMAP section path names
//
// Header field decoders (typed forms, addresses, dates, parameters) are in
// mime/header.hpp; the message builder is in mime/builder.hpp.
//
// Offsets. Every Part has header_start <= body_start <= end, all offsets into
// Message::raw(). A part's header section is [header_start, body_start) (the
// blank line that ends it included); its body is [body_start, end). The line
// break before a multipart delimiter belongs to the delimiter, not to the part.
// Each Header gives its whole field [start, value_end) and its raw value
// [value_start, value_end) (the folding line breaks inside it kept, the final
// line break not included).
//
// Attached messages. A message/rfc822 (or message/global) part is opened into
// a Message of its own (Part::message) with its own flat part list. When the
// attached message is not transfer-encoded its Message views the same raw
// bytes as the enclosing one (offsets stay absolute); when it is base64 or
// quoted-printable encoded, its Message owns the decoded bytes and its offsets
// point into those. The parts of an attached message are not in the enclosing
// message's part list.
//
// Line ends: CRLF and bare LF are both accepted everywhere. Any byte sequence
// parses: malformed input gives the best-effort tree (a multipart without a
// usable boundary or without any delimiter line is read as a single leaf,
// a part with no bytes between two delimiter lines is no part, a
// missing closing delimiter ends the last part at the end of the body; a
// header line that is not a field ends the header section). Work and memory
// are bounded by ParseOptions: nesting depth, number of parts (shared with
// attached messages), header fields per part.
//
// lib/mime: the MIME parser and message builder. It may include core/ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/header.hpp"
#include "mime/transfer.hpp"

namespace mirvak::mime {

struct ParseOptions {
  // Parts nested deeper than this (the root is depth 0; children of a
  // multipart and the root of an attached message are one deeper) are not
  // opened: a multipart or attached message at this depth stays a leaf.
  std::size_t max_depth = 64;
  // Parts recorded in one message, attached messages included; once reached,
  // further parts are dropped (their containers keep the parts found so far,
  // and a multipart or attached message met with none left stays a leaf).
  std::size_t max_parts = 10000;
  // Header fields recorded per part; later fields are skipped over.
  std::size_t max_headers = 10000;
};

// One header field as it stands in the raw bytes.
struct Header {
  std::string_view name;   // as written (trailing white space before the colon removed)
  std::string_view value;  // raw value: the bytes after the colon up to the field's final line break
  std::size_t start = 0;        // offset of the field's first byte
  std::size_t value_start = 0;  // offset just after the colon
  std::size_t value_end = 0;    // offset of the field's final line break (or end of the header section)
};

// What a part holds, as a mail client reads it.
enum class PartKind : std::uint8_t {
  Text,          // text/* other than HTML (also a part without Content-Type)
  Html,          // text/html
  Binary,        // any other leaf
  InlineBinary,  // a non-text leaf with Content-Disposition inline
  Message,       // an attached message, opened (Part::message)
  Multipart,     // a container (Part::children)
};

enum class TransferEncoding : std::uint8_t {
  None,  // no Content-Transfer-Encoding field (7bit)
  SevenBit,
  EightBit,
  Binary,
  QuotedPrintable,
  Base64,
  Other,  // a word we do not know: the body is taken as it stands
};

// The decoder that gives what Message::body_bytes gives for a part of this
// transfer encoding, from its raw body in pieces.
BodyDecoder::Kind decoder_kind(TransferEncoding encoding);

class Message;

struct Part {
  std::vector<Header> headers;
  std::size_t header_start = 0;
  std::size_t body_start = 0;
  std::size_t end = 0;
  std::size_t depth = 0;
  PartKind kind = PartKind::Text;
  TransferEncoding encoding = TransferEncoding::None;
  // Parsed Content-Type (type and subtype lower-cased; absent when the part
  // has no Content-Type field or it names no type) and Content-Disposition
  // (its type word lower-cased in ContentType::type, subtype empty).
  std::optional<ContentType> content_type;
  std::optional<ContentType> disposition;
  // Multipart: indexes into the part list of the children, in order.
  std::vector<std::uint32_t> children;
  // Attached message: its own parsed tree.
  std::shared_ptr<const Message> message;
  // Index of the enclosing multipart in the same list (none for part 0).
  std::optional<std::uint32_t> parent;
  // A child of multipart/digest: without Content-Type it is message/rfc822.
  bool digest_child = false;

  // First field of that name (ASCII case-insensitive), or null.
  const Header* header(std::string_view name) const;
  // "type/subtype" lower-cased, defaulting to "text/plain" as RFC 2045 says
  // for a part without a valid Content-Type (one with a subtype; for the
  // children of multipart/digest, "message/rfc822").
  std::string media_type() const;
  // A Content-Type parameter (name ASCII case-insensitive), or null.
  const std::string* content_param(std::string_view name) const;
  // A Content-Disposition parameter, or null.
  const std::string* disposition_param(std::string_view name) const;
  // The charset parameter, lower-cased; absent when not given.
  std::optional<std::string> charset() const;
  // Disposition "filename", else Content-Type "name" (decoded), else absent.
  std::optional<std::string> file_name() const;
  // Content-ID without its angle brackets (and white space), absent when none.
  std::optional<std::string> content_id() const;
  // Content-Description decoded as text; Content-Location unfolded; absent when none.
  std::optional<std::string> description() const;
  std::optional<std::string> location() const;
  // Content-Language tags, in order (empty when none).
  std::vector<std::string> languages() const;
  bool is_attachment_disposition() const;
};

// A decoded body.
struct Body {
  std::string data;
  // The transfer encoding was damaged, the charset unknown, or the bytes not
  // valid in their charset: the data is the best reading we could make.
  bool encoding_problem = false;
  // The data was cut at the cap (on a UTF-8 character boundary for text).
  bool truncated = false;
};

class Message {
 public:
  Message() = default;

  // The bytes all offsets refer to.
  std::string_view raw() const { return raw_; }
  // The bytes of this message itself: root().header_start to root().end.
  std::string_view bytes() const;
  const std::vector<Part>& parts() const { return parts_; }
  const Part& root() const { return parts_.front(); }
  const Part& part(std::size_t i) const { return parts_.at(i); }

  // Header lookup on the root part (the message's own header).
  const Header* header(std::string_view name) const { return root().header(name); }
  std::vector<const Header*> headers_named(std::string_view name) const;

  // Typed readings of the message's own fields (the first field of each
  // name); absent when the field is missing or does not parse.
  std::optional<AddressList> from() const { return addresses("From"); }
  std::optional<AddressList> sender() const { return addresses("Sender"); }
  std::optional<AddressList> reply_to() const { return addresses("Reply-To"); }
  std::optional<AddressList> to() const { return addresses("To"); }
  std::optional<AddressList> cc() const { return addresses("Cc"); }
  std::optional<AddressList> bcc() const { return addresses("Bcc"); }
  std::optional<AddressList> addresses(std::string_view field) const;
  std::optional<std::string> subject() const;      // decoded text
  std::optional<DateTime> date() const;
  std::optional<std::string> message_id() const;   // the first id, without angle brackets
  std::optional<std::vector<std::string>> in_reply_to() const;
  std::optional<std::vector<std::string>> references() const;

  // The raw body bytes of a part (transfer encoding not removed).
  std::string_view raw_body(std::size_t i) const;
  // A leaf part's body with the transfer encoding removed, at most cap bytes.
  Body body_bytes(std::size_t i, std::size_t cap = SIZE_MAX) const;
  // A text or HTML part's body, transfer decoding removed and converted from
  // its charset to UTF-8, at most cap bytes (cut on a character boundary).
  // An HTML part without a charset parameter is read in the charset its
  // <meta> element declares. Any other part is converted the same way (as
  // if it were text).
  Body body_text(std::size_t i, std::size_t cap = SIZE_MAX) const;
  // body_text's whole text when it is the part's raw body as it stands (no
  // transfer encoding to remove, a UTF-8 charset and well-formed bytes, and
  // no charset to look for inside HTML): a view of it, without a copy, and
  // no encoding problem. None otherwise.
  std::optional<std::string_view> body_text_view(std::size_t i) const;
  // The readable text of the message: its text body parts (see body_lists)
  // joined by a line break; when it has none, its HTML body parts with their
  // markup removed. At most cap bytes.
  std::string plain_text(std::size_t cap) const;

 private:
  friend Message parse(std::string_view raw, const ParseOptions& options);
  friend struct Parser;
  std::shared_ptr<const std::string> owned_;  // decoded bytes of an encoded attached message
  std::string_view raw_;
  std::vector<Part> parts_;
};

// Parses the message; raw must outlive the result (an attached message that
// had to be decoded keeps its own bytes).
Message parse(std::string_view raw, const ParseOptions& options = {});

// A message that parse(raw) makes one text leaf (its own Content-Type is
// text/..., or none that parses), whose body_text_view(0) is its raw body as
// it stands: that body, and whether the leaf is HTML. None for any other
// message (a container, another type, a body to decode or convert): parse it.
// The same answer as parsing, without building the part list.
struct TextLeaf {
  std::string_view text;
  bool html = false;
};
std::optional<TextLeaf> text_leaf(std::string_view raw);

// The end of the header section of raw (just after the blank line), by the
// same rules as the parser; raw.size() when there is no blank line.
std::size_t header_end(std::string_view raw);

// RFC 8621's reading of the part tree (section 4.1.4): the parts a client
// shows as the text body, the HTML body, and the attachments. Indexes into
// Message::parts().
struct BodyLists {
  std::vector<std::uint32_t> text_body;
  std::vector<std::uint32_t> html_body;
  std::vector<std::uint32_t> attachments;
};
BodyLists body_lists(const Message& message);

// IMAP part numbering (RFC 3501 section 6.4.5). A part is named by its
// message and its index in that message's part list.
struct PartRef {
  const Message* message = nullptr;
  std::size_t index = 0;
};
// The part a section path such as 1.2.3 names: in a multipart, n is its
// n-th child; in an attached message, n reads as in a message of its own; a
// message whose body is not multipart has only part 1, its body. Absent when
// the path names no part (an empty path names none).
std::optional<PartRef> imap_part(const Message& message, const std::vector<std::uint32_t>& path);
// The section path of part i of the message (within that message; an
// attached message's parts are numbered by imap_part through its enclosing
// part). The root of a multipart message has the empty path.
std::vector<std::uint32_t> imap_path(const Message& message, std::size_t i);

// HTML text without markup: every character from a "<" to the next ">"
// dropped (a lone ">" too); entities are kept as written.
std::string strip_tags(std::string_view html);

}  // namespace mirvak::mime
