#include "ical/imip.hpp"

#include <cstdio>

#include "core/bytes.hpp"
#include "ical/time.hpp"

namespace mirvak::ical::imip {

namespace {

struct MethodTexts {
  const char* subject;
  const char* intro;
};

MethodTexts texts(itip::Method m) {
  switch (m) {
    case itip::Method::Request: return {"Invitation", "You have been invited to:"};
    case itip::Method::Reply: return {"Re", "A participant replied to:"};
    case itip::Method::Cancel: return {"Cancelled", "This event has been cancelled:"};
    case itip::Method::Add: return {"Added", "Instances were added to:"};
    case itip::Method::Refresh: return {"Refresh", "An update was requested for:"};
    case itip::Method::Counter: return {"Counter-proposal", "A change was proposed to:"};
    case itip::Method::DeclineCounter: return {"Declined proposal", "A proposed change was declined:"};
    case itip::Method::Publish: return {"Published", "A published event:"};
  }
  return {"Invitation", "You have been invited to:"};
}

std::string header_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

std::string mail_date(std::string_view stamp) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = time::parse_time(stamp);
  const std::int64_t secs = t ? t->secs : 0;
  const std::int64_t days = time::floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const CivilDate c = time::civil_from_days(days);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d +0000", kDays[time::weekday_of(days)],
                              c.day, kMonths[c.month - 1], static_cast<long long>(c.year), static_cast<int>(sod / 3600),
                              static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

bool ascii_single_line(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r' || c == '\n') return false;
  return true;
}

}  // namespace

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 16);
}

std::string base64(std::string_view bytes) { return core::base64_encode(bytes); }

std::string base64_wrapped(std::string_view bytes) {
  const std::string b = base64(bytes);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2);
  for (std::size_t i = 0; i < b.size(); i += 76) {
    if (i) out += "\r\n";
    out.append(b, i, 76);
  }
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 37 + 8);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 2;
    if (piece.empty()) {
      if (end == text.size()) break;
      continue;
    }
    std::size_t limit = 75;
    bool first = true;
    while (!piece.empty()) {
      std::size_t n = std::min(limit, piece.size());
      if (n < piece.size())
        while (n > 0 && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
      if (n == 0) n = std::min(limit, piece.size());  // no boundary within the limit: never loop
      if (!first) out.push_back(' ');
      out.append(piece.substr(0, n));
      out += "\r\n";
      piece.remove_prefix(n);
      first = false;
      limit = 74;
    }
    if (end == text.size()) break;
  }
  return out;
}

ImipMessage build_message(itip::Method method, std::string_view calendar, std::string_view sender,
                          const std::vector<std::string>& recipients, std::string_view summary,
                          std::string_view domain, std::string_view date) {
  return build_message_with_layout(method, calendar, sender, recipients, summary, domain, date, Layout::Attachment);
}

ImipMessage build_message_with_layout(itip::Method method, std::string_view calendar, std::string_view sender,
                                      const std::vector<std::string>& recipients, std::string_view summary,
                                      std::string_view domain, std::string_view date, Layout layout) {
  const MethodTexts t = texts(method);
  const std::string folded = fold(calendar);
  const std::string boundary = "=_quorvel_" + fnv1a_hex(folded);

  std::string subject = std::string(t.subject) + ": " + std::string(summary);
  if (!ascii_single_line(subject)) {
    std::string clean;
    for (char c : subject)
      if (c != '\r' && c != '\n') clean.push_back(c);
    subject = "=?UTF-8?B?" + base64(clean) + "?=";
  }
  const std::string message_id =
      "<" + fnv1a_hex(folded + std::string(sender) + std::string(date)) + "@" + header_safe(domain) + ">";
  const std::string plain = std::string(t.intro) + "\r\n\r\n    " + std::string(summary) + "\r\n";
  const std::string html = "<html><body><p>" + escape_html(t.intro) + "</p><p><strong>" + escape_html(summary) +
                           "</strong></p></body></html>\r\n";

  std::string to;
  for (const auto& r : recipients) {
    if (!to.empty()) to += ", ";
    to += header_safe(r);
  }
  std::string d;
  d.reserve(folded.size() * 4 / 3 + 2048);
  d += "From: " + header_safe(sender) + "\r\n";
  d += "To: " + to + "\r\n";
  d += "Subject: " + subject + "\r\n";
  d += "Date: " + mail_date(date) + "\r\n";
  d += "Message-ID: " + message_id + "\r\n";
  d += "MIME-Version: 1.0\r\n";
  const std::string method_name = itip::to_string(method);
  if (layout == Layout::Attachment) {
    const std::string alt = boundary + "_alt";
    d += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    d += "--" + boundary + "\r\n";
    d += "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n";
    d += "--" + alt + "\r\n";
    d += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    d += base64_wrapped(plain) + "\r\n\r\n";
    d += "--" + alt + "\r\n";
    d += "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    d += base64_wrapped(html) + "\r\n\r\n";
    d += "--" + alt + "--\r\n\r\n";
    d += "--" + boundary + "\r\n";
    d += "Content-Type: text/calendar; charset=UTF-8; method=" + method_name + "\r\n";
    d += "Content-Transfer-Encoding: base64\r\n";
    d += "Content-Disposition: attachment; filename=\"invite.ics\"\r\n\r\n";
    d += base64_wrapped(folded) + "\r\n\r\n";
    d += "--" + boundary + "--\r\n";
  } else {
    d += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
    d += "--" + boundary + "\r\n";
    d += "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    d += base64_wrapped(plain) + "\r\n\r\n";
    d += "--" + boundary + "\r\n";
    d += "Content-Type: text/calendar; charset=UTF-8; method=" + method_name + "\r\n";
    d += "Content-Transfer-Encoding: base64\r\n\r\n";
    d += base64_wrapped(folded) + "\r\n\r\n";
    d += "--" + boundary + "--\r\n";
  }
  ImipMessage m;
  m.from = std::string(sender);
  m.to = recipients;
  m.data = std::move(d);
  return m;
}

}  // namespace mirvak::ical::imip
