// DAV request bodies, read in one pass with expat (no namespace processing:
// prefixes are resolved here against the declarations in scope).
#include "dav/xml.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/unicode.hpp"

namespace mirvak::dav {

// Turns a request body into one typed request in two stages. While expat runs, the handlers of
// `Reader` gather names, texts and flags, mostly without regard to the kind of request. After the
// parse, `run` looks at the root element and builds the matching request from what was gathered.
// Text is buffered and handed on at the next tag, comment, processing instruction or CDATA start,
// to wherever the state at that moment points. The first error recorded stops the parser and
// becomes the answer. `PropRequest::wants` compares names just for the Prop kind; the other kinds
// want everything.
bool PropRequest::wants(std::string_view ns, std::string_view name) const {
  if (kind != Kind::Prop) return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const PropName& p) { return p.ns == ns && p.name == name; });
}

namespace {

using K = DavXmlError::Kind;

DavXmlError err(K kind, std::string message) { return DavXmlError{kind, std::move(message)}; }
// The figure is written out and doesn't follow kMaxBodyBytes, so the two have to be kept in step.
DavXmlError size_error() { return err(K::SizeLimit, "request body exceeds 1048576 bytes"); }

// Where the next run of text goes when neither a filter nor a property being set claims it.
enum class Target { None, Href, SyncToken, NResults, Timezone };

bool ascii_space_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The whole text must be a number: "10" and "+10" give 10, while "", "+", "-1", "12a" and a value
// beyond 64 bits give nullopt. The plus is removed by hand because from_chars doesn't accept one.
std::optional<std::uint64_t> read_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An open element. `decls_before` is the size of `decls_` before its own declarations, to which
// the list is cut back when it closes.
struct Open {
  PropName name;
  std::size_t decls_before;
};

class Reader {
 public:
  explicit Reader(std::string text) : text_(std::move(text)) {}

  // To be called once per Reader: it moves the gathered lists into the result.
  std::variant<DavRequest, DavXmlError> run();

