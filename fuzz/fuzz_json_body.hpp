// What the route-body targets share: a body read as the route reads it (a
// refusal must say why), and a string array written back for a round trip.
#pragma once

#include "core/json.hpp"
#include "fuzz_check.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::fuzz {

template <class B>
std::optional<B> read(std::string_view text) {
  auto r = core::from_json<B>(text);
  if (!r) {
    FUZZ_CHECK(!r.error().to_string().empty());
    return std::nullopt;
  }
  return std::move(*r);
}

inline void strings(core::JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key).begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

}  // namespace mirvak::fuzz
