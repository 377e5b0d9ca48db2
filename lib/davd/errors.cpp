// The DAV error answers and write conditions.
#include "davd/errors.hpp"

#include "core/log.hpp"
#include "dav/multistatus.hpp"

namespace mirvak::davd {

// Turns store failures and refused preconditions into HTTP responses, and request headers into the
// condition a write must meet. The functions keep no state. The two that build responses also log
// what they refuse, so the log can hold detail which the client is not sent, such as a storage
// error's own text.
http::Response storage_error(const store::StoreError& e) {
  if (e.kind() == store::StoreError::Kind::TooLarge) {
    MIRVAK_WARN(kLog, "DAV object refused as too large", {"size", std::to_string(e.size())},
                {"max", std::to_string(e.max())});
    return http::Response::text(413, "object too large: " + std::to_string(e.size()) + " bytes exceeds the " +
                                         std::to_string(e.max()) + "-byte limit");
  }
  if (e.unavailable()) {
    // The store takes no writes for now (a full disk): 507, which clients
    // take as a condition to try again later.
    MIRVAK_WARN(kLog, "DAV write refused: the store takes no writes for now", {"error", e.to_string()});
    return http::Response::text(507, "insufficient storage, try later");
  }
  MIRVAK_ERROR(kLog, "DAV storage error", {"error", e.to_string()});
  return http::Response::text(500, "storage error");
}

http::Response precondition_failed(Precondition p, std::string_view detail) {
  std::string escaped = dav::escape(detail);
  std::string comment;
  comment.reserve(escaped.size());
  for (char c : escaped) {
    // Two hyphens in a row may not stand inside an XML comment. Comparing with the last character
    // kept, not the last one read, shrinks a run of any length: "---" becomes "-". The space
    // written before the closing mark keeps a final hyphen apart from it.
    if (c == '-' && !comment.empty() && comment.back() == '-') continue;
    comment += c;
  }
  MIRVAK_DEBUG(kLog, "DAV precondition refused", {"precondition", std::string(p.name)},
               {"detail", std::string(detail)});
  // CalDAV and CardDAV share the prefix C and differ in the URI bound to it on the inner element.
  const std::string_view prefix = p.ns == PreconditionNs::Dav ? "D" : "C";
  const std::string_view uri = p.ns == PreconditionNs::Dav      ? dav::kNsDav
                               : p.ns == PreconditionNs::CalDav ? dav::kNsCalDav
                                                                : dav::kNsCardDav;
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- ";
  body += comment;
  body += " -->\n<D:error xmlns:D=\"DAV:\"><";
  body += prefix;
  body += ':';
  // The name goes in unescaped, so it must already be a valid XML element name.
  body += p.name;
  body += " xmlns:";
  body += prefix;
  body += "=\"";
  body += uri;
  body += "\"/></D:error>\n";
  http::Response r(403);
  r.headers.set("Content-Type", "application/xml; charset=utf-8");
  r.body = std::move(body);
  return r;
}

namespace {

// An empty value passes, while any byte of a non-ASCII UTF-8 character fails.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

store::dav::WriteCondition condition_of(const http::Headers& headers) {
  using store::dav::WriteCondition;
  // An If-None-Match with any value but "*" is passed over, and If-Match still decides.
  if (auto inm = headers.get("If-None-Match"); inm && visible_ascii(*inm) && trim(*inm) == "*")
    return WriteCondition::create_only();
  auto im = headers.get("If-Match");
  if (!im || !visible_ascii(*im)) return WriteCondition::none();
  // Spaces go first, then the weak mark, then the quotes, since each hides the next: W/"abc" ends
  // as abc.
  std::string_view v = trim(*im);
  while (v.starts_with("W/")) v.remove_prefix(2);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  if (v == "*") return WriteCondition::must_exist();
  if (v.empty()) return WriteCondition::none();
  return WriteCondition::if_match(std::string(v));
}

}  // namespace mirvak::davd
