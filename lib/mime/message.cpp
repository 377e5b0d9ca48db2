/*
 * Turns raw message bytes into a flat vector of parts linked by index, and answers questions about
 * them. parse drives Parser::part, which reads one part's fields and then recurses through
 * multipart for containers or through attached for a message held inside a part, which gets its
 * own Message. Parts store offsets into raw_ and bodies are decoded later, on request, so the
 * bytes passed to parse must outlive the result. body_lists, plain_text and the imap functions
 * work on the finished tree, while text_leaf reads a simple text message without building one.
 */
#include "mime/message.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/unicode.hpp"
#include "mime/transfer.hpp"

namespace mirvak::mime {
namespace {

bool is_field_name_byte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126 && c != ':';
}

// Walks the header fields of the part starting at `start` (up to `end`);
// returns the body start. Each field is offered to `sink.field(name, start,
// value_start, value_end)`, which answers whether it was recorded; a
// continuation line extends the last field recorded (`sink.extend(value_end)`).
template <class Sink>
std::size_t walk_headers(std::string_view raw, std::size_t start, std::size_t end, Sink& sink) {
  std::size_t p = start;
  // Guards extend: after a field the sink refused, a continuation line must not be glued onto an
  // earlier one, nor reach headers.back() on an empty vector.
  bool last_recorded = false;
  bool first = true;
  while (p < end) {
    const void* hit = std::memchr(raw.data() + p, '\n', end - p);
    std::size_t line_end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - raw.data()) : end;
    std::size_t next = hit ? line_end + 1 : end;
    std::size_t content_end = line_end;
    // One CR is dropped, so CRLF and bare LF endings read alike. A line holding only blanks is not
    // empty here and counts as a continuation.
    if (content_end > p && raw[content_end - 1] == '\r') --content_end;
    if (content_end == p) return next;  // the blank line
    char c = raw[p];
    if (c == ' ' || c == '\t') {
      // Continuation of the previous field (ignored before any field).
      if (last_recorded) sink.extend(content_end);
      p = next;
      first = false;
      continue;
    }
    // Accepted on the very first line only; a later "From x" line fails the colon test below and
    // starts the body.
    if (first && raw.substr(p, 5) == "From ") {
      // An mbox separator line in front of the message.
      p = next;
      first = false;
      continue;
    }
    first = false;
    std::size_t q = p;
    while (q < content_end && is_field_name_byte(raw[q])) ++q;
    std::size_t name_end = q;
    while (q < content_end && (raw[q] == ' ' || raw[q] == '\t')) ++q;
    // Returning p and not next keeps this line as the first of the body.
    if (q >= content_end || raw[q] != ':') return p;  // not a field: the body starts here
    if (name_end == p) {
      // ":value" with no name: skipped.
      last_recorded = false;
      p = next;
      continue;
    }
    last_recorded = sink.field(raw.substr(p, name_end - p), p, q + 1, content_end);
    p = next;
  }
  return end;
}

// Parses the header fields of the part starting at `start` (up to `end`) into
// `headers` (at most `max_headers`); returns the body start.
std::size_t parse_headers(std::string_view raw, std::size_t start, std::size_t end,
                          std::vector<Header>& headers, std::size_t max_headers) {
  struct Sink {
    std::string_view raw;
    std::vector<Header>& headers;
    std::size_t max_headers;
    bool field(std::string_view name, std::size_t at, std::size_t value_start, std::size_t value_end) {
      // A full list refuses the field but does not stop the walk, so the body start is right
      // whatever the limit.
      if (headers.size() >= max_headers) return false;
      Header h;
      h.name = name;
      h.start = at;
      h.value_start = value_start;
      h.value_end = value_end;
      h.value = raw.substr(value_start, value_end - value_start);
      headers.push_back(h);
      return true;
    }
    void extend(std::size_t value_end) {
      Header& h = headers.back();
      // The value is one span of raw, so a folded value keeps its line breaks and indentation
      // until a reader unfolds it.
      h.value_end = value_end;
      h.value = raw.substr(h.value_start, h.value_end - h.value_start);
    }
  } sink{raw, headers, max_headers};
  return walk_headers(raw, start, end, sink);
}

