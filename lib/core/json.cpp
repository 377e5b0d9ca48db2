#include "core/json.hpp"

#include "core/unicode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <string>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirvak::core {

namespace json = boost::json;

namespace detail {

// The parsed tree with the text it came from (for error positions).
struct JsonSource {
  // The tree lives in this arena: one allocation for small documents, freed at once.
  alignas(std::max_align_t) unsigned char buffer[1024];
  json::monotonic_resource arena{buffer, sizeof buffer};
  std::string owned;      // copy of the text, when the document owns it
  std::string_view text;  // the text the tree was parsed from
  // Declared after the arena, so destroyed before it. Set by move
  // construction (move assignment would copy out of the arena).
  std::optional<json::value> root;
};

}  // namespace detail

namespace {

constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kMaxShownString = 100;  // bytes of a string quoted in a message

// 1-based line and column of the byte at offset (clamped to the text).
void set_position(JsonError& e, std::string_view text, std::size_t offset) {
  if (text.empty()) {
    e.line = 1;
    e.column = 0;
    return;
  }
  offset = std::min(offset, text.size() - 1);
  const std::string_view before = text.substr(0, offset);
  e.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  e.column = nl == std::string_view::npos ? offset + 1 : offset - nl;
}

// ---- Parsing --------------------------------------------------------------

// Builds the DOM with Boost.JSON's value_stack while refusing duplicate member
// names (before value_stack collapses them) and tracking the member path.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::optional<std::string> duplicate;  // set when a member name repeats
  bool out_of_range = false;             // set when a number is too large for a double

  // Prepares for the next document, whose values go to storage sp.
  void prepare(json::storage_ptr sp) {
    sp_ = std::move(sp);
    duplicate.reset();
    out_of_range = false;
    depth_ = 0;
    key_.clear();
    number_.clear();
  }

  bool on_document_begin(json::error_code&) {
    st.reset(sp_);
    depth_ = 0;
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    push(true);
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    --depth_;
    value_done();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    push(false);
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    --depth_;
    value_done();
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    std::string_view name(s.data(), s.size());
    if (!key_.empty()) {  // the name came in parts
      key_.append(name);
      name = key_;
    }
    Frame& f = frames_[depth_ - 1];
    if (!f.insert(name)) {
      duplicate.emplace(name);
      key_.clear();
      ec = json::error::syntax;  // the duplicate flag says what really happened
      return false;
    }
    f.key.assign(name);
    f.has_key = true;
    key_.clear();
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    value_done();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    st.push_int64(i);
    value_done();
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st.push_uint64(u);
    value_done();
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    // Boost.JSON 1.81 may round a long number to a neighbouring double, so
    // that the shortest form the writer gives would not read back to the
    // same value; the standard library reads the text exactly.
    number_.append(s.data(), s.size());
    double exact = 0;
    auto r = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (r.ec == std::errc() && r.ptr == number_.data() + number_.size()) d = exact;
    number_.clear();
    if (!std::isfinite(d)) {  // 1e400: no double holds it
      out_of_range = true;
      ec = json::error::syntax;
      return false;
    }
    st.push_double(d);
    value_done();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    value_done();
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    value_done();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // The member path at the current parse position; with_last_key = false
  // leaves out the innermost object's current member (for duplicate names,
  // which are faults of the object itself).
  std::string path(bool with_last_key) const {
    JsonError e;
    for (std::size_t i = depth_; i-- > 0;) {
      const Frame& f = frames_[i];
      if (f.object) {
        if (f.has_key && (with_last_key || i + 1 != depth_)) detail::prefix_key(e, f.key);
      } else {
        detail::prefix_index(e, f.index);
      }
    }
    return std::move(e.path);
  }

 private:
  struct Frame {
    bool object = false;
    bool has_key = false;
    std::size_t index = 0;  // arrays: index of the current element
    std::string key;        // objects: the current member
    // Member names seen so far, back to back in one buffer (capacity is kept
    // from document to document); an index takes over for large objects.
    std::string names;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    std::unordered_set<std::string> big_names;

    void reset(bool is_object) {
      object = is_object;
      has_key = false;
      index = 0;
      key.clear();
      names.clear();
      spans.clear();
      big_names.clear();
    }
    // False when the name was seen before.
    bool insert(std::string_view name) {
      if (!big_names.empty()) return big_names.emplace(name).second;
      for (const auto& [off, len] : spans)
        if (std::string_view(names).substr(off, len) == name) return false;
      if (spans.size() < 32) {
        spans.emplace_back(static_cast<std::uint32_t>(names.size()), static_cast<std::uint32_t>(name.size()));
        names.append(name);
      } else {
        for (const auto& [off, len] : spans) big_names.emplace(std::string_view(names).substr(off, len));
        big_names.emplace(name);
        names.clear();
        spans.clear();
      }
      return true;
    }
  };

  void push(bool object) {
    if (frames_.size() <= depth_) frames_.emplace_back();
    frames_[depth_].reset(object);
    ++depth_;
  }
  void value_done() {
    if (depth_ > 0 && !frames_[depth_ - 1].object) ++frames_[depth_ - 1].index;
  }

  std::vector<Frame> frames_;  // frames_[0, depth_) are open; the rest are kept for reuse
  std::size_t depth_ = 0;
  std::string key_;
  std::string number_;  // the text of the number being read, when it comes in parts
  json::storage_ptr sp_;
};

std::string syntax_text(const json::error_code& ec) {
  if (ec == json::error::incomplete) return "EOF while parsing a value";
  if (ec == json::error::too_deep) return "recursion limit exceeded";
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate)
    return "lone surrogate in hex escape";
  if (ec == json::error::expected_hex_digit) return "invalid escape";
  return ec.message();
}

