// The QRESYNC parameter of SELECT and EXAMINE (RFC 7162), read apart from
// the session that replays it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "imap/sequence_set.hpp"

namespace mirvak::imap {

// The QRESYNC parameter of SELECT and EXAMINE:
// (QRESYNC (uidvalidity modseq [known-uids [(seq-match uid-match)]])).
struct QresyncParams {
  std::uint64_t uidvalidity = 0;
  std::uint64_t modseq = 0;
  std::optional<SeqSet> known_uids;  // absent: every UID
};
// Reads the parameter from the SELECT parameter text; `present` tells
// whether the text names QRESYNC at all (nothing then means malformed).
std::optional<QresyncParams> parse_qresync_select(std::string_view params, bool& present);

}  // namespace mirvak::imap
