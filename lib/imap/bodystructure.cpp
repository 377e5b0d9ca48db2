/*
 * Turns a raw mail message into the tree from which IMAP body structures, envelopes and body
 * sections are answered. Structure::parse runs the MIME parser and has StructureBuilder make a
 * Node of each part; the nodes hold byte ranges, not body text, so section() must be given the
 * same raw bytes again. A nested message with bytes of its own is copied into sources_, and a
 * Span's source number tells which buffer its offsets count in. The render functions write the
 * tree in protocol syntax, and part() walks it by section number.
 */
#include "imap/bodystructure.hpp"
#include "imap/fetch_items.hpp"
#include "imap/parse.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "mime/message.hpp"

namespace mirvak::imap {

namespace {

constexpr std::string_view kTarget = "mirvak_imap";


// Cuts [a, b) down to what exists: 8 to 20 of ten bytes gives the last two, and a reversed range
// gives nothing.
std::string_view clip(std::string_view bytes, std::uint64_t a, std::uint64_t b) {
  a = std::min<std::uint64_t>(a, bytes.size());
  b = std::min<std::uint64_t>(b, bytes.size());
  if (b < a) return {};
  return bytes.substr(a, b - a);
}

// Counts line feeds, so a last line without one is not counted: "a\r\nb" has one line. The result
// stops at UINT32_MAX instead of wrapping.
std::uint32_t line_count(std::string_view bytes) {
  auto n = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

// A header value on one line: runs of SP, HT, CR, LF become one space, and
// none at either end; absent when nothing is left.
std::optional<std::string> raw_header_value(std::string_view bytes, std::size_t a, std::size_t b) {
  std::string out;
  bool pending = false;
  for (char ch : clip(bytes, a, b)) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      // A space is only noted here and written before the next visible character. Leading blanks
      // are dropped because `out` is still empty, trailing ones because no character follows:
      // "a\r\n b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += ch;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Text with bytes beyond ASCII goes out as a base64 encoded word, so the rendered name is plain
// ASCII.
std::string display_name(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(text);
  return "=?UTF-8?B?" + core::base64_encode(text) + "?=";
}

EnvAddr env_addr(const std::optional<std::string>& name, const std::optional<std::string>& address) {
  EnvAddr a;
  if (name) {
    auto trimmed = core::trim_white_space(*name);
    if (!trimmed.empty()) a.name = display_name(trimmed);
  }
  if (address) {
    // Split at the last "@", because a quoted mailbox may itself contain one.
    auto at = address->rfind('@');
    if (at == std::string::npos) {
      a.mailbox = *address;
    } else {
      a.mailbox = address->substr(0, at);
      a.host = std::string(core::trim_white_space(std::string_view(*address).substr(at + 1)));
    }
  }
  return a;
}

std::vector<EnvAddr> address_list(const mime::Header* h) {
  std::vector<EnvAddr> out;
  if (h == nullptr) return out;
  auto list = mime::parse_addresses(h->value);
  for (const auto& g : list.groups) {
    // IMAP has no group syntax in an envelope: a group opens with an entry that has only a
    // mailbox, the group's name, and closes with an entry that is NIL throughout. A named group of
    // two members thus yields four entries.
    if (g.name) {
      EnvAddr start;
      start.mailbox = display_name(*g.name);
      out.push_back(std::move(start));
    }
    for (const auto& addr : g.addresses) out.push_back(env_addr(addr.name, addr.email));
    if (g.name) out.push_back(EnvAddr{});
  }
  return out;
}

// `bytes` must be the buffer `m` was parsed from, since the header offsets count in it. Dates,
// subject and ids are taken raw from there, with encoded words left for the client to decode,
// while addresses are parsed from the header's value.
Envelope envelope_of(const mime::Message& m, std::string_view bytes) {
  Envelope e;
  if (m.parts().empty()) return e;
  const auto& root = m.root();
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto* h = root.header(name);
    if (h == nullptr) return std::nullopt;
    return raw_header_value(bytes, h->value_start, h->value_end);
  };
  e.date = value("Date");
  e.subject = value("Subject");
  e.from = address_list(root.header("From"));
  e.sender = address_list(root.header("Sender"));
  e.reply_to = address_list(root.header("Reply-To"));
  e.to = address_list(root.header("To"));
  e.cc = address_list(root.header("Cc"));
  e.bcc = address_list(root.header("Bcc"));
  e.in_reply_to = value("In-Reply-To");
  e.message_id = value("Message-ID");
  // IMAP wants Sender and Reply-To filled from From when they are missing or empty. This has to
  // come after all three lists are read.
  if (e.sender.empty()) e.sender = e.from;
  if (e.reply_to.empty()) e.reply_to = e.from;
  return e;
}

std::vector<std::pair<std::string, std::string>> upper_params(const std::vector<mime::Param>& params) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(params.size());
  // Only names are upper-cased, which lets build() look for "CHARSET" by plain comparison; values
  // may be case-sensitive and stay as they are.
  for (const auto& p : params) out.emplace_back(ascii_upper(p.name), p.value);
  return out;
}

// Stands in for the body of a message that was not taken apart: plain text over the whole span,
// with an empty header span at its start.
Node opaque_text(Span span, std::uint32_t lines) {
  Node n;
  n.media_type = "TEXT";
  n.subtype = "PLAIN";
  n.parameters = {{"CHARSET", "us-ascii"}};
  n.kind = Node::Kind::Text;
  n.lines = lines;
  n.body_span = span;
  n.header_span = Span{span.source, span.start, span.start};
  return n;
}

// ---- rendering ----

void string_value(std::string& out, std::string_view v) {
  // A quoted string may hold only printable ASCII here, with quote and backslash escaped. Anything
  // longer than 1024 bytes or with other bytes, line breaks included, goes out as a literal. An
  // empty value is still a quoted string, distinct from the NIL that nstring writes for an absent
  // one.
  bool printable = v.size() <= 1024 && std::all_of(v.begin(), v.end(), [](char c) {
                     auto u = static_cast<unsigned char>(c);
                     return u >= 0x20 && u <= 0x7e;
                   });
  if (printable) {
    out += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    // A literal cannot carry NUL (see without_nul).
    out += '{';
    out += std::to_string(v.size());
    out += "}\r\n";
    out += without_nul(std::string(v));
  }
}
void nstring(std::string& out, const std::optional<std::string>& v) {
  if (v)
    string_value(out, *v);
  else
    out += "NIL";
}

void params(std::string& out, const std::vector<std::pair<std::string, std::string>>& list) {
  // An empty list is written as NIL, because the protocol has no empty parentheses here.
  if (list.empty()) {
    out += "NIL";
    return;
  }
  out += '(';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    string_value(out, list[i].first);
    out += ' ';
    string_value(out, list[i].second);
  }
  out += ')';
}

// Writes the extension fields that multiparts and single parts share, in the fixed order
// disposition, language, location. Clients tell them apart by position, so an absent one must
// still appear as NIL.
void render_extension_tail(std::string& out, const Node& n) {
  out += ' ';
  if (!n.disposition) {
    out += "NIL";
  } else {
    out += '(';
    string_value(out, n.disposition->first);
    out += ' ';
    params(out, n.disposition->second);
    out += ')';
  }
  out += ' ';
  if (n.language.empty()) {
    out += "NIL";
  } else if (n.language.size() == 1) {
    // A single language is a bare string; only several are put in parentheses.
    string_value(out, n.language[0]);
  } else {
    out += '(';
    for (std::size_t i = 0; i < n.language.size(); ++i) {
      if (i) out += ' ';
      string_value(out, n.language[i]);
    }
    out += ')';
  }
  out += ' ';
  nstring(out, n.location);
}

void render_envelope(std::string& out, const Envelope& e) {
  out += '(';
  nstring(out, e.date);
  out += ' ';
  nstring(out, e.subject);
  // The order of these six lists is fixed by the protocol. The addresses within a list follow each
  // other without a space.
  for (const auto* list : {&e.from, &e.sender, &e.reply_to, &e.to, &e.cc, &e.bcc}) {
    out += ' ';
    if (list->empty()) {
      out += "NIL";
      continue;
    }
    out += '(';
    for (const auto& a : *list) {
      out += '(';
      nstring(out, a.name);
      out += ' ';
      nstring(out, a.adl);
      out += ' ';
      nstring(out, a.mailbox);
      out += ' ';
      nstring(out, a.host);
      out += ')';
    }
    out += ')';
  }
  out += ' ';
  nstring(out, e.in_reply_to);
  out += ' ';
  nstring(out, e.message_id);
  out += ')';
}

void render_part(std::string& out, const Node& n, bool extended) {
  out += '(';
  if (n.kind == Node::Kind::Multipart) {
    // A multipart must show at least one part, so an empty one gets a placeholder. It exists only
    // in the rendered text: part() finds no node for it.
    if (n.parts.empty()) out += R"(("TEXT" "PLAIN" ("CHARSET" "us-ascii") NIL NIL "7BIT" 0 0))";
    for (const auto& child : n.parts) render_part(out, child, extended);
    out += ' ';
    string_value(out, n.subtype);
    if (extended) {
      out += ' ';
      params(out, n.parameters);
      render_extension_tail(out, n);
    }
  } else {
    string_value(out, n.media_type);
    out += ' ';
    string_value(out, n.subtype);
    out += ' ';
    params(out, n.parameters);
    out += ' ';
    nstring(out, n.id);
    out += ' ';
    nstring(out, n.description);
    out += ' ';
    string_value(out, n.encoding);
    out += ' ';
    // The size in bytes as the part stands in its source, still in its transfer encoding. A span
    // from 120 to 150 gives 30, a reversed one 0.
    out += std::to_string(n.body_span.end >= n.body_span.start ? n.body_span.end - n.body_span.start : 0);
    if (n.kind == Node::Kind::Text) {
      out += ' ';
      out += std::to_string(n.lines);
    } else if (n.kind == Node::Kind::Message) {
      out += ' ';
      // Both pointers must be set on a Message node; build() fills them wherever it chooses that
      // kind.
      render_envelope(out, *n.message_envelope);
      out += ' ';
      render_part(out, *n.message_body, extended);
      out += ' ';
      out += std::to_string(n.lines);
    }
    if (extended) {
      out += ' ';
      nstring(out, n.md5);
      render_extension_tail(out, n);
    }
  }
  out += ')';
}

}  // namespace