 private:
  static void on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    static_cast<Reader*>(ud)->start(name, atts);
  }
  static void on_end(void* ud, const XML_Char* name) { static_cast<Reader*>(ud)->end(name); }
  static void on_text(void* ud, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(ud);
    // Expat may deliver one run of text in several calls, for instance around a line break or a
    // character entity, so the parts are joined here and interpreted later in `flush`.
    if (!r->in_cdata_) r->pending_text_.append(s, static_cast<std::size_t>(len));
  }
  // A comment ends a run of text: what came before it is handed on, and trimmed, on its own.
  static void on_comment(void* ud, const XML_Char*) { static_cast<Reader*>(ud)->flush(); }
  static void on_pi(void* ud, const XML_Char*, const XML_Char*) { static_cast<Reader*>(ud)->flush(); }
  static void on_cdata_start(void* ud) {
    auto* r = static_cast<Reader*>(ud);
    r->flush();
    r->in_cdata_ = true;
  }
  static void on_cdata_end(void* ud) { static_cast<Reader*>(ud)->in_cdata_ = false; }
  static void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Reader*>(ud)->fail(err(K::Doctype, "DOCTYPE is not accepted"));
  }

  void fail(DavXmlError e) {
    // The first error is kept. Expat may still make some calls after it is told to stop, which is
    // also why `start` and `end` return early once an error is set.
    if (!error_) error_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }

  PropName resolve(std::string_view raw) const {
    std::string_view prefix, local = raw;
    if (auto c = raw.find(':'); c != std::string_view::npos) {
      prefix = raw.substr(0, c);
      local = raw.substr(c + 1);
    }
    // Searched from the back, so the innermost declaration of a prefix wins. The default namespace
    // is stored under the empty prefix. A prefix never declared gives the empty namespace, and the
    // name then matches none of the DAV elements.
    for (auto it = decls_.rbegin(); it != decls_.rend(); ++it)
      if (it->first == prefix) return PropName::make(it->second, local);
    return PropName::make("", local);
  }

  static bool is(const PropName& n, std::string_view ns, std::string_view local) {
    return n.ns == ns && n.name == local;
  }

  // Compares the local part without regard to ASCII case or prefix, so "C:Name" is found as
  // "name". The first match is returned.
  static std::optional<std::string> attr_value(const XML_Char** atts, std::string_view local) {
    std::size_t n = 0;
    for (const XML_Char** a = atts; a[0] && n < kMaxAttributes; a += 2, ++n) {
      std::string_view name = a[0];
      if (auto c = name.rfind(':'); c != std::string_view::npos) name = name.substr(c + 1);
      if (name.size() != local.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < name.size() && same; ++i) {
        char x = name[i], y = local[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        same = x == y;
      }
      if (same) return std::string(a[1]);
    }
    return std::nullopt;
  }

  // Expat reports an empty tag and a start tag followed at once by its end tag alike; the raw text
  // tells them apart. The byte index can be used on `text_` because the whole text goes to expat
  // in a single call.
  bool empty_element_tag() const {
    const auto idx = XML_GetCurrentByteIndex(parser_);
    const int count = XML_GetCurrentByteCount(parser_);
    if (idx < 0 || count < 2) return false;
    std::string_view raw(text_.data() + idx, static_cast<std::size_t>(count));
    return raw.ends_with("/>");
  }

  // The innermost open filter element. Open elements are the last child at each level, so
  // following back() `filter_path_` times reaches it; 0 is the filter element itself. The pointer
  // is fetched anew each time, as adding a child may move its siblings.
  FilterNode* filter_top() {
    FilterNode* n = &filter_.root;
    for (std::size_t i = 0; i < filter_path_; ++i) n = &n->children.back();
    return n;
  }

  void start(const XML_Char* raw_name, const XML_Char** atts);
  void end(const XML_Char* raw_name);
  void flush();
  void text(std::string decoded);

  std::string text_;
  XML_Parser parser_ = nullptr;
  std::optional<DavXmlError> error_;
  std::string pending_text_;
  bool in_cdata_ = false;
  // Set by an empty tag, which is never pushed on `stack_`, so that the end call expat makes for
  // it is passed over.
  bool skip_end_ = false;

  std::optional<PropName> root_;
  std::vector<Open> stack_;
  // Prefix and namespace pairs in scope, outermost first.
  std::vector<std::pair<std::string, std::string>> decls_;
  Target target_ = Target::None;
  bool in_set_ = false, in_remove_ = false, in_include_ = false;
  bool in_filter_ = false;
  // The size of `stack_` while the filter element is the innermost open one; it identifies the end
  // tag that closes the filter.
  std::size_t filter_depth_ = 0;
  std::size_t filter_path_ = 0;  // open elements inside the filter element
  bool filter_begun_ = false;
  RawFilter filter_;
  // The size of `stack_` at which a starting element is a direct child of the open prop element,
  // and so a property name.
  std::optional<std::size_t> prop_depth_;
  bool prop_seen_ = false;
  std::optional<PropRequest::Kind> chosen_;
  std::vector<PropName> prop_list_, include_list_, remove_list_;
  std::vector<std::pair<PropName, std::string>> set_list_;
  // The property whose value is being read inside a set; it moves to `set_list_` at its end tag.
  std::optional<std::pair<PropName, std::string>> pending_set_;
  std::vector<std::string> hrefs_, components_;
  std::optional<std::uint64_t> limit_;
  std::optional<std::string> sync_token_, timezone_;
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> time_range_;
  std::size_t elements_ = 0;
};

void Reader::flush() {
  if (pending_text_.empty()) return;
  // Emptied before `text` runs, so no run is handed on twice.
  std::string t = std::move(pending_text_);
  pending_text_.clear();
  text(std::move(t));
}

void Reader::text(std::string decoded) {
  // Time zone text is kept untrimmed, as its line breaks are part of the data, and may arrive in
  // several runs. The limit is on their sum and is tested before appending.
  if (target_ == Target::Timezone) {
    if (!timezone_) timezone_.emplace();
    if (timezone_->size() + decoded.size() > kMaxTimezoneBytes)
      return fail(err(K::SizeLimit, "calendar-timezone exceeds 65536 bytes"));
    *timezone_ += decoded;
    return;
  }
  std::string_view t = core::trim_white_space(decoded);
  if (t.empty()) return;
  if (in_filter_) {
    FilterNode* top = filter_top();
    // Just text-match carries text in a filter; text between the other elements is dropped. The
    // limit counts the runs of one text-match together.
    if (filter_path_ > 0 && top->name == "text-match") {
      if (top->text.size() + t.size() > kMaxTextMatchBytes)
        return fail(err(K::FilterLimit, "filter exceeds the text-match length limit"));
      top->text += t;
    }
    return;
  }
  // Text of elements nested in the value lands here too, so the value is the joined text without
  // its tags.
  if (pending_set_) {
    pending_set_->second += t;
    return;
  }
  switch (target_) {
    case Target::Href:
      if (hrefs_.size() >= kMaxHrefs) return fail(err(K::HrefLimit, "more than 50000 hrefs"));
      hrefs_.emplace_back(t);
      break;
    case Target::NResults: limit_ = read_count(t); break;
    case Target::SyncToken: sync_token_ = std::string(t); break;
    default: break;
  }
}