TransferEncoding encoding_of(std::string_view raw_value) {
  // The trimmed view points into the temporary from unfold, so it is copied into v within the same
  // expression.
  std::string v(core::trim_white_space(unfold(raw_value)));
  // Comments after the word are seen in the wild: keep the first word.
  auto stop = v.find_first_of(" \t(;");
  if (stop != std::string::npos) v.resize(stop);
  if (v.empty()) return TransferEncoding::None;
  if (iequals(v, "7bit")) return TransferEncoding::SevenBit;
  if (iequals(v, "8bit")) return TransferEncoding::EightBit;
  if (iequals(v, "binary")) return TransferEncoding::Binary;
  if (iequals(v, "base64")) return TransferEncoding::Base64;
  if (iequals(v, "quoted-printable")) return TransferEncoding::QuotedPrintable;
  return TransferEncoding::Other;
}

}  // namespace

// Fills msg depth first: a part is appended before its children, so a parent's index is smaller
// than theirs and the root is 0. The budget is a reference, so siblings and attached messages draw
// on one count.
struct Parser {
  const ParseOptions& options;
  std::size_t& budget;  // parts left to record, shared with attached messages
  Message& msg;

  // Parses the part [start, end) of msg.raw_; returns its index, or nothing
  // when the budget is spent.
  std::optional<std::uint32_t> part(std::size_t start, std::size_t end, std::size_t depth,
                                    std::optional<std::uint32_t> parent, bool digest_child) {
    if (budget == 0) return std::nullopt;
    --budget;
    std::string_view raw = msg.raw_;
    auto index = static_cast<std::uint32_t>(msg.parts_.size());
    msg.parts_.emplace_back();
    {
      Part& p = msg.parts_.back();
      p.header_start = start;
      p.parent = parent;
      p.depth = depth;
      p.digest_child = digest_child;
      p.body_start = parse_headers(raw, start, end, p.headers, options.max_headers);
      p.end = end;
      // header returns the first match, so a repeated field has no effect. A value that does not
      // parse leaves the optional empty, as if the field were missing.
      if (const Header* h = p.header("Content-Type")) p.content_type = parse_content_type(h->value);
      if (const Header* h = p.header("Content-Disposition")) p.disposition = parse_content_type(h->value);
      if (const Header* h = p.header("Content-Transfer-Encoding")) p.encoding = encoding_of(h->value);
    }
    // References into parts_ do not survive the recursion below: re-read by index.
    std::string type, subtype;
    // The type that steers parsing: a missing or unreadable Content-Type means text/plain, or
    // message/rfc822 for a direct child of a digest.
    if (const auto& ct = msg.parts_[index].content_type) {
      type = ct->type;
      subtype = ct->subtype;
    } else if (digest_child) {
      type = "message";
      subtype = "rfc822";
    } else {
      type = "text";
      subtype = "plain";
    }
    std::size_t body_start = msg.parts_[index].body_start;
    PartKind kind = PartKind::Text;
    bool opened = false;
    // At the depth limit a container is not opened and falls through to the leaf branch below,
    // which bounds the recursion.
    if (type == "multipart" && depth < options.max_depth) {
      const std::string* param = msg.parts_[index].content_param("boundary");
      // A boundary cannot end in white space (delimiter lines may carry
      // trailing white space); senders that put some there mean without.
      std::string boundary = param ? *param : std::string();
      while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t')) boundary.pop_back();
      if (!boundary.empty() && boundary.size() <= 200) {
        opened = multipart(index, boundary, body_start, end, depth, subtype == "digest");
        if (opened) kind = PartKind::Multipart;
      }
    } else if (type == "message" && (subtype == "rfc822" || subtype == "global") &&
               depth < options.max_depth && budget > 0) {
      // The budget check above matters: the inner root takes one unit, and with none left the
      // inner Message would have no parts.
      attached(index, body_start, end, depth);
      kind = PartKind::Message;
      opened = true;
    }
    if (!opened) {
      // An unopened multipart is classed as text, so its content can still be read; an unopened
      // message goes to the binary kinds.
      if (type == "text" || type == "multipart") {
        kind = subtype == "html" ? PartKind::Html : PartKind::Text;
      } else {
        const auto& disp = msg.parts_[index].disposition;
        kind = disp && disp->type == "inline" ? PartKind::InlineBinary : PartKind::Binary;
      }
    }
    msg.parts_[index].kind = kind;
    return index;
  }

