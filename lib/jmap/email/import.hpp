// Email/import's reading of its arguments, before any octets are fetched.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap {

// One EmailImport object, read.
struct EmailImport {
  std::string blob_id;
  std::string mailbox_id;                   // the one Mailbox of "mailboxIds"
  std::vector<std::string> flags;           // of "keywords", each a valid keyword
  std::optional<std::int64_t> received_at;  // "receivedAt" when it is a string; none: now
};

// An EmailImport object against the account's Mailbox ids; the SetError of
// the first property it refuses ("blobId", "mailboxIds", "receivedAt",
// "keywords", in that order).
std::expected<EmailImport, boost::json::value> read_email_import(const boost::json::value& object,
                                                                 const std::vector<std::string>& account_mailboxes);

// Whether imported octets begin with a header field: a first line holding a
// colon within its first 1000 octets after a name of visible ASCII.
bool import_begins_with_field(std::string_view octets);

}  // namespace mirvak::jmap
