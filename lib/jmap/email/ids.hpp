// The small conversions every Email method rests on: Email ids, the one
// mailbox of a new message, JMAP keywords and IMAP flags, and the date texts.
//
// An Email id is the message's mailbox id (its stored path, which may itself
// hold ":"), one ":" and its UID in decimal: INBOX:17. The keyword table maps
// \Seen, \Draft, \Flagged and \Answered to $seen, $draft, $flagged and
// $answered (exact, case-sensitive); every other text passes unchanged in
// either direction.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::jmap {

// The mailbox id and the UID of an Email id; none when it does not split
// (no ":", an empty mailbox part, a NUL in it, or a UID part that is not an
// optional "+" and decimal digits fitting 64 bits).
std::optional<std::pair<std::string, std::uint64_t>> split_email_id(std::string_view id);

// mailbox ":" uid.
std::string email_id(std::string_view mailbox, std::uint64_t uid);

// The one mailbox a "mailboxIds" value names (a key whose value is exactly
// true), checked byte for byte against the account's mailbox ids; or the
// "invalidProperties" SetError for "mailboxIds".
std::expected<std::string, boost::json::value> single_mailbox(const boost::json::value* mailbox_ids,
                                                              const std::vector<std::string>& account_mailboxes);

std::string flag_to_keyword(std::string_view flag);
std::string keyword_to_flag(std::string_view keyword);

// The flags to store for a "keywords" value: keyword_to_flag of every member
// whose value is exactly true, in byte order of the keys; anything that is
// not an object gives none.
std::vector<std::string> keywords_to_flags(const boost::json::value* keywords);

// {keyword: true} for every stored flag.
boost::json::value flags_to_keywords(const std::vector<std::string>& flags);

namespace date {

// 2024-03-05T07:08:09Z (UTC, proleptic Gregorian, no fractions).
std::string format_utc(std::int64_t seconds);
// Thu, 01 Jan 1970 00:00:00 +0000
std::string rfc5322(std::int64_t seconds);
// A UTCDate: YYYY-MM-DDTHH:MM:SS, an optional "." and digits (dropped), then
// "Z" or "z"; nothing else. Day 1..31 is not checked against the month and
// second 60 is accepted (both roll into the next day or minute).
std::optional<std::int64_t> parse_utc(std::string_view text);
// A Date: as a UTCDate, or with a "+HH:MM" or "-HH:MM" offset instead of
// "Z"; the instant in seconds since 1970 and the offset east of UTC in
// minutes.
std::optional<std::pair<std::int64_t, int>> parse_date(std::string_view text);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace date

}  // namespace mirvak::jmap
