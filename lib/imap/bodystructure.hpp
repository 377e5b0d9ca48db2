// BODY, BODYSTRUCTURE and ENVELOPE of a stored message, and the bytes of its
// numbered sections (BODY[1.2], BODY[1.2.MIME], BODY[2.HEADER] ...).
//
//   auto s = Structure::parse(raw);        // absent when raw is no message
//   s->body(true)                          // the BODYSTRUCTURE value
//   s->envelope()                          // the ENVELOPE value
//   s->section(raw, {1, 2}, part_spec::Mime{})
//
// Parts keep byte offsets into the message instead of copies; only an
// attached message whose bytes differ from the enclosing bytes (one that was
// transfer-encoded) is copied, once, into `sources`. A hostile message cannot
// make the work unbounded: parts nested 21 deep are left out and one parse
// builds at most 1024 parts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/fetch_items.hpp"

namespace mirvak::imap {

inline constexpr std::size_t kStructureMaxDepth = 21;
inline constexpr std::size_t kStructureNodeBudget = 1024;

// A byte range of one source: 0 is the message, k >= 1 is sources[k-1].
struct Span {
  std::uint32_t source = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

struct EnvAddr {
  std::optional<std::string> name, adl, mailbox, host;
};

struct Envelope {
  std::optional<std::string> date, subject;
  std::vector<EnvAddr> from, sender, reply_to, to, cc, bcc;
  std::optional<std::string> in_reply_to, message_id;
};

struct Node {
  enum class Kind { Basic, Text, Multipart, Message };
  std::string media_type;  // upper-cased
  std::string subtype;     // upper-cased
  std::vector<std::pair<std::string, std::string>> parameters;  // names upper-cased
  std::optional<std::string> id, description;
  std::string encoding = "7BIT";
  std::optional<std::string> md5;
  std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> disposition;
  std::vector<std::string> language;
  std::optional<std::string> location;
  Kind kind = Kind::Basic;
  std::uint32_t lines = 0;                    // Text and Message
  std::vector<Node> parts;                    // Multipart
  std::shared_ptr<const Envelope> message_envelope;  // Message
  std::shared_ptr<const Node> message_body;          // Message
  Span header_span, body_span;
};

class Structure {
 public:
  // Never throws: a parser failure is counted, logged and gives absent.
  static std::optional<Structure> parse(std::string_view raw);

  // The BODY (extended false) or BODYSTRUCTURE (true) value.
  std::string body(bool extended) const;
  // The ENVELOPE value.
  std::string envelope() const;
  // The bytes of a numbered section; raw must be the bytes parsed.
  std::optional<std::string> section(std::string_view raw, const std::vector<std::uint32_t>& path,
                                     const PartSpec& spec) const;

  // Where the bytes of a numbered section lie, for a section that is one
  // span of bytes as they are (not HEADER.FIELDS); none where the section
  // does not exist. A span of source 0 is a range of the message parsed.
  std::optional<Span> section_span(const std::vector<std::uint32_t>& path, const PartSpec& spec) const;

  const Node& root() const { return root_; }
  const Envelope& message_envelope() const { return envelope_; }

 private:
  friend struct StructureBuilder;
  // The part a section path names, or none.
  const Node* part(const std::vector<std::uint32_t>& path) const;
  Node root_;
  Envelope envelope_;
  std::vector<std::string> sources_;
};

}  // namespace mirvak::imap