using StrictParser = json::basic_parser<StrictHandler>;

// One parser per thread, reused: its stacks and the duplicate-check buffers
// keep their capacity from one document to the next.
StrictParser& thread_parser() {
  static const json::parse_options opt = [] {
    json::parse_options o;
    o.max_depth = kMaxDepth;
    return o;
  }();
  thread_local StrictParser parser(opt);
  return parser;
}

// Parses src->text into src->root, with values allocated from storage sp.
std::expected<void, JsonError> parse_into(detail::JsonSource& src, json::storage_ptr sp) {
  const std::string_view text = src.text;
  StrictParser& p = thread_parser();
  p.reset();
  StrictHandler& h = p.handler();
  h.prepare(std::move(sp));
  // Whatever happens, leave no values of this document in the reused stack:
  // they may live in an arena that goes away with the document.
  struct Clear {
    StrictParser& p;
    ~Clear() {
      p.handler().st.reset();
      p.handler().prepare({});
      p.reset();
    }
  } clear{p};
  json::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || n < text.size()) {
    JsonError e;
    if (h.duplicate) {
      e.kind = JsonError::Kind::Data;
      e.detail = "duplicate field `" + *h.duplicate + "`";
      e.path = h.path(false);
      // The parser stops on the repeated name's closing quote.
      set_position(e, text, n);
    } else if (h.out_of_range) {
      e.kind = JsonError::Kind::Syntax;
      e.detail = "number out of range";
      e.path = h.path(true);
      set_position(e, text, n);
    } else if (ec) {
      e.kind = JsonError::Kind::Syntax;
      e.detail = ec == json::error::syntax && !is_valid_utf8(text) ? "invalid UTF-8" : syntax_text(ec);
      e.path = h.path(true);
      set_position(e, text, n);
    } else {
      e.kind = JsonError::Kind::Syntax;
      e.detail = "trailing characters";
      set_position(e, text, n);
    }
    return std::unexpected(std::move(e));
  }
  src.root.emplace(h.st.release());
  return {};
}

// ---- Error positions ------------------------------------------------------

// Walks the text beside the tree parsed from it to find where a given value
// ends. Used only to describe an error, so simplicity beats speed.
class Locator {
 public:
  Locator(std::string_view text, const json::value* target) : t_(text), target_(target) {}

