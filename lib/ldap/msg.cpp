/*
 * Turns LDAP requests into BER bytes, BER bytes into responses, and filter text into a tree that
 * can be encoded. Requests are built by nested callbacks on a Writer, so each inner element is
 * written inside the one that encloses it. A filter is parsed once without knowing the login; the
 * login is supplied at encoding time as `subst`, and goes in as raw bytes rather than as filter
 * text. Parsing stops at the first error and hands it to the caller through std::expected.
 */
#include "ldap/msg.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/expected.hpp"
#include "core/text.hpp"

#include "core/env.hpp"
#include "core/unicode.hpp"

namespace mirvak::ldap {

namespace {

using core::ascii_lower;

constexpr std::string_view kStartTlsOid = "1.3.6.1.4.1.1466.20037";

// Wraps one operation in the LDAPMessage envelope: a SEQUENCE holding the message id and then the
// operation. The operation tag is written as a constructed element, so this does not suit an
// operation with primitive content such as unbind.
std::string message(std::int64_t id, std::uint8_t op_tag, const std::function<void(Writer&)>& op) {
  Writer w;
  w.constructed(0x30, [&](Writer& m) {
    m.integer(id);
    m.constructed(op_tag, op);
  });
  return std::move(w).bytes();
}

// The substituted text needs no escaping, because BER carries the value with its length: a login
// such as "a*b)(x=y" stays one value of 8 bytes and cannot add filter syntax.
void write_value(Writer& w, std::uint8_t tag, const Value& v, std::string_view subst) {
  w.element(tag, v.placeholder ? subst : std::string_view(v.literal));
}

}  // namespace

// Stored types are already lower-case, so only the wanted name is folded. The first attribute that
// matches decides: if it has no values or its first value is not UTF-8, the result is empty even
// when a later attribute of the same name would do.
std::optional<std::string> Entry::first(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [type, values] : attrs) {
    if (type != want) continue;
    if (values.empty() || !core::is_valid_utf8(values.front())) return std::nullopt;
    return values.front();
  }
  return std::nullopt;
}

