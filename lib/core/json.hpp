// Strict JSON: readers that refuse what a lenient parser would let through, and
// writers whose output is exact to the byte.
//
// Reading
// -------
// Parsing (JsonDocument::parse, from_json) refuses, with a JsonError:
//   - malformed JSON, JSON that ends early, and anything but white space
//     (blank, tab, CR, LF) after the value               -> Kind::Syntax
//   - a member name given twice in any object, at any depth -> Kind::Data,
//     "duplicate field `name`"
//   - nesting deeper than 128 arrays/objects, invalid UTF-8, lone surrogate
//     escapes, numbers beyond the range of a double      -> Kind::Syntax
// Reading a parsed value into C++ types (from_json, from_json_value) refuses
// wrong JSON types, integers that do not fit the target type, fractions and
// exponents where an integer is wanted, missing required members and unknown
// enum words. Messages follow the common serde wording, e.g.
//   invalid type: string "x", expected u64 at line 1 column 11
//   invalid value: integer `-1`, expected u64 at line 1 column 9
//   missing field `tenant` at line 1 column 2
// and JsonError::path names where the problem is: object members by name,
// array elements by index in brackets, "items[2].quotaBytes"; empty at the
// top level.
//
// A record declares its JSON form with one function found by argument-
// dependent lookup, next to the record:
//
//   void json_fields(core::JsonFields& f, UploadRecord& r) {
//     f.allow_positional();                 // also accept [v1, v2, ...]
//     f.required("tenant", r.tenant);       // must be present
//     f.required("size", r.size);           // u64: refuses -1, 1.5, "3"
//     f.optional("referenced_ms", r.referenced_ms);  // std::optional: missing or null -> none
//     f.optional("posting", r.posting);     // plain type: missing keeps the default; null refused
//   }
//   auto rec = core::from_json<UploadRecord>(text);   // std::expected<UploadRecord, JsonError>
//
// Members the record does not declare are skipped unless f.deny_unknown().
// Supported member types: bool, every integer type (range-checked), double,
// std::string, std::optional<T> (std::optional<std::optional<T>> keeps "left
// out" and null apart), std::vector<T>, std::map<std::string, T>, enums that
// have json_enum_names (below), records that have json_fields, types with a
// read_json_value overload, and boost::json::value (copied as is).
//
// Enums are read from and written as words (json_enum_names returns a std::array):
//   constexpr std::array<std::pair<CellStatus, std::string_view>, 3>
//   json_enum_names(CellStatus) { return {{{CellStatus::Active, "active"}, ...}}; }
//
// Any other type reads itself with
//   std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Value& out);
// using json_invalid_type / json_invalid_value / json_error_at for refusals.
//
// Writing
// -------
// JsonWriter writes compact JSON (no white space at all) with members in the
// order the caller writes them. Strings are escaped exactly like this and no
// other way: quotation mark and backslash with a backslash; U+0008, U+000C,
// U+000A, U+000D, U+0009 as \b \f \n \r \t; other characters below U+0020 as
// \u00XX with lower-case hex; everything else (DEL, '/', non-ASCII) as its
// UTF-8 bytes. Bytes that are not valid UTF-8 are written as U+FFFD (each
// maximal ill-formed subpart once), so the output is always valid JSON.
// Records write themselves with an ADL function:
//
//   void write_json(core::JsonWriter& w, const UploadRecord& r) {
//     w.begin_object();
//     w.member("tenant", r.tenant);
//     w.member("referenced_ms", r.referenced_ms);   // none -> null
//     w.end_object();
//   }
//   std::string text = core::to_json(rec);
//
// std::map members are written in the map's (byte-wise sorted) order.
// JsonWriter(JsonWriter::Style::Pretty) / to_json_pretty give the two-space
// indented form instead.
//
// Code that needs the DOM itself (patches, pass-through values) uses
// parse_json_strict, or JsonValue::dom() on a parsed document.
#pragma once

#include "core/expected.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace boost::json {
class value;
}