  // Splits [start, end) at the delimiter lines of `boundary`; false when
  // there is none (the part then stays a leaf).
  bool multipart(std::uint32_t index, const std::string& boundary, std::size_t start,
                 std::size_t end, std::size_t depth, bool digest) {
    // Offsets in this function count from start; they are turned back into raw_ offsets when part
    // is called.
    std::string_view body = std::string_view(msg.raw_).substr(start, end - start);
    std::string delim = "--" + boundary;
    struct Delimiter {
      std::size_t at;    // offset in body of the "--"
      std::size_t next;  // offset in body just after its line
      bool close;
    };
    std::vector<Delimiter> found;
    std::size_t from = 0;
    while (from <= body.size()) {
      std::size_t at = body.find(delim, from);
      if (at == std::string_view::npos) break;
      from = at + 1;
      if (at != 0 && body[at - 1] != '\n') continue;
      std::size_t k = at + delim.size();
      // With the boundary "a", the lines "--ab" and "--a--b" both begin with "--a" but have text
      // left over after this scan, so neither splits the body.
      bool close = body.substr(k, 2) == "--";
      if (close) k += 2;
      while (k < body.size() && (body[k] == ' ' || body[k] == '\t')) ++k;
      if (k < body.size() && body[k] == '\r' && k + 1 < body.size() && body[k + 1] == '\n') {
        k += 2;
      } else if (k < body.size() && body[k] == '\n') {
        k += 1;
      } else if (k != body.size()) {
        continue;  // more text on the line: not a delimiter
      }
      found.push_back(Delimiter{at, k, close});
      // Whatever follows the closing delimiter is ignored, as is text before the first one.
      if (close) break;
      from = k;
    }
    // The parts between the delimiters; a part with no bytes at all (two
    // delimiter lines in a row) is no part.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t d = 0; d < found.size(); ++d) {
      if (found[d].close) break;
      std::size_t part_start = found[d].next;
      std::size_t part_end;
      // The line break before a delimiter belongs to the delimiter. For "--b\r\nhi\r\n--b--" the
      // first next is 5 and the second at is 9; stepping back over LF and CR gives [5, 7), which
      // is "hi".
      if (d + 1 < found.size()) {
        std::size_t at = found[d + 1].at;
        if (at == part_start) continue;
        part_end = at;
        if (part_end > 0 && body[part_end - 1] == '\n') --part_end;
        if (part_end > 0 && body[part_end - 1] == '\r') --part_end;
        part_end = std::max(part_end, part_start);
      } else {
        // No closing delimiter: the last part runs to the end, less the
        // final line break (the one the missing delimiter would own).
        part_end = body.size();
        if (part_end > part_start && body[part_end - 1] == '\n') --part_end;
        if (part_end > part_start && body[part_end - 1] == '\r') --part_end;
        // A delimiter that ends the body opens no part, but one followed by a lone line break
        // gives an empty part.
        if (part_end == part_start && part_end == body.size()) continue;
      }
      ranges.emplace_back(part_start, part_end);
    }
    // A container needs at least one child.
    if (ranges.empty() || budget == 0) return false;
    std::vector<std::uint32_t> children;
    for (const auto& [part_start, part_end] : ranges) {
      auto child = part(start + part_start, start + part_end, depth + 1, index, digest);
      // The budget is spent, so the remaining ranges are dropped. The first child cannot fail,
      // because the budget was checked above, so an opened multipart has at least one.
      if (!child) break;
      children.push_back(*child);
    }
    msg.parts_[index].children = std::move(children);
    return true;
  }

  // Parses the body as a Message of its own, whose root has index 0 and no parent. Budget and
  // depth carry over, so nesting messages does not reset either limit.
  void attached(std::uint32_t index, std::size_t start, std::size_t end, std::size_t depth) {
    auto inner = std::make_shared<Message>();
    TransferEncoding enc = msg.parts_[index].encoding;
    std::size_t inner_start = start, inner_end = end;
    if (enc == TransferEncoding::Base64 || enc == TransferEncoding::QuotedPrintable) {
      std::string_view body = std::string_view(msg.raw_).substr(start, end - start);
      auto owned = std::make_shared<std::string>(enc == TransferEncoding::Base64
                                                     ? decode_base64(body, nullptr)
                                                     : decode_quoted_printable(body, nullptr));
      // raw_ views the string held by owned, so it is set before the pointer is moved; moving the
      // pointer leaves the string in place and the view valid.
      inner->raw_ = *owned;
      inner->owned_ = std::move(owned);
      inner_start = 0;
      inner_end = inner->raw_.size();
    } else {
      // Nothing is decoded here, so the inner message uses the outer one's bytes and offsets and
      // shares ownership of any decoded buffer they live in.
      inner->raw_ = msg.raw_;
      inner->owned_ = msg.owned_;
    }
    Parser sub{options, budget, *inner};
    sub.part(inner_start, inner_end, depth + 1, std::nullopt, false);
    msg.parts_[index].message = std::move(inner);
  }
};

