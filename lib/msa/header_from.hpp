// The single From: address of a message, read strictly: every doubt (no From
// field, two of them, several mailboxes, a group, an unclosed quote or angle
// bracket, a malformed address) gives none. Reads at most the first 65536
// bytes of the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::msa {

// The address lower-cased (ASCII letters), or none.
std::optional<std::string> header_from_address(std::string_view message);

}  // namespace mirvak::msa
