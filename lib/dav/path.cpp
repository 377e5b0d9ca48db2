// The DAV path grammar and hrefs.
#include "dav/path.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace mirvak::dav {

// Maps request paths to locations in the DAV tree and writes the hrefs that lead back to them.
// `parse_path` splits the raw path at its slashes first and decodes each piece afterwards, so an
// encoded slash can't add a level; account, collection and object pieces then pass `safe_segment`.
// The href writers encode each part and add the kind's segment and suffix. An object href parses
// back to the same name as long as its parts satisfy `is_dav_addressable`, which the writers don't
// check.
std::string_view kind_segment(DavKind kind) {
  return kind == DavKind::Calendar ? "calendars" : "addressbooks";
}

std::string_view kind_suffix(DavKind kind) { return kind == DavKind::Calendar ? ".ics" : ".vcf"; }

namespace {

// -1 marks a character that is no hex digit, which lets the caller leave a malformed escape as it
// stands.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PathError unsafe(std::string text) { return PathError{PathError::Kind::UnsafeSegment, std::move(text)}; }

}  // namespace

std::string percent_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie within the text: "100%" ends too early and keeps its "%", and "%zz"
    // fails the digit test below and is copied character by character.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_digit(raw[i + 1]);
      int lo = hex_digit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the slash. The result isn't scanned again, so "%252F"
        // decodes to "%2F" and no further.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += raw[i];
  }
  // Done once over the complete bytes, because a character such as "%C3%A4" is spread over several
  // escapes.
  return core::decode_utf8_lossy(bytes);
}

// The check runs on the decoded text; on the raw text "%2E%2E" would pass as a harmless name.
std::variant<std::string, PathError> safe_segment(std::string_view raw) {
  std::string text = percent_decode(raw);
  if (!is_dav_addressable(text)) return unsafe(std::move(text));
  return text;
}

bool is_dav_addressable(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,:;=@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a valid index into kHex: 0xC3 >> 4 is 12, "C", and
  // 0xC3 & 15 is 3.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::variant<DavUrl, PathError> parse_path(std::string_view path) {
  // Measured before the query is cut off, so a long query counts towards the limit too.
  if (path.size() > kMaxPathBytes) return PathError{PathError::Kind::TooLong, {}};
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.size() < 4 || !path.starts_with("/dav")) return PathError{PathError::Kind::NotDav, {}};
  std::string_view rest = path.substr(4);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // A start equal to the size is still valid: after a trailing slash it yields one empty piece,
  // and the loop ends. Empty pieces are dropped, which makes "a//b/" the same as "a/b".
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    std::string_view piece = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  DavUrl url;
  if (pieces.empty()) return url;
  const std::string first = percent_decode(pieces[0]);
  // Decodes and checks piece i into a field of `url`. A returned value is the error to pass on;
  // nullopt means success.
  auto take = [&](std::size_t i, std::string& into) -> std::optional<PathError> {
    auto seg = safe_segment(pieces[i]);
    if (auto* e = std::get_if<PathError>(&seg)) return *e;
    into = std::move(std::get<std::string>(seg));
    return std::nullopt;
  };
  // Pieces after the account are ignored here, and they are not checked.
  if (first == "principals") {
    if (pieces.size() < 2) return PathError{PathError::Kind::Unknown, {}};
    url.type = DavUrl::Type::PrincipalPath;
    if (auto e = take(1, url.account)) return *e;
    return url;
  }
  if (first != "calendars" && first != "addressbooks") return PathError{PathError::Kind::Unknown, {}};
  url.kind = first == "calendars" ? DavKind::Calendar : DavKind::AddressBook;
  if (pieces.size() < 2) return PathError{PathError::Kind::Unknown, {}};
  if (auto e = take(1, url.account)) return *e;
  // The type grows with the pieces read: two give a Home, three a Collection, four an Object.
  url.type = DavUrl::Type::Home;
  if (pieces.size() == 2) return url;
  if (auto e = take(2, url.collection)) return *e;
  url.type = DavUrl::Type::Collection;
  if (pieces.size() == 3) return url;
  if (auto e = take(3, url.segment)) return *e;
  // Comes after the fourth piece is checked, so an unsafe one is reported as UnsafeSegment even
  // when the path is also too deep.
  if (pieces.size() > 4) return PathError{PathError::Kind::Unknown, {}};
  const std::string_view suffix = kind_suffix(url.kind);
  // The match is exact in case and for this kind alone: under calendars "ev1.ics" is named "ev1",
  // while "ev1.ICS" and "card.vcf" keep their whole text.
  if (url.segment.size() > 3 && url.segment.ends_with(suffix))
    url.name = url.segment.substr(0, url.segment.size() - suffix.size());
  else
    url.name = url.segment;
  // "..ics" would name the object ".": the name itself must be one a
  // segment could carry.
  if (!is_dav_addressable(url.name)) return unsafe(url.segment);
  url.type = DavUrl::Type::Object;
  return url;
}

std::string object_href(DavKind kind, std::string_view account, std::string_view collection,
                        std::string_view name) {
  std::string out = "/dav/";
  out += kind_segment(kind);
  out += '/';
  out += percent_encode(account);
  out += '/';
  out += percent_encode(collection);
  out += '/';
  out += percent_encode(name);
  out += kind_suffix(kind);
  return out;
}

std::string collection_href(DavKind kind, std::string_view account, std::string_view collection) {
  std::string out = "/dav/";
  out += kind_segment(kind);
  out += '/';
  out += percent_encode(account);
  out += '/';
  out += percent_encode(collection);
  out += '/';
  return out;
}

std::string principal_href(std::string_view account) {
  return "/dav/principals/" + percent_encode(account) + "/";
}

}  // namespace mirvak::dav
