// Records handed out by the message reads of the Store: a message's row
// (metadata, flags, thread) and a member of a conversation thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/keys/values.hpp"

namespace mirvak::store {

struct MessageRow {
  MessageMeta meta;
  // The flag names of the flags record, in stored order; empty without one.
  std::vector<std::string> flags;
  // The thread record's value; only when threading is on and it exists.
  std::optional<std::string> thread_id;
  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};

// What a metadata FETCH needs of one message.
struct FetchRow {
  MessageMeta meta;
  // The flag names of the flags record, in stored order; empty without one.
  std::vector<std::string> flags;
  // 0 when not asked for or without a record.
  std::uint64_t modseq = 0;
  // The summary record's bytes (records/summary.hpp); absent when not asked
  // for or without one.
  std::optional<std::string> summary;
  friend bool operator==(const FetchRow&, const FetchRow&) = default;
};

struct ThreadMember {
  std::string mailbox;
  std::uint64_t uid = 0;
  friend bool operator==(const ThreadMember&, const ThreadMember&) = default;
};

// The (UID, thread id) pair of each message of a mailbox.
using ThreadPointers = std::vector<std::pair<std::uint64_t, std::string>>;

// One entry of an account's email change log: the change number (the
// account's "Email" state after the write that made it), the kind
// (kChangeCreated, kChangeUpdated, kChangeDestroyed or another byte) and the
// message's place.
struct LoggedEmailChange {
  std::uint64_t number = 0;
  std::uint8_t kind = 0;
  std::string mailbox;
  std::uint64_t uid = 0;
  friend bool operator==(const LoggedEmailChange&, const LoggedEmailChange&) = default;
};

}  // namespace mirvak::store