Message parse(std::string_view raw, const ParseOptions& options) {
  Message msg;
  msg.raw_ = raw;
  // At least one part is allowed, so the root exists even for max_parts 0 or empty input.
  std::size_t budget = std::max<std::size_t>(options.max_parts, 1);
  Parser parser{options, budget, msg};
  parser.part(0, raw.size(), 0, std::nullopt, false);
  return msg;
}

std::size_t header_end(std::string_view raw) {
  // With a limit of 0 no field is recorded; the walk alone yields the offset.
  std::vector<Header> ignored;
  return parse_headers(raw, 0, raw.size(), ignored, 0);
}

// ---- Part accessors ----

const Header* Part::header(std::string_view name) const {
  // Names match without regard to case and the first match wins. The pointer refers into headers
  // and lives no longer than the part.
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h;
  return nullptr;
}

std::string Part::media_type() const {
  // A Content-Type without a subtype is not valid: RFC 2045's default applies.
  if (content_type && !content_type->subtype.empty()) return content_type->type + "/" + content_type->subtype;
  return digest_child ? "message/rfc822" : "text/plain";
}

const std::string* Part::content_param(std::string_view name) const {
  return content_type ? content_type->param(name) : nullptr;
}

const std::string* Part::disposition_param(std::string_view name) const {
  return disposition ? disposition->param(name) : nullptr;
}

// A missing parameter gives nullopt, a blank one an empty string; the body functions treat both as
// "". Lower-casing touches ASCII letters alone, whatever the locale.
std::optional<std::string> Part::charset() const {
  const std::string* cs = content_param("charset");
  if (!cs) return std::nullopt;
  std::string out(core::trim_white_space(*cs));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> Part::file_name() const {
  if (const std::string* f = disposition_param("filename")) return *f;
  if (const std::string* n = content_param("name")) return *n;
  return std::nullopt;
}

std::optional<std::string> Part::content_id() const {
  const Header* h = header("Content-ID");
  if (!h) return std::nullopt;
  std::string v = unfold(h->value);
  std::string_view t = core::trim_white_space(v);
  // The size test comes first because front and back need a non-empty view. " <a@b>" gives "a@b";
  // an id without brackets is kept as it is.
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>') t = core::trim_white_space(t.substr(1, t.size() - 2));
  return bytes_to_utf8(t);
}

std::optional<std::string> Part::description() const {
  const Header* h = header("Content-Description");
  if (!h) return std::nullopt;
  return decode_text(h->value);
}

std::optional<std::string> Part::location() const {
  const Header* h = header("Content-Location");
  if (!h) return std::nullopt;
  std::string v = unfold(h->value);
  return bytes_to_utf8(core::trim_white_space(v));
}

std::vector<std::string> Part::languages() const {
  const Header* h = header("Content-Language");
  if (!h) return {};
  return parse_languages(h->value);
}

bool Part::is_attachment_disposition() const { return disposition && disposition->type == "attachment"; }

// ---- Message ----

std::string_view Message::bytes() const {
  if (parts_.empty()) return raw_;
  // An attached message that needed no decoding shares the outer buffer, so raw_ alone would be
  // too much; the root's range cuts out its own bytes.
  const Part& r = parts_.front();
  return raw_.substr(r.header_start, r.end - r.header_start);
}

std::vector<const Header*> Message::headers_named(std::string_view name) const {
  std::vector<const Header*> out;
  for (const auto& h : root().headers)
    if (iequals(h.name, name)) out.push_back(&h);
  return out;
}

std::optional<AddressList> Message::addresses(std::string_view field) const {
  const Header* h = header(field);
  if (!h) return std::nullopt;
  return parse_addresses(h->value);
}

std::optional<std::string> Message::subject() const {
  const Header* h = header("Subject");
  if (!h) return std::nullopt;
  return decode_text(h->value);
}

std::optional<DateTime> Message::date() const {
  const Header* h = header("Date");
  if (!h) return std::nullopt;
  return parse_date(h->value);
}

std::optional<std::string> Message::message_id() const {
  const Header* h = header("Message-ID");
  if (!h) return std::nullopt;
  auto ids = parse_message_ids(h->value);
  if (!ids) return std::nullopt;
  return ids->front();
}

std::optional<std::vector<std::string>> Message::in_reply_to() const {
  const Header* h = header("In-Reply-To");
  if (!h) return std::nullopt;
  return parse_message_ids(h->value);
}

std::optional<std::vector<std::string>> Message::references() const {
  const Header* h = header("References");
  if (!h) return std::nullopt;
  return parse_message_ids(h->value);
}

BodyDecoder::Kind decoder_kind(TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::Base64: return BodyDecoder::Kind::base64;
    case TransferEncoding::QuotedPrintable: return BodyDecoder::Kind::quoted_printable;
    default: return BodyDecoder::Kind::copy;
  }
}

