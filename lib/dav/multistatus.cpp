// The multistatus writer.
#include "dav/multistatus.hpp"

#include <algorithm>
#include <array>

namespace mirvak::dav {

// Appends the counter in decimal to a fixed path under kSyncTokenBase, so 42 ends in
// "/ns/sync/42". The result is plain text; to_xml escapes the token when it writes it.
std::string sync_token_text(std::uint64_t counter) {
  return std::string(kSyncTokenBase) + "/ns/sync/" + std::to_string(counter);
}

// Puts the incarnation between path and counter, as in "/ns/sync/a1/42" for "a1" and 42. An empty
// one gives the shorter form, not a doubled slash.
std::string sync_token_text(std::uint64_t counter, std::string_view incarnation) {
  if (incarnation.empty()) return sync_token_text(counter);
  return std::string(kSyncTokenBase) + "/ns/sync/" + std::string(incarnation) + "/" + std::to_string(counter);
}

namespace {

// Per byte: 0 copied as it is, 1 dropped (a control character XML 1.0
// cannot carry), 2 written as an entity.
constexpr std::array<unsigned char, 256> kEscapeClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  // Has to follow the loop, which has just marked these three as dropped. Bytes from 0x80 up keep
  // class 0, so UTF-8 sequences pass through unchanged.
  t['\t'] = t['\n'] = t['\r'] = 0;
  t['"'] = t['&'] = t['\''] = t['<'] = t['>'] = 2;
  return t;
}();

}  // namespace

// For "a<b" the loop reaches '<', appends the pending "a", then "&lt;", and the final append adds
// "b". The text must not be a view into out, since appending can reallocate it.
void escape_into(std::string& out, std::string_view text) {
  // Runs of bytes that stay as they are are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise be a negative
    // index.
    const unsigned char k = kEscapeClass[static_cast<unsigned char>(text[i])];
    if (k == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (k == 1) continue;
    switch (text[i]) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      // Only '>' is left of class 2, so another byte given that class in the table needs its own
      // case here.
      default: out += "&gt;"; break;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text);
  return out;
}

// The value is XML content that append_response copies without escaping, so text in it must be
// escaped beforehand.
DavResponse& DavResponse::with_prop(std::string_view ns, std::string_view name, std::string value) {
  props.emplace_back(PropName::make(ns, name), std::move(value));
  return *this;
}

// Records the property with no value, which append_response lists under 404, or leaves out when
// only names are asked for.
DavResponse& DavResponse::without_prop(std::string_view ns, std::string_view name) {
  props.emplace_back(PropName::make(ns, name), std::nullopt);
  return *this;
}

namespace {

// These prefixes must match the xmlns declarations to_xml writes on the root. An empty result
// makes tag declare the namespace on the element itself.
std::string_view prefix_of(std::string_view ns) {
  if (ns == kNsDav) return "D";
  if (ns == kNsCalDav) return "C";
  if (ns == kNsCardDav) return "A";
  if (ns == kNsCalendarServer) return "CS";
  return {};
}

void tag(std::string& out, const PropName& n, bool closing, bool empty) {
  out += '<';
  if (closing) out += '/';
  std::string_view p = prefix_of(n.ns);
  if (!p.empty()) {
    out += p;
    out += ':';
    escape_into(out, n.name);
  } else {
    escape_into(out, n.name);
    // A closing tag carries no attributes, so {urn:x}color becomes <color xmlns="urn:x"> and
    // </color>.
    if (!closing) {
      out += " xmlns=\"";
      escape_into(out, n.ns);
      out += '"';
    }
  }
  if (empty) out += '/';
  out += '>';
}

bool has(const std::vector<const PropName*>& names, const PropName& n) {
  return std::any_of(names.begin(), names.end(), [&](const PropName* p) { return *p == n; });
}

}  // namespace

void open_tag(std::string& out, const PropName& name) { tag(out, name, false, false); }
void close_tag(std::string& out, const PropName& name) { tag(out, name, true, false); }
void empty_tag(std::string& out, const PropName& name) { tag(out, name, false, true); }