void Reader::start(const XML_Char* raw_name, const XML_Char** atts) {
  // Text before this tag belongs to the state as it was, so it is handed on before anything below
  // changes that state.
  flush();
  if (error_) return;
  const bool empty = empty_element_tag();
  const Target target_before = target_;
  if (++elements_ > kMaxElements) return fail(err(K::ElementLimit, "document exceeds 100000 elements"));
  std::size_t natts = 0;
  for (const XML_Char** a = atts; a[0]; a += 2) ++natts;
  if (natts > kMaxAttributes) return fail(err(K::SizeLimit, "an element carries more than 64 attributes"));
  // Taken before this element's own declarations are added, which have to be in place before its
  // name is resolved: an element may use a prefix it declares itself.
  const std::size_t decls_before = decls_.size();
  for (const XML_Char** a = atts; a[0]; a += 2) {
    std::string_view an = a[0];
    if (an == "xmlns") decls_.emplace_back("", core::decode_utf8_lossy(a[1]));
    else if (an.starts_with("xmlns:")) {
      // A prefix bound to no namespace is not namespace-well-formed XML.
      if (*a[1] == '\0')
        return fail(err(K::Syntax, "malformed XML: prefix " + std::string(an.substr(6)) + " bound to an empty namespace"));
      decls_.emplace_back(std::string(an.substr(6)), core::decode_utf8_lossy(a[1]));
    }
  }
  PropName name = resolve(raw_name);
  if (!root_) root_ = name;

  // The order of the branches matters. Everything inside a filter becomes a node, whatever its
  // name. Direct children of prop are taken as property names before the keywords are looked at,
  // so asking for the property sync-token lists it and doesn't redirect text.
  if (in_filter_) {
    FilterNode node{name.ns, name.name, {}, {}, {}};
    for (const XML_Char** a = atts; a[0]; a += 2) node.attributes.emplace_back(a[0], a[1]);
    filter_top()->children.push_back(std::move(node));
    // An empty element can't have children, so the path stays at its parent.
    if (!empty) ++filter_path_;
  } else if (in_include_ && !in_set_ && !in_remove_) {
    include_list_.push_back(name);
  } else if (prop_depth_ && stack_.size() == *prop_depth_) {
    if (in_remove_) {
      remove_list_.push_back(name);
    } else if (in_set_) {
      // An empty tag sets the empty value at once, since its end call is skipped and would never
      // complete a pending entry.
      if (empty) set_list_.emplace_back(name, "");
      else pending_set_.emplace(name, "");
    } else {
      prop_list_.push_back(name);
    }
  } else if (is(name, kNsDav, "set")) {
    in_set_ = true;
  } else if (is(name, kNsDav, "remove")) {
    in_remove_ = true;
  } else if (is(name, kNsDav, "prop")) {
    if (!in_set_ && !in_remove_) prop_seen_ = true;
    // An empty prop has no children to wait for; without this test the depth would stay set and
    // the next element at that level would be taken for a property.
    if (!empty) prop_depth_ = stack_.size() + 1;
  } else if (is(name, kNsDav, "allprop")) {
    chosen_ = PropRequest::Kind::AllProp;
  } else if (is(name, kNsDav, "propname")) {
    chosen_ = PropRequest::Kind::NamesOnly;
  } else if (is(name, kNsDav, "include")) {
    if (!in_set_ && !in_remove_ && !empty) in_include_ = true;
  } else if (is(name, kNsDav, "href")) {
    target_ = Target::Href;
  } else if (is(name, kNsDav, "sync-token")) {
    target_ = Target::SyncToken;
  } else if (is(name, kNsDav, "nresults") || is(name, kNsCardDav, "nresults")) {
    target_ = Target::NResults;
  } else if (is(name, kNsCalDav, "timezone")) {
    target_ = Target::Timezone;
  } else if (is(name, kNsCalDav, "comp")) {
    // Component names are stored in upper case and once each, in the order met: "vevent" followed
    // by "VEVENT" leaves one entry.
    if (auto v = attr_value(atts, "name")) {
      std::string c(core::trim_white_space(*v));
      for (auto& ch : c)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      if (!c.empty() && std::find(components_.begin(), components_.end(), c) == components_.end())
        components_.push_back(std::move(c));
    }
  } else if (is(name, kNsCalDav, "filter") || is(name, kNsCardDav, "filter")) {
    filter_ = RawFilter{name.ns == kNsCardDav, FilterNode{name.ns, name.name, {}, {}, {}}};
    for (const XML_Char** a = atts; a[0]; a += 2) filter_.root.attributes.emplace_back(a[0], a[1]);
    filter_begun_ = true;
    if (!empty) {
      in_filter_ = true;
      filter_depth_ = stack_.size() + 1;
      filter_path_ = 0;
    }
  } else if (is(name, kNsCalDav, "time-range")) {
    // Counts only as a direct child of a free-busy-query root, where the stack holds the root
    // alone. Inside a filter a time-range has already become a node above.
    if (stack_.size() == 1 && root_ && is(*root_, kNsCalDav, "free-busy-query"))
      time_range_.emplace(attr_value(atts, "start"), attr_value(atts, "end"));
  }

  if (empty) {
    decls_.resize(decls_before);
    skip_end_ = true;
    // An empty element holds no text: the text that follows it (another
    // element's, such as sync-level's "1" after an empty sync-token) is not
    // its value. Text around it still goes where it went before.
    target_ = target_before;
    return;
  }
  // Checked just before the push, so empty elements don't count towards the depth.
  if (stack_.size() >= kMaxDepth) return fail(err(K::NestingLimit, "element nesting exceeds 64"));
  stack_.push_back(Open{std::move(name), decls_before});
}

