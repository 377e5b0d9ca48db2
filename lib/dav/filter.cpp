// The query filter tree and its builder.
#include "dav/filter.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::dav {

namespace {

using K = DavXmlError::Kind;

// Names the element as {namespace}local. open() and close() share it for unknown elements and for
// known ones under a parent that cannot hold them; a bad match-type value is reported through it
// too.
DavXmlError unsupported(std::string_view ns, std::string_view local) {
  std::string m = "unsupported filter element: {";
  m += ns;
  m += '}';
  m += local;
  return DavXmlError{K::UnsupportedFilterElement, std::move(m)};
}

DavXmlError limit(std::string_view which) {
  return DavXmlError{K::FilterLimit, "filter exceeds the " + std::string(which) + " limit"};
}

// Returns a view into the argument, so the caller's string must outlive the result.
std::string_view word(std::string_view text) { return core::trim_white_space(text); }

// A null frame answers false, so open() can pass the parent of a top-level element without
// checking it first.
template <typename T, typename V>
bool is_a(const V* frame) {
  return frame && std::holds_alternative<T>(*frame);
}

}  // namespace

// Ignores case and surrounding white space. An unknown name gives nullopt, which open() turns into
// an error instead of using the default collation.
std::optional<Collation> parse_collation(std::string_view text) {
  const std::string_view w = word(text);
  if (core::iequals(w, "i;octet")) return Collation::Octet;
  if (core::iequals(w, "i;ascii-casemap")) return Collation::AsciiCasemap;
  if (core::iequals(w, "i;unicode-casemap")) return Collation::UnicodeCasemap;
  return std::nullopt;
}

std::optional<MatchType> parse_match_type(std::string_view text) {
  const std::string_view w = word(text);
  if (core::iequals(w, "contains")) return MatchType::Contains;
  if (core::iequals(w, "equals")) return MatchType::Equals;
  if (core::iequals(w, "starts-with")) return MatchType::StartsWith;
  if (core::iequals(w, "ends-with")) return MatchType::EndsWith;
  return std::nullopt;
}

// True stands for anyof, false for allof. An absent or unrecognised value takes the default and is
// not an error, unlike an unknown collation or match-type.
bool test_of(std::optional<std::string_view> value, bool default_value) {
  if (!value) return default_value;
  const std::string_view w = word(*value);
  if (core::iequals(w, "anyof")) return true;
  if (core::iequals(w, "allof")) return false;
  return default_value;
}

// A bare VCALENDAR or VCARD filter asks for nothing beyond the outer component. Anything inside it
// counts, even an empty child: VCALENDAR holding a bare VEVENT filter constrains, as does a lone
// filter with any other name, the empty one included.
bool CompFilter::constrains() const {
  if (is_not_defined || time_range || !props.empty() || !comps.empty()) return true;
  return !core::iequals(name, "VCALENDAR") && !core::iequals(name, "VCARD");
}

bool Filter::is_narrowing() const {
  if (carddav) return !props.empty();
  for (const auto& c : comps)
    if (c.constrains()) return true;
  return false;
}

// Attributes are matched by local name, ignoring prefix and case; unknown ones are skipped but
// still count towards kMaxAttributes, past which the rest are ignored.
ElemAttrs ElemAttrs::read(const Attributes& attributes) {
  ElemAttrs a;
  std::size_t n = 0;
  for (const auto& [raw_name, value] : attributes) {
    if (n++ >= kMaxAttributes) break;
    std::string_view local = raw_name;
    // Cuts at the last colon: "C:name" becomes "name", and a name without a colon stays whole.
    if (auto c = local.rfind(':'); c != std::string_view::npos) local = local.substr(c + 1);
    std::optional<std::string>* slot = nullptr;
    if (core::iequals(local, "name"))
      slot = &a.name;
    else if (core::iequals(local, "test"))
      slot = &a.test;
    else if (core::iequals(local, "collation"))
      slot = &a.collation;
    else if (core::iequals(local, "negate-condition"))
      slot = &a.negate_condition;
    else if (core::iequals(local, "match-type"))
      slot = &a.match_type;
    else if (core::iequals(local, "start"))
      slot = &a.start;
    else if (core::iequals(local, "end"))
      slot = &a.end;
    // The first of several attributes with the same local name wins. The lossy decoding means
    // malformed UTF-8 in a value does not fail the filter.
    if (slot && !*slot) *slot = core::decode_utf8_lossy(value);
  }
  return a;
}

