/*
 * Checks and decodes the parts of a request for the extractor templates and words the refusals.
 * Form or query text goes through decode_form into name/value pairs, and FormFields::read hands
 * their values to the readers that declare stored; for numbers and booleans those readers end in
 * parse_unsigned, parse_signed or parse_bool. The parsers return a bare message, to which
 * FormFields::read adds the field name and the extractor the status. The two content type checks
 * return nothing when the request may go on.
 */
#include "http/extract.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::http {

namespace {

// The value 0 to 15 of a hex digit in either case, or -1, which form_decode takes as "not an
// escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes "+" and percent escapes byte by byte. A "%" without two hex digits after it is kept as
// written, so "%4" and "%zz" come out unchanged.
std::string form_decode(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      raw.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
      raw.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      raw.push_back(c);
    }
  }
  // This has to wait until the escapes are joined: "%C3%A9" is one character in two escapes, and
  // neither byte is valid UTF-8 alone.
  return core::decode_utf8_lossy(raw);
}

}  // namespace

bool is_json_content_type(std::string_view value) noexcept {
  // Without a ";" find returns npos, and substr then takes the whole value.
  auto media = core::trim(value.substr(0, value.find(';')), core::kBlank);
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  auto type = core::trim(media.substr(0, slash), core::kBlank);
  auto subtype = core::trim(media.substr(slash + 1), core::kBlank);
  if (!iequals(type, "application")) return false;
  // The size test demands something before the suffix: "application/merge-patch+json" passes,
  // "application/+json" does not.
  return iequals(subtype, "json") || (subtype.size() > 5 && core::iends_with(subtype, "+json"));
}

namespace detail {

std::optional<Response> json_content_type_refusal(const Request& request) {
  auto ct = request.headers.get("content-type");
  if (ct && is_json_content_type(*ct)) return std::nullopt;
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

// Compares a prefix, letter case included: "; charset=UTF-8" may follow, but a capital
// "Application/" is answered 415.
std::optional<Response> form_content_type_refusal(const Request& request) {
  auto ct = request.headers.get("content-type");
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (ct && ct->substr(0, kForm.size()) == kForm) return std::nullopt;
  return Response::text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

// Reads decimal digits up to max and writes out only on success. max must be at least 9, or max -
// d below would wrap; the smallest integer types satisfy that.
std::expected<void, std::string> parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d > max without computing it. With max 255 and text "256", v is 25 and d is
    // 6: (255 - 6) / 10 = 24, and 25 > 24 is an overflow. For "255" the bound is 25, so it fits.
    if (!overflow && (v > (max - d) / 10)) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  // Reported only after the loop, so that a bad character further on wins: "999x" is an invalid
  // digit, not a number too large.
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  out = v;
  return {};
}

// Gathers the magnitude unsigned and applies the sign last. The limit for negatives is built from
// min + 1 because -min itself overflows for the lowest std::int64_t; for min -128 it is 127 + 1 =
// 128.
std::expected<void, std::string> parse_signed(std::string_view text, std::int64_t min, std::int64_t max,
                                              std::int64_t& out) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Magnitude limit: max, or -(min) for negative numbers.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const unsigned d = static_cast<unsigned>(c - '0');
    if (!overflow && v > (limit - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow)
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  // Subtracting in unsigned arithmetic also covers the lowest value, whose magnitude 2^63 has no
  // positive std::int64_t.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return {};
}

std::expected<void, std::string> parse_bool(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
  } else if (text == "false") {
    out = false;
  } else {
    return std::unexpected(std::string("provided string was not `true` or `false`"));
  }
  return {};
}

// The wording follows the number of words: two give "expected `a` or `b`", three give "expected
// one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words) {
  std::string out = "unknown variant `" + std::string(word) + "`, expected ";
  if (words.empty()) return out + "nothing";
  if (words.size() == 1) return out + "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return out + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

// A name the matched route does not carry is answered 500, since the client cannot cause it by a
// bad value. The result is a view, not a copy.
std::expected<std::string_view, Response> raw_path_param(const Request& request, std::string_view name) {
  auto v = request.param(name);
  if (!v) return std::unexpected(Response::text(500, "No paths parameters found for matched route"));
  if (!core::is_valid_utf8(*v))
    return std::unexpected(Response::text(400, "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`"));
  return *v;
}

// size is in bytes, as sizeof gives it; sizes other than 1, 2 and 4 get the 64-bit name.
std::string_view type_name_of_int(std::size_t size, bool is_signed) {
  switch (size) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

// Shows the value as a quoted string, with a backslash before quotes and backslashes: a"b appears
// as "a\"b".
Response path_parse_refusal(std::string_view name, std::string_view value, std::string_view type) {
  std::string quoted;
  for (char c : value) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return Response::text(400, "Invalid URL: Cannot parse `" + std::string(name) + "` with value `\"" + quoted +
                                 "\"` to a `" + std::string(type) + "`");
}

}  // namespace detail

// Text that is not JSON is a 400; every other kind of error is a 422.
Response json_refusal(const core::JsonError& error) {
  if (error.kind == core::JsonError::Kind::Syntax)
    return Response::text(400, "Failed to parse the request body as JSON: " + error.to_string());
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string());
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its name or value.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Leading, doubled or trailing "&" leave empty pieces, which yield no pair.
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" is a with the value "b=c". A piece without one gets an
    // empty value.
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode(piece), std::string());
    else
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return out;
}

// Order matters, as read reports missing fields in the order declared. Declare each name once,
// because the first match takes the pair. The reader made by required or optional refers to the
// caller's record, which must stay in place until read is done.
void FormFields::declare(std::string_view name, bool required,
                         std::function<std::expected<void, std::string>(std::string_view)> read) {
  fields_.push_back(Field{std::string(name), required, std::move(read)});
}

// Returns at the first fault, leaving members read before it already written; from_form then drops
// the whole record.
std::expected<void, std::string> FormFields::read(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Runs parallel to fields_, index by index.
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [name, value] : pairs) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name != name) continue;
      // Comes before the value is read, so "limit=1&limit=x" is a duplicate and not an invalid
      // digit.
      if (seen[i]) return std::unexpected("duplicate field `" + name + "`");
      seen[i] = true;
      if (auto r = fields_[i].read(value); !r) return std::unexpected(name + ": " + r.error());
      break;
    }
  }
  // Reached only when every pair was accepted, so a bad value is reported ahead of a missing
  // field.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].required && !seen[i]) return std::unexpected("missing field `" + fields_[i].name + "`");
  return {};
}

}  // namespace mirvak::http