// Carries what the whole recursion shares: the list of copied buffers, which belongs to the
// Structure being built, and one node budget that nested messages draw on too.
struct StructureBuilder {
  std::vector<std::string>& sources;
  std::string_view raw;
  std::size_t budget = kStructureNodeBudget;

  std::string_view source_bytes(std::uint32_t s) const {
    if (s == 0) return raw;
    if (s <= sources.size()) return sources[s - 1];
    return {};
  }

  std::optional<Node> build(const mime::Message& m, std::size_t index, std::uint32_t source, std::string_view bytes,
                            std::size_t depth) {
    // Bounds the recursion and the size of the tree for deeply nested or very large messages. On
    // nullopt a multipart leaves the child out, a message takes opaque_text as its body, and at
    // the root the whole parse gives none.
    if (depth >= kStructureMaxDepth || budget == 0) return std::nullopt;
    --budget;
    if (index >= m.parts().size()) return std::nullopt;
    const mime::Part& p = m.parts()[index];
    Node n;
    if (p.content_type) {
      n.media_type = ascii_upper(p.content_type->type);
      if (!p.content_type->subtype.empty())
        n.subtype = ascii_upper(p.content_type->subtype);
      else
        n.subtype = n.media_type == "TEXT" ? "PLAIN" : "UNKNOWN";
      n.parameters = upper_params(p.content_type->params);
    } else if (p.digest_child && p.message) {
      // A part of a digest without Content-Type is a message.
      n.media_type = "MESSAGE";
      n.subtype = "RFC822";
    } else {
      n.media_type = "TEXT";
      n.subtype = "PLAIN";
      n.parameters = {{"CHARSET", "us-ascii"}};
    }
    // Text without a charset is reported as us-ascii, the MIME default, so text/html with no
    // parameters shows CHARSET all the same.
    if (n.media_type == "TEXT" &&
        std::none_of(n.parameters.begin(), n.parameters.end(), [](const auto& kv) { return kv.first == "CHARSET"; }))
      n.parameters.emplace_back("CHARSET", "us-ascii");
    if (p.disposition) n.disposition.emplace(ascii_lower(p.disposition->type), upper_params(p.disposition->params));
    n.language = p.languages();
    if (const auto* md5 = p.header("Content-MD5")) n.md5 = raw_header_value(bytes, md5->value_start, md5->value_end);

    const Span body{source, p.body_start, p.end};
    if (p.message) {
      const mime::Message& inner = *p.message;
      std::uint32_t child_source = source;
      std::string_view child_bytes = bytes;
      // If the inner message was parsed from the very same buffer, its offsets already count in
      // the parent's source. Otherwise it has bytes of its own, as after undoing a transfer
      // encoding, and needs a source of its own.
      if (!(inner.raw().data() == bytes.data() && inner.raw().size() == bytes.size())) {
        sources.emplace_back(inner.raw());
        // Numbers start at 1 because 0 stands for the raw message: the first copy is source 1,
        // kept at index 0.
        child_source = static_cast<std::uint32_t>(sources.size());
        child_bytes = sources.back();
      }
      auto child = build(inner, 0, child_source, child_bytes, depth + 1);
      n.kind = Node::Kind::Message;
      n.message_envelope = std::make_shared<Envelope>(envelope_of(inner, child_bytes));
      // Lines and body span of the message part itself are taken in the parent's bytes, so they
      // describe the part as sent, while the nodes below it count in child_source.
      n.lines = line_count(clip(bytes, p.body_start, p.end));
      n.message_body = std::make_shared<Node>(child ? std::move(*child) : opaque_text(body, n.lines));
    } else if (p.kind == mime::PartKind::Multipart) {
      n.kind = Node::Kind::Multipart;
      for (auto c : p.children)
        if (auto child = build(m, c, source, bytes, depth + 1)) n.parts.push_back(std::move(*child));
    } else if (n.media_type == "TEXT") {
      n.kind = Node::Kind::Text;
      n.lines = line_count(clip(bytes, p.body_start, p.end));
    } else if (n.media_type == "MESSAGE" && n.subtype == "RFC822") {
      n.kind = Node::Kind::Message;
      n.lines = line_count(clip(bytes, p.body_start, p.end));
      // The parser gave no inner message for this part, yet the protocol demands an envelope and a
      // body for it: the envelope stays empty and the body is opaque text.
      n.message_envelope = std::make_shared<Envelope>();
      n.message_body = std::make_shared<Node>(opaque_text(body, n.lines));
    } else {
      n.kind = Node::Kind::Basic;
    }
    if (auto id = p.content_id()) {
      // The id is shown with its angle brackets, which are added if missing: "a@b" becomes
      // "<a@b>".
      n.id = (id->starts_with('<') && id->ends_with('>') && id->size() >= 2) ? *id : "<" + *id + ">";
    }
    n.description = p.description();
    if (const auto* cte = p.header("Content-Transfer-Encoding")) {
      auto v = ascii_upper(core::trim_white_space(cte->value));
      // With the header missing or blank, the Node's default encoding stays.
      if (!v.empty()) n.encoding = v;
    }
    n.location = p.location();
    n.header_span = Span{source, p.header_start, p.body_start};
    n.body_span = body;
    return n;
  }
};

