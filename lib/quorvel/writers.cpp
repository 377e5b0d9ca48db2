/*
 * Renders values as inventory host lines and YAML scalars. InventoryLine appends checked words to
 * one text and remembers the first problem, which take returns in place of the line. yaml_string
 * scans the whole string first and then picks one of two quotings.
 */
#include "quorvel/writers.hpp"

#include "core/unicode.hpp"
#include "quorvel/text.hpp"

#include <cstdio>

namespace mirvak::quorvel::writers {

namespace {

// Explicit ASCII ranges do not depend on the locale, and bytes of non-ASCII characters fall
// outside them whether char is signed or not.
bool inventory_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '/' || c == ':' || c == '@' || c == '+' || c == '~' || c == '%';
}

bool key_ok(std::string_view k) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (k.empty() || (k.front() >= '0' && k.front() <= '9')) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<std::string> inventory_value_problem(std::string_view v) {
  if (v.empty()) return "is empty";
  for (char c : v)
    if (!inventory_char_ok(c))
      return "holds " + quorvel::quoted(std::string_view(&c, 1)) +
             ", which an inventory value cannot carry (ASCII letters, digits and . _ - / : @ + ~ % only)";
  return std::nullopt;
}

InventoryLine::InventoryLine(std::string_view host) : text_(host) {
  // text_ already holds the refused host, but with problem_ set take never returns it.
  if (auto p = inventory_value_problem(host)) problem_ = "host name " + quorvel::quoted(host) + " " + *p;
}

InventoryLine& InventoryLine::var(std::string_view key, std::string_view value) {
  // After a refusal later calls change nothing, so the first problem is the one reported.
  if (problem_) return *this;
  if (!key_ok(key)) {
    problem_ = "variable name " + quorvel::quoted(key) + " is not a plain name";
    return *this;
  }
  if (auto p = inventory_value_problem(value)) {
    problem_ = std::string(key) + " " + quorvel::quoted(value) + " " + *p;
    return *this;
  }
  text_ += ' ';
  text_ += key;
  text_ += '=';
  text_ += value;
  return *this;
}

std::expected<std::string, std::string> InventoryLine::take() const {
  if (problem_) return std::unexpected(*problem_);
  return text_;
}

std::expected<std::string, std::string> yaml_string(std::string_view s) {
  bool plain = true;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned copy keeps bytes from 0x80 up above 0x7E instead of negative where char is
    // signed.
    if (u < 0x20 || u > 0x7E || c == '\'' || c == '{' || c == '}' || c == '\\') plain = false;
  }
  if (plain) return "'" + std::string(s) + "'";
  std::string out = "!unsafe \"";
  std::size_t i = 0;
  while (i < s.size()) {
    const core::Utf8Decoded d = core::decode_utf8_one(s.substr(i));
    // A YAML escape names a character, not a raw byte, so an invalid sequence has no faithful
    // form.
    if (!d.valid) return std::unexpected(quorvel::quoted(s) + " is not UTF-8 text");
    const char32_t c = d.code_point;
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c >= 0x20 && c < 0x7F) out.push_back(static_cast<char>(c));
    else {
      char buf[16];
      if (c <= 0xFFFF) std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      else std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
      out += buf;
    }
    i += d.length;
  }
  out += '"';
  return out;
}

}  // namespace mirvak::quorvel::writers
