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
// written after the message is accepted and never read on a mail path.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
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

// The ids of a stored alias value.
std::vector<std::string> decode(std::string_view value);

// Adds `ids` to the alias (each once; the newest kTraceAliasMax kept), in
// the caller's transaction.
boost::asio::awaitable<kv::Result<void>> note(kv::Transaction& tr, const std::string& alias,
                                              const std::vector<std::string>& ids);

// The ids behind an alias, in the caller's transaction.
boost::asio::awaitable<kv::Result<std::vector<std::string>>> read(kv::Transaction& tr, const std::string& alias);

}  // namespace mirvak::store::trace