std::string_view Message::raw_body(std::size_t i) const {
  const Part& p = parts_.at(i);
  return raw_.substr(p.body_start, p.end - p.body_start);
}

Body Message::body_bytes(std::size_t i, std::size_t cap) const {
  const Part& p = parts_.at(i);
  std::string_view body = raw_body(i);
  Body out;
  switch (p.encoding) {
    case TransferEncoding::Base64:
      out.data = decode_base64(body, &out.encoding_problem, cap, &out.truncated);
      break;
    case TransferEncoding::QuotedPrintable:
      out.data = decode_quoted_printable(body, &out.encoding_problem, cap, &out.truncated);
      break;
    default:
      if (body.size() > cap) {
        out.data = std::string(body.substr(0, cap));
        out.truncated = true;
      } else {
        out.data = std::string(body);
      }
      break;
  }
  return out;
}

namespace {

// The longest prefix of s of at most cap bytes that ends on a character boundary.
std::size_t utf8_cut(std::string_view s, std::size_t cap) {
  if (s.size() <= cap) return s.size();
  // s[n] is the first byte left out, and exists because s is longer than cap. While it continues a
  // character, n moves back: "a\xC3\xA9" with cap 2 has A9 at 2 and C3 at 1, giving 1.
  std::size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The charset an HTML document declares in a <meta> element within its
// first 1024 bytes ("<meta charset=x>" or "... content="text/html; charset=x"").
std::string html_declared_charset(std::string_view html) {
  // Lower-casing the copy lets the tag and its attribute be found in any case; the returned name
  // is lower case too.
  std::string head(html.substr(0, 1024));
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::size_t meta = head.find("<meta");
  while (meta != std::string::npos) {
    std::size_t close = head.find('>', meta);
    std::string_view tag = std::string_view(head).substr(meta, close == std::string::npos ? std::string::npos : close - meta);
    std::size_t at = tag.find("charset=");
    if (at != std::string_view::npos) {
      std::size_t k = at + 8;
      while (k < tag.size() && (tag[k] == '"' || tag[k] == '\'' || tag[k] == ' ')) ++k;
      std::size_t e = k;
      while (e < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[e])) || tag[e] == '-' ||
                                tag[e] == '_' || tag[e] == ':' || tag[e] == '.'))
        ++e;
      if (e > k) return std::string(tag.substr(k, e - k));
    }
    // An element without a usable charset is passed over; stepping 5 bytes, past "<meta", keeps
    // the search moving.
    meta = head.find("<meta", meta + 5);
  }
  return {};
}

}  // namespace

Body Message::body_text(std::size_t i, std::size_t cap) const {
  const Part& p = parts_.at(i);
  // Enough source bytes for cap output bytes in any charset (UTF-32 needs 4 per character).
  std::size_t source_cap = cap > SIZE_MAX / 4 - 16 ? SIZE_MAX : cap * 4 + 16;
  Body raw = body_bytes(i, source_cap);
  Body out;
  out.encoding_problem = raw.encoding_problem;
  bool problem = false;
  std::string cs = p.charset().value_or("");
  // HTML sent without a charset parameter often declares it inside.
  if (cs.empty() && p.kind == PartKind::Html) {
    std::string declared = html_declared_charset(raw.data);
    if (!declared.empty() && charset_known(declared)) cs = declared;
  }
  out.data = to_utf8(raw.data, cs, &problem);
  // A source cut short may end inside a character: that is not damage.
  if (!raw.truncated) out.encoding_problem = out.encoding_problem || problem;
  out.truncated = raw.truncated;
  // Conversion can yield more than cap bytes, so the result is cut again, between characters.
  std::size_t n = utf8_cut(out.data, cap);
  if (n < out.data.size()) {
    out.data.resize(n);
    out.truncated = true;
  }
  return out;
}

