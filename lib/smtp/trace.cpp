#include "smtp/trace.hpp"

#include <chrono>
#include <cstdio>

#include "core/msgtext.hpp"

namespace mirvak::smtp {

SubmissionTrace submission_trace_from(std::string_view word) {
  if (word == "private" || word == "on") return SubmissionTrace::Private;
  if (word == "full") return SubmissionTrace::Full;
  return SubmissionTrace::Off;
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string fmt_imf_gmt(std::uint64_t secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::uint64_t days = secs / 86400;
  const std::uint64_t rem = secs % 86400;
  // Days to civil date, from 0000-03-01 in 400-year eras.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint64_t year = yoe + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04llu %02u:%02u:%02u", kDays[(days % 7 + 4) % 7],
                static_cast<unsigned>(day), kMonths[month - 1], static_cast<unsigned long long>(year),
                static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
                static_cast<unsigned>(rem % 60));
  return buf;
}

std::string received_token(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 128) break;
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':';
    if (keep) out += c;
  }
  if (out.empty()) return "unknown";
  return out;
}

std::string submission_received_header(std::string_view host, std::string_view helo, std::string_view client,
                                       const std::optional<TlsFacts>& tls, bool authenticated,
                                       SubmissionTrace mode, std::uint64_t time) {
  if (mode == SubmissionTrace::Off) return {};
  std::string h = "Received:";
  if (mode == SubmissionTrace::Full) {
    h += " from ";
    h += received_token(helo);
    h += " ([";
    h += received_token(client);
    h += "])";
  }
  h += " by ";
  h += host;
  h += " (Quorvel) with ";
  h += tls ? (authenticated ? "ESMTPSA" : "ESMTPS") : (authenticated ? "ESMTPA" : "ESMTP");
  if (tls) {
    h += "\r\n\ttls ";
    h += tls->cipher;
    if (tls->group) {
      h += " group ";
      h += *tls->group;
    }
  }
  h += ";\r\n\t";
  h += fmt_imf_gmt(time);
  h += " +0000\r\n";
  return h;
}

std::string forward_received_header(std::string_view host, std::string_view id) {
  std::string h = "Received: by ";
  h += host;
  h += " (Quorvel) with ESMTP id ";
  h += id;
  h += ";\r\n\t";
  h += fmt_imf_gmt(now_secs());
  h += " +0000\r\n";
  return h;
}

std::size_t count_received_headers(std::string_view message) {
  return static_cast<std::size_t>(core::received::count(message));
}

}  // namespace mirvak::smtp