namespace {

// The lists one response's properties are sorted into, kept from one
// response to the next so that a large answer does not allocate them per
// response; the names placed are kept only where a selection can name a
// property twice.
struct Placing {
  // The pointers and views borrow from the current response and the selection, so they hold for
  // one append_response call, which clears the lists before filling them.
  std::vector<std::pair<const PropName*, std::string_view>> found;
  std::vector<const PropName*> found_names, missing;
};

void append_response(std::string& out, const DavResponse& r, const std::optional<PropRequest>& selection,
                     Placing& p) {
  using Kind = PropRequest::Kind;
  out += "<D:response><D:href>";
  escape_into(out, r.href);
  out += "</D:href>";
  // A response with a status of its own gets no propstat, and its properties are not written.
  if (r.status) {
    out += "<D:status>";
    out += *r.status;
    out += "</D:status></D:response>";
    return;
  }
  auto& found = p.found;
  auto& found_names = p.found_names;
  auto& missing = p.missing;
  found.clear();
  found_names.clear();
  missing.clear();
  auto placed = [&](const PropName& n) { return has(found_names, n) || has(missing, n); };
  auto add_found = [&](const PropName& n, std::string_view v) {
    found.emplace_back(&n, v);
    found_names.push_back(&n);
  };
  // Without a selection all properties are written, repeats included, so found_names is not
  // needed.
  if (!selection) {
    for (const auto& [n, v] : r.props) {
      if (v) found.emplace_back(&n, *v);
      else missing.push_back(&n);
    }
  } else if (selection->kind == Kind::AllProp) {
    for (const auto& [n, v] : r.props) {
      if (placed(n)) continue;
      if (v) add_found(n, *v);
      else missing.push_back(&n);
    }
  } else if (selection->kind == Kind::NamesOnly) {
    // Properties without a value are left out here, not reported as 404, and the others are
    // written as empty elements.
    for (const auto& [n, v] : r.props)
      if (v && !placed(n)) add_found(n, "");
  } else if (!selection->names.empty()) {
    // The answer follows the order of the request, and a name asked for twice is answered once. A
    // missing name points into the selection, because the response may have no entry for it.
    for (const auto& want : selection->names) {
      if (placed(want)) continue;
      auto it = std::find_if(r.props.begin(), r.props.end(), [&](const auto& q) { return q.first == want; });
      if (it != r.props.end() && it->second) add_found(it->first, *it->second);
      else missing.push_back(&want);
    }
  }
  if (!found.empty()) {
    out += "<D:propstat><D:prop>";
    for (const auto& [n, v] : found) {
      open_tag(out, *n);
      out += v;
      close_tag(out, *n);
    }
    out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  }
  if (!missing.empty()) {
    out += "<D:propstat><D:prop>";
    for (const PropName* n : missing) empty_tag(out, *n);
    out += "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  }
  // Keeps the response from consisting of an href alone when the selection yields nothing, for
  // example with an empty list of names.
  if (found.empty() && missing.empty() && selection)
    out += "<D:propstat><D:prop/><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  out += "</D:response>";
}

// A response's size but for the escapes of its href.
std::size_t response_size(const DavResponse& r) {
  if (r.xml) return r.xml->size();
  // The 200 and the 16 below are allowances for fixed markup. The sum is used only to reserve
  // memory, so a low estimate costs a reallocation, not a wrong answer.
  std::size_t size = 200 + r.href.size();
  for (const auto& [n, v] : r.props) size += 2 * n.name.size() + 16 + (v ? v->size() : 0);
  return size;
}

}  // namespace

// The fragment uses prefixes it does not declare, so it is well-formed XML only inside the root
// that to_xml writes.
std::string response_xml(const DavResponse& r) {
  std::string out;
  out.reserve(response_size(r));
  Placing p;
  append_response(out, r, std::nullopt, p);
  return out;
}

std::string MultiStatus::to_xml() const {
  std::string out;
  // The answer's size but for the escapes of the hrefs: a large answer is
  // not copied as it grows.
  std::size_t size = 256;
  for (const auto& r : responses_) size += response_size(r);
  out.reserve(size);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\" "
         "xmlns:C=\"urn:ietf:params:xml:ns:caldav\" xmlns:A=\"urn:ietf:params:xml:ns:carddav\" xmlns:CS=\"";
  out += kNsCalendarServer;
  out += "\">";
  Placing p;
  for (const auto& r : responses_) {
    // A rendered fragment already contains all its properties, so it is pasted only when there is
    // no selection. Otherwise the response is written again from props.
    if (r.xml && !selection_)
      out += *r.xml;
    else
      append_response(out, r, selection_, p);
  }
  if (sync_token_) {
    out += "<D:sync-token>";
    escape_into(out, *sync_token_);
    out += "</D:sync-token>";
  }
  out += "</D:multistatus>";
  return out;
}

}  // namespace mirvak::dav