namespace mirvak::core {

// Why a JSON text or value was refused.
struct JsonError {
  enum class Kind {
    Syntax,  // not JSON: malformed, ends early, trailing input, too deep
    Data,    // well-formed JSON that does not fit the expected shape
  };
  Kind kind = Kind::Data;
  std::string path;    // "items[2].quotaBytes"; empty at the top level
  std::string detail;  // "invalid type: null, expected a string"
  std::size_t line = 0;    // 1-based; 0 when unknown (value not read from text)
  std::size_t column = 0;  // 1-based byte column

  // Internal: the value the error is about, until line and column are known.
  const boost::json::value* anchor = nullptr;

  // detail, then " at line L column C" when the position is known.
  std::string message() const;
  // "path: message", or message() alone at the top level.
  std::string to_string() const;
};

enum class JsonKind { Null, Bool, Int64, Uint64, Double, String, Array, Object };

class JsonValue;

namespace detail {
struct JsonSource;
// Fills line and column of an error raised while reading from v's document.
JsonError locate(JsonError e, JsonValue v);
}  // namespace detail

// A read-only view of one value of a parsed JSON document (or of any
// boost::json::value). Cheap to copy; valid while the document lives.
class JsonValue {
 public:
  JsonValue(const boost::json::value& v) noexcept : v_(&v) {}  // NOLINT: implicit on purpose

  JsonKind kind() const noexcept;
  bool is_null() const noexcept { return kind() == JsonKind::Null; }
  bool is_bool() const noexcept { return kind() == JsonKind::Bool; }
  bool is_string() const noexcept { return kind() == JsonKind::String; }
  bool is_array() const noexcept { return kind() == JsonKind::Array; }
  bool is_object() const noexcept { return kind() == JsonKind::Object; }
  // Int64 or Uint64: an integer written without fraction or exponent.
  bool is_integer() const noexcept;
  bool is_number() const noexcept;

  // Accessors; calling one for the wrong kind is a programming error.
  bool as_bool() const;
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;  // any number kind
  std::string_view as_string() const;

  // Elements of an array or members of an object; 0 for other kinds.
  std::size_t size() const noexcept;
  JsonValue operator[](std::size_t i) const;      // array element
  std::string_view key_at(std::size_t i) const;   // object member name, document order
  JsonValue value_at(std::size_t i) const;        // object member value, document order
  std::optional<JsonValue> find(std::string_view name) const;  // object member

  // The underlying Boost.JSON value, for code that works on the DOM.
  const boost::json::value& dom() const noexcept { return *v_; }

 private:
  friend class JsonDocument;
  friend class JsonFields;
  friend JsonError detail::locate(JsonError e, JsonValue v);
  JsonValue(const boost::json::value* v, const detail::JsonSource* s) noexcept : v_(v), src_(s) {}
  std::size_t find_index(std::string_view name) const noexcept;  // npos when absent

  const boost::json::value* v_;
  const detail::JsonSource* src_ = nullptr;
};

// A parsed document. Move-only; JsonValues taken from it live as long as it.
class JsonDocument {
 public:
  // Parses strictly (see the top of this file); keeps a copy of the text so
  // errors found while reading can name line and column.
  static std::expected<JsonDocument, JsonError> parse(std::string_view text);
  // Same, without copying: the text must outlive the document.
  static std::expected<JsonDocument, JsonError> parse_borrowed(std::string_view text);

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonValue root() const noexcept;
  // Moves the parsed tree out (the document is empty afterwards).
  boost::json::value release();

