// The mailbox commands the session loop calls itself (CREATE, EXPUNGE and
// CLOSE) and the mailbox listing other commands share. Internal to lib/imap.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imap/session_internal.hpp"

namespace mirvak::imap {

// Every mailbox path of the account, sorted by bytes, without duplicates,
// always holding "INBOX": at most 512 names read. A store failure is logged
// and gives INBOX alone.
awaitable<std::vector<std::string>> mailbox_paths(const store::Store& st, std::string tenant, std::string user);

// CREATE with an optional special-use list.
awaitable<void> create_cmd(Session& ss, const CommandLine& cmd);

// EXPUNGE (no UID set), UID EXPUNGE (with the set text) and, with `close`,
// CLOSE: removes the selected mailbox's messages flagged \Deleted.
awaitable<void> expunge_cmd(Session& ss, const std::string& tag, std::optional<std::string> uid_set, bool close);

}  // namespace mirvak::imap