// Must run before the first open(), which reads filter_.carddav to decide which elements may stand
// at the top level and which defaults apply. A namespace other than CardDAV's is handled as
// CalDAV.
void FilterBuilder::begin(std::string_view ns, const Attributes& attributes) {
  if (ns == kNsCardDav) {
    filter_.carddav = true;
    const ElemAttrs a = ElemAttrs::read(attributes);
    filter_.anyof = test_of(a.test ? std::optional<std::string_view>(*a.test) : std::nullopt, true);
  } else {
    filter_.carddav = false;
    filter_.anyof = false;
  }
}

// Success pushes exactly one frame, for the matching close() to pop; an error pushes none.
// `parent` points into frames_, so it must not be used after an emplace_back, which may move the
// frames.
std::optional<DavXmlError> FilterBuilder::open(std::string_view ns, std::string_view local,
                                               const Attributes& attributes) {
  if (ns != kNsCalDav && ns != kNsCardDav) return unsupported(ns, local);
  // Counts elements over the whole filter; close() never lowers it, so many shallow siblings reach
  // this limit as surely as deep nesting.
  if (++elements_ > kMaxFilterElements) return limit("filter element count");
  if (frames_.size() >= kMaxFilterDepth) return limit("filter nesting depth");
  Frame* parent = frames_.empty() ? nullptr : &frames_.back();
  const ElemAttrs a = ElemAttrs::read(attributes);

  if (local == "comp-filter") {
    // At the top level only a CalDAV filter takes a comp-filter; below that, only another
    // comp-filter does.
    if (!(parent ? is_a<CompFilter>(parent) : !filter_.carddav)) return unsupported(ns, local);
    CompFilter c;
    c.name = a.name.value_or("");
    frames_.emplace_back(std::move(c));
  } else if (local == "prop-filter") {
    // The default test depends on the place: anyof for a CardDAV top-level prop-filter, allof
    // inside a CalDAV comp-filter.
    bool dflt;
    if (!parent && filter_.carddav)
      dflt = true;
    else if (is_a<CompFilter>(parent))
      dflt = filter_.carddav;
    else
      return unsupported(ns, local);
    PropFilter p;
    p.name = a.name.value_or("");
    p.anyof = test_of(a.test ? std::optional<std::string_view>(*a.test) : std::nullopt, dflt);
    frames_.emplace_back(std::move(p));
  } else if (local == "param-filter") {
    if (!is_a<PropFilter>(parent)) return unsupported(ns, local);
    ParamFilter p;
    p.name = a.name.value_or("");
    frames_.emplace_back(std::move(p));
  } else if (local == "text-match") {
    if (!is_a<PropFilter>(parent) && !is_a<ParamFilter>(parent)) return unsupported(ns, local);
    TextMatch t;
    // The default follows the root's namespace, as recorded by begin(), not the namespace of this
    // element.
    t.collation = filter_.carddav ? Collation::UnicodeCasemap : Collation::AsciiCasemap;
    if (a.collation) {
      auto c = parse_collation(*a.collation);
      if (!c) return DavXmlError{K::UnsupportedCollation, "unsupported collation: " + *a.collation};
      t.collation = *c;
    }
    if (a.match_type) {
      auto m = parse_match_type(*a.match_type);
      if (!m) return unsupported(ns, "text-match match-type");
      t.match_type = *m;
    }
    // Only "yes" negates; an absent attribute or any other value leaves the match as it is.
    t.negate = a.negate_condition && core::iequals(word(*a.negate_condition), "yes");
    frames_.emplace_back(std::move(t));
  } else if (local == "time-range") {
    // The bounds are kept as text, either possibly absent, and are not parsed here. They go
    // straight into the parent, so a later time-range under the same parent replaces this one.
    TimeRange r{a.start, a.end};
    if (auto* c = parent ? std::get_if<CompFilter>(parent) : nullptr)
      c->time_range = std::move(r);
    else if (auto* p = parent ? std::get_if<PropFilter>(parent) : nullptr)
      p->time_range = std::move(r);
    else
      return unsupported(ns, local);
    // The empty frame keeps open() and close() paired: without it, this element's close() would
    // pop the parent. It also makes nested elements refused, as no branch accepts a Leaf as
    // parent.
    frames_.emplace_back(Leaf{});
  } else if (local == "is-not-defined") {
    if (auto* c = parent ? std::get_if<CompFilter>(parent) : nullptr)
      c->is_not_defined = true;
    else if (auto* p = parent ? std::get_if<PropFilter>(parent) : nullptr)
      p->is_not_defined = true;
    else if (auto* q = parent ? std::get_if<ParamFilter>(parent) : nullptr)
      q->is_not_defined = true;
    else
      return unsupported(ns, local);
    frames_.emplace_back(Leaf{});
  } else {
    return unsupported(ns, local);
  }
  return std::nullopt;
}