 private:
  explicit JsonDocument(std::unique_ptr<detail::JsonSource> s) noexcept;
  std::unique_ptr<detail::JsonSource> src_;
};

// Strict parse straight into a Boost.JSON DOM (same refusals as JsonDocument).
std::expected<boost::json::value, JsonError> parse_json_strict(std::string_view text);

// ---- Refusals for custom readers ------------------------------------------

// "invalid type: <what v is>, expected <expected>"
JsonError json_invalid_type(JsonValue v, std::string_view expected);
// "invalid value: <what v is>, expected <expected>"
JsonError json_invalid_value(JsonValue v, std::string_view expected);
// Any other refusal about the value v, with the given text.
JsonError json_error_at(JsonValue v, std::string detail);

namespace detail {
void prefix_key(JsonError& e, std::string_view name);
void prefix_index(JsonError& e, std::size_t i);
void copy_dom(JsonValue v, boost::json::value& out);
std::string enum_words(std::span<const std::string_view> words);
}  // namespace detail

// ---- Reading records -------------------------------------------------------

class JsonFields;

template <class T>
concept JsonRecord = requires(JsonFields& f, T& t) { json_fields(f, t); };

template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(T t) { json_enum_names(t); };

template <class T>
concept JsonCustomRead = requires(JsonValue v, T& t) {
  { read_json_value(v, t) } -> std::same_as<std::expected<void, JsonError>>;
};

namespace detail {
template <class T>
std::expected<void, JsonError> read_any(JsonValue v, T& out);
}

// Reads the members of one record; handed to json_fields(JsonFields&, T&).
// Fields are declared in the record's order (this is also the order of the
// array form). The first error in document order wins; a missing required
// member is reported only when nothing else is wrong, the first missing one in
// declaration order.
class JsonFields {
 public:
  explicit JsonFields(JsonValue v) noexcept : v_(v) {}

  // Also accept a JSON array holding the values in declaration order, with
  // exactly one element per declared member. Call before declaring members.
  void allow_positional() noexcept { positional_ok_ = true; }
  // Refuse members with names the record does not declare ("unknown field").
  // Call before declaring members.
  void deny_unknown() noexcept { deny_unknown_ = true; }

  // A member that must be present. For a std::optional, null reads as none.
  template <class T>
  void required(std::string_view name, T& out) {
    if (auto v = take(name, true)) note(detail::read_any(*v, out), name);
  }
  // A member that may be left out, keeping out's current value then.
  // For a std::optional, null reads as none; for other types null is refused.
  template <class T>
  void optional(std::string_view name, T& out) {
    if (auto v = take(name, false)) note(detail::read_any(*v, out), name);
  }
  // The same with a custom reader: read(JsonValue, T&) -> std::expected<void, JsonError>.
  template <class T, class F>
  void required(std::string_view name, T& out, F&& read) {
    if (auto v = take(name, true)) note(std::forward<F>(read)(*v, out), name);
  }
  template <class T, class F>
  void optional(std::string_view name, T& out, F&& read) {
    if (auto v = take(name, false)) note(std::forward<F>(read)(*v, out), name);
  }
  // Declares a member and hands back its raw value (none when left out).
  std::optional<JsonValue> raw(std::string_view name) { return take(name, false); }

  // Refuses the record with a message of the caller's (e.g. a cross-field check).
  void fail(std::string detail);

  // The object or array being read.
  JsonValue value() const noexcept { return v_; }

  // Called once json_fields has declared every member.
  std::expected<void, JsonError> finish();

 private:
  void check_shape();
  std::optional<JsonValue> take(std::string_view name, bool required);
  void note(std::expected<void, JsonError> r, std::string_view name);

