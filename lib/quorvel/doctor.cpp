#include "quorvel/doctor.hpp"

#include "quorvel/report.hpp"
#include "quorvel/text.hpp"

namespace mirvak::quorvel::doctor {

EnvMap parse_env_file(std::string_view text) {
  EnvMap env;
  for (std::string_view raw : report::split_lines(text)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    env[std::string(key)] = std::string(value);
  }
  return env;
}

std::string dialable(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(addr);
  const std::string_view host = addr.substr(0, colon);
  if (host == "0.0.0.0" || host == "*" || host == "::" || host == "[::]")
    return "127.0.0.1:" + std::string(addr.substr(colon + 1));
  return std::string(addr);
}

}  // namespace mirvak::quorvel::doctor
