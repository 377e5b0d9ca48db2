// What the classifier takes from a stored message: the sender and subject
// as written, the list headers that mark bulk mail, and the start of the
// body, each bounded so the prompt stays small whatever the message size.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::msa {

namespace classify {

// What the classifier sees of a message; every text owned.
struct MailFeatures {
  std::string from;     // first non-empty From value, at most 200 characters, raw
  std::string subject;  // first non-empty Subject value, at most 400 characters, raw
  std::string body;     // first 16384 body bytes as UTF-8 with replacement
  // Up to 6 (name as written, first 120 characters of the value) of List-Id,
  // Precedence, Auto-Submitted and List-Unsubscribe, in header order.
  std::vector<std::pair<std::string, std::string>> list_headers;
  friend bool operator==(const MailFeatures&, const MailFeatures&) = default;
};

// Pure; cannot fail. The header section ends at the first CR LF CR LF (else
// the first LF LF; else the whole message is header and the body is empty).
MailFeatures features(std::string_view message);

}  // namespace classify

}  // namespace mirvak::msa