void Reader::end(const XML_Char* raw_name) {
  // Must come first: the text belongs to the element now closing, and its target is cleared at the
  // end.
  flush();
  if (error_) return;
  if (skip_end_) {
    skip_end_ = false;
    return;
  }
  // Resolved while this element's declarations are still in scope, so it gives the same name as at
  // the start tag.
  PropName name = resolve(raw_name);
  if (in_filter_) {
    // Inside the filter one level is closed; at the recorded depth it is the filter element itself
    // that ends.
    if (stack_.size() != filter_depth_) {
      if (filter_path_ > 0) --filter_path_;
    } else {
      in_filter_ = false;
    }
  }
  if (pending_set_ && pending_set_->first == name) {
    set_list_.push_back(std::move(*pending_set_));
    pending_set_.reset();
  }
  // The depth keeps a nested element that is also called prop from ending the list early.
  if (is(name, kNsDav, "prop") && prop_depth_ && stack_.size() == *prop_depth_) prop_depth_.reset();
  if (is(name, kNsDav, "include")) in_include_ = false;
  if (is(name, kNsDav, "set")) in_set_ = false;
  if (is(name, kNsDav, "remove")) in_remove_ = false;
  if (!stack_.empty()) {
    decls_.resize(stack_.back().decls_before);
    stack_.pop_back();
  }
  target_ = Target::None;
}

