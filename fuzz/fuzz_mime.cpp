// The MIME parser on arbitrary messages.
//
// Properties: every offset lies inside the bytes it refers to and in order
// (header start <= body start <= end; a field's value is the bytes between
// its offsets); the part list is depth first (children come after their
// container, in increasing non-overlapping ranges inside its body, and name
// it as their parent); limits hold (parts, depth, header fields); an
// attached message that shares the bytes lies inside its enclosing body;
// decoded text is valid UTF-8 within its cap; the body lists name leaves;
// a leaf's body decoded in pieces is the body decoded whole, holding back
// no more than most_held says; every part's
// IMAP section path leads back to it; a text leaf found
// without the parse (mime::text_leaf) is exactly the one the parse finds.
#include "fuzz_check.hpp"
#include "mime/message.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include "core/unicode.hpp"

using namespace mirvak;

namespace {

std::size_t total_parts(const mime::Message& m) {
  std::size_t n = m.parts().size();
  for (const auto& p : m.parts())
    if (p.message) n += total_parts(*p.message);
  return n;
}

void check(const mime::Message& m, const mime::ParseOptions& opts, std::size_t cap, int level) {
  std::string_view raw = m.raw();
  const auto& parts = m.parts();
  FUZZ_CHECK(!parts.empty());
  FUZZ_CHECK(parts.size() <= opts.max_parts);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const mime::Part& p = parts[i];
    FUZZ_CHECK(p.header_start <= p.body_start && p.body_start <= p.end && p.end <= raw.size());
    FUZZ_CHECK(p.depth <= opts.max_depth);
    FUZZ_CHECK(p.headers.size() <= opts.max_headers);
    for (const auto& h : p.headers) {
      FUZZ_CHECK(p.header_start <= h.start && h.start < h.value_start && h.value_start <= h.value_end &&
                 h.value_end <= p.body_start);
      // A view into the bytes, not a copy.
      FUZZ_CHECK(h.value.data() == raw.data() + h.value_start && h.value.size() == h.value_end - h.value_start);
      FUZZ_CHECK(!h.name.empty() && h.name.find(':') == std::string_view::npos);
    }
    std::size_t prev_end = p.body_start;
    for (auto c : p.children) {
      FUZZ_CHECK(p.kind == mime::PartKind::Multipart);
      FUZZ_CHECK(c > i && c < parts.size());
      const mime::Part& child = parts[c];
      FUZZ_CHECK(child.parent == std::optional<std::uint32_t>(static_cast<std::uint32_t>(i)));
      FUZZ_CHECK(child.header_start >= prev_end && child.end <= p.end);
      FUZZ_CHECK(child.depth == p.depth + 1);
      prev_end = child.end;
    }
    if (p.kind == mime::PartKind::Multipart) FUZZ_CHECK(!p.children.empty());
    if (p.kind == mime::PartKind::Message) {
      FUZZ_CHECK(p.message != nullptr);
      const mime::Message& inner = *p.message;
      if (inner.raw().data() == raw.data()) {
        FUZZ_CHECK(inner.root().header_start == p.body_start && inner.root().end == p.end);
      }
      if (level < 3) check(inner, opts, cap, level + 1);
    } else {
      FUZZ_CHECK(p.message == nullptr);
    }
    if (p.kind != mime::PartKind::Multipart && p.kind != mime::PartKind::Message) {
      mime::Body t = m.body_text(i, cap);
      FUZZ_CHECK(t.data.size() <= cap);
      FUZZ_CHECK(core::is_valid_utf8(t.data));
      mime::Body b = m.body_bytes(i, cap);
      FUZZ_CHECK(b.data.size() <= cap);
      // Decoded in pieces (as a download decodes it), the body is the same
      // bytes with the same damage.
      const mime::Body whole = m.body_bytes(i);
      mime::BodyDecoder decoder(mime::decoder_kind(p.encoding));
      const std::string_view body = m.raw_body(i);
      const std::size_t piece = 1 + cap % 61;
      std::string pieces;
      for (std::size_t at = 0; at < body.size(); at += piece) decoder.feed(body.substr(at, piece), pieces);
      decoder.finish(pieces);
      FUZZ_CHECK(pieces == whole.data && decoder.problem() == whole.encoding_problem);
      FUZZ_CHECK(decoder.held_peak() <= mime::BodyDecoder::most_held(mime::decoder_kind(p.encoding), body));
    }
    // IMAP numbering names each part and leads back to it.
    if (i > 0 || p.kind != mime::PartKind::Multipart) {
      auto ref = mime::imap_part(m, mime::imap_path(m, i));
      FUZZ_CHECK(ref && ref->message == &m && ref->index == i);
    }
    (void)p.media_type();
    (void)p.file_name();
    (void)p.content_id();
    (void)p.languages();
  }
  mime::BodyLists lists = mime::body_lists(m);
  for (const auto* l : {&lists.text_body, &lists.html_body, &lists.attachments})
    for (auto i : *l) FUZZ_CHECK(i < parts.size() && parts[i].kind != mime::PartKind::Multipart);
  std::string text = m.plain_text(cap);
  FUZZ_CHECK(text.size() <= cap && core::is_valid_utf8(text));
  if (auto s = m.subject()) FUZZ_CHECK(core::is_valid_utf8(*s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  mime::ParseOptions opts;
  opts.max_depth = in.ConsumeIntegralInRange<std::size_t>(1, 70);
  opts.max_parts = in.ConsumeIntegralInRange<std::size_t>(1, 300);
  opts.max_headers = in.ConsumeIntegralInRange<std::size_t>(0, 100);
  std::size_t cap = in.ConsumeIntegralInRange<std::size_t>(0, 4096);
  std::string raw = in.ConsumeRemainingBytesAsString();
  mime::Message m = mime::parse(raw, opts);
  check(m, opts, cap, 0);
  FUZZ_CHECK(total_parts(m) <= opts.max_parts);
  FUZZ_CHECK(mime::header_end(raw) <= raw.size());
  // A text leaf read without the parse is the one the default parse gives.
  if (const auto leaf = mime::text_leaf(raw)) {
    const mime::Message whole = mime::parse(raw);
    FUZZ_CHECK(whole.parts().size() == 1);
    const auto kind = whole.root().kind;
    FUZZ_CHECK(kind == (leaf->html ? mime::PartKind::Html : mime::PartKind::Text));
    const auto view = whole.body_text_view(0);
    FUZZ_CHECK(view && view->data() == leaf->text.data() && view->size() == leaf->text.size());
  } else {
    // ... and none is missed: a message of type text/... (or none) whose
    // body reads in place is always found to be one.
    const mime::Message whole = mime::parse(raw);
    const auto& ct = whole.root().content_type;
    FUZZ_CHECK(!((!ct || ct->type == "text") && whole.body_text_view(0)));
  }
  return 0;
}