std::string Response::debug() const {
  auto result_debug = [](const LdapResult& r) {
    return fmt::format("LdapResult {{ code: {}, matched_dn: {}, diagnostic: {} }}", r.code,
                       core::env::debug_quote(r.matched_dn), core::env::debug_quote(r.diagnostic));
  };
  switch (kind) {
    case Kind::Bind: return "Bind(" + result_debug(result) + ")";
    case Kind::SearchDone: return "SearchDone(" + result_debug(result) + ")";
    case Kind::Extended: return "Extended(" + result_debug(result) + ")";
    case Kind::SearchReference: return "SearchReference";
    case Kind::Other: return fmt::format("Other({})", tag);
    case Kind::SearchEntry: {
      std::string out = "SearchEntry(Entry { dn: " + core::env::debug_quote(entry.dn) + ", attrs: [";
      bool first_attr = true;
      for (const auto& [type, values] : entry.attrs) {
        if (!first_attr) out += ", ";
        first_attr = false;
        out += "(" + core::env::debug_quote(type) + ", [";
        bool first_value = true;
        for (const auto& v : values) {
          if (!first_value) out += ", ";
          first_value = false;
          out += "[";
          // Values are raw bytes and may not be text, so they are printed as numbers. The cast
          // through uint8_t keeps a byte such as 0xff at 255 where char is signed.
          for (std::size_t i = 0; i < v.size(); ++i)
            out += fmt::format("{}{}", i ? ", " : "", static_cast<unsigned>(static_cast<std::uint8_t>(v[i])));
          out += "]";
        }
        out += "])";
      }
      return out + "] })";
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Requests

std::string bind_request(std::int64_t id, std::string_view dn, std::string_view password) {
  // The fields are protocol version 3, the DN, and the password under context tag 0, which selects
  // simple authentication. The password is sent as it is, so its secrecy depends on the
  // connection.
  return message(id, 0x60, [&](Writer& op) {
    op.integer(3);
    op.octets(dn);
    op.element(0x80, password);
  });
}

std::string search_request(std::int64_t id, std::string_view base, std::int64_t scope,
                           const Filter& filter, std::string_view subst,
                           const std::vector<std::string>& attrs, std::int64_t size_limit,
                           std::int64_t time_limit) {
  // LDAP fixes the order of these fields, and the server tells them apart by position, so they
  // must not be rearranged.
  return message(id, 0x63, [&](Writer& op) {
    op.octets(base);
    op.enumerated(scope);
    op.enumerated(0);  // never dereference aliases
    op.integer(size_limit);
    op.integer(time_limit);
    // This is typesOnly; false asks for the attribute values as well as their names.
    op.boolean(false);
    filter.encode(op, subst);
    // An empty list is still written, as 30 00, and in LDAP it requests all user attributes.
    op.constructed(0x30, [&](Writer& list) {
      for (const auto& a : attrs) list.octets(a);
    });
  });
}

// Unbind is a NULL under application tag 2, a primitive element without content, so the envelope
// is written by hand instead of through message(). Id 5 gives 30 05 02 01 05 42 00.
std::string unbind_request(std::int64_t id) {
  Writer w;
  w.constructed(0x30, [&](Writer& m) {
    m.integer(id);
    m.element(0x42, {});
  });
  return std::move(w).bytes();
}

std::string starttls_request(std::int64_t id) {
  return message(id, 0x77, [&](Writer& op) { op.element(0x80, kStartTlsOid); });
}

void Filter::encode(Writer& w, std::string_view subst) const {
  switch (kind) {
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
      // The three share one shape, a context tag around the encoded members. Not must have exactly
      // one member, because its tag wraps a single filter and not a set.
      w.constructed(kind == Kind::And ? 0xA0 : kind == Kind::Or ? 0xA1 : 0xA2, [&](Writer& inner) {
        for (const auto& m : members) m.encode(inner, subst);
      });
      return;
    case Kind::Equality:
      w.constructed(0xA3, [&](Writer& inner) {
        inner.octets(attr);
        write_value(inner, 0x04, value, subst);
      });
      return;
    case Kind::Present:
      // Presence is a primitive element whose content is the attribute name itself, with no inner
      // octet string.
      w.element(0x87, attr);
      return;
    case Kind::Substrings:
      w.constructed(0xA4, [&](Writer& inner) {
        inner.octets(attr);
        inner.constructed(0x30, [&](Writer& parts) {
          // LDAP requires the initial part first and the final part last, with the middle parts
          // between them in their matching order.
          if (initial) write_value(parts, 0x80, *initial, subst);
          for (const auto& a : any) write_value(parts, 0x81, a, subst);
          if (final_) write_value(parts, 0x82, *final_, subst);
        });
      });
      return;
  }
}

bool Filter::has_placeholder() const {
  switch (kind) {
    case Kind::And:
    case Kind::Or:
    case Kind::Not:
      for (const auto& m : members)
        if (m.has_placeholder()) return true;
      return false;
    case Kind::Equality: return value.placeholder;
    case Kind::Present: return false;
    case Kind::Substrings:
      if (initial && initial->placeholder) return true;
      if (final_ && final_->placeholder) return true;
      for (const auto& a : any)
        if (a.placeholder) return true;
      return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Responses

namespace {

// Reads the three leading fields that bind, search-done and extended responses share. Whatever
// follows them, such as referrals or an extended response's own fields, is left unread.
std::expected<LdapResult, BerError> parse_result(std::string_view content, unsigned depth) {
  Reader r(content, depth);
  LdapResult out;
  out.code = MIRVAK_TRY(r.enumerated());
  out.matched_dn = MIRVAK_TRY(r.string());
  out.diagnostic = MIRVAK_TRY(r.string());
  return out;
}

std::expected<Entry, BerError> parse_entry(std::string_view content, unsigned depth) {
  Reader r(content, depth);
  Entry out;
  out.dn = MIRVAK_TRY(r.string());
  Reader list = MIRVAK_TRY(r.enter(0x30));
  while (!list.at_end()) {
    Reader attr = MIRVAK_TRY(list.enter(0x30));
    std::string type = MIRVAK_TRY(attr.string());
    Reader set = MIRVAK_TRY(attr.enter(0x31));
    std::vector<std::string> values;
    while (!set.at_end()) {
      // Values past the limit are still read, so that the reader moves on and malformed ones are
      // still reported; they are just not stored. The same holds for attributes below. Values are
      // not checked for UTF-8 here, as attributes may be binary.
      auto v = MIRVAK_TRY(set.element(0x04));
      if (values.size() < kMaxValues) values.emplace_back(v);
    }
    if (out.attrs.size() < kMaxAttrs) out.attrs.emplace_back(ascii_lower(type), std::move(values));
  }
  return out;
}

}  // namespace

std::expected<Message, BerError> parse_response(std::string_view bytes) {
  Reader outer(bytes);
  Reader r = MIRVAK_TRY(outer.enter(0x30));
  Message m;
  m.id = MIRVAK_TRY(r.integer());
  auto [tag, content] = MIRVAK_TRY(r.any());
  // The content is handed to new Readers, so the current depth plus one level for the operation is
  // passed along. Without it the nesting count would start again inside the operation.
  const unsigned depth = r.depth() + 1;
  switch (tag) {
    case 0x61:
      m.response.kind = Response::Kind::Bind;
      m.response.result = MIRVAK_TRY(parse_result(content, depth));
      break;
    case 0x65:
      m.response.kind = Response::Kind::SearchDone;
      m.response.result = MIRVAK_TRY(parse_result(content, depth));
      break;
    case 0x78:
      m.response.kind = Response::Kind::Extended;
      m.response.result = MIRVAK_TRY(parse_result(content, depth));
      break;
    case 0x64:
      m.response.kind = Response::Kind::SearchEntry;
      m.response.entry = MIRVAK_TRY(parse_entry(content, depth));
      break;
    // The referral addresses are not parsed; the kind alone tells the caller that one arrived.
    case 0x73:
      m.response.kind = Response::Kind::SearchReference;
      break;
    default:
      // An unknown operation is not an error: its tag is kept for debug() and its content is not
      // examined. Tag 0x79 shows as Other(121).
      m.response.kind = Response::Kind::Other;
      m.response.tag = tag;
      break;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Filter text

namespace {

// Bounds the recursion of FilterParser::one. The outermost filter has depth 0, so depths 0 to 16
// are accepted: sixteen nested (!...) around a comparison parse, seventeen do not.
constexpr unsigned kMaxFilterDepth = 17;

std::unexpected<FilterParseError> ferr(std::string text) {
  return std::unexpected(FilterParseError{std::move(text)});
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one filter value. The placeholder is looked for before escapes are decoded, so "\25u"
// yields the literal text %u and not the login.
std::expected<Value, FilterParseError> value_of(std::string_view text) {
  if (text == "%u") return Value::ph();
  if (text.find("%u") != std::string_view::npos)
    return ferr("%u must be a whole filter value; write (mail=%u) and put any suffix in the login name");
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must remain after the backslash. For "\2a" the digits 2 and 10 give 42, the
    // character *. The extra step of 2 skips the digits, and the loop itself skips the backslash.
    if (text.size() - i - 1 < 2) return ferr("truncated \\XX escape in the filter");
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return ferr("bad \\XX escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return Value::lit(std::move(out));
}

// Expects a name that is already lower-cased. Since the name runs up to the =, the operators ~=,
// >=, <= and := leave their first character in it and are refused here. Dotted OIDs and options
// after a semicolon are refused too.
bool attr_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Recursive descent over `s`, with `pos` as the one cursor shared by all levels. Each successful
// call of one() starts at a '(' and leaves `pos` just after the matching ')'.
struct FilterParser {
  std::string_view s;
  std::size_t pos = 0;

  std::expected<void, FilterParseError> close() {
    if (pos >= s.size() || s[pos] != ')') return ferr(fmt::format("expected ')' at byte {}", pos));
    ++pos;
    return {};
  }

  std::expected<Filter, FilterParseError> one(unsigned depth) {
    if (depth >= kMaxFilterDepth) return ferr("filter nested too deeply");
    if (pos >= s.size() || s[pos] != '(') return ferr(fmt::format("expected '(' at byte {}", pos));
    ++pos;
    Filter f;
    if (pos < s.size() && s[pos] == '!') {
      ++pos;
      f.kind = Filter::Kind::Not;
      f.members.push_back(MIRVAK_TRY(one(depth + 1)));
      MIRVAK_TRY(close());
      return f;
    }
    if (pos < s.size() && (s[pos] == '&' || s[pos] == '|')) {
      f.kind = s[pos] == '&' ? Filter::Kind::And : Filter::Kind::Or;
      ++pos;
      while (pos < s.size() && s[pos] == '(') f.members.push_back(MIRVAK_TRY(one(depth + 1)));
      // The loop above stops at anything but '(', so white space between members is not skipped:
      // close() then reports it as a missing ')'.
      if (f.members.empty()) return ferr("an & or | filter needs at least one member");
      MIRVAK_TRY(close());
      return f;
    }
    // A ')' found before any = means there is no operator, as in (cn).
    const std::size_t stop = s.find_first_of("=)", pos);
    if (stop == std::string_view::npos || s[stop] == ')')
      return ferr("only equality, presence and substring filters are supported");
    std::string attr = ascii_lower(core::trim_white_space(s.substr(pos, stop - pos)));
    if (attr.empty() || !std::all_of(attr.begin(), attr.end(), attr_char))
      return ferr("not an attribute name: " + core::env::debug_quote(attr));
    const std::size_t vstart = stop + 1;
    // The value ends at the first ')', so a literal one must be written as \29. Without any ')'
    // the value runs to the end of the text and close() reports the error there.
    std::size_t vend = s.find(')', vstart);
    if (vend == std::string_view::npos) vend = s.size();
    const std::string_view text = s.substr(vstart, vend - vstart);
    pos = vend;
    f.attr = std::move(attr);
    if (text == "*") {
      f.kind = Filter::Kind::Present;
    } else if (text.find('*') == std::string_view::npos) {
      f.kind = Filter::Kind::Equality;
      f.value = MIRVAK_TRY(value_of(text));
    } else {
      f.kind = Filter::Kind::Substrings;
      // Splits at each star, giving at least two pieces: "a*b*c" gives a, b, c and "*%u*" gives an
      // empty piece, %u and an empty piece. Empty pieces add no constraint and are dropped, so
      // "a**b" has no middle part. An escaped star, \2a, does not split.
      std::vector<std::string_view> pieces;
      std::size_t start = 0;
      for (;;) {
        const std::size_t star = text.find('*', start);
        if (star == std::string_view::npos) {
          pieces.push_back(text.substr(start));
          break;
        }
        pieces.push_back(text.substr(start, star - start));
        start = star + 1;
      }
      if (!pieces.front().empty()) f.initial = MIRVAK_TRY(value_of(pieces.front()));
      for (std::size_t i = 1; i + 1 < pieces.size(); ++i)
        if (!pieces[i].empty()) f.any.push_back(MIRVAK_TRY(value_of(pieces[i])));
      if (!pieces.back().empty()) f.final_ = MIRVAK_TRY(value_of(pieces.back()));
    }
    MIRVAK_TRY(close());
    return f;
  }
};

}  // namespace

// Surrounding white space is dropped first, so byte positions in errors count from the first
// character that is not white space. Exactly one filter must fill the text.
std::expected<Filter, FilterParseError> parse_filter(std::string_view text) {
  FilterParser p{core::trim_white_space(text)};
  Filter f = MIRVAK_TRY(p.one(0));
  if (p.pos != p.s.size())
    return ferr(fmt::format("trailing text after the filter at byte {}", p.pos));
  return f;
}

}  // namespace mirvak::ldap