  JsonValue v_;
  bool positional_ok_ = false;
  bool deny_unknown_ = false;
  bool checked_shape_ = false;
  bool shape_bad_ = false;     // neither an object nor an accepted array
  bool array_form_ = false;
  std::size_t declared_ = 0;   // members declared so far
  std::size_t matched_ = 0;    // object members found
  std::size_t current_ = 0;    // index (object member or array element) of the last take
  std::size_t error_at_ = std::numeric_limits<std::size_t>::max();
  std::optional<JsonError> error_;    // first error in document order
  std::optional<JsonError> missing_;  // first missing required member
  std::vector<std::string_view> names_;  // declared names, kept when unknown members are refused
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

// Maps whose iteration order is deterministic (written in that order).
template <class T>
struct is_sorted_string_map : std::false_type {};
template <class T, class C, class A>
struct is_sorted_string_map<std::map<std::string, T, C, A>> : std::true_type {};

// Name of an integer type in messages: u8..u64, i8..i64.
template <class T>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

std::expected<void, JsonError> read_string(JsonValue v, std::string& out);
std::expected<void, JsonError> read_bool(JsonValue v, bool& out);
std::expected<void, JsonError> read_double(JsonValue v, double& out);
// Reads an integer within [lo, hi] (as signed or unsigned 64-bit bounds).
std::expected<void, JsonError> read_signed(JsonValue v, std::int64_t lo, std::int64_t hi,
                                           std::string_view name, std::int64_t& out);
std::expected<void, JsonError> read_unsigned(JsonValue v, std::uint64_t hi, std::string_view name,
                                             std::uint64_t& out);
std::expected<void, JsonError> read_enum_word(JsonValue v, std::span<const std::string_view> words,
                                              std::size_t& index);

template <class T>
std::expected<void, JsonError> read_any(JsonValue v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return read_bool(v, out);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      MIRVAK_TRY(read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             int_name<T>(), x));
      out = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      MIRVAK_TRY(read_unsigned(v, std::numeric_limits<T>::max(), int_name<T>(), x));
      out = static_cast<T>(x);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    MIRVAK_TRY(read_double(v, d));
    out = static_cast<T>(d);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(v, out);
  } else if constexpr (is_optional<T>::value) {
    using U = typename T::value_type;
    if (v.is_null()) {
      if constexpr (is_optional<U>::value) {
        out.emplace();  // null inside a "left out / null / value" member
        return {};
      } else {
        out.reset();
        return {};
      }
    }
    U inner{};
    MIRVAK_TRY(read_any(v, inner));
    out = std::move(inner);
    return {};
  } else if constexpr (JsonEnum<T>) {
    const auto names = json_enum_names(T{});
    std::array<std::string_view, std::tuple_size_v<decltype(names)>> words;
    for (std::size_t k = 0; k < names.size(); ++k) words[k] = names[k].second;
    std::size_t i = 0;
    MIRVAK_TRY(read_enum_word(v, words, i));
    out = names[i].first;
    return {};
  } else if constexpr (JsonCustomRead<T>) {
    return read_json_value(v, out);
  } else if constexpr (JsonRecord<T>) {
    JsonFields f(v);
    json_fields(f, out);
    return f.finish();
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a sequence"));
    T items;
    const std::size_t n = v.size();
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      typename T::value_type item{};
      if (auto r = read_any(v[i], item); !r) {
        prefix_index(r.error(), i);
        return r;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return std::unexpected(json_invalid_type(v, "a map"));
    T items;
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) {
      typename T::mapped_type item{};
      if (auto r = read_any(v.value_at(i), item); !r) {
        prefix_key(r.error(), v.key_at(i));
        return r;
      }
      items.emplace(std::string(v.key_at(i)), std::move(item));
    }
    out = std::move(items);
    return {};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    copy_dom(v, out);
    return {};
  } else {
    static_assert(sizeof(T) == 0,
                  "no JSON reader for this type: declare json_fields, json_enum_names or "
                  "read_json_value for it");
  }
}

}  // namespace detail

// Reads a value of type T from a parsed value (T default-constructible).
template <class T>
std::expected<T, JsonError> from_json_value(JsonValue v) {
  T out{};
  if (auto r = detail::read_any(v, out); !r) return std::unexpected(detail::locate(std::move(r).error(), v));
  return out;
}

// Parses text strictly and reads a T from it.
template <class T>
std::expected<T, JsonError> from_json(std::string_view text) {
  auto doc = MIRVAK_TRY(JsonDocument::parse_borrowed(text));
  return from_json_value<T>(doc.root());
}

// ---- Writing ---------------------------------------------------------------

// Appends s to out as a JSON string (with quotes), escaped as described above.
void append_json_string(std::string& out, std::string_view s);
// s as a JSON string (with quotes).
std::string json_quote(std::string_view s);

class JsonWriter;

template <class T>
concept JsonCustomWrite = requires(JsonWriter& w, const T& t) { write_json(w, t); };