  // Offset of the target's last byte, or npos.
  std::size_t find(const json::value& root) {
    if (walk(root)) return found_ > 0 ? found_ - 1 : 0;
    return std::string_view::npos;
  }

 private:
  void ws() {
    while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r'))
      ++pos_;
  }
  void skip_string() {
    ++pos_;  // opening quote
    while (pos_ < t_.size()) {
      const char c = t_[pos_++];
      if (c == '\\') ++pos_;
      else if (c == '"') break;
    }
  }
  bool walk(const json::value& v) {
    ws();
    switch (v.kind()) {
      case json::kind::object: {
        ++pos_;  // {
        const json::object& o = v.get_object();
        if (o.empty()) {
          ws();
          ++pos_;
        }
        for (const auto& kv : o) {
          ws();
          skip_string();
          ws();
          ++pos_;  // :
          if (walk(kv.value())) return true;
          ws();
          ++pos_;  // , or }
        }
        break;
      }
      case json::kind::array: {
        ++pos_;  // [
        const json::array& a = v.get_array();
        if (a.empty()) {
          ws();
          ++pos_;
        }
        for (const auto& item : a) {
          if (walk(item)) return true;
          ws();
          ++pos_;  // , or ]
        }
        break;
      }
      case json::kind::string:
        skip_string();
        break;
      case json::kind::bool_:
        pos_ += v.get_bool() ? 4 : 5;
        break;
      case json::kind::null:
        pos_ += 4;
        break;
      default:  // numbers
        while (pos_ < t_.size() && std::string_view("+-0123456789.eE").find(t_[pos_]) != std::string_view::npos)
          ++pos_;
        break;
    }
    if (&v == target_) {
      found_ = pos_;
      return true;
    }
    return false;
  }

  std::string_view t_;
  const json::value* target_;
  std::size_t pos_ = 0;
  std::size_t found_ = 0;
};

// How a value shows in "invalid type" / "invalid value" messages.
std::string describe(JsonValue v) {
  const json::value& d = v.dom();
  switch (d.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return d.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
      return "integer `" + std::to_string(d.get_int64()) + "`";
    case json::kind::uint64:
      return "integer `" + std::to_string(d.get_uint64()) + "`";
    case json::kind::double_: {
      JsonWriter w;
      w.float64(d.get_double());
      return "floating point `" + w.take() + "`";
    }
    case json::kind::string: {
      std::string_view s = v.as_string();
      std::string out = "string \"";
      if (s.size() > kMaxShownString) {
        std::size_t cut = kMaxShownString;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        out.append(s.substr(0, cut));
        out.append("...");
      } else {
        out.append(s);
      }
      out.push_back('"');
      return out;
    }
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  return "value";
}

JsonError anchored(JsonValue v, std::string detail) {
  JsonError e;
  e.kind = JsonError::Kind::Data;
  e.detail = std::move(detail);
  e.anchor = &v.dom();
  return e;
}

}  // namespace

// ---- JsonError --------------------------------------------------------------

