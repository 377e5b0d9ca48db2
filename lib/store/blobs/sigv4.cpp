/*
 * Builds the AWS Signature Version 4 Authorization value from a request whose path, query and
 * payload hash arrive ready-made. Header names are lower-cased and values folded, then the sorted
 * list feeds both the canonical text and the signed names. The hash of that text, the time stamp
 * and the scope are signed with a key derived step by step from the secret. No state is kept
 * between calls.
 */
#include "store/blobs/sigv4.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace mirvak::store {

namespace {

using core::ascii_lower;
// Trims and folds inner runs of blanks to one, as the canonical form wants.
std::string canonical_value(std::string_view v) {
  // A blank is only noted and written before the next other character, so leading and trailing
  // blanks vanish: "  a \t b " becomes "a b".
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string sigv4_authorization(const SigV4Request& request, const SigV4Key& key,
                                std::string_view amz_date) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (const auto& [n, v] : request.headers) headers.emplace_back(ascii_lower(n), canonical_value(v));
  // The signature covers header order, so the list is sorted after lower-casing; sorting the names
  // as given would put upper-case letters first.
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [n, v] : headers) {
    canonical_headers += n + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += n;
  }
  // Each canonical header already ends in a newline, so the one added by the format leaves the
  // blank line the standard requires before the signed names.
  std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method,
                                      request.canonical_uri, request.canonical_query,
                                      canonical_headers, signed_headers,
                                      request.payload_sha256_hex);
  std::string_view date = amz_date.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, key.region, key.service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                                    core::hex_encode(core::sha256(canonical)));
  // Each HMAC result keys the next, in the order date, region, service, terminator; the same parts
  // in the same order form the scope.
  std::string k = core::hmac_sha256("AWS4" + key.secret_key, date);
  k = core::hmac_sha256(k, key.region);
  k = core::hmac_sha256(k, key.service);
  k = core::hmac_sha256(k, "aws4_request");
  std::string signature = core::hex_encode(core::hmac_sha256(k, to_sign));
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     key.access_key, scope, signed_headers, signature);
}

std::string amz_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string aws_uri_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Without the unsigned cast a byte above 0x7F could reach isalnum as a negative value, which
    // is undefined; the bytes C3 A9 become "%C3%A9".
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~')
      out += c;
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

}  // namespace mirvak::store
