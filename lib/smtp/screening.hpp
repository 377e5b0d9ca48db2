// Header work of inbound screening that reads outside input byte by byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirvak::smtp {

// The message without the Authentication-Results fields of its header
// section whose authentication service id is `hostname` (ASCII case
// ignored): only this server may speak under its own name. None when there
// was nothing to remove.
std::optional<std::string> strip_own_authentication_results(std::string_view message, std::string_view hostname);

}  // namespace mirvak::smtp
