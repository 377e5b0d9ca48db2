/*
 * Decides whether a delivered message carries exactly one calendar object whose iTIP method agrees
 * with the "method" parameter of its MIME part. extract() parses the message, gathers candidate
 * parts as Found entries in two searches, then checks the single candidate. The second search, for
 * attached .ics files, runs only when the first found nothing. The checks run in a fixed order and
 * the first that fails picks the NotScheduling kind, so reordering them changes what callers are
 * told. No state is kept between calls.
 */
#include "smtp/imip_in.hpp"

#include <optional>
#include <vector>

#include "core/unicode.hpp"
#include "ical/content.hpp"
#include "mime/message.hpp"

namespace mirvak::smtp::imip_in {

namespace {

struct Found {
  std::string method;  // trimmed, upper-cased; empty when absent
  std::string text;
};

std::string method_param(const mime::Part& p) {
  const std::string* m = p.content_param("method");
  if (!m) return {};
  return ical::ascii_upper(ical::trim(*m));
}

// Sets the kind alone; text, part, body and count keep their defaults, so a caller whose kind uses
// one of them fills it in before returning.
NotScheduling refusal(NotScheduling::Kind k) {
  NotScheduling n;
  n.kind = k;
  return n;
}

// Puts a backslash before quotes and backslashes, so a"b comes out as "a\"b" and the end of the
// value stays recognisable in debug().
std::string imip_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string NotScheduling::debug() const {
  switch (kind) {
    case Kind::NoCalendarPart: return "NoCalendarPart";
    case Kind::NoMethod: return "NoMethod";
    case Kind::UnknownMethod: return "UnknownMethod(" + imip_quoted(text) + ")";
    case Kind::MethodMismatch:
      return "MethodMismatch { part: " + imip_quoted(part) + ", body: " + imip_quoted(body) + " }";
    case Kind::Unparseable: return "Unparseable";
    case Kind::AmbiguousParts: return "AmbiguousParts(" + std::to_string(count) + ")";
    case Kind::TooLarge: return "TooLarge(" + std::to_string(count) + ")";
    case Kind::Unreadable: return "Unreadable";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "Unreadable";
}

std::variant<InboundScheduling, NotScheduling> extract(std::string_view message) {
  const mime::Message msg = mime::parse(message);
  if (msg.parts().empty()) return refusal(NotScheduling::Kind::Unreadable);
  // Bounds the work for a message with a huge number of parts; a calendar at index 1024 or later
  // is not seen.
  const std::size_t walk = std::min(msg.parts().size(), kMaxParts);
  std::vector<Found> found;
  std::optional<std::uint64_t> skipped;

  // Inline calendar parts: bodies decoded as text, typed text/calendar.
  for (std::size_t i = 0; i < walk; ++i) {
    const mime::Part& p = msg.part(i);
    if (p.kind != mime::PartKind::Text && p.kind != mime::PartKind::Html) continue;
    if (!p.content_type || p.content_type->type != "text" || p.content_type->subtype != "calendar") continue;
    mime::Body body = msg.body_text(i);
    // The limit itself is allowed: 1048576 bytes pass, 1048577 do not. An oversized part adds
    // nothing to `found`, so the .ics search can still run and succeed.
    if (body.data.size() > kMaxCalendarBytes) {
      skipped = body.data.size();
      continue;
    }
    found.push_back(Found{method_param(p), std::move(body.data)});
  }
  // Only without one: attached .ics files held as raw bytes.
  if (found.empty()) {
    for (std::size_t i = 0; i < walk; ++i) {
      const mime::Part& p = msg.part(i);
      if (p.kind != mime::PartKind::Binary && p.kind != mime::PartKind::InlineBinary) continue;
      const auto name = p.file_name();
      if (!name) continue;
      const std::string lower = ical::ascii_lower(*name);
      if (lower.size() < 4 || !lower.ends_with(".ics")) continue;
      mime::Body body = msg.body_bytes(i);
      if (body.data.size() > kMaxCalendarBytes) {
        skipped = body.data.size();
        continue;
      }
      // Raw bytes have had no charset decoding, so they are checked before being used as text. A
      // file that fails leaves `skipped` alone and can end as NoCalendarPart.
      if (!core::is_valid_utf8(body.data)) continue;
      found.push_back(Found{method_param(p), std::move(body.data)});
    }
  }
  if (found.empty()) {
    if (skipped) {
      NotScheduling n = refusal(NotScheduling::Kind::TooLarge);
      n.count = *skipped;
      return n;
    }
    return refusal(NotScheduling::Kind::NoCalendarPart);
  }
  // Two candidates are refused even when their texts are identical.
  if (found.size() > 1) {
    NotScheduling n = refusal(NotScheduling::Kind::AmbiguousParts);
    n.count = found.size();
    return n;
  }
  Found& f = found.front();
  auto roots = ical::parse(f.text);
  if (!roots) return refusal(NotScheduling::Kind::Unparseable);
  // Points into `roots`, which therefore has to stay alive until parse_scheduling has run. The
  // first VCALENDAR wins.
  const ical::Component* cal = nullptr;
  for (const auto& r : *roots)
    if (ical::iequals(r.name, "VCALENDAR")) {
      cal = &r;
      break;
    }
  if (!cal) return refusal(NotScheduling::Kind::Unparseable);
  auto view = ical::itip::parse_scheduling(*cal);
  if (!view) return refusal(NotScheduling::Kind::Unparseable);
  // Tested after the calendar is parsed, so a broken calendar without a method reports
  // Unparseable, not NoMethod.
  if (f.method.empty()) return refusal(NotScheduling::Kind::NoMethod);
  const auto method = ical::itip::parse_method(f.method);
  if (!method) {
    NotScheduling n = refusal(NotScheduling::Kind::UnknownMethod);
    n.text = f.method;
    return n;
  }
  if (*method != view->method) {
    NotScheduling n = refusal(NotScheduling::Kind::MethodMismatch);
    n.part = ical::itip::to_string(*method);
    n.body = ical::itip::to_string(view->method);
    return n;
  }
  // Moves the text out of `found`, so nothing may read f.text after this.
  InboundScheduling in{std::move(*view), std::move(f.text), *method};
  return in;
}

}  // namespace mirvak::smtp::imip_in