// Gives the text without copying when the stored bytes already are the text; nullopt tells the
// caller to use body_text. The view depends on the message's bytes staying alive.
std::optional<std::string_view> Message::body_text_view(std::size_t i) const {
  const Part& p = parts_.at(i);
  if (p.encoding == TransferEncoding::Base64 || p.encoding == TransferEncoding::QuotedPrintable) return std::nullopt;
  const std::string cs = p.charset().value_or("");
  if (cs.empty() && p.kind == PartKind::Html) return std::nullopt;
  const std::string_view body = raw_body(i);
  if (!reads_as_utf8(body, cs)) return std::nullopt;
  return body;
}

namespace {

// What text_leaf needs of a Content-Type value: its type, subtype (both
// lower-cased) and charset parameter (as written), as parse_content_type
// gives them.
struct PlainType {
  std::string_view type, subtype, charset;
};

// RFC 2045's token characters, less "*" (a parameter section or an encoded
// value is for parse_content_type).
bool plain_token_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=*").find(c) == std::string_view::npos;
}

// The value read without parse_content_type when it is of the plain form
// `type/subtype *(; name=value)` of tokens with blanks between them, on one
// line, without comments, quotes or encodings (where parse_content_type
// reads the same three texts); false for any other value (then parse it).
bool plain_content_type(std::string_view v, PlainType& out) {
  // Both lambdas advance this one position. token returns an empty view when it stands on a
  // non-token byte, and the checks below turn that into a refusal where a word is required.
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  const auto token = [&] {
    const std::size_t start = i;
    while (i < v.size() && plain_token_byte(v[i])) ++i;
    return v.substr(start, i - start);
  };
  blanks();
  out.type = token();
  if (out.type.empty()) return false;
  blanks();
  out.subtype = {};
  if (i < v.size() && v[i] == '/') {
    ++i;
    blanks();
    out.subtype = token();
    blanks();
  }
  out.charset = {};
  bool charset_seen = false;
  for (int params = 0; i < v.size(); ++params) {
    // Anything left over that is not a ";" ends the quick reading, including a comment or a fold.
    // Counting from 0, a tenth parameter is refused as well.
    if (v[i] != ';' || params > 8) return false;
    ++i;
    blanks();
    if (i == v.size()) break;
    const std::string_view name = token();
    blanks();
    if (name.empty() || i == v.size() || v[i] != '=') return false;
    ++i;
    blanks();
    const std::string_view value = token();
    if (value.empty()) return false;
    blanks();
    // The first of a name counts.
    if (!charset_seen && iequals(name, "charset")) {
      out.charset = value;
      charset_seen = true;
    }
  }
  return true;
}

}  // namespace

// Finds the text that body_text_view(0) would give after parse, for a root of type text, or
// nullopt when the full path is needed. The field rules here must stay in step with Parser::part
// and Part::charset, or the two would disagree.
std::optional<TextLeaf> text_leaf(std::string_view raw) {
  // The root's fields as parse(raw) records them: the first Content-Type and
  // Content-Transfer-Encoding among the first max_headers fields.
  struct Sink {
    std::size_t recorded = 0;
    // Taken from default options, so the match with parse holds for those.
    std::size_t max_headers = ParseOptions{}.max_headers;
    struct Found {
      bool seen = false;
      std::size_t start = 0, end = 0;
    } type, encoding;
    Found* last = nullptr;
    bool field(std::string_view name, std::size_t, std::size_t value_start, std::size_t value_end) {
      if (recorded >= max_headers) return false;
      ++recorded;
      // Cleared for each counted field, so that the folds of an unrelated field do not extend a
      // remembered one.
      last = nullptr;
      Found* f = !type.seen && iequals(name, "Content-Type")                   ? &type
                 : !encoding.seen && iequals(name, "Content-Transfer-Encoding") ? &encoding
                                                                                : nullptr;
      if (f) {
        *f = {true, value_start, value_end};
        last = f;
      }
      return true;
    }
    void extend(std::size_t value_end) {
      if (last) last->end = value_end;
    }
  } sink;
  const std::size_t body_start = walk_headers(raw, 0, raw.size(), sink);
  TextLeaf leaf;
  // Without a valid Content-Type the root is text/plain; any other type
  // than text makes another part (or a container) of it.
  std::string cs;
  const auto lower_into = [](std::string& to, std::string_view from) {
    to.assign(core::trim_white_space(from));
    for (char& c : to)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  };
  PlainType plain;
  const std::string_view type_value =
      sink.type.seen ? raw.substr(sink.type.start, sink.type.end - sink.type.start) : std::string_view();
  if (!sink.type.seen) {
    leaf.html = false;
  } else if (plain_content_type(type_value, plain)) {
    if (!iequals(plain.type, "text")) return std::nullopt;
    leaf.html = iequals(plain.subtype, "html");
    lower_into(cs, plain.charset);
  } else {
    const std::optional<ContentType> ct = parse_content_type(type_value);
    if (ct && ct->type != "text") return std::nullopt;
    leaf.html = ct && ct->subtype == "html";
    // As Part::charset reads it.
    if (ct)
      if (const std::string* given = ct->param("charset")) lower_into(cs, *given);
  }
  const TransferEncoding encoding =
      sink.encoding.seen
          ? encoding_of(raw.substr(sink.encoding.start, sink.encoding.end - sink.encoding.start))
          : TransferEncoding::None;
  if (encoding == TransferEncoding::Base64 || encoding == TransferEncoding::QuotedPrintable) return std::nullopt;
  if (cs.empty() && leaf.html) return std::nullopt;
  leaf.text = raw.substr(body_start);
  if (!reads_as_utf8(leaf.text, cs)) return std::nullopt;
  return leaf;
}

