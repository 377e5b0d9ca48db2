/*
 * Checks envelope addresses octet by octet and builds or undoes the tagged return path used for
 * forwarded mail. mailbox_problem first tests the whole text (length, control characters, UTF-8),
 * then splits it at the separating "@" and hands the local part and the domain to one helper each.
 * The helpers rely on those earlier tests and do not repeat them. Every reason returned is a view
 * of a string literal, so it stays valid after the checked text is gone. forward_return_address
 * passes its result through the same check, while forward_return_owner only compares and cuts
 * text.
 */
#include "core/mailbox.hpp"

#include "core/unicode.hpp"

#include <arpa/inet.h>

#include <array>

namespace mirvak::core {

namespace {

// Plain range tests, so the answer does not depend on the locale and an octet of a UTF-8 sequence
// is never taken for a letter.
bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

bool atext(char c) {
  if (alpha(c) || digit(c) || non_ascii(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// qtextSMTP: %d32-33 / %d35-91 / %d93-126, and UTF-8 beyond ASCII.
bool qtext(char c) {
  // char may be signed, which would make octets from 0x80 up negative; the ranges below need the
  // unsigned value.
  const auto u = static_cast<unsigned char>(c);
  return non_ascii(c) || (u >= 32 && u <= 126 && c != '"' && c != '\\');
}

// Needs a non-empty `s`, as front() and back() read it unchecked; mailbox_problem refuses an empty
// local part first.
std::optional<std::string_view> dot_string_problem(std::string_view s) {
  if (s.front() == '.' || s.back() == '.') return "the local part begins or ends with a dot";
  if (s.find("..") != std::string_view::npos) return "the local part holds two dots in a row";
  for (char c : s)
    if (c != '.' && !atext(c)) return "the local part holds a character that needs quoting";
  return std::nullopt;
}

// Takes the local part with its quotes on. The size test comes first so that a single quote
// character is not counted as both the opening and the closing one.
std::optional<std::string_view> quoted_string_problem(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return "the local part has an unterminated quoted string";
  s = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (i + 1 == s.size()) return "the local part ends in a lone backslash";
      // The pre-increment steps over the quoted character, so an escaped quote or backslash is not
      // judged again as plain text.
      const auto u = static_cast<unsigned char>(s[++i]);
      if (u < 32 || u > 126) return "the local part quotes a character that cannot be quoted";
    } else if (!qtext(s[i])) {
      return "the local part has a double quote inside its quoted string";
    }
  }
  return std::nullopt;
}

// sub-domain = Let-dig [Ldh-str]; a label with octets beyond ASCII is a
// U-label, whose ASCII characters follow the same rule.
std::optional<std::string_view> domain_problem(std::string_view d) {
  if (d.empty()) return "the domain is empty";
  if (d.size() > kMaxMailboxDomain) return "the domain is longer than 255 octets";
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = d.find('.', start);
    // For a domain ending in a dot, `start` equals the size here; substr then gives an empty view
    // instead of throwing, and the next test refuses it as an empty label.
    const std::string_view label = d.substr(start, dot == std::string_view::npos ? d.npos : dot - start);
    if (label.empty()) return "the domain has an empty label";
    bool ascii = true;
    for (char c : label) {
      if (non_ascii(c)) {
        ascii = false;
      } else if (!alpha(c) && !digit(c) && c != '-') {
        return "the domain holds a character a host name cannot have";
      }
    }
    if (label.front() == '-' || label.back() == '-') return "a domain label begins or ends with a hyphen";
    // A U-label is exempt because its UTF-8 octets are not the octets of its ASCII-encoded form,
    // which is what the limit of 63 counts.
    if (ascii && label.size() > 63) return "a domain label is longer than 63 octets";
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

bool snum(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  // Three digits give at most 999, so the sum cannot overflow before the range test. Leading zeros
  // pass: "010" reads as 10.
  unsigned v = 0;
  for (char c : s) {
    if (!digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 255;
}

bool ipv4_literal(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = s.find('.');
    // The first three parts must be followed by a dot and the fourth must not. "192.0.2" fails at
    // the third part, and "1.2.3.4.5" at the fourth, where a dot is still found.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    if (!snum(s.substr(0, dot))) return false;
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// The caller has seen the opening "[", so only the closing one is tested here. The dotted IPv4
// form is tried first because it has no tag; what remains must split at its first colon into a
// non-empty tag and content, so "IPv6:::1" gives "IPv6" and "::1".
std::optional<std::string_view> literal_problem(std::string_view lit) {
  static constexpr std::string_view kBad = "the address literal is not an IPv4, IPv6 or tagged address";
  if (lit.size() < 2 || lit.back() != ']') return kBad;
  lit = lit.substr(1, lit.size() - 2);
  if (ipv4_literal(lit)) return std::nullopt;
  const std::size_t colon = lit.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == lit.size()) return kBad;
  const std::string_view tag = lit.substr(0, colon), content = lit.substr(colon + 1);
  if (tag.size() == 4 && (tag[0] == 'I' || tag[0] == 'i') && (tag[1] == 'P' || tag[1] == 'p') &&
      (tag[2] == 'v' || tag[2] == 'V') && tag[3] == '6') {
    // inet_pton needs a terminated string. The limit of 45 leaves at least one of the 46 zeroed
    // octets of `text` after the copy.
    if (content.size() > 45) return kBad;
    std::array<unsigned char, 16> out{};
    std::array<char, 46> text{};
    content.copy(text.data(), content.size());
    return inet_pton(AF_INET6, text.data(), out.data()) == 1 ? std::nullopt : std::optional(kBad);
  }
  // Standardized-tag = Ldh-str, ending in a letter or digit.
  if (!alpha(tag.back()) && !digit(tag.back())) return kBad;
  for (char c : tag)
    if (!alpha(c) && !digit(c) && c != '-') return kBad;
  for (char c : content) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126 || c == '[' || c == '\\' || c == ']') return kBad;
  }
  return std::nullopt;
}

}  // namespace

// The explicit length of 3 keeps the NUL in the search set; built from the literal alone, the view
// would end before it.
bool breaks_command_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

std::optional<std::string_view> mailbox_problem(std::string_view text) {
  if (text.empty()) return "the address is empty";
  if (text.size() > kMaxMailbox) return "the address is longer than 254 octets";
  // Control characters first: they belong to no production, and the reason
  // must not depend on where one stands.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "the address holds a control character";
  }
  if (!is_valid_utf8(text)) return "the address is not valid UTF-8";
  // C1 controls take two octets in UTF-8 (U+0085 is C2 85), so the octet loop above cannot see
  // them. This runs after the validity test, so each step advances by the length of a well-formed
  // sequence.
  for (std::string_view rest = text; !rest.empty();) {
    const auto d = decode_utf8_one(rest);
    if (d.code_point >= 0x80 && d.code_point <= 0x9f) return "the address holds a control character";
    rest.remove_prefix(d.length);
  }
  // The local part ends at the first "@" outside a quoted string.
  std::size_t at = std::string_view::npos;
  // An "@" inside quotes belongs to the local part, so the closing quote has to be found before
  // the separator can be.
  if (text.front() == '"') {
    bool closed = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
      // Skips the escaped character, so that \" does not close the string.
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        closed = true;
        if (i + 1 < text.size() && text[i + 1] == '@') at = i + 1;
        break;
      }
    }
    if (at == std::string_view::npos) {
      if (!closed) return "the local part has an unterminated quoted string";
      if (text.find('@') == std::string_view::npos) return "the address has no \"@\"";
      return "the local part has text after its quoted string";
    }
  } else {
    at = text.find('@');
    if (at == std::string_view::npos) return "the address has no \"@\"";
  }
  const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
  if (local.empty()) return "the local part is empty";
  if (local.size() > kMaxLocalPart) return "the local part is longer than 64 octets";
  if (auto p = local.front() == '"' ? quoted_string_problem(local) : dot_string_problem(local)) return p;
  if (domain.empty()) return "the domain is empty";
  if (domain.front() == '[') return literal_problem(domain);
  return domain_problem(domain);
}

