/*
 * Turns a typed domain name into the stored A-label form and the form shown to people, or refuses
 * it with a reason. normalize_domain first rejects on the raw text what it can name precisely,
 * lets libidn2 do the mapping, then runs check_ascii over the result. The display form is derived
 * from the accepted ASCII, not from the input, so different spellings of one name give equal
 * DomainName values.
 */
#include "admin/domains/names.hpp"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace mirvak::admin {

namespace {

constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

// libidn2 allocates its output strings, so they are released with its own idn2_free and not with
// delete.
struct FreeIdn {
  void operator()(char* p) const { idn2_free(p); }
};
using IdnText = std::unique_ptr<char, FreeIdn>;

// Callers pass the text as it was given, before trimming, so the message quotes what the user
// typed.
AdminError refuse(std::string_view text, std::string_view reason) {
  return AdminError::invalid("invalid domain name " + core::json_quote(text) + ": " + std::string(reason));
}

// Upper case is left out on purpose: the IDNA mapping has already lowered the letters.
bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The checks on the ASCII form, whatever the input looked like.
std::expected<void, std::string> check_ascii(std::string_view name) {
  if (name.size() > kMaxName) return std::unexpected("longer than 253 octets");
  std::size_t start = 0;
  std::string_view last;
  // Each pass takes the text up to the next dot. In "example..org" the second label comes out
  // empty and is refused.
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty()) return std::unexpected("empty label");
    if (label.size() > kMaxLabel) return std::unexpected("label longer than 63 octets");
    for (char c : label) {
      if (c == '_') return std::unexpected("underscore in a label");
      if (!is_ldh(c)) return std::unexpected("character outside letters, digits and hyphens");
    }
    if (label.front() == '-' || label.back() == '-') return std::unexpected("label begins or ends with a hyphen");
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool numeric = true;
  for (char c : last) numeric = numeric && is_digit(c);
  if (numeric) return std::unexpected("an IP address, not a domain name");
  return {};
}

}  // namespace

std::expected<DomainName, AdminError> normalize_domain(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(refuse(text, "empty"));
  if (!core::is_valid_utf8(trimmed)) return std::unexpected(refuse(text, "not valid UTF-8"));
  // libidn2 gets a C string, which ends at the first NUL; "ex\0a.org" would be read as "ex".
  if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(refuse(text, "NUL byte"));
  if (trimmed.front() == '[' || trimmed.find(':') != std::string_view::npos)
    return std::unexpected(refuse(text, "an IP address, not a domain name"));
  if (trimmed.back() == '.') return std::unexpected(refuse(text, "trailing dot"));
  // A loose bound on the raw bytes, since mapping can shorten a name; check_ascii applies the
  // exact 253.
  if (trimmed.size() > 1024) return std::unexpected(refuse(text, "longer than 253 octets"));
  const std::string input(trimmed);
  // Underscores pass IDNA processing untouched; name them before it so the
  // refusal says what is wrong.
  if (input.find('_') != std::string::npos) return std::unexpected(refuse(text, "underscore in a label"));

  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Takes ownership before the result code is looked at, so every return below frees the buffer.
  IdnText ascii(out);
  if (rc == IDN2_TOO_BIG_LABEL) return std::unexpected(refuse(text, "label longer than 63 octets"));
  if (rc == IDN2_TOO_BIG_DOMAIN) return std::unexpected(refuse(text, "longer than 253 octets"));
  if (rc != IDN2_OK || !ascii) return std::unexpected(refuse(text, idn2_strerror(rc)));
  DomainName name;
  name.ascii = ascii.get();
  if (auto ok = check_ascii(name.ascii); !ok) return std::unexpected(refuse(text, ok.error()));
  name.unicode = display_domain(name.ascii);
  return name;
}

std::string display_domain(std::string_view ascii) {
  const std::string input(ascii);
  char* out = nullptr;
  const int rc = idn2_to_unicode_8z8z(input.c_str(), &out, 0);
  IdnText unicode(out);
  if (rc != IDN2_OK || !unicode) return input;
  return unicode.get();
}

}  // namespace mirvak::admin
