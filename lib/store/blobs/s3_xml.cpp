#include "store/blobs/s3_xml.hpp"

#include <algorithm>
#include <cctype>

#include "core/time.hpp"

namespace mirvak::store::s3xml {

// The <Code> of an S3 error document, when there is one.
std::string error_code(std::string_view body) {
  auto start = body.find("<Code>");
  if (start == std::string_view::npos) return {};
  start += 6;
  auto end = body.find("</Code>", start);
  if (end == std::string_view::npos || end - start > 128) return {};
  std::string code(body.substr(start, end - start));
  bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  return plain ? code : std::string{};
}

// The text of a response's <tag>, when there is one.
std::optional<std::string> xml_text(std::string_view body, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = body.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(start, end - start));
}

// The text of an XML element with the predefined entities replaced.
std::string xml_unescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&')
      for (const auto& [name, c] : kEntities)
        if (text.substr(i).starts_with(name)) {
          out += c;
          i += name.size();
          replaced = true;
          break;
        }
    if (!replaced) out += text[i++];
  }
  return out;
}

// xml_text, unescaped.
std::optional<std::string> xml_value(std::string_view body, std::string_view tag) {
  auto raw = xml_text(body, tag);
  if (!raw) return std::nullopt;
  return xml_unescape(*raw);
}

// The contents of every <tag> element of a listing, in order.
std::vector<std::string_view> xml_elements(std::string_view body, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> out;
  for (auto start = body.find(open); start != std::string_view::npos; start = body.find(open, start)) {
    start += open.size();
    auto end = body.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(body.substr(start, end - start));
    start = end + close.size();
  }
  return out;
}

// Milliseconds since the Unix epoch of an S3 time stamp in UTC:
// "2026-12-18T06:20:00.000Z" (the fraction optional, "+00:00" for "Z").
std::optional<std::int64_t> s3_time_ms(std::string_view t) {
  auto number = [&](std::size_t at, std::size_t len) -> std::optional<std::int64_t> {
    if (at + len > t.size()) return std::nullopt;
    std::int64_t v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
      *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (t[at] == '.') {
    std::size_t digits = 0;
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++digits)
      if (digits < 3) millis = millis * 10 + (t[at] - '0');
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) millis *= 10;
  }
  const std::string_view zone = t.substr(at);
  if (zone != "Z" && zone != "z" && zone != "+00:00") return std::nullopt;
  const std::int64_t days = core::days_from_civil(*year, static_cast<unsigned>(*month), *day);
  return ((days * 24 + *hour) * 60 + *minute) * 60000 + *second * 1000 + millis;
}

}  // namespace mirvak::store::s3xml
