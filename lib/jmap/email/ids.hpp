// The small conversions every Email method rests on: the ids of Emails,
// Mailboxes and Threads, the one mailbox of a new message, JMAP keywords and
// IMAP flags, and the date texts.
//
// Ids are in RFC 8620's Id alphabet and never change while their object
// lives (the store's object-id index, store/ids/object_ids.hpp, keeps them
// across moves and renames): an Email id is "E" and 24 lower-case hex
// digits, a Mailbox id "M" and 16, a Thread id "T" and 24 (or, for a
// message without a stored thread, "T" and the message's Email id). The
// blob id of an Email is its id; that of one of its parts the Email id,
// "-" and the part's number. The keyword table maps \Seen, \Draft,
// \Flagged and \Answered to $seen, $draft, $flagged and $answered (exact,
// case-sensitive); every other text passes unchanged in either direction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "store/error.hpp"
#include "store/ids/object_ids.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::store {
class Store;
}

namespace mirvak::jmap {

// Whether a text is an Id of RFC 8620: 1..255 characters of A-Z, a-z, 0-9,
// "-" and "_".
bool is_id(std::string_view text);

// The texts of the store's ids and back; parsing gives none for a text that
// is not of the form.
std::string email_id(std::string_view raw);
std::optional<std::string> parse_email_id(std::string_view id);
// Whether `id` is the Email id of the stored raw id: parse_email_id(id) ==
// raw, without making either text.
bool is_email_id_of(std::string_view id, std::string_view raw);
std::string mailbox_id(std::string_view raw);
std::optional<std::string> parse_mailbox_id(std::string_view id);
// The Thread id of a stored thread name.
std::string thread_id(std::string_view thread_name);
std::optional<std::string> parse_thread_id(std::string_view id);
// A message's "threadId": that of its stored thread, or "T" and its Email
// id when it has none.
std::string thread_id_or_own(const std::optional<std::string>& thread_name, std::string_view email_id);

// The blob id of part `n` of an Email, and back (none when not of that form).
std::string part_blob_id(std::string_view email_id, std::size_t n);
std::optional<std::pair<std::string, std::size_t>> split_part_blob_id(std::string_view blob_id);

// Where the messages with these Email ids are now (none for a text that is
// not an Email id or names no message).
boost::asio::awaitable<std::expected<std::vector<std::optional<store::Place>>, store::StoreError>> email_places(
    const store::Store& store, std::string tenant, std::string account, std::vector<std::string> ids);
// The Email ids of the messages at these places (first-sight ids given to
// mail stored before the index).
boost::asio::awaitable<std::expected<std::vector<std::string>, store::StoreError>> email_ids_at(
    const store::Store& store, std::string tenant, std::string account, std::vector<store::Place> places);

// The account's mailboxes under their Mailbox ids.
class MailboxIds {
 public:
  MailboxIds() = default;
  MailboxIds(std::vector<std::string> paths, std::vector<std::string> ids);
  std::optional<std::string> id_of(std::string_view path) const;
  std::optional<std::string> path_of(std::string_view id) const;
  // The ids, in the order of the paths given.
  const std::vector<std::string>& ids() const { return ids_; }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_, ids_;
};

// The Mailbox ids of `paths` (mailboxes first seen get theirs now); a path
// that names no mailbox is left out.
boost::asio::awaitable<std::expected<MailboxIds, store::StoreError>> load_mailbox_ids(const store::Store& store,
                                                                                     std::string tenant,
                                                                                     std::string account,
                                                                                     std::vector<std::string> paths);

// The one mailbox a "mailboxIds" value names (a key whose value is exactly
// true), checked byte for byte against the account's Mailbox ids; or the
// "invalidProperties" SetError for "mailboxIds".
std::expected<std::string, boost::json::value> single_mailbox(const boost::json::value* mailbox_ids,
                                                              const std::vector<std::string>& account_mailboxes);

std::string flag_to_keyword(std::string_view flag);
// The same as a view: of the keyword table, or of `flag` itself.
std::string_view keyword_view(std::string_view flag);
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
// The same text, appended to `out`.
void append_utc(std::string& out, std::int64_t seconds);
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
