#include "sieve/vars.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace mirvak::sieve::vars {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Full upper-case mapping in the root locale (one character may become several).
std::string to_upper_full(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(s);
  std::string out(s.size() * 3 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           s.data(), static_cast<int32_t>(s.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::string(s);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(s);
}

// Length in bytes of the first character of a non-empty text.
std::size_t first_char_len(std::string_view s) { return core::decode_utf8_one(s).length; }

}  // namespace

bool vars_name_ok(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view seg =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (seg.empty() || !(ascii_alpha(seg[0]) || seg[0] == '_')) return false;
    for (char c : seg)
      if (!(ascii_alpha(c) || ascii_digit(c) || c == '_')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Template Template::literal_of(std::string_view text) {
  Template t;
  t.parts.push_back(Part{Part::Kind::Literal, std::string(text), 0});
  t.literal = std::string(text);
  return t;
}

Template Template::parse(std::string_view text) {
  if (text.find("${") == std::string_view::npos) return literal_of(text);
  Template t;
  std::string buf;
  std::size_t i = 0;
  // The first closing brace at or after a position, remembered between
  // references so that a text full of "${" is scanned once, not once per "${".
  std::size_t close_cache = 0;
  bool close_known = false;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
      // Copy one whole character (references are ASCII, so bytes suffice).
      buf.push_back(text[i]);
      ++i;
      continue;
    }
    if (!close_known || (close_cache != std::string_view::npos && close_cache < i + 2)) {
      close_cache = text.find('}', i + 2);
      close_known = true;
    }
    const std::size_t close = close_cache;
    if (close == std::string_view::npos) {
      buf.push_back('$');
      ++i;
      continue;
    }
    const std::string_view name = text.substr(i + 2, close - i - 2);
    std::optional<Part> ref;
    if (!name.empty() && std::all_of(name.begin(), name.end(), ascii_digit)) {
      if (name.size() == 1)
        ref = Part{Part::Kind::Match, {}, static_cast<std::uint8_t>(name[0] - '0')};
    } else if (vars_name_ok(name)) {
      ref = Part{Part::Kind::Variable, ascii_lower(name), 0};
    }
    if (!ref) {
      buf.push_back('$');
      ++i;
      continue;
    }
    if (!buf.empty()) {
      t.parts.push_back(Part{Part::Kind::Literal, std::move(buf), 0});
      buf.clear();
    }
    t.parts.push_back(std::move(*ref));
    i = close + 1;
  }
  if (!buf.empty()) t.parts.push_back(Part{Part::Kind::Literal, std::move(buf), 0});
  if (t.parts.size() == 1 && t.parts[0].kind == Part::Kind::Literal)
    return literal_of(t.parts[0].text);
  if (t.parts.empty()) return literal_of("");
  return t;
}

std::string Template::expand(const Vars& vars) const {
  if (literal) return *literal;
  std::string out;
  for (const Part& p : parts) {
    std::string_view piece;
    switch (p.kind) {
      case Part::Kind::Literal: piece = p.text; break;
      case Part::Kind::Variable: piece = vars.get(p.text); break;
      case Part::Kind::Match:
        if (p.index < vars.matches.size()) piece = vars.matches[p.index];
        break;
    }
    // A template of many references to long values stops growing at the cap.
    if (out.size() + piece.size() > kMaxExpansionBytes) {
      out.append(piece.substr(0, kMaxExpansionBytes - out.size()));
      break;
    }
    out.append(piece);
  }
  return out;
}

bool Template::has_match_reference() const {
  return std::any_of(parts.begin(), parts.end(),
                     [](const Part& p) { return p.kind == Part::Kind::Match; });
}

bool Vars::set(std::string_view name, std::string value) {
  if (value.size() > kMaxValueBytes) {
    failed = true;
    return false;
  }
  std::string key = ascii_lower(name);
  auto it = variables.find(key);
  if (it != variables.end()) {
    it->second = std::move(value);
    return true;
  }
  if (variables.size() >= kMaxVariables) {
    failed = true;
    return false;
  }
  variables.emplace(std::move(key), std::move(value));
  return true;
}

std::string_view Vars::get(std::string_view lower_name) const {
  auto it = variables.find(std::string(lower_name));
  if (it == variables.end()) return {};
  return it->second;
}

std::string_view modifier_name(Modifier m) {
  switch (m) {
    case Modifier::Lower: return "lower";
    case Modifier::Upper: return "upper";
    case Modifier::LowerFirst: return "lowerfirst";
    case Modifier::UpperFirst: return "upperfirst";
    case Modifier::QuoteWildcard: return "quotewildcard";
    case Modifier::Length: return "length";
  }
  return "";
}

int modifier_rank(Modifier m) {
  switch (m) {
    case Modifier::Lower:
    case Modifier::Upper: return 10;
    case Modifier::LowerFirst:
    case Modifier::UpperFirst: return 20;
    case Modifier::QuoteWildcard: return 30;
    case Modifier::Length: return 40;
  }
  return 0;
}

std::optional<Modifier> modifier_from_name(std::string_view tag) {
  for (Modifier m : {Modifier::Lower, Modifier::Upper, Modifier::LowerFirst, Modifier::UpperFirst,
                     Modifier::QuoteWildcard, Modifier::Length})
    if (modifier_name(m) == tag) return m;
  return std::nullopt;
}

std::string apply(Modifier m, std::string_view value) {
  switch (m) {
    case Modifier::Lower: return core::to_lower_full(value);
    case Modifier::Upper: return to_upper_full(value);
    case Modifier::LowerFirst:
    case Modifier::UpperFirst: {
      if (value.empty()) return {};
      const std::size_t n = first_char_len(value);
      std::string out = m == Modifier::LowerFirst ? core::to_lower_full(value.substr(0, n))
                                                  : to_upper_full(value.substr(0, n));
      out.append(value.substr(n));
      return out;
    }
    case Modifier::QuoteWildcard: {
      std::string out;
      out.reserve(value.size() + 8);
      for (char c : value) {
        if (c == '*' || c == '?' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      return out;
    }
    case Modifier::Length: {
      std::size_t count = 0;
      for (std::size_t i = 0; i < value.size(); ++count) i += first_char_len(value.substr(i));
      return std::to_string(count);
    }
  }
  return std::string(value);
}

std::string apply_modifiers(const std::vector<Modifier>& modifiers, std::string value) {
  if (modifiers.empty()) return value;
  std::vector<Modifier> order = modifiers;
  std::stable_sort(order.begin(), order.end(),
                   [](Modifier a, Modifier b) { return modifier_rank(a) < modifier_rank(b); });
  for (Modifier m : order) value = vars::apply(m, value);
  return value;
}

}  // namespace mirvak::sieve::vars