std::variant<DavRequest, DavXmlError> Reader::run() {
  // Frees the parser on every return below; `parser_` is a borrowed pointer for the handlers.
  // Naming the encoding overrides the one the document declares, which is right because `text_`
  // has already been made UTF-8.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> owner(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!owner) return err(K::Syntax, "malformed XML: out of memory");
  parser_ = owner.get();
  XML_SetUserData(parser_, this);
  XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
  XML_SetCharacterDataHandler(parser_, &Reader::on_text);
  XML_SetCommentHandler(parser_, &Reader::on_comment);
  XML_SetProcessingInstructionHandler(parser_, &Reader::on_pi);
  XML_SetCdataSectionHandler(parser_, &Reader::on_cdata_start, &Reader::on_cdata_end);
  XML_SetStartDoctypeDeclHandler(parser_, &Reader::on_doctype);

  const auto status = XML_Parse(parser_, text_.data(), static_cast<int>(text_.size()), XML_TRUE);
  // Looked at before the status: after `fail` expat only reports that it was aborted, and the
  // reason is in `error_`.
  if (error_) return *error_;
  if (status != XML_STATUS_OK) {
    const XML_Error code = XML_GetErrorCode(parser_);
    // A body with nothing but, say, an XML declaration or a comment counts as empty, not as
    // malformed.
    if (code == XML_ERROR_NO_ELEMENTS && !root_) return err(K::EmptyBody, "empty request body");
    if (code == XML_ERROR_UNDEFINED_ENTITY || code == XML_ERROR_BAD_CHAR_REF ||
        code == XML_ERROR_RECURSIVE_ENTITY_REF || code == XML_ERROR_BINARY_ENTITY_REF) {
      // Quotes the reference itself: from the error position at most 40 bytes are taken and cut
      // after the first ";", so "&foo; bar" is reported as "&foo;". Without a usable position
      // expat's own message stands in.
      std::string ref;
      const auto idx = XML_GetCurrentByteIndex(parser_);
      if (idx >= 0 && static_cast<std::size_t>(idx) < text_.size()) {
        std::string_view at = std::string_view(text_).substr(static_cast<std::size_t>(idx), 40);
        if (auto semi = at.find(';'); semi != std::string_view::npos) at = at.substr(0, semi + 1);
        ref = std::string(at);
      }
      return err(K::EntityReference, "entity reference " + (ref.empty() ? std::string(XML_ErrorString(code)) : ref) +
                                         " is not accepted");
    }
    return err(K::Syntax, "malformed XML: " + std::string(XML_ErrorString(code)) + " at line " +
                              std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                              std::to_string(XML_GetCurrentColumnNumber(parser_)));
  }
  flush();
  if (error_) return *error_;

  PropRequest props;
  // Listed names win over allprop and propname. An empty prop with neither of these asks for no
  // properties, while a request that has none of the three means AllProp, with any included names
  // added.
  if (!prop_list_.empty()) {
    props = PropRequest{PropRequest::Kind::Prop, std::move(prop_list_)};
  } else if (!chosen_ && prop_seen_) {
    props = PropRequest{PropRequest::Kind::Prop, {}};
  } else if (chosen_ == PropRequest::Kind::NamesOnly) {
    props = PropRequest{PropRequest::Kind::NamesOnly, {}};
  } else {
    props = PropRequest{PropRequest::Kind::AllProp, std::move(include_list_)};
  }
  if (!root_) return err(K::EmptyBody, "empty request body");
  const PropName& r = *root_;
  if (is(r, kNsDav, "propfind")) return DavRequest{Propfind{std::move(props)}};
  if (is(r, kNsDav, "sync-collection"))
    return DavRequest{SyncCollection{limit_, std::move(props), std::move(sync_token_)}};
  if (is(r, kNsDav, "mkcol") || is(r, kNsCalDav, "mkcalendar")) {
    MakeCollection mk{std::move(components_), std::nullopt};
    // The first displayname is used; later ones are ignored.
    for (const auto& [n, v] : set_list_)
      if (is(n, kNsDav, "displayname")) {
        mk.display_name = v;
        break;
      }
    return DavRequest{std::move(mk)};
  }
  if (is(r, kNsDav, "propertyupdate"))
    return DavRequest{PropertyUpdate{std::move(set_list_), std::move(remove_list_)}};
  if (is(r, kNsCalDav, "calendar-multiget") || is(r, kNsCardDav, "addressbook-multiget"))
    return DavRequest{Multiget{std::move(props), std::move(hrefs_)}};
  if (is(r, kNsCalDav, "calendar-query") || is(r, kNsCardDav, "addressbook-query")) {
    RawFilter f = std::move(filter_);
    // The root decides which kind of query this is, even if the filter element was in the other
    // namespace or there was none.
    f.address_book = r.ns == kNsCardDav;
    return DavRequest{Query{limit_, std::move(props), std::move(f), std::move(timezone_)}};
  }
  if (is(r, kNsCalDav, "free-busy-query")) {
    if (!time_range_ || !time_range_->first || !time_range_->second)
      return err(K::IncompleteFreeBusy, "free-busy-query needs a time-range with both start and end");
    return DavRequest{FreeBusyQuery{*time_range_->first, *time_range_->second}};
  }
  return err(K::UnsupportedRoot, "unsupported request: " + r.key());
}

}  // namespace

// The size is tested first, so an oversized body is neither scanned nor copied. A body of white
// space alone is answered here, without starting a parser. Invalid UTF-8 is replaced before expat
// sees it and so doesn't make the request malformed by itself.
std::variant<DavRequest, DavXmlError> parse_request(std::string_view body) {
  if (body.size() > kMaxBodyBytes) return size_error();
  if (ascii_space_only(body)) return err(K::EmptyBody, "empty request body");
  Reader reader(core::decode_utf8_lossy(body));
  return reader.run();
}

}  // namespace mirvak::dav
