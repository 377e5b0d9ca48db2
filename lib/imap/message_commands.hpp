// FETCH and STORE (and their UID forms) on the session's selected mailbox.
// Internal to lib/imap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap/qresync.hpp"
#include "imap/sequence_set.hpp"

#include "imap/session_internal.hpp"

namespace mirvak::imap {

// Runs one FETCH (store false) or STORE command with the argument text after
// the command word, writing its responses and tagged reply.
awaitable<void> fetch_or_store(Session& ss, std::string tag, bool store, std::string args, bool uid);


// Sends what changed since the client's modification sequence, after the
// SELECT responses: VANISHED (EARLIER) for the known UIDs expunged since,
// then UID, FLAGS and MODSEQ of every message changed since. Nothing when
// the client's UIDVALIDITY is not the mailbox's.
awaitable<void> qresync_replay(Session& ss, const QresyncParams& params, std::uint64_t uidvalidity);

}  // namespace mirvak::imap