std::string JsonError::message() const {
  if (line == 0) return detail;
  return detail + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::to_string() const {
  if (path.empty()) return message();
  return path + ": " + message();
}

// ---- JsonValue --------------------------------------------------------------

JsonKind JsonValue::kind() const noexcept {
  switch (v_->kind()) {
    case json::kind::null: return JsonKind::Null;
    case json::kind::bool_: return JsonKind::Bool;
    case json::kind::int64: return JsonKind::Int64;
    case json::kind::uint64: return JsonKind::Uint64;
    case json::kind::double_: return JsonKind::Double;
    case json::kind::string: return JsonKind::String;
    case json::kind::array: return JsonKind::Array;
    case json::kind::object: return JsonKind::Object;
  }
  return JsonKind::Null;
}

bool JsonValue::is_integer() const noexcept { return v_->is_int64() || v_->is_uint64(); }
bool JsonValue::is_number() const noexcept { return v_->is_number(); }
bool JsonValue::as_bool() const { return v_->as_bool(); }
std::int64_t JsonValue::as_int64() const { return v_->as_int64(); }
std::uint64_t JsonValue::as_uint64() const { return v_->as_uint64(); }

double JsonValue::as_double() const {
  if (v_->is_int64()) return static_cast<double>(v_->get_int64());
  if (v_->is_uint64()) return static_cast<double>(v_->get_uint64());
  return v_->as_double();
}

std::string_view JsonValue::as_string() const {
  const json::string& s = v_->as_string();
  return {s.data(), s.size()};
}

std::size_t JsonValue::size() const noexcept {
  if (v_->is_array()) return v_->get_array().size();
  if (v_->is_object()) return v_->get_object().size();
  return 0;
}

JsonValue JsonValue::operator[](std::size_t i) const { return {&v_->as_array().at(i), src_}; }

std::string_view JsonValue::key_at(std::size_t i) const {
  const json::object& o = v_->as_object();
  if (i >= o.size()) throw std::out_of_range("JsonValue::key_at");
  const json::string_view k = (o.begin() + static_cast<std::ptrdiff_t>(i))->key();
  return {k.data(), k.size()};
}

JsonValue JsonValue::value_at(std::size_t i) const {
  const json::object& o = v_->as_object();
  if (i >= o.size()) throw std::out_of_range("JsonValue::value_at");
  return {&(o.begin() + static_cast<std::ptrdiff_t>(i))->value(), src_};
}

std::size_t JsonValue::find_index(std::string_view name) const noexcept {
  if (!v_->is_object()) return std::string_view::npos;
  const json::object& o = v_->get_object();
  auto it = o.find(json::string_view(name.data(), name.size()));
  if (it == o.end()) return std::string_view::npos;
  return static_cast<std::size_t>(it - o.begin());
}

std::optional<JsonValue> JsonValue::find(std::string_view name) const {
  const std::size_t i = find_index(name);
  if (i == std::string_view::npos) return std::nullopt;
  return value_at(i);
}

// ---- JsonDocument ------------------------------------------------------------

JsonDocument::JsonDocument(std::unique_ptr<detail::JsonSource> s) noexcept : src_(std::move(s)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

std::expected<JsonDocument, JsonError> JsonDocument::parse(std::string_view text) {
  std::unique_ptr<detail::JsonSource> src(new detail::JsonSource);  // no need to zero the arena
  src->owned.assign(text);
  src->text = src->owned;
  MIRVAK_TRY(parse_into(*src, json::storage_ptr(&src->arena)));
  return JsonDocument(std::move(src));
}

std::expected<JsonDocument, JsonError> JsonDocument::parse_borrowed(std::string_view text) {
  std::unique_ptr<detail::JsonSource> src(new detail::JsonSource);
  src->text = text;
  MIRVAK_TRY(parse_into(*src, json::storage_ptr(&src->arena)));
  return JsonDocument(std::move(src));
}

JsonValue JsonDocument::root() const noexcept { return {&*src_->root, src_.get()}; }

json::value JsonDocument::release() {
  // Copy out of the document's arena into ordinary storage.
  json::value v(*src_->root, json::storage_ptr());
  src_->root.emplace(nullptr);
  src_->text = {};
  return v;
}

std::expected<json::value, JsonError> parse_json_strict(std::string_view text) {
  detail::JsonSource src;  // the arena stays unused: values go to ordinary storage
  src.text = text;
  MIRVAK_TRY(parse_into(src, json::storage_ptr()));
  return std::move(*src.root);
}

// ---- Refusals ------------------------------------------------------------------

JsonError json_invalid_type(JsonValue v, std::string_view expected) {
  return anchored(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

JsonError json_invalid_value(JsonValue v, std::string_view expected) {
  return anchored(v, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

JsonError json_error_at(JsonValue v, std::string detail) { return anchored(v, std::move(detail)); }

namespace detail {

JsonError locate(JsonError e, JsonValue v) {
  if (e.anchor != nullptr && v.src_ != nullptr && !v.src_->text.empty()) {
    Locator loc(v.src_->text, e.anchor);
    const std::size_t at = loc.find(*v.src_->root);
    if (at != std::string_view::npos) set_position(e, v.src_->text, at);
  }
  e.anchor = nullptr;
  return e;
}

void prefix_key(JsonError& e, std::string_view name) {
  if (e.path.empty()) e.path.assign(name);
  else if (e.path.front() == '[') e.path.insert(0, name);
  else e.path.insert(0, std::string(name) + ".");
}

void prefix_index(JsonError& e, std::size_t i) {
  std::string seg = "[" + std::to_string(i) + "]";
  if (!e.path.empty() && e.path.front() != '[') seg.push_back('.');
  e.path.insert(0, seg);
}

void copy_dom(JsonValue v, json::value& out) { out = v.dom(); }

std::string enum_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += words[i];
    out += "`";
  }
  return out;
}

std::expected<void, JsonError> read_string(JsonValue v, std::string& out) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "a string"));
  out.assign(v.as_string());
  return {};
}

std::expected<void, JsonError> read_bool(JsonValue v, bool& out) {
  if (!v.is_bool()) return std::unexpected(json_invalid_type(v, "a boolean"));
  out = v.as_bool();
  return {};
}

std::expected<void, JsonError> read_double(JsonValue v, double& out) {
  if (!v.is_number()) return std::unexpected(json_invalid_type(v, "f64"));
  out = v.as_double();
  return {};
}

std::expected<void, JsonError> read_signed(JsonValue v, std::int64_t lo, std::int64_t hi, std::string_view name,
                                           std::int64_t& out) {
  const json::value& d = v.dom();
  if (d.is_int64()) {
    const std::int64_t x = d.get_int64();
    if (x < lo || x > hi) return std::unexpected(json_invalid_value(v, name));
    out = x;
    return {};
  }
  if (d.is_uint64()) return std::unexpected(json_invalid_value(v, name));  // above i64
  return std::unexpected(json_invalid_type(v, name));
}

std::expected<void, JsonError> read_unsigned(JsonValue v, std::uint64_t hi, std::string_view name,
                                             std::uint64_t& out) {
  const json::value& d = v.dom();
  std::uint64_t x;
  if (d.is_int64()) {
    if (d.get_int64() < 0) return std::unexpected(json_invalid_value(v, name));
    x = static_cast<std::uint64_t>(d.get_int64());
  } else if (d.is_uint64()) {
    x = d.get_uint64();
  } else {
    return std::unexpected(json_invalid_type(v, name));
  }
  if (x > hi) return std::unexpected(json_invalid_value(v, name));
  out = x;
  return {};
}

std::expected<void, JsonError> read_enum_word(JsonValue v, std::span<const std::string_view> words,
                                              std::size_t& index) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, "one of " + enum_words(words)));
  const std::string_view s = v.as_string();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == s) {
      index = i;
      return {};
    }
  }
  std::string shown(s.substr(0, kMaxShownString));
  return std::unexpected(anchored(v, "unknown variant `" + decode_utf8_lossy(shown) + "`, expected one of " +
                                         enum_words(words)));
}

}  // namespace detail

