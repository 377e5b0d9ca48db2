/*
 * Builds the Received fields that record how a message came in or was passed on, and counts those
 * a message already has. The TLS name functions turn numeric codes into the text a submission
 * trace can carry. The submission header takes its time from the caller, while the forwarding
 * header reads the clock itself; both format it in GMT and end in CRLF, so they can stand directly
 * in front of a message.
 */
#include "smtp/trace.hpp"

#include <chrono>
#include <cstdio>

#include "core/msgtext.hpp"
#include "core/time.hpp"

namespace mirvak::smtp {

// The match is exact and case-sensitive, and an unknown or empty word turns the trace off.
SubmissionTrace submission_trace_from(std::string_view word) {
  if (word == "private" || word == "on") return SubmissionTrace::Private;
  if (word == "full") return SubmissionTrace::Full;
  return SubmissionTrace::Off;
}

std::string tls_cipher_name(std::uint16_t code) {
  switch (code) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0xC02B: return "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256";
    case 0xC02C: return "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384";
    case 0xC02F: return "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";
    case 0xC030: return "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    case 0xCCA8: return "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256";
    case 0xCCA9: return "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256";
    default: break;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "0x";
  // Takes four bits at a time from the top, so an unlisted code has four digits with its zeros
  // kept: 0x00FF gives "0x00FF".
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 0xF]);
  return out;
}

// Unlike a cipher, an unlisted group gives no name, which lets the header leave the group out.
std::optional<std::string> tls_group_name(std::uint16_t code) {
  switch (code) {
    case 23: return "secp256r1";
    case 24: return "secp384r1";
    case 25: return "secp521r1";
    case 29: return "x25519";
    case 30: return "x448";
    case 256: return "ffdhe2048";
    case 257: return "ffdhe3072";
    case 258: return "ffdhe4096";
    case 259: return "ffdhe6144";
    case 260: return "ffdhe8192";
    case 512: return "MLKEM512";
    case 513: return "MLKEM768";
    case 514: return "MLKEM1024";
    case 4587: return "secp256r1MLKEM768";
    case 4588: return "X25519MLKEM768";
    default: return std::nullopt;
  }
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The text has no zone, so callers append " +0000". For example, 90061 seconds is day 1 with 3661
// left over, giving "Fri, 02 Jan 1970 01:01:01".
std::string fmt_imf_gmt(std::uint64_t secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::uint64_t days = secs / 86400;
  const std::uint64_t rem = secs % 86400;
  const core::CivilDate date = core::civil_from_days(static_cast<std::int64_t>(days));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04llu %02u:%02u:%02u",
                kDays[core::weekday_from_days(static_cast<std::int64_t>(days))], date.day,
                kMonths[date.month - 1], static_cast<unsigned long long>(date.year),
                static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
                static_cast<unsigned>(rem % 60));
  return buf;
}

// Reduces text supplied by the client to letters, digits, '-', '.' and ':', so it cannot break the
// line or close the brackets around it. Other characters are dropped, not replaced, and at most
// 128 are kept; "a (b)" becomes "ab".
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
  // An empty result lets a caller prepend it without a check.
  if (mode == SubmissionTrace::Off) return {};
  std::string h = "Received:";
  // Only the full trace names the client; the private one starts at "by".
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
  // S marks TLS and A marks a login, so an authenticated session over TLS reads ESMTPSA.
  h += tls ? (authenticated ? "ESMTPSA" : "ESMTPS") : (authenticated ? "ESMTPA" : "ESMTP");
  if (tls) {
    // The tab after the line break makes this a continuation of the same field.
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

// `host` and `id` go in as given, so they must already be fit for a header line.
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