// Moves the finished innermost frame into its parent, or into filter_ at the top level. Children
// close first, so a frame is complete when it moves. open() admits only the parents handled here,
// which leaves the error returns as a backstop. With nothing open it does nothing.
std::optional<DavXmlError> FilterBuilder::close() {
  if (frames_.empty()) return std::nullopt;
  Frame top = std::move(frames_.back());
  frames_.pop_back();
  // Taken after the pop, so back() is now the enclosing frame.
  Frame* parent = frames_.empty() ? nullptr : &frames_.back();
  if (std::holds_alternative<Leaf>(top)) return std::nullopt;
  if (auto* c = std::get_if<CompFilter>(&top)) {
    if (!parent)
      filter_.comps.push_back(std::move(*c));
    else if (auto* pc = std::get_if<CompFilter>(parent))
      pc->comps.push_back(std::move(*c));
    else
      return unsupported(kNsCalDav, "comp-filter");
  } else if (auto* p = std::get_if<PropFilter>(&top)) {
    if (!parent)
      filter_.props.push_back(std::move(*p));
    else if (auto* pc = std::get_if<CompFilter>(parent))
      pc->props.push_back(std::move(*p));
    else
      return unsupported(kNsCalDav, "prop-filter");
  } else if (auto* q = std::get_if<ParamFilter>(&top)) {
    if (auto* pp = parent ? std::get_if<PropFilter>(parent) : nullptr)
      pp->params.push_back(std::move(*q));
    else
      return unsupported(kNsCalDav, "param-filter");
  } else if (auto* t = std::get_if<TextMatch>(&top)) {
    // A property collects its text matches in a list; a parameter holds one, so a later text-match
    // replaces the earlier.
    if (auto* pp = parent ? std::get_if<PropFilter>(parent) : nullptr)
      pp->text_matches.push_back(std::move(*t));
    else if (auto* pq = parent ? std::get_if<ParamFilter>(parent) : nullptr)
      pq->text_match = std::move(*t);
    else
      return unsupported(kNsCalDav, "text-match");
  }
  return std::nullopt;
}

// May be called repeatedly for one text-match; the chunks are joined untrimmed. Text directly
// inside other elements, such as indentation, is dropped.
std::optional<DavXmlError> FilterBuilder::text(std::string_view chunk) {
  if (frames_.empty()) return std::nullopt;
  auto* t = std::get_if<TextMatch>(&frames_.back());
  if (!t) return std::nullopt;
  // Checked on the sum before appending, so the stored text never exceeds the limit, and a text of
  // exactly kMaxTextMatchBytes passes.
  if (t->text.size() + chunk.size() > kMaxTextMatchBytes) return limit("text-match length");
  t->text += chunk;
  return std::nullopt;
}

// Uses up the builder. Frames still open are discarded, not attached. The flag can only turn
// carddav on; false leaves what begin() set.
Filter FilterBuilder::finish(bool address_book) && {
  frames_.clear();
  Filter f = std::move(filter_);
  if (address_book) f.carddav = true;
  return f;
}

namespace {

// Pre-order: open, the children, close. The builder refuses a 17th level
// before its children are visited, so the recursion is at most 17 deep
// whatever the tree holds.
std::optional<DavXmlError> feed(FilterBuilder& b, const FilterNode& n) {
  // The first error ends the walk with frames still open, so the builder is of no further use;
  // build_filter() then discards it.
  if (auto e = b.open(n.ns, n.name, n.attributes)) return e;
  if (!n.text.empty())
    if (auto e = b.text(n.text)) return e;
  for (const auto& c : n.children)
    if (auto e = feed(b, c)) return e;
  return b.close();
}

}  // namespace

// A root in neither namespace is not an error: its children are not visited and the filter comes
// back without conditions.
std::expected<Filter, DavXmlError> build_filter(const RawFilter& raw) {
  FilterBuilder b;
  const FilterNode& root = raw.root;
  if (root.ns == kNsCalDav || root.ns == kNsCardDav) {
    b.begin(root.ns, root.attributes);
    // The root itself is not opened as a frame, so it counts towards neither the depth nor the
    // element limit.
    for (const auto& c : root.children)
      if (auto e = feed(b, c)) return std::unexpected(std::move(*e));
  }
  return std::move(b).finish(raw.address_book);
}

}  // namespace mirvak::dav
