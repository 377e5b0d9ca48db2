// The single From: address of a message, read strictly: every doubt (no From
// field, two of them, several mailboxes, a group, an unclosed quote or angle
// bracket, a malformed address) gives none. Reads at most the first 65536
// bytes of the message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::msa {

// The address lower-cased (ASCII letters), or none.
std::optional<std::string> header_from_address(std::string_view message);

// Every field named `field` (any case) in the message's header, in order:
// each one's single address read as strictly as From:'s, or none for a field
// in doubt. An empty list when there is no such field; none at all when the
// header does not end within the bytes read.
std::optional<std::vector<std::optional<std::string>>> header_field_addresses(std::string_view message,
                                                                             std::string_view field);

}  // namespace mirvak::msa
