// Trace aliases: the ids an operator holds for a message, pointing at the
// records that say what became of it. An SMTP client is told the reply id
// of the first stored copy ("queued as ..."), a sender knows the
// Message-ID; the delivery records are kept under accept ids, and a
// submission's under its submission id. An alias record lists, one per
// line, the accept ids (and "sub:" submission ids) behind one alias: the
// reply id as "rid:<id>", a Message-ID (without its angle brackets) as
// "mid:<id>".
//
// An alias names at most kTraceAliasMax ids, the newest kept. Aliases are
// written with the message's last stored copy (a Note carried by the
// delivery batcher's transaction) or, where that did not write them, after
// the message is accepted; they are never read on a mail path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/transaction.hpp"

namespace mirvak::store::trace {

inline constexpr std::size_t kTraceAliasMax = 32;
inline constexpr std::size_t kTraceAliasLength = 998;

// "rid:<reply id>"; none for an id that cannot be a key (empty, too long,
// a NUL or line break in it).
std::optional<std::string> reply_alias(std::string_view reply_id);
// "mid:<id>" of a Message-ID field value (white space and one pair of angle
// brackets around it removed); none likewise.
std::optional<std::string> message_id_alias(std::string_view message_id);

// The reply id of a stored copy, as an SMTP client is told it ("queued as
// ..."): the first six bytes of the body's id in hex, a dash, the UID.
std::string reply_id(std::string_view blob_raw, std::uint64_t uid);

// Aliases to write in the transaction that stores one copy of a message:
// each of `aliases` and, with `of_stored_copy`, the reply alias of the copy
// that transaction stores, lists `ids`. `written` turns true once that
// transaction has committed (it stays false when the copy was found stored
// by an earlier attempt, or went the direct road): the caller then writes
// the aliases itself.
struct Note {
  std::vector<std::string> aliases;
  bool of_stored_copy = false;
  std::vector<std::string> ids;
  mutable std::atomic<bool> written{false};
};

// Writes `note` for the copy stored as `blob_raw`/`uid`, in the caller's
// transaction (idempotent, as note() is).
boost::asio::awaitable<kv::Result<void>> note_stored(kv::Transaction& tr, const Note& note, std::string_view blob_raw,
                                                     std::uint64_t uid);

// The ids of a stored alias value.
std::vector<std::string> decode(std::string_view value);

// Adds `ids` to the alias (each once; the newest kTraceAliasMax kept), in
// the caller's transaction.
boost::asio::awaitable<kv::Result<void>> note(kv::Transaction& tr, const std::string& alias,
                                              const std::vector<std::string>& ids);

// The ids behind an alias, in the caller's transaction.
boost::asio::awaitable<kv::Result<std::vector<std::string>>> read(kv::Transaction& tr, const std::string& alias);

}  // namespace mirvak::store::trace
