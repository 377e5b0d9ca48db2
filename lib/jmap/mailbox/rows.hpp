// The account's mailboxes as the Mailbox methods see them.
#pragma once

#include "jmap/email/ids.hpp"
#include "store/mailboxes/mailbox.hpp"
#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::jmap::mailbox {

struct Row {
  std::string name;  // the full path
  std::string id;    // the Mailbox id
  std::optional<std::string> parent_id;  // the parent's Mailbox id, none at the top
  store::MailboxMeta meta;
  std::uint64_t total_emails = 0;
  std::uint64_t unread_emails = 0;  // 0 unless unread counting was asked for
  // Distinct conversation threads, and those with a message without \Seen;
  // none when not asked for or not countable exactly (the Email counts
  // stand in).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> threads;
};

// The account's first 512 mailboxes in byte order, INBOX always among them
// (appended when nothing is stored for it); the special-use mailboxes the
// account lacks are created first. A store failure is the serverFail method
// error.
boost::asio::awaitable<std::expected<std::vector<Row>, boost::json::value>> load_rows(
    const store::Store& st, std::string tenant, std::string account, bool count_unread, bool count_threads = false);

// The stored role, else the default role of a top-level name.
std::optional<std::string> effective_role(const Row& row);

// The Mailbox object; with `properties` cut to those (and "id").
boost::json::object to_json(const Row& row, const std::optional<std::vector<std::string>>& properties);

// Logs the store error; {"type": "serverFail", "description": "storage error"}.
boost::json::value fail(const store::StoreError& error);

}  // namespace mirvak::jmap::mailbox