// Joins the message's text parts with line breaks, up to cap bytes, preferring plain text and
// falling back to HTML with its tags removed.
std::string Message::plain_text(std::size_t cap) const {
  BodyLists lists = body_lists(*this);
  std::string out;
  auto add = [&](std::uint32_t i) {
    if (out.size() >= cap) return;
    const Part& p = parts_[i];
    if (p.kind != PartKind::Text && p.kind != PartKind::Html) return;
    if (!out.empty()) out.push_back('\n');
    std::size_t room = cap - std::min(cap, out.size());
    if (p.kind == PartKind::Html) {
      // Tags take up source bytes that strip_tags then removes, so more is read than there is room
      // for: 100 bytes of room ask for 864.
      Body b = body_text(i, room > SIZE_MAX / 8 ? SIZE_MAX : room * 8 + 64);
      out += strip_tags(b.data);
    } else {
      out += body_text(i, room).data;
    }
  };
  bool any_text = false;
  // text_body may hold HTML parts that body_lists copied in for want of plain text, so the kinds
  // are checked, not the list's size.
  for (auto i : lists.text_body)
    if (parts_[i].kind == PartKind::Text) any_text = true;
  for (auto i : any_text ? lists.text_body : lists.html_body) add(i);
  out.resize(utf8_cut(out, cap));
  return out;
}

// Numbers count from 1. In a message with a multipart root, {2, 1} means the root's second child
// and then that part's first child; the root itself has no number. A path that goes out of range
// or below a leaf gives nullopt.
std::optional<PartRef> imap_part(const Message& message, const std::vector<std::uint32_t>& path) {
  if (path.empty() || message.parts().empty()) return std::nullopt;
  const Message* m = &message;
  // Reading a number inside a message: its body's children, or part 1 for
  // a body that is not multipart.
  auto into_message = [](const Message* msg, std::uint32_t n) -> std::optional<PartRef> {
    const Part& root = msg->root();
    if (root.kind == PartKind::Multipart) {
      if (n == 0 || n > root.children.size()) return std::nullopt;
      return PartRef{msg, root.children[n - 1]};
    }
    if (n != 1) return std::nullopt;
    return PartRef{msg, 0};
  };
  auto ref = into_message(m, path[0]);
  for (std::size_t k = 1; ref && k < path.size(); ++k) {
    const Part& p = ref->message->part(ref->index);
    std::uint32_t n = path[k];
    if (p.kind == PartKind::Multipart) {
      if (n == 0 || n > p.children.size()) return std::nullopt;
      ref = PartRef{ref->message, p.children[n - 1]};
    } else if (p.kind == PartKind::Message) {
      // The index now belongs to the inner message, so PartRef carries the message along with it.
      ref = into_message(p.message.get(), n);
    } else {
      return std::nullopt;
    }
  }
  return ref;
}