// ---- JsonFields -----------------------------------------------------------------

void JsonFields::check_shape() {
  if (checked_shape_) return;
  checked_shape_ = true;
  if (v_.is_array() && positional_ok_) {
    array_form_ = true;
  } else if (!v_.is_object()) {
    error_ = json_invalid_type(v_, positional_ok_ ? "an object or an array" : "an object");
    error_at_ = 0;
    shape_bad_ = true;
  }
}

std::optional<JsonValue> JsonFields::take(std::string_view name, bool required) {
  check_shape();
  const std::size_t declared = declared_++;
  if (deny_unknown_) names_.push_back(name);
  if (shape_bad_) return std::nullopt;
  if (array_form_) {
    if (declared >= v_.size()) return std::nullopt;  // finish() reports the length
    current_ = declared;
    return v_[declared];
  }
  const std::size_t i = v_.find_index(name);
  if (i == std::string_view::npos) {
    if (required && !missing_) missing_ = anchored(v_, "missing field `" + std::string(name) + "`");
    return std::nullopt;
  }
  ++matched_;
  current_ = i;
  return v_.value_at(i);
}

void JsonFields::note(std::expected<void, JsonError> r, std::string_view name) {
  if (r) return;
  if (current_ >= error_at_) return;
  JsonError e = std::move(r).error();
  if (array_form_) detail::prefix_index(e, current_);
  else detail::prefix_key(e, name);
  error_ = std::move(e);
  error_at_ = current_;
}