std::optional<std::string_view> reverse_path_problem(std::string_view text, bool null_allowed) {
  if (text.empty()) return null_allowed ? std::nullopt : std::optional<std::string_view>("the address is empty");
  return mailbox_problem(text);
}

std::optional<std::string> forward_return_address(std::string_view account) {
  // A domain cannot hold an "@", so the last one is the separator even when a quoted local part
  // has others.
  const std::size_t at = account.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view local = account.substr(0, at);
  // The tag adds 4 octets, so a local part of 60 still fits the limit of 64 and one of 61 does
  // not.
  if (local.front() == '"' || local.size() + kForwardReturnTag.size() > kMaxLocalPart) return std::nullopt;
  for (const char c : local)
    if (non_ascii(c)) return std::nullopt;
  std::string out;
  out.reserve(account.size() + kForwardReturnTag.size());
  out.append(local).append(kForwardReturnTag).append(account.substr(at));
  // The tests above cover only what the tag needs; this one covers the rest, such as a bad domain
  // or a total length past 254.
  if (!valid_mailbox(out)) return std::nullopt;
  return out;
}

std::optional<std::string> forward_return_owner(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view local = address.substr(0, at);
  const std::size_t n = kForwardReturnTag.size();
  // A local part that is nothing but the tag names no account, hence "<=" and not "<".
  if (local.size() <= n) return std::nullopt;
  const std::string_view tag = local.substr(local.size() - n);
  for (std::size_t i = 0; i < n; ++i) {
    char c = tag[i];
    // Only the address side is folded, so the tag constant itself must stay in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kForwardReturnTag[i]) return std::nullopt;
  }
  std::string out(local.substr(0, local.size() - n));
  out.append(address.substr(at));
  return out;
}

}  // namespace mirvak::core