std::optional<Structure> Structure::parse(std::string_view raw) {
  try {
    mime::Message m = mime::parse(raw);
    if (m.parts().empty()) return std::nullopt;
    Structure s;
    StructureBuilder b{s.sources_, raw};
    auto root = b.build(m, 0, 0, raw, 0);
    if (!root) return std::nullopt;
    s.root_ = std::move(*root);
    s.envelope_ = envelope_of(m, raw);
    return s;
  } catch (...) {
    core::metrics::PARSER_PANICS.inc();
    MIRVAK_WARN(kTarget, "MIME parser panicked building a BODYSTRUCTURE; answering NIL");
    return std::nullopt;
  }
}

std::string Structure::body(bool extended) const {
  std::string out;
  render_part(out, root_, extended);
  return out;
}

std::string Structure::envelope() const {
  std::string out;
  render_envelope(out, envelope_);
  return out;
}

// Finds the node of a section number such as 2.1, given as {2, 1}. Numbers count from 1, so a zero
// gives null, as does an empty path. The pointer belongs to this Structure.
const Node* Structure::part(const std::vector<std::uint32_t>& path) const {
  if (path.empty() || std::find(path.begin(), path.end(), 0u) != path.end()) return nullptr;
  const Node* cur = nullptr;
  if (root_.kind != Node::Kind::Multipart) {
    // A message that is not a multipart has its whole body as part 1.
    if (path[0] != 1) return nullptr;
    cur = &root_;
  } else {
    if (path[0] > root_.parts.size()) return nullptr;
    cur = &root_.parts[path[0] - 1];
  }
  for (std::size_t i = 1; i < path.size(); ++i) {
    std::uint32_t n = path[i];
    // A multipart directly inside a message has no number of its own: if part 2 is a message with
    // a multipart body, {2, 3} is that body's third child. If the body is a single part, {2, 1} is
    // the body and any other number fails.
    if (cur->kind == Node::Kind::Message) {
      const Node* body = cur->message_body.get();
      if (body->kind != Node::Kind::Multipart) {
        if (n != 1) return nullptr;
        cur = body;
        continue;
      }
      cur = body;
    } else if (cur->kind != Node::Kind::Multipart) {
      return nullptr;
    }
    if (n > cur->parts.size()) return nullptr;
    cur = &cur->parts[n - 1];
  }
  return cur;
}

