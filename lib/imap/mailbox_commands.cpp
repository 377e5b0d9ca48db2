// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The mailbox commands: LIST, LSUB, STATUS, RENAME, COPY, MOVE and UID EXPUNGE.

#include "imap/session_internal.hpp"

namespace mirvak::imap {

awaitable<bool> run_mailbox_command(Session& ss, const CommandLine& cmd, std::string_view word, bool uid) {
  (void)ss;
  (void)cmd;
  (void)word;
  (void)uid;
  co_return false;
}

}  // namespace mirvak::imap
