// The chunked transfer coding read independently of the parsers under
// test, for the HTTP targets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::fuzz {

// The chunked coding read independently: the chunks' data, or none when it
// does not read here. `used` is the octets it took.
inline std::optional<std::string> dechunk(std::string_view in, std::size_t& used) {
  std::string out;
  std::size_t i = 0;
  auto line = [&](std::string_view& l) {
    auto e = in.find("\r\n", i);
    if (e == std::string_view::npos) return false;
    l = in.substr(i, e - i);
    i = e + 2;
    return true;
  };
  for (;;) {
    std::string_view l;
    if (!line(l)) return std::nullopt;
    std::size_t n = 0, k = 0;
    for (; k < l.size(); ++k) {
      char c = l[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      if (n > (std::size_t{1} << 40)) return std::nullopt;
      n = n * 16 + static_cast<std::size_t>(d);
    }
    if (k == 0) return std::nullopt;
    if (n == 0) break;
    if (in.size() - i < n + 2 || in.substr(i + n, 2) != "\r\n") return std::nullopt;
    out.append(in.substr(i, n));
    i += n + 2;
  }
  for (;;) {  // the trailer section
    std::string_view l;
    if (!line(l)) return std::nullopt;
    if (l.empty()) break;
  }
  used = i;
  return out;
}

}  // namespace mirvak::fuzz