std::optional<Span> Structure::section_span(const std::vector<std::uint32_t>& path, const PartSpec& spec) const {
  const Node* cur = part(path);
  if (!cur) return std::nullopt;
  return std::visit(
      [&](const auto& sp) -> std::optional<Span> {
        using T = std::decay_t<decltype(sp)>;
        if constexpr (std::is_same_v<T, part_spec::Whole>) {
          return cur->body_span;
        } else if constexpr (std::is_same_v<T, part_spec::Mime>) {
          return cur->header_span;
        } else {
          // HEADER and TEXT after a part number refer to the message inside that part, so they
          // exist only for Message nodes; a part's own header is asked for with MIME. Selected
          // header fields are no single range and give none here; section() builds them.
          if (cur->kind != Node::Kind::Message) return std::nullopt;
          if constexpr (std::is_same_v<T, part_spec::Header>) return cur->message_body->header_span;
          else if constexpr (std::is_same_v<T, part_spec::Text>) return cur->message_body->body_span;
          else return std::nullopt;
        }
      },
      spec);
}

// `raw` must be the bytes parse() was given, because spans with source 0 count in them. The result
// is a copy, and none means there is no such section, which differs from an empty one.
std::optional<std::string> Structure::section(std::string_view raw, const std::vector<std::uint32_t>& path,
                                              const PartSpec& spec) const {
  const Node* cur = part(path);
  if (!cur) return std::nullopt;
  auto bytes_of = [&](const Span& s) -> std::string {
    std::string_view src;
    if (s.source == 0)
      src = raw;
    else if (s.source <= sources_.size())
      src = sources_[s.source - 1];
    else
      return {};
    return std::string(clip(src, s.start, s.end));
  };
  return std::visit(
      [&](const auto& sp) -> std::optional<std::string> {
        using T = std::decay_t<decltype(sp)>;
        if constexpr (std::is_same_v<T, part_spec::Whole>) {
          return bytes_of(cur->body_span);
        } else if constexpr (std::is_same_v<T, part_spec::Mime>) {
          return bytes_of(cur->header_span);
        } else {
          if (cur->kind != Node::Kind::Message) return std::nullopt;
          const Node& body = *cur->message_body;
          if constexpr (std::is_same_v<T, part_spec::Header>) return bytes_of(body.header_span);
          else if constexpr (std::is_same_v<T, part_spec::Text>) return bytes_of(body.body_span);
          else return filter_header_fields(bytes_of(body.header_span), sp.names, sp.negate);
        }
      },
      spec);
}

}  // namespace mirvak::imap
