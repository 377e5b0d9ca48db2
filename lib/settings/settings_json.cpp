// JSON reading and writing of values, layers and settings maps.
#include "settings/settings_map.hpp"
#include "settings/value.hpp"

#include <limits>

namespace mirvak::settings {

// Accepts a boolean or an integer that fits a signed 64-bit number. Anything else, fractions and
// numbers in quotes included, ends in VALUE_MISMATCH and leaves out as it was.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Value& out) {
  switch (v.kind()) {
    case core::JsonKind::Bool:
      out = Value::Bool(v.as_bool());
      return {};
    case core::JsonKind::Int64:
      out = Value::Int(v.as_int64());
      return {};
    case core::JsonKind::Uint64:
      // 9223372036854775807 still fits; one more would turn negative in the cast, so it is
      // refused.
      if (v.as_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        out = Value::Int(std::int64_t(v.as_uint64()));
        return {};
      }
      break;
    default:
      break;
  }
  return std::unexpected(core::json_error_at(v, VALUE_MISMATCH));
}

void write_json(core::JsonWriter& w, const Value& v) {
  if (v.is_bool()) {
    w.boolean(v.as_bool());
  } else {
    w.int64(v.as_int());
  }
}

std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Layer& out) {
  if (v.is_array()) {
    // [value] or [value, locked]
    std::size_t n = v.size();
    // Must come before v[0] is read, which an empty array does not have.
    if (n == 0 || n > 2) {
      return std::unexpected(core::json_error_at(
          v, "invalid length " + std::to_string(n) + ", expected struct Layer with 2 elements"));
    }
    // Filled apart from out, so a failure halfway leaves the caller's layer unchanged.
    Layer layer;
    if (auto r = read_json_value(v[0], layer.value); !r) {
      // The inner error is placed relative to the element, so its index is put in front; the map
      // reader adds the key in the same manner.
      core::detail::prefix_index(r.error(), 0);
      return r;
    }
    if (n == 2) {
      if (!v[1].is_bool()) {
        auto e = core::json_invalid_type(v[1], "a boolean");
        core::detail::prefix_index(e, 1);
        return std::unexpected(std::move(e));
      }
      layer.locked = v[1].as_bool();
    }
    out = layer;
    return {};
  }
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct Layer"));
  Layer layer;
  core::JsonFields f(v);
  f.required("value", layer.value);
  f.optional("locked", layer.locked);
  // Problems noted by the two field calls come out here, so out may only be assigned afterwards.
  MIRVAK_TRY(f.finish());
  out = layer;
  return {};
}

void write_json(core::JsonWriter& w, const Layer& layer) {
  w.begin_object();
  w.key("value");
  write_json(w, layer.value);
  // Reading takes a missing member as unlocked, so nothing is lost by leaving it out.
  if (layer.locked) w.member("locked", true);
  w.end_object();
}

std::expected<void, core::JsonError> read_json_value(core::JsonValue v, SettingsMap& out) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "a map"));
  SettingsMap map;
  for (std::size_t i = 0; i < v.size(); ++i) {
    Layer layer;
    if (auto r = read_json_value(v.value_at(i), layer); !r) {
      core::detail::prefix_key(r.error(), v.key_at(i));
      return r;
    }
    map.set(v.key_at(i), layer);  // a later duplicate would win
  }
  out = std::move(map);
  return {};
}

void write_json(core::JsonWriter& w, const SettingsMap& map) {
  w.begin_object();
  // The map is ordered, so equal maps give identical text whatever the order of insertion.
  for (const auto& [key, layer] : map) {
    w.key(key);
    write_json(w, layer);
  }
  w.end_object();
}

}  // namespace mirvak::settings