// The inverse of imap_part within one message. An empty path means either a multipart root or an
// index out of range.
std::vector<std::uint32_t> imap_path(const Message& message, std::size_t i) {
  std::vector<std::uint32_t> path;
  const auto& parts = message.parts();
  if (i >= parts.size()) return path;
  if (i == 0) {
    if (parts[0].kind != PartKind::Multipart) path.push_back(1);
    return path;
  }
  std::size_t cur = i;
  // Climbs to the root, so numbers come out last first: the third child of the second child yields
  // 3, 2 and is reversed to 2, 3.
  while (parts[cur].parent) {
    const Part& parent = parts[*parts[cur].parent];
    auto it = std::find(parent.children.begin(), parent.children.end(), static_cast<std::uint32_t>(cur));
    path.push_back(static_cast<std::uint32_t>(it - parent.children.begin()) + 1);
    cur = *parts[cur].parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Keeps what lies outside "<...>", so "a<b>c</b>" gives "ac". A stray ">" is dropped, an unclosed
// tag swallows the rest, and character references stay as written.
std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      in_tag = true;
    } else if (c != '>') {
      out.push_back(c);
    }
  }
  return out;
}

// ---- RFC 8621 body lists ----

namespace {

bool inline_media_type(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

// Sorts parts into what to show as HTML, what to show as text, and attachments. A null list
// pointer means that parts no longer go to that view; it is passed by value, so a nested walk
// cannot switch it off for its caller.
struct ListBuilder {
  const Message& msg;
  std::vector<std::uint32_t>& attachments;

  void walk(const std::vector<std::uint32_t>& parts, std::string_view multipart_type,
            bool in_alternative, std::vector<std::uint32_t>* html_body,
            std::vector<std::uint32_t>* text_body) {
    // Remembered so that the end of the walk can tell what this level added; -1 stands for a list
    // switched off.
    std::ptrdiff_t text_length = text_body ? static_cast<std::ptrdiff_t>(text_body->size()) : -1;
    std::ptrdiff_t html_length = html_body ? static_cast<std::ptrdiff_t>(html_body->size()) : -1;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::uint32_t idx = parts[i];
      const Part& part = msg.part(idx);
      std::string type = part.media_type();
      bool is_multipart = part.kind == PartKind::Multipart;
      // The first child may be inline even with a file name. Later ones are not inline inside
      // "related", and later text with a file name counts as an attachment.
      bool is_inline =
          !part.is_attachment_disposition() &&
          (type == "text/plain" || type == "text/html" || inline_media_type(type)) &&
          (i == 0 || (multipart_type != "related" && (inline_media_type(type) || !part.file_name())));
      if (is_multipart) {
        std::string sub = part.content_type ? part.content_type->subtype : std::string();
        walk(part.children, sub, in_alternative || sub == "alternative", html_body, text_body);
      } else if (is_inline) {
        if (multipart_type == "alternative") {
          if (type == "text/plain") {
            if (text_body) text_body->push_back(idx);
          } else if (type == "text/html") {
            if (html_body) html_body->push_back(idx);
          } else {
            attachments.push_back(idx);
          }
          continue;
        } else if (in_alternative) {
          // Inside an alternative, the first text type met shows which version this branch is, so
          // it and its later siblings stop going to the other list.
          if (type == "text/plain") html_body = nullptr;
          if (type == "text/html") text_body = nullptr;
        }
        if (text_body) text_body->push_back(idx);
        if (html_body) html_body->push_back(idx);
        // Media missing from one of the views is listed as an attachment too, so a reader of that
        // view can still reach it.
        if ((!text_body || !html_body) && inline_media_type(type)) attachments.push_back(idx);
      } else {
        attachments.push_back(idx);
      }
    }
    // An alternative that offered one version fills the other list with it: with a lone text/html
    // child, text_body stays at 0 while html_body goes from 0 to 1, and that part is copied to
    // text_body. At most one of the two copies runs.
    if (multipart_type == "alternative" && text_body && html_body) {
      auto tl = static_cast<std::ptrdiff_t>(text_body->size());
      auto hl = static_cast<std::ptrdiff_t>(html_body->size());
      if (text_length == tl && html_length != hl) {
        for (auto k = html_length; k < hl; ++k) text_body->push_back((*html_body)[static_cast<std::size_t>(k)]);
      }
      if (html_length == hl && text_length != tl) {
        for (auto k = text_length; k < tl; ++k) html_body->push_back((*text_body)[static_cast<std::size_t>(k)]);
      }
    }
  }
};

}  // namespace

BodyLists body_lists(const Message& message) {
  BodyLists lists;
  if (message.parts().empty()) return lists;
  ListBuilder b{message, lists.attachments};
  // The root is walked as the first child of an imagined "mixed" container, so a message with a
  // single part follows the same rules: a lone image without an attachment disposition goes to
  // both lists.
  b.walk({0}, "mixed", false, &lists.html_body, &lists.text_body);
  return lists;
}

}  // namespace mirvak::mime