// JSON writer. Members and elements come out in the order written. Keeping
// begin/end balanced and calling key() before each object member is the
// caller's business; the writer adds commas, colons and (pretty) line breaks.
class JsonWriter {
 public:
  enum class Style {
    Compact,  // no white space at all
    // Two-space indentation: every member and element on a line of its own,
    // ": " between name and value, empty containers as {} and [], no line
    // feed after the last closing bracket.
    Pretty,
  };
  JsonWriter() { out_.reserve(256); }
  explicit JsonWriter(Style style) : pretty_(style == Style::Pretty) { out_.reserve(256); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  // A member name given as the text the compact style writes for it, quoted
  // and with its colon (json_quote(name) + ":"), put out as is: for a name
  // written many times over, quoted once. The pretty style writes it as
  // key() would (the name must then be one that needs no escape).
  JsonWriter& key_text(std::string_view quoted) {
    if (pretty_) return key(quoted.substr(1, quoted.size() - 3));
    before_value();
    out_.append(quoted);
    need_comma_ = false;
    after_key_ = true;
    return *this;
  }

  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& int64(std::int64_t i);
  JsonWriter& uint64(std::uint64_t u);
  // Shortest form that reads back to the same double, with ".0" on whole
  // numbers (1.0, 1.5, 1e20); NaN and infinities as null.
  JsonWriter& float64(double d);
  JsonWriter& string(std::string_view s);
  // Pre-serialised JSON, inserted as is (the caller vouches for it).
  JsonWriter& raw(std::string_view json);
  // More of the pre-serialised value the last raw() began, appended as is
  // (no comma before it).
  JsonWriter& raw_more(std::string_view json) {
    out_.append(json);
    return *this;
  }
  // A Boost.JSON DOM value, written compactly in its member order.
  JsonWriter& dom(const boost::json::value& v);

  // Any supported type: bool, integers, double, strings, std::optional (none
  // as null), std::nullopt/nullptr (null), vectors and spans (arrays),
  // std::map<std::string, T> (objects in map order), enums with
  // json_enum_names, types with write_json, JsonValue and boost::json::value.
  template <class T>
  JsonWriter& value(const T& v);

  template <class T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& view() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }
  // Room for `bytes` of text in all, made at once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  // Comma and, when pretty, line break and indentation before a value or key.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (need_comma_) out_.push_back(',');
    if (pretty_ && depth_ > 0) {
      out_.push_back('\n');
      out_.append(2 * depth_, ' ');
    }
  }
  std::string out_;
  bool pretty_ = false;
  bool need_comma_ = false;  // a value was completed at the current level
  bool after_key_ = false;   // a member name was written; its value follows
  std::size_t depth_ = 0;
};

namespace detail {
template <class T>
struct is_span : std::false_type {};
template <class T, std::size_t N>
struct is_span<std::span<T, N>> : std::true_type {};
}  // namespace detail

template <class T>
JsonWriter& JsonWriter::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return int64(v);
    else return uint64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return float64(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return null();
  } else if constexpr (detail::is_optional<T>::value) {
    if (!v) return null();
    return value(*v);
  } else if constexpr (JsonEnum<T>) {
    for (const auto& [e, word] : json_enum_names(T{}))
      if (e == v) return string(word);
    return null();  // a value outside the declared words
  } else if constexpr (JsonCustomWrite<T>) {
    write_json(*this, v);
    return *this;
  } else if constexpr (detail::is_vector<T>::value || detail::is_span<T>::value) {
    begin_array();
    for (const auto& item : v) value(item);
    return end_array();
  } else if constexpr (detail::is_sorted_string_map<T>::value) {
    begin_object();
    for (const auto& [k, item] : v) member(k, item);
    return end_object();
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return dom(v.dom());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return dom(v);
  } else {
    static_assert(sizeof(T) == 0,
                  "no JSON writer for this type: declare write_json or json_enum_names for it");
  }
}

// Writes v as compact JSON text.
template <class T>
std::string to_json(const T& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

// Writes v as pretty JSON text (no final line feed).
template <class T>
std::string to_json_pretty(const T& v) {
  JsonWriter w(JsonWriter::Style::Pretty);
  w.value(v);
  return w.take();
}

}  // namespace mirvak::core
