// Readers of the server's environment file shared by the host commands.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace mirvak::quorvel::doctor {

using EnvMap = std::map<std::string, std::string>;

// KEY=VALUE lines: blank and "#" lines skipped, an "export " prefix dropped,
// one pair of matching quotes around a value removed, the last duplicate wins.
EnvMap parse_env_file(std::string_view text);

// A listen address turned into one to connect to: a wildcard host
// ("0.0.0.0", "*", "::", "[::]") becomes 127.0.0.1 with the same port.
std::string dialable(std::string_view addr);

}  // namespace mirvak::quorvel::doctor