void JsonFields::fail(std::string detail) {
  if (error_) return;
  error_ = anchored(v_, std::move(detail));
  error_at_ = std::numeric_limits<std::size_t>::max() - 1;
}

std::expected<void, JsonError> JsonFields::finish() {
  check_shape();  // a record without members still has to be an object (or array)
  if (shape_bad_) return std::unexpected(std::move(*error_));
  if (array_form_) {
    if (error_) return std::unexpected(std::move(*error_));
    if (v_.size() != declared_)
      return std::unexpected(anchored(v_, "invalid length " + std::to_string(v_.size()) + ", expected " +
                                              std::to_string(declared_) + " elements"));
    return {};
  }
  if (deny_unknown_ && matched_ < v_.size()) {
    for (std::size_t i = 0; i < v_.size() && i < error_at_; ++i) {
      const std::string_view key = v_.key_at(i);
      if (std::find(names_.begin(), names_.end(), key) != names_.end()) continue;
      JsonError e = anchored(v_.value_at(i), "unknown field `" + decode_utf8_lossy(key.substr(0, kMaxShownString)) +
                                                 "`, expected one of " + detail::enum_words(names_));
      return std::unexpected(std::move(e));
    }
  }
  if (error_) return std::unexpected(std::move(*error_));
  if (missing_) return std::unexpected(std::move(*missing_));
  return {};
}

// ---- Writing ---------------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte becomes in a JSON string: 0 itself, 1 the start of a
// UTF-8 sequence (checked), else the letter after the backslash of its
// escape ('u' for \u00XX).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 1;
  return t;
}();

// Whether one of the eight bytes at `p` is not written as itself: a
// control character, '"', '\\' or a byte of 0x80 or above (the bit tests
// for "a byte below n" and "a zero byte" are exact for the word as a whole).
inline bool needs_escape(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = v ^ (kOnes * '"'), backslash = v ^ (kOnes * '\\');
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v;
  const std::uint64_t zero_quote = (quote - kOnes) & ~quote, zero_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | zero_quote | zero_backslash) & kHigh) != 0 || (v & kHigh) != 0;
}

#if defined(__SSE2__)
// The offset of the first of the 16 bytes at p that is not written as
// itself (a control character, '"', '\\' or a byte of a UTF-8 sequence,
// as kEscapes has them); 16 when there is none. Bytes from 0x80 on are
// negative as signed ones, so "below 0x20" takes them too.
inline unsigned first_escape_in(__m128i v) {
  const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
  return mask != 0 ? static_cast<unsigned>(__builtin_ctz(mask)) : 16u;
}

