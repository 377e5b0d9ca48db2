// Whether a hosted name can be registered: the rule a tenant's own route
// applies before it adds a domain (a top-level name or a public suffix such
// as co.uk or github.io would take in every name below it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::admin {

// Whether a stored (A-label) name is a public suffix of the public suffix
// list (Debian's publicsuffix, else libpsl's built-in list).
bool is_public_suffix(std::string_view ascii);

// The top-level label of a special-use name (RFC 6761 and its neighbours:
// .local, .localhost, .invalid, .onion, .arpa, .alt), which no one can
// register; nullopt for any other name. .test and .example are not among
// them: they serve tests and documentation.
std::optional<std::string_view> special_use_top(std::string_view ascii);

// Why a tenant may not add the stored (A-label) name: a single-label name,
// a special-use name, or a public suffix; nullopt for a name registered
// under a public suffix (or below one).
std::optional<std::string> unregistrable(std::string_view ascii);

}  // namespace mirvak::admin