inline unsigned first_escape16(const char* p) {
  return first_escape_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

// The first byte from i on (before end) that is not written as itself; end
// when there is none.
inline std::size_t next_escape(std::string_view s, std::size_t i, std::size_t end) {
#if defined(__SSE2__)
  while (i + 16 <= end) {
    const unsigned k = first_escape16(s.data() + i);
    if (k < 16) return i + k;
    i += 16;
  }
#endif
  while (i + 8 <= end && !needs_escape(s.data() + i)) i += 8;
  while (i < end && kEscapes[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // A text with nothing to escape (most names and values: every member
  // name, id and date an Email/get writes) is copied with its quotes in
  // one step, after a scan eight bytes at a time.
  std::size_t i = 0;
  {
    std::size_t j = 0;
    while (j + 8 <= s.size() && !needs_escape(s.data() + j)) j += 8;
    while (j < s.size() && kEscapes[static_cast<unsigned char>(s[j])] == 0) ++j;
    if (j == s.size()) {
      // (The size handed to the writing step may be the grown capacity
      // rather than the size asked for: the one asked for is returned.)
      const std::size_t at = out.size(), size = at + s.size() + 2;
      out.resize_and_overwrite(size, [&](char* p, std::size_t) noexcept {
        p[at] = '"';
        if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
        p[size - 1] = '"';
        return size;
      });
      return;
    }
    // The bytes before the first one to escape, as they are.
    out.push_back('"');
    out.append(s.data(), j);
    i = j;
  }
  // Then one pass over the rest, a piece of the input at a time written
  // into room for its longest form (six bytes for one), then cut to what
  // was written. A UTF-8 sequence may run past its piece's end: it writes
  // no more bytes than it reads, and its first byte alone has room for six.
  constexpr std::size_t kPiece = 4096;
  while (i < s.size()) {
    const std::size_t end = std::min(s.size(), i + kPiece);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 6 * (end - i), [&](char* p, std::size_t) noexcept {
      char* w = p + at;
      while (i < end) {
#if defined(__SSE2__)
        // Sixteen bytes at a time, stored as they are before they are
        // looked at (the room left is at least six bytes for every byte still
        // to read), and kept up to the first one that is not written as
        // itself; text is mostly runs of plain bytes between line breaks.
        bool escape = false;
        while (i + 16 <= end) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          const unsigned k = first_escape_in(v);
          w += k;
          i += k;
          if (k < 16) {
            escape = true;
            break;
          }
        }
        if (!escape)
#endif
        {
          // Many bytes at a time while none of them is written other than
          // as itself, then byte by byte up to the one that is.
          const std::size_t j = next_escape(s, i, end);
          std::memcpy(w, s.data() + i, j - i);
          w += j - i;
          i = j;
          if (i >= end) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        const char e = kEscapes[c];
        if (e == 1) {
          const Utf8Decoded d = decode_utf8_one(s.substr(i));
          if (d.valid) {
            std::memcpy(w, s.data() + i, d.length);
            w += d.length;
          } else {
            std::memcpy(w, "\xEF\xBF\xBD", 3);
            w += 3;
          }
          i += std::max<std::size_t>(d.length, 1);
        } else if (e == 'u') {
          std::memcpy(w, "\\u00", 4);
          w[4] = kHex[c >> 4];
          w[5] = kHex[c & 0xF];
          w += 6;
          ++i;
        } else if (c == '\r' && i + 1 < end && s[i + 1] == '\n') {
          // A line break of text, one step rather than two.
          std::memcpy(w, "\\r\\n", 4);
          w += 4;
          i += 2;
        } else {
          w[0] = '\\';
          w[1] = e;
          w += 2;
          ++i;
        }
      }
      return static_cast<std::size_t>(w - p);
    });
  }
  out.push_back('"');
}

std::string json_quote(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  ++depth_;
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  if (depth_ > 0) --depth_;
  if (pretty_ && need_comma_) {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  ++depth_;
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (depth_ > 0) --depth_;
  if (pretty_ && need_comma_) {
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  if (pretty_) out_ += ": ";
  else out_.push_back(':');
  need_comma_ = false;
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::int64(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::uint64(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::float64(double d) {
  if (!std::isfinite(d)) return null();
  before_value();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
  } else {
    // 1e+20 -> 1e20, 1e-07 -> 1e-7
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    s = mant + "e" + (neg ? "-" : "") + exp;
  }
  out_ += s;
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view text) {
  before_value();
  out_.append(text);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::dom(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return null();
    case json::kind::bool_: return boolean(v.get_bool());
    case json::kind::int64: return int64(v.get_int64());
    case json::kind::uint64: return uint64(v.get_uint64());
    case json::kind::double_: return float64(v.get_double());
    case json::kind::string: {
      const json::string& s = v.get_string();
      return string(std::string_view(s.data(), s.size()));
    }
    case json::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) dom(item);
      return end_array();
    case json::kind::object:
      begin_object();
      for (const auto& kv : v.get_object()) {
        key(std::string_view(kv.key().data(), kv.key().size()));
        dom(kv.value());
      }
      return end_object();
  }
  return *this;
}

}  // namespace mirvak::core
